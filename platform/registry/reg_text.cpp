#include "platform/registry/reg_text.h"

#include <cstdio>

#include "platform/internal/strings.h"
#include "platform/win32/registry.h"
#include "platform/win32/text.h"

namespace qvp::registry {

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

void AppendAscii(std::u16string& out, const char* text) {
    for (const char* p = text; *p; ++p) out += static_cast<char16_t>(*p);
}

// The data as a plain string when it is one: whole UTF-16 units ending in a
// single NUL, none before it, and no line break (which would end the line).
bool PlainString(const BYTE* data, size_t size, std::u16string& text) {
    // Empty or odd-sized data is no whole UTF-16 text; refusing it here sends it to the hex form,
    // which keeps the exact bytes.
    if (size < 2 || size % 2 != 0) return false;
    const size_t units = size / 2;
    text.clear();
    for (size_t i = 0; i < units; ++i) {
        const char16_t c = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
        // The last unit decides: the two bytes 00 00 are the empty string, while 41 00 without a
        // NUL is refused and goes out as hex.
        if (i + 1 == units) return c == 0;
        if (c == 0 || c == u'\r' || c == u'\n') return false;
        text += c;
    }
    return false;
}

}  // namespace

void AppendRegRemovedValue(std::u16string& out, std::u16string_view name) {
    if (name.empty()) {
        out += u'@';
    } else {
        AppendQuoted(out, name);
    }
    out += u"=-\n";
}

void AppendRegHeader(std::u16string& out) {
    out += kHeader;
    out += u"\r\n\r\n";
}

void AppendRegSection(std::u16string& out, std::u16string_view path, TextForm form) {
    out += u'[';
    out += path;
    out += form == TextForm::File ? u"]\r\n" : u"]\n";
}

void AppendRegKeyEnd(std::u16string& out, TextForm form) {
    if (form == TextForm::File) out += u"\r\n";
}

void AppendRegValue(std::u16string& out, std::u16string_view name, DWORD type, const BYTE* data, size_t size,
                    TextForm form) {
    const char16_t* lineEnd = form == TextForm::File ? u"\r\n" : u"\n";
    // Kept so that the wrapping below counts the value name and the type prefix as part of the
    // first line's width.
    const size_t lineStart = out.size();
    if (name.empty()) {
        out += u'@';
    } else {
        AppendQuoted(out, name);
    }
    out += u'=';
    std::u16string text;
    // A REG_SZ that PlainString refuses falls through to the generic form and is written as
    // hex(1):, so nothing in it is lost.
    if (type == REG_SZ && PlainString(data, size, text)) {
        AppendQuoted(out, text);
        out += lineEnd;
        return;
    }
    // A REG_DWORD of another size cannot be shown as one number and falls through to hex(4):
    // instead.
    if (type == REG_DWORD && size == 4) {
        char buffer[16];
        // The lowest byte comes first: 78 56 34 12 gives dword:12345678. The top byte is widened
        // to DWORD before the shift because 0x80 or more, shifted by 24, does not fit a signed
        // int.
        const DWORD number = data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<DWORD>(data[3]) << 24);
        std::snprintf(buffer, sizeof buffer, "dword:%08x", number);
        AppendAscii(out, buffer);
        out += lineEnd;
        return;
    }
    if (type == REG_BINARY) {
        out += u"hex:";
    } else {
        // The longest result, eight digits of type between "hex(" and "):", takes 15 chars with
        // its NUL.
        char buffer[24];
        std::snprintf(buffer, sizeof buffer, "hex(%x):", static_cast<unsigned>(type));
        AppendAscii(out, buffer);
    }
    static const char16_t digits[] = u"0123456789abcdef";
    size_t column = out.size() - lineStart;
    for (size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
        column += 2;
        // Comma and wrap come only when another byte follows, so the data does not end in a comma,
        // which ReadHexBytes refuses, or in a backslash, which would pull the next line into this
        // value. A continuation line starts at column 2 and grows by 3 for each byte, so it breaks
        // after 25 bytes, at column 77.
        if (i + 1 < size) {
            out += u',';
            ++column;
            // As regedit does: continue on the next line, indented two spaces.
            if (form == TextForm::File && column > 76) {
                out += u"\\\r\n  ";
                column = 2;
            }
        }
    }
    out += lineEnd;
}

std::vector<BYTE> StringData(std::u16string_view text) {
    std::vector<BYTE> data;
    data.reserve(text.size() * 2 + 2);
    for (char16_t c : text) {
        data.push_back(static_cast<BYTE>(c & 0xFF));
        data.push_back(static_cast<BYTE>(c >> 8));
    }
    // The terminating NUL is one unit, hence two bytes. Empty text therefore gives 00 00, which
    // PlainString reads back as an empty string.
    data.push_back(0);
    data.push_back(0);
    return data;
}

std::string RegFileBytes(std::u16string_view text) {
    // These two bytes are the mark by which DecodeLines recognises UTF-16LE; without them the
    // reader would reject the text or take it for another encoding.
    std::string bytes = "\xFF\xFE";
    bytes.reserve(2 + text.size() * 2);
    for (char16_t c : text) {
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>(c >> 8);
    }
    return bytes;
}

// ---- reading ---------------------------------------------------------------

namespace {

struct Line {
    std::u16string text;
    size_t number = 0;  // of its first physical line
};

// Whether the text's first line, past blank ones, is the header of the
// older format, which the registry editor writes in the ANSI code page.
bool OldHeaderFirst(std::string_view bytes) {
    const size_t start = bytes.find_first_not_of(" \t\r\n");
    // The header word must be followed by white space or the end of the bytes, so a longer word
    // such as REGEDIT45 does not select the ANSI code page.
    return start != std::string_view::npos && bytes.substr(start, 8) == "REGEDIT4" &&
           (start + 8 == bytes.size() || bytes.find_first_not_of(" \t\r\n", start + 8) != start + 8);
}

// Physical lines of the file, decoded strictly: UTF-16LE after its
// byte-order mark; a REGEDIT4 file without a mark in the ANSI code page, as
// the registry editor writes it; anything else as UTF-8. "\r\n" or "\n"
// ends a line; the last one may have no ending (unended then tells), and
// the reader judges whether it is whole.
bool DecodeLines(std::string_view bytes, std::vector<std::u16string>& lines, bool& unended, RegTextError& error) {
    unended = false;
    std::u16string text;
    const auto byte = [&](size_t i) { return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0x100u; };
    const bool utf16 = byte(0) == 0xFF && byte(1) == 0xFE;
    if (utf16) {
        if (bytes.size() % 2 != 0) {
            error = {0, "UTF-16 text ends in an unpaired byte"};
            return false;
        }
        text.reserve(bytes.size() / 2);
        for (size_t i = 2; i < bytes.size(); i += 2)
            text += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                          (static_cast<unsigned char>(bytes[i + 1]) << 8));
    } else if ((byte(0) == 0xFE && byte(1) == 0xFF) || (byte(0) == 0 && byte(1) != 0 && byte(1) < 0x80)) {
        error = {0, "the file is UTF-16 big-endian text, which the registry editor neither writes nor reads; save it "
                    "as UTF-16LE with a byte-order mark"};
        return false;
    } else if (byte(0) != 0 && byte(0) < 0x80 && byte(1) == 0) {
        error = {0, "the file is UTF-16 text without a byte-order mark; save it as UTF-16LE with a byte-order mark, "
                    "as the registry editor writes it, or as UTF-8"};
        return false;
    } else if (bytes.substr(0, 3) != "\xEF\xBB\xBF" && OldHeaderFirst(bytes)) {
        if (bytes.size() > 0x7FFFFFFF) {
            error = {0, "the file is too large to be read in the ANSI code page"};
            return false;
        }
        if (!bytes.empty()) {
            const int units = MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
            if (units <= 0) {
                error = {0, "the text cannot be read in the ANSI code page"};
                return false;
            }
            text.resize(static_cast<size_t>(units));
            MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), text.data(), units);
        }
    } else {
        if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
        // Line by line, so that invalid UTF-8 is reported where it is.
        size_t pos = 0, number = 1;
        while (pos < bytes.size()) {
            size_t end = bytes.find('\n', pos);
            end = end == std::string_view::npos ? bytes.size() : end + 1;
            if (!DecodeUtf8(bytes.substr(pos, end - pos), true, text)) {
                error = {number, "invalid UTF-8"};
                return false;
            }
            pos = end;
            ++number;
        }
    }
    if (text.empty()) {
        error = {0, "empty file"};
        return false;
    }
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(u'\n', pos);
        if (end == std::u16string::npos) {
            // No line feed from here on, but carriage returns: lines ended
            // as on a classic Mac OS, which would read as one long line. A
            // carriage return at the very end is a CR LF cut in half.
            const size_t cr = text.find(u'\r', pos);
            if (cr != std::u16string::npos && cr + 1 != text.size()) {
                error = {lines.size() + 1,
                         "the lines end in a carriage return alone (as on a classic Mac OS); the "
                         "registry editor reads lines that end in CR LF or LF"};
                return false;
            }
            unended = true;
            end = text.size();
        }
        std::u16string line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == u'\r') line.pop_back();
        lines.push_back(std::move(line));
        pos = end + 1;
    }
    return true;
}

// Logical lines: a line of hex data whose last character is a backslash
// continues on the next one.
std::vector<Line> JoinContinuations(std::vector<std::u16string>& physical) {
    std::vector<Line> lines;
    bool continuing = false;
    for (size_t i = 0; i < physical.size(); ++i) {
        std::u16string_view part = physical[i];
        if (continuing) {
            while (!part.empty() && (part.front() == u' ' || part.front() == u'\t')) part.remove_prefix(1);
            lines.back().text += part;
        } else {
            lines.push_back(Line{std::u16string(part), i + 1});
        }
        // Blanks after the backslash are trimmed, as they are everywhere.
        std::u16string& current = lines.back().text;
        size_t last = current.find_last_not_of(u" \t");
        continuing =
            last != std::u16string::npos && current[last] == u'\\' && current.find(u"=hex") != std::u16string::npos;
        if (continuing) current.resize(last);
    }
    return lines;
}

// Strips spaces and tabs at both ends. The result is a view into the caller's line and is valid
// only as long as that line is.
std::u16string_view Trimmed(std::u16string_view line) {
    while (!line.empty() && (line.back() == u' ' || line.back() == u'\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == u' ' || line.front() == u'\t')) line.remove_prefix(1);
    return line;
}

// A quoted text at pos (just after the opening quote); pos ends after the
// closing quote.
bool ReadQuoted(std::u16string_view line, size_t& pos, std::u16string& text) {
    text.clear();
    while (pos < line.size()) {
        char16_t c = line[pos++];
        if (c == u'"') return true;
        if (c == u'\\') {
            // A backslash at the very end escapes nothing, and the closing quote is missing too.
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

// Reads hex digits of either case into a number no larger than limit. Empty text fails, and
// leading zeros do not count against the length. After a failure number may hold a partial result.
bool ReadHexNumber(std::u16string_view text, ULONGLONG limit, ULONGLONG& number) {
    if (text.empty()) return false;
    number = 0;
    for (char16_t c : text) {
        const int d = HexDigit(c);
        // Tested before multiplying, so number cannot overflow. With limit 0xFFFFFFFF, "100000000"
        // stands at 0x10000000 after eight digits, more than 0x0FFFFFFF, and the ninth digit is
        // refused.
        if (d < 0 || number > (limit >> 4)) return false;
        number = number * 16 + static_cast<ULONGLONG>(d);
    }
    return number <= limit;
}

// Reads two-digit bytes separated by commas, with spaces allowed around them. Empty text is valid
// and gives no data, as a value of size zero is written; a single digit or a trailing comma fails.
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

// The root and the names below it of a section's path; named tells whether
// the path names a key below its root (the classes view and the current
// configuration are roots too, whatever they stand for).
bool ReadSectionPath(std::u16string_view path, RegTextEntry& entry, std::string& reason, bool& named) {
    named = false;
    const size_t cut = path.find(u'\\');
    // Only full root names are accepted here, not the short ones. Without a backslash cut is npos,
    // and substr takes the whole path.
    const PredefinedKey* root = FindTextRoot(path.substr(0, cut), false);
    if (root == nullptr) {
        reason = "unknown root key";
        return false;
    }
    std::u16string_view rest = cut == std::u16string_view::npos ? std::u16string_view() : path.substr(cut + 1);
    entry.root = root->root;
    // The root's own path goes in first, so HKEY_CLASSES_ROOT\X becomes Software, Classes, X under
    // the machine root.
    entry.path.assign(root->below.begin(), root->below.end());
    // Two backslashes in a row produce an empty name and fail. A single one at the end leaves rest
    // empty, so the loop stops without adding a name.
    while (!rest.empty()) {
        const size_t next = rest.find(u'\\');
        const std::u16string_view name = rest.substr(0, next);
        if (name.empty()) {
            reason = "empty key name in the path";
            return false;
        }
        if (name.size() > kMaxKeyName) {
            reason = "key name longer than 255 characters";
            return false;
        }
        // The names that came from the root count too: below HKEY_CLASSES_ROOT, 510 more fit.
        if (entry.path.size() == kMaxDepth) {
            reason = "key path deeper than 512 levels";
            return false;
        }
        entry.path.emplace_back(name);
        named = true;
        rest = next == std::u16string_view::npos ? std::u16string_view() : rest.substr(next + 1);
    }
    return true;
}

// Expects a line that starts with a quote or '@', which ParseRegText checks first. It fills the
// name, kind, type and data of the entry; the caller sets the section.
bool ReadValue(std::u16string_view line, RegTextEntry& entry, std::string& reason) {
    // Just past the quote or the '@'. For '@' the name stays empty, which means the default value,
    // and '=' must follow at once.
    size_t pos = 1;
    entry.valueName.clear();
    if (line[0] == u'"') {
        if (!ReadQuoted(line, pos, entry.valueName)) {
            reason = "unterminated value name";
            return false;
        }
        if (entry.valueName.size() > kMaxValueName) {
            reason = "value name too long";
            return false;
        }
    }
    if (pos >= line.size() || line[pos] != u'=') {
        reason = "no '=' after the value name";
        return false;
    }
    std::u16string_view data = line.substr(pos + 1);
    entry.kind = RegTextEntry::Kind::Value;
    if (data == u"-") {
        entry.kind = RegTextEntry::Kind::DeleteValue;
        return true;
    }
    if (!data.empty() && data[0] == u'"') {
        size_t at = 1;
        std::u16string text;
        // The closing quote must be the last character of the line, so text after the string is an
        // error and is not dropped silently.
        if (!ReadQuoted(data, at, text) || at != data.size()) {
            reason = "malformed string value";
            return false;
        }
        entry.type = REG_SZ;
        entry.data = StringData(text);
        return true;
    }
    if (data.substr(0, 6) == u"dword:") {
        ULONGLONG number;
        if (!ReadHexNumber(data.substr(6), 0xFFFFFFFFull, number)) {
            reason = "malformed dword value";
            return false;
        }
        entry.type = REG_DWORD;
        entry.data.assign(4, 0);
        // Stored lowest byte first, so dword:00000001 gives 01 00 00 00.
        for (int i = 0; i < 4; ++i) entry.data[i] = static_cast<BYTE>(number >> (8 * i));
        return true;
    }
    std::u16string_view hex;
    entry.type = REG_BINARY;
    if (data.substr(0, 4) == u"hex:") {
        hex = data.substr(4);
    } else if (data.substr(0, 4) == u"hex(") {
        // The type between the parentheses is hexadecimal: hex(b): means type 11. Empty
        // parentheses fail because ReadHexNumber refuses empty text.
        const size_t close = data.find(u"):");
        ULONGLONG number;
        if (close == std::u16string_view::npos || !ReadHexNumber(data.substr(4, close - 4), 0xFFFFFFFFull, number)) {
            reason = "malformed hex value type";
            return false;
        }
        entry.type = static_cast<DWORD>(number);
        hex = data.substr(close + 2);
    } else {
        reason = "unknown value form";
        return false;
    }
    if (!ReadHexBytes(hex, entry.data)) {
        reason = "malformed hex data";
        return false;
    }
    return true;
}

// Whether a last line without a line ending stops where a key line or a
// value could go on: a key line without its closing bracket, an unclosed
// name or string, a dword of fewer than 8 digits, a hex list that does not
// end in an item of two digits. Other faults are left to the reader.
bool CutShort(std::u16string_view line) {
    if (line.empty() || line[0] == u';') return false;
    if (line[0] == u'[') return line.back() != u']';
    if (line[0] != u'"' && line[0] != u'@') return false;
    size_t pos = 1;
    std::u16string name;
    if (line[0] == u'"' && !ReadQuoted(line, pos, name)) return true;
    if (pos == line.size()) return true;
    if (line[pos] != u'=') return false;
    const std::u16string_view data = line.substr(pos + 1);
    if (data == u"-") return false;
    if (data.empty()) return true;
    if (data[0] == u'"') {
        size_t at = 1;
        std::u16string text;
        return !ReadQuoted(data, at, text);
    }
    for (std::u16string_view form : {std::u16string_view(u"dword:"), std::u16string_view(u"hex")}) {
        if (form.substr(0, data.size()) == data) return true;  // cut inside the form's name
    }
    if (data.substr(0, 6) == u"dword:") {
        const std::u16string_view digits = data.substr(6);
        bool allHex = true;
        for (char16_t c : digits) allHex = allHex && HexDigit(c) >= 0;
        return allHex && digits.size() < 8;
    }
    if (data.substr(0, 3) != u"hex") return false;
    const size_t colon = data.find(u':');
    if (colon == std::u16string_view::npos) return true;
    const std::u16string_view items = data.substr(colon + 1);
    return items.size() < 2 || HexDigit(items.back()) < 0 || HexDigit(items[items.size() - 2]) < 0 ||
           (items.size() > 2 && items[items.size() - 3] != u',' && items[items.size() - 3] != u' ');
}

}  // namespace

bool ParseRegText(std::string_view bytes, std::vector<RegTextEntry>& entries, RegTextError& error) {
    entries.clear();
    std::vector<std::u16string> physical;
    bool unended = false;
    if (!DecodeLines(bytes, physical, unended, error)) return false;
    const std::vector<Line> lines = JoinContinuations(physical);
    if (unended && CutShort(Trimmed(lines.back().text))) {
        error = {lines.back().number,
                 "the last line stops inside a value or key and has no line ending (the file may be cut short)"};
        return false;
    }
    size_t index = 0;
    while (index < lines.size() && Trimmed(lines[index].text).empty()) ++index;
    if (index == lines.size() || (Trimmed(lines[index].text) != kHeader && Trimmed(lines[index].text) != kOldHeader)) {
        error = {index < lines.size() ? lines[index].number : 0,
                 "not a registry file (no \"Windows Registry Editor Version 5.00\" or \"REGEDIT4\" header)"};
        return false;
    }
    bool inSection = false;  // values belong to the last Key entry
    size_t section = 0;
    for (++index; index < lines.size(); ++index) {
        const std::u16string_view line = Trimmed(lines[index].text);
        if (line.empty() || line[0] == u';') continue;
        RegTextEntry entry;
        entry.line = lines[index].number;
        auto fail = [&](std::string reason) {
            error = {entry.line, std::move(reason)};
            return false;
        };
        if (line[0] == u'[') {
            if (line.back() != u']') return fail("unterminated section");
            std::u16string_view path = line.substr(1, line.size() - 2);
            const bool remove = !path.empty() && path[0] == u'-';
            if (remove) path.remove_prefix(1);
            std::string reason;
            bool named = false;
            if (!ReadSectionPath(path, entry, reason, named)) return fail(reason);
            entry.kind = remove ? RegTextEntry::Kind::DeleteKey : RegTextEntry::Kind::Key;
            if (remove && !named) return fail("a root key cannot be deleted");
            inSection = !remove;
            section = entries.size();
            entries.push_back(std::move(entry));
            continue;
        }
        if (line[0] != u'"' && line[0] != u'@') return fail("unexpected text");
        if (!inSection) return fail("value outside a key section");
        std::string reason;
        if (!ReadValue(line, entry, reason)) return fail(reason);
        entry.section = section;
        entries.push_back(std::move(entry));
    }
    return true;
}

}  // namespace qvp::registry
