// The platform root: attached by the call or on first use from the
// environment (never while the library loads), drive_c inside it, the lock
// that is held only while a process makes the registry's database, the
// bounded and reported wait for it (busy is never a reason to end), and a
// named root that cannot be attached failing without fallback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "../loader/loader_test_support.h"
#include "tests/support/processes.h"

namespace {

using test_support::Output;
using test_support::RootLockIsFree;
using test_support::Shell;

class PlatformRoot : public ::testing::Test {
protected:
    // What the probe printed: the attached root, the host folder of C: and
    // whether it ran elevated.
    struct Probe {
        std::string root, driveC, elevated;
    };
    Probe RunProbe(const std::string& environment) {
        const std::string command = environment + " " + QV_LOADER_ROOT_PROBE;
        test_support::ChildProcess probe({"/bin/sh", "-c", command}, test_support::Environment({}));
        Probe lines;
        for (std::string* line : {&lines.root, &lines.driveC, &lines.elevated}) *line = probe.ReadLine();
        EXPECT_EQ(probe.Wait(), 0) << command << "\n" << probe.errors();
        return lines;
    }

    test_support::ScratchFolder scratch_{"qv-root-test"};
    std::string base_ = scratch_.path().string();
};

TEST_F(PlatformRoot, EnvironmentAttachesAndCreatesTheRoot) {
    std::string root = base_ + "/new/root";
    Probe probe = RunProbe("env QUVARO_PLATFORM_ROOT=" + root);
    EXPECT_EQ(probe.root, root);
    EXPECT_EQ(probe.driveC, root + "/drive_c");
    EXPECT_TRUE(std::filesystem::is_directory(root + "/drive_c"));
    EXPECT_TRUE(RootLockIsFree(root));  // released when the probe ended
}

TEST_F(PlatformRoot, WithoutARootDriveCIsPrivateAndRemovedAtExit) {
    Probe probe = RunProbe("env -u QUVARO_PLATFORM_ROOT");
    EXPECT_EQ(probe.root, "");
    ASSERT_FALSE(probe.driveC.empty());
    EXPECT_FALSE(std::filesystem::exists(probe.driveC));
}

TEST_F(PlatformRoot, ProcessIsElevatedUnlessTheEnvironmentSaysNot) {
    struct {
        const char* environment;
        const char* elevated;
    } const cases[] = {
        {"env -u QUVARO_PLATFORM_ROOT -u QUVARO_NOT_ELEVATED", "1"},
        {"env -u QUVARO_PLATFORM_ROOT QUVARO_NOT_ELEVATED=1", "0"},
        {"env -u QUVARO_PLATFORM_ROOT QUVARO_NOT_ELEVATED=0", "1"},
    };
    for (const auto& c : cases) EXPECT_EQ(RunProbe(c.environment).elevated, c.elevated) << c.environment;
}

TEST_F(PlatformRoot, AnAttachedRootStaysOpenToOtherProcesses) {
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Each failed check is one bit of the exit code.
        int failures = 0;
        if (!QvPlatformAttachRoot(base_.c_str())) failures |= 1;
        if (QvPlatformAttachRoot((base_ + "/other").c_str())) failures |= 2;  // only one root
        if (std::string(QvPlatformRootDirectory()) != base_) failures |= 4;
        if (loader_test::HostPath(u"C:\\x\\y.txt") != base_ + "/drive_c/x/y.txt") failures |= 8;
        if (loader_test::WindowsPath(base_ + "/drive_c/z") != u"C:\\z") failures |= 16;
        if (!RootLockIsFree(base_)) failures |= 32;  // held only while attaching
        char byte = 1;
        if (write(ready[1], &byte, 1) != 1 || read(release[0], &byte, 1) != 1) failures |= 64;
        _exit(failures);
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    EXPECT_TRUE(RootLockIsFree(base_)) << "another process may attach the root at once";
    ASSERT_EQ(write(release[1], &byte, 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(RootLockIsFree(base_));
    EXPECT_FALSE(std::filesystem::exists(base_ + "/other"));
    for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}

TEST_F(PlatformRoot, NothingIsAttachedWhileTheLibraryLoads) {
    const std::string root = base_ + "/lazy";
    const Output run = Shell("env QUVARO_PLATFORM_ROOT=" + root + " " + QV_LOADER_ROOT_PROBE + " idle");
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.text, "idle\n");
    EXPECT_FALSE(std::filesystem::exists(root)) << "a program that uses nothing attaches nothing";
}

TEST_F(PlatformRoot, ARootThatCannotBeAttachedFailsWithItsReason) {
    const std::string file = base_ + "/a-file";
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    struct {
        std::string directory;
        DWORD error;
    } const cases[] = {
        {file, ERROR_DIRECTORY},
        {file + "/below", ERROR_DIRECTORY},
        {"", ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        const Output run =
            Shell(std::string("env -u QUVARO_PLATFORM_ROOT ") + QV_LOADER_ROOT_PROBE + " attach '" + c.directory + "'");
        EXPECT_EQ(run.code, 3) << c.directory << ": " << run.text;
        EXPECT_EQ(run.text, "failed " + std::to_string(c.error) + "\n") << c.directory;
    }
    // Named by the environment, it ends the process at first use instead
    // of leaving the registry in memory.
    const Output named = Shell("env QUVARO_PLATFORM_ROOT=" + file + " " + QV_LOADER_ROOT_PROBE);
    EXPECT_EQ(named.code, 2);
    EXPECT_NE(named.text.find("cannot attach the root " + file), std::string::npos) << named.text;
}

TEST_F(PlatformRoot, TheWaitForABusyRootIsReportedAndBounded) {
    const int fd = open((base_ + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    const Output run = Shell("env -u QUVARO_PLATFORM_ROOT QUVARO_WAIT_SECONDS=1 " + std::string(QV_LOADER_ROOT_PROBE) +
                             " attach " + base_);
    close(fd);
    EXPECT_EQ(run.code, 3);
    EXPECT_EQ(run.text, "waiting 1 the platform root " + base_ + ", in use by another process\nfailed " +
                            std::to_string(ERROR_TIMEOUT) + "\n");
    EXPECT_TRUE(RootLockIsFree(base_));
}

// Named by the environment, a root whose lock another process holds while
// it makes the database is no reason to end: each registry call waits once
// within the bound and answers ERROR_BUSY, and once the lock is free the
// next call attaches.
TEST_F(PlatformRoot, ABusyRootNamedByTheEnvironmentAnswersBusyAndEndsNothing) {
    const int fd = open((base_ + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    const std::string command = "env QUVARO_PLATFORM_ROOT=" + base_ + " QUVARO_WAIT_SECONDS=1 " +
                                std::string(QV_LOADER_ROOT_PROBE) + " registry";
    const std::string wait = "waiting 1 the platform root " + base_ + ", in use by another process\n";
    const Output busy = Shell(command);
    EXPECT_EQ(busy.code, 0);
    EXPECT_EQ(busy.text, wait + "registry 170\n" + wait + "registry 170\n") << "one wait in each call";
    EXPECT_FALSE(std::filesystem::exists(base_ + "/registry.db"));
    close(fd);
    const Output free = Shell(command);
    EXPECT_EQ(free.code, 0);
    EXPECT_EQ(free.text, "registry 0\nregistry 0\n");
    EXPECT_TRUE(std::filesystem::exists(base_ + "/registry.db"));
    EXPECT_TRUE(RootLockIsFree(base_));
}

}  // namespace
