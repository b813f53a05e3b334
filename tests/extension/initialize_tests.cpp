#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "tests/extension/extension_fixture.h"
#include "tests/support/utf16.h"

namespace {

using qvtest::ExtensionTest;
using qvtest::FixedMediumDataObject;
using qvtest::GlobalMedium;
using qvtest::MakeSelection;
using qvtest::Quoted;
using qvtest::ReleaseCounter;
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
        // A scanner reading its command line narrow gets it in the ANSI
        // code page (1252 here) with best fit, where U+FF02 becomes a quote
        // and U+FF3C a backslash: such a path is left out where either would
        // end or escape its quotes.
        SelectionCase{"BestFitQuoteLeftOut",
                      {u"C:\\a", u"C:\\x\uFF02 --evil \uFF02y.txt", u"C:\\\uFF02", u"C:\\b"},
                      u" \"C:\\a\" \"C:\\b\" "},
        SelectionCase{"BestFitBackslashBeforeTheCloseLeftOut",
                      {u"C:\\dir\uFF3C", u"C:\\dir\uFF3C\\", u"C:\\dir\uFF3C\\\\", u"C:\\\uFF3Cdir\\", u"C:\\a\uFF3Cb"},
                      u" \"C:\\\uFF3Cdir\\\\\" \"C:\\a\uFF3Cb\" "},
        SelectionCase{"BestFitPastTheFirstCharacters",
                      {u"C:\\" + std::u16string(200, u'\u00e9') + u"\uFF02" + std::u16string(100, u'\u00e9'),
                       u"C:\\" + std::u16string(300, u'\u00e9') + u"\uFF3C", u"C:\\" + std::u16string(300, u'\u00e9') + u"\\"},
                      u" \"C:\\" + std::u16string(300, u'\u00e9') + u"\\\\\" "},
        // Look-alikes that fit to something harmless are passed.
        SelectionCase{"HarmlessLookAlikesKept",
                      {u"C:\\it\uFF07s \u201Cmine\u201D\uFF0Fx"},
                      u" \"C:\\it\uFF07s \u201Cmine\u201D\uFF0Fx\" "}),
    [](const auto& info) { return std::string(info.param.name); });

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
    FixedMediumDataObject data(GlobalMedium(block));
    EXPECT_EQ(E_INVALIDARG, extension.Initialize(nullptr, &data, nullptr));
    EXPECT_EQ(CF_HDROP, data.Requested.cfFormat);
    EXPECT_EQ(nullptr, data.Requested.ptd);
    EXPECT_EQ(static_cast<DWORD>(DVASPECT_CONTENT), data.Requested.dwAspect);
    EXPECT_EQ(-1, data.Requested.lindex);
    EXPECT_EQ(static_cast<DWORD>(TYMED_HGLOBAL), data.Requested.tymed);
    // The medium that could not be locked was still released.
    EXPECT_EQ(static_cast<UINT>(GMEM_INVALID_HANDLE), GlobalFlags(block));
}

// A refused selection leaves no string, not even an earlier one: the
// command must never start on paths chosen before.
TEST_F(InitializeTest, RefusalsReleaseEarlierStringAndMedia) {
    TestExtension extension;
    const LONG live = QvTestLiveTaskAllocations();
    HoldEarlierString(extension);
    EXPECT_EQ(E_INVALIDARG, extension.Initialize(nullptr, nullptr, nullptr));
    EXPECT_EQ(u"", extension.Parameters());
    EXPECT_EQ(live, QvTestLiveTaskAllocations()) << "the earlier string given back";

    HoldEarlierString(extension);
    auto refusing = MakeSelection({u"C:\\new"});
    QvTestSetDropDataGetDataResult(refusing.get(), DV_E_FORMATETC);
    EXPECT_EQ(E_INVALIDARG, extension.Initialize(nullptr, refusing.get(), nullptr));
    EXPECT_EQ(u"", extension.Parameters());

    HoldEarlierString(extension);
    auto empty = MakeSelection({});
    EXPECT_EQ(E_INVALIDARG, extension.Initialize(nullptr, empty.get(), nullptr));
    EXPECT_EQ(0, QvTestDropDataOutstandingMedia(empty.get()));
    EXPECT_EQ(u"", extension.Parameters());

    // A medium other than global memory is released, not misread as a drop list.
    ReleaseCounter owner;
    STGMEDIUM stream{};
    stream.tymed = TYMED_ISTREAM;
    stream.pUnkForRelease = &owner;
    FixedMediumDataObject streaming(stream);
    HoldEarlierString(extension);
    EXPECT_EQ(E_INVALIDARG, extension.Initialize(nullptr, &streaming, nullptr));
    EXPECT_EQ(1u, owner.Releases);
    EXPECT_EQ(u"", extension.Parameters());
}

// A selection the scanner could do nothing with is refused like an empty
// one, so the entry is not offered and no elevation prompt appears.
TEST_F(InitializeTest, SelectionWithNothingToPassIsRefused) {
    TestExtension extension;
    const std::vector<std::u16string> unusable[] = {
        {u"C:\\x\"y", u"\""},
        {u"\"C:\\a\""},
    };
    for (const auto& paths : unusable) {
        HoldEarlierString(extension);
        auto selection = MakeSelection(paths);
        EXPECT_EQ(E_INVALIDARG, extension.Initialize(nullptr, selection.get(), nullptr));
        EXPECT_EQ(0, QvTestDropDataOutstandingMedia(selection.get()));
        EXPECT_EQ(u"", extension.Parameters());
    }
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
// leaves no string (the earlier one released), releases the medium and
// leaks nothing. The
// selection needs a long path and doubled backslashes, so every allocation
// that building can make is made.
TEST_F(InitializeTest, FailedAllocationLeavesNoString) {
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
        const LONG live = QvTestLiveTaskAllocations();
        HoldEarlierString(extension);
        const LONG globals = QvTestLiveGlobalBlocks();
        auto selection = MakeSelection(paths);
        QvTestFailTaskAllocation(failing);
        EXPECT_EQ(E_OUTOFMEMORY, extension.Initialize(nullptr, selection.get(), nullptr));
        QvTestFailTaskAllocation(0);
        EXPECT_EQ(u"", extension.Parameters());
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

// ---- The drop list as a provider may lay it out ------------------------------

// UTF-16LE bytes of paths as a wide list: each NUL-terminated, then one
// more NUL.
std::string WideList(const std::vector<std::u16string>& paths) {
    std::string bytes;
    for (const auto& path : paths) {
        bytes += test_support::Utf16Bytes(path);
        bytes.append(2, '\0');
    }
    bytes.append(2, '\0');
    return bytes;
}

std::string AnsiList(const std::vector<std::string>& paths) {
    std::string bytes;
    for (const auto& path : paths) {
        bytes += path;
        bytes.push_back('\0');
    }
    bytes.push_back('\0');
    return bytes;
}

struct RawList {
    DWORD pFiles;
    BOOL wide;
    std::string bytes;  // what stands at pFiles
    SIZE_T size;        // of the block; 0: just what the list needs
};

// A moveable block laid out by hand, the room after the list filled with a
// byte that is no terminator.
HGLOBAL RawDropBlock(const RawList& raw) {
    const SIZE_T size = raw.size != 0 ? raw.size : raw.pFiles + raw.bytes.size();
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size);
    auto* data = static_cast<BYTE*>(GlobalLock(block));
    std::memset(data, 'A', size);
    DROPFILES header{};
    header.pFiles = raw.pFiles;
    header.fWide = raw.wide;
    std::memcpy(data, &header, std::min<SIZE_T>(sizeof(header), size));
    if (raw.pFiles < size) {
        std::memcpy(data + raw.pFiles, raw.bytes.data(), std::min<SIZE_T>(raw.bytes.size(), size - raw.pFiles));
    }
    GlobalUnlock(block);
    return block;
}

// Initialize over a hand-made block, handed over to be released as the
// shell's are.
HRESULT InitializeWith(TestExtension& extension, const RawList& raw) {
    FixedMediumDataObject data(GlobalMedium(RawDropBlock(raw)));
    return extension.Initialize(nullptr, &data, nullptr);
}

struct RawListCase {
    const char* name;
    RawList list;
    std::u16string expected;  // empty: refused with E_INVALIDARG
    friend void PrintTo(const RawListCase& c, std::ostream* os) { *os << c.name; }
};

class RawListTest : public InitializeTest, public ::testing::WithParamInterface<RawListCase> {};

// Whatever the layout, the string is the one the paths give; a list that
// does not end inside its block is refused, and no string stays held.
TEST_P(RawListTest, ReadsInsideTheBlockOnly) {
    const RawListCase& c = GetParam();
    TestExtension extension;
    HoldEarlierString(extension);
    const LONG lockedReleases = QvTestLockedGlobalReleases();
    if (c.expected.empty()) {
        EXPECT_EQ(E_INVALIDARG, InitializeWith(extension, c.list));
        EXPECT_EQ(u"", extension.Parameters());
    } else {
        EXPECT_EQ(S_OK, InitializeWith(extension, c.list));
        EXPECT_EQ(c.expected, extension.Parameters());
    }
    EXPECT_EQ(lockedReleases, QvTestLockedGlobalReleases());
}

const std::vector<std::u16string> TwoPaths = {u"C:\\a", u"D:\\bb\\"};
const std::u16string TwoQuoted = u" \"C:\\a\" \"D:\\bb\\\\\" ";
const std::string AnsiLong = "C:\\" + std::string(400, 'n');
const std::string Wide2 = WideList(TwoPaths);
const std::string Ansi2 = AnsiList({"C:\\caf\xe9", "D:\\x"});

INSTANTIATE_TEST_SUITE_P(
    Layouts, RawListTest,
    ::testing::Values(
        RawListCase{"WideAfterHeader", {sizeof(DROPFILES), TRUE, Wide2, 0}, TwoQuoted},
        RawListCase{"WideAtOddOffset", {21, TRUE, Wide2, 0}, TwoQuoted},
        RawListCase{"WideAfterAGap", {32, TRUE, Wide2, 0}, TwoQuoted},
        RawListCase{"BlockLargerThanList", {sizeof(DROPFILES), TRUE, Wide2, 300}, TwoQuoted},
        // CP_ACP (1252 here) as DragQueryFileW converts an ANSI list.
        RawListCase{"Ansi", {sizeof(DROPFILES), FALSE, Ansi2, 0}, u" \"C:\\caf\u00e9\" \"D:\\x\" "},
        RawListCase{"AnsiLongPath",
                    {23, FALSE, AnsiList({AnsiLong, "C:\\b"}), 0},
                    u" \"" + std::u16string(AnsiLong.begin(), AnsiLong.end()) + u"\" \"C:\\b\" "},
        RawListCase{"NoFinalTerminator", {sizeof(DROPFILES), TRUE, Wide2.substr(0, Wide2.size() - 2), 0}, u""},
        RawListCase{"HalfAFinalTerminator", {sizeof(DROPFILES), TRUE, Wide2.substr(0, Wide2.size() - 1), 0}, u""},
        RawListCase{"PathRunsToTheEnd", {sizeof(DROPFILES), TRUE, Wide2.substr(0, 6), 0}, u""},
        RawListCase{"OddOffsetNoFinalTerminator", {21, TRUE, Wide2.substr(0, Wide2.size() - 2), 0}, u""},
        RawListCase{"AnsiNoFinalTerminator", {sizeof(DROPFILES), FALSE, Ansi2.substr(0, Ansi2.size() - 1), 0}, u""},
        RawListCase{"OffsetPastTheBlock", {200, TRUE, Wide2, 64}, u""},
        RawListCase{"OffsetInsideTheHeader", {8, TRUE, Wide2, 0}, u""},
        RawListCase{"BlockSmallerThanHeader", {sizeof(DROPFILES), TRUE, "", 12}, u""},
        RawListCase{"EmptyList", {sizeof(DROPFILES), TRUE, std::string(2, '\0'), 0}, u""},
        RawListCase{"NothingAtAll", {sizeof(DROPFILES), TRUE, "", 0}, u""}),
    [](const auto& info) { return std::string(info.param.name); });

// An ANSI path too long for the reader's own buffer is converted into one
// allocated for it; each allocation may fail, and is answered as such.
TEST_F(InitializeTest, FailedAllocationOfAnAnsiListLeavesNoString) {
    const RawList list{sizeof(DROPFILES), FALSE, AnsiList({AnsiLong, "C:\\b", AnsiLong + "x"}), 0};
    ULONG allocations = 0;
    {
        TestExtension extension;
        const ULONG before = QvTestTaskAllocationCalls();
        ASSERT_EQ(S_OK, InitializeWith(extension, list));
        allocations = QvTestTaskAllocationCalls() - before;
    }
    ASSERT_GE(allocations, 2u) << "the string and the conversion buffer";
    for (ULONG failing = 1; failing <= allocations; ++failing) {
        SCOPED_TRACE(failing);
        TestExtension extension;
        const LONG live = QvTestLiveTaskAllocations();
        HoldEarlierString(extension);
        QvTestFailTaskAllocation(failing);
        EXPECT_EQ(E_OUTOFMEMORY, InitializeWith(extension, list));
        QvTestFailTaskAllocation(0);
        EXPECT_EQ(u"", extension.Parameters());
        EXPECT_EQ(live, QvTestLiveTaskAllocations());
    }
}

// The drop list is unlocked before its medium is released, on every road:
// Windows frees a locked block all the same.
TEST_F(InitializeTest, UnlocksDropListBeforeReleasingIt) {
    const LONG before = QvTestLockedGlobalReleases();
    TestExtension extension;
    for (const auto& paths : std::vector<std::vector<std::u16string>>{{u"C:\\a"}, {}, {u"\""}}) {
        auto selection = MakeSelection(paths);
        extension.Initialize(nullptr, selection.get(), nullptr);
        EXPECT_EQ(0, QvTestDropDataOutstandingMedia(selection.get()));
    }
    auto kept = MakeSelection({u"C:\\b"});
    QvTestSetDropDataReleaseThroughUnknown(kept.get(), TRUE);
    EXPECT_EQ(S_OK, extension.Initialize(nullptr, kept.get(), nullptr));
    auto failing = MakeSelection({u"C:\\c"});
    QvTestFailTaskAllocation(1);
    EXPECT_EQ(E_OUTOFMEMORY, extension.Initialize(nullptr, failing.get(), nullptr));
    QvTestFailTaskAllocation(0);
    EXPECT_EQ(before, QvTestLockedGlobalReleases());
}

// The scanner's command line, "ScannerPath" and the string, may have 32,767
// characters with its terminator; a selection past that is refused like an
// empty one, so the entry is not offered for a click that would fail.
TEST_F(InitializeTest, SelectionPastTheLongestCommandLineIsRefused) {
    TestExtension extension;
    HoldEarlierString(extension);
    const size_t longest = 32767 - 1 - (extension.Scanner().size() + 3);
    // 161 paths of 200 characters, then one that brings the string to `fill`.
    auto selectionOf = [](size_t length) {
        std::vector<std::u16string> paths;
        for (int i = 0; i < 161; ++i) paths.push_back(u"C:\\" + std::u16string(197, static_cast<char16_t>(u'a' + i % 26)));
        paths.push_back(u"D:\\" + std::u16string(length - 1 - 161 * 203 - 3 - 3, u'z'));
        return paths;
    };
    const auto fits = selectionOf(longest);
    auto selection = MakeSelection(fits);
    ASSERT_EQ(S_OK, extension.Initialize(nullptr, selection.get(), nullptr));
    EXPECT_EQ(Quoted(fits), extension.Parameters());
    EXPECT_EQ(longest, extension.Parameters().size());
    const std::u16string longestString = extension.Parameters();

    std::vector<std::u16string> withQuoted = fits;  // a path left out takes no room
    withQuoted.push_back(u"C:\\left \" out");
    std::vector<std::u16string> withBackslash = fits;  // the doubled backslash passes it
    withBackslash.back() = withBackslash.back().substr(0, withBackslash.back().size() - 1) + u"\\";
    std::vector<std::u16string> many(100000, u"C:\\a");
    struct {
        const char* name;
        std::vector<std::u16string> paths;
        HRESULT expected;
    } const cases[] = {
        {"one character more", selectionOf(longest + 1), E_INVALIDARG},
        {"a quoted path besides", withQuoted, S_OK},
        {"a trailing backslash doubled", withBackslash, E_INVALIDARG},
        {"100,000 short paths", many, E_INVALIDARG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto other = MakeSelection(c.paths);
        EXPECT_EQ(c.expected, extension.Initialize(nullptr, other.get(), nullptr));
        EXPECT_EQ(c.expected == S_OK ? longestString : u"", extension.Parameters());
        EXPECT_EQ(0, QvTestDropDataOutstandingMedia(other.get()));
    }
}

// The look-alikes differ with the system's ANSI code page, and so does what
// is left out. A path of ASCII alone is never converted: with a code page
// the conversion cannot serve it still passes, while a path that would need
// the conversion is left out, as nothing shows it safe.
TEST_F(InitializeTest, WhatIsLeftOutFollowsTheAnsiCodePage) {
    struct {
        UINT codePage;
        std::vector<std::u16string> paths;
        std::u16string expected;
    } const cases[] = {
        {932,
         {u"C:\\a\u00A5", u"C:\\\u8868", u"C:\\\u8868.txt", u"C:\\x\uFF02y", u"C:\\\u65E5\\"},
         u" \"C:\\\u8868.txt\" \"C:\\x\uFF02y\" \"C:\\\u65E5\\\\\" "},
        {949, {u"C:\\won\u20A9", u"C:\\\uD55C"}, u" \"C:\\\uD55C\" "},
        {CP_UTF8, {u"C:\\x\uFF02y", u"C:\\dir\uFF3C"}, u" \"C:\\x\uFF02y\" \"C:\\dir\uFF3C\" "},
        {850, {u"C:\\ascii\\", u"C:\\caf\u00e9"}, u" \"C:\\ascii\\\\\" "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codePage);
        QvTestSetAnsiCodePage(c.codePage);
        TestExtension extension;
        auto selection = MakeSelection(c.paths);
        EXPECT_EQ(S_OK, extension.Initialize(nullptr, selection.get(), nullptr));
        EXPECT_EQ(c.expected, extension.Parameters());
    }
    QvTestSetAnsiCodePage(0);
}

}  // namespace
