// Shared pieces of the shell tests: a fixture that starts from the
// stand-in's defaults and checks that nothing leaked.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/test_control.h"

namespace shell_test {

inline std::u16string Text(const WCHAR* s) {
    return s != nullptr ? std::u16string(s) : std::u16string();
}

class ShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        QvTestResetShellState();
        liveGlobal_ = QvTestLiveGlobalBlocks();
        liveGdi_ = QvTestLiveGdiObjects();
        liveMenus_ = QvTestLiveMenus();
        liveDataObjects_ = QvTestLiveDropDataObjects();
    }
    void TearDown() override {
        EXPECT_EQ(liveGlobal_, QvTestLiveGlobalBlocks()) << "global blocks leaked";
        EXPECT_EQ(liveGdi_, QvTestLiveGdiObjects()) << "GDI objects leaked";
        EXPECT_EQ(liveMenus_, QvTestLiveMenus()) << "menus leaked";
        EXPECT_EQ(liveDataObjects_, QvTestLiveDropDataObjects()) << "data objects leaked";
        QvTestResetShellState();
    }

private:
    LONG liveGlobal_ = 0, liveGdi_ = 0, liveMenus_ = 0, liveDataObjects_ = 0;
};

}  // namespace shell_test
