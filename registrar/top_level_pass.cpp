// The top-level pass: a script root block by root block, each block handed
// to the key-tree walk; a block is checked whole before it is registered, and
// a block whose registration fails is unregistered again.
#include "extension/unique_handle.h"
#include "platform/win32.h"
#include "registrar/root_keys.h"
#include "registrar/script_parser.h"

HRESULT CScriptParser::RegisterBlock(LPWSTR token, HKEY root) {
    // A block that registering would refuse is refused before it writes
    // anything: the rollback reads the same text and would stop at the same
    // fault, leaving what came before it. What fails while writing is undone
    // by unregistering the block; earlier blocks stay.
    LPCWSTR blockStart = Position;
    HRESULT hr = WalkKeyBlock(token, root, TRUE, TRUE);
    if (FAILED(hr)) return hr;
    Position = blockStart;
    hr = WalkKeyBlock(token, root, TRUE, FALSE);
    if (FAILED(hr)) {
        Position = blockStart;
        WalkKeyBlock(token, root, FALSE, FALSE);
    }
    return hr;
}

HRESULT CScriptParser::RunScript(LPCWSTR script, BOOL registering) {
    LPWSTR expanded = nullptr;
    HRESULT hr = ExpandVariables(script, &expanded);
    if (FAILED(hr)) return hr;
    CTaskMemory<WCHAR> owner(expanded);  // freed on every path of the pass

    WCHAR token[kTokenBufferSize];
    Position = expanded;
    while (*Position != 0) {
        hr = ReadToken(token);
        if (FAILED(hr)) return hr;
        HKEY root = FindRootKey(token);
        if (root == nullptr) return DISP_E_EXCEPTION;
        hr = ReadToken(token);
        if (FAILED(hr)) return hr;
        if (token[0] != '{') return DISP_E_EXCEPTION;
        hr = registering ? RegisterBlock(token, root) : WalkKeyBlock(token, root, FALSE, FALSE);
        if (FAILED(hr)) return hr;
        SkipBlanks();
    }
    return hr;
}
