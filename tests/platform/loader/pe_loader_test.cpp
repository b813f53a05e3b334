// The PE loader against small cross-built DLLs: relocation, exports by name,
// by ordinal and forwarded, an import by ordinal from a second DLL, TLS
// callbacks and thread notifications, module services, resources, refused
// imports, malformed files and the fault report.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "loader_test_support.h"
#include "tests/support/processes.h"

using loader_test::WindowsPath;

namespace {

// The fixture's exports are called through pointers typed with WINAPI, so that each call uses the
// calling convention declared for Windows functions. A pointer type without it could pass
// arguments in the wrong registers.
typedef int(WINAPI* IntFunction)();
// Answers how often the image was called with `reason`, one of the DLL_PROCESS_ or DLL_THREAD_
// values.
typedef LONG(WINAPI* CountFunction)(DWORD reason);
typedef int(WINAPI* CrashFunction)(volatile int* where);
typedef void*(WINAPI* AddressFunction)();

// 0x300000000 lies above 4 GiB, so an address inside the image needs all 64 bits. The relocation
// test both blocks this base and compares the handle with it, so it must change together with the
// fixture's link options.
constexpr uintptr_t kPreferredBase = 0x300000000;  // the fixture's link-time base

std::string FixtureFile(const char* name) {
    return std::string(QV_PE_FIXTURE_DIR) + "/" + name;
}

std::vector<char> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Load and Free come from the base class. Patched files are made only on request, so a test that
// loads the fixtures as built creates no folder.
class PeLoader : public loader_test::FixtureImagesTest {
protected:
    PeLoader()
        : FixtureImagesTest(QV_PE_FIXTURE_DIR, "the mingw-w64 cross compiler is not installed: no PE fixture was built") {}
    // The cast goes through void* because compilers may warn about a direct cast between unlike
    // function pointer types. A failed lookup comes back as null, so a caller that invokes the
    // result in the same expression relies on the export being there. `name` may also be an
    // ordinal made by MAKEINTRESOURCEA.
    template <class F>
    static F Export(HMODULE m, LPCSTR name) {
        return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name)));
    }
    // A copy of a fixture with `patch` applied, in a folder of this test's
    // own beside a copy of pe_base.dll, which pe_fixture.dll imports from.
    std::string PatchedCopy(const char* name, const std::function<void(std::vector<char>&)>& patch,
                            const char* from = "pe_fixture.dll") {
        // Done at the first call only: copy_file without options fails when its target exists, and
        // a test such as MalformedImagesAreRefused asks for many copies in the one folder.
        if (!folder_) {
            folder_.emplace("qv-pe");
            std::filesystem::copy_file(FixtureFile("pe_base.dll"), folder_->path() / "pe_base.dll");
        }
        // The patch works on the bytes in memory and may also resize them; the fixture on disk
        // stays as built for the other tests.
        std::vector<char> bytes = ReadAll(FixtureFile(from));
        patch(bytes);
        std::string path = (folder_->path() / (std::string(name) + ".dll")).string();
        // The stream is a temporary, destroyed at the end of this statement. That flushes and
        // closes the file before the caller loads it.
        std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
        return path;
    }

    // Empty until PatchedCopy first needs it. GoogleTest makes a new object for each test, so
    // patched files are not shared between tests.
    std::optional<test_support::ScratchFolder> folder_;
};

// The file offset of the PE signature, stored at 0x3C of the DOS header. The patches count from
// it: machine at +4, section count at +6, size of the optional header at +20, the optional header
// itself at +24.
uint32_t PeOffset(const std::vector<char>& b) {
    uint32_t at;
    std::memcpy(&at, b.data() + 0x3C, 4);
    return at;
}

// Copies the bytes because `at` need not be aligned for T. The whole value, at + sizeof(T), must
// lie inside the buffer.
template <class T>
T Get(const std::vector<char>& b, size_t at) {
    T value;
    std::memcpy(&value, b.data() + at, sizeof value);
    return value;
}
// The width written is that of T, so callers spell it out: Put<uint16_t> replaces one relocation
// entry and leaves its neighbour as it was.
template <class T>
void Put(std::vector<char>& b, size_t at, T value) {
    std::memcpy(b.data() + at, &value, sizeof value);
}

// Read from the file's headers at test time, so that a rebuilt fixture
// with another layout is still patched where it should be.
constexpr size_t kEntryPointField = 24 + 16, kBaseRelocDirectory = 24 + 112 + 5 * 8;
// The bit of a section's Characteristics that marks it as executable.
constexpr uint32_t kSectionExecute = 0x20000000;
struct SectionOfFile {
    // Rva and Size describe the section in memory and RawOffset its place in the file; FileOffset
    // needs all three to go from one to the other. Size is the virtual size, not the size of the
    // raw data.
    uint32_t Rva, Size, RawOffset, Characteristics;
};
std::vector<SectionOfFile> Sections(const std::vector<char>& b) {
    uint32_t pe = PeOffset(b);
    // 24 is the 4-byte signature plus the 20-byte file header. The optional header after it varies
    // in length, so its size is read from the file instead of assumed.
    size_t table = pe + 24 + Get<uint16_t>(b, pe + 20);
    std::vector<SectionOfFile> out;
    for (uint16_t i = 0; i < Get<uint16_t>(b, pe + 6); ++i) {
        size_t at = table + size_t(i) * 40;
        // The order is that of SectionOfFile, not of the header, where the virtual size at +8
        // comes before the RVA at +12.
        out.push_back({Get<uint32_t>(b, at + 12), Get<uint32_t>(b, at + 8), Get<uint32_t>(b, at + 20),
                       Get<uint32_t>(b, at + 36)});
    }
    return out;
}
// Turns an address in the loaded image into a place in the file. With a section at RVA 0x1000
// whose data starts at 0x400, RVA 0x1010 gives 0x410. The answer 0 means that no section holds the
// RVA, which includes addresses in the headers.
size_t FileOffset(const std::vector<char>& b, uint32_t rva) {
    for (const SectionOfFile& s : Sections(b))
        if (rva >= s.Rva && rva - s.Rva < s.Size) return s.RawOffset + (rva - s.Rva);
    return 0;
}
// The file offsets of the base relocation entries of `type`, with the RVA
// each one fixes.
std::vector<std::pair<size_t, uint32_t>> RelocationsOf(const std::vector<char>& b, uint16_t type) {
    uint32_t pe = PeOffset(b);
    // A directory entry is an RVA followed by a size in bytes; the size covers all the blocks
    // together.
    uint32_t rva = Get<uint32_t>(b, pe + kBaseRelocDirectory), size = Get<uint32_t>(b, pe + kBaseRelocDirectory + 4);
    std::vector<std::pair<size_t, uint32_t>> out;
    // The table is a run of blocks, each with an 8-byte header: the RVA of its page, then the
    // block's size. The loop goes on only while a whole header is left.
    for (uint32_t at = 0; at + 8 <= size;) {
        size_t block = FileOffset(b, rva + at);
        uint32_t page = Get<uint32_t>(b, block), blockSize = Get<uint32_t>(b, block + 4);
        // A block counts its own header, so less than 8 is malformed, and a size of 0 would keep
        // the loop at the same block for ever.
        if (blockSize < 8) break;
        // Entries are two bytes each and follow the header: a block of 12 bytes holds two, at 8
        // and 10.
        for (uint32_t i = 8; i < blockSize; i += 2) {
            uint16_t entry = Get<uint16_t>(b, block + i);
            // The top four bits are the type, the low twelve the offset in the page: 0x3010 in the
            // block of page 0x2000 is type 3 at RVA 0x2010. The entry's own file offset is kept so
            // that a test can overwrite it.
            if (entry >> 12 == type) out.emplace_back(block + i, page + (entry & 0xFFF));
        }
        at += blockSize;
    }
    return out;
}

TEST_F(PeLoader, AnotherBaseRelocatesEveryAddressAndBindsTheOrdinalImport) {
    // Something else holds the preferred base, so the image must move. (Under
    // AddressSanitizer its shadow memory already holds that range.)
    void* blocker = mmap(reinterpret_cast<void*>(kPreferredBase), 1 << 20, PROT_NONE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    HMODULE m = Load(FixtureFile("pe_fixture.dll"));
    // The image has its place by now, so the range can be given back. MAP_FIXED_NOREPLACE fails
    // instead of replacing a mapping, and then there is nothing of this test's to unmap.
    if (blocker != MAP_FAILED) munmap(blocker, 1 << 20);
    ASSERT_NE(nullptr, m) << GetLastError();
    // Without this check the test could pass with an image that never moved and so needed no
    // relocation.
    EXPECT_NE(kPreferredBase, reinterpret_cast<uintptr_t>(m));
    EXPECT_EQ(256, Export<IntFunction>(m, "FixtureTableMatches")());
    EXPECT_EQ(7007, Export<IntFunction>(m, "FixtureBaseValue")()) << "BaseValue, imported by ordinal 7";
}

TEST_F(PeLoader, ExportsByNameByOrdinalAndForwarded) {
    HMODULE m = Load(FixtureFile("pe_fixture.dll"));
    ASSERT_NE(nullptr, m) << GetLastError();
    // MAKEINTRESOURCEA puts the number in the pointer itself, so the lookup goes by ordinal 9 and
    // reads no string.
    auto secret = Export<IntFunction>(m, MAKEINTRESOURCEA(9));
    ASSERT_NE(nullptr, secret);
    EXPECT_EQ(4242, secret());
    // Cleared first, so that the error checked below must come from this lookup and not from an
    // earlier call.
    SetLastError(0);
    EXPECT_EQ(nullptr, GetProcAddress(m, "FixtureSecret")) << "exported by ordinal only";
    EXPECT_EQ(DWORD(ERROR_PROC_NOT_FOUND), GetLastError());
    EXPECT_EQ(nullptr, GetProcAddress(m, MAKEINTRESOURCEA(100)));
    EXPECT_EQ(nullptr, GetProcAddress(m, "fixturetablematches")) << "names compare exactly";

    // FixtureLastError forwards to KERNEL32.GetLastError: the stand-in's own.
    auto forwarded = Export<IntFunction>(m, "FixtureLastError");
    // Equal pointers show that the forwarder leads to the very function this test calls, so both
    // see the same last error; the 1234 below confirms it by a call.
    EXPECT_EQ(reinterpret_cast<void*>(&GetLastError), reinterpret_cast<void*>(forwarded));
    SetLastError(1234);
    EXPECT_EQ(1234, forwarded());
}

TEST_F(PeLoader, TlsCallbacksAndEntryPointSeeTheProcessAndEachThread) {
    HMODULE m = Load(FixtureFile("pe_fixture.dll"));
    ASSERT_NE(nullptr, m) << GetLastError();
    auto tls = Export<CountFunction>(m, "FixtureTlsCalls");
    auto entry = Export<CountFunction>(m, "FixtureEntryCalls");
    EXPECT_EQ(1, tls(DLL_PROCESS_ATTACH));
    EXPECT_EQ(1, entry(DLL_PROCESS_ATTACH));
    EXPECT_EQ(0, tls(DLL_THREAD_ATTACH)) << "the loading thread has only the process attach";

    // As on Windows, an image with a TLS directory keeps its notifications.
    EXPECT_FALSE(DisableThreadLibraryCalls(m));
    // The join returns only when the thread has ended, so the attach and detach counts below are
    // read without a race.
    std::thread([] { EXPECT_NE(0u, GetCurrentThreadId()); }).join();
    EXPECT_EQ(1, tls(DLL_THREAD_ATTACH));
    EXPECT_EQ(1, tls(DLL_THREAD_DETACH));
    EXPECT_EQ(1, entry(DLL_THREAD_ATTACH));
    EXPECT_EQ(1, entry(DLL_THREAD_DETACH));
    // One attach and one detach. Each notification counts once, although it reached both the TLS
    // callback and the entry point.
    EXPECT_EQ(2, QvTestThreadNotifications(m));
}

// Windows code on x86-64 finds its thread's environment block through the GS register. Each thread
// has its own value there, so one thread passing says nothing about the next.
TEST_F(PeLoader, EachThreadHasItsEnvironmentBlockThroughGs) {
    HMODULE m = Load(FixtureFile("pe_fixture.dll"));
    ASSERT_NE(nullptr, m) << GetLastError();
    auto teb = Export<IntFunction>(m, "FixtureTebLooksRight");
    EXPECT_EQ(1, teb()) << "the loading thread";
    // Starts at 0, the failing answer, so the check below passes only if the thread really got 1
    // from the image.
    int other = 0;
    std::thread([&] {
        GetCurrentThreadId();  // its first call into the stand-in
        other = teb();
    }).join();
    EXPECT_EQ(1, other) << "another thread, with its own stack";
}

TEST_F(PeLoader, TheImageIsAModuleWithItsPathAndItsDependency) {
    const std::string file = FixtureFile("pe_fixture.dll");
    HMODULE m = Load(file);
    ASSERT_NE(nullptr, m) << GetLastError();
    WCHAR path[MAX_PATH] = {};
    ASSERT_GT(GetModuleFileNameW(m, path, MAX_PATH), 0u);
    EXPECT_EQ(WindowsPath(file), std::u16string(path));

    HMODULE fromCode = nullptr;
    void* code = Export<AddressFunction>(m, "FixtureCodeAddress")();
    // With the FROM_ADDRESS flag the name parameter carries an address inside the image.
    // UNCHANGED_REFCOUNT matters for the count further down: the 2 expected there is made of the
    // two loads alone.
    ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                   static_cast<LPCWSTR>(code), &fromCode));
    EXPECT_EQ(m, fromCode);
    // A bare file name in another case must find the module, as names of modules are compared
    // without regard to case.
    EXPECT_EQ(m, GetModuleHandleW(u"PE_FIXTURE.DLL"));
    HMODULE base = GetModuleHandleW(u"pe_base.dll");
    EXPECT_NE(nullptr, base) << "loaded for the fixture's import";

    // Loading the same file again gives the same module with one more reference, not a second
    // image, so it takes two frees to unload it.
    HMODULE again = Load(file);
    EXPECT_EQ(m, again);
    EXPECT_EQ(2, QvTestLoadedModuleRefCount(m));
    Free(again);
    Free(m);
    // From here on `m` is a stale handle, used only as a value to look up: the count is 0 and the
    // path lookup must answer 0 characters.
    EXPECT_EQ(0, QvTestLoadedModuleRefCount(m));
    EXPECT_EQ(nullptr, GetModuleHandleW(u"pe_base.dll")) << "the dependency went with it";
    EXPECT_EQ(0u, GetModuleFileNameW(m, path, MAX_PATH));
}

TEST_F(PeLoader, ResourcesComeFromTheImageAndFromADataFile) {
    // Flags 0 load the image to run, the other value as data only. The same resources must be
    // found either way.
    for (DWORD flags : {DWORD{0}, DWORD{LOAD_LIBRARY_AS_DATAFILE}}) {
        HMODULE m = Load(FixtureFile("pe_fixture.dll"), flags);
        ASSERT_NE(nullptr, m) << GetLastError();
        // Name 1 of type 10, which is raw data (RT_RCDATA).
        HRSRC found = FindResourceW(m, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(10));
        ASSERT_NE(nullptr, found) << flags;
        // The 12 characters of "fixture data" and the terminating zero, which the string
        // comparison below relies on.
        ASSERT_EQ(13u, SizeofResource(m, found));
        EXPECT_STREQ("fixture data", static_cast<const char*>(LockResource(LoadResource(m, found))));
        // Resource names are matched without regard to case. The three letters are Cyrillic, Latin
        // and Greek, none of them in Latin-1, so folding only ASCII or Latin-1 would miss the
        // name.
        found = FindResourceW(m, u"ёāά", MAKEINTRESOURCEW(10));  // stored as ЁĀΆ
        ASSERT_NE(nullptr, found) << flags;
        EXPECT_STREQ("beyond Latin-1", static_cast<const char*>(LockResource(LoadResource(m, found))));
        // Type 10 exists and only the name 2 does not, hence the error about the name and not
        // about the type.
        EXPECT_EQ(nullptr, FindResourceW(m, MAKEINTRESOURCEW(2), MAKEINTRESOURCEW(10)));
        EXPECT_EQ(DWORD(ERROR_RESOURCE_NAME_NOT_FOUND), GetLastError());
    }
    // A data file binds nothing, so an unservable import does not matter.
    HMODULE data = Load(FixtureFile("pe_missing.dll"), LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(nullptr, data);
    // The handle itself is refused for lookups by name, which is why the error is
    // ERROR_INVALID_HANDLE and not ERROR_PROC_NOT_FOUND.
    EXPECT_EQ(nullptr, GetProcAddress(data, "MissingBeep"));
    EXPECT_EQ(DWORD(ERROR_INVALID_HANDLE), GetLastError());
}

TEST_F(PeLoader, AnUnservedImportFailsTheLoadAndIsNamed) {
    struct Case {
        const char* File;
        DWORD Error;
        // Must appear somewhere in what the load writes to stderr. The error numbers quoted in the
        // last two texts are those of the dependency, and equal the code expected from the whole
        // load.
        const char* Named;
    };
    const Case cases[] = {
        {"pe_missing.dll", ERROR_PROC_NOT_FOUND, "Beep could not be located in the dynamic link library KERNEL32.dll"},
        {"pe_nodll.dll", ERROR_MOD_NOT_FOUND, "qv_no_such.dll was not found"},
        // System DLLs serve only what they export, not whatever the
        // stand-in's library holds.
        {"pe_cxxsym.dll", ERROR_PROC_NOT_FOUND,
         "_ZNKSt5ctypeIcE8do_widenEc could not be located in the dynamic link library KERNEL32.dll"},
        {"pe_wrongdll.dll", ERROR_PROC_NOT_FOUND, "GetLastError could not be located in the dynamic link library USER32.dll"},
        // A dependency that is found but refuses answers its own error.
        {"pe_needs_missing.dll", ERROR_PROC_NOT_FOUND, "pe_missing.dll was found but did not load (error 127)"},
        {"pe_needs_initfail.dll", ERROR_DLL_INIT_FAILED, "pe_initfail.dll was found but did not load (error 1114)"},
    };
    for (const Case& c : cases) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(nullptr, Load(FixtureFile(c.File))) << c.File;
        // Read straight after the load, before the calls below can set another error.
        EXPECT_EQ(c.Error, GetLastError()) << c.File;
        // This also ends the capture, which has to happen in every round: GoogleTest allows one
        // stderr capture at a time and aborts at a second.
        EXPECT_NE(std::string::npos, ::testing::internal::GetCapturedStderr().find(c.Named)) << c.File;
        EXPECT_EQ(nullptr, GetModuleHandleW(WindowsPath(FixtureFile(c.File)).c_str())) << "nothing stays loaded";
    }
    // These two were loaded only as dependencies in the last cases. The check in the loop asks for
    // the importing file, so it does not cover them.
    EXPECT_EQ(nullptr, GetModuleHandleW(u"pe_initfail.dll")) << "the refused dependency was unloaded";
    EXPECT_EQ(nullptr, GetModuleHandleW(u"pe_missing.dll"));
}

TEST_F(PeLoader, MalformedImagesAreRefused) {
    struct Case {
        const char* Name;
        // A plain function pointer is enough since the lambdas capture nothing; PatchedCopy turns
        // it into a std::function.
        void (*Patch)(std::vector<char>&);
        const char* Why;  // on stderr, after "not a valid image: "
    };
    // Each case spoils one thing in a well-formed fixture. Two-byte fields are written low byte
    // first: 0x0B, 0x01 is the magic 0x10B of PE32, 0x4C, 0x01 the machine 0x14C, 0x64, 0xAA the
    // machine 0xAA64. 0xFF, 0x7F makes 32767 sections, whose 40-byte headers would take about 1.3
    // MB. Offset 24 + 56 is the image size in the optional header.
    const Case cases[] = {
        {"not-a-pe", [](std::vector<char>& b) { std::memcpy(b.data() + PeOffset(b), "XX\0\0", 4); }, nullptr},
        {"pe32", [](std::vector<char>& b) { b[PeOffset(b) + 24] = 0x0B, b[PeOffset(b) + 25] = 0x01; },
         "a 32-bit image (PE32, x86): its code cannot run in a 64-bit process"},
        {"i386", [](std::vector<char>& b) { b[PeOffset(b) + 4] = 0x4C, b[PeOffset(b) + 5] = 0x01; }, "a 32-bit image"},
        {"arm64", [](std::vector<char>& b) { b[PeOffset(b) + 4] = 0x64, b[PeOffset(b) + 5] = char(0xAA); },
         "an image for another machine than x86-64"},
        {"truncated", [](std::vector<char>& b) { b.resize(b.size() / 2); }, "a section's data lies outside the file"},
        {"headers-only", [](std::vector<char>& b) { b.resize(PeOffset(b) + 64); }, "its optional header"},
        {"section-table-past-the-file", [](std::vector<char>& b) { b[PeOffset(b) + 6] = char(0xFF), b[PeOffset(b) + 7] = 0x7F; },
         "its section table"},
        {"lfanew-past-the-file", [](std::vector<char>& b) { uint32_t far = 0x7FFFFFF0; std::memcpy(b.data() + 0x3C, &far, 4); },
         nullptr},
        {"image-size-zero", [](std::vector<char>& b) { std::memset(b.data() + PeOffset(b) + 24 + 56, 0, 4); },
         "its image size is 0"},
    };
    for (const Case& c : cases) {
        std::string file = PatchedCopy(c.Name, c.Patch);
        // A data file runs no code, yet its headers are still checked, so both ways of loading
        // must refuse the file with the same reason.
        for (DWORD flags : {DWORD{0}, DWORD{LOAD_LIBRARY_AS_DATAFILE}}) {
            SetLastError(0);
            ::testing::internal::CaptureStderr();
            EXPECT_EQ(nullptr, Load(file, flags)) << c.Name << " flags " << flags;
            EXPECT_EQ(DWORD(ERROR_BAD_EXE_FORMAT), GetLastError()) << c.Name << " flags " << flags;
            const std::string said = ::testing::internal::GetCapturedStderr();
            // A file without a PE signature is no image at all: nothing to explain.
            if (c.Why != nullptr) {
                // Searching for the prefix and the reason as one string ties the reason to the
                // place right after "not a valid image: ".
                EXPECT_NE(std::string::npos, said.find(std::string("not a valid image: ") + c.Why))
                    << c.Name << " flags " << flags << ": " << said;
            }
        }
    }
}

// Two DLLs that import each other load, either first, each bound to the
// other, and both go at the last FreeLibrary.
TEST_F(PeLoader, DllsThatImportEachOtherLoad) {
    for (const char* first : {"pe_cycle_a.dll", "pe_cycle_b.dll"}) {
        HMODULE m = Load(FixtureFile(first));
        ASSERT_NE(nullptr, m) << first << ": " << GetLastError();
        // Asked for by name because `m` is the other DLL in the second round, while the function
        // called below is looked up in pe_cycle_a.dll.
        HMODULE a = GetModuleHandleW(u"pe_cycle_a.dll");
        ASSERT_NE(nullptr, a) << first;
        EXPECT_EQ(4, Export<IntFunction>(a, "CycleAThroughB")()) << first;
        // One load, so one free. The references the two DLLs hold on each other must not keep them
        // loaded once the last one from outside is gone.
        Free(m);
        EXPECT_EQ(nullptr, GetModuleHandleW(u"pe_cycle_a.dll")) << first;
        EXPECT_EQ(nullptr, GetModuleHandleW(u"pe_cycle_b.dll")) << first;
    }
}

// pe_imports_DLL.dll imports every name the stand-in lists for DLL, from
// that DLL's own import library: each loads, every slot bound.
TEST_F(PeLoader, EverySystemDllServesEveryNameItLists) {
    // The list is read from the source tree at run time, so the expected counts follow it when
    // names are added or removed.
    std::ifstream list(std::string(QV_SOURCE_DIR) + "/platform/loader/system_exports.inc");
    std::map<std::string, int> counts;
    std::string line;
    while (std::getline(list, line)) {
        if (line.rfind("QV_SYSTEM_EXPORT(", 0) != 0) continue;
        // 17 is the length of "QV_SYSTEM_EXPORT(", and the DLL's name runs up to the first comma:
        // with an 8-letter name the comma is at 25, and 25 - 17 gives the length 8.
        std::string dll = line.substr(17, line.find(',') - 17);
        // The name becomes part of a file name, where case matters on Linux. The cast is needed
        // because tolower is undefined for negative char values.
        for (char& c : dll) c = char(std::tolower(static_cast<unsigned char>(c)));
        ++counts[dll];
    }
    // Guards the loop below: with a list that was not found or not understood, it would check
    // nothing and pass.
    ASSERT_EQ(8u, counts.size()) << "kernel32, advapi32, user32, gdi32, shell32, ole32, oleaut32, version";
    for (const auto& [dll, count] : counts) {
        HMODULE m = Load(FixtureFile(("pe_imports_" + dll + ".dll").c_str()));
        ASSERT_NE(nullptr, m) << dll << ": " << GetLastError();
        // The DLL's own count of bound slots must equal the lines counted here, so the fixture has
        // to be rebuilt whenever the list changes.
        EXPECT_EQ(count, Export<IntFunction>(m, "SystemImportsBound")()) << dll;
    }
}

// pe_highlow.dll holds two 32-bit addresses, which HIGHLOW relocations fix.
// The loader applies every type Windows applies to x86-64 images (patched
// in here in place of the two HIGHLOW entries: HIGH, and HIGHADJ with its
// second slot), at the preferred base and elsewhere, and refuses any other
// type wherever the image would land.
TEST_F(PeLoader, BaseRelocationsOfTheTypesWindowsAppliesAndNoOther) {
    // Below 4 GiB, as a HIGHLOW relocation fixes only 32 bits of an address.
    constexpr uintptr_t kLowBase = 0x10000000;  // pe_highlow.dll's link-time base
    typedef std::function<void(std::vector<char>&)> Patch;
    // The two HIGHLOW entries become `first` and `second`, made from the
    // offset of the first's target and the low half of the value there.
    typedef uint16_t (*Entry)(uint16_t offset, uint16_t lowHalf);
    // Builds a patch out of two functions that each compute one 16-bit entry. The pointers are
    // captured by value, so the patch stays usable after this call returns.
    auto patched = [](Entry first, Entry second) -> Patch {
        return [first, second](std::vector<char>& b) {
            auto highLow = RelocationsOf(b, 3);
            // A failed ASSERT leaves only this lambda, but it does keep the indexing below from
            // reading entries that are not there.
            ASSERT_EQ(2u, highLow.size());
            uint16_t offset = uint16_t(highLow[0].second & 0xFFF);
            // The low 16 bits of the address as linked, read from the file: HIGHADJ carries them
            // in its second slot.
            uint16_t lowHalf = Get<uint16_t>(b, FileOffset(b, highLow[0].second));
            Put<uint16_t>(b, highLow[0].first, first(offset, lowHalf));
            // The second entry also gets the values of the first's target, not of its own, because
            // the slot after a HIGHADJ entry is that entry's operand and no relocation by itself.
            Put<uint16_t>(b, highLow[1].first, second(offset, lowHalf));
        };
    };
    // Type 0 is padding and changes nothing, so the second address keeps its link-time value. That
    // is why the moved "high" case expects one match of two.
    Entry absolute = [](uint16_t, uint16_t) { return uint16_t(0); };
    struct Case {
        const char* Name;
        Patch Change;
        bool Elsewhere;  // the preferred base is taken
        int Matches;     // of the two addresses; -1: refused
        const char* Why;
    };
    // HIGH and HIGHADJ work on the upper 16 bits, which in little-endian order lie two bytes
    // further on. For a target at page offset 0x010, the HIGH entry is 0x1012: type 1, offset
    // 0x012. The unknown types are tried with the preferred base left free, where no address would
    // need fixing, and are still refused.
    const Case cases[] = {
        {"highlow-at-its-base", [](std::vector<char>&) {}, false, 2, nullptr},
        {"highlow-elsewhere", [](std::vector<char>&) {}, true, 2, nullptr},
        // The base moves by a multiple of 64 KiB, so adding the high half
        // fixes a 32-bit address whole; the second is left unrelocated.
        {"high", patched([](uint16_t o, uint16_t) { return uint16_t(1 << 12 | (o + 2)); }, absolute), true, 1, nullptr},
        {"highadj",
         patched([](uint16_t o, uint16_t) { return uint16_t(4 << 12 | (o + 2)); }, [](uint16_t, uint16_t low) { return low; }),
         true, 1, nullptr},
        {"type-5", patched([](uint16_t o, uint16_t) { return uint16_t(5 << 12 | o); }, absolute), false, -1,
         "a base relocation of type 5 at RVA 0x"},
        {"type-11", patched([](uint16_t o, uint16_t) { return uint16_t(11 << 12 | o); }, absolute), false, -1,
         "a base relocation of type 11 at RVA 0x"},
    };
    for (const Case& c : cases) {
        std::string file = PatchedCopy(c.Name, c.Change, "pe_highlow.dll");
        void* blocker = MAP_FAILED;
        if (c.Elsewhere)
            blocker = mmap(reinterpret_cast<void*>(kLowBase), 1 << 20, PROT_NONE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        ::testing::internal::CaptureStderr();
        HMODULE m = Load(file);
        // Saved before the capture is ended and the blocker unmapped, so that nothing in between
        // can alter the error reported below.
        const DWORD error = GetLastError();
        const std::string said = ::testing::internal::GetCapturedStderr();
        if (blocker != MAP_FAILED) munmap(blocker, 1 << 20);
        if (c.Matches < 0) {
            EXPECT_EQ(nullptr, m) << c.Name;
            EXPECT_EQ(DWORD(ERROR_BAD_EXE_FORMAT), error) << c.Name;
            EXPECT_NE(std::string::npos, said.find(c.Why)) << c.Name << ": " << said;
            EXPECT_NE(std::string::npos, said.find("a type the loader does not apply")) << c.Name << ": " << said;
            continue;
        }
        ASSERT_NE(nullptr, m) << c.Name << ": " << error << " " << said;
        // Checks both directions: a blocked base must move the image, and a free one must be used.
        // The second half needs the range at kLowBase to be unoccupied in the test process.
        EXPECT_EQ(c.Elsewhere, reinterpret_cast<uintptr_t>(m) != kLowBase) << c.Name;
        EXPECT_EQ(c.Matches, Export<IntFunction>(m, "HighLowMatches")()) << c.Name;
        // Frees the preferred base again for the next case.
        Free(m);
    }
}

// An entry point must lie in code; 0 is a DLL without one, whose TLS
// callbacks still run.
TEST_F(PeLoader, AnEntryPointOutsideCodeIsRefusedAndZeroIsNone) {
    // Points the entry at the start of the first section without the execute bit; the return
    // leaves the lambda once that one patch is made.
    std::string data = PatchedCopy("entry-in-data", [](std::vector<char>& b) {
        for (const SectionOfFile& s : Sections(b))
            if (!(s.Characteristics & kSectionExecute)) return Put<uint32_t>(b, PeOffset(b) + kEntryPointField, s.Rva);
    });
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(nullptr, Load(data));
    EXPECT_EQ(DWORD(ERROR_BAD_EXE_FORMAT), GetLastError());
    const std::string said = ::testing::internal::GetCapturedStderr();
    // The file's name is part of the expected text, so the message must say which image was
    // refused.
    EXPECT_NE(std::string::npos, said.find("entry-in-data.dll: not a valid image: its entry point 0x")) << said;
    EXPECT_NE(std::string::npos, said.find("lies outside every executable section")) << said;

    std::string none = PatchedCopy("no-entry", [](std::vector<char>& b) { Put<uint32_t>(b, PeOffset(b) + kEntryPointField, 0); });
    HMODULE m = Load(none);
    ASSERT_NE(nullptr, m) << GetLastError();
    // The export can be called although no entry point ran: its count of 0 shows the entry was
    // skipped, and the 1 below shows the TLS callback was not.
    EXPECT_EQ(0, Export<CountFunction>(m, "FixtureEntryCalls")(DLL_PROCESS_ATTACH));
    EXPECT_EQ(1, Export<CountFunction>(m, "FixtureTlsCalls")(DLL_PROCESS_ATTACH));
}

TEST_F(PeLoader, TheCRuntimeFollowsMsvcrtThroughAWindowsVaList) {
    HMODULE m = Load(FixtureFile("pe_fixture.dll"));
    ASSERT_NE(nullptr, m) << GetLastError();
    ::testing::internal::CaptureStderr();
    const int printed = Export<IntFunction>(m, "FixturePrint")();
    const std::string text = ::testing::internal::GetCapturedStderr();
    // -9000000000 and 123456789abc do not fit in 32 bits, so they come out right only if the
    // 64-bit arguments are taken whole. A wrong step through the argument list would also spoil
    // the fields after it.
    const std::string line = "[-7|-8|4294967295|-9000000000|123456789abc|narrow|wide| 3.14|q|ab  |%]\n";
    EXPECT_EQ(line + "[fputs]\n[fwrite]\n", text);
    // Only the formatted line counts, not the two lines that fputs and fwrite add after it.
    EXPECT_EQ(int(line.size()), printed) << "vfprintf answers the bytes written";
}

TEST_F(PeLoader, AFaultInsideTheImageNamesItsOffsetAndNearestExport) {
    HMODULE m = Load(FixtureFile("pe_fixture.dll"));
    ASSERT_NE(nullptr, m) << GetLastError();
    auto crash = Export<CrashFunction>(m, "FixtureCrash");
    // In this style the child runs the test binary anew up to the statement below, so it loads the
    // image itself and does not depend on a fork of a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Signal 11 is SIGSEGV, from the null pointer passed in. The offsets are matched by pattern
    // since they change when the fixture is rebuilt.
    EXPECT_DEATH(crash(nullptr), "pe_fixture.dll: signal 11 at image offset 0x[0-9a-f]+ \\(FixtureCrash\\+0x[0-9a-f]+\\)");
}

TEST_F(PeLoader, AnExceptionRaisedInsideTheImageEndsTheProcessNamingTheCall) {
    HMODULE m = Load(FixtureFile("pe_fixture.dll"));
    ASSERT_NE(nullptr, m) << GetLastError();
    auto raise = Export<void(WINAPI*)()>(m, "FixtureRaise");
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // An orderly exit with code 3, not death by a signal as in the crash test above. InChild in
    // the hostile image tests reads the same code as Ending::Stopped, so the two must change
    // together.
    EXPECT_EXIT(raise(), ::testing::ExitedWithCode(3), "RaiseException called: exceptions thrown inside a PE image");
}

}  // namespace
