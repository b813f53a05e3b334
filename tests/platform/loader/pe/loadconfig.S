// The load configuration of guard.c's DLLs, IMAGE_LOAD_CONFIG_DIRECTORY64 of
// 0x140 bytes as the PE format gives it for x64: the cookie is
// __stack_chk_guard; the guard's function table, its count and flags come
// from the linker (or, for QV_WIDE_TABLE, from the table below); the check
// and dispatch pointers lie in this read-only section and start at the
// do-nothing check and the jump-to-rax dispatch. Also the exports that call
// through those pointers as guarded code does.
    .section .rdata,"dr"
    .p2align 3
    .globl _load_config_used
_load_config_used:
    .long 0x140                 // Size
    .long 0                     // TimeDateStamp
    .short 0, 0                 // MajorVersion, MinorVersion
    .long 0, 0, 0               // GlobalFlagsClear, GlobalFlagsSet, CriticalSectionDefaultTimeout
    .quad 0, 0, 0, 0, 0, 0      // DeCommitFreeBlockThreshold ... ProcessAffinityMask
    .long 0                     // ProcessHeapFlags
    .short 0, 0                 // CSDVersion, DependentLoadFlags
    .quad 0                     // EditList
    .quad __stack_chk_guard     // SecurityCookie (offset 88)
    .quad 0, 0                  // SEHandlerTable, SEHandlerCount
    .quad __guard_check_icall_fptr     // GuardCFCheckFunctionPointer (112)
    .quad __guard_dispatch_icall_fptr  // GuardCFDispatchFunctionPointer (120)
#ifdef QV_WIDE_TABLE
    .quad WideTable             // GuardCFFunctionTable (128)
    .quad 4                     // GuardCFFunctionCount
    .long 0x10000500            // GuardFlags: instrumented, table present, 1 flag byte per entry
#else
    .quad __guard_fids_table
    .quad __guard_fids_count
    .long __guard_flags
#endif
    .zero 12                    // CodeIntegrity
    .quad __guard_iat_table, __guard_iat_count
    .quad __guard_longjmp_table, __guard_longjmp_count
    .zero 0x140 - 192           // the rest, to the structure's size

    .globl __guard_check_icall_fptr, __guard_dispatch_icall_fptr
__guard_check_icall_fptr:
    .quad DefaultCheck
__guard_dispatch_icall_fptr:
    .quad DefaultDispatch

#ifdef QV_WIDE_TABLE
// RVAs, each with its flag byte; GuardThriceTarget is suppressed
// (IMAGE_GUARD_FLAG_FID_SUPPRESSED): not a valid target.
WideTable:
    .rva GuardTwiceTarget
    .byte 0
    .rva GuardThriceTarget
    .byte 1
    .rva GuardDigitsTarget
    .byte 0
    .rva GuardWeightedTarget
    .byte 0
#endif

    .text
DefaultCheck:
    ret
DefaultDispatch:
    jmp *%rax

// GuardPointer(which): the check pointer's value (0), the dispatch
// pointer's (1), the default check (2), the default dispatch (3).
    .globl GuardPointer
GuardPointer:
    leaq DefaultCheck(%rip), %rax
    cmpl $2, %ecx
    je 1f
    leaq DefaultDispatch(%rip), %rax
    cmpl $3, %ecx
    je 1f
    movq __guard_check_icall_fptr(%rip), %rax
    testl %ecx, %ecx
    je 1f
    movq __guard_dispatch_icall_fptr(%rip), %rax
1:  ret

// GuardCheckCall(target): the check with the target in rcx; answers 1 when
// it returns.
    .globl GuardCheckCall
GuardCheckCall:
    subq $40, %rsp
    callq *__guard_check_icall_fptr(%rip)
    addq $40, %rsp
    movl $1, %eax
    ret

// GuardDispatchCall(target, x): target(x) through the dispatch, the target
// in rax.
    .globl GuardDispatchCall
GuardDispatchCall:
    movq %rcx, %rax
    movl %edx, %ecx
    jmpq *__guard_dispatch_icall_fptr(%rip)

    .section .drectve,"yn"
    .ascii " -export:GuardPointer -export:GuardCheckCall -export:GuardDispatchCall"
