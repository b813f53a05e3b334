// Reference-count roots and the class-identifier base of the server's COM
// objects. The wrappers that supply IUnknown live in server/instance.h.
#pragma once

#include "platform/win32.h"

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

// Names the class identifier of a creatable class.
template <class T, const CLSID* ClassIdentifier>
class CCoClass {
public:
    static const CLSID& GetObjectCLSID() { return *ClassIdentifier; }
};
