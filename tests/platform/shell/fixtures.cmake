# Fixtures of the shell tests: the stand-in scanner as the program that
# launches start.
add_dependencies(${area}_tests qvscanner)
target_compile_definitions(${area}_tests PRIVATE QV_SCANNER_FILE="$<TARGET_FILE:qvscanner>")

# pe_shell_items.dll: a PE module, cross-built without a C runtime, that
# reads an item array through its vtables as the extension's DLL does.
# Without the cross compiler its test skips, saying so.
find_program(QV_MINGW_CC NAMES x86_64-w64-mingw32-gcc-win32 x86_64-w64-mingw32-gcc)
set(shell_pe)
if(QV_MINGW_CC)
  set(shell_pe ${CMAKE_BINARY_DIR}/shell_pe_fixtures/pe_shell_items.dll)
  add_custom_command(OUTPUT ${shell_pe}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/shell_pe_fixtures
    COMMAND ${QV_MINGW_CC} -shared -O1 -nostdlib -ffreestanding -Wall -Wextra -Werror -Wl,-e,FixtureEntry
            -o ${shell_pe} ${dir}/pe/read_items.c -lole32
    DEPENDS ${dir}/pe/read_items.c
    COMMENT "Cross-building the shell tests' PE fixture"
    VERBATIM)
endif()
qv_add_test_fixtures(${area}_tests shell_pe_fixture QV_SHELL_PE_FIXTURE "${shell_pe}" ${shell_pe})
