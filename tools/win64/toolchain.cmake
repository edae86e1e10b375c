# Cross-building for 64-bit Windows with Debian's MinGW-w64 (posix threads).
# ORV_WIN64_PREFIX names the folder holding Qt and libusb built for Windows
# (tools/win64/build-deps.sh prints it); pass it with -D or the environment.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ORV_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ORV_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORV_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${ORV_MINGW}-windres)

if(NOT ORV_WIN64_PREFIX AND DEFINED ENV{ORV_WIN64_PREFIX})
    set(ORV_WIN64_PREFIX $ENV{ORV_WIN64_PREFIX})
endif()
if(NOT ORV_WIN64_PREFIX)
    message(FATAL_ERROR "ORV_WIN64_PREFIX is not set: run tools/win64/build-deps.sh and pass the folder it prints")
endif()
# Try-compile projects get the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORV_WIN64_PREFIX)

set(CMAKE_FIND_ROOT_PATH ${ORV_WIN64_PREFIX} /usr/${ORV_MINGW})
set(CMAKE_PREFIX_PATH ${ORV_WIN64_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libusb's .pc file, and no host package from pkg-config.
set(ENV{PKG_CONFIG_LIBDIR} ${ORV_WIN64_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Qt's host tools (moc, uic, rcc) are Linux programs in the same prefix.
set(QT_HOST_PATH ${ORV_WIN64_PREFIX})

# CTest runs the test programs under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)

# The MinGW runtime libraries the programs need beside them.
set(ORV_MINGW_RUNTIME_DIRS
    /usr/lib/gcc/${ORV_MINGW}/12-posix
    /usr/${ORV_MINGW}/lib)
