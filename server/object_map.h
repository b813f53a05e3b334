// The object map: one row per creatable class of the module, ended by a
// row whose class identifier pointer is null.
#pragma once

#include <atomic>

#include "platform/win32.h"

typedef HRESULT (*RegistryUpdaterFunction)(BOOL doRegister);
typedef HRESULT (*InstanceCreatorFunction)(IUnknown* outer, REFIID iid, void** object);
typedef HRESULT (*ClassObjectCreatorFunction)(InstanceCreatorFunction instanceCreator, REFIID iid, void** object);
typedef LPCWSTR (*DescriptionProviderFunction)();

// One component category a class implements or requires; a list ends at a
// row whose CategoryId is null.
struct ComponentCategoryEntry {
    DWORD Kind;
    const GUID* CategoryId;
};
typedef const ComponentCategoryEntry* (*CategoryProviderFunction)();
typedef void (*StartStopHookFunction)(BOOL starting);

struct ObjectMapEntry {
    const CLSID* ClassId;
    RegistryUpdaterFunction RegistryUpdater;
    // A row without a class-object creator is never matched by the lookup.
    ClassObjectCreatorFunction ClassObjectCreator;
    InstanceCreatorFunction InstanceCreator;
    // The class object once created; the row owns one reference. Published
    // with release ordering and read with acquire ordering, because later
    // lookups read it without taking the creation lock.
    std::atomic<IUnknown*> CachedClassObject;
    // A library server registers no class objects with the platform.
    DWORD RegistrationCookie;
    DescriptionProviderFunction DescriptionProvider;
    CategoryProviderFunction CategoryProvider;
    StartStopHookFunction StartStopHook;
};

// The module's map: the classic extension's row, the Explorer command's
// row and the terminating row.
extern ObjectMapEntry ObjectMap[];
