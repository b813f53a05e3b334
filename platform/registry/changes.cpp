// What changed from a registry described by .reg text to the registry now,
// as .reg sections that import back to it.
#include <algorithm>
#include <unordered_set>

#include "platform/registry/call_frame.h"
#include "platform/registry/names.h"
#include "platform/registry/reg_tree.h"
#include "platform/registry/store.h"
#include "platform/registry/transfer.h"

namespace qvp::registry {

namespace {

// Keys of the classes view are named through it, as a registration reads.
std::u16string DisplayPath(const std::u16string& path) {
    static const PredefinedKey& view = *FindPredefined(HKEY_CLASSES_ROOT);
    static const std::u16string classes = UpperName(StoredPath(view));
    // The folded prefix decides the match, but its length is then used as an offset into the
    // unfolded path, so this depends on folding that keeps the length.
    if (path.size() < classes.size() || UpperName(std::u16string_view(path).substr(0, classes.size())) != classes)
        return path;
    // The prefix must end at a key boundary: a sibling whose name merely starts with the same
    // letters keeps its stored path.
    if (path.size() > classes.size() && path[classes.size()] != u'\\') return path;
    return std::u16string(view.name) + path.substr(classes.size());
}

// after's key against the same key before (null: a new key). Recursive, at
// most 512 levels deep (a deeper key, or one met twice, is a damaged file's).
LONG AppendKeyChanges(CStore& store, const KeyRecord& after, const RegTreeKey* before, const std::u16string& path,
                      std::unordered_set<KeyId>& visited, std::u16string& out) {
    if (!visited.insert(after.id).second) return ERROR_REGISTRY_CORRUPT;
    // Returning here leaves out the whole subtree. The parent still finds this key among its
    // children, so it writes no removal for it either.
    if (after.isVolatile) return ERROR_SUCCESS;
    std::vector<ValueRecord> values;
    LONG code = store.Values(after, values);
    if (code != ERROR_SUCCESS) return code;
    std::u16string body;
    if (before != nullptr) {
        for (const auto& entry : before->values) {
            const std::string& folded = entry.first;
            const bool kept =
                std::any_of(values.begin(), values.end(), [&](const ValueRecord& now) { return now.folded == folded; });
            if (!kept) AppendRegRemovedValue(body, entry.second.name);
        }
    }
    for (const ValueRecord& value : values) {
        // A value is skipped only if both type and data match; the same bytes under a new type are
        // written again. With before a=1, b=2 and now a=1, b=3, c=4, the body holds just b and c.
        if (before != nullptr) {
            auto old = before->values.find(value.folded);
            if (old != before->values.end() && old->second.type == value.type && old->second.data == value.data)
                continue;
        }
        AppendRegValue(body, value.name, value.type, value.data.data(), value.data.size(), TextForm::Export);
    }
    // A new key needs its section even without values, or the import would not create it. A known
    // key with an empty body gets none, yet its children are still compared below.
    if (before == nullptr || !body.empty()) {
        AppendRegSection(out, DisplayPath(path), TextForm::Export);
        out += body;
    }
    std::vector<KeyRecord> children;
    if ((code = store.Children(after, children)) != ERROR_SUCCESS) return code;
    if (before != nullptr) {
        for (const auto& entry : before->children) {
            const std::string& folded = entry.first;
            const bool kept = std::any_of(children.begin(), children.end(),
                                          [&](const KeyRecord& now) { return now.folded == folded; });
            // One removal section covers the missing key and everything under it, so its old
            // descendants are not visited.
            if (!kept) AppendRegSection(out, u"-" + DisplayPath(path + u'\\' + entry.second->name), TextForm::Export);
        }
    }
    for (const KeyRecord& child : children) {
        if ((code = CheckExported(child)) != ERROR_SUCCESS) return code;
        // Stays null for a child absent before, which makes the recursion write that whole subtree
        // in full.
        const RegTreeKey* old = nullptr;
        if (before != nullptr) {
            auto it = before->children.find(child.folded);
            if (it != before->children.end()) old = it->second.get();
        }
        if ((code = AppendKeyChanges(store, child, old, path + u'\\' + child.name, visited, out)) != ERROR_SUCCESS)
            return code;
    }
    return ERROR_SUCCESS;
}

}  // namespace

// On failure text may already hold sections from keys walked earlier, so it is complete only with
// ERROR_SUCCESS.
LONG ChangesSince(std::string_view before, std::u16string& text) {
    text.clear();
    std::vector<RegTextEntry> entries;
    RegTextError error;
    if (!ParseRegText(before, entries, error)) return ERROR_INVALID_DATA;
    RegTree tree;
    DescribeRegText(entries, tree);
    return InStoreTransaction(false, [&](CStore& store, CCallTransaction&) -> LONG {
        LONG code = ERROR_SUCCESS;
        for (int i = 0; i < kTextRoots && code == ERROR_SUCCESS; ++i) {
            KeyRecord root;
            std::unordered_set<KeyId> visited;
            // The same index picks the stored root and its parsed tree, so both must keep one
            // order. The tree pointer is never null, so a root gets a section only when its own
            // values differ.
            if ((code = store.Root(static_cast<StoredRoot>(i), root)) == ERROR_SUCCESS)
                code = AppendKeyChanges(store, root, &tree.roots[i], root.name, visited, text);
        }
        return code;
    });
}

}  // namespace qvp::registry
