#include "platform/registry/store.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/kernel/root.h"
#include "platform/text/strings.h"
#include "platform/registry/names.h"

namespace qvp::registry {

namespace {

constexpr const char* kSchema =
    "CREATE TABLE meta(name TEXT PRIMARY KEY, value TEXT NOT NULL);"
    // AUTOINCREMENT: an identifier is never handed out twice, not even after
    // the newest key was deleted.
    "CREATE TABLE keys(id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL, folded BLOB NOT NULL,"
    " name BLOB NOT NULL, class BLOB NOT NULL, hive INTEGER NOT NULL, volatile INTEGER NOT NULL,"
    " depth INTEGER NOT NULL, last_write INTEGER NOT NULL, subkeys INTEGER NOT NULL DEFAULT 0,"
    " nvalues INTEGER NOT NULL DEFAULT 0, serial INTEGER NOT NULL DEFAULT 0);"
    "CREATE UNIQUE INDEX keys_by_name ON keys(parent, folded);"
    "CREATE TABLE key_values(key INTEGER NOT NULL, folded BLOB NOT NULL, name BLOB NOT NULL,"
    " type INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY(key, folded)) WITHOUT ROWID;";

const char16_t* RootNameOf(StoredRoot root) {
    switch (root) {
        case StoredRoot::Machine:
            return u"HKEY_LOCAL_MACHINE";
        case StoredRoot::Users:
            return u"HKEY_USERS";
        case StoredRoot::CurrentUser:
            return u"HKEY_CURRENT_USER";
        case StoredRoot::PerformanceData:
            return u"HKEY_PERFORMANCE_DATA";
        case StoredRoot::DynData:
            return u"HKEY_DYN_DATA";
    }
    return u"";
}

Hive HiveOf(StoredRoot root) {
    if (root == StoredRoot::CurrentUser) return Hive::User;
    if (root == StoredRoot::PerformanceData || root == StoredRoot::DynData) return Hive::Empty;
    return Hive::Machine;
}

// Seconds a call waits for a database busy in another process: the
// platform's one wait bound.
unsigned WaitBound() {
    return qvp::WaitSeconds();
}

void ReportBusy(const std::string& what, unsigned seconds) {
    qvp::ReportWait(what, seconds);
}

// SQLite's busy handler: waits for another process's transaction until the
// call's deadline.
int WaitWhileBusy(void* store, int attempts) {
    return static_cast<CStore*>(store)->WaitWhileBusy(attempts) ? 1 : 0;
}

std::string BootId() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    return id;
}

// A name for the imported file that no file has yet.
std::string ImportedName(const std::string& path) {
    std::string name = path + ".imported";
    for (int n = 2; access(name.c_str(), F_OK) == 0; ++n) name = path + ".imported." + std::to_string(n);
    return name;
}

bool ReadWholeFile(const std::string& path, std::string& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream out;
    out << in.rdbuf();
    bytes = out.str();
    return !in.bad();
}

const BYTE kNothing = 0;

}  // namespace

ULONGLONG Now() {
    using namespace std::chrono;
    // FILETIME counts 100 ns units from 1601-01-01.
    const auto sinceEpoch = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    return static_cast<ULONGLONG>(sinceEpoch / 100) + 116444736000000000ull;
}

LONG ErrorFromSqlite(int rc) {
    switch (rc & 0xFF) {
        case SQLITE_OK:
        case SQLITE_ROW:
        case SQLITE_DONE:
            return ERROR_SUCCESS;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return ERROR_BUSY;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
        case SQLITE_SCHEMA:
            return ERROR_REGISTRY_CORRUPT;
        case SQLITE_NOMEM:
            return ERROR_OUTOFMEMORY;
        default:
            return ERROR_REGISTRY_IO_FAILED;  // full disk, I/O error, read-only file, ...
    }
}

// ---- statements ------------------------------------------------------------

CStatement::~CStatement() {
    if (Statement == nullptr) return;
    sqlite3_reset(Statement);
    sqlite3_clear_bindings(Statement);
}

CStatement& CStatement::Int(int index, sqlite3_int64 value) {
    sqlite3_bind_int64(Statement, index, value);
    return *this;
}

CStatement& CStatement::Blob(int index, const void* data, size_t size) {
    // A null pointer would bind NULL rather than an empty blob.
    sqlite3_bind_blob64(Statement, index, size == 0 ? &kNothing : data, size, SQLITE_TRANSIENT);
    return *this;
}

CStatement& CStatement::Name(int index, std::u16string_view name) {
    return Blob(index, name.data(), name.size() * sizeof(char16_t));
}

CStatement& CStatement::Folded(int index, std::u16string_view name) {
    const std::string key = FoldedKey(name);
    return Blob(index, key.data(), key.size());
}

int CStatement::Step() {
    return Statement == nullptr ? Failure : sqlite3_step(Statement);
}

sqlite3_int64 CStatement::ColumnInt(int index) const {
    if (Statement == nullptr) return {};
    return sqlite3_column_int64(Statement, index);
}

std::u16string CStatement::ColumnName(int index) const {
    if (Statement == nullptr) return {};
    const void* data = sqlite3_column_blob(Statement, index);
    const size_t size = static_cast<size_t>(sqlite3_column_bytes(Statement, index));
    std::u16string name(size / sizeof(char16_t), u'\0');
    if (size != 0) std::memcpy(name.data(), data, name.size() * sizeof(char16_t));
    return name;
}

std::string CStatement::ColumnBytes(int index) const {
    if (Statement == nullptr) return {};
    const void* data = sqlite3_column_blob(Statement, index);
    const size_t size = static_cast<size_t>(sqlite3_column_bytes(Statement, index));
    return size == 0 ? std::string() : std::string(static_cast<const char*>(data), size);
}

std::vector<BYTE> CStatement::ColumnData(int index) const {
    if (Statement == nullptr) return {};
    const BYTE* data = static_cast<const BYTE*>(sqlite3_column_blob(Statement, index));
    const size_t size = static_cast<size_t>(sqlite3_column_bytes(Statement, index));
    return size == 0 ? std::vector<BYTE>() : std::vector<BYTE>(data, data + size);
}

// ---- the connection --------------------------------------------------------

CStore& CStore::Get() {
    // Never destroyed: module destructors may still call the registry.
    static CStore* store = [] {
        auto* s = new CStore;
        // A fork while another thread is inside a call must not leave the
        // child with the mutex held.
        // The child also learns here that its connection is the parent's.
        pthread_atfork([] { CStore::Get().Mutex.lock(); }, [] { CStore::Get().Mutex.unlock(); },
                       [] {
                           CStore::Get().Forked = true;
                           CStore::Get().Mutex.unlock();
                       });
        return s;
    }();
    return *store;
}

std::unique_lock<std::mutex> CStore::Lock() {
    std::unique_lock<std::mutex> hold(Mutex);
    // One bound for the whole call, however many of its steps meet a busy
    // database.
    WaitSeconds = WaitBound();
    Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(WaitSeconds);
    WaitReported = false;
    return hold;
}

bool CStore::WaitWhileBusy(int attempts) {
    using namespace std::chrono;
    const auto now = steady_clock::now();
    if (!WaitReported) {
        WaitReported = true;
        ReportBusy("the registry " + Path + ", busy in another process", WaitSeconds);
    }
    if (now >= Deadline) return false;
    const auto pause =
        std::min<steady_clock::duration>(Deadline - now, milliseconds(std::min(1 << std::min(attempts, 4), 20)));
    std::this_thread::sleep_for(pause);
    return true;
}

LONG CStore::Step(CStatement& statement) {
    const int rc = statement.Step();
    return rc == SQLITE_ROW || rc == SQLITE_DONE ? ERROR_SUCCESS : ErrorFromSqlite(rc);
}

LONG CStore::Exec(const char* sql) {
    return ErrorFromSqlite(sqlite3_exec(Db.get(), sql, nullptr, nullptr, nullptr));
}

CStatement CStore::Prepare(const char* sql) {
    auto it = Statements.find(sql);
    if (it != Statements.end()) return CStatement(it->second, SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    const int rc = sqlite3_prepare_v3(Db.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
    if (rc != SQLITE_OK || statement == nullptr) {
        sqlite3_finalize(statement);
        return CStatement(nullptr, rc == SQLITE_OK ? SQLITE_ERROR : rc);
    }
    Statements.emplace(sql, statement);
    return CStatement(statement, SQLITE_OK);
}

// A connection inherited over fork() belongs to the parent: SQLite's locks
// are the parent's, so the child must neither use nor close it. It is kept
// reachable and left alone.
void CStore::Abandon() {
    static std::vector<sqlite3*>* abandoned = new std::vector<sqlite3*>;
    abandoned->push_back(Db.release());
    Statements.clear();
}

LONG CStore::Open(const std::string& path) {
    for (auto& [sql, statement] : Statements) sqlite3_finalize(statement);
    Statements.clear();
    SubkeyCursors.clear();
    ValueCursors.clear();
    Db.reset();
    ++EpochValue;
    sqlite3* db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(path.empty() ? ":memory:" : path.c_str(), &db, flags, nullptr);
    Db.reset(db);
    Forked = false;
    Path = path;
    if (rc != SQLITE_OK) return ErrorFromSqlite(rc);
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_handler(db, qvp::registry::WaitWhileBusy, this);
    return ERROR_SUCCESS;
}

LONG CStore::Ready() {
    if (Db && Forked) {
        Forked = false;
        if (!Path.empty()) {  // an in-memory database is the child's own copy
            const std::string path = Path;
            Abandon();
            std::string message;
            LONG code = Open(path);
            if (code == ERROR_SUCCESS) code = Initialise(std::string(), message);
            // A database busy past the bound is tried again on the next call.
            if (code == ERROR_BUSY) {
                Forked = true;
                return code;
            }
            Refused = code;
        }
    }
    if (!Db) {
        std::string message;
        LONG code = Open(std::string());
        if (code == ERROR_SUCCESS) code = Initialise(std::string(), message);
        if (code != ERROR_SUCCESS) Refused = code;
    }
    if (Refused == ERROR_SUCCESS && !Pending.empty()) {
        const std::string root = Pending;
        AttachRoot(root);
        if (!Pending.empty()) return ERROR_BUSY;
    }
    return Refused;
}

// Sets the connection up and, for a new database, its schema and contents:
// the old registry.reg of the root when there is one, else the defaults.
LONG CStore::Initialise(const std::string& rootDirectory, std::string& message) {
    sqlite3* db = Db.get();
    if (!Path.empty()) {
        if (sqlite3_db_readonly(db, "main") == 1) {
            message = "the database is read-only";
            return ERROR_REGISTRY_IO_FAILED;
        }
        CStatement wal = Prepare("PRAGMA journal_mode=WAL");
        int rc = wal.Step();
        if (rc != SQLITE_ROW) {
            message = sqlite3_errmsg(db);
            return ErrorFromSqlite(rc);
        }
        if (wal.ColumnBytes(0) != "wal") {
            message = "the database cannot use a write-ahead log";
            return ERROR_REGISTRY_IO_FAILED;
        }
    }
    LONG code = Exec("PRAGMA synchronous=NORMAL");
    if (code != ERROR_SUCCESS) return code;
    if (!Path.empty()) {
        CStatement check = Prepare("PRAGMA quick_check");
        const int rc = check.Step();
        if (rc != SQLITE_ROW) {
            message = sqlite3_errmsg(db);
            return ErrorFromSqlite(rc);
        }
        if (check.ColumnBytes(0) != "ok") {
            message = "integrity check failed: " + check.ColumnBytes(0);
            return ERROR_REGISTRY_CORRUPT;
        }
    }
    if ((code = Begin(true)) != ERROR_SUCCESS) {
        message = sqlite3_errmsg(db);
        return code;
    }
    bool exists = false;
    {
        CStatement schema = Prepare("SELECT count(*) FROM sqlite_master WHERE name = 'keys'");
        if ((code = Step(schema)) != ERROR_SUCCESS) {
            message = sqlite3_errmsg(db);
            Rollback();
            return code;
        }
        exists = schema.ColumnInt(0) != 0;
    }
    const std::string bootId = BootId();
    const std::string oldFile = rootDirectory.empty() ? std::string() : rootDirectory + "/registry.reg";
    bool imported = false;
    if (!exists) {
        if ((code = Exec(kSchema)) != ERROR_SUCCESS) {
            message = sqlite3_errmsg(db);
            Rollback();
            return code;
        }
        code = ResetContents();
        if (code == ERROR_SUCCESS && !oldFile.empty() && access(oldFile.c_str(), F_OK) == 0) {
            std::string bytes;
            std::vector<RegTextEntry> entries;
            RegTextError error;
            std::vector<std::string> merges;
            if (!ReadWholeFile(oldFile, bytes)) {
                message = oldFile + ": cannot be read";
                Rollback();
                return ERROR_REGISTRY_IO_FAILED;
            }
            if (!ParseRegText(bytes, entries, error)) {
                message = oldFile + (error.line != 0 ? ":" + std::to_string(error.line) : std::string()) + ": " +
                          error.reason + "; it is not imported (mend or move it, then attach again)";
                Rollback();
                return ERROR_REGISTRY_CORRUPT;
            }
            std::string failure;
            if ((code = Import(entries, false, &merges, failure)) != ERROR_SUCCESS) {
                message = oldFile + ": cannot be imported: " + failure;
                Rollback();
                return code;
            }
            for (const std::string& merge : merges)
                std::fprintf(stderr, "quvaro platform: %s: %s\n", oldFile.c_str(), merge.c_str());
            imported = true;
        }
    } else {
        // Volatile keys last until the machine restarts.
        CStatement boot = Prepare("SELECT value FROM meta WHERE name = 'boot'");
        if ((code = Step(boot)) == ERROR_SUCCESS && boot.ColumnBytes(0) != bootId) {
            code = Exec(
                "UPDATE keys SET subkeys = subkeys - (SELECT count(*) FROM keys c WHERE c.parent = keys.id AND "
                "c.volatile), serial = serial + 1 WHERE volatile = 0 AND id IN (SELECT parent FROM keys WHERE "
                "volatile);"
                "DELETE FROM key_values WHERE key IN (SELECT id FROM keys WHERE volatile);"
                "DELETE FROM keys WHERE volatile;");
        }
    }
    if (code == ERROR_SUCCESS) {
        CStatement boot = Prepare("INSERT OR REPLACE INTO meta(name, value) VALUES('boot', ?)");
        boot.Blob(1, bootId.data(), bootId.size());
        code = Step(boot);
    }
    if (code == ERROR_SUCCESS && imported) {
        CStatement mark = Prepare("INSERT OR REPLACE INTO meta(name, value) VALUES('imported', 'registry.reg')");
        code = Step(mark);
    }
    if (code != ERROR_SUCCESS || (code = Commit()) != ERROR_SUCCESS) {
        message = sqlite3_errmsg(db);
        Rollback();
        return code;
    }
    // The old file stays, under a name that says it was imported; a crash
    // before this rename leaves it for the next attach to rename.
    if (!oldFile.empty() && access(oldFile.c_str(), F_OK) == 0) {
        bool pending = false;
        {
            CStatement mark = Prepare("SELECT count(*) FROM meta WHERE name = 'imported'");
            pending = Step(mark) == ERROR_SUCCESS && mark.ColumnInt(0) != 0;
        }
        const std::string aside = ImportedName(oldFile);
        if (pending && std::rename(oldFile.c_str(), aside.c_str()) == 0) {
            std::fprintf(stderr, "quvaro platform: %s imported into registry.db, kept as %s\n", oldFile.c_str(),
                         aside.c_str());
            Exec("DELETE FROM meta WHERE name = 'imported'");
        }
    }
    return ERROR_SUCCESS;
}

void CStore::AttachRoot(const std::string& rootDirectory) {
    if (rootDirectory.empty()) return;
    const std::string path = rootDirectory + "/registry.db";
    std::string message;
    LONG code = Open(path);
    if (code != ERROR_SUCCESS) {
        message = Db ? sqlite3_errmsg(Db.get()) : "cannot open";
    } else {
        code = Initialise(rootDirectory, message);
    }
    // Busy in another process is no fault of the database: the next call
    // tries again.
    Pending = code == ERROR_BUSY ? rootDirectory : std::string();
    Refused = code == ERROR_BUSY ? ERROR_SUCCESS : code;
    if (code != ERROR_SUCCESS && code != ERROR_BUSY)
        std::fprintf(stderr, "quvaro platform: the registry %s is refused: %s (error %ld)\n", path.c_str(),
                     message.c_str(), static_cast<long>(code));
}

// ---- transactions ----------------------------------------------------------

LONG CStore::Begin(bool writes) {
    // A write takes the write lock at once: a read lock that later had to
    // become a write lock could not wait for it.
    CStatement begin = Prepare(writes ? "BEGIN IMMEDIATE" : "BEGIN");
    return Step(begin);
}

LONG CStore::Commit() {
    LONG code;
    {
        CStatement commit = Prepare("COMMIT");
        code = Step(commit);
    }
    if (code != ERROR_SUCCESS) Rollback();
    return code;
}

void CStore::Rollback() {
    if (!Db || sqlite3_get_autocommit(Db.get())) return;
    CStatement rollback = Prepare("ROLLBACK");
    Step(rollback);
}

// ---- keys ------------------------------------------------------------------

LONG CStore::ReadKey(CStatement& statement, KeyRecord& key) {
    const int rc = statement.Step();
    if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
    if (rc != SQLITE_ROW) return ErrorFromSqlite(rc);
    key.id = statement.ColumnInt(0);
    key.parent = statement.ColumnInt(1);
    key.name = statement.ColumnName(2);
    key.keyClass = statement.ColumnName(3);
    key.hive = static_cast<Hive>(statement.ColumnInt(4));
    key.isVolatile = statement.ColumnInt(5) != 0;
    key.depth = static_cast<int>(statement.ColumnInt(6));
    key.lastWrite = static_cast<ULONGLONG>(statement.ColumnInt(7));
    key.subkeys = static_cast<DWORD>(statement.ColumnInt(8));
    key.values = static_cast<DWORD>(statement.ColumnInt(9));
    key.serial = statement.ColumnInt(10);
    key.folded = statement.ColumnBytes(11);
    return ERROR_SUCCESS;
}

#define VALUE_SELECT "SELECT name, type, data, folded FROM key_values "
#define KEY_SELECT \
    "SELECT id, parent, name, class, hive, volatile, depth, last_write, subkeys, nvalues, serial, folded FROM keys "

LONG CStore::Root(StoredRoot root, KeyRecord& key) {
    CStatement statement = Prepare(KEY_SELECT "WHERE parent = 0 AND folded = ?");
    statement.Folded(1, RootNameOf(root));
    const LONG code = ReadKey(statement, key);
    return code == ERROR_FILE_NOT_FOUND ? ERROR_REGISTRY_CORRUPT : code;
}

LONG CStore::LoadKey(KeyId id, KeyRecord& key) {
    CStatement statement = Prepare(KEY_SELECT "WHERE id = ?");
    statement.Int(1, id);
    const LONG code = ReadKey(statement, key);
    return code == ERROR_FILE_NOT_FOUND ? ERROR_KEY_DELETED : code;
}

LONG CStore::FindChild(const KeyRecord& parent, std::u16string_view name, KeyRecord& child) {
    CStatement statement = Prepare(KEY_SELECT "WHERE parent = ? AND folded = ?");
    statement.Int(1, parent.id).Folded(2, name);
    return ReadKey(statement, child);
}

LONG CStore::Touch(KeyId id, int serialStep, int subkeyStep, int valueStep) {
    CStatement statement = Prepare(
        "UPDATE keys SET last_write = ?, serial = serial + ?, subkeys = subkeys + ?, nvalues = nvalues + ? WHERE id = "
        "?");
    statement.Int(1, static_cast<sqlite3_int64>(Now()))
        .Int(2, serialStep)
        .Int(3, subkeyStep)
        .Int(4, valueStep)
        .Int(5, id);
    return Step(statement);
}

LONG CStore::AddChild(const KeyRecord& parent, std::u16string_view name, bool isVolatile, KeyRecord& child) {
    const ULONGLONG now = Now();
    CStatement insert = Prepare(
        "INSERT INTO keys(parent, folded, name, class, hive, volatile, depth, last_write) VALUES(?, ?, ?, ?, ?, ?, ?, "
        "?)");
    insert.Int(1, parent.id).Folded(2, name).Name(3, name).Blob(4, nullptr, 0);
    insert.Int(5, static_cast<int>(parent.hive)).Int(6, isVolatile ? 1 : 0).Int(7, parent.depth + 1);
    insert.Int(8, static_cast<sqlite3_int64>(now));
    LONG code = Step(insert);
    if (code != ERROR_SUCCESS) return code;
    child = KeyRecord{};
    child.id = sqlite3_last_insert_rowid(Db.get());
    child.parent = parent.id;
    child.name = std::u16string(name);
    child.hive = parent.hive;
    child.isVolatile = isVolatile;
    child.depth = parent.depth + 1;
    child.lastWrite = now;
    child.folded = FoldedKey(name);
    return Touch(parent.id, 1, 1, 0);
}

LONG CStore::SetClass(const KeyRecord& key, std::u16string_view keyClass) {
    CStatement statement = Prepare("UPDATE keys SET class = ? WHERE id = ?");
    statement.Name(1, keyClass).Int(2, key.id);
    return Step(statement);
}

LONG CStore::DeleteLeaf(const KeyRecord& key) {
    CStatement values = Prepare("DELETE FROM key_values WHERE key = ?");
    values.Int(1, key.id);
    LONG code = Step(values);
    if (code != ERROR_SUCCESS) return code;
    CStatement row = Prepare("DELETE FROM keys WHERE id = ?");
    row.Int(1, key.id);
    if ((code = Step(row)) != ERROR_SUCCESS) return code;
    return Touch(key.parent, 1, -1, 0);
}

LONG CStore::DeleteTree(const KeyRecord& key) {
    CStatement values = Prepare(
        "WITH RECURSIVE below(id) AS (SELECT ? UNION ALL SELECT k.id FROM keys k JOIN below ON k.parent = below.id) "
        "DELETE FROM key_values WHERE key IN below");
    values.Int(1, key.id);
    LONG code = Step(values);
    if (code != ERROR_SUCCESS) return code;
    CStatement rows = Prepare(
        "WITH RECURSIVE below(id) AS (SELECT ? UNION ALL SELECT k.id FROM keys k JOIN below ON k.parent = below.id) "
        "DELETE FROM keys WHERE id IN below");
    rows.Int(1, key.id);
    if ((code = Step(rows)) != ERROR_SUCCESS) return code;
    return key.parent == 0 ? ERROR_SUCCESS : Touch(key.parent, 1, -1, 0);
}

// ---- values ----------------------------------------------------------------

LONG CStore::FindValue(const KeyRecord& key, std::u16string_view name, ValueRecord& value) {
    CStatement statement = Prepare("SELECT name, type, data, folded FROM key_values WHERE key = ? AND folded = ?");
    statement.Int(1, key.id).Folded(2, name);
    const int rc = statement.Step();
    if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
    if (rc != SQLITE_ROW) return ErrorFromSqlite(rc);
    value.name = statement.ColumnName(0);
    value.type = static_cast<DWORD>(statement.ColumnInt(1));
    value.data = statement.ColumnData(2);
    value.folded = statement.ColumnBytes(3);
    return ERROR_SUCCESS;
}

LONG CStore::SetValue(const KeyRecord& key, std::u16string_view name, DWORD type, const BYTE* data, size_t size) {
    // The name keeps its first spelling, as a key's does.
    CStatement update = Prepare("UPDATE key_values SET type = ?, data = ? WHERE key = ? AND folded = ?");
    update.Int(1, type).Blob(2, data, size).Int(3, key.id).Folded(4, name);
    LONG code = Step(update);
    if (code != ERROR_SUCCESS) return code;
    if (sqlite3_changes(Db.get()) != 0) return Touch(key.id, 0, 0, 0);
    CStatement insert = Prepare("INSERT INTO key_values(key, folded, name, type, data) VALUES(?, ?, ?, ?, ?)");
    insert.Int(1, key.id).Folded(2, name).Name(3, name).Int(4, type).Blob(5, data, size);
    if ((code = Step(insert)) != ERROR_SUCCESS) return code;
    return Touch(key.id, 1, 0, 1);
}

LONG CStore::DeleteValue(const KeyRecord& key, std::u16string_view name) {
    CStatement statement = Prepare("DELETE FROM key_values WHERE key = ? AND folded = ?");
    statement.Int(1, key.id).Folded(2, name);
    const LONG code = Step(statement);
    if (code != ERROR_SUCCESS) return code;
    if (sqlite3_changes(Db.get()) == 0) return ERROR_FILE_NOT_FOUND;
    return Touch(key.id, 1, 0, -1);
}

// ---- enumeration -----------------------------------------------------------

// Walks from whichever of the cursor, the first and the last entry is
// nearest: by index in either direction each step is one index probe.
LONG CStore::Walk(const KeyRecord& key, bool values, DWORD index, KeyRecord* child, ValueRecord* value) {
    const DWORD count = values ? key.values : key.subkeys;
    if (index >= count) return ERROR_NO_MORE_ITEMS;
    auto& cursors = values ? ValueCursors : SubkeyCursors;
    if (cursors.size() > 4096) cursors.clear();
    Cursor& cursor = cursors[key.id];
    const bool valid = cursor.serial == key.serial;
    const DWORD last = count - 1;
    // Starting points: after the cursor's entry (forwards), before it
    // (backwards), or from either end.
    enum { FromStart, FromEnd, After, Before, At } from = FromStart;
    DWORD skip = index;
    if (last - index < skip) {
        from = FromEnd;
        skip = last - index;
    }
    if (valid && index == cursor.index) {
        from = At;
        skip = 0;
    } else if (valid && index > cursor.index && index - cursor.index - 1 < skip) {
        from = After;
        skip = index - cursor.index - 1;
    } else if (valid && index < cursor.index && cursor.index - index - 1 < skip) {
        from = Before;
        skip = cursor.index - index - 1;
    }
    static const char* const kKeySql[] = {
        KEY_SELECT "WHERE parent = ?1 ORDER BY folded LIMIT 1 OFFSET ?2",
        KEY_SELECT "WHERE parent = ?1 ORDER BY folded DESC LIMIT 1 OFFSET ?2",
        KEY_SELECT "WHERE parent = ?1 AND folded > ?3 ORDER BY folded LIMIT 1 OFFSET ?2",
        KEY_SELECT "WHERE parent = ?1 AND folded < ?3 ORDER BY folded DESC LIMIT 1 OFFSET ?2",
        KEY_SELECT "WHERE parent = ?1 AND folded = ?3 AND ?2 = 0",
    };
    static const char* const kValueSql[] = {
        VALUE_SELECT "WHERE key = ?1 ORDER BY folded LIMIT 1 OFFSET ?2",
        VALUE_SELECT "WHERE key = ?1 ORDER BY folded DESC LIMIT 1 OFFSET ?2",
        VALUE_SELECT "WHERE key = ?1 AND folded > ?3 ORDER BY folded LIMIT 1 OFFSET ?2",
        VALUE_SELECT "WHERE key = ?1 AND folded < ?3 ORDER BY folded DESC LIMIT 1 OFFSET ?2",
        VALUE_SELECT "WHERE key = ?1 AND folded = ?3 AND ?2 = 0",
    };
    CStatement statement = Prepare(values ? kValueSql[from] : kKeySql[from]);
    statement.Int(1, key.id).Int(2, skip);
    if (from >= After) statement.Blob(3, cursor.folded.data(), cursor.folded.size());
    LONG code;
    std::string folded;
    if (values) {
        const int rc = statement.Step();
        if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
        if (rc != SQLITE_ROW) return ErrorFromSqlite(rc);
        value->name = statement.ColumnName(0);
        value->type = static_cast<DWORD>(statement.ColumnInt(1));
        value->data = statement.ColumnData(2);
        value->folded = statement.ColumnBytes(3);
        folded = value->folded;
    } else {
        if ((code = ReadKey(statement, *child)) != ERROR_SUCCESS)
            return code == ERROR_FILE_NOT_FOUND ? ERROR_NO_MORE_ITEMS : code;
        folded = child->folded;
    }
    cursor.serial = key.serial;
    cursor.index = index;
    cursor.folded = std::move(folded);
    return ERROR_SUCCESS;
}

LONG CStore::ChildAt(const KeyRecord& key, DWORD index, KeyRecord& child) {
    return Walk(key, false, index, &child, nullptr);
}

LONG CStore::ValueAt(const KeyRecord& key, DWORD index, ValueRecord& value) {
    return Walk(key, true, index, nullptr, &value);
}

LONG CStore::Children(const KeyRecord& key, std::vector<KeyRecord>& children) {
    children.clear();
    CStatement statement = Prepare(KEY_SELECT "WHERE parent = ? ORDER BY folded");
    statement.Int(1, key.id);
    for (;;) {
        KeyRecord child;
        const LONG code = ReadKey(statement, child);
        if (code == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
        if (code != ERROR_SUCCESS) return code;
        children.push_back(std::move(child));
    }
}

LONG CStore::Values(const KeyRecord& key, std::vector<ValueRecord>& values) {
    values.clear();
    CStatement statement = Prepare("SELECT name, type, data, folded FROM key_values WHERE key = ? ORDER BY folded");
    statement.Int(1, key.id);
    for (;;) {
        const int rc = statement.Step();
        if (rc == SQLITE_DONE) return ERROR_SUCCESS;
        if (rc != SQLITE_ROW) return ErrorFromSqlite(rc);
        values.push_back(ValueRecord{statement.ColumnName(0), static_cast<DWORD>(statement.ColumnInt(1)),
                                     statement.ColumnData(2), statement.ColumnBytes(3)});
    }
}

LONG CStore::Maxima(const KeyRecord& key, bool subkeys, bool values, DWORD maxima[4]) {
    maxima[0] = maxima[1] = maxima[2] = maxima[3] = 0;
    if (subkeys) {
        CStatement statement = Prepare(
            "SELECT coalesce(max(length(name)), 0), coalesce(max(length(class)), 0) FROM keys WHERE parent = ?");
        statement.Int(1, key.id);
        if (int rc = statement.Step(); rc != SQLITE_ROW) return ErrorFromSqlite(rc);
        maxima[0] = static_cast<DWORD>(statement.ColumnInt(0) / 2);
        maxima[1] = static_cast<DWORD>(statement.ColumnInt(1) / 2);
    }
    if (values) {
        CStatement statement = Prepare(
            "SELECT coalesce(max(length(name)), 0), coalesce(max(length(data)), 0) FROM key_values WHERE key = ?");
        statement.Int(1, key.id);
        if (int rc = statement.Step(); rc != SQLITE_ROW) return ErrorFromSqlite(rc);
        maxima[2] = static_cast<DWORD>(statement.ColumnInt(0) / 2);
        maxima[3] = static_cast<DWORD>(statement.ColumnInt(1));
    }
    return ERROR_SUCCESS;
}

// ---- contents --------------------------------------------------------------

namespace {

std::vector<BYTE> StringData(std::u16string_view text) {
    std::vector<BYTE> data;
    for (char16_t c : text) {
        data.push_back(static_cast<BYTE>(c & 0xFF));
        data.push_back(static_cast<BYTE>(c >> 8));
    }
    data.push_back(0);
    data.push_back(0);
    return data;
}

}  // namespace

// What a clean system has of what the shell extension and its registration
// touch.
LONG CStore::ResetContents() {
    LONG code = Exec("DELETE FROM key_values; DELETE FROM keys;");
    if (code != ERROR_SUCCESS) return code;
    SubkeyCursors.clear();
    ValueCursors.clear();
    ++EpochValue;
    for (StoredRoot root : {StoredRoot::Machine, StoredRoot::Users, StoredRoot::CurrentUser,
                            StoredRoot::PerformanceData, StoredRoot::DynData}) {
        CStatement insert = Prepare(
            "INSERT INTO keys(parent, folded, name, class, hive, volatile, depth, last_write) VALUES(0, ?, ?, ?, ?, 0, "
            "0, ?)");
        insert.Folded(1, RootNameOf(root)).Name(2, RootNameOf(root)).Blob(3, nullptr, 0);
        insert.Int(4, static_cast<int>(HiveOf(root))).Int(5, static_cast<sqlite3_int64>(Now()));
        if ((code = Step(insert)) != ERROR_SUCCESS) return code;
    }
    auto addPath = [&](StoredRoot root, std::initializer_list<const char16_t*> names, KeyRecord& key) {
        LONG result = Root(root, key);
        for (const char16_t* name : names) {
            if (result != ERROR_SUCCESS) return result;
            KeyRecord child;
            result = FindChild(key, name, child);
            if (result == ERROR_FILE_NOT_FOUND) result = AddChild(key, name, false, child);
            if (result == ERROR_SUCCESS && (result = LoadKey(child.id, key)) != ERROR_SUCCESS) return result;
        }
        return result;
    };
    KeyRecord key;
    for (const char16_t* name : {u"*", u"AllFilesystemObjects", u"CLSID", u"Directory", u"Folder"})
        if ((code = addPath(StoredRoot::Machine, {u"Software", u"Classes", name}, key)) != ERROR_SUCCESS) return code;
    if ((code = addPath(StoredRoot::Machine,
                        {u"Software", u"Microsoft", u"Windows", u"CurrentVersion", u"Shell Extensions", u"Approved"},
                        key)) != ERROR_SUCCESS)
        return code;
    const std::vector<BYTE> computer = StringData(u"My Computer"), documents = StringData(u"My Documents");
    if ((code = SetValue(key, u"{20D04FE0-3AEA-1069-A2D8-08002B30309D}", REG_SZ, computer.data(), computer.size())) !=
            ERROR_SUCCESS ||
        (code = SetValue(key, u"{450D8FBA-AD25-11D0-98A8-0800361B1103}", REG_SZ, documents.data(), documents.size())) !=
            ERROR_SUCCESS)
        return code;
    if ((code = addPath(StoredRoot::Machine, {u"System", u"CurrentControlSet", u"Hardware Profiles", u"Current"},
                        key)) != ERROR_SUCCESS ||
        (code = addPath(StoredRoot::Users, {u".DEFAULT", u"Software"}, key)) != ERROR_SUCCESS ||
        (code = addPath(StoredRoot::CurrentUser, {u"Software"}, key)) != ERROR_SUCCESS)
        return code;
    return ERROR_SUCCESS;
}

LONG CStore::UseCopy() {
    if (Path.empty()) return ERROR_SUCCESS;
    sqlite3* copy = nullptr;
    int rc =
        sqlite3_open_v2(":memory:", &copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    CUniqueDatabase owner(copy);
    if (rc != SQLITE_OK) return ErrorFromSqlite(rc);
    sqlite3_backup* backup = sqlite3_backup_init(copy, "main", Db.get(), "main");
    if (backup == nullptr) return ErrorFromSqlite(sqlite3_errcode(copy));
    rc = sqlite3_backup_step(backup, -1);
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) return ErrorFromSqlite(rc);
    for (auto& [sql, statement] : Statements) sqlite3_finalize(statement);
    Statements.clear();
    Db = std::move(owner);
    sqlite3_extended_result_codes(copy, 1);
    Path.clear();
    Pending.clear();
    return ERROR_SUCCESS;
}

LONG CStore::Flush() {
    if (Path.empty()) return ERROR_SUCCESS;
    // A checkpoint syncs the log, then the database file, then empties the log.
    const int rc = sqlite3_wal_checkpoint_v2(Db.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    return ErrorFromSqlite(rc);
}

// ---- import ----------------------------------------------------------------

LONG CStore::Import(const std::vector<RegTextEntry>& entries, bool checkWrites, std::vector<std::string>* merges,
                    std::string& failure) {
    std::vector<KeyRecord> sections(entries.size());
    std::vector<bool> present(entries.size(), false);
    LONG code = ERROR_SUCCESS;
    std::string where;
    struct Report {
        LONG& code;
        std::string& where;
        std::string& failure;
        ~Report() {
            if (code != ERROR_SUCCESS && failure.empty())
                failure =
                    where + (code == ERROR_ACCESS_DENIED ? "access denied: machine-wide keys need elevation"
                                                         : "the store failed (error " + std::to_string(code) + ")");
        }
    } report{code, where, failure};
    for (size_t i = 0; i < entries.size(); ++i) {
        const RegTextEntry& entry = entries[i];
        where = "line " + std::to_string(entry.line) + ": ";
        if (entry.kind == RegTextEntry::Kind::Key || entry.kind == RegTextEntry::Kind::DeleteKey) {
            static const StoredRoot kRoots[] = {StoredRoot::Machine, StoredRoot::Users, StoredRoot::CurrentUser};
            KeyRecord key;
            if ((code = Root(kRoots[static_cast<int>(entry.root)], key)) != ERROR_SUCCESS) return code;
            if (checkWrites && key.hive == Hive::Machine && !qvp::IsElevated()) return code = ERROR_ACCESS_DENIED;
            const bool remove = entry.kind == RegTextEntry::Kind::DeleteKey;
            bool found = true;
            for (const std::u16string& name : entry.path) {
                KeyRecord child;
                code = FindChild(key, name, child);
                if (code == ERROR_FILE_NOT_FOUND) {
                    found = false;
                    if (remove) break;
                    code = AddChild(key, name, key.isVolatile, child);
                } else if (code == ERROR_SUCCESS && merges != nullptr && child.name != name &&
                           qvp::FoldCase(child.name) != qvp::FoldCase(std::u16string_view(name))) {
                    merges->push_back(where + "key \"" + qvp::ToUtf8(name) + "\" merged into \"" +
                                      qvp::ToUtf8(child.name) + "\"");
                }
                if (code != ERROR_SUCCESS) return code;
                key = std::move(child);
            }
            if (remove) {
                if (found && (code = DeleteTree(key)) != ERROR_SUCCESS) return code;
                continue;
            }
            sections[i] = std::move(key);
            present[i] = true;
            continue;
        }
        if (!present[entry.section]) continue;
        KeyRecord& key = sections[entry.section];
        if (entry.kind == RegTextEntry::Kind::DeleteValue) {
            code = DeleteValue(key, entry.valueName);
            if (code != ERROR_SUCCESS && code != ERROR_FILE_NOT_FOUND) return code;
            code = ERROR_SUCCESS;
            continue;
        }
        if (merges != nullptr) {
            ValueRecord old;
            if (FindValue(key, entry.valueName, old) == ERROR_SUCCESS && old.name != entry.valueName &&
                qvp::FoldCase(old.name) != qvp::FoldCase(std::u16string_view(entry.valueName)))
                merges->push_back(where + "value \"" + qvp::ToUtf8(entry.valueName) + "\" merged into \"" +
                                  qvp::ToUtf8(old.name) + "\"");
        }
        if ((code = SetValue(key, entry.valueName, entry.type, entry.data.data(), entry.data.size())) != ERROR_SUCCESS)
            return code;
    }
    code = ERROR_SUCCESS;
    return code;
}

}  // namespace qvp::registry
