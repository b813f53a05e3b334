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
set(QV_LLVM_BIN /usr/lib/llvm-19/bin)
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
