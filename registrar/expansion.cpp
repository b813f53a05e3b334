// Variable expansion: every %name% of a script becomes the text of the
// registrar's variable, and %% a single percent sign. Runs once over the
// whole script before the first token is read.
#include <algorithm>
#include <climits>

#include "platform/win32.h"
#include "registrar/registrar.h"
#include "registrar/script_buffer.h"
#include "registrar/script_parser.h"

namespace {

// A name holds at most 31 units.
constexpr int kNameBufferSize = 32;

LPCOLESTR FindReplacement(const CRegistrar* registrar, LPCOLESTR name) {
    return registrar != nullptr ? registrar->Replacements.FindValue(name) : nullptr;
}

}  // namespace

HRESULT CScriptParser::ExpandVariables(LPCWSTR script, LPWSTR* expanded) {
    if (expanded == nullptr) return E_POINTER;
    *expanded = nullptr;
    if (script == nullptr) return E_POINTER;
    int scriptLength = lstrlenW(script);
    if (scriptLength > INT_MAX / 2) return E_OUTOFMEMORY;
    CScriptBuffer buffer(scriptLength * 2);
    if (!buffer.Allocated()) return E_OUTOFMEMORY;

    Position = script;
    const LPCWSTR scriptEnd = script + scriptLength;
    while (*Position != 0) {
        if (*Position != '%') {
            // The whole run up to the next percent sign in one append. A
            // character step never takes a percent sign into a step begun
            // before it, so every unit of every step outside a reference
            // goes through, surrogate pairs and combining marks included.
            LPCWSTR run = Position;
            Position = std::find(run, scriptEnd, WCHAR('%'));
            if (!buffer.AppendText(run, static_cast<int>(Position - run))) return E_OUTOFMEMORY;
            continue;
        }
        // The signs of a reference are single units: a combining mark after
        // one is text of its own and is kept.
        ++Position;
        if (*Position == '%') {
            if (!buffer.AppendText(Position, 1)) return E_OUTOFMEMORY;
            ++Position;
            continue;
        }
        LPCWSTR closing = std::find(Position, scriptEnd, WCHAR('%'));
        if (closing == scriptEnd) return DISP_E_EXCEPTION;
        long long nameLength = closing - Position;
        if (nameLength >= kNameBufferSize) return E_FAIL;
        WCHAR name[kNameBufferSize];
        lstrcpynW(name, Position, static_cast<int>(nameLength) + 1);
        LPCOLESTR text = FindReplacement(Registrar, name);
        if (text == nullptr) return DISP_E_EXCEPTION;
        if (!buffer.AppendText(text, lstrlenW(text))) return E_OUTOFMEMORY;
        Position = closing + 1;
    }
    *expanded = buffer.TakeText();
    return S_OK;
}
