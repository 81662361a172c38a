# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (g++-mingw-w64-x86-64-posix).
# The posix flavour of the compiler: the win32 one has no std::thread or std::mutex.
#   cmake -S tests/windows -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# The program itself, with the libraries that scripts/windows-deps.sh builds (it prints their
# prefix; scripts/windows-build.sh does all of it):
#   cmake -S . -B build/windows-app -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#     -DTIDEMARK_WINDOWS_PREFIX=PREFIX
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_triplet x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${_triplet}-windres)

set(TIDEMARK_WINDOWS_PREFIX "" CACHE PATH
    "The libraries built for Windows by scripts/windows-deps.sh (the program's build)")
# try_compile projects read this file too, and need the same answer.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TIDEMARK_WINDOWS_PREFIX)

# Libraries and headers come from the MinGW sysroot (and the prefix) only, never from the build
# machine's own /usr/include; the build's programs (cmake, ninja, Qt's moc) still come from the
# build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(TIDEMARK_WINDOWS_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${TIDEMARK_WINDOWS_PREFIX}")
  list(PREPEND CMAKE_PREFIX_PATH "${TIDEMARK_WINDOWS_PREFIX}")
  set(OPENSSL_ROOT_DIR "${TIDEMARK_WINDOWS_PREFIX}")
  # pkg-config (libpsl, libcurl) reads the prefix's .pc files, never the build machine's.
  set(ENV{PKG_CONFIG_LIBDIR} "${TIDEMARK_WINDOWS_PREFIX}/lib/pkgconfig:/usr/${_triplet}/lib/pkgconfig")
  unset(ENV{PKG_CONFIG_PATH})
  unset(ENV{PKG_CONFIG_SYSROOT_DIR})
  # Qt built for Windows runs the build machine's Qt tools of the same version (moc, rcc, uic).
  set(QT_HOST_PATH /usr)
  set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)
  # The program and its desktop module share one C++ runtime (libstdc++-6.dll and its
  # companions, laid beside them by the install), so a C++ type may cross between them.
else()
  # The test programs run without the MinGW runtime DLLs beside them: libstdc++, libgcc and
  # winpthread are linked in.
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
endif()

# What runs a built program here (gtest_discover_tests, try_run).
find_program(TIDEMARK_WINE wine)
if(TIDEMARK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TIDEMARK_WINE})
endif()
