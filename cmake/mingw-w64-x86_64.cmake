# Cross build of the 64-bit Windows DLL with Debian's MinGW-w64 (posix
# threads), against the target's libraries that scripts/setup-windows builds:
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# The libraries' prefix is OSTREL_MINGW_PREFIX (cache variable or environment),
# else the newest complete prefix under /var/cache/ostrel-mingw. Programs run
# under Wine, in a Wine prefix of the build tree's own (<build>/wine).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(OSTREL_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${OSTREL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${OSTREL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${OSTREL_MINGW_TRIPLE}-windres)

if(NOT OSTREL_MINGW_PREFIX AND DEFINED ENV{OSTREL_MINGW_PREFIX})
  set(OSTREL_MINGW_PREFIX $ENV{OSTREL_MINGW_PREFIX})
endif()
if(NOT OSTREL_MINGW_PREFIX)
  file(GLOB stamps /var/cache/ostrel-mingw/*/.complete)
  list(SORT stamps)
  list(POP_BACK stamps stamp)
  if(stamp)
    get_filename_component(OSTREL_MINGW_PREFIX ${stamp} DIRECTORY)
  endif()
endif()
if(NOT OSTREL_MINGW_PREFIX OR NOT EXISTS ${OSTREL_MINGW_PREFIX}/.complete)
  message(FATAL_ERROR "no complete MinGW prefix (${OSTREL_MINGW_PREFIX}); run scripts/setup-windows")
endif()
set(OSTREL_MINGW_PREFIX ${OSTREL_MINGW_PREFIX} CACHE PATH "The target's libraries")
# try_compile projects get the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES OSTREL_MINGW_PREFIX)

set(CMAKE_FIND_ROOT_PATH ${OSTREL_MINGW_PREFIX} /usr/${OSTREL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Self-contained binaries: static Boost, static C++ runtime and winpthread.
set(Boost_USE_STATIC_LIBS ON)
set(Boost_USE_STATIC_RUNTIME ON)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -static)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -static)

# Every program of the build tree that runs under Wine (test discovery and
# the tests) names the build tree's Wine prefix.
set(OSTREL_WINEPREFIX ${CMAKE_BINARY_DIR}/wine)
set(OSTREL_WINE_ENV WINEPREFIX=${OSTREL_WINEPREFIX} WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=)
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env ${OSTREL_WINE_ENV} sh ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
