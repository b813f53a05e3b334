// Table-driven QueryInterface: each object lists the interfaces it serves
// as rows of offsets from its start.
#pragma once

#include <cstdint>

#include "platform/win32.h"

// EntryKind of a row: the interface is the table pointer at InterfaceOffset.
// The terminating row has kind 0 and null or 0 in its other fields.
constexpr DWORD_PTR InterfaceEntryOffset = 1;
constexpr DWORD_PTR InterfaceEntryEnd = 0;

struct InterfaceTableEntry {
    const IID* InterfaceId;
    DWORD_PTR InterfaceOffset;
    DWORD_PTR EntryKind;
};

// Distance from the start of a Derived object to its Base part. Computed
// on a stand-in address, as no object is needed for a non-virtual base.
template <class Derived, class Base>
DWORD_PTR BaseOffset() {
    constexpr std::uintptr_t probe = 0x10000;
    return reinterpret_cast<std::uintptr_t>(static_cast<Base*>(reinterpret_cast<Derived*>(probe))) - probe;
}

// E_INVALIDARG for a null object or table, E_POINTER for a null out pointer.
// Otherwise *object is nulled first; IID_IUnknown answers the interface of
// the first row (the object's identity), any other identifier the first row
// that names it, with a reference added; E_NOINTERFACE when none does.
HRESULT FindInterface(void* objectStart, const InterfaceTableEntry* table, REFIID iid, void** object);
