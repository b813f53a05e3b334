// Package identity: the family name as Windows forms it, and the packages
// of a family registered for the user (platform/testctl/kernel.h names the
// keys they are kept in).
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "extension/unique_handle.h"
#include "platform/internal/strings.h"
#include "platform/test_control.h"

namespace {

// Crockford's base 32, lower case, as package identities write it.
const char kCrockford[] = "0123456789abcdefghjkmnpqrstvwxyz";

// The 13 characters of a publisher id: the first 8 bytes of the SHA-256 of
// the publisher's UTF-16LE text, read as 64 bits and one zero bit more, 5
// bits a character.
bool PublisherId(const WCHAR* publisher, size_t length, std::u16string& id) {
    std::vector<unsigned char> bytes;
    bytes.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        bytes.push_back(static_cast<unsigned char>(publisher[i] & 0xFF));
        bytes.push_back(static_cast<unsigned char>(publisher[i] >> 8));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &digestLength, EVP_sha256(), nullptr) != 1 ||
        digestLength < 8)
        return false;
    unsigned __int128 bits = 0;
    for (int i = 0; i < 8; ++i) bits = bits << 8 | digest[i];
    bits <<= 1;
    id.clear();
    for (int i = 12; i >= 0; --i) id += static_cast<char16_t>(kCrockford[(bits >> (5 * i)) & 31]);
    return true;
}

bool NameUnit(WCHAR c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'.' ||
           c == u'-';
}

// A package name as the schema allows it: 3 to 50 of A-Z a-z 0-9 . -
bool IsPackageName(const std::u16string& name) {
    if (name.size() < 3 || name.size() > 50) return false;
    for (char16_t c : name)
        if (!NameUnit(c)) return false;
    return true;
}

bool IsPublisherId(const std::u16string& id) {
    if (id.size() != 13) return false;
    for (char16_t c : id) {
        const char16_t lower = c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
        bool found = false;
        for (const char* at = kCrockford; *at != 0 && !found; ++at) found = lower == static_cast<char16_t>(*at);
        if (!found) return false;
    }
    return true;
}

// A REG_SZ value of an open key; false when it is missing or of another type.
LONG ReadText(HKEY key, const WCHAR* name, std::u16string& text) {
    DWORD type = 0, size = 0;
    LONG result = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
    if (result != ERROR_SUCCESS) return result;
    if (type != REG_SZ) return ERROR_FILE_NOT_FOUND;
    std::vector<WCHAR> data(size / sizeof(WCHAR) + 1, 0);
    result = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
    if (result != ERROR_SUCCESS) return result;
    text.assign(data.data(), qvp::Utf16Length(data.data()));
    return ERROR_SUCCESS;
}

// The full names of the family's packages under one root's repository key,
// added to names once each. A missing key holds none; any other failure of
// the registry is answered.
LONG CollectFamily(HKEY root, const std::u16string& family, std::vector<std::u16string>& names) {
    CUniqueRegistryKey repository;
    LONG result = RegOpenKeyExW(root, QV_TEST_PACKAGE_REPOSITORY, 0, KEY_READ, repository.put());
    if (result == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    if (result != ERROR_SUCCESS) return result;
    for (DWORD index = 0;; ++index) {
        WCHAR name[256];
        DWORD length = 256;
        result = RegEnumKeyExW(repository.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (result == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
        if (result != ERROR_SUCCESS) return result;
        CUniqueRegistryKey package;
        result = RegOpenKeyExW(repository.get(), name, 0, KEY_QUERY_VALUE, package.put());
        if (result != ERROR_SUCCESS) return result;
        std::u16string registeredFamily;
        result = ReadText(package.get(), u"FamilyName", registeredFamily);
        if (result == ERROR_FILE_NOT_FOUND) continue;  // not a registration
        if (result != ERROR_SUCCESS) return result;
        if (lstrcmpiW(registeredFamily.c_str(), family.c_str()) != 0) continue;
        const std::u16string fullName(name, length);
        bool seen = false;
        for (const std::u16string& known : names) seen = seen || lstrcmpiW(known.c_str(), fullName.c_str()) == 0;
        if (!seen) names.push_back(fullName);
    }
}

}  // namespace

WINBASEAPI LONG WINAPI PackageFamilyNameFromId(const PACKAGE_ID* packageId, UINT32* packageFamilyNameLength,
                                               PWSTR packageFamilyName) {
    if (packageId == nullptr || packageFamilyNameLength == nullptr || packageId->name == nullptr ||
        packageId->publisher == nullptr)
        return ERROR_INVALID_PARAMETER;
    const std::u16string name(packageId->name, qvp::Utf16Length(packageId->name));
    const size_t publisherLength = qvp::Utf16Length(packageId->publisher);
    if (!IsPackageName(name) || publisherLength == 0 || publisherLength > 8192) return ERROR_INVALID_PARAMETER;
    std::u16string id;
    if (!PublisherId(packageId->publisher, publisherLength, id)) return ERROR_OUTOFMEMORY;
    const std::u16string family = name + u"_" + id;
    const UINT32 needed = static_cast<UINT32>(family.size() + 1);
    const UINT32 given = *packageFamilyNameLength;
    *packageFamilyNameLength = needed;
    if (packageFamilyName == nullptr || given < needed) return ERROR_INSUFFICIENT_BUFFER;
    for (size_t i = 0; i < family.size(); ++i) packageFamilyName[i] = family[i];
    packageFamilyName[family.size()] = 0;
    return ERROR_SUCCESS;
}

WINBASEAPI LONG WINAPI GetPackagesByPackageFamily(PCWSTR packageFamilyName, UINT32* count, PWSTR* packageFullNames,
                                                  UINT32* bufferLength, WCHAR* buffer) {
    if (packageFamilyName == nullptr || count == nullptr || bufferLength == nullptr ||
        (*count > 0 && packageFullNames == nullptr) || (*bufferLength > 0 && buffer == nullptr))
        return ERROR_INVALID_PARAMETER;
    const std::u16string family(packageFamilyName, qvp::Utf16Length(packageFamilyName));
    const size_t underscore = family.find(u'_');
    if (underscore == std::u16string::npos || !IsPackageName(family.substr(0, underscore)) ||
        !IsPublisherId(family.substr(underscore + 1)))
        return ERROR_INVALID_PARAMETER;
    // The user's own registrations, then those provisioned for every user.
    std::vector<std::u16string> names;
    LONG result = CollectFamily(HKEY_CURRENT_USER, family, names);
    if (result == ERROR_SUCCESS) result = CollectFamily(HKEY_LOCAL_MACHINE, family, names);
    if (result != ERROR_SUCCESS) return result;
    size_t characters = 0;
    for (const std::u16string& name : names) characters += name.size() + 1;
    const UINT32 givenCount = *count, givenLength = *bufferLength;
    *count = static_cast<UINT32>(names.size());
    *bufferLength = static_cast<UINT32>(characters);
    if (givenCount < names.size() || givenLength < characters) return ERROR_INSUFFICIENT_BUFFER;
    WCHAR* at = buffer;
    for (size_t i = 0; i < names.size(); ++i) {
        packageFullNames[i] = at;
        for (char16_t c : names[i]) *at++ = c;
        *at++ = 0;
    }
    return ERROR_SUCCESS;
}
