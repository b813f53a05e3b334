// Thread environment blocks through gs, native TLS blocks of PE images, and
// the thread notifications of their TLS callbacks and entry points.
#include "platform/loader/pe_threads.h"

#include <asm/prctl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/kernel/thread_state.h"
#include "platform/loader/pe_loader.h"

namespace qvp::pe {
namespace {

typedef BOOL(WINAPI* EntryPoint)(HINSTANCE, DWORD, LPVOID);
typedef VOID(WINAPI* TlsCallback)(PVOID, DWORD, PVOID);

// ---- Thread environment block ------------------------------------------------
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

struct ThreadEnvironment {
    uint8_t* Teb = nullptr;
    bool Seen = false;  // counted: got DLL_THREAD_ATTACH or was the loading thread
    ~ThreadEnvironment();
};
QV_THREAD_STATE(ThreadEnvironment, Environment)

void Put(uint8_t* teb, size_t offset, uint64_t value) {
    std::memcpy(teb + offset, &value, 8);
}

void** TlsSlots(uint8_t* teb) {
    return reinterpret_cast<void**>(teb + kTebTlsSlots);
}

// The calling thread's block, made and set as its gs base on first need.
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
    if (syscall(SYS_arch_prctl, ARCH_SET_GS, teb) != 0) {
        std::free(teb);
        return nullptr;
    }
    env.Teb = teb;
    return teb;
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

// This thread's copy of the image's TLS template.
void AllocateThreadTls(Image& image, uint8_t* teb) {
    if (image.TlsIndex < 0 || teb == nullptr) return;
    void*& slot = TlsSlots(teb)[image.TlsIndex];
    if (slot != nullptr) return;
    auto* block = static_cast<uint8_t*>(std::calloc(1, image.TlsTemplateSize + image.TlsZeroFill + 16));
    if (block != nullptr && image.TlsTemplateSize != 0) std::memcpy(block, image.TlsTemplate, image.TlsTemplateSize);
    slot = block;
}

void FreeThreadTls(int index, uint8_t* teb) {
    if (index < 0 || teb == nullptr) return;
    std::free(TlsSlots(teb)[index]);
    TlsSlots(teb)[index] = nullptr;
}

ThreadEnvironment::~ThreadEnvironment() {
    if (Teb == nullptr) return;
    // The process's own exit is no thread detach, as on Windows.
    if (Seen && anyRunning.load() && syscall(SYS_gettid) != getpid()) {
        std::lock_guard<std::recursive_mutex> hold(LoaderLock());
        auto images = RunningImages();
        for (auto it = images.rbegin(); it != images.rend(); ++it) Notify(*it->image, it->handle, DLL_THREAD_DETACH);
    }
    for (int i = 0; i < kTlsIndexes; ++i) FreeThreadTls(i, Teb);
    if (syscall(SYS_gettid) != getpid()) {
        syscall(SYS_arch_prctl, ARCH_SET_GS, 0);
        std::free(Teb);
    }
    Teb = nullptr;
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
    image.TlsTemplate = reinterpret_cast<const uint8_t*>(start);
    image.TlsTemplateSize = size_t(end - start);
    image.TlsZeroFill = zeroFill;
    uint32_t value = uint32_t(index);
    std::memcpy(reinterpret_cast<void*>(indexAddress), &value, 4);  // in a writable section
    return true;
}


void StartThreads(Image& image, HMODULE handle) {
    uint8_t* teb = EnsureTeb();
    Environment().Seen = true;  // the loading thread gets the process attach only
    AllocateThreadTls(image, teb);
    RunningImages().push_back({&image, handle});
    anyRunning = true;
}

bool StopThreads(Image& image, HMODULE handle) {
    auto& running = RunningImages();
    auto isThis = [&](const Running& r) { return r.image == &image; };
    if (std::find_if(running.begin(), running.end(), isThis) == running.end()) return false;
    Notify(image, handle, DLL_PROCESS_DETACH);
    running.erase(std::find_if(running.begin(), running.end(), isThis));  // the detach may have changed the list
    return true;
}

void ReleaseTls(Image& image) {
    if (image.TlsIndex < 0) return;
    FreeThreadTls(image.TlsIndex, Environment().Teb);
    tlsIndexUsed[image.TlsIndex] = false;
    image.TlsIndex = -1;
}

}  // namespace qvp::pe

void qvp::NoteThread() {
    if (!pe::anyRunning.load(std::memory_order_relaxed)) return;
    pe::ThreadEnvironment& env = pe::Environment();
    if (env.Seen) return;
    env.Seen = true;
    std::lock_guard<std::recursive_mutex> hold(LoaderLock());
    uint8_t* teb = pe::EnsureTeb();
    auto images = pe::RunningImages();
    for (auto& r : images) {
        pe::AllocateThreadTls(*r.image, teb);
        pe::Notify(*r.image, r.handle, DLL_THREAD_ATTACH);
    }
}
