// Costs of the registry as the key walk uses it, against the durable store
// (registry.db in a platform root of its own): looking a subkey up by name
// among many, a durable write (one committed transaction), enumerating by
// ascending index, by two handles half the key apart, while adding values
// to the key, and by indexes in no order, and emptying a key one subkey at
// a time, enumerating index 0 (or the last index) and deleting what it
// names. The time per subkey or step ("per_item") should stay flat from 1k
// to 100k subkeys. Contention: the concurrency test's load, several
// processes of two threads each writing one root at once, per call and its
// slowest call.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/scratch_root.h"
#include "platform/test_control.h"
#include "platform/win32.h"
#include "tests/platform/registry/stress_rounds.h"

namespace {

const WCHAR* const kBenchKey = u"Software\\QvBench";

std::u16string Name(int n) {
    const std::string s = "subkey " + std::to_string(n);
    return std::u16string(s.begin(), s.end());
}

// A fresh key with `count` subkeys, made by one import; the caller closes it.
HKEY Populate(int count) {
    QvTestResetRegistry();
    std::string text = "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software\\QvBench]\n";
    for (int i = 0; i < count; ++i)
        text += "[HKEY_CURRENT_USER\\Software\\QvBench\\subkey " + std::to_string(i) + "]\n";
    HKEY key = nullptr;
    // Timing error paths on a null key would pass for a result.
    if (QvTestImportRegistry(text.data(), text.size(), nullptr, 0) != ERROR_SUCCESS ||
        RegOpenKeyExW(HKEY_CURRENT_USER, kBenchKey, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
        std::abort();
    return key;
}

// One durable write: a REG_DWORD value.
bool SetDword(HKEY key, const WCHAR* name, DWORD value) {
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value) ==
           ERROR_SUCCESS;
}

void PerItem(benchmark::State& state, int64_t itemsPerIteration) {
    state.counters["per_item"] =
        benchmark::Counter(static_cast<double>(itemsPerIteration),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

std::vector<std::u16string> Spread(int count, int picks) {
    std::vector<std::u16string> names;
    for (int i = 0; i < picks; ++i) names.push_back(Name(static_cast<int>((i * 7919LL) % count)));
    return names;
}

void OpenByName(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    HKEY key = Populate(count);
    constexpr int kOpens = 1000;
    const std::vector<std::u16string> names = Spread(count, kOpens);
    for (auto _ : state) {
        for (const auto& name : names) {
            HKEY sub = nullptr;
            if (RegOpenKeyExW(key, name.c_str(), 0, KEY_READ, &sub) != ERROR_SUCCESS) state.SkipWithError("open");
            RegCloseKey(sub);
        }
    }
    PerItem(state, kOpens);
    RegCloseKey(key);
}

// One value written on a subkey among many: each call is one committed
// transaction, kept when it returns.
void DurableWrite(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    HKEY key = Populate(count);
    constexpr int kWrites = 200;
    std::vector<HKEY> subkeys;
    for (const auto& name : Spread(count, kWrites)) {
        HKEY sub = nullptr;
        RegOpenKeyExW(key, name.c_str(), 0, KEY_ALL_ACCESS, &sub);
        subkeys.push_back(sub);
    }
    DWORD value = 0;
    for (auto _ : state) {
        for (HKEY sub : subkeys) {
            ++value;
            if (!SetDword(sub, u"v", value)) state.SkipWithError("set");
        }
    }
    PerItem(state, kWrites);
    for (HKEY sub : subkeys) RegCloseKey(sub);
    RegCloseKey(key);
}

void EnumerateAscending(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    HKEY key = Populate(count);
    for (auto _ : state) {
        for (DWORD i = 0; i < static_cast<DWORD>(count); ++i) {
            WCHAR name[256];
            DWORD chars = 256;
            if (RegEnumKeyExW(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
                state.SkipWithError("enumerate");
        }
    }
    PerItem(state, count);
    RegCloseKey(key);
}

bool EnumerateAt(HKEY key, DWORD index) {
    WCHAR name[256];
    DWORD chars = 256;
    return RegEnumKeyExW(key, index, name, &chars, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

// Two handles enumerate the same key, half the key apart, in turn: each
// step of each goes on from its own last position.
void EnumerateTwoHandlesHalfApart(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    HKEY key = Populate(count), other = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kBenchKey, 0, KEY_READ, &other) != ERROR_SUCCESS) std::abort();
    constexpr DWORD kSteps = 1000;
    const DWORD half = static_cast<DWORD>(count) / 2;
    const DWORD room = half > kSteps / 2 ? half - kSteps / 2 : 1;  // where a round of steps may start
    DWORD start = 0;
    for (auto _ : state) {
        for (DWORD i = start; i < start + kSteps / 2; ++i)
            if (!EnumerateAt(key, i) || !EnumerateAt(other, half + i)) state.SkipWithError("enumerate");
        start = (start + kSteps / 2) % room;
    }
    PerItem(state, kSteps);
    RegCloseKey(other);
    RegCloseKey(key);
}

// Each step enumerates the next subkey and adds a value to the same key
// (a durable write), from the middle of the key on.
void EnumerateWhileAddingValues(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    HKEY key = Populate(count);
    constexpr DWORD kSteps = 200;
    DWORD index = static_cast<DWORD>(count) / 2, added = 0;
    for (auto _ : state) {
        for (DWORD i = 0; i < kSteps; ++i, ++index, ++added) {
            if (index >= static_cast<DWORD>(count)) index = static_cast<DWORD>(count) / 2;
            const std::u16string name = Name(static_cast<int>(added));
            if (!EnumerateAt(key, index) || !SetDword(key, name.c_str(), added))
                state.SkipWithError("enumerate or set");
        }
    }
    PerItem(state, kSteps);
    RegCloseKey(key);
}

// Indexes in no order.
void EnumerateRandomIndex(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    HKEY key = Populate(count);
    constexpr int kSteps = 1000;
    std::vector<DWORD> indexes;
    for (int i = 0; i < kSteps; ++i) indexes.push_back(static_cast<DWORD>((i * 7919LL + 13) % count));
    for (auto _ : state)
        for (DWORD index : indexes)
            if (!EnumerateAt(key, index)) state.SkipWithError("enumerate");
    PerItem(state, kSteps);
    RegCloseKey(key);
}

// Enumerate at index 0, or at the last index, delete that subkey, repeat.
void DeleteAll(benchmark::State& state, bool fromTheEnd) {
    const int count = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        HKEY key = Populate(count);
        state.ResumeTiming();
        for (DWORD left = static_cast<DWORD>(count); left > 0; --left) {
            WCHAR name[256];
            DWORD chars = 256;
            if (RegEnumKeyExW(key, fromTheEnd ? left - 1 : 0, name, &chars, nullptr, nullptr, nullptr, nullptr) !=
                    ERROR_SUCCESS ||
                RegDeleteKeyW(key, name) != ERROR_SUCCESS) {
                state.SkipWithError("enumerate or delete");
                break;
            }
        }
        state.PauseTiming();
        RegCloseKey(key);
        state.ResumeTiming();
    }
    PerItem(state, count);
}

void DeleteAllAtIndexZero(benchmark::State& state) {
    DeleteAll(state, false);
}
void DeleteAllFromTheLastIndex(benchmark::State& state) {
    DeleteAll(state, true);
}

// A process attaching the root's database: a new process of this program
// attaches the root, as every process of the host tool does, and times
// that and its first registry call, which attaches the database (reading
// what it must know, and checking nothing the root gives no reason to
// doubt) and opens one key.
std::string Program, RootName;

// A new process of this program with these arguments, and the pipe of its
// standard output.
struct Child {
    pid_t pid = -1;
    int out = -1;
};

Child Start(const std::vector<std::string>& arguments) {
    int out[2];
    if (pipe(out) != 0) std::abort();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        std::vector<char*> argv{Program.data()};
        for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execv(Program.c_str(), argv.data());
        _exit(127);
    }
    close(out[1]);
    return {pid, out[0]};
}

// Reads what the child printed (a line, at most 63 bytes); true when it
// printed something and exited 0.
bool Finish(const Child& child, std::string& text) {
    char buffer[64] = {};
    const ssize_t got = read(child.out, buffer, sizeof buffer - 1);
    close(child.out);
    int status = 0;
    text = buffer;
    return waitpid(child.pid, &status, 0) == child.pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && got > 0;
}

void Attach(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    RegCloseKey(Populate(count));
    if (QvTestFlushRegistry() != ERROR_SUCCESS) std::abort();
    for (auto _ : state) {
        std::string text;
        if (!Finish(Start({"--attach-child", RootName}), text)) {
            state.SkipWithError("attach");
            break;
        }
        state.SetIterationTime(std::atof(text.c_str()));
    }
}

// The child of Attach: the seconds its attach and first call took, on
// standard output.
int AttachChild(const char* root) {
    const auto start = std::chrono::steady_clock::now();
    if (!QvPlatformAttachRoot(root)) return 1;
    HKEY key = nullptr;
    const LONG code = RegOpenKeyExW(HKEY_CURRENT_USER, u"Software", 0, KEY_READ, &key);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (code != ERROR_SUCCESS) return 1;
    RegCloseKey(key);
    std::printf("%.9f\n", seconds);
    return 0;
}

// The concurrency test's load: `processes` new processes of this program,
// each running two threads of StressRounds on the root at once. The time is
// the wall time from the first start to the last exit; per_call divides it
// by the calls all of them made, slowest_call_ms is the slowest single call
// of any iteration.
constexpr int kStressRounds = 40;

void Contention(benchmark::State& state) {
    const int processes = static_cast<int>(state.range(0));
    long calls = 0, slowest = 0;
    int rounds = 0;
    static int round = 0;  // keys of their own in every round of every run
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::vector<Child> children;
        for (int p = 0; p < processes; ++p)
            children.push_back(
                Start({"--stress-child", RootName, "R" + std::to_string(round) + "P" + std::to_string(p)}));
        bool failed = false;
        for (const Child& child : children) {
            std::string text;
            long childCalls = 0, childSlowest = 0;
            if (!Finish(child, text) || std::sscanf(text.c_str(), "%ld %ld", &childCalls, &childSlowest) != 2)
                failed = true;
            calls += childCalls;
            slowest = std::max(slowest, childSlowest);
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        ++round;
        ++rounds;
        if (failed) {
            state.SkipWithError("a stress process failed");
            break;
        }
    }
    state.counters["per_call"] =
        benchmark::Counter(static_cast<double>(calls) / std::max(rounds, 1),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["slowest_call_ms"] = static_cast<double>(slowest) / 1000.0;
}

// The child of Contention: the calls its two threads made and the slowest
// of them in microseconds, on standard output; exit 1 when any failed.
int StressChild(const char* root, const std::string& id) {
    if (!QvPlatformAttachRoot(root)) return 1;
    registry_test::StressTally tally;
    std::thread a(registry_test::StressRounds, id + "a", kStressRounds, std::ref(tally));
    std::thread b(registry_test::StressRounds, id + "b", kStressRounds, std::ref(tally));
    a.join();
    b.join();
    std::printf("%ld %ld\n", tally.calls.load(), tally.slowestMicroseconds.load());
    return tally.failures.load() == 0 ? 0 : 1;
}

}  // namespace

BENCHMARK(OpenByName)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(DurableWrite)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(EnumerateAscending)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(EnumerateTwoHandlesHalfApart)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(EnumerateWhileAddingValues)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(EnumerateRandomIndex)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(DeleteAllAtIndexZero)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(DeleteAllFromTheLastIndex)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(Attach)->Arg(1000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(Contention)->Arg(1)->Arg(4)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// The store of a root of its own, removed afterwards.
int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--attach-child") return AttachChild(argv[2]);
    if (argc == 4 && std::string(argv[1]) == "--stress-child") return StressChild(argv[2], argv[3]);
    Program = "/proc/self/exe";
    return RunBenchmarksInScratchRoot(argc, argv, "qv-registry-bench", RootName);
}
