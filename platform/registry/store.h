// The registry's store: one SQLite database, registry.db in the attached
// platform root (WAL mode), or an in-memory database when no root is
// attached. Each registry call is one transaction on it, so a call that
// returned success has its change in the database, seen by every other
// process on the root and kept when this process ends, however it ends.
//
// One connection per process (a forked child opens its own), used under
// the store's mutex. A root's database is attached by the first call that
// needs it: attaching reads, and writes only what must change. A database
// busy in another process is waited on within the platform's wait bound,
// one bound per call, attach included; past it the call answers ERROR_BUSY
// and the next call tries again.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "extension/unique_handle.h"
#include "platform/internal/root.h"
#include "platform/registry/reg_text.h"
#include "platform/registry/root_keys.h"
#include "platform/win32.h"

namespace qvp::registry {

// Who may write a key: machine-wide keys only an elevated process, the
// user's keys always, the empty roots (performance data, dynamic data)
// nobody.
enum class Hive { Machine = 0, User = 1, Empty = 2 };

using KeyId = sqlite3_int64;  // never reused, so a stale handle names no newer key

struct KeyRecord {
    KeyId id = 0;
    KeyId parent = 0;  // 0 for a root
    std::u16string name;
    std::u16string keyClass;
    Hive hive = Hive::Machine;
    bool isVolatile = false;
    // Levels below the hive's root, known from the path the key was reached
    // by (-1: not known); the row's own column is never trusted. Its subkey
    // and value counts come from Count(), from the rows themselves.
    int depth = -1;
    ULONGLONG lastWrite = 0;
    sqlite3_int64 serial = 0;  // moves whenever a subkey or value is added or removed
    std::string folded;
};

// The keys at the top of a machine hive (HKEY_LOCAL_MACHINE\SOFTWARE,
// HKEY_LOCAL_MACHINE\SYSTEM, HKEY_USERS\.DEFAULT, ...): each is a hive's
// root on Windows, which no delete removes.
inline bool IsHiveTop(const KeyRecord& key) {
    return key.depth == 1 && key.hive == Hive::Machine;
}

struct ValueRecord {
    std::u16string name;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
    std::string folded;
};

struct DatabaseTraits {
    using Handle = sqlite3*;
    static void Close(sqlite3* db) { sqlite3_close_v2(db); }
};
using CUniqueDatabase = CUniqueHandle<DatabaseTraits>;

// A cached prepared statement, reset and unbound when it goes out of scope.
class CStatement {
public:
    // A statement that failed to prepare is null: its Step answers failure,
    // as it does after a parameter that could not be bound.
    CStatement(sqlite3_stmt* statement, int failure) : Statement(statement), Failure(failure) {}
    ~CStatement();
    CStatement(const CStatement&) = delete;
    CStatement& operator=(const CStatement&) = delete;

    CStatement& Int(int index, sqlite3_int64 value);
    CStatement& Blob(int index, const void* data, size_t size);
    CStatement& Name(int index, std::u16string_view name);    // UTF-16 units as stored
    CStatement& Folded(int index, std::u16string_view name);  // the comparison key
    // SQLITE_ROW, SQLITE_DONE or an error.
    int Step();

    sqlite3_int64 ColumnInt(int index) const;
    std::u16string ColumnName(int index) const;
    std::string ColumnBytes(int index) const;
    std::vector<BYTE> ColumnData(int index) const;

private:
    sqlite3_stmt* Statement;
    int Failure;
};

// ERROR_* for an SQLite result.
LONG ErrorFromSqlite(int rc);

ULONGLONG Now();

class CStore {
public:
    // The process's store. Callers hold Lock() over a whole call.
    static CStore& Get();
    std::unique_lock<std::mutex> Lock();

    // The connection, opened on first use (again in a forked child), the
    // pending root attached. ERROR_SUCCESS, ERROR_BUSY (tried again by the
    // next call), or the reason the database was refused.
    LONG Ready();
    // Moves the store to registry.db in this root, attached by the next
    // Ready; with `make`, a root without a database gets it at once (from a
    // registry.reg found there). A database that is refused makes the
    // registry answer errors, never an empty registry in its place. 0, or
    // ERROR_TIMEOUT when the root's lock stayed busy (nothing attached).
    // Called with the lock held.
    DWORD AttachRoot(const std::string& rootDirectory, bool make);
    // The whole database checked: ERROR_SUCCESS or ERROR_REGISTRY_CORRUPT
    // (or the store's failure) with the reason in message.
    LONG CheckIntegrity(bool full, std::string& message);
    // The check an explicit request asks for (after Ready): a database that
    // fails it is refused from now on.
    LONG CheckNow(std::string& message);
    // A call met a damaged page: the next call checks the whole database.
    static void NoteCorruption();
    // Changes whenever the database is replaced or reset, so that handles of
    // the old one answer ERROR_KEY_DELETED.
    unsigned Epoch() const { return EpochValue; }

    // Closes the database (the next attach opens it again), so that a test
    // may replace its files behind the store's back. Untouched: without the
    // checkpoint SQLite makes at the last close, so that a database that is
    // refused keeps its file and its log as they were.
    void Close(bool untouched = true);

    // One transaction per call; a write one waits for the database.
    LONG Begin(bool writes);
    LONG Commit();
    void Rollback();

    CStatement Prepare(const char* sql);

    LONG Root(StoredRoot root, KeyRecord& key);
    LONG LoadKey(KeyId id, KeyRecord& key);  // ERROR_KEY_DELETED when gone; depth not known
    LONG FindChild(const KeyRecord& parent, std::u16string_view name, KeyRecord& child);
    LONG AddChild(const KeyRecord& parent, std::u16string_view name, bool isVolatile, KeyRecord& child);
    LONG SetClass(const KeyRecord& key, std::u16string_view keyClass);
    // Removes a key without subkeys, with its values.
    LONG DeleteLeaf(const KeyRecord& key);
    // Removes a key with everything below it; ERROR_REGISTRY_CORRUPT, with
    // nothing removed, when below it lies a cycle or a key past the depth
    // limit.
    LONG DeleteTree(const KeyRecord& key);
    // True when the key has at least one subkey (one probe).
    LONG HasChildren(const KeyRecord& key, bool& has);
    LONG FindValue(const KeyRecord& key, std::u16string_view name, ValueRecord& value);
    LONG SetValue(const KeyRecord& key, std::u16string_view name, DWORD type, const BYTE* data, size_t size);
    LONG DeleteValue(const KeyRecord& key, std::u16string_view name);
    // The index-th subkey or value in name order; ERROR_NO_MORE_ITEMS past
    // the end. Any index costs at most a few dozen steps of the name index
    // from a position this process knows; the next or previous index of
    // one asked before costs one, however many handles enumerate the key
    // and whatever this process changes in it meanwhile.
    LONG ChildAt(const KeyRecord& key, DWORD index, KeyRecord& child);
    LONG ValueAt(const KeyRecord& key, DWORD index, ValueRecord& value);
    // The number of subkeys or values, counted from the rows (once per
    // change made by another process).
    LONG Count(const KeyRecord& key, bool values, DWORD& count);
    LONG Children(const KeyRecord& key, std::vector<KeyRecord>& children);
    LONG Values(const KeyRecord& key, std::vector<ValueRecord>& values);
    // Longest subkey name and class, value name and data.
    LONG Maxima(const KeyRecord& key, bool subkeys, bool values, DWORD maxima[4]);

    // Back to the clean default contents, inside the caller's transaction.
    LONG ResetContents();
    // Forces what is committed to the disk.
    LONG Flush();

    // Applies .reg entries (inside the caller's transaction); on failure
    // "line N: reason" in failure. A merge of names that only the old
    // comparison told apart is appended to merges.
    LONG Import(const std::vector<RegTextEntry>& entries, bool checkWrites, std::vector<std::string>* merges,
                std::string& failure);

    // From now on the calls work on an in-memory copy of the database; keys
    // keep their identifiers, so open handles stay on their keys.
    LONG UseCopy();
    // After a failed switch to a copy, every call answers its error: none
    // may write the database the copy was to spare.
    void RefuseUnless(LONG code) {
        if (code != ERROR_SUCCESS) Refused = code;
    }


    // For SQLite's busy handler: false once the call's wait bound is spent.
    bool WaitWhileBusy(int attempts);

private:
    CStore() = default;
    // What an attach reads before it decides what to write.
    struct Findings {
        bool marked = false;    // the registry's mark is in the header
        bool unmarked = false;  // an older stand-in's database, without the mark
        bool newBoot = false;
        bool volatileKeys = false;
        bool importToFinish = false;
    };
    LONG Open(const std::string& path, bool create);
    void Refuse(LONG code, const std::string& path, const std::string& message);
    LONG Attach(std::string& message);
    LONG Make(const std::string& root, std::string& message);
    LONG Build(const std::string& path, const std::string& root, std::string& message);
    LONG Examine(Findings& facts, std::string& message);
    LONG Settle(const Findings& facts, const std::string& root, std::string& message);
    LONG InitialiseMemory();
    bool JoinUsers(const std::string& root);
    static void CheckpointAtExit();
    void ReportWaitOnce(const std::string& what);
    void Abandon();
    LONG Step(CStatement& statement);
    LONG Exec(const char* sql);
    LONG ReadKey(CStatement& statement, KeyRecord& key);
    // Records a change to key id's subkeys (subkeyStep) or values
    // (valueStep): +1 added, -1 removed the entry whose comparison key is
    // folded; the positions this process knows of the key follow it.
    LONG Touch(KeyId id, int serialStep, int subkeyStep, int valueStep, const std::string& folded = std::string());

    // What this process knows of one key's subkeys (or values), derived from
    // the rows: their count, and the positions of some of them in name order
    // (every kStride-th, and the last few asked for). Valid while the key's
    // serial is the one recorded.
    struct Mark {
        DWORD index = 0;
        std::string folded;
        unsigned long long used = 0;
    };
    struct Cursor {
        sqlite3_int64 serial = -1;
        DWORD count = 0;
        std::vector<Mark> marks;   // by index
        std::vector<Mark> recent;  // the last few found
    };
    LONG Positions(const KeyRecord& key, bool values, Cursor*& cursor);
    void Follow(KeyId id, bool values, sqlite3_int64 serial, int step, const std::string& folded);
    LONG Walk(const KeyRecord& key, bool values, DWORD index, KeyRecord* child, ValueRecord* value);
    unsigned long long Uses = 0;
    bool CursorsChanged = false;  // by the open transaction: a rollback forgets them

    std::mutex Mutex;
    CUniqueDatabase Db;
    std::string Path;  // empty: in memory
    bool Forked = false;  // set in a forked child, whose connection is the parent's
    LONG Refused = ERROR_SUCCESS;
    std::string RootDir;  // the attached root
    std::string Pending;  // the root, while its database is not attached yet
    bool ReadOnly = false;
    std::atomic<bool> Doubt{false};  // a call met a damaged page
    bool Checked = false;            // the check that doubt asks for was made
    qvp::CUniqueFile UsersLock;      // shared, on registry.users, while the process runs
    unsigned WaitSeconds = 30;
    qvp::Deadline Deadline;
    bool WaitReported = false;
    bool NoWait = false;  // the busy handler gives up at once
    unsigned EpochValue = 1;
    std::unordered_map<const char*, sqlite3_stmt*> Statements;
    std::unordered_map<KeyId, Cursor> SubkeyCursors, ValueCursors;
};

}  // namespace qvp::registry
