// The site Explorer places a command in: its folder view, whose service
// SID_STopLevelBrowser is the window's browser (IShellBrowser, reached here
// through its base IOleWindow). The stand-in has one window, the desktop's,
// which is what a right-click on the desktop would own the prompt with. The
// command may call it from its own apartment's thread, so the counts are
// interlocked.
#include <atomic>
#include <cstdio>
#include <string>

#include "tools/host/host.h"

namespace host {
namespace {

class CBrowser final : public IOleWindow {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IOleWindow)) return E_NOINTERFACE;
        AddRef();
        *object = static_cast<IOleWindow*>(this);
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++count_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --count_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE GetWindow(HWND* phwnd) override {
        if (phwnd == nullptr) return E_POINTER;
        *phwnd = GetDesktopWindow();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }

private:
    std::atomic<ULONG> count_{1};
};

class CFolderViewSite final : public IServiceProvider {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IServiceProvider)) return E_NOINTERFACE;
        AddRef();
        *object = static_cast<IServiceProvider*>(this);
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++count_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --count_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE QueryService(REFGUID guidService, REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (!IsEqualGUID(guidService, SID_STopLevelBrowser)) return E_NOINTERFACE;
        CBrowser* browser = new CBrowser;
        const HRESULT hr = browser->QueryInterface(riid, object);
        browser->Release();
        return hr;
    }

private:
    std::atomic<ULONG> count_{1};
};

}  // namespace

CUniqueInterface<IUnknown> MakeFolderViewSite() {
    return CUniqueInterface<IUnknown>(new CFolderViewSite);
}

std::string OwnerWindowText(HWND window) {
    if (window == nullptr) return "none";
    char handle[32];
    std::snprintf(handle, sizeof handle, "%p", static_cast<void*>(window));
    if (window == GetDesktopWindow()) return std::string("the desktop window (") + handle + ")";
    return std::string(handle) + (IsWindow(window) ? " (a window)" : " (not a window)");
}

}  // namespace host
