// The stand-in's live objects, read at once: what a test, a sweep's run or
// a load cycle may take from the stand-in and must give back.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <ostream>

#include "platform/test_control.h"

namespace test_support {

struct LiveCounts {
    LONG TaskAllocations = 0;
    LONG GlobalBlocks = 0;
    LONG RegistryHandles = 0;
    LONG GdiObjects = 0;
    LONG Menus = 0;
    LONG ActCtxs = 0;
    LONG ActiveActCtxs = 0;
    LONG DataFileLoads = 0;
    LONG DropDataObjects = 0;
    LONG CriticalSections = 0;
    LONG ImageHeapBlocks = 0;  // the DLL's, from the C runtime it imports
    LONG KernelHandles = 0;

    // Reads only: nothing is allocated, so the figures can be read around
    // what they measure.
    static LiveCounts Now() {
        return {QvTestLiveTaskAllocations(),  QvTestLiveGlobalBlocks(),  QvTestOpenRegistryHandles(),
                QvTestLiveGdiObjects(),       QvTestLiveMenus(),         QvTestLiveActCtxCount(),
                QvTestActiveActCtxDepth(),    QvTestOpenDataFileLoads(), QvTestLiveDropDataObjects(),
                QvTestLiveCriticalSections(), QvTestCrtLiveBlocks(),     QvTestLiveKernelHandles()};
    }
    bool operator==(const LiveCounts&) const = default;
};

// One of the counts, by member, with its name in messages.
using LiveCount = LONG LiveCounts::*;

struct LiveCountName {
    LiveCount count;
    const char* name;
};

inline constexpr LiveCountName kLiveCountNames[] = {
    {&LiveCounts::TaskAllocations, "task allocations"},
    {&LiveCounts::GlobalBlocks, "global blocks"},
    {&LiveCounts::RegistryHandles, "registry handles"},
    {&LiveCounts::GdiObjects, "GDI objects"},
    {&LiveCounts::Menus, "menus"},
    {&LiveCounts::ActCtxs, "activation contexts"},
    {&LiveCounts::ActiveActCtxs, "active activation contexts"},
    {&LiveCounts::DataFileLoads, "data-file loads"},
    {&LiveCounts::DropDataObjects, "drop data objects"},
    {&LiveCounts::CriticalSections, "critical sections"},
    {&LiveCounts::ImageHeapBlocks, "image heap blocks"},
    {&LiveCounts::KernelHandles, "kernel handles"},
};

inline const char* NameOf(LiveCount count) {
    for (const LiveCountName& entry : kLiveCountNames)
        if (entry.count == count) return entry.name;
    return "?";
}

inline std::ostream& operator<<(std::ostream& out, const LiveCounts& c) {
    const char* separator = "{";
    for (const LiveCountName& entry : kLiveCountNames) {
        out << separator << entry.name << " " << c.*entry.count;
        separator = ", ";
    }
    return out << "}";
}

// For a fixture's end: each of the watched counts is back where it was.
inline void ExpectCountsBack(const LiveCounts& before, std::initializer_list<LiveCount> watched) {
    const LiveCounts now = LiveCounts::Now();
    for (LiveCount count : watched) EXPECT_EQ(before.*count, now.*count) << NameOf(count) << " not given back";
}

}  // namespace test_support
