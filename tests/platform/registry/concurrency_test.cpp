// Several processes, each with two threads, create, write, enumerate and
// delete on one root at once: nothing is lost or torn, and no call waits
// longer than the wait bound. A database held busy past the bound makes a
// call answer ERROR_BUSY once its one wait is over and change nothing;
// processes that start meanwhile read, are never ended, and wait at most
// the bound in each call, their attach included. How long the calls take
// is bench_registry's Contention figure.
#include <sqlite3.h>

#include <memory>
#include <regex>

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
        EXPECT_EQ(helper->output(), "stress 0\n") << "no call failed";
        // A wait is reported as it begins, with the seconds the call has left.
        static const std::regex kWait("waiting (\\d+) ");
        const std::string& errors = helper->errors();
        for (std::sregex_iterator it(errors.begin(), errors.end(), kWait), end; it != end; ++it)
            EXPECT_LE(std::stoi((*it)[1]), kBoundSeconds) << errors;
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

// Saving meets other processes saving, and ending (which saves too): a
// save another one is in the middle of waits for it, as a write does.
TEST_F(RegistryConcurrency, ProcessesSavingAtOnceAllSave) {
    constexpr int kProcesses = 6, kRounds = 25;
    Run({"set", "Software\\QvFlush", "ready", "1"});
    std::vector<std::unique_ptr<Helper>> helpers;
    for (int p = 0; p < kProcesses; ++p) {
        std::vector<std::string> commands;
        for (int i = 0; i < kRounds; ++i)
            commands.insert(commands.end(), {"set", "Software\\QvFlush\\P" + std::to_string(p), "v",
                                             std::to_string(i), "flush"});
        helpers.push_back(std::make_unique<Helper>(root_, commands, std::vector<std::string>{"QUVARO_WAIT_SECONDS=20"}));
    }
    std::string saved;
    for (int i = 0; i < kRounds; ++i) saved += "flush 0\n";
    for (auto& helper : helpers) {
        ASSERT_EQ(helper->Wait(), 0) << helper->errors();
        EXPECT_EQ(helper->output(), saved) << helper->errors();
    }
    const std::string dump = Dump("HKCU", "Software\\QvFlush");
    for (int p = 0; p < kProcesses; ++p)
        EXPECT_NE(dump.find("QvFlush\\P" + std::to_string(p) + "]\n\"v\"=\"" + std::to_string(kRounds - 1) + "\""),
                  std::string::npos)
            << dump;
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

// What a helper's "stats" printed: the waits the platform reported for the
// commands before it, and how long they took.
struct Stats {
    int reports = -1;
    unsigned seconds = 0;
    long ms = -1;
};

std::vector<Stats> ReadStats(const std::string& output) {
    std::vector<Stats> all;
    static const std::regex kStats("waits (\\d+) (\\d+) (\\d+)\n");
    for (std::sregex_iterator it(output.begin(), output.end(), kStats), end; it != end; ++it)
        all.push_back(Stats{std::stoi((*it)[1]), static_cast<unsigned>(std::stoul((*it)[2])), std::stol((*it)[3])});
    return all;
}

// The bound is 1 s. Each call reports at most one wait, of at most the
// bound; the whole call may take longer than its wait only by a generous
// margin, so that a loaded machine does not fail the test.
constexpr long kCeilingMs = 6000;

void ExpectOneBoundedWait(const Stats& stats, const std::string& what) {
    EXPECT_EQ(stats.reports, 1) << what;
    EXPECT_LE(stats.seconds, 1u) << what;
    EXPECT_LT(stats.ms, kCeilingMs) << what;
}

// Holds the root's database busy from outside the registry: a write
// transaction, with a change no reader may see (`sql`, when given).
class BusyHolder {
public:
    explicit BusyHolder(const std::string& root, const char* sql = nullptr) {
        EXPECT_EQ(sqlite3_open((root + "/registry.db").c_str(), &Db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(Db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        if (sql != nullptr) {
            EXPECT_EQ(sqlite3_exec(Db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
        }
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
                  {"ready", "wait", "stats", "try", "Software\\QvBusy", "during", "2", "stats", "ready", "wait",
                   "try", "Software\\QvBusy", "after", "3"},
                  {"QUVARO_WAIT_SECONDS=1"});
    ASSERT_EQ(helper.ReadLine(), "ready");  // attached
    {
        BusyHolder holder(root_);
        helper.Continue();
        EXPECT_EQ(helper.ReadLine().rfind("waits 0 0 ", 0), 0u);
        EXPECT_EQ(helper.ReadLine(), "set 170 -");  // ERROR_BUSY
        const std::vector<Stats> call = ReadStats(helper.ReadLine() + "\n");
        ASSERT_EQ(call.size(), 1u);
        ExpectOneBoundedWait(call[0], "the call that met the busy database");
        EXPECT_GE(call[0].ms, 1000) << "the call waited for the bound";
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

TEST_F(RegistryConcurrency, ProcessesStartingWhileAnotherWritesReadAndAreNeverEnded) {
    signal(SIGPIPE, SIG_IGN);  // a helper that was ended fails the test, not the test program
    Run({"set", "Software\\QvBusy", "before", "1"});
    BusyHolder holder(root_, "UPDATE key_values SET data = x'00'");
    std::vector<std::unique_ptr<Helper>> helpers;
    for (int p = 0; p < 4; ++p) {
        // Two name the root in the environment, two attach it by the call.
        std::vector<std::string> environment{"QUVARO_WAIT_SECONDS=1"};
        if (p % 2 == 0) environment.push_back("QV_HELPER_FROM_ENVIRONMENT=1");
        helpers.push_back(std::make_unique<Helper>(
            root_,
            std::vector<std::string>{"stats", "dump", "HKCU", "Software\\QvBusy", "stats", "try", "Software\\QvBusy",
                                     "during", "2", "stats", "ready", "wait", "stats", "try", "Software\\QvBusy",
                                     "after", "3", "stats"},
            environment));
    }
    std::vector<std::string> outputs(helpers.size());
    for (size_t p = 0; p < helpers.size(); ++p) {
        for (std::string line; (line = helpers[p]->ReadLine()) != "ready";) {
            if (line.empty()) break;  // ended early
            outputs[p] += line + "\n";
            if (p == 0 && line == "set 170 -") {
                EXPECT_TRUE(test_support::RootLockIsFree(root_)) << "the root's lock is not held while anything waits";
            }
        }
    }
    holder.Release();
    for (size_t p = 0; p < helpers.size(); ++p) {
        SCOPED_TRACE("process " + std::to_string(p));
        helpers[p]->Continue();
        EXPECT_EQ(helpers[p]->Wait(), 0) << "never ended for being busy\n" << helpers[p]->errors();
        const std::string output = outputs[p] + helpers[p]->output();
        EXPECT_NE(output.find("[HKEY_CURRENT_USER\\Software\\QvBusy]\n\"before\"=\"1\"\nwaits 0 0 "),
                  std::string::npos)
            << "read the committed state at once, while the other process writes\n"
            << output;
        EXPECT_NE(output.find("\nset 170 -\n"), std::string::npos) << output;
        EXPECT_NE(output.find("\nset 0 0\n"), std::string::npos) << "the next call tries again\n" << output;
        const std::vector<Stats> stats = ReadStats(output);
        ASSERT_EQ(stats.size(), 5u) << output;
        EXPECT_EQ(stats[1].reports, 0) << "the attach and the read waited for nothing\n" << output;
        ExpectOneBoundedWait(stats[2], "the write while the other process writes\n" + output);
        EXPECT_EQ(stats[4].reports, 0) << output;
    }
    EXPECT_EQ(Dump("HKCU", "Software\\QvBusy"),
              "[HKEY_CURRENT_USER\\Software\\QvBusy]\n\"after\"=\"3\"\n\"before\"=\"1\"\n");
}

// An attach that must write (the machine restarted, so an earlier boot's
// volatile keys must go) while another process writes: one bounded wait in
// the call that needed it, ERROR_BUSY, and the next call attaches.
TEST_F(RegistryConcurrency, AnAttachThatMustWriteWaitsOnceAndTheNextCallAttaches) {
    signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(Run({"volatile", "Software\\QvGoing", "set", "Software\\QvStays", "v", "1"}), "volatile 0\n");
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((root_ + "/registry.db").c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, "UPDATE meta SET value = 'another boot' WHERE name = 'boot'", nullptr, nullptr,
                               nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    for (const char* how : {"QV_HELPER_FROM_ENVIRONMENT=0", "QV_HELPER_FROM_ENVIRONMENT=1"}) {
        SCOPED_TRACE(how);
        BusyHolder holder(root_);
        Helper helper(root_, {"stats", "open", "HKCU", "Software", "stats", "ready", "wait", "stats", "open", "HKCU",
                       "Software\\QvGoing", "stats"},
                      {"QUVARO_WAIT_SECONDS=1", how});
        EXPECT_EQ(helper.ReadLine().rfind("waits 0 0 ", 0), 0u);
        EXPECT_EQ(helper.ReadLine(), "open 170");
        const std::vector<Stats> first = ReadStats(helper.ReadLine() + "\n");
        ASSERT_EQ(first.size(), 1u);
        ExpectOneBoundedWait(first[0], "the attach and its call together");
        EXPECT_EQ(helper.ReadLine(), "ready");
        if (std::string(how).back() == '0') {
            helper.Continue();
            EXPECT_EQ(helper.Wait(), 0) << helper.errors();
            EXPECT_NE(helper.output().find("open 170\n"), std::string::npos) << "still busy: tried again, in time";
            continue;
        }
        holder.Release();
        helper.Continue();
        EXPECT_EQ(helper.Wait(), 0) << helper.errors();
        EXPECT_NE(helper.output().find("open 2\n"), std::string::npos)
            << "attached, and the earlier boot's volatile key is gone\n" << helper.output();
    }
    EXPECT_EQ(Dump("HKCU", "Software\\QvStays"), "[HKEY_CURRENT_USER\\Software\\QvStays]\n\"v\"=\"1\"\n");
}

}  // namespace
