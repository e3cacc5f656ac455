# Cross-building for 64-bit Windows with Debian's MinGW-w64 (GCC, posix
# threads). Libraries are looked up only in the MinGW system folder and in the
# dependency prefix that scripts/windows/deps makes (ORTHOLAY_WINDOWS_PREFIX,
# from the environment so that CMake's own test projects see it too), never in
# the host's /usr.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(TOOLCHAIN_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TOOLCHAIN_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOOLCHAIN_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${TOOLCHAIN_TRIPLET}-windres)
set(CMAKE_AR ${TOOLCHAIN_TRIPLET}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${TOOLCHAIN_TRIPLET}-gcc-ranlib-posix CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${TOOLCHAIN_TRIPLET})
if(DEFINED ENV{ORTHOLAY_WINDOWS_PREFIX})
  list(APPEND CMAKE_FIND_ROOT_PATH $ENV{ORTHOLAY_WINDOWS_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static libraries first: the programs carry everything but the system DLLs.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a .dll.a .lib)

find_program(WINE_PROGRAM wine)
if(WINE_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${WINE_PROGRAM})
endif()
