// Native TLS of PE images under the loader, with clang-built fixtures that
// read their block through gs:[0x58] as Windows code does: every thread has
// its own environment block and TLS block from its start, threads that
// existed before the load get a block too, an unload frees every thread's
// block, and DLL_THREAD_DETACH runs while the thread's TlsGetValue slots
// still hold. Thread notifications that an image without TLS turned off
// reach no thread.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "loader_test_support.h"

using loader_test::WindowsPath;

namespace {

// A thread that reads a block of the wrong image, or one a test has written (1, 2, 3 or 1234),
// gets a number that is neither of these.
constexpr LONG kSmallStart = 0x7A11, kBigStart = 0xB16;  // the two builds' counter templates
constexpr int kTailMark = 0x5A;

// The exports of one loaded fixture. It has no destructor, so going out of scope unloads nothing,
// and the pointers must not be called once the module is freed.
struct TlsImage {
    HMODULE Module = nullptr;
    LONG(WINAPI* Counter)() = nullptr;
    void(WINAPI* SetCounter)(LONG) = nullptr;
    void*(WINAPI* CounterAddress)() = nullptr;
    int(WINAPI* Tail)() = nullptr;
    void*(WINAPI* Teb)() = nullptr;
    ULONG(WINAPI* Index)() = nullptr;
    void(WINAPI* SetSlot)(LONG_PTR) = nullptr;
    // The counts belong to the image, not to a thread: the tests read them on the main thread
    // after the counted thread has ended.
    LONG(WINAPI* Attaches)() = nullptr;
    LONG(WINAPI* Detaches)() = nullptr;
    LONG(WINAPI* CounterAtAttach)() = nullptr;
    LONG_PTR(WINAPI* SlotAtDetach)() = nullptr;
};

// F is deduced from the field that is passed in, so the signature and calling convention are
// written once, in TlsImage.
template <class F>
void Bind(HMODULE m, const char* name, F& function) {
    function = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name)));
    // A fatal assertion returns from Bind alone, so Load goes on to the next name. Callers learn
    // of it through ASSERT_NO_FATAL_FAILURE or HasFatalFailure.
    ASSERT_NE(nullptr, reinterpret_cast<void*>(function)) << name;
}

class PeTls : public loader_test::FixtureImagesTest {
protected:
    PeTls()
        : FixtureImagesTest(
              QV_PE_TLS_FIXTURE_DIR,
              "clang, lld or the mingw-w64 import libraries are missing: no native TLS fixture was built") {}

    // pe_tls.dll or pe_tls_big.dll, loaded, with its exports.
    void Load(const char* name, TlsImage& image) {
        image.Module = FixtureImagesTest::Load(std::string(QV_PE_TLS_FIXTURE_DIR) + "/" + name);
        ASSERT_NE(nullptr, image.Module) << name << ": " << GetLastError();
        HMODULE m = image.Module;
        Bind(m, "TlsFixtureCounter", image.Counter);
        Bind(m, "TlsFixtureSetCounter", image.SetCounter);
        Bind(m, "TlsFixtureCounterAddress", image.CounterAddress);
        Bind(m, "TlsFixtureTail", image.Tail);
        Bind(m, "TlsFixtureTeb", image.Teb);
        Bind(m, "TlsFixtureIndex", image.Index);
        Bind(m, "TlsFixtureSetSlot", image.SetSlot);
        Bind(m, "TlsFixtureAttaches", image.Attaches);
        Bind(m, "TlsFixtureDetaches", image.Detaches);
        Bind(m, "TlsFixtureCounterAtAttach", image.CounterAtAttach);
        Bind(m, "TlsFixtureSlotAtDetach", image.SlotAtDetach);
    }
    HMODULE LoadQuiet() { return FixtureImagesTest::Load(std::string(QV_PE_TLS_FIXTURE_DIR) + "/pe_quiet.dll"); }
    void Free(const TlsImage& image) { FixtureImagesTest::Free(image.Module); }
};

// What one thread saw of the image.
struct Seen {
    // Plain copies, so they can be compared after the thread has ended. The two addresses may
    // point to freed memory by then and are only compared.
    LONG Counter = 0;
    void* Address = nullptr;
    void* Teb = nullptr;
    int Tail = 0;
};

// Must run on the thread in question, since each export answers for its caller.
Seen Look(const TlsImage& image) {
    Seen seen;
    seen.Counter = image.Counter();
    seen.Address = image.CounterAddress();
    seen.Teb = image.Teb();
    seen.Tail = image.Tail();
    return seen;
}

TEST_F(PeTls, ANewThreadHasItsOwnBlocksBeforeItsFirstCallIntoTheStandIn) {
    TlsImage image;
    ASSERT_NO_FATAL_FAILURE(Load("pe_tls.dll", image));
    // Changed before the thread starts: a block copied from the creator's would show 1 there, a
    // fresh one 0x7A11.
    image.SetCounter(1);
    const Seen mine = Look(image);
    EXPECT_EQ(1, mine.Counter);
    EXPECT_EQ(kTailMark, mine.Tail);

    // The thread runs only image code: nothing of the stand-in before it.
    Seen other;
    // The join comes before the checks, so `other` is complete and the thread's detach has been
    // counted.
    std::thread([&] {
        other = Look(image);
        image.SetCounter(2);
    }).join();
    EXPECT_EQ(kSmallStart, other.Counter) << "the template, not the creator's block";
    EXPECT_NE(mine.Address, other.Address);
    EXPECT_NE(mine.Teb, other.Teb) << "an environment block of its own, not its creator's";
    EXPECT_EQ(kTailMark, other.Tail);
    EXPECT_EQ(1, image.Counter()) << "the creator's block is untouched";

    // Attached at its start, with its block already there; detached at its end.
    EXPECT_EQ(1, image.Attaches());
    EXPECT_EQ(kSmallStart, image.CounterAtAttach());
    EXPECT_EQ(1, image.Detaches());
    // One attach and one detach make the two notifications.
    EXPECT_EQ(2, QvTestThreadNotifications(image.Module));
}

// The two promises fix the order: the thread runs, the image is loaded, and only then does the
// thread call into it.
TEST_F(PeTls, AThreadThatExistedBeforeTheLoadGetsABlockButNoAttach) {
    std::promise<void> running;
    std::promise<bool> loaded;
    std::future<bool> go = loaded.get_future();
    Seen other;
    TlsImage image;
    std::thread early([&] {
        running.set_value();
        // After a failed load the function pointers may be null, so the thread leaves without
        // calling them.
        if (!go.get()) return;
        other = Look(image);
        image.SetCounter(3);
    });
    running.get_future().wait();  // begun, and so attached to what ran then
    // No ASSERT around this load: returning here would destroy a joinable std::thread, which ends
    // the program, and leave the thread waiting. The result goes through the promise instead, and
    // the assertion follows the join.
    Load("pe_tls.dll", image);
    loaded.set_value(!HasFatalFailure());
    early.join();
    ASSERT_FALSE(HasFatalFailure());

    EXPECT_EQ(kSmallStart, other.Counter);
    EXPECT_EQ(kTailMark, other.Tail);
    EXPECT_NE(image.CounterAddress(), other.Address);
    EXPECT_NE(image.Teb(), other.Teb);
    EXPECT_EQ(kSmallStart, image.Counter()) << "the loading thread's block is its own";
    EXPECT_EQ(0, image.Attaches()) << "only threads created after the load are attached";
    EXPECT_EQ(1, image.Detaches()) << "every thread that ends is detached";
}

TEST_F(PeTls, AnUnloadFreesEveryThreadsBlockSoAReusedIndexStartsFresh) {
    TlsImage small, big;
    ASSERT_NO_FATAL_FAILURE(Load("pe_tls.dll", small));
    // Read before the unload, because small.Index is code of the image that goes away.
    const ULONG smallIndex = small.Index();
    std::promise<void> smallSet, bigLoaded;
    std::future<void> goBig = bigLoaded.get_future();
    Seen other;
    std::thread waiting([&] {
        GetCurrentThreadId();
        // Marks this thread's block of the first image. Were it still in place under the reused
        // index, the thread would later read 1234 instead of 0xB16.
        small.SetCounter(1234);
        smallSet.set_value();
        goBig.wait();
        other = Look(big);
    });
    smallSet.get_future().wait();
    // Freed by the main thread while the other is still alive and waiting, so that thread's block
    // has to go without any action of its own.
    Free(small);

    ASSERT_NO_FATAL_FAILURE(Load("pe_tls_big.dll", big));
    EXPECT_EQ(smallIndex, big.Index()) << "the freed index is taken again";
    // Set only after `big` is filled in; the waiting thread reads it without any other lock.
    bigLoaded.set_value();
    waiting.join();
    EXPECT_EQ(kBigStart, other.Counter) << "a fresh block of the new image, not the old one's";
    EXPECT_EQ(kTailMark, other.Tail) << "a block as large as the new image's template";
    const Seen mine = Look(big);
    EXPECT_EQ(kBigStart, mine.Counter);
    EXPECT_EQ(kTailMark, mine.Tail);
}

TEST_F(PeTls, ThreadDetachStillReadsTheThreadsSlots) {
    TlsImage image;
    ASSERT_NO_FATAL_FAILURE(Load("pe_tls.dll", image));
    // Two values in turn, so the second check can't pass on what the first thread left: 0x5151
    // must be replaced by 0x6262.
    for (LONG_PTR value : {LONG_PTR{0x5151}, LONG_PTR{0x6262}}) {
        std::thread([&] { image.SetSlot(value); }).join();
        EXPECT_EQ(value, image.SlotAtDetach()) << "TlsGetValue at DLL_THREAD_DETACH";
    }
    EXPECT_EQ(2, image.Detaches());
}

TEST_F(PeTls, ThreadCallsTurnedOffReachNoThreadAndAnImageWithTlsKeepsThem) {
    HMODULE quiet = LoadQuiet();
    ASSERT_NE(nullptr, quiet) << GetLastError();
    auto disabled = reinterpret_cast<BOOL(WINAPI*)()>(reinterpret_cast<void*>(GetProcAddress(quiet, "QuietDisabled")));
    auto calls = reinterpret_cast<LONG(WINAPI*)()>(reinterpret_cast<void*>(GetProcAddress(quiet, "QuietThreadCalls")));
    ASSERT_NE(nullptr, disabled);
    ASSERT_NE(nullptr, calls);
    EXPECT_TRUE(disabled()) << "no TLS directory: DisableThreadLibraryCalls holds";
    TlsImage image;
    ASSERT_NO_FATAL_FAILURE(Load("pe_tls.dll", image));
    // Cleared so that the code checked below can't be left over from an earlier call.
    SetLastError(0);
    EXPECT_FALSE(DisableThreadLibraryCalls(image.Module)) << "an image with TLS keeps its notifications";
    EXPECT_EQ(DWORD(ERROR_NOT_SUPPORTED), GetLastError());

    // A single thread serves both images: its start and end must give the quiet one nothing and
    // the TLS one an attach and a detach.
    std::thread([] { GetCurrentThreadId(); }).join();
    EXPECT_EQ(0, calls());
    EXPECT_EQ(0, QvTestThreadNotifications(quiet));
    EXPECT_EQ(1, image.Attaches());
    EXPECT_EQ(1, image.Detaches());
}

}  // namespace
