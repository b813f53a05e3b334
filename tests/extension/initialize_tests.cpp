#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "tests/extension/extension_fixture.h"

namespace {

using qvtest::ExtensionTest;
using qvtest::MakeSelection;
using qvtest::Quoted;
using qvtest::TestExtension;

struct SelectionCase {
    const char* name;
    std::vector<std::u16string> paths;
    std::u16string expected;
    friend void PrintTo(const SelectionCase& c, std::ostream* os) { *os << c.name; }
};

class InitializeSelectionTest : public ExtensionTest, public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(InitializeSelectionTest, BuildsParameterString) {
    const SelectionCase& c = GetParam();
    TestExtension extension;
    auto selection = MakeSelection(c.paths);
    EXPECT_EQ(S_OK, extension.Initialize(nullptr, selection.get(), nullptr));
    ASSERT_TRUE(extension.HoldsParameterString());
    EXPECT_EQ(c.expected, extension.Parameters());
    EXPECT_EQ(0, QvTestDropDataOutstandingMedia(selection.get()));
}

const std::u16string Path258 = u"C:\\" + std::u16string(255, u'o');
const std::u16string Path259 = u"C:\\" + std::u16string(256, u'p');
const std::u16string Path260 = u"C:\\" + std::u16string(257, u'q');
const std::u16string Path261 = u"C:\\" + std::u16string(258, u'r');
const std::u16string LongFolder = u"\\\\?\\C:\\" + std::u16string(400, u'l') + u"\\";
const std::u16string Path300a = u"C:\\" + std::u16string(297, u'a');
const std::u16string Path300b = u"D:\\" + std::u16string(297, u'b');
const std::u16string Path1000 = u"\\\\?\\C:\\" + std::u16string(993, u'x');

INSTANTIATE_TEST_SUITE_P(
    Shapes, InitializeSelectionTest,
    ::testing::Values(
        // A path of 4 characters gives 8: space, quote, path, quote, space.
        SelectionCase{"OneShortPath", {u"C:\\a"}, u" \"C:\\a\" "},
        SelectionCase{"SeveralInOrder",
                      {u"C:\\dl\\b.txt", u"C:\\Users\\me\\My Documents", u"E:\\a\u0394\u00e9.doc"},
                      u" \"C:\\dl\\b.txt\" \"C:\\Users\\me\\My Documents\" \"E:\\a\u0394\u00e9.doc\" "},
        // Paths that do not fit 260 characters are passed whole, and later
        // items are not lost.
        SelectionCase{"PathOf259Whole", {Path259}, Quoted({Path259})},
        SelectionCase{
            "AroundMaxPathWhole", {Path258, Path259, Path260, Path261}, Quoted({Path258, Path259, Path260, Path261})},
        SelectionCase{"LongPathsWholeAndInOrder",
                      {Path300a, u"C:\\short", Path1000, Path300b},
                      Quoted({Path300a, u"C:\\short", Path1000, Path300b})},
        // A trailing backslash would escape the closing quote for the
        // standard command-line parser; doubled it reads back as one.
        SelectionCase{
            "DriveRootBackslashDoubled", {u"D:\\", u"C:\\dl\\a -x b.txt"}, u" \"D:\\\\\" \"C:\\dl\\a -x b.txt\" "},
        SelectionCase{"EveryTrailingBackslashDoubled",
                      {u"\\\\server\\share\\", u"C:\\dir\\\\", u"C:\\in\\side"},
                      u" \"\\\\server\\share\\\\\" \"C:\\dir\\\\\\\\\" \"C:\\in\\side\" "},
        SelectionCase{"LongFolderBackslashDoubled", {LongFolder, u"C:\\a"}, u" \"" + LongFolder + u"\\\" \"C:\\a\" "},
        SelectionCase{
            "ManyDriveRoots", {u"C:\\", u"D:\\", u"E:\\", u"F:\\"}, u" \"C:\\\\\" \"D:\\\\\" \"E:\\\\\" \"F:\\\\\" "},
        // A quote cannot be passed in this format: the item is left out.
        SelectionCase{
            "ItemWithQuoteSkipped", {u"C:\\a", u"C:\\b\" -delete \"C:\\c", u"C:\\d"}, u" \"C:\\a\" \"C:\\d\" "},
        SelectionCase{"QuoteAtAnyPlaceSkipped",
                      {u"\"C:\\aaaaaa", u"C\":\\aaaaaa", u"C:\"\\aaaaaa", u"C:\\\"aaaaaa", u"C:\\aaaaa\"a",
                       u"C:\\aaaaaa\"", u"C:\\aaaaaaaa\"", u"C:\\kept"},
                      u" \"C:\\kept\" "},
        // Units that differ from a quote in one bit or one byte are text.
        SelectionCase{"NearQuotesKept",
                      {u"C:\\!#\u2200\u0122\u2222\u0023x", u"C:\\\u0122"},
                      u" \"C:\\!#\u2200\u0122\u2222\u0023x\" \"C:\\\u0122\" "},
        SelectionCase{"NoItemUsable", {u"C:\\x\"y", u"\""}, u" "}),
    [](const auto& info) { return std::string(info.param.name); });

// A data object of the tests' own for media the shell's selection never
// hands out: it answers every GetData with the medium it was given.
class FixedMediumDataObject final : public qvtest::GetDataOnlyObject {
public:
    explicit FixedMediumDataObject(STGMEDIUM medium) : Medium(medium) {}
    ULONG STDMETHODCALLTYPE AddRef() override { return ++Count; }
    ULONG STDMETHODCALLTYPE Release() override { return --Count; }
    HRESULT STDMETHODCALLTYPE GetData(FORMATETC* format, STGMEDIUM* medium) override {
        Requested = *format;
        *medium = Medium;
        return S_OK;
    }

    STGMEDIUM Medium;
    FORMATETC Requested{};
    ULONG Count = 1;
};

// Stands in for the owner of a medium: counts the releases it receives.
class ReleaseCounter final : public IUnknown {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++Count; }
    ULONG STDMETHODCALLTYPE Release() override {
        ++Releases;
        return --Count;
    }
    ULONG Count = 1;
    ULONG Releases = 0;
};

class InitializeTest : public ExtensionTest {
protected:
    const std::u16string Held = u" \"C:\\held\" ";

    // An object that already holds the string of an earlier selection.
    void HoldEarlierString(TestExtension& extension) {
        auto selection = MakeSelection({u"C:\\held"});
        ASSERT_EQ(S_OK, extension.Initialize(nullptr, selection.get(), nullptr));
        ASSERT_EQ(Held, extension.Parameters());
    }
};

TEST_F(InitializeTest, AsksForDropListInGlobalMemory) {
    TestExtension extension;
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, 0);  // cannot be locked, so Initialize stops there
    STGMEDIUM medium{};
    medium.tymed = TYMED_HGLOBAL;
    medium.hGlobal = block;
    FixedMediumDataObject data(medium);
    EXPECT_EQ(E_INVALIDARG, extension.Initialize(nullptr, &data, nullptr));
    EXPECT_EQ(CF_HDROP, data.Requested.cfFormat);
    EXPECT_EQ(nullptr, data.Requested.ptd);
    EXPECT_EQ(static_cast<DWORD>(DVASPECT_CONTENT), data.Requested.dwAspect);
    EXPECT_EQ(-1, data.Requested.lindex);
    EXPECT_EQ(static_cast<DWORD>(TYMED_HGLOBAL), data.Requested.tymed);
    // The medium that could not be locked was still released.
    EXPECT_EQ(static_cast<UINT>(GMEM_INVALID_HANDLE), GlobalFlags(block));
}

TEST_F(InitializeTest, RefusalsKeepEarlierStringAndReleaseMedia) {
    TestExtension extension;
    HoldEarlierString(extension);

    EXPECT_EQ(E_INVALIDARG, extension.Initialize(nullptr, nullptr, nullptr));
    EXPECT_EQ(Held, extension.Parameters());

    auto refusing = MakeSelection({u"C:\\new"});
    QvTestSetDropDataGetDataResult(refusing.get(), DV_E_FORMATETC);
    EXPECT_EQ(E_INVALIDARG, extension.Initialize(nullptr, refusing.get(), nullptr));
    EXPECT_EQ(Held, extension.Parameters());

    auto empty = MakeSelection({});
    EXPECT_EQ(E_INVALIDARG, extension.Initialize(nullptr, empty.get(), nullptr));
    EXPECT_EQ(0, QvTestDropDataOutstandingMedia(empty.get()));
    EXPECT_EQ(Held, extension.Parameters());

    // A medium other than global memory is released, not misread as a drop list.
    ReleaseCounter owner;
    STGMEDIUM stream{};
    stream.tymed = TYMED_ISTREAM;
    stream.pUnkForRelease = &owner;
    FixedMediumDataObject streaming(stream);
    EXPECT_EQ(E_INVALIDARG, extension.Initialize(nullptr, &streaming, nullptr));
    EXPECT_EQ(1u, owner.Releases);
    EXPECT_EQ(Held, extension.Parameters());
}

TEST_F(InitializeTest, ReleasesMediumThroughItsOwner) {
    TestExtension extension;
    auto selection = MakeSelection({u"C:\\a"});
    QvTestSetDropDataReleaseThroughUnknown(selection.get(), TRUE);
    EXPECT_EQ(S_OK, extension.Initialize(nullptr, selection.get(), nullptr));
    EXPECT_EQ(0, QvTestDropDataOutstandingMedia(selection.get()));
    EXPECT_EQ(u" \"C:\\a\" ", extension.Parameters());
}

TEST_F(InitializeTest, SecondSelectionReplacesFirst) {
    TestExtension extension;
    HoldEarlierString(extension);
    const LONG liveWithOne = QvTestLiveTaskAllocations();
    auto second = MakeSelection({u"D:\\second", u"D:\\third"});
    EXPECT_EQ(S_OK, extension.Initialize(nullptr, second.get(), nullptr));
    EXPECT_EQ(u" \"D:\\second\" \"D:\\third\" ", extension.Parameters());
    EXPECT_EQ(liveWithOne, QvTestLiveTaskAllocations());
}

TEST_F(InitializeTest, DestructionReleasesHeldString) {
    const LONG before = QvTestLiveTaskAllocations();
    {
        TestExtension extension;
        HoldEarlierString(extension);
        EXPECT_EQ(before + 1, QvTestLiveTaskAllocations());
    }
    EXPECT_EQ(before, QvTestLiveTaskAllocations());
}

// Every allocation Initialize makes may fail: each answers E_OUTOFMEMORY,
// keeps the earlier string, releases the medium and leaks nothing. The
// selection needs a long path and doubled backslashes, so every allocation
// that building can make is made.
TEST_F(InitializeTest, FailedAllocationKeepsEarlierString) {
    const std::vector<std::u16string> paths = {Path1000, u"C:\\a", u"D:\\", u"E:\\"};
    ULONG allocations = 0;
    {
        TestExtension extension;
        auto selection = MakeSelection(paths);
        const ULONG before = QvTestTaskAllocationCalls();
        ASSERT_EQ(S_OK, extension.Initialize(nullptr, selection.get(), nullptr));
        allocations = QvTestTaskAllocationCalls() - before;
    }
    ASSERT_GE(allocations, 1u);
    for (ULONG failing = 1; failing <= allocations; ++failing) {
        SCOPED_TRACE(failing);
        TestExtension extension;
        HoldEarlierString(extension);
        const LONG live = QvTestLiveTaskAllocations();
        const LONG globals = QvTestLiveGlobalBlocks();
        auto selection = MakeSelection(paths);
        QvTestFailTaskAllocation(failing);
        EXPECT_EQ(E_OUTOFMEMORY, extension.Initialize(nullptr, selection.get(), nullptr));
        QvTestFailTaskAllocation(0);
        EXPECT_EQ(Held, extension.Parameters());
        EXPECT_EQ(0, QvTestDropDataOutstandingMedia(selection.get()));
        EXPECT_EQ(live, QvTestLiveTaskAllocations());
        EXPECT_EQ(globals, QvTestLiveGlobalBlocks());
    }
    // With no failure the same selection builds its whole string.
    TestExtension extension;
    auto selection = MakeSelection(paths);
    EXPECT_EQ(S_OK, extension.Initialize(nullptr, selection.get(), nullptr));
    EXPECT_EQ(u" \"" + Path1000 + u"\" \"C:\\a\" \"D:\\\\\" \"E:\\\\\" ", extension.Parameters());
}

}  // namespace
