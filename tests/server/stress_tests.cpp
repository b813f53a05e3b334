// Many threads ask the freshly loaded module for its class object at once
// and create and release instances. Run under ThreadSanitizer in CI.
#include <latch>
#include <thread>
#include <vector>

#include "tests/server/server_fixture.h"

namespace qvtest {
namespace {

// Eight threads start together on a freshly loaded module, and each runs 50 rounds of class
// object, instance, second interface and release. Results go into per-thread slots that the main
// thread checks after joining.
class ServerStressTest : public LoadedModuleTest {};

TEST_P(ServerStressTest, StressOneClassObjectForAllThreads) {
    constexpr int threadCount = 8;
    constexpr int rounds = 50;
    std::latch start(threadCount);
    // Slot t * rounds + round belongs to one thread, e.g. thread 3 in round 7 writes 157, so the
    // writes need no lock.
    std::vector<void*> seen(threadCount * rounds, nullptr);
    std::vector<int> failures(threadCount, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int round = 0; round < rounds; ++round) {
                IClassFactory* factory = nullptr;
                if (GetClassObject(ExtensionClassId, IID_IClassFactory, reinterpret_cast<void**>(&factory)) != S_OK) {
                    ++failures[t];
                    continue;
                }
                seen[t * rounds + round] = factory;
                IShellExtInit* init = nullptr;
                IContextMenu* menu = nullptr;
                // A failed CreateInstance stops the || before init is used; the null checks below
                // release just what was obtained.
                if (factory->CreateInstance(nullptr, IID_IShellExtInit, reinterpret_cast<void**>(&init)) != S_OK ||
                    init->QueryInterface(IID_IContextMenu, reinterpret_cast<void**>(&menu)) != S_OK)
                    ++failures[t];
                if (menu != nullptr) menu->Release();
                if (init != nullptr) init->Release();
                factory->Release();
            }
        });
    }
    for (auto& thread : threads) thread.join();

    for (int t = 0; t < threadCount; ++t) EXPECT_EQ(0, failures[t]) << "thread " << t;
    for (void* factory : seen) EXPECT_EQ(seen[0], factory);
    // Live was read before the module was loaded. The one allocation left after the releases is
    // the class object, and keeping it must not stop CanUnloadNow from answering S_OK.
    EXPECT_EQ(Live.TaskAllocations + 1, QvTestLiveTaskAllocations()) << "exactly one class object was made and kept";
    EXPECT_EQ(S_OK, CanUnloadNow());
}

QV_INSTANTIATE_FOR_BOTH_MODULES(ServerStressTest);

}  // namespace
}  // namespace qvtest
