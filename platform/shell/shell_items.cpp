// Shell items and their arrays: file-system items for Windows paths on the
// mapped drives, and the virtual folders that have no file-system path.
//
// An item identifier list of the stand-in is a chain of identifiers, each
//   USHORT cb | 'Q' 'V' | kind | flags | the name in UTF-16 units
// ended by a cb of 0: This PC (or another virtual folder) first, then the
// drive ("C:\"), then one identifier per name. Lists carry what an item is
// (a folder or not), so an item made from one reads no file.
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "extension/unique_handle.h"
#include "platform/internal/case_fold.h"
#include "platform/internal/root.h"
#include "platform/shell/shell_object.h"
#include "platform/test_control.h"

// Turns parsing names and identifier lists into shell items and item arrays, with a vector of
// Element as the form in between. Parse builds the elements from a name and asks the host file
// system what the last part is; Decode followed by WellFormed builds them from a list's bytes
// alone. From there ItemFor and NewArray make the COM objects, while Encode writes the elements
// out as a list in task memory. The creating functions clear their result pointer before any work
// and turn std::bad_alloc into E_OUTOFMEMORY. Items and arrays share one count of live objects and
// one call counter with an injectable fault, which the QvTest functions at the end expose.
EXTERN_GUID_DECL(IID_IShellItem) = {0x43826D1E, 0xE718, 0x42EE, {0xBC, 0x55, 0xA1, 0xE2, 0x61, 0xC3, 0x7B, 0xFE}};
EXTERN_GUID_DECL(IID_IShellItemArray) = {0xB63EA76D, 0x1F85, 0x456F, {0xA1, 0x9C, 0x48, 0x15, 0x9E, 0xFA, 0x85, 0x8B}};
EXTERN_GUID_DECL(IID_IExplorerCommand) = {0xA08CE4D0, 0xFA25, 0x44AB, {0xB5, 0x7C, 0xC7, 0xB1, 0xC3, 0x23, 0xE0, 0xB9}};
EXTERN_GUID_DECL(IID_IEnumExplorerCommand) = {0xA88826F8, 0x186F, 0x4987, {0xAA, 0xDE, 0xEA, 0x0C, 0xEF, 0x8F, 0xBF, 0xE8}};
EXTERN_GUID_DECL(SID_STopLevelBrowser) = {0x4C96BE40, 0x915C, 0x11CF, {0x99, 0xD3, 0x00, 0xAA, 0x00, 0x4A, 0xE8, 0x37}};

namespace {

// Answers QueryInterface only on the stand-in's own items, so that Compare
// and the array calls can tell them from a caller's objects.
const GUID kOwnItem = {0x6A51E0C2, 0x3B4F, 0x4C1D, {0x9E, 0x27, 0x51, 0x56, 0x53, 0x49, 0x54, 0x4D}};

// These must stay in upper case: KnownVirtualFolder compares them with an upper-cased copy of the
// name.
const char16_t kThisPc[] = u"::{20D04FE0-3AEA-1069-A2D8-08002B30309D}";
const char16_t kRecycleBin[] = u"::{645FF040-5081-101B-9F08-00AA002F954E}";

// The values are written into the lists as a byte, so Encode and Decode must agree on them.
enum Kind : BYTE { kVirtual = 1, kDrive = 2, kName = 3 };
constexpr BYTE kFolderFlag = 1;
// 6 bytes, so a name of n units gives a cb of 6 + 2n: "C:\" has 12.
constexpr size_t kIdHeader = sizeof(USHORT) + 4;  // cb, 'Q' 'V', kind, flags

// One identifier in parsed form. A vector of these runs from the virtual folder at the front to
// the item itself at the back.
struct Element {
    Kind kind;
    bool folder;
    std::u16string name;
};

// ---- Live objects and the test-control fault ----------------------------------------

std::atomic<LONG>& LiveObjects() {
    // A function-local static is set up at its first use, so the count is ready even for a caller
    // that runs during static initialisation.
    static std::atomic<LONG> live{0};
    return live;
}

// One instance serves every item and array in the process. Each COM method defined on them asks
// Next before its real work, so a test can make a chosen call fail.
class CItemCallFault {
public:
    // Counts one call of `method` and answers the HRESULT it is to fail with,
    // or S_OK.
    HRESULT Next(const char* method) {
        // Counted before the armed test, so the total grows whether or not a fault is pending.
        Calls.fetch_add(1);
        // A first look without the lock keeps the usual, unarmed call cheap. It is repeated under
        // the lock because another thread may have used up or cancelled the fault in between.
        if (!Armed.load()) return S_OK;
        std::lock_guard<std::mutex> guard(Lock);
        if (!Armed.load() || (!Method.empty() && Method != method)) return S_OK;
        // Only matching calls get this far. After Arm(3, "GetCount", hr), two GetCount calls bring
        // Remaining to 2 and 1 and go through; the third brings it to 0 and answers hr.
        if (--Remaining != 0) return S_OK;
        // The fault fires once; later calls succeed until Arm is called again.
        Armed.store(false);
        return Result;
    }
    // Replaces a fault still pending. A null or empty method matches every call.
    void Arm(ULONG n, const char* method, HRESULT hr) {
        std::lock_guard<std::mutex> guard(Lock);
        Remaining = n;
        Method = method != nullptr ? method : "";
        // The callers test this with FAILED, so a success code uses up the fault without changing
        // an answer.
        Result = hr;
        // Set last and under the lock, so a thread that finds it true and then takes the lock sees
        // the other three fields complete. An n of 0 disarms.
        Armed.store(n != 0);
    }
    ULONG CallCount() const { return Calls.load(); }

private:
    std::atomic<ULONG> Calls{0};
    std::atomic<bool> Armed{false};
    std::mutex Lock;
    ULONG Remaining = 0;
    std::string Method;
    HRESULT Result = S_OK;
};

CItemCallFault& ItemCallFault() {
    static CItemCallFault fault;
    return fault;
}

// ---- Names ----------------------------------------------------------------------------

bool NameCharacter(char16_t c) {
    return c >= 0x20 && c != u'<' && c != u'>' && c != u':' && c != u'"' && c != u'|' && c != u'?' && c != u'*' &&
           c != u'/' && c != u'\\';
}

// A name below a drive as it stands on the disk: no empty, "." or ".." name,
// none ending in a dot or space (Windows would drop those and name another
// file).
bool PlainName(std::u16string_view name) {
    // The test for a final dot also catches "." and "..", so they need no case of their own.
    if (name.empty() || name.back() == u'.' || name.back() == u' ') return false;
    for (char16_t c : name)
        if (!NameCharacter(c)) return false;
    return true;
}

bool DriveName(std::u16string_view name) {
    // Upper case only. Parse raises the letter before it builds the element, so only a decoded
    // list can bring "c:\" here, and it is refused.
    return name.size() == 3 && name[0] >= u'A' && name[0] <= u'Z' && name[1] == u':' && name[2] == u'\\';
}

// The canonical "::{...}" name of a virtual folder the stand-in knows, or
// empty.
std::u16string KnownVirtualFolder(std::u16string_view name) {
    // The upper-cased copy is also the result, so each spelling of a known folder ends up as the
    // same name.
    const std::u16string upper = qvp::UpperName(name);
    for (const char16_t* known : {kThisPc, kRecycleBin})
        if (upper == known) return upper;
    return {};
}

bool WellFormedVirtualName(std::u16string_view name) {
    // "::{" 8-4-4-4-12 hexadecimal digits "}"
    if (name.size() != 40 || name.substr(0, 3) != u"::{" || name.back() != u'}') return false;
    // Positions 3 to 38 lie between the braces: 8 digits at 3 to 10, a dash at 11, then groups of
    // 4 closed by dashes at 16, 21 and 26, and the last 12 digits at 27 to 38.
    for (size_t i = 3; i < 39; ++i) {
        const char16_t c = name[i];
        const bool dash = i == 11 || i == 16 || i == 21 || i == 26;
        const bool hex = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
        if (dash ? c != u'-' : !hex) return false;
    }
    return true;
}

// For example, ERROR_FILE_NOT_FOUND (2) becomes 0x80070002.
HRESULT FromWin32(DWORD error) {
    const HRESULT hr = HRESULT_FROM_WIN32(error);
    return hr;
}

// The host file's answer: S_OK with `folder`, or why it is not there.
HRESULT Probe(const std::u16string& drive, const std::u16string& windowsPath, bool& folder) {
    // The drive is mapped by itself first, because an empty answer for the full path would not
    // tell a missing drive from a name that cannot be mapped.
    if (qvp::HostPathFromWindows(drive).empty()) return FromWin32(ERROR_PATH_NOT_FOUND);  // no such drive
    const std::string host = qvp::HostPathFromWindows(windowsPath);
    if (host.empty()) return E_INVALIDARG;  // a device name, or a name the mapping cannot carry
    struct stat info {};
    // stat follows symbolic links, so a link to a directory counts as a folder and a link to
    // nothing counts as missing.
    if (::stat(host.c_str(), &info) == 0) {
        folder = S_ISDIR(info.st_mode);
        return S_OK;
    }
    // Saved at once, since later library calls may overwrite errno.
    const int error = errno;
    if (error == EACCES) return FromWin32(ERROR_ACCESS_DENIED);
    if (error == ENAMETOOLONG) return FromWin32(ERROR_FILENAME_EXCED_RANGE);
    // This includes ENOTDIR, where a name in the middle of the path is a file.
    if (error != ENOENT) return FromWin32(ERROR_PATH_NOT_FOUND);
    const size_t slash = host.find_last_of('/');
    // ENOENT does not say which name is missing, so the parent decides. For "C:\a\b.txt", an
    // existing folder a gives ERROR_FILE_NOT_FOUND and a missing one gives ERROR_PATH_NOT_FOUND. A
    // host path directly under the root has "/" as its parent, where the substring would be empty.
    const std::string parent = slash == 0 ? std::string("/") : host.substr(0, slash);
    struct stat parentInfo {};
    const bool parentIsFolder = ::stat(parent.c_str(), &parentInfo) == 0 && S_ISDIR(parentInfo.st_mode);
    return FromWin32(parentIsFolder ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
}

// A parsing name to its elements, reading the file system for what the
// last one is.
HRESULT Parse(const WCHAR* text, std::vector<Element>& out) {
    // Each failing return below comes before the first push_back, so the caller gets no elements
    // along with an error.
    out.clear();
    if (text == nullptr) return E_INVALIDARG;
    std::u16string name(reinterpret_cast<const char16_t*>(text));
    if (name.empty()) return E_INVALIDARG;
    // rfind from position 0 can match only at the start, which makes it a prefix test.
    if (name.rfind(u"::", 0) == 0) {
        if (!WellFormedVirtualName(name)) return E_INVALIDARG;
        std::u16string known = KnownVirtualFolder(name);
        // A well-formed identifier that is not in the table counts as not found, while a malformed
        // one is an invalid argument.
        if (known.empty()) return FromWin32(ERROR_FILE_NOT_FOUND);
        out.push_back(Element{kVirtual, true, std::move(known)});
        return S_OK;
    }
    // ASCII letters only: the case fold would take a dotless i for an I.
    const char16_t first = name[0];
    const bool letter = name.size() >= 3 && ((first >= u'A' && first <= u'Z') || (first >= u'a' && first <= u'z')) &&
                        name[1] == u':' && name[2] == u'\\';
    if (!letter) return E_INVALIDARG;  // relative, UNC, "C:" alone, or another form the stand-in does not parse
    std::u16string drive = {qvp::UpperUnit(name[0]), u':', u'\\'};
    std::u16string rest = name.substr(3);
    // One closing backslash is dropped, so "C:\dir\" and "C:\dir" give the same elements.
    if (!rest.empty() && rest.back() == u'\\') {
        rest.pop_back();
        if (rest.empty()) return E_INVALIDARG;  // "C:\\": an empty name
    }
    std::vector<std::u16string> names;
    // The bound is <= so that a backslash still at the end yields an empty last part, which
    // PlainName refuses: "C:\a\\" leaves "a\" here, and the second round starts at 2, the size.
    // Without such a backslash, at ends one past the size and the loop stops.
    for (size_t at = 0; !rest.empty() && at <= rest.size();) {
        size_t next = rest.find(u'\\', at);
        if (next == std::u16string::npos) next = rest.size();
        std::u16string part = rest.substr(at, next - at);
        if (!PlainName(part)) return E_INVALIDARG;
        names.push_back(std::move(part));
        at = next + 1;
    }
    bool folder = true;
    std::u16string path = drive;
    // The drive already ends in a backslash, so the first name gets no separator: "C:\" + "a" +
    // "\b".
    for (size_t i = 0; i < names.size(); ++i) path += (i == 0 ? u"" : u"\\") + names[i];
    const HRESULT found = Probe(drive, path, folder);
    if (FAILED(found)) return found;
    if (!folder && names.empty()) return FromWin32(ERROR_PATH_NOT_FOUND);  // a drive whose top is a file
    // Only the last name needs to be known as a file or a folder: every
    // name before it is a folder, or the path would not have been found.
    out.push_back(Element{kVirtual, true, kThisPc});
    // The drive may be moved from here, as Probe was its last reader.
    out.push_back(Element{kDrive, true, std::move(drive)});
    for (size_t i = 0; i < names.size(); ++i)
        out.push_back(Element{kName, i + 1 < names.size() || folder, std::move(names[i])});
    return S_OK;
}

// The elements must not be empty. A single element is a virtual folder and never gets
// SFGAO_FILESYSTEM; beyond that, the folder flag of the last element decides.
SFGAOF AttributesOf(const std::vector<Element>& elements) {
    const Element& last = elements.back();
    if (elements.size() == 1) return last.name == kThisPc ? SFGAO_FOLDER | SFGAO_FILESYSANCESTOR : SFGAO_FOLDER;
    return last.folder ? SFGAO_FILESYSTEM | SFGAO_FOLDER | SFGAO_FILESYSANCESTOR : SFGAO_FILESYSTEM | SFGAO_STREAM;
}

// Whether the elements make an absolute list of the stand-in's namespace.
bool WellFormed(const std::vector<Element>& elements) {
    if (elements.empty()) return false;
    if (elements[0].kind != kVirtual || KnownVirtualFolder(elements[0].name) != elements[0].name) return false;
    if (elements.size() == 1) return true;
    // Only This PC may have something below it, so a list that starts with the Recycle Bin has to
    // end there.
    if (elements[0].name != kThisPc || elements[1].kind != kDrive || !DriveName(elements[1].name)) return false;
    for (size_t i = 2; i < elements.size(); ++i) {
        if (elements[i].kind != kName || !PlainName(elements[i].name)) return false;
        // A name marked as a file may stand only at the end.
        if (i + 1 < elements.size() && !elements[i].folder) return false;
    }
    return true;
}

// Reads a list's identifiers (at most `limit` of them; 0: all); false for one
// that is not the stand-in's.
bool Decode(LPCITEMIDLIST list, std::vector<Element>& out, size_t limit = 0) {
    out.clear();
    if (list == nullptr) return false;
    // No length is passed in, so the walk relies on the caller's list being closed by a cb of 0.
    const BYTE* at = reinterpret_cast<const BYTE*>(list);
    for (;;) {
        USHORT cb = 0;
        // Copied rather than read through a cast pointer, as a byte position promises no alignment
        // for a USHORT.
        std::memcpy(&cb, at, sizeof cb);
        // A list holding only the terminator succeeds with no elements. Callers must refuse that
        // themselves, through WellFormed or a size check.
        if (cb == 0) return true;
        // Tested after the terminator, so a list of exactly limit identifiers passes and one more
        // makes it fail.
        if (limit != 0 && out.size() == limit) return false;
        // The size test must come first: below 6 the subtraction would wrap around, and the marker
        // bytes might lie outside the identifier. A cb of 6 is an empty name, and an odd remainder
        // cannot be UTF-16 units.
        if (cb < kIdHeader || (cb - kIdHeader) % 2 != 0 || at[2] != 'Q' || at[3] != 'V') return false;
        const BYTE kind = at[4];
        if (kind != kVirtual && kind != kDrive && kind != kName) return false;
        std::u16string name((cb - kIdHeader) / 2, u'\0');
        std::memcpy(name.data(), at + kIdHeader, cb - kIdHeader);
        // Only the folder bit is looked at; other bits in the flags byte are ignored.
        out.push_back(Element{static_cast<Kind>(kind), (at[5] & kFolderFlag) != 0, std::move(name)});
        at += cb;
    }
}

// The elements as a list from the task allocator; NULL when it refuses.
PIDLIST_ABSOLUTE Encode(const std::vector<Element>& elements) {
    // Starts with the 2 bytes of the terminator. The list for "C:\" takes 100 bytes: 86 for This
    // PC with its 40 units, 12 for the drive and 2 for the end.
    size_t size = sizeof(USHORT);
    for (const Element& e : elements) size += kIdHeader + e.name.size() * 2;
    BYTE* block = static_cast<BYTE*>(CoTaskMemAlloc(size));
    if (block == nullptr) return nullptr;
    BYTE* at = block;
    for (const Element& e : elements) {
        // The cast keeps the full value only for elements that passed Encodable, so call that
        // first.
        const USHORT cb = static_cast<USHORT>(kIdHeader + e.name.size() * 2);
        std::memcpy(at, &cb, sizeof cb);
        at[2] = 'Q';
        at[3] = 'V';
        at[4] = e.kind;
        at[5] = e.folder ? kFolderFlag : 0;
        std::memcpy(at + kIdHeader, e.name.data(), e.name.size() * 2);
        at += cb;
    }
    const USHORT end = 0;
    std::memcpy(at, &end, sizeof end);
    return reinterpret_cast<PIDLIST_ABSOLUTE>(block);
}

// Checks what Encode takes for granted. The longest name that fits is 32764 units, with a cb of
// 65534; one more unit would need 65536.
bool Encodable(const std::vector<Element>& elements) {
    size_t size = sizeof(USHORT);
    for (const Element& e : elements) {
        if (kIdHeader + e.name.size() * 2 > 0xFFFF) return false;
        size += kIdHeader + e.name.size() * 2;
    }
    // Limits the whole list to 1048560 bytes.
    return size <= 0xFFFF * 16;
}

// The caller owns the copy and frees it with CoTaskMemFree. On failure *out is left as it was.
HRESULT TaskString(const std::u16string& text, LPWSTR* out) {
    auto* copy = static_cast<WCHAR*>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
    if (copy == nullptr) return E_OUTOFMEMORY;
    // The extra unit copies the terminator that c_str guarantees.
    std::memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    *out = copy;
    return S_OK;
}

// ---- Items ----------------------------------------------------------------------------

class ShellItem final : public CShellObject<ShellItem, IShellItem, &IID_IShellItem, &kOwnItem> {
public:
    // Needs at least one element. Names and attributes are fixed here, so an item does not notice
    // later changes on the disk.
    explicit ShellItem(const std::vector<Element>& elements) : Attribs(AttributesOf(elements)) {
        const Element& last = elements.back();
        Leaf = last.name;
        // More than one element means there is a drive, and with it a file-system path.
        FileSystem = elements.size() > 1;
        if (!FileSystem) {
            Parsing = last.name;
        } else {
            Parsing = elements[1].name;
            for (size_t i = 2; i < elements.size(); ++i) Parsing += (i == 2 ? u"" : u"\\") + elements[i].name;
        }
        // Counted last: if a string above throws, the destructor does not run, and an earlier
        // increment would never be taken back.
        LiveObjects()++;
    }
    ~ShellItem() { LiveObjects()--; }

    HRESULT STDMETHODCALLTYPE BindToHandler(IBindCtx*, REFGUID, REFIID, void** ppv) override {
        // Cleared before the fault is asked for, so an injected failure also leaves a null result.
        if (ppv != nullptr) *ppv = nullptr;
        const HRESULT fault = ItemCallFault().Next("BindToHandler");
        if (FAILED(fault)) return fault;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetParent(IShellItem** ppsi) override {
        if (ppsi != nullptr) *ppsi = nullptr;
        const HRESULT fault = ItemCallFault().Next("GetParent");
        if (FAILED(fault)) return fault;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetDisplayName(SIGDN sigdnName, LPWSTR* ppszName) override {
        if (ppszName != nullptr) *ppszName = nullptr;
        const HRESULT fault = ItemCallFault().Next("GetDisplayName");
        if (FAILED(fault)) return fault;
        if (ppszName == nullptr) return E_POINTER;
        switch (sigdnName) {
            case SIGDN_FILESYSPATH:
                // What Windows answers for an item outside the file system.
                if (!FileSystem) return E_INVALIDARG;
                return TaskString(Parsing, ppszName);
            case SIGDN_DESKTOPABSOLUTEPARSING:
                return TaskString(Parsing, ppszName);
            // For a drive or a virtual folder this is the same text as the absolute name, since
            // Leaf is then the whole of it.
            case SIGDN_PARENTRELATIVEPARSING:
                return TaskString(Leaf, ppszName);
            default:
                return E_NOTIMPL;
        }
    }
    HRESULT STDMETHODCALLTYPE GetAttributes(SFGAOF sfgaoMask, SFGAOF* psfgaoAttribs) override {
        const HRESULT fault = ItemCallFault().Next("GetAttributes");
        if (FAILED(fault)) return fault;
        if (psfgaoAttribs == nullptr) return E_POINTER;
        *psfgaoAttribs = Attributes() & sfgaoMask;
        // S_OK means that all the requested bits are set. A folder asked for SFGAO_FOLDER |
        // SFGAO_STREAM stores SFGAO_FOLDER and answers S_FALSE.
        return *psfgaoAttribs == sfgaoMask ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Compare(IShellItem* psi, SICHINTF, int* piOrder) override {
        const HRESULT fault = ItemCallFault().Next("Compare");
        if (FAILED(fault)) return fault;
        if (psi == nullptr || piOrder == nullptr) return E_INVALIDARG;
        ShellItem* other = Own(psi);
        if (other == nullptr) return E_INVALIDARG;  // a caller's item: the stand-in cannot read it
        // Compares UTF-16 units, so case matters: items parsed from "C:\a" and "C:\A" differ. The
        // comparison hint is not used.
        const int order = Parsing.compare(other->Parsing);
        // Gives back the reference that Own added, and only after the last use of other's name.
        other->Release();
        *piOrder = order < 0 ? -1 : order > 0 ? 1 : 0;
        return order == 0 ? S_OK : S_FALSE;
    }

    // Unlike GetAttributes, this does not go through the call counter, so the array can read its
    // items without using up a test's fault.
    SFGAOF Attributes() const { return Attribs; }

    // The stand-in's item behind psi, AddRef'd, or NULL for another object.
    static ShellItem* Own(IShellItem* psi) {
        void* own = nullptr;
        if (FAILED(psi->QueryInterface(kOwnItem, &own))) return nullptr;
        // QueryInterface stored an IShellItem pointer in the void pointer, so the cast must pass
        // through that same type on the way back.
        return static_cast<ShellItem*>(static_cast<IShellItem*>(own));
    }

private:
    std::u16string Parsing;  // the desktop-absolute parsing name
    std::u16string Leaf;
    SFGAOF Attribs;
    bool FileSystem = false;
};

using CUniqueItem = CUniqueInterface<IShellItem>;

class ShellItemArray final : public CShellObject<ShellItemArray, IShellItemArray, &IID_IShellItemArray> {
public:
    explicit ShellItemArray(std::vector<CUniqueItem> items) : Items(std::move(items)) { LiveObjects()++; }
    ~ShellItemArray() { LiveObjects()--; }

    HRESULT STDMETHODCALLTYPE BindToHandler(IBindCtx*, REFGUID, REFIID, void** ppvOut) override {
        return NotServed("BindToHandler", ppvOut);
    }
    HRESULT STDMETHODCALLTYPE GetPropertyStore(GETPROPERTYSTOREFLAGS, REFIID, void** ppv) override {
        return NotServed("GetPropertyStore", ppv);
    }
    HRESULT STDMETHODCALLTYPE GetPropertyDescriptionList(REFPROPERTYKEY, REFIID, void** ppv) override {
        return NotServed("GetPropertyDescriptionList", ppv);
    }
    HRESULT STDMETHODCALLTYPE GetAttributes(SIATTRIBFLAGS AttribFlags, SFGAOF sfgaoMask,
                                            SFGAOF* psfgaoAttribs) override {
        const HRESULT fault = ItemCallFault().Next("GetAttributes");
        if (FAILED(fault)) return fault;
        if (psfgaoAttribs == nullptr) return E_POINTER;
        // Flags outside the mask are dropped, and only the way of combining is checked.
        const DWORD combine = AttribFlags & SIATTRIBFLAGS_MASK;
        if (combine != SIATTRIBFLAGS_AND && combine != SIATTRIBFLAGS_OR && combine != SIATTRIBFLAGS_APPCOMPAT)
            return E_INVALIDARG;
        // AND starts from all the requested bits and OR from none, so the first item decides the
        // value. For a folder and a file with the mask SFGAO_FOLDER | SFGAO_FILESYSTEM, AND leaves
        // SFGAO_FILESYSTEM and OR gives both.
        SFGAOF attributes = combine == SIATTRIBFLAGS_AND ? sfgaoMask : 0;
        for (size_t i = 0; i < Items.size(); ++i) {
            // The cast holds only because NewArray fills the array with items from NewItem. A
            // caller's own IShellItem must never get into Items.
            const SFGAOF one = static_cast<ShellItem*>(Items[i].get())->Attributes() & sfgaoMask;
            // This mode takes the first item's attributes alone.
            if (combine == SIATTRIBFLAGS_APPCOMPAT) {
                attributes = one;
                break;
            }
            attributes = combine == SIATTRIBFLAGS_AND ? attributes & one : attributes | one;
        }
        *psfgaoAttribs = attributes;
        return attributes == sfgaoMask ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE GetCount(DWORD* pdwNumItems) override {
        const HRESULT fault = ItemCallFault().Next("GetCount");
        if (FAILED(fault)) return fault;
        if (pdwNumItems == nullptr) return E_POINTER;
        *pdwNumItems = static_cast<DWORD>(Items.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetItemAt(DWORD dwIndex, IShellItem** ppsi) override {
        if (ppsi != nullptr) *ppsi = nullptr;
        const HRESULT fault = ItemCallFault().Next("GetItemAt");
        if (FAILED(fault)) return fault;
        if (ppsi == nullptr) return E_POINTER;
        // Windows documents no answer for an index past the end; the
        // stand-in's is the plainest refusal.
        if (dwIndex >= Items.size()) return E_INVALIDARG;
        IShellItem* item = Items[dwIndex].get();
        // The caller gets a reference of its own, so the item can outlive the array.
        item->AddRef();
        *ppsi = item;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE EnumItems(IEnumShellItems** ppenumShellItems) override {
        return NotServed("EnumItems", ppenumShellItems);
    }

private:
    // A template because the result pointers differ in type, void** for some methods and
    // IEnumShellItems** for EnumItems.
    template <class T>
    static HRESULT NotServed(const char* method, T** out) {
        if (out != nullptr) *out = nullptr;
        const HRESULT fault = ItemCallFault().Next(method);
        if (FAILED(fault)) return fault;
        return E_NOTIMPL;
    }

    std::vector<CUniqueItem> Items;  // the stand-in's own items only
};

HRESULT NewItem(const std::vector<Element>& elements, CUniqueItem& out) {
    try {
        // The object is born with one reference, which out takes over, so no AddRef is needed.
        out.reset(new ShellItem(elements));
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// An array of the items of the element lists, in their order.
HRESULT NewArray(const std::vector<std::vector<Element>>& lists, IShellItemArray** out) {
    try {
        std::vector<CUniqueItem> items;
        items.reserve(lists.size());
        for (const auto& elements : lists) {
            CUniqueItem item;
            const HRESULT made = NewItem(elements, item);
            // The items made so far go with the vector, so a failure leaves no partial array
            // behind.
            if (FAILED(made)) return made;
            items.push_back(std::move(item));
        }
        *out = new ShellItemArray(std::move(items));
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT ItemFor(const std::vector<Element>& elements, REFIID riid, void** ppv) {
    // Both accepted interfaces are answered by the same pointer, which is why the item can be
    // handed out below without a QueryInterface.
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IShellItem)) return E_NOINTERFACE;
    CUniqueItem item;
    const HRESULT made = NewItem(elements, item);
    if (FAILED(made)) return made;
    *ppv = item.release();
    return S_OK;
}

}  // namespace

SHSTDAPI SHCreateItemFromParsingName(PCWSTR pszPath, IBindCtx*, REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    try {
        std::vector<Element> elements;
        const HRESULT parsed = Parse(pszPath, elements);
        if (FAILED(parsed)) return parsed;
        // The name is parsed before riid is checked, so a missing file is reported even when the
        // interface is not supported either.
        return ItemFor(elements, riid, ppv);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

SHSTDAPI SHCreateItemFromIDList(PCIDLIST_ABSOLUTE pidl, REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    try {
        std::vector<Element> elements;
        if (!Decode(pidl, elements) || !WellFormed(elements)) return E_INVALIDARG;
        return ItemFor(elements, riid, ppv);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

SHSTDAPI SHParseDisplayName(PCWSTR pszName, IBindCtx*, PIDLIST_ABSOLUTE* ppidl, SFGAOF sfgaoIn, SFGAOF* psfgaoOut) {
    // Cleared ahead of the ppidl check, so it reads 0 after every failure.
    if (psfgaoOut != nullptr) *psfgaoOut = 0;
    if (ppidl == nullptr) return E_POINTER;
    *ppidl = nullptr;
    try {
        std::vector<Element> elements;
        const HRESULT parsed = Parse(pszName, elements);
        if (FAILED(parsed)) return parsed;
        if (!Encodable(elements)) return FromWin32(ERROR_FILENAME_EXCED_RANGE);
        PIDLIST_ABSOLUTE list = Encode(elements);
        if (list == nullptr) return E_OUTOFMEMORY;
        // Written only once the list exists, and limited to the bits the caller asked about.
        if (psfgaoOut != nullptr) *psfgaoOut = AttributesOf(elements) & sfgaoIn;
        *ppidl = list;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

SHSTDAPI SHCreateShellItemArrayFromIDLists(UINT cidl, PCIDLIST_ABSOLUTE_ARRAY rgpidl, IShellItemArray** ppsiItemArray) {
    if (ppsiItemArray == nullptr) return E_POINTER;
    *ppsiItemArray = nullptr;
    if (cidl == 0 || rgpidl == nullptr) return E_INVALIDARG;
    try {
        // All lists are decoded before any item is made, and one bad list refuses the whole call.
        // A list given twice yields two separate items.
        std::vector<std::vector<Element>> lists(cidl);
        for (UINT i = 0; i < cidl; ++i)
            if (!Decode(rgpidl[i], lists[i]) || !WellFormed(lists[i])) return E_INVALIDARG;
        return NewArray(lists, ppsiItemArray);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

SHSTDAPI SHCreateShellItemArray(PCIDLIST_ABSOLUTE pidlParent, IShellFolder* psf, UINT cidl,
                                PCUITEMID_CHILD_ARRAY ppidl, IShellItemArray** ppsiItemArray) {
    if (ppsiItemArray == nullptr) return E_POINTER;
    *ppsiItemArray = nullptr;
    // The parent can be given only as a list; a call that passes an IShellFolder is refused.
    if (psf != nullptr || pidlParent == nullptr || cidl == 0 || ppidl == nullptr) return E_INVALIDARG;
    try {
        std::vector<Element> parent;
        if (!Decode(pidlParent, parent) || !WellFormed(parent)) return E_INVALIDARG;
        std::vector<std::vector<Element>> lists(cidl);
        for (UINT i = 0; i < cidl; ++i) {
            std::vector<Element> child;
            // A child must be exactly one identifier: the limit stops at a second one, and the
            // size check catches an empty list.
            if (!Decode(ppidl[i], child, 1) || child.size() != 1) return E_INVALIDARG;
            lists[i] = parent;
            lists[i].push_back(std::move(child[0]));
            // Checked after joining, because a child is valid only in its place: a drive fits
            // directly below This PC, a plain name does not.
            if (!WellFormed(lists[i])) return E_INVALIDARG;
        }
        return NewArray(lists, ppsiItemArray);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

SHSTDAPI_(void) ILFree(PIDLIST_RELATIVE pidl) {
    // Matches the CoTaskMemAlloc in Encode; a null list is allowed and does nothing.
    CoTaskMemFree(pidl);
}

// The name is matched for items and arrays alike, so "GetAttributes" counts calls on both. An n of
// 1 fails the next matching call, and 0 cancels.
QV_PLATFORM_EXPORT void QvTestFailShellItemCall(ULONG n, const char* methodName, HRESULT hr) {
    ItemCallFault().Arm(n, methodName, hr);
}

// A running total that Arm does not reset, so compare the values from before and after an
// operation.
QV_PLATFORM_EXPORT ULONG QvTestShellItemCalls(void) {
    return ItemCallFault().CallCount();
}

// Arrays count as well as items: a live array of three items adds 4.
QV_PLATFORM_EXPORT LONG QvTestLiveShellItems(void) {
    return LiveObjects().load();
}
