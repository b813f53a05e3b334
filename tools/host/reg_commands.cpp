// reg export, import, query, add and delete: the registry as the registry
// editor and reg.exe show and change it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

#include "tools/host/host.h"
#include "tools/host/status_text.h"

namespace host {
namespace {

// Both texts must end together, so "REG" does not match "REG_SZ". The casts are needed because
// tolower is undefined for a negative char, which a byte of UTF-8 text can be.
bool SameAscii(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i] != 0; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return i == a.size() && b[i] == 0;
}

// "HKEY_CLASSES_ROOT\CLSID" or "HKCR\CLSID" as a root and a subkey path; the
// platform's own table of root names reads the root.
bool SplitKey(const std::string& text, HKEY& root, std::u16string& subKey) {
    // The first backslash parts the root from the rest: "HKCR\CLSID\x" is cut at 4 and leaves
    // "CLSID\x". Without a backslash the whole text is the root's name and the subkey is empty,
    // which means the root itself. After false, root may be null and must not be used.
    const size_t cut = text.find('\\');
    std::u16string rootName;
    if (FromUtf8(text.substr(0, cut), rootName) && (root = QvTestRootKeyByName(rootName.c_str())) != nullptr)
        return FromUtf8(cut == std::string::npos ? std::string() : text.substr(cut + 1), subKey);
    std::cerr << "quvaro-host: " << text << " does not start with a root key such as HKEY_CLASSES_ROOT\n";
    return false;
}

// A failed call: its message, and the exit code.
int Failed(const std::string& what, LONG result) {
    std::cerr << "quvaro-host: " << what << ": " << DescribeWin32Error(static_cast<DWORD>(result)) << "\n";
    return ExitCodeForError(static_cast<DWORD>(result));
}

// Where a value line's data starts (past "name"= or @=), or npos for a
// line that is no value.
size_t DataStart(const std::u16string& line) {
    // The result is the index of the first character of the data: 2 for the default value's "@=",
    // and 5 for "ab"=hex:01, where the quotes stand at 0 and 3.
    if (line.rfind(u"@=", 0) == 0) return 2;
    if (line.empty() || line[0] != u'"') return std::u16string::npos;
    for (size_t i = 1; i < line.size(); ++i) {
        // A backslash escapes the character after it, so both are passed over; an escaped quote
        // does not end the name.
        if (line[i] == u'\\') {
            ++i;
        } else if (line[i] == u'"') {
            return i + 1 < line.size() && line[i + 1] == u'=' ? i + 2 : std::u16string::npos;
        }
    }
    return std::u16string::npos;
}

// Hex data wrapped as the registry editor writes a file: a line breaks
// after the comma that leaves no room for another item and the backslash
// within 80 columns (the first line counts the value's name), and goes on
// indented two spaces. A name too long for that keeps one item beside it.
std::u16string WrappedHex(const std::u16string& text) {
    // Works line by line and copies a line without hex data as it is. Testing three letters also
    // takes in the typed forms, such as hex(7): before the data of a multi-string.
    std::u16string out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(u'\n', pos);
        if (end == std::u16string::npos) end = text.size();
        const std::u16string line = text.substr(pos, end - pos);
        pos = end + 1;
        const size_t start = DataStart(line);
        // The colon is sought from the start of the data, so one within the value's name is not
        // taken for it.
        const size_t colon = start == std::u16string::npos || line.compare(start, 3, u"hex") != 0
                                 ? std::u16string::npos
                                 : line.find(u':', start);
        if (colon == std::u16string::npos) {
            out += line;
        } else {
            const size_t lineStart = out.size();
            out.append(line, 0, colon + 1);
            // Counts the characters already on the current output line, here the name and the
            // "hex:" part.
            size_t column = out.size() - lineStart;
            for (size_t at = colon + 1; at < line.size();) {
                size_t comma = line.find(u',', at);
                if (comma == std::u16string::npos) comma = line.size();
                out.append(line, at, comma - at);
                column += comma - at;
                at = comma + 1;
                // The last item has no comma after it, so the loop ends before a backslash could
                // be added behind the data.
                if (comma == line.size()) break;
                out += u',';
                // From column 76 another item of three characters and a backslash still end at 80;
                // from 77 they would need 81. A continuation line starts at 2 and takes 25 items:
                // 2 + 75 = 77, and 78 with the backslash.
                if (++column > 76) {
                    out += u"\\\n  ";
                    column = 2;
                }
            }
        }
        if (end < text.size()) out += u'\n';
    }
    return out;
}

// Strings are shown as text, numbers of the proper size as 0x and digits, and everything else as
// plain hexadecimal. A REG_DWORD that does not hold 4 bytes thus shows its raw bytes.
std::string FormatData(DWORD type, const std::vector<BYTE>& data) {
    auto text = [&](size_t from, size_t to) {
        std::u16string units;
        // Two bytes make a unit, the low one first: 41 00 is "A". The bound i + 1 < to drops an
        // odd last byte, so nothing past the data is read.
        for (size_t i = from; i + 1 < to; i += 2) units += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        return units;
    };
    if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) {
        std::u16string units = text(0, data.size());
        while (!units.empty() && units.back() == 0) units.pop_back();
        // reg query writes the items of a multi-string apart with "\0".
        std::string out;
        // The stored items a and b, each with its terminator and one more null at the end, have
        // lost their trailing nulls by now. The loop writes "a" and a visible \0, and the return
        // adds "b".
        size_t start = 0;
        for (size_t cut; (cut = units.find(u'\0', start)) != std::u16string::npos; start = cut + 1)
            out += ToUtf8(units.substr(start, cut - start)) + "\\0";
        return out + ToUtf8(units.substr(start));
    }
    if ((type == REG_DWORD && data.size() == 4) || (type == REG_QWORD && data.size() == 8)) {
        // The number is stored with its low byte first, so the loop runs from the last byte down:
        // 10 00 00 00 gives 0x10.
        unsigned long long number = 0;
        for (size_t i = data.size(); i-- > 0;) number = number << 8 | data[i];
        char text[24];
        // "0x", at most 16 digits and the terminator take 19 of the 24 characters.
        std::snprintf(text, sizeof text, "0x%llx", number);
        return text;
    }
    std::string out;
    for (BYTE b : data) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02X", b);
        out += hex;
    }
    return out;
}

// Null means a type without a name here; QueryKey then prints the type's number instead.
const char* TypeName(DWORD type) {
    switch (type) {
        case REG_SZ:
            return "REG_SZ";
        case REG_EXPAND_SZ:
            return "REG_EXPAND_SZ";
        case REG_BINARY:
            return "REG_BINARY";
        case REG_DWORD:
            return "REG_DWORD";
        case REG_MULTI_SZ:
            return "REG_MULTI_SZ";
        case REG_QWORD:
            return "REG_QWORD";
        case REG_NONE:
            return "REG_NONE";
        case REG_DWORD_BIG_ENDIAN:
            return "REG_DWORD_BIG_ENDIAN";
        case REG_LINK:
            return "REG_LINK";
        case REG_RESOURCE_LIST:
            return "REG_RESOURCE_LIST";
        case REG_FULL_RESOURCE_DESCRIPTOR:
            return "REG_FULL_RESOURCE_DESCRIPTOR";
        case REG_RESOURCE_REQUIREMENTS_LIST:
            return "REG_RESOURCE_REQUIREMENTS_LIST";
        default:
            return nullptr;
    }
}

}  // namespace

// Gives each section header a blank line before it unless one is there already, judged by the last
// two characters written. "a\n[b]" becomes "a\n\n[b]", and a header at the very start gets none.
std::u16string Sectioned(const std::u16string& text) {
    std::u16string out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(u'\n', pos);
        // Without a final line break the last index stands in for it, so that end - pos + 1 takes
        // the rest of the text and pos then reaches its end.
        if (end == std::u16string::npos) end = text.size() - 1;
        if (text[pos] == u'[' && out.size() >= 2 && out.compare(out.size() - 2, 2, u"\n\n") != 0) out += u'\n';
        out.append(text, pos, end - pos + 1);
        pos = end + 1;
    }
    return out;
}

namespace {

// Writes the whole file; "" on success, else the system's reason. A file it
// could not open is left as it was; one cut short is removed, since a cut
// backup would pass for a whole one.
std::string WriteFile(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::strerror(errno);
    int error = 0;
    // write may take fewer bytes than it is offered, so done moves on by what it took. An
    // interrupted call changes neither done nor error and is simply made again.
    for (size_t done = 0; done < bytes.size() && error == 0;) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno != EINTR) error = errno;
        if (n > 0) done += static_cast<size_t>(n);
    }
    // close can report a write that failed late, so its result counts too. The first error is kept
    // in its own variable because close and unlink may change errno.
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0) return {};
    ::unlink(path.c_str());
    return std::strerror(error);
}

// The export of root\subKey (NULL: the root) as text, or the store's error.
LONG ExportKey(HKEY root, const WCHAR* subKey, std::u16string& text) {
    // The first call has no buffer and asks for the size. Retrying in a loop covers a registry
    // that grows between two calls: each ERROR_MORE_DATA leads to a buffer of the newly reported
    // size.
    DWORD chars = 0;
    LONG result = QvTestExportRegistry(root, subKey, nullptr, &chars);
    while (result == ERROR_MORE_DATA) {
        text.assign(chars, u'\0');
        result = QvTestExportRegistry(root, subKey, text.data(), &chars);
    }
    if (result == ERROR_SUCCESS) text.resize(chars);
    return result;
}

// Both uses come before the output file is opened, so the message can say that nothing was
// written.
int ExportFailed(const std::string& what, LONG result) {
    std::cerr << "quvaro-host: cannot export " << what << ": " << DescribeWin32Error(static_cast<DWORD>(result))
              << "; nothing was written\n";
    return ExitCodeForError(static_cast<DWORD>(result));
}

}  // namespace

// Puts the file header before the three subtrees, so a caller must not add it again. After an
// error the text holds the header and the subtrees exported so far and is not a whole export.
LONG WholeRegistryText(std::u16string& text) {
    text = u"Windows Registry Editor Version 5.00\n\n";
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_USERS, HKEY_CURRENT_USER}) {
        std::u16string subtree;
        const LONG result = ExportKey(root, nullptr, subtree);
        if (result != ERROR_SUCCESS) return result;
        text += subtree;
    }
    return ERROR_SUCCESS;
}

// An empty key means the whole registry and an empty outFile means standard output. Standard
// output gets UTF-8 with the hex data on one line; the wrapping and the two-byte encoding are for
// a file.
int RunRegExport(const std::string& key, const std::string& outFile) {
    std::u16string text;
    if (key.empty()) {
        const LONG result = WholeRegistryText(text);
        if (result != ERROR_SUCCESS) return ExportFailed("the registry", result);
    } else {
        HKEY root = nullptr;
        std::u16string subKey;
        if (!SplitKey(key, root, subKey)) return kInputRefused;
        std::u16string subtree;
        const LONG result = ExportKey(root, subKey.c_str(), subtree);
        // A key that does not exist is the caller's input and gets kInputRefused; other failures
        // get the exit code made from the store's error.
        if (result == ERROR_FILE_NOT_FOUND) {
            std::cerr << "quvaro-host: no such key: " << key << "\n";
            return kInputRefused;
        }
        if (result != ERROR_SUCCESS) return ExportFailed(key, result);
        text = u"Windows Registry Editor Version 5.00\n\n" + subtree;
    }
    text = Sectioned(text);
    if (outFile.empty()) {
        std::cout << ToUtf8(text) << "\n";
        return kSuccess;
    }
    // As the registry editor writes a file: UTF-16LE, a byte-order mark,
    // CR LF line ends, hex data wrapped.
    text = WrappedHex(text);
    // The mark U+FEFF with its low byte first, the same order in which the loop writes each unit.
    std::string bytes = "\xFF\xFE";
    for (char16_t c : text) {
        // The carriage return is a whole two-byte unit as well, so a line ends in the bytes 0D 00
        // 0A 00; the line feed itself is written by the statements below.
        if (c == u'\n') {
            bytes += '\r';
            bytes += '\0';
        }
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>(c >> 8);
    }
    // The length is given because the literal contains zero bytes, and append would otherwise stop
    // at the first one, after a single byte. This adds one more line end after the text.
    bytes.append("\r\0\n\0", 4);
    if (const std::string why = WriteFile(outFile, bytes); !why.empty()) {
        std::cerr << "quvaro-host: cannot write " << outFile << ": " << why << "; nothing was written\n";
        return kCallFailed;
    }
    std::cout << "exported " << (key.empty() ? "the registry" : key) << " to " << outFile << "\n";
    return kSuccess;
}

int RunRegImport(const std::string& file) {
    std::string bytes;
    if (const std::string why = ReadFile(file, bytes); !why.empty()) {
        std::cerr << "quvaro-host: cannot read " << file << ": " << why << "\n";
        return kInputRefused;
    }
    // Starts out empty, so that the test of its first character below finds no text when the call
    // has left none.
    char reason[512] = "";
    const LONG result = QvTestImportRegistry(bytes.data(), bytes.size(), reason, sizeof reason);
    if (result != ERROR_SUCCESS) {
        // A fault of the file comes with its line; a failure of the store
        // (busy, damaged, read-only) with the store's code by name.
        const bool fileFault = result == ERROR_INVALID_DATA || result == ERROR_ACCESS_DENIED;
        const std::string why = fileFault && *reason != 0
                                    ? std::string(reason)
                                    : "the registry refused the import: " + DescribeWin32Error(static_cast<DWORD>(result));
        std::cerr << "quvaro-host: " << file << ": " << why << "; nothing was imported\n";
        // ERROR_ACCESS_DENIED can carry the import's own reason, as ERROR_INVALID_DATA can, but it
        // keeps the exit code of a failed call; invalid data alone counts as refused input.
        return result == ERROR_INVALID_DATA ? kInputRefused : ExitCodeForError(static_cast<DWORD>(result));
    }
    // The success line waits for the save: a nonzero code from it ends the command here and
    // becomes the exit code.
    if (const int code = SaveRegistry()) return code;
    std::cout << "imported " << file << "\n";
    return kSuccess;
}

namespace {

// As reg query prints a key: a blank line; the key under its root's full
// name with its values, and a blank line, when it has values (or nothing
// else to show); then each subkey's full name.
int QueryKey(HKEY key, const std::string& path) {
    // The listing is collected in text and printed at the end, so a failure halfway leaves no
    // partial listing on standard output. It goes one level deep: subkeys are named, not entered.
    DWORD values = 0, maxName = 0, maxData = 0, subkeys = 0, maxSubkey = 0;
    LONG result = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, &maxSubkey, nullptr, &values, &maxName,
                                   &maxData, nullptr, nullptr);
    if (result != ERROR_SUCCESS) return Failed(path, result);
    std::string text = "\n";
    // The longest name is reported without its terminator, which RegEnumValueW also writes, hence
    // the extra unit. The longest data is already in bytes.
    std::vector<WCHAR> name(maxName + 1);
    std::vector<BYTE> data(maxData);
    if (values > 0 || subkeys == 0) {
        text += path + "\n";
        for (DWORD i = 0; i < values; ++i) {
            // These sizes go in as the room in the buffers and come back as the value's own
            // lengths. They are set anew for each value, or a short one would shrink the room
            // offered to the next. A value that has grown since the sizes were asked makes the
            // call fail.
            DWORD nameChars = static_cast<DWORD>(name.size()), dataSize = static_cast<DWORD>(data.size()), type = 0;
            result = RegEnumValueW(key, i, name.data(), &nameChars, nullptr, &type, data.data(), &dataSize);
            if (result != ERROR_SUCCESS) return Failed(path, result);
            const std::u16string valueName(name.data(), nameChars);
            const char* typeName = TypeName(type);
            char number[16];
            std::snprintf(number, sizeof number, "0x%x", static_cast<unsigned>(type));
            text += "    " + (valueName.empty() ? std::string("(Default)") : ToUtf8(valueName)) + "    " +
                    (typeName != nullptr ? typeName : number) + "    " +
                    FormatData(type, std::vector<BYTE>(data.begin(), data.begin() + dataSize)) + "\n";
        }
        text += "\n";
    }
    std::vector<WCHAR> subkey(maxSubkey + 1);
    for (DWORD i = 0; i < subkeys; ++i) {
        DWORD chars = static_cast<DWORD>(subkey.size());
        result = RegEnumKeyExW(key, i, subkey.data(), &chars, nullptr, nullptr, nullptr, nullptr);
        if (result != ERROR_SUCCESS) return Failed(path, result);
        text += path + "\\" + ToUtf8(std::u16string(subkey.data(), chars)) + "\n";
    }
    std::cout << text;
    return kSuccess;
}

}  // namespace

int RunRegQuery(const std::string& keyPath) {
    HKEY root = nullptr;
    // Trailing backslashes are taken off the subkey before it is opened, so "CLSID\" is opened and
    // shown as "CLSID", and the names of its subkeys are joined with one backslash.
    std::u16string subKey;
    if (!SplitKey(keyPath, root, subKey)) return kInputRefused;
    while (!subKey.empty() && subKey.back() == u'\\') subKey.pop_back();
    CUniqueRegistryKey key;
    const LONG result = RegOpenKeyExW(root, subKey.c_str(), 0, KEY_READ, key.put());
    if (result == ERROR_FILE_NOT_FOUND) {
        std::cerr << "quvaro-host: no such key: " << keyPath << "\n";
        return kInputRefused;
    }
    if (result != ERROR_SUCCESS) return Failed(keyPath, result);
    // The key under its root's full name, the rest as it was given.
    std::string path = ToUtf8(QvTestRootKeyName(root));
    if (!subKey.empty()) path += "\\" + ToUtf8(subKey);
    return QueryKey(key.get(), path);
}

// ---- reg add and reg delete, with reg.exe's switches ------------------------

namespace {

// ReadSwitches fills this and the commands act on it. named with an empty name means the key's
// default value; with neither named nor allValues the command is about the key itself.
struct ValueSwitches {
    std::string key;
    bool named = false;  // /v NAME or /ve given
    std::u16string name;
    bool allValues = false;  // /va
    std::string type = "REG_SZ";
    bool hasData = false;
    std::string data;
    // Two characters, a backslash and the digit 0, as they are typed within /d; not a null
    // character.
    std::string separator = "\\0";
    bool force = false;
};

// KEY first, then the switches in any order. False with a message.
bool ReadSwitches(const char* command, const std::vector<std::string>& arguments, bool adding,
                  ValueSwitches& switches) {
    auto refuse = [&](const std::string& why) {
        std::cerr << "quvaro-host reg " << command << ": " << why << "\n";
        return false;
    };
    // A first argument that begins with a slash is a switch, so the key was left out.
    if (arguments.empty() || arguments[0].empty() || arguments[0][0] == '/') return refuse("KEY is missing");
    switches.key = arguments[0];
    for (size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // Takes the next argument and moves i past it, so the loop does not read it again as a
        // switch. The argument is taken whatever it looks like: "/d /f" stores the text "/f" and
        // leaves force unset.
        auto operand = [&](std::string& into) {
            if (i + 1 >= arguments.size()) return refuse(argument + " needs a value");
            into = arguments[++i];
            return true;
        };
        std::string text;
        if (SameAscii(argument, "/v")) {
            // The three ways to choose values exclude one another, and a second /v is refused as
            // well, so that it cannot silently replace the first name.
            if (switches.named || switches.allValues) return refuse("one of /v, /ve and /va");
            if (!operand(text)) return false;
            if (!FromUtf8(text, switches.name) || switches.name.empty())
                return refuse("/v needs a name (/ve is the default value)");
            switches.named = true;
        } else if (SameAscii(argument, "/ve")) {
            if (switches.named || switches.allValues) return refuse("one of /v, /ve and /va");
            switches.named = true;
        } else if (!adding && SameAscii(argument, "/va")) {
            if (switches.named) return refuse("one of /v, /ve and /va");
            switches.allValues = true;
        } else if (adding && SameAscii(argument, "/t")) {
            if (!operand(switches.type)) return false;
        } else if (adding && SameAscii(argument, "/d")) {
            if (!operand(switches.data)) return false;
            switches.hasData = true;
        } else if (adding && SameAscii(argument, "/s")) {
            if (!operand(switches.separator)) return false;
            // The size is in bytes, so a character outside ASCII, which takes two or more in
            // UTF-8, is refused.
            if (switches.separator.size() != 1) return refuse("/s takes one character");
        } else if (SameAscii(argument, "/f")) {
            switches.force = true;
        } else {
            return refuse("unknown argument \"" + argument + "\"");
        }
    }
    // A type or data without a value to hold them would be dropped unseen, so they are refused. An
    // explicit /t REG_SZ passes, because it cannot be told from the default; the key alone is then
    // created.
    if (adding && (switches.hasData || !SameAscii(switches.type, "REG_SZ")) && !switches.named)
        return refuse("/t and /d need /v NAME or /ve");
    return true;
}

bool ReadNumber(const std::string& text, unsigned long long limit, unsigned long long& number) {
    // strtoull accepts a sign and would turn "-1" into the largest number.
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    char* end = nullptr;
    errno = 0;
    // Base 16 needs 0x and at least one character after it. Everything else is decimal, so "010"
    // is ten and not eight, and a bare "0x" stops at the x and fails the test of *end.
    number = std::strtoull(text.c_str(), &end,
                           text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? 16 : 10);
    // errno tells of a number beyond 64 bits, which the limit cannot catch for REG_QWORD, where it
    // is the largest value. *end finds characters left over, as in "12ab".
    return errno == 0 && *end == 0 && number <= limit;
}

// Adds the low byte first and a terminator at the end: "A" gives 41 00 00 00. It appends to what
// is there, so ReadData can call it for one item of a multi-string after another.
void AppendUnits(std::vector<BYTE>& data, const std::u16string& text) {
    for (char16_t c : text) {
        data.push_back(static_cast<BYTE>(c & 0xFF));
        data.push_back(static_cast<BYTE>(c >> 8));
    }
    data.push_back(0);
    data.push_back(0);
}

// The value's type and bytes as reg.exe reads /t and /d. False with a message.
bool ReadData(const ValueSwitches& switches, DWORD& type, std::vector<BYTE>& data) {
    auto refuse = [&](const std::string& why) {
        std::cerr << "quvaro-host reg add: " << why << "\n";
        return false;
    };
    std::u16string text;
    // The check holds for every type, although the converted text is used for the string types
    // alone.
    if (!FromUtf8(switches.data, text)) return refuse("/d is not valid UTF-8");
    const std::string& name = switches.type;
    data.clear();
    if (SameAscii(name, "REG_SZ") || SameAscii(name, "REG_EXPAND_SZ")) {
        type = SameAscii(name, "REG_SZ") ? REG_SZ : REG_EXPAND_SZ;
        AppendUnits(data, text);
    } else if (SameAscii(name, "REG_MULTI_SZ")) {
        type = REG_MULTI_SZ;
        const std::u16string separator =
            switches.separator == "\\0" ? u"\\0" : std::u16string(1, switches.separator[0]);
        // With the default separator, "a\0b" is cut at 1, the next item starts at 1 + 2 = 3, and
        // "b" runs to the end. Two items of 4 bytes and the closing null make 10 bytes. Empty data
        // skips the loop and stores the closing null alone.
        size_t start = 0;
        while (!text.empty()) {
            const size_t cut = text.find(separator, start);
            AppendUnits(data, text.substr(start, cut == std::u16string::npos ? std::u16string::npos : cut - start));
            if (cut == std::u16string::npos) break;
            start = cut + separator.size();
        }
        data.push_back(0);
        data.push_back(0);
    } else if (SameAscii(name, "REG_DWORD") || SameAscii(name, "REG_QWORD")) {
        const bool quad = SameAscii(name, "REG_QWORD");
        unsigned long long number = 0;
        // Without /d the number is 0. The limit refuses a REG_DWORD above 0xFFFFFFFF, which the
        // loop below would otherwise cut to its low 4 bytes.
        if (!ReadNumber(switches.hasData ? switches.data : "0", quad ? ~0ull : 0xFFFFFFFFull, number))
            return refuse("/d for " + name + " is a number, decimal or 0x hexadecimal");
        type = quad ? REG_QWORD : REG_DWORD;
        // The lowest byte goes first: 258, or 0x102, is stored as 02 01 00 00 in a REG_DWORD.
        for (int i = 0; i < (quad ? 8 : 4); ++i) data.push_back(static_cast<BYTE>(number >> (8 * i)));
    } else if (SameAscii(name, "REG_BINARY") || SameAscii(name, "REG_NONE")) {
        type = SameAscii(name, "REG_BINARY") ? REG_BINARY : REG_NONE;
        // An even length makes sure that each pair below has two characters. "0aFF" gives the
        // bytes 0A FF, and no data gives a value of no bytes.
        if (switches.data.size() % 2 != 0) return refuse("/d for " + name + " is hexadecimal digits, two per byte");
        for (size_t i = 0; i < switches.data.size(); i += 2) {
            const std::string pair = switches.data.substr(i, 2);
            // Both characters are tested before stoul sees them, since it would accept a leading
            // space or sign and throws when it finds no digit.
            if (!std::isxdigit(static_cast<unsigned char>(pair[0])) ||
                !std::isxdigit(static_cast<unsigned char>(pair[1])))
                return refuse("/d for " + name + " is hexadecimal digits, two per byte");
            data.push_back(static_cast<BYTE>(std::stoul(pair, nullptr, 16)));
        }
    } else {
        return refuse("unknown type " + name +
                      " (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD, REG_BINARY, REG_NONE)");
    }
    return true;
}

// The switches of reg add or reg delete and the key they name: kSuccess, or
// the exit code that refuses them.
int ReadValueCommand(const char* command, const std::vector<std::string>& arguments, bool adding,
                     ValueSwitches& switches, HKEY& root, std::u16string& subKey) {
    // The switches are judged before the key, each with its own exit code: kBadCommandLine for the
    // first, kInputRefused for the second. Callers test the result as a condition, so kSuccess has
    // to be zero.
    if (!ReadSwitches(command, arguments, adding, switches)) return kBadCommandLine;
    return SplitKey(switches.key, root, subKey) ? kSuccess : kInputRefused;
}

}  // namespace

int RunRegAdd(const std::vector<std::string>& arguments) {
    ValueSwitches switches;
    HKEY root = nullptr;
    std::u16string subKey;
    if (const int code = ReadValueCommand("add", arguments, true, switches, root, subKey)) return code;
    DWORD type = REG_SZ;
    std::vector<BYTE> data;
    // Type and data are read before the key is created, so a wrong /t or /d does not leave a new
    // empty key behind.
    if (switches.named && !ReadData(switches, type, data)) return kBadCommandLine;
    CUniqueRegistryKey key;
    // Creates the key with any missing parents, or opens it if it exists. Without /v or /ve this
    // is the command's whole change.
    LONG result =
        RegCreateKeyExW(root, subKey.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, key.put(), nullptr);
    if (result != ERROR_SUCCESS) return Failed(switches.key, result);
    if (switches.named) {
        // A null name stands for the key's default value, which is what /ve asks for.
        const WCHAR* name = switches.name.empty() ? nullptr : switches.name.c_str();
        // reg.exe asks before it overwrites; this tool never asks, so it
        // overwrites only when told to.
        if (!switches.force && RegQueryValueExW(key.get(), name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS) {
            std::cerr << "quvaro-host reg add: the value exists; /f overwrites it\n";
            return kInputRefused;
        }
        result = RegSetValueExW(key.get(), name, 0, type, data.data(), static_cast<DWORD>(data.size()));
        if (result != ERROR_SUCCESS) return Failed(switches.key, result);
    }
    if (const int code = SaveRegistry()) return code;
    std::cout << "The operation completed successfully.\n";
    return kSuccess;
}

// Deletes one value with /v or /ve, all values with /va, or else the key with everything below it.
// The switches and the key's path are checked before /f is asked for, so a wrong command line is
// reported as such even without it.
int RunRegDelete(const std::vector<std::string>& arguments) {
    ValueSwitches switches;
    HKEY root = nullptr;
    std::u16string subKey;
    if (const int code = ReadValueCommand("delete", arguments, false, switches, root, subKey)) return code;
    // reg.exe asks before it deletes; this tool never asks, so it deletes
    // only when told to.
    if (!switches.force) {
        std::cerr << "quvaro-host reg delete: nothing deleted; /f deletes without asking\n";
        return kInputRefused;
    }
    CUniqueRegistryKey key;
    // The key is opened even when it is to be deleted as a whole, so that a missing one is
    // reported as refused input in all three cases.
    LONG result = RegOpenKeyExW(root, subKey.c_str(), 0, KEY_READ | KEY_WRITE, key.put());
    if (result == ERROR_FILE_NOT_FOUND) {
        std::cerr << "quvaro-host: no such key: " << switches.key << "\n";
        return kInputRefused;
    }
    if (result != ERROR_SUCCESS) return Failed(switches.key, result);
    if (switches.named) {
        result = RegDeleteValueW(key.get(), switches.name.empty() ? nullptr : switches.name.c_str());
        if (result == ERROR_FILE_NOT_FOUND) {
            std::cerr << "quvaro-host: no such value in " << switches.key << "\n";
            return kInputRefused;
        }
    } else if (switches.allValues) {
        // Index 0 is read each time because a deletion moves the remaining values down; counting
        // up would skip some of them. The buffer holds the longest value name the platform allows,
        // 16383 characters, with its terminator.
        for (;;) {
            WCHAR name[16384];
            DWORD chars = 16384;
            result = RegEnumValueW(key.get(), 0, name, &chars, nullptr, nullptr, nullptr, nullptr);
            if (result == ERROR_NO_MORE_ITEMS) {
                // Running out of values is how this loop succeeds, so the code is reset; the check
                // after the branches would otherwise report it as a failure.
                result = ERROR_SUCCESS;
                break;
            }
            if (result != ERROR_SUCCESS || (result = RegDeleteValueW(key.get(), name)) != ERROR_SUCCESS) break;
        }
    } else {
        // Concerns deleting the key itself; the values of a root key can still be deleted with /v,
        // /ve or /va.
        if (subKey.empty()) {
            std::cerr << "quvaro-host reg delete: a root key cannot be deleted\n";
            return kInputRefused;
        }
        // The handle was needed to see that the key exists and is given up before the key is
        // deleted.
        key.reset();
        // One call, as reg.exe deletes a tree: a key that may not go (a
        // hive's top key) is refused before anything below it is deleted.
        result = RegDeleteTreeW(root, subKey.c_str());
    }
    if (result != ERROR_SUCCESS) return Failed(switches.key, result);
    if (const int code = SaveRegistry()) return code;
    std::cout << "The operation completed successfully.\n";
    return kSuccess;
}

}  // namespace host
