// The key-tree walk: one brace-enclosed block of a script against one parent
// key, in the register or the unregister pass.
#include "platform/win32.h"
#include "registrar/key_handle.h"
#include "registrar/script_parser.h"
#include "registrar/value_types.h"

namespace {

// The registry nests keys at most 512 levels deep; a script block nested
// deeper can describe no key, and refusing it bounds the recursion.
constexpr int kMaxBlockDepth = 512;

bool IsKeyword(LPCWSTR token, LPCWSTR keyword) {
    return lstrcmpiW(token, keyword) == 0;
}

// Only a token of the brace alone opens a nested block.
bool IsOpeningBrace(LPCWSTR token) {
    return token[0] == '{' && token[1] == 0;
}

// Compound paths are refused: an item names one key.
bool HoldsBackslash(LPCWSTR name) {
    for (; *name != 0; ++name) {
        if (*name == '\\') return true;
    }
    return false;
}

// Lends a parent key to the key operations without ever releasing it.
class CBorrowedKey {
public:
    explicit CBorrowedKey(HKEY key) { Handle.Borrow(key); }
    ~CBorrowedKey() { Handle.Forget(); }
    CBorrowedKey(const CBorrowedKey&) = delete;
    CBorrowedKey& operator=(const CBorrowedKey&) = delete;

    CKeyHandle Handle;
};

class CNestingLevel {
public:
    explicit CNestingLevel(int& depth) : Depth(depth) { ++Depth; }
    ~CNestingLevel() { --Depth; }
    CNestingLevel(const CNestingLevel&) = delete;
    CNestingLevel& operator=(const CNestingLevel&) = delete;

private:
    int& Depth;
};

}  // namespace

HRESULT CScriptParser::ReadItemToken(LPWSTR token) {
    ItemTokenStart = Position;
    return ReadToken(token);
}

HRESULT CScriptParser::DiscardAssignment(LPWSTR token) {
    if (token[0] != '=') return S_OK;
    HRESULT hr = ReadItemToken(token);  // the letter, not looked at
    if (FAILED(hr)) return hr;
    SkipBlanks();
    hr = ReadToken(ValueText);  // the value text, dropped
    if (FAILED(hr)) return hr;
    return ReadItemToken(token);
}

// This frame stays small (no text buffers live here), so the recursion depth
// that the nesting limit allows fits any thread's stack.
HRESULT CScriptParser::WalkKeyBlock(LPWSTR token, HKEY parent, BOOL registering, BOOL parentAbsent) {
    CNestingLevel level(WalkDepth);
    if (WalkDepth > kMaxBlockDepth) return DISP_E_EXCEPTION;
    CKeyHandle current;
    HRESULT hr = ReadItemToken(token);
    while (SUCCEEDED(hr) && token[0] != '}') {
        hr = registering ? RegisterItem(token, parent, current, parentAbsent)
                         : UnregisterItem(token, parent, current, parentAbsent);
    }
    return hr;
}

// With parentAbsent the item is read exactly as registering reads it and
// checked as registering checks it, but no registry call is made: the
// top-level pass checks a whole block this way before writing any of it.
HRESULT CScriptParser::ReadValueItem(LPWSTR token) {
    HRESULT hr = ReadToken(WalkName);
    if (FAILED(hr)) return hr;
    hr = ReadItemToken(token);
    if (FAILED(hr)) return hr;
    return token[0] == '=' ? S_OK : DISP_E_EXCEPTION;
}

HRESULT CScriptParser::RegisterItem(LPWSTR token, HKEY parent, CKeyHandle& current, BOOL parentAbsent) {
    HRESULT hr = S_OK;
    bool forceRemove = IsKeyword(token, W("ForceRemove"));
    bool deleteOnly = !forceRemove && IsKeyword(token, W("Delete"));
    if (forceRemove || deleteOnly) {
        hr = ReadItemToken(token);
        if (FAILED(hr)) return hr;
        if (HoldsBackslash(token)) return DISP_E_EXCEPTION;
        if (!parentAbsent && !IsNeverDeleteKey(token)) {
            // A tree that is not there, or cannot go, does not stop the pass.
            CBorrowedKey parentKey(parent);
            parentKey.Handle.DeleteSubtree(token);
        }
        if (deleteOnly) {
            hr = ReadItemToken(token);
            if (FAILED(hr)) return hr;
            hr = DiscardAssignment(token);
            if (FAILED(hr)) return hr;
            // No key is opened for a deleted item, so a block here would land
            // under whatever key came before it.
            return IsOpeningBrace(token) ? DISP_E_EXCEPTION : S_OK;
        }
    }
    if (IsKeyword(token, W("NoRemove"))) {
        hr = ReadItemToken(token);
        if (FAILED(hr)) return hr;
    }

    if (IsKeyword(token, W("Val"))) {
        hr = ReadValueItem(token);
        if (FAILED(hr)) return hr;
        if (parentAbsent) {
            hr = CheckValue(token);
            if (FAILED(hr)) return hr;
        } else {
            CBorrowedKey parentKey(parent);
            hr = WriteValue(parentKey.Handle, WalkName, token);
            if (FAILED(hr)) return hr;
        }
        // A value has no subkeys.
        return IsOpeningBrace(token) ? DISP_E_EXCEPTION : S_OK;
    }

    if (HoldsBackslash(token)) return DISP_E_EXCEPTION;
    if (!parentAbsent && current.OpenKey(parent, token, kKeyReadWrite) != ERROR_SUCCESS &&
        current.OpenKey(parent, token, KEY_READ) != ERROR_SUCCESS) {
        LONG created =
            current.CreateKey(parent, token, nullptr, REG_OPTION_NON_VOLATILE, kKeyReadWrite, nullptr, nullptr);
        if (created != ERROR_SUCCESS) return HRESULT_FROM_WIN32(created);
    }
    hr = ReadItemToken(token);
    if (FAILED(hr)) return hr;
    if (token[0] == '=') {
        hr = parentAbsent ? CheckValue(token) : WriteValue(current, nullptr, token);
        if (FAILED(hr)) return hr;
    }
    if (IsOpeningBrace(token)) {
        hr = WalkKeyBlock(token, current.Get(), TRUE, parentAbsent);
        if (FAILED(hr)) return hr;
        hr = ReadItemToken(token);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

HRESULT CScriptParser::UnregisterItem(LPWSTR token, HKEY parent, CKeyHandle& current, BOOL parentAbsent) {
    HRESULT hr = S_OK;
    bool mayDelete = true;
    bool deleteOnly = false;
    if (IsKeyword(token, W("ForceRemove")) || IsKeyword(token, W("Delete"))) {
        deleteOnly = IsKeyword(token, W("Delete"));
        hr = ReadItemToken(token);
        if (FAILED(hr)) return hr;
    }
    if (IsKeyword(token, W("NoRemove"))) {
        mayDelete = false;
        // The register pass ends a "Delete" item at this token, so the next
        // one starts an item of its own there.
        deleteOnly = false;
        hr = ReadItemToken(token);
        if (FAILED(hr)) return hr;
    }

    if (IsKeyword(token, W("Val"))) {
        hr = ReadValueItem(token);
        if (FAILED(hr)) return hr;
        if (!parentAbsent && mayDelete) {
            // A key of its own on the parent: the walk's key may allow reading only.
            CKeyHandle writable;
            LONG result = writable.OpenKey(parent, nullptr, KEY_WRITE);
            if (result != ERROR_SUCCESS) return HRESULT_FROM_WIN32(result);
            result = RegDeleteValueW(writable.Get(), WalkName);
            if (result != ERROR_SUCCESS && result != ERROR_FILE_NOT_FOUND) return HRESULT_FROM_WIN32(result);
        }
        hr = DiscardAssignment(token);
        if (FAILED(hr)) return hr;
        return IsOpeningBrace(token) ? DISP_E_EXCEPTION : S_OK;
    }

    if (HoldsBackslash(token)) return DISP_E_EXCEPTION;
    LONG outcome = parentAbsent ? ERROR_FILE_NOT_FOUND : current.OpenKey(parent, token, KEY_READ);
    BOOL nestedAbsent = parentAbsent || outcome != ERROR_SUCCESS;
    // The name is read again from the script for the deletion instead of
    // being copied here: names run to 4094 units, and a copy in every level
    // of a deeply nested script would not fit the stack.
    LPCWSTR nameStart = ItemTokenStart;
    hr = ReadItemToken(token);
    if (FAILED(hr)) return hr;
    hr = DiscardAssignment(token);
    if (FAILED(hr)) return hr;
    if (IsOpeningBrace(token)) {
        if (deleteOnly) return DISP_E_EXCEPTION;
        // A failure beneath an absent key is a syntax error too: passing it
        // up keeps the rest of the script from being misread.
        hr = WalkKeyBlock(token, current.Get(), FALSE, nestedAbsent);
        if (FAILED(hr)) return hr;
        hr = ReadItemToken(token);
        if (FAILED(hr)) return hr;
    }
    if (outcome == ERROR_FILE_NOT_FOUND) return S_OK;
    if (outcome != ERROR_SUCCESS) return HRESULT_FROM_WIN32(outcome);

    DWORD subKeys = 0;
    bool hasSubKeys = RegQueryInfoKeyW(current.Get(), nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
                      subKeys > 0;
    LONG closed = current.CloseKey();
    if (closed != ERROR_SUCCESS) return HRESULT_FROM_WIN32(closed);
    if (!mayDelete || hasSubKeys) return S_OK;

    LPCWSTR resume = Position;
    Position = nameStart;
    hr = ReadToken(WalkName);
    Position = resume;
    if (FAILED(hr)) return hr;
    LONG deleted = RegDeleteKeyW(parent, WalkName);
    return HRESULT_FROM_WIN32(deleted);
}
