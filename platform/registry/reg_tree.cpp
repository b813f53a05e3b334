/*
 * Replays parsed .reg entries onto a tree in memory and writes such a tree out as .reg text.
 * Entries must be applied in file order, since a later one can overwrite or remove what an earlier
 * one made. Both directions use FoldedKey order: names that differ in case alone share one node,
 * and the output is sorted whatever the order of the input.
 */
#include "platform/registry/reg_tree.h"

#include "platform/registry/names.h"

namespace qvp::registry {

void DescribeRegText(const std::vector<RegTextEntry>& entries, RegTree& tree) {
    // Parallel to entries: the node each Key entry reached, null for the other kinds.
    std::vector<RegTreeKey*> sections(entries.size(), nullptr);
    for (size_t i = 0; i < entries.size(); ++i) {
        const RegTextEntry& entry = entries[i];
        RegTreeKey* key = &tree.roots[static_cast<int>(entry.root)];
        switch (entry.kind) {
            case RegTextEntry::Kind::Key:
                for (const std::u16string& name : entry.path) {
                    // Looking up a missing name inserts an empty slot, filled just below; an
                    // existing key keeps its first spelling.
                    std::unique_ptr<RegTreeKey>& child = key->children[FoldedKey(name)];
                    if (!child) {
                        child = std::make_unique<RegTreeKey>();
                        child->name = name;
                    }
                    key = child.get();
                }
                sections[i] = key;
                break;
            case RegTextEntry::Kind::DeleteKey:
                // Walks to the parent of the key to delete; a missing level ends the walk with
                // null, and there is nothing to remove.
                for (size_t level = 0; key != nullptr && level + 1 < entry.path.size(); ++level) {
                    auto it = key->children.find(FoldedKey(entry.path[level]));
                    key = it == key->children.end() ? nullptr : it->second.get();
                }
                // Frees the whole subtree, so pointers in sections that lead into it dangle.
                // Parsed text does not use them again, because values after a deletion need a new
                // Key entry.
                if (key != nullptr) key->children.erase(FoldedKey(entry.path.back()));
                break;
            case RegTextEntry::Kind::Value:
                if (RegTreeKey* owner = sections[entry.section]) {
                    const std::string folded = FoldedKey(entry.valueName);
                    auto it = owner->values.find(folded);
                    if (it == owner->values.end()) {
                        owner->values.emplace(folded, RegTreeValue{entry.valueName, entry.type, entry.data});
                    } else {  // the name keeps its first spelling
                        it->second.type = entry.type;
                        it->second.data = entry.data;
                    }
                }
                break;
            case RegTextEntry::Kind::DeleteValue:
                if (RegTreeKey* owner = sections[entry.section]) owner->values.erase(FoldedKey(entry.valueName));
                break;
        }
    }
}

std::u16string FormatRegTree(const RegTree& tree) {
    std::u16string out;
    AppendRegHeader(out);
    for (int i = 0; i < kTextRoots; ++i) {
        struct Pending {
            const RegTreeKey* key;
            std::u16string path;
        };
        std::vector<Pending> stack{{&tree.roots[i], std::u16string(StoredKey(static_cast<StoredRoot>(i)).name)}};
        while (!stack.empty()) {
            Pending item = std::move(stack.back());
            stack.pop_back();
            AppendRegSection(out, item.path, TextForm::File);
            for (const auto& [folded, value] : item.key->values)
                AppendRegValue(out, value.name, value.type, value.data.data(), value.data.size(), TextForm::File);
            AppendRegKeyEnd(out, TextForm::File);
            // Pushed in reverse so that the stack hands the children out in map order, each
            // followed by its own subtree.
            for (auto it = item.key->children.rbegin(); it != item.key->children.rend(); ++it)
                stack.push_back(Pending{it->second.get(), item.path + u'\\' + it->second->name});
        }
    }
    return out;
}

}  // namespace qvp::registry
