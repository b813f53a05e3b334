// The replacement variables of a registrar: name and text pairs in order of
// addition, matched by name without regard to case.
#pragma once

#include "platform/win32.h"

class CReplacementMap {
public:
    CReplacementMap() = default;
    ~CReplacementMap() { ClearPairs(); }
    CReplacementMap(const CReplacementMap&) = delete;
    CReplacementMap& operator=(const CReplacementMap&) = delete;

    // Copies both strings and appends the pair; FALSE (nothing changed) for
    // a null string or a failed allocation.
    BOOL AddCopies(LPCOLESTR name, LPCOLESTR text);
    // Appends two task-allocator strings that the map owns from then on;
    // FALSE when the arrays cannot grow (the strings stay the caller's).
    BOOL AppendPair(LPOLESTR name, LPOLESTR text);
    // The map's own text of the first pair whose name matches, or null.
    LPCOLESTR FindValue(LPCOLESTR name) const;
    void ClearPairs();

    int Count() const { return PairCount; }

private:
    LPOLESTR* Names = nullptr;
    LPOLESTR* Texts = nullptr;
    int PairCount = 0;
};
