// Shared pieces of the server frame's tests: the module loaded through the
// platform loader with its real exports, and small helpers for COM pointers.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/test_control.h"

namespace qvtest {

// {8AB81E72-CB2F-11D3-8D3B-AC2F34F1FA3C}, spelled out so the tests do not
// borrow the module's own constant.
inline constexpr GUID ExtensionClassId = {0x8AB81E72, 0xCB2F, 0x11D3, {0x8D, 0x3B, 0xAC, 0x2F, 0x34, 0xF1, 0xFA, 0x3C}};

// A value no successful lookup leaves behind, to show that a failure nulls
// the caller's pointer.
inline void* const Sentinel = reinterpret_cast<void*>(static_cast<uintptr_t>(0x5EED));

// Owns one reference.
template <class T>
class Ref {
public:
    Ref() = default;
    explicit Ref(T* object) : Object(object) {}
    ~Ref() { Reset(); }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    T* Get() const { return Object; }
    T* operator->() const { return Object; }
    explicit operator bool() const { return Object != nullptr; }
    void** Out() {
        Reset();
        return reinterpret_cast<void**>(&Object);
    }
    // The count the final Release answered, or 0 when nothing was held.
    ULONG Reset() {
        ULONG count = 0;
        if (Object != nullptr) count = Object->Release();
        Object = nullptr;
        return count;
    }

private:
    T* Object = nullptr;
};

inline std::u16string ModuleWindowsPath() {
    WCHAR path[1024] = {};
    DWORD length = QvTestWindowsPathFromHost(QV_MODULE_FILE, path, 1024);
    EXPECT_GT(length, 0u);
    EXPECT_LT(length, 1024u);
    return std::u16string(reinterpret_cast<const char16_t*>(path));
}

inline void ResetPlatform() {
    QvTestResetKernelState();
    QvTestResetLoaderState();
    QvTestResetShellState();
}

// Every test loads the module afresh (its statics are rebuilt on each load)
// and unloads it at the end; what the test made must all be gone then.
class LoadedModuleTest : public ::testing::Test {
protected:
    typedef BOOL(WINAPI* DllMainFunction)(HINSTANCE, DWORD, LPVOID);
    typedef HRESULT(STDAPICALLTYPE* GetClassObjectFunction)(REFCLSID, REFIID, LPVOID*);
    typedef HRESULT(STDAPICALLTYPE* CanUnloadNowFunction)();

    // The test's thread plays one of Explorer's, a single-threaded apartment.
    void SetUp() override {
        ResetPlatform();
        ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
        LiveTask = QvTestLiveTaskAllocations();
        LiveSections = QvTestLiveCriticalSections();
        Load();
    }
    void TearDown() override {
        Unload();
        EXPECT_EQ(LiveTask, QvTestLiveTaskAllocations());
        EXPECT_EQ(LiveSections, QvTestLiveCriticalSections());
        CoUninitialize();
        ResetPlatform();
    }

    void Load() {
        std::u16string path = ModuleWindowsPath();
        Module = LoadLibraryW(reinterpret_cast<LPCWSTR>(path.c_str()));
        ASSERT_NE(nullptr, Module) << "LoadLibraryW failed: " << GetLastError();
        Main = Export<DllMainFunction>("DllMain");
        GetClassObject = Export<GetClassObjectFunction>("DllGetClassObject");
        CanUnloadNow = Export<CanUnloadNowFunction>("DllCanUnloadNow");
        ASSERT_NE(nullptr, Main);
        ASSERT_NE(nullptr, GetClassObject);
        ASSERT_NE(nullptr, CanUnloadNow);
    }
    void Unload() {
        if (Module != nullptr) {
            EXPECT_TRUE(FreeLibrary(Module));
        }
        Module = nullptr;
        Main = nullptr;
        GetClassObject = nullptr;
        CanUnloadNow = nullptr;
    }

    // An export by name; void(*)() is the generic function pointer type.
    template <class Function>
    Function Export(const char* name) {
        return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(Module, name)));
    }

    // The class object of the extension's class.
    void GetFactory(Ref<IClassFactory>& factory) {
        ASSERT_EQ(S_OK, GetClassObject(ExtensionClassId, IID_IClassFactory, factory.Out()));
        ASSERT_TRUE(factory);
    }

    HMODULE Module = nullptr;
    DllMainFunction Main = nullptr;
    GetClassObjectFunction GetClassObject = nullptr;
    CanUnloadNowFunction CanUnloadNow = nullptr;
    LONG LiveTask = 0;
    LONG LiveSections = 0;
};

}  // namespace qvtest
