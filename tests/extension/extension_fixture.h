// Shared pieces of the context-menu command's tests: a minimal COM wrapper
// around CScanMenuExt and a fixture that starts every test from the
// stand-in's defaults.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/test_control.h"
#include "tests/extension/test_objects.h"
#include "tests/support/live_counts.h"

namespace qvtest {

struct DataObjectDeleter {
    void operator()(IDataObject* object) const { object->Release(); }
};
using DataObjectPtr = std::unique_ptr<IDataObject, DataObjectDeleter>;

inline DataObjectPtr MakeSelection(const std::vector<std::u16string>& paths) {
    std::vector<const WCHAR*> pointers;
    for (const auto& path : paths) pointers.push_back(path.c_str());
    IDataObject* object = nullptr;
    EXPECT_EQ(S_OK, QvTestCreateDropDataObject(pointers.data(), static_cast<UINT>(pointers.size()), &object));
    return DataObjectPtr(object);
}

// The parameter string's format for a list of paths: one space, then each
// path in double quotes followed by one space.
inline std::u16string Quoted(const std::vector<std::u16string>& paths) {
    std::u16string text = u" ";
    for (const auto& path : paths) text += u"\"" + path + u"\" ";
    return text;
}

class ExtensionTest : public ::testing::Test {
protected:
    // The test's thread plays one of Explorer's, a single-threaded apartment.
    void SetUp() override {
        QvTestResetKernelState();
        QvTestResetShellState();
        ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
        Live = test_support::LiveCounts::Now();
    }
    // Whatever a test made and released is back to where it was.
    void TearDown() override {
        using test_support::LiveCounts;
        test_support::ExpectCountsBack(Live, {&LiveCounts::GdiObjects, &LiveCounts::TaskAllocations,
                                              &LiveCounts::GlobalBlocks, &LiveCounts::DropDataObjects});
        CoUninitialize();
        QvTestResetKernelState();
        QvTestResetShellState();
    }

    test_support::LiveCounts Live;
};

}  // namespace qvtest
