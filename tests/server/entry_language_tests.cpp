// Both entries of the loaded module speak the thread's UI language: the
// classic entry's text and help text (UTF-16 and ANSI), the Explorer
// command's title and tooltip, all from the module's string table, chosen
// as Windows chooses a resource's language. One table of languages drives
// both entries; a text that cannot be loaded is today's English. The string
// table itself is read back block by block. On both builds.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "platform/internal/strings.h"
#include "tests/server/entry_selections.h"
#include "tests/server/server_fixture.h"

namespace qvtest {
namespace {

constexpr char16_t kEnglishText[] = u"Scan With Quvaro";
constexpr char16_t kEnglishHelp[] = u"Scan file(s) with Quvaro";

// What both entries show in one setting of the UI languages.
struct LanguageRow {
    const char* Name;
    const char16_t* User;           // the user's UI language
    const char16_t* ThreadPreferred;  // double-NUL-terminated, or null
    const char16_t* System;         // null: en-US
    const char16_t* Text;
    const char16_t* Help;
};

const LanguageRow kLanguages[] = {
    {"en-US", u"en-US", nullptr, nullptr, kEnglishText, kEnglishHelp},
    {"de-DE", u"de-DE", nullptr, nullptr, u"Mit Quvaro scannen", u"Datei(en) mit Quvaro scannen"},
    {"de-AT, a region German serves", u"de-AT", nullptr, nullptr, u"Mit Quvaro scannen",
     u"Datei(en) mit Quvaro scannen"},
    {"de-CH", u"de-CH", nullptr, nullptr, u"Mit Quvaro scannen", u"Datei(en) mit Quvaro scannen"},
    {"fr-FR", u"fr-FR", nullptr, nullptr, u"Analyser avec Quvaro", u"Analyser le(s) fichier(s) avec Quvaro"},
    {"es-ES", u"es-ES", nullptr, nullptr, u"Analizar con Quvaro", u"Analizar archivo(s) con Quvaro"},
    {"es-MX", u"es-MX", nullptr, nullptr, u"Analizar con Quvaro", u"Analizar archivo(s) con Quvaro"},
    {"it-IT", u"it-IT", nullptr, nullptr, u"Analizza con Quvaro", u"Analizza i file con Quvaro"},
    {"pt-BR", u"pt-BR", nullptr, nullptr, u"Verificar com Quvaro", u"Verificar arquivo(s) com Quvaro"},
    {"pt-PT", u"pt-PT", nullptr, nullptr, u"Analisar com Quvaro", u"Analisar ficheiro(s) com Quvaro"},
    {"nl-NL", u"nl-NL", nullptr, nullptr, u"Scannen met Quvaro", u"Bestand(en) scannen met Quvaro"},
    {"pl-PL", u"pl-PL", nullptr, nullptr, u"Skanuj za pomocą Quvaro", u"Skanuj plik(i) za pomocą Quvaro"},
    {"cs-CZ", u"cs-CZ", nullptr, nullptr, u"Skenovat pomocí Quvaro", u"Skenovat soubor(y) pomocí Quvaro"},
    {"ru-RU", u"ru-RU", nullptr, nullptr, u"Проверить с помощью Quvaro", u"Проверить файл(ы) с помощью Quvaro"},
    {"uk-UA", u"uk-UA", nullptr, nullptr, u"Перевірити за допомогою Quvaro",
     u"Перевірити файл(и) за допомогою Quvaro"},
    {"tr-TR", u"tr-TR", nullptr, nullptr, u"Quvaro ile tara", u"Dosyaları Quvaro ile tara"},
    {"ja-JP", u"ja-JP", nullptr, nullptr, u"Quvaro でスキャン", u"Quvaro でファイルをスキャン"},
    {"ko-KR", u"ko-KR", nullptr, nullptr, u"Quvaro로 검사", u"Quvaro로 파일 검사"},
    {"zh-CN", u"zh-CN", nullptr, nullptr, u"使用 Quvaro 扫描", u"使用 Quvaro 扫描文件"},
    {"zh-TW", u"zh-TW", nullptr, nullptr, u"使用 Quvaro 掃描", u"使用 Quvaro 掃描檔案"},
    {"sv-SE", u"sv-SE", nullptr, nullptr, u"Skanna med Quvaro", u"Skanna fil(er) med Quvaro"},
    {"da-DK", u"da-DK", nullptr, nullptr, u"Scan med Quvaro", u"Scan fil(er) med Quvaro"},
    {"nb-NO", u"nb-NO", nullptr, nullptr, u"Skann med Quvaro", u"Skann fil(er) med Quvaro"},
    {"fi-FI", u"fi-FI", nullptr, nullptr, u"Tarkista Quvaro-ohjelmalla", u"Tarkista tiedosto(t) Quvaro-ohjelmalla"},
    {"en-GB, through the neutral block", u"en-GB", nullptr, u"en-GB", kEnglishText, kEnglishHelp},
    {"hu-HU, which the table lacks: the system's en-US", u"hu-HU", nullptr, nullptr, kEnglishText, kEnglishHelp},
    {"hu-HU on a Hungarian system: the neutral block", u"hu-HU", nullptr, u"hu-HU", kEnglishText, kEnglishHelp},
    {"the thread's preference before the user's language", u"de-DE", u"ja-JP\0", nullptr, u"Quvaro でスキャン",
     u"Quvaro でファイルをスキャン"},
    {"the thread's first preference the table has", u"de-DE", u"hu-HU\0pt-PT\0", nullptr, u"Analisar com Quvaro",
     u"Analisar ficheiro(s) com Quvaro"},
};

void PlayLanguages(const LanguageRow& row) {
    ASSERT_TRUE(QvTestSetUILanguage(QvTestUserUILanguage, reinterpret_cast<LPCWSTR>(row.User)));
    ASSERT_TRUE(QvTestSetUILanguage(QvTestSystemUILanguage, reinterpret_cast<LPCWSTR>(row.System)));
    ASSERT_TRUE(SetThreadPreferredUILanguages(MUI_LANGUAGE_NAME, reinterpret_cast<PCZZWSTR>(row.ThreadPreferred),
                                              nullptr));
}

std::string Utf8(const std::u16string& text) { return qvp::ToUtf8(text); }

// What the two entries showed.
struct Shown {
    std::u16string Text, HelpW, Title, ToolTip;
    std::string HelpA;
};

class EntryLanguageTest : public ScannerModuleTest {
protected:
    void TearDown() override {
        QvTestSetThreadAnsiCodePage(0);
        ScannerModuleTest::TearDown();  // resets the UI languages too
    }

    void MakeMenu() {
        Ref<IClassFactory> factory;
        ASSERT_EQ(S_OK, GetClassObject(ExtensionClassId, IID_IClassFactory, factory.Out()));
        ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IContextMenu, Menu.Out()));
    }
    void MakeCommand() {
        Ref<IClassFactory> factory;
        ASSERT_EQ(S_OK, GetClassObject(CommandClassId, IID_IClassFactory, factory.Out()));
        ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IExplorerCommand, Command.Out()));
    }

    std::u16string MenuText() {
        HMENU popup = CreatePopupMenu();
        EXPECT_EQ(1, Menu->QueryContextMenu(popup, 0, 100, 200, CMF_NORMAL));
        WCHAR text[256] = {};
        EXPECT_GT(GetMenuStringW(popup, 100, text, 256, MF_BYCOMMAND), 0);
        DestroyMenu(popup);
        return reinterpret_cast<const char16_t*>(text);
    }
    std::u16string HelpW(UINT size = 256) {
        WCHAR help[256] = {};
        EXPECT_EQ(S_OK, Menu->GetCommandString(0, GCS_HELPTEXTW, nullptr, reinterpret_cast<CHAR*>(help), size));
        return reinterpret_cast<const char16_t*>(help);
    }
    // The ANSI help text, in a buffer of `size` bytes whose bytes past the
    // text must stay as they were.
    std::string HelpA(UINT size = 256) {
        char help[257];
        std::fill(std::begin(help), std::end(help), '#');
        EXPECT_EQ(S_OK, Menu->GetCommandString(0, GCS_HELPTEXTA, nullptr, help, size));
        const std::string text(help);
        EXPECT_LT(text.size(), size);
        EXPECT_EQ('#', help[size]) << "nothing written past the buffer";
        return text;
    }
    std::u16string Take(HRESULT (STDMETHODCALLTYPE IExplorerCommand::*getter)(IShellItemArray*, LPWSTR*)) {
        LPWSTR text = nullptr;
        EXPECT_EQ(S_OK, (Command.Get()->*getter)(nullptr, &text));
        std::u16string owned = text != nullptr ? reinterpret_cast<const char16_t*>(text) : u"(null)";
        CoTaskMemFree(text);
        return owned;
    }

    Shown Show() {
        Shown shown;
        shown.Text = MenuText();
        shown.HelpW = HelpW();
        shown.HelpA = HelpA();
        shown.Title = Take(&IExplorerCommand::GetTitle);
        shown.ToolTip = Take(&IExplorerCommand::GetToolTip);
        return shown;
    }

    void TearDownObjects() {
        Menu.Reset();
        Command.Reset();
    }

    Ref<IContextMenu> Menu;
    Ref<IExplorerCommand> Command;
};

// Every language, with the ANSI help text in UTF-8 (the ANSI code page a
// Windows 10 option makes 65001), where a unit may take 3 bytes.
TEST_P(EntryLanguageTest, BothEntriesSpeakTheThreadsUILanguage) {
    MakeMenu();
    MakeCommand();
    QvTestSetThreadAnsiCodePage(CP_UTF8);
    for (const LanguageRow& row : kLanguages) {
        SCOPED_TRACE(row.Name);
        PlayLanguages(row);
        const Shown shown = Show();
        EXPECT_EQ(Utf8(row.Text), Utf8(shown.Text)) << "the classic entry";
        EXPECT_EQ(Utf8(row.Help), Utf8(shown.HelpW)) << "GCS_HELPTEXTW";
        EXPECT_EQ(Utf8(row.Help), shown.HelpA) << "GCS_HELPTEXTA in UTF-8";
        EXPECT_EQ(Utf8(row.Text), Utf8(shown.Title)) << "the command's title is the entry's text";
        EXPECT_EQ(Utf8(row.Help), Utf8(shown.ToolTip)) << "the command's tooltip is the help text";
    }
    TearDownObjects();
}

// A language change shows on the same objects at the next call, as the
// strings are loaded at menu time, not at module load.
TEST_P(EntryLanguageTest, ALanguageChangeShowsWithoutANewObject) {
    MakeMenu();
    MakeCommand();
    EXPECT_EQ(u"Scan With Quvaro", MenuText());
    ASSERT_TRUE(QvTestSetUILanguage(QvTestUserUILanguage, W("ja-JP")));
    EXPECT_EQ(u"Quvaro でスキャン", MenuText());
    EXPECT_EQ(u"Quvaro でスキャン", Take(&IExplorerCommand::GetTitle));
    ASSERT_TRUE(QvTestSetUILanguage(QvTestUserUILanguage, W("de-DE")));
    EXPECT_EQ(u"Mit Quvaro scannen", Take(&IExplorerCommand::GetTitle));
    TearDownObjects();
}

// The ANSI help text in the thread's ANSI code page, whatever the UI
// language: the display language is not the code page. A character the
// code page cannot hold becomes its default character ("?"), as
// WideCharToMultiByte without flags makes it. A row whose code page the
// stand-in does not convert fails, naming it.
TEST_P(EntryLanguageTest, TheAnsiHelpTextIsInTheThreadsCodePage) {
    struct Row {
        const char16_t* Language;
        UINT CodePage;
        const char* Expected;
    } const rows[] = {
        {u"en-US", 1252, "Scan file(s) with Quvaro"},
        {u"de-DE", 1252, "Datei(en) mit Quvaro scannen"},
        {u"cs-CZ", 1252, "Skenovat soubor(y) pomoc\xED Quvaro"},
        {u"pl-PL", 1252, "Skanuj plik(i) za pomoc? Quvaro"},
        {u"tr-TR", 1252, "Dosyalar? Quvaro ile tara"},
        {u"ru-RU", 1252, "????????? ????" "(?) ? ??????? Quvaro"},
        {u"ja-JP", 1252, "Quvaro ??????????"},
        {u"ja-JP", CP_UTF8, "Quvaro \xE3\x81\xA7\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB\xE3\x82\x92"
                            "\xE3\x82\xB9\xE3\x82\xAD\xE3\x83\xA3\xE3\x83\xB3"},
        {u"ru-RU", CP_UTF8, "\xD0\x9F\xD1\x80\xD0\xBE\xD0\xB2\xD0\xB5\xD1\x80\xD0\xB8\xD1\x82\xD1\x8C "
                            "\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB(\xD1\x8B) \xD1\x81 "
                            "\xD0\xBF\xD0\xBE\xD0\xBC\xD0\xBE\xD1\x89\xD1\x8C\xD1\x8E Quvaro"},
        // The code pages of the languages whose text 1252 cannot hold.
        {u"ja-JP", 932, "Quvaro \x82\xC5\x83t\x83@\x83" "C\x83\x8B\x82\xF0\x83X\x83L\x83\x83\x83\x93"},
        {u"zh-CN", 936, "\xCA\xB9\xD3\xC3 Quvaro \xC9\xA8\xC3\xE8\xCE\xC4\xBC\xFE"},
        {u"ko-KR", 949, "Quvaro\xB7\xCE \xC6\xC4\xC0\xCF \xB0\xCB\xBB\xE7"},
        {u"zh-TW", 950, "\xA8\xCF\xA5\xCE Quvaro \xB1\xBD\xB4y\xC0\xC9\xAE\xD7"},
        {u"pl-PL", 1250, "Skanuj plik(i) za pomoc\xB9 Quvaro"},
        {u"cs-CZ", 1250, "Skenovat soubor(y) pomoc\xED Quvaro"},
        {u"ru-RU", 1251, "\xCF\xF0\xEE\xE2\xE5\xF0\xE8\xF2\xFC \xF4\xE0\xE9\xEB(\xFB) \xF1 \xEF\xEE\xEC\xEE\xF9\xFC\xFE Quvaro"},
        {u"uk-UA", 1251, "\xCF\xE5\xF0\xE5\xE2\xB3\xF0\xE8\xF2\xE8 \xF4\xE0\xE9\xEB(\xE8) \xE7\xE0 \xE4\xEE\xEF\xEE\xEC\xEE\xE3\xEE\xFE Quvaro"},
        {u"tr-TR", 1254, "Dosyalar\xFD Quvaro ile tara"},
    };
    MakeMenu();
    for (const Row& row : rows) {
        SCOPED_TRACE(Utf8(row.Language) + " in code page " + std::to_string(row.CodePage));
        ASSERT_TRUE(QvTestSetUILanguage(QvTestUserUILanguage, reinterpret_cast<LPCWSTR>(row.Language)));
        if (WideCharToMultiByte(row.CodePage, 0, W("a"), 1, nullptr, 0, nullptr, nullptr) == 0) {
            ADD_FAILURE() << "the stand-in does not convert code page " << row.CodePage;
            continue;
        }
        QvTestSetThreadAnsiCodePage(row.CodePage);
        EXPECT_EQ(row.Expected, HelpA());
    }
    TearDownObjects();
}

// A buffer shorter than the ANSI text cuts it where a character ends: never
// inside a UTF-8 sequence, never between the two bytes of a double-byte
// character. Each size from 1 to the whole text gives the longest run of
// whole characters that fits with its terminator.
TEST_P(EntryLanguageTest, AShortAnsiBufferCutsWhereACharacterEnds) {
    MakeMenu();
    struct Case {
        UINT CodePage;
        const char16_t* Language;
    } const cases[] = {{CP_UTF8, u"ja-JP"}, {CP_UTF8, u"ru-RU"}, {CP_UTF8, u"de-DE"}, {932, u"ja-JP"},
                       {936, u"zh-CN"}};
    for (const Case& c : cases) {
        QvTestSetThreadAnsiCodePage(c.CodePage);
        ASSERT_TRUE(QvTestSetUILanguage(QvTestUserUILanguage, reinterpret_cast<LPCWSTR>(c.Language)));
        const std::u16string help = HelpW();
        // The text's first `units` units in the code page, as the system
        // converts them.
        auto ansi = [&](size_t units) {
            if (units == 0) return std::string();
            char bytes[256] = {};
            const int n = WideCharToMultiByte(c.CodePage, 0, reinterpret_cast<LPCWCH>(help.data()),
                                              static_cast<int>(units), bytes, sizeof(bytes), nullptr, nullptr);
            return std::string(bytes, n > 0 ? static_cast<size_t>(n) : 0);
        };
        const std::string whole = ansi(help.size());
        for (UINT size = 1; size <= whole.size() + 1; ++size) {
            SCOPED_TRACE(Utf8(c.Language) + " in code page " + std::to_string(c.CodePage) + ", " +
                         std::to_string(size) + " bytes");
            std::string fits;
            for (size_t units = 0; units <= help.size() && ansi(units).size() < size; ++units) fits = ansi(units);
            EXPECT_EQ(fits, HelpA(size));
        }
    }
    TearDownObjects();
}

// A text that cannot be loaded (the string table's lookup failed) is
// today's English, never an empty entry; the next call loads again.
TEST_P(EntryLanguageTest, ATextThatCannotBeLoadedIsEnglish) {
    MakeMenu();
    MakeCommand();
    ASSERT_TRUE(QvTestSetUILanguage(QvTestUserUILanguage, W("de-DE")));
    for (DWORD error : {DWORD(ERROR_NOT_ENOUGH_MEMORY), DWORD(ERROR_RESOURCE_NAME_NOT_FOUND)}) {
        SCOPED_TRACE(error);
        QvTestFailResourceCall(1, error);
        EXPECT_EQ(u"Scan With Quvaro", MenuText());
        QvTestFailResourceCall(1, error);
        EXPECT_EQ(u"Scan file(s) with Quvaro", HelpW());
        QvTestFailResourceCall(1, error);
        EXPECT_EQ("Scan file(s) with Quvaro", HelpA());
        QvTestFailResourceCall(1, error);
        EXPECT_EQ(u"Scan With Quvaro", Take(&IExplorerCommand::GetTitle));
        QvTestFailResourceCall(1, error);
        EXPECT_EQ(u"Scan file(s) with Quvaro", Take(&IExplorerCommand::GetToolTip));
    }
    QvTestFailResourceCall(0, 0);
    EXPECT_EQ(u"Mit Quvaro scannen", MenuText());
    TearDownObjects();
}

// The module's string table, read back block by block from the compiled
// resources: exactly the languages listed, each block holding strings 1
// and 2 alone, each text of the shape a menu entry needs. A CJK and a
// Cyrillic text read back whole, which a wrong code page at compile time
// would have garbled.
TEST_P(EntryLanguageTest, EveryStringTableBlockHasAMenuEntrysShape) {
    const std::set<LANGID> expected = {0x0000, 0x0409, 0x0007, 0x000C, 0x000A, 0x0010, 0x0416, 0x0816,
                                       0x0013, 0x0015, 0x0005, 0x0019, 0x0022, 0x001F, 0x0011, 0x0012,
                                       0x0804, 0x0404, 0x001D, 0x0006, 0x0014, 0x000B};
    std::set<LANGID> found;
    std::vector<std::u16string> japanese, russian;
    for (unsigned language = 0; language <= 0xFFFF; ++language) {
        HRSRC block = FindResourceExW(Module, MAKEINTRESOURCEW(6), MAKEINTRESOURCEW(1), static_cast<WORD>(language));
        if (block == nullptr) continue;
        found.insert(static_cast<LANGID>(language));
        SCOPED_TRACE("language " + std::to_string(language));
        const auto* at = static_cast<const uint8_t*>(LockResource(LoadResource(Module, block)));
        const DWORD size = SizeofResource(Module, block);
        ASSERT_NE(nullptr, at);
        std::vector<std::u16string> strings;
        for (DWORD offset = 0; offset + 2 <= size && strings.size() < 16;) {
            const size_t units = size_t(at[offset] | at[offset + 1] << 8);
            ASSERT_LE(offset + 2 + 2 * units, size);
            std::u16string text(units, u'\0');
            for (size_t i = 0; i < units; ++i)
                text[i] = char16_t(at[offset + 2 + 2 * i] | at[offset + 3 + 2 * i] << 8);
            strings.push_back(text);
            offset += DWORD(2 + 2 * units);
        }
        ASSERT_EQ(16u, strings.size()) << "sixteen strings a block";
        for (size_t id = 0; id < 16; ++id) {
            if (id == 1 || id == 2) continue;
            EXPECT_TRUE(strings[id].empty()) << "string " << id << " is no text of ours";
        }
        for (size_t id : {1u, 2u}) {
            const std::u16string& text = strings[id];
            SCOPED_TRACE("string " + std::to_string(id) + ": " + Utf8(text));
            EXPECT_FALSE(text.empty());
            EXPECT_LE(text.size(), id == 1 ? 40u : 64u) << "a length bound";
            size_t names = 0;
            for (size_t at = text.find(u"Quvaro"); at != std::u16string::npos; at = text.find(u"Quvaro", at + 1))
                ++names;
            EXPECT_EQ(1u, names) << "\"Quvaro\" exactly once";
            EXPECT_EQ(std::u16string::npos, text.find(u'&')) << "no access key";
            for (char16_t c : text) EXPECT_FALSE(c < 0x20 || (c >= 0x7F && c < 0xA0)) << "a control character";
            EXPECT_EQ(text.front() != u' ' && text.back() != u' ', true) << "no blank at either end";
        }
        if (language == 0x0011) japanese = strings;
        if (language == 0x0019) russian = strings;
    }
    EXPECT_EQ(expected, found);
    ASSERT_EQ(16u, japanese.size());
    EXPECT_EQ(u"Quvaro でスキャン", japanese[1]);
    ASSERT_EQ(16u, russian.size());
    EXPECT_EQ(u"Проверить с помощью Quvaro", russian[1]);
}

QV_INSTANTIATE_FOR_BOTH_MODULES(EntryLanguageTest);

}  // namespace
}  // namespace qvtest
