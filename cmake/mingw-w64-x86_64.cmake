# Cross build for 64-bit Windows with Debian's mingw-w64, win32 thread model.
# The posix model links winpthread statically, which imports thread- and
# process-manipulation calls (SuspendThread, GetThreadContext, OpenProcess,
# ...) that have no place in a shell extension. System code uses Win32
# critical sections and std::atomic only, which the win32 model provides.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QV_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QV_MINGW_PREFIX}-gcc-win32)
set(CMAKE_CXX_COMPILER ${QV_MINGW_PREFIX}-g++-win32)
set(CMAKE_RC_COMPILER ${QV_MINGW_PREFIX}-windres)
set(CMAKE_OBJCOPY ${QV_MINGW_PREFIX}-objcopy)
set(CMAKE_FIND_ROOT_PATH /usr/${QV_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
