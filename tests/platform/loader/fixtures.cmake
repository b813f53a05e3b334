# Fixtures of the loader tests: the test executable's own resources, a
# resource-only module and a module that traces its lifecycle.
qv_embed_resources(${area}_tests ${dir}/exe_resources.rc)
qv_add_resource_module(loader_resource_fixture ${dir}/fixture_resources.rc)
qv_add_resource_module(loader_lifecycle_fixture ${dir}/fixture_resources.rc SOURCES ${dir}/fixture_lifecycle.cc)
qv_add_resource_module(loader_version_fixture ${dir}/fixture_version.rc)
# Lifecycle modules whose manifests a 64-bit process cannot use.
qv_add_resource_module(loader_x86_identity_fixture ${dir}/fixture_x86_identity.rc SOURCES ${dir}/fixture_lifecycle.cc)
qv_add_resource_module(loader_x86_dependency_fixture ${dir}/fixture_x86_dependency.rc SOURCES ${dir}/fixture_lifecycle.cc)
add_dependencies(${area}_tests loader_resource_fixture loader_lifecycle_fixture loader_version_fixture
  loader_x86_identity_fixture loader_x86_dependency_fixture)
target_compile_definitions(${area}_tests PRIVATE
  QV_LOADER_RESOURCE_FIXTURE="$<TARGET_FILE:loader_resource_fixture>"
  QV_LOADER_LIFECYCLE_FIXTURE="$<TARGET_FILE:loader_lifecycle_fixture>"
  QV_LOADER_VERSION_FIXTURE="$<TARGET_FILE:loader_version_fixture>"
  QV_LOADER_X86_IDENTITY_FIXTURE="$<TARGET_FILE:loader_x86_identity_fixture>"
  QV_LOADER_X86_DEPENDENCY_FIXTURE="$<TARGET_FILE:loader_x86_dependency_fixture>")

# PE fixtures for the PE loader's tests, cross-built with the Windows
# toolchain: pe_fixture.dll (ordinal-only and forwarded exports, an import
# by ordinal from pe_base.dll, a TLS callback, a table of addresses,
# preferred base 0x300000000), pe_missing.dll (imports a KERNEL32 function
# the stand-in lacks), pe_nodll.dll (imports from a DLL nothing serves),
# pe_highlow.dll (32-bit addresses, HIGHLOW relocations, linked below 4 GiB),
# pe_initfail.dll (its DllMain refuses), pe_needs_initfail.dll and
# pe_needs_missing.dll (import from those that refuse), pe_cxxsym.dll and
# pe_wrongdll.dll (import names a system DLL does not export),
# pe_cycle_a.dll and pe_cycle_b.dll (import each other).
# Without the toolchain the tests that need them skip, saying so.
find_program(QV_MINGW_CC NAMES x86_64-w64-mingw32-gcc-win32 x86_64-w64-mingw32-gcc)
find_program(QV_MINGW_DLLTOOL x86_64-w64-mingw32-dlltool)
find_program(QV_MINGW_WINDRES x86_64-w64-mingw32-windres)
set(pe_dlls)
if(QV_MINGW_CC AND QV_MINGW_DLLTOOL AND QV_MINGW_WINDRES)
  set(pe_src ${dir}/pe)
  set(pe_out ${CMAKE_BINARY_DIR}/pe_fixtures)
  set(pe_dlls ${pe_out}/pe_base.dll ${pe_out}/pe_fixture.dll ${pe_out}/pe_missing.dll ${pe_out}/pe_nodll.dll
      ${pe_out}/pe_highlow.dll ${pe_out}/pe_initfail.dll ${pe_out}/pe_needs_initfail.dll
      ${pe_out}/pe_needs_missing.dll ${pe_out}/pe_cxxsym.dll ${pe_out}/pe_wrongdll.dll
      ${pe_out}/pe_cycle_a.dll ${pe_out}/pe_cycle_b.dll)
  add_custom_command(OUTPUT ${pe_dlls}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${pe_out}
    COMMAND ${QV_MINGW_DLLTOOL} -d ${pe_src}/base.def -l ${pe_out}/libpe_base.a
    COMMAND ${QV_MINGW_CC} -shared -O1 -o ${pe_out}/pe_base.dll ${pe_src}/base.c ${pe_src}/base.def
    COMMAND ${QV_MINGW_WINDRES} ${pe_src}/fixture.rc -O coff -o ${pe_out}/fixture_res.o
    COMMAND ${QV_MINGW_CC} -shared -O1 -o ${pe_out}/pe_fixture.dll ${pe_src}/fixture.c ${pe_src}/fixture.def
            ${pe_out}/fixture_res.o ${pe_out}/libpe_base.a -Wl,--image-base=0x300000000
    COMMAND ${QV_MINGW_CC} -shared -O1 -o ${pe_out}/pe_missing.dll ${pe_src}/missing.c
    COMMAND ${QV_MINGW_DLLTOOL} -d ${pe_src}/nosuch.def -l ${pe_out}/libnosuch.a
    COMMAND ${QV_MINGW_CC} -shared -O1 -o ${pe_out}/pe_nodll.dll ${pe_src}/nodll.c ${pe_out}/libnosuch.a
    COMMAND ${QV_MINGW_CC} -shared -O1 -o ${pe_out}/pe_highlow.dll ${pe_src}/highlow.c -Wl,--image-base=0x10000000
    COMMAND ${QV_MINGW_CC} -shared -O1 -o ${pe_out}/pe_initfail.dll ${pe_src}/initfail.c
    COMMAND ${QV_MINGW_DLLTOOL} -d ${pe_src}/initfail.def -l ${pe_out}/libpe_initfail.a
    COMMAND ${QV_MINGW_CC} -shared -O1 -DNEEDED=InitFailValue -o ${pe_out}/pe_needs_initfail.dll ${pe_src}/needs.c
            ${pe_out}/libpe_initfail.a
    COMMAND ${QV_MINGW_DLLTOOL} -d ${pe_src}/missing.def -l ${pe_out}/libpe_missing.a
    COMMAND ${QV_MINGW_CC} -shared -O1 -DNEEDED=MissingBeep -o ${pe_out}/pe_needs_missing.dll ${pe_src}/needs.c
            ${pe_out}/libpe_missing.a
    COMMAND ${QV_MINGW_DLLTOOL} -d ${pe_src}/foreign.def -l ${pe_out}/libforeign.a
    COMMAND ${QV_MINGW_CC} -shared -O1 -DFOREIGN=_ZNKSt5ctypeIcE8do_widenEc -o ${pe_out}/pe_cxxsym.dll
            ${pe_src}/foreign.c ${pe_out}/libforeign.a
    COMMAND ${QV_MINGW_DLLTOOL} -d ${pe_src}/wrongdll.def -l ${pe_out}/libwrongdll.a
    COMMAND ${QV_MINGW_CC} -shared -O1 -DFOREIGN=GetLastError -o ${pe_out}/pe_wrongdll.dll ${pe_src}/foreign.c
            ${pe_out}/libwrongdll.a
    COMMAND ${QV_MINGW_DLLTOOL} -d ${pe_src}/cycle_a.def -l ${pe_out}/libpe_cycle_a.a
    COMMAND ${QV_MINGW_DLLTOOL} -d ${pe_src}/cycle_b.def -l ${pe_out}/libpe_cycle_b.a
    COMMAND ${QV_MINGW_CC} -shared -O1 -DCYCLE_A -o ${pe_out}/pe_cycle_a.dll ${pe_src}/cycle.c ${pe_out}/libpe_cycle_b.a
    COMMAND ${QV_MINGW_CC} -shared -O1 -o ${pe_out}/pe_cycle_b.dll ${pe_src}/cycle.c ${pe_out}/libpe_cycle_a.a
    DEPENDS ${pe_src}/base.c ${pe_src}/base.def ${pe_src}/fixture.c ${pe_src}/fixture.def ${pe_src}/fixture.rc
            ${pe_src}/missing.c ${pe_src}/nodll.c ${pe_src}/nosuch.def ${pe_src}/highlow.c ${pe_src}/initfail.c
            ${pe_src}/initfail.def ${pe_src}/missing.def ${pe_src}/needs.c ${pe_src}/foreign.c ${pe_src}/foreign.def
            ${pe_src}/wrongdll.def ${pe_src}/cycle.c ${pe_src}/cycle_a.def ${pe_src}/cycle_b.def
    COMMENT "Cross-building the PE loader's fixture DLLs"
    VERBATIM)

  # pe_imports_DLL.dll for each system DLL of platform/loader/system_exports.inc:
  # it imports every name listed for that DLL from that DLL's mingw-w64
  # import library alone, so a name listed under the wrong DLL fails this
  # build, and its load shows that the stand-in binds every one.
  set(exports_list ${CMAKE_SOURCE_DIR}/platform/loader/system_exports.inc)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${exports_list})
  file(STRINGS ${exports_list} export_lines REGEX "^QV_SYSTEM_EXPORT\\(")
  set(system_dlls)
  foreach(line IN LISTS export_lines)
    string(REGEX MATCH "^QV_SYSTEM_EXPORT\\(([A-Z0-9]+), ([A-Za-z0-9_]+)\\)" ignored "${line}")
    string(TOLOWER ${CMAKE_MATCH_1} dll)
    list(APPEND system_dlls ${dll})
    string(APPEND decls_${dll} "extern void* __imp_${CMAKE_MATCH_2};\n")
    string(APPEND slots_${dll} "    &__imp_${CMAKE_MATCH_2},\n")
  endforeach()
  list(REMOVE_DUPLICATES system_dlls)
  foreach(dll IN LISTS system_dlls)
    set(source ${pe_out}/imports_${dll}.c)
    file(WRITE ${source}.new "/* Generated from system_exports.inc: every name it lists for ${dll}. */
typedef int BOOL;
${decls_${dll}}
static void** const slots[] = {
${slots_${dll}}};

/* How many of the bound slots hold an address. */
__declspec(dllexport) int __stdcall SystemImportsBound(void) {
    int bound = 0;
    for (unsigned i = 0; i < sizeof slots / sizeof slots[0]; ++i) bound += *slots[i] != 0;
    return bound;
}

BOOL __stdcall ImportsEntry(void* instance, unsigned reason, void* reserved) {
    (void)instance, (void)reason, (void)reserved;
    return 1;
}
")
    file(COPY_FILE ${source}.new ${source} ONLY_IF_DIFFERENT)
    add_custom_command(OUTPUT ${pe_out}/pe_imports_${dll}.dll
      COMMAND ${QV_MINGW_CC} -shared -O1 -nostdlib -Wl,-e,ImportsEntry -o ${pe_out}/pe_imports_${dll}.dll ${source}
              -l${dll}
      DEPENDS ${source}
      COMMENT "Cross-building pe_imports_${dll}.dll"
      VERBATIM)
    list(APPEND pe_dlls ${pe_out}/pe_imports_${dll}.dll)
  endforeach()
endif()
qv_add_test_fixtures(${area}_tests loader_pe_fixtures QV_PE_FIXTURE_DIR "${pe_out}" ${pe_dlls})

# ---- Native TLS fixtures (pe_tls_test.cpp) ----
# pe_tls.dll and pe_tls_big.dll, built by clang and lld from pe/tls.c: native
# TLS read through gs:[0x58] as clang compiles it (GCC's mingw-w64 emulates
# TLS through TlsGetValue instead), a small and a 64 KB block, and a TlsAlloc
# slot read at DLL_THREAD_DETACH; and pe_quiet.dll, without TLS (every
# mingw-w64 CRT brings a TLS directory), which turns its thread
# notifications off. Without clang, lld or the mingw-w64 import
# libraries the tests skip, saying so.
find_program(QV_CLANG NAMES clang clang-14)
find_program(QV_LLD NAMES ld.lld ld.lld-14)
find_file(QV_MINGW_KERNEL32 libkernel32.a PATHS /usr/x86_64-w64-mingw32/lib NO_DEFAULT_PATH)
set(tls_dlls)
if(QV_CLANG AND QV_LLD AND QV_MINGW_KERNEL32)
  set(tls_out ${CMAKE_BINARY_DIR}/pe_tls_fixtures)
  set(tls_flags --target=x86_64-w64-windows-gnu -fuse-ld=lld -O1 -shared -nostdlib -Wall -Wextra -Werror
      -Wl,--entry,FixtureEntry -lkernel32)
  set(tls_dlls ${tls_out}/pe_tls.dll ${tls_out}/pe_tls_big.dll ${tls_out}/pe_quiet.dll)
  add_custom_command(OUTPUT ${tls_dlls}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${tls_out}
    COMMAND ${QV_CLANG} -o ${tls_out}/pe_tls.dll ${dir}/pe/tls.c ${tls_flags}
    COMMAND ${QV_CLANG} -DQV_TLS_BIG -o ${tls_out}/pe_tls_big.dll ${dir}/pe/tls.c ${tls_flags}
    COMMAND ${QV_CLANG} -o ${tls_out}/pe_quiet.dll ${dir}/pe/quiet.c ${tls_flags}
    DEPENDS ${dir}/pe/tls.c ${dir}/pe/quiet.c
    COMMENT "Building the native TLS fixture DLLs with clang and lld"
    VERBATIM)
endif()
qv_add_test_fixtures(${area}_tests loader_pe_tls_fixtures QV_PE_TLS_FIXTURE_DIR "${tls_out}" ${tls_dlls})
# ---- end of the native TLS fixtures ----
