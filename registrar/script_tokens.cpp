// The token reader: blank-separated tokens, apostrophe-quoted ones included,
// read in place from the parser's position.
#include "platform/win32.h"
#include "registrar/script_parser.h"

namespace {

bool IsBlank(WCHAR c) {
    return c == 0x09 || c == 0x0A || c == 0x0D || c == 0x20;
}

// Appends the units of one character step to the token. The running count
// keeps the limit check constant-time per step.
bool CopyStep(LPWSTR token, size_t& length, LPCWSTR from, LPCWSTR to) {
    size_t units = static_cast<size_t>(to - from);
    if (length + units + 1 >= kTokenBufferSize) return false;
    for (size_t i = 0; i < units; ++i) token[length + i] = from[i];
    length += units;
    return true;
}

}  // namespace

void CScriptParser::SkipBlanks() {
    while (IsBlank(*Position)) Position = CharNextW(Position);
}

HRESULT CScriptParser::ReadToken(LPWSTR token) {
    SkipBlanks();
    if (*Position == 0) return DISP_E_EXCEPTION;
    size_t length = 0;
    if (*Position == '\'') {
        Position = CharNextW(Position);
        for (;;) {
            if (*Position == 0) return DISP_E_EXCEPTION;
            if (*Position == '\'') {
                LPCWSTR next = CharNextW(Position);
                if (*next != '\'') {
                    token[length] = 0;
                    Position = next;
                    return S_OK;
                }
                Position = next;  // the first of a doubled apostrophe
            }
            LPCWSTR next = CharNextW(Position);
            if (!CopyStep(token, length, Position, next)) return DISP_E_EXCEPTION;
            Position = next;
        }
    }
    while (*Position != 0 && !IsBlank(*Position)) {
        LPCWSTR next = CharNextW(Position);
        if (!CopyStep(token, length, Position, next)) return DISP_E_EXCEPTION;
        Position = next;
    }
    token[length] = 0;
    return S_OK;
}
