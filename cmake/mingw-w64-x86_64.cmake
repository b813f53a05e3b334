# Cross build for 64-bit Windows: clang and lld from Debian's LLVM 19,
# targeting x86_64-w64-mingw32 against Debian's mingw-w64 headers and import
# libraries (and the C++ library headers of its GCC, header-only in the
# module). LLVM 19 rather than 14 or 16: its clang takes -mguard=cf and
# -gno-codeview-command-line, and its lld takes --guard-cf, so the guard
# is built with documented options and the PDB records no build folder.
# GNU windres compiles the resources, as in the host build, so both builds
# embed the same .res.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QV_MINGW_PREFIX x86_64-w64-mingw32)
# QV_LLVM_BIN may name another LLVM 19 (a test names a missing one).
if(NOT QV_LLVM_BIN)
  set(QV_LLVM_BIN /usr/lib/llvm-19/bin)
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QV_LLVM_BIN)
# A compiler that is missing stops the configure here, before CMake looks
# for it: its failed search would cache empty release flags, which a later
# configure of the same folder keeps, building an unoptimised DLL.
set(qv_missing "")
foreach(tool ${QV_LLVM_BIN}/clang ${QV_LLVM_BIN}/clang++ ${QV_LLVM_BIN}/ld.lld)
  if(NOT EXISTS ${tool})
    list(APPEND qv_missing ${tool})
  endif()
endforeach()
find_program(QV_WINDRES ${QV_MINGW_PREFIX}-windres NO_CACHE)
if(NOT QV_WINDRES)
  list(APPEND qv_missing ${QV_MINGW_PREFIX}-windres)
endif()
if(NOT EXISTS /usr/${QV_MINGW_PREFIX}/include/windows.h)
  list(APPEND qv_missing /usr/${QV_MINGW_PREFIX}/include/windows.h)
endif()
if(qv_missing)
  list(JOIN qv_missing ", " qv_missing)
  # The indented line is kept whole, where CMake wraps the rest.
  message(FATAL_ERROR "The Windows cross build needs what is missing here: ${qv_missing}. "
          "Install the tests' packages (clang-19, lld-19, llvm-19 and mingw-w64's), then configure again:\n"
          "  scripts/install-packages tests")
endif()
set(CMAKE_C_COMPILER ${QV_LLVM_BIN}/clang)
set(CMAKE_CXX_COMPILER ${QV_LLVM_BIN}/clang++)
set(CMAKE_C_COMPILER_TARGET ${QV_MINGW_PREFIX})
set(CMAKE_CXX_COMPILER_TARGET ${QV_MINGW_PREFIX})
set(CMAKE_RC_COMPILER ${QV_MINGW_PREFIX}-windres)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-fuse-ld=lld")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-fuse-ld=lld")
set(CMAKE_FIND_ROOT_PATH /usr/${QV_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
