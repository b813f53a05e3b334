// The registry store over damaged database files: the input is either a
// whole registry.db (its first byte 0) or a list of row edits (its first
// byte anything else) applied to a sound registry.db with SQLite: keys
// renumbered or moved under another, names and counters changed. The file
// is attached as a process attaches it, then opened, enumerated, exported
// and deleted through the API. Anything may be refused; nothing may crash
// or hang, and an export that succeeds is text that reads back.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/test_control.h"
#include "tests/support/utf16.h"

namespace {

std::string Root;
std::string Sound;  // the sound registry.db the edits start from

void Check(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "fuzz_store: %s\n", what);
    std::abort();
}

std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Reads the input as row edits of the sound database: each edit is a
// column, a row, and a value (a small number, another row's identifier, or
// a name made of units that matter to the text format).
std::string Edited(const uint8_t* data, size_t size) {
    const std::string path = Root + "/edit.db";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << Sound;
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
        sqlite3_close(db);
        return Sound;
    }
    static const char* const kColumns[] = {"id", "parent", "name", "folded", "depth", "subkeys", "nvalues", "serial"};
    static const char16_t kUnits[] = u"Aa\\\n\r\"[]=@-; \0";
    size_t at = 0;
    while (at + 3 <= size) {
        const bool keys = data[at] < 0xC0;
        const char* column = keys ? kColumns[data[at] % 8] : (data[at] % 2 ? "key" : "name");
        const int row = data[at + 1];
        const int kind = data[at + 2] % 3;
        at += 3;
        const std::string table = keys ? "keys" : "key_values";
        const std::string sql = "UPDATE OR IGNORE " + table + " SET " + column + " = ?1 WHERE rowid = (SELECT rowid FROM " +
                                table + " ORDER BY rowid LIMIT 1 OFFSET " + std::to_string(row) + ")";
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) break;
        const bool blob = std::strcmp(column, "name") == 0 || std::strcmp(column, "folded") == 0;
        if (blob) {
            std::u16string name;
            const size_t length = at < size ? data[at++] % 300 : 0;
            for (size_t i = 0; i < length; ++i) name += kUnits[(at < size ? data[at + i % (size - at)] : i) % 14];
            sqlite3_bind_blob(statement, 1, name.data(), static_cast<int>(name.size() * 2), SQLITE_TRANSIENT);
        } else if (kind == 0 && at < size) {
            sqlite3_bind_int64(statement, 1, static_cast<int8_t>(data[at++]));
        } else if (kind == 1 && at < size) {
            // Another row's identifier: parents that make cycles.
            sqlite3_stmt* other = nullptr;
            const std::string pick =
                "SELECT id FROM keys ORDER BY id LIMIT 1 OFFSET " + std::to_string(data[at++]);
            if (sqlite3_prepare_v2(db, pick.c_str(), -1, &other, nullptr) == SQLITE_OK && sqlite3_step(other) == SQLITE_ROW)
                sqlite3_bind_int64(statement, 1, sqlite3_column_int64(other, 0));
            sqlite3_finalize(other);
        } else {
            sqlite3_bind_int64(statement, 1, 0);
        }
        sqlite3_step(statement);
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    const std::string bytes = Contents(path);
    std::remove(path.c_str());
    return bytes;
}

// Walks the tree below the key through the API, a bounded number of keys.
void Walk(HKEY key, int depth, int& budget) {
    DWORD subkeys = 0, values = 0;
    (void)RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, nullptr, nullptr,
                           nullptr);
    for (DWORD i = 0; i < 64; ++i) {
        static WCHAR name[16384];
        static BYTE data[4096];
        DWORD chars = 16384, size = sizeof data, type = 0;
        if (RegEnumValueW(key, i, name, &chars, nullptr, &type, data, &size) != ERROR_SUCCESS) break;
    }
    for (DWORD i = 0; i < 64 && budget > 0 && depth < 600; ++i) {
        WCHAR name[256];
        DWORD chars = 256;
        if (RegEnumKeyExW(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        --budget;
        HKEY child = nullptr;
        if (RegOpenKeyExW(key, name, 0, KEY_READ, &child) != ERROR_SUCCESS) continue;
        Walk(child, depth + 1, budget);
        RegCloseKey(child);
    }
}

void Exercise() {
    int budget = 2000;
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_USERS, HKEY_CURRENT_USER, HKEY_CLASSES_ROOT}) Walk(root, 0, budget);
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_USERS, HKEY_CURRENT_USER}) {
        DWORD chars = 0;
        if (QvTestExportRegistry(root, nullptr, nullptr, &chars) != ERROR_MORE_DATA) continue;
        std::u16string text(chars, u'\0');
        if (QvTestExportRegistry(root, nullptr, text.data(), &chars) != ERROR_SUCCESS) continue;
        text.resize(chars);
        const std::string bytes = test_support::Utf16File(u"Windows Registry Editor Version 5.00\n\n" + text);
        std::string written;
        Check(QvTestParseRegTextBytes(bytes.data(), bytes.size(), written), "an export does not read back");
    }
    const char removal[] = "Windows Registry Editor Version 5.00\n\n[-HKEY_CURRENT_USER\\Software]\n";
    (void)QvTestImportRegistry(removal, sizeof removal - 1, nullptr, 0);
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Classes\\QvFuzz\\Deeper", 0, nullptr, 0, KEY_ALL_ACCESS,
                        nullptr, &key, nullptr) == ERROR_SUCCESS)
        RegCloseKey(key);
    (void)RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\Classes\\QvFuzz\\Deeper");
    (void)RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software");
    (void)RegDeleteKeyW(HKEY_USERS, u".DEFAULT\\Software");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char name[] = "/tmp/qv-fuzz-store-XXXXXX";
    Check(mkdtemp(name) != nullptr && QvPlatformAttachRoot(name), "cannot attach a root");
    Root = name;
    std::atexit([] {
        std::error_code error;
        std::filesystem::remove_all(Root, error);
    });
    QvTestSetElevated(TRUE);
    const char tree[] =
        "Windows Registry Editor Version 5.00\n\n"
        "[HKEY_CURRENT_USER\\Software\\QvFuzz]\n\"v\"=\"1\"\n\"w\"=dword:00000002\n\n"
        "[HKEY_CURRENT_USER\\Software\\QvFuzz\\A]\n@=hex:01,02\n\n"
        "[HKEY_CURRENT_USER\\Software\\QvFuzz\\A\\Below]\n\n"
        "[HKEY_CURRENT_USER\\Software\\QvFuzz\\B]\n\n";
    Check(QvTestImportRegistry(tree, sizeof tree - 1, nullptr, 0) == ERROR_SUCCESS, "cannot import the tree");
    Check(QvTestFlushRegistry() == ERROR_SUCCESS, "cannot flush the registry");
    Sound = Contents(Root + "/registry.db");
    Check(!Sound.empty(), "no registry.db");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string file = data[0] == 0 ? std::string(reinterpret_cast<const char*>(data + 1), size - 1)
                                          : Edited(data + 1, size - 1);
    if (QvTestReplaceRegistryFile(file.data(), file.size()) == ERROR_SUCCESS) Exercise();
    return 0;
}
