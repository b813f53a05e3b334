// DllRegisterServer and DllUnregisterServer with one platform call failed in
// turn, from a clean registry and from a registered one: each registry call
// with each of three errors, and each task allocation, GlobalLock and
// LoadBitmapW. Every run answers within the allowed set, leaves the
// extension's keys whole or gone as the failure allows, never touches
// another product's keys, gives back everything it took, and leaves a
// registry that a fault-free registration and unregistration put right.
// Each sweep runs on QuvaroExt.so and on QuvaroExt.dll, and the two builds'
// registry-fault tables are compared row by row.
#include <string>
#include <tuple>
#include <vector>

#include "tests/sweeps/sweep_fixture.h"

namespace qvtest {
namespace {

enum class Start { Clean, Registered };

struct RegistrationCase {
    const char* Name;
    bool Registering;
    Start From;
};

void PrintTo(const RegistrationCase& c, std::ostream* out) { *out << c.Name; }

const RegistrationCase kCases[] = {
    {"RegisterFromClean", true, Start::Clean},
    {"RegisterOverRegistered", true, Start::Registered},
    {"UnregisterFromClean", false, Start::Clean},
    {"UnregisterRegistered", false, Start::Registered},
};

// The registry calls the stand-in serves. Each probe makes one call of its
// function that cannot succeed (no key) and so answers the injected code
// exactly when that function's fault is still pending: the road made fewer
// calls of it than the fault's number.
struct RegistryFunction {
    const char* Name;
    LONG (*Probe)();
};

const RegistryFunction kRegistryFunctions[] = {
    {"RegOpenKeyExW", [] { return LONG(RegOpenKeyExW(nullptr, nullptr, 0, KEY_READ, nullptr)); }},
    {"RegCreateKeyExW",
     [] { return LONG(RegCreateKeyExW(nullptr, W("x"), 0, nullptr, 0, KEY_WRITE, nullptr, nullptr, nullptr)); }},
    {"RegCloseKey", [] { return LONG(RegCloseKey(nullptr)); }},
    {"RegSetValueExW", [] { return LONG(RegSetValueExW(nullptr, nullptr, 0, REG_SZ, nullptr, 0)); }},
    {"RegQueryValueExW", [] { return LONG(RegQueryValueExW(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)); }},
    {"RegDeleteValueW", [] { return LONG(RegDeleteValueW(nullptr, nullptr)); }},
    {"RegDeleteKeyW", [] { return LONG(RegDeleteKeyW(nullptr, W("x"))); }},
    {"RegEnumKeyExW",
     [] { return LONG(RegEnumKeyExW(nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)); }},
    {"RegEnumValueW",
     [] { return LONG(RegEnumValueW(nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)); }},
    {"RegQueryInfoKeyW", [] {
         return LONG(RegQueryInfoKeyW(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr));
     }},
};

const LONG kInjectedErrors[] = {ERROR_ACCESS_DENIED, ERROR_FILE_NOT_FOUND, ERROR_REGISTRY_IO_FAILED};

// The call a run failed, and what the export answered.
struct Failure {
    const char* Function = nullptr;  // a registry function, or null for a call site
    ULONG Number = 0;                // among that function's calls, from 1
    LONG Injected = ERROR_SUCCESS;   // the registry's error, if any
    HRESULT Result = E_FAIL;
};

// A set of extension keys (bits of kExtensionKeys) as text.
std::string KeySet(unsigned keys) {
    std::string out = "{";
    for (size_t i = 0; i < kExtensionKeyCount; ++i)
        if (keys & (1u << i)) out += (out.size() > 1 ? ", " : "") + Utf8(kExtensionKeys[i]);
    return out + "}";
}

class RegistrationSweep : public SweepTest {
protected:
    void SetUp() override {
        SweepTest::SetUp();
        if (IsSkipped()) return;
        Prepare(Start::Clean);
        Others = OtherProductTree();
        ASSERT_EQ(S_OK, CallExport(true));
        RegisteredTree = ClassesTree();
        for (const WCHAR* key : kExtensionKeys) {
            const std::string dump = DumpTree(HKEY_CLASSES_ROOT, key);
            const size_t at = dump.find("\n@=");
            ASSERT_NE(std::string::npos, at) << Utf8(key);
            Defaults.push_back(dump.substr(at + 1, dump.find('\n', at + 1) - at));
        }
        ASSERT_EQ(S_OK, CallExport(false));
        UnregisteredTree = ClassesTree();
        for (const RegistryFunction& function : kRegistryFunctions)
            for (LONG code : kInjectedErrors)
                ASSERT_NE(code, function.Probe()) << function.Name << " answers the error without a fault";
    }

    // A fresh registry with another product's keys, registered or not.
    void Prepare(Start from) {
        QvTestResetRegistry();
        SeedOtherProduct();
        if (from == Start::Registered) {
            ASSERT_EQ(S_OK, CallExport(true));
        }
    }

    // One export call on a freshly loaded module; arm runs once the module
    // is loaded, and inspect just after the call, while its fault may still
    // be pending.
    HRESULT CallExport(bool registering, const std::function<void()>& arm = [] {},
                       const std::function<void()>& inspect = [] {}) {
        HRESULT hr = E_FAIL;
        WithModule([&](HMODULE module) {
            auto call = Export<ExportFunction>(module, registering ? "DllRegisterServer" : "DllUnregisterServer");
            ASSERT_NE(nullptr, call);
            arm();
            hr = Guarded(registering ? "DllRegisterServer" : "DllUnregisterServer", [&] { return call(); });
            inspect();
        });
        return hr;
    }

    // What a run may leave, by what it failed.
    void ExpectAfter(const RegistrationCase& c, const Failure& f) {
        EXPECT_TRUE(AllowedAnswer(f.Result, f.Injected)) << "answered 0x" << std::hex << static_cast<unsigned>(f.Result);
        EXPECT_EQ(Others, OtherProductTree()) << "another product's keys touched";
        const bool registryCall = f.Function != nullptr;
        const bool first = registryCall && f.Number == 1;
        const unsigned present = ExtensionKeysPresent();
        if (c.Registering) {
            if (SUCCEEDED(f.Result)) {
                EXPECT_EQ(RegisteredTree, ClassesTree());
                EXPECT_TRUE(ApprovedValuePresent());
                return;
            }
            // A registration that fails before its script writes anything
            // leaves an earlier one as it was; otherwise nothing of it stays.
            if (c.From == Start::Clean) {
                EXPECT_EQ(0u, present) << "left " << KeySet(present);
            } else {
                EXPECT_TRUE(present == 0 || RegisteredTree == ClassesTree()) << "left " << KeySet(present);
            }
            // The approved key is opened and its value set before anything
            // else; the value stays once written.
            const bool beforeApproved =
                first && (std::string(f.Function) == "RegOpenKeyExW" || std::string(f.Function) == "RegSetValueExW");
            EXPECT_EQ(c.From == Start::Registered || !beforeApproved, ApprovedValuePresent());
            return;
        }
        // The approved value goes first; a failure to open its key or to
        // delete it is not reported and keeps it.
        const bool approvedKept =
            first && (std::string(f.Function) == "RegOpenKeyExW" || std::string(f.Function) == "RegDeleteValueW");
        EXPECT_EQ(c.From == Start::Registered && approvedKept, ApprovedValuePresent());
        if (c.From == Start::Clean) {
            EXPECT_EQ(0u, present) << "left " << KeySet(present);
            return;
        }
        // Keys go one by one in their order, and a failure stops the pass:
        // what stays is a tail of that order. A key reported absent is read
        // over and the pass goes on: that key stays, with its parent.
        const bool keyFoundAbsent =
            registryCall && f.Injected == ERROR_FILE_NOT_FOUND && std::string(f.Function) == "RegOpenKeyExW";
        bool tail = false;
        for (size_t i = 0; i <= kExtensionKeyCount; ++i)
            tail = tail || present == ((1u << kExtensionKeyCount) - 1) >> i << i;
        const bool absentGroup = present == 0x3 || present == 0x4 || present == 0x8;
        if (SUCCEEDED(f.Result) && !keyFoundAbsent) {
            EXPECT_EQ(0u, present) << "left " << KeySet(present);
        } else {
            EXPECT_TRUE(tail || (keyFoundAbsent && absentGroup)) << "left " << KeySet(present);
        }
        // A default value goes only with its key.
        for (size_t i = 0; i < kExtensionKeyCount; ++i) {
            if (present & (1u << i)) {
                EXPECT_NE(std::string::npos, DumpTree(HKEY_CLASSES_ROOT, kExtensionKeys[i]).find(Defaults[i]))
                    << Utf8(kExtensionKeys[i]);
            }
        }
    }

    // A fault-free registration and unregistration put the registry right.
    void ExpectRepairable() {
        EXPECT_EQ(S_OK, CallExport(true));
        EXPECT_EQ(RegisteredTree, ClassesTree());
        EXPECT_EQ(S_OK, CallExport(false));
        EXPECT_EQ(UnregisteredTree, ClassesTree());
        EXPECT_FALSE(ApprovedValuePresent());
        EXPECT_EQ(Others, OtherProductTree());
    }

    // Counts after a run against those before it; a handle whose close the
    // fault refused stays open in the stand-in, through no fault of the caller.
    void ExpectNothingLeft(LiveCounts before, bool closeRefused) {
        const LiveCounts after = LiveCounts::Now();
        if (closeRefused && after.RegistryHandles == before.RegistryHandles + 1) {
            ++before.RegistryHandles;
            ++RefusedCloses;
        }
        EXPECT_EQ(before, after) << "left open";
    }

    // Everything one failed run is held to: what it may leave in the
    // registry, what it gave back, and that a fault-free pass repairs it.
    void ExpectSoundRun(const RegistrationCase& c, const Failure& f, const LiveCounts& before, bool closeRefused) {
        ExpectAfter(c, f);
        ExpectNothingLeft(before, closeRefused);
        ExpectRepairable();
    }

    std::string RegisteredTree, UnregisteredTree, Others;
    std::vector<std::string> Defaults;  // the "@=" line of each extension key
};

struct RegistryCase {
    RegistrationCase Case;
    LONG Injected;
};

void PrintTo(const RegistryCase& c, std::ostream* out) { *out << c.Case.Name << " with error " << c.Injected; }

class RegistryCallSweep : public RegistrationSweep,
                          public ::testing::WithParamInterface<std::tuple<RegistryCase, ModuleBuild>> {
protected:
    void SetUp() override {
        Build = std::get<1>(GetParam());
        RegistrationSweep::SetUp();
    }
};

TEST_P(RegistryCallSweep, EachCallFailedInTurn) {
    const RegistrationCase& c = std::get<0>(GetParam()).Case;
    const LONG injected = std::get<0>(GetParam()).Injected;
    Prepare(c.From);
    const ULONG before = QvTestRegistryCalls();
    ASSERT_EQ(S_OK, CallExport(c.Registering));
    const ULONG total = QvTestRegistryCalls() - before;

    ULONG swept = 0;
    for (const RegistryFunction& function : kRegistryFunctions) {
        for (ULONG n = 1;; ++n) {
            SCOPED_TRACE(std::string(function.Name) + " #" + std::to_string(n));
            ASSERT_LE(n, total + 1) << "the probe never found the fault pending";
            Prepare(c.From);
            const LiveCounts counts = LiveCounts::Now();
            bool pending = false;
            Failure f{function.Name, n, injected};
            f.Result = CallExport(
                c.Registering, [&] { QvTestFailRegistryCall(n, function.Name, injected); },
                [&] { pending = function.Probe() == injected; });
            if (pending) break;  // the road makes n - 1 calls of this function
            ++swept;
            ExpectSoundRun(c, f, counts, std::string(function.Name) == "RegCloseKey");
            if (HasFailure()) return;  // one broken run says enough
        }
    }
    EXPECT_EQ(total, swept) << "every registry call of the road was failed once";
}

std::vector<RegistryCase> RegistryCases() {
    std::vector<RegistryCase> cases;
    for (const RegistrationCase& c : kCases)
        for (LONG code : kInjectedErrors) cases.push_back({c, code});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Roads, RegistryCallSweep,
                         ::testing::Combine(::testing::ValuesIn(RegistryCases()), ::testing::ValuesIn(kBothBuilds)),
                         [](const auto& info) {
                             const RegistryCase& c = std::get<0>(info.param);
                             return WithBuildName(std::string(c.Case.Name) + "_Error" + std::to_string(c.Injected),
                                                  std::get<1>(info.param));
                         });

class CallSiteSweep : public RegistrationSweep,
                      public ::testing::WithParamInterface<std::tuple<RegistrationCase, ModuleBuild>> {
protected:
    void SetUp() override {
        Build = std::get<1>(GetParam());
        RegistrationSweep::SetUp();
    }
};

TEST_P(CallSiteSweep, EachCallFailedInTurn) {
    const RegistrationCase& c = std::get<0>(GetParam());
    for (const CallSite& site : kCallSites) {
        Prepare(c.From);
        const ULONG before = site.Calls();
        ASSERT_EQ(S_OK, CallExport(c.Registering));
        const ULONG sites = site.Calls() - before;
        for (ULONG k = 1; k <= sites; ++k) {
            SCOPED_TRACE(std::string(site.Name) + " #" + std::to_string(k) + " of " + std::to_string(sites));
            Prepare(c.From);
            const LiveCounts counts = LiveCounts::Now();
            ULONG reached = 0;
            Failure f;
            f.Result = CallExport(
                c.Registering, [&] { reached = site.Calls(), site.Fail(k); },
                [&] { reached = site.Calls() - reached; });
            EXPECT_GE(reached, k) << "the failed call was reached";
            ExpectSoundRun(c, f, counts, false);
            if (HasFailure()) return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Roads, CallSiteSweep,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::ValuesIn(kBothBuilds)),
                         [](const auto& info) {
                             return WithBuildName(std::get<0>(info.param).Name, std::get<1>(info.param));
                         });

// The same registry-fault table on both builds: with each registry call of
// a road failed in turn, QuvaroExt.so and QuvaroExt.dll give the same answer
// and leave the same registry, and both make the same number of calls.
struct FaultRow {
    HRESULT Result = E_FAIL;
    std::string Classes;  // with the module's own path as <module>
    bool Approved = false;
    LONG HandlesLeft = 0;  // a refused close's
    bool operator==(const FaultRow&) const = default;
};

void PrintTo(const FaultRow& row, std::ostream* out) {
    *out << "answer 0x" << std::hex << static_cast<unsigned>(row.Result) << std::dec << ", approved value "
         << (row.Approved ? "present" : "absent") << ", " << row.HandlesLeft << " handles left, classes:\n"
         << row.Classes;
}

// The tree with the module's path, as the export writes it, named alike for
// both builds.
std::string WithoutModulePath(std::string tree, ModuleBuild build) {
    std::string escaped;
    for (char c : Utf8(WindowsPathOf(ModuleFile(build))))
        escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
    for (size_t at = tree.find(escaped); at != std::string::npos; at = tree.find(escaped, at))
        tree.replace(at, escaped.size(), "<module>");
    return tree;
}

class RegistryFaultTable : public RegistrationSweep, public ::testing::WithParamInterface<RegistrationCase> {
protected:
    // The road's registry calls without a fault, then one row per call
    // failed with code.
    std::vector<FaultRow> Table(ModuleBuild build, const RegistrationCase& c, LONG code, ULONG& calls) {
        Build = build;
        Prepare(c.From);
        const ULONG before = QvTestRegistryCalls();
        EXPECT_EQ(S_OK, CallExport(c.Registering));
        calls = QvTestRegistryCalls() - before;
        std::vector<FaultRow> rows;
        for (ULONG n = 1; n <= calls; ++n) {
            Prepare(c.From);
            const LONG handles = QvTestOpenRegistryHandles();
            FaultRow row;
            row.Result = CallExport(c.Registering, [&] { QvTestFailRegistryCall(n, nullptr, code); });
            row.HandlesLeft = QvTestOpenRegistryHandles() - handles;
            RefusedCloses += row.HandlesLeft;
            row.Classes = WithoutModulePath(ClassesTree(), build);
            row.Approved = ApprovedValuePresent();
            rows.push_back(row);
        }
        Build = ModuleBuild::Host;
        return rows;
    }
};

TEST_P(RegistryFaultTable, SameOnBothBuilds) {
    const std::string missing = MissingDllReason();
    if (!missing.empty()) GTEST_SKIP() << missing;
    const RegistrationCase& c = GetParam();
    for (LONG code : kInjectedErrors) {
        SCOPED_TRACE("error " + std::to_string(code));
        ULONG soCalls = 0, dllCalls = 0;
        const std::vector<FaultRow> so = Table(ModuleBuild::Host, c, code, soCalls);
        const std::vector<FaultRow> dll = Table(ModuleBuild::Windows, c, code, dllCalls);
        EXPECT_EQ(soCalls, dllCalls) << "registry calls of the road on the .so and on the DLL";
        for (size_t i = 0; i < so.size() && i < dll.size(); ++i)
            EXPECT_EQ(so[i], dll[i]) << "registry call #" << i + 1 << " failed (.so first, DLL second)";
        if (HasFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Roads, RegistryFaultTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RegistrationCase>& info) {
                             return std::string(info.param.Name);
                         });

}  // namespace
}  // namespace qvtest
