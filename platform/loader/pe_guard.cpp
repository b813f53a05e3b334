// The control-flow guard's check and dispatch for PE images. Guarded code
// calls them with the Windows x64 convention from any thread, with its
// arguments already in rcx, rdx, r8, r9 and xmm0-xmm3: the entry stubs keep
// every volatile register but the flags, and the lookup itself, with the
// Windows convention, keeps the rest. The list of guarded images is read
// without a lock.
#include "platform/loader/pe_guard.h"

#include <algorithm>
#include <atomic>

extern "C" {
// The stubs below, and the lookup they call.
__attribute__((visibility("hidden"))) void QvGuardCheck();
__attribute__((visibility("hidden"))) void QvGuardDispatch();
extern const char QvGuardCheckFailure[] __attribute__((visibility("hidden")));
extern const char QvGuardDispatchFailure[] __attribute__((visibility("hidden")));
__attribute__((ms_abi, visibility("hidden"), used)) int QvGuardAccepts(uintptr_t target);
}

// Entry: rsp is 8 past a 16-byte boundary. Seven pushes and 0x80 bytes (the
// callee's 32-byte home area and xmm0-xmm5) align it for the call. movaps,
// lea and pop leave the flags of the test alone. A failure restores the
// registers first, so that the report finds the return address at rsp and
// the target in rax; ecx takes the fast-fail code.
#define QV_GUARD_SAVE                                                                                \
    "    pushq %rax\n    pushq %rcx\n    pushq %rdx\n    pushq %r8\n    pushq %r9\n    pushq %r10\n" \
    "    pushq %r11\n    subq $0x80, %rsp\n"                                                         \
    "    movaps %xmm0, 0x20(%rsp)\n    movaps %xmm1, 0x30(%rsp)\n    movaps %xmm2, 0x40(%rsp)\n"     \
    "    movaps %xmm3, 0x50(%rsp)\n    movaps %xmm4, 0x60(%rsp)\n    movaps %xmm5, 0x70(%rsp)\n"
#define QV_GUARD_RESTORE                                                                         \
    "    movaps 0x20(%rsp), %xmm0\n    movaps 0x30(%rsp), %xmm1\n    movaps 0x40(%rsp), %xmm2\n" \
    "    movaps 0x50(%rsp), %xmm3\n    movaps 0x60(%rsp), %xmm4\n    movaps 0x70(%rsp), %xmm5\n" \
    "    leaq 0x80(%rsp), %rsp\n    popq %r11\n    popq %r10\n    popq %r9\n    popq %r8\n"      \
    "    popq %rdx\n    popq %rcx\n    popq %rax\n"

asm(".pushsection .text\n"
    "    .p2align 4\n"
    "    .globl QvGuardCheck\n    .hidden QvGuardCheck\n    .type QvGuardCheck, @function\n"
    "QvGuardCheck:\n" QV_GUARD_SAVE
    "    call QvGuardAccepts\n"
    "    testl %eax, %eax\n" QV_GUARD_RESTORE
    "    jz 1f\n"
    "    ret\n"
    "1:  movq %rcx, %rax\n"
    "    movl $10, %ecx\n"
    "    .globl QvGuardCheckFailure\n    .hidden QvGuardCheckFailure\n"
    "QvGuardCheckFailure:\n"
    "    int $0x29\n"
    "    .size QvGuardCheck, . - QvGuardCheck\n"
    "    .p2align 4\n"
    "    .globl QvGuardDispatch\n    .hidden QvGuardDispatch\n    .type QvGuardDispatch, @function\n"
    "QvGuardDispatch:\n" QV_GUARD_SAVE
    "    movq %rax, %rcx\n"
    "    call QvGuardAccepts\n"
    "    testl %eax, %eax\n" QV_GUARD_RESTORE
    "    jz 1f\n"
    "    jmpq *%rax\n"
    "1:  movl $10, %ecx\n"
    "    .globl QvGuardDispatchFailure\n    .hidden QvGuardDispatchFailure\n"
    "QvGuardDispatchFailure:\n"
    "    int $0x29\n"
    "    .size QvGuardDispatch, . - QvGuardDispatch\n"
    ".popsection\n");

namespace qvp::pe {
namespace {

// A guarded image: where it lies and its valid targets, published by Base
// (set last, cleared first).
struct GuardedImage {
    std::atomic<uintptr_t> Base{0};
    std::atomic<size_t> Size{0};
    std::atomic<const uint32_t*> Targets{nullptr};
    std::atomic<size_t> Count{0};
    std::atomic<const Image*> Owner{nullptr};
};
constexpr int kGuardedImages = 64;
GuardedImage guardedImages[kGuardedImages];

}  // namespace

void* GuardCheckFunction() {
    return reinterpret_cast<void*>(QvGuardCheck);
}

void* GuardDispatchFunction() {
    return reinterpret_cast<void*>(QvGuardDispatch);
}

bool AddGuardedImage(const Image& image) {
    for (GuardedImage& slot : guardedImages) {
        const Image* none = nullptr;
        if (!slot.Owner.compare_exchange_strong(none, &image)) continue;
        slot.Size = image.Size;
        slot.Targets = image.LoadConfig.GuardTargets.data();
        slot.Count = image.LoadConfig.GuardTargets.size();
        slot.Base.store(reinterpret_cast<uintptr_t>(image.Base), std::memory_order_release);
        return true;
    }
    return false;
}

void RemoveGuardedImage(const Image& image) {
    for (GuardedImage& slot : guardedImages) {
        if (slot.Owner.load() != &image) continue;
        slot.Base = 0;
        slot.Targets = nullptr;
        slot.Count = 0;
        slot.Owner = nullptr;
    }
}

bool IsGuardFailure(uintptr_t pc) {
    return pc == reinterpret_cast<uintptr_t>(QvGuardCheckFailure) ||
           pc == reinterpret_cast<uintptr_t>(QvGuardDispatchFailure);
}

}  // namespace qvp::pe

// Valid unless it lies inside a guarded image and is no entry of its table.
extern "C" int QvGuardAccepts(uintptr_t target) {
    for (qvp::pe::GuardedImage& slot : qvp::pe::guardedImages) {
        const uintptr_t base = slot.Base.load(std::memory_order_acquire);
        if (base == 0 || target < base || target - base >= slot.Size.load()) continue;
        const uint32_t* targets = slot.Targets.load();
        const auto rva = uint32_t(target - base);
        return targets != nullptr && std::binary_search(targets, targets + slot.Count.load(), rva) ? 1 : 0;
    }
    return 1;
}
