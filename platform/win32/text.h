// Text conversion, comparison and stepping, and the OLE Automation number
// parser.
//
// Limits of the stand-in: code pages 1250, 1251, 1252, 1254, 932, 936, 949
// and 950 (through ICU's tables, which are not Microsoft's) and UTF-8. The
// system's ANSI code page (CP_ACP, GetACP) is 1252 unless
// QUVARO_ANSI_CODE_PAGE or test control names another; the thread's
// (CP_THREAD_ACP) follows it unless test control sets one for the thread.
// Conversion from UTF-16 maps look-alike ("best fit") characters as ICU's
// fallback mappings do, unless WC_NO_BEST_FIT_CHARS is given.
#pragma once
#include "base.h"

typedef const CHAR* LPCCH;
typedef const CHAR* PCCH;
typedef const WCHAR* LPCWCH;
typedef const WCHAR* PCWCH;

#define CP_ACP 0
#define CP_OEMCP 1
#define CP_MACCP 2
#define CP_THREAD_ACP 3
#define CP_UTF8 65001

#define MB_PRECOMPOSED 0x00000001
#define MB_COMPOSITE 0x00000002
#define MB_USEGLYPHCHARS 0x00000004
#define MB_ERR_INVALID_CHARS 0x00000008
#define WC_COMPOSITECHECK 0x00000200
#define WC_DISCARDNS 0x00000010
#define WC_SEPCHARS 0x00000020
#define WC_DEFAULTCHAR 0x00000040
#define WC_ERR_INVALID_CHARS 0x00000080
#define WC_NO_BEST_FIT_CHARS 0x00000400

#define ERROR_INVALID_FLAGS 1004L

// Both conversions: an input length of -1 converts up to and including the
// terminator; an output size of 0 answers the size needed. 0 and the last
// error on failure: ERROR_INVALID_PARAMETER for a zero-length or null input,
// bad sizes or an unsupported code page; ERROR_INVALID_FLAGS for flags the
// code page does not take; ERROR_INSUFFICIENT_BUFFER when the output does
// not fit; ERROR_NO_UNICODE_TRANSLATION for ill-formed or undefined input
// under MB_ERR_INVALID_CHARS, and for unpaired surrogates under
// WC_ERR_INVALID_CHARS (UTF-8 only). Without MB_ERR_INVALID_CHARS such
// input becomes U+FFFD: one per bad sequence in UTF-8, one per sequence ICU
// rejects in the other code pages.
WINBASEAPI int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCCH lpMultiByteStr, int cbMultiByte,
                                          LPWSTR lpWideCharStr, int cchWideChar);
// Outside UTF-8, lpDefaultChar (its first character: one byte, or two when
// the first is a lead byte; '?' when NULL) replaces what the code page
// cannot hold, best fit included, and *lpUsedDefaultChar reports whether it
// did. For UTF-8 both must be NULL.
WINBASEAPI int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWCH lpWideCharStr, int cchWideChar,
                                          LPSTR lpMultiByteStr, int cbMultiByte, LPCCH lpDefaultChar,
                                          LPBOOL lpUsedDefaultChar);
// The system's ANSI code page: 1252 unless set otherwise (see above).
WINBASEAPI UINT WINAPI GetACP(void);

// Compare results are -1, 0 or 1; NULL sorts before every text. Texts are
// compared unit by unit (no linguistic ordering); the case-insensitive
// compare first takes the simple uppercase of each UTF-16 unit, as registry
// names compare. This approximates Windows, which compares by the thread's
// locale.
WINBASEAPI int WINAPI lstrcmpiW(LPCWSTR lpString1, LPCWSTR lpString2);
WINBASEAPI int WINAPI lstrcmpW(LPCWSTR lpString1, LPCWSTR lpString2);
// 0 for NULL.
WINBASEAPI int WINAPI lstrlenW(LPCWSTR lpString);
WINBASEAPI int WINAPI lstrlenA(LPCSTR lpString);
// Copies at most iMaxLength - 1 units and a terminator; writes nothing when
// iMaxLength is 0 or less. Returns lpString1, or NULL for a null pointer.
WINBASEAPI LPWSTR WINAPI lstrcpynW(LPWSTR lpString1, LPCWSTR lpString2, int iMaxLength);
WINBASEAPI LPSTR WINAPI lstrcpynA(LPSTR lpString1, LPCSTR lpString2, int iMaxLength);

// One character on: a surrogate pair is one step, and combining marks
// (U+0300-036F, U+1AB0-1AFF, U+1DC0-1DFF, U+20D0-20FF, U+FE20-FE2F) after a
// character belong to its step. At the terminator it returns lpsz itself.
WINUSERAPI LPWSTR WINAPI CharNextW(LPCWSTR lpsz);

// Unsigned 32-bit number from text: decimal with an optional sign and
// surrounding blanks, or "&H" hexadecimal / "&O" octal digits. Integers
// only (no fractions, exponents, separators or currency); locale and flags
// are ignored. DISP_E_TYPEMISMATCH for text that is no number,
// DISP_E_OVERFLOW outside 0..4294967295 (negative numbers included),
// E_INVALIDARG for null pointers; *pulOut is untouched on failure. The text
// is not written; it is declared non-const as the mingw-w64 SDK has it, so
// callers compile against both SDKs.
WINOLEAUTAPI VarUI4FromStr(LPOLESTR strIn, LCID lcid, ULONG dwFlags, ULONG* pulOut);
