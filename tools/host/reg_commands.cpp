// reg export, import and query: the registry as the registry editor and
// reg.exe show it.
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>

#include "tools/host/host.h"
#include "tools/host/status_text.h"

namespace host {
namespace {

struct RootName {
    HKEY key;
    const char* name;
    const char* shortName;
};

const RootName kRoots[] = {
    {HKEY_CLASSES_ROOT, "HKEY_CLASSES_ROOT", "HKCR"},     {HKEY_CURRENT_USER, "HKEY_CURRENT_USER", "HKCU"},
    {HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE", "HKLM"},   {HKEY_USERS, "HKEY_USERS", "HKU"},
    {HKEY_CURRENT_CONFIG, "HKEY_CURRENT_CONFIG", "HKCC"},
};

bool SameAscii(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i] != 0; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return i == a.size() && b[i] == 0;
}

// "HKEY_CLASSES_ROOT\CLSID" or "HKCR\CLSID" as a root and a subkey path.
bool SplitKey(const std::string& text, HKEY& root, std::u16string& subKey) {
    const size_t cut = text.find('\\');
    const std::string rootName = text.substr(0, cut);
    for (const RootName& entry : kRoots) {
        if (SameAscii(rootName, entry.name) || SameAscii(rootName, entry.shortName)) {
            root = entry.key;
            return FromUtf8(cut == std::string::npos ? std::string() : text.substr(cut + 1), subKey);
        }
    }
    std::cerr << "quvaro-host: " << text << " does not start with a root key such as HKEY_CLASSES_ROOT\n";
    return false;
}

// A blank line before each section but the first, as the registry editor
// writes them.
std::u16string Sectioned(const std::u16string& text) {
    std::u16string out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(u'\n', pos);
        if (end == std::u16string::npos) end = text.size() - 1;
        if (text[pos] == u'[' && out.size() >= 2 && out.compare(out.size() - 2, 2, u"\n\n") != 0) out += u'\n';
        out.append(text, pos, end - pos + 1);
        pos = end + 1;
    }
    return out;
}

std::string ReadFile(const std::string& path, bool& ok) {
    std::ifstream in(path, std::ios::binary);
    ok = static_cast<bool>(in);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ok = ok && !in.bad();
    return bytes;
}

std::string FormatData(DWORD type, const std::vector<BYTE>& data) {
    auto text = [&](size_t from, size_t to) {
        std::u16string units;
        for (size_t i = from; i + 1 < to; i += 2) units += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        return units;
    };
    if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) {
        std::u16string units = text(0, data.size());
        while (!units.empty() && units.back() == 0) units.pop_back();
        std::string out = ToUtf8(units);
        for (auto& c : out)
            if (c == 0) c = '|';
        return out;
    }
    if (type == REG_DWORD && data.size() == 4) {
        char number[16];
        std::snprintf(number, sizeof number, "0x%x",
                      static_cast<unsigned>(data[0] | (data[1] << 8) | (data[2] << 16) | (data[3] << 24)));
        return number;
    }
    std::string out;
    for (BYTE b : data) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02X", b);
        out += hex;
    }
    return out;
}

const char* TypeName(DWORD type) {
    switch (type) {
        case REG_SZ:
            return "REG_SZ";
        case REG_EXPAND_SZ:
            return "REG_EXPAND_SZ";
        case REG_BINARY:
            return "REG_BINARY";
        case REG_DWORD:
            return "REG_DWORD";
        case REG_MULTI_SZ:
            return "REG_MULTI_SZ";
        case REG_QWORD:
            return "REG_QWORD";
        default:
            return "REG_NONE";
    }
}

}  // namespace

std::u16string WholeRegistryText() {
    std::u16string text = u"Windows Registry Editor Version 5.00\n\n";
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_USERS, HKEY_CURRENT_USER}) text += QvTestExportRegistryText(root);
    return text;
}

int RunRegExport(const std::string& key, const std::string& outFile) {
    std::u16string text;
    if (key.empty()) {
        text = WholeRegistryText();
    } else {
        HKEY root = nullptr;
        std::u16string subKey;
        if (!SplitKey(key, root, subKey)) return kInputRefused;
        const std::u16string subtree = QvTestExportRegistryText(root, subKey.c_str());
        if (subtree.empty()) {
            std::cerr << "quvaro-host: no such key: " << key << "\n";
            return kInputRefused;
        }
        text = u"Windows Registry Editor Version 5.00\n\n" + subtree;
    }
    text = Sectioned(text);
    if (outFile.empty()) {
        std::cout << ToUtf8(text) << "\n";
        return kSuccess;
    }
    // As the registry editor writes a file: UTF-16LE, a byte-order mark,
    // CR LF line ends.
    std::string bytes = "\xFF\xFE";
    for (char16_t c : text) {
        if (c == u'\n') {
            bytes += '\r';
            bytes += '\0';
        }
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>(c >> 8);
    }
    bytes.append("\r\0\n\0", 4);
    std::ofstream out(outFile, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        std::cerr << "quvaro-host: cannot write " << outFile << "\n";
        return kCallFailed;
    }
    std::cout << "exported " << (key.empty() ? "the registry" : key) << " to " << outFile << "\n";
    return kSuccess;
}

int RunRegImport(const std::string& file) {
    bool readable = false;
    const std::string bytes = ReadFile(file, readable);
    if (!readable) {
        std::cerr << "quvaro-host: cannot read " << file << "\n";
        return kInputRefused;
    }
    char reason[512];
    const LONG result = QvTestImportRegistry(bytes.data(), bytes.size(), reason, sizeof reason);
    if (result != ERROR_SUCCESS) {
        std::cerr << "quvaro-host: " << file << ": " << reason << "; nothing was imported\n";
        return result == ERROR_ACCESS_DENIED ? kCallFailed : kInputRefused;
    }
    if (!SaveRegistry()) return kCallFailed;
    std::cout << "imported " << file << "\n";
    return kSuccess;
}

namespace {

int QueryKey(HKEY key, const std::string& path) {
    DWORD values = 0, maxName = 0, maxData = 0, subkeys = 0, maxSubkey = 0;
    LONG result = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, &maxSubkey, nullptr, &values, &maxName,
                                   &maxData, nullptr, nullptr);
    if (result != ERROR_SUCCESS) {
        std::cerr << "quvaro-host: " << path << ": " << DescribeWin32Error(static_cast<DWORD>(result)) << "\n";
        return kCallFailed;
    }
    std::cout << path << "\n";
    std::vector<WCHAR> name(maxName + 1);
    std::vector<BYTE> data(maxData);
    for (DWORD i = 0; i < values; ++i) {
        DWORD nameChars = static_cast<DWORD>(name.size()), dataSize = static_cast<DWORD>(data.size()), type = 0;
        if (RegEnumValueW(key, i, name.data(), &nameChars, nullptr, &type, data.data(), &dataSize) != ERROR_SUCCESS)
            break;
        const std::u16string valueName(name.data(), nameChars);
        std::cout << "    " << (valueName.empty() ? "(Default)" : ToUtf8(valueName)) << "    " << TypeName(type)
                  << "    " << FormatData(type, std::vector<BYTE>(data.begin(), data.begin() + dataSize)) << "\n";
    }
    std::vector<WCHAR> subkey(maxSubkey + 1);
    for (DWORD i = 0; i < subkeys; ++i) {
        DWORD chars = static_cast<DWORD>(subkey.size());
        if (RegEnumKeyExW(key, i, subkey.data(), &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        std::cout << path << "\\" << ToUtf8(std::u16string(subkey.data(), chars)) << "\n";
    }
    return kSuccess;
}

}  // namespace

int RunRegQuery(const std::string& keyPath) {
    HKEY root = nullptr;
    std::u16string subKey;
    if (!SplitKey(keyPath, root, subKey)) return kInputRefused;
    CUniqueRegistryKey key;
    const LONG result = RegOpenKeyExW(root, subKey.c_str(), 0, KEY_READ, key.put());
    if (result == ERROR_FILE_NOT_FOUND) {
        std::cerr << "quvaro-host: no such key: " << keyPath << "\n";
        return kInputRefused;
    }
    if (result != ERROR_SUCCESS) {
        std::cerr << "quvaro-host: " << keyPath << ": " << DescribeWin32Error(static_cast<DWORD>(result)) << "\n";
        return kCallFailed;
    }
    return QueryKey(key.get(), keyPath);
}

}  // namespace host
