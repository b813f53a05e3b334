// The helper program running in a platform root, with pipes to its standard
// input, output and error, for the tests of the store across processes.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace registry_test {

class Helper {
public:
    // extra: more "NAME=value" entries for its environment.
    Helper(const std::string& root, const std::vector<std::string>& commands,
           const std::vector<std::string>& extra = {}) {
        std::vector<std::string> environment{"QV_HELPER_ROOT=" + root};
        for (const auto& e : extra) environment.push_back(e);
        for (char** e = environ; *e != nullptr; ++e)
            if (std::strncmp(*e, "QUVARO_", 7) != 0 && std::strncmp(*e, "QV_HELPER_", 10) != 0)
                environment.emplace_back(*e);
        std::vector<char*> envp, argv{const_cast<char*>(QV_REGISTRY_HELPER)};
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> args = commands;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int in[2], out[2], err[2];
        if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        close(err[1]);
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
    }
    ~Helper() {
        if (pid_ > 0) Wait();
    }
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    // The next line of its output, without the newline (what is left when
    // the output ends first). Its errors are read meanwhile, so that a
    // child that fills its error pipe is never left waiting.
    std::string ReadLine() {
        size_t end;
        while ((end = pending_.find('\n')) == std::string::npos && Pump()) {
        }
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end == std::string::npos ? end : end + 1);
        return line;
    }
    void Continue() {
        const char newline = '\n';
        EXPECT_EQ(write(in_, &newline, 1), 1);
    }
    void Kill() {
        if (pid_ > 0) kill(pid_, SIGKILL);
    }
    // Closes the input, reads the rest of the output and answers the exit
    // code (-1 when the program did not exit normally).
    int Wait() {
        if (in_ >= 0) close(in_);
        in_ = -1;
        while (Pump()) {
        }
        output_ = std::move(pending_);
        pending_.clear();
        int status = 0;
        const pid_t pid = pid_;
        pid_ = -1;
        if (pid <= 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    }
    const std::string& output() const { return output_; }
    const std::string& errors() const { return errors_; }

private:
    // Waits until either pipe has something (or ends) and takes it: output
    // into pending_, errors into errors_. False once both have ended.
    bool Pump() {
        pollfd pipes[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        if (out_ < 0 && err_ < 0) return false;
        if (poll(pipes, 2, -1) < 0) return errno == EINTR;
        for (pollfd& p : pipes) {
            if (p.fd < 0 || p.revents == 0) continue;
            char buffer[65536];
            const ssize_t n = read(p.fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            int& fd = p.fd == out_ ? out_ : err_;
            if (n <= 0) {
                close(fd);
                fd = -1;
                continue;
            }
            (&fd == &out_ ? pending_ : errors_).append(buffer, static_cast<size_t>(n));
        }
        return true;
    }

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::string pending_;  // output not yet taken by ReadLine
    std::string output_, errors_;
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
    void SetUp() override {
        char name[] = "/tmp/qv-registry-test-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        root_ = name;
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    // Runs the helper to its end; its output, after checking it exited 0.
    std::string Run(const std::vector<std::string>& commands, const std::vector<std::string>& extra = {}) {
        Helper helper(root_, commands, extra);
        EXPECT_EQ(helper.Wait(), 0) << commands.front() << ": " << helper.errors();
        return helper.output();
    }
    std::string Dump(const char* root, const char* path) { return Run({"dump", root, path}); }

    static std::string Contents(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }
    static void Write(const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }

    std::string root_;
};

}  // namespace registry_test
