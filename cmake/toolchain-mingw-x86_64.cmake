# Cross build for 64-bit Windows with MinGW-w64 (Debian g++-mingw-w64-x86-64).
# The triplet can be overridden, e.g. -DTQ37_MINGW_TRIPLET=x86_64-w64-mingw32.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(TQ37_MINGW_TRIPLET x86_64-w64-mingw32 CACHE STRING "MinGW-w64 tool prefix")
# The POSIX-threads variant of the compilers: tq37.exe serves its page with
# std::thread; TQ37.DLL, which uses no thread of the runtime, imports the same.
set(CMAKE_C_COMPILER ${TQ37_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TQ37_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${TQ37_MINGW_TRIPLET}-windres)
set(CMAKE_DLLTOOL ${TQ37_MINGW_TRIPLET}-dlltool)

set(CMAKE_FIND_ROOT_PATH /usr/${TQ37_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
