// The top-level pass: a script root block by root block, each block handed
// to the key-tree walk; a block whose registration fails is unregistered
// again.
#include "platform/win32.h"
#include "registrar/root_keys.h"
#include "registrar/script_parser.h"

namespace {

// Frees the expanded text on every path of the pass.
class CTaskText {
public:
    explicit CTaskText(LPWSTR text) : Text(text) {}
    ~CTaskText() { CoTaskMemFree(Text); }
    CTaskText(const CTaskText&) = delete;
    CTaskText& operator=(const CTaskText&) = delete;

private:
    LPWSTR Text;
};

}  // namespace

HRESULT CScriptParser::RunScript(LPCWSTR script, BOOL registering) {
    LPWSTR expanded = nullptr;
    HRESULT hr = ExpandVariables(script, &expanded);
    if (FAILED(hr)) return hr;
    CTaskText owner(expanded);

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
        if (registering) {
            LPCWSTR blockStart = Position;
            hr = WalkKeyBlock(token, root, TRUE, FALSE);
            if (FAILED(hr)) {
                // Undo what this block wrote; earlier blocks stay.
                Position = blockStart;
                WalkKeyBlock(token, root, FALSE, FALSE);
                return hr;
            }
        } else {
            hr = WalkKeyBlock(token, root, FALSE, FALSE);
            if (FAILED(hr)) return hr;
        }
        SkipBlanks();
    }
    return hr;
}
