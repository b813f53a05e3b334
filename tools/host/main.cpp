// quvaro-host: drives the module on the stand-in platform the way Explorer
// and the registration tool drive the DLL on Windows. The command line is
// read whole, and refused on any fault, before a platform root is attached.
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/host/host.h"
#include "tools/host/status_text.h"

namespace {

using namespace host;

// The argument's bytes with everything outside printable ASCII as \xNN.
std::string Escaped(const std::string& text) {
    // Bytes are copied one at a time, so a character of several bytes comes out as several
    // escapes: the two bytes C3 A9 become \xC3\xA9. A backslash is printable and stays as it is.
    std::string out;
    // The loop variable is unsigned so that bytes from 0x80 up stay positive. As a signed char,
    // 0xE9 would pass to snprintf as a negative int and print as FFFFFFE9, cut off by the small
    // buffer.
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

// regsvr32 /s prints nothing at all: its exit code says everything.
bool g_silent = false;

// A stream without a buffer is in a failed state from the start, so whatever is written to it is
// dropped. The choice is made on each call, so messages written after g_silent is set go nowhere
// even if earlier ones were shown.
std::ostream& Errors() {
    static std::ostream none(nullptr);
    return g_silent ? none : std::cerr;
}

// AttachRoot hands this to the platform as its wait callback. It tests g_silent itself because it
// prints through stdio and so does not pass through Errors().
void ReportWait(const char* what, unsigned seconds, void*) {
    if (g_silent) return;
    std::fprintf(stderr, "quvaro-host: waiting for %s (at most %u s)\n", what, seconds);
    std::fflush(stderr);
}

// An empty HOME counts as an unset one; otherwise the result would be "/.quvaro/platform" at the
// top of the file system. The empty answer makes AttachRoot stop with kRootUnavailable.
std::string DefaultRoot() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == 0) return {};
    return std::string(home) + "/.quvaro/platform";
}

// Attaches the root: --root, else QUVARO_PLATFORM_ROOT, else the default
// under the home folder. No other root is tried when the named one fails.
// A named root is made only inside a folder that exists, so that a typo
// does not grow a tree of folders; a new root is announced.
int AttachRoot(const std::string& option, bool& made) {
    // root and source move together: source says in the messages where the name came from, and its
    // value "the default" is also tested further down, so the two spellings of that text must stay
    // equal.
    std::string root = option;
    const char* source = "--root";
    if (root.empty()) {
        // A variable that is set but empty is treated as not set, and the default is used.
        const char* named = std::getenv("QUVARO_PLATFORM_ROOT");
        if (named != nullptr && *named != 0) {
            root = named;
            source = "QUVARO_PLATFORM_ROOT";
        }
    }
    if (root.empty()) {
        root = DefaultRoot();
        source = "the default";
        if (root.empty()) {
            Errors() << "quvaro-host: HOME is not set; name the platform root with --root or QUVARO_PLATFORM_ROOT\n";
            return kRootUnavailable;
        }
    }
    namespace fs = std::filesystem;
    std::error_code error;
    // The path is made absolute and cleaned by its text alone, so parent_path() below works for a
    // bare name too: "play" in /home/me becomes /home/me/play, whose parent is /home/me.
    fs::path folder = fs::absolute(root, error).lexically_normal();
    // A trailing slash leaves an empty last component. Without this step the parent of
    // "/tmp/play/" would be "/tmp/play", the new root itself, and the test for an existing parent
    // folder would refuse a root that may be made.
    if (!folder.has_filename() && folder.has_parent_path()) folder = folder.parent_path();
    // symlink_status looks at the link and not at its target, so a link that points nowhere counts
    // as existing. The answer has to be taken before the attach, which can create the folder.
    const bool existed = fs::exists(fs::symlink_status(folder, error));
    // The default root is exempt because its parent, .quvaro in the home folder, need not exist on
    // first use. The comparison goes through std::string since comparing two literals' pointers
    // would prove nothing.
    if (!existed && std::string(source) != "the default" && !fs::is_directory(folder.parent_path(), error)) {
        Errors() << "quvaro-host: cannot attach the platform root " << root << " (" << source << "): its folder "
                 << folder.parent_path().string() << " does not exist; a new root is made only in a folder that does\n";
        return kRootUnavailable;
    }
    // The callback is set before the attach so that a wait the attach runs into can be announced
    // as well.
    QvTestSetWaitCallback(ReportWait, nullptr);
    if (!QvPlatformAttachRoot(root.c_str())) {
        // The error is read before anything is printed, since a later call could replace the
        // thread's last error.
        const DWORD code = GetLastError();
        Errors() << "quvaro-host: cannot attach the platform root " << root << " (" << source
                 << "): " << DescribeWin32Error(code) << "\n";
        return kRootUnavailable;
    }
    // The caller uses this to avoid naming the root a second time right after the message below.
    made = !existed;
    if (!existed) Errors() << "quvaro-host: made a new platform root at " << QvPlatformRootDirectory() << "\n";
    // Programs started from here (the scanner) find the root's C: drive
    // through this; the platform library itself is already attached.
    setenv("QUVARO_PLATFORM_ROOT", QvPlatformRootDirectory(), 1);
    return kSuccess;
}

// name must be a slash and a lower-case letter. Setting bit 0x20 folds the argument's letter to
// lower case: "/S" gives 0x53 | 0x20 = 0x73, which is 's'. The length test keeps longer words such
// as "/srv" from matching.
bool SameSwitch(const std::string& argument, const char* name) {
    return argument.size() == 2 && argument[0] == '/' && (argument[1] | 0x20) == name[1];
}

// regsvr32's switches are exact tokens; anything else is the module. Its
// switches that this tool does not serve (/i, /n, /c) are refused rather
// than taken for host paths.
bool ReadRegistrationArguments(const std::vector<std::string>& arguments, RegistrationOptions& options,
                               std::string& module) {
    // /s is looked for in a pass of its own, because the second pass may already print a refusal.
    // With "a.dll b.dll /s" the complaint about b.dll must be silent although /s comes last.
    for (const std::string& argument : arguments)
        if (SameSwitch(argument, "/s")) options.silent = true;
    // options.silent may already be true from -s, so both spellings silence Errors() from here on.
    g_silent = options.silent;
    // The order of the tests matters: served switches first, then the known but unserved ones,
    // then any other slash and letter, and only then the module. "/tmp/a.dll" is longer than two
    // characters and does not begin with "/i:", so it reaches the module branch.
    for (const std::string& argument : arguments) {
        if (SameSwitch(argument, "/u")) {
            options.unregister = true;
        } else if (SameSwitch(argument, "/s")) {
        } else if (SameSwitch(argument, "/n") || SameSwitch(argument, "/c") || SameSwitch(argument, "/i") ||
                   argument.rfind("/i:", 0) == 0 || argument.rfind("/I:", 0) == 0) {
            Errors() << "quvaro-host regsvr32: " << argument
                     << " is a switch of regsvr32 that this tool does not serve (it serves /u and /s)\n";
            return false;
        } else if (argument.size() == 2 && argument[0] == '/' &&
                   std::isalpha(static_cast<unsigned char>(argument[1]))) {
            // A slash and one letter is a switch, never a host path.
            Errors() << "quvaro-host regsvr32: unknown switch " << argument
                     << " (regsvr32's switches here are /u and /s)\n";
            return false;
        } else if (module.empty() && !argument.empty()) {
            module = argument;
        } else {
            // A second module ends here, and so does an empty argument, which means module is
            // never filled with an empty string.
            Errors() << "quvaro-host regsvr32: one MODULE expected, and \"" << argument << "\" is another\n";
            return false;
        }
    }
    // The parser requires at least one argument, but "/u" alone satisfies it, so the missing
    // module can only be noticed here.
    if (module.empty()) {
        Errors() << "quvaro-host regsvr32: MODULE is missing\n";
        return false;
    }
    return true;
}

// The parser takes "" as a value like any other. main calls this before the root is attached, so
// such a line is refused with kInputRefused without touching the root.
bool NoEmptyArgument(const std::vector<std::string>& arguments) {
    for (const std::string& argument : arguments) {
        if (argument.empty()) {
            std::cerr << "quvaro-host: an empty argument is not a path\n";
            return false;
        }
    }
    return true;
}

bool ResolveAll(const std::vector<std::string>& arguments, std::vector<std::u16string>& paths) {
    // Stops at the first refusal and leaves the paths resolved so far in the vector; the caller
    // must not use them after false. The order of the arguments is kept as the order of the
    // selection.
    for (const std::string& argument : arguments) {
        std::u16string path;
        // ResolvePath answers with the reason for a refusal, so an empty string is the success
        // case here, as it is for ModuleRefusal and RemovedCommand.
        if (const std::string refused = ResolvePath(argument, path); !refused.empty()) {
            std::cerr << "quvaro-host: " << refused << "\n";
            return false;
        }
        paths.push_back(std::move(path));
    }
    return true;
}

bool IsWindowsPathArgument(const std::string& argument) {
    // Only the first two characters count, so "C:", "C:\x" and "C:x" all pass. main uses the
    // answer to decide when the module is checked: a host path before the root is attached, a
    // Windows path after it, when the mapping has a root to work on.
    const bool letter =
        argument.size() >= 2 && argument[1] == ':' && std::isalpha(static_cast<unsigned char>(argument[0]));
    return letter || argument.rfind("\\\\", 0) == 0;
}

// Why a host file is no module that could be loaded; "" when it may be one.
std::string ModuleRefusal(const std::string& file) {
    // stat follows links, so a link to a file is accepted and a link to a folder is refused.
    // Nothing is read from the file; whether it really is a loadable module shows only when it is
    // loaded.
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return std::strerror(errno);
    if (S_ISDIR(info.st_mode)) return "it is a folder, not a file";
    return {};
}

// The commands and options that are gone, with what replaced them; "" when
// the line uses none. The command is the first argument that is no option.
std::string RemovedCommand(int argc, char** argv) {
    // Index 0 is the program's own name and can never be the command, so 0 stands for "none found
    // yet" and also ends the search loop once it changes.
    int command = 0;
    for (int i = 1; i < argc && command == 0; ++i) {
        const std::string argument = argv[i];
        if (argument == "--") return {};
        if (argument == "--root" || argument == "--module" || argument == "--windows-build") {
            ++i;
        } else if (argument.empty() || argument[0] != '-') {
            command = i;
        }
    }
    if (command == 0) return {};
    const std::string name = argv[command];
    if (name == "register") return "the command register is gone: regsvr32 MODULE registers a module";
    if (name == "unregister") return "the command unregister is gone: regsvr32 /u MODULE unregisters a module";
    // The search for --invoke ends at "--", since what follows that is a path: "menu -- --invoke"
    // still opens the menu of a file with that name.
    if (name == "menu")
        for (int i = command + 1; i < argc && std::string(argv[i]) != "--"; ++i)
            if (std::string(argv[i]) == "--invoke")
                return "menu --invoke is gone: invoke QuvaroExt PATH... opens the menu and chooses the entry";
    return {};
}

// The user's UI language the stand-in plays: --ui-language's, else
// QUVARO_UI_LANGUAGE's when the stand-in knows it, else en-US.
std::string PlayedUILanguage(const std::string& option) {
    // main has already passed the option's language to QvTestSetUILanguage and ended the run if it
    // was unknown, so it can be returned without a second test.
    if (!option.empty()) return option;
    const char* named = std::getenv("QUVARO_UI_LANGUAGE");
    std::u16string name;
    // The conditions run from left to right: the pointer is tested before it is read, and the name
    // is converted before it is tried. The last one does more than test, because a known language
    // is also set by the call.
    if (named == nullptr || *named == 0 || !FromUtf8(named, name) ||
        !QvTestSetUILanguage(QvTestUserUILanguage, reinterpret_cast<LPCWSTR>(name.c_str())))
        return "en-US";
    return named;
}

// The edit distance between two names, a swap of neighbours counted as one.
size_t Distance(const std::string& a, const std::string& b) {
    // d[i][j] is the distance between the first i characters of a and the first j of b. The tables
    // have one more row and column than the names have characters, for the empty beginnings, so
    // empty names work too.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    // Against an empty name each character costs one removal, or in the next line one insertion.
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            // The three choices are a removal, an insertion, and a replacement that costs 1, or 0
            // when the characters are equal, since the comparison is added as a number.
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
            // For "ivnoke" and "invoke" at i = j = 3, the pairs "vn" and "nv" are crossed, so the
            // cost is d[1][1] + 1 = 1, where two replacements would have cost 2. Both indices must
            // exceed 1, or d[i - 2][j - 2] would lie outside the table.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

std::vector<CLI::App*> Subcommands(CLI::App& command) {
    // With a filter the library walks the declared subcommands, and this filter accepts each one.
    // Without an argument, as in InnermostCommand, get_subcommands returns just those found on the
    // parsed line.
    return command.get_subcommands([](CLI::App*) { return true; });
}

// The last command of the line's chain (reg's add for "reg add").
CLI::App* InnermostCommand(CLI::App& app) {
    // Meaningful only once parsing has begun. With no command on the line the loop does not run
    // and the answer is the app itself, so callers always get a valid pointer.
    CLI::App* command = &app;
    for (std::vector<CLI::App*> given = app.get_subcommands(); !given.empty(); given = command->get_subcommands())
        command = given.front();
    return command;
}

// "quvaro-host reg add" for reg's add.
std::string CommandPath(const CLI::App* command) {
    // Names are put in front while climbing to the top, which has no parent: "add", then "reg
    // add", then "quvaro-host reg add".
    std::string path = command->get_name();
    for (const CLI::App* parent = command->get_parent(); parent != nullptr; parent = parent->get_parent())
        path = parent->get_name() + " " + path;
    return path;
}

// What is wrong with the line's command words, "" when nothing: a word that
// names no command (with the nearest and the list), or a command that needs
// a subcommand and has none. Options are stepped over with their values;
// help, or "--", ends the walk.
std::string MisnamedCommand(CLI::App& app, int argc, char** argv) {
    // current is the command whose subcommands the next word is looked up in; it starts at the app
    // and goes one level down with each word recognized. The walk reads the raw arguments and
    // needs the declared commands but no parse.
    CLI::App* current = &app;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // After a request for help the rest of the line does not matter, and after "--" no word is
        // a command.
        if (argument == "--" || argument == "-h" || argument == "--help") return {};
        // A lone "-" is one character long and therefore counts as a word, not as an option.
        if (argument.size() > 1 && argument[0] == '-') {
            // Without an '=' find returns npos and the whole argument is the name; "--root=/x"
            // gives "--root".
            const std::string name = argument.substr(0, argument.find('='));
            const CLI::Option* option = nullptr;
            // The search climbs from the current command to the app, because the commands let
            // global options fall through: in "reg --root /x add" the option belongs to the app,
            // not to reg.
            for (CLI::App* command = current; command != nullptr && option == nullptr; command = command->get_parent())
                option = command->get_option_no_throw(name);
            // The next argument is skipped only if the option takes a value and none is attached.
            // Equal lengths mean that there was no '=': "--root" is followed by its value, while
            // "--root=/x" (9 characters against 6) already holds it. An option that is not found
            // skips nothing and is left to the parser.
            if (option != nullptr && option->get_items_expected_max() > 0 && name.size() == argument.size()) ++i;
            continue;
        }
        std::vector<CLI::App*> subcommands = Subcommands(*current);
        // A command without subcommands takes the remaining words as its own arguments, so in
        // "menu notes.txt" the walk ends at the file name.
        if (subcommands.empty()) return {};
        CLI::App* named = nullptr;
        for (CLI::App* subcommand : subcommands)
            if (subcommand->get_name() == argument) named = subcommand;
        if (named != nullptr) {
            current = named;
            continue;
        }
        // The commands that are gone count as the ones that replaced them.
        std::vector<std::pair<std::string, std::string>> candidates;
        std::string list;
        for (CLI::App* subcommand : subcommands) {
            candidates.emplace_back(subcommand->get_name(), subcommand->get_name());
            list += (list.empty() ? "" : ", ") + subcommand->get_name();
        }
        // Exact uses of the old names were answered by RemovedCommand before; these pairs catch
        // misspelled ones. "registr" is one edit from "register" and so leads to regsvr32, from
        // which it is too far itself.
        if (current == &app)
            candidates.insert(candidates.end(), {{"register", "regsvr32"}, {"unregister", "regsvr32"}});
        std::string nearest;
        // One more than the greatest distance allowed, because the test below is a strict "less
        // than". Seven characters allow 7 / 3 = 2 edits, so best starts at 3; short words always
        // allow one. At equal distance the earlier candidate stays.
        size_t best = std::max<size_t>(1, argument.size() / 3) + 1;
        for (const auto& [name, meant] : candidates) {
            const size_t distance = Distance(argument, name);
            if (distance < best) {
                best = distance;
                nearest = meant;
            }
        }
        std::string text = current == &app ? "unknown command \"" + argument + "\""
                                            : current->get_name() + ": unknown subcommand \"" + argument + "\"";
        if (!nearest.empty()) text += "; did you mean " + nearest + "?";
        return text + (current == &app ? " (the commands: " : " (its subcommands: ") + list + ")";
    }
    // Reached when the words ran out. The app itself requires no subcommand, so an empty line
    // passes and becomes the main job, while "reg" alone is told what may follow it.
    if (current->get_require_subcommand_min() > 0) {
        std::string list;
        for (CLI::App* subcommand : Subcommands(*current)) list += (list.empty() ? "" : ", ") + subcommand->get_name();
        return current->get_name() + " needs a subcommand: " + list;
    }
    return {};
}

// A command's help: its usage as the command reads it (regsvr32's and
// reg's switches are no options of the parser), then its options, then the
// global options and the settings, once each.
class HelpFormat : public CLI::Formatter {
public:
    // Keyed by the command's address. The map is filled in main after the commands exist, which
    // works because each of them shares this one formatter object and asks it only when help is
    // printed.
    std::map<const CLI::App*, std::string> synopses;
    std::string settings;

    std::string make_usage(const CLI::App* app, std::string name) const override {
        // Commands without an entry get the library's own usage line.
        const auto synopsis = synopses.find(app);
        if (synopsis == synopses.end()) return CLI::Formatter::make_usage(app, name);
        return "Usage: " + name + " " + synopsis->second + "\n";
    }
    std::string make_footer(const CLI::App* app) const override {
        // The top-level help already lists the global options as its own, so there only the
        // settings are added. A command's help has to fetch them from the top of the chain.
        if (app->get_parent() == nullptr) return settings + "\n";
        const CLI::App* top = app;
        while (top->get_parent() != nullptr) top = top->get_parent();
        // The top's help flag is left out because each command has a -h,--help of its own, which
        // would then be listed twice.
        std::vector<const CLI::Option*> global =
            top->get_options([top](const CLI::Option* option) { return option != top->get_help_all_ptr(); });
        std::string options = make_group("Global options (before or after the command)", false, global);
        // The group's text may begin with a line break; it is removed so that the footer does not
        // start with an additional blank line.
        if (!options.empty() && options.front() == '\n') options.erase(0, 1);
        return options + "\n" + settings + "\n";
    }
};

// One word given to invoke, VERB PATH... being two: the one that is
// missing, named by what the word looks like.
std::string InvokeMissing(const std::string& verb) {
    // Any slash, backslash, dot, colon or tilde makes the word a path: "notes.txt" is told that
    // VERB is missing, "QuvaroExt" that PATH is.
    const bool path = verb.find_first_of("/\\.:~") != std::string::npos;
    if (path)
        return "invoke: VERB is missing before the path " + verb +
               " (invoke VERB PATH..., for example invoke QuvaroExt " + verb + ")";
    return "invoke: PATH is missing after the verb " + verb + " (invoke VERB PATH..., for example invoke " + verb +
           " ~/notes.txt)";
}

}  // namespace

int main(int argc, char** argv) {
    // This check comes before the arguments are used for anything, so later conversions of
    // arguments can rely on valid UTF-8. The offending text is escaped because its raw bytes could
    // garble the terminal's output.
    for (int i = 1; i < argc; ++i) {
        std::u16string ignored;
        if (!FromUtf8(argv[i], ignored)) {
            std::cerr << "quvaro-host: argument " << i << " is not valid UTF-8: \"" << Escaped(argv[i]) << "\"\n";
            return kBadCommandLine;
        }
    }

    // This has to come before the parser and before MisnamedCommand, which would only call the old
    // names unknown and suggest a neighbour.
    if (const std::string removed = RemovedCommand(argc, argv); !removed.empty()) {
        std::cerr << "quvaro-host: " << removed << "\n";
        return kBadCommandLine;
    }

    CLI::App app{"Plays Explorer and the registration tool for the Quvaro shell extension, on the Win32 stand-in."};
    app.name("quvaro-host");
    // None or one command: no command at all means the main job, the same as run.
    app.require_subcommand(0, 1);
    // The top-level help lists every command with its options.
    app.set_help_flag();
    // The default help flag was removed in the line before because two flags cannot share the
    // names -h and --help.
    app.set_help_all_flag("-h,--help", "Print every command and option, and exit");
    auto help = std::make_shared<HelpFormat>();
    help->settings = (
        "Settings: QUVARO_PLATFORM_ROOT (the root when --root is not given), QUVARO_WAIT_SECONDS (the longest\n"
        "wait for another process on the root, 30 by default), QUVARO_NOT_ELEVATED=1 (as --not-elevated),\n"
        "QUVARO_UI_LANGUAGE (the user's UI language when --ui-language is not given; en-US by default).\n"
        "QUVARO_WINDOWS_BUILD (as --windows-build).\n"
        "Exit codes: 0 success, 1 bad command line, 2 the root cannot be attached or the wait ran out,\n"
        "3 a module cannot be loaded, 4 an entry point is missing, 5 a call failed, 6 input refused\n"
        "(regsvr32 answers regsvr32's own: 0 to 5).");
    help->column_width(34);  // "ARGUMENTS TEXT ... REQUIRED" and its text apart
    app.formatter(help);
    std::string root, moduleFile = QV_MODULE_FILE, uiLanguage;
    bool notElevated = false;
    app.add_option("--root", root, "Platform root folder; before QUVARO_PLATFORM_ROOT; default ~/.quvaro/platform");
    app.add_flag("--not-elevated", notElevated, "Run as an ordinary user, not elevated");
    app.add_option("--ui-language", uiLanguage,
                   "The user's UI language, as a locale name (de-DE, ja-JP), which the menus speak; before "
                   "QUVARO_UI_LANGUAGE. The ANSI code page stays as it is");
    // Zero means "not given". The option's range starts at 1, so a user cannot enter that value.
    unsigned windowsBuild = 0;
    app.add_option("--windows-build", windowsBuild,
                   "The Windows release played, by build (default QUVARO_WINDOWS_BUILD, else 22631): the first menu "
                   "from 22000, desktop10 item types from 22621, packaged verbs at all from 19041")
        ->check(CLI::Range(1u, 65535u));
    app.add_option("--module", moduleFile,
                   "The module that run installs (default: the one built with this tool); with --windows11 its "
                   "folder is the install folder");

    auto* registration = app.add_subcommand("regsvr32", "Register MODULE (or with /u unregister it), as regsvr32 does");
    // The switches /u and /s arrive here among the positional arguments, in the order typed;
    // ReadRegistrationArguments separates them from the module.
    std::vector<std::string> registrationArguments;
    RegistrationOptions registrationOptions;
    bool unregisterFlag = false, silentFlag = false;
    registration->add_option("MODULE", registrationArguments, "The module, and the switches /u and /s")->required();
    registration->add_flag("-u", unregisterFlag, "Unregister (same as /u)");
    registration->add_flag("-s", silentFlag, "Print nothing (same as /s)");
    registration->add_flag("--dry-run", registrationOptions.dryRun,
                           "Work on a copy of the registry, save nothing, print the change as .reg text");

    auto* menu = app.add_subcommand("menu", "Open the context menu of PATH..., as Explorer does on a right-click");
    std::vector<std::string> menuPaths;
    // windows11 and manifestFile are bound to options of both menu and invoke. That is unambiguous
    // because a line can hold only one top-level command.
    bool windows11 = false;
    std::string manifestFile;
    const char* const windows11Help =
        "Windows 11's first menu: the verbs of the package manifest, each class created through the module "
        "it names in the install folder (the --module's folder)";
    const char* const manifestHelp = "The package manifest (default: AppxManifest.xml in the module's folder)";
    menu->add_option("PATH", menuPaths, "Windows paths (C:\\..., Z:\\...) or host paths")->required();
    menu->add_flag("--windows11", windows11, windows11Help);
    menu->add_option("--manifest", manifestFile, manifestHelp);

    auto* invoke = app.add_subcommand("invoke", "Open the context menu of PATH... and choose the entry of VERB");
    std::string verb;
    std::vector<std::string> invokePaths;
    bool declineElevation = false;
    invoke->add_option("VERB", verb, "The entry's verb (for example QuvaroExt)")->required();
    invoke->add_option("PATH", invokePaths, "Windows paths or host paths")->required();
    invoke->add_flag("--decline-elevation", declineElevation, "Answer no at the elevation prompt");
    invoke->add_flag("--windows11", windows11, "Choose VERB on Windows 11's first menu (see menu --windows11)");
    invoke->add_option("--manifest", manifestFile, manifestHelp);

    auto* reg = app.add_subcommand("reg", "Read and write the registry as .reg text");
    reg->require_subcommand(1);
    auto* regExport = reg->add_subcommand("export", "Print the registry, or KEY's subtree, as .reg text");
    std::string exportKey, exportFile;
    regExport->add_option("KEY", exportKey, "A key such as HKEY_CLASSES_ROOT\\CLSID (default: everything)");
    regExport->add_option("--out", exportFile, "Write FILE in UTF-16LE with a byte-order mark instead");
    auto* regImport = reg->add_subcommand("import", "Import a .reg file (UTF-16LE, UTF-8 or REGEDIT4), all or nothing");
    std::string importFile;
    regImport->add_option("FILE", importFile, "The .reg file")->required();
    auto* regQuery = reg->add_subcommand("query", "Print KEY's values and subkeys");
    std::string queryKey;
    regQuery->add_option("KEY", queryKey, "A key such as HKEY_CLASSES_ROOT\\Folder")->required();

    auto* regAdd = reg->add_subcommand("add", "Add KEY, or a value of it, as reg add does");
    // The parser only collects these words. KEY and the slash switches are told apart in
    // RunRegAdd, and for delete in RunRegDelete.
    std::vector<std::string> addArguments;
    regAdd
        ->add_option("ARGUMENTS", addArguments,
                     "KEY and reg add's switches, as in the usage line; without /f an existing value stays")
        ->required();
    auto* regDelete =
        reg->add_subcommand("delete", "Delete KEY with all below it, or values of it, as reg delete does");
    std::vector<std::string> deleteArguments;
    regDelete->add_option("ARGUMENTS", deleteArguments,
                          "KEY and reg delete's switches, as in the usage line; nothing is deleted without /f")
        ->required();

    auto* scanner = app.add_subcommand("scanner", "Install or remove the stand-in scanner where the extension starts it");
    scanner->require_subcommand(1);
    auto* scannerInstall =
        scanner->add_subcommand("install", "Install it at C:\\Program Files (x86)\\QUVARO\\QV\u0394RTP.exe");
    auto* scannerRemove = scanner->add_subcommand("remove", "Remove it again");

    auto* package = app.add_subcommand("package", "Register, remove and list packages, as Add-AppxPackage does");
    package->require_subcommand(1);
    auto* packageAdd = package->add_subcommand(
        "add", "Register the package of MANIFEST for the user (Add-AppxPackage -Register), or for all users");
    // packageManifest serves add and item-types, and allUsers serves add and remove; only one of
    // package's subcommands can be given, so the values cannot mix.
    std::string packageManifest, externalLocation, packageName;
    bool allUsers = false;
    packageAdd->add_option("MANIFEST", packageManifest, "The package's AppxManifest.xml")->required();
    packageAdd->add_option("--external-location", externalLocation,
                           "The folder the package's files are in (default: the manifest's folder)");
    packageAdd->add_flag("--all-users", allUsers, "Stage and provision it for all users (elevated only)");
    auto* packageRemove = package->add_subcommand("remove", "Remove a registered package (Remove-AppxPackage)");
    packageRemove->add_option("NAME", packageName, "The package's name, or its full name")->required();
    packageRemove->add_flag("--all-users", allUsers, "Remove its registration for all users (elevated only)");
    auto* packageList = package->add_subcommand("list", "List the registered packages (Get-AppxPackage)");
    auto* packageItemTypes =
        package->add_subcommand("item-types", "Print the item types MANIFEST declares, one a line: schema type verb");
    packageItemTypes->add_option("MANIFEST", packageManifest, "A package manifest")->required();

    auto* run = app.add_subcommand("run", "The main job (the default): install, register, scan, unregister");

    help->synopses = {
        {registration, "[/u] [/s] [--dry-run] MODULE"},
        {regAdd, "KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f]"},
        {regDelete, "KEY [/v NAME | /ve | /va] /f"},
    };
    for (CLI::App* command : {registration, menu, invoke, reg, regExport, regImport, regQuery, regAdd, regDelete,
                              scanner, scannerInstall, scannerRemove, package, packageAdd, packageRemove, packageList,
                              packageItemTypes, run}) {
        // Lets options that a command does not know reach its parent, which is what allows --root
        // and the other global options after the command.
        command->fallthrough();
        command->formatter(help);
        command->footer("");
        // A subcommand takes over its parent's help flags when it is created. The inherited
        // help-all flag has to go first, or the next line would add -h,--help a second time and
        // the library would throw.
        command->set_help_all_flag();
        command->set_help_flag("-h,--help", "Print this command's help, and exit");
    }

    // All commands and options must be declared by now, since the walk looks them up. It comes
    // before the parse so that a misspelled command is answered with a suggestion and not with a
    // complaint about an unexpected argument.
    if (const std::string misnamed = MisnamedCommand(app, argc, argv); !misnamed.empty()) {
        std::cerr << "quvaro-host: " << misnamed << "\n";
        return kBadCommandLine;
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::ExtrasError&) {
        // The first word the innermost command given has no place for, in
        // the order typed.
        CLI::App* command = InnermostCommand(app);
        // Because of the fall-through, a word left over may be held by the command or by the app,
        // so the app is asked when the command has none.
        std::vector<std::string> extras = command->remaining();
        if (extras.empty()) extras = app.remaining();
        const std::string extra = extras.empty() ? std::string() : extras.front();
        std::cerr << CommandPath(command) << ": "
                  << (extra.size() > 1 && extra[0] == '-' ? "unknown option " : "unexpected argument ") << extra
                  << " (" << CommandPath(command) << " --help shows its usage)\n";
        return kBadCommandLine;
    } catch (const CLI::RequiredError& error) {
        // The innermost command given, and the argument it lacks by name.
        CLI::App* command = InnermostCommand(app);
        // With a single word, VERB has taken it and PATH is empty, although the word may well have
        // been meant as the path; InvokeMissing decides by its look.
        if (command == invoke && invokePaths.empty() && !verb.empty()) {
            std::cerr << "quvaro-host " << InvokeMissing(verb) << "\n";
            return kBadCommandLine;
        }
        // The library's "PATH is required" is turned into "PATH is missing"; a message of another
        // form is kept whole.
        std::string what = error.what();
        if (const size_t at = what.find(" is required"); at != std::string::npos)
            what = what.substr(0, at) + " is missing";
        // The parser knows these arguments only as ARGUMENTS, a name the usage line does not show.
        if (command == regAdd || command == regDelete) what = "KEY is missing";
        std::cerr << CommandPath(command) << ": " << what << " (" << CommandPath(command)
                  << " --help shows its usage)\n";
        return kBadCommandLine;
    } catch (const CLI::ParseError& error) {
        // Requests for help arrive as exceptions too: exit prints the help and returns 0. The
        // library's other codes are folded into kBadCommandLine. As the base class of the two
        // handlers above, ParseError has to be caught last.
        const int code = app.exit(error);
        return code == 0 ? kSuccess : kBadCommandLine;
    }

    // Refusals that need no root come first.
    std::string module;
    if (registration->parsed()) {
        // The flags -u and -s are the starting values; the call below can only add to them when it
        // finds /u or /s.
        registrationOptions.unregister = unregisterFlag;
        registrationOptions.silent = silentFlag;
        if (!ReadRegistrationArguments(registrationArguments, registrationOptions, module)) return kBadCommandLine;
    }
    // No verb of an entry is a path: the path was given for the verb.
    if (invoke->parsed() && verb.find_first_of("/\\:") != std::string::npos) {
        // A dot or a tilde alone does not lead here, although InvokeMissing takes them as signs of
        // a path: a verb such as "Vendor.Open" is accepted when paths follow it. The three
        // characters tested here are all in its set, so the message is the one about the missing
        // VERB.
        std::cerr << "quvaro-host " << InvokeMissing(verb) << "\n";
        return kBadCommandLine;
    }
    if (!manifestFile.empty() && !windows11) {
        std::cerr << "quvaro-host: --manifest names the package manifest of --windows11, which is not given\n";
        return kBadCommandLine;
    }
    if ((menu->parsed() && !NoEmptyArgument(menuPaths)) || (invoke->parsed() && !NoEmptyArgument(invokePaths)))
        return kInputRefused;

    if (!uiLanguage.empty()) {
        std::u16string name;
        // The result can be ignored because main's first loop has already refused arguments that
        // are not valid UTF-8.
        FromUtf8(uiLanguage, name);
        if (!QvTestSetUILanguage(QvTestUserUILanguage, reinterpret_cast<LPCWSTR>(name.c_str()))) {
            std::cerr << "quvaro-host: --ui-language " << uiLanguage
                      << " names no language the stand-in knows (a locale name such as de-DE or ja-JP)\n";
            return kBadCommandLine;
        }
    }
    // The release played: this process's, and its children's.
    if (windowsBuild == 0) {
        const char* named = std::getenv("QUVARO_WINDOWS_BUILD");
        if (named != nullptr && *named != 0) {
            char* end = nullptr;
            const unsigned long value = std::strtoul(named, &end, 10);
            // strtoul by itself would accept leading blanks and signs, hence the test for a digit
            // at the start. *end refuses trailing text such as "22631x", and the range refuses 0
            // as well as the huge value that an overflow returns.
            if (*named < '0' || *named > '9' || *end != 0 || value < 1 || value > 65535) {
                std::cerr << "quvaro-host: QUVARO_WINDOWS_BUILD=" << named
                          << " is not a Windows build number from 1 to 65535\n";
                return kBadCommandLine;
            }
            windowsBuild = static_cast<unsigned>(value);
        }
    }
    // Still zero when neither the option nor the variable gave a build; the platform then keeps
    // its own default.
    if (windowsBuild != 0) {
        QvTestSetWindowsBuild(windowsBuild);
        setenv("QUVARO_WINDOWS_BUILD", std::to_string(windowsBuild).c_str(), 1);
    }
    if (notElevated) QvTestSetElevated(FALSE);
    // The main job checks its module before it changes anything, and a
    // module it cannot load ends it as regsvr32 ends.
    const bool mainJob = run->parsed() || app.get_subcommands().empty();
    // A host path can be examined without the platform, so a wrong one is refused before
    // AttachRoot has a chance to make a new root. Windows paths wait for the same check until the
    // root is attached.
    if (mainJob && !IsWindowsPathArgument(moduleFile)) {
        if (const std::string refused = ModuleRefusal(moduleFile); !refused.empty()) {
            std::cerr << "quvaro-host: cannot load the module " << moduleFile << ": " << refused
                      << "; nothing was changed\n";
            return kModuleNotLoaded;
        }
    }
    bool madeRoot = false;
    // kSuccess is 0, so any other code ends the run here.
    if (const int code = AttachRoot(root, madeRoot)) return code;
    if (mainJob && IsWindowsPathArgument(moduleFile)) {
        std::u16string path;
        // Only the refusal is of interest: path is dropped, and RunMainJob receives the argument
        // as it was typed.
        if (const std::string refused = ResolvePath(moduleFile, path); !refused.empty()) {
            std::cerr << "quvaro-host: cannot load the module " << moduleFile << ": " << refused
                      << "; nothing was changed\n";
            return kModuleNotLoaded;
        }
    }
    // Only the commands that tell a story name the root, on the standard
    // error beside the tool's other notes, and not again when its making
    // was just announced: the others print one line, or text meant to be
    // imported as it stands.
    if ((menu->parsed() || invoke->parsed() || mainJob) && !madeRoot)
        std::cerr << "quvaro-host: platform root: " << QvPlatformRootDirectory() << ", Windows build "
                  << QvTestWindowsBuild() << "\n";
    // The main job says which Windows it plays, since its menus speak that
    // language.
    if (run->parsed() || app.get_subcommands().empty())
        std::cout << "UI language: " << PlayedUILanguage(uiLanguage) << "\n";

    if (registration->parsed()) {
        // As regsvr32: a module that is missing or cannot be named cannot
        // be loaded.
        std::u16string path;
        // This runs after the attach because the mapping between host and Windows paths belongs to
        // the platform. The message goes through Errors(), so with /s only the exit code tells of
        // the failure.
        if (const std::string refused = ResolvePath(module, path); !refused.empty()) {
            Errors() << "quvaro-host: " << refused << "; the module cannot be loaded\n";
            return kModuleNotLoaded;
        }
        return RunRegistration(path, registrationOptions);
    }
    if (scannerInstall->parsed()) return InstallScanner();
    if (packageAdd->parsed()) return RunPackageAdd(packageManifest, externalLocation, allUsers);
    if (packageRemove->parsed()) return RunPackageRemove(packageName, allUsers);
    if (packageList->parsed()) return RunPackageList();
    if (packageItemTypes->parsed()) return RunPackageItemTypes(packageManifest);
    if (scannerRemove->parsed()) return RemoveScanner();
    if (menu->parsed() || invoke->parsed()) {
        MenuRequest request;
        // Exactly one of the two commands was given, so the paths of the other are empty and are
        // not looked at.
        if (!ResolveAll(menu->parsed() ? menuPaths : invokePaths, request.selection)) return kInputRefused;
        if (invoke->parsed()) {
            // The parser insists that VERB is there but accepts "". An empty verb in a MenuRequest
            // means "show the menu only", so without this test invoke would choose nothing and
            // still look like a successful run.
            if (!FromUtf8(verb, request.verb) || request.verb.empty()) {
                std::cerr << "quvaro-host: the verb is empty\n";
                return kBadCommandLine;
            }
            request.declineElevation = declineElevation;
        }
        // The last member is optional: false makes a manifest that cannot be used a failure of the
        // command, unlike in the main job. moduleFile is passed for its folder, where the packaged
        // classes' module is looked for.
        if (windows11) return RunPackagedMenu(PackagedMenuRequest{request, moduleFile, manifestFile, false});
        return RunMenu(request);
    }
    // Empty strings carry the defaults: no key exports everything, and no file prints the text
    // instead of writing it.
    if (regExport->parsed()) return RunRegExport(exportKey, exportFile);
    if (regImport->parsed()) return RunRegImport(importFile);
    if (regQuery->parsed()) return RunRegQuery(queryKey);
    if (regAdd->parsed()) return RunRegAdd(addArguments);
    if (regDelete->parsed()) return RunRegDelete(deleteArguments);
    // Reached by run and by a line without a command, the two cases that mainJob covers; each
    // other command has returned above.
    return RunMainJob(moduleFile);
}
