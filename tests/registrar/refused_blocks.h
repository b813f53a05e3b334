// Blocks that registering refuses, each the body of one key's block (what
// follows its "{"), with the answer: the top-level pass refuses every one
// before it writes anything, and the walk's check reads every one as the
// register pass does.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace qvtest {

struct RefusedBlock {
    const char* Name;
    std::u16string Block;
    HRESULT Result;
};
// A case is named, in test names, by its name.
inline void PrintTo(const RefusedBlock& c, std::ostream* out) { *out << c.Name; }

// A chain of n keys K\K\..., every one with a block: n + 1 walk levels.
inline std::u16string NestedChain(int keys) {
    std::u16string block;
    for (int i = 0; i < keys; ++i) block += u"K { ";
    for (int i = 0; i < keys; ++i) block += u"} ";
    return block + u"}";
}

inline const std::vector<RefusedBlock>& RefusedBlocks() {
    static const std::vector<RefusedBlock> blocks = {
        {"UnterminatedQuoteInANestedBlock", u"Q { R } Old { Q = s 'abc } } }", DISP_E_EXCEPTION},
        {"UnterminatedQuote", u"Q = s 'abc } }", DISP_E_EXCEPTION},
        {"DeeperThanTheRegistryNests", NestedChain(512), DISP_E_EXCEPTION},
        {"UnknownTypeLetter", u"A = s 'a' S = x 'y' }", DISP_E_EXCEPTION},
        {"UnknownTypeLetterOfANamedValue", u"A { val v = x 'y' } }", DISP_E_EXCEPTION},
        {"OddLengthBinary", u"A { val b = b '123' } }", E_FAIL},
        {"NumberThatDoesNotConvert", u"A = d 'ten' }", DISP_E_TYPEMISMATCH},
        {"NumberTooLarge", u"A = d '4294967296' }", DISP_E_OVERFLOW},
        {"MissingClosingBrace", u"A { B }", DISP_E_EXCEPTION},
        {"BackslashInAName", u"A B\\C }", DISP_E_EXCEPTION},
        {"NamedValueWithoutAssignment", u"A { val x } }", DISP_E_EXCEPTION},
        {"BlockAfterANamedValue", u"val v = s 'x' { } }", DISP_E_EXCEPTION},
        {"BlockAfterADeletedKey", u"Delete Old { } }", DISP_E_EXCEPTION},
        // The subtree deletions that come before the fault do not happen.
        {"ForceRemoveBeforeAFault", u"ForceRemove Old = s 'new' Bad = x 'y' }", DISP_E_EXCEPTION},
        {"DeleteBeforeAFault", u"Delete Old A { val x } }", DISP_E_EXCEPTION},
    };
    return blocks;
}

}  // namespace qvtest
