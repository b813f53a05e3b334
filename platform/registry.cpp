// The registry calls of the stand-in, over one in-memory tree guarded by one
// mutex, saved to registry.reg in the platform root.
//
// Behaviour worth knowing (as Windows, unless said):
// - Names are case-insensitive and keep the case they were created with. A
//   key name has at most 255 characters (ERROR_INVALID_PARAMETER beyond), a
//   value name at most 16383. A subkey path may end in one backslash; a
//   leading backslash or an empty name inside answers ERROR_BAD_PATHNAME.
//   Unlike Windows, a new key's name may not hold a line break
//   (ERROR_INVALID_PARAMETER): the saved file has no way to write one in a
//   key path, and a file that does not load would cost every other key.
// - NULL or "" opens a new handle to the key itself (for a predefined key
//   too); that handle must be closed like any other.
// - A failed open or create leaves *phkResult null.
// - Handles carry their access: each call needs the documented right
//   (query/enumerate values: KEY_QUERY_VALUE, set/delete values:
//   KEY_SET_VALUE, enumerate subkeys: KEY_ENUMERATE_SUB_KEYS, creating a
//   subkey: KEY_CREATE_SUB_KEY on the parent). RegOpenKeyExW and
//   RegDeleteKeyW need no right on the parent handle.
// - Machine-wide keys (HKEY_LOCAL_MACHINE and its views, HKEY_USERS) are
//   written, and opened with a write right, only by an elevated process;
//   HKEY_CURRENT_USER always.
// - A handle to a deleted key answers ERROR_KEY_DELETED; closing it works.
// - Values enumerate in case-insensitive name order, the default value first
//   (Windows keeps no order that callers may rely on).
// - Key classes and write times live in memory only; the file holds keys and
//   values. Volatile keys are never saved.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/internal/registry_tree.h"
#include "platform/internal/root.h"
#include "platform/internal/strings.h"
#include "platform/test_control.h"

namespace {

using namespace qvp::registry;

constexpr size_t kMaxKeyName = 255;
constexpr size_t kMaxValueName = 16383;
constexpr REGSAM kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC | WRITE_OWNER;
constexpr uintptr_t kFirstHandle = 0x1000;
constexpr ULONG_PTR kPredefinedBase = static_cast<ULONG_PTR>(static_cast<LONG_PTR>(static_cast<LONG>(0x80000000)));

struct Handle {
    std::shared_ptr<Key> key;
    REGSAM access = 0;
};

struct Fault {
    ULONG countdown = 0;
    std::string function;  // empty: any registry call
    LONG code = ERROR_SUCCESS;
};

struct Registry {
    std::mutex lock;
    Tree tree = DefaultTree();
    // The empty roots; fresh ones on reset too, so old handles see deletion.
    std::shared_ptr<Key> performanceData;
    std::shared_ptr<Key> dynamicData;
    std::unordered_map<uintptr_t, Handle> handles;
    uintptr_t nextHandle = kFirstHandle;
    Fault fault;
    ULONG calls = 0;
    std::string rootDirectory;  // empty: memory only
    bool saveAtExitRegistered = false;
};

std::shared_ptr<Key> EmptyRoot(const char16_t* name) {
    auto key = std::make_shared<Key>();
    key->name = name;
    key->hive = Hive::Empty;
    return key;
}

// Never destroyed: the save at exit may run after static destructors.
Registry& Stored() {
    static Registry* registry = [] {
        auto* r = new Registry;
        r->performanceData = EmptyRoot(u"HKEY_PERFORMANCE_DATA");
        r->dynamicData = EmptyRoot(u"HKEY_DYN_DATA");
        return r;
    }();
    return *registry;
}

// The registry of the calls: first attaches the root the environment names,
// so that the calls see the registry persisted there.
Registry& State() {
    qvp::UseRoot();
    return Stored();
}

// Counts the call and answers the injected fault if this is the one.
bool Faulted(Registry& r, const char* function, LONG& code) {
    ++r.calls;
    Fault& f = r.fault;
    if (f.countdown == 0) return false;
    if (!f.function.empty() && f.function != function) return false;
    if (--f.countdown != 0) return false;
    code = f.code;
    return true;
}

Key* FindPath(Key& root, std::u16string_view path) {
    Key* key = &root;
    while (key != nullptr && !path.empty()) {
        const size_t cut = path.find(u'\\');
        key = FindSubkey(*key, path.substr(0, cut));
        path = cut == std::u16string_view::npos ? std::u16string_view() : path.substr(cut + 1);
    }
    return key;
}

// Keeps the owning pointer of a stored key (found through its parent).
std::shared_ptr<Key> Owner(Key* key) {
    if (key == nullptr || key->parent == nullptr) return nullptr;
    auto it = key->parent->subkeys.find(qvp::FoldCase(key->name));
    return it == key->parent->subkeys.end() ? nullptr : it->second;
}

struct Target {
    std::shared_ptr<Key> key;
    REGSAM access = 0;
};

bool IsPredefined(HKEY h) {
    const ULONG_PTR value = reinterpret_cast<ULONG_PTR>(h);
    return value >= kPredefinedBase && value <= kPredefinedBase + 6;
}

LONG Resolve(Registry& r, HKEY h, Target& target) {
    if (IsPredefined(h)) {
        target.access = KEY_ALL_ACCESS;
        if (h == HKEY_LOCAL_MACHINE) {
            target.key = r.tree.machine;
        } else if (h == HKEY_USERS) {
            target.key = r.tree.users;
        } else if (h == HKEY_CURRENT_USER) {
            target.key = r.tree.currentUser;
        } else if (h == HKEY_PERFORMANCE_DATA) {
            target.key = r.performanceData;
        } else if (h == HKEY_DYN_DATA) {
            target.key = r.dynamicData;
        } else {
            const char16_t* view = h == HKEY_CLASSES_ROOT ? u"Software\\Classes"
                                                          : u"System\\CurrentControlSet\\Hardware Profiles\\Current";
            target.key = Owner(FindPath(*r.tree.machine, view));
            if (target.key == nullptr) return ERROR_FILE_NOT_FOUND;
        }
        return ERROR_SUCCESS;
    }
    auto it = r.handles.find(reinterpret_cast<uintptr_t>(h));
    if (it == r.handles.end()) return ERROR_INVALID_HANDLE;
    target.key = it->second.key;
    target.access = it->second.access;
    return ERROR_SUCCESS;
}

bool MayWrite(const Key& key) {
    return key.hive == Hive::User || (key.hive == Hive::Machine && qvp::IsElevated());
}

// The handle's rights, then the key's state, then who may write.
LONG Check(const Target& target, REGSAM needed, bool writes) {
    if ((target.access & needed) != needed) return ERROR_ACCESS_DENIED;
    if (target.key->deleted) return ERROR_KEY_DELETED;
    if (writes && !MayWrite(*target.key)) return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

REGSAM SpecificRights(REGSAM sam, const Key& key) {
    sam &= ~static_cast<REGSAM>(KEY_WOW64_32KEY | KEY_WOW64_64KEY);
    if (sam & GENERIC_READ) sam |= KEY_READ;
    if (sam & GENERIC_WRITE) sam |= KEY_WRITE;
    if (sam & GENERIC_EXECUTE) sam |= KEY_EXECUTE;
    if (sam & GENERIC_ALL) sam |= KEY_ALL_ACCESS;
    if (sam & MAXIMUM_ALLOWED) sam |= MayWrite(key) ? KEY_ALL_ACCESS : KEY_READ;
    return sam & ~static_cast<REGSAM>(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
}

LONG SplitPath(LPCWSTR subKey, std::vector<std::u16string_view>& parts) {
    parts.clear();
    if (subKey == nullptr) return ERROR_SUCCESS;
    std::u16string_view path(subKey, qvp::Utf16Length(subKey));
    if (path.empty()) return ERROR_SUCCESS;
    if (path.front() == u'\\') return ERROR_BAD_PATHNAME;
    if (path.back() == u'\\') path.remove_suffix(1);
    for (;;) {
        const size_t cut = path.find(u'\\');
        std::u16string_view part = path.substr(0, cut);
        if (part.empty()) return ERROR_BAD_PATHNAME;
        if (part.size() > kMaxKeyName) return ERROR_INVALID_PARAMETER;
        parts.push_back(part);
        if (cut == std::u16string_view::npos) return ERROR_SUCCESS;
        path.remove_prefix(cut + 1);
    }
}

LONG ValueName(LPCWSTR name, std::u16string_view& out) {
    out = name == nullptr ? std::u16string_view() : std::u16string_view(name, qvp::Utf16Length(name));
    return out.size() > kMaxValueName ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
}

HKEY NewHandle(Registry& r, std::shared_ptr<Key> key, REGSAM access) {
    const uintptr_t value = r.nextHandle;
    r.nextHandle += 4;
    r.handles.emplace(value, Handle{std::move(key), access});
    return reinterpret_cast<HKEY>(value);
}

void FillTime(PFILETIME time, ULONGLONG value) {
    if (time == nullptr) return;
    time->dwLowDateTime = static_cast<DWORD>(value);
    time->dwHighDateTime = static_cast<DWORD>(value >> 32);
}

// Copies a name with its terminator into a buffer of *chars characters.
LONG CopyName(const std::u16string& name, LPWSTR buffer, LPDWORD chars) {
    if (name.size() + 1 > *chars) return ERROR_MORE_DATA;
    std::memcpy(buffer, name.data(), name.size() * sizeof(WCHAR));
    buffer[name.size()] = 0;
    *chars = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

// ---- persistence -----------------------------------------------------------

LONG SaveLocked(Registry& r) {
    if (r.rootDirectory.empty()) return ERROR_SUCCESS;
    const std::string bytes = FormatFile(r.tree);
    const std::string path = r.rootDirectory + "/registry.reg";
    const std::string temporary = path + ".tmp";
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return ERROR_CANTWRITE;
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        written += static_cast<size_t>(n);
    }
    const bool ok = written == bytes.size() && fsync(fd) == 0;
    if (close(fd) != 0 || !ok || rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        return ERROR_CANTWRITE;
    }
    // The rename itself survives a crash only once the directory is flushed.
    const int directory = open(r.rootDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory >= 0) {
        fsync(directory);
        close(directory);
    }
    return ERROR_SUCCESS;
}

void SaveAtExit() {
    Registry& r = Stored();
    std::lock_guard<std::mutex> hold(r.lock);
    if (SaveLocked(r) != ERROR_SUCCESS)
        std::fprintf(stderr, "quvaro platform: cannot save the registry to %s/registry.reg\n", r.rootDirectory.c_str());
}

bool ReadFile(const std::string& path, std::string& bytes) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, n);
    const bool ok = std::ferror(file) == 0;
    std::fclose(file);
    return ok;
}

void ReplaceTree(Registry& r, Tree tree) {
    MarkDeleted(*r.tree.machine);
    MarkDeleted(*r.tree.users);
    MarkDeleted(*r.tree.currentUser);
    MarkDeleted(*r.performanceData);
    MarkDeleted(*r.dynamicData);
    r.tree = std::move(tree);
    r.performanceData = EmptyRoot(u"HKEY_PERFORMANCE_DATA");
    r.dynamicData = EmptyRoot(u"HKEY_DYN_DATA");
}

// The type and data of a value as RegQueryValueExW and RegEnumValueW hand
// them out: a size query without a buffer, ERROR_MORE_DATA with the size
// needed when the buffer is short.
LONG CopyValueData(const Value& value, LPDWORD type, LPBYTE data, LPDWORD size) {
    if (type != nullptr) *type = value.type;
    if (size == nullptr) return ERROR_SUCCESS;
    const DWORD needed = static_cast<DWORD>(value.data.size());
    if (data != nullptr) {
        if (*size < needed) {
            *size = needed;
            return ERROR_MORE_DATA;
        }
        if (needed != 0) std::memcpy(data, value.data.data(), needed);
    }
    *size = needed;
    return ERROR_SUCCESS;
}

}  // namespace

// Loads registry.reg from the root, or starts from the clean default when
// there is none. A file that does not parse is kept aside as
// registry.reg.corrupt (reported on stderr) and the default is used, so that
// the save at exit does not overwrite what may still be recovered; a file
// that cannot be read, or set aside, is left alone and the registry lives in
// memory only. An empty directory detaches likewise.
void qvp::RegistryAttachRoot(const std::string& rootDirectory) {
    Registry& r = Stored();
    std::lock_guard<std::mutex> hold(r.lock);
    r.rootDirectory = rootDirectory;
    if (rootDirectory.empty()) return;
    const std::string path = rootDirectory + "/registry.reg";
    Tree tree = DefaultTree();
    std::string bytes;
    if (access(path.c_str(), F_OK) == 0) {
        std::string error;
        Tree loaded;
        if (!ReadFile(path, bytes)) {
            std::fprintf(stderr, "quvaro platform: cannot read %s; the registry stays in memory\n", path.c_str());
            r.rootDirectory.clear();
        } else if (!ParseFile(bytes, loaded, error)) {
            const std::string aside = path + ".corrupt";
            if (std::rename(path.c_str(), aside.c_str()) == 0) {
                std::fprintf(stderr, "quvaro platform: %s: %s; kept as %s, starting from a clean registry\n",
                             path.c_str(), error.c_str(), aside.c_str());
            } else {
                std::fprintf(stderr, "quvaro platform: %s: %s; the registry stays in memory\n", path.c_str(),
                             error.c_str());
                r.rootDirectory.clear();
            }
        } else {
            tree = std::move(loaded);
        }
    }
    ReplaceTree(r, std::move(tree));
    if (!r.saveAtExitRegistered) {
        r.saveAtExitRegistered = true;
        std::atexit(SaveAtExit);
    }
}

// ---- the calls ---------------------------------------------------------------

WINADVAPI LSTATUS APIENTRY RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD /*ulOptions*/, REGSAM samDesired,
                                         PHKEY phkResult) {
    Registry& r = State();
    std::lock_guard<std::mutex> hold(r.lock);
    LONG code;
    if (phkResult == nullptr) return Faulted(r, "RegOpenKeyExW", code) ? code : ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    if (Faulted(r, "RegOpenKeyExW", code)) return code;
    Target base;
    if ((code = Resolve(r, hKey, base)) != ERROR_SUCCESS) return code;
    if (base.key->deleted) return ERROR_KEY_DELETED;
    std::vector<std::u16string_view> parts;
    if ((code = SplitPath(lpSubKey, parts)) != ERROR_SUCCESS) return code;
    std::shared_ptr<Key> key = base.key;
    for (auto part : parts) {
        auto it = key->subkeys.find(qvp::FoldCase(part));
        if (it == key->subkeys.end()) return ERROR_FILE_NOT_FOUND;
        key = it->second;
    }
    const REGSAM access = SpecificRights(samDesired, *key);
    if ((access & kWriteRights) != 0 && !MayWrite(*key)) return ERROR_ACCESS_DENIED;
    *phkResult = NewHandle(r, std::move(key), access);
    return ERROR_SUCCESS;
}

WINADVAPI LSTATUS APIENTRY RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD /*Reserved*/, LPWSTR lpClass,
                                           DWORD dwOptions, REGSAM samDesired,
                                           const LPSECURITY_ATTRIBUTES /*lpSecurityAttributes*/, PHKEY phkResult,
                                           LPDWORD lpdwDisposition) {
    Registry& r = State();
    std::lock_guard<std::mutex> hold(r.lock);
    LONG code;
    if (phkResult == nullptr) return Faulted(r, "RegCreateKeyExW", code) ? code : ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    if (Faulted(r, "RegCreateKeyExW", code)) return code;
    if (lpSubKey == nullptr) return ERROR_INVALID_PARAMETER;
    // Links are not modelled; a backup-restore open needs privileges we don't grant.
    if (dwOptions & ~static_cast<DWORD>(REG_OPTION_VOLATILE)) return ERROR_INVALID_PARAMETER;
    Target base;
    if ((code = Resolve(r, hKey, base)) != ERROR_SUCCESS) return code;
    if (base.key->deleted) return ERROR_KEY_DELETED;
    std::vector<std::u16string_view> parts;
    if ((code = SplitPath(lpSubKey, parts)) != ERROR_SUCCESS) return code;

    std::shared_ptr<Key> key = base.key;
    size_t found = 0;
    for (; found < parts.size(); ++found) {
        auto it = key->subkeys.find(qvp::FoldCase(parts[found]));
        if (it == key->subkeys.end()) break;
        key = it->second;
    }
    const REGSAM access = SpecificRights(samDesired, *key);
    if ((access & kWriteRights) != 0 && !MayWrite(*key)) return ERROR_ACCESS_DENIED;
    const bool creates = found < parts.size();
    for (size_t i = found; i < parts.size(); ++i)
        if (parts[i].find_first_of(u"\r\n") != std::u16string_view::npos) return ERROR_INVALID_PARAMETER;
    if (creates) {
        // Rights on the handle count only for a key made directly below it.
        if (found == 0 && (base.access & KEY_CREATE_SUB_KEY) == 0) return ERROR_ACCESS_DENIED;
        if (!MayWrite(*key)) return ERROR_ACCESS_DENIED;
        const bool isVolatile = (dwOptions & REG_OPTION_VOLATILE) != 0;
        if (key->isVolatile && !isVolatile) return ERROR_CHILD_MUST_BE_VOLATILE;
        for (; found < parts.size(); ++found) {
            Key* child = AddSubkey(*key, parts[found]);
            child->isVolatile = isVolatile;
            key = Owner(child);
        }
        if (lpClass != nullptr) key->keyClass.assign(lpClass, qvp::Utf16Length(lpClass));
    }
    if (lpdwDisposition != nullptr) *lpdwDisposition = creates ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *phkResult = NewHandle(r, std::move(key), access);
    return ERROR_SUCCESS;
}

WINADVAPI LSTATUS APIENTRY RegCloseKey(HKEY hKey) {
    Registry& r = State();
    std::lock_guard<std::mutex> hold(r.lock);
    LONG code;
    if (Faulted(r, "RegCloseKey", code)) return code;
    if (IsPredefined(hKey)) return ERROR_SUCCESS;
    return r.handles.erase(reinterpret_cast<uintptr_t>(hKey)) != 0 ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

WINADVAPI LSTATUS APIENTRY RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD /*Reserved*/, DWORD dwType,
                                          const BYTE* lpData, DWORD cbData) {
    Registry& r = State();
    std::lock_guard<std::mutex> hold(r.lock);
    LONG code;
    if (Faulted(r, "RegSetValueExW", code)) return code;
    Target target;
    if ((code = Resolve(r, hKey, target)) != ERROR_SUCCESS) return code;
    std::u16string_view name;
    if ((code = ValueName(lpValueName, name)) != ERROR_SUCCESS) return code;
    if (lpData == nullptr && cbData != 0) return ERROR_NOACCESS;
    if ((code = Check(target, KEY_SET_VALUE, true)) != ERROR_SUCCESS) return code;
    SetValue(*target.key, name, dwType, std::vector<BYTE>(lpData, lpData + cbData));
    return ERROR_SUCCESS;
}

WINADVAPI LSTATUS APIENTRY RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                                            LPBYTE lpData, LPDWORD lpcbData) {
    Registry& r = State();
    std::lock_guard<std::mutex> hold(r.lock);
    LONG code;
    if (Faulted(r, "RegQueryValueExW", code)) return code;
    if (lpReserved != nullptr || (lpData != nullptr && lpcbData == nullptr)) return ERROR_INVALID_PARAMETER;
    Target target;
    if ((code = Resolve(r, hKey, target)) != ERROR_SUCCESS) return code;
    std::u16string_view name;
    if ((code = ValueName(lpValueName, name)) != ERROR_SUCCESS) return code;
    if ((code = Check(target, KEY_QUERY_VALUE, false)) != ERROR_SUCCESS) return code;
    auto it = target.key->values.find(qvp::FoldCase(name));
    if (it == target.key->values.end()) return ERROR_FILE_NOT_FOUND;
    const Value& value = it->second;
    return CopyValueData(value, lpType, lpData, lpcbData);
}

WINADVAPI LSTATUS APIENTRY RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
    Registry& r = State();
    std::lock_guard<std::mutex> hold(r.lock);
    LONG code;
    if (Faulted(r, "RegDeleteValueW", code)) return code;
    Target target;
    if ((code = Resolve(r, hKey, target)) != ERROR_SUCCESS) return code;
    std::u16string_view name;
    if ((code = ValueName(lpValueName, name)) != ERROR_SUCCESS) return code;
    if ((code = Check(target, KEY_SET_VALUE, true)) != ERROR_SUCCESS) return code;
    return EraseValue(*target.key, name) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

WINADVAPI LSTATUS APIENTRY RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
    Registry& r = State();
    std::lock_guard<std::mutex> hold(r.lock);
    LONG code;
    if (Faulted(r, "RegDeleteKeyW", code)) return code;
    if (lpSubKey == nullptr) return ERROR_INVALID_PARAMETER;
    Target base;
    if ((code = Resolve(r, hKey, base)) != ERROR_SUCCESS) return code;
    if (base.key->deleted) return ERROR_KEY_DELETED;
    std::vector<std::u16string_view> parts;
    if ((code = SplitPath(lpSubKey, parts)) != ERROR_SUCCESS) return code;
    if (parts.empty() && IsPredefined(hKey)) return ERROR_ACCESS_DENIED;
    Key* key = base.key.get();
    for (auto part : parts) {
        key = FindSubkey(*key, part);
        if (key == nullptr) return ERROR_FILE_NOT_FOUND;
    }
    // A root (or a view of one, through "") is not deleted; nor a key that
    // still has subkeys.
    if (key->parent == nullptr || !key->subkeys.empty() || !MayWrite(*key)) return ERROR_ACCESS_DENIED;
    Key& parent = *key->parent;
    EraseSubkey(parent, parent.subkeys.find(qvp::FoldCase(key->name)));
    return ERROR_SUCCESS;
}

WINADVAPI LSTATUS APIENTRY RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                                         LPWSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
    Registry& r = State();
    std::lock_guard<std::mutex> hold(r.lock);
    LONG code;
    if (Faulted(r, "RegEnumKeyExW", code)) return code;
    if (lpName == nullptr || lpcchName == nullptr || lpReserved != nullptr ||
        (lpClass != nullptr && lpcchClass == nullptr))
        return ERROR_INVALID_PARAMETER;
    Target target;
    if ((code = Resolve(r, hKey, target)) != ERROR_SUCCESS) return code;
    if ((code = Check(target, KEY_ENUMERATE_SUB_KEYS, false)) != ERROR_SUCCESS) return code;
    Key& key = *target.key;
    if (dwIndex >= key.subkeys.size()) return ERROR_NO_MORE_ITEMS;
    const Key& child = *key.subkeyCursor.At(key.subkeys, dwIndex)->second;
    if (child.name.size() + 1 > *lpcchName) return ERROR_MORE_DATA;
    if (lpClass != nullptr && child.keyClass.size() + 1 > *lpcchClass) return ERROR_MORE_DATA;
    CopyName(child.name, lpName, lpcchName);
    if (lpClass != nullptr) CopyName(child.keyClass, lpClass, lpcchClass);
    FillTime(lpftLastWriteTime, child.lastWrite);
    return ERROR_SUCCESS;
}

WINADVAPI LSTATUS APIENTRY RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                                         LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    Registry& r = State();
    std::lock_guard<std::mutex> hold(r.lock);
    LONG code;
    if (Faulted(r, "RegEnumValueW", code)) return code;
    if (lpValueName == nullptr || lpcchValueName == nullptr || lpReserved != nullptr ||
        (lpData != nullptr && lpcbData == nullptr))
        return ERROR_INVALID_PARAMETER;
    Target target;
    if ((code = Resolve(r, hKey, target)) != ERROR_SUCCESS) return code;
    if ((code = Check(target, KEY_QUERY_VALUE, false)) != ERROR_SUCCESS) return code;
    Key& key = *target.key;
    if (dwIndex >= key.values.size()) return ERROR_NO_MORE_ITEMS;
    const Value& value = key.valueCursor.At(key.values, dwIndex)->second;
    if ((code = CopyName(value.name, lpValueName, lpcchValueName)) != ERROR_SUCCESS) return code;
    return CopyValueData(value, lpType, lpData, lpcbData);
}

WINADVAPI LSTATUS APIENTRY RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                                            LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                                            LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                                            LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime) {
    Registry& r = State();
    std::lock_guard<std::mutex> hold(r.lock);
    LONG code;
    if (Faulted(r, "RegQueryInfoKeyW", code)) return code;
    if (lpReserved != nullptr || (lpClass != nullptr && lpcchClass == nullptr)) return ERROR_INVALID_PARAMETER;
    Target target;
    if ((code = Resolve(r, hKey, target)) != ERROR_SUCCESS) return code;
    if ((code = Check(target, KEY_QUERY_VALUE, false)) != ERROR_SUCCESS) return code;
    const Key& key = *target.key;
    if (lpClass != nullptr) {
        if (key.keyClass.size() + 1 > *lpcchClass) {
            *lpcchClass = static_cast<DWORD>(key.keyClass.size());
            return ERROR_MORE_DATA;
        }
        CopyName(key.keyClass, lpClass, lpcchClass);
    } else if (lpcchClass != nullptr) {
        *lpcchClass = static_cast<DWORD>(key.keyClass.size());
    }
    // The maxima take a walk over the key's entries: only when asked, so that
    // a count query stays cheap in a loop over a large key.
    DWORD maxSubKey = 0, maxClass = 0, maxValueName = 0, maxValue = 0;
    if (lpcbMaxSubKeyLen != nullptr || lpcbMaxClassLen != nullptr) {
        for (const auto& [folded, child] : key.subkeys) {
            maxSubKey = std::max(maxSubKey, static_cast<DWORD>(child->name.size()));
            maxClass = std::max(maxClass, static_cast<DWORD>(child->keyClass.size()));
        }
    }
    if (lpcbMaxValueNameLen != nullptr || lpcbMaxValueLen != nullptr) {
        for (const auto& [folded, value] : key.values) {
            maxValueName = std::max(maxValueName, static_cast<DWORD>(value.name.size()));
            maxValue = std::max(maxValue, static_cast<DWORD>(value.data.size()));
        }
    }
    if (lpcSubKeys != nullptr) *lpcSubKeys = static_cast<DWORD>(key.subkeys.size());
    if (lpcbMaxSubKeyLen != nullptr) *lpcbMaxSubKeyLen = maxSubKey;
    if (lpcbMaxClassLen != nullptr) *lpcbMaxClassLen = maxClass;
    if (lpcValues != nullptr) *lpcValues = static_cast<DWORD>(key.values.size());
    if (lpcbMaxValueNameLen != nullptr) *lpcbMaxValueNameLen = maxValueName;
    if (lpcbMaxValueLen != nullptr) *lpcbMaxValueLen = maxValue;
    if (lpcbSecurityDescriptor != nullptr) *lpcbSecurityDescriptor = 0;  // no security descriptors here
    FillTime(lpftLastWriteTime, key.lastWrite);
    return ERROR_SUCCESS;
}

// ---- test control ------------------------------------------------------------

QV_PLATFORM_EXPORT void QvTestResetRegistry(void) {
    Registry& r = State();
    std::lock_guard<std::mutex> hold(r.lock);
    ReplaceTree(r, DefaultTree());
    r.fault = Fault{};
}

QV_PLATFORM_EXPORT LONG QvTestFlushRegistry(void) {
    Registry& r = State();
    std::lock_guard<std::mutex> hold(r.lock);
    return SaveLocked(r);
}

QV_PLATFORM_EXPORT void QvTestFailRegistryCall(ULONG n, const char* functionName, LONG code) {
    Registry& r = State();
    std::lock_guard<std::mutex> hold(r.lock);
    r.fault = Fault{n, functionName == nullptr ? std::string() : std::string(functionName), code};
}

QV_PLATFORM_EXPORT ULONG QvTestRegistryCalls(void) {
    Registry& r = State();
    std::lock_guard<std::mutex> hold(r.lock);
    return r.calls;
}

QV_PLATFORM_EXPORT LONG QvTestOpenRegistryHandles(void) {
    Registry& r = State();
    std::lock_guard<std::mutex> hold(r.lock);
    return static_cast<LONG>(r.handles.size());
}

QV_PLATFORM_EXPORT LONG QvTestParseRegText(const BYTE* bytes, DWORD size, BYTE* out, DWORD* outSize) {
    if (outSize == nullptr || (bytes == nullptr && size != 0)) return ERROR_INVALID_PARAMETER;
    Tree scratch;
    std::string error;
    const std::string text = size == 0 ? std::string() : std::string(reinterpret_cast<const char*>(bytes), size);
    if (!ParseFile(text, scratch, error)) return ERROR_BADDB;
    const std::string written = FormatFile(scratch);
    if (out == nullptr || written.size() > *outSize) {
        *outSize = static_cast<DWORD>(written.size());
        return ERROR_MORE_DATA;
    }
    std::memcpy(out, written.data(), written.size());
    *outSize = static_cast<DWORD>(written.size());
    return ERROR_SUCCESS;
}

QV_PLATFORM_EXPORT LONG QvTestExportRegistry(HKEY root, LPCWSTR subKey, WCHAR* buffer, DWORD* chars) {
    if (chars == nullptr) return ERROR_INVALID_PARAMETER;
    Registry& r = State();
    std::lock_guard<std::mutex> hold(r.lock);
    static const struct {
        HKEY key;
        const char16_t* name;
    } kRoots[] = {{HKEY_CLASSES_ROOT, u"HKEY_CLASSES_ROOT"},
                  {HKEY_CURRENT_USER, u"HKEY_CURRENT_USER"},
                  {HKEY_LOCAL_MACHINE, u"HKEY_LOCAL_MACHINE"},
                  {HKEY_USERS, u"HKEY_USERS"},
                  {HKEY_PERFORMANCE_DATA, u"HKEY_PERFORMANCE_DATA"},
                  {HKEY_CURRENT_CONFIG, u"HKEY_CURRENT_CONFIG"},
                  {HKEY_DYN_DATA, u"HKEY_DYN_DATA"}};
    const char16_t* rootName = nullptr;
    for (const auto& entry : kRoots)
        if (entry.key == root) rootName = entry.name;
    if (rootName == nullptr) return ERROR_INVALID_HANDLE;
    Target base;
    LONG code = Resolve(r, root, base);
    if (code != ERROR_SUCCESS) return code;
    std::vector<std::u16string_view> parts;
    if ((code = SplitPath(subKey, parts)) != ERROR_SUCCESS) return code;
    Key* key = base.key.get();
    std::u16string path = rootName;
    for (auto part : parts) {
        key = FindSubkey(*key, part);
        if (key == nullptr) return ERROR_FILE_NOT_FOUND;
        path += u'\\';
        path += key->name;
    }
    std::u16string text;
    FormatSubtree(*key, path, TextForm::Export, text);
    if (buffer == nullptr || text.size() + 1 > *chars) {
        *chars = static_cast<DWORD>(text.size() + 1);
        return ERROR_MORE_DATA;
    }
    std::memcpy(buffer, text.data(), text.size() * sizeof(WCHAR));
    buffer[text.size()] = 0;
    *chars = static_cast<DWORD>(text.size());
    return ERROR_SUCCESS;
}

QV_PLATFORM_EXPORT void QvTestUseRegistryCopy(void) {
    Registry& r = State();
    std::lock_guard<std::mutex> hold(r.lock);
    r.rootDirectory.clear();  // nothing is saved from now on
}

QV_PLATFORM_EXPORT LONG QvTestImportRegistry(const void* bytes, size_t size, char* error, DWORD errorSize) {
    if (bytes == nullptr && size != 0) return ERROR_INVALID_PARAMETER;
    if (error != nullptr && errorSize > 0) error[0] = 0;
    const std::string file(static_cast<const char*>(bytes), size);
    Registry& r = State();
    std::lock_guard<std::mutex> hold(r.lock);
    // A trial on a copy first, so that a file with a fault changes nothing.
    Tree trial = CopyTree(r.tree);
    std::string fault;
    if (!ApplyFile(file, trial, qvp::IsElevated(), fault)) {
        if (error != nullptr && errorSize > 0) {
            const size_t n = std::min<size_t>(fault.size(), errorSize - 1);
            std::memcpy(error, fault.data(), n);
            error[n] = 0;
        }
        return fault.find("access denied") != std::string::npos ? ERROR_ACCESS_DENIED : ERROR_INVALID_DATA;
    }
    // Applied in place, so that open handles stay on their keys.
    ApplyFile(file, r.tree, true, fault);
    return ERROR_SUCCESS;
}

QV_PLATFORM_EXPORT LONG QvTestRegistryChanges(const void* before, size_t size, WCHAR* buffer, DWORD* chars) {
    if (chars == nullptr || (before == nullptr && size != 0)) return ERROR_INVALID_PARAMETER;
    Tree old;
    std::string fault;
    if (!ParseFile(std::string(static_cast<const char*>(before), size), old, fault)) return ERROR_INVALID_DATA;
    Registry& r = State();
    std::lock_guard<std::mutex> hold(r.lock);
    std::u16string text;
    FormatChanges(old, r.tree, text);
    if (buffer == nullptr || text.size() + 1 > *chars) {
        *chars = static_cast<DWORD>(text.size() + 1);
        return ERROR_MORE_DATA;
    }
    std::memcpy(buffer, text.data(), text.size() * sizeof(WCHAR));
    buffer[text.size()] = 0;
    *chars = static_cast<DWORD>(text.size());
    return ERROR_SUCCESS;
}
