// The sparse package's manifest as each build writes it beside its module,
// read with pugixml's XPath against the elements a package needs for the
// Explorer command on Windows 11's menu. Prefixes are checked against the
// namespaces they are bound to, so the queries' names mean what they say.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/server/server_fixture.h"

namespace {

namespace fs = std::filesystem;
using qvtest::ModuleBuild;
using qvtest::ModuleBuildName;

// The Windows build's manifest is beside its DLL, as is the host build's
// beside QuvaroExt.so.
fs::path ManifestOf(ModuleBuild build) {
    // The Windows path is derived from the DLL's: out/QuvaroExt.dll gives out/AppxManifest.xml.
    // Later checks go the other way and look for the module and the logos in the manifest's own
    // folder.
    return build == ModuleBuild::Host ? fs::path(QV_HOST_MANIFEST_FILE)
                                      : fs::path(QV_WINDOWS_DLL_FILE).parent_path() / "AppxManifest.xml";
}

// FILEVERSION a,b,c,d of the module's version block, as a.b.c.d.
std::string VersionBlockVersion() {
    // A script that cannot be opened reads as an empty string, so the search below finds nothing
    // and the result is empty. The caller then sees a version mismatch, not an exception.
    std::ifstream in(std::string(QV_SOURCE_DIR) + "/resources/QuvaroExt.rc");
    const std::string rc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::smatch match;
    if (!std::regex_search(rc, match, std::regex(R"(FILEVERSION\s+(\d+)\s*,\s*(\d+)\s*,\s*(\d+)\s*,\s*(\d+))")))
        return {};
    return match[1].str() + "." + match[2].str() + "." + match[3].str() + "." + match[4].str();
}

// Splits at the dots so that versions compare as numbers: as text, 10.0.9200.0 would sort above
// 10.0.19041.0. Empty text gives an empty list, and a part that does not start with a number makes
// std::stoi throw.
std::vector<int> VersionNumbers(const std::string& text) {
    std::vector<int> numbers;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, '.');) numbers.push_back(std::stoi(part));
    return numbers;
}

// Loads the manifest of the build named by the parameter before each test, so that the bodies only
// query Document.
class PackageManifestTest : public ::testing::TestWithParam<ModuleBuild> {
protected:
    void SetUp() override {
        // A missing Windows DLL skips the test with its reason, while a missing host manifest
        // falls through to the assertion below and fails.
        if (GetParam() == ModuleBuild::Windows) {
            const std::string missing = qvtest::MissingDllReason();
            if (!missing.empty()) GTEST_SKIP() << missing;
        }
        Path = ManifestOf(GetParam());
        // A fatal failure in SetUp keeps the test body from running, so no query meets an unloaded
        // document.
        ASSERT_TRUE(fs::exists(Path)) << Path << " was not written by the build";
        const pugi::xml_parse_result parsed = Document.load_file(Path.c_str());
        ASSERT_TRUE(parsed) << Path << ": " << parsed.description() << " at byte " << parsed.offset;
    }

    // pugixml compares a prefixed name in a query as plain text and does not resolve the prefix.
    // The queries therefore depend on the bindings that the first test checks.
    pugi::xpath_node_set All(const char* query) const { return Document.select_nodes(query); }
    // Expects a single match but still returns a node, since a fatal assertion cannot be used in a
    // function with a result. With no match the node is null, and its attributes and text read as
    // empty strings, so callers go on to fail their own comparisons.
    pugi::xml_node One(const char* query) const {
        const pugi::xpath_node_set found = All(query);
        EXPECT_EQ(1u, found.size()) << query;
        return found.empty() ? pugi::xml_node() : found.first().node();
    }
    std::string Attribute(const char* query, const char* name) const {
        return One(query).attribute(name).value();
    }

    fs::path Path;
    pugi::xml_document Document;
};

TEST_P(PackageManifestTest, PrefixesAreBoundToTheDocumentedNamespaces) {
    const pugi::xml_node package = One("/Package");
    const std::pair<const char*, const char*> bindings[] = {
        {"xmlns", "http://schemas.microsoft.com/appx/manifest/foundation/windows10"},
        {"xmlns:uap", "http://schemas.microsoft.com/appx/manifest/uap/windows10"},
        {"xmlns:uap10", "http://schemas.microsoft.com/appx/manifest/uap/windows10/10"},
        {"xmlns:rescap", "http://schemas.microsoft.com/appx/manifest/foundation/windows10/restrictedcapabilities"},
        {"xmlns:desktop4", "http://schemas.microsoft.com/appx/manifest/desktop/windows10/4"},
        {"xmlns:desktop5", "http://schemas.microsoft.com/appx/manifest/desktop/windows10/5"},
        {"xmlns:com", "http://schemas.microsoft.com/appx/manifest/com/windows10"},
    };
    for (const auto& [name, uri] : bindings) EXPECT_STREQ(uri, package.attribute(name).value()) << name;
    // No element rebinds a prefix below the root.
    EXPECT_EQ(0u, All("/Package//*[@*[starts-with(name(), 'xmlns')]]").size());
}

TEST_P(PackageManifestTest, IdentityIsTheVersionBlocksForX64AndASigningSubject) {
    EXPECT_FALSE(Attribute("/Package/Identity", "Name").empty());
    // The first check ties the manifest to the resource script, the second pins the number itself.
    // Two empty versions would pass the first and fail the second. A version change has to touch
    // the script, the manifest and this literal.
    EXPECT_EQ(VersionBlockVersion(), Attribute("/Package/Identity", "Version"));
    EXPECT_EQ("1.2.0.0", Attribute("/Package/Identity", "Version"));
    EXPECT_EQ("x64", Attribute("/Package/Identity", "ProcessorArchitecture"));
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // subject begins with CN=.
    EXPECT_EQ(0u, Attribute("/Package/Identity", "Publisher").rfind("CN=", 0));
}

TEST_P(PackageManifestTest, ASparsePackageOfAFullTrustDesktopProgram) {
    EXPECT_STREQ("true", One("/Package/Properties/uap10:AllowExternalContent").child_value());
    EXPECT_EQ(1u, All("/Package/Capabilities/rescap:Capability[@Name='runFullTrust']").size());
    const pugi::xml_node family = One("/Package/Dependencies/TargetDeviceFamily");
    EXPECT_STREQ("Windows.Desktop", family.attribute("Name").value());
    // Vectors compare number by number from the left: 10.0.22000.0 passes, and 10.0.18362.0 fails
    // at its third number. A missing attribute gives an empty list, which sorts below the minimum
    // and fails too.
    EXPECT_GE(VersionNumbers(family.attribute("MinVersion").value()), (std::vector<int>{10, 0, 19041, 0}));
    EXPECT_FALSE(std::string(family.attribute("MaxVersionTested").value()).empty());

    const pugi::xml_node application = One("/Package/Applications/Application");
    EXPECT_FALSE(std::string(application.attribute("Id").value()).empty());
    EXPECT_FALSE(std::string(application.attribute("Executable").value()).empty());
    EXPECT_STREQ("mediumIL", application.attribute("uap10:TrustLevel").value());
    EXPECT_STREQ("win32App", application.attribute("uap10:RuntimeBehavior").value());
}

TEST_P(PackageManifestTest, TheLogosItNamesAreBesideIt) {
    std::vector<std::string> logos{One("/Package/Properties/Logo").child_value()};
    const pugi::xml_node visual = One("/Package/Applications/Application/uap:VisualElements");
    for (const char* attribute : {"DisplayName", "Description", "BackgroundColor"})
        EXPECT_FALSE(std::string(visual.attribute(attribute).value()).empty()) << attribute;
    for (const char* attribute : {"Square150x150Logo", "Square44x44Logo"})
        logos.push_back(visual.attribute(attribute).value());
    // Taken by value because the separators are rewritten below.
    for (std::string logo : logos) {
        ASSERT_FALSE(logo.empty());
        // On the host a backslash is an ordinary character in a file name, so the manifest's
        // separators must be turned before the path is joined.
        std::replace(logo.begin(), logo.end(), '\\', '/');
        std::ifstream in(Path.parent_path() / logo, std::ios::binary);
        // Zeroed first, so a missing or shorter file leaves bytes that cannot equal the PNG
        // signature. The array has no terminator, which is why the comparison passes its length.
        char signature[8] = {};
        in.read(signature, sizeof signature);
        EXPECT_EQ(std::string("\x89PNG\r\n\x1a\n", 8), std::string(signature, sizeof signature)) << logo;
    }
}

TEST_P(PackageManifestTest, TheVerbIsOnFilesAndFoldersAndItsClassIsTheModules) {
    // One text is compared with both the verb's Clsid and the COM class's Id, so the two must
    // agree in case and braces as well as in value.
    const std::string clsid = QV_COMMAND_CLSID_TEXT;
    const pugi::xpath_node_set types = All(
        "/Package/Applications/Application/Extensions/desktop4:Extension[@Category='windows.fileExplorerContextMenus']"
        "/desktop4:FileExplorerContextMenus/desktop5:ItemType");
    // A multiset ignores the order of the item types but keeps repeats: a second "*" entry would
    // make the final comparison fail, where a set would hide it.
    std::multiset<std::string> seen;
    for (const pugi::xpath_node& type : types) {
        seen.insert(type.node().attribute("Type").value());
        // Relative query: it counts the verbs of this item type alone.
        const pugi::xpath_node_set verbs = type.node().select_nodes("desktop5:Verb");
        ASSERT_EQ(1u, verbs.size()) << type.node().attribute("Type").value();
        EXPECT_STREQ("QuvaroExt", verbs.first().node().attribute("Id").value());
        EXPECT_EQ(clsid, verbs.first().node().attribute("Clsid").value());
    }
    EXPECT_EQ((std::multiset<std::string>{"*", "Directory"}), seen);

    const pugi::xml_node server = One(
        "/Package/Applications/Application/Extensions/com:Extension[@Category='windows.comServer']"
        "/com:ComServer/com:SurrogateServer");
    const pugi::xpath_node_set classes = server.select_nodes("com:Class");
    ASSERT_EQ(1u, classes.size());
    const pugi::xml_node declared = classes.first().node();
    EXPECT_EQ(clsid, declared.attribute("Id").value());
    EXPECT_STREQ("STA", declared.attribute("ThreadingModel").value());
    // The module it names is the one built beside the manifest.
    const std::string module = GetParam() == ModuleBuild::Host ? "QuvaroExt.so" : "QuvaroExt.dll";
    EXPECT_EQ(module, declared.attribute("Path").value());
    EXPECT_TRUE(fs::exists(Path.parent_path() / module));
}

// The TEST_P bodies above have no parameter to run with until the suite is instantiated.
QV_INSTANTIATE_FOR_BOTH_MODULES(PackageManifestTest);

}  // namespace
