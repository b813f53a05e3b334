#include "server/module.h"

#include <cstring>

#include "server/class_object_registry.h"
#include "server/lock_setup.h"

CModuleBase* CurrentModule = nullptr;
GUID CModuleBase::TypeLibraryId = {};

CModuleBase::CModuleBase() {
    RecordSize = 0;
    ShutdownCallbacks = nullptr;
    ServerLocks = 0;
    // Set even if the lock below fails, because instances and class objects reach the server lock
    // count through this pointer.
    CurrentModule = this;
    std::memset(&ModuleLock, 0, sizeof(ModuleLock));
    const HRESULT setUp = SetUpLock(&ModuleLock);
    if (SUCCEEDED(setUp)) RecordSize = sizeof(ModuleCore);
}

CModuleBase::~CModuleBase() {
    ShutDownCore();
    // A module built later would have taken the pointer over, and then it must stay.
    if (CurrentModule == this) CurrentModule = nullptr;
}

LONG CModuleBase::AddServerLock() { return InterlockedIncrement(&ServerLocks); }

LONG CModuleBase::ReleaseServerLock() { return InterlockedDecrement(&ServerLocks); }

LONG CModuleBase::ServerLockCount() { return ServerLocks; }

HRESULT CModuleBase::GetGlobalTable(IGlobalInterfaceTable** table) {
    if (table == nullptr) return E_POINTER;
    HRESULT result = S_OK;
    if (GlobalTable == nullptr) {
        result = CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IGlobalInterfaceTable, reinterpret_cast<void**>(&GlobalTable));
        if (FAILED(result)) {
            // The caller's pointer follows the table's: null on failure.
            *table = nullptr;
            return result;
        }
    }
    *table = GlobalTable;
    // The creation's own reference stays with the module until ShutDownCore; this one is the
    // caller's to release.
    GlobalTable->AddRef();
    return result;
}

HRESULT CModuleBase::RefusedOperationA() { return E_FAIL; }

HRESULT CModuleBase::RefusedOperationB() { return E_FAIL; }

void CModuleBase::ShutDownCore() {
    if (RecordSize == 0) return;
    for (ShutdownCallbackNode* node = ShutdownCallbacks; node != nullptr;) {
        node->Callback(node->Argument);
        // Read before the node is freed, as the free ends the node's life.
        ShutdownCallbackNode* next = node->Next;
        CoTaskMemFree(node);
        node = next;
    }
    ShutdownCallbacks = nullptr;
    if (GlobalTable != nullptr) {
        GlobalTable->Release();
        GlobalTable = nullptr;
    }
    TearDownLock(&ModuleLock);
    // Cleared last: the destructor's later call then returns at the top and does not delete the
    // section twice.
    RecordSize = 0;
}

template <class T>
HRESULT CModuleT<T>::StartModule(ObjectMapEntry* map, HINSTANCE, const GUID* libraryId) {
    if (libraryId != nullptr) TypeLibraryId = *libraryId;
    // Stored before the hooks run, so the map is already in place for a hook that needs the
    // module.
    static_cast<T*>(this)->ClassEntries = map;
    if (map == nullptr) return S_OK;
    for (ObjectMapEntry* entry = map; entry->ClassId != nullptr; ++entry)
        if (entry->StartStopHook != nullptr) entry->StartStopHook(TRUE);
    return S_OK;
}

template <class T>
void CModuleT<T>::StopModule() {
    ObjectMapEntry* map = static_cast<T*>(this)->ClassEntries;
    if (map != nullptr) {
        for (ObjectMapEntry* entry = map; entry->ClassId != nullptr; ++entry) {
            // Taken out of the row before the release, so no lookup can hand
            // out an object that is being destroyed.
            IUnknown* cached = entry->CachedClassObject.exchange(nullptr, std::memory_order_acq_rel);
            // Gives up the map's own reference, before the class's stop hook runs.
            if (cached != nullptr) cached->Release();
            if (entry->StartStopHook != nullptr) entry->StartStopHook(FALSE);
        }
    }
    // Comes after the releases and hooks, so the global table is still held while they run.
    ShutDownCore();
}

template <class T>
HRESULT CModuleT<T>::FindClassObject(REFCLSID classId, REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    HRESULT result = S_OK;
    ObjectMapEntry* map = static_cast<T*>(this)->ClassEntries;
    for (ObjectMapEntry* entry = map; entry != nullptr && entry->ClassId != nullptr; ++entry) {
        if (entry->ClassObjectCreator == nullptr || !IsEqualGUID(*entry->ClassId, classId)) continue;
        IUnknown* cached = entry->CachedClassObject.load(std::memory_order_acquire);
        if (cached == nullptr) {
            // Without its lock the class object cannot be created safely.
            if (ClassObjectRegistry->RecordSize == 0) return E_UNEXPECTED;
            EnterCriticalSection(&ClassObjectRegistry->CreationLock);
            cached = entry->CachedClassObject.load(std::memory_order_acquire);
            if (cached == nullptr) {
                void* created = nullptr;
                result = entry->ClassObjectCreator(entry->InstanceCreator, IID_IUnknown, &created);
                if (SUCCEEDED(result) && created != nullptr) {
                    cached = static_cast<IUnknown*>(created);
                    entry->CachedClassObject.store(cached, std::memory_order_release);
                }
            }
            LeaveCriticalSection(&ClassObjectRegistry->CreationLock);
        }
        if (cached != nullptr) result = cached->QueryInterface(iid, object);
        break;
    }
    if (*object == nullptr && result == S_OK)
        result = ClassObjectRegistry->RecordSize == 0 ? E_UNEXPECTED : CLASS_E_CLASSNOTAVAILABLE;
    return result;
}

template <class T>
HRESULT CModuleT<T>::RegisterModule() {
    return UpdateRegistration(TRUE);
}

template <class T>
HRESULT CModuleT<T>::UnregisterModule() {
    return UpdateRegistration(FALSE);
}

template <class T>
HRESULT CModuleT<T>::UpdateRegistration(BOOL doRegister) {
    ObjectMapEntry* map = static_cast<T*>(this)->ClassEntries;
    // With a null map, as before StartModule, the loop does not run and the answer is S_OK with
    // nothing changed.
    for (ObjectMapEntry* entry = map; entry != nullptr && entry->ClassId != nullptr; ++entry) {
        if (entry->RegistryUpdater == nullptr) continue;
        HRESULT hr = entry->RegistryUpdater(doRegister);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

// The member templates are defined in this source file, so callers elsewhere, such as DllMain,
// link against this instantiation.
template class CModuleT<CServerModule>;
