#!/usr/bin/env bash
# Builds the Windows program with Debian's mingw-w64 cross compiler (Debian 12; as root, or as
# a user who may use sudo): build/windows/quenstral.exe, one file with its C, C++ and thread
# runtimes linked in, its icon and its version, and beside it
# quenstral-<version>-windows-x64.zip holding the program (without its debugging sections and
# symbols) and a short read-me (packaging/windows/README.txt), and the installer
# quenstral-<version>-windows-x64.msi with the same two files (made by wixl). They are the
# tree's targets quenstral_zip and quenstral_msi (cmake/WindowsProgram.cmake), which the
# Windows tests check.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build ccache g++-mingw-w64-x86-64-posix mingw-w64-tools python3
          wixl python3-olefile)
source tools/install-missing.sh
install_missing "${packages[@]}"

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
dir=${QUENSTRAL_BUILD_ROOT:-build}/windows
# The same tree and settings as the Windows tests of tools/test.sh, so neither rebuilds the
# other's work.
cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
      -DCMAKE_CXX_COMPILER=x86_64-w64-mingw32-g++-posix \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENSTRAL_WERROR=ON >/dev/null

cmake --build "$dir" -j "$(nproc)" --target quenstral quenstral_zip quenstral_msi

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$dir/CMakeCache.txt")
echo "$dir/quenstral.exe"
echo "$dir/quenstral-$version-windows-x64.zip"
echo "$dir/quenstral-$version-windows-x64.msi"
