# Toolchain for the Windows x86-64 console build, cross-compiled with Debian's
# mingw-w64 (the posix-threads flavour: std::thread and std::mutex need it).
#
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DOPENSSL_ROOT_DIR=<prefix printed by scripts/setup-windows.sh>
#
# Programs are linked statically (C and C++ runtimes, winpthreads, OpenSSL), so
# an .exe imports only Windows' own DLLs. CTest runs them under wine through
# scripts/wine-run.sh, with the wine prefix <build dir>/wine unless WINEPREFIX
# is set.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KORVALE_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KORVALE_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KORVALE_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${KORVALE_MINGW_TRIPLET}-windres)

# Libraries, headers and packages come from the target's tree only (and from
# the OpenSSL install given on the command line); build tools from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${KORVALE_MINGW_TRIPLET})
if(OPENSSL_ROOT_DIR)
  list(APPEND CMAKE_FIND_ROOT_PATH "${OPENSSL_ROOT_DIR}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

set(CMAKE_CROSSCOMPILING_EMULATOR
    "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh;--default-prefix;${CMAKE_BINARY_DIR}/wine")
