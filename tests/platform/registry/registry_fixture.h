// A fixture that starts each test from the clean default registry, elevated
// and without pending faults, and checks that no registry handle leaks.
#pragma once

#include <gtest/gtest.h>

#include "registry_support.h"

namespace registry_test {

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        QvTestResetRegistry();
        QvTestSetElevated(TRUE);
        handles_ = QvTestOpenRegistryHandles();
    }
    void TearDown() override {
        QvTestFailRegistryCall(0, nullptr, ERROR_SUCCESS);
        QvTestSetElevated(TRUE);
        EXPECT_EQ(QvTestOpenRegistryHandles(), handles_) << "registry handles leaked";
    }

private:
    LONG handles_ = 0;
};

}  // namespace registry_test
