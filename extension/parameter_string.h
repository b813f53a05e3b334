// The scanner's parameter string, built from a selection by both menu
// entries: one space, then each path that can be passed in double quotes
// followed by one space. Whatever reads the selection (the classic entry's
// drop list, the Explorer command's shell items) hands its paths, one at a
// time in one pass, to the one builder here.
#pragma once

#include <utility>

#include "extension/unique_handle.h"
#include "platform/win32.h"

// The longest parameter string the scanner at `scannerPath` can be started
// with: Windows starts no command line longer than 32,767 characters, its
// terminator included, and the scanner's is "scannerPath" parameters.
SIZE_T LongestParameterString(const WCHAR* scannerPath);

// The string under construction. With a buffer (Allocate), each path is
// written to the tail, so building stays linear in the string's length;
// without one the builder only measures, which is all a menu opening needs
// to decide whether the entry shows. Either way the same rules decide what
// is passed and where the string becomes too long.
class CParameterBuilder {
public:
    explicit CParameterBuilder(SIZE_T longest) : Longest(longest) {}
    CParameterBuilder(const CParameterBuilder&) = delete;
    CParameterBuilder& operator=(const CParameterBuilder&) = delete;

    // E_OUTOFMEMORY when the string cannot be allocated. `capacity` counts
    // characters with the terminator and must hold every path that fits
    // (at most Longest + 1 are ever written).
    HRESULT Allocate(SIZE_T capacity);

    // Appends one path as "path" and one space, its trailing backslashes
    // doubled, so that its closing quote stays a delimiter for the standard
    // command-line parser ("D:\\" reads back as D:\). A path is left out
    // when it is empty (one that could not be read), when it holds a double
    // quote, which this format cannot pass, and when its best-fit conversion
    // to the system's ANSI code page, which a scanner reading its command
    // line narrow gets, would put a double quote into it or a backslash
    // right before its closing quote: either would split or merge arguments.
    // A path of ASCII alone is never converted. `units` need not be aligned.
    // S_OK; E_INVALIDARG when the string would pass Longest characters;
    // E_UNEXPECTED should the capacity the string was sized for run out, a
    // fault of ours.
    HRESULT AppendPath(const BYTE* units, SIZE_T length);

    CTaskMemory<WCHAR> Text;  // null while only measuring
    SIZE_T Passed = 0;        // paths appended
    SIZE_T Used = 1;          // characters, the leading space included

private:
    SIZE_T Longest;
    SIZE_T Capacity = 0;
};

// The string of every path a reader gives, read in one pass: `reader.Next()`
// answers S_OK with the next path in Units (not necessarily aligned) and
// Length (0 for one that cannot be read), S_FALSE at the end, or a failure.
// With `result` null the string is only measured and nothing is allocated.
// S_OK with the string in *result (untouched on failure); E_INVALIDARG for
// an empty selection, one of which no path can be passed, or one whose
// string would pass `longest` characters; else the reader's or the
// allocation's failure. `capacity` as for CParameterBuilder::Allocate.
template <class Reader>
HRESULT BuildParameterString(Reader& reader, SIZE_T capacity, SIZE_T longest, CTaskMemory<WCHAR>* result) {
    HRESULT read = reader.Next();
    if (read != S_OK) {
        return FAILED(read) ? read : E_INVALIDARG;  // nothing selected
    }
    CParameterBuilder builder(longest);
    if (result != nullptr) {
        const HRESULT allocated = builder.Allocate(capacity);
        if (FAILED(allocated)) {
            return allocated;
        }
    }
    for (; read == S_OK; read = reader.Next()) {
        const HRESULT appended = builder.AppendPath(reader.Units, reader.Length);
        if (FAILED(appended)) {
            return appended;
        }
    }
    if (FAILED(read)) {
        return read;
    }
    // A scanner started with nothing to scan would still ask for elevation.
    if (builder.Passed == 0) {
        return E_INVALIDARG;
    }
    if (result != nullptr) {
        *result = std::move(builder.Text);
    }
    return S_OK;
}
