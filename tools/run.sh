#!/usr/bin/env bash
# Installs what is missing to build and show the window (Debian 12), builds the program and
# starts it on the current desktop. Run as root, or as a user who may use sudo.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(build-essential cmake ninja-build qt6-base-dev
          fonts-ipafont-gothic fonts-dejavu-core fonts-dejavu-extra)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=()
  ((EUID == 0)) || sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

dir=${QUENSTRAL_BUILD_ROOT:-build}/run
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUENSTRAL_TESTS=OFF >/dev/null
cmake --build "$dir" --target quenstral -j "$(nproc)"
exec "$dir/quenstral"
