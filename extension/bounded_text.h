// Bounded UTF-16 text operations. A capacity counts characters and includes
// the terminator; nothing is ever written at or past it.
#pragma once

#include "platform/win32.h"

// Capacities above this are refused: no caller has a buffer that large, so
// such a value is a sign error or an uninitialised size.
constexpr SIZE_T BoundedTextMaxCapacity = 0x7FFFFFFF;

// Appends source behind the text in destination. S_OK when it fit whole;
// HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER) when it was cut to what fits
// (destination then holds capacity - 1 characters and the terminator);
// E_INVALIDARG for a null pointer, a capacity of 0 or above the limit, or a
// destination without a terminator within its capacity, and destination is
// then untouched.
HRESULT AppendBounded(WCHAR* destination, SIZE_T capacity, const WCHAR* source);

// Formats into destination. The format knows two directives: "%s", a
// NUL-terminated UTF-16 text taken from the arguments in order, and "%%", a
// percent sign. Same answers as AppendBounded; a format with another
// directive, or with more or fewer "%s" than arguments, or a null argument,
// is E_INVALIDARG and destination is untouched.
HRESULT FormatBoundedList(WCHAR* destination, SIZE_T capacity, const WCHAR* format, const WCHAR* const* arguments,
                          SIZE_T argumentCount);

template <class... Texts>
HRESULT FormatBounded(WCHAR* destination, SIZE_T capacity, const WCHAR* format, const Texts*... texts) {
    const WCHAR* const arguments[sizeof...(texts) + 1] = {texts..., nullptr};
    return FormatBoundedList(destination, capacity, format, arguments, sizeof...(texts));
}

// Removes one trailing backslash. TRUE when one was removed; FALSE, and the
// text untouched, for a null pointer, an empty text, a text without a
// terminator within MAX_PATH characters, or one that ends in another
// character.
BOOL StripTrailingBackslash(WCHAR* path);
