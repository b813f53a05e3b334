// A handler module that misbehaves for the host tool's tests: the class
// {DEAD0000-...} crashes its class object's lookup, every other class is
// unavailable, and the module never agrees to be unloaded.
#include <csignal>

#include "platform/win32.h"

extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID classId, REFIID, LPVOID* out) {
    *out = nullptr;
    // The fault a stray pointer raises (sanitizers would stop a real one first).
    if (classId.Data1 == 0xDEAD0000) std::raise(SIGSEGV);
    return CLASS_E_CLASSNOTAVAILABLE;
}

extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow() {
    return S_FALSE;
}
