// Hardened images under the loader, with clang-built fixtures shaped as the
// module is (pe/guard.c): the load configuration read as far as its own
// Size and refused when it points outside the image, the security cookie
// replaced at load or left for the image's entry point, the control-flow
// guard's check and dispatch filled for a guarded image and left for
// another, a rejected call target and a smashed stack ending the process
// with their fast-fail codes, imports bound in a read-only section, and no
// thread notifications for an image that turned them off.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "loader_test_support.h"
#include "tests/support/processes.h"

namespace {

// Must equal DEFAULT_COOKIE in pe/guard.c. The tests compare against it to tell whether a cookie
// was replaced, and by whom.
constexpr UINT_PTR kDefaultCookie = 0x00002B992DDFA232ull;
constexpr int kFastFailStatus = 9;  // the stand-in's exit status for a fast fail
// Both texts are regular expressions for EXPECT_EXIT, hence the escaped parentheses. They stop at
// "0x" so that a test can append the offset and the function name it expects.
constexpr const char* kGuardFailure = "fast fail 10 \\(FAST_FAIL_GUARD_ICALL_CHECK_FAILURE\\) at image offset 0x";
constexpr const char* kCookieFailure = "fast fail 2 \\(FAST_FAIL_STACK_COOKIE_CHECK_FAILURE\\) at image offset 0x";

// A function of the host, called from a guarded image: host code is no
// guarded image, so any call into it is accepted.
__attribute__((ms_abi)) int HostPlusOne(int x) {
    return x + 1;
}

// LoadGuard fills this from one loaded image. Apart from Module, the members are addresses inside
// that image, so they must not be called once it is freed; the struct itself releases nothing.
struct GuardImage {
    HMODULE Module = nullptr;
    // The first two are what the image uses now, the last two what it was built with. Pointer(0)
    // equal to Pointer(2) therefore means the check slot was left alone, and likewise 1 and 3 for
    // dispatch.
    void*(WINAPI* Pointer)(int which) = nullptr;  // check, dispatch, default check, default dispatch
    // Gives 1 for an accepted target; a rejected one does not return but ends the process.
    int(WINAPI* CheckCall)(void* target) = nullptr;
    int(WINAPI* DispatchCall)(void* target, int x) = nullptr;
    void*(WINAPI* Twice)() = nullptr;
    void*(WINAPI* Thrice)() = nullptr;
    int(WINAPI* Call)(void* target, int x) = nullptr;
    LONGLONG(WINAPI* CallDigits)() = nullptr;
    double(WINAPI* CallWeighted)() = nullptr;
    int(WINAPI* Overrun)(int count) = nullptr;
    UINT_PTR(WINAPI* Cookie)() = nullptr;
    UINT_PTR(WINAPI* CookieAtEntry)() = nullptr;
    DWORD(WINAPI* ProcessId)() = nullptr;
    LONG(WINAPI* ThreadCalls)() = nullptr;

    // An address inside the function that is no entry of any table.
    void* MidTwice() const { return static_cast<char*>(Twice()) + 1; }
};

// Returns void because ASSERT_NE needs that. A failed assertion leaves only this function, so
// callers learn of it through ASSERT_NO_FATAL_FAILURE further up.
template <class F>
void Bind(HMODULE m, const char* name, F& function) {
    // The step through void* keeps compilers from warning about a cast between unrelated function
    // types.
    function = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name)));
    ASSERT_NE(nullptr, reinterpret_cast<void*>(function)) << name;
}

std::string FixtureFile(const std::string& name) {
    return std::string(QV_PE_GUARD_FIXTURE_DIR) + "/" + name;
}

std::vector<char> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Copies instead of casting a pointer, since a field's offset in the file need not be aligned for
// T. There is no bounds check: at + sizeof(T) must lie within b.
template <class T>
T Get(const std::vector<char>& b, size_t at) {
    T value;
    std::memcpy(&value, b.data() + at, sizeof value);
    return value;
}
// Overwrites in place and never grows the buffer. Callers name T, because it decides how many
// bytes change: Put<uint32_t>(b, at, 2) writes four, whatever the literal's own type.
template <class T>
void Put(std::vector<char>& b, size_t at, T value) {
    std::memcpy(b.data() + at, &value, sizeof value);
}

// Where things are in an image file, read at test time: the fixtures'
// layout changes as they are rebuilt.
struct FileLayout {
    // Expects a complete 64-bit PE file. The field offsets below hold for the PE32+ optional
    // header only; the 32-bit header places several of them elsewhere.
    explicit FileLayout(const std::vector<char>& b) {
        // The DOS header keeps the file offset of the PE signature at 0x3C.
        const uint32_t pe = Get<uint32_t>(b, 0x3C);
        // The 4-byte signature and the 20-byte file header come before the optional header.
        const size_t optional = pe + 24;
        ImageBase = Get<uint64_t>(b, optional + 24);
        SizeOfImage = Get<uint32_t>(b, optional + 56);
        // Data directories begin at 112, 8 bytes each, so entry 10 sits at 112 + 80 = 192. The
        // offset of the entry is kept, not its content, because patches overwrite its size field 4
        // bytes in.
        LoadConfigDirectory = optional + 112 + 10 * 8;
        IatRva = Get<uint32_t>(b, optional + 112 + 12 * 8);
        // The section table follows the optional header, whose length is the 16-bit field at pe +
        // 20, so it is not assumed to be fixed.
        const size_t table = optional + Get<uint16_t>(b, pe + 20);
        for (uint16_t i = 0; i < Get<uint16_t>(b, pe + 6); ++i) {
            const size_t at = table + size_t(i) * 40;
            // The values follow the order of Section's fields, not of the file: the address at 12
            // is read before the size at 8.
            Sections.push_back({Get<uint32_t>(b, at + 12), Get<uint32_t>(b, at + 8), Get<uint32_t>(b, at + 20),
                                Get<uint32_t>(b, at + 36)});
        }
        // Has to come after the loop, as FileOffset searches Sections.
        LoadConfig = FileOffset(Get<uint32_t>(b, LoadConfigDirectory));
        LoadConfigRva = Get<uint32_t>(b, LoadConfigDirectory);
    }
    struct Section {
        uint32_t Rva, Size, RawOffset, Characteristics;
    };
    // Turns an address relative to the image into a place in the file. With a section at Rva
    // 0x3000 and RawOffset 0x1A00, 0x3010 becomes 0x1A10. The first comparison keeps the unsigned
    // subtraction from wrapping. 0 means that no section holds the address.
    size_t FileOffset(uint32_t rva) const {
        for (const Section& s : Sections)
            if (rva >= s.Rva && rva - s.Rva < s.Size) return s.RawOffset + (rva - s.Rva);
        return 0;
    }
    // The result points into Sections, so the FileLayout must outlive it; null when the address is
    // in no section, as for the headers.
    const Section* SectionOf(uint32_t rva) const {
        for (const Section& s : Sections)
            if (rva >= s.Rva && rva - s.Rva < s.Size) return &s;
        return nullptr;
    }
    uint64_t ImageBase = 0;
    uint32_t SizeOfImage = 0, IatRva = 0, LoadConfigRva = 0;
    size_t LoadConfigDirectory = 0, LoadConfig = 0;  // file offsets
    std::vector<Section> Sections;
};

// Offsets in IMAGE_LOAD_CONFIG_DIRECTORY64.
constexpr size_t kSecurityCookie = 88, kCheckPointer = 112, kDispatchPointer = 120, kFunctionTable = 128,
                 kFunctionCount = 136, kGuardFlags = 144;

class PeGuard : public loader_test::FixtureImagesTest {
protected:
    PeGuard()
        : FixtureImagesTest(QV_PE_GUARD_FIXTURE_DIR,
                            "clang-19, lld-19 or the mingw-w64 import libraries are missing: no hardened fixture was "
                            "built") {}

    // A fatal failure in here only returns to the caller with image partly filled, so each call is
    // wrapped in ASSERT_NO_FATAL_FAILURE before the pointers are used.
    void LoadGuard(const std::string& hostPath, GuardImage& image) {
        image.Module = FixtureImagesTest::Load(hostPath);
        ASSERT_NE(nullptr, image.Module) << hostPath << ": " << GetLastError();
        HMODULE m = image.Module;
        Bind(m, "GuardPointer", image.Pointer);
        Bind(m, "GuardCheckCall", image.CheckCall);
        Bind(m, "GuardDispatchCall", image.DispatchCall);
        Bind(m, "GuardTwice", image.Twice);
        Bind(m, "GuardThrice", image.Thrice);
        Bind(m, "GuardCall", image.Call);
        Bind(m, "GuardCallDigits", image.CallDigits);
        Bind(m, "GuardCallWeighted", image.CallWeighted);
        Bind(m, "GuardOverrun", image.Overrun);
        Bind(m, "GuardCookie", image.Cookie);
        Bind(m, "GuardCookieAtEntry", image.CookieAtEntry);
        Bind(m, "GuardProcessId", image.ProcessId);
        Bind(m, "GuardThreadCalls", image.ThreadCalls);
    }
    void LoadFixture(const char* name, GuardImage& image) { LoadGuard(FixtureFile(name), image); }

    // A copy of pe_guard.dll with its load configuration patched, in a
    // scratch folder of this test's own.
    std::string PatchedCopy(const std::string& name,
                            const std::function<void(std::vector<char>&, const FileLayout&)>& patch) {
        // Made on the first patch and kept in the fixture, so the copies still exist when the test
        // loads them after this returns.
        if (!folder_) folder_.emplace("qv-pe-guard");
        std::vector<char> bytes = ReadAll(FixtureFile("pe_guard.dll"));
        // Computed from the unpatched bytes, so a patch that changes several fields still finds
        // each at its original place.
        const FileLayout layout(bytes);
        patch(bytes, layout);
        std::string path = (folder_->path() / (name + ".dll")).string();
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // anyone loads the file.
        std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
        return path;
    }

    std::optional<test_support::ScratchFolder> folder_;
};

// What a process that loads pe_guard.dll under `policy` saw: its cookie at
// the entry point and after the load. Run in a child: each process its own.
struct Cookies {
    UINT_PTR AtEntry = 0, AfterLoad = 0;
    bool Loaded = false;
};
// Forks a child that sets the policy, loads the image and sends back what it saw. A fresh process
// is needed because the cookie is chosen once per load, and the test compares two processes.
Cookies CookiesOfAProcess(DWORD policy) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    // Output still buffered here would be copied into the child and could appear twice.
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        Cookies seen;
        // Before the load, since the policy decides what happens to the cookie while the image is
        // being loaded.
        QvTestSetLoaderCookiePolicy(policy);
        const std::u16string path = loader_test::WindowsPath(FixtureFile("pe_guard.dll"));
        if (HMODULE m = LoadLibraryW(path.c_str())) {
            auto atEntry =
                reinterpret_cast<UINT_PTR(WINAPI*)()>(reinterpret_cast<void*>(GetProcAddress(m, "GuardCookieAtEntry")));
            auto cookie =
                reinterpret_cast<UINT_PTR(WINAPI*)()>(reinterpret_cast<void*>(GetProcAddress(m, "GuardCookie")));
            seen.Loaded = atEntry != nullptr && cookie != nullptr;
            if (seen.Loaded) seen.AtEntry = atEntry(), seen.AfterLoad = cookie();
        }
        // _exit skips the exit handlers and static destructors that the child inherited from the
        // test process. The struct is far smaller than a pipe's atomic write limit, so it arrives
        // whole.
        _exit(write(fds[1], &seen, sizeof seen) == sizeof seen ? 0 : 1);
    }
    // The parent must drop its own write end first. Otherwise a child that died without writing
    // would leave the read below waiting for ever instead of seeing the end of the pipe.
    close(fds[1]);
    Cookies seen;
    // A short read means the child failed somewhere; the reset leaves Loaded false, which the test
    // reports.
    if (read(fds[0], &seen, sizeof seen) != sizeof seen) seen = {};
    close(fds[0]);
    int status = 0;
    // Only reaps the child. Its status is not needed, since the read has already told success from
    // failure.
    waitpid(child, &status, 0);
    return seen;
}

TEST_F(PeGuard, TheCookieIsNeverTheDefaultAfterLoadAndDiffersBetweenProcesses) {
    for (DWORD policy : {DWORD{QV_TEST_COOKIE_REPLACE}, DWORD{QV_TEST_COOKIE_LEAVE}}) {
        const bool replace = policy == QV_TEST_COOKIE_REPLACE;
        SCOPED_TRACE(replace ? "a loader that replaces the cookie" : "a loader that leaves it");
        const Cookies first = CookiesOfAProcess(policy), second = CookiesOfAProcess(policy);
        ASSERT_TRUE(first.Loaded && second.Loaded);
        for (const Cookies& seen : {first, second}) {
            EXPECT_NE(kDefaultCookie, seen.AfterLoad);
            EXPECT_NE(0u, seen.AfterLoad);
            // FixtureEntry masks its own value to 48 bits, and a loader's replacement is held to
            // the same rule.
            EXPECT_EQ(0u, seen.AfterLoad >> 48) << std::hex << seen.AfterLoad << ": the upper 16 bits are zero";
            if (replace) {
                EXPECT_EQ(seen.AfterLoad, seen.AtEntry) << "replaced before the entry point ran, which kept it";
            } else {
                EXPECT_EQ(kDefaultCookie, seen.AtEntry) << "left for the entry point, which replaced it";
            }
        }
        EXPECT_NE(first.AfterLoad, second.AfterLoad) << "each process its own cookie";
    }
}

TEST_F(PeGuard, AnOverrunOfAProtectedArrayEndsTheProcessWithTheCookieFastFail) {
    // In this style the death test's child runs the test binary again from the start of this test,
    // instead of continuing from a bare fork in a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (DWORD policy : {DWORD{QV_TEST_COOKIE_REPLACE}, DWORD{QV_TEST_COOKIE_LEAVE}}) {
        QvTestSetLoaderCookiePolicy(policy);
        GuardImage image;
        ASSERT_NO_FATAL_FAILURE(LoadFixture("pe_guard.dll", image));
        // Writes 0 to 15 into the 16 bytes and returns the first, hence 0.
        EXPECT_EQ(0, image.Overrun(16)) << "within the array: the cookie holds";
        // 64 bytes run over the cookie behind the array. The damage is noticed when the function
        // is about to return, where the image's own __stack_chk_fail raises fast fail 2.
        EXPECT_EXIT(image.Overrun(64), ::testing::ExitedWithCode(kFastFailStatus),
                    std::string("pe_guard.dll: ") + kCookieFailure)
            << "policy " << policy;
        // Unloaded so that the second pass loads the image anew, under the other policy.
        Free(image.Module);
    }
}

TEST_F(PeGuard, AGuardedImageGetsTheStandInsCheckAndDispatchWhichAcceptValidTargets) {
    GuardImage guarded, wide, plain;
    ASSERT_NO_FATAL_FAILURE(LoadFixture("pe_guard.dll", guarded));
    ASSERT_NO_FATAL_FAILURE(LoadFixture("pe_guard_wide.dll", wide));
    ASSERT_NO_FATAL_FAILURE(LoadFixture("pe_noguard.dll", plain));
    for (const GuardImage* image : {&guarded, &wide}) {
        SCOPED_TRACE(image == &wide ? "pe_guard_wide.dll" : "pe_guard.dll");
        // Index 2 is the built-in default, so a difference shows that the loader wrote the slot.
        EXPECT_NE(image->Pointer(2), image->Pointer(0)) << "the check pointer is filled";
        EXPECT_NE(image->Pointer(3), image->Pointer(1)) << "the dispatch pointer is filled";
        EXPECT_EQ(42, image->Call(image->Twice(), 21)) << "an entry of its function table";
        EXPECT_EQ(42, image->DispatchCall(image->Twice(), 21));
        EXPECT_EQ(1, image->CheckCall(image->Twice()));
        // 1 * 1000 + 2 * 100 + 3 * 10 + 4: each argument has its own decimal place, so a lost or
        // swapped register shows in the result.
        EXPECT_EQ(1234, image->CallDigits()) << "rcx, rdx, r8 and r9 reach the target";
        // 1.5 + 2 * 2.5 + 4 * 3.5 + 8 * 4.5 = 1.5 + 5 + 14 + 36. All terms are exact in binary, so
        // comparing with EXPECT_EQ is sound.
        EXPECT_EQ(56.5, image->CallWeighted()) << "xmm0 to xmm3 reach the target";
        EXPECT_EQ(22, image->Call(reinterpret_cast<void*>(HostPlusOne), 21)) << "host code is no guarded image";
        EXPECT_EQ(1, image->CheckCall(reinterpret_cast<void*>(HostPlusOne)));
        EXPECT_EQ(42, image->Call(plain.Twice(), 21)) << "an image without the guard is accepted whole";
        // The address is only checked, never called: running from the middle of an instruction
        // would have no defined outcome.
        EXPECT_EQ(1, image->CheckCall(plain.MidTwice()));
    }
    // The target is not in the table of the calling image, so a lookup there alone would reject
    // it.
    EXPECT_EQ(42, guarded.Call(wide.Twice(), 21)) << "another guarded image's table entry";
}

TEST_F(PeGuard, ARejectedTargetEndsTheProcessWithTheGuardFastFail) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    GuardImage guarded, wide;
    ASSERT_NO_FATAL_FAILURE(LoadFixture("pe_guard.dll", guarded));
    ASSERT_NO_FATAL_FAILURE(LoadFixture("pe_guard_wide.dll", wide));
    // The failure must be placed in GuardCall itself. That works because the barrier in GuardCall
    // keeps its indirect call from becoming a tail jump, which would take the function off the
    // stack.
    const std::string guardedFailure = std::string("pe_guard.dll: ") + kGuardFailure + "[0-9a-f]+ \\(GuardCall\\+0x";
    EXPECT_EXIT(guarded.Call(guarded.MidTwice(), 1), ::testing::ExitedWithCode(kFastFailStatus), guardedFailure)
        << "a corrupted pointer into the middle of a function";
    // A module handle is the image's base address, where its headers lie: inside the image, but
    // not code.
    EXPECT_EXIT(guarded.Call(guarded.Module, 1), ::testing::ExitedWithCode(kFastFailStatus), guardedFailure)
        << "the image's headers";
    EXPECT_EXIT(guarded.Call(wide.MidTwice(), 1), ::testing::ExitedWithCode(kFastFailStatus), guardedFailure)
        << "the middle of a function of another guarded image";
    EXPECT_EXIT(guarded.CheckCall(guarded.MidTwice()), ::testing::ExitedWithCode(kFastFailStatus),
                std::string("pe_guard.dll: ") + kGuardFailure)
        << "the check";
    // Thrice is the true start of a function and is listed in the table, so only the flag byte
    // beside its entry can cause the rejection.
    EXPECT_EXIT(wide.Call(wide.Thrice(), 1), ::testing::ExitedWithCode(kFastFailStatus),
                std::string("pe_guard_wide.dll: ") + kGuardFailure)
        << "an entry its flag byte suppresses";
    EXPECT_EXIT(wide.Call(wide.MidTwice(), 1), ::testing::ExitedWithCode(kFastFailStatus),
                std::string("pe_guard_wide.dll: ") + kGuardFailure);
}

TEST_F(PeGuard, AnImageWithoutTheGuardKeepsItsDefaultCheckAndDispatch) {
    GuardImage plain;
    ASSERT_NO_FATAL_FAILURE(LoadFixture("pe_noguard.dll", plain));
    EXPECT_EQ(plain.Pointer(2), plain.Pointer(0)) << "the do-nothing check";
    EXPECT_EQ(plain.Pointer(3), plain.Pointer(1)) << "the jump to rax";
    EXPECT_EQ(42, plain.DispatchCall(plain.Twice(), 21));
    EXPECT_EQ(1, plain.CheckCall(plain.MidTwice())) << "the default check accepts anything";
    EXPECT_EQ(42, plain.Call(plain.Twice(), 21));
}

TEST_F(PeGuard, ImportsInAReadOnlySectionAreBoundAndNoThreadIsNotified) {
    const FileLayout layout(ReadAll(FixtureFile("pe_guard.dll")));
    const FileLayout::Section* iat = layout.SectionOf(layout.IatRva);
    ASSERT_NE(nullptr, iat);
    // 0x80000000 is the section flag for writable memory. Were the fixture's section writable,
    // binding the imports would prove nothing.
    ASSERT_EQ(0u, iat->Characteristics & 0x80000000u) << "the fixture's import address table is read-only";
    GuardImage image;
    ASSERT_NO_FATAL_FAILURE(LoadFixture("pe_guard.dll", image));
    // GuardProcessId calls through the import address table, so a right answer shows that the slot
    // was bound.
    EXPECT_EQ(GetCurrentProcessId(), image.ProcessId());
    EXPECT_TRUE(QvTestThreadLibraryCallsDisabled(image.Module));
    // Joined before the counts are read, so that both the attach and the detach of this thread
    // would already have been delivered.
    std::thread([] { GetCurrentThreadId(); }).join();
    EXPECT_EQ(0, image.ThreadCalls()) << "no DLL_THREAD_ATTACH or DLL_THREAD_DETACH";
    EXPECT_EQ(0, QvTestThreadNotifications(image.Module));
}

TEST_F(PeGuard, ALoadConfigurationThatRunsOrPointsOutsideTheImageIsRefused) {
    typedef std::function<void(std::vector<char>&, const FileLayout&)> Patch;
    // A field set to an address: link-time, as the file holds it.
    auto address = [](size_t field, uint64_t (*where)(const FileLayout&)) -> Patch {
        // Captures by copy, because the returned patch runs long after this call has ended. The
        // lambdas passed as `where` capture nothing, which lets them convert to plain function
        // pointers.
        return [=](std::vector<char>& b, const FileLayout& l) { Put<uint64_t>(b, l.LoadConfig + field, where(l)); };
    };
    // The first address behind the image: the smallest one that is wholly outside.
    auto pastTheEnd = [](const FileLayout& l) { return l.ImageBase + l.SizeOfImage; };
    // An 8-byte pointer here starts inside the image and ends four bytes beyond it, so a check of
    // the start address alone would let it through.
    auto lastFourBytes = [](const FileLayout& l) { return l.ImageBase + l.SizeOfImage - 4; };
    // Subtracting the base from this wraps to a huge unsigned offset, which must be refused as
    // well.
    auto belowTheImage = [](const FileLayout& l) { return l.ImageBase - 0x10000; };
    struct Case {
        // Also the file name of the patched copy, and so the start of the message expected on
        // stderr.
        const char* Name;
        Patch Change;
        const char* Why;         // on stderr, after "not a valid image: "
        bool InHeaders = false;  // refused as a data file too, as every directory outside the image is
    };
    const Case cases[] = {
        {"directory-past-the-image",
         [](std::vector<char>& b, const FileLayout& l) {
             // Sets the directory's size so that it ends one byte too far. With SizeOfImage 0x9000
             // and the directory at 0x3000 that is 0x6001.
             Put<uint32_t>(b, l.LoadConfigDirectory + 4, l.SizeOfImage - l.LoadConfigRva + 1);
         },
         "its load configuration directory lies outside the image", true},
        {"directory-without-room-for-its-size",
         [](std::vector<char>& b, const FileLayout& l) { Put<uint32_t>(b, l.LoadConfigDirectory + 4, 2); },
         "its load configuration directory is too small to hold its Size"},
        {"size-past-the-image",
         [](std::vector<char>& b, const FileLayout& l) {
             // Size is the structure's first field. The directory entry stays as it was, so the
             // header check passes and the refusal has to come from reading the structure.
             Put<uint32_t>(b, l.LoadConfig, l.SizeOfImage - l.LoadConfigRva + 4);
         },
         "its load configuration's Size runs past the image"},
        {"cookie-past-the-image", address(kSecurityCookie, pastTheEnd),
         "its load configuration's SecurityCookie lies outside the image"},
        {"cookie-below-the-image", address(kSecurityCookie, belowTheImage),
         "its load configuration's SecurityCookie lies outside the image"},
        {"check-pointer-across-the-end", address(kCheckPointer, lastFourBytes),
         "its load configuration's GuardCFCheckFunctionPointer lies outside the image"},
        {"dispatch-pointer-past-the-image", address(kDispatchPointer, pastTheEnd),
         "its load configuration's GuardCFDispatchFunctionPointer lies outside the image"},
        {"table-past-the-image", address(kFunctionTable, pastTheEnd),
         "its load configuration's GuardCFFunctionTable lies outside the image"},
        {"count-past-the-image",
         [](std::vector<char>& b, const FileLayout& l) { Put<uint64_t>(b, l.LoadConfig + kFunctionCount, 1ull << 40); },
         "its load configuration's GuardCFFunctionTable lies outside the image"},
        {"stride-past-the-image",
         [](std::vector<char>& b, const FileLayout& l) {
             // As many entries as fit at 4 bytes each; with 15 flag bytes each they do not.
             const uint64_t table = Get<uint64_t>(b, l.LoadConfig + kFunctionTable) - l.ImageBase;
             // With SizeOfImage 0x9000 and the table at 0x4000 this gives 0x1400 entries, which at
             // 4 bytes each end exactly at the image's end.
             Put<uint64_t>(b, l.LoadConfig + kFunctionCount, (l.SizeOfImage - table) / 4);
             // The top four bits of GuardFlags count the extra bytes per entry: 0xF makes each 4 +
             // 15 = 19 bytes, so 0x1400 entries need 0x17C00. The other flags are kept, so the
             // image still counts as guarded.
             Put<uint32_t>(b, l.LoadConfig + kGuardFlags, Get<uint32_t>(b, l.LoadConfig + kGuardFlags) | 0xF0000000u);
         },
         "its load configuration's GuardCFFunctionTable lies outside the image"},
    };
    for (const Case& c : cases) {
        const std::string file = PatchedCopy(c.Name, c.Change);
        // Clears the error of the previous case, which would otherwise satisfy the check below by
        // itself.
        SetLastError(0);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(nullptr, Load(file)) << c.Name;
        EXPECT_EQ(DWORD(ERROR_BAD_EXE_FORMAT), GetLastError()) << c.Name;
        // Also ends the capture, which must happen before the next case starts one: only one can
        // be active at a time.
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, said.find(std::string(c.Name) + ".dll: not a valid image: " + c.Why))
            << c.Name << ": " << said;
        // A data file runs nothing: what its load configuration holds is not read.
        if (!c.InHeaders) {
            EXPECT_NE(nullptr, Load(file, LOAD_LIBRARY_AS_DATAFILE)) << c.Name;
        }
    }
}

TEST_F(PeGuard, AnOlderShorterStructureIsReadOnlyAsFarAsItsSize) {
    // Up to SEHandlerCount: the cookie is in it, the guard's fields are not
    // (and are garbage); up to EditList: not even the cookie (garbage too).
    const std::string withCookie = PatchedCopy("size-0x70", [](std::vector<char>& b, const FileLayout& l) {
        // 0x70 is 112, so the cookie at 88 to 95 is inside and the check pointer at 112 is the
        // first field left out.
        Put<uint32_t>(b, l.LoadConfig, 0x70);
        // These values lie outside the image and would get it refused if they were read, so the
        // successful load is already part of the proof.
        for (size_t field : {kCheckPointer, kDispatchPointer, kFunctionTable, kFunctionCount})
            Put<uint64_t>(b, l.LoadConfig + field, 0xDEAD0000DEAD0000ull);
    });
    const std::string withoutCookie = PatchedCopy("size-0x58", [](std::vector<char>& b, const FileLayout& l) {
        // 0x58 is 88, the cookie's own offset: the structure ends right before it.
        Put<uint32_t>(b, l.LoadConfig, 0x58);
        Put<uint64_t>(b, l.LoadConfig + kSecurityCookie, 0xDEAD0000DEAD0000ull);
        Put<uint64_t>(b, l.LoadConfig + kCheckPointer, 0xDEAD0000DEAD0000ull);
    });
    GuardImage shorter, shortest;
    ASSERT_NO_FATAL_FAILURE(LoadGuard(withCookie, shorter));
    ASSERT_NO_FATAL_FAILURE(LoadGuard(withoutCookie, shortest));
    EXPECT_NE(kDefaultCookie, shorter.CookieAtEntry()) << "the cookie is within its Size: replaced";
    EXPECT_EQ(shorter.Pointer(2), shorter.Pointer(0)) << "the guard is beyond its Size: left";
    EXPECT_EQ(shorter.Pointer(3), shorter.Pointer(1));
    EXPECT_EQ(kDefaultCookie, shortest.CookieAtEntry()) << "the cookie is beyond its Size: left to the entry point";
    // FixtureEntry still found the build-time value and replaced it, so the image has a cookie of
    // its own even without the loader's help.
    EXPECT_NE(kDefaultCookie, shortest.Cookie());
}

}  // namespace
