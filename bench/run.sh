#!/usr/bin/env bash
# Benchmarks the proxy side by side with direct access, tinyproxy, Squid and Traffic Server, all
# on loopback, twice: the proxy server alone and the window program, which serves on port 8080
# under a virtual X server of its own:
# installs what is missing (Debian 12, as root or with sudo), builds the bench program and the
# window program in build/bench (QUENSTRAL_BUILD_ROOT moves it), runs the rounds and writes
# docs/benchmark.md and docs/benchmark.png. ROUNDS sets the number of rounds (5). Further arguments go to
# bench.py run, e.g. "--only post3m --docs /tmp/benchdocs" for one workload reported elsewhere.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(build-essential cmake ninja-build apache2-utils nginx-light tinyproxy squid
          trafficserver strace openssl curl python3 python3-matplotlib
          qt6-base-dev fonts-ipafont-gothic fonts-dejavu-core xvfb xdotool dbus-daemon)
source tools/install-missing.sh
install_missing "${packages[@]}"
# The packages start a system-wide tinyproxy (port 8888), Squid (3128) and Traffic Server (8080,
# the proxy's own port); the bench runs its own, so the system-wide Traffic Server is stopped.
sudo=()
((EUID == 0)) || sudo=(sudo)
if command -v systemctl >/dev/null && systemctl is-active --quiet trafficserver 2>/dev/null; then
  "${sudo[@]}" systemctl stop trafficserver
elif [[ -x /etc/init.d/trafficserver ]]; then
  "${sudo[@]}" /etc/init.d/trafficserver stop >/dev/null 2>&1 || true
fi
# The window program's port is fixed; anything else on it would be measured in its place.
/usr/bin/python3 bench/bench.py port-free || { echo "bench: not run" >&2; exit 1; }

dir=${QUENSTRAL_BUILD_ROOT:-build}/bench
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUENSTRAL_TESTS=OFF -DQUENSTRAL_APP=ON \
      -DQUENSTRAL_BENCH=ON >/dev/null
cmake --build "$dir" --target quenstral_bench_proxy quenstral -j "$(nproc)" >"$dir/build.log" 2>&1 ||
  { cat "$dir/build.log"; exit 1; }

work="$dir/run"
rm -rf "$work"
mkdir -p "$work" docs
exec /usr/bin/python3 bench/bench.py run --proxy "$dir/bench/quenstral_bench_proxy" --window "$dir/quenstral" \
     --work "$work" --docs docs --rounds "${ROUNDS:-5}" "$@"
