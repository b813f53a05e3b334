// Where the package's own "Scan With Quvaro" already stands in both of
// Windows 11's menus, so that the classic entry would be a second one.
// Explorer lists a packaged verb in its first menu and again under "Show
// more options"; with the package registered beside the classic handler,
// the classic entry steps aside there, and only there: wherever anything is
// in doubt it stays (two entries can be lived with, none cannot).
#pragma once

#include "platform/win32.h"

// The package's identity as its manifest (resources/AppxManifest.xml.in)
// declares it; Windows forms the family name from these two.
extern const WCHAR PackageIdentityName[];
extern const WCHAR PackageIdentityPublisher[];

// The item types the manifest declares the verb under, each with the first
// Windows build that reads the schema it is declared in.
struct PackageItemType {
    const WCHAR* Type;
    DWORD FirstBuild;
};
extern const PackageItemType PackageItemTypes[];
extern const SIZE_T PackageItemTypeCount;

// Windows 11's first build: the first menu, with packaged verbs in both.
constexpr DWORD FirstMenuBuild = 22000;

// The build of the running Windows when the package is registered for the
// user, else 0; also 0 when either cannot be told (a call missing on an
// older release, or failing). Decided on the first call in the process and
// kept: Explorer, too, reads a new package only when it restarts. Safe to
// call from several threads at once; never from DllMain, as it loads
// version.dll.
DWORD PackagedEntryBuild();

// The same, asked afresh: what PackagedEntryBuild keeps.
DWORD FindPackagedEntryBuild();

// What a selection holds, as the package's item types tell items apart.
enum class SelectionKind {
    Files,       // every item a file ("*")
    Folders,     // every item a folder ("Directory")
    DriveRoots,  // every item a drive's root ("Drive")
    Unsettled,   // mixed, empty, or any item that cannot be told
};

// The kind of a CF_HDROP selection, its block and size as GlobalLock and
// GlobalSize give them. Each path other than a drive's root ("X:\") is
// parsed in the shell namespace for its attributes; reading stops at the
// first item that unsettles the selection. A list that does not read, a
// path longer than MAX_PATH or one the namespace does not parse leaves it
// unsettled.
SelectionKind KindOfDropList(const void* block, SIZE_T size);

// The kind of one path, as KindOfDropList tells it.
SelectionKind KindOfPath(const WCHAR* path);

// Whether the package's entry stands, on Windows build `build` (as
// PackagedEntryBuild answers it), for a selection of this kind: a file or
// folder selection from build 22000 on, drive roots from the build whose
// schema declares them, and only for the item types the package declares.
bool PackagedEntryCovers(DWORD build, SelectionKind kind);
