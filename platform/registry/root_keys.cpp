/*
 * Maps predefined registry handles and root names to the root that stores them, using one constant
 * table for lookups by handle, by name and by StoredRoot. Two of the roots are views: they name
 * the machine root plus a path below it. StoredKey uses the enum value as an index into the table,
 * so the order of its first rows must follow the enum.
 */
#include "platform/registry/root_keys.h"

#include "platform/test_control.h"

namespace qvp::registry {

namespace {

const char16_t* const kClassesPath[] = {u"Software", u"Classes"};
const char16_t* const kConfigPath[] = {u"System", u"CurrentControlSet", u"Hardware Profiles", u"Current"};

// The stored roots first, in StoredRoot order.
const PredefinedKey kPredefinedKeys[] = {
    {HKEY_LOCAL_MACHINE, u"HKEY_LOCAL_MACHINE", u"HKLM", StoredRoot::Machine, {}},
    {HKEY_USERS, u"HKEY_USERS", u"HKU", StoredRoot::Users, {}},
    {HKEY_CURRENT_USER, u"HKEY_CURRENT_USER", u"HKCU", StoredRoot::CurrentUser, {}},
    {HKEY_PERFORMANCE_DATA, u"HKEY_PERFORMANCE_DATA", u"", StoredRoot::PerformanceData, {}},
    {HKEY_DYN_DATA, u"HKEY_DYN_DATA", u"", StoredRoot::DynData, {}},
    {HKEY_CLASSES_ROOT, u"HKEY_CLASSES_ROOT", u"HKCR", StoredRoot::Machine, kClassesPath},
    {HKEY_CURRENT_CONFIG, u"HKEY_CURRENT_CONFIG", u"HKCC", StoredRoot::Machine, kConfigPath},
};

// Ignores case for ASCII letters alone; other units must be identical.
bool SameAscii(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const char16_t x = a[i] >= u'a' && a[i] <= u'z' ? static_cast<char16_t>(a[i] - 0x20) : a[i];
        const char16_t y = b[i] >= u'a' && b[i] <= u'z' ? static_cast<char16_t>(b[i] - 0x20) : b[i];
        if (x != y) return false;
    }
    return true;
}

}  // namespace

const PredefinedKey* FindPredefined(HKEY h) {
    for (const PredefinedKey& entry : kPredefinedKeys)
        if (entry.key == h) return &entry;
    return nullptr;
}

const PredefinedKey& StoredKey(StoredRoot root) {
    return kPredefinedKeys[static_cast<int>(root)];
}

const PredefinedKey* FindTextRoot(std::u16string_view name, bool abbreviations) {
    for (const PredefinedKey& entry : kPredefinedKeys) {
        // Tests the root that stores the key, so the two views pass along with the machine root.
        if (static_cast<int>(entry.root) >= kTextRoots) continue;
        if (SameAscii(name, entry.name) ||
            (abbreviations && !entry.shortName.empty() && SameAscii(name, entry.shortName)))
            return &entry;
    }
    return nullptr;
}

// Resolves a view to its real place: HKEY_CLASSES_ROOT gives HKEY_LOCAL_MACHINE\Software\Classes.
// For a stored root the result is its own name.
std::u16string StoredPath(const PredefinedKey& key) {
    std::u16string path(StoredKey(key.root).name);
    for (const char16_t* name : key.below) {
        path += u'\\';
        path += name;
    }
    return path;
}

}  // namespace qvp::registry

// Unlike section paths in .reg text, this accepts short names such as HKLM. A null or unknown name
// gives null.
QV_PLATFORM_EXPORT HKEY QvTestRootKeyByName(LPCWSTR name) {
    if (name == nullptr) return nullptr;
    const qvp::registry::PredefinedKey* entry = qvp::registry::FindTextRoot(name, true);
    return entry == nullptr ? nullptr : entry->key;
}

QV_PLATFORM_EXPORT LPCWSTR QvTestRootKeyName(HKEY key) {
    const qvp::registry::PredefinedKey* entry = qvp::registry::FindPredefined(key);
    // Points at a whole literal in the static table, so it is NUL-terminated and the caller must
    // not free it.
    return entry == nullptr ? nullptr : entry->name.data();
}
