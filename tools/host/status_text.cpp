// Two small tables: HRESULTs with names of their own, and the Win32 errors
// that the platform's calls leave.
#include "tools/host/status_text.h"

#include <cstdio>

namespace host {
namespace {

// Turns numeric status codes into one line of text for the user. Both public functions take the
// same path: Find searches a constant table row by row, and the row it returns supplies the name
// and meaning that follow the number. HRESULTs are looked up in kResults first and may fall back
// to kErrors, while Win32 errors use kErrors alone. The tables are constant and nothing else is
// kept between calls, so the functions can be called in any order.
struct Entry {
    // Holds the full 32-bit HRESULT in kResults but the bare Win32 number in kErrors. It has to be
    // unsigned: a value such as 0x80004001 does not fit a signed 32-bit type, and the braces of
    // the tables would reject the narrowing.
    unsigned long code;
    const char* name;
    // Printed after a colon as the end of the line, hence the lower case and the missing full
    // stop.
    const char* meaning;
};

// A row here takes precedence over the kErrors row for the same Win32 number: 0x80070005 reads
// "access denied; run elevated", while plain error 5 reads "access denied".
const Entry kResults[] = {
    {0x80004001, "E_NOTIMPL", "not implemented"},
    {0x80004002, "E_NOINTERFACE", "the object does not serve that interface"},
    {0x80004003, "E_POINTER", "a required pointer is null"},
    {0x80004005, "E_FAIL", "unspecified failure"},
    {0x8000FFFF, "E_UNEXPECTED", "unexpected failure"},
    {0x80020009, "DISP_E_EXCEPTION", "syntax error in the registration script"},
    {0x80040110, "CLASS_E_NOAGGREGATION", "the class cannot be aggregated"},
    {0x80040111, "CLASS_E_CLASSNOTAVAILABLE", "the module does not serve that class"},
    {0x80040154, "REGDB_E_CLASSNOTREG", "the class is not registered"},
    {0x800401F0, "CO_E_NOTINITIALIZED", "COM is not initialised on this thread"},
    {0x80070005, "E_ACCESSDENIED", "access denied; run elevated"},
    {0x8007000E, "E_OUTOFMEMORY", "out of memory"},
    {0x80070057, "E_INVALIDARG", "an argument is not valid"},
    {0x80080204, "APPX_E_INVALID_MANIFEST", "the package manifest is not valid"},
    {0x800B0109, "CERT_E_UNTRUSTEDROOT", "the signing certificate's root is not trusted"},
};

// Every code the stand-in's registry, loader, shell and kernel calls answer
// has a name here, so that no failure reaches the user as a bare number.
const Entry kErrors[] = {
    {1, "ERROR_INVALID_FUNCTION", "the function is not available here"},
    {2, "ERROR_FILE_NOT_FOUND", "the file cannot be found"},
    {3, "ERROR_PATH_NOT_FOUND", "the path cannot be found"},
    {5, "ERROR_ACCESS_DENIED", "access denied"},
    {6, "ERROR_INVALID_HANDLE", "the handle is not valid"},
    {8, "ERROR_NOT_ENOUGH_MEMORY", "not enough memory"},
    {11, "ERROR_BAD_FORMAT", "the program has a bad format"},
    {13, "ERROR_INVALID_DATA", "the data is not valid"},
    {14, "ERROR_OUTOFMEMORY", "out of memory"},
    {19, "ERROR_WRITE_PROTECT", "the medium is write-protected"},
    {31, "ERROR_GEN_FAILURE", "a device attached to the system is not working"},
    {50, "ERROR_NOT_SUPPORTED", "the request is not supported"},
    {87, "ERROR_INVALID_PARAMETER", "a parameter is not valid"},
    {112, "ERROR_DISK_FULL", "the disk is full"},
    {122, "ERROR_INSUFFICIENT_BUFFER", "the text does not fit its buffer and was cut"},
    {123, "ERROR_INVALID_NAME", "the name is not valid"},
    {126, "ERROR_MOD_NOT_FOUND", "the module or one it needs cannot be found"},
    {127, "ERROR_PROC_NOT_FOUND", "the entry point cannot be found"},
    {157, "ERROR_DISCARDED", "the memory block was discarded"},
    {158, "ERROR_NOT_LOCKED", "the memory block is not locked"},
    {161, "ERROR_BAD_PATHNAME", "the path is not valid"},
    {170, "ERROR_BUSY", "another process kept the registry busy for the whole wait"},
    {193, "ERROR_BAD_EXE_FORMAT", "not a module this system can load"},
    {206, "ERROR_FILENAME_EXCED_RANGE", "the file name is too long"},
    {234, "ERROR_MORE_DATA", "more data is available"},
    {259, "ERROR_NO_MORE_ITEMS", "no more items"},
    {267, "ERROR_DIRECTORY", "not a directory"},
    {298, "ERROR_TOO_MANY_POSTS", "the semaphore cannot be released that many times"},
    {487, "ERROR_INVALID_ADDRESS", "the address is not valid"},
    {998, "ERROR_NOACCESS", "the memory cannot be accessed"},
    {1004, "ERROR_INVALID_FLAGS", "the flags are not valid"},
    {1009, "ERROR_BADDB", "the registry is corrupt"},
    {1010, "ERROR_BADKEY", "the registry key is not valid"},
    {1011, "ERROR_CANTOPEN", "the registry key cannot be opened"},
    {1012, "ERROR_CANTREAD", "the registry key cannot be read"},
    {1013, "ERROR_CANTWRITE", "the registry cannot be written"},
    {1015, "ERROR_REGISTRY_CORRUPT", "the registry's database is damaged"},
    {1016, "ERROR_REGISTRY_IO_FAILED", "the registry's database cannot be read or written (a full disk, a read-only "
                                       "file or an I/O error)"},
    {1017, "ERROR_NOT_REGISTRY_FILE", "the file is not a registry"},
    {1018, "ERROR_KEY_DELETED", "the key was deleted"},
    {1020, "ERROR_KEY_HAS_CHILDREN", "the key has subkeys"},
    {1021, "ERROR_CHILD_MUST_BE_VOLATILE", "a key under a volatile key must be volatile too"},
    {1113, "ERROR_NO_UNICODE_TRANSLATION", "the text has no Unicode translation"},
    {1114, "ERROR_DLL_INIT_FAILED", "the module's initialisation failed"},
    {1155, "ERROR_NO_ASSOCIATION", "no program is associated with the operation"},
    {1223, "ERROR_CANCELLED", "the user declined"},
    {1247, "ERROR_ALREADY_INITIALIZED", "already set up"},
    {1401, "ERROR_INVALID_MENU_HANDLE", "the menu handle is not valid"},
    {1456, "ERROR_MENU_ITEM_NOT_FOUND", "the menu item cannot be found"},
    {1460, "ERROR_TIMEOUT", "the wait ran out"},
    {1812, "ERROR_RESOURCE_DATA_NOT_FOUND", "the module has no resource section"},
    {1813, "ERROR_RESOURCE_TYPE_NOT_FOUND", "the resource type is not in the module"},
    {1814, "ERROR_RESOURCE_NAME_NOT_FOUND", "the resource name is not in the module"},
    {1815, "ERROR_RESOURCE_LANG_NOT_FOUND", "the resource language is not in the module"},
    {14001, "ERROR_SXS_CANT_GEN_ACTCTX", "the module's manifest cannot be used"},
    {15600, "ERROR_INSTALL_OPEN_PACKAGE_FAILED", "the package cannot be opened"},
    {15601, "ERROR_INSTALL_PACKAGE_NOT_FOUND", "no such package is registered"},
    {15602, "ERROR_INSTALL_INVALID_PACKAGE", "the package is not valid"},
    {15606, "ERROR_INSTALL_REGISTRATION_FAILURE", "the package cannot be registered"},
    {15611, "ERROR_PACKAGE_ALREADY_EXISTS", "a package of that version is registered with other contents"},
    {15622, "ERROR_INSTALL_PACKAGE_DOWNGRADE", "a higher version of the package is registered"},
    {15700, "APPMODEL_ERROR_NO_PACKAGE", "the process has no package identity"},
};

// The array's size is deduced from the argument, so rows can be added without keeping a count. Row
// order matters only for a duplicated code, where the first row wins.
template <size_t N>
const Entry* Find(const Entry (&table)[N], unsigned long code) {
    // Iterating by reference matters: the address returned must be that of the table's own row, as
    // a copy would be gone on return.
    for (const Entry& entry : table)
        if (entry.code == code) return &entry;
    // Null is the ordinary answer for a code without a row, so callers must test it before reading
    // the name.
    return nullptr;
}

}  // namespace

// Meant for failures: S_OK has no row and would come out as "0x00000000: unknown failure".
// Register and RunRegistration both check FAILED before they call it.
std::string DescribeHResult(HRESULT hr) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    // The step through unsigned prevents sign extension where long has 64 bits. Cast directly,
    // 0x80070005 would become 0xFFFFFFFF80070005 and match no row.
    const unsigned long code = static_cast<unsigned long>(static_cast<unsigned>(hr));
    const Entry* entry = Find(kResults, code);
    // The upper half must be exactly 0x8007, failure bit included; the lower 16 bits are then the
    // Win32 error. For example, 0x800700C1 has no row in kResults, its low half 0xC1 is 193, and
    // the text names ERROR_BAD_EXE_FORMAT.
    if (entry == nullptr && (code & 0xFFFF0000ul) == 0x80070000ul) entry = Find(kErrors, code & 0xFFFF);
    if (entry == nullptr) return std::string(text) + ": unknown failure";
    return std::string(text) + " " + entry->name + ": " + entry->meaning;
}

// An HRESULT passed here is not unpacked: 0x80070005 would read "error 2147942405: unknown error".
std::string DescribeWin32Error(DWORD error) {
    const Entry* entry = Find(kErrors, error);
    std::string text = "error " + std::to_string(error);
    // The number stays in the text, so a code without a row can still be looked up: 4 gives "error
    // 4: unknown error".
    if (entry == nullptr) return text + ": unknown error";
    return text + " " + entry->name + ": " + entry->meaning;
}

}  // namespace host
