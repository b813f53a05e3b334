// Keys and values of the registry and their .reg text form (the format
// regedit writes: "Windows Registry Editor Version 5.00").
#include <chrono>
#include <cstdio>

#include "platform/internal/registry_tree.h"
#include "platform/internal/strings.h"

namespace qvp::registry {

// Keeps the registry as a tree of keys in memory and converts it to and from .reg text. Keys and
// values are stored in maps under their case-folded names, so lookups ignore case while the stored
// name keeps the spelling it was created with. Reading goes from bytes to UTF-16 text, then to
// logical lines, then to edits made through the same add, set and erase functions that other
// callers use. Writing walks a tree recursively, either in full or as the difference between two
// trees. A parent owns its children through shared pointers and a child points back with a raw
// pointer, so removal has to clear those back pointers.
ULONGLONG Now() {
    using namespace std::chrono;
    // FILETIME counts 100 ns units from 1601-01-01.
    const auto sinceEpoch = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    return static_cast<ULONGLONG>(sinceEpoch / 100) + 116444736000000000ull;
}

namespace {

// The hive given here reaches the whole tree, because AddSubkey copies it from parent to child;
// ApplyFile later reads it from the root to decide whether a section may be written.
std::shared_ptr<Key> NewRoot(const char16_t* name, Hive hive) {
    auto key = std::make_shared<Key>();
    key->name = name;
    key->hive = hive;
    key->lastWrite = Now();
    return key;
}

// Walks the path one component at a time, creating what is missing and reusing what exists. An
// empty path returns the root itself. Components are not checked here, so a path from outside has
// to pass ValidPath first, as ApplyFile makes sure.
Key* AddPath(Key& root, std::u16string_view path) {
    Key* key = &root;
    while (!path.empty()) {
        const size_t cut = path.find(u'\\');
        key = AddSubkey(*key, path.substr(0, cut));
        path = cut == std::u16string_view::npos ? std::u16string_view() : path.substr(cut + 1);
    }
    return key;
}

// Little-endian UTF-16 bytes with a closing NUL, the layout PlainString recognises when the value
// is written out again. "My Computer" has 11 units and gives 24 bytes.
std::vector<BYTE> StringData(std::u16string_view text) {
    std::vector<BYTE> data;
    data.reserve((text.size() + 1) * 2);
    for (char16_t c : text) {
        data.push_back(static_cast<BYTE>(c & 0xFF));
        data.push_back(static_cast<BYTE>(c >> 8));
    }
    data.push_back(0);
    data.push_back(0);
    return data;
}

}  // namespace

// HKEY_CLASSES_ROOT and HKEY_CURRENT_CONFIG have no root of their own: SplitSection maps them to
// paths below the machine root.
Tree EmptyTree() {
    return Tree{NewRoot(u"HKEY_LOCAL_MACHINE", Hive::Machine), NewRoot(u"HKEY_USERS", Hive::Machine),
                NewRoot(u"HKEY_CURRENT_USER", Hive::User)};
}

// What a clean system has of what the shell extension and its registration
// touch.
Tree DefaultTree() {
    Tree tree = EmptyTree();
    // This is the key that SplitSection resolves HKEY_CLASSES_ROOT to, so the two paths must stay
    // the same.
    Key* classes = AddPath(*tree.machine, u"Software\\Classes");
    for (const char16_t* name : {u"*", u"AllFilesystemObjects", u"CLSID", u"Directory", u"Folder"})
        AddSubkey(*classes, name);
    Key* approved = AddPath(*tree.machine, u"Software\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved");
    SetValue(*approved, u"{20D04FE0-3AEA-1069-A2D8-08002B30309D}", REG_SZ, StringData(u"My Computer"));
    SetValue(*approved, u"{450D8FBA-AD25-11D0-98A8-0800361B1103}", REG_SZ, StringData(u"My Documents"));
    // The target of HKEY_CURRENT_CONFIG in SplitSection; a change to one path needs the same
    // change in the other.
    AddPath(*tree.machine, u"System\\CurrentControlSet\\Hardware Profiles\\Current");
    AddPath(*tree.users, u".DEFAULT\\Software");
    AddPath(*tree.currentUser, u"Software");
    return tree;
}

// The result is a borrowed pointer, null when there is no such subkey. The map entry still owns
// the key, so the pointer must not be used after EraseSubkey has removed it, unless the caller
// also holds a shared pointer.
Key* FindSubkey(const Key& key, std::u16string_view name) {
    auto it = key.subkeys.find(FoldCase(name));
    return it == key.subkeys.end() ? nullptr : it->second.get();
}

// Returns the existing subkey when the folded name is already there, leaving its spelling and the
// parent's write time as they were. A new one takes its hive and volatility from the parent.
Key* AddSubkey(Key& key, std::u16string_view name) {
    std::u16string folded = FoldCase(name);
    auto it = key.subkeys.find(folded);
    if (it != key.subkeys.end()) return it->second.get();
    auto child = std::make_shared<Key>();
    child->name = std::u16string(name);
    child->hive = key.hive;
    child->parent = &key;
    child->isVolatile = key.isVolatile;
    child->lastWrite = Now();
    // Taken before the move below, which leaves child empty.
    Key* raw = child.get();
    key.subkeys.emplace(std::move(folded), std::move(child));
    // The set of subkeys has changed, so a position remembered over it no longer holds.
    // EraseSubkey does the same, and the value functions do it for valueCursor.
    key.subkeyCursor.valid = false;
    key.lastWrite = raw->lastWrite;
    return raw;
}

// Creates or overwrites. valueCursor is reset just for a new name, since replacing type and data
// leaves the set of values as it was; the write time moves in both cases.
void SetValue(Key& key, std::u16string_view name, DWORD type, std::vector<BYTE> data) {
    std::u16string folded = FoldCase(name);
    auto it = key.values.find(folded);
    if (it == key.values.end()) {
        it = key.values.emplace(std::move(folded), Value{std::u16string(name), type, {}}).first;
        key.valueCursor.valid = false;
    } else {
        it->second.type = type;  // the name keeps its first spelling, as a key's does
    }
    it->second.data = std::move(data);
    key.lastWrite = Now();
}

// False means there was no such value, and then neither the cursor nor the write time is touched.
// ParseValue ignores the result, so deleting an absent value from a .reg file is not an error.
bool EraseValue(Key& key, std::u16string_view name) {
    auto it = key.values.find(FoldCase(name));
    if (it == key.values.end()) return false;
    key.values.erase(it);
    key.valueCursor.valid = false;
    key.lastWrite = Now();
    return true;
}

// Marks the whole subtree, because someone may still hold a shared pointer to a key deep inside
// it. The parent pointer is cleared since it does not own its target and would dangle once the
// parent is freed.
void MarkDeleted(Key& key) {
    key.deleted = true;
    key.parent = nullptr;
    for (auto& [name, child] : key.subkeys) MarkDeleted(*child);
}

void EraseSubkey(Key& key, KeyMap::iterator subkey) {
    // Moved out before the erase so that the key outlives its map entry; otherwise MarkDeleted
    // could run on a key that has already been freed.
    std::shared_ptr<Key> child = std::move(subkey->second);
    key.subkeys.erase(subkey);
    key.subkeyCursor.valid = false;
    key.lastWrite = Now();
    MarkDeleted(*child);
}

// ---- .reg text ----------------------------------------------------------

namespace {

constexpr std::u16string_view kHeader = u"Windows Registry Editor Version 5.00";
constexpr std::u16string_view kOldHeader = u"REGEDIT4";

// Backslash and quote are escaped as regedit does. A line break (possible in
// a value name; string data that holds one is written as hex) would end the
// line, so it is written as \n or \r: regedit escapes every backslash, so
// these never stand for anything else.
void AppendQuoted(std::u16string& out, std::u16string_view text) {
    out += u'"';
    for (char16_t c : text) {
        if (c == u'\n' || c == u'\r') {
            out += c == u'\n' ? u"\\n" : u"\\r";
            continue;
        }
        if (c == u'\\' || c == u'"') out += u'\\';
        out += c;
    }
    out += u'"';
}

void AppendHexByte(std::u16string& out, BYTE b) {
    static const char16_t digits[] = u"0123456789abcdef";
    out += digits[b >> 4];
    out += digits[b & 15];
}

// The data as a plain string when it is one: whole UTF-16 units ending in a
// single NUL, none before it, and no line break (which would end the line).
bool PlainString(const std::vector<BYTE>& data, std::u16string& text) {
    // An empty or odd-length value can't be whole units with a terminator, so it goes out as hex
    // and keeps its exact bytes.
    if (data.size() < 2 || data.size() % 2 != 0) return false;
    const size_t units = data.size() / 2;
    text.clear();
    for (size_t i = 0; i < units; ++i) {
        const char16_t c = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
        // The last unit decides: it must be the NUL, which is left out of text. Two zero bytes are
        // therefore a plain empty string, while "a" without a terminator is not plain and is
        // written as hex(1).
        if (i + 1 == units) return c == 0;
        if (c == 0 || c == u'\r' || c == u'\n') return false;
        text += c;
    }
    return false;
}

// Picks the most readable form that loses nothing: a quoted string, dword:, or hex bytes. A REG_SZ
// that is not plain or a REG_DWORD that is not four bytes long falls through to hex with its type
// number, for example hex(4): for a two-byte REG_DWORD. The caller adds the line end.
void AppendValue(std::u16string& out, const Value& value, TextForm form) {
    const size_t lineStart = out.size();
    if (value.name.empty()) {
        out += u'@';
    } else {
        AppendQuoted(out, value.name);
    }
    out += u'=';
    std::u16string text;
    if (value.type == REG_SZ && PlainString(value.data, text)) {
        AppendQuoted(out, text);
        return;
    }
    if (value.type == REG_DWORD && value.data.size() == 4) {
        char buffer[16];
        // Stored bytes are little-endian: 78 56 34 12 is printed as dword:12345678. The top byte
        // is cast before the shift because as a plain int it could run into the sign bit.
        const DWORD number =
            value.data[0] | (value.data[1] << 8) | (value.data[2] << 16) | (static_cast<DWORD>(value.data[3]) << 24);
        std::snprintf(buffer, sizeof buffer, "dword:%08x", number);
        for (const char* p = buffer; *p; ++p) out += static_cast<char16_t>(*p);
        return;
    }
    if (value.type == REG_BINARY) {
        out += u"hex:";
    } else {
        char buffer[24];
        std::snprintf(buffer, sizeof buffer, "hex(%x):", static_cast<unsigned>(value.type));
        for (const char* p = buffer; *p; ++p) out += static_cast<char16_t>(*p);
    }
    // Counts the name and prefix too, so a long name makes the first line wrap sooner. After
    // "a"=hex: (8 columns) the count passes 76 at the 23rd byte; a continuation line starts at 2
    // and holds 25 bytes.
    size_t column = out.size() - lineStart;
    for (size_t i = 0; i < value.data.size(); ++i) {
        AppendHexByte(out, value.data[i]);
        column += 2;
        // The comma and the break come just between bytes. ReadHexBytes refuses a trailing comma,
        // and a backslash after the last byte would join the next line to this value.
        if (i + 1 < value.data.size()) {
            out += u',';
            ++column;
            // As regedit does: continue on the next line, indented two spaces.
            if (form == TextForm::File && column > 76) {
                out += u"\\\r\n  ";
                column = 2;
            }
        }
    }
}

}  // namespace

// Writes the key's section, then its subkeys depth first. The file form leaves out a volatile key
// together with everything below it, ends lines with CRLF and puts a blank line after each
// section; the export form keeps volatile keys and puts each value on one line. The path is passed
// in, so the caller chooses the name the text starts from.
void FormatSubtree(const Key& key, const std::u16string& path, TextForm form, std::u16string& out) {
    if (form == TextForm::File && key.isVolatile) return;
    const char16_t* lineEnd = form == TextForm::File ? u"\r\n" : u"\n";
    out += u'[';
    out += path;
    out += u']';
    out += lineEnd;
    for (const auto& [folded, value] : key.values) {
        AppendValue(out, value, form);
        out += lineEnd;
    }
    if (form == TextForm::File) out += lineEnd;
    for (const auto& [folded, child] : key.subkeys) FormatSubtree(*child, path + u'\\' + child->name, form, out);
}

std::string FormatFile(const Tree& tree) {
    std::u16string text(kHeader);
    text += u"\r\n\r\n";
    for (const Key* root : {tree.machine.get(), tree.users.get(), tree.currentUser.get()})
        FormatSubtree(*root, root->name, TextForm::File, text);
    // The UTF-16LE byte order mark, by which DecodeText recognises the encoding. The loop below
    // then writes the low byte of each unit first.
    std::string bytes = "\xFF\xFE";
    bytes.reserve(2 + text.size() * 2);
    for (char16_t c : text) {
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>(c >> 8);
    }
    return bytes;
}

// ---- parsing --------------------------------------------------------------

namespace {

// A byte order mark selects UTF-16LE or UTF-8, and without one the bytes are read as UTF-8. In
// UTF-16 input an odd last byte is dropped.
std::u16string DecodeText(const std::string& bytes) {
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        std::u16string text;
        text.reserve(bytes.size() / 2);
        for (size_t i = 2; i + 1 < bytes.size(); i += 2)
            text += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                          (static_cast<unsigned char>(bytes[i + 1]) << 8));
        return text;
    }
    if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) return FromUtf8(std::string_view(bytes).substr(3));
    return FromUtf8(bytes);
}

// Logical lines: "\r\n" or "\n" ends a line; a line whose last character is
// a backslash and that holds hex data continues on the next one.
std::vector<std::u16string> Lines(std::u16string_view text) {
    std::vector<std::u16string> lines;
    std::u16string current;
    bool continuing = false;
    size_t pos = 0;
    // The comparison includes the end, so text that ends in a line break yields one more, empty
    // line. ApplyFile skips empty lines.
    while (pos <= text.size()) {
        size_t end = text.find(u'\n', pos);
        if (end == std::u16string_view::npos) end = text.size();
        std::u16string_view line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == u'\r') line.remove_suffix(1);
        if (continuing) {
            while (!line.empty() && (line.front() == u' ' || line.front() == u'\t')) line.remove_prefix(1);
        }
        current += line;
        // Tested on the joined text rather than on the new piece, since the "=hex" stands on the
        // first line of a wrapped value and the later pieces hold just bytes.
        const bool hex = current.find(u"=hex") != std::u16string::npos;
        continuing = hex && !current.empty() && current.back() == u'\\';
        if (continuing) {
            current.pop_back();
        } else {
            lines.push_back(std::move(current));
            // A moved-from string has no guaranteed content, so it is cleared before the next line
            // is added to it.
            current.clear();
        }
        pos = end + 1;
    }
    // The text ended in a continuation backslash; what was joined so far is still handed on as a
    // line.
    if (continuing) lines.push_back(std::move(current));
    return lines;
}

// A quoted text at pos (just after the opening quote); pos ends after the
// closing quote.
bool ReadQuoted(std::u16string_view line, size_t& pos, std::u16string& text) {
    // Reverses AppendQuoted. The character after a backslash is consumed together with it, so an
    // escaped backslash followed by n gives a backslash and an n, not a line break. False means
    // the line ended before the closing quote.
    text.clear();
    while (pos < line.size()) {
        char16_t c = line[pos++];
        if (c == u'"') return true;
        if (c == u'\\') {
            if (pos >= line.size()) return false;
            c = line[pos++];
            if (c == u'n') c = u'\n';
            if (c == u'r') c = u'\r';
        }
        text += c;
    }
    return false;
}

int HexDigit(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

bool ReadHexNumber(std::u16string_view text, ULONGLONG limit, ULONGLONG& number) {
    if (text.empty()) return false;
    number = 0;
    for (char16_t c : text) {
        const int d = HexDigit(c);
        // Checked before the multiplication, so the number can't overflow. With a limit of
        // 0xFFFFFFFF an eighth digit is accepted after 0xFFFFFFF, but a ninth after 0x10000000 is
        // refused. Leading zeros do no harm.
        if (d < 0 || number > (limit >> 4)) return false;
        number = number * 16 + static_cast<ULONGLONG>(d);
    }
    return number <= limit;
}

// Bytes of exactly two digits separated by commas, with spaces allowed around them: "01, 2a" gives
// 01 2a, while "1", "123" and "01," fail. Empty text is a valid value with no data.
bool ReadHexBytes(std::u16string_view text, std::vector<BYTE>& data) {
    data.clear();
    while (!text.empty() && text.back() == u' ') text.remove_suffix(1);
    if (text.empty()) return true;
    size_t pos = 0;
    for (;;) {
        while (pos < text.size() && text[pos] == u' ') ++pos;
        if (pos + 2 > text.size()) return false;
        const int high = HexDigit(text[pos]);
        const int low = HexDigit(text[pos + 1]);
        if (high < 0 || low < 0) return false;
        data.push_back(static_cast<BYTE>(high * 16 + low));
        pos += 2;
        while (pos < text.size() && text[pos] == u' ') ++pos;
        if (pos == text.size()) return true;
        if (text[pos] != u',') return false;
        ++pos;
    }
}

// The stored key a section path names (HKEY_CLASSES_ROOT and
// HKEY_CURRENT_CONFIG as the views they are), or the root and rest.
bool SplitSection(Tree& tree, std::u16string_view path, Key*& root, std::u16string& rest) {
    const size_t cut = path.find(u'\\');
    const std::u16string rootName = FoldCase(path.substr(0, cut));
    rest = cut == std::u16string_view::npos ? std::u16string() : std::u16string(path.substr(cut + 1));
    std::u16string prefix;
    if (rootName == u"HKEY_LOCAL_MACHINE") {
        root = tree.machine.get();
    } else if (rootName == u"HKEY_USERS") {
        root = tree.users.get();
    } else if (rootName == u"HKEY_CURRENT_USER") {
        root = tree.currentUser.get();
    } else if (rootName == u"HKEY_CLASSES_ROOT") {
        root = tree.machine.get();
        prefix = u"Software\\Classes";
    } else if (rootName == u"HKEY_CURRENT_CONFIG") {
        root = tree.machine.get();
        prefix = u"System\\CurrentControlSet\\Hardware Profiles\\Current";
    } else {
        return false;
    }
    // The view's prefix goes in front of the rest, so HKEY_CLASSES_ROOT\CLSID becomes
    // Software\Classes\CLSID under the machine root. A view named alone gives its prefix, not an
    // empty rest.
    if (!prefix.empty()) rest = rest.empty() ? prefix : prefix + u'\\' + rest;
    return true;
}

// An empty rest names the root and is accepted. Otherwise each component must have 1 to 255 UTF-16
// units, which rules out doubled and trailing backslashes.
bool ValidPath(std::u16string_view rest) {
    if (rest.empty()) return true;
    size_t pos = 0;
    for (;;) {
        size_t cut = rest.find(u'\\', pos);
        const size_t length = (cut == std::u16string_view::npos ? rest.size() : cut) - pos;
        if (length == 0 || length > 255) return false;
        if (cut == std::u16string_view::npos) return true;
        pos = cut + 1;
    }
}

// Expects a trimmed line that starts with a quote or @, as ApplyFile has checked, so line[0]
// exists. The key is changed once the whole line has parsed; on failure it is left alone and error
// holds the reason without the line number.
bool ParseValue(std::u16string_view line, Key& key, std::string& error) {
    std::u16string name;
    size_t pos = 0;
    if (line[0] == u'@') {
        pos = 1;
    } else {
        pos = 1;
        if (!ReadQuoted(line, pos, name)) {
            error = "unterminated value name";
            return false;
        }
        if (name.size() > 16383) {
            error = "value name too long";
            return false;
        }
    }
    if (pos >= line.size() || line[pos] != u'=') {
        error = "no '=' after the value name";
        return false;
    }
    std::u16string_view data = line.substr(pos + 1);
    if (data == u"-") {
        EraseValue(key, name);
        return true;
    }
    if (!data.empty() && data[0] == u'"') {
        size_t at = 1;
        std::u16string text;
        // The closing quote must be the last character, so text after the string makes the line
        // malformed.
        if (!ReadQuoted(data, at, text) || at != data.size()) {
            error = "malformed string value";
            return false;
        }
        std::vector<BYTE> bytes;
        for (char16_t c : text) {
            bytes.push_back(static_cast<BYTE>(c & 0xFF));
            bytes.push_back(static_cast<BYTE>(c >> 8));
        }
        bytes.push_back(0);
        bytes.push_back(0);
        SetValue(key, name, REG_SZ, std::move(bytes));
        return true;
    }
    // The prefix is matched in lower case, but the digits may be in either case. Fewer than eight
    // are accepted: dword:1 is stored as 01 00 00 00.
    if (data.substr(0, 6) == u"dword:") {
        ULONGLONG number;
        if (!ReadHexNumber(data.substr(6), 0xFFFFFFFFull, number)) {
            error = "malformed dword value";
            return false;
        }
        std::vector<BYTE> bytes(4);
        for (int i = 0; i < 4; ++i) bytes[i] = static_cast<BYTE>(number >> (8 * i));
        SetValue(key, name, REG_DWORD, std::move(bytes));
        return true;
    }
    DWORD type = REG_BINARY;
    std::u16string_view hex;
    if (data.substr(0, 4) == u"hex:") {
        hex = data.substr(4);
    } else if (data.substr(0, 4) == u"hex(") {
        const size_t close = data.find(u"):");
        ULONGLONG number;
        // For hex(7): the type is the text between the parentheses, read as hexadecimal. It is not
        // limited to known types, so an unusual type number that AppendValue wrote comes back
        // unchanged.
        if (close == std::u16string_view::npos || !ReadHexNumber(data.substr(4, close - 4), 0xFFFFFFFFull, number)) {
            error = "malformed hex value type";
            return false;
        }
        type = static_cast<DWORD>(number);
        hex = data.substr(close + 2);
    } else {
        error = "unknown value form";
        return false;
    }
    std::vector<BYTE> bytes;
    if (!ReadHexBytes(hex, bytes)) {
        error = "malformed hex data";
        return false;
    }
    SetValue(key, name, type, std::move(bytes));
    return true;
}

}  // namespace

// Edits the tree line by line and stops at the first error, with the changes of earlier lines
// still in place. A caller that wants all or nothing must apply the file to a copy, such as one
// from CopyTree, and keep that copy only on success. Without mayWriteMachine, a section under a
// root outside the user hive is refused.
bool ApplyFile(const std::string& bytes, Tree& tree, bool mayWriteMachine, std::string& error) {
    const std::u16string text = DecodeText(bytes);
    const std::vector<std::u16string> lines = Lines(text);
    size_t index = 0;
    auto trimmed = [](std::u16string_view line) {
        while (!line.empty() && (line.back() == u' ' || line.back() == u'\t')) line.remove_suffix(1);
        while (!line.empty() && (line.front() == u' ' || line.front() == u'\t')) line.remove_prefix(1);
        return line;
    };
    while (index < lines.size() && trimmed(lines[index]).empty()) ++index;
    // After leading blank lines the header must match exactly, including case. Both headers lead
    // to the same parsing.
    if (index == lines.size() || (trimmed(lines[index]) != kHeader && trimmed(lines[index]) != kOldHeader)) {
        error = "line " + std::to_string(index + 1) +
                ": not a registry file (no \"Windows Registry Editor Version 5.00\" or \"REGEDIT4\" header)";
        return false;
    }
    Key* current = nullptr;
    for (++index; index < lines.size(); ++index) {
        const std::u16string_view line = trimmed(lines[index]);
        if (line.empty() || line[0] == u';') continue;
        const std::string where = "line " + std::to_string(index + 1) + ": ";
        if (line[0] == u'[') {
            if (line.back() != u']') {
                error = where + "unterminated section";
                return false;
            }
            // At least two characters are certain here, because a line that starts with [ and ends
            // with ] can't be a single character, so size - 2 does not wrap around.
            std::u16string_view path = line.substr(1, line.size() - 2);
            const bool remove = !path.empty() && path[0] == u'-';
            if (remove) path.remove_prefix(1);
            Key* root = nullptr;
            std::u16string rest;
            if (!SplitSection(tree, path, root, rest) || !ValidPath(rest)) {
                error = where + "bad key path";
                return false;
            }
            // Checked before a section creates or removes anything. Value lines need no check of
            // their own, since current is set just after this test has passed.
            if (root->hive != Hive::User && !mayWriteMachine) {
                error = where + "access denied: machine-wide keys need elevation";
                return false;
            }
            if (remove) {
                // The removed subtree may contain the current key, whose pointer would then
                // dangle. Value lines after a removal are refused until a new section opens.
                current = nullptr;
                Key* parent = root;
                std::u16string_view remaining = rest;
                // Goes down to the parent of the last component without creating keys on the way.
                // A missing ancestor leaves parent null, and the removal then has nothing to do
                // and is not an error.
                for (;;) {
                    const size_t cut = remaining.find(u'\\');
                    if (cut == std::u16string_view::npos) break;
                    parent = FindSubkey(*parent, remaining.substr(0, cut));
                    if (parent == nullptr) break;
                    remaining.remove_prefix(cut + 1);
                }
                // An empty remainder means the section named a stored root, which is left in
                // place. [-HKEY_CLASSES_ROOT] does remove a key, because SplitSection turns it
                // into Software\Classes.
                if (parent != nullptr && !remaining.empty()) {
                    auto it = parent->subkeys.find(FoldCase(remaining));
                    if (it != parent->subkeys.end()) EraseSubkey(*parent, it);
                }
                continue;
            }
            // Missing ancestors are created too, so a file need not list parents before children,
            // and a section without values still creates its key.
            current = AddPath(*root, rest);
            continue;
        }
        if (line[0] != u'"' && line[0] != u'@') {
            error = where + "unexpected text";
            return false;
        }
        if (current == nullptr) {
            error = where + "value outside a key section";
            return false;
        }
        std::string valueError;
        if (!ParseValue(line, *current, valueError)) {
            error = where + valueError;
            return false;
        }
    }
    return true;
}

// Starts from bare roots rather than DefaultTree, so the result holds just what the file
// describes. The previous content of tree is replaced even when parsing fails.
bool ParseFile(const std::string& bytes, Tree& tree, std::string& error) {
    tree = EmptyTree();
    return ApplyFile(bytes, tree, true, error);
}

namespace {

// A deep copy: the subkeys are new objects whose parent pointers lead into the copy, so changing
// or freeing one tree does not affect the other. The cursors are not copied, as they belong to the
// original's maps.
std::shared_ptr<Key> CopyKey(const Key& key, Key* parent) {
    auto copy = std::make_shared<Key>();
    copy->name = key.name;
    copy->keyClass = key.keyClass;
    copy->hive = key.hive;
    copy->parent = parent;
    copy->isVolatile = key.isVolatile;
    copy->lastWrite = key.lastWrite;
    copy->values = key.values;
    for (const auto& [folded, child] : key.subkeys) copy->subkeys.emplace(folded, CopyKey(*child, copy.get()));
    return copy;
}

// Keys of the classes view are named through it, as a registration is read.
std::u16string DisplayPath(const std::u16string& path) {
    static const std::u16string classes = u"HKEY_LOCAL_MACHINE\\Software\\Classes";
    if (path.size() < classes.size() || FoldCase(path.substr(0, classes.size())) != FoldCase(classes)) return path;
    // The prefix has to end at a component boundary; otherwise a sibling such as
    // Software\ClassesOld would be shown under HKEY_CLASSES_ROOT.
    if (path.size() > classes.size() && path[classes.size()] != u'\\') return path;
    return u"HKEY_CLASSES_ROOT" + path.substr(classes.size());
}

// Writes name=-, the form ParseValue reads as a deletion.
void AppendRemovedValue(std::u16string& out, const Value& value) {
    if (value.name.empty()) {
        out += u'@';
    } else {
        AppendQuoted(out, value.name);
    }
    out += u"=-\n";
}

// after's key against the same key before (null: a new key).
void FormatKeyChanges(const Key* before, const Key& after, const std::u16string& path, std::u16string& out) {
    // Skips the whole subtree below a volatile key, as the file form of FormatSubtree does.
    if (after.isVolatile) return;
    std::u16string body;
    if (before != nullptr) {
        for (const auto& [folded, value] : before->values)
            if (after.values.find(folded) == after.values.end()) AppendRemovedValue(body, value);
    }
    for (const auto& [folded, value] : after.values) {
        if (before != nullptr) {
            auto old = before->values.find(folded);
            // Only type and data count as a change; a different spelling of the name or a newer
            // write time gives no output.
            if (old != before->values.end() && old->second.type == value.type && old->second.data == value.data)
                continue;
        }
        AppendValue(body, value, TextForm::Export);
        body += u'\n';
    }
    // A new key gets its section even without values, since the section line is what creates it.
    // An existing key whose values are unchanged gets none, though its subkeys are still compared.
    if (before == nullptr || !body.empty()) out += u'[' + DisplayPath(path) + u"]\n" + body;
    if (before != nullptr) {
        for (const auto& [folded, child] : before->subkeys)
            if (after.subkeys.find(folded) == after.subkeys.end())
                out += u"[-" + DisplayPath(path + u'\\' + child->name) + u"]\n";
    }
    for (const auto& [folded, child] : after.subkeys) {
        const Key* old = nullptr;
        if (before != nullptr) {
            auto it = before->subkeys.find(folded);
            if (it != before->subkeys.end()) old = it->second.get();
        }
        // A null old makes the subkey new, and the null is passed on down, so a new subtree is
        // written out in full.
        FormatKeyChanges(old, *child, path + u'\\' + child->name, out);
    }
}

}  // namespace

Tree CopyTree(const Tree& tree) {
    return Tree{CopyKey(*tree.machine, nullptr), CopyKey(*tree.users, nullptr), CopyKey(*tree.currentUser, nullptr)};
}

// Applying the result, with a header in front, to before is meant to lead to after, so the
// argument order matters: swapped, it describes the way back. Text is appended to out, which stays
// as it was when nothing differs.
void FormatChanges(const Tree& before, const Tree& after, std::u16string& out) {
    FormatKeyChanges(before.machine.get(), *after.machine, after.machine->name, out);
    FormatKeyChanges(before.users.get(), *after.users, after.users->name, out);
    FormatKeyChanges(before.currentUser.get(), *after.currentUser, after.currentUser->name, out);
}

}  // namespace qvp::registry
