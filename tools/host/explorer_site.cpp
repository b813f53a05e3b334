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

// IUnknown for the site's objects: the one interface each serves and
// IUnknown, counted with interlocked operations.
template <class Interface, const IID* Iid>
class CSiteObject : public Interface {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, *Iid)) return E_NOINTERFACE;
        AddRef();
        *object = static_cast<Interface*>(this);
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++count_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --count_;
        if (left == 0) delete this;
        return left;
    }
    virtual ~CSiteObject() = default;

private:
    std::atomic<ULONG> count_{1};
};

class CBrowser final : public CSiteObject<IOleWindow, &IID_IOleWindow> {
public:
    HRESULT STDMETHODCALLTYPE GetWindow(HWND* phwnd) override {
        if (phwnd == nullptr) return E_POINTER;
        *phwnd = GetDesktopWindow();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
};

class CFolderViewSite final : public CSiteObject<IServiceProvider, &IID_IServiceProvider> {
public:
    HRESULT STDMETHODCALLTYPE QueryService(REFGUID guidService, REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (!IsEqualGUID(guidService, SID_STopLevelBrowser)) return E_NOINTERFACE;
        CBrowser* browser = new CBrowser;
        const HRESULT hr = browser->QueryInterface(riid, object);
        browser->Release();
        return hr;
    }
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
