// Several processes, each with two threads, create, write, enumerate and
// delete on one root at once: nothing is lost or torn, and no call takes
// longer than the wait bound and a second. A database held busy past the
// bound makes a call answer ERROR_BUSY in time and change nothing.
#include <sqlite3.h>

#include <chrono>
#include <memory>

#include "helper_process.h"
#include "registry_support.h"

namespace {

using namespace registry_test;
using RegistryConcurrency = RootTest;

TEST_F(RegistryConcurrency, ProcessesAndThreadsShareOneRootWithoutLoss) {
    constexpr int kProcesses = 4, kRounds = 40, kBoundSeconds = 5;
    Run({"set", "Software\\QvStress", "ready", "1"});
    std::vector<std::unique_ptr<Helper>> helpers;
    for (int p = 0; p < kProcesses; ++p)
        helpers.push_back(std::make_unique<Helper>(
            root_, std::vector<std::string>{"stress", "P" + std::to_string(p), std::to_string(kRounds)},
            std::vector<std::string>{"QUVARO_WAIT_SECONDS=" + std::to_string(kBoundSeconds)}));
    for (auto& helper : helpers) {
        ASSERT_EQ(helper->Wait(), 0) << helper->errors();
        int failures = -1;
        long slowest = -1;
        ASSERT_EQ(std::sscanf(helper->output().c_str(), "stress %d %ld", &failures, &slowest), 2) << helper->output();
        EXPECT_EQ(failures, 0) << helper->output();
        EXPECT_LT(slowest, (kBoundSeconds + 1) * 1000L);
    }
    // Each thread kept its even keys, each with its whole value.
    const std::string dump = Dump("HKCU", "Software\\QvStress");
    for (int p = 0; p < kProcesses; ++p) {
        for (const char* thread : {"a", "b"}) {
            const std::string base = "[HKEY_CURRENT_USER\\Software\\QvStress\\P" + std::to_string(p) + thread;
            for (int i = 0; i < kRounds; ++i) {
                const std::string section = base + "\\K" + std::to_string(i) + "]\n";
                const size_t at = dump.find(section);
                if (i % 2 == 1) {
                    EXPECT_EQ(at, std::string::npos) << section;
                    continue;
                }
                ASSERT_NE(at, std::string::npos) << section;
                char byte[16];
                std::snprintf(byte, sizeof byte, "%02x", i);
                std::string value = "\"v\"=hex:";
                for (int n = 0; n < 64; ++n) value += std::string(n == 0 ? "" : ",") + byte;
                EXPECT_EQ(dump.compare(at + section.size(), value.size() + 1, value + "\n"), 0) << section;
            }
        }
    }
}

// What a process knows of a key's entries follows what another process
// changes in it.
TEST_F(RegistryConcurrency, EnumerationSeesWhatAnotherProcessAdded) {
    Run({"set", "Software\\QvShared\\a", "v", "1", "set", "Software\\QvShared\\b", "v", "1", "set",
         "Software\\QvShared", "x", "1"});
    Helper reader(root_, {"enum", "HKCU", "Software\\QvShared", "values", "HKCU", "Software\\QvShared", "info", "HKCU",
                          "Software\\QvShared", "ready", "wait", "enum", "HKCU", "Software\\QvShared", "values", "HKCU",
                          "Software\\QvShared", "info", "HKCU", "Software\\QvShared"});
    EXPECT_EQ(reader.ReadLine(), "enum 0 a,b");
    EXPECT_EQ(reader.ReadLine(), "values 0 x");
    EXPECT_EQ(reader.ReadLine(), "info 0 2 1");
    EXPECT_EQ(reader.ReadLine(), "ready");
    Run({"set", "Software\\QvShared\\0", "v", "1", "set", "Software\\QvShared", "w", "1"});
    ASSERT_EQ(Run({"remove", "HKCU", "Software\\QvShared\\b"}), "remove 0\n");
    reader.Continue();
    EXPECT_EQ(reader.Wait(), 0) << reader.errors();
    EXPECT_EQ(reader.output(), "enum 0 0,a\nvalues 0 w,x\ninfo 0 2 2\n");
}

// Holds the root's database busy from outside the registry.
class BusyHolder {
public:
    explicit BusyHolder(const std::string& root) {
        EXPECT_EQ(sqlite3_open((root + "/registry.db").c_str(), &Db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(Db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    ~BusyHolder() { Release(); }
    void Release() {
        if (Db == nullptr) return;
        sqlite3_exec(Db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(Db);
        Db = nullptr;
    }

private:
    sqlite3* Db = nullptr;
};

TEST_F(RegistryConcurrency, ADatabaseBusyPastTheBoundAnswersBusyInTime) {
    Run({"set", "Software\\QvBusy", "before", "1"});
    Helper helper(root_,
                  {"ready", "wait", "try", "Software\\QvBusy", "during", "2", "ready", "wait", "try",
                   "Software\\QvBusy", "after", "3"},
                  {"QUVARO_WAIT_SECONDS=1"});
    ASSERT_EQ(helper.ReadLine(), "ready");  // attached
    {
        BusyHolder holder(root_);
        const auto start = std::chrono::steady_clock::now();
        helper.Continue();
        EXPECT_EQ(helper.ReadLine(), "set 170 -");  // ERROR_BUSY
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LT(seconds, 2.0) << "the bound and one second";
        EXPECT_GE(seconds, 1.0) << "the call waited for the bound";
        EXPECT_EQ(helper.ReadLine(), "ready");
    }
    helper.Continue();
    EXPECT_EQ(helper.Wait(), 0) << helper.errors();
    EXPECT_EQ(helper.output(), "set 0 0\n") << "the next call works once the database is free";
    EXPECT_EQ(helper.errors().rfind("waiting 1 the registry " + root_ + "/registry.db, busy in another process\n", 0),
              0u)
        << "the wait is reported as it begins\n" << helper.errors();
    EXPECT_EQ(Dump("HKCU", "Software\\QvBusy"),
              "[HKEY_CURRENT_USER\\Software\\QvBusy]\n\"after\"=\"3\"\n\"before\"=\"1\"\n");
}

TEST_F(RegistryConcurrency, ADatabaseBusyWhenAttachedIsTriedAgainByTheNextCall) {
    Run({"set", "Software\\QvBusy", "before", "1"});
    BusyHolder holder(root_);
    Helper helper(root_,
                  {"try", "Software\\QvBusy", "during", "2", "ready", "wait", "try", "Software\\QvBusy", "after", "3"},
                  {"QUVARO_WAIT_SECONDS=1"});
    EXPECT_EQ(helper.ReadLine(), "set 170 -");
    EXPECT_EQ(helper.ReadLine(), "ready");
    holder.Release();
    helper.Continue();
    EXPECT_EQ(helper.Wait(), 0) << helper.errors();
    EXPECT_EQ(helper.output(), "set 0 0\n");
    EXPECT_EQ(Dump("HKCU", "Software\\QvBusy"),
              "[HKEY_CURRENT_USER\\Software\\QvBusy]\n\"after\"=\"3\"\n\"before\"=\"1\"\n");
}

}  // namespace
