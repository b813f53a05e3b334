// Thread environment blocks through gs, native TLS blocks of PE images, and
// the thread notifications of their TLS callbacks and entry points.
//
// Image code reads gs:[0x30] and gs:[0x58] directly, with no call into the
// stand-in first, and a new thread inherits its creator's gs base. So every
// thread gets its own block as it starts: the platform library's
// pthread_create runs each new thread through StartThread, which gives it
// its environment block and TLS blocks and delivers DLL_THREAD_ATTACH before
// the thread's own code, and DLL_THREAD_DETACH when that code ends, before
// any thread_local of the stand-in is destroyed. The thread that loads the
// platform library gets its block then.
#include "platform/loader/pe_threads.h"

#include <asm/prctl.h>
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "platform/internal/thread_state.h"
#include "platform/loader/pe_loader.h"

// ThreadSanitizer's own pthread_create comes first and must start the new
// thread before any instrumented code runs on it, so its builds (which run
// no PE image) keep the C library's: their threads get a block at their
// first load instead.
#if defined(__SANITIZE_THREAD__)
#define QV_THREAD_START_HOOK 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QV_THREAD_START_HOOK 0
#endif
#endif
#ifndef QV_THREAD_START_HOOK
#define QV_THREAD_START_HOOK 1
#endif

namespace qvp::pe {
namespace {

typedef BOOL(WINAPI* EntryPoint)(HINSTANCE, DWORD, LPVOID);
typedef VOID(WINAPI* TlsCallback)(PVOID, DWORD, PVOID);

// ---- Thread environment blocks ----------------------------------------------
// The fields a Windows x64 runtime reads through gs: the NT_TIB (stack base
// and limit, self pointer at 0x30), client id, the TLS pointer array and the
// process environment block.
constexpr size_t kTebSize = 0x2000;
constexpr size_t kTebStackBase = 0x08, kTebStackLimit = 0x10, kTebSelf = 0x30, kTebProcessId = 0x40,
                 kTebThreadId = 0x48, kTebTlsPointer = 0x58, kTebPeb = 0x60;
constexpr size_t kTebTlsSlots = 0x1000;  // our array of per-image TLS blocks, inside the block
constexpr int kTlsIndexes = 64;

uint8_t* ProcessEnvironmentBlock() {
    static uint8_t* peb = static_cast<uint8_t*>(std::calloc(1, 0x1000));
    return peb;
}

// Every thread's block. The lock guards the list and every block's TLS
// slots; the loader lock, when both are held, is taken first.
struct ThreadList {
    std::mutex Lock;
    std::vector<uint8_t*> Tebs;
};
ThreadList& Threads() {
    static auto* list = new ThreadList;  // threads may end at process exit
    return *list;
}

struct ThreadEnvironment {
    uint8_t* Teb = nullptr;
    ~ThreadEnvironment();
};
QV_THREAD_STATE(ThreadEnvironment, Environment)

void Put(uint8_t* teb, size_t offset, uint64_t value) {
    std::memcpy(teb + offset, &value, 8);
}

void** TlsSlots(uint8_t* teb) {
    return reinterpret_cast<void**>(teb + kTebTlsSlots);
}

bool IsProcessThread() {
    return syscall(SYS_gettid) == getpid();
}

// The calling thread's block, made, set as its gs base and listed on first need.
uint8_t* EnsureTeb() {
    ThreadEnvironment& env = Environment();
    if (env.Teb != nullptr) return env.Teb;
    auto* teb = static_cast<uint8_t*>(std::calloc(1, kTebSize));
    if (teb == nullptr) return nullptr;
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        void* stack = nullptr;
        size_t size = 0;
        pthread_attr_getstack(&attributes, &stack, &size);
        pthread_attr_destroy(&attributes);
        Put(teb, kTebStackBase, reinterpret_cast<uintptr_t>(stack) + size);
        Put(teb, kTebStackLimit, reinterpret_cast<uintptr_t>(stack));
    }
    Put(teb, kTebSelf, reinterpret_cast<uintptr_t>(teb));
    Put(teb, kTebProcessId, uint64_t(getpid()));
    Put(teb, kTebThreadId, uint64_t(syscall(SYS_gettid)));
    Put(teb, kTebTlsPointer, reinterpret_cast<uintptr_t>(TlsSlots(teb)));
    Put(teb, kTebPeb, reinterpret_cast<uintptr_t>(ProcessEnvironmentBlock()));
    ThreadList& threads = Threads();
    {
        std::lock_guard<std::mutex> hold(threads.Lock);
        threads.Tebs.push_back(teb);
    }
    if (syscall(SYS_arch_prctl, ARCH_SET_GS, teb) != 0) {
        std::lock_guard<std::mutex> hold(threads.Lock);
        threads.Tebs.erase(std::find(threads.Tebs.begin(), threads.Tebs.end(), teb));
        std::free(teb);
        return nullptr;
    }
    env.Teb = teb;
    return teb;
}

// The calling thread's block and its TLS blocks freed, and gs cleared.
void DropTeb() {
    ThreadEnvironment& env = Environment();
    if (env.Teb == nullptr) return;
    {
        ThreadList& threads = Threads();
        std::lock_guard<std::mutex> hold(threads.Lock);
        threads.Tebs.erase(std::find(threads.Tebs.begin(), threads.Tebs.end(), env.Teb));
        for (int i = 0; i < kTlsIndexes; ++i) std::free(TlsSlots(env.Teb)[i]);
    }
    syscall(SYS_arch_prctl, ARCH_SET_GS, 0);
    std::free(env.Teb);
    env.Teb = nullptr;
}

// ---- Loaded images ----------------------------------------------------------------

struct Running {
    Image* image;
    HMODULE handle;
};
std::vector<Running>& RunningImages() {
    static auto* images = new std::vector<Running>;  // thread exits may call in at process exit
    return *images;
}
std::atomic<bool> anyRunning{false};
bool tlsIndexUsed[kTlsIndexes];

// A thread's copy of the image's TLS template, unless it has one. False
// when there is no memory for it. Under the thread list's lock.
bool AllocateThreadTls(const Image& image, uint8_t* teb) {
    void*& slot = TlsSlots(teb)[image.TlsIndex];
    if (slot != nullptr) return true;
    auto* block = static_cast<uint8_t*>(std::calloc(1, image.TlsTemplateSize + image.TlsZeroFill + 16));
    if (block == nullptr) return false;
    if (image.TlsTemplateSize != 0) std::memcpy(block, image.TlsTemplate, image.TlsTemplateSize);
    slot = block;
    return true;
}

void NotifyRunning(DWORD reason) {
    auto images = RunningImages();  // a copy: an entry point may load or free
    if (reason == DLL_THREAD_DETACH) std::reverse(images.begin(), images.end());
    for (auto& r : images)
        if (!r.image->ThreadCallsDisabled) Notify(*r.image, r.handle, reason);
}

// The thread's own code has ended: DLL_THREAD_DETACH while everything of
// the thread still stands, then its blocks go.
void ThreadEnds() {
    if (anyRunning.load()) {
        std::lock_guard<std::recursive_mutex> loader(LoaderLock());
        NotifyRunning(DLL_THREAD_DETACH);
    }
    DropTeb();
}

ThreadEnvironment::~ThreadEnvironment() {
    // A thread that did not begin in StartThread ends here, with what is
    // left of it; the process's own exit is no thread detach, as on Windows,
    // and its block stays for the images' code that runs at exit.
    if (Teb == nullptr || IsProcessThread()) return;
    ThreadEnds();
}

#if QV_THREAD_START_HOOK
// A new thread, before its own code: its block, its TLS blocks, and
// DLL_THREAD_ATTACH to the running images.
void ThreadBegins() {
    syscall(SYS_arch_prctl, ARCH_SET_GS, 0);  // never the creator's block, even without one of its own
    uint8_t* teb = EnsureTeb();
    if (!anyRunning.load()) return;
    std::lock_guard<std::recursive_mutex> loader(LoaderLock());
    if (teb != nullptr) {
        ThreadList& threads = Threads();
        std::lock_guard<std::mutex> hold(threads.Lock);
        for (const Running& r : RunningImages())
            if (r.image->TlsIndex >= 0 && !AllocateThreadTls(*r.image, teb))
                std::fprintf(stderr, "%s: no memory for a new thread's TLS block\n", r.image->HostPath.c_str());
    }
    NotifyRunning(DLL_THREAD_ATTACH);
}

struct ThreadStart {
    void* (*Routine)(void*);
    void* Argument;
};

void* StartThread(void* argument) {
    ThreadStart start = *static_cast<ThreadStart*>(argument);
    delete static_cast<ThreadStart*>(argument);
    ThreadBegins();
    struct End {
        ~End() { ThreadEnds(); }  // also when the thread exits or is cancelled
    } end;
    return start.Routine(start.Argument);
}
#endif

// The thread that loads the platform library, usually the process's own.
__attribute__((constructor)) void FirstThread() {
    EnsureTeb();
}

}  // namespace

BOOL Notify(Image& image, HMODULE handle, DWORD reason) {
    auto callbacks = TlsCallbacks(image);
    auto entry = image.Header.EntryPoint != 0 ? reinterpret_cast<EntryPoint>(image.Base + image.Header.EntryPoint)
                                              : nullptr;
    BOOL result = TRUE;
    bool attach = reason == DLL_PROCESS_ATTACH || reason == DLL_THREAD_ATTACH;
    if (reason == DLL_THREAD_ATTACH || reason == DLL_THREAD_DETACH) ++image.ThreadNotifications;
    if (attach)
        for (uintptr_t cb : callbacks) reinterpret_cast<TlsCallback>(cb)(handle, reason, nullptr);
    if (entry != nullptr) result = entry(handle, reason, nullptr);
    if (!attach)
        for (uintptr_t cb : callbacks) reinterpret_cast<TlsCallback>(cb)(handle, reason, nullptr);
    return result;
}

bool SetUpTls(Image& image) {
    const DataDirectory& d = image.Header.Directories[kTls];
    if (d.Size < 40 || !image.Has(d.Rva, 40)) return true;
    uint64_t start, end, indexAddress;
    uint32_t zeroFill;
    std::memcpy(&start, image.Base + d.Rva, 8);
    std::memcpy(&end, image.Base + d.Rva + 8, 8);
    std::memcpy(&indexAddress, image.Base + d.Rva + 16, 8);
    std::memcpy(&zeroFill, image.Base + d.Rva + 32, 4);
    auto base = reinterpret_cast<uintptr_t>(image.Base);
    if (end < start || (start == 0 ? end != 0 : (start < base || end - base > image.Size)) || indexAddress < base ||
        indexAddress - base + 4 > image.Size || zeroFill > (1u << 20))
        return false;
    int index = -1;
    for (int i = 0; i < kTlsIndexes && index < 0; ++i)
        if (!tlsIndexUsed[i]) index = i;
    if (index < 0) return false;
    tlsIndexUsed[index] = true;
    image.TlsIndex = index;
    image.TlsTemplate = image.TlsTemplateCopy.data();  // copied at load: the section may be unreadable
    image.TlsTemplateSize = size_t(end - start);
    image.TlsZeroFill = zeroFill;
    uint32_t value = uint32_t(index);
    std::memcpy(reinterpret_cast<void*>(indexAddress), &value, 4);  // in a writable section
    return true;
}

uint32_t StartThreads(Image& image, HMODULE handle) {
    EnsureTeb();
    // Set first: a thread that starts from here on takes the loader lock,
    // which this load holds, and so finds the image running.
    anyRunning = true;
    if (image.TlsIndex >= 0) {
        // Every thread gets its block now, also those that existed before
        // the load; only threads created from now on get DLL_THREAD_ATTACH.
        ThreadList& threads = Threads();
        std::lock_guard<std::mutex> hold(threads.Lock);
        for (uint8_t* teb : threads.Tebs)
            if (!AllocateThreadTls(image, teb)) {
                anyRunning = !RunningImages().empty();
                return ERROR_NOT_ENOUGH_MEMORY;  // ReleaseTls frees the others
            }
    }
    RunningImages().push_back({&image, handle});
    return 0;
}

bool StopThreads(Image& image, HMODULE handle) {
    auto& running = RunningImages();
    auto isThis = [&](const Running& r) { return r.image == &image; };
    if (std::find_if(running.begin(), running.end(), isThis) == running.end()) return false;
    Notify(image, handle, DLL_PROCESS_DETACH);
    running.erase(std::find_if(running.begin(), running.end(), isThis));  // the detach may have changed the list
    if (running.empty()) anyRunning = false;  // threads stop taking the loader lock
    return true;
}

void ReleaseTls(Image& image) {
    if (image.TlsIndex < 0) return;
    {
        // Every thread's block, so that the index is clean for the next image.
        ThreadList& threads = Threads();
        std::lock_guard<std::mutex> hold(threads.Lock);
        for (uint8_t* teb : threads.Tebs) {
            std::free(TlsSlots(teb)[image.TlsIndex]);
            TlsSlots(teb)[image.TlsIndex] = nullptr;
        }
    }
    tlsIndexUsed[image.TlsIndex] = false;
    image.TlsIndex = -1;
}

}  // namespace qvp::pe

#if QV_THREAD_START_HOOK
// Every thread the process creates through pthread_create (std::thread
// too) starts in StartThread. The next definition is the C library's, or a
// sanitizer's in front of it.
extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t* __restrict thread,
                                                                     const pthread_attr_t* __restrict attributes,
                                                                     void* (*routine)(void*),
                                                                     void* __restrict argument) noexcept {
    typedef int (*Create)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Create next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    if (next == nullptr) return EAGAIN;
    auto* start = new (std::nothrow) qvp::pe::ThreadStart{routine, argument};
    if (start == nullptr) return EAGAIN;
    int result = next(thread, attributes, qvp::pe::StartThread, start);
    if (result != 0) delete start;
    return result;
}
#endif
