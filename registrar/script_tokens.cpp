// The token reader: blank-separated tokens, apostrophe-quoted ones included,
// read in place from the parser's position.
#include "platform/win32.h"
#include "registrar/script_parser.h"

namespace {

// TAB, LF, CR and SPACE, as one bit each.
constexpr unsigned long long kBlankBits = 1ull << 0x09 | 1ull << 0x0A | 1ull << 0x0D | 1ull << 0x20;

// The most units a token holds: the last unit of the buffer is never used.
constexpr size_t kMostTokenUnits = kTokenBufferSize - 2;

bool IsBlank(WCHAR c) {
    return c <= 0x20 && (kBlankBits >> c & 1) != 0;
}

// The end of the text or a blank: what ends an unquoted token.
bool EndsUnquoted(WCHAR c) {
    return c <= 0x20 && ((kBlankBits | 1) >> c & 1) != 0;
}

// One character step from a unit that is not the terminator. An ASCII unit
// followed by another is a step of one unit on its own: it is no surrogate,
// and the unit after it is no combining mark. Only the other steps need the
// platform.
LPCWSTR NextStep(LPCWSTR at) {
    if (at[0] < 0x80 && at[1] < 0x80) return at + 1;
    return CharNextW(at);
}

// A blank is ASCII, so only the unit after it can make its step longer.
LPCWSTR PastBlanks(LPCWSTR at) {
    while (IsBlank(*at)) at = at[1] < 0x80 ? at + 1 : CharNextW(at);
    return at;
}

// Appends the units of the step [from, to) to the token. The running count
// keeps the limit check constant-time per step.
bool CopyStep(LPWSTR token, size_t& length, LPCWSTR from, LPCWSTR to) {
    size_t units = static_cast<size_t>(to - from);
    if (length + units + 1 >= kTokenBufferSize) return false;
    for (size_t i = 0; i < units; ++i) token[length + i] = from[i];
    length += units;
    return true;
}

// The general reader, character step by character step, for any text. Kept
// out of line so that the ASCII reader's frame stays small.
[[gnu::noinline]] HRESULT ReadAnyToken(LPCWSTR& position, LPWSTR token) {
    LPCWSTR at = PastBlanks(position);
    position = at;
    if (*at == 0) return DISP_E_EXCEPTION;
    size_t length = 0;
    bool quoted = *at == '\'';
    if (quoted) at = NextStep(at);
    for (;;) {
        if (quoted) {
            if (*at == 0) break;
            if (*at == '\'') {
                LPCWSTR next = NextStep(at);
                if (*next != '\'') {
                    token[length] = 0;
                    position = next;
                    return S_OK;
                }
                at = next;  // the first of a doubled apostrophe
            }
        } else if (EndsUnquoted(*at)) {
            token[length] = 0;
            position = at;
            return S_OK;
        }
        LPCWSTR next = NextStep(at);
        if (!CopyStep(token, length, at, next)) break;
        at = next;
    }
    // The end of the text inside the quotes, or a token over the limit.
    position = at;
    return DISP_E_EXCEPTION;
}

enum class Outcome { Read, Failed, NotAscii };

// The reader for ASCII text, where every character step is one unit, so it
// reads the same tokens as the general one without stepping. It gives up
// (NotAscii, position untouched) at the first unit that is not ASCII among
// the units it looks at, and at the unit after a closing apostrophe, whose
// step could take combining marks along.
Outcome ReadAsciiToken(LPCWSTR& position, LPWSTR token) {
    LPCWSTR at = position;
    WCHAR c = *at;
    while (IsBlank(c)) c = *++at;
    if (c >= 0x80) return Outcome::NotAscii;
    size_t length = 0;
    if (c != '\'') {
        while (!EndsUnquoted(c)) {
            if (c >= 0x80) return Outcome::NotAscii;
            if (length == kMostTokenUnits) {
                position = at;
                return Outcome::Failed;
            }
            token[length++] = c;
            c = *++at;
        }
        position = at;
        if (length == 0) return Outcome::Failed;  // the end of the text
        token[length] = 0;
        return Outcome::Read;
    }
    for (c = *++at;; c = *++at) {
        if (c >= 0x80) return Outcome::NotAscii;
        if (c == '\'') {
            WCHAR after = at[1];
            if (after >= 0x80) return Outcome::NotAscii;
            if (after != '\'') {
                token[length] = 0;
                position = at + 1;
                return Outcome::Read;
            }
            ++at;  // the first of a doubled apostrophe
        } else if (c == 0) {
            position = at;
            return Outcome::Failed;
        }
        if (length == kMostTokenUnits) {
            position = at;
            return Outcome::Failed;
        }
        token[length++] = c;
    }
}

}  // namespace

void CScriptParser::SkipBlanks() {
    Position = PastBlanks(Position);
}

HRESULT CScriptParser::ReadToken(LPWSTR token) {
    switch (ReadAsciiToken(Position, token)) {
        case Outcome::Read:
            return S_OK;
        case Outcome::Failed:
            return DISP_E_EXCEPTION;
        case Outcome::NotAscii:
            break;
    }
    return ReadAnyToken(Position, token);
}
