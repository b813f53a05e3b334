// COM runtime of the stand-in: the base interfaces, the task allocator,
// CoCreateInstance and the process's global interface table.
//
// Limits of the stand-in: CoCreateInstance knows one class, the standard
// global interface table; every other class is REGDB_E_CLASSNOTREG. There
// are no proxies: the table hands out the registered object to any apartment.
#pragma once
#include "base.h"

// The SDK's method-declaration helpers.
#define STDMETHOD(method) virtual HRESULT STDMETHODCALLTYPE method
#define STDMETHOD_(type, method) virtual type STDMETHODCALLTYPE method
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE
#define PURE = 0

// ---- Base interfaces -------------------------------------------------------
EXTERN_GUID_DECL(IID_IUnknown);
EXTERN_GUID_DECL(IID_IClassFactory);
EXTERN_GUID_DECL(IID_IGlobalInterfaceTable);
EXTERN_GUID_DECL(CLSID_StdGlobalInterfaceTable);

struct IUnknown {
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
};
typedef IUnknown* LPUNKNOWN;

struct IClassFactory : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
    virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) = 0;
};
typedef IClassFactory* LPCLASSFACTORY;

struct IGlobalInterfaceTable : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE RegisterInterfaceInGlobal(IUnknown* pUnk, REFIID riid, DWORD* pdwCookie) = 0;
    virtual HRESULT STDMETHODCALLTYPE RevokeInterfaceFromGlobal(DWORD dwCookie) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetInterfaceFromGlobal(DWORD dwCookie, REFIID riid, void** ppv) = 0;
};
typedef IGlobalInterfaceTable* LPGLOBALINTERFACETABLE;

// ---- Sites, services and windows ------------------------------------------
// Interfaces only: the stand-in's runtime implements none of them. An object
// that the shell places in a site serves IObjectWithSite; the site's
// services are reached through IServiceProvider, and a browser's window
// through IOleWindow, the base of IShellBrowser.
EXTERN_GUID_DECL(IID_IObjectWithSite);
EXTERN_GUID_DECL(IID_IServiceProvider);
EXTERN_GUID_DECL(IID_IOleWindow);

struct IObjectWithSite : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE SetSite(IUnknown* pUnkSite) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSite(REFIID riid, void** ppvSite) = 0;
};

struct IServiceProvider : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE QueryService(REFGUID guidService, REFIID riid, void** ppvObject) = 0;
};

struct IOleWindow : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetWindow(HWND* phwnd) = 0;
    virtual HRESULT STDMETHODCALLTYPE ContextSensitiveHelp(BOOL fEnterMode) = 0;
};
typedef IOleWindow* LPOLEWINDOW;

// Only passed through: the stand-in serves no bind contexts, and the calls
// that take one accept NULL and ignore any other.
struct IBindCtx;
typedef IBindCtx* LPBC;

// ---- Task allocator --------------------------------------------------------
// NULL when out of memory. A 0-byte request gives a valid block.
WINOLEAPI_(LPVOID) CoTaskMemAlloc(SIZE_T cb);
// pv NULL allocates; cb 0 frees pv and answers NULL. On failure NULL, and
// pv stays valid and unchanged.
WINOLEAPI_(LPVOID) CoTaskMemRealloc(LPVOID pv, SIZE_T cb);
// NULL is ignored.
WINOLEAPI_(void) CoTaskMemFree(LPVOID pv);

// ---- Activation ------------------------------------------------------------
typedef enum tagCLSCTX {
    CLSCTX_INPROC_SERVER = 0x1,
    CLSCTX_INPROC_HANDLER = 0x2,
    CLSCTX_LOCAL_SERVER = 0x4,
    CLSCTX_INPROC_SERVER16 = 0x8,
    CLSCTX_REMOTE_SERVER = 0x10,
} CLSCTX;
#define CLSCTX_INPROC (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)
#define CLSCTX_SERVER (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)
#define CLSCTX_ALL (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)

typedef enum tagCOINIT {
    COINIT_APARTMENTTHREADED = 0x2,
    COINIT_MULTITHREADED = 0x0,
    COINIT_DISABLE_OLE1DDE = 0x4,
    COINIT_SPEED_OVER_MEMORY = 0x8,
} COINIT;

// Enters the calling thread into a single-threaded apartment
// (COINIT_APARTMENTTHREADED; CoInitialize) or the process's multithreaded
// one. S_OK the first time on a thread, S_FALSE when already initialised
// there in the same model (each needs its CoUninitialize), RPC_E_CHANGED_MODE
// for the other model (nothing changes, nothing to undo). A thread that
// ends leaves its apartment.
WINOLEAPI CoInitialize(LPVOID pvReserved);
WINOLEAPI CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
WINOLEAPI_(void) CoUninitialize(void);

// *ppv is nulled first. E_POINTER for a null ppv; CO_E_NOTINITIALIZED on a
// thread that has not initialised COM while no thread of the process is in
// the multithreaded apartment (which such a thread belongs to implicitly);
// CLASS_E_NOAGGREGATION for an outer object; REGDB_E_CLASSNOTREG for an
// unknown class or a context without CLSCTX_INPROC_SERVER; E_NOINTERFACE
// when the class lacks riid.
WINOLEAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv);

// ---- Variant type codes ----------------------------------------------------
typedef unsigned short VARTYPE;
enum VARENUM {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_BSTR = 8,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_ARRAY = 0x2000,
    VT_BYREF = 0x4000,
};
