// Every registry write that returned is kept, whatever ends its process in
// the middle of the next one: the helper's file-system hook kills it at
// each write or sync of the database in turn, or fails every write from
// one on as a full disk does. Afterwards the database passes its integrity
// check, each returned write is whole and the interrupted one is all or
// nothing. Each sweep finds its own count of sites: it runs until the
// helper gets through.
#include <sqlite3.h>
#include <sys/mman.h>

#include <regex>

#include "helper_process.h"
#include "registry_support.h"

namespace {

using namespace registry_test;

class RegistryDurability : public RootTest {
protected:
    std::string IntegrityCheck() const {
        sqlite3* db = nullptr;
        std::string answer = "cannot open";
        if (sqlite3_open_v2((root_ + "/registry.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* statement = nullptr;
            if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK &&
                sqlite3_step(statement) == SQLITE_ROW)
                answer = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
            sqlite3_finalize(statement);
        }
        sqlite3_close(db);
        return answer;
    }

    // The steps of the helper's "sequence" command as the store has them:
    // for each step, whether its key chain is there and whether its value is
    // whole. Anything else found is a failure.
    struct Steps {
        int chains = 0;  // steps 1..chains have K<i>\A\B
        int values = 0;  // steps 1..values have their whole value
    };
    Steps ReadSteps() {
        const std::string dump = Dump("HKCU", "Software\\QvSeq");
        Steps steps;
        for (int i = 1;; ++i) {
            const std::string key = "[HKEY_CURRENT_USER\\Software\\QvSeq\\K" + std::to_string(i);
            const bool k = dump.find(key + "]\n") != std::string::npos;
            const bool a = dump.find(key + "\\A]\n") != std::string::npos;
            const bool b = dump.find(key + "\\A\\B]\n") != std::string::npos;
            if (!k && !a && !b) break;
            EXPECT_TRUE(k && a && b) << "a create that adds three levels adds all or none\n" << dump;
            steps.chains = i;
            char byte[16];
            std::snprintf(byte, sizeof byte, "%02x", i);
            std::string whole = "\"v\"=hex:";
            for (int n = 0; n < 4096; ++n) whole += std::string(n == 0 ? "" : ",") + byte;
            const size_t at = dump.find(key + "\\A\\B]\n");
            const size_t next = dump.find('[', at + 1);
            const std::string section = dump.substr(at, next == std::string::npos ? std::string::npos : next - at);
            if (section.find("\"v\"=") == std::string::npos) continue;
            EXPECT_NE(section.find(whole + "\n"), std::string::npos) << "value of step " << i << " torn";
            steps.values = i;
        }
        return steps;
    }
};

int Done(const std::string& output) {
    int done = 0;
    for (size_t at = 0; (at = output.find("done ", at)) != std::string::npos; at += 5)
        done = std::atoi(output.c_str() + at + 5);
    return done;
}

TEST_F(RegistryDurability, AKillAtEveryWriteAndSyncKeepsEveryReturnedCall) {
    constexpr int kSteps = 3;
    int sites = 0;
    for (int n = 1;; ++n) {
        SCOPED_TRACE("killed at write or sync " + std::to_string(n));
        std::filesystem::remove_all(root_);
        std::filesystem::create_directory(root_);
        Run({"set", "Software\\QvSeq", "ready", "1"});
        Helper helper(root_, {"arm", "sequence", std::to_string(kSteps), "flush"},
                      {"QV_HELPER_KILL_AT=" + std::to_string(n)});
        const int exit = helper.Wait();
        const int done = Done(helper.output());
        ASSERT_EQ(IntegrityCheck(), "ok");
        const Steps steps = ReadSteps();
        EXPECT_GE(steps.values, done) << "a step that returned was lost";
        EXPECT_LE(steps.chains, done + 1) << "a step that never ran is there";
        EXPECT_LE(steps.values, steps.chains);
        if (exit == 0) {
            EXPECT_EQ(done, kSteps);
            EXPECT_EQ(helper.output().find("flush 0\n") != std::string::npos, true);
            break;
        }
        ASSERT_EQ(exit, -1) << helper.errors();
        ++sites;
        ASSERT_LT(n, 1000) << "the sweep does not end";
    }
    EXPECT_GT(sites, kSteps * 2) << "each step writes at least twice";
}

TEST_F(RegistryDurability, AFullDiskFailsCallsWithIoFailedAndKeepsTheEarlierState) {
    for (int n = 1;; ++n) {
        SCOPED_TRACE("disk full from write " + std::to_string(n));
        std::filesystem::remove_all(root_);
        std::filesystem::create_directory(root_);
        Run({"set", "Software\\QvFull", "before", "0"});
        Helper helper(root_,
                      {"arm", "try", "Software\\QvFull", "a", "1", "try", "Software\\QvFull\\B", "b", "2", "try",
                       "Software\\QvFull", "c", "3", "dump", "HKCU", "Software\\QvFull"},
                      {"QV_HELPER_FULL_AT=" + std::to_string(n)});
        ASSERT_EQ(helper.Wait(), 0) << helper.errors();
        const std::string output = helper.output();
        // Once the disk is full every later write fails, and each failure is
        // the store's I/O code. Codes in call order: create, set (or "-").
        std::vector<std::string> codes;
        static const std::regex kSet("set (\\d+) (\\d+|-)\n");
        for (std::sregex_iterator it(output.begin(), output.end(), kSet), end; it != end; ++it) {
            codes.push_back((*it)[1]);
            codes.push_back((*it)[2]);
        }
        ASSERT_EQ(codes.size(), 6u) << output;
        // The creates of the first and third call open an existing key and
        // write nothing; every other call writes.
        EXPECT_EQ(codes[0], "0");
        EXPECT_EQ(codes[4], "0");
        bool failed = false;
        for (int i : {1, 2, 3, 5}) {
            const std::string& code = codes[i];
            if (code == "-") continue;
            if (code != "0") {
                EXPECT_EQ(code, "1016") << output;
                failed = true;
            } else {
                EXPECT_FALSE(failed) << "a write succeeded on a full disk\n" << output;
            }
        }
        ASSERT_EQ(IntegrityCheck(), "ok");
        // What the next process finds is what the calls answered.
        std::string expected = "[HKEY_CURRENT_USER\\Software\\QvFull]\n";
        if (codes[1] == "0") expected += "\"a\"=\"1\"\n";
        expected += "\"before\"=\"0\"\n";
        if (codes[5] == "0") expected += "\"c\"=\"3\"\n";
        if (codes[2] == "0") expected += "[HKEY_CURRENT_USER\\Software\\QvFull\\B]\n";
        if (codes[3] == "0") expected += "\"b\"=\"2\"\n";
        EXPECT_EQ(Dump("HKCU", "Software\\QvFull"), expected);
        if (!failed) break;
        ASSERT_LT(n, 1000) << "the sweep does not end";
    }
}

// A full disk stops writes, not reads: a process that starts on it (the
// root named in its environment, attached by its first call) attaches,
// which writes nothing, reads, and only its writes fail.
TEST_F(RegistryDurability, AProcessStartingOnAFullDiskReadsAndOnlyItsWritesFail) {
    Run({"set", "Software\\QvFull", "before", "0"});
    Helper helper(root_, {"arm", "dump", "HKCU", "Software\\QvFull", "try", "Software\\QvFull", "a", "1", "try",
                          "Software\\QvFull\\B", "b", "2", "dump", "HKCU", "Software\\QvFull"},
                  {"QV_HELPER_FULL_AT=1", "QV_HELPER_FROM_ENVIRONMENT=1"});
    ASSERT_EQ(helper.Wait(), 0) << helper.errors();
    const std::string state = "[HKEY_CURRENT_USER\\Software\\QvFull]\n\"before\"=\"0\"\n";
    EXPECT_EQ(helper.output(), state + "set 0 1016\nset 1016 -\n" + state) << helper.errors();
    EXPECT_EQ(Dump("HKCU", "Software\\QvFull"), state);
}

// A value larger than the store can hold in one row (SQLite's limit is
// 1,000,000,000 bytes) is refused as Windows refuses a value it has no
// memory for, and nothing changes. The data is a mapping never touched:
// the store refuses it before reading it.
TEST(RegistryValueSize, AValueTooLargeToStoreAnswersNotEnoughMemoryAndChangesNothing) {
    QvTestResetRegistry();
    constexpr size_t kSize = 1000000001;
    void* data = mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(data, MAP_FAILED);
    Key key;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Software\\QvHuge", key), ERROR_SUCCESS);
    ASSERT_EQ(Set(key.get(), u"kept", REG_DWORD, Dword(1)), ERROR_SUCCESS);
    for (const WCHAR* name : {u"huge", u"kept"}) {
        EXPECT_EQ(RegSetValueExW(key.get(), name, 0, REG_BINARY, static_cast<const BYTE*>(data),
                                 static_cast<DWORD>(kSize)),
                  ERROR_NOT_ENOUGH_MEMORY);
    }
    munmap(data, kSize);
    EXPECT_EQ(Query(key.get(), u"huge").code, ERROR_FILE_NOT_FOUND);
    const Read kept = Query(key.get(), u"kept");
    EXPECT_EQ(kept.code, ERROR_SUCCESS);
    EXPECT_EQ(kept.data, Dword(1));
    key.Close();
    QvTestResetRegistry();
}

// The same on a real file system that fills up: a small tmpfs in a mount
// namespace of the test's own.
TEST_F(RegistryDurability, ARealFullDiskFailsTheWriteAndKeepsTheEarlierOnes) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    const std::string small = root_ + "/small", results = root_ + "/results";
    const OwnMounts run = InOwnMounts([&] {
        std::filesystem::create_directory(small);
        if (mount("none", small.c_str(), "tmpfs", 0, "size=512k") != 0) return SetUpRefused("mounting a small tmpfs");
        const std::string root = small + "/root";
        std::string outcome;
        {
            Helper fill(root, {"fillup"});
            outcome += "fill " + std::to_string(fill.Wait()) + ": " + fill.output();
        }
        {
            Helper dump(root, {"dump", "HKCU", "Software\\QvFull"});
            const int code = dump.Wait();
            size_t values = 0, whole = 0;
            std::istringstream lines(dump.output());
            for (std::string line; std::getline(lines, line);) {
                if (line.rfind("\"v", 0) != 0) continue;
                ++values;
                const size_t data = line.find("=hex:");
                if (data != std::string::npos && line.size() - data - 5 == 4096 * 3 - 1) ++whole;
            }
            outcome += "dump " + std::to_string(code) + ": " + std::to_string(values) + " values, " +
                       std::to_string(whole) + " whole\n";
        }
        Write(results, outcome);
        return 0;
    });
    if (!run.refused.empty()) GTEST_SKIP() << "a small file system of the test's own cannot be mounted here: " << run.refused;
    ASSERT_EQ(run.exit, 0);
    const std::string outcome = Contents(results);
    int written = -1;
    long code = -1;
    ASSERT_EQ(std::sscanf(outcome.c_str(), "fill 0: full %d %ld", &written, &code), 2) << outcome;
    EXPECT_EQ(code, ERROR_REGISTRY_IO_FAILED);
    EXPECT_GT(written, 10);
    const std::string count = std::to_string(written);
    EXPECT_NE(outcome.find("dump 0: " + count + " values, " + count + " whole\n"), std::string::npos)
        << "every write that returned, and not the one that failed\n"
        << outcome;
}

}  // namespace
