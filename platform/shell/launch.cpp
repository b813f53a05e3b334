// ShellExecuteW: starting programs, elevation consent and the launch journal.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/internal/case_fold.h"
#include "platform/internal/root.h"
#include "platform/internal/strings.h"
#include "platform/shell/launch_args.h"
#include "platform/shell/shell_paths.h"
#include "platform/test_control.h"

// Turns a ShellExecuteW call into a host process and records the call for tests, whether or not a
// program started. The call's texts are split and mapped to host paths, checked, passed to
// posix_spawn and then appended to a journal. One LaunchState holds the journal, the consent
// answer and an error to inject; its lock is not held while a program starts. A started program
// has a Child, shared by its journal entry and a detached reaper thread that stores the exit code
// QvTestWaitForLaunch waits for. Errors travel as Win32 codes, 0 meaning success, until ResultFor
// maps them at the end.
extern char** environ;

namespace {

// CreateProcess's limit: the command line, its terminator included.
constexpr size_t kMaxCommandLine = 32767;

// A started program, reaped by a thread of its own so that no zombie stays.
struct Child {
    // Set before the reaper starts and not changed afterwards, so it is read without the lock;
    // exitCode and done need it.
    pid_t pid = 0;
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    DWORD exitCode = STILL_ACTIVE;
};

struct JournalEntry {
    HWND ownerWindow = nullptr;
    // An absent value records a null pointer from the caller, which stays distinct from an empty
    // text.
    std::optional<std::u16string> operation, file, parameters, directory;
    INT showCommand = 0;
    std::string hostFile;
    bool elevated = false;
    UINT_PTR result = 0;
    DWORD lastError = 0;
    std::vector<std::u16string> arguments;
    // Points into the texts of arguments, so it is filled only once the entry has reached its
    // final place in the journal.
    std::vector<const WCHAR*> argumentPointers;
    // Null unless the program started. The reaper holds its own reference, so clearing the journal
    // while the program runs is harmless to it.
    std::shared_ptr<Child> child;
};

struct LaunchState {
    // Guards all the fields below.
    std::mutex lock;
    std::deque<JournalEntry> journal;  // a deque keeps the texts in place as it grows
    bool consent = true;
    // The Win32 error the next ShellExecuteW call fails with; 0 injects nothing.
    DWORD failNext = 0;
};

LaunchState& State() {
    static LaunchState* state = new LaunchState;  // reapers may outlive static destruction
    return *state;
}

std::optional<std::u16string> Text(LPCWSTR s) {
    if (s == nullptr) return std::nullopt;
    return std::u16string(s);
}

// The SE_ERR_* value ShellExecuteW answers with a Win32 error.
UINT_PTR ResultFor(DWORD error) {
    // Results of 32 or less mean failure. A refused consent, ERROR_CANCELLED, gives the same value
    // as a denied access, so only the last error tells them apart.
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
            return SE_ERR_FNF;
        case ERROR_PATH_NOT_FOUND:
            return SE_ERR_PNF;
        case ERROR_ACCESS_DENIED:
        case ERROR_CANCELLED:
            return SE_ERR_ACCESSDENIED;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return SE_ERR_OOM;
        case ERROR_NO_ASSOCIATION:
            return SE_ERR_NOASSOC;
        case ERROR_BAD_FORMAT:
        case ERROR_BAD_EXE_FORMAT:
            return ERROR_BAD_FORMAT;
        case ERROR_FILENAME_EXCED_RANGE:
            return 0;
        default:
            return error <= 32 ? error : SE_ERR_NOASSOC;
    }
}

// A failed start's errno as CreateProcess answers it; a mapping of its own,
// since the root's (for folders it makes) reads ENOENT as a missing parent
// folder and ENOTDIR as a file in the way.
DWORD ErrorForErrno(int error) {
    // ENOEXEC, for example, takes the default and reaches the caller of ShellExecuteW as
    // ERROR_BAD_FORMAT, while E2BIG ends as the result 0.
    switch (error) {
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
            return ERROR_ACCESS_DENIED;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case E2BIG:
            return ERROR_FILENAME_EXCED_RANGE;
        default:
            return ERROR_BAD_FORMAT;
    }
}

bool IsDirectory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Checks the program file; 0 when it can be started.
DWORD CheckProgram(const std::string& hostFile) {
    if (hostFile.empty()) return ERROR_PATH_NOT_FOUND;
    struct stat info {};
    if (::stat(hostFile.c_str(), &info) != 0) {
        // Tells a missing file from a missing folder: for /a/b.exe the folder tested is /a, and
        // for /b.exe it is the root itself.
        const size_t slash = hostFile.find_last_of('/');
        const std::string folder = slash == std::string::npos || slash == 0 ? "/" : hostFile.substr(0, slash);
        return IsDirectory(folder) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    }
    // Folders are refused explicitly because they usually carry the execute bit, which means
    // search permission there and would pass access().
    if (S_ISDIR(info.st_mode) || ::access(hostFile.c_str(), X_OK) != 0) return ERROR_ACCESS_DENIED;
    return 0;
}

// The environment of the program: the caller's, with the elevation marker
// of the platform set to the program's own, and the system's ANSI code page,
// which is every program's on one system, set to the caller's.
std::vector<std::string> ChildEnvironment(bool elevated) {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
        if (std::strncmp(*e, "QUVARO_NOT_ELEVATED=", 20) != 0 && std::strncmp(*e, "QUVARO_ANSI_CODE_PAGE=", 22) != 0)
            env.emplace_back(*e);
    if (!elevated) env.emplace_back("QUVARO_NOT_ELEVATED=1");
    env.emplace_back("QUVARO_ANSI_CODE_PAGE=" + std::to_string(GetACP()));
    return env;
}

void Reap(std::shared_ptr<Child> child) {
    int status = 0;
    pid_t r;
    do {
        // A signal can interrupt the wait, so EINTR tries again; another failure leaves the
        // fallback code below in place.
        r = ::waitpid(child->pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    DWORD code = 0xFFFFFFFEu;
    if (r == child->pid) {
        // An exit status of 3 gives 3, and death by SIGKILL, signal 9, gives 137. Neither form can
        // reach 259, the value of STILL_ACTIVE, so a finished program never looks like a running
        // one.
        if (WIFEXITED(status))
            code = static_cast<DWORD>(WEXITSTATUS(status));
        else if (WIFSIGNALED(status))
            code = 128u + static_cast<DWORD>(WTERMSIG(status));
    }
    // The code and the flag change under one lock, so a waiter that sees done also sees the final
    // code.
    std::lock_guard<std::mutex> guard(child->lock);
    child->exitCode = code;
    child->done = true;
    child->ended.notify_all();
}

// Starts the program; 0 or the Win32 error.
DWORD Spawn(const std::string& hostFile, const std::vector<std::u16string>& arguments,
            const std::optional<std::string>& hostDirectory, bool elevated, std::shared_ptr<Child>& out) {
    std::vector<std::string> argv8;
    argv8.push_back(hostFile);
    for (const auto& a : arguments) argv8.push_back(qvp::ToUtf8(a));
    std::vector<char*> argv;
    // Pointers are taken only after argv8 is complete: a later push_back could move the strings
    // and leave them dangling. The same order holds for env8, and both vectors must outlive the
    // posix_spawn call.
    for (auto& a : argv8) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env8 = ChildEnvironment(elevated);
    std::vector<char*> envp;
    for (auto& e : env8) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return ERROR_NOT_ENOUGH_MEMORY;
    if (hostDirectory && posix_spawn_file_actions_addchdir_np(&actions, hostDirectory->c_str()) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, hostFile.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number directly, so errno is not consulted.
    if (rc != 0) return ErrorForErrno(rc);

    auto child = std::make_shared<Child>();
    child->pid = pid;
    try {
        std::thread(Reap, child).detach();
    } catch (...) {
        // No thread for the reaper: wait here rather than leave a zombie.
        Reap(child);
    }
    out = std::move(child);
    return 0;
}

}  // namespace

// Each check runs only while error is still 0, so the first failure decides the answer and Spawn
// is reached only when none was found.
SHSTDAPI_(HINSTANCE)
ShellExecuteW(HWND hwnd, LPCWSTR lpOperation, LPCWSTR lpFile, LPCWSTR lpParameters, LPCWSTR lpDirectory, INT nShowCmd) {
    JournalEntry entry;
    entry.ownerWindow = hwnd;
    entry.operation = Text(lpOperation);
    entry.file = Text(lpFile);
    entry.parameters = Text(lpParameters);
    entry.directory = Text(lpDirectory);
    entry.showCommand = nShowCmd;
    if (entry.parameters) entry.arguments = qvp::SplitCommandLineArguments(*entry.parameters);
    if (entry.file) entry.hostFile = qvp::ShellHostPath(*entry.file);

    auto& state = State();
    bool consent;
    DWORD failNext;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        consent = state.consent;
        failNext = state.failNext;
        // Read and cleared under one lock, so just one call takes the injected error, even when
        // calls overlap.
        state.failNext = 0;
    }

    // A verb names a shell\VERB key, so it compares as registry names do.
    const bool runas = entry.operation && qvp::SameName(*entry.operation, u"runas");
    // A null or empty verb counts as open.
    const bool open = !entry.operation || entry.operation->empty() || qvp::SameName(*entry.operation, u"open");
    entry.elevated = qvp::IsElevated() || (runas && consent);

    DWORD error = failNext;
    std::optional<std::string> hostDirectory;
    if (error == 0 && !runas && !open) error = ERROR_NO_ASSOCIATION;
    if (error == 0 && (!entry.file || entry.file->empty())) error = ERROR_FILE_NOT_FOUND;
    if (error == 0) {
        // The command line the program would get: "file" parameters.
        size_t length = entry.file->size() + 2;
        if (entry.parameters && !entry.parameters->empty()) length += 1 + entry.parameters->size();
        if (length + 1 > kMaxCommandLine) error = ERROR_FILENAME_EXCED_RANGE;
    }
    if (error == 0) error = CheckProgram(entry.hostFile);
    if (error == 0 && entry.directory && !entry.directory->empty()) {
        hostDirectory = qvp::ShellHostPath(*entry.directory);
        if (!IsDirectory(*hostDirectory)) error = ERROR_PATH_NOT_FOUND;
    }
    // Tested after the file and folder checks, so a missing program is reported as missing even
    // when consent is refused.
    if (error == 0 && runas && !consent) error = ERROR_CANCELLED;
    if (error == 0) error = Spawn(entry.hostFile, entry.arguments, hostDirectory, entry.elevated, entry.child);

    // A started program answers a value above 32, as an instance handle did.
    entry.result = error == 0 ? 42 : ResultFor(error);
    entry.lastError = error;
    const UINT_PTR result = entry.result;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        // Entries are appended when their launch attempt is over, so overlapping calls are indexed
        // in the order they finish, not the order they began.
        state.journal.push_back(std::move(entry));
        // Short texts live inside the strings, so point at the stored ones.
        JournalEntry& stored = state.journal.back();
        stored.argumentPointers.clear();
        for (const auto& a : stored.arguments) stored.argumentPointers.push_back(a.c_str());
    }
    // Success promises nothing about the last error: it stays as it was, so
    // a caller cannot take a leftover 0 for success.
    if (error != 0) SetLastError(error);
    return reinterpret_cast<HINSTANCE>(result);
}

QV_PLATFORM_EXPORT void QvTestSetElevationConsent(BOOL accept) {
    auto& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.consent = accept != FALSE;
}

QV_PLATFORM_EXPORT void QvTestFailNextLaunch(DWORD error) {
    auto& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.failNext = error;
}

QV_PLATFORM_EXPORT ULONG QvTestLaunchCount(void) {
    auto& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return static_cast<ULONG>(state.journal.size());
}

// The record borrows its texts and argument pointers from the journal entry: they stay valid as
// more launches are added, until QvTestClearLaunchJournal. The caller frees nothing.
QV_PLATFORM_EXPORT BOOL QvTestGetLaunch(ULONG index, QvTestLaunchRecord* out) {
    auto& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    if (out == nullptr || index >= state.journal.size()) return FALSE;
    const JournalEntry& e = state.journal[index];
    // Passes an absent text back as null, as ShellExecuteW received it.
    auto text = [](const std::optional<std::u16string>& s) -> const WCHAR* { return s ? s->c_str() : nullptr; };
    QvTestLaunchRecord r{};
    r.ownerWindow = e.ownerWindow;
    r.operation = text(e.operation);
    r.file = text(e.file);
    r.parameters = text(e.parameters);
    r.directory = text(e.directory);
    r.showCommand = e.showCommand;
    r.hostFile = e.hostFile.c_str();
    r.elevated = e.elevated ? TRUE : FALSE;
    r.started = e.child ? TRUE : FALSE;
    r.result = e.result;
    r.lastError = e.lastError;
    r.argumentCount = static_cast<UINT>(e.arguments.size());
    r.arguments = e.argumentPointers.data();
    r.processId = e.child ? static_cast<int>(e.child->pid) : 0;
    *out = r;
    return TRUE;
}

QV_PLATFORM_EXPORT void QvTestClearLaunchJournal(void) {
    auto& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    // Ends the texts lent out by QvTestGetLaunch and restarts indexes at 0. Programs already
    // started keep running and are still reaped.
    state.journal.clear();
}

QV_PLATFORM_EXPORT DWORD QvTestWaitForLaunch(ULONG index, DWORD timeoutMs) {
    // Holding a reference of its own lets the wait run without the journal's lock, so other
    // launches go on and a cleared journal cannot destroy the Child meanwhile.
    std::shared_ptr<Child> child;
    {
        auto& state = State();
        std::lock_guard<std::mutex> guard(state.lock);
        if (index >= state.journal.size()) return QV_TEST_NO_PROCESS;
        child = state.journal[index].child;
    }
    if (!child) return QV_TEST_NO_PROCESS;
    std::unique_lock<std::mutex> guard(child->lock);
    // The predicate covers a program that ended before the wait began as well as spurious wakeups;
    // a timeout of 0 merely polls.
    if (timeoutMs == INFINITE)
        child->ended.wait(guard, [&] { return child->done; });
    else
        child->ended.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return child->done; });
    return child->done ? child->exitCode : static_cast<DWORD>(STILL_ACTIVE);
}
