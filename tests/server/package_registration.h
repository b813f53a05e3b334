// The sparse package as the module's tests need it: its identity read from
// the manifest the build wrote beside each module, and a registration for
// the user in the stand-in's repository keys (platform/testctl/kernel.h),
// which is what GetPackagesByPackageFamily reads.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "platform/test_control.h"
#include "tests/server/server_fixture.h"

namespace qvtest {

// Turns a module's manifest into a registered package and back out again. The manifest's Identity
// element is read as text, unescaped and converted to UTF-16; the family name is computed from its
// name and publisher, and registration writes one key per package, named by the full name. Removal
// deletes the parent of those keys, so it clears registrations made from any identity. Failures
// are reported as gtest failures, not return values.
struct PackageIdentity {
    std::u16string Name, Publisher, Version;
};

// Empty on failure, which includes text that needs more than 1024 units with its terminator;
// ManifestIdentity reports an empty field.
inline std::u16string Utf16Of(const std::string& text) {
    WCHAR wide[1024] = {};
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide, 1024);
    return length > 0 ? std::u16string(reinterpret_cast<const char16_t*>(wide)) : std::u16string();
}

inline std::string XmlUnescaped(std::string text) {
    // The ampersand entity must come last: "&amp;lt;" then ends as "&lt;", where decoding it first
    // would give "<".
    const std::pair<const char*, const char*> entities[] = {
        {"&quot;", "\""}, {"&apos;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
    // The search resumes one past the replacement, so a decoded "&" never starts a second match.
    for (const auto& [from, to] : entities)
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + 1))
            text.replace(at, std::strlen(from), to);
    return text;
}

// The Identity of the manifest beside the module of `build`.
inline PackageIdentity ManifestIdentity(ModuleBuild build) {
    const std::filesystem::path manifest = std::filesystem::path(ModuleFile(build)).parent_path() / "AppxManifest.xml";
    std::ifstream in(manifest, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::smatch identity;
    EXPECT_TRUE(std::regex_search(text, identity, std::regex(R"(<Identity\s[^>]*>)"))) << manifest;
    PackageIdentity id;
    // A named copy, because the match results below hold iterators into it.
    const std::string element = identity.str();
    for (auto [attribute, out] : {std::pair{"Name", &id.Name}, {"Publisher", &id.Publisher}, {"Version", &id.Version}}) {
        // The leading whitespace in the pattern keeps "Name" from matching the tail of a longer
        // attribute name.
        std::smatch value;
        if (std::regex_search(element, value, std::regex(std::string("\\s") + attribute + "=\"([^\"]*)\"")))
            *out = Utf16Of(XmlUnescaped(value[1].str()));
        EXPECT_FALSE(out->empty()) << attribute << " of " << manifest;
    }
    return id;
}

// The family name Windows forms from the identity.
inline std::u16string FamilyNameOf(const PackageIdentity& id) {
    // Writable copies, since PACKAGE_ID takes non-const pointers; they must outlive the call.
    std::u16string name = id.Name, publisher = id.Publisher;
    PACKAGE_ID packageId = {};
    packageId.processorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
    packageId.name = reinterpret_cast<PWSTR>(name.data());
    packageId.publisher = reinterpret_cast<PWSTR>(publisher.data());
    WCHAR family[PACKAGE_FAMILY_NAME_MAX_LENGTH + 1] = {};
    UINT32 length = PACKAGE_FAMILY_NAME_MAX_LENGTH + 1;
    EXPECT_EQ(ERROR_SUCCESS, PackageFamilyNameFromId(&packageId, &length, family));
    return reinterpret_cast<const char16_t*>(family);
}

inline std::u16string RepositoryKey() {
    return std::u16string(QV_TEST_PACKAGE_REPOSITORY);
}

// Registers the package for the user, as Add-AppxPackage -Register does.
inline void RegisterPackageForUser(const PackageIdentity& id) {
    const std::u16string family = FamilyNameOf(id);
    const std::u16string fullName = id.Name + u"_" + id.Version + u"_x64__" + family.substr(family.find(u'_') + 1);
    const std::u16string key = RepositoryKey() + u"\\" + fullName;
    HKEY opened = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, reinterpret_cast<LPCWSTR>(key.c_str()), 0, nullptr, 0,
                                             KEY_WRITE, nullptr, &opened, nullptr));
    for (auto [name, text] : {std::pair{u"Name", id.Name}, {u"Publisher", id.Publisher}, {u"FamilyName", family}}) {
        // The size is in bytes and counts the terminator: "Demo" is stored as 10.
        EXPECT_EQ(ERROR_SUCCESS, RegSetValueExW(opened, reinterpret_cast<LPCWSTR>(name), 0, REG_SZ,
                                                reinterpret_cast<const BYTE*>(text.c_str()),
                                                static_cast<DWORD>((text.size() + 1) * sizeof(char16_t))));
    }
    RegCloseKey(opened);
}

// Removes every registration of the user's.
inline void RemoveUserPackages() {
    const std::u16string key = RepositoryKey();
    // A missing key is accepted, so this can run before anything was registered.
    const LONG result = RegDeleteTreeW(HKEY_CURRENT_USER, reinterpret_cast<LPCWSTR>(key.c_str()));
    EXPECT_TRUE(result == ERROR_SUCCESS || result == ERROR_FILE_NOT_FOUND) << result;
}

}  // namespace qvtest
