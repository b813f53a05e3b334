// Loading and unloading the module again and again, as Explorer does with
// an idle extension, leaves the process exactly where it started: not a byte
// of heap, not a handle more. bench_load_cycle runs the same cycle 10,000
// times and reports what is left.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/server/load_cycle.h"
#include "tests/server/server_fixture.h"

namespace qvtest {
namespace {

class LoadCycleTest : public ::testing::TestWithParam<ModuleBuild> {
protected:
    void SetUp() override {
        if (GetParam() == ModuleBuild::Windows) {
            const std::string missing = MissingDllReason();
            if (!missing.empty()) GTEST_SKIP() << missing;
        }
        ResetPlatform();
        ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    }
    void TearDown() override {
        if (IsSkipped()) return;
        CoUninitialize();
        ResetPlatform();
    }
};

TEST_P(LoadCycleTest, CyclesLeaveNoHeapAndNoHandle) {
    const std::u16string path = WindowsPathOf(ModuleFile(GetParam()));
    const WCHAR* module = reinterpret_cast<const WCHAR*>(path.c_str());
    // The figures' first reading and the first cycles set up lasting state
    // of the stand-in and of the host's dynamic linker (the heap grows over
    // the first five cycles, on either build, and then never again); the
    // cycles are measured after them.
    ProcessFigures::Now();
    for (int i = 0; i < 10; ++i) ASSERT_EQ(nullptr, LoadCycle(module)) << "warm-up cycle " << i;

    // Two batches. A leak grows with every cycle, by a heap block (32 bytes
    // at the least) a cycle: the second batch must change nothing at all.
    // Something the stand-in or the host's dynamic linker pays once, late,
    // does not grow (seen on a loaded two-core machine: 64 bytes of host heap
    // in the first batch): the first batch may differ by less than a byte a
    // cycle on the host heap, which no leak of a cycle fits in, and by
    // nothing else.
    constexpr int kCycles = 200;
    constexpr long long kOnceAtMost = kCycles - 1;
    const char* failed = nullptr;
    int cycle = 0;
    const ProcessFigures before = ProcessFigures::Now();
    for (; cycle < kCycles && failed == nullptr; ++cycle) failed = LoadCycle(module);
    const ProcessFigures between = ProcessFigures::Now();
    for (; cycle < 2 * kCycles && failed == nullptr; ++cycle) failed = LoadCycle(module);
    const ProcessFigures after = ProcessFigures::Now();
    ASSERT_EQ(nullptr, failed) << "in cycle " << cycle;
    EXPECT_EQ(between, after) << "over the second " << kCycles << " cycles";
    ProcessFigures settled = between;
    settled.HostHeapBytes = before.HostHeapBytes;
    EXPECT_EQ(before, settled) << "over the first " << kCycles << " cycles";
    EXPECT_LE(std::abs(between.HostHeapBytes - before.HostHeapBytes), kOnceAtMost)
        << "over the first " << kCycles << " cycles: " << before << " then " << between;
}

// The figures see what a loaded module holds: the .so lives on the host's
// heap; the DLL, with no C runtime start-up, takes nothing from the C
// runtime's heap at all. All of it goes with FreeLibrary.
TEST_P(LoadCycleTest, FiguresSeeTheLoadedModule) {
    const std::u16string path = WindowsPathOf(ModuleFile(GetParam()));
    ProcessFigures::Now();
    for (int i = 0; i < 10; ++i) ASSERT_EQ(nullptr, LoadCycle(reinterpret_cast<const WCHAR*>(path.c_str())));
    const ProcessFigures before = ProcessFigures::Now();
    HMODULE module = LoadLibraryW(reinterpret_cast<const WCHAR*>(path.c_str()));
    ASSERT_NE(nullptr, module);
    const ProcessFigures loaded = ProcessFigures::Now();
    ASSERT_TRUE(FreeLibrary(module));
    const ProcessFigures after = ProcessFigures::Now();
    if (GetParam() == ModuleBuild::Windows) {
        EXPECT_EQ(loaded.Counts.ImageHeapBlocks, before.Counts.ImageHeapBlocks);
        EXPECT_EQ(loaded.CrtBytes, before.CrtBytes);
    } else if (kHostHeapObservable) {
        EXPECT_GT(loaded.HostHeapBytes, before.HostHeapBytes);
    }
    EXPECT_EQ(before, after);
}

QV_INSTANTIATE_FOR_BOTH_MODULES(LoadCycleTest);

}  // namespace
}  // namespace qvtest
