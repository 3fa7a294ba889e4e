#!/usr/bin/env bash
# Builds the Windows program with Debian's mingw-w64 cross compiler (Debian 12; as root, or as
# a user who may use sudo): build/windows/quenstral.exe, one file with its C, C++ and thread
# runtimes linked in, and beside it quenstral-<version>-windows-x64.zip holding the program
# (without its debugging symbols) and a short read-me.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build ccache g++-mingw-w64-x86-64-posix mingw-w64-tools zip)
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

if ! grep -q '^QUENSTRAL_APP:BOOL=ON' "$dir/CMakeCache.txt"; then
  # The window's Win32 backend is not in this tree yet: build the libraries only.
  cmake --build "$dir" -j "$(nproc)" --target quenstral_net
  echo "Built the libraries in $dir; this tree has no Windows window yet, so no quenstral.exe." >&2
  exit 1
fi
cmake --build "$dir" -j "$(nproc)" --target quenstral

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$dir/CMakeCache.txt")
name=quenstral-$version-windows-x64
stage=$dir/$name
rm -rf "$stage" "$dir/$name.zip"
mkdir -p "$stage"
x86_64-w64-mingw32-strip -o "$stage/quenstral.exe" "$dir/quenstral.exe"
# UTF-8 with its byte-order mark and Windows line ends, so that every Notepad shows the text.
{ printf '\xef\xbb\xbf'; sed 's/$/\r/'; } >"$stage/README.txt" <<TEXT
Quenstral $version, a small HTTP proxy for the Windows desktop (64-bit).

Start quenstral.exe; it needs no installation and no other file. Click "開始" to start the
proxy on port 8080 (every IPv4 address of this computer, and every IPv6 address when the
system has IPv6), then set the HTTP proxy of a browser to this computer, port 8080. "終了"
stops it; closing the window ends the program.

Clients on this computer and on local networks may use the proxy; others are refused.
TEXT
(cd "$stage" && zip -q -X "../$name.zip" quenstral.exe README.txt)
rm -rf "$stage"
echo "$dir/quenstral.exe"
echo "$dir/$name.zip"
