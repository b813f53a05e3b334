/*
 * Answers interface queries from an object's table: a matching row's offset is added to the
 * object's start, and the interface found there gets a reference before it is handed out.
 */
#include "server/interface_table.h"

namespace {
IUnknown* InterfaceAt(void* objectStart, const InterfaceTableEntry& row) {
    return reinterpret_cast<IUnknown*>(static_cast<BYTE*>(objectStart) + row.InterfaceOffset);
}
}  // namespace

HRESULT FindInterface(void* objectStart, const InterfaceTableEntry* table, REFIID iid, void** object) {
    if (objectStart == nullptr || table == nullptr) return E_INVALIDARG;
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (IsEqualGUID(iid, IID_IUnknown)) {
        // An empty table names no interface, not even an identity.
        if (table[0].EntryKind != InterfaceEntryOffset) return E_NOINTERFACE;
        // Whichever interface the query came through, the first row gives the same pointer, so
        // callers can compare identities.
        IUnknown* identity = InterfaceAt(objectStart, table[0]);
        identity->AddRef();
        *object = identity;
        return S_OK;
    }
    for (const InterfaceTableEntry* row = table; row->EntryKind != InterfaceEntryEnd; ++row) {
        // The kind is tested first, so InterfaceId is read only in a row that offers an interface.
        if (row->EntryKind != InterfaceEntryOffset || !IsEqualGUID(*row->InterfaceId, iid)) continue;
        IUnknown* found = InterfaceAt(objectStart, *row);
        found->AddRef();
        *object = found;
        return S_OK;
    }
    return E_NOINTERFACE;
}
