// The registry calls of the stand-in, each one transaction on the store.
//
// Behaviour worth knowing (as Windows, unless said):
// - Names compare as Windows compares them (see names.h) and keep the case
//   they were created with. A key name has at most 255 characters
//   (ERROR_INVALID_PARAMETER beyond), a value name at most 16383. A subkey
//   path may end in one backslash; a leading backslash or an empty name
//   inside answers ERROR_BAD_PATHNAME. Unlike Windows, a new key's name may
//   not hold a line break (ERROR_INVALID_PARAMETER): the .reg text that
//   export and import use has no way to write one in a key path.
// - A key path is at most 512 levels below its hive's root
//   (HKEY_CLASSES_ROOT\X is HKEY_LOCAL_MACHINE\Software\Classes\X: three),
//   and one create adds at most 32 levels; beyond either the create answers
//   ERROR_INVALID_PARAMETER and creates nothing.
// - RegOpenKeyExW of a predefined key with a NULL or empty subkey answers
//   that predefined key itself; of any other key, a new handle to it.
// - A failed open or create leaves *phkResult null.
// - Handles carry their access: each call needs the documented right
//   (query/enumerate values: KEY_QUERY_VALUE, set/delete values:
//   KEY_SET_VALUE, enumerate subkeys: KEY_ENUMERATE_SUB_KEYS, creating a
//   subkey: KEY_CREATE_SUB_KEY on the parent). RegOpenKeyExW and
//   RegDeleteKeyW need no right on the parent handle.
// - Machine-wide keys (HKEY_LOCAL_MACHINE and its views, HKEY_USERS) are
//   written, and opened with a write right, only by an elevated process;
//   HKEY_CURRENT_USER always.
// - A handle names its key, not a copy: a key deleted (by this process or
//   another one on the root) makes the handle answer ERROR_KEY_DELETED;
//   closing it works.
// - Subkeys and values enumerate in case-insensitive name order, the
//   default value first (Windows keeps no order that callers may rely on).
// - Volatile keys are seen by every process and go when the machine
//   restarts.
// - The store's own failures: ERROR_REGISTRY_IO_FAILED (full disk, I/O
//   error, read-only file), ERROR_REGISTRY_CORRUPT, ERROR_BUSY (still busy
//   in another process at the end of the wait bound); the registry stays as
//   it was before the call.
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/internal/root.h"
#include "platform/internal/strings.h"
#include "platform/registry/call_frame.h"
#include "platform/registry/names.h"
#include "platform/registry/reg_tree.h"
#include "platform/registry/store.h"
#include "platform/registry/transfer.h"
#include "platform/test_control.h"

namespace {

using namespace qvp::registry;

constexpr size_t kMaxLevelsPerCreate = 32;
constexpr REGSAM kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC | WRITE_OWNER;
constexpr uintptr_t kFirstHandle = 0x1000;

struct Handle {
    KeyId id = 0;
    REGSAM access = 0;
    unsigned epoch = 0;
    int depth = 0;  // from the path it was opened by: the row's own column is not trusted
};

struct Fault {
    ULONG countdown = 0;
    std::string function;  // empty: any registry call
    LONG code = ERROR_SUCCESS;
};

// What lives in this process only: its handles, the pending fault, the count.
struct Session {
    std::unordered_map<uintptr_t, Handle> handles;
    uintptr_t nextHandle = kFirstHandle;
    Fault fault;
    ULONG calls = 0;
};

Session& Calls() {
    static Session* session = new Session;  // used under the store's lock
    return *session;
}

// Counts the call and answers the injected fault if this is the one.
bool Faulted(const char* function, LONG& code) {
    Session& s = Calls();
    ++s.calls;
    Fault& f = s.fault;
    if (f.countdown == 0) return false;
    if (!f.function.empty() && f.function != function) return false;
    if (--f.countdown != 0) return false;
    code = f.code;
    return true;
}

bool IsPredefined(HKEY h) {
    return FindPredefined(h) != nullptr;
}

struct Target {
    KeyRecord key;
    REGSAM access = 0;
    LONG state = ERROR_SUCCESS;  // ERROR_KEY_DELETED for a handle whose key is gone
};

// key becomes the key that names lead to below it.
template <typename Names>
LONG Descend(CStore& store, KeyRecord& key, const Names& names) {
    for (const auto& name : names) {
        KeyRecord child;
        const LONG code = store.FindChild(key, name, child);
        if (code != ERROR_SUCCESS) return code;
        key = std::move(child);
    }
    return ERROR_SUCCESS;
}

// A predefined key's stored root, or the key of that root it is a view of.
LONG ResolvePredefined(CStore& store, const PredefinedKey& predefined, KeyRecord& key) {
    const LONG code = store.Root(predefined.root, key);
    return code != ERROR_SUCCESS ? code : Descend(store, key, predefined.below);
}

LONG Resolve(CStore& store, HKEY h, Target& target) {
    if (const PredefinedKey* predefined = FindPredefined(h)) {
        target.access = KEY_ALL_ACCESS;
        return ResolvePredefined(store, *predefined, target.key);
    }
    Session& s = Calls();
    auto it = s.handles.find(reinterpret_cast<uintptr_t>(h));
    if (it == s.handles.end()) return ERROR_INVALID_HANDLE;
    target.access = it->second.access;
    if (it->second.epoch != store.Epoch()) {
        target.state = ERROR_KEY_DELETED;
        return ERROR_SUCCESS;
    }
    const LONG code = store.LoadKey(it->second.id, target.key);
    if (code == ERROR_KEY_DELETED) {
        target.state = code;
        return ERROR_SUCCESS;
    }
    target.key.depth = it->second.depth;
    return code;
}

bool MayWrite(const KeyRecord& key) {
    return key.hive == Hive::User || (key.hive == Hive::Machine && qvp::IsElevated());
}

// The handle's rights, then the key's state, then who may write.
LONG Check(const Target& target, REGSAM needed, bool writes) {
    if ((target.access & needed) != needed) return ERROR_ACCESS_DENIED;
    if (target.state != ERROR_SUCCESS) return target.state;
    if (writes && !MayWrite(target.key)) return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

REGSAM SpecificRights(REGSAM sam, const KeyRecord& key) {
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

HKEY NewHandle(CStore& store, const KeyRecord& key, REGSAM access) {
    Session& s = Calls();
    const uintptr_t value = s.nextHandle;
    s.nextHandle += 4;
    s.handles.emplace(value, Handle{key.id, access, store.Epoch(), key.depth});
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

// The type and data of a value as RegQueryValueExW and RegEnumValueW hand
// them out: a size query without a buffer, ERROR_MORE_DATA with the size
// needed when the buffer is short.
LONG CopyValueData(const ValueRecord& value, LPDWORD type, LPBYTE data, LPDWORD size) {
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

// ---- the frame of a call ----------------------------------------------------

enum class Mode { Reads, Writes };

// Every Reg* call: counted, and an injected fault answers before anything
// else is looked at; then arguments that are not valid answer
// ERROR_INVALID_PARAMETER; then body(store), with the store held.
template <typename Body>
LONG CountedCall(const char* function, bool argumentsValid, Body&& body) {
    return WithStore([&](CStore& store) -> LONG {
        LONG code;
        if (Faulted(function, code)) return code;
        if (!argumentsValid) return ERROR_INVALID_PARAMETER;
        return body(store);
    });
}

// A call on a key handle: the above, then one transaction in which hKey is
// resolved (an unknown handle answers ERROR_INVALID_HANDLE), then
// body(store, target, transaction). The body commits what it keeps.
template <typename Body>
LONG KeyCall(const char* function, bool argumentsValid, Mode mode, HKEY hKey, Body&& body) {
    return CountedCall(function, argumentsValid, [&](CStore& store) {
        return InTransaction(store, mode == Mode::Writes, [&](CStore&, CCallTransaction& transaction) -> LONG {
            Target target;
            const LONG code = Resolve(store, hKey, target);
            return code != ERROR_SUCCESS ? code : body(store, target, transaction);
        });
    });
}

// A call on a subkey path below a handle: KeyCall, then the handle's key must
// still be there and the path splits into names; then
// body(store, base, parts, transaction).
template <typename Body>
LONG PathCall(const char* function, bool argumentsValid, Mode mode, HKEY hKey, LPCWSTR subKey, Body&& body) {
    return KeyCall(function, argumentsValid, mode, hKey,
                   [&](CStore& store, Target& base, CCallTransaction& transaction) -> LONG {
                       if (base.state != ERROR_SUCCESS) return base.state;
                       std::vector<std::u16string_view> parts;
                       const LONG code = SplitPath(subKey, parts);
                       return code != ERROR_SUCCESS ? code : body(store, base, parts, transaction);
                   });
}

// A call that reads what the handle's key holds: KeyCall, then the handle
// needs the rights `needed` and its key must still be there; then
// body(store, key).
template <typename Body>
LONG ReadCall(const char* function, bool argumentsValid, HKEY hKey, REGSAM needed, Body&& body) {
    return KeyCall(function, argumentsValid, Mode::Reads, hKey,
                   [&](CStore& store, Target& target, CCallTransaction&) -> LONG {
                       const LONG code = Check(target, needed, false);
                       return code != ERROR_SUCCESS ? code : body(store, target.key);
                   });
}

}  // namespace

std::unique_lock<std::mutex> qvp::registry::EnterStore(CStore& store) {
    qvp::UseRoot();
    return store.Lock();
}

DWORD qvp::RegistryAttachRoot(const std::string& rootDirectory, bool make) {
    CStore& store = CStore::Get();
    auto hold = store.Lock();
    return store.AttachRoot(rootDirectory, make);
}

// ---- the calls ---------------------------------------------------------------

WINADVAPI LSTATUS APIENTRY RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD /*ulOptions*/, REGSAM samDesired,
                                         PHKEY phkResult) {
    if (phkResult != nullptr) *phkResult = nullptr;
    return PathCall("RegOpenKeyExW", phkResult != nullptr, Mode::Reads, hKey, lpSubKey,
                    [&](CStore& store, Target& base, const std::vector<std::u16string_view>& parts,
                        CCallTransaction& transaction) -> LONG {
                        KeyRecord key = std::move(base.key);
                        LONG code = Descend(store, key, parts);
                        if (code != ERROR_SUCCESS) return code;
                        const REGSAM access = SpecificRights(samDesired, key);
                        if ((access & kWriteRights) != 0 && !MayWrite(key)) return ERROR_ACCESS_DENIED;
                        if ((code = transaction.Commit()) != ERROR_SUCCESS) return code;
                        // The predefined key itself, as Microsoft's reference says, not a new handle.
                        *phkResult = IsPredefined(hKey) && parts.empty() ? hKey : NewHandle(store, key, access);
                        return ERROR_SUCCESS;
                    });
}

WINADVAPI LSTATUS APIENTRY RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD /*Reserved*/, LPWSTR lpClass,
                                           DWORD dwOptions, REGSAM samDesired,
                                           const LPSECURITY_ATTRIBUTES /*lpSecurityAttributes*/, PHKEY phkResult,
                                           LPDWORD lpdwDisposition) {
    if (phkResult != nullptr) *phkResult = nullptr;
    // Links are not modelled; a backup-restore open needs privileges we don't grant.
    const bool valid =
        phkResult != nullptr && lpSubKey != nullptr && (dwOptions & ~static_cast<DWORD>(REG_OPTION_VOLATILE)) == 0;
    return PathCall("RegCreateKeyExW", valid, Mode::Writes, hKey, lpSubKey,
                    [&](CStore& store, Target& base, const std::vector<std::u16string_view>& parts,
                        CCallTransaction& transaction) -> LONG {
                        LONG code;
                        KeyRecord key = std::move(base.key);
                        size_t found = 0;
                        for (; found < parts.size(); ++found) {
                            KeyRecord child;
                            code = store.FindChild(key, parts[found], child);
                            if (code == ERROR_FILE_NOT_FOUND) break;
                            if (code != ERROR_SUCCESS) return code;
                            key = std::move(child);
                        }
                        const size_t adds = parts.size() - found;
                        if (adds > kMaxLevelsPerCreate || key.depth + adds > kMaxDepth) return ERROR_INVALID_PARAMETER;
                        const REGSAM access = SpecificRights(samDesired, key);
                        if ((access & kWriteRights) != 0 && !MayWrite(key)) return ERROR_ACCESS_DENIED;
                        const bool creates = adds != 0;
                        for (size_t i = found; i < parts.size(); ++i)
                            if (parts[i].find_first_of(u"\r\n") != std::u16string_view::npos)
                                return ERROR_INVALID_PARAMETER;
                        if (creates) {
                            // Rights on the handle count only for a key made directly below it.
                            if (found == 0 && (base.access & KEY_CREATE_SUB_KEY) == 0) return ERROR_ACCESS_DENIED;
                            if (!MayWrite(key)) return ERROR_ACCESS_DENIED;
                            const bool isVolatile = (dwOptions & REG_OPTION_VOLATILE) != 0;
                            if (key.isVolatile && !isVolatile) return ERROR_CHILD_MUST_BE_VOLATILE;
                            for (; found < parts.size(); ++found) {
                                KeyRecord child;
                                if ((code = store.AddChild(key, parts[found], isVolatile, child)) != ERROR_SUCCESS)
                                    return code;
                                key = std::move(child);
                            }
                            if (lpClass != nullptr &&
                                (code = store.SetClass(key, std::u16string_view(lpClass, qvp::Utf16Length(lpClass)))) !=
                                    ERROR_SUCCESS)
                                return code;
                        }
                        if ((code = transaction.Commit()) != ERROR_SUCCESS) return code;
                        if (lpdwDisposition != nullptr)
                            *lpdwDisposition = creates ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
                        *phkResult = NewHandle(store, key, access);
                        return ERROR_SUCCESS;
                    });
}

WINADVAPI LSTATUS APIENTRY RegCloseKey(HKEY hKey) {
    return CountedCall("RegCloseKey", true, [&](CStore&) -> LONG {
        if (IsPredefined(hKey)) return ERROR_SUCCESS;
        return Calls().handles.erase(reinterpret_cast<uintptr_t>(hKey)) != 0 ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
    });
}

WINADVAPI LSTATUS APIENTRY RegFlushKey(HKEY hKey) {
    return KeyCall("RegFlushKey", true, Mode::Reads, hKey,
                   [&](CStore& store, Target& target, CCallTransaction& transaction) -> LONG {
                       if (target.state != ERROR_SUCCESS) return target.state;
                       transaction.End();
                       return store.Flush();
                   });
}

WINADVAPI LSTATUS APIENTRY RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD /*Reserved*/, DWORD dwType,
                                          const BYTE* lpData, DWORD cbData) {
    return KeyCall("RegSetValueExW", true, Mode::Writes, hKey,
                   [&](CStore& store, Target& target, CCallTransaction& transaction) -> LONG {
                       std::u16string_view name;
                       LONG code = ValueName(lpValueName, name);
                       if (code != ERROR_SUCCESS) return code;
                       if (lpData == nullptr && cbData != 0) return ERROR_NOACCESS;
                       if ((code = Check(target, KEY_SET_VALUE, true)) != ERROR_SUCCESS) return code;
                       if ((code = store.SetValue(target.key, name, dwType, lpData, cbData)) != ERROR_SUCCESS)
                           return code;
                       return transaction.Commit();
                   });
}

WINADVAPI LSTATUS APIENTRY RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                                            LPBYTE lpData, LPDWORD lpcbData) {
    const bool valid = lpReserved == nullptr && (lpData == nullptr || lpcbData != nullptr);
    return KeyCall("RegQueryValueExW", valid, Mode::Reads, hKey,
                   [&](CStore& store, Target& target, CCallTransaction&) -> LONG {
                       std::u16string_view name;
                       LONG code = ValueName(lpValueName, name);
                       if (code != ERROR_SUCCESS) return code;
                       if ((code = Check(target, KEY_QUERY_VALUE, false)) != ERROR_SUCCESS) return code;
                       ValueRecord value;
                       if ((code = store.FindValue(target.key, name, value)) != ERROR_SUCCESS) return code;
                       return CopyValueData(value, lpType, lpData, lpcbData);
                   });
}

WINADVAPI LSTATUS APIENTRY RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
    return KeyCall("RegDeleteValueW", true, Mode::Writes, hKey,
                   [&](CStore& store, Target& target, CCallTransaction& transaction) -> LONG {
                       std::u16string_view name;
                       LONG code = ValueName(lpValueName, name);
                       if (code != ERROR_SUCCESS) return code;
                       if ((code = Check(target, KEY_SET_VALUE, true)) != ERROR_SUCCESS) return code;
                       if ((code = store.DeleteValue(target.key, name)) != ERROR_SUCCESS) return code;
                       return transaction.Commit();
                   });
}

WINADVAPI LSTATUS APIENTRY RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
    return PathCall("RegDeleteKeyW", lpSubKey != nullptr, Mode::Writes, hKey, lpSubKey,
                    [&](CStore& store, Target& base, const std::vector<std::u16string_view>& parts,
                        CCallTransaction& transaction) -> LONG {
                        if (parts.empty() && IsPredefined(hKey)) return ERROR_ACCESS_DENIED;
                        KeyRecord key = std::move(base.key);
                        LONG code = Descend(store, key, parts);
                        if (code != ERROR_SUCCESS) return code;
                        // A root (or a view of one, through ""), or the top key of a hive, is
                        // not deleted; nor a key that still has subkeys.
                        bool hasChildren = false;
                        if ((code = store.HasChildren(key, hasChildren)) != ERROR_SUCCESS) return code;
                        if (key.parent == 0 || IsHiveTop(key) || hasChildren || !MayWrite(key))
                            return ERROR_ACCESS_DENIED;
                        if ((code = store.DeleteLeaf(key)) != ERROR_SUCCESS) return code;
                        return transaction.Commit();
                    });
}

// With a subkey, that key and everything below it; without one, hKey's
// subkeys and values, hKey itself staying. The handle needs the rights
// Windows documents for it, whichever form is used.
WINADVAPI LSTATUS APIENTRY RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
    return KeyCall("RegDeleteTreeW", true, Mode::Writes, hKey,
                   [&](CStore& store, Target& base, CCallTransaction& transaction) -> LONG {
                       LONG code = Check(base, DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE, false);
                       if (code != ERROR_SUCCESS) return code;
                       std::vector<std::u16string_view> parts;
                       if (lpSubKey != nullptr && (code = SplitPath(lpSubKey, parts)) != ERROR_SUCCESS) return code;
                       if (lpSubKey != nullptr && parts.empty() && IsPredefined(hKey)) return ERROR_ACCESS_DENIED;
                       KeyRecord key = std::move(base.key);
                       if ((code = Descend(store, key, parts)) != ERROR_SUCCESS) return code;
                       if (!MayWrite(key)) return ERROR_ACCESS_DENIED;
                       if (lpSubKey != nullptr) {
                           // As RegDeleteKeyW: a root or a hive's top key stays.
                           if (key.parent == 0 || IsHiveTop(key)) return ERROR_ACCESS_DENIED;
                           if ((code = store.DeleteTree(key)) != ERROR_SUCCESS) return code;
                           return transaction.Commit();
                       }
                       for (;;) {
                           KeyRecord child;
                           code = store.ChildAt(key, 0, child);
                           if (code == ERROR_NO_MORE_ITEMS) break;
                           if (code != ERROR_SUCCESS) return code;
                           if (IsHiveTop(child)) return ERROR_ACCESS_DENIED;
                           if ((code = store.DeleteTree(child)) != ERROR_SUCCESS) return code;
                       }
                       for (;;) {
                           ValueRecord value;
                           code = store.ValueAt(key, 0, value);
                           if (code == ERROR_NO_MORE_ITEMS) break;
                           if (code != ERROR_SUCCESS) return code;
                           if ((code = store.DeleteValue(key, value.name)) != ERROR_SUCCESS) return code;
                       }
                       return transaction.Commit();
                   });
}

WINADVAPI LSTATUS APIENTRY RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                                         LPWSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
    const bool valid = lpName != nullptr && lpcchName != nullptr && lpReserved == nullptr &&
                       (lpClass == nullptr || lpcchClass != nullptr);
    return ReadCall("RegEnumKeyExW", valid, hKey, KEY_ENUMERATE_SUB_KEYS,
                    [&](CStore& store, const KeyRecord& key) -> LONG {
                        KeyRecord child;
                        const LONG code = store.ChildAt(key, dwIndex, child);
                        if (code != ERROR_SUCCESS) return code;
                        if (child.name.size() + 1 > *lpcchName) return ERROR_MORE_DATA;
                        if (lpClass != nullptr && child.keyClass.size() + 1 > *lpcchClass) return ERROR_MORE_DATA;
                        CopyName(child.name, lpName, lpcchName);
                        if (lpClass != nullptr) CopyName(child.keyClass, lpClass, lpcchClass);
                        FillTime(lpftLastWriteTime, child.lastWrite);
                        return ERROR_SUCCESS;
                    });
}

WINADVAPI LSTATUS APIENTRY RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                                         LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    const bool valid = lpValueName != nullptr && lpcchValueName != nullptr && lpReserved == nullptr &&
                       (lpData == nullptr || lpcbData != nullptr);
    return ReadCall("RegEnumValueW", valid, hKey, KEY_QUERY_VALUE, [&](CStore& store, const KeyRecord& key) -> LONG {
        ValueRecord value;
        LONG code = store.ValueAt(key, dwIndex, value);
        if (code != ERROR_SUCCESS) return code;
        if ((code = CopyName(value.name, lpValueName, lpcchValueName)) != ERROR_SUCCESS) return code;
        return CopyValueData(value, lpType, lpData, lpcbData);
    });
}

WINADVAPI LSTATUS APIENTRY RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                                            LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                                            LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                                            LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime) {
    const bool valid = lpReserved == nullptr && (lpClass == nullptr || lpcchClass != nullptr);
    return ReadCall("RegQueryInfoKeyW", valid, hKey, KEY_QUERY_VALUE, [&](CStore& store, const KeyRecord& key) -> LONG {
        LONG code;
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
        DWORD maxima[4];
        if ((code = store.Maxima(key, lpcbMaxSubKeyLen != nullptr || lpcbMaxClassLen != nullptr,
                                 lpcbMaxValueNameLen != nullptr || lpcbMaxValueLen != nullptr, maxima)) !=
            ERROR_SUCCESS)
            return code;
        DWORD subkeys = 0, values = 0;
        if (lpcSubKeys != nullptr && (code = store.Count(key, false, subkeys)) != ERROR_SUCCESS) return code;
        if (lpcValues != nullptr && (code = store.Count(key, true, values)) != ERROR_SUCCESS) return code;
        if (lpcSubKeys != nullptr) *lpcSubKeys = subkeys;
        if (lpcbMaxSubKeyLen != nullptr) *lpcbMaxSubKeyLen = maxima[0];
        if (lpcbMaxClassLen != nullptr) *lpcbMaxClassLen = maxima[1];
        if (lpcValues != nullptr) *lpcValues = values;
        if (lpcbMaxValueNameLen != nullptr) *lpcbMaxValueNameLen = maxima[2];
        if (lpcbMaxValueLen != nullptr) *lpcbMaxValueLen = maxima[3];
        if (lpcbSecurityDescriptor != nullptr) *lpcbSecurityDescriptor = 0;  // no security descriptors here
        FillTime(lpftLastWriteTime, key.lastWrite);
        return ERROR_SUCCESS;
    });
}

// ---- test control ------------------------------------------------------------

QV_PLATFORM_EXPORT void QvTestResetRegistry(void) {
    WithStore([](CStore& store) {
        Calls().fault = Fault{};
        return InTransaction(store, true, [](CStore& store, CCallTransaction& transaction) -> LONG {
            const LONG code = store.ResetContents();
            return code != ERROR_SUCCESS ? code : transaction.Commit();
        });
    });
}

QV_PLATFORM_EXPORT LONG QvTestFlushRegistry(void) {
    return WithStore([](CStore& store) -> LONG {
        const LONG code = store.Ready();
        return code != ERROR_SUCCESS ? code : store.Flush();
    });
}

QV_PLATFORM_EXPORT void QvTestFailRegistryCall(ULONG n, const char* functionName, LONG code) {
    WithStore([&](CStore&) {
        Calls().fault = Fault{n, functionName == nullptr ? std::string() : std::string(functionName), code};
    });
}

QV_PLATFORM_EXPORT ULONG QvTestRegistryCalls(void) {
    return WithStore([](CStore&) { return Calls().calls; });
}

QV_PLATFORM_EXPORT LONG QvTestOpenRegistryHandles(void) {
    return WithStore([](CStore&) { return static_cast<LONG>(Calls().handles.size()); });
}

namespace qvp::registry {

LONG CheckExported(const KeyRecord& key) {
    const char* fault = nullptr;
    if (!IsKeyName(key.name))
        fault = "has a name no key can have (empty, too long, a backslash or a line break)";
    else if (key.depth > static_cast<int>(kMaxDepth))
        fault = "lies deeper than 512 levels";
    if (fault == nullptr) return ERROR_SUCCESS;
    std::fprintf(stderr, "quvaro platform: the registry is damaged: key %lld %s\n", static_cast<long long>(key.id),
                 fault);
    return ERROR_REGISTRY_CORRUPT;
}

namespace {

// The subtree as .reg text, parent before child, siblings in name order;
// iterative, so that a deep tree needs no deep stack, and each key at most
// once, so that a cycle ends it.
LONG AppendSubtree(CStore& store, const KeyRecord& top, std::u16string topPath, TextForm form, std::u16string& out) {
    struct Pending {
        KeyRecord key;
        std::u16string path;
    };
    std::vector<Pending> stack;
    stack.push_back(Pending{top, std::move(topPath)});
    std::unordered_set<KeyId> visited;
    std::vector<KeyRecord> children;
    std::vector<ValueRecord> values;
    while (!stack.empty()) {
        Pending item = std::move(stack.back());
        stack.pop_back();
        // Never so in a sound tree; a cycle in a damaged one.
        if (!visited.insert(item.key.id).second) return ERROR_REGISTRY_CORRUPT;
        // Volatile keys are left out of a file, as regedit leaves them.
        if (form == TextForm::File && item.key.isVolatile) continue;
        AppendRegSection(out, item.path, form);
        LONG code = store.Values(item.key, values);
        if (code != ERROR_SUCCESS) return code;
        for (const ValueRecord& value : values)
            AppendRegValue(out, value.name, value.type, value.data.data(), value.data.size(), form);
        AppendRegKeyEnd(out, form);
        if ((code = store.Children(item.key, children)) != ERROR_SUCCESS) return code;
        for (size_t i = children.size(); i-- > 0;) {
            if ((code = CheckExported(children[i])) != ERROR_SUCCESS) return code;
            std::u16string path = item.path + u'\\' + children[i].name;
            stack.push_back(Pending{std::move(children[i]), std::move(path)});
        }
    }
    return ERROR_SUCCESS;
}

}  // namespace

LONG ExportText(HKEY root, LPCWSTR subKey, TextForm form, std::u16string& text) {
    text.clear();
    const PredefinedKey* predefined = FindPredefined(root);
    if (predefined == nullptr) return ERROR_INVALID_HANDLE;
    return InStoreTransaction(false, [&](CStore& store, CCallTransaction&) -> LONG {
        KeyRecord key;
        LONG code = ResolvePredefined(store, *predefined, key);
        if (code != ERROR_SUCCESS) return code;
        std::vector<std::u16string_view> parts;
        if ((code = SplitPath(subKey, parts)) != ERROR_SUCCESS) return code;
        std::u16string path(predefined->name);
        for (auto part : parts) {
            KeyRecord child;
            if ((code = store.FindChild(key, part, child)) != ERROR_SUCCESS) return code;
            if ((code = CheckExported(child)) != ERROR_SUCCESS) return code;
            key = std::move(child);
            path += u'\\';
            path += key.name;
        }
        if (form == TextForm::File) AppendRegHeader(text);
        return AppendSubtree(store, key, std::move(path), form, text);
    });
}

LONG ImportText(std::string_view bytes, std::string& message) {
    message.clear();
    std::vector<RegTextEntry> entries;
    RegTextError error;
    if (!ParseRegText(bytes, entries, error)) {
        message = (error.line != 0 ? "line " + std::to_string(error.line) + ": " : std::string()) + error.reason;
        return ERROR_INVALID_DATA;
    }
    const LONG code = InStoreTransaction(true, [&](CStore& store, CCallTransaction& transaction) -> LONG {
        const LONG imported = store.Import(entries, true, nullptr, message);
        return imported != ERROR_SUCCESS ? imported : transaction.Commit();
    });
    if (code != ERROR_SUCCESS && message.empty())
        message = "the registry cannot be written (error " + std::to_string(code) + ")";
    return code;
}

}  // namespace qvp::registry

namespace {

LONG CopyOutText(const std::u16string& text, WCHAR* buffer, DWORD* chars) {
    if (buffer == nullptr || text.size() + 1 > *chars) {
        *chars = static_cast<DWORD>(text.size() + 1);
        return ERROR_MORE_DATA;
    }
    std::memcpy(buffer, text.data(), text.size() * sizeof(WCHAR));
    buffer[text.size()] = 0;
    *chars = static_cast<DWORD>(text.size());
    return ERROR_SUCCESS;
}

// A message cut to size bytes with its terminator; nothing without a buffer.
void CopyOutMessage(const std::string& text, char* buffer, DWORD size) {
    if (buffer == nullptr || size == 0) return;
    const size_t n = std::min<size_t>(text.size(), size - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = 0;
}

}  // namespace

QV_PLATFORM_EXPORT LONG QvTestExportRegistry(HKEY root, LPCWSTR subKey, WCHAR* buffer, DWORD* chars) {
    if (chars == nullptr) return ERROR_INVALID_PARAMETER;
    std::u16string text;
    const LONG code = qvp::registry::ExportText(root, subKey, TextForm::Export, text);
    return code != ERROR_SUCCESS ? code : CopyOutText(text, buffer, chars);
}

QV_PLATFORM_EXPORT LONG QvTestReplaceRegistryFile(const void* bytes, size_t size) {
    if (bytes == nullptr && size != 0) return ERROR_INVALID_PARAMETER;
    const std::string root = qvp::RootDirectory();
    if (root.empty()) return ERROR_INVALID_FUNCTION;
    return WithStore([&](CStore& store) -> LONG {
        store.Close();
        const std::string path = root + "/registry.db";
        for (const char* suffix : {"-wal", "-shm"}) std::remove((path + suffix).c_str());
        std::FILE* file = std::fopen(path.c_str(), "wb");
        if (file == nullptr) return ERROR_REGISTRY_IO_FAILED;
        const bool written = size == 0 || std::fwrite(bytes, 1, size, file) == size;
        if (std::fclose(file) != 0 || !written) return ERROR_REGISTRY_IO_FAILED;
        store.AttachRoot(root, false);
        return store.Ready();
    });
}

QV_PLATFORM_EXPORT LONG QvTestCheckRegistry(char* message, DWORD size) {
    std::string reason;
    const LONG code = WithStore([&](CStore& store) -> LONG {
        const LONG ready = store.Ready();
        return ready != ERROR_SUCCESS ? ready : store.CheckNow(reason);
    });
    CopyOutMessage(reason, message, size);
    return code;
}

QV_PLATFORM_EXPORT void QvTestUseRegistryCopy(void) {
    WithStore([](CStore& store) {
        if (store.Ready() == ERROR_SUCCESS) store.RefuseUnless(store.UseCopy());
    });
}

QV_PLATFORM_EXPORT LONG QvTestImportRegistry(const void* bytes, size_t size, char* error, DWORD errorSize) {
    if (bytes == nullptr && size != 0) return ERROR_INVALID_PARAMETER;
    std::string message;
    const LONG code = qvp::registry::ImportText(
        std::string_view(bytes == nullptr ? "" : static_cast<const char*>(bytes), size), message);
    CopyOutMessage(message, error, errorSize);
    return code;
}

QV_PLATFORM_EXPORT LONG QvTestRegistryChanges(const void* before, size_t size, WCHAR* buffer, DWORD* chars) {
    if (chars == nullptr || (before == nullptr && size != 0)) return ERROR_INVALID_PARAMETER;
    std::u16string text;
    const LONG code = qvp::registry::ChangesSince(
        std::string_view(before == nullptr ? "" : static_cast<const char*>(before), size), text);
    return code != ERROR_SUCCESS ? code : CopyOutText(text, buffer, chars);
}

QV_PLATFORM_EXPORT LONG QvTestParseRegText(const BYTE* bytes, DWORD size, BYTE* out, DWORD* outSize) {
    if (outSize == nullptr || (bytes == nullptr && size != 0)) return ERROR_INVALID_PARAMETER;
    std::vector<RegTextEntry> entries;
    RegTextError error;
    if (!ParseRegText(std::string_view(reinterpret_cast<const char*>(bytes), size), entries, error)) return ERROR_BADDB;
    RegTree tree;
    DescribeRegText(entries, tree);
    const std::string written = RegFileBytes(FormatRegTree(tree));
    if (out == nullptr || written.size() > *outSize) {
        *outSize = static_cast<DWORD>(written.size());
        return ERROR_MORE_DATA;
    }
    std::memcpy(out, written.data(), written.size());
    *outSize = static_cast<DWORD>(written.size());
    return ERROR_SUCCESS;
}
