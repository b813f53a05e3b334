#include "extension/packaged_entry.h"

#include <cstring>

#include "extension/drop_list.h"
#include "extension/unique_handle.h"

// QV_PACKAGE_PUBLISHER is the build's setting, W("...") of the manifest's
// Publisher (CMakeLists.txt passes it).
const WCHAR PackageIdentityName[] = W("Quvaro.ShellExtension");
const WCHAR PackageIdentityPublisher[] = QV_PACKAGE_PUBLISHER;

// "*" and "Directory" in desktop5 (read from Windows 10 1809 on, so by
// every Windows 11), "Drive" in desktop10 (Windows 11 22H2).
const PackageItemType PackageItemTypes[] = {
    {W("*"), 17763},
    {W("Directory"), 17763},
    {W("Drive"), 22621},
};
const SIZE_T PackageItemTypeCount = sizeof(PackageItemTypes) / sizeof(PackageItemTypes[0]);

namespace {

// Calls of appmodel.h and version.dll, looked up at run time: KERNEL32
// exports the package queries from Windows 8 on, and version.dll is loaded
// only when asked, never while the module loads.
typedef LONG(WINAPI* PackageFamilyNameFromIdFunction)(const PACKAGE_ID*, UINT32*, PWSTR);
typedef LONG(WINAPI* GetPackagesByPackageFamilyFunction)(PCWSTR, UINT32*, PWSTR*, UINT32*, WCHAR*);
typedef DWORD(WINAPI* GetFileVersionInfoSizeWFunction)(LPCWSTR, LPDWORD);
typedef BOOL(WINAPI* GetFileVersionInfoWFunction)(LPCWSTR, DWORD, DWORD, LPVOID);
typedef BOOL(WINAPI* VerQueryValueWFunction)(LPCVOID, LPCWSTR, LPVOID*, PUINT);

template <class Function>
Function Lookup(HMODULE module, const char* name) {
    // Through the generic function pointer, as FARPROC is no function's type.
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// Whether a package of our family is registered for the user.
bool PackageRegistered() {
    HMODULE kernel = GetModuleHandleW(W("kernel32.dll"));
    if (kernel == nullptr) {
        return false;
    }
    const auto familyNameFromId = Lookup<PackageFamilyNameFromIdFunction>(kernel, "PackageFamilyNameFromId");
    const auto packagesByFamily = Lookup<GetPackagesByPackageFamilyFunction>(kernel, "GetPackagesByPackageFamily");
    if (familyNameFromId == nullptr || packagesByFamily == nullptr) {
        return false;  // a release before packages
    }
    PACKAGE_ID id;
    std::memset(&id, 0, sizeof(id));
    id.processorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
    id.name = const_cast<PWSTR>(PackageIdentityName);
    id.publisher = const_cast<PWSTR>(PackageIdentityPublisher);
    WCHAR family[PACKAGE_FAMILY_NAME_MAX_LENGTH + 1];
    UINT32 length = PACKAGE_FAMILY_NAME_MAX_LENGTH + 1;
    if (familyNameFromId(&id, &length, family) != ERROR_SUCCESS) {
        return false;
    }
    // Asked for the sizes only: more than none is too many for no room.
    UINT32 count = 0;
    UINT32 characters = 0;
    const LONG found = packagesByFamily(family, &count, nullptr, &characters, nullptr);
    return found == ERROR_INSUFFICIENT_BUFFER && count > 0;
}

// The build of kernel32.dll's file version (10.0.BUILD.x), the documented
// way to the release that also holds where the process's manifest makes
// GetVersionEx answer an older one; 0 when it cannot be read.
DWORD WindowsBuild() {
    WCHAR kernelPath[MAX_PATH];
    HMODULE kernel = GetModuleHandleW(W("kernel32.dll"));
    const DWORD pathLength = kernel != nullptr ? GetModuleFileNameW(kernel, kernelPath, MAX_PATH) : 0;
    if (pathLength == 0 || pathLength >= MAX_PATH) {
        return 0;
    }
    CUniqueLibrary version(LoadLibraryExW(W("version.dll"), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
    if (!version) {
        return 0;
    }
    const auto infoSize = Lookup<GetFileVersionInfoSizeWFunction>(version.get(), "GetFileVersionInfoSizeW");
    const auto info = Lookup<GetFileVersionInfoWFunction>(version.get(), "GetFileVersionInfoW");
    const auto query = Lookup<VerQueryValueWFunction>(version.get(), "VerQueryValueW");
    if (infoSize == nullptr || info == nullptr || query == nullptr) {
        return 0;
    }
    // Kept aside rather than allocated: only the thread that decides (see
    // PackagedEntryBuild) runs this. kernel32's block takes a few kilobytes;
    // a larger one is doubt enough to leave the classic entry where it is.
    alignas(8) static BYTE block[16384];
    DWORD ignored = 0;
    const DWORD size = infoSize(kernelPath, &ignored);
    if (size == 0 || size > sizeof(block) || !info(kernelPath, 0, size, block)) {
        return 0;
    }
    void* fixed = nullptr;
    UINT fixedLength = 0;
    if (!query(block, W("\\"), &fixed, &fixedLength) || fixed == nullptr || fixedLength < sizeof(VS_FIXEDFILEINFO)) {
        return 0;
    }
    VS_FIXEDFILEINFO file;
    std::memcpy(&file, fixed, sizeof(file));
    if (file.dwSignature != VS_FFI_SIGNATURE || HIWORD(file.dwFileVersionMS) != 10) {
        return 0;  // not a release of Windows 10 or 11
    }
    return HIWORD(file.dwFileVersionLS);
}

// 0 while undecided, Deciding while one thread finds the answer, else
// Decided with the answer in its low 16 bits (a version field's width).
constexpr LONG Deciding = 1;
constexpr LONG Decided = 0x10000;
LONG volatile PackagedEntryState = 0;

bool IsDriveRoot(const WCHAR* path) {
    const WCHAR letter = path[0];
    const bool isLetter = (letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z');
    return isLetter && path[1] == ':' && path[2] == '\\' && path[3] == 0;
}

const PackageItemType* DeclaredType(const WCHAR* type) {
    for (SIZE_T i = 0; i < PackageItemTypeCount; ++i) {
        if (lstrcmpiW(PackageItemTypes[i].Type, type) == 0) {
            return &PackageItemTypes[i];
        }
    }
    return nullptr;
}

}  // namespace

DWORD FindPackagedEntryBuild() {
    // The release first: below Windows 10 2004 no package is asked about.
    const DWORD build = WindowsBuild();
    if (build == 0 || !PackageRegistered()) {
        return 0;
    }
    return build;
}

DWORD PackagedEntryBuild() {
    for (;;) {
        const LONG seen = InterlockedCompareExchange(&PackagedEntryState, Deciding, 0);
        if (seen == 0) {
            const DWORD build = FindPackagedEntryBuild();
            InterlockedExchange(&PackagedEntryState, Decided | static_cast<LONG>(build & 0xFFFF));
            return build & 0xFFFF;
        }
        if (seen != Deciding) {
            return static_cast<DWORD>(seen & 0xFFFF);
        }
        // Another UI thread is deciding; its answer takes a few calls.
        Sleep(0);
    }
}

SelectionKind KindOfPath(const WCHAR* path) {
    if (IsDriveRoot(path)) {
        return SelectionKind::DriveRoots;
    }
    // As the shell sees the item: a file is a stream (a zip file, which the
    // shell also shows as a folder, included); a folder is a file-system
    // folder that is no stream.
    PIDLIST_ABSOLUTE list = nullptr;
    SFGAOF attributes = 0;
    const HRESULT parsed =
        SHParseDisplayName(path, nullptr, &list, SFGAO_FILESYSTEM | SFGAO_FOLDER | SFGAO_STREAM, &attributes);
    CTaskMemory<ITEMIDLIST_ABSOLUTE> owned(list);
    if (FAILED(parsed) || (attributes & SFGAO_FILESYSTEM) == 0) {
        return SelectionKind::Unsettled;
    }
    if ((attributes & SFGAO_STREAM) != 0) {
        return SelectionKind::Files;
    }
    return (attributes & SFGAO_FOLDER) != 0 ? SelectionKind::Folders : SelectionKind::Unsettled;
}

SelectionKind KindOfDropList(const void* block, SIZE_T size) {
    CDropList list(block, size);
    SelectionKind kind = SelectionKind::Unsettled;
    bool first = true;
    for (;;) {
        const HRESULT hr = list.Next();
        if (hr == S_FALSE) {
            return kind;
        }
        if (hr != S_OK || list.Length == 0 || list.Length >= MAX_PATH) {
            return SelectionKind::Unsettled;
        }
        WCHAR path[MAX_PATH];
        std::memcpy(path, list.Units, list.Length * sizeof(WCHAR));
        path[list.Length] = 0;
        const SelectionKind one = KindOfPath(path);
        if (one == SelectionKind::Unsettled || (!first && one != kind)) {
            return SelectionKind::Unsettled;
        }
        kind = one;
        first = false;
    }
}

bool PackagedEntryCovers(DWORD build, SelectionKind kind) {
    const WCHAR* type = nullptr;
    switch (kind) {
        case SelectionKind::Files:
            type = W("*");
            break;
        case SelectionKind::Folders:
            type = W("Directory");
            break;
        case SelectionKind::DriveRoots:
            type = W("Drive");
            break;
        case SelectionKind::Unsettled:
            return false;
    }
    const PackageItemType* declared = DeclaredType(type);
    return build >= FirstMenuBuild && declared != nullptr && build >= declared->FirstBuild;
}
