// A registry tree in memory that .reg text describes, apart from the store:
// what the import of the text into an empty registry would make. Used to
// compare a saved text with the store, and to read text without touching
// the registry.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/registry/reg_text.h"

namespace qvp::registry {

struct RegTreeValue {
    std::u16string name;
    DWORD type = 0;
    std::vector<BYTE> data;
};

struct RegTreeKey {
    std::u16string name;                                          // its first spelling
    std::map<std::string, std::unique_ptr<RegTreeKey>> children;  // by FoldedKey
    std::map<std::string, RegTreeValue> values;                   // by FoldedKey
};

// The text roots, in StoredRoot order.
struct RegTree {
    RegTreeKey roots[kTextRoots];
};

// Applies the entries in order: sections create, "[-KEY]" removes a
// subtree, "name"=- a value.
void DescribeRegText(const std::vector<RegTextEntry>& entries, RegTree& tree);

// The whole tree in the file form, header first; iterative, so that a deep
// tree needs no deep stack.
std::u16string FormatRegTree(const RegTree& tree);

}  // namespace qvp::registry
