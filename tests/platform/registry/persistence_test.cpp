// The registry of a platform root, kept in registry.db: shared live between
// processes, every returned write kept however its process ends, a forked
// child on its own connection, volatile keys until the machine restarts,
// the migration of an old registry.reg, and databases that are refused.
// Each case runs the helper program in a fresh root.
#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "helper_process.h"
#include "registry_fixture.h"
#include "round_trip_values.h"
#include "tests/support/utf16.h"

namespace {

using namespace registry_test;

class RegistryRoot : public RootTest {
protected:
    std::string db() const { return root_ + "/registry.db"; }
    std::string oldFile() const { return root_ + "/registry.reg"; }
    // The header's application id, read from outside the registry.
    sqlite3_int64 ApplicationId() const {
        sqlite3* handle = nullptr;
        sqlite3_int64 id = -1;
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_open_v2(db().c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(handle, "PRAGMA application_id", -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            id = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
        sqlite3_close(handle);
        return id;
    }
    // Fills the root page of a table in the database file with noise; the
    // log must hold none of the table's pages.
    void DamageTable(const char* table) const {
        sqlite3* handle = nullptr;
        sqlite3_stmt* statement = nullptr;
        sqlite3_int64 page = 0, size = 0;
        ASSERT_EQ(sqlite3_open_v2(db().c_str(), &handle, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        const std::string sql = std::string("SELECT rootpage, (SELECT page_size FROM pragma_page_size) FROM "
                                            "sqlite_master WHERE name = '") + table + "'";
        if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            page = sqlite3_column_int64(statement, 0);
            size = sqlite3_column_int64(statement, 1);
        }
        sqlite3_finalize(statement);
        sqlite3_close(handle);
        ASSERT_GT(page, 1);
        std::string bytes = Contents(db());
        ASSERT_GE(static_cast<sqlite3_int64>(bytes.size()), page * size);
        for (sqlite3_int64 i = (page - 1) * size; i < page * size; ++i) bytes[i] = static_cast<char>(i * 13 + 5);
        Write(db(), bytes);
    }
    // Runs one SQL text on the root's database from outside the registry.
    void Sql(const char* sql) const {
        sqlite3* handle = nullptr;
        ASSERT_EQ(sqlite3_open(db().c_str(), &handle), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(handle, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(handle);
        sqlite3_close(handle);
    }
};

TEST_F(RegistryRoot, ANewRootStartsFromTheCleanDefaultsInItsDatabase) {
    EXPECT_EQ(Dump("HKLM", "Software\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved"),
              "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved]\n"
              "\"{20D04FE0-3AEA-1069-A2D8-08002B30309D}\"=\"My Computer\"\n"
              "\"{450D8FBA-AD25-11D0-98A8-0800361B1103}\"=\"My Documents\"\n");
    EXPECT_TRUE(std::filesystem::exists(db()));
    EXPECT_FALSE(std::filesystem::exists(oldFile()));
}

TEST_F(RegistryRoot, EveryValueTypeIsTheSameInTheNextProcess) {
    std::u16string expected;
    {
        QvTestResetRegistry();  // this process's registry is in memory
        Key key;
        ASSERT_EQ(Create(HKEY_CURRENT_USER, kRoundTripKey, key), ERROR_SUCCESS);
        ASSERT_TRUE(WriteRoundTripValues(key.get()));
        expected = QvTestExportRegistryText(HKEY_CURRENT_USER, kRoundTripKey);
        QvTestResetRegistry();
    }
    Run({"fill"});
    EXPECT_EQ(qvp::FromUtf8(Dump("HKCU", "Software\\QvRoundTrip")), expected);
}

TEST_F(RegistryRoot, AWriteThatReturnedSurvivesSigkillAndAbort) {
    Run({"set", "Software\\QvKept", "aborted", "1", "abort"});
    {
        Helper killed(root_, {"set", "Software\\QvKept", "killed", "2", "ready", "wait"});
        ASSERT_EQ(killed.ReadLine(), "ready");
        killed.Kill();
        EXPECT_EQ(killed.Wait(), -1);
    }
    EXPECT_EQ(Dump("HKCU", "Software\\QvKept"),
              "[HKEY_CURRENT_USER\\Software\\QvKept]\n\"aborted\"=\"1\"\n\"killed\"=\"2\"\n");
}

TEST_F(RegistryRoot, TwoProcessesShareOneRootLive) {
    Helper first(root_,
                 {"set", "Software\\QvShared", "first", "1", "ready", "wait", "dump", "HKCU", "Software\\QvShared"});
    ASSERT_EQ(first.ReadLine(), "ready");
    // While the first one runs, the second sees its write and adds one.
    EXPECT_EQ(Run({"set", "Software\\QvShared", "second", "2", "dump", "HKCU", "Software\\QvShared"}),
              "[HKEY_CURRENT_USER\\Software\\QvShared]\n\"first\"=\"1\"\n\"second\"=\"2\"\n");
    first.Continue();
    EXPECT_EQ(first.Wait(), 0);
    EXPECT_EQ(first.output(), "[HKEY_CURRENT_USER\\Software\\QvShared]\n\"first\"=\"1\"\n\"second\"=\"2\"\n");
}

TEST_F(RegistryRoot, AHandleToAKeyAnotherProcessDeletedAnswersKeyDeleted) {
    Run({"set", "Software\\QvGone", "v", "1"});
    QvTestResetRegistry();
    // This process works in the root too, through a child of its own.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int failures = 0;
        if (!QvPlatformAttachRoot(root_.c_str())) _exit(1);
        Key key;
        if (Open(HKEY_CURRENT_USER, u"Software\\QvGone", key, KEY_ALL_ACCESS) != ERROR_SUCCESS) _exit(2);
        {
            Helper other(root_, {"delete", "Software\\QvGone", "set", "Software\\QvGone", "v", "new"});
            if (other.Wait() != 0 || other.output() != "delete 0\n") failures |= 4;
        }
        // The key of that name now is another key.
        if (Query(key.get(), u"v").code != ERROR_KEY_DELETED) failures |= 8;
        if (Set(key.get(), u"w", REG_DWORD, Dword(1)) != ERROR_KEY_DELETED) failures |= 16;
        if (key.Close() != ERROR_SUCCESS) failures |= 32;
        _exit(failures);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(Dump("HKCU", "Software\\QvGone"), "[HKEY_CURRENT_USER\\Software\\QvGone]\n\"v\"=\"new\"\n");
}

TEST_F(RegistryRoot, AForkedChildWritesThroughItsOwnConnection) {
    EXPECT_EQ(Run({"set", "Software\\QvFork", "parent", "1", "forkset", "Software\\QvFork", "child", "2", "set",
                   "Software\\QvFork", "after", "3"}),
              "child 0\n");
    EXPECT_EQ(Dump("HKCU", "Software\\QvFork"),
              "[HKEY_CURRENT_USER\\Software\\QvFork]\n\"after\"=\"3\"\n\"child\"=\"2\"\n\"parent\"=\"1\"\n");
}

TEST_F(RegistryRoot, VolatileKeysAreSharedUntilTheMachineRestarts) {
    EXPECT_EQ(Run({"volatile", "Software\\QvVolatile", "volatile", "Software\\QvVolatile\\Inner"}),
              "volatile 0\nvolatile 0\n");
    EXPECT_EQ(Dump("HKCU", "Software\\QvVolatile"),
              "[HKEY_CURRENT_USER\\Software\\QvVolatile]\n[HKEY_CURRENT_USER\\Software\\QvVolatile\\Inner]\n");
    Sql("UPDATE meta SET value = 'another boot' WHERE name = 'boot'");
    EXPECT_EQ(Dump("HKCU", "Software\\QvVolatile"), "");
    EXPECT_EQ(Dump("HKCU", "Software"), "[HKEY_CURRENT_USER\\Software]\n") << "only the volatile keys went";
    EXPECT_EQ(Run({"volatile", "Software\\QvVolatile"}), "volatile 0\n") << "the parent's counts stay right";
}

TEST_F(RegistryRoot, ACopyNeverReachesTheRoot) {
    Helper tried(root_, {"set", "Software\\QvCopy", "kept", "1", "copy", "set", "Software\\QvCopy", "tried", "2",
                         "flush", "ready", "wait", "dump", "HKCU", "Software\\QvCopy"});
    EXPECT_EQ(tried.ReadLine(), "flush 0");
    EXPECT_EQ(tried.ReadLine(), "ready");
    // Meanwhile another process sees only what was written before the copy.
    EXPECT_EQ(Run({"dump", "HKCU", "Software\\QvCopy"}), "[HKEY_CURRENT_USER\\Software\\QvCopy]\n\"kept\"=\"1\"\n");
    tried.Continue();
    EXPECT_EQ(tried.Wait(), 0);
    EXPECT_EQ(tried.output(), "[HKEY_CURRENT_USER\\Software\\QvCopy]\n\"kept\"=\"1\"\n\"tried\"=\"2\"\n");
    EXPECT_EQ(Dump("HKCU", "Software\\QvCopy"), "[HKEY_CURRENT_USER\\Software\\QvCopy]\n\"kept\"=\"1\"\n");
}

// ---- migration of an old registry.reg ----

struct Encoding {
    const char* name;
    bool utf16;
    const char* byteOrderMark;
    const char16_t* lineEnd;
};
void PrintTo(const Encoding& c, std::ostream* out) { *out << c.name; }

class RegistryMigration : public RegistryRoot, public ::testing::WithParamInterface<Encoding> {};

TEST_P(RegistryMigration, AnOldFileIsImportedOnceAndKept) {
    const Encoding& encoding = GetParam();
    std::u16string text;
    for (const char16_t* line :
         {u"Windows Registry Editor Version 5.00", u"", u"; a comment", u"[HKEY_CURRENT_USER\\Software\\QvFile]",
          u"@=\"default\"", u"\"\u03a9mega\"=\"\u00e9\"", u"\"dword\"=dword:0000002a", u"\"bin\"=hex:01,02,\\", u"  03",
          u"\"expand\"=hex(2):25,00,00,00", u"\"multi\"=hex(7):61,00,00,00,00,00", u"",
          u"[HKEY_CLASSES_ROOT\\QvFileClass]", u"\"x\"=\"y\""}) {
        text += line;
        text += encoding.lineEnd;
    }
    std::string bytes = encoding.byteOrderMark;
    bytes += encoding.utf16 ? test_support::Utf16Bytes(text) : qvp::ToUtf8(text);
    Write(oldFile(), bytes);
    Write(oldFile() + ".imported", "an earlier import");
    const char* expected =
        "[HKEY_CURRENT_USER\\Software\\QvFile]\n@=\"default\"\n\"bin\"=hex:01,02,03\n\"dword\"=dword:0000002a\n"
        "\"expand\"=hex(2):25,00,00,00\n\"multi\"=hex(7):61,00,00,00,00,00\n\"\u03a9mega\"=\"\u00e9\"\n";
    EXPECT_EQ(Dump("HKCU", "Software\\QvFile"), expected);
    EXPECT_EQ(Dump("HKLM", "Software\\Classes\\QvFileClass"),
              "[HKEY_LOCAL_MACHINE\\Software\\Classes\\QvFileClass]\n\"x\"=\"y\"\n");
    EXPECT_FALSE(std::filesystem::exists(oldFile()));
    EXPECT_EQ(Contents(oldFile() + ".imported"), "an earlier import") << "never overwritten";
    EXPECT_EQ(Contents(oldFile() + ".imported.2"), bytes);

    // Once: a registry.reg that turns up later is not read again.
    Write(oldFile(), "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software\\QvLater]\n");
    Run({"set", "Software\\QvFile", "later", "1"});
    EXPECT_EQ(Dump("HKCU", "Software\\QvLater"), "");
    EXPECT_TRUE(std::filesystem::exists(oldFile()));
}

INSTANTIATE_TEST_SUITE_P(Encodings, RegistryMigration,
                         ::testing::Values(Encoding{"Utf8", false, "", u"\n"},
                                           Encoding{"Utf8WithBom", false, "\xEF\xBB\xBF", u"\r\n"},
                                           Encoding{"Utf16LeWithBom", true, "\xFF\xFE", u"\r\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RegistryRoot, KeysThatTheOldComparisonToldApartAreMergedAndReported) {
    Write(oldFile(),
          "Windows Registry Editor Version 5.00\n"
          "[HKEY_CURRENT_USER\\Software\\Qv\xC4\x80]\n"  // U+0100
          "\"a\"=\"1\"\n"
          "[HKEY_CURRENT_USER\\Software\\Qv\xC4\x81]\n"  // U+0101
          "\"b\"=\"2\"\n"
          "\"\xD0\x81\"=\"3\"\n"    // U+0401
          "\"\xD1\x91\"=\"4\"\n");  // U+0451
    Helper helper(root_, {"dump", "HKCU", "Software"});
    ASSERT_EQ(helper.Wait(), 0);
    EXPECT_EQ(helper.output(),
              "[HKEY_CURRENT_USER\\Software]\n[HKEY_CURRENT_USER\\Software\\Qv\xC4\x80]\n\"a\"=\"1\"\n\"b\"=\"2\"\n"
              "\"\xD0\x81\"=\"4\"\n");
    EXPECT_NE(helper.errors().find("line 4: key \"Qv\xC4\x81\" merged into \"Qv\xC4\x80\""), std::string::npos)
        << helper.errors();
    EXPECT_NE(helper.errors().find("line 7: value \"\xD1\x91\" merged into \"\xD0\x81\""), std::string::npos)
        << helper.errors();
}

TEST_F(RegistryRoot, AnOldFileWithAnErrorIsRefusedAndLeftAsItIs) {
    const std::string bytes =
        "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software\\QvCut]\n\"v\"=dword:1234";
    Write(oldFile(), bytes);
    Helper helper(root_, {"set", "Software\\QvCut", "w", "1"});
    EXPECT_EQ(helper.Wait(), 10) << "no registry in its place";
    EXPECT_NE(helper.errors().find("registry.reg:3: the last line stops inside a value or key"), std::string::npos)
        << helper.errors();
    EXPECT_EQ(Contents(oldFile()), bytes);
    EXPECT_FALSE(std::filesystem::exists(oldFile() + ".imported"));
}

// ---- databases that are refused ----

TEST_F(RegistryRoot, ADatabaseThatIsNotOneIsRefusedAndLeftAsItIs) {
    const std::string garbage(8192, 'x');
    Write(db(), garbage);
    Helper helper(root_, {"try", "Software\\QvNot", "v", "1"});
    EXPECT_EQ(helper.Wait(), 0);
    EXPECT_EQ(helper.output(), "set 1015 -\n");  // ERROR_REGISTRY_CORRUPT
    EXPECT_NE(helper.errors().find(db()), std::string::npos) << helper.errors();
    EXPECT_EQ(Contents(db()), garbage) << "never replaced by an empty registry";
}

TEST_F(RegistryRoot, ADamagedDatabaseFailsItsCheckAndIsRefused) {
    Run({"fill", "flush"});  // everything in the database file, the log empty
    std::string bytes = Contents(db());
    ASSERT_GT(bytes.size(), 4 * 4096u);
    // Every page after the header's but the last: the tables' pages hold noise.
    for (size_t i = 4096; i + 4096 < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    Write(db(), bytes);
    Helper helper(root_, {"try", "Software\\QvDamaged", "v", "1"});
    EXPECT_EQ(helper.Wait(), 0);
    EXPECT_EQ(helper.output(), "set 1015 -\n");
    EXPECT_NE(helper.errors().find("refused"), std::string::npos) << helper.errors();
    EXPECT_EQ(Contents(db()), bytes);
}

// An empty registry.db is a creation that never finished: without a log
// beside it, it becomes a new registry. Beside a log that holds commits it
// is refused, named with its log, and both are left as they are.
TEST_F(RegistryRoot, AnEmptyFileIsANewRegistryOnlyWithoutALog) {
    Write(db(), "");
    EXPECT_EQ(Run({"try", "Software\\QvNew", "v", "1"}), "set 0 0\n");
    EXPECT_EQ(Dump("HKLM", "Software\\Classes\\CLSID"), "[HKEY_LOCAL_MACHINE\\Software\\Classes\\CLSID]\n");
    {
        Helper writer(root_, {"set", "Software\\QvLive", "v", "1", "abort"});
        ASSERT_EQ(writer.Wait(), 0);
    }
    const std::string log = Contents(db() + "-wal");
    ASSERT_FALSE(log.empty()) << "a process that ends without closing leaves its log";
    std::filesystem::resize_file(db(), 0);
    Helper helper(root_, {"try", "Software\\QvNew", "w", "2"});
    EXPECT_EQ(helper.Wait(), 0);
    EXPECT_EQ(helper.output(), "set 1015 -\n");
    EXPECT_NE(helper.errors().find(db() + " is refused: it is empty but its log " + db() + "-wal holds " +
                                   std::to_string(log.size()) + " bytes"),
              std::string::npos)
        << helper.errors();
    EXPECT_EQ(Contents(db()), "");
    EXPECT_TRUE(Contents(db() + "-wal") == log) << "the log is left as it was";
}

// An older stand-in's database has the registry's tables but not its mark:
// it is adopted, and marked.
TEST_F(RegistryRoot, AnOlderStandInsDatabaseIsAdoptedAndMarked) {
    Run({"set", "Software\\QvOld", "v", "1"});
    EXPECT_EQ(ApplicationId(), 0x51565247);
    Sql("PRAGMA application_id = 0");
    EXPECT_EQ(Dump("HKCU", "Software\\QvOld"), "[HKEY_CURRENT_USER\\Software\\QvOld]\n\"v\"=\"1\"\n");
    EXPECT_EQ(ApplicationId(), 0x51565247);
}

// Integrity is checked when the store has reason to doubt it, not at every
// attach: when a process ended without closing the database and no other
// process is there, after a call met a damaged page, and when asked.
TEST_F(RegistryRoot, IntegrityIsCheckedAfterACrashOrAMetFaultOnly) {
    EXPECT_EQ(Run({"fill", "flush", "check"}), "flush 0\ncheck 0\n");
    DamageTable("key_values");
    // Processes that end normally give no reason to doubt: no check, and
    // what they read is whole.
    EXPECT_EQ(Run({"create", "HKCU", "Software\\QvAfter"}), "create 0\n");
    EXPECT_EQ(Run({"open", "HKCU", "Software"}), "open 0\n");
    {
        // An explicit check finds the damage, and the database is refused.
        Helper helper(root_, {"check", "open", "HKCU", "Software"});
        EXPECT_EQ(helper.Wait(), 0);
        EXPECT_EQ(helper.output(), "check 1015\nopen 1015\n");
        EXPECT_NE(helper.errors().find(db() + " is refused: the integrity check failed"), std::string::npos)
            << helper.errors();
    }
    {
        // A call meets the damage: the next call checks, and the database
        // is refused.
        Helper helper(root_,
                      {"open", "HKCU", "Software", "values", "HKCU", "Software\\QvRoundTrip", "open", "HKCU", "Software"});
        EXPECT_EQ(helper.Wait(), 0);
        EXPECT_EQ(helper.output(), "open 0\nvalues 1015\nopen 1015\n");
        EXPECT_NE(helper.errors().find(db() + " is refused: a call met damage: the integrity check failed"),
                  std::string::npos)
            << helper.errors();
    }
    {
        Helper crashed(root_, {"create", "HKCU", "Software\\QvCrash", "abort"});
        EXPECT_EQ(crashed.Wait(), 0);
        EXPECT_EQ(crashed.output(), "create 0\n");
    }
    // A process ended without closing the database: the next one checks it
    // as it attaches.
    Helper helper(root_, {"open", "HKCU", "Software"});
    EXPECT_EQ(helper.Wait(), 0);
    EXPECT_EQ(helper.output(), "open 1015\n");
    EXPECT_NE(helper.errors().find(db() + " is refused: the integrity check failed"), std::string::npos)
        << helper.errors();
}

// A read-only database is read, and every change is refused with a clear
// message; with its log and shared-memory files read-only too, SQLite reads
// it without writing them. As root, read-only bind mounts of the files make
// them read-only for everyone; otherwise their modes do. (A database whose
// log can neither be found nor made is refused with a message saying so: it
// needs a folder that cannot be written, and a root always can.)
TEST_F(RegistryRoot, AReadOnlyDatabaseIsRefusedWithAClearMessage) {
    Run({"set", "Software\\QvReadOnly", "v", "1"});
    const std::string results = root_ + "/results";
    for (const std::vector<std::string>& files :
         {std::vector<std::string>{db()}, std::vector<std::string>{db(), db() + "-wal", db() + "-shm"}}) {
        SCOPED_TRACE(std::to_string(files.size()) + " read-only files");
        for (const std::string& file : files) ASSERT_TRUE(std::filesystem::exists(file)) << file;
        auto attempt = [&] {
            Helper helper(root_, {"dump", "HKCU", "Software\\QvReadOnly", "try", "Software\\QvReadOnly", "w", "2"});
            const int code = helper.Wait();
            Write(results, std::to_string(code) + "\n" + helper.output() + helper.errors());
            return 0;
        };
        if (geteuid() == 0) {
            const OwnMounts run = InOwnMounts([&] {
                for (const std::string& file : files)
                    if (mount(file.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                        mount(nullptr, file.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
                        return SetUpRefused("mounting the database read-only");
                return attempt();
            });
            if (!run.refused.empty())
                GTEST_SKIP() << "the database cannot be made read-only for root here: " << run.refused;
            ASSERT_EQ(run.exit, 0);
        } else {
            for (const std::string& file : files)
                std::filesystem::permissions(file, std::filesystem::perms::owner_read);
            attempt();
            for (const std::string& file : files)
                std::filesystem::permissions(file,
                                             std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        }
        const std::string outcome = Contents(results);
        // ERROR_REGISTRY_IO_FAILED for the write; the read as it is.
        EXPECT_EQ(outcome.rfind("0\n[HKEY_CURRENT_USER\\Software\\QvReadOnly]\n\"v\"=\"1\"\nset 0 1016\n", 0), 0u)
            << outcome;
        EXPECT_NE(outcome.find(db() + " is read-only: it is read, and every change answers error 1016"),
                  std::string::npos)
            << outcome;
    }
    EXPECT_EQ(Dump("HKCU", "Software\\QvReadOnly"), "[HKEY_CURRENT_USER\\Software\\QvReadOnly]\n\"v\"=\"1\"\n");
}

}  // namespace
