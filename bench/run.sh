#!/usr/bin/env bash
# Benchmarks the proxy side by side with direct access, tinyproxy and Squid, all on loopback:
# installs what is missing (Debian 12, as root or with sudo), builds the bench program in
# build/bench (QUENSTRAL_BUILD_ROOT moves it), runs the rounds and writes docs/benchmark.md
# and docs/benchmark.png. ROUNDS sets the number of rounds (5). Further arguments go to
# bench.py run, e.g. "--only post3m --docs /tmp/benchdocs" for one workload reported elsewhere.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(build-essential cmake ninja-build apache2-utils nginx-light tinyproxy squid
          openssl curl python3 python3-matplotlib)
source tools/install-missing.sh
install_missing "${packages[@]}"
# The packages start a system-wide tinyproxy (port 8888) and Squid (3128); the bench runs its own.

dir=${QUENSTRAL_BUILD_ROOT:-build}/bench
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUENSTRAL_TESTS=OFF -DQUENSTRAL_APP=OFF \
      -DQUENSTRAL_BENCH=ON >/dev/null
cmake --build "$dir" --target quenstral_bench_proxy -j "$(nproc)" >"$dir/build.log" 2>&1 ||
  { cat "$dir/build.log"; exit 1; }

work="$dir/run"
rm -rf "$work"
mkdir -p "$work" docs
exec /usr/bin/python3 bench/bench.py run --proxy "$dir/bench/quenstral_bench_proxy" --work "$work" --docs docs \
     --rounds "${ROUNDS:-5}" "$@"
