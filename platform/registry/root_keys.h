// The predefined keys: their names, and where each lies in the roots the
// store keeps. The one table of them for the calls, the store, the .reg text
// and the export, and (through the test control) the host tool.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "../win32/registry.h"

namespace qvp::registry {

// The roots the store keeps, each a key without a parent. .reg text holds
// the first kTextRoots of them; the other two hold nothing.
enum class StoredRoot { Machine, Users, CurrentUser, PerformanceData, DynData };
constexpr int kTextRoots = 3;

struct PredefinedKey {
    HKEY key;
    std::u16string_view name;                // HKEY_CLASSES_ROOT
    std::u16string_view shortName;           // reg.exe's abbreviation (HKCR); empty where it has none
    StoredRoot root;                         // the stored root it is, or the one it is a view into
    std::span<const char16_t* const> below;  // a view's key names below that root; none for a stored root
};

// The predefined key h stands for; null for any other handle.
const PredefinedKey* FindPredefined(HKEY h);

// The stored root's own entry.
const PredefinedKey& StoredKey(StoredRoot root);

// The predefined key that the first part of a key path names, as .reg text
// names it (the full name; with abbreviations, as reg.exe reads it, also the
// short name), in any case: only the keys that lie in a text root, null for
// any other name. Root names are ASCII: they compare without the store's
// comparison, so that the .reg reader stands alone.
const PredefinedKey* FindTextRoot(std::u16string_view name, bool abbreviations);

// The key's full path from its stored root: "HKEY_LOCAL_MACHINE\Software\Classes"
// for the classes view, its name for a stored root.
std::u16string StoredPath(const PredefinedKey& key);

}  // namespace qvp::registry
