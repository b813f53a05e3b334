// Explorer's road through one right-click: the handler lists of the
// selection's type, each class loaded through its InprocServer32 key, its
// menu entries asked for, and the chosen one invoked.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <functional>
#include <memory>

#include "tools/host/host.h"
#include "tools/host/status_text.h"

namespace host {
namespace {

// The last identifier a context menu hands out to its handlers.
constexpr UINT kLastCommandId = 0x7FFF;

// ---- the handler a crash happens in ------------------------------------------

char g_currentHandler[2048];

// Runs inside a signal handler, possibly with the heap or stdio locked or damaged, so it keeps to
// write, strlen and _exit on a buffer filled beforehand. _exit skips destructors and atexit
// handlers, which could touch the same broken state.
void OnCrash(int signal) {
    const char prefix[] = "quvaro-host: the handler ";
    const char suffix[] = " crashed; the tool ends here\n";
    ssize_t ignored = write(STDERR_FILENO, prefix, sizeof prefix - 1);
    ignored = write(STDERR_FILENO, g_currentHandler, std::strlen(g_currentHandler));
    ignored = write(STDERR_FILENO, suffix, sizeof suffix - 1);
    (void)ignored;
    (void)signal;
    _exit(kCallFailed);
}

}  // namespace

// Fills in the name before the signal actions change, so OnCrash finds it ready; a name longer
// than 2047 bytes is cut. The name sits in one global buffer that the destructor empties, so
// watches are used one after another, not nested.
CCrashWatch::CCrashWatch(const std::string& handler) {
    std::snprintf(g_currentHandler, sizeof g_currentHandler, "%s", handler.c_str());
    struct sigaction action {};
    action.sa_handler = OnCrash;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < kSignals; ++i) sigaction(kWatched[i], &action, &Previous[i]);
}

CCrashWatch::~CCrashWatch() {
    for (int i = 0; i < kSignals; ++i) sigaction(kWatched[i], &Previous[i], nullptr);
    g_currentHandler[0] = 0;
}

namespace {

// ---- class identifiers -------------------------------------------------------

int HexValue(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

}  // namespace

// "{8AB81E72-CB2F-11D3-8D3B-AC2F34F1FA3C}"
bool ParseClassId(const std::u16string& text, GUID& id) {
    // An X stands for one hexadecimal digit of either case; the other characters must match
    // exactly, braces and dashes included. id is written only after the whole text has passed, so
    // a false answer leaves it as it was.
    static const char pattern[] = "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
    if (text.size() != sizeof pattern - 1) return false;
    std::vector<int> digits;
    for (size_t i = 0; i < text.size(); ++i) {
        if (pattern[i] != 'X') {
            if (text[i] != static_cast<char16_t>(pattern[i])) return false;
            continue;
        }
        const int d = HexValue(text[i]);
        if (d < 0) return false;
        digits.push_back(d);
    }
    auto number = [&](size_t from, size_t count) {
        unsigned long value = 0;
        for (size_t i = 0; i < count; ++i) value = value * 16 + static_cast<unsigned long>(digits[from + i]);
        return value;
    };
    // digits holds the 32 digits without dashes. For the class in the comment above the function,
    // digits 0 to 7 give Data1 0x8AB81E72, 8 to 11 give Data2 0xCB2F, 12 to 15 give Data3 0x11D3,
    // and the rest go pairwise into Data4, starting 0x8D, 0x3B.
    id.Data1 = static_cast<DWORD>(number(0, 8));
    id.Data2 = static_cast<WORD>(number(8, 4));
    id.Data3 = static_cast<WORD>(number(12, 4));
    for (size_t i = 0; i < 8; ++i) id.Data4[i] = static_cast<BYTE>(number(16 + 2 * i, 2));
    return true;
}

namespace {

// ---- the registry ------------------------------------------------------------

// The first failure of the registry itself (not a missing key or value)
// met while reading the handler lists, with the key it met it at: the menu
// is then not what the registry holds, so the command fails.
struct RegistryFailure {
    LONG code = ERROR_SUCCESS;
    std::u16string key;
    void Note(LONG result, const std::u16string& at) {
        // ERROR_NO_MORE_ITEMS is how an enumeration normally ends. Once code is set, later
        // failures do not replace it, so key stays the place that went wrong first.
        if (code == ERROR_SUCCESS && result != ERROR_SUCCESS && result != ERROR_FILE_NOT_FOUND &&
            result != ERROR_NO_MORE_ITEMS) {
            code = result;
            key = at;
        }
    }
};
// Shared by ReadString and SubkeyNames, whose own answers do not tell a failure from something
// missing. RunMenu resets it before FindHandlers and checks it straight after.
RegistryFailure g_registryFailure;

// A string value (REG_SZ or REG_EXPAND_SZ) of HKEY_CLASSES_ROOT\subKey.
bool ReadString(const std::u16string& subKey, const WCHAR* name, std::u16string& out) {
    CUniqueRegistryKey key;
    LONG result = RegOpenKeyExW(HKEY_CLASSES_ROOT, subKey.c_str(), 0, KEY_QUERY_VALUE, key.put());
    g_registryFailure.Note(result, subKey);
    if (result != ERROR_SUCCESS) return false;
    DWORD type = 0, size = 0;
    // The first call asks only for the type and the size in bytes. If the value grows before the
    // second, that one fails with ERROR_MORE_DATA and Note records it.
    result = RegQueryValueExW(key.get(), name, nullptr, &type, nullptr, &size);
    g_registryFailure.Note(result, subKey);
    if (result != ERROR_SUCCESS) return false;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
    // The two spare bytes keep data.data() from being null for a value of zero bytes; a null
    // buffer would only ask for the size again.
    std::vector<BYTE> data(size + 2);
    result = RegQueryValueExW(key.get(), name, nullptr, &type, data.data(), &size);
    g_registryFailure.Note(result, subKey);
    if (result != ERROR_SUCCESS) return false;
    out.clear();
    // Joins little-endian byte pairs and skips an odd last byte: 41 00 42 00 00 00 gives A, B and
    // a null, and the loop below drops the null. Variables in a REG_EXPAND_SZ value are not
    // expanded.
    for (DWORD i = 0; i + 1 < size; i += 2) out += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    while (!out.empty() && out.back() == 0) out.pop_back();
    return true;
}

std::vector<std::u16string> SubkeyNames(const std::u16string& subKey) {
    std::vector<std::u16string> names;
    CUniqueRegistryKey key;
    LONG result = RegOpenKeyExW(HKEY_CLASSES_ROOT, subKey.c_str(), 0, KEY_ENUMERATE_SUB_KEYS, key.put());
    g_registryFailure.Note(result, subKey);
    if (result != ERROR_SUCCESS) return names;
    for (DWORD i = 0;; ++i) {
        // A key name has at most 255 characters, so 256 with the terminator is enough. chars must
        // be set again in each round, since the call replaces it with the length of the name it
        // found.
        WCHAR name[256];
        DWORD chars = 256;
        result = RegEnumKeyExW(key.get(), i, name, &chars, nullptr, nullptr, nullptr, nullptr);
        g_registryFailure.Note(result, subKey);
        if (result != ERROR_SUCCESS) break;
        names.emplace_back(name, chars);
    }
    return names;
}

// One class as the registry describes it. An empty module means that no InprocServer32 default
// value could be read, and RunMenu skips such a handler.
struct Handler {
    std::u16string key;  // under HKEY_CLASSES_ROOT
    std::u16string classText;
    GUID classId{};
    std::u16string module;
    std::u16string threadingModel;
    std::string Name() const { return ToUtf8(classText) + " (" + ToUtf8(module) + ")"; }
};

}  // namespace

SelectionType TypeOf(const std::u16string& path) {
    // C: and C:\ and C:/ and \\?\C:\ all name the drive's root.
    const std::u16string bare = path.rfind(u"\\\\?\\", 0) == 0 ? path.substr(4) : path;
    // The size tests come first so that bare[1] and bare[2] exist. C:\x has four characters, so it
    // is no root and goes on to the stat below.
    const bool driveRoot =
        (bare.size() == 2 || (bare.size() == 3 && (bare[2] == u'\\' || bare[2] == u'/'))) && bare[1] == u':';
    if (driveRoot) return SelectionType::Drive;
    struct stat info {};
    const std::string host = HostPathOf(path);
    // A path that has no host mapping or cannot be examined counts as a file.
    return !host.empty() && ::stat(host.c_str(), &info) == 0 && S_ISDIR(info.st_mode) ? SelectionType::Folder
                                                                                      : SelectionType::File;
}

namespace {

// The handlers Explorer takes for the type of the selection's first item:
// each class once, in the order its lists name them.
std::vector<Handler> FindHandlers(SelectionType type) {
    std::vector<const char16_t*> lists;
    switch (type) {
        case SelectionType::File:
            lists = {u"*", u"AllFilesystemObjects"};
            break;
        case SelectionType::Folder:
            lists = {u"Directory", u"Folder", u"AllFilesystemObjects"};
            break;
        case SelectionType::Drive:
            lists = {u"Drive", u"Folder", u"AllFilesystemObjects"};
            break;
    }
    std::vector<Handler> handlers;
    for (const char16_t* list : lists) {
        const std::u16string listKey = std::u16string(list) + u"\\shellex\\ContextMenuHandlers";
        for (const std::u16string& name : SubkeyNames(listKey)) {
            Handler handler;
            handler.key = listKey + u"\\" + name;
            std::u16string named;
            // The default value names the class, or else the key's own name.
            if (!ReadString(handler.key, nullptr, named) || !ParseClassId(named, handler.classId)) named = name;
            // Parses again because named may now be the key's own name; a key that gives a class
            // in neither place is skipped.
            if (!ParseClassId(named, handler.classId)) {
                std::cout << "handler HKEY_CLASSES_ROOT\\" << ToUtf8(handler.key) << ": names no class; skipped\n";
                continue;
            }
            handler.classText = named;
            bool seen = false;
            // Compares the parsed identifiers, not the text, so the same class written in another
            // letter case still counts as a duplicate.
            for (const Handler& earlier : handlers)
                seen = seen || std::memcmp(&earlier.classId, &handler.classId, sizeof(GUID)) == 0;
            if (seen) continue;
            const std::u16string server = u"CLSID\\" + named + u"\\InprocServer32";
            ReadString(server, nullptr, handler.module);
            ReadString(server, u"ThreadingModel", handler.threadingModel);
            handlers.push_back(std::move(handler));
        }
    }
    return handlers;
}

// ---- why a handler offers nothing -----------------------------------------------

// Windows starts no command line longer than 32,767 characters, its
// terminator included.
constexpr size_t kMaxCommandLine = 32767;

std::vector<std::string> SelectionCauses(const std::vector<std::u16string>& selection) {
    std::vector<std::string> causes;
    // "scanner" then one space and each path as "path" and one space, its
    // trailing backslashes doubled.
    // (A path holding a double quote, which a command line cannot carry,
    // never gets here: Windows allows none in a name, and neither does the
    // mapping of the tool's arguments.)
    size_t length = std::u16string(kScannerPath).size() + 2 + 1 + 1;
    for (const std::u16string& path : selection) {
        size_t backslashes = 0;
        while (backslashes < path.size() && path[path.size() - 1 - backslashes] == u'\\') ++backslashes;
        length += path.size() + backslashes + 3;
    }
    // The limit counts the terminator, hence length + 1: a length of 32,766 passes and 32,767 is
    // reported.
    if (length + 1 > kMaxCommandLine)
        causes.push_back("the " + std::to_string(selection.size()) + " paths make the scanner's command line " +
                         std::to_string(length) + " characters long, and Windows starts none longer than " +
                         std::to_string(kMaxCommandLine - 1));
    return causes;
}

}  // namespace

void PrintSelectionCauses(const std::vector<std::u16string>& selection) {
    const std::vector<std::string> causes = SelectionCauses(selection);
    for (const std::string& cause : causes) std::cout << "    " << cause << "\n";
    if (causes.empty()) std::cout << "    the tool sees no limit or path in the selection that explains it\n";
}

// A true answer must be matched by CoUninitialize on the same thread, also when COM was already
// initialised there and the call answered S_FALSE. A thread already in a multithreaded apartment
// fails with RPC_E_CHANGED_MODE.
bool EnterExplorerApartment() {
    const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(init)) {
        std::cerr << "quvaro-host: CoInitializeEx failed: " << DescribeHResult(init) << "\n";
        return false;
    }
    return true;
}

// ---- modules -----------------------------------------------------------------

CModuleCache::~CModuleCache() {
    // Frees a module only when its own DllCanUnloadNow answers S_OK. For another answer the handle
    // is released without FreeLibrary, because an object that is still alive would be left
    // pointing into unmapped code. A module without that export is kept too.
    for (auto& module : Modules) {
        const HRESULT answer = module->canUnloadNow != nullptr ? module->canUnloadNow() : S_FALSE;
        if (answer == S_OK) continue;  // the handle frees it
        std::cout << "module " << ToUtf8(module->path) << " stays loaded: DllCanUnloadNow answers "
                  << (answer == S_FALSE ? std::string("S_FALSE") : DescribeHResult(answer)) << "\n";
        module->handle.release();
    }
}

// Returns a pointer the cache owns; it stays valid while Modules grows, since the elements are
// separate allocations. Paths are compared exactly, so another letter case makes a second entry.
// Failures are not remembered, and exitCode, which may be null, is written only for them.
LoadedModule* CModuleCache::Load(const std::u16string& path, int* exitCode) {
    for (auto& module : Modules)
        if (module->path == path) return module.get();
    auto module = std::make_unique<LoadedModule>();
    module->path = path;
    module->handle.reset(LoadLibraryW(Wide(path)));
    if (!module->handle) {
        std::cout << "  skipped: the module cannot be loaded: " << DescribeWin32Error(GetLastError()) << "\n";
        if (exitCode != nullptr) *exitCode = kModuleNotLoaded;
        return nullptr;
    }
    module->getClassObject = reinterpret_cast<decltype(module->getClassObject)>(
        reinterpret_cast<void*>(GetProcAddress(module->handle.get(), "DllGetClassObject")));
    module->canUnloadNow = reinterpret_cast<decltype(module->canUnloadNow)>(
        reinterpret_cast<void*>(GetProcAddress(module->handle.get(), "DllCanUnloadNow")));
    // DllGetClassObject is required, DllCanUnloadNow is not. Returning here destroys the local
    // LoadedModule, and its handle unloads the library.
    if (module->getClassObject == nullptr) {
        std::cout << "  skipped: the module exports no DllGetClassObject\n";
        if (exitCode != nullptr) *exitCode = kEntryPointMissing;
        return nullptr;
    }
    Modules.push_back(std::move(module));
    return Modules.back().get();
}

namespace {

// ---- the menu ----------------------------------------------------------------

struct ActiveHandler {
    const Handler* handler;
    CUniqueInterface<IContextMenu> menu;
    // The handler owns the identifiers from firstId up to, but not including, firstId + idCount.
    UINT firstId = 0;
    UINT idCount = 0;
};

// One menu line that belongs to a handler. offset counts from the owner's firstId, which is the
// form GetCommandString and InvokeCommand expect. owner is borrowed, so RunMenu clears the entries
// before the active handlers.
struct Entry {
    ActiveHandler* owner;
    UINT offset;
    std::u16string text, verb, help;
};

// Asks for one of the wide-character strings; the interface types the buffer as CHAR, hence the
// cast, while 1024 counts characters. failure is written only on an error, so an empty failure
// with an empty result means that the handler answered with an empty string.
std::u16string CommandString(IContextMenu* menu, UINT offset, UINT type, std::string& failure) {
    WCHAR buffer[1024] = {};
    const HRESULT hr = menu->GetCommandString(offset, type, nullptr, reinterpret_cast<CHAR*>(buffer), 1024);
    if (FAILED(hr)) {
        failure = DescribeHResult(hr);
        return {};
    }
    buffer[1023] = 0;
    return buffer;
}

// The bitmap's size; on a terminal also the bitmap itself, two pixel rows a
// line (the upper half block in the top pixel's colour on the lower's).
std::string BitmapText(HMENU menu, UINT position) {
    HBITMAP unchecked = nullptr, checked = nullptr;
    if (!QvTestGetMenuItemBitmaps(menu, position, &unchecked, &checked) || unchecked == nullptr) return "none";
    BITMAP info{};
    if (GetObjectW(unchecked, sizeof info, &info) != sizeof info) return "a handle that is not a bitmap";
    std::string text = std::to_string(info.bmWidth) + " x " + std::to_string(info.bmHeight) + ", " +
                       std::to_string(info.bmBitsPixel) + " bits per pixel";
    const size_t width = static_cast<size_t>(info.bmWidth), height = static_cast<size_t>(info.bmHeight);
    std::vector<DWORD> pixels(width * height);
    if (!isatty(STDOUT_FILENO) || width > 64 || height > 64 ||
        !QvTestGetBitmapPixels(unchecked, pixels.data(), static_cast<DWORD>(pixels.size())))
        return text;
    // Turns 0x00RRGGBB into the decimal triple of a 24-bit colour escape: 0x00FF8000 becomes
    // 255;128;0.
    auto colour = [](DWORD pixel) {
        return std::to_string((pixel >> 16) & 0xFF) + ";" + std::to_string((pixel >> 8) & 0xFF) + ";" +
               std::to_string(pixel & 0xFF);
    };
    // Each text line covers rows y and y + 1. With an odd height such as 5, the line for row 4 has
    // no lower pixel and keeps the terminal's background.
    for (size_t y = 0; y < height; y += 2) {
        text += "\n             ";
        for (size_t x = 0; x < width; ++x) {
            const DWORD top = pixels[y * width + x];
            text += "\x1b[38;2;" + colour(top) + "m";
            if (y + 1 < height) text += "\x1b[48;2;" + colour(pixels[(y + 1) * width + x]) + "m";
            text += "\u2580";
        }
        text += "\x1b[0m";
    }
    return text;
}

bool SameVerb(const std::u16string& a, const std::u16string& b) {
    return lstrcmpiW(a.c_str(), b.c_str()) == 0;
}

std::string ScannerLogPath() {
    return std::string(QvPlatformRootDirectory()) + "/scanner.log";
}

// A missing file counts as 0 bytes, so a log first created by the command is shown from its start.
std::streamoff FileSize(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<std::streamoff>(info.st_size) : 0;
}

}  // namespace

namespace {

// The launch's parameter text between U+27E8 and U+27E9, so that where it
// starts and ends shows, spaces included; a long one shortened inside.
std::string Marked(const std::string& text) {
    // Shortened puts its count in brackets at the end, and the closing mark goes before it. rfind
    // finds that last bracket even when the text itself contains " (", as in Program Files (x86).
    const std::string shown = Shortened(text);
    if (shown == text) return "\u27e8" + text + "\u27e9";
    const size_t count = shown.rfind(" (");
    return "\u27e8" + shown.substr(0, count) + "\u27e9" + shown.substr(count);
}

}  // namespace

// Runs command under a crash watch and reports what came of it: its result, the launches it asked
// for, and what the scanner added to its log. The consent, the journal and the log's starting size
// have to be settled before the command runs, since it acts on the first and the report depends on
// the others. title and call are used for the output only.
int RunChosenCommand(const std::string& handler, const std::string& title, const char* call,
                     const MenuRequest& request, const std::function<HRESULT()>& command) {
    // An elevated caller gets no elevation prompt, so there is no answer to
    // give it.
    const bool elevatedCaller = QvTestIsElevated() != FALSE;
    if (request.declineElevation && elevatedCaller)
        std::cout << "no elevation prompt to decline: this process is elevated, and an elevated caller gets none\n";
    QvTestSetElevationConsent(request.declineElevation && !elevatedCaller ? FALSE : TRUE);
    // Emptied here so that the launches counted below belong to this command.
    QvTestClearLaunchJournal();
    const std::string log = ScannerLogPath();
    const std::streamoff logStart = FileSize(log);
    if (!request.choiceStep.empty()) std::cout << request.choiceStep << "\n";
    HRESULT hr;
    std::cout.flush();  // the scanner may write to the same terminal
    {
        CCrashWatch watch(handler);
        hr = command();
    }
    std::cout << "chose \"" << title << "\": " << call << " "
              << (SUCCEEDED(hr) ? std::string("succeeded") : "failed: " + DescribeHResult(hr)) << "\n";
    bool declined = false, failedLaunch = false;
    const ULONG launches = QvTestLaunchCount();
    if (launches == 0) std::cout << "nothing was started\n";
    for (ULONG i = 0; i < launches; ++i) {
        const QvTestLaunchInfo launch = QvTestLaunchAt(i);
        std::cout << "launch request " << i + 1 << ":\n"
                  << "  operation:  " << ToUtf8(launch.operation) << "\n"
                  << "  file:       " << ToUtf8(launch.file) << "\n"
                  << "  parameters: " << Marked(ToUtf8(launch.parameters)) << "\n";
        if (launch.parameters.find(u"\\\\\"") != std::u16string::npos)
            std::cout << "              (a backslash before a closing quote is doubled: by the command-line "
                         "rules, one alone would escape the quote)\n";
        std::cout << "  owner:      " << OwnerWindowText(launch.ownerWindow) << "\n"
                  << "  elevated:   " << (launch.elevated ? "yes" : "no") << "\n";
        if (launch.started) {
            // Waits up to 30,000 ms for the process, which also gives the scanner time to write
            // its report before the log is read below.
            const DWORD code = QvTestWaitForLaunch(i, 30000);
            std::cout << "  outcome:    started; "
                      << (code == STILL_ACTIVE ? std::string("still running after 30 s")
                                               : "it exited with code " + std::to_string(code))
                      << "\n";
        } else if (launch.lastError == ERROR_CANCELLED) {
            std::cout << "  outcome:    the user declined elevation; nothing was started\n";
            declined = true;
        } else {
            const HRESULT failure = HRESULT_FROM_WIN32(launch.lastError);
            std::cout << "  outcome:    not started: " << DescribeHResult(failure) << "\n";
            failedLaunch = true;
            const bool scannerMissing = (launch.lastError == ERROR_FILE_NOT_FOUND ||
                                         launch.lastError == ERROR_PATH_NOT_FOUND) &&
                                        lstrcmpiW(launch.file.c_str(), kScannerPath) == 0;
            if (scannerMissing)
                std::cout << "  the stand-in scanner is not installed; " << kInstallScannerCommand
                          << " installs it\n";
        }
    }
    std::ifstream report(log, std::ios::binary);
    // Reads from where the log ended before the command, so older reports stay out. If the log did
    // not grow, nothing is printed.
    if (report && report.seekg(logStart) && FileSize(log) > logStart) {
        if (!request.reportStep.empty()) std::cout << request.reportStep << "\n";
        std::cout << "the scanner's own report (" << log << "):\n";
        for (std::string line; std::getline(report, line);) std::cout << "  | " << line << "\n";
    }
    // A refusal of the prompt is a normal outcome, so it outranks a failure code from the command
    // and a launch that failed for another reason.
    if (declined) return kSuccess;
    return FAILED(hr) || failedLaunch ? kCallFailed : kSuccess;
}

namespace {

// Chooses the entry; answers the exit code.
int Invoke(const Entry& entry, const MenuRequest& request) {
    // MAKEINTRESOURCEA puts the offset where a verb string's pointer would go; with the high bits
    // zero, the handler reads it as a command offset. The window stays null from the initialiser.
    CMINVOKECOMMANDINFO info{};
    info.cbSize = sizeof info;
    info.lpVerb = MAKEINTRESOURCEA(entry.offset);
    info.nShow = SW_SHOWNORMAL;
    return RunChosenCommand(entry.owner->handler->Name(), ToUtf8(entry.text), "InvokeCommand", request,
                            [&] { return entry.owner->menu.get()->InvokeCommand(&info); });
}

}  // namespace

// Plays the right-click from start to end: it finds the handlers, lets them fill one shared menu,
// lists the result and runs the entry asked for, if there is one. selection must hold at least one
// path, since front() decides the type. A handler that fails a step is reported and left out, and
// the others go on.
int RunMenu(const MenuRequest& request) {
    for (const std::u16string& path : request.selection) std::cout << "selected: " << ToUtf8(path) << "\n";
    if (!EnterExplorerApartment()) return kCallFailed;
    int result = kSuccess;
    {
        // Declared first, so it is destroyed last, after the interfaces whose code lies in its
        // modules.
        CModuleCache modules;
        std::vector<const WCHAR*> paths;
        for (const std::u16string& path : request.selection) paths.push_back(Wide(path));
        CUniqueInterface<IDataObject> data;
        HRESULT hr = QvTestCreateDropDataObject(paths.data(), static_cast<UINT>(paths.size()), data.put());
        if (FAILED(hr)) {
            std::cerr << "quvaro-host: cannot make the selection's data object: " << DescribeHResult(hr) << "\n";
            CoUninitialize();
            return kCallFailed;
        }
        CUniqueMenu menu(CreatePopupMenu());
        g_registryFailure = RegistryFailure{};
        const std::vector<Handler> handlers = FindHandlers(TypeOf(request.selection.front()));
        if (g_registryFailure.code != ERROR_SUCCESS) {
            std::cerr << "quvaro-host: cannot read HKEY_CLASSES_ROOT\\" << ToUtf8(g_registryFailure.key) << ": "
                      << DescribeWin32Error(static_cast<DWORD>(g_registryFailure.code)) << "\n";
            CoUninitialize();
            return ExitCodeForError(static_cast<DWORD>(g_registryFailure.code));
        }
        if (handlers.empty()) std::cout << "no context-menu handler is registered for this selection\n";
        std::vector<std::unique_ptr<ActiveHandler>> active;
        // Starts at 1, so that identifier 0, which a separator often has, belongs to no handler.
        UINT nextId = 1;
        for (const Handler& handler : handlers) {
            std::cout << "handler HKEY_CLASSES_ROOT\\" << ToUtf8(handler.key) << "\n"
                      << "  class:  " << ToUtf8(handler.classText) << "\n"
                      << "  module: " << (handler.module.empty() ? "(none)" : ToUtf8(handler.module))
                      << (handler.threadingModel.empty() ? "" : ", ThreadingModel " + ToUtf8(handler.threadingModel))
                      << "\n";
            if (handler.module.empty()) {
                std::cout << "  skipped: the class has no InprocServer32 key\n";
                continue;
            }
            LoadedModule* module = modules.Load(handler.module);
            if (module == nullptr) continue;
            // Covers the rest of this round, including the release of factory and init, which are
            // declared later and so go first.
            CCrashWatch watch(handler.Name());
            CUniqueInterface<IClassFactory> factory;
            hr = module->getClassObject(handler.classId, IID_IClassFactory, OutInterface(factory));
            if (FAILED(hr)) {
                std::cout << "  skipped: DllGetClassObject failed: " << DescribeHResult(hr) << "\n";
                continue;
            }
            CUniqueInterface<IShellExtInit> init;
            // Asks for IShellExtInit first, because the selection has to be handed over before the
            // menu is queried.
            hr = factory.get()->CreateInstance(nullptr, IID_IShellExtInit, OutInterface(init));
            if (FAILED(hr)) {
                std::cout << "  skipped: CreateInstance failed: " << DescribeHResult(hr) << "\n";
                continue;
            }
            // Explorer drops a handler that refuses the selection without a
            // word; the tool says why, as far as it can see.
            hr = init.get()->Initialize(nullptr, data.get(), nullptr);
            if (FAILED(hr)) {
                std::cout << "  offers nothing: Initialize refused the selection: " << DescribeHResult(hr) << "\n";
                PrintSelectionCauses(request.selection);
                continue;
            }
            auto entry = std::make_unique<ActiveHandler>();
            entry->handler = &handler;
            // Taken from the object that Initialize has just prepared; a new instance would know
            // nothing of the selection.
            hr = init.get()->QueryInterface(IID_IContextMenu, OutInterface(entry->menu));
            if (FAILED(hr)) {
                std::cout << "  skipped: no IContextMenu: " << DescribeHResult(hr) << "\n";
                continue;
            }
            if (nextId > kLastCommandId) {
                std::cout << "  skipped: no command identifiers are left\n";
                continue;
            }
            // The present item count as the position appends the entries after those of earlier
            // handlers.
            hr = entry->menu.get()->QueryContextMenu(menu.get(), static_cast<UINT>(GetMenuItemCount(menu.get())),
                                                     nextId, kLastCommandId, CMF_NORMAL);
            if (FAILED(hr)) {
                std::cout << "  skipped: QueryContextMenu failed: " << DescribeHResult(hr) << "\n";
                continue;
            }
            // A success code carries how many identifiers the handler took.
            entry->firstId = nextId;
            // The low word is the highest offset used plus one. A handler given 4 as its first
            // identifier that answers 3 owns 4, 5 and 6, and the next one starts at 7.
            entry->idCount = static_cast<UINT>(hr & 0xFFFF);
            nextId += entry->idCount;
            active.push_back(std::move(entry));
        }

        std::vector<Entry> entries;
        const int count = GetMenuItemCount(menu.get());
        for (int position = 0; position < count; ++position) {
            const UINT id = GetMenuItemID(menu.get(), position);
            ActiveHandler* owner = nullptr;
            // Finds the handler whose range holds id. A separator with identifier 0 and a submenu,
            // for which GetMenuItemID answers -1, match none and are left out of the listing.
            for (auto& candidate : active)
                if (id >= candidate->firstId && id < candidate->firstId + candidate->idCount) owner = candidate.get();
            if (owner == nullptr) continue;
            Entry entry{owner, id - owner->firstId, {}, {}, {}};
            WCHAR text[1024] = {};
            GetMenuStringW(menu.get(), static_cast<UINT>(position), text, 1024, MF_BYPOSITION);
            entry.text = text;
            std::string verbFailure, helpFailure;
            {
                CCrashWatch watch(owner->handler->Name());
                entry.verb = CommandString(owner->menu.get(), entry.offset, GCS_VERBW, verbFailure);
                entry.help = CommandString(owner->menu.get(), entry.offset, GCS_HELPTEXTW, helpFailure);
            }
            std::cout << "entry \"" << ToUtf8(entry.text) << "\" from " << ToUtf8(owner->handler->classText)
                      << ", command offset " << entry.offset << "\n"
                      << "  verb:      " << (verbFailure.empty() ? ToUtf8(entry.verb) : "(none: " + verbFailure + ")")
                      << "\n"
                      << "  help text: " << (helpFailure.empty() ? ToUtf8(entry.help) : "(none: " + helpFailure + ")")
                      << "\n"
                      << "  bitmap:    " << BitmapText(menu.get(), static_cast<UINT>(position)) << "\n";
            entries.push_back(std::move(entry));
        }
        if (entries.empty()) std::cout << "the menu holds no entry from a handler\n";

        // Points into entries, which stays unchanged until the choice has run. With several
        // matches the first in menu order wins; an empty request.verb matches nothing here.
        const Entry* chosen = nullptr;
        for (const Entry& entry : entries)
            if (!request.verb.empty() && chosen == nullptr &&
                SameVerb(request.byText ? entry.text : entry.verb, request.verb))
                chosen = &entry;
        // The registered packages' verbs follow; one is chosen only when no
        // handler's entry was.
        MenuRequest packaged = request;
        if (chosen != nullptr) packaged.verb.clear();
        bool packagedChosen = false;
        const int packagedResult = ListPackagedVerbsInClassicMenu(packaged, modules, packagedChosen);
        // A failure among the packaged verbs settles the result even if a handler's entry was
        // chosen: Invoke is then not called.
        if (packagedChosen || packagedResult != kSuccess) {
            result = packagedResult;
        } else if (!request.verb.empty()) {
            if (chosen == nullptr) {
                std::cout << "no entry of the menu has the " << (request.byText ? "text " : "verb ")
                          << ToUtf8(request.verb) << "; nothing was chosen\n";
                result = kInputRefused;
            } else {
                result = Invoke(*chosen, request);
            }
        }
        // The handlers go before their modules may be freed.
        entries.clear();
        active.clear();
    }
    CoUninitialize();
    return result;
}

}  // namespace host
