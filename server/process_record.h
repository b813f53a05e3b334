// Storage for a process-wide record whose construction and destruction the
// module runs itself, in a fixed order. A global with a constructor or a
// destructor would need the C runtime's constructor list and exit list,
// which the DLL does not carry: this storage is constant-initialised, and
// holds nothing until Build runs.
#pragma once

#include <new>

template <class T>
class CProcessRecord {
public:
    constexpr CProcessRecord() = default;
    CProcessRecord(const CProcessRecord&) = delete;
    CProcessRecord& operator=(const CProcessRecord&) = delete;

    void Build() {
        if (!Built) {
            new (Storage) T();
            Built = true;
        }
    }
    void TearDown() {
        if (Built) {
            Get().~T();
            Built = false;
        }
    }

    T& Get() { return *std::launder(reinterpret_cast<T*>(Storage)); }
    T* operator->() { return &Get(); }
    T& operator*() { return Get(); }

private:
    alignas(T) unsigned char Storage[sizeof(T)] = {};
    bool Built = false;
};
