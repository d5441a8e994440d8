# Cross-build for 64-bit Windows with mingw-w64 (Debian's posix-thread
# flavour). Everything is linked statically, so the programs import system
# DLLs only; Wine runs them for tests and for test discovery.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MAILVET_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MAILVET_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MAILVET_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${MAILVET_MINGW_PREFIX}-windres)
set(CMAKE_MC_COMPILER ${MAILVET_MINGW_PREFIX}-windmc)
set(CMAKE_AR ${MAILVET_MINGW_PREFIX}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${MAILVET_MINGW_PREFIX}-ranlib CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${MAILVET_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Wine with a prefix of the build folder's own, quiet.
set(CMAKE_CROSSCOMPILING_EMULATOR
    env WINEDEBUG=-all WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix WINEDLLOVERRIDES=mscoree,mshtml= /usr/bin/wine)
