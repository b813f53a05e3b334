// Package identity queries of the stand-in (appmodel.h; KERNEL32 exports
// them from Windows 8 on, so a module that must load on older releases
// looks them up with GetProcAddress). Served by platform/kernel/ from the
// packages registered on the platform root (see its README).
//
// The Windows build includes this header too where the SDK has no
// appmodel.h (mingw-w64 10 has none): the names, types and layouts are the
// SDK's, so the drift check compares it with an SDK that has one.
#pragma once
#ifdef _WIN32
#include <stddef.h>
#else
#include "base.h"
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define PACKAGE_FAMILY_NAME_MAX_LENGTH 64
#define PACKAGE_FULL_NAME_MAX_LENGTH 127

typedef struct PACKAGE_VERSION {
    union {
        UINT64 Version;
        struct {
            USHORT Revision;
            USHORT Build;
            USHORT Minor;
            USHORT Major;
        };
    };
} PACKAGE_VERSION;

typedef struct PACKAGE_ID {
    UINT32 reserved;
    UINT32 processorArchitecture;
    PACKAGE_VERSION version;
    PWSTR name;
    PWSTR publisher;
    PWSTR resourceId;
    PWSTR publisherId;
} PACKAGE_ID;
static_assert(sizeof(PACKAGE_VERSION) == 8, "PACKAGE_VERSION has the SDK's size");
static_assert(sizeof(PACKAGE_ID) == 48, "PACKAGE_ID has the SDK's x64 size");
static_assert(offsetof(PACKAGE_ID, version) == 8 && offsetof(PACKAGE_ID, name) == 16 &&
                  offsetof(PACKAGE_ID, publisherId) == 40,
              "PACKAGE_ID has the SDK's x64 layout");

// The full names of the packages of the family registered for the current
// user (for this user, or provisioned for all users), in no promised order.
// *count and *bufferLength (characters) are the sizes given; on return
// they hold the sizes needed. ERROR_SUCCESS with *count 0 when the family
// has no package; ERROR_INSUFFICIENT_BUFFER when either is too small
// (nothing written); ERROR_INVALID_PARAMETER for a NULL name, count or
// bufferLength, for arrays that are NULL with a size above 0, and for a
// name that is no family name (name "_" publisher id).
WINBASEAPI LONG WINAPI GetPackagesByPackageFamily(PCWSTR packageFamilyName, UINT32* count, PWSTR* packageFullNames,
                                                  UINT32* bufferLength, WCHAR* buffer);
// name "_" publisher id, the publisher id being the first 64 bits of the
// SHA-256 of the publisher's UTF-16LE text in Crockford's base 32 (13
// characters). *packageFamilyNameLength is the buffer's size in
// characters; on return the size needed, terminator included.
// ERROR_INSUFFICIENT_BUFFER when it is too small (a NULL buffer too);
// ERROR_INVALID_PARAMETER for a NULL id or length, a NULL or empty name or
// publisher, or a name outside the schema's (3 to 50 of A-Z a-z 0-9 . -).
WINBASEAPI LONG WINAPI PackageFamilyNameFromId(const PACKAGE_ID* packageId, UINT32* packageFamilyNameLength,
                                               PWSTR packageFamilyName);

#ifdef __cplusplus
}
#endif
