// Registry databases damaged as a failing disk, a bad copy or a hostile
// program could leave them. Each must be answered with the documented
// error, or read as its rows say, never hang or crash a process, and stay
// byte-for-byte as it was. Each runs in a helper process with a time limit;
// the damage is done with the sqlite3 program on a registry the API made.
#include <sqlite3.h>
#include <sys/wait.h>

#include <functional>

#include "helper_process.h"
#include "platform/internal/strings.h"
#include "tests/support/utf16.h"

namespace registry_test {
namespace {

// What every damaged database starts from.
const char* const kTree =
    "Windows Registry Editor Version 5.00\n\n"
    "[HKEY_CURRENT_USER\\Software\\QvDamaged]\n\"v\"=\"1\"\n\"w\"=\"2\"\n\n"
    "[HKEY_CURRENT_USER\\Software\\QvDamaged\\A]\n\n"
    "[HKEY_CURRENT_USER\\Software\\QvDamaged\\A\\Below]\n\n"
    "[HKEY_CURRENT_USER\\Software\\QvDamaged\\B]\n\n"
    "[HKEY_CURRENT_USER\\Software\\QvSound]\n\"kept\"=\"yes\"\n\n";

// A name as the store keeps it: UTF-16LE, as an SQL blob literal.
std::string Blob(const std::u16string& name) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out = "X'";
    for (const unsigned char byte : test_support::Utf16Bytes(name)) {
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out + "'";
}

// The SQL expression for the identifier of the key at path (names below
// HKEY_CURRENT_USER, each as first written).
std::string IdOf(const std::vector<std::u16string>& path) {
    std::string id = "(SELECT id FROM keys WHERE parent = 0 AND name = " + Blob(u"HKEY_CURRENT_USER") + ")";
    for (const auto& name : path) id = "(SELECT id FROM keys WHERE parent = " + id + " AND name = " + Blob(name) + ")";
    return id;
}

const std::string kDamaged = IdOf({u"Software", u"QvDamaged"});
const std::string kA = IdOf({u"Software", u"QvDamaged", u"A"});

// Runs the sqlite3 program on the root's registry.db; false (and what it
// said on standard error) when it fails.
bool Sqlite(const std::string& root, const std::string& sql) {
    test_support::ChildProcess sqlite({"sqlite3", "-bail", root + "/registry.db", sql}, test_support::Environment({}));
    if (sqlite.Wait() == 0) return true;
    std::fputs((sqlite.output() + sqlite.errors()).c_str(), stderr);
    return false;
}

std::function<bool(const std::string&)> Sql(std::string sql) {
    return [sql](const std::string& root) { return Sqlite(root, sql); };
}

std::function<bool(const std::string&)> RenameA(const std::u16string& name) {
    return Sql("UPDATE keys SET name = " + Blob(name) + " WHERE id = " + kA);
}

// A chain of keys 510 levels below HKEY_CURRENT_USER, for the depth cases.
std::vector<std::u16string> DeepPath() {
    std::vector<std::u16string> path{u"Software", u"QvDeep"};
    while (path.size() < 510) path.push_back(u"d");
    return path;
}

std::string Joined(const std::vector<std::u16string>& path, size_t extra = 0) {
    std::string out;
    for (const auto& name : path) out += (out.empty() ? "" : "\\") + qvp::ToUtf8(name);
    for (size_t i = 0; i < extra; ++i) out += "\\e";
    return out;
}

// The rows of the registry's tables as SQLite reads them, the log beside
// the file included (from a copy, so that the reading changes nothing).
std::string Rows(const std::string& root) {
    const std::string copy = root + "/rows";
    std::filesystem::create_directory(copy);
    for (const char* file : {"/registry.db", "/registry.db-wal"})
        if (std::filesystem::exists(root + file))
            std::filesystem::copy_file(root + file, copy + file, std::filesystem::copy_options::overwrite_existing);
    std::string rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2((copy + "/registry.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        for (const char* sql : {"SELECT * FROM keys ORDER BY id", "SELECT * FROM key_values ORDER BY key, folded"}) {
            sqlite3_stmt* statement = nullptr;
            if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) rows += "cannot read\n";
            while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
                for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, i));
                    rows += std::string(bytes == nullptr ? "" : bytes, sqlite3_column_bytes(statement, i)) + "|";
                }
                rows += "\n";
            }
            sqlite3_finalize(statement);
        }
    }
    sqlite3_close(db);
    std::filesystem::remove_all(copy);
    return rows;
}

// A log with commits beside the database, as a process that ended without
// closing leaves it; then `file` is done to the database file.
std::function<bool(const std::string&)> LiveLogThen(std::function<void(const std::string& db)> file) {
    return [file](const std::string& root) {
        Helper writer(root, {"set", "Software\\QvLive", "v", "1", "abort"});
        if (writer.Wait() != 0 || std::filesystem::file_size(root + "/registry.db-wal") == 0) return false;
        file(root + "/registry.db");
        return true;
    };
}

// Another program's SQLite database in the registry's place: in WAL mode
// with commits still in its log, or in the rollback mode SQLite starts in.
std::function<bool(const std::string&)> Foreign(bool withLog) {
    return [withLog](const std::string& root) {
        for (const char* file : {"/registry.db", "/registry.db-wal", "/registry.db-shm"})
            std::filesystem::remove(root + file);
        sqlite3* db = nullptr;
        bool made = sqlite3_open((root + "/registry.db").c_str(), &db) == SQLITE_OK;
        const std::string sql = std::string(withLog ? "PRAGMA journal_mode=WAL;" : "") +
                                "CREATE TABLE notes(text); INSERT INTO notes VALUES('mine');";
        made = made && sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
        if (withLog) sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        sqlite3_close(db);
        return made && std::filesystem::exists(root + "/registry.db-wal") == withLog;
    };
}

struct Damage {
    const char* name;
    // Damages the root's registry.db (and whatever lies beside it).
    std::function<bool(const std::string& root)> damage;
    // The helper's commands on the damaged root, and what it must print.
    std::vector<std::string> commands;
    std::string expected;
};

class RegistryDamaged : public RootTest {};

TEST_F(RegistryDamaged, EachDamagedDatabaseIsAnsweredAsDocumentedAndLeftAsItWas) {
    if (!Sqlite(root_, "SELECT 1")) GTEST_SKIP() << "the sqlite3 program (Debian package sqlite3) is not installed";
    const std::string deep = Joined(DeepPath());
    // The last key of the chain, 510 levels down.
    const std::string deepest = "(WITH RECURSIVE chain(id, level) AS (SELECT " + IdOf({u"Software", u"QvDeep"}) +
                                ", 2 UNION ALL SELECT k.id, level + 1 FROM keys k JOIN chain ON k.parent = chain.id "
                                "WHERE level < 510) SELECT id FROM chain WHERE level = 510)";
    const Damage kCases[] = {
        // A database file that lost its contents, or is gone, beside a log
        // that still holds commits: the log is the only trace of the
        // registry, and is never replaced by a new one.
        {"an empty file beside a live log",
         LiveLogThen([](const std::string& db) { std::filesystem::resize_file(db, 0); }),
         {"export", "HKCU", "Software\\QvSound", "create", "HKCU", "Software\\QvNew"},
         "export 1015\ncreate 1015\n"},
        {"no file beside a live log",
         LiveLogThen([](const std::string& db) { std::filesystem::remove(db); }),
         {"export", "HKCU", "Software\\QvSound", "create", "HKCU", "Software\\QvNew"},
         "export 1015\ncreate 1015\n"},
        // Another program's database is never adopted.
        {"another program's database with its log",
         Foreign(true),
         {"export", "HKCU", "Software\\QvSound", "create", "HKCU", "Software\\QvNew"},
         "export 1015\ncreate 1015\n"},
        {"another program's database in rollback mode",
         Foreign(false),
         {"export", "HKCU", "Software\\QvSound", "create", "HKCU", "Software\\QvNew"},
         "export 1015\ncreate 1015\n"},
        // The registry's mark without its tables.
        {"no meta table", Sql("DROP TABLE meta"), {"export", "HKCU", "Software\\QvSound"}, "export 1015\n"},
        {"no keys table", Sql("DROP TABLE keys"), {"export", "HKCU", "Software\\QvSound"}, "export 1015\n"},
        // Roots have the parent 0: a key numbered 0 makes every root its
        // child, and the tree a cycle through it.
        {"a parent loop through id 0",
         Sql("UPDATE keys SET id = 0 WHERE id = " + kA),
         {"export", "HKCU", "Software\\QvDamaged", "export", "HKCU", "", "enum", "HKCU", "Software\\QvDamaged",
          "deltree", "HKCU", "Software\\QvDamaged", "unimport", "HKCU", "Software\\QvDamaged", "export", "HKCU",
          "Software\\QvSound"},
         "export 1015\nexport 1015\nenum 1015\ndeltree 1015\nunimport 1015\nexport 0\n"},
        // HKEY_CURRENT_USER and its Software key each the other's parent:
        // the hive has no root any more.
        {"a two-key cycle through a root",
         Sql("UPDATE keys SET parent = " + IdOf({u"Software"}) + " WHERE id = " + IdOf({})),
         {"export", "HKCU", "Software", "enum", "HKCU", "Software", "create", "HKCU", "Software\\QvNew", "unimport",
          "HKCU", "Software\\QvDamaged", "export", "HKLM", "Software\\Classes\\CLSID"},
         "export 1015\nenum 1015\ncreate 1015\nunimport 1015\nexport 0\n"},
        // A and its subkey each the other's parent: out of every walk's reach.
        {"a two-key cycle below a key",
         Sql("UPDATE keys SET parent = " + IdOf({u"Software", u"QvDamaged", u"A", u"Below"}) + " WHERE id = " + kA),
         {"enum", "HKCU", "Software\\QvDamaged", "export", "HKCU", "Software\\QvDamaged\\A", "export", "HKCU",
          "Software"},
         "enum 0 B\nexport 2\nexport 0\n"},
        // The counts are the rows' own: stored counters are not read.
        {"counts too high",
         Sql("UPDATE keys SET subkeys = 7, nvalues = 9 WHERE id = " + kDamaged),
         {"enum", "HKCU", "Software\\QvDamaged", "values", "HKCU", "Software\\QvDamaged", "info", "HKCU",
          "Software\\QvDamaged"},
         "enum 0 A,B\nvalues 0 v,w\ninfo 0 2 2\n"},
        {"counts too low",
         Sql("UPDATE keys SET subkeys = 0, nvalues = 0 WHERE id = " + kDamaged),
         {"enum", "HKCU", "Software\\QvDamaged", "values", "HKCU", "Software\\QvDamaged", "info", "HKCU",
          "Software\\QvDamaged", "remove", "HKCU", "Software\\QvDamaged"},
         "enum 0 A,B\nvalues 0 v,w\ninfo 0 2 2\nremove 5\n"},
        // The depth is the path's: a key 510 levels down that claims to be
        // at the top still takes no more than two more levels, and one
        // that claims 600 levels exports.
        {"a false depth",
         Sql("UPDATE keys SET depth = 0 WHERE id = " + deepest + "; UPDATE keys SET depth = 600 WHERE id = " + kDamaged),
         {"create", "HKCU", Joined(DeepPath(), 3), "export", "HKCU", "Software\\QvDeep", "export", "HKCU",
          "Software\\QvDamaged"},
         "create 87\nexport 0\nexport 0\n"},
        // Keys past the limit, as a false depth once let them be made: the
        // export and the tree delete stop on them.
        {"a chain past the depth limit",
         Sql("INSERT INTO keys(id, parent, folded, name, class, hive, volatile, depth, last_write) VALUES"
             "(900001, " + deepest + ", X'0044', X'6400', X'', 1, 0, 511, 0),"
             "(900002, 900001, X'0044', X'6400', X'', 1, 0, 512, 0),"
             "(900003, 900002, X'0044', X'6400', X'', 1, 0, 513, 0)"),
         {"export", "HKCU", "Software\\QvDeep", "unimport", "HKCU", "Software\\QvDeep", "export", "HKCU",
          "Software\\QvDamaged"},
         "export 1015\nunimport 1015\nexport 0\n"},
        // Names that no key can have and the text cannot carry: the export
        // stops on them, the rest of the registry exports.
        {"a key name with a line feed",
         RenameA(u"A\n[HKEY_LOCAL_MACHINE\\Software\\Classes\\CLSID]\n@=\"injected\""),
         {"export", "HKCU", "Software\\QvDamaged", "export", "HKCU", "", "export", "HKCU", "Software\\QvSound"},
         "export 1015\nexport 1015\nexport 0\n"},
        {"a key name with a carriage return and a line feed",
         RenameA(u"A\r\nB"),
         {"export", "HKCU", "Software\\QvDamaged", "export", "HKCU", "Software\\QvSound"},
         "export 1015\nexport 0\n"},
        {"a key name with a backslash",
         RenameA(u"A\\B"),
         {"export", "HKCU", "Software\\QvDamaged", "export", "HKCU", "Software\\QvSound"},
         "export 1015\nexport 0\n"},
        {"an empty key name",
         RenameA(u""),
         {"export", "HKCU", "Software\\QvDamaged", "export", "HKCU", "Software\\QvSound"},
         "export 1015\nexport 0\n"},
        {"a key name over 255 characters",
         RenameA(std::u16string(256, u'n')),
         {"export", "HKCU", "Software\\QvDamaged", "export", "HKCU", "Software\\QvSound"},
         "export 1015\nexport 0\n"},
    };
    std::string tree = kTree;
    tree += "[HKEY_CURRENT_USER\\" + deep + "]\n\n";
    const std::string treeFile = root_ + "/tree.reg";
    Write(treeFile, tree);
    const std::string db = root_ + "/registry.db";
    for (const Damage& c : kCases) {
        SCOPED_TRACE(c.name);
        for (const char* file : {"/registry.db", "/registry.db-wal", "/registry.db-shm"})
            std::filesystem::remove(root_ + file);
        ASSERT_EQ(Run({"import", treeFile}), "import 0 \n");
        ASSERT_TRUE(c.damage(root_));
        const std::string before = Contents(db), rowsBefore = Rows(root_);
        const bool hadLog = std::filesystem::exists(db + "-wal");
        const std::string logBefore = hadLog ? Contents(db + "-wal") : std::string();
        Helper helper(root_, c.commands, {"QV_HELPER_SECONDS=60"});
        EXPECT_EQ(helper.Wait(), 0) << "the helper hung or crashed: " << helper.errors();
        EXPECT_EQ(helper.output(), c.expected) << helper.errors();
        EXPECT_TRUE(Contents(db) == before) << "registry.db changed";
        // A log the helper left holds nothing that changes a key or a value.
        if (hadLog) {
            EXPECT_TRUE(Contents(db + "-wal") == logBefore) << "registry.db-wal changed";
        }
        EXPECT_TRUE(Rows(root_) == rowsBefore) << "the keys or values changed";
    }
}

}  // namespace
}  // namespace registry_test
