// The .reg text reader through its test-control entry: text read into a
// scratch tree and written back as a save writes it, without touching the
// registry.
#include <cstring>

#include "registry_fixture.h"
#include "tests/support/utf16.h"

namespace {

using namespace registry_test;

using test_support::Utf16File;

// The tests use two entries: QvTestParseRegTextBytes, which hands the written text back as a
// string, for the round trip, and QvTestParseRegText, with its caller-supplied buffer, for error
// codes and sizes.
class RegText : public RegistryTest {};

TEST_F(RegText, ReadsIntoAScratchTreeAndWritesItBackAsASaveWould) {
    // UTF-8 with LF goes in; UTF-16 with CRLF comes out. HKEY_CLASSES_ROOT\QvText lands under
    // HKEY_LOCAL_MACHINE\Software\Classes with each parent key written out, the default value
    // moves ahead of "b", and the continued hex line is joined into 01,02.
    const std::string text =
        "\xEF\xBB\xBFWindows Registry Editor Version 5.00\n\n"
        "[HKEY_CLASSES_ROOT\\QvText]\n\"b\"=hex:01,\\\n  02\n@=\"d\"\n"
        "[-HKEY_CURRENT_USER\\Software]\n";
    // Compared after both parses but before RegOpenKeyExW, which is itself a registry call.
    const ULONG calls = QvTestRegistryCalls();
    std::string written;
    ASSERT_TRUE(QvTestParseRegTextBytes(text.data(), static_cast<DWORD>(text.size()), written));
    EXPECT_EQ(Utf16File(u"Windows Registry Editor Version 5.00\r\n\r\n"
                        u"[HKEY_LOCAL_MACHINE]\r\n\r\n[HKEY_LOCAL_MACHINE\\Software]\r\n\r\n"
                        u"[HKEY_LOCAL_MACHINE\\Software\\Classes]\r\n\r\n"
                        u"[HKEY_LOCAL_MACHINE\\Software\\Classes\\QvText]\r\n@=\"d\"\r\n\"b\"=hex:01,02\r\n\r\n"
                        u"[HKEY_USERS]\r\n\r\n[HKEY_CURRENT_USER]\r\n\r\n"),
              written);
    std::string again;
    // Feeding the output back also covers UTF-16 input, and shows that a second pass changes
    // nothing.
    ASSERT_TRUE(QvTestParseRegTextBytes(written.data(), written.size(), again));
    EXPECT_EQ(written, again);
    EXPECT_EQ(calls, QvTestRegistryCalls());
    HKEY key = nullptr;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(HKEY_CLASSES_ROOT, u"QvText", 0, KEY_READ, &key))
        << "the registry never sees the scratch tree";
}

TEST_F(RegText, TextThatDoesNotParseAnswersBadDatabase) {
    // In order: empty text, a wrong header, a value before any key, and a dword of nine hex
    // digits, one more than 32 bits hold.
    for (const char* text : {"", "not a registry file\n", "Windows Registry Editor Version 5.00\n\"x\"=\"y\"\n",
                             "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\A]\n\"x\"=dword:100000000\n"}) {
        // With no output buffer, valid text would answer ERROR_MORE_DATA, so ERROR_BADDB shows the
        // parse error wins.
        DWORD size = 0;
        EXPECT_EQ(ERROR_BADDB, QvTestParseRegText(reinterpret_cast<const BYTE*>(text),
                                                  static_cast<DWORD>(std::strlen(text)), nullptr, &size))
            << text;
    }
}

TEST_F(RegText, AShortBufferAnswersMoreDataAndTheSizeNeeded) {
    const std::string text = "Windows Registry Editor Version 5.00\n";
    const BYTE* in = reinterpret_cast<const BYTE*>(text.data());
    DWORD size = 0;
    ASSERT_EQ(ERROR_MORE_DATA, QvTestParseRegText(in, static_cast<DWORD>(text.size()), nullptr, &size));
    std::string out(size, '\0');
    // One byte short is still refused, and the call overwrites this variable with the full size
    // needed.
    DWORD shortSize = size - 1;
    EXPECT_EQ(ERROR_MORE_DATA, QvTestParseRegText(in, static_cast<DWORD>(text.size()), reinterpret_cast<BYTE*>(out.data()), &shortSize));
    EXPECT_EQ(size, shortSize);
    DWORD fullSize = size;
    EXPECT_EQ(ERROR_SUCCESS, QvTestParseRegText(in, static_cast<DWORD>(text.size()), reinterpret_cast<BYTE*>(out.data()), &fullSize));
    EXPECT_EQ(size, fullSize);
    EXPECT_EQ(ERROR_INVALID_PARAMETER, QvTestParseRegText(in, static_cast<DWORD>(text.size()), nullptr, nullptr));
}

}  // namespace
