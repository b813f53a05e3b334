#include "platform/registry/store.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/internal/root.h"
#include "platform/internal/strings.h"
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

// The registry's own mark in the database header ("QVRG"): a database
// without it is another program's, and is never adopted.
constexpr sqlite3_int64 kApplicationId = 0x51565247;
constexpr const char* kApplicationIdSql = "PRAGMA application_id = 1364611655";
static_assert(kApplicationId == 1364611655);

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
            CStore::NoteCorruption();
            return ERROR_REGISTRY_CORRUPT;
        case SQLITE_SCHEMA:
            return ERROR_REGISTRY_CORRUPT;
        case SQLITE_NOMEM:
            return ERROR_OUTOFMEMORY;
        case SQLITE_TOOBIG:
            // More than the store holds in one value: as Windows answers
            // for a value larger than the memory it can give it.
            return ERROR_NOT_ENOUGH_MEMORY;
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
    if (Statement == nullptr) return *this;
    const int rc = sqlite3_bind_int64(Statement, index, value);
    if (Failure == SQLITE_OK) Failure = rc;
    return *this;
}

CStatement& CStatement::Blob(int index, const void* data, size_t size) {
    if (Statement == nullptr) return *this;
    // A null pointer would bind NULL rather than an empty blob.
    const int rc = sqlite3_bind_blob64(Statement, index, size == 0 ? &kNothing : data, size, SQLITE_TRANSIENT);
    // A parameter that is not bound must not run as NULL.
    if (Failure == SQLITE_OK) Failure = rc;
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
    return Statement == nullptr || Failure != SQLITE_OK ? Failure : sqlite3_step(Statement);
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
    // One bound for the whole call, however many of its steps wait: the
    // root's lock, the attach and the call's own transaction.
    WaitSeconds = WaitBound();
    Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(WaitSeconds);
    WaitReported = false;
    return hold;
}

// The first wait of a call is reported, with the time the call has left;
// later ones in the same call are part of the same wait.
void CStore::ReportWaitOnce(const std::string& what) {
    using namespace std::chrono;
    if (WaitReported) return;
    WaitReported = true;
    const auto left = duration_cast<milliseconds>(Deadline - steady_clock::now()).count();
    ReportBusy(what, left <= 0 ? 0 : static_cast<unsigned>((left + 999) / 1000));
}

bool CStore::WaitWhileBusy(int attempts) {
    using namespace std::chrono;
    if (NoWait) return false;
    ReportWaitOnce("the registry " + Path + ", busy in another process");
    const auto now = steady_clock::now();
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
    const int rc = sqlite3_exec(Db.get(), sql, nullptr, nullptr, nullptr);
    // The statements are the registry's own: one that does not compile
    // meets a database whose tables are not the registry's.
    return ErrorFromSqlite(rc == SQLITE_ERROR ? SQLITE_CORRUPT : rc);
}

CStatement CStore::Prepare(const char* sql) {
    auto it = Statements.find(sql);
    if (it != Statements.end()) return CStatement(it->second, SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    const int rc = sqlite3_prepare_v3(Db.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
    if (rc != SQLITE_OK || statement == nullptr) {
        sqlite3_finalize(statement);
        // A missing table or column: the database is not the registry's.
        return CStatement(nullptr, rc == SQLITE_OK || rc == SQLITE_ERROR ? SQLITE_CORRUPT : rc);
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

void CStore::Close(bool untouched) {
    for (auto& [sql, statement] : Statements) sqlite3_finalize(statement);
    Statements.clear();
    SubkeyCursors.clear();
    ValueCursors.clear();
    if (Db && untouched) sqlite3_db_config(Db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    Db.reset();
    ++EpochValue;
}

LONG CStore::Open(const std::string& path, bool create) {
    Close();
    sqlite3* db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    const int rc = sqlite3_open_v2(path.empty() ? ":memory:" : path.c_str(), &db, flags, nullptr);
    Db.reset(db);
    Forked = false;
    Path = path;
    if (rc != SQLITE_OK) return ErrorFromSqlite(rc);
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_handler(db, qvp::registry::WaitWhileBusy, this);
    return Exec("PRAGMA synchronous=NORMAL");
}

void CStore::Refuse(LONG code, const std::string& path, const std::string& message) {
    Refused = code;
    Close();
    Path.clear();
    std::fprintf(stderr, "quvaro platform: the registry %s is refused: %s (error %ld)\n", path.c_str(),
                 message.c_str(), static_cast<long>(code));
}

LONG CStore::Ready() {
    if (Db && Forked) {
        Forked = false;
        // An in-memory database is the child's own copy; a root's is
        // attached again on a connection of the child's own.
        if (!Path.empty()) {
            Abandon();
            Pending = RootDir;
        }
    }
    if (Refused != ERROR_SUCCESS) return Refused;
    if (!Pending.empty()) {
        std::string message;
        const LONG code = Attach(message);
        // Busy in another process is no fault of the database: this call
        // answers it, and the next one tries again.
        if (code == ERROR_BUSY) {
            Close();
            return code;
        }
        const std::string path = Pending + "/registry.db";
        Pending.clear();
        if (code != ERROR_SUCCESS) {
            Refuse(code, path, message);
            return code;
        }
    }
    if (!Db) {
        LONG code = Open(std::string(), true);
        if (code == ERROR_SUCCESS) code = InitialiseMemory();
        if (code != ERROR_SUCCESS) Refused = code;
        return code;
    }
    // A call met damage: the whole database is checked once, and refused
    // when the check fails.
    if (Doubt.load() && !Checked && !Path.empty()) {
        Checked = true;
        std::string message;
        const LONG code = CheckIntegrity(false, message);
        if (code != ERROR_SUCCESS) {
            const std::string path = Path;  // Refuse forgets it
            Refuse(code, path, "a call met damage: " + message);
            return code;
        }
    }
    return ERROR_SUCCESS;
}

void CStore::NoteCorruption() {
    Get().Doubt = true;
}

LONG CStore::CheckIntegrity(bool full, std::string& message) {
    CStatement check = Prepare(full ? "PRAGMA integrity_check(1)" : "PRAGMA quick_check(1)");
    const int rc = check.Step();
    if (rc != SQLITE_ROW) {
        message = "the integrity check cannot run: " + std::string(sqlite3_errmsg(Db.get()));
        return ErrorFromSqlite(rc);
    }
    if (check.ColumnBytes(0) != "ok") {
        message = "the integrity check failed: " + check.ColumnBytes(0);
        return ERROR_REGISTRY_CORRUPT;
    }
    return ERROR_SUCCESS;
}

LONG CStore::CheckNow(std::string& message) {
    if (Path.empty()) return ERROR_SUCCESS;
    const LONG code = CheckIntegrity(true, message);
    if (code == ERROR_REGISTRY_CORRUPT) {
        const std::string path = Path;  // Refuse forgets it
        Refuse(code, path, message);
    }
    return code;
}

namespace {

struct FileFacts {
    bool exists = false;
    bool regular = false;
    off_t size = 0;
};

FileFacts Facts(const std::string& path) {
    FileFacts facts;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return facts;
    facts.exists = true;
    facts.regular = S_ISREG(info.st_mode);
    facts.size = info.st_size;
    return facts;
}

// Makes a rename in the directory last through a crash.
void SyncDirectory(const std::string& directory) {
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

void RemoveWithSidecars(const std::string& path) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) unlink((path + suffix).c_str());
}

// What SQLite's header says before SQLite opens the file: the registry's
// databases are SQLite files in WAL mode. Anything else is refused before
// SQLite could roll a journal of it back or checkpoint its log.
LONG CheckHeader(const std::string& path, std::string& message) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        message = std::string("it cannot be opened: ") + std::strerror(errno);
        return ERROR_REGISTRY_IO_FAILED;
    }
    unsigned char header[100];
    size_t got = 0;
    while (got < sizeof header) {
        const ssize_t n = read(fd, header + got, sizeof header - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    const int error = errno;
    close(fd);
    if (got < sizeof header && error == EISDIR) {
        message = "it is not a file";
        return ERROR_REGISTRY_IO_FAILED;
    }
    if (got < sizeof header || std::memcmp(header, "SQLite format 3", 16) != 0) {
        message = "it is not an SQLite database";
        return ERROR_REGISTRY_CORRUPT;
    }
    if (header[18] != 2 || header[19] != 2) {
        message = "it is an SQLite database without a write-ahead log, which the registry's never are";
        return ERROR_REGISTRY_CORRUPT;
    }
    return ERROR_SUCCESS;
}

}  // namespace

// A root's database is made whole in registry.db.new beside it and renamed
// into place under the root's lock, so that no process ever opens one half
// made. A root with no registry.db, or a 0-byte one (a creation an older
// stand-in never finished), gets one; a log with contents beside a missing
// or empty database is the only trace of a registry and stays as it is.
LONG CStore::Make(const std::string& root, std::string& message) {
    const std::string path = root + "/registry.db", log = path + "-wal";
    auto decide = [&](bool& make) {
        const FileFacts db = Facts(path), wal = Facts(log);
        make = !db.exists || (db.regular && db.size == 0);
        if (make && wal.exists && wal.size != 0) {
            message = std::string(db.exists ? "it is empty" : "it is missing") + " but its log " + log + " holds " +
                      std::to_string(static_cast<long long>(wal.size)) +
                      " bytes; both are left as they are (restore the database, or move both away for a new "
                      "registry)";
            return ERROR_REGISTRY_CORRUPT;
        }
        return ERROR_SUCCESS;
    };
    bool make = false;
    LONG code = decide(make);
    if (code != ERROR_SUCCESS || !make) return code;
    CUniqueFile lock;
    const DWORD error = qvp::LockRoot(
        root, Deadline, [&] { ReportWaitOnce("the platform root " + root + ", in use by another process"); }, lock);
    if (error == ERROR_TIMEOUT) return ERROR_BUSY;
    if (error != 0) {
        message = root + "/.lock cannot be locked (error " + std::to_string(error) + ")";
        return ERROR_REGISTRY_IO_FAILED;
    }
    // Again under the lock: another process may have made it meanwhile.
    if ((code = decide(make)) != ERROR_SUCCESS || !make) return code;
    const std::string temporary = root + "/registry.db.new";
    RemoveWithSidecars(temporary);
    code = Build(temporary, root, message);
    Close();
    Path.clear();
    if (code == ERROR_SUCCESS && Facts(temporary + "-wal").exists) {
        message = "the new database could not be completed";
        code = ERROR_REGISTRY_IO_FAILED;
    }
    if (code == ERROR_SUCCESS && std::rename(temporary.c_str(), path.c_str()) != 0) {
        message = std::string("the new database cannot be put in place: ") + std::strerror(errno);
        code = ERROR_REGISTRY_IO_FAILED;
    }
    if (code != ERROR_SUCCESS) {
        RemoveWithSidecars(temporary);
        return code;
    }
    SyncDirectory(root);
    return ERROR_SUCCESS;
}

// The new database's schema, mark and contents: the old registry.reg of the
// root when there is one, else the defaults.
LONG CStore::Build(const std::string& path, const std::string& root, std::string& message) {
    LONG code = Open(path, true);
    auto failed = [&](LONG failure) {
        if (message.empty()) message = Db ? sqlite3_errmsg(Db.get()) : "cannot be made";
        Rollback();
        return failure;
    };
    if (code != ERROR_SUCCESS) return failed(code);
    {
        CStatement wal = Prepare("PRAGMA journal_mode=WAL");
        if (wal.Step() != SQLITE_ROW || wal.ColumnBytes(0) != "wal") {
            message = "the database cannot use a write-ahead log";
            return failed(ERROR_REGISTRY_IO_FAILED);
        }
    }
    if ((code = Exec("PRAGMA synchronous=FULL")) != ERROR_SUCCESS ||
        (code = Exec(kApplicationIdSql)) != ERROR_SUCCESS || (code = Begin(true)) != ERROR_SUCCESS ||
        (code = Exec(kSchema)) != ERROR_SUCCESS || (code = ResetContents()) != ERROR_SUCCESS)
        return failed(code);
    const std::string oldFile = root + "/registry.reg";
    bool imported = false;
    if (access(oldFile.c_str(), F_OK) == 0) {
        std::string bytes;
        std::vector<RegTextEntry> entries;
        RegTextError error;
        std::vector<std::string> merges;
        if (!ReadWholeFile(oldFile, bytes)) {
            message = oldFile + ": cannot be read";
            return failed(ERROR_REGISTRY_IO_FAILED);
        }
        if (!ParseRegText(bytes, entries, error)) {
            message = oldFile + (error.line != 0 ? ":" + std::to_string(error.line) : std::string()) + ": " +
                      error.reason + "; it is not imported (mend or move it, then attach again)";
            return failed(ERROR_REGISTRY_CORRUPT);
        }
        std::string failure;
        if ((code = Import(entries, false, &merges, failure)) != ERROR_SUCCESS) {
            message = oldFile + ": cannot be imported: " + failure;
            return failed(code);
        }
        for (const std::string& merge : merges)
            std::fprintf(stderr, "quvaro platform: %s: %s\n", oldFile.c_str(), merge.c_str());
        imported = true;
    }
    const std::string bootId = BootId();
    {
        CStatement boot = Prepare("INSERT OR REPLACE INTO meta(name, value) VALUES('boot', ?)");
        boot.Blob(1, bootId.data(), bootId.size());
        if ((code = Step(boot)) != ERROR_SUCCESS) return failed(code);
    }
    // The old file is renamed once the database is in place; this mark
    // says so to whichever attach comes first, even after a crash.
    if (imported) {
        CStatement mark = Prepare("INSERT OR REPLACE INTO meta(name, value) VALUES('imported', 'registry.reg')");
        if ((code = Step(mark)) != ERROR_SUCCESS) return failed(code);
    }
    if ((code = Commit()) != ERROR_SUCCESS) return failed(code);
    // Everything into the database file, so that it is whole without a log.
    const int rc = sqlite3_wal_checkpoint_v2(Db.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    if (rc != SQLITE_OK) return failed(ErrorFromSqlite(rc));
    Close(false);  // the last close removes the empty log
    return ERROR_SUCCESS;
}

LONG CStore::InitialiseMemory() {
    LONG code;
    if ((code = Begin(true)) != ERROR_SUCCESS || (code = Exec(kSchema)) != ERROR_SUCCESS ||
        (code = ResetContents()) != ERROR_SUCCESS) {
        Rollback();
        return code;
    }
    return Commit();
}

// Every process attached to the root holds a shared lock on registry.users
// for as long as it runs; the first one to take it finds no other process
// there. Answers whether this one is the first.
bool CStore::JoinUsers(const std::string& root) {
    if (UsersLock) return false;  // held already, or inherited over fork()
    int fd = open((root + "/registry.users").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd == 0) {
        const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        close(fd);
        fd = moved;
    }
    if (fd < 0) return false;
    UsersLock.reset(fd);
    const bool first = flock(fd, LOCK_EX | LOCK_NB) == 0;
    flock(fd, LOCK_SH | LOCK_NB);
    return first;
}

// A process that ends normally leaves the log empty when no other process
// uses it, so that a log with contents found by the first process is what a
// crash left. Never waits: another process may hold the database.
void CStore::CheckpointAtExit() {
    CStore& store = Get();
    if (!store.Mutex.try_lock()) return;
    if (store.Db && !store.Forked && !store.Path.empty()) {
        store.NoWait = true;
        sqlite3_wal_checkpoint_v2(store.Db.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    }
    store.Mutex.unlock();
}

// Attaches the pending root. Attaching reads; it writes only what must
// change (a new boot, an older database's mark, an import to finish).
LONG CStore::Attach(std::string& message) {
    const std::string root = Pending, path = root + "/registry.db";
    Close();
    LONG code = Make(root, message);
    if (code != ERROR_SUCCESS) return code;
    if ((code = CheckHeader(path, message)) != ERROR_SUCCESS) return code;
    const bool first = JoinUsers(root);
    const FileFacts log = Facts(path + "-wal");
    if ((code = Open(path, false)) != ERROR_SUCCESS) {
        message = Db ? sqlite3_errmsg(Db.get()) : "it cannot be opened";
        return code;
    }
    static const bool atExit = std::atexit(CheckpointAtExit) == 0;
    (void)atExit;
    ReadOnly = sqlite3_db_readonly(Db.get(), "main") == 1;
    // The one reason to doubt a database at attach: a process ended
    // without closing it, and no other process is there.
    if (first && log.size != 0) {
        if ((code = CheckIntegrity(false, message)) != ERROR_SUCCESS) return code;
    }
    Findings facts;
    if ((code = Examine(facts, message)) != ERROR_SUCCESS) return code;
    if ((code = Settle(facts, root, message)) != ERROR_SUCCESS) return code;
    if (ReadOnly)
        std::fprintf(stderr, "quvaro platform: the registry %s is read-only: it is read, and every change answers "
                     "error %ld\n", path.c_str(), static_cast<long>(ERROR_REGISTRY_IO_FAILED));
    return ERROR_SUCCESS;
}

// Reads what the attach must know, in one read transaction: whether the
// database is the registry's, and what must change.
LONG CStore::Examine(Findings& facts, std::string& message) {
    auto failed = [&](LONG code) {
        message = code == ERROR_BUSY ? std::string("busy")
                  : ReadOnly && sqlite3_errcode(Db.get()) == SQLITE_CANTOPEN
                      ? "the database is read-only, and its log (registry.db-wal and registry.db-shm) cannot be "
                        "made beside it"
                      : std::string(sqlite3_errmsg(Db.get()));
        Rollback();
        return code;
    };
    LONG code = Begin(false);
    if (code != ERROR_SUCCESS) return failed(code);
    {
        CStatement mark = Prepare("PRAGMA application_id");
        if ((code = Step(mark)) != ERROR_SUCCESS) return failed(code);
        facts.marked = mark.ColumnInt(0) == kApplicationId;
    }
    int tables = 0;
    {
        CStatement schema = Prepare(
            "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ('meta', 'keys', 'key_values')");
        if ((code = Step(schema)) != ERROR_SUCCESS) return failed(code);
        tables = static_cast<int>(schema.ColumnInt(0));
    }
    std::string boot;
    bool booted = false;
    if (tables == 3) {
        CStatement row = Prepare("SELECT value FROM meta WHERE name = 'boot'");
        const int rc = row.Step();
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) return failed(ErrorFromSqlite(rc));
        booted = rc == SQLITE_ROW;
        if (booted) boot = row.ColumnBytes(0);
    }
    // An older stand-in's database has no mark, but its tables and boot row.
    facts.unmarked = !facts.marked && tables == 3 && booted;
    if (!facts.marked && !facts.unmarked) {
        Rollback();
        message = "it is not the registry's database (it has no registry mark; another program's?)";
        return ERROR_REGISTRY_CORRUPT;
    }
    if (tables != 3 || !booted) {
        Rollback();
        message = "the registry's tables (meta, keys, key_values) are incomplete";
        return ERROR_REGISTRY_CORRUPT;
    }
    facts.newBoot = boot != BootId();
    if (facts.newBoot) {
        CStatement any = Prepare("SELECT EXISTS(SELECT 1 FROM keys WHERE volatile)");
        if ((code = Step(any)) != ERROR_SUCCESS) return failed(code);
        facts.volatileKeys = any.ColumnInt(0) != 0;
    }
    {
        CStatement mark = Prepare("SELECT count(*) FROM meta WHERE name = 'imported'");
        if ((code = Step(mark)) != ERROR_SUCCESS) return failed(code);
        facts.importToFinish = mark.ColumnInt(0) != 0;
    }
    Rollback();  // a read: nothing to commit
    return ERROR_SUCCESS;
}

// The writes an attach must make, in one write transaction that readers do
// not wait for. Only the removal of an earlier boot's volatile keys is worth
// a wait, and must be done: without it the registry would show keys that
// should be gone. The rest is tried without waiting, and tried again by a
// later attach when the database is busy, full or read-only.
LONG CStore::Settle(const Findings& facts, const std::string& root, std::string& message) {
    const bool must = facts.newBoot && facts.volatileKeys;
    if (!facts.newBoot && !facts.unmarked && !facts.importToFinish) return ERROR_SUCCESS;
    auto cannot = [&](LONG code) {
        Rollback();
        if (!must || code == ERROR_BUSY) return must ? code : ERROR_SUCCESS;
        message = "the volatile keys of an earlier boot cannot be removed: " +
                  std::string(ReadOnly ? "the database is read-only" : sqlite3_errmsg(Db.get()));
        return code == ERROR_SUCCESS ? ERROR_REGISTRY_IO_FAILED : code;
    };
    if (ReadOnly) return cannot(ERROR_SUCCESS);
    NoWait = !must;
    LONG code = Begin(true);
    NoWait = false;
    if (code != ERROR_SUCCESS) return cannot(code);
    // Again inside the transaction: another process may have done it.
    std::string boot;
    {
        CStatement row = Prepare("SELECT value FROM meta WHERE name = 'boot'");
        if ((code = Step(row)) != ERROR_SUCCESS) return cannot(code);
        boot = row.ColumnBytes(0);
    }
    const std::string bootId = BootId();
    if (boot != bootId) {
        // Volatile keys last until the machine restarts.
        code = Exec(
            "UPDATE keys SET subkeys = subkeys - (SELECT count(*) FROM keys c WHERE c.parent = keys.id AND "
            "c.volatile), serial = serial + 1 WHERE volatile = 0 AND id IN (SELECT parent FROM keys WHERE "
            "volatile);"
            "DELETE FROM key_values WHERE key IN (SELECT id FROM keys WHERE volatile);"
            "DELETE FROM keys WHERE volatile;");
        if (code != ERROR_SUCCESS) return cannot(code);
        CStatement stamp = Prepare("INSERT OR REPLACE INTO meta(name, value) VALUES('boot', ?)");
        stamp.Blob(1, bootId.data(), bootId.size());
        if ((code = Step(stamp)) != ERROR_SUCCESS) return cannot(code);
    }
    if (facts.unmarked && (code = Exec(kApplicationIdSql)) != ERROR_SUCCESS) return cannot(code);
    // The old file stays, under a name that says it was imported.
    const std::string oldFile = root + "/registry.reg";
    if (facts.importToFinish) {
        if (access(oldFile.c_str(), F_OK) == 0) {
            const std::string aside = ImportedName(oldFile);
            if (std::rename(oldFile.c_str(), aside.c_str()) == 0)
                std::fprintf(stderr, "quvaro platform: %s imported into registry.db, kept as %s\n", oldFile.c_str(),
                             aside.c_str());
        }
        if ((code = Exec("DELETE FROM meta WHERE name = 'imported'")) != ERROR_SUCCESS) return cannot(code);
    }
    if ((code = Commit()) != ERROR_SUCCESS) return cannot(code);
    return ERROR_SUCCESS;
}

DWORD CStore::AttachRoot(const std::string& rootDirectory, bool make) {
    if (rootDirectory.empty()) return 0;
    Close();
    Path.clear();
    Refused = ERROR_SUCCESS;
    Pending = RootDir = rootDirectory;
    Doubt = false;
    Checked = false;
    if (!make) return 0;
    std::string message;
    const LONG code = Make(rootDirectory, message);
    if (code == ERROR_BUSY) {
        // Nothing attached: the caller may try again.
        Pending.clear();
        RootDir.clear();
        return ERROR_TIMEOUT;
    }
    if (code != ERROR_SUCCESS) {
        Pending.clear();
        Refuse(code, rootDirectory + "/registry.db", message);
    }
    return 0;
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
    if (code == ERROR_SUCCESS) CursorsChanged = false;
    if (code != ERROR_SUCCESS) Rollback();
    return code;
}

void CStore::Rollback() {
    // Positions that followed changes now undone would be wrong.
    if (CursorsChanged) {
        SubkeyCursors.clear();
        ValueCursors.clear();
        CursorsChanged = false;
    }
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
    // Identifiers start at 1 and 0 is every root's parent: a key numbered 0
    // (or its own parent) would make the tree a cycle that every walk from
    // a root goes round.
    if (key.id <= 0 || key.id == key.parent) return ERROR_REGISTRY_CORRUPT;
    key.name = statement.ColumnName(2);
    key.keyClass = statement.ColumnName(3);
    key.hive = static_cast<Hive>(statement.ColumnInt(4));
    key.isVolatile = statement.ColumnInt(5) != 0;
    key.depth = -1;
    key.lastWrite = static_cast<ULONGLONG>(statement.ColumnInt(7));
    key.serial = statement.ColumnInt(10);
    key.folded = statement.ColumnBytes(11);
    return ERROR_SUCCESS;
}

#define VALUE_SELECT "SELECT name, type, data, folded FROM key_values "
#define KEY_SELECT \
    "SELECT id, parent, name, class, hive, volatile, depth, last_write, subkeys, nvalues, serial, folded FROM keys "

LONG CStore::Root(StoredRoot root, KeyRecord& key) {
    CStatement statement = Prepare(KEY_SELECT "WHERE parent = 0 AND folded = ?");
    statement.Folded(1, StoredKey(root).name);
    const LONG code = ReadKey(statement, key);
    key.depth = 0;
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
    const LONG code = ReadKey(statement, child);
    child.depth = parent.depth < 0 ? -1 : parent.depth + 1;
    return code;
}

LONG CStore::Touch(KeyId id, int serialStep, int subkeyStep, int valueStep, const std::string& folded) {
    // The stored counts are kept for older readers of the file; this
    // process counts from the rows.
    CStatement statement = Prepare(
        "UPDATE keys SET last_write = ?, serial = serial + ?, subkeys = subkeys + ?, nvalues = nvalues + ? WHERE id = "
        "? RETURNING serial");
    statement.Int(1, static_cast<sqlite3_int64>(Now()))
        .Int(2, serialStep)
        .Int(3, subkeyStep)
        .Int(4, valueStep)
        .Int(5, id);
    const int rc = statement.Step();
    if (rc == SQLITE_DONE) return ERROR_SUCCESS;  // a root's parent
    if (rc != SQLITE_ROW) return ErrorFromSqlite(rc);
    const sqlite3_int64 serial = statement.ColumnInt(0);
    if (serialStep != 0) {
        Follow(id, false, serial, subkeyStep, folded);
        Follow(id, true, serial, valueStep, folded);
    }
    // Step to the end, so that the update is complete before the next call.
    const int end = statement.Step();
    return end == SQLITE_DONE ? ERROR_SUCCESS : ErrorFromSqlite(end);
}

LONG CStore::AddChild(const KeyRecord& parent, std::u16string_view name, bool isVolatile, KeyRecord& child) {
    if (parent.depth < 0) return ERROR_INVALID_PARAMETER;  // a caller that did not derive it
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
    return Touch(parent.id, 1, 1, 0, child.folded);
}

LONG CStore::SetClass(const KeyRecord& key, std::u16string_view keyClass) {
    CStatement statement = Prepare("UPDATE keys SET class = ? WHERE id = ?");
    statement.Name(1, keyClass).Int(2, key.id);
    return Step(statement);
}

LONG CStore::HasChildren(const KeyRecord& key, bool& has) {
    CStatement statement = Prepare("SELECT 1 FROM keys WHERE parent = ? LIMIT 1");
    statement.Int(1, key.id);
    const int rc = statement.Step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return ErrorFromSqlite(rc);
    has = rc == SQLITE_ROW;
    return ERROR_SUCCESS;
}

LONG CStore::DeleteLeaf(const KeyRecord& key) {
    CStatement values = Prepare("DELETE FROM key_values WHERE key = ?");
    values.Int(1, key.id);
    LONG code = Step(values);
    if (code != ERROR_SUCCESS) return code;
    CStatement row = Prepare("DELETE FROM keys WHERE id = ?");
    row.Int(1, key.id);
    if ((code = Step(row)) != ERROR_SUCCESS) return code;
    return Touch(key.parent, 1, -1, 0, key.folded);
}

// The keys below ?1 down to ?2 levels: every walk of the tree is bounded by
// the depth limit, so that a cycle in a damaged file ends it.
#define BELOW                                                                                          \
    "WITH RECURSIVE below(id, level) AS (SELECT ?1, 0 UNION ALL SELECT k.id, below.level + 1 FROM keys k " \
    "JOIN below ON k.parent = below.id WHERE below.level < ?2) "

LONG CStore::DeleteTree(const KeyRecord& key) {
    if (key.depth < 0) return ERROR_INVALID_PARAMETER;
    // A key one level past the limit below it can only be a cycle or a
    // damaged file's: nothing is removed then.
    const sqlite3_int64 levels = static_cast<sqlite3_int64>(kMaxDepth) - key.depth + 1;
    CStatement check = Prepare(BELOW "SELECT count(*) FROM below WHERE level = ?2 OR id <= 0");
    check.Int(1, key.id).Int(2, levels);
    LONG code = Step(check);
    if (code != ERROR_SUCCESS) return code;
    if (check.ColumnInt(0) != 0) return ERROR_REGISTRY_CORRUPT;
    CStatement values = Prepare(BELOW "DELETE FROM key_values WHERE key IN (SELECT id FROM below)");
    values.Int(1, key.id).Int(2, levels);
    if ((code = Step(values)) != ERROR_SUCCESS) return code;
    CStatement rows = Prepare(BELOW "DELETE FROM keys WHERE id IN (SELECT id FROM below)");
    rows.Int(1, key.id).Int(2, levels);
    if ((code = Step(rows)) != ERROR_SUCCESS) return code;
    return key.parent == 0 ? ERROR_SUCCESS : Touch(key.parent, 1, -1, 0, key.folded);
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
    const std::string folded = FoldedKey(name);
    CStatement insert = Prepare("INSERT INTO key_values(key, folded, name, type, data) VALUES(?, ?, ?, ?, ?)");
    insert.Int(1, key.id).Blob(2, folded.data(), folded.size()).Name(3, name).Int(4, type).Blob(5, data, size);
    if ((code = Step(insert)) != ERROR_SUCCESS) return code;
    return Touch(key.id, 1, 0, 1, folded);
}

LONG CStore::DeleteValue(const KeyRecord& key, std::u16string_view name) {
    const std::string folded = FoldedKey(name);
    CStatement statement = Prepare("DELETE FROM key_values WHERE key = ? AND folded = ?");
    statement.Int(1, key.id).Blob(2, folded.data(), folded.size());
    const LONG code = Step(statement);
    if (code != ERROR_SUCCESS) return code;
    if (sqlite3_changes(Db.get()) == 0) return ERROR_FILE_NOT_FOUND;
    return Touch(key.id, 1, 0, -1, folded);
}

// ---- enumeration -----------------------------------------------------------

namespace {

// Every kStride-th entry's position is kept, so that any index is at most
// half that many steps from a known one.
constexpr DWORD kStride = 64;
constexpr size_t kRecent = 8;
constexpr size_t kKnownKeys = 4096;

}  // namespace

// Counts the key's entries in one pass over the name index, keeping the
// position of every kStride-th.
LONG CStore::Positions(const KeyRecord& key, bool values, Cursor*& cursor) {
    auto& cursors = values ? ValueCursors : SubkeyCursors;
    auto it = cursors.find(key.id);
    if (it != cursors.end() && it->second.serial == key.serial) {
        cursor = &it->second;
        return ERROR_SUCCESS;
    }
    if (it == cursors.end() && cursors.size() >= kKnownKeys) cursors.clear();
    Cursor fresh;
    fresh.serial = key.serial;
    CStatement statement = Prepare(values ? "SELECT folded FROM key_values WHERE key = ? ORDER BY folded"
                                          : "SELECT folded FROM keys WHERE parent = ? ORDER BY folded");
    statement.Int(1, key.id);
    for (;;) {
        const int rc = statement.Step();
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return ErrorFromSqlite(rc);
        if (fresh.count == 0xFFFFFFFEu) return ERROR_REGISTRY_CORRUPT;  // no index could name them
        if (fresh.count % kStride == 0) fresh.marks.push_back(Mark{fresh.count, statement.ColumnBytes(0), 0});
        ++fresh.count;
    }
    Cursor& stored = cursors[key.id];
    stored = std::move(fresh);
    cursor = &stored;
    return ERROR_SUCCESS;
}

// A change this process made to key id: the positions it knows move with
// the entry added or removed instead of being counted again.
void CStore::Follow(KeyId id, bool values, sqlite3_int64 serial, int step, const std::string& folded) {
    auto& cursors = values ? ValueCursors : SubkeyCursors;
    auto it = cursors.find(id);
    if (it == cursors.end()) return;
    CursorsChanged = true;
    Cursor& cursor = it->second;
    const sqlite3_int64 step64 = 1;  // every change that adds or removes moves the serial by one
    if (cursor.serial != serial - step64 || (step < 0 && cursor.count == 0)) {
        cursors.erase(it);
        return;
    }
    cursor.serial = serial;
    if (step == 0) return;
    cursor.count = step > 0 ? cursor.count + 1 : cursor.count - 1;
    for (auto* marks : {&cursor.marks, &cursor.recent}) {
        for (auto mark = marks->begin(); mark != marks->end();) {
            if (step < 0 && mark->folded == folded) {
                mark = marks->erase(mark);
                continue;
            }
            if (mark->folded > folded) mark->index = step > 0 ? mark->index + 1 : mark->index - 1;
            ++mark;
        }
    }
}

LONG CStore::Count(const KeyRecord& key, bool values, DWORD& count) {
    Cursor* cursor = nullptr;
    const LONG code = Positions(key, values, cursor);
    if (code != ERROR_SUCCESS) return code;
    count = cursor->count;
    return ERROR_SUCCESS;
}

// Walks to the index from the nearest known position: the first entry, the
// last, a kept one or one found lately, forwards or backwards.
LONG CStore::Walk(const KeyRecord& key, bool values, DWORD index, KeyRecord* child, ValueRecord* value) {
    Cursor* cursor = nullptr;
    LONG code = Positions(key, values, cursor);
    if (code != ERROR_SUCCESS) return code;
    if (index >= cursor->count) return ERROR_NO_MORE_ITEMS;
    enum { FromStart, FromEnd, From, Before } from = FromStart;
    DWORD skip = index;
    const Mark* anchor = nullptr;
    if (cursor->count - 1 - index < skip) {
        from = FromEnd;
        skip = cursor->count - 1 - index;
    }
    auto consider = [&](const Mark& mark) {
        if (mark.index <= index && index - mark.index < skip) {
            from = From;
            skip = index - mark.index;
            anchor = &mark;
        } else if (mark.index > index && mark.index - index - 1 < skip) {
            from = Before;
            skip = mark.index - index - 1;
            anchor = &mark;
        }
    };
    // The kept marks are in index order: the two around the index.
    auto after = std::lower_bound(cursor->marks.begin(), cursor->marks.end(), index,
                                  [](const Mark& mark, DWORD i) { return mark.index < i; });
    if (after != cursor->marks.end()) consider(*after);
    if (after != cursor->marks.begin()) consider(*std::prev(after));
    for (const Mark& mark : cursor->recent) consider(mark);
    static const char* const kKeySql[] = {
        KEY_SELECT "WHERE parent = ?1 ORDER BY folded LIMIT 1 OFFSET ?2",
        KEY_SELECT "WHERE parent = ?1 ORDER BY folded DESC LIMIT 1 OFFSET ?2",
        KEY_SELECT "WHERE parent = ?1 AND folded >= ?3 ORDER BY folded LIMIT 1 OFFSET ?2",
        KEY_SELECT "WHERE parent = ?1 AND folded < ?3 ORDER BY folded DESC LIMIT 1 OFFSET ?2",
    };
    static const char* const kValueSql[] = {
        VALUE_SELECT "WHERE key = ?1 ORDER BY folded LIMIT 1 OFFSET ?2",
        VALUE_SELECT "WHERE key = ?1 ORDER BY folded DESC LIMIT 1 OFFSET ?2",
        VALUE_SELECT "WHERE key = ?1 AND folded >= ?3 ORDER BY folded LIMIT 1 OFFSET ?2",
        VALUE_SELECT "WHERE key = ?1 AND folded < ?3 ORDER BY folded DESC LIMIT 1 OFFSET ?2",
    };
    CStatement statement = Prepare(values ? kValueSql[from] : kKeySql[from]);
    statement.Int(1, key.id).Int(2, skip);
    if (anchor != nullptr) statement.Blob(3, anchor->folded.data(), anchor->folded.size());
    std::string folded;
    if (values) {
        const int rc = statement.Step();
        code = rc == SQLITE_ROW ? ERROR_SUCCESS : rc == SQLITE_DONE ? ERROR_FILE_NOT_FOUND : ErrorFromSqlite(rc);
        if (code == ERROR_SUCCESS) {
            value->name = statement.ColumnName(0);
            value->type = static_cast<DWORD>(statement.ColumnInt(1));
            value->data = statement.ColumnData(2);
            value->folded = statement.ColumnBytes(3);
            folded = value->folded;
        }
    } else {
        code = ReadKey(statement, *child);
        child->depth = key.depth < 0 ? -1 : key.depth + 1;
        if (code == ERROR_SUCCESS) folded = child->folded;
    }
    // Rows that changed without the key's serial moving: only a damaged
    // file, or a hand that wrote it behind the store's back.
    if (code == ERROR_FILE_NOT_FOUND) code = ERROR_REGISTRY_CORRUPT;
    if (code != ERROR_SUCCESS) {
        (values ? ValueCursors : SubkeyCursors).erase(key.id);
        return code;
    }
    Mark found{index, std::move(folded), ++Uses};
    if (skip > kStride) {  // a gap grown by additions: keep a mark in it
        auto at = std::lower_bound(cursor->marks.begin(), cursor->marks.end(), index,
                                   [](const Mark& mark, DWORD i) { return mark.index < i; });
        cursor->marks.insert(at, found);
    }
    // The found entry replaces the recent one it continues, else the one
    // used longest ago.
    Mark* replaced = nullptr;
    for (Mark& mark : cursor->recent) {
        const DWORD distance = mark.index > index ? mark.index - index : index - mark.index;
        if (distance <= kStride && (replaced == nullptr || mark.used > replaced->used)) replaced = &mark;
    }
    if (replaced == nullptr && cursor->recent.size() < kRecent) {
        cursor->recent.push_back(std::move(found));
        return ERROR_SUCCESS;
    }
    if (replaced == nullptr)
        replaced = &*std::min_element(cursor->recent.begin(), cursor->recent.end(),
                                      [](const Mark& a, const Mark& b) { return a.used < b.used; });
    *replaced = std::move(found);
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
        child.depth = key.depth < 0 ? -1 : key.depth + 1;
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
    // One row: the longest name (stored as UTF-16, so halved into characters)
    // and the longest of a second column, in units of `unit` bytes.
    auto longest = [&](const char* sql, DWORD& name, DWORD& other, int unit) -> LONG {
        CStatement statement = Prepare(sql);
        statement.Int(1, key.id);
        if (int rc = statement.Step(); rc != SQLITE_ROW) return ErrorFromSqlite(rc);
        name = static_cast<DWORD>(statement.ColumnInt(0) / 2);
        other = static_cast<DWORD>(statement.ColumnInt(1) / unit);
        return ERROR_SUCCESS;
    };
    LONG code = ERROR_SUCCESS;
    if (subkeys)
        code = longest(
            "SELECT coalesce(max(length(name)), 0), coalesce(max(length(class)), 0) "
            "FROM keys WHERE parent = ?",
            maxima[0], maxima[1], 2);
    if (code == ERROR_SUCCESS && values)
        code = longest(
            "SELECT coalesce(max(length(name)), 0), coalesce(max(length(data)), 0) "
            "FROM key_values WHERE key = ?",
            maxima[2], maxima[3], 1);
    return code;
}

// ---- contents --------------------------------------------------------------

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
        insert.Folded(1, StoredKey(root).name).Name(2, StoredKey(root).name).Blob(3, nullptr, 0);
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
            key.depth = child.depth;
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
    // Another process's checkpoint makes SQLite answer busy at once, without
    // asking the busy handler: that is waited for as any busy database is.
    for (int attempts = 0;; ++attempts) {
        const int rc = sqlite3_wal_checkpoint_v2(Db.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        if ((rc & 0xFF) != SQLITE_BUSY || !WaitWhileBusy(attempts)) return ErrorFromSqlite(rc);
    }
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
            KeyRecord key;
            if ((code = Root(entry.root, key)) != ERROR_SUCCESS) return code;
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
                           LegacyUpperName(child.name) != LegacyUpperName(name)) {
                    merges->push_back(where + "key \"" + qvp::ToUtf8(name) + "\" merged into \"" +
                                      qvp::ToUtf8(child.name) + "\"");
                }
                if (code != ERROR_SUCCESS) return code;
                key = std::move(child);
            }
            if (remove) {
                if (found && IsHiveTop(key)) {
                    failure = where + "a hive's top key cannot be deleted";
                    return code = ERROR_ACCESS_DENIED;
                }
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
                LegacyUpperName(old.name) != LegacyUpperName(entry.valueName))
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
