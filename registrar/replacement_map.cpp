#include "registrar/replacement_map.h"

#include <climits>

#include "extension/unique_handle.h"

namespace {

LPOLESTR CopyText(LPCOLESTR text) {
    SIZE_T units = static_cast<SIZE_T>(lstrlenW(text)) + 1;
    auto* copy = static_cast<LPOLESTR>(CoTaskMemAlloc(units * sizeof(OLECHAR)));
    if (copy == nullptr) return nullptr;
    for (SIZE_T i = 0; i < units; ++i) copy[i] = text[i];
    return copy;
}

// Resizes a pointer array to exactly entries entries; null on failure, with
// the old array untouched.
LPOLESTR* ResizeArray(LPOLESTR* array, int entries) {
    return static_cast<LPOLESTR*>(CoTaskMemRealloc(array, static_cast<SIZE_T>(entries) * sizeof(LPOLESTR)));
}

}  // namespace

BOOL CReplacementMap::AddCopies(LPCOLESTR name, LPCOLESTR text) {
    if (name == nullptr || text == nullptr) return FALSE;
    CTaskMemory<OLECHAR> nameCopy(CopyText(name));
    if (!nameCopy) return FALSE;
    CTaskMemory<OLECHAR> textCopy(CopyText(text));
    if (!textCopy || !AppendPair(nameCopy.get(), textCopy.get())) return FALSE;
    // The map owns both from here on.
    nameCopy.release();
    textCopy.release();
    return TRUE;
}

BOOL CReplacementMap::AppendPair(LPOLESTR name, LPOLESTR text) {
    if (PairCount == INT_MAX) return FALSE;
    LPOLESTR* names = ResizeArray(Names, PairCount + 1);
    if (names == nullptr) return FALSE;
    Names = names;
    // A failure here leaves the names array one entry longer than count,
    // which the next addition or the clearing takes care of.
    LPOLESTR* texts = ResizeArray(Texts, PairCount + 1);
    if (texts == nullptr) return FALSE;
    Texts = texts;
    Names[PairCount] = name;
    Texts[PairCount] = text;
    ++PairCount;
    return TRUE;
}

LPCOLESTR CReplacementMap::FindValue(LPCOLESTR name) const {
    for (int i = 0; i < PairCount; ++i) {
        if (lstrcmpiW(name, Names[i]) == 0) return Texts[i];
    }
    return nullptr;
}

void CReplacementMap::ClearPairs() {
    for (int i = 0; i < PairCount; ++i) {
        CoTaskMemFree(Names[i]);
        CoTaskMemFree(Texts[i]);
    }
    CoTaskMemFree(Names);
    CoTaskMemFree(Texts);
    Names = nullptr;
    Texts = nullptr;
    PairCount = 0;
}
