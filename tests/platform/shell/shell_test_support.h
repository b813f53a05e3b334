// Shared pieces of the shell tests: a fixture that starts from the
// stand-in's defaults and checks that nothing leaked.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/test_control.h"
#include "tests/support/live_counts.h"

namespace shell_test {

inline std::u16string Text(const WCHAR* s) {
    return s != nullptr ? std::u16string(s) : std::u16string();
}

class ShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        QvTestResetShellState();
        live_ = test_support::LiveCounts::Now();
    }
    void TearDown() override {
        using test_support::LiveCounts;
        test_support::ExpectCountsBack(live_, {&LiveCounts::GlobalBlocks, &LiveCounts::GdiObjects, &LiveCounts::Menus,
                                               &LiveCounts::DropDataObjects});
        QvTestResetShellState();
    }

private:
    test_support::LiveCounts live_;
};

}  // namespace shell_test
