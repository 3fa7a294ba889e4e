#!/usr/bin/env bash
# Runs every fuzz target for longer than the test command does: SECONDS_EACH (default 600)
# seconds each, keeping what it finds in build/fuzz/fuzz/corpus/<target>.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${SECONDS_EACH:-600}
root=${QUENSTRAL_BUILD_ROOT:-build}
cmake -S . -B "$root/fuzz" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DQUENSTRAL_WERROR=ON -DQUENSTRAL_SANITIZE=address,undefined -DQUENSTRAL_FUZZ=ON \
      -DQUENSTRAL_TESTS=OFF -DQUENSTRAL_APP=OFF -DQUENSTRAL_FUZZ_NOT_IN_CTEST= -DQUENSTRAL_FUZZ_SECONDS="$seconds" >/dev/null
cmake --build "$root/fuzz" -j "$(nproc)"
ctest --test-dir "$root/fuzz" --output-on-failure --timeout $((seconds + 120))
