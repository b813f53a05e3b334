// The package commands: a sparse package registered, removed and listed as
// Windows' deployment service does it (Add-AppxPackage -Register, with
// -Stage and provisioning for all users; Remove-AppxPackage;
// Get-AppxPackage), kept in the stand-in's own keys, which
// GetPackagesByPackageFamily reads.
#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <type_traits>

#include "tools/host/host.h"
#include "tools/host/package_manifest.h"
#include "tools/host/status_text.h"

namespace host {
namespace {

// APPX_E_INVALID_MANIFEST: the manifest breaks the package schema.
constexpr HRESULT kInvalidManifest = static_cast<HRESULT>(0x80080204L);

// Win32 codes and HRESULTs share one reporting path through this. ERROR_DIRECTORY, 267 or 0x10B,
// becomes 0x8007010B; zero stays zero, which is no error, so callers pass it failures.
HRESULT FromWin32(DWORD error) {
    return HRESULT_FROM_WIN32(error);
}

// The scope decides where a registration lives, and the same full name can stand under both roots
// at once. A record's allUsers therefore has to go with its full name whenever its key is written
// or deleted.
HKEY RootOf(bool allUsers) {
    return allUsers ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
}

const char* ScopeText(bool allUsers) {
    return allUsers ? "for all users" : "for the user";
}

// Two calls: the first learns the size, the second fetches the bytes. A missing value and a value
// of another type than REG_SZ both give empty text and success, so a caller cannot tell them from
// a stored empty string.
LONG ReadValue(HKEY key, const WCHAR* name, std::u16string& text) {
    text.clear();
    DWORD type = 0, size = 0;
    LONG result = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
    if (result == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;  // an empty field
    if (result != ERROR_SUCCESS) return result;
    // One unit more than the stored size, zero-filled: the registry can hold a string without its
    // terminator, and the length taken below still ends inside the buffer. Six stored bytes give 6
    // / 2 + 1 = 4 units.
    std::vector<WCHAR> data(size / sizeof(WCHAR) + 1, 0);
    // size still holds the first call's answer, so a value that grew in between comes back as an
    // error and is not cut short.
    result = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
    if (result != ERROR_SUCCESS) return result;
    if (type == REG_SZ) text.assign(data.data(), std::char_traits<char16_t>::length(data.data()));
    return ERROR_SUCCESS;
}

// The values of a registration's key, by name: one list for writing and
// reading it back.
template <class Registration>
auto RegistrationFields(Registration& package) {
    using Field = std::conditional_t<std::is_const_v<Registration>, const std::u16string*, std::u16string*>;
    // The pointers lead into the package passed in, so the array must not outlive it. A const
    // package gives const pointers, which lets WriteRegistration and ReadScope share the table. A
    // new field needs its row here and a higher count. The full name and the scope have no row
    // because the key's name and its root carry them.
    return std::array<std::pair<const char16_t*, Field>, 9>{{
        {u"Name", &package.name},
        {u"Publisher", &package.publisher},
        {u"Version", &package.version},
        {u"ProcessorArchitecture", &package.architecture},
        {u"ResourceId", &package.resourceId},
        {u"FamilyName", &package.family},
        {u"Contents", &package.contents},
        {u"Manifest", &package.manifest},
        {u"ExternalLocation", &package.externalLocation},
    }};
}

// Appends to out without clearing it, so that ReadRegistrations can gather two scopes in one
// vector. A missing repository key counts as an empty scope; another failure ends the reading with
// out partly filled.
LONG ReadScope(bool allUsers, std::vector<PackageRegistration>& out) {
    CUniqueRegistryKey repository;
    LONG result = RegOpenKeyExW(RootOf(allUsers), QV_TEST_PACKAGE_REPOSITORY, 0, KEY_READ, repository.put());
    if (result == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    if (result != ERROR_SUCCESS) return result;
    for (DWORD index = 0;; ++index) {
        // A registry key's name has at most 255 characters, so 256 units hold it with its
        // terminator. RegEnumKeyExW overwrites length with the length found, so it must be set
        // again on each pass.
        WCHAR name[256];
        DWORD length = 256;
        result = RegEnumKeyExW(repository.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (result == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
        if (result != ERROR_SUCCESS) return result;
        CUniqueRegistryKey key;
        result = RegOpenKeyExW(repository.get(), name, 0, KEY_QUERY_VALUE, key.put());
        if (result != ERROR_SUCCESS) return result;
        PackageRegistration package;
        package.allUsers = allUsers;
        package.fullName.assign(name, length);
        // The package joins out after its last field is read, so an early return here drops a
        // half-read one.
        for (const auto& [value, field] : RegistrationFields(package))
            if ((result = ReadValue(key.get(), value, *field)) != ERROR_SUCCESS) return result;
        out.push_back(std::move(package));
    }
}

// a.b.c.d, each 0 to 65535, as one number; false for another form.
bool ParseVersion(const std::string& text, unsigned long long& value) {
    value = 0;
    size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        size_t end = at;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        if (end == at || end - at > 5) return false;
        const unsigned long number = std::stoul(text.substr(at, end - at));
        if (number > 65535) return false;
        value = value << 16 | number;
        // The first three parts need a dot after them and the fourth must end the text: "1.2.3"
        // fails at its third part, "1.2.3.4.5" at its fourth.
        if (part < 3 && (end >= text.size() || text[end] != '.')) return false;
        at = end + 1;
        if (part == 3 && end != text.size()) return false;
    }
    return true;
}

// The ranges are compared directly, so the answer does not depend on the locale. An underscore is
// refused, which keeps the name free of the separator that joins the parts of the full name.
bool IsPackageName(const std::string& name) {
    if (name.size() < 3 || name.size() > 50) return false;
    for (char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-'))
            return false;
    return true;
}

std::string Hex(const unsigned char* bytes, size_t size) {
    std::string text;
    // Two digits and the terminator. The fixed width keeps leading zeros, so the byte 0x0A gives
    // "0a" and a 32-byte digest gives 64 characters.
    char pair[3];
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        text += pair;
    }
    return text;
}

// The SHA-256 of the file's bytes in hexadecimal; "" when it cannot be read.
std::string ContentsOf(const std::string& file) {
    // The bytes are hashed as they lie in the file, without line-end conversion, so a change of
    // white space alone already counts as other contents in RunPackageAdd.
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
    return Hex(digest, length);
}

// A path of the manifest relative to the install folder, as a host path
// inside it; "" when it leaves the folder.
std::string InFolder(const std::u16string& folder, const std::string& relative) {
    // Slashes are turned round before the checks below, which look for backslashes alone; "a/../b"
    // would otherwise pass the search for a climbing part.
    std::u16string path = Text(relative.c_str());
    for (char16_t& c : path)
        if (c == u'/') c = u'\\';
    // A leading backslash covers "\x" and "\\server\x"; a colon in second place covers "C:\x" as
    // well as "C:x".
    const bool absolute = path.rfind(u"\\", 0) == 0 || (path.size() >= 2 && path[1] == u':');
    // With a backslash added at both ends, one search finds ".." as the first, a middle or the
    // last part: "..\a" becomes "\..\a\". A name such as "a..b" does not match, while "a\..\b" is
    // refused although it ends up inside the folder.
    const bool climbs = (u"\\" + path + u"\\").find(u"\\..\\") != std::u16string::npos;
    if (absolute || climbs || path.empty()) return {};
    // Folder and path are joined as they are, so the folder must already end in a backslash.
    return HostPathOf(folder + path);
}

// hr serves the message alone; the caller chooses the exit code, such as kInputRefused for a
// manifest it cannot accept. The code is handed back so that a command can report and return in
// one statement.
int Refuse(HRESULT hr, const std::string& why, int code) {
    std::cerr << "quvaro-host package: refused: " << DescribeHResult(hr) << ": " << why << "\n";
    return code;
}

// The size is in bytes and counts the terminator: "x64" takes (3 + 1) * 2 = 8 bytes. An empty text
// is stored too, as its terminator of 2 bytes.
LONG SetText(HKEY key, const char16_t* name, const std::u16string& text) {
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
}

// The full name is the subkey's name. That allows one registration per full name in a scope, and
// ReadScope gets the name back from the enumeration.
std::u16string RepositoryKey(const std::u16string& fullName) {
    return std::u16string(QV_TEST_PACKAGE_REPOSITORY) + u"\\" + fullName;
}

// Writes the registration; on a failure nothing of it stays.
LONG WriteRegistration(const PackageRegistration& package) {
    const HKEY root = RootOf(package.allUsers);
    const std::u16string path = RepositoryKey(package.fullName);
    CUniqueRegistryKey key;
    // An existing key is opened, not refused, so registering the same full name again overwrites
    // its values in place.
    LONG result = RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, key.put(), nullptr);
    if (result != ERROR_SUCCESS) return result;
    for (const auto& [name, value] : RegistrationFields(package)) {
        if ((result = SetText(key.get(), name, *value)) == ERROR_SUCCESS) continue;
        // The handle is closed first, so that none of this function's handles is open on the key
        // when RegDeleteTreeW removes it.
        key.reset();
        RegDeleteTreeW(root, path.c_str());
        return result;
    }
    return ERROR_SUCCESS;
}

}  // namespace

// The user's registrations come first, then those for all users, and RunPackageList prints them in
// that order. On a failure the vector may hold a part of them, so callers use it on success alone.
LONG ReadRegistrations(std::vector<PackageRegistration>& registrations) {
    registrations.clear();
    const LONG result = ReadScope(false, registrations);
    return result != ERROR_SUCCESS ? result : ReadScope(true, registrations);
}

// Checks the manifest and the location, forms the package's identity, compares it with what is
// registered, and changes the registry last. A refusal on account of the input or of a registered
// version therefore comes before the first deletion and leaves the registry as it was.
int RunPackageAdd(const std::string& manifestArgument, const std::string& locationArgument, bool allUsers) {
    // Provisioning for every user is the administrators'.
    if (allUsers && !QvTestIsElevated())
        return Refuse(E_ACCESSDENIED, "a package is registered for all users only from an elevated process",
                      kCallFailed);
    std::u16string manifestPath;
    if (const std::string refused = ResolvePath(manifestArgument, manifestPath); !refused.empty()) {
        std::cerr << "quvaro-host package add: cannot use the manifest: " << refused << "\n";
        return kInputRefused;
    }
    const std::string manifestFile = HostPathOf(manifestPath);
    Manifest manifest;
    if (const std::string refused = ReadManifest(manifestFile, manifest); !refused.empty())
        return Refuse(kInvalidManifest, manifestFile + ": " + refused, kInputRefused);
    // Filled by the check of the form below and kept for the comparison with the registered
    // versions; the full name uses the manifest's own text.
    unsigned long long version = 0;
    if (!IsPackageName(manifest.name))
        return Refuse(kInvalidManifest, "the Name \"" + manifest.name + "\" is not 3 to 50 of A-Z a-z 0-9 . -",
                      kInputRefused);
    if (!ParseVersion(manifest.version, version))
        return Refuse(kInvalidManifest, "the Version \"" + manifest.version + "\" is not a.b.c.d (each 0 to 65535)",
                      kInputRefused);
    // The match is exact, so "X64" is refused; the text goes unchanged into the full name.
    static const char* const architectures[] = {"x86", "x64", "arm", "arm64", "neutral"};
    bool knownArchitecture = false;
    for (const char* known : architectures) knownArchitecture = knownArchitecture || manifest.architecture == known;
    if (!knownArchitecture)
        return Refuse(kInvalidManifest,
                      "the ProcessorArchitecture \"" + manifest.architecture + "\" is none of x86, x64, arm, arm64, neutral",
                      kInputRefused);
    if (const std::string refused = PublisherRefusal(manifest.publisher); !refused.empty())
        return Refuse(kInvalidManifest, refused, kInputRefused);

    // The external location: by default the manifest's folder.
    std::u16string location = manifestPath.substr(0, manifestPath.find_last_of(u'\\') + 1);
    if (!locationArgument.empty()) {
        if (const std::string refused = ResolvePath(locationArgument, location); !refused.empty()) {
            std::cerr << "quvaro-host package add: cannot use the external location: " << refused << "\n";
            return kInputRefused;
        }
    }
    // With an error_code the file checks do not throw: a path that cannot be examined counts as no
    // folder or no file.
    std::error_code error;
    if (!std::filesystem::is_directory(HostPathOf(location), error))
        return Refuse(FromWin32(ERROR_DIRECTORY), "the external location " + ToUtf8(location) + " is not a folder",
                      kInputRefused);
    // InFolder needs this ending: "C:\app" and "a.dll" would otherwise join to "C:\appa.dll".
    if (location.back() != u'\\') location += u'\\';

    // What the package names must be there: every verb's class declared,
    // its module and every logo a file in the external location.
    for (const PackagedVerb& verb : manifest.verbs) {
        // The first class with the verb's id is taken, and a later one with the same id is
        // ignored. A class that no verb names is not checked for its module.
        const PackagedClass* declared = nullptr;
        for (const PackagedClass& candidate : manifest.classes)
            if (declared == nullptr && SameClass(candidate.id, verb.classId)) declared = &candidate;
        if (declared == nullptr)
            return Refuse(FromWin32(ERROR_INSTALL_REGISTRATION_FAILURE),
                          "the verb " + verb.id + " names the class {" + verb.classText +
                              "}, which no com:Class of a windows.comServer extension declares",
                          kCallFailed);
        const std::string module = InFolder(location, declared->path);
        if (module.empty() || !std::filesystem::is_regular_file(module, error))
            return Refuse(FromWin32(ERROR_INSTALL_REGISTRATION_FAILURE),
                          "the module " + declared->path + " of com:Class " + declared->idText +
                              " is not a file in the external location " + ToUtf8(location),
                          kCallFailed);
    }
    for (const std::string& logo : manifest.logos) {
        const std::string file = InFolder(location, logo);
        if (file.empty() || !std::filesystem::is_regular_file(file, error))
            return Refuse(FromWin32(ERROR_INSTALL_REGISTRATION_FAILURE),
                          "the logo " + logo + " is not a file in the external location " + ToUtf8(location),
                          kCallFailed);
    }

    PackageRegistration package;
    package.allUsers = allUsers;
    package.name = Text(manifest.name.c_str());
    package.publisher = Text(manifest.publisher.c_str());
    package.version = Text(manifest.version.c_str());
    package.architecture = Text(manifest.architecture.c_str());
    package.resourceId = Text(manifest.resourceId.c_str());
    package.manifest = manifestPath;
    package.externalLocation = location;
    package.contents = Text(ContentsOf(manifestFile).c_str());
    // The id borrows the package's own strings, so name and publisher must not change before the
    // call returns. The casts are there because PACKAGE_ID declares its members non-const. The
    // family depends on these two alone, so the rest stays zero.
    PACKAGE_ID id{};
    id.name = const_cast<PWSTR>(package.name.c_str());
    id.publisher = const_cast<PWSTR>(package.publisher.c_str());
    WCHAR family[PACKAGE_FAMILY_NAME_MAX_LENGTH + 1];
    UINT32 familyLength = PACKAGE_FAMILY_NAME_MAX_LENGTH + 1;
    const LONG formed = PackageFamilyNameFromId(&id, &familyLength, family);
    if (formed != ERROR_SUCCESS)
        return Refuse(FromWin32(static_cast<DWORD>(formed)), "PackageFamilyNameFromId failed", kCallFailed);
    package.family = family;
    const std::u16string publisherId = package.family.substr(package.name.size() + 1);
    package.fullName = package.name + u"_" + package.version + u"_" + package.architecture + u"_" +
                       package.resourceId + u"_" + publisherId;

    // One version of a family for the user: the same again is registered
    // again, other contents under the same version are refused, a lower
    // version is a downgrade, a higher one replaces the older.
    std::vector<PackageRegistration> registered;
    // Both scopes are read although one will change, because a registration in the other scope can
    // refuse this one too.
    if (const LONG result = ReadRegistrations(registered); result != ERROR_SUCCESS) {
        std::cerr << "quvaro-host: cannot read the registered packages: " << DescribeWin32Error(result) << "\n";
        return ExitCodeForError(static_cast<DWORD>(result));
    }
    // These point into registered, which must stay unchanged until the deletions are done.
    std::vector<const PackageRegistration*> replaced;
    bool again = false;
    for (const PackageRegistration& known : registered) {
        if (lstrcmpiW(known.family.c_str(), package.family.c_str()) != 0) continue;
        unsigned long long knownVersion = 0;
        ParseVersion(ToUtf8(known.version), knownVersion);
        if (knownVersion > version)
            return Refuse(FromWin32(ERROR_INSTALL_PACKAGE_DOWNGRADE),
                          ToUtf8(known.fullName) + " is registered " + ScopeText(known.allUsers) +
                              ", a higher version: remove it first (package remove " + manifest.name + ")",
                          kCallFailed);
        if (knownVersion == version && known.contents != package.contents)
            return Refuse(FromWin32(ERROR_PACKAGE_ALREADY_EXISTS),
                          ToUtf8(known.fullName) + " is registered " + ScopeText(known.allUsers) +
                              " with other contents: a changed manifest needs a higher Version, or a removal first",
                          kCallFailed);
        // The checks above count for both scopes, but what follows concerns the chosen one: adding
        // for the user never removes a package registered for all users.
        if (known.allUsers != allUsers) continue;
        // The flag changes the message alone. The registration is written either way, so the same
        // manifest with another external location stores the new location.
        if (knownVersion == version)
            again = true;
        else
            replaced.push_back(&known);
    }
    // The version is part of the key's name, so writing the new registration would not overwrite
    // the older one; each older key has to be deleted by its own name.
    for (const PackageRegistration* old : replaced) {
        const LONG result = RegDeleteTreeW(RootOf(old->allUsers), RepositoryKey(old->fullName).c_str());
        if (result != ERROR_SUCCESS)
            return Refuse(FromWin32(static_cast<DWORD>(result)), "cannot remove " + ToUtf8(old->fullName),
                          ExitCodeForError(static_cast<DWORD>(result)));
        std::cout << "updated from " << ToUtf8(old->fullName) << "\n";
    }
    if (const LONG result = WriteRegistration(package); result != ERROR_SUCCESS)
        return Refuse(FromWin32(static_cast<DWORD>(result)), "the registration cannot be kept",
                      ExitCodeForError(static_cast<DWORD>(result)));
    std::cout << (again ? "registered again (the same package): " : "registered ") << ToUtf8(package.fullName)
              << " " << ScopeText(allUsers) << "\n"
              << "  family:            " << ToUtf8(package.family) << "\n"
              << "  manifest:          " << ToUtf8(package.manifest) << "\n"
              << "  external location: " << ToUtf8(package.externalLocation) << "\n";
    return kSuccess;
}

// The argument may be the package's Name or its full name, in any case of letters. A Name can
// match several registrations of the scope, such as equal names from different publishers, and all
// of them are removed; a full name narrows it to one.
int RunPackageRemove(const std::string& nameArgument, bool allUsers) {
    if (allUsers && !QvTestIsElevated())
        return Refuse(E_ACCESSDENIED, "a package is removed for all users only from an elevated process", kCallFailed);
    const std::u16string name = Text(nameArgument.c_str());
    std::vector<PackageRegistration> registered;
    if (const LONG result = ReadRegistrations(registered); result != ERROR_SUCCESS) {
        std::cerr << "quvaro-host: cannot read the registered packages: " << DescribeWin32Error(result) << "\n";
        return ExitCodeForError(static_cast<DWORD>(result));
    }
    bool removed = false;
    // The loop runs over the list read beforehand, so deleting keys does not shift an enumeration.
    // The first failure ends it, and packages already removed stay removed.
    for (const PackageRegistration& known : registered) {
        if (known.allUsers != allUsers) continue;
        if (lstrcmpiW(known.name.c_str(), name.c_str()) != 0 && lstrcmpiW(known.fullName.c_str(), name.c_str()) != 0)
            continue;
        const LONG result = RegDeleteTreeW(RootOf(allUsers), RepositoryKey(known.fullName).c_str());
        if (result != ERROR_SUCCESS)
            return Refuse(FromWin32(static_cast<DWORD>(result)), "cannot remove " + ToUtf8(known.fullName),
                          ExitCodeForError(static_cast<DWORD>(result)));
        std::cout << "removed " << ToUtf8(known.fullName) << " " << ScopeText(allUsers) << "\n";
        removed = true;
    }
    // A package registered in the other scope alone ends here too, which is why the message names
    // the scope.
    if (!removed)
        return Refuse(FromWin32(ERROR_INSTALL_PACKAGE_NOT_FOUND),
                      "no package named " + nameArgument + " is registered " + ScopeText(allUsers), kCallFailed);
    return kSuccess;
}

int RunPackageList() {
    std::vector<PackageRegistration> registered;
    if (const LONG result = ReadRegistrations(registered); result != ERROR_SUCCESS) {
        std::cerr << "quvaro-host: cannot read the registered packages: " << DescribeWin32Error(result) << "\n";
        return ExitCodeForError(static_cast<DWORD>(result));
    }
    if (registered.empty()) std::cout << "no package is registered\n";
    for (const PackageRegistration& package : registered)
        std::cout << ToUtf8(package.fullName) << " (" << ScopeText(package.allUsers) << ")\n"
                  << "  family:            " << ToUtf8(package.family) << "\n"
                  << "  publisher:         " << ToUtf8(package.publisher) << "\n"
                  << "  manifest:          " << ToUtf8(package.manifest) << "\n"
                  << "  external location: " << ToUtf8(package.externalLocation) << "\n";
    return kSuccess;
}

// Needs nothing registered: it reads the manifest and prints a line for each pair of verb and item
// type. A type that two verbs share appears twice, and a verb without item types prints nothing.
int RunPackageItemTypes(const std::string& manifestArgument) {
    std::u16string manifestPath;
    if (const std::string refused = ResolvePath(manifestArgument, manifestPath); !refused.empty()) {
        std::cerr << "quvaro-host package item-types: cannot use the manifest: " << refused << "\n";
        return kInputRefused;
    }
    Manifest manifest;
    if (const std::string refused = ReadManifest(HostPathOf(manifestPath), manifest); !refused.empty())
        return Refuse(kInvalidManifest, refused, kInputRefused);
    for (const PackagedVerb& verb : manifest.verbs)
        for (const ItemType& type : verb.itemTypes)
            std::cout << "desktop" << type.schema << " " << type.name << " " << verb.id << "\n";
    return kSuccess;
}

}  // namespace host
