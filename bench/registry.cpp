// Costs of the registry stand-in as the key walk uses it: opening a subkey
// by name among many, and emptying a key one subkey at a time, enumerating
// index 0 (or the last index) and deleting what it names. The time per
// subkey ("per_item") should stay flat from 1k to 100k subkeys.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "platform/test_control.h"
#include "platform/win32.h"

namespace {

const WCHAR* const kBenchKey = u"Software\\QvBench";

std::u16string Name(int n) {
    const std::string s = "subkey " + std::to_string(n);
    return std::u16string(s.begin(), s.end());
}

// A fresh key with `count` subkeys; the caller closes it.
HKEY Populate(int count) {
    QvTestResetRegistry();
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_CURRENT_USER, kBenchKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    for (int i = 0; i < count; ++i) {
        HKEY sub = nullptr;
        RegCreateKeyExW(key, Name(i).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr);
        RegCloseKey(sub);
    }
    return key;
}

void PerItem(benchmark::State& state, int64_t itemsPerIteration) {
    state.counters["per_item"] =
        benchmark::Counter(static_cast<double>(itemsPerIteration),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void OpenByName(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    HKEY key = Populate(count);
    constexpr int kOpens = 1000;
    std::vector<std::u16string> names;
    for (int i = 0; i < kOpens; ++i) names.push_back(Name(static_cast<int>((i * 7919LL) % count)));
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

}  // namespace

BENCHMARK(OpenByName)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(DeleteAllAtIndexZero)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(DeleteAllFromTheLastIndex)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
