// Registering and unregistering generated scripts with the engine, beside a
// baseline that makes the same registry calls directly. The per-key time of
// both should stay flat as the script grows, and the engine should stay
// within 1.3x of the baseline.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "platform/test_control.h"
#include "platform/win32.h"
#include "registrar/script_parser.h"

namespace {

// Keys are grouped a hundred to a parent, so no key holds more than a
// hundred subkeys at any size.
constexpr int kKeysPerGroup = 100;
const char16_t* const kBenchKey = u"QuvaroBench";

std::u16string Number(int n) {
    std::string s = std::to_string(n);
    return std::u16string(s.begin(), s.end());
}

// HKCU { NoRemove QuvaroBench { G0 { K0 = s 'value 0' { val Size = d '0' } ... } ... } }
std::u16string GenerateScript(int keys) {
    std::u16string script = u"HKCU\r\n{\r\n\tNoRemove QuvaroBench\r\n\t{\r\n";
    for (int group = 0; group * kKeysPerGroup < keys; ++group) {
        script += u"\t\tG" + Number(group) + u"\r\n\t\t{\r\n";
        for (int k = group * kKeysPerGroup; k < keys && k < (group + 1) * kKeysPerGroup; ++k) {
            std::u16string n = Number(k);
            script += u"\t\t\tK" + n + u" = s 'value " + n + u"' { val Size = d '" + n + u"' }\r\n";
        }
        script += u"\t\t}\r\n";
    }
    script += u"\t}\r\n}\r\n";
    return script;
}

// The whole top-level pass, expansion included, as a registration runs it.
// Registry calls per key are the same for the engine and the baseline; the
// difference in time is the engine's own.
void ReportCounters(benchmark::State& state, int keys, ULONG calls) {
    state.SetItemsProcessed(state.iterations() * keys);
    state.counters["calls_per_key"] =
        benchmark::Counter(static_cast<double>(calls) / static_cast<double>(state.iterations()) / keys);
}

HRESULT Run(const std::u16string& script, BOOL registering) {
    CScriptParser parser(nullptr);
    return parser.RunScript(script.c_str(), registering);
}

void PrepareRegistry() {
    QvTestResetRegistry();
    HKEY bench = nullptr;
    RegCreateKeyExW(HKEY_CURRENT_USER, kBenchKey, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &bench, nullptr);
    RegCloseKey(bench);
}

void BM_EngineRegisterUnregister(benchmark::State& state) {
    const int keys = static_cast<int>(state.range(0));
    const std::u16string script = GenerateScript(keys);
    PrepareRegistry();
    const ULONG callsBefore = QvTestRegistryCalls();
    for (auto _ : state) {
        if (FAILED(Run(script, TRUE)) || FAILED(Run(script, FALSE))) {
            state.SkipWithError("the script failed");
            break;
        }
    }
    ReportCounters(state, keys, QvTestRegistryCalls() - callsBefore);
    state.counters["per_key"] =
        benchmark::Counter(keys, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The engine's registry calls for one key item "K = s 'text' { val Size = d 'n' }".
void RegisterKeyDirectly(HKEY parent, LPCWSTR name, const std::u16string& text, DWORD number) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(parent, name, 0, KEY_READ | KEY_WRITE, &key) != ERROR_SUCCESS &&
        RegOpenKeyExW(parent, name, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        RegCreateKeyExW(parent, name, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key, nullptr);
    }
    RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
    RegSetValueExW(key, u"Size", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof(number));
    RegCloseKey(key);
}

// The engine's unregistering calls for a key, with its named values.
bool UnregisterKeyDirectly(HKEY parent, LPCWSTR name, bool withValue) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(parent, name, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    if (withValue) {
        HKEY writable = nullptr;
        RegOpenKeyExW(key, nullptr, 0, KEY_WRITE, &writable);
        RegDeleteValueW(writable, u"Size");
        RegCloseKey(writable);
    }
    DWORD subKeys = 0;
    RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr);
    RegCloseKey(key);
    return subKeys == 0 && RegDeleteKeyW(parent, name) == ERROR_SUCCESS;
}

void OpenGroup(HKEY parent, LPCWSTR name, HKEY* group) {
    if (RegOpenKeyExW(parent, name, 0, KEY_READ | KEY_WRITE, group) != ERROR_SUCCESS &&
        RegOpenKeyExW(parent, name, 0, KEY_READ, group) != ERROR_SUCCESS) {
        RegCreateKeyExW(parent, name, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, group, nullptr);
    }
}

// Names and texts are made before timing, as the engine's script is.
struct DirectPlan {
    std::vector<std::u16string> Groups;
    std::vector<std::u16string> Keys;
    std::vector<std::u16string> Texts;
};

DirectPlan MakePlan(int keys) {
    DirectPlan plan;
    for (int group = 0; group * kKeysPerGroup < keys; ++group) plan.Groups.push_back(u"G" + Number(group));
    for (int k = 0; k < keys; ++k) {
        plan.Keys.push_back(u"K" + Number(k));
        plan.Texts.push_back(u"value " + Number(k));
    }
    return plan;
}

void BM_DirectRegisterUnregister(benchmark::State& state) {
    const int keys = static_cast<int>(state.range(0));
    const DirectPlan plan = MakePlan(keys);
    PrepareRegistry();
    const ULONG callsBefore = QvTestRegistryCalls();
    for (auto _ : state) {
        HKEY bench = nullptr;
        OpenGroup(HKEY_CURRENT_USER, kBenchKey, &bench);
        for (size_t group = 0; group < plan.Groups.size(); ++group) {
            HKEY groupKey = nullptr;
            OpenGroup(bench, plan.Groups[group].c_str(), &groupKey);
            for (size_t k = group * kKeysPerGroup; k < plan.Keys.size() && k < (group + 1) * kKeysPerGroup; ++k) {
                RegisterKeyDirectly(groupKey, plan.Keys[k].c_str(), plan.Texts[k], static_cast<DWORD>(k));
            }
            RegCloseKey(groupKey);
        }
        RegCloseKey(bench);

        RegOpenKeyExW(HKEY_CURRENT_USER, kBenchKey, 0, KEY_READ, &bench);
        bool removed = true;
        for (size_t group = 0; group < plan.Groups.size(); ++group) {
            HKEY groupKey = nullptr;
            RegOpenKeyExW(bench, plan.Groups[group].c_str(), 0, KEY_READ, &groupKey);
            for (size_t k = group * kKeysPerGroup; k < plan.Keys.size() && k < (group + 1) * kKeysPerGroup; ++k) {
                removed = UnregisterKeyDirectly(groupKey, plan.Keys[k].c_str(), true) && removed;
            }
            DWORD subKeys = 0;
            RegQueryInfoKeyW(groupKey, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr);
            RegCloseKey(groupKey);
            removed = subKeys == 0 && RegDeleteKeyW(bench, plan.Groups[group].c_str()) == ERROR_SUCCESS && removed;
        }
        DWORD subKeys = 0;
        RegQueryInfoKeyW(bench, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr);
        RegCloseKey(bench);
        if (!removed) {
            state.SkipWithError("a key was not removed");
            break;
        }
    }
    ReportCounters(state, keys, QvTestRegistryCalls() - callsBefore);
    state.counters["per_key"] =
        benchmark::Counter(keys, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_EngineRegisterUnregister)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectRegisterUnregister)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
