// Drives the key-tree walk and the value writer directly over a piece of
// script text, without the top-level pass: a parser without a registrar,
// its position set to the text.
#pragma once

#include <memory>
#include <string>

#include "registrar/key_handle.h"
#include "registrar/script_parser.h"

namespace qvtest {

struct WalkOutcome {
    HRESULT Result = E_UNEXPECTED;
    std::u16string Token;  // the token buffer afterwards
    std::u16string Rest;   // the text from the parse position on
};

// A parser over one text, kept alive with it; the parser is large (its
// buffers live in it), so it lives on the heap.
class ScriptCursor {
public:
    explicit ScriptCursor(std::u16string text) : Text(std::move(text)), Parser(new CScriptParser(nullptr)) {
        Parser->Position = Text.c_str();
    }
    ScriptCursor(const ScriptCursor&) = delete;
    ScriptCursor& operator=(const ScriptCursor&) = delete;

    CScriptParser& Get() { return *Parser; }
    std::u16string Rest() const { return std::u16string(Parser->Position); }

    // The walk of one block: the text holds what follows the block's "{".
    WalkOutcome Walk(HKEY parent, bool registering, bool parentAbsent = false) {
        std::u16string token(kTokenBufferSize, u'\0');
        token[0] = u'{';
        WalkOutcome outcome;
        outcome.Result = Parser->WalkKeyBlock(token.data(), parent, registering, parentAbsent ? TRUE : FALSE);
        outcome.Token = token.c_str();
        outcome.Rest = Rest();
        return outcome;
    }

private:
    std::u16string Text;
    std::unique_ptr<CScriptParser> Parser;
};

// Walks a block's text (what follows its "{") once in the given pass.
inline WalkOutcome WalkBlock(const std::u16string& block, HKEY parent, bool registering) {
    ScriptCursor cursor(block);
    return cursor.Walk(parent, registering);
}

}  // namespace qvtest
