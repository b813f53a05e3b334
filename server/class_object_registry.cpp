/*
 * Sets up the creation lock and records success in RecordSize, so that the destructor deletes only
 * a section that was really set up.
 */
#include "server/class_object_registry.h"

#include <cstring>

#include "server/lock_setup.h"

CClassObjectRegistry::CClassObjectRegistry() {
    std::memset(&CreationLock, 0, sizeof(CreationLock));
    const HRESULT setUp = SetUpLock(&CreationLock);
    if (SUCCEEDED(setUp)) RecordSize = sizeof(*this);
}

CClassObjectRegistry::~CClassObjectRegistry() {
    if (RecordSize == 0) return;
    TearDownLock(&CreationLock);
    RecordSize = 0;
}
