// The process-wide record whose lock serialises the creation of class
// objects. Built at load before DllMain runs, torn down after the detach.
#pragma once

#include "platform/win32.h"
#include "server/process_record.h"

class CClassObjectRegistry {
public:
    // A lock that cannot be set up leaves RecordSize 0; the load goes on.
    CClassObjectRegistry();
    ~CClassObjectRegistry();
    CClassObjectRegistry(const CClassObjectRegistry&) = delete;
    CClassObjectRegistry& operator=(const CClassObjectRegistry&) = delete;

    // Non-zero exactly while CreationLock is set up.
    DWORD RecordSize = 0;
    CRITICAL_SECTION CreationLock;
};

extern CProcessRecord<CClassObjectRegistry> ClassObjectRegistry;
