# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (posix threads, so std::thread works).
# KST_MINGW_PREFIX (cache variable or environment) names the prefix holding the static libraries
# that scripts/windows-libs.sh builds; only it and the mingw sysroot are searched for libraries.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KST_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KST_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KST_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KST_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${KST_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${KST_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

if(NOT KST_MINGW_PREFIX AND DEFINED ENV{KST_MINGW_PREFIX})
  set(KST_MINGW_PREFIX "$ENV{KST_MINGW_PREFIX}")
endif()
set(KST_MINGW_PREFIX "${KST_MINGW_PREFIX}" CACHE PATH "Prefix of the mingw-w64 libraries")
# try_compile projects read this file again and need the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KST_MINGW_PREFIX)

# Windows 10 is the oldest system the program supports.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
# One self-contained executable: the C++ runtime, libgcc and winpthreads are linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

set(CMAKE_FIND_ROOT_PATH /usr/${KST_MINGW_TRIPLE} ${KST_MINGW_PREFIX})
set(CMAKE_PREFIX_PATH ${KST_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(OPENSSL_USE_STATIC_LIBS TRUE)
set(OPENSSL_ROOT_DIR ${KST_MINGW_PREFIX})

# pkg-config must see the mingw libraries only, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "${KST_MINGW_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
