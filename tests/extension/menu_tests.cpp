#include <cstring>
#include <ostream>
#include <string>

#include "server/module_instance.h"
#include "tests/extension/extension_fixture.h"

namespace {

using qvtest::ExtensionTest;
using qvtest::TestExtension;

// A popup menu that already holds some other handlers' entries.
class MenuTest : public ExtensionTest {
protected:
    void SetUp() override {
        ExtensionTest::SetUp();
        Menu = CreatePopupMenu();
        ASSERT_NE(nullptr, Menu);
        // Identifier 10 + i at position i lets a test tell which item moved: the one first at
        // position 3 has identifier 13.
        for (UINT i = 0; i < 5; ++i) {
            ASSERT_TRUE(InsertMenuW(Menu, i, MF_BYPOSITION | MF_STRING, 10 + i, W("other")));
        }
    }
    void TearDown() override {
        DestroyMenu(Menu);
        ExtensionTest::TearDown();
    }

    std::u16string TextAt(UINT position) {
        // The buffer starts zeroed, so a failed read gives an empty string rather than leftover
        // stack contents.
        WCHAR text[64] = {};
        GetMenuStringW(Menu, position, text, 64, MF_BYPOSITION);
        return text;
    }

    HMENU Menu = nullptr;
};

TEST_F(MenuTest, InsertsEntryAtPositionWithFirstIdentifierAndBitmap) {
    TestExtension extension;
    ASSERT_TRUE(extension.MenuBitmap);
    // By the shell's convention a successful return carries the highest command offset used plus
    // one. The entry uses offset 0, so 1 is returned, whatever the first identifier is.
    EXPECT_EQ(1, extension.QueryContextMenu(Menu, 3, 100, 200, CMF_NORMAL));
    ASSERT_EQ(6, GetMenuItemCount(Menu));
    EXPECT_EQ(100u, GetMenuItemID(Menu, 3));
    EXPECT_EQ(u"Scan With Quvaro", TextAt(3));
    EXPECT_EQ(13u, GetMenuItemID(Menu, 4));  // the entry went before the item that stood there
    HBITMAP unchecked = nullptr, checked = nullptr;
    ASSERT_TRUE(QvTestGetMenuItemBitmaps(Menu, 3, &unchecked, &checked));
    EXPECT_EQ(extension.MenuBitmap.get(), unchecked);
    // The image is set for the unchecked state and none for the checked one.
    EXPECT_EQ(nullptr, checked);
}

// An appended entry has its image too: there is no item at the position asked for.
TEST_F(MenuTest, PositionPastEndAppendsWithBitmap) {
    // The menu has 5 items, so these positions lie past its end and the entry lands at index 5.
    // Setting the image by the requested position would miss it there. 0xFFFFFFFF is also -1 when
    // taken as signed.
    for (UINT position : {6u, 100u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(position);
        HMENU menu = CreatePopupMenu();
        for (UINT i = 0; i < 5; ++i) {
            ASSERT_TRUE(InsertMenuW(menu, i, MF_BYPOSITION | MF_STRING, 10 + i, W("other")));
        }
        TestExtension extension;
        ASSERT_TRUE(extension.MenuBitmap);
        EXPECT_EQ(1, extension.QueryContextMenu(menu, position, 7, 7, CMF_NORMAL));
        ASSERT_EQ(6, GetMenuItemCount(menu));
        EXPECT_EQ(7u, GetMenuItemID(menu, 5));
        HBITMAP unchecked = nullptr, checked = nullptr;
        ASSERT_TRUE(QvTestGetMenuItemBitmaps(menu, 5, &unchecked, &checked));
        EXPECT_EQ(extension.MenuBitmap.get(), unchecked);
        EXPECT_EQ(nullptr, checked);
        // The items that were there before must stay without an image, which catches a bitmap
        // attached to a neighbour.
        for (UINT other = 0; other < 5; ++other) {
            ASSERT_TRUE(QvTestGetMenuItemBitmaps(menu, other, &unchecked, &checked));
            EXPECT_EQ(nullptr, unchecked) << "item " << other;
        }
        DestroyMenu(menu);
    }
}

// Without bitmap 201 the object is still made and its entry has no image.
TEST_F(MenuTest, MissingBitmapLeavesEntryWithoutImage) {
    const HINSTANCE module = ModuleInstance->ModuleHandle;
    ModuleInstance->ModuleHandle = nullptr;  // a module with no bitmap of that number
    TestExtension extension;
    ModuleInstance->ModuleHandle = module;
    EXPECT_FALSE(extension.MenuBitmap);
    EXPECT_EQ(Live.GdiObjects, QvTestLiveGdiObjects());
    EXPECT_EQ(1, extension.QueryContextMenu(Menu, 1, 100, 200, CMF_NORMAL));
    EXPECT_EQ(100u, GetMenuItemID(Menu, 1));
    HBITMAP unchecked = reinterpret_cast<HBITMAP>(1), checked = reinterpret_cast<HBITMAP>(1);
    ASSERT_TRUE(QvTestGetMenuItemBitmaps(Menu, 1, &unchecked, &checked));
    EXPECT_EQ(nullptr, unchecked);
    EXPECT_EQ(nullptr, checked);
}

// The entry's image is bitmap 201: 13 by 13 pixels, 32 bits each.
TEST_F(MenuTest, MenuBitmapIsTheModulesBitmap) {
    TestExtension extension;
    BITMAP info{};
    ASSERT_EQ(static_cast<int>(sizeof(info)), GetObjectW(extension.MenuBitmap.get(), sizeof(info), &info));
    EXPECT_EQ(13, info.bmWidth);
    EXPECT_EQ(13, info.bmHeight);
    EXPECT_EQ(32, info.bmBitsPixel);
    // The extension holds exactly one GDI object more than the baseline, so nothing else used
    // while loading the bitmap stays behind.
    EXPECT_EQ(Live.GdiObjects + 1, QvTestLiveGdiObjects());
}

// The expected value serves twice: as the returned HRESULT, 1 for an added entry and 0 for none,
// and as the number of items in a menu that started empty.
struct FlagsCase {
    UINT flags;
    UINT first, last;
    HRESULT expected;
};

// Only CMF_DEFAULTONLY and an empty identifier range keep the entry out.
TEST_F(MenuTest, FlagsAndIdentifierRange) {
    // The range includes both ends, so 100..100 offers one identifier and 101..100 offers none.
    // The case with every flag set contains CMF_DEFAULTONLY, which wins over whatever else is set
    // with it.
    const FlagsCase cases[] = {
        {CMF_NORMAL, 100, 200, 1},
        {CMF_EXPLORE | CMF_CANRENAME | CMF_EXTENDEDVERBS, 100, 200, 1},
        {CMF_RESERVED | CMF_NODEFAULT, 100, 200, 1},
        {CMF_DEFAULTONLY, 100, 200, 0},
        {CMF_DEFAULTONLY | CMF_EXPLORE, 100, 200, 0},
        {0xFFFFFFFF, 100, 200, 0},
        {CMF_NORMAL, 100, 100, 1},  // one identifier offered is enough
        {CMF_NORMAL, 101, 100, 0},  // none offered
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "flags " << std::hex << c.flags << " range " << std::dec << c.first << ".." << c.last);
        // A new menu per case keeps the item count down to what this one call added.
        HMENU menu = CreatePopupMenu();
        TestExtension extension;
        EXPECT_EQ(c.expected, extension.QueryContextMenu(menu, 0, c.first, c.last, c.flags));
        EXPECT_EQ(c.expected == 1 ? 1 : 0, GetMenuItemCount(menu));
        if (c.expected == 1) {
            EXPECT_EQ(c.first, GetMenuItemID(menu, 0));
        }
        DestroyMenu(menu);
    }
}

// The extension does not remember that it has already added its entry. The second call at position
// 0 pushes the first entry to position 1, and each keeps the identifier from its own call.
TEST_F(MenuTest, EveryCallAddsAnotherEntry) {
    TestExtension extension;
    EXPECT_EQ(1, extension.QueryContextMenu(Menu, 0, 100, 200, CMF_NORMAL));
    EXPECT_EQ(1, extension.QueryContextMenu(Menu, 0, 300, 400, CMF_NORMAL));
    EXPECT_EQ(7, GetMenuItemCount(Menu));
    EXPECT_EQ(300u, GetMenuItemID(Menu, 0));
    EXPECT_EQ(100u, GetMenuItemID(Menu, 1));
}

// ---- GetCommandString ------------------------------------------------------

constexpr char Mark = '#';

struct CommandStringCase {
    const char* name;
    UINT type;
    UINT_PTR command;
    UINT bufferSize;  // cchMax, in the request's units
    HRESULT expected;
    bool wide;         // the expected text is UTF-16
    const char* text;  // what the buffer holds afterwards (ASCII); nullptr: untouched
    friend void PrintTo(const CommandStringCase& c, std::ostream* os) { *os << c.name; }
};

// The parameter interface is added to ExtensionTest directly, since these requests need no menu.
class CommandStringTest : public ExtensionTest, public ::testing::WithParamInterface<CommandStringCase> {};

TEST_P(CommandStringTest, AnswersRequest) {
    const CommandStringCase& c = GetParam();
    TestExtension extension;
    // The same bytes are read as WCHAR for wide answers, so the array needs that alignment.
    alignas(WCHAR) char buffer[256];
    std::memset(buffer, Mark, sizeof(buffer));
    EXPECT_EQ(c.expected, extension.GetCommandString(c.command, c.type, nullptr, buffer, c.bufferSize));
    // Stays 0 when no text is expected, and the loop below then demands that the whole buffer is
    // untouched. For the wide text Quv it becomes (3 + 1) * 2 = 8, and bytes 8 to 255 must still
    // hold the marker.
    size_t written = 0;  // bytes the answer may occupy, terminator included
    if (c.text != nullptr) {
        const std::string text = c.text;
        if (c.wide) {
            const auto* units = reinterpret_cast<const WCHAR*>(buffer);
            EXPECT_EQ(std::u16string(text.begin(), text.end()), std::u16string(units));
            written = (text.size() + 1) * sizeof(WCHAR);
        } else {
            EXPECT_EQ(text, std::string(buffer));
            written = text.size() + 1;
        }
    }
    for (size_t i = written; i < sizeof(buffer); ++i) {
        ASSERT_EQ(Mark, buffer[i]) << "byte " << i << " written";
    }
}

const UINT_PTR HighCommand = static_cast<UINT_PTR>(1) << 32;  // offset 0 in the low 32 bits only

// The size counts characters with the terminator: the help text has 24, so 25 holds it whole,
// while 10 wide units leave Scan file and 5 bytes leave Scan. A bound of 0xFFFFFFFF is far larger
// than the real buffer and shows that nothing is padded up to it. The validate requests differ:
// the wide one answers the verb text and refuses other offsets, the ANSI one succeeds for any
// offset tried here and writes nothing.
INSTANTIATE_TEST_SUITE_P(
    Requests, CommandStringTest,
    ::testing::Values(
        CommandStringCase{"HelpTextW", GCS_HELPTEXTW, 0, 64, S_OK, true, "Scan file(s) with Quvaro"},
        CommandStringCase{"HelpTextWAs7", GCS_HELPTEXTW | 2, 0, 64, S_OK, true, "Scan file(s) with Quvaro"},
        CommandStringCase{"HelpTextWCut", GCS_HELPTEXTW, 0, 10, S_OK, true, "Scan file"},
        // Without room for a terminator no text can be answered.
        CommandStringCase{"HelpTextWNoRoom", GCS_HELPTEXTW, 0, 0, E_INVALIDARG, false, nullptr},
        CommandStringCase{"HelpTextANoRoom", GCS_HELPTEXTA, 0, 0, E_INVALIDARG, false, nullptr},
        CommandStringCase{"VerbWNoRoom", GCS_VERBW, 0, 0, E_INVALIDARG, false, nullptr},
        CommandStringCase{"VerbANoRoom", GCS_VERBA, 0, 0, E_INVALIDARG, false, nullptr},
        CommandStringCase{"ValidateWNoRoom", GCS_VALIDATEW, 0, 0, S_OK, false, nullptr},
        CommandStringCase{"ValidateANoRoom", GCS_VALIDATEA, 0, 0, S_OK, false, nullptr},
        // The entry has no icon; the verb must not be taken for its location.
        CommandStringCase{"VerbIconW", GCS_VERBICONW, 0, 64, E_NOTIMPL, false, nullptr},
        CommandStringCase{"VerbIconWOtherOffset", GCS_VERBICONW, 1, 64, E_NOTIMPL, false, nullptr},
        CommandStringCase{"HelpTextWOtherOffset", GCS_HELPTEXTW, 1, 64, E_INVALIDARG, false, nullptr},
        CommandStringCase{"HelpTextWHighBits", GCS_HELPTEXTW, HighCommand, 64, E_INVALIDARG, false, nullptr},
        CommandStringCase{"HelpTextA", GCS_HELPTEXTA, 0, 40, S_OK, false, "Scan file(s) with Quvaro"},
        CommandStringCase{"HelpTextAAs3", GCS_HELPTEXTA | 2, 0, 40, S_OK, false, "Scan file(s) with Quvaro"},
        CommandStringCase{"HelpTextAExact", GCS_HELPTEXTA, 0, 25, S_OK, false, "Scan file(s) with Quvaro"},
        CommandStringCase{"HelpTextACut", GCS_HELPTEXTA, 0, 5, S_OK, false, "Scan"},
        CommandStringCase{"HelpTextAHugeBound", GCS_HELPTEXTA, 0, 0xFFFFFFFF, S_OK, false, "Scan file(s) with Quvaro"},
        CommandStringCase{"HelpTextAOtherOffset", GCS_HELPTEXTA, 1, 40, E_INVALIDARG, false, nullptr},
        CommandStringCase{"HelpTextAAs3OtherOffset", GCS_HELPTEXTA | 2, 1, 40, E_INVALIDARG, false, nullptr},
        CommandStringCase{"HelpTextWAs7OtherOffset", GCS_HELPTEXTW | 2, 1, 64, E_INVALIDARG, false, nullptr},
        CommandStringCase{"HigherBitsNotLookedAt", GCS_HELPTEXTW | 0x18, 0, 64, S_OK, true, "Scan file(s) with Quvaro"},
        CommandStringCase{"VerbW", GCS_VERBW, 0, 64, S_OK, true, "QuvaroExt"},
        CommandStringCase{"VerbWCut", GCS_VERBW, 0, 4, S_OK, true, "Quv"},
        CommandStringCase{"VerbWOtherOffset", GCS_VERBW, 1, 64, E_INVALIDARG, false, nullptr},
        CommandStringCase{"ValidateW", GCS_VALIDATEW, 0, 64, S_OK, true, "QuvaroExt"},
        CommandStringCase{"ValidateWOtherOffset", GCS_VALIDATEW, 1, 64, E_INVALIDARG, false, nullptr},
        CommandStringCase{"VerbA", GCS_VERBA, 0, 64, S_OK, false, "QuvaroExt"},
        CommandStringCase{"VerbACut", GCS_VERBA, 0, 6, S_OK, false, "Quvar"},
        CommandStringCase{"VerbAOtherOffset", GCS_VERBA, 1, 64, E_INVALIDARG, false, nullptr},
        CommandStringCase{"VerbAHighBits", GCS_VERBA, HighCommand, 64, E_INVALIDARG, false, nullptr},
        CommandStringCase{"ValidateA", GCS_VALIDATEA, 0, 64, S_OK, false, nullptr},
        CommandStringCase{"ValidateAOtherOffset", GCS_VALIDATEA, 5, 64, S_OK, false, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// With cchMax 0 nothing is written, not even through a buffer the caller
// did not give.
TEST_F(ExtensionTest, NoRoomTouchesNoBuffer) {
    TestExtension extension;
    // The four text requests fail because not even a terminator fits, whereas the two validate
    // requests succeed, as they need no text to be answered.
    const struct {
        UINT type;
        HRESULT expected;
    } cases[] = {{GCS_HELPTEXTA, E_INVALIDARG}, {GCS_HELPTEXTW, E_INVALIDARG}, {GCS_VERBA, E_INVALIDARG},
                 {GCS_VERBW, E_INVALIDARG},     {GCS_VALIDATEA, S_OK},         {GCS_VALIDATEW, S_OK}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, extension.GetCommandString(0, c.type, nullptr, nullptr, 0)) << "request " << c.type;
    }
}

// A thread code page the conversion cannot serve gives an empty text, never
// whatever the buffer held before.
TEST_F(ExtensionTest, AnsiTextWithoutConversionIsEmpty) {
    TestExtension extension;
    QvTestSetThreadAnsiCodePage(850);
    for (UINT type : {static_cast<UINT>(GCS_HELPTEXTA), static_cast<UINT>(GCS_VERBA)}) {
        char buffer[40];
        std::memset(buffer, Mark, sizeof(buffer));
        EXPECT_EQ(S_OK, extension.GetCommandString(0, type, nullptr, buffer, sizeof(buffer)));
        EXPECT_EQ(0, buffer[0]);
        EXPECT_EQ(Mark, buffer[1]);
    }
    QvTestSetThreadAnsiCodePage(0);
}

}  // namespace
