// version.dll: a file's version block (its RT_VERSION resource) and the
// values in it. The system DLLs the stand-in serves have no file: their
// block is made here, with the version of the Windows release played.
#include <cstring>
#include <string>
#include <vector>

#include "platform/internal/case_fold.h"
#include "platform/internal/strings.h"
#include "platform/loader/pe_loader.h"
#include "platform/test_control.h"

namespace {

// ---- Writing a block -----------------------------------------------------------
// A node: wLength, wValueLength, wType, its key with a terminator, padding
// to 32 bits, its value, padding to 32 bits, its children.

void PadTo32(std::vector<BYTE>& out) {
    while (out.size() % 4 != 0) out.push_back(0);
}

void PutWord(std::vector<BYTE>& out, size_t at, size_t value) {
    out[at] = static_cast<BYTE>(value & 0xFF);
    out[at + 1] = static_cast<BYTE>((value >> 8) & 0xFF);
}

// Starts a node at the end of out (32-bit aligned): its header, key and
// value; answers where it starts.
size_t OpenNode(std::vector<BYTE>& out, const char16_t* key, WORD type, const void* value, size_t valueBytes,
                size_t valueLength) {
    PadTo32(out);
    const size_t at = out.size();
    out.resize(at + 6, 0);
    PutWord(out, at + 2, valueLength);
    PutWord(out, at + 4, type);
    for (const char16_t* c = key;; ++c) {
        out.push_back(static_cast<BYTE>(*c & 0xFF));
        out.push_back(static_cast<BYTE>(*c >> 8));
        if (*c == 0) break;
    }
    if (valueBytes != 0) {
        PadTo32(out);
        const BYTE* bytes = static_cast<const BYTE*>(value);
        out.insert(out.end(), bytes, bytes + valueBytes);
    }
    return at;
}

// The node's length runs to the end of what it holds, before any padding.
void CloseNode(std::vector<BYTE>& out, size_t at) {
    PutWord(out, at, out.size() - at);
}

void StringNode(std::vector<BYTE>& out, const char16_t* key, const std::u16string& text) {
    std::vector<BYTE> value;
    for (char16_t c : text) {
        value.push_back(static_cast<BYTE>(c & 0xFF));
        value.push_back(static_cast<BYTE>(c >> 8));
    }
    value.push_back(0);
    value.push_back(0);
    // A string's value length counts characters, its terminator included.
    CloseNode(out, OpenNode(out, key, 1, value.data(), value.size(), text.size() + 1));
}

std::u16string Decimal(DWORD value) {
    std::u16string text;
    do {
        text.insert(text.begin(), static_cast<char16_t>(u'0' + value % 10));
        value /= 10;
    } while (value != 0);
    return text;
}

// The block of a system DLL: version 10.0.BUILD.0, as every Windows DLL of
// that release carries it, US English in Unicode.
std::vector<BYTE> SystemDllBlock(const std::u16string& dll) {
    const DWORD build = QvTestWindowsBuild();
    VS_FIXEDFILEINFO fixed{};
    fixed.dwSignature = VS_FFI_SIGNATURE;
    fixed.dwStrucVersion = VS_FFI_STRUCVERSION;
    fixed.dwFileVersionMS = fixed.dwProductVersionMS = DWORD(10) << 16;  // 10.0
    fixed.dwFileVersionLS = fixed.dwProductVersionLS = build << 16;  // BUILD.0
    fixed.dwFileFlagsMask = VS_FFI_FILEFLAGSMASK;
    fixed.dwFileOS = VOS_NT_WINDOWS32;
    fixed.dwFileType = VFT_DLL;
    const std::u16string version = u"10.0." + Decimal(build) + u".0";

    std::vector<BYTE> out;
    const size_t root = OpenNode(out, u"VS_VERSION_INFO", 0, &fixed, sizeof fixed, sizeof fixed);
    const size_t strings = OpenNode(out, u"StringFileInfo", 1, nullptr, 0, 0);
    const size_t table = OpenNode(out, u"040904B0", 1, nullptr, 0, 0);
    const std::pair<const char16_t*, std::u16string> values[] = {
        {u"CompanyName", u"Microsoft Corporation"},
        {u"FileVersion", version},
        {u"OriginalFilename", dll + u".dll"},
        {u"ProductName", u"Microsoft\u00AE Windows\u00AE Operating System"},
        {u"ProductVersion", version},
    };
    for (const auto& [key, text] : values) StringNode(out, key, text);
    CloseNode(out, table);
    CloseNode(out, strings);
    const size_t vars = OpenNode(out, u"VarFileInfo", 1, nullptr, 0, 0);
    const WORD translation[2] = {0x0409, 0x04B0};
    const size_t var = OpenNode(out, u"Translation", 0, translation, sizeof translation, sizeof translation);
    CloseNode(out, var);
    CloseNode(out, vars);
    CloseNode(out, root);
    return out;
}

// The block of a file, or false with the last error set.
bool ReadBlock(LPCWSTR file, std::vector<BYTE>& block) {
    if (file == nullptr || *file == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // A served DLL's own name, or its System32 path, is the stand-in's DLL.
    const std::string system = qvp::pe::SystemDllOfName(std::u16string(file, qvp::Utf16Length(file)));
    if (!system.empty()) {
        block = SystemDllBlock(std::u16string(system.begin(), system.end()));
        return true;
    }
    HMODULE data = LoadLibraryExW(file, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (data == nullptr) {
        const DWORD error = GetLastError();
        SetLastError(error == ERROR_MOD_NOT_FOUND ? ERROR_FILE_NOT_FOUND : error);
        return false;
    }
    bool found = false;
    // VS_VERSION_INFO of type RT_VERSION
    if (HRSRC resource = FindResourceW(data, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(16))) {
        const DWORD size = SizeofResource(data, resource);
        const BYTE* bytes = static_cast<const BYTE*>(LockResource(LoadResource(data, resource)));
        if (bytes != nullptr && size != 0) {
            block.assign(bytes, bytes + size);
            found = true;
        }
    }
    const DWORD error = GetLastError();
    FreeLibrary(data);
    if (!found) SetLastError(error == ERROR_SUCCESS ? ERROR_RESOURCE_TYPE_NOT_FOUND : error);
    return found;
}

// ---- Reading a block -----------------------------------------------------------

struct Node {
    size_t at = 0, length = 0, end = 0;  // offsets in the block
    WORD valueLength = 0, type = 0;
    const char16_t* key = nullptr;
    size_t keyLength = 0;
    size_t value = 0, children = 0;
};

WORD WordAt(const BYTE* block, size_t at) {
    return static_cast<WORD>(block[at] | (block[at + 1] << 8));
}

size_t Align32(size_t at) {
    return (at + 3) & ~size_t(3);
}

// The node at `at`, inside [at, limit); false when its lengths do not fit.
bool ReadNode(const BYTE* block, size_t at, size_t limit, Node& node) {
    if (at + 6 > limit) return false;
    node.at = at;
    node.length = WordAt(block, at);
    node.valueLength = WordAt(block, at + 2);
    node.type = WordAt(block, at + 4);
    if (node.length < 6 || at + node.length > limit) return false;
    node.end = at + node.length;
    node.key = reinterpret_cast<const char16_t*>(block + at + 6);
    size_t cursor = at + 6;
    node.keyLength = 0;
    while (true) {
        if (cursor + 2 > node.end) return false;
        if (WordAt(block, cursor) == 0) break;
        cursor += 2;
        ++node.keyLength;
    }
    node.value = Align32(cursor + 2);
    const size_t valueBytes = node.type == 1 ? size_t(node.valueLength) * 2 : node.valueLength;
    if (node.value + valueBytes > node.end && valueBytes != 0) return false;
    node.children = Align32(node.value + valueBytes);
    return true;
}

bool SameName(const Node& node, const std::u16string& name) {
    const std::u16string key(node.key, node.keyLength);
    return qvp::UpperName(key) == qvp::UpperName(name);
}

}  // namespace

WINBASEAPI DWORD WINAPI GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle) {
    if (lpdwHandle != nullptr) *lpdwHandle = 0;
    std::vector<BYTE> block;
    if (!ReadBlock(lptstrFilename, block)) return 0;
    return static_cast<DWORD>(block.size());
}

WINBASEAPI BOOL WINAPI GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD, DWORD dwLen, LPVOID lpData) {
    if (lpData == nullptr || dwLen == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<BYTE> block;
    if (!ReadBlock(lptstrFilename, block)) return FALSE;
    std::memcpy(lpData, block.data(), block.size() < dwLen ? block.size() : dwLen);
    return TRUE;
}

WINBASEAPI BOOL WINAPI VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID* lplpBuffer, PUINT puLen) {
    if (lplpBuffer != nullptr) *lplpBuffer = nullptr;
    if (puLen != nullptr) *puLen = 0;
    if (pBlock == nullptr || lpSubBlock == nullptr || lplpBuffer == nullptr || puLen == nullptr) return FALSE;
    const BYTE* block = static_cast<const BYTE*>(pBlock);
    Node node;
    if (!ReadNode(block, 0, WordAt(block, 0), node)) return FALSE;
    // Each name of the path, between backslashes, is a child of the last.
    const std::u16string path(lpSubBlock, qvp::Utf16Length(lpSubBlock));
    size_t from = 0;
    while (from < path.size()) {
        while (from < path.size() && path[from] == u'\\') ++from;
        if (from == path.size()) break;
        size_t to = path.find(u'\\', from);
        if (to == std::u16string::npos) to = path.size();
        const std::u16string name = path.substr(from, to - from);
        from = to;
        bool found = false;
        for (size_t at = node.children; at < node.end && !found;) {
            Node child;
            if (!ReadNode(block, at, node.end, child)) return FALSE;
            if (SameName(child, name)) {
                node = child;
                found = true;
            }
            at = Align32(child.end);
        }
        if (!found) return FALSE;
    }
    if (node.valueLength == 0) return FALSE;
    *lplpBuffer = const_cast<BYTE*>(block + node.value);
    *puLen = node.valueLength;
    return TRUE;
}
