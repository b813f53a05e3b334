// The .reg text format (what regedit writes: "Windows Registry Editor
// Version 5.00"): its reader and writer, apart from the store so that the
// import, the export and a fuzzer can use them alone.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "../win32/base.h"
#include "platform/registry/root_keys.h"

namespace qvp::registry {

// A key path is at most this many levels below its hive's root
// (HKEY_CLASSES_ROOT\X is Software\Classes\X: three).
constexpr size_t kMaxDepth = 512;
constexpr size_t kMaxKeyName = 255;
constexpr size_t kMaxValueName = 16383;

struct RegTextEntry {
    enum class Kind { Key, DeleteKey, Value, DeleteValue };
    Kind kind = Kind::Key;
    size_t line = 0;  // where it was read, from 1
    // One of the text roots: HKEY_CLASSES_ROOT and HKEY_CURRENT_CONFIG are
    // read as the machine's keys they are.
    StoredRoot root = StoredRoot::Machine;
    std::vector<std::u16string> path;  // key names below the root (Key, DeleteKey)
    size_t section = 0;                // index of the Key entry a value belongs to
    std::u16string valueName;          // empty: the default value
    DWORD type = 0;
    std::vector<BYTE> data;
};

struct RegTextError {
    size_t line = 0;  // 0: the file as a whole
    std::string reason;
};

// Reads file bytes: UTF-16LE with its byte-order mark, or UTF-8 with or
// without one; the header of version 5.00 or REGEDIT4. Lines end in CR LF or
// LF; the last one may have none when it is whole (a hand-written file often
// ends so), and one that stops inside a value or key line is a cut file's.
// The text must be valid in its encoding.
// False with the first fault; entries are then incomplete.
bool ParseRegText(std::string_view bytes, std::vector<RegTextEntry>& entries, RegTextError& error);

// Writer. Export form: "\n" line ends, hex data on one line; file form:
// "\r\n", hex wrapped at 80 columns, an empty line after each key.
enum class TextForm { Export, File };
void AppendRegSection(std::u16string& out, std::u16string_view path, TextForm form);
// After a key's values: the empty line of the file form.
void AppendRegKeyEnd(std::u16string& out, TextForm form);
void AppendRegValue(std::u16string& out, std::u16string_view name, DWORD type, const BYTE* data, size_t size,
                    TextForm form);
// A value's removal: "name"=- (or @=- for the default value), in export form.
void AppendRegRemovedValue(std::u16string& out, std::u16string_view name);
// The header line with its line ending and the empty line after it.
void AppendRegHeader(std::u16string& out);
// The data of a REG_SZ: the text's UTF-16LE units and a NUL.
std::vector<BYTE> StringData(std::u16string_view text);
// Text as file bytes: UTF-16LE with a byte-order mark.
std::string RegFileBytes(std::u16string_view text);

}  // namespace qvp::registry
