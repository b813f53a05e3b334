// The C runtime a PE image imports from msvcrt.dll, in that runtime's
// conventions: the Windows calling convention and va_list, 32-bit long, its
// FILE array and locale record, its errno. Served to images only (these are
// not exported: their names are the host C library's).
#include <malloc.h>
#include <unistd.h>

#include <atomic>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/internal/strings.h"
#include "platform/internal/thread_state.h"
#include "platform/loader/pe_loader.h"

// Gives PE images a small msvcrt by name: CrtFunction and KernelImageFunction look an import up in
// a table and return the address of a function that follows the Windows calling convention. Most
// wrap the host's C library and adapt what differs, such as 32-bit long, UTF-16 wide characters,
// errno and the FILE array. The printf family reads its arguments as 8-byte slots, has Format
// build the whole text and passes it to Write, which maps the image's stream to a host stream.
// Heap calls go through shared counters that the test exports read, so blocks must be allocated
// and freed through this table.
#define CRT_CALL __attribute__((ms_abi))

namespace {

// msvcrt's FILE (x64 layout); its first three entries are stdin, stdout, stderr.
struct CrtFile {
    char* ptr;
    int cnt;
    char* base;
    int flag;
    int file;
    int charbuf;
    int bufsiz;
    char* tmpfname;
};
// 8 + 4 + 4 of padding + 8 + four ints + 8 = 48. Another size would put stdout and stderr at
// addresses that HostStream does not recognise.
static_assert(sizeof(CrtFile) == 48, "msvcrt FILE has its x64 size");
constexpr int kCrtStreams = 20;  // _IOB_ENTRIES
// Only the three standard entries carry values, their file field being 0, 1 and 2; the remaining
// seventeen are zero.
CrtFile crtStreams[kCrtStreams] = {{nullptr, 0, nullptr, 0, 0, 0, 0, nullptr},
                                   {nullptr, 0, nullptr, 0, 1, 0, 0, nullptr},
                                   {nullptr, 0, nullptr, 0, 2, 0, 0, nullptr}};

// Compares addresses and never follows the pointer, so any other stream, including the unused
// entries, yields NULL and its writers report failure.
FILE* HostStream(void* stream) {
    if (stream == &crtStreams[0]) return stdin;
    if (stream == &crtStreams[1]) return stdout;
    if (stream == &crtStreams[2]) return stderr;
    return nullptr;
}

// msvcrt's struct lconv: ten text fields, then eight char fields.
struct CrtLconv {
    const char* decimal_point;
    const char* thousands_sep;
    const char* grouping;
    const char* int_curr_symbol;
    const char* currency_symbol;
    const char* mon_decimal_point;
    const char* mon_thousands_sep;
    const char* mon_grouping;
    const char* positive_sign;
    const char* negative_sign;
    // These eight are plain chars laid directly after the ten pointers, and image code reads them
    // by offset, so the order must stay.
    char int_frac_digits, frac_digits, p_cs_precedes, p_sep_by_space, n_cs_precedes, n_sep_by_space,
        p_sign_posn, n_sign_posn;
};
// 127 is CHAR_MAX, by which the C standard marks a numeric field as unavailable in the locale.
CrtLconv crtLconv = {".", "", "", "", "", "", "", "", "", "", 127, 127, 127, 127, 127, 127, 127, 127};

// Kept apart from the host's errno: the image sees only what the functions here store, in msvcrt's
// place and per thread.
QV_THREAD_STATE(int, CrtErrno, = 0)

constexpr int kCrtLocks = 36;  // _TOTAL_LOCKS
std::recursive_mutex& CrtLock(int n) {
    // Allocated once and not freed, so the locks outlast static destruction. Recursive, since a
    // thread may take the same lock number again.
    static auto* locks = new std::recursive_mutex[kCrtLocks];
    return locks[n];
}

// A Windows va_list: a pointer to 8-byte argument slots.
struct Arguments {
    const uint64_t* slot;
    // Each argument takes a full slot whatever its type, so one call steps over exactly one
    // argument.
    uint64_t Next() { return *slot++; }
};

// printf formatting with msvcrt's rules: 'l' is 32 bits, I64/I32/I sizes,
// %S and %ls are UTF-16 texts, %n is refused.
std::string Format(const char* format, Arguments args) {
    // Rebuilds each directive for the host's snprintf: flags, width and precision are copied,
    // while size prefixes are dropped and replaced by the host's own. The arguments come by value,
    // so the caller's list position does not move.
    std::string out;
    for (const char* p = format; *p != 0; ++p) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        std::string directive = "%";
        // The flag loop below tests for the terminator itself because strchr also finds the
        // terminating zero.
        ++p;
        while (*p != 0 && std::strchr("-+ #0", *p) != nullptr) directive += *p++;
        // Used for the width and again for the precision. A "*" takes its slot at once, before the
        // value's slot, and is written out as digits: "%*d" with -5 and 7 becomes "%-5lld",
        // left-aligned in five columns.
        auto number = [&] {
            if (*p == '*') {
                directive += std::to_string(int32_t(args.Next()));
                ++p;
            } else {
                while (*p >= '0' && *p <= '9') directive += *p++;
            }
        };
        number();
        if (*p == '.') {
            directive += *p++;
            number();
        }
        // Stays 32 after a single 'l', because long is 32 bits here; that prefix only matters for
        // characters and texts.
        int size = 32;  // integer argument width in bits
        bool wide = false;
        for (;;) {
            // "hh" has to be recognised before "h", or its second letter would be handled as a
            // separate prefix.
            if (*p == 'h') { size = p[1] == 'h' ? 8 : 16; p += p[1] == 'h' ? 2 : 1; continue; }
            if (*p == 'l') { if (p[1] == 'l') { size = 64; p += 2; } else { wide = true; ++p; } continue; }
            if (*p == 'L' || *p == 'q' || *p == 'j') { size = 64; ++p; continue; }
            if (*p == 'z' || *p == 't') { size = 64; ++p; continue; }
            if (*p == 'w') { wide = true; ++p; continue; }
            if (*p == 'I') {
                // I64 and I32 are tried before the plain I, which is pointer-sized and so 64 bits.
                if (p[1] == '6' && p[2] == '4') { size = 64; p += 3; }
                else if (p[1] == '3' && p[2] == '2') { size = 32; p += 3; }
                else { size = 64; ++p; }
                continue;
            }
            break;
        }
        char conversion = *p;
        // A format that ends inside a directive stops here and drops the unfinished part; going on
        // would step past the terminator.
        if (conversion == 0) break;
        char buffer[512];
        int n = 0;
        switch (conversion) {
            case '%': out += '%'; continue;
            case 'd': case 'i': {
                uint64_t raw = args.Next();
                // Only the low bits of the slot are defined for narrower types, so the value is
                // cut to its size and sign-extended: a slot of 0x1FFFF under %hd prints -1.
                long long value = size == 64 ? (long long)int64_t(raw) : size == 16 ? int16_t(raw)
                                  : size == 8 ? int8_t(raw) : int32_t(raw);
                n = std::snprintf(buffer, sizeof buffer, (directive + "lld").c_str(), value);
                break;
            }
            case 'u': case 'x': case 'X': case 'o': {
                uint64_t raw = args.Next();
                // Same cut without the sign: a slot of all ones prints 4294967295 under %u and
                // 65535 under %hu.
                unsigned long long value = size == 64 ? raw : size == 16 ? uint16_t(raw) : size == 8 ? uint8_t(raw)
                                           : uint32_t(raw);
                n = std::snprintf(buffer, sizeof buffer, (directive + "ll" + conversion).c_str(), value);
                break;
            }
            // Sixteen uppercase digits with no 0x, whatever flags or width were given: 0x1234
            // prints as 0000000000001234.
            case 'p': n = std::snprintf(buffer, sizeof buffer, "%016llX", (unsigned long long)args.Next()); break;
            case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A': {
                uint64_t raw = args.Next();
                double value;
                // The slot holds the double's bits, so they are copied, not converted from an
                // integer.
                std::memcpy(&value, &raw, sizeof value);
                n = std::snprintf(buffer, sizeof buffer, (directive + conversion).c_str(), value);
                break;
            }
            case 'c': case 'C': {
                uint64_t raw = args.Next();
                std::string text;
                // One UTF-16 unit becomes UTF-8 text, which may take several bytes, hence the
                // host's %s rather than %c.
                if (wide || conversion == 'C') qvp::EncodeUtf8(std::u16string(1, char16_t(raw)), false, text);
                else text = std::string(1, char(raw));
                n = std::snprintf(buffer, sizeof buffer, (directive + "s").c_str(), text.c_str());
                break;
            }
            case 's': case 'S': {
                auto pointer = reinterpret_cast<const void*>(args.Next());
                std::string text;
                if (pointer == nullptr) {
                    text = "(null)";
                } else if (wide || conversion == 'S') {
                    // Wide texts are 16-bit units here while the host's wchar_t is 32 bits, so
                    // they are converted first and printed with the host's narrow %s. Width and
                    // precision then count UTF-8 bytes.
                    auto* w = static_cast<const char16_t*>(pointer);
                    qvp::EncodeUtf8(std::u16string_view(w, qvp::Utf16Length(w)), false, text);
                } else {
                    text = static_cast<const char*>(pointer);
                }
                // Texts get a buffer sized by their length, since they can be far longer than the
                // fixed one.
                std::string formatted(text.size() + 256, '\0');
                int m = std::snprintf(formatted.data(), formatted.size(), (directive + "s").c_str(), text.c_str());
                if (m > 0) out.append(formatted.data(), std::min<size_t>(size_t(m), formatted.size() - 1));
                continue;
            }
            default:  // %n and unknown conversions write nothing
                // The slot is still consumed, so the arguments after it stay matched to their
                // directives.
                args.Next();
                continue;
        }
        // snprintf returns the length the full text would have, which can exceed the buffer, so
        // the count is capped at the 511 bytes that were stored.
        if (n > 0) out.append(buffer, std::min<size_t>(size_t(n), sizeof buffer - 1));
    }
    return out;
}

// Returns the number of bytes written, as printf must, or -1 for an unknown stream or a short
// write.
int Write(void* stream, const std::string& text) {
    FILE* host = HostStream(stream);
    if (host == nullptr) return -1;
    if (std::fwrite(text.data(), 1, text.size(), host) != text.size()) return -1;
    // msvcrt-style diagnostics should be out before a following _exit, which does not flush stdio.
    if (host == stderr) std::fflush(host);
    return int(text.size());
}

// The heap blocks images hold, and their usable bytes, for leak checks.
std::atomic<long> crtLiveBlocks{0};
// Sums the usable size and not the requested one, because the usable size can be asked for again
// when the block is freed, so both sides match.
std::atomic<long long> crtLiveBytes{0};

// Common exit of the allocating functions: counts a block, or turns a failure into the image's
// ENOMEM.
void* NoteAllocated(void* block) {
    if (block == nullptr) {
        CrtErrno() = ENOMEM;
        return nullptr;
    }
    // Relaxed order is enough, as the counters are plain tallies and no other data depends on
    // them.
    crtLiveBlocks.fetch_add(1, std::memory_order_relaxed);
    crtLiveBytes.fetch_add(static_cast<long long>(malloc_usable_size(block)), std::memory_order_relaxed);
    return block;
}
// Has to run before the block is freed, because it asks the allocator for the block's size.
void NoteFreed(void* block) {
    if (block == nullptr) return;
    crtLiveBlocks.fetch_sub(1, std::memory_order_relaxed);
    crtLiveBytes.fetch_sub(static_cast<long long>(malloc_usable_size(block)), std::memory_order_relaxed);
}

// A request for 0 bytes becomes 1, so NULL always means that memory ran out.
CRT_CALL void* CrtMalloc(size_t size) { return NoteAllocated(std::malloc(size == 0 ? 1 : size)); }
CRT_CALL void* CrtCalloc(size_t count, size_t size) {
    // The overflow check on the product is left to the host's calloc.
    return NoteAllocated(std::calloc(count == 0 ? 1 : count, size == 0 ? 1 : size));
}
CRT_CALL void* CrtRealloc(void* block, size_t size) {
    // msvcrt's rule: size 0 frees the block and returns NULL, which is no failure, so errno is
    // left alone.
    if (block != nullptr && size == 0) {
        NoteFreed(block);
        std::free(block);
        return nullptr;
    }
    // Measured beforehand, since realloc may release the old block. Growing from 24 to 40 usable
    // bytes then adds 16 below.
    const long long before = block != nullptr ? static_cast<long long>(malloc_usable_size(block)) : 0;
    void* p = std::realloc(block, size);
    // On failure the old block is still allocated and still owned by the image, so neither counter
    // changes.
    if (p == nullptr) {
        CrtErrno() = ENOMEM;
        return nullptr;
    }
    // Only a NULL input makes a new block; resizing changes the bytes but not the number of
    // blocks.
    if (block == nullptr) crtLiveBlocks.fetch_add(1, std::memory_order_relaxed);
    crtLiveBytes.fetch_add(static_cast<long long>(malloc_usable_size(p)) - before, std::memory_order_relaxed);
    return p;
}
CRT_CALL void CrtFree(void* block) {
    NoteFreed(block);
    std::free(block);
}
CRT_CALL void* CrtMemcpy(void* d, const void* s, size_t n) { return std::memcpy(d, s, n); }
CRT_CALL void* CrtMemmove(void* d, const void* s, size_t n) { return std::memmove(d, s, n); }
CRT_CALL void* CrtMemset(void* d, int c, size_t n) { return std::memset(d, c, n); }
CRT_CALL int CrtMemcmp(const void* a, const void* b, size_t n) { return std::memcmp(a, b, n); }
CRT_CALL size_t CrtStrlen(const char* s) { return std::strlen(s); }
CRT_CALL int CrtStrcmp(const char* a, const char* b) { return std::strcmp(a, b); }
CRT_CALL int CrtStrncmp(const char* a, const char* b, size_t n) { return std::strncmp(a, b, n); }
CRT_CALL size_t CrtWcslen(const char16_t* s) { return qvp::Utf16Length(s); }
CRT_CALL void* CrtMemchr(const void* s, int c, size_t n) { return const_cast<void*>(std::memchr(s, c, n)); }
CRT_CALL char* CrtStrchr(const char* s, int c) { return const_cast<char*>(std::strchr(s, c)); }
CRT_CALL char* CrtStrrchr(const char* s, int c) { return const_cast<char*>(std::strrchr(s, c)); }
CRT_CALL char* CrtStrstr(const char* s, const char* t) { return const_cast<char*>(std::strstr(s, t)); }
CRT_CALL char* CrtStrcpy(char* d, const char* s) { return std::strcpy(d, s); }
CRT_CALL char* CrtStrncpy(char* d, const char* s, size_t n) { return std::strncpy(d, s, n); }
CRT_CALL char* CrtStrcat(char* d, const char* s) { return std::strcat(d, s); }
CRT_CALL char* CrtStrdup(const char* s) {
    size_t n = std::strlen(s) + 1;
    // Counted like any other allocation, since the image frees the copy through CrtFree.
    auto* copy = static_cast<char*>(NoteAllocated(std::malloc(n)));
    if (copy == nullptr) return nullptr;
    return static_cast<char*>(std::memcpy(copy, s, n));
}
// Compares 16-bit units as unsigned numbers and returns just -1, 0 or 1. The host's wcscmp does
// not fit, because its wchar_t is wider.
CRT_CALL int CrtWcscmp(const char16_t* a, const char16_t* b) {
    for (;; ++a, ++b)
        if (*a != *b || *a == 0) return *a < *b ? -1 : *a > *b ? 1 : 0;
}
CRT_CALL int CrtWcsncmp(const char16_t* a, const char16_t* b, size_t n) {
    for (; n > 0; --n, ++a, ++b)
        if (*a != *b || *a == 0) return *a < *b ? -1 : *a > *b ? 1 : 0;
    // Reached when n units were equal, and at once for n = 0.
    return 0;
}
CRT_CALL char16_t* CrtWcschr(const char16_t* s, char16_t c) {
    for (;; ++s) {
        // Tested before the end check, so searching for 0 finds the terminator, as the standard
        // asks.
        if (*s == c) return const_cast<char16_t*>(s);
        if (*s == 0) return nullptr;
    }
}
CRT_CALL char16_t* CrtWcscpy(char16_t* d, const char16_t* s) {
    // The + 1 copies the terminator as well.
    return static_cast<char16_t*>(std::memcpy(d, s, (qvp::Utf16Length(s) + 1) * sizeof(char16_t)));
}
// long is 32 bits in this runtime: out-of-range values clamp with ERANGE.
CRT_CALL int32_t CrtStrtol(const char* s, char** end, int base) {
    // Parsed with 64 bits so that values beyond 32 bits can be seen: "3000000000" returns
    // 2147483647 with ERANGE. The end pointer is the host's and lies behind all the digits.
    long long value = std::strtoll(s, end, base);
    if (value > INT32_MAX || value < INT32_MIN) {
        CrtErrno() = ERANGE;
        return value > 0 ? INT32_MAX : INT32_MIN;
    }
    return int32_t(value);
}
CRT_CALL uint32_t CrtStrtoul(const char* s, char** end, int base) {
    // Skips the same white space as strtoull, only to find out whether a minus sign follows.
    const char* p = s;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = *p == '-';
    unsigned long long value = std::strtoull(s, end, base);
    // "4294967296" clamps to 4294967295 with ERANGE. "-1" is legal and wraps: strtoull returns all
    // 64 bits set, and the cut to 32 bits gives 4294967295 without an error.
    if (!negative && value > UINT32_MAX) {
        CrtErrno() = ERANGE;
        return UINT32_MAX;
    }
    return uint32_t(value);
}
// Goes through CrtStrtol, so a value out of range clamps instead of being undefined.
CRT_CALL int CrtAtoi(const char* s) { return int(CrtStrtol(s, nullptr, 10)); }
// The "C" locale's classes and case, as in that runtime.
CRT_CALL int CrtTolower(int c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }
// Range comparisons instead of a table, so any int is accepted, and EOF or a negative char comes
// back unchanged.
CRT_CALL int CrtToupper(int c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }
CRT_CALL int CrtIsdigit(int c) { return c >= '0' && c <= '9'; }
CRT_CALL int CrtIsspace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
CRT_CALL int CrtIsalpha(int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
CRT_CALL int CrtIsalnum(int c) { return CrtIsalpha(c) || CrtIsdigit(c); }
CRT_CALL int CrtIsxdigit(int c) { return CrtIsdigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
struct ErrorText {
    char text[128];
};
// One buffer per thread: the returned text stays until the same thread asks again, and a message
// longer than 127 bytes is cut.
QV_THREAD_STATE(ErrorText, CrtErrorText)
CRT_CALL char* CrtStrerror(int error) {
    char* text = CrtErrorText().text;
    std::snprintf(text, sizeof(ErrorText::text), "%s", std::strerror(error));
    return text;
}
// msvcrt's errno is a macro that dereferences this address, so the image reads and writes the
// calling thread's value directly.
CRT_CALL int* CrtErrnoLocation() { return &CrtErrno(); }
CRT_CALL void* CrtIobFunc() { return crtStreams; }
// The result is masked to 0..255, so writing the byte 0xFF returns 255 and cannot be taken for the
// error value -1.
CRT_CALL int CrtFputc(int c, void* stream) { return Write(stream, std::string(1, char(c))) < 0 ? -1 : (c & 0xFF); }
CRT_CALL int CrtFputs(const char* s, void* stream) { return Write(stream, s) < 0 ? -1 : 0; }
CRT_CALL size_t CrtFwrite(const void* data, size_t size, size_t count, void* stream) {
    // Answered before the stream is looked at, so an empty write has no effect even on an unknown
    // stream.
    if (size == 0 || count == 0) return 0;
    FILE* host = HostStream(stream);
    if (host == nullptr) return 0;
    // Bypasses Write because fwrite has to report whole elements, not bytes.
    size_t written = std::fwrite(data, size, count, host);
    if (host == stderr) std::fflush(host);
    return written;
}
// On Windows x64 a va_list is a plain pointer to the slots, so the list can be taken as a char
// pointer and read directly.
CRT_CALL int CrtVfprintf(void* stream, const char* format, char* list) {
    return Write(stream, Format(format, Arguments{reinterpret_cast<const uint64_t*>(list)}));
}
CRT_CALL int CrtVprintf(const char* format, char* list) {
    return Write(&crtStreams[1], Format(format, Arguments{reinterpret_cast<const uint64_t*>(list)}));
}
CRT_CALL int CrtFprintf(void* stream, const char* format, ...) {
    // The host's va_list has another layout; the ms variant matches this function's calling
    // convention and gives a pointer to consecutive slots. Callers put a floating-point variadic
    // argument into the integer register as well, so Format finds its bits there.
    __builtin_ms_va_list list;
    __builtin_ms_va_start(list, format);
    int n = Write(stream, Format(format, Arguments{reinterpret_cast<const uint64_t*>(list)}));
    __builtin_ms_va_end(list);
    return n;
}
CRT_CALL int CrtPrintf(const char* format, ...) {
    __builtin_ms_va_list list;
    __builtin_ms_va_start(list, format);
    int n = Write(&crtStreams[1], Format(format, Arguments{reinterpret_cast<const uint64_t*>(list)}));
    __builtin_ms_va_end(list);
    return n;
}
CRT_CALL void CrtInitterm(void (CRT_CALL** begin)(), void (CRT_CALL** end)()) {
    // The table lies in the calling image. One that the image's own section
    // makes unreadable ends the process naming it, as the fault in msvcrt
    // would on Windows, rather than faulting inside the stand-in.
    if (begin < end) {
        // The range is checked as bytes: three entries make 24. An empty result means the whole
        // table can be read.
        std::string unreadable = qvp::pe::UnreadableImageRange(begin, size_t(end - begin) * sizeof *begin);
        if (!unreadable.empty()) {
            std::fprintf(stderr, "%s: _initterm: its initializer table lies there\n", unreadable.c_str());
            std::fflush(stderr);
            // _exit skips the exit handlers and stdio flushing, hence the explicit flush before
            // it.
            _exit(3);
        }
    }
    // The end is exclusive, entries run in table order, and NULL entries are skipped.
    for (; begin < end; ++begin)
        if (*begin != nullptr) (*begin)();
}
CRT_CALL void CrtAmsgExit(int code) {
    // The code is padded to two digits: 9 prints R6009.
    std::fprintf(stderr, "runtime error R60%02d\n", code);
    _exit(255);
}
CRT_CALL void CrtAbort() { std::abort(); }
CRT_CALL void CrtLockN(int n) {
    // A number outside 0..35 is ignored here and in CrtUnlockN alike, so a pair of calls stays
    // balanced and the array is not overrun.
    if (n >= 0 && n < kCrtLocks) CrtLock(n).lock();
}
CRT_CALL void CrtUnlockN(int n) {
    // Must run on the thread that took the lock, once for each time it was taken.
    if (n >= 0 && n < kCrtLocks) CrtLock(n).unlock();
}
CRT_CALL void* CrtLocaleconv() { return &crtLconv; }
CRT_CALL unsigned CrtLcCodepage() { return 0; }  // the "C" locale
// In the "C" locale a character is one byte.
CRT_CALL int CrtMbCurMax() { return 1; }

// The five unwinding calls: C++ exceptions thrown inside an image would need
// the Windows x64 unwinder. The stand-in does not provide one, and a call
// ends the process naming itself rather than unwinding wrongly.
[[noreturn]] void NoUnwinder(const char* name) {
    std::fprintf(stderr,
                 "qvplatform: %s called: exceptions thrown inside a PE image are not supported by the stand-in\n",
                 name);
    std::fflush(stderr);
    _exit(3);
}
// The five stops keep a Windows-style signature, so an image can bind and load with them; the
// process ends only if one is called. Those with a result need no return, because NoUnwinder does
// not come back.
CRT_CALL void RaiseExceptionStop(DWORD, DWORD, DWORD, const ULONG_PTR*) { NoUnwinder("RaiseException"); }
CRT_CALL void RtlCaptureContextStop(void*) { NoUnwinder("RtlCaptureContext"); }
CRT_CALL void* RtlLookupFunctionEntryStop(uint64_t, uint64_t*, void*) { NoUnwinder("RtlLookupFunctionEntry"); }
CRT_CALL void RtlUnwindExStop(void*, void*, void*, void*, void*, void*) { NoUnwinder("RtlUnwindEx"); }
CRT_CALL void* RtlVirtualUnwindStop(DWORD, uint64_t, uint64_t, void*, void*, void**, uint64_t*, void*) {
    NoUnwinder("RtlVirtualUnwind");
}

struct Named {
    const char* name;
    void* function;
};

// Lets functions of any signature share one table. The cast removes type checking, so a wrong
// signature shows up only when an image calls it.
template <class F>
void* Address(F f) {
    return reinterpret_cast<void*>(f);
}

// Exact, case-sensitive match by linear search; NULL for a name that is not in the table.
void* Lookup(const Named* table, size_t count, const char* name) {
    for (size_t i = 0; i < count; ++i)
        if (std::strcmp(table[i].name, name) == 0) return table[i].function;
    return nullptr;
}

}  // namespace

namespace qvp::pe {

// Names are spelled as images import them, with their leading underscores. A new function needs
// CRT_CALL, or it would read its arguments from the wrong registers.
void* CrtFunction(const char* name) {
    static const Named table[] = {
        {"malloc", Address(CrtMalloc)},
        {"calloc", Address(CrtCalloc)},
        {"realloc", Address(CrtRealloc)},
        {"free", Address(CrtFree)},
        {"memcpy", Address(CrtMemcpy)},
        {"memmove", Address(CrtMemmove)},
        {"memset", Address(CrtMemset)},
        {"memcmp", Address(CrtMemcmp)},
        {"strlen", Address(CrtStrlen)},
        {"strcmp", Address(CrtStrcmp)},
        {"strncmp", Address(CrtStrncmp)},
        {"wcslen", Address(CrtWcslen)},
        {"memchr", Address(CrtMemchr)},
        {"strchr", Address(CrtStrchr)},
        {"strrchr", Address(CrtStrrchr)},
        {"strstr", Address(CrtStrstr)},
        {"strcpy", Address(CrtStrcpy)},
        {"strncpy", Address(CrtStrncpy)},
        {"strcat", Address(CrtStrcat)},
        {"_strdup", Address(CrtStrdup)},
        {"wcscmp", Address(CrtWcscmp)},
        {"wcsncmp", Address(CrtWcsncmp)},
        {"wcschr", Address(CrtWcschr)},
        {"wcscpy", Address(CrtWcscpy)},
        {"strtol", Address(CrtStrtol)},
        {"strtoul", Address(CrtStrtoul)},
        {"atoi", Address(CrtAtoi)},
        {"tolower", Address(CrtTolower)},
        {"toupper", Address(CrtToupper)},
        {"isdigit", Address(CrtIsdigit)},
        {"isspace", Address(CrtIsspace)},
        {"isalpha", Address(CrtIsalpha)},
        {"isalnum", Address(CrtIsalnum)},
        {"isxdigit", Address(CrtIsxdigit)},
        {"strerror", Address(CrtStrerror)},
        {"_errno", Address(CrtErrnoLocation)},
        {"__iob_func", Address(CrtIobFunc)},
        {"fputc", Address(CrtFputc)},
        {"fputs", Address(CrtFputs)},
        {"fwrite", Address(CrtFwrite)},
        {"vfprintf", Address(CrtVfprintf)},
        {"vprintf", Address(CrtVprintf)},
        {"fprintf", Address(CrtFprintf)},
        {"printf", Address(CrtPrintf)},
        {"_initterm", Address(CrtInitterm)},
        {"_amsg_exit", Address(CrtAmsgExit)},
        {"abort", Address(CrtAbort)},
        {"_lock", Address(CrtLockN)},
        {"_unlock", Address(CrtUnlockN)},
        {"localeconv", Address(CrtLocaleconv)},
        {"___lc_codepage_func", Address(CrtLcCodepage)},
        {"___mb_cur_max_func", Address(CrtMbCurMax)},
    };
    return Lookup(table, sizeof table / sizeof table[0], name);
}

// Separate from CrtFunction because images import these names from a system DLL and not from
// msvcrt.
void* KernelImageFunction(const char* name) {
    static const Named table[] = {
        {"RaiseException", Address(RaiseExceptionStop)},
        {"RtlCaptureContext", Address(RtlCaptureContextStop)},
        {"RtlLookupFunctionEntry", Address(RtlLookupFunctionEntryStop)},
        {"RtlUnwindEx", Address(RtlUnwindExStop)},
        {"RtlVirtualUnwind", Address(RtlVirtualUnwindStop)},
    };
    return Lookup(table, sizeof table / sizeof table[0], name);
}

}  // namespace qvp::pe

// Covers all images in the process together, so a leak check should compare the values before and
// after rather than expect 0.
QV_PLATFORM_EXPORT LONG QvTestCrtLiveBlocks(void) { return LONG(crtLiveBlocks.load()); }
QV_PLATFORM_EXPORT LONGLONG QvTestCrtLiveBytes(void) { return crtLiveBytes.load(); }
