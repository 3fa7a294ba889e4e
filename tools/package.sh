#!/usr/bin/env bash
# Builds the Debian package of the program (Debian 12; as root, or as a user who may use sudo):
# a Release build in build/package without tests or benchmark, then CPack's package
# build/package/quenstral_<version>-1_<architecture>.deb with the stripped program, its desktop
# entry, icons and AppStream metadata, its library dependencies read from the program by
# dpkg-shlibdeps, its manual page, copyright file and changelog. Every time in the package is
# the last commit's (SOURCE_DATE_EPOCH), so the same commit gives the same bytes. Prints the
# package's path on standard output, the build's output on standard error.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(build-essential cmake ninja-build ccache qt6-base-dev dpkg-dev file)
source tools/install-missing.sh
install_missing "${packages[@]}"

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null) || SOURCE_DATE_EPOCH=
  [[ -n $SOURCE_DATE_EPOCH ]] || { echo "no git history: set SOURCE_DATE_EPOCH" >&2; exit 1; }
fi
export SOURCE_DATE_EPOCH
dir=${QUENSTRAL_BUILD_ROOT:-build}/package
# Debian's hardening, as its packages are built (dpkg-buildflags), without the flags that only
# place debugging paths: the packaged program is stripped.
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_CXX_FLAGS="-D_FORTIFY_SOURCE=2 -fstack-protector-strong -Wformat -Werror=format-security" \
      -DCMAKE_EXE_LINKER_FLAGS="-Wl,-z,relro" \
      -DQUENSTRAL_TESTS=OFF -DQUENSTRAL_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" --target quenstral >&2

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$dir/CMakeCache.txt")
deb=$dir/quenstral_${version}-1_$(dpkg --print-architecture).deb
rm -f "$dir"/quenstral_*.deb  # one package in the tree, the current version's
(cd "$dir" && cpack -G DEB >&2)
[[ -f $deb ]] || { echo "cpack made no $deb" >&2; exit 1; }
echo "$deb"
