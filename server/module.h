// The module object: the server's lock count, the object map it serves and
// its start and stop at load and unload.
#pragma once

#include "platform/win32.h"
#include "server/process_record.h"
#include "server/object_map.h"

struct IScriptRegistrar;

// A callback that StopModule runs once; nodes are task-allocator blocks.
struct ShutdownCallbackNode {
    void (*Callback)(DWORD_PTR argument);
    DWORD_PTR Argument;
    ShutdownCallbackNode* Next;
};

// One extra replacement variable for a registration script; a list ends at
// a pair whose Name is null.
struct ReplacementPair {
    LPCOLESTR Name;
    LPCOLESTR Text;
};

struct ModuleCore {
    // Non-zero exactly while ModuleLock is set up.
    DWORD RecordSize;
    // Changed only by interlocked increments and decrements.
    LONG ServerLocks;
    ShutdownCallbackNode* ShutdownCallbacks;
    // Set up at load, torn down by StopModule; nothing enters it.
    CRITICAL_SECTION ModuleLock;
};

class CModuleBase : public ModuleCore {
public:
    // Sets the process-wide module pointer to this object and sets up
    // ModuleLock; a lock that cannot be set up leaves RecordSize 0.
    CModuleBase();
    // Finishes what StopModule did not (nothing after a normal detach).
    virtual ~CModuleBase();
    CModuleBase(const CModuleBase&) = delete;
    CModuleBase& operator=(const CModuleBase&) = delete;

    // Both answer the count after the change.
    virtual LONG AddServerLock();
    virtual LONG ReleaseServerLock();
    virtual LONG ServerLockCount();
    // E_POINTER for a null out pointer; otherwise the process's global
    // interface table with a reference for the caller, created on first use
    // (a failed creation answers its result and leaves *table null).
    virtual HRESULT GetGlobalTable(IGlobalInterfaceTable** table);
    virtual HRESULT AddModuleReplacements(IScriptRegistrar* registrar) = 0;
    virtual HRESULT RefusedOperationA();
    virtual HRESULT RefusedOperationB();
    virtual HRESULT RunModuleScriptById(UINT resourceId, BOOL doRegister, const ReplacementPair* extra) = 0;
    virtual HRESULT RunModuleScriptByName(LPCWSTR resourceName, BOOL doRegister, const ReplacementPair* extra) = 0;

    IGlobalInterfaceTable* GlobalTable = nullptr;
    static GUID TypeLibraryId;

protected:
    // Runs the shutdown callbacks, releases the global table and tears
    // ModuleLock down; does nothing once RecordSize is 0.
    void ShutDownCore();
};

// The lifetime and class-object lookup over the derived module's map.
template <class T>
class CModuleT : public CModuleBase {
public:
    // Records the map and starts each class; always S_OK. The instance
    // handle is not used: ModuleInstance took it at load.
    HRESULT StartModule(ObjectMapEntry* map, HINSTANCE instance, const GUID* libraryId);
    // Releases the cached class objects, stops each class and shuts the
    // module down, whatever the lock count is.
    void StopModule();
    // E_POINTER for a null out pointer; otherwise *object is nulled first and
    // stays null on every failure: CLASS_E_CLASSNOTAVAILABLE for a class not
    // in the map, E_UNEXPECTED when the creation lock was never set up.
    HRESULT FindClassObject(REFCLSID classId, REFIID iid, void** object);
    // Each class's registry updater in map order, registering or removing;
    // the first failure is answered at once, classes before it stay as
    // they are. S_OK otherwise: an updater's other success codes are not
    // passed on.
    HRESULT RegisterModule();
    HRESULT UnregisterModule();

private:
    HRESULT UpdateRegistration(BOOL doRegister);
};

class CServerModule : public CModuleT<CServerModule> {
public:
    HRESULT AddModuleReplacements(IScriptRegistrar* registrar) override;
    HRESULT RunModuleScriptById(UINT resourceId, BOOL doRegister, const ReplacementPair* extra) override;
    HRESULT RunModuleScriptByName(LPCWSTR resourceName, BOOL doRegister, const ReplacementPair* extra) override;

    // Null until StartModule.
    ObjectMapEntry* ClassEntries = nullptr;
};

// The one module object, and the process-wide pointer through which
// instances and class objects reach its lock count.
extern CProcessRecord<CServerModule> ServerModule;
extern CModuleBase* CurrentModule;

// The extension's registry updater: runs the module's registration script
// (resource 101) in the register or the unregister pass.
HRESULT UpdateClassRegistration(BOOL doRegister);
