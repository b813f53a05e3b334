// The helper program running in a platform root, with pipes to its standard
// input, output and error, for the tests of the store across processes.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/processes.h"

namespace registry_test {

using test_support::Contents;
using test_support::Write;

// The helper program on a root: the platform's settings of the test's own
// environment left out, QV_HELPER_ROOT and the extra "NAME=value" entries
// put in.
class Helper : public test_support::ChildProcess {
public:
    Helper(const std::string& root, const std::vector<std::string>& commands,
           const std::vector<std::string>& extra = {})
        : ChildProcess(Arguments(commands), Settings(root, extra)) {}

    void Continue() { EXPECT_TRUE(Write("\n")); }

private:
    static std::vector<std::string> Arguments(const std::vector<std::string>& commands) {
        std::vector<std::string> arguments{QV_REGISTRY_HELPER};
        arguments.insert(arguments.end(), commands.begin(), commands.end());
        return arguments;
    }
    static std::vector<std::string> Settings(const std::string& root, const std::vector<std::string>& extra) {
        std::vector<std::string> settings{"QV_HELPER_ROOT=" + root};
        settings.insert(settings.end(), extra.begin(), extra.end());
        return test_support::Environment({"QUVARO_", "QV_HELPER_"}, settings);
    }
};

// The pipe on which a child of InOwnMounts reports a refused set-up.
inline int g_setUpRefusals = -1;

// For a body of InOwnMounts: reports that the set-up step `what` was refused
// (with errno's reason) and answers the body's exit code for it.
inline int SetUpRefused(const char* what) {
    const std::string reason = std::string(what) + ": " + std::strerror(errno);
    if (g_setUpRefusals >= 0) {
        const ssize_t written = write(g_setUpRefusals, reason.data(), reason.size());
        (void)written;  // the exit code still tells the set-up from the behaviour
    }
    return 100;
}

// What InOwnMounts saw: the body's exit code (or -1), and the reason when
// the set-up itself was refused, in which case the behaviour was not tried.
struct OwnMounts {
    int exit = -1;
    std::string refused;
};

// Runs body in a child process with mounts of its own (which needs root),
// so that it may mount a small file system or make files read-only for
// everyone. Outcomes travel through files outside the new mounts. A
// process may be refused a mount namespace (a chroot whose / is not a
// mount point, an unprivileged container); that is reported, not failed.
inline OwnMounts InOwnMounts(const std::function<int()>& body) {
    OwnMounts outcome;
    int refusals[2];
    if (pipe2(refusals, O_CLOEXEC) != 0) return outcome;
    const pid_t child = fork();
    if (child == 0) {
        close(refusals[0]);
        g_setUpRefusals = refusals[1];
        if (unshare(CLONE_NEWNS) != 0) _exit(SetUpRefused("unsharing the mount namespace"));
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(SetUpRefused("making the mounts under / private"));
        _exit(body());
    }
    close(refusals[1]);
    int status = 0;
    if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) outcome.exit = WEXITSTATUS(status);
    char buffer[512];
    for (ssize_t n; (n = read(refusals[0], buffer, sizeof buffer)) > 0;) outcome.refused.append(buffer, n);
    close(refusals[0]);
    return outcome;
}

// A fresh platform root for one test, removed afterwards.
class RootTest : public ::testing::Test {
protected:
    // Runs the helper to its end; its output, after checking it exited 0.
    std::string Run(const std::vector<std::string>& commands, const std::vector<std::string>& extra = {}) {
        Helper helper(root_, commands, extra);
        EXPECT_EQ(helper.Wait(), 0) << commands.front() << ": " << helper.errors();
        return helper.output();
    }
    std::string Dump(const char* root, const char* path) { return Run({"dump", root, path}); }

    test_support::ScratchFolder scratch_{"qv-registry-test"};
    std::string root_ = scratch_.path().string();
};

}  // namespace registry_test
