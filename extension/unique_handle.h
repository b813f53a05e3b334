// One owner per handle: a move-only wrapper and one alias per kind of handle
// the system holds.
#pragma once

#include "platform/win32.h"

template <class Traits>
class CUniqueHandle {
public:
    using Handle = typename Traits::Handle;

    CUniqueHandle() = default;
    explicit CUniqueHandle(Handle handle) : Value(handle) {}
    ~CUniqueHandle() { reset(); }
    CUniqueHandle(const CUniqueHandle&) = delete;
    CUniqueHandle& operator=(const CUniqueHandle&) = delete;
    CUniqueHandle(CUniqueHandle&& other) noexcept : Value(other.release()) {}
    CUniqueHandle& operator=(CUniqueHandle&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }

    Handle get() const { return Value; }
    explicit operator bool() const { return Value != Handle{}; }

    // Gives up ownership without closing.
    Handle release() {
        Handle handle = Value;
        Value = Handle{};
        return handle;
    }
    void reset(Handle handle = Handle{}) {
        Handle old = Value;
        Value = handle;
        if (old != Handle{}) {
            Traits::Close(old);
        }
    }
    // For an out parameter: closes what is held first.
    Handle* put() {
        reset();
        return &Value;
    }

private:
    Handle Value{};
};

struct BitmapHandleTraits {
    using Handle = HBITMAP;
    static void Close(HBITMAP bitmap) { DeleteObject(bitmap); }
};
using CUniqueBitmap = CUniqueHandle<BitmapHandleTraits>;

template <class T>
struct TaskMemoryTraits {
    using Handle = T*;
    static void Close(T* block) { CoTaskMemFree(block); }
};
template <class T>
using CTaskMemory = CUniqueHandle<TaskMemoryTraits<T>>;

struct RegistryKeyTraits {
    using Handle = HKEY;
    static void Close(HKEY key) { RegCloseKey(key); }
};
using CUniqueRegistryKey = CUniqueHandle<RegistryKeyTraits>;

struct LibraryTraits {
    using Handle = HMODULE;
    static void Close(HMODULE module) { FreeLibrary(module); }
};
using CUniqueLibrary = CUniqueHandle<LibraryTraits>;

// An activation context; a failed creation's INVALID_HANDLE_VALUE is never
// stored.
struct ActCtxTraits {
    using Handle = HANDLE;
    static void Close(HANDLE context) { ReleaseActCtx(context); }
};
using CUniqueActCtx = CUniqueHandle<ActCtxTraits>;

// One activation of a context on this thread, by its cookie.
struct ActivationTraits {
    using Handle = ULONG_PTR;
    static void Close(ULONG_PTR cookie) { DeactivateActCtx(0, cookie); }
};
using CUniqueActivation = CUniqueHandle<ActivationTraits>;

struct MenuTraits {
    using Handle = HMENU;
    static void Close(HMENU menu) { DestroyMenu(menu); }
};
using CUniqueMenu = CUniqueHandle<MenuTraits>;

// One reference to a COM object.
template <class T>
struct InterfaceTraits {
    using Handle = T*;
    static void Close(T* object) { object->Release(); }
};
template <class T>
using CUniqueInterface = CUniqueHandle<InterfaceTraits<T>>;
