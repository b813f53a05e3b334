// What the tests that run programs share: a child process with pipes to its
// standard input, output and error, a shell command run to its end (and a
// word quoted for it), the test's environment without the platform's
// settings, a scratch folder of the test's own, a file's bytes, and a host
// path as the host tool names it.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace test_support {

// The whole file as bytes ("" when it cannot be read).
inline std::string Contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

inline void Write(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A new folder under /tmp (its canonical path), removed with everything in
// it when the owner goes; empty, and the test failed, when none could be made.
class ScratchFolder {
public:
    explicit ScratchFolder(std::string prefix) {
        std::replace(prefix.begin(), prefix.end(), '/', '-');  // a parameterised suite's name holds one
        std::string name = "/tmp/" + prefix + "-XXXXXX";
        if (mkdtemp(name.data()) == nullptr) {
            ADD_FAILURE() << "cannot make a folder " << name << ": " << std::strerror(errno);
            return;
        }
        path_ = std::filesystem::canonical(name);
    }
    ~ScratchFolder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A test with a scratch folder of its own, dir_, named after its suite.
class ScratchTest : public ::testing::Test {
protected:
    ScratchFolder scratch_{std::string("qv-") +
                           ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name()};
    const std::filesystem::path& dir_ = scratch_.path();
};

// The test's own environment, without the variables whose names start with
// one of `without`, then `settings` ("NAME=value"), each in place of the
// variable of its name.
inline std::vector<std::string> Environment(std::initializer_list<std::string_view> without,
                                            const std::vector<std::string>& settings = {}) {
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        bool dropped = false;
        for (std::string_view prefix : without) dropped = dropped || entry.substr(0, prefix.size()) == prefix;
        if (!dropped) environment.emplace_back(entry);
    }
    for (const std::string& setting : settings) {
        const std::string name = setting.substr(0, setting.find('=') + 1);
        std::erase_if(environment, [&](const std::string& e) { return e.compare(0, name.size(), name) == 0; });
        environment.push_back(setting);
    }
    return environment;
}

// A program started with pipes to its standard input, output and error.
// Whatever waits on it (a line, its end) reads both output pipes together,
// so that a child that fills one of them is never left waiting; and a
// process it started that keeps them open does not hold up its end.
class ChildProcess {
public:
    // arguments[0] is the program: a path, or a name looked for on PATH;
    // folder, when given, its working folder.
    ChildProcess(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                 const std::string& folder = "") {
        std::vector<char*> argv, envp;
        for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        int in[2], out[2], err[2];
        if (pipe2(in, O_CLOEXEC) != 0) return;
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
            for (int fd : {in[0], in[1]}) close(fd);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
        pid_t pid = -1;
        const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        for (int fd : {in[0], out[1], err[1]}) close(fd);
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
        EXPECT_EQ(rc, 0) << "cannot start " << arguments[0] << ": " << std::strerror(rc);
        if (rc == 0) pid_ = pid;
    }
    ~ChildProcess() {
        Wait();
        for (int fd : {out_, err_})
            if (fd >= 0) close(fd);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0 || exited_; }

    // The next line of its output, without the newline (what is left when
    // the output ends first).
    std::string ReadLine() {
        size_t end;
        while ((end = pending_.find('\n')) == std::string::npos && Pump()) {
        }
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end == std::string::npos ? end : end + 1);
        return line;
    }
    // Reads until its errors hold `part`; false when they ended without it.
    bool ReadErrorsUntil(const std::string& part) {
        while (errors_.find(part) == std::string::npos)
            if (!Pump()) return false;
        return true;
    }
    bool Write(const std::string& text) {
        return in_ >= 0 && write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    void CloseInput() {
        if (in_ >= 0) close(in_);
        in_ = -1;
    }
    void Kill() {
        if (pid_ > 0) kill(pid_, SIGKILL);
    }
    // Closes its input, reads the rest of its output and errors, and
    // answers its exit code (-1 when it did not exit normally or never
    // started).
    int Wait() {
        CloseInput();
        while (Pump()) {
        }
        if (pid_ > 0) {
            if (waitpid(pid_, &status_, 0) == pid_) exited_ = true;
            pid_ = -1;
        }
        output_ += pending_;
        pending_.clear();
        return exited_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }
    // The signal that ended it, or 0.
    int TerminatingSignal() const { return exited_ && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0; }

    // Its output after the lines ReadLine took, once it was waited for.
    const std::string& output() const { return output_; }
    const std::string& errors() const { return errors_; }

private:
    // Waits until either pipe has something (or ends) and takes it: output
    // into pending_, errors into errors_. False once both ended, or once the
    // child exited and nothing more is there (a process it started may
    // still hold the pipes).
    bool Pump() {
        if (out_ < 0 && err_ < 0) return false;
        if (pid_ > 0 && waitpid(pid_, &status_, WNOHANG) == pid_) {
            exited_ = true;
            pid_ = -1;
        }
        pollfd pipes[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        const int ready = poll(pipes, 2, exited_ || pid_ <= 0 ? 0 : 100);
        if (ready < 0) return errno == EINTR;
        if (ready == 0) return !exited_ && pid_ > 0;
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
    bool exited_ = false;
    int status_ = 0;
    int in_ = -1, out_ = -1, err_ = -1;
    std::string pending_;  // output not yet taken by ReadLine
    std::string output_, errors_;
};

// A host path as the host tool names it and the registry then holds it: the
// canonical path on Z:, with backslashes. Spelled out here, apart from the
// platform's mapping, so that a test can check that mapping against it.
inline std::string WindowsPathOfHost(const std::filesystem::path& host) {
    std::string path = "Z:" + std::filesystem::canonical(host).string();
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

// The text as one word for the shell, in single quotes.
inline std::string Quoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// A shell command run to its end: its exit code and everything it printed,
// standard error included.
struct Output {
    int code = -1;  // -1 when it did not exit (a signal) or never started
    std::string text;
};

inline Output Shell(const std::string& command) {
    ChildProcess shell({"/bin/sh", "-c", "exec 2>&1; " + command}, Environment({}));
    Output output;
    output.code = shell.Wait();
    output.text = shell.output();
    return output;
}

// scripts/NAME of this checkout.
inline std::string Script(const char* name) {
    return (std::filesystem::path(QV_SOURCE_DIR) / "scripts" / name).string();
}

// Whether no process holds the platform root's lock.
inline bool RootLockIsFree(const std::string& root) {
    const int fd = open((root + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
}

}  // namespace test_support
