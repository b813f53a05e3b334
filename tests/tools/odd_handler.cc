// A handler module that misbehaves for the host tool's tests: the class
// {DEAD0000-...} crashes its class object's lookup, every other class is
// unavailable, and the module never agrees to be unloaded.
#include "platform/win32.h"

extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID classId, REFIID, LPVOID* out) {
    *out = nullptr;
    if (classId.Data1 == 0xDEAD0000) {
        volatile int* nowhere = nullptr;
        *nowhere = 1;
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow() { return S_FALSE; }
