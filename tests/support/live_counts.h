// The stand-in's live objects, read at once: what a test, a sweep's run or
// a load cycle may take from the stand-in and must give back.
#pragma once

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
        return {QvTestLiveTaskAllocations(), QvTestLiveGlobalBlocks(), QvTestOpenRegistryHandles(),
                QvTestLiveGdiObjects(),      QvTestLiveMenus(),       QvTestLiveActCtxCount(),
                QvTestActiveActCtxDepth(),   QvTestOpenDataFileLoads(), QvTestLiveDropDataObjects(),
                QvTestLiveCriticalSections(), QvTestCrtLiveBlocks(),   QvTestLiveKernelHandles()};
    }
    bool operator==(const LiveCounts&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const LiveCounts& c) {
    return out << "{task " << c.TaskAllocations << ", global " << c.GlobalBlocks << ", registry "
               << c.RegistryHandles << ", gdi " << c.GdiObjects << ", menus " << c.Menus << ", actctx "
               << c.ActCtxs << " (active " << c.ActiveActCtxs << "), data files " << c.DataFileLoads
               << ", data objects " << c.DropDataObjects << ", sections " << c.CriticalSections << ", image heap "
               << c.ImageHeapBlocks << ", kernel handles " << c.KernelHandles << "}";
}

}  // namespace test_support
