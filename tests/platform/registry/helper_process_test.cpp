// The helper's pipes: a child that writes much to its standard error,
// before or between the lines a test reads, is read whole and never stalls
// on a full pipe.
#include "helper_process.h"

namespace {

using namespace registry_test;
using HelperProcess = RootTest;

TEST_F(HelperProcess, AChildThatFillsItsErrorPipeFirstIsReadWhole) {
    constexpr size_t kNoise = 1 << 20;  // well over a pipe's 64 KiB
    const std::string noise = std::to_string(kNoise);
    // The alarm ends a stalled child, so that a stall fails the test.
    Helper helper(root_, {"noise", noise, "ready", "wait", "noise", noise}, {"QV_HELPER_SECONDS=30"});
    EXPECT_EQ(helper.ReadLine(), "noise " + noise);
    EXPECT_EQ(helper.ReadLine(), "ready");
    helper.Continue();
    EXPECT_EQ(helper.Wait(), 0);
    EXPECT_EQ(helper.output(), "noise " + noise + "\n");
    EXPECT_EQ(helper.errors(), std::string(2 * kNoise, '.'));
}

}  // namespace
