// One cycle of what a host that loads the module for a single menu does:
// LoadLibraryW, DllGetClassObject, CreateInstance, Release, DllCanUnloadNow
// and FreeLibrary; and the process figures that no number of cycles may
// change. Shared by the load-cycle test and its benchmark.
#pragma once

#include <malloc.h>

#include <ostream>
#include <string>

#include "platform/test_control.h"
#include "tests/support/live_counts.h"

namespace qvtest {

// {8AB81E72-CB2F-11D3-8D3B-AC2F34F1FA3C}
inline constexpr GUID kCycleClassId = {0x8AB81E72, 0xCB2F, 0x11D3, {0x8D, 0x3B, 0xAC, 0x2F, 0x34, 0xF1, 0xFA, 0x3C}};

// A sanitizer's allocator keeps the host heap to itself: mallinfo2 then
// reads nothing, and the host heap figure says nothing.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kHostHeapObservable = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kHostHeapObservable = false;
#else
inline constexpr bool kHostHeapObservable = true;
#endif
#else
inline constexpr bool kHostHeapObservable = true;
#endif

// What the process holds: the host heap in use (which the .so and the
// stand-in allocate from), the heap bytes that PE images hold from the C
// runtime they import, and the stand-in's live objects.
struct ProcessFigures {
    long long HostHeapBytes = 0;
    LONGLONG CrtBytes = 0;
    test_support::LiveCounts Counts;

    static ProcessFigures Now() {
        ProcessFigures f;
        f.HostHeapBytes = static_cast<long long>(mallinfo2().uordblks);
        f.CrtBytes = QvTestCrtLiveBytes();
        f.Counts = test_support::LiveCounts::Now();
        return f;
    }
    bool operator==(const ProcessFigures&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const ProcessFigures& f) {
    return out << "{host heap " << f.HostHeapBytes << " bytes, image heap " << f.CrtBytes << " bytes, "
               << f.Counts << "}";
}

// The step of a cycle that failed, or null for a whole cycle. Nothing here
// allocates on the host heap: the figures are read around it.
inline const char* LoadCycle(const WCHAR* modulePath) {
    typedef HRESULT(STDAPICALLTYPE * GetClassObjectFunction)(REFCLSID, REFIID, LPVOID*);
    typedef HRESULT(STDAPICALLTYPE * CanUnloadNowFunction)();
    HMODULE module = LoadLibraryW(modulePath);
    if (module == nullptr) return "LoadLibraryW";
    const char* failed = nullptr;
    auto getClassObject = reinterpret_cast<GetClassObjectFunction>(
        reinterpret_cast<void (*)()>(GetProcAddress(module, "DllGetClassObject")));
    auto canUnloadNow =
        reinterpret_cast<CanUnloadNowFunction>(reinterpret_cast<void (*)()>(GetProcAddress(module, "DllCanUnloadNow")));
    IClassFactory* factory = nullptr;
    IUnknown* instance = nullptr;
    if (getClassObject == nullptr || canUnloadNow == nullptr) {
        failed = "GetProcAddress";
    } else if (getClassObject(kCycleClassId, IID_IClassFactory, reinterpret_cast<void**>(&factory)) != S_OK) {
        failed = "DllGetClassObject";
    } else if (factory->CreateInstance(nullptr, IID_IShellExtInit, reinterpret_cast<void**>(&instance)) != S_OK) {
        failed = "CreateInstance";
    }
    if (instance != nullptr && instance->Release() != 0 && failed == nullptr) failed = "Release of the instance";
    if (factory != nullptr) factory->Release();
    if (failed == nullptr && canUnloadNow() != S_OK) failed = "DllCanUnloadNow";
    if (!FreeLibrary(module) && failed == nullptr) failed = "FreeLibrary";
    return failed;
}

}  // namespace qvtest
