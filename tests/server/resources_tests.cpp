// The module's resources read back through the resource calls: the
// registration script, the menu bitmap, the command's icon, the version
// block and the manifest.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>

#include "server_fixture.h"
#include "tests/registrar/registry_fixture.h"

namespace qvtest {
namespace {

std::string SourceFile(const char* name) {
    std::ifstream in(std::string(QV_SOURCE_DIR) + "/resources/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ModuleResourcesTest : public LoadedModuleTest {
protected:
    // The bytes of a resource of the loaded module; empty when missing.
    std::string Resource(LPCWSTR type, LPCWSTR name) {
        HRSRC found = FindResourceW(Module, name, type);
        EXPECT_NE(nullptr, found);
        if (found == nullptr) return {};
        HGLOBAL data = LoadResource(Module, found);
        EXPECT_NE(nullptr, data);
        if (data == nullptr) return {};
        return std::string(static_cast<const char*>(LockResource(data)), SizeofResource(Module, found));
    }
};

TEST_P(ModuleResourcesTest, TheScriptIsTheSourceByteForByte) {
    std::string script = Resource(W("REGISTRY"), MAKEINTRESOURCEW(101));
    EXPECT_EQ(SourceFile("QuvaroExt.rgs"), script);
    // ASCII with CR LF line ends, the last line included, and no tabs.
    EXPECT_EQ("\r\n", script.substr(script.size() - 2));
    EXPECT_EQ(std::string::npos, script.find('\t'));
    for (unsigned char c : script) EXPECT_LT(c, 0x80);
}

TEST_P(ModuleResourcesTest, TheBitmapIsTheFileWithoutItsFileHeader) {
    std::string bitmap = Resource(MAKEINTRESOURCEW(2), MAKEINTRESOURCEW(201));
    std::string file = SourceFile("menu_bitmap.bmp");
    ASSERT_GT(file.size(), 14u + sizeof(BITMAPINFOHEADER));
    ASSERT_EQ(file.size() - 14, bitmap.size());
    BITMAPINFOHEADER header;
    std::memcpy(&header, bitmap.data(), sizeof header);
    EXPECT_EQ(sizeof(BITMAPINFOHEADER), header.biSize);
    EXPECT_GT(header.biWidth, 0);
    EXPECT_NE(0, header.biHeight);
    EXPECT_EQ(1, header.biPlanes);
    EXPECT_EQ(file.substr(14), bitmap);
}

// One node of a version block: length, value length, type, key, value and
// children, each aligned to four bytes from the block's start.
struct VersionNode {
    std::u16string Key;
    std::string Value;
    bool Text = false;
    std::vector<VersionNode> Children;
};

WORD WordAt(const std::string& block, size_t at) {
    WORD value = 0;
    std::memcpy(&value, block.data() + at, sizeof value);
    return value;
}

size_t Align4(size_t at) { return (at + 3) & ~size_t(3); }

bool ParseNode(const std::string& block, size_t at, size_t end, VersionNode& node) {
    if (at + 6 > end) return false;
    WORD length = WordAt(block, at), valueLength = WordAt(block, at + 2), type = WordAt(block, at + 4);
    if (length < 6 || at + length > end) return false;
    size_t nodeEnd = at + length;
    size_t cursor = at + 6;
    for (;;) {
        if (cursor + 2 > nodeEnd) return false;
        WORD unit = WordAt(block, cursor);
        cursor += 2;
        if (unit == 0) break;
        node.Key += char16_t(unit);
    }
    cursor = Align4(cursor);
    node.Text = type == 1;
    size_t valueBytes = node.Text ? size_t(valueLength) * 2 : valueLength;
    if (cursor + valueBytes > nodeEnd) return false;
    node.Value = block.substr(cursor, valueBytes);
    cursor = Align4(cursor + valueBytes);
    while (cursor < nodeEnd) {
        VersionNode child;
        if (!ParseNode(block, cursor, nodeEnd, child)) return false;
        cursor = Align4(cursor + WordAt(block, cursor));
        node.Children.push_back(std::move(child));
    }
    return true;
}

std::string TextValue(const VersionNode& node) {
    std::u16string text(node.Value.size() / 2, u'\0');
    std::memcpy(text.data(), node.Value.data(), text.size() * 2);
    while (!text.empty() && text.back() == 0) text.pop_back();
    return Utf8(text);
}

// The pixel (blue, green, red, alpha) at column x of row y counted from the
// top, in a bottom-up 32-bit image of `width` x `height` at `pixels`.
DWORD PixelAt(const std::string& image, size_t pixels, LONG width, LONG height, LONG x, LONG y) {
    DWORD pixel = 0;
    std::memcpy(&pixel, image.data() + pixels + (size_t(height - 1 - y) * size_t(width) + size_t(x)) * 4, 4);
    return pixel;
}

// The group icon names one 32-bit image with alpha at each size Windows 11's
// menu asks for, drawn from the menu bitmap's emblem on a transparent ground.
TEST_P(ModuleResourcesTest, TheGroupIconHoldsTheEmblemAtFourSizes) {
    const std::string group = Resource(MAKEINTRESOURCEW(14), MAKEINTRESOURCEW(202));  // RT_GROUP_ICON
    // GRPICONDIR: reserved, type 1 (icon), count; then 14-byte entries.
    ASSERT_GE(group.size(), 6u);
    EXPECT_EQ(0, WordAt(group, 0));
    EXPECT_EQ(1, WordAt(group, 2));
    ASSERT_EQ(4, WordAt(group, 4));
    ASSERT_EQ(6u + 4 * 14, group.size());

    const std::string bitmap = Resource(MAKEINTRESOURCEW(2), MAKEINTRESOURCEW(201));
    ASSERT_GT(bitmap.size(), sizeof(BITMAPINFOHEADER));
    BITMAPINFOHEADER art;
    std::memcpy(&art, bitmap.data(), sizeof art);
    const DWORD centre = PixelAt(bitmap, art.biSize, art.biWidth, art.biHeight, art.biWidth / 2, art.biHeight / 2);

    std::set<WORD> ids;
    const int sizes[] = {16, 20, 24, 32};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE("image " + std::to_string(i));
        const size_t at = 6 + size_t(i) * 14;
        const BYTE width = BYTE(group[at]), height = BYTE(group[at + 1]);
        const WORD planes = WordAt(group, at + 4), bits = WordAt(group, at + 6), id = WordAt(group, at + 12);
        DWORD bytes = 0;
        std::memcpy(&bytes, group.data() + at + 8, 4);
        EXPECT_EQ(sizes[i], width);
        EXPECT_EQ(sizes[i], height);
        EXPECT_EQ(1, planes);
        EXPECT_EQ(32, bits);
        EXPECT_TRUE(ids.insert(id).second) << "image id " << id << " named twice";

        const std::string image = Resource(MAKEINTRESOURCEW(3), MAKEINTRESOURCEW(id));  // RT_ICON
        ASSERT_EQ(bytes, image.size());
        BITMAPINFOHEADER header;
        ASSERT_GE(image.size(), sizeof header);
        std::memcpy(&header, image.data(), sizeof header);
        EXPECT_EQ(sizeof header, header.biSize);
        EXPECT_EQ(sizes[i], header.biWidth);
        EXPECT_EQ(2 * sizes[i], header.biHeight);  // the colour rows, then the mask's
        EXPECT_EQ(32, header.biBitCount);
        EXPECT_EQ(0u, header.biCompression);
        const size_t colour = size_t(sizes[i]) * size_t(sizes[i]) * 4;
        const size_t maskStride = ((size_t(sizes[i]) + 31) / 32) * 4;
        ASSERT_EQ(sizeof header + colour + maskStride * size_t(sizes[i]), image.size());

        // The corners are the bitmap's white, made transparent; the middle
        // is the emblem's colour, opaque; the edges blend between them.
        const LONG n = sizes[i];
        EXPECT_EQ(0u, PixelAt(image, sizeof header, n, n, 0, 0) >> 24);
        EXPECT_EQ(0u, PixelAt(image, sizeof header, n, n, n - 1, n - 1) >> 24);
        EXPECT_EQ(centre, PixelAt(image, sizeof header, n, n, n / 2, n / 3));
        EXPECT_EQ(0xFFu, centre >> 24);
        bool partial = false;
        for (LONG y = 0; y < n; ++y)
            for (LONG x = 0; x < n; ++x) {
                const DWORD alpha = PixelAt(image, sizeof header, n, n, x, y) >> 24;
                partial = partial || (alpha > 0 && alpha < 0xFF);
                // The mask marks exactly the transparent pixels.
                const size_t maskByte = sizeof header + colour + size_t(n - 1 - y) * maskStride + size_t(x) / 8;
                const bool masked = (BYTE(image[maskByte]) >> (7 - x % 8)) & 1;
                EXPECT_EQ(alpha == 0, masked) << x << "," << y;
            }
        EXPECT_TRUE(partial) << "no smoothed edge";
    }
}

TEST_P(ModuleResourcesTest, TheVersionBlockDescribesARegisteringLibrary) {
    std::string block = Resource(MAKEINTRESOURCEW(16), MAKEINTRESOURCEW(1));
    VersionNode root;
    ASSERT_TRUE(ParseNode(block, 0, block.size(), root));
    EXPECT_EQ(u"VS_VERSION_INFO", root.Key);

    // VS_FIXEDFILEINFO: thirteen DWORDs.
    ASSERT_EQ(52u, root.Value.size());
    DWORD fixed[13];
    std::memcpy(fixed, root.Value.data(), sizeof fixed);
    EXPECT_EQ(0xFEEF04BDu, fixed[0]);              // signature
    EXPECT_EQ(0x00010002u, fixed[2]);              // file version 1.2
    EXPECT_EQ(0u, fixed[3]);                       //              .0.0
    EXPECT_EQ(0x00010002u, fixed[4]);              // product version 1.2
    EXPECT_EQ(0u, fixed[5]);                       //                 .0.0
    EXPECT_EQ(0x00000004u, fixed[8]);              // VOS__WINDOWS32
    EXPECT_EQ(0x00000002u, fixed[9]);              // VFT_DLL

    std::map<std::u16string, const VersionNode*> sections;
    for (const auto& child : root.Children) sections[child.Key] = &child;
    ASSERT_TRUE(sections.count(u"StringFileInfo"));
    ASSERT_TRUE(sections.count(u"VarFileInfo"));

    const VersionNode& strings = *sections[u"StringFileInfo"];
    ASSERT_EQ(1u, strings.Children.size());
    EXPECT_EQ(u"040904b0", strings.Children[0].Key);
    std::map<std::string, std::string> values;
    for (const auto& entry : strings.Children[0].Children) values[Utf8(entry.Key)] = TextValue(entry);
    EXPECT_EQ("1.2.0.0", values["FileVersion"]);
    EXPECT_EQ("1.2.0.0", values["ProductVersion"]);
    EXPECT_EQ("QuvaroExt", values["InternalName"]);
    EXPECT_EQ("QuvaroExt", values["ProductName"]);
    EXPECT_EQ("1", values["OLESelfRegister"]);

    const VersionNode& variables = *sections[u"VarFileInfo"];
    ASSERT_EQ(1u, variables.Children.size());
    EXPECT_EQ(u"Translation", variables.Children[0].Key);
    ASSERT_EQ(4u, variables.Children[0].Value.size());
    EXPECT_EQ(0x0409, WordAt(variables.Children[0].Value, 0));
    EXPECT_EQ(1200, WordAt(variables.Children[0].Value, 2));
}

// The assemblyIdentity tag that follows `after` in the manifest.
std::string IdentityAfter(const std::string& manifest, const std::string& after) {
    size_t from = manifest.find(after);
    if (from == std::string::npos) return {};
    size_t at = manifest.find("<assemblyIdentity", from);
    size_t end = manifest.find("/>", at);
    return at == std::string::npos || end == std::string::npos ? std::string() : manifest.substr(at, end - at);
}

TEST_P(ModuleResourcesTest, TheManifestNamesSixtyFourBitArchitectures) {
    std::string manifest = Resource(MAKEINTRESOURCEW(24), MAKEINTRESOURCEW(2));
    std::string own = IdentityAfter(manifest, "<assembly ");
    std::string dependency = IdentityAfter(manifest, "<dependentAssembly>");
    for (const char* field : {"name=\"COM.QuvaroExt\"", "version=\"1.0.0.0\"", "processorArchitecture=\"amd64\"",
                              "type=\"win32\""})
        EXPECT_NE(std::string::npos, own.find(field)) << field;
    for (const char* field : {"name=\"Microsoft.Windows.Common-Controls\"", "version=\"6.0.0.0\"",
                              "processorArchitecture=\"*\"", "publicKeyToken=\"6595b64144ccf1df\"", "language=\"*\"",
                              "type=\"win32\""})
        EXPECT_NE(std::string::npos, dependency.find(field)) << field;
    EXPECT_NE(std::string::npos, manifest.find("<description>DLL registration shell extension</description>"));
    EXPECT_NE(std::string::npos, manifest.find("level=\"asInvoker\" uiAccess=\"false\""));
}

QV_INSTANTIATE_FOR_BOTH_MODULES(ModuleResourcesTest);

}  // namespace
}  // namespace qvtest
