// Reference-count roots and the class-identifier base of the server's COM
// objects. The wrappers that supply IUnknown live in server/instance.h and
// server/class_factory.h.
#pragma once

#include <cstring>

#include "platform/win32.h"
#include "server/lock_setup.h"

// Objects that live in one apartment count with plain increments.
struct CSingleThreadModel {
    static LONG Increment(LONG* value) { return ++*value; }
    static LONG Decrement(LONG* value) { return --*value; }
};

// Objects that any thread may hold count with interlocked ones.
struct CMultiThreadModel {
    static LONG Increment(LONG* value) { return InterlockedIncrement(value); }
    static LONG Decrement(LONG* value) { return InterlockedDecrement(value); }
};

class CObjectRootBase {
public:
    LONG RefCount = 0;
};

template <class ThreadModel>
class CObjectRoot : public CObjectRootBase {
public:
    LONG InternalAddRef() { return ThreadModel::Increment(&RefCount); }
    LONG InternalRelease() { return ThreadModel::Decrement(&RefCount); }
};

// A per-object critical section that remembers whether it was set up, so
// an object whose set-up failed can still be destroyed safely.
struct CObjectLock {
    CObjectLock() { std::memset(&Section, 0, sizeof(Section)); }
    ~CObjectLock() { TearDown(); }
    CObjectLock(const CObjectLock&) = delete;
    CObjectLock& operator=(const CObjectLock&) = delete;

    // S_OK, or E_OUTOFMEMORY with the lock left not set up.
    HRESULT SetUp() {
        if (IsSetUp) return S_OK;
        HRESULT result = SetUpLock(&Section);
        IsSetUp = SUCCEEDED(result);
        return result;
    }
    void TearDown() {
        if (!IsSetUp) return;
        TearDownLock(&Section);
        IsSetUp = false;
    }

    CRITICAL_SECTION Section;
    bool IsSetUp = false;
};

// Objects that any thread may hold also carry a lock of their own.
template <>
class CObjectRoot<CMultiThreadModel> : public CObjectRootBase {
public:
    LONG InternalAddRef() { return CMultiThreadModel::Increment(&RefCount); }
    LONG InternalRelease() { return CMultiThreadModel::Decrement(&RefCount); }

    CObjectLock ObjectLock;
};

// Names the class identifier of a creatable class.
template <class T, const CLSID* ClassIdentifier>
class CCoClass {
public:
    static const CLSID& GetObjectCLSID() { return *ClassIdentifier; }
};
