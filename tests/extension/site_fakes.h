// A site of the tests' own for an object that serves IObjectWithSite, as
// Explorer places a command in its folder view: the site serves
// IServiceProvider, whose SID_STopLevelBrowser is a browser whose
// IOleWindow::GetWindow answers a window. Each step can be refused, every
// call is counted and can be failed, and the references the object takes
// are read back, so a leak or a wrong owner window shows.
#pragma once

#include "platform/win32.h"
#include "tests/extension/shell_item_fakes.h"

namespace qvtest {

class FakeBrowser final : public FakeUnknown<IOleWindow> {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IOleWindow)) return E_NOINTERFACE;
        AddRef();
        *object = static_cast<IOleWindow*>(this);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetWindow(HWND* phwnd) override;
    HRESULT STDMETHODCALLTYPE ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }

    class FakeSite* Owner = nullptr;
    HWND Window = nullptr;
};

class FakeSite final : public FakeUnknown<IServiceProvider> {
public:
    explicit FakeSite(HWND window) {
        Browser.Owner = this;
        Browser.Window = window;
    }
    FakeSite(const FakeSite&) = delete;
    FakeSite& operator=(const FakeSite&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        ++Calls;
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (Failing()) return FailWith;
        const bool provider = IsEqualIID(riid, IID_IServiceProvider) && ServesProvider;
        if (!IsEqualIID(riid, IID_IUnknown) && !provider) return E_NOINTERFACE;
        AddRef();
        *object = static_cast<IServiceProvider*>(this);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE QueryService(REFGUID guidService, REFIID riid, void** object) override {
        ++Calls;
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (Failing()) return FailWith;
        if (!IsEqualGUID(guidService, SID_STopLevelBrowser)) return E_NOINTERFACE;
        if (AnswersNoBrowser) return S_OK;  // a success without an object, which a caller must survive
        return Browser.QueryInterface(riid, object);
    }

    // The n-th call from now of QueryInterface, QueryService and GetWindow
    // together (1: the next; 0: none) answers `hr`.
    void FailCall(ULONG n, HRESULT hr) {
        FailAt = n == 0 ? 0 : Calls + n;
        FailWith = hr;
    }
    // Counts the call's fault, when it is the one to fail.
    bool Failing() {
        const bool failing = FailAt != 0 && Calls == FailAt;
        Faults += failing ? 1 : 0;
        return failing;
    }
    // References the object under test still holds, to the site or the browser.
    ULONG Held() const { return Count - 1 + Browser.Count - 1; }

    FakeBrowser Browser;
    bool ServesProvider = true;
    bool AnswersNoBrowser = false;
    ULONG Calls = 0, FailAt = 0, Faults = 0;
    HRESULT FailWith = S_OK;
};

inline HRESULT STDMETHODCALLTYPE FakeBrowser::GetWindow(HWND* phwnd) {
    ++Owner->Calls;
    if (phwnd == nullptr) return E_POINTER;
    *phwnd = nullptr;
    if (Owner->Failing()) return Owner->FailWith;
    *phwnd = Window;
    return Window != nullptr ? S_OK : E_FAIL;
}

}  // namespace qvtest
