# Cross build for 64-bit Windows with Debian's mingw-w64 compilers (the "posix" thread model,
# which std::thread needs). Use:
#   cmake -S . -B build/windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUENSTRAL_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUENSTRAL_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUENSTRAL_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${QUENSTRAL_MINGW_PREFIX}-windres)
set(CMAKE_AR ${QUENSTRAL_MINGW_PREFIX}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${QUENSTRAL_MINGW_PREFIX}-gcc-ranlib-posix CACHE FILEPATH "")

# Headers and libraries come from the cross sysroot only; programs (ccache, ninja) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${QUENSTRAL_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every executable carries its C, C++ and thread runtimes, so it runs alone: no
# libgcc_s, libstdc++ or libwinpthread DLL beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

