// What the classic handler knows of the package, to find it registered and
// to tell where its entry stands, is the manifest's own: the Identity's
// Name and Publisher, and the item types of the verb with the schema each
// is declared in (desktop5 read from Windows 10 1809, build 17763, on;
// desktop10 from Windows 11 22H2, build 22621). Read with pugixml from the
// manifest the build writes, by namespace, whatever the prefixes.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <map>
#include <string>

#include "extension/packaged_entry.h"

namespace {

const char kFoundation[] = "http://schemas.microsoft.com/appx/manifest/foundation/windows10";
const std::map<std::string, DWORD> kSchemaBuilds = {
    {"http://schemas.microsoft.com/appx/manifest/desktop/windows10/5", 17763},
    {"http://schemas.microsoft.com/appx/manifest/desktop/windows10/10", 22621},
};

std::string NamespaceOf(pugi::xml_node node) {
    const std::string name = node.name();
    const size_t colon = name.find(':');
    const std::string attribute = colon == std::string::npos ? "xmlns" : "xmlns:" + name.substr(0, colon);
    for (; node; node = node.parent())
        if (const pugi::xml_attribute bound = node.attribute(attribute.c_str())) return bound.value();
    return {};
}

std::string LocalName(pugi::xml_node node) {
    const std::string name = node.name();
    const size_t colon = name.find(':');
    return colon == std::string::npos ? name : name.substr(colon + 1);
}

std::string Utf8(const WCHAR* text) {
    std::string out;
    for (; *text != 0; ++text) {
        EXPECT_LT(*text, 0x80) << "the package's texts are ASCII";
        out += static_cast<char>(*text);
    }
    return out;
}

class PackageIdentityTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Manifest.load_file(QV_HOST_MANIFEST_FILE)) << QV_HOST_MANIFEST_FILE;
    }
    pugi::xml_document Manifest;
};

TEST_F(PackageIdentityTest, TheNameAndPublisherAreTheManifests) {
    pugi::xml_node identity;
    for (pugi::xml_node node : Manifest.document_element().children())
        if (LocalName(node) == "Identity" && NamespaceOf(node) == kFoundation) identity = node;
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity.attribute("Name").value(), Utf8(PackageIdentityName));
    EXPECT_EQ(identity.attribute("Publisher").value(), Utf8(PackageIdentityPublisher));
}

TEST_F(PackageIdentityTest, TheItemTypesAreTheManifestsWithTheBuildTheirSchemaIsReadFrom) {
    std::map<std::string, DWORD> declared;
    for (pugi::xpath_node found : Manifest.select_nodes("//*[@Type]")) {
        const pugi::xml_node type = found.node();
        if (LocalName(type) != "ItemType" || LocalName(type.parent()) != "FileExplorerContextMenus") continue;
        const auto schema = kSchemaBuilds.find(NamespaceOf(type));
        ASSERT_NE(schema, kSchemaBuilds.end()) << "an ItemType of " << NamespaceOf(type);
        declared[type.attribute("Type").value()] = schema->second;
    }
    std::map<std::string, DWORD> known;
    for (SIZE_T i = 0; i < PackageItemTypeCount; ++i) known[Utf8(PackageItemTypes[i].Type)] = PackageItemTypes[i].FirstBuild;
    EXPECT_EQ(declared, known);
    EXPECT_EQ(3u, declared.size()) << "*, Directory and Drive";
}

}  // namespace
