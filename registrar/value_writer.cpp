// The value writer: one value assignment of a script ("=", a value-type
// letter and the value text) converted as the letter says and written as one
// registry value.
#include "extension/unique_handle.h"
#include "platform/win32.h"
#include "registrar/key_handle.h"
#include "registrar/script_parser.h"
#include "registrar/value_types.h"

namespace {

// Conversion memory for one call: the caller's inline area when the request
// fits it, else task memory that heap owns until the call ends. Null when
// that memory cannot be had.
BYTE* ConversionArea(BYTE* inlineArea, size_t inlineSize, size_t bytes, CTaskMemory<BYTE>& heap) {
    if (bytes <= inlineSize) return inlineArea;
    heap.reset(static_cast<BYTE*>(CoTaskMemAlloc(bytes)));
    return heap.get();
}

size_t TextLength(LPCWSTR text) {
    size_t length = 0;
    while (text[length] != 0) ++length;
    return length;
}

BYTE HexDigitValue(WCHAR c) {
    if (c >= '0' && c <= '9') return static_cast<BYTE>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<BYTE>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f') return static_cast<BYTE>(c - 'a' + 10);
    return 0;  // not an error: any other character counts as 0
}

LONG WriteString(CKeyHandle& key, LPCWSTR name, LPCWSTR text, size_t length) {
    return RegSetValueExW(key.Get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                          static_cast<DWORD>((length + 1) * sizeof(WCHAR)));
}

HRESULT WriteNumber(CKeyHandle& key, LPCWSTR name, ULONG number) {
    const BYTE data[4] = {static_cast<BYTE>(number), static_cast<BYTE>(number >> 8), static_cast<BYTE>(number >> 16),
                          static_cast<BYTE>(number >> 24)};
    const LONG written = RegSetValueExW(key.Get(), name, 0, REG_DWORD, data, sizeof(data));
    return HRESULT_FROM_WIN32(written);
}

// text: an even number of digits (ReadAssignment refused any other).
HRESULT WriteBinary(CKeyHandle& key, LPCWSTR name, LPCWSTR text, size_t length, BYTE* inlineArea, size_t inlineSize) {
    size_t bytes = length / 2;
    CTaskMemory<BYTE> heap;
    BYTE* area = ConversionArea(inlineArea, inlineSize, bytes, heap);
    if (area == nullptr) return E_FAIL;
    for (size_t i = 0; i < bytes; ++i) {
        area[i] = static_cast<BYTE>(HexDigitValue(text[2 * i]) << 4 | HexDigitValue(text[2 * i + 1]));
    }
    const LONG written = RegSetValueExW(key.Get(), name, 0, REG_BINARY, area, static_cast<DWORD>(bytes));
    return HRESULT_FROM_WIN32(written);
}

HRESULT WriteList(CKeyHandle& key, LPCWSTR name, LPCWSTR text, size_t length, BYTE* inlineArea, size_t inlineSize) {
    CTaskMemory<BYTE> heap;
    BYTE* area = ConversionArea(inlineArea, inlineSize, (length + 2) * sizeof(WCHAR), heap);
    if (area == nullptr) return E_OUTOFMEMORY;
    WCHAR* list = reinterpret_cast<WCHAR*>(area);
    size_t out = 0;
    for (size_t i = 0; i < length; ++i) {
        // A backslash and the digit zero separate two strings; no escape
        // writes that pair literally.
        if (text[i] == '\\' && text[i + 1] == '0') {
            list[out++] = 0;
            ++i;
        } else {
            list[out++] = text[i];
        }
    }
    list[out++] = 0;
    list[out] = 0;
    const LONG written = key.WriteMultiString(name, list);
    return HRESULT_FROM_WIN32(written);
}

}  // namespace

BOOL CScriptParser::ValueTypeFromLetter(LPCWSTR letter, WORD* valueTypeTag) {
    if (letter == nullptr) return FALSE;
    for (const ValueTypeRow& row : ValueTypeTable) {
        if (lstrcmpiW(letter, row.Letter) == 0) {
            if (valueTypeTag != nullptr) *valueTypeTag = row.ValueTypeTag;
            return TRUE;
        }
    }
    return FALSE;
}

HRESULT CScriptParser::ReadAssignment(WORD* valueTypeTag, ULONG* number) {
    // Letter and text go to the writer's own buffer, so that a failure before
    // the write leaves the caller's token (the "=") in place.
    HRESULT hr = ReadToken(ValueText);
    if (FAILED(hr)) return hr;
    if (!ValueTypeFromLetter(ValueText, valueTypeTag)) return DISP_E_EXCEPTION;
    SkipBlanks();
    hr = ReadToken(ValueText);
    if (FAILED(hr)) return hr;
    switch (*valueTypeTag) {
        case VT_UI4:
            // LPWSTR: the SDK of mingw-w64 declares the text without const.
            return VarUI4FromStr(ValueText, 0, 0, number);
        case VT_UI1:
            return TextLength(ValueText) % 2 != 0 ? E_FAIL : S_OK;
        default:
            return S_OK;
    }
}

HRESULT CScriptParser::WriteValue(CKeyHandle& key, LPCWSTR valueName, LPWSTR token) {
    WORD tag = 0;
    ULONG number = 0;
    HRESULT hr = ReadAssignment(&tag, &number);
    if (FAILED(hr)) return hr;

    size_t length = TextLength(ValueText);
    switch (tag) {
        case VT_BSTR: {
            const LONG written = WriteString(key, valueName, ValueText, length);
            hr = HRESULT_FROM_WIN32(written);
            break;
        }
        case VT_BYREF | VT_BSTR:
            hr = WriteList(key, valueName, ValueText, length, ValueConversion, sizeof(ValueConversion));
            break;
        case VT_UI4:
            hr = WriteNumber(key, valueName, number);
            break;
        case VT_UI1:
            hr = WriteBinary(key, valueName, ValueText, length, ValueConversion, sizeof(ValueConversion));
            break;
        default:
            hr = DISP_E_EXCEPTION;
            break;
    }
    if (FAILED(hr)) return hr;
    return ReadItemToken(token);
}

HRESULT CScriptParser::CheckValue(LPWSTR token) {
    WORD tag = 0;
    ULONG number = 0;
    const HRESULT hr = ReadAssignment(&tag, &number);
    if (FAILED(hr)) return hr;
    return ReadItemToken(token);
}
