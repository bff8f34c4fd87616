# Cross build for 64-bit Windows with Debian's mingw-w64 compilers (posix thread model, which
# std::thread and std::mutex need). Programs link the C and C++ runtimes statically, so the .exe
# files run on a bare Windows (and under wine) without any DLL of ours beside them.
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TAVOREL_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${TAVOREL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TAVOREL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TAVOREL_MINGW_TRIPLE}-windres)

# Libraries and headers come from the mingw sysroot only (zlib: libz-mingw-w64-dev); programs
# such as python3 or pkg-config still come from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${TAVOREL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static zlib: nothing to ship beside the program.
set(ZLIB_USE_STATIC_LIBS ON)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test programs run under wine through a wrapper that keeps wine's own processes off ctest's pipes.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh)
