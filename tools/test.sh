#!/usr/bin/env bash
# Installs what the tests need (Debian 12, as root), checks that every layer includes only
# the layers below it, builds every test tree and runs every suite: a plain g++ build with warnings as errors, an AddressSanitizer + UndefinedBehavior-
# Sanitizer build, a ThreadSanitizer build of the threaded suites, short fuzz runs, and the
# Windows build (cross-compiled with mingw-w64) whose suites run under Wine; and builds the
# Debian package, installs it, starts the installed program and removes the package again.
# Exits non-zero when any build or any suite fails.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(build-essential cmake ninja-build ccache clang libclang-rt-14-dev
          libgtest-dev libgmock-dev nginx-light curl openssl libnss3-tools chromium firefox-esr
          qt6-base-dev fonts-ipafont-gothic fonts-dejavu-core fonts-dejavu-extra
          xvfb xdotool imagemagick python3 dbus-daemon locales iproute2
          g++-mingw-w64-x86-64-posix mingw-w64-tools wine64 fonts-wine wixl python3-olefile
          dpkg-dev file desktop-file-utils appstream x11-utils lintian man-db libhttp-parser-dev
          duktape clang-format-14)
source tools/install-missing.sh
install_missing "${packages[@]}"
# The formatting tests switch to a locale that writes decimals with a comma; a fresh machine
# has none. Made once; later runs find it.
if ! grep -qix 'de_DE\.utf-\?8' <<<"$(locale -a 2>/dev/null)"; then
  sudo=()
  ((EUID == 0)) || sudo=(sudo)
  "${sudo[@]}" localedef -i de_DE -c -f UTF-8 de_DE.UTF-8
fi

# Every layer includes only the layers below it (the compiler would take an include up a
# layer: every library exports the checkout's root). Checked first, in well under a second.
echo "== layers"
python3 tools/check-layers.py
# Every tracked C++ file is laid out as .clang-format says (tools/check-format.sh lists the
# ones that are not), in a few seconds.
echo "== format"
./tools/check-format.sh

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
# Paths relative to the checkout, so that a fresh clone elsewhere reuses the cache.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
jobs=$(nproc)
root=${QUENSTRAL_BUILD_ROOT:-build}

configure() { # dir compiler extra-args...
  local dir=$1 cxx=$2; shift 2
  cmake -S . -B "$root/$dir" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENSTRAL_WERROR=ON "$@" >/dev/null
  cmake --build "$root/$dir" -j "$jobs"
}

# The window's suites are asked for by name: tools/reliability.sh configures the same trees
# without them, and a cached setting would otherwise leave them out here.
configure plain g++ -DQUENSTRAL_APP=ON
configure asan clang++ -DQUENSTRAL_SANITIZE=address,undefined -DQUENSTRAL_APP=ON
configure tsan clang++ -DQUENSTRAL_SANITIZE=thread -DQUENSTRAL_THREADED_TESTS_ONLY=ON -DQUENSTRAL_APP=OFF
configure fuzz clang++ -DQUENSTRAL_SANITIZE=address,undefined -DQUENSTRAL_FUZZ=ON \
          -DQUENSTRAL_TESTS=OFF -DQUENSTRAL_APP=OFF -DQUENSTRAL_FUZZ_SECONDS=10 \
          -DQUENSTRAL_FUZZ_NOT_IN_CTEST=
# The Windows tree: the toolchain file picks the cross compilers; its tests start wine64.
configure windows x86_64-w64-mingw32-g++-posix -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake

failed=()
# The Debian package, built as tools/package.sh builds it, packed a second time (the same
# bytes), checked by lintian, installed on this machine, started and removed. It takes port
# 8080, so it runs on its own before the suites.
echo "== package"
if deb=$(./tools/package.sh) && cp "$deb" "$deb.first" && deb=$(./tools/package.sh) &&
   cmp "$deb.first" "$deb" && python3 tests/packaging/deb_e2e.py "$deb"; then
  :
else
  failed+=(package)
fi
for dir in fuzz tsan asan plain windows; do
  echo "== $dir"
  ctest --test-dir "$root/$dir" -j "$jobs" --output-on-failure --no-tests=ignore || failed+=("$dir")
done
if ((${#failed[@]})); then
  echo "FAILED in: ${failed[*]}"
  exit 1
fi
