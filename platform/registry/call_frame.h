// The frame every registry call runs in: the store held for the whole call,
// then one transaction on it. The Reg* functions, the export, the import and
// the change list all enter it here, so that they wait, attach and answer
// the store's failures alike.
#pragma once

#include <mutex>

#include "platform/registry/store.h"
#include "platform/win32.h"

namespace qvp::registry {

// Attaches the root the environment names, if that was not done yet, and
// then holds the store until the lock goes.
std::unique_lock<std::mutex> EnterStore(CStore& store);

// The transaction of one call: rolled back unless committed.
class CCallTransaction {
public:
    explicit CCallTransaction(CStore& store) : Store(store) {}
    ~CCallTransaction() { End(); }
    CCallTransaction(const CCallTransaction&) = delete;
    CCallTransaction& operator=(const CCallTransaction&) = delete;

    LONG Begin(bool writes) {
        const LONG code = Store.Begin(writes);
        Active = code == ERROR_SUCCESS;
        return code;
    }
    LONG Commit() {
        Active = false;
        return Store.Commit();
    }
    // Rolls back now, for work that must follow the transaction inside the
    // same call (a flush cannot run inside one).
    void End() {
        if (Active) Store.Rollback();
        Active = false;
    }

private:
    CStore& Store;
    bool Active = false;
};

// Runs body(store) with the store entered (see EnterStore), answering what
// the body answers.
template <typename Body>
auto WithStore(Body&& body) {
    CStore& store = CStore::Get();
    auto hold = EnterStore(store);
    return body(store);
}

// Runs body(store, transaction) in one transaction of the held store, once
// the store is ready: the store's failure, the transaction's, or the body's
// answer. A body keeps its change only by committing it; whatever it did not
// commit is rolled back when it returns.
template <typename Body>
LONG InTransaction(CStore& store, bool writes, Body&& body) {
    LONG code = store.Ready();
    if (code != ERROR_SUCCESS) return code;
    CCallTransaction transaction(store);
    if ((code = transaction.Begin(writes)) != ERROR_SUCCESS) return code;
    return body(store, transaction);
}

// The two together, for work that is not a Reg* call of its own (the
// export, the import, the change list).
template <typename Body>
LONG InStoreTransaction(bool writes, Body&& body) {
    return WithStore([&](CStore& store) { return InTransaction(store, writes, body); });
}

}  // namespace qvp::registry
