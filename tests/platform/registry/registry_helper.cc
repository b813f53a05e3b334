// Started by the store tests: attaches the platform root named by
// QV_HELPER_ROOT (after installing its file-system hook, so that the
// registry's database goes through it; with QV_HELPER_FROM_ENVIRONMENT=1 it
// names the root in QUVARO_PLATFORM_ROOT instead, attached at the first
// call), then runs the commands of its arguments in order. Commands:
//   set <HKCU path> <name> <text>  create the key, write a REG_SZ (exit 10 on failure)
//   try <HKCU path> <name> <text>  the same, printing "set <create code> <set code or ->"
//   volatile <HKCU path>           create a volatile key, printing "volatile <code>"
//   delete <HKCU path>             delete the key, printing "delete <code>"
//   stats                          print "waits <reports> <seconds reported> <ms>" for what ran
//                                  since the last stats (or the start), then start counting again
//   fill                           write the round-trip values
//   dump <HKCU|HKLM> <path>        print that subtree as .reg text (UTF-8)
//   import <file>                  import a .reg file, printing "import <code> <message>"
//   sequence <n>                   n steps: create Software\QvSeq\K<i>\A\B in one call, then set its
//                                  value "v" (4 KB); "done <i>" after each step that returned
//   forkset <HKCU path> <name> <text>  the same as set, in a forked child; prints "child <exit code>"
//   stress <id> <rounds>           create, write, enumerate and delete in two threads; prints
//                                  "stress <failures>"
//   fillup                         write 4 KB values under Software\QvFull until a write
//                                  fails; prints "full <values written> <code>"
//   flush                          flush the registry, print "flush <code>"
//   check                          check the whole registry, print "check <code>"
//   copy                           work on a copy from now on (nothing reaches the root)
//   arm                            the hook counts the database's writes and syncs from here
//   ready                          print "ready"
//   wait                           read one line from standard input
//   abort                          end at once
//   noise <bytes>                  write that many bytes to stderr, then print "noise <bytes>"
// Commands that print "<command> <code> ..." for the damaged-file tests
// (<root> is HKCU, HKLM or HKU):
//   export <root> <path>           the subtree's export
//   enum <root> <path>             its subkeys' names, "," between them (at most 64)
//   values <root> <path>           its values' names, the same way
//   info <root> <path>             RegQueryInfoKeyW's subkey and value counts
//   create <root> <path>           RegCreateKeyExW
//   open <root> <path>             RegOpenKeyExW, for reading
//   remove <root> <path>           RegDeleteKeyW
//   deltree <root> <path>          delete it with everything below, leaves first, through the API
//   unimport <root> <path>         import of "[-<path>]"
// QV_HELPER_SECONDS=n ends the program with SIGALRM after n seconds.
// The hook (QV_HELPER_KILL_AT=n) ends the process with SIGKILL at its n-th
// write or sync once armed, or (QV_HELPER_FULL_AT=n) fails that write and
// every later one as a full disk would. A wait for another process is
// reported on stderr as "waiting <seconds> <what>".
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "round_trip_values.h"
#include "stress_rounds.h"

using namespace registry_test;

namespace {

// ---- the file-system hook --------------------------------------------------

sqlite3_vfs* realVfs = nullptr;
std::atomic<bool> armed{false};
std::atomic<long> events{0};
long killAt = 0, fullAt = 0;

// The waits the platform reported since the last "stats".
std::atomic<int> waitReports{0};
std::atomic<unsigned> waitSeconds{0};

struct HookFile {
    sqlite3_file base;
    sqlite3_file* real;  // follows this struct in the same allocation
};

sqlite3_file* Real(sqlite3_file* file) {
    return reinterpret_cast<HookFile*>(file)->real;
}

// True when this write or sync is to fail as a full disk would.
bool Event() {
    if (!armed) return false;
    const long n = ++events;
    if (killAt != 0 && n >= killAt) kill(getpid(), SIGKILL);
    return fullAt != 0 && n >= fullAt;
}

int HookClose(sqlite3_file* f) {
    const int rc = Real(f)->pMethods->xClose(Real(f));
    return rc;
}
int HookRead(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
    return Real(f)->pMethods->xRead(Real(f), buffer, amount, offset);
}
int HookWrite(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
    if (Event()) return SQLITE_FULL;
    return Real(f)->pMethods->xWrite(Real(f), buffer, amount, offset);
}
int HookTruncate(sqlite3_file* f, sqlite3_int64 size) {
    return Real(f)->pMethods->xTruncate(Real(f), size);
}
int HookSync(sqlite3_file* f, int flags) {
    if (Event()) return SQLITE_IOERR_FSYNC;
    return Real(f)->pMethods->xSync(Real(f), flags);
}
int HookFileSize(sqlite3_file* f, sqlite3_int64* size) {
    return Real(f)->pMethods->xFileSize(Real(f), size);
}
int HookLock(sqlite3_file* f, int level) {
    return Real(f)->pMethods->xLock(Real(f), level);
}
int HookUnlock(sqlite3_file* f, int level) {
    return Real(f)->pMethods->xUnlock(Real(f), level);
}
int HookCheckReservedLock(sqlite3_file* f, int* out) {
    return Real(f)->pMethods->xCheckReservedLock(Real(f), out);
}
int HookFileControl(sqlite3_file* f, int op, void* arg) {
    return Real(f)->pMethods->xFileControl(Real(f), op, arg);
}
int HookSectorSize(sqlite3_file* f) {
    return Real(f)->pMethods->xSectorSize(Real(f));
}
int HookDeviceCharacteristics(sqlite3_file* f) {
    return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
}
int HookShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    return Real(f)->pMethods->xShmMap(Real(f), region, size, extend, out);
}
int HookShmLock(sqlite3_file* f, int offset, int n, int flags) {
    return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
}
void HookShmBarrier(sqlite3_file* f) {
    Real(f)->pMethods->xShmBarrier(Real(f));
}
int HookShmUnmap(sqlite3_file* f, int deleteFlag) {
    return Real(f)->pMethods->xShmUnmap(Real(f), deleteFlag);
}

// Version 2 methods: no memory mapping, so that every write goes through xWrite.
const sqlite3_io_methods kHookMethods = {
    2,
    HookClose,
    HookRead,
    HookWrite,
    HookTruncate,
    HookSync,
    HookFileSize,
    HookLock,
    HookUnlock,
    HookCheckReservedLock,
    HookFileControl,
    HookSectorSize,
    HookDeviceCharacteristics,
    HookShmMap,
    HookShmLock,
    HookShmBarrier,
    HookShmUnmap,
    nullptr,
    nullptr,
};

int HookOpen(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    HookFile* hook = reinterpret_cast<HookFile*>(file);
    hook->real = reinterpret_cast<sqlite3_file*>(hook + 1);
    const int rc = realVfs->xOpen(realVfs, name, hook->real, flags, outFlags);
    hook->base.pMethods = rc == SQLITE_OK && hook->real->pMethods != nullptr ? &kHookMethods : nullptr;
    (void)vfs;
    return rc;
}

void InstallHook() {
    const char* kill = std::getenv("QV_HELPER_KILL_AT");
    const char* full = std::getenv("QV_HELPER_FULL_AT");
    killAt = kill != nullptr ? std::atol(kill) : 0;
    fullAt = full != nullptr ? std::atol(full) : 0;
    if (killAt == 0 && fullAt == 0) return;
    realVfs = sqlite3_vfs_find(nullptr);
    static sqlite3_vfs hook;
    hook = *realVfs;
    hook.zName = "qv-helper-hook";
    hook.szOsFile = static_cast<int>(sizeof(HookFile)) + realVfs->szOsFile;
    hook.xOpen = HookOpen;
    hook.pAppData = nullptr;
    sqlite3_vfs_register(&hook, 1);
}

// ---- commands --------------------------------------------------------------

LONG SetString(const std::u16string& path, const std::u16string& name, const std::u16string& text) {
    Key key;
    LONG code = Create(HKEY_CURRENT_USER, path.c_str(), key);
    if (code == ERROR_SUCCESS) code = Set(key.get(), name.c_str(), REG_SZ, Strings({text}));
    return code;
}

HKEY RootKey(const std::u16string& name) {
    if (name == u"HKLM") return HKEY_LOCAL_MACHINE;
    if (name == u"HKU") return HKEY_USERS;
    return HKEY_CURRENT_USER;
}

// The names of a key's subkeys (or values), as many as a sound key of the
// tests holds and a few more, so that a repeated one shows.
std::string Names(HKEY root, const std::u16string& path, bool values) {
    Key key;
    LONG code = Open(root, path.c_str(), key);
    std::string names;
    for (DWORD i = 0; code == ERROR_SUCCESS && i < 64; ++i) {
        WCHAR name[16384];
        DWORD chars = 16384;
        code = values ? RegEnumValueW(key.get(), i, name, &chars, nullptr, nullptr, nullptr, nullptr)
                      : RegEnumKeyExW(key.get(), i, name, &chars, nullptr, nullptr, nullptr, nullptr);
        if (code == ERROR_SUCCESS) names += (i == 0 ? "" : ",") + qvp::ToUtf8(std::u16string(name, chars));
    }
    if (code == ERROR_NO_MORE_ITEMS) code = ERROR_SUCCESS;
    return std::to_string(code) + (names.empty() ? "" : " " + names);
}

LONG DeleteTree(HKEY root, const std::u16string& path) {
    std::vector<std::u16string> pending{path};
    while (!pending.empty()) {
        Key key;
        LONG code = Open(root, pending.back().c_str(), key);
        if (code != ERROR_SUCCESS) return code;
        WCHAR name[256];
        DWORD chars = 256;
        code = RegEnumKeyExW(key.get(), 0, name, &chars, nullptr, nullptr, nullptr, nullptr);
        if (code == ERROR_SUCCESS) {
            pending.push_back(pending.back() + u"\\" + std::u16string(name, chars));
            continue;
        }
        if (code != ERROR_NO_MORE_ITEMS) return code;
        key.Close();
        if ((code = RegDeleteKeyW(root, pending.back().c_str())) != ERROR_SUCCESS) return code;
        pending.pop_back();
    }
    return ERROR_SUCCESS;
}

// A command of the damaged-file tests; false when command is none of them.
bool Probe(const std::string& command, const std::u16string& rootName, const std::u16string& path) {
    const HKEY root = RootKey(rootName);
    std::string result;
    if (command == "export") {
        DWORD chars = 0;
        const LONG code = QvTestExportRegistry(root, path.c_str(), nullptr, &chars);
        result = std::to_string(code == ERROR_MORE_DATA ? ERROR_SUCCESS : code);
    } else if (command == "enum" || command == "values") {
        result = Names(root, path, command == "values");
    } else if (command == "info") {
        Key key;
        DWORD subkeys = 0, values = 0;
        LONG code = Open(root, path.c_str(), key);
        if (code == ERROR_SUCCESS)
            code = RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr,
                                    nullptr, nullptr, nullptr);
        result = std::to_string(code) + " " + std::to_string(subkeys) + " " + std::to_string(values);
    } else if (command == "create") {
        Key key;
        result = std::to_string(Create(root, path.c_str(), key));
    } else if (command == "open") {
        Key key;
        result = std::to_string(Open(root, path.c_str(), key));
    } else if (command == "remove") {
        result = std::to_string(RegDeleteKeyW(root, path.c_str()));
    } else if (command == "deltree") {
        result = std::to_string(DeleteTree(root, path));
    } else if (command == "unimport") {
        const char* full = root == HKEY_LOCAL_MACHINE ? "HKEY_LOCAL_MACHINE" : root == HKEY_USERS ? "HKEY_USERS"
                                                                                                  : "HKEY_CURRENT_USER";
        const std::string text =
            std::string("Windows Registry Editor Version 5.00\n\n[-") + full + "\\" + qvp::ToUtf8(path) + "]\n";
        result = std::to_string(QvTestImportRegistry(text.data(), text.size(), nullptr, 0));
    } else {
        return false;
    }
    std::printf("%s %s\n", command.c_str(), result.c_str());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* seconds = std::getenv("QV_HELPER_SECONDS")) alarm(static_cast<unsigned>(std::atoi(seconds)));
    InstallHook();
    QvTestSetWaitCallback(
        [](const char* what, unsigned seconds, void*) {
            ++waitReports;
            waitSeconds += seconds;
            std::fprintf(stderr, "waiting %u %s\n", seconds, what);
        },
        nullptr);
    auto since = std::chrono::steady_clock::now();
    const char* fromEnvironment = std::getenv("QV_HELPER_FROM_ENVIRONMENT");
    if (const char* root = std::getenv("QV_HELPER_ROOT");
        root != nullptr && fromEnvironment != nullptr && std::strcmp(fromEnvironment, "1") == 0) {
        setenv("QUVARO_PLATFORM_ROOT", root, 1);
    } else if (root != nullptr) {
        if (!QvPlatformAttachRoot(root)) {
            std::puts("attach 0");
            return 13;
        }
    }
    for (int i = 1; i < argc; ++i) {
        const std::string command = argv[i];
        auto argument = [&](int n) { return i + n < argc ? qvp::FromUtf8(argv[i + n]) : std::u16string(); };
        if (command == "set") {
            if (SetString(argument(1), argument(2), argument(3)) != ERROR_SUCCESS) return 10;
            i += 3;
        } else if (command == "try") {
            Key key;
            const LONG created = Create(HKEY_CURRENT_USER, argument(1).c_str(), key);
            if (created != ERROR_SUCCESS) {
                std::printf("set %ld -\n", static_cast<long>(created));
            } else {
                const LONG set = Set(key.get(), argument(2).c_str(), REG_SZ, Strings({argument(3)}));
                std::printf("set 0 %ld\n", static_cast<long>(set));
            }
            i += 3;
        } else if (command == "volatile") {
            HKEY key = nullptr;
            const LONG code = RegCreateKeyExW(HKEY_CURRENT_USER, argument(1).c_str(), 0, nullptr, REG_OPTION_VOLATILE,
                                              KEY_ALL_ACCESS, nullptr, &key, nullptr);
            if (code == ERROR_SUCCESS) RegCloseKey(key);
            std::printf("volatile %ld\n", static_cast<long>(code));
            i += 1;
        } else if (command == "delete") {
            std::printf("delete %ld\n", static_cast<long>(RegDeleteKeyW(HKEY_CURRENT_USER, argument(1).c_str())));
            i += 1;
        } else if (command == "stats") {
            const auto now = std::chrono::steady_clock::now();
            const long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count());
            std::printf("waits %d %u %ld\n", waitReports.exchange(0), waitSeconds.exchange(0), ms);
            since = now;
        } else if (command == "fill") {
            Key key;
            if (Create(HKEY_CURRENT_USER, kRoundTripKey, key) != ERROR_SUCCESS || !WriteRoundTripValues(key.get()))
                return 11;
        } else if (command == "dump") {
            const HKEY root = argument(1) == u"HKLM" ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
            const std::u16string path = argument(2);
            std::fputs(qvp::ToUtf8(QvTestExportRegistryText(root, path.c_str())).c_str(), stdout);
            i += 2;
        } else if (command == "import") {
            std::ifstream in(argv[i + 1], std::ios::binary);
            std::stringstream bytes;
            bytes << in.rdbuf();
            const std::string text = bytes.str();
            char message[512];
            const LONG code = QvTestImportRegistry(text.data(), text.size(), message, sizeof message);
            std::printf("import %ld %s\n", static_cast<long>(code), message);
            i += 1;
        } else if (command == "sequence") {
            const int steps = std::atoi(argv[i + 1]);
            for (int step = 1; step <= steps; ++step) {
                const std::u16string path = qvp::FromUtf8("Software\\QvSeq\\K" + std::to_string(step) + "\\A\\B");
                Key key;
                if (Create(HKEY_CURRENT_USER, path.c_str(), key) != ERROR_SUCCESS ||
                    Set(key.get(), u"v", REG_BINARY, Bytes(4096, static_cast<BYTE>(step))) != ERROR_SUCCESS)
                    return 14;
                std::printf("done %d\n", step);
                std::fflush(stdout);
            }
            i += 1;
        } else if (command == "forkset") {
            std::fflush(stdout);
            const pid_t child = fork();
            if (child == 0) _exit(SetString(argument(1), argument(2), argument(3)) == ERROR_SUCCESS ? 0 : 10);
            int status = 0;
            waitpid(child, &status, 0);
            std::printf("child %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
            i += 3;
        } else if (command == "stress") {
            StressTally tally;
            const std::string id = argv[i + 1];
            const int rounds = std::atoi(argv[i + 2]);
            std::thread a(StressRounds, id + "a", rounds, std::ref(tally));
            std::thread b(StressRounds, id + "b", rounds, std::ref(tally));
            a.join();
            b.join();
            std::printf("stress %d\n", tally.failures.load());
            i += 2;
        } else if (command == "check") {
            std::printf("check %ld\n", static_cast<long>(QvTestCheckRegistry(nullptr, 0)));
        } else if (command == "flush") {
            std::printf("flush %ld\n", static_cast<long>(QvTestFlushRegistry()));
        } else if (command == "fillup") {
            Key key;
            LONG code = Create(HKEY_CURRENT_USER, u"Software\\QvFull", key);
            int written = 0;
            while (code == ERROR_SUCCESS && written < 100000) {
                code = Set(key.get(), qvp::FromUtf8("v" + std::to_string(written)).c_str(), REG_BINARY,
                           Bytes(4096, static_cast<BYTE>(written)));
                if (code == ERROR_SUCCESS) ++written;
            }
            std::printf("full %d %ld\n", written, static_cast<long>(code));
        } else if (command == "copy") {
            QvTestUseRegistryCopy();
        } else if (command == "arm") {
            armed = true;
        } else if (command == "ready") {
            std::puts("ready");
        } else if (command == "wait") {
            std::fflush(stdout);
            for (int c; (c = std::getchar()) != EOF && c != '\n';) {
            }
        } else if (Probe(command, argument(1), argument(2))) {
            i += 2;
        } else if (command == "noise") {
            const std::string bytes(static_cast<size_t>(std::atol(argv[i + 1])), '.');
            const size_t written = std::fwrite(bytes.data(), 1, bytes.size(), stderr);
            std::printf("noise %zu\n", written);
            i += 1;
        } else if (command == "abort") {
            std::fflush(stdout);
            _exit(0);
        } else {
            std::fprintf(stderr, "registry helper: unknown command %s\n", command.c_str());
            return 12;
        }
        std::fflush(stdout);
    }
    return 0;
}
