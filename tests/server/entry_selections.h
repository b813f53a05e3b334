// One table of selections for both entries of the module: the classic
// context-menu handler (a CF_HDROP data object) and the Explorer command
// (an IShellItemArray). For every row both give the same answer: offered
// or not, and the same parameter string when offered. Rows marked
// PackagedVerbUnsettled are those where the two entries may still differ
// on Windows 11, because Explorer decides from the package's item types
// whether it asks the command at all (a drive root matches none of them;
// for a mixed selection of files and folders Windows documents no rule);
// the command itself answers those rows as the classic entry does.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace qvtest {

// {77BD104D-036E-454D-8163-75D32AE43A61}, spelled out so the tests do not
// borrow the module's own constant.
inline constexpr GUID CommandClassId = {0x77BD104D, 0x036E, 0x454D, {0x81, 0x63, 0x75, 0xD3, 0x2A, 0xE4, 0x3A, 0x61}};

struct EntrySelection {
    const char* Name;
    // In the selection's order; std::nullopt for an item outside the file
    // system (a library, a phone), which Explorer's drop list leaves out
    // and whose shell item has no SIGDN_FILESYSPATH.
    std::vector<std::optional<std::u16string>> Items;
    // The parameter string both entries start the scanner with; empty when
    // neither is offered (Initialize refuses, GetState is ECS_HIDDEN).
    std::u16string Parameters;
    bool PackagedVerbUnsettled = false;
};

// The longest parameter string the scanner at its default path
// (C:\Program Files (x86)\QUVARO\QVΔRTP.exe, 40 characters) can be started
// with: 32,767 characters with the quoted path, a space and the terminator.
inline constexpr size_t LongestParameters = 32767 - 1 - (40 + 3);

// 161 paths of 200 characters, then one that brings the string to `length`.
inline std::vector<std::optional<std::u16string>> SelectionOfLength(size_t length) {
    std::vector<std::optional<std::u16string>> items;
    for (int i = 0; i < 161; ++i)
        items.push_back(u"C:\\" + std::u16string(197, static_cast<char16_t>(u'a' + i % 26)));
    items.push_back(u"C:\\" + std::u16string(length - 1 - 161 * 203 - 3 - 3, u'z'));
    return items;
}

// The parameter string of paths that are all passed: one space, then each
// in double quotes followed by one space.
inline std::u16string QuotedItems(const std::vector<std::optional<std::u16string>>& items) {
    std::u16string text = u" ";
    for (const auto& item : items) text += u"\"" + *item + u"\" ";
    return text;
}

inline std::vector<EntrySelection> EntrySelections() {
    const std::u16string long300 = u"C:\\" + std::u16string(297, u'a');
    const std::u16string long1000 = u"\\\\?\\C:\\" + std::u16string(993, u'x');
    const auto longest = SelectionOfLength(LongestParameters);
    // At the limit, an item left out takes no room, and a doubled trailing
    // backslash one character more.
    auto longestAndLeftOut = longest;
    longestAndLeftOut.push_back(u"C:\\left \" out");
    longestAndLeftOut.push_back(std::nullopt);
    auto longestWithBackslash = longest;
    longestWithBackslash.back()->back() = u'\\';
    return {
        {"FileWithSpaces", {u"C:\\Users\\Public\\two words.txt"}, u" \"C:\\Users\\Public\\two words.txt\" "},
        {"FileWithApostrophe", {u"C:\\Users\\Public\\it's mine.txt"}, u" \"C:\\Users\\Public\\it's mine.txt\" "},
        {"SeveralInOrder",
         {u"C:\\dl\\b.txt", u"C:\\Users\\me\\My Documents\\a -x b.doc", u"E:\\a\u0394\u00e9.doc"},
         u" \"C:\\dl\\b.txt\" \"C:\\Users\\me\\My Documents\\a -x b.doc\" \"E:\\a\u0394\u00e9.doc\" "},
        {"Folder", {u"C:\\Users\\Public"}, u" \"C:\\Users\\Public\" "},
        {"LongPathsWhole", {long300, u"C:\\short", long1000}, u" \"" + long300 + u"\" \"C:\\short\" \"" + long1000 + u"\" "},
        // The drive root's backslash is doubled, so it does not escape the
        // closing quote.
        {"DriveRoot", {u"C:\\"}, u" \"C:\\\\\" ", true},
        {"DriveRootsAndAFile", {u"D:\\", u"C:\\a.txt", u"E:\\"}, u" \"D:\\\\\" \"C:\\a.txt\" \"E:\\\\\" ", true},
        {"MixedFilesAndFolders",
         {u"C:\\Users\\Public\\notes.txt", u"C:\\Users\\Public\\Documents"},
         u" \"C:\\Users\\Public\\notes.txt\" \"C:\\Users\\Public\\Documents\" ", true},
        // A double quote cannot be passed in this format: the item is left
        // out, as an item outside the file system is.
        {"QuotedItemLeftOut", {u"C:\\a", u"C:\\b\" -delete \"C:\\c", u"C:\\d"}, u" \"C:\\a\" \"C:\\d\" "},
        // Nor can a path whose best fit to the ANSI code page (1252 here)
        // would put a quote into it or a backslash before its closing
        // quote, for a scanner that reads its command line narrow.
        {"BestFitQuoteOrBackslashLeftOut",
         {u"C:\\a", u"C:\\x\uFF02 --evil \uFF02y.txt", u"C:\\dir\uFF3C", u"C:\\a\uFF3Cb"},
         u" \"C:\\a\" \"C:\\a\uFF3Cb\" "},
        {"ItemOutsideTheFileSystemLeftOut", {u"C:\\a", std::nullopt, u"C:\\b"}, u" \"C:\\a\" \"C:\\b\" "},
        {"OnlyQuotedItems", {u"C:\\x\"y", u"\""}, u""},
        {"OnlyItemsOutsideTheFileSystem", {std::nullopt, std::nullopt}, u""},
        {"NothingSelected", {}, u""},
        {"TheLongestCommandLine", longest, QuotedItems(longest)},
        {"TheLongestAndItemsLeftOut", longestAndLeftOut, QuotedItems(longest)},
        {"OneCharacterPastTheLongest", SelectionOfLength(LongestParameters + 1), u""},
        {"ABackslashDoubledPastTheLongest", longestWithBackslash, u""},
        {"TenThousandShortPaths", std::vector<std::optional<std::u16string>>(10000, u"C:\\a"), u""},
    };
}

}  // namespace qvtest
