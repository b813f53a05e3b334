// The load-config directory and the control-flow guard's two pointers. The
// toolchain's runtime carries neither, and its headers have no x64 structure
// past SEHandlerCount, so the structure is written here in assembly, field
// by field as the PE format gives it for PE32+ (0x140 bytes). The linker
// points the image's load-config directory at _load_config_used and fills
// the __guard_* symbols with its tables of guarded functions.
#ifdef _WIN32
__asm__(R"(
    .section .rdata,"dr"
    .globl _load_config_used
    .p2align 3
_load_config_used:
    .long 0x140                      # Size
    .long 0                          # TimeDateStamp
    .short 0, 0                      # MajorVersion, MinorVersion
    .long 0, 0                       # GlobalFlagsClear, GlobalFlagsSet
    .long 0                          # CriticalSectionDefaultTimeout
    .quad 0, 0                       # DeCommitFreeBlockThreshold, DeCommitTotalFreeThreshold
    .quad 0                          # LockPrefixTable
    .quad 0, 0, 0                    # MaximumAllocationSize, VirtualMemoryThreshold, ProcessAffinityMask
    .long 0                          # ProcessHeapFlags
    .short 0, 0                      # CSDVersion, DependentLoadFlags
    .quad 0                          # EditList
    .quad __stack_chk_guard          # SecurityCookie
    .quad 0, 0                       # SEHandlerTable, SEHandlerCount (none on x64)
    .quad __guard_check_icall_fptr   # GuardCFCheckFunctionPointer
    .quad __guard_dispatch_icall_fptr  # GuardCFDispatchFunctionPointer
    .quad __guard_fids_table         # GuardCFFunctionTable
    .quad __guard_fids_count         # GuardCFFunctionCount
    .long __guard_flags              # GuardFlags
    .short 0, 0                      # CodeIntegrity: Flags, Catalog
    .long 0, 0                       # CodeIntegrity: CatalogOffset, Reserved
    .quad __guard_iat_table          # GuardAddressTakenIatEntryTable
    .quad __guard_iat_count          # GuardAddressTakenIatEntryCount
    .quad __guard_longjmp_table      # GuardLongJumpTargetTable
    .quad __guard_longjmp_count      # GuardLongJumpTargetCount
    .quad 0                          # DynamicValueRelocTable
    .quad 0                          # CHPEMetadataPointer
    .quad 0, 0                       # GuardRFFailureRoutine, GuardRFFailureRoutineFunctionPointer
    .long 0                          # DynamicValueRelocTableOffset
    .short 0, 0                      # DynamicValueRelocTableSection, Reserved2
    .quad 0                          # GuardRFVerifyStackPointerFunctionPointer
    .long 0, 0                       # HotPatchTableOffset, Reserved3
    .quad 0                          # EnclaveConfigurationPointer
    .quad 0                          # VolatileMetadataPointer
    .quad __guard_eh_cont_table      # GuardEHContinuationTable
    .quad __guard_eh_cont_count      # GuardEHContinuationCount
    .quad 0, 0, 0                    # GuardXFGCheck-, GuardXFGDispatch-, GuardXFGTableDispatchFunctionPointer
    .quad 0                          # CastGuardOsDeterminedFailureMode
    .quad 0                          # GuardMemcpyFunctionPointer

    # Read-only once loaded: a loader that enforces the guard writes its
    # check and dispatch here while it maps the image, and nobody after it.
    # Until then, and in a process that does not enforce it, a call passes
    # unchecked: the check does nothing and the dispatch jumps to rax, where
    # the compiler leaves the target.
    .section .00cfg,"dr"
    .globl __guard_check_icall_fptr
    .globl __guard_dispatch_icall_fptr
    .p2align 3
__guard_check_icall_fptr:
    .quad QvGuardCheckNothing
__guard_dispatch_icall_fptr:
    .quad QvGuardDispatchUnchecked

    .text
    .p2align 4
QvGuardCheckNothing:
    ret
    .p2align 4
QvGuardDispatchUnchecked:
    jmp *%rax
)");
#endif
