#!/usr/bin/env bash
# Installs what is missing to build and show the window (Debian 12), builds the program and
# starts it on the current desktop. Run as root, or as a user who may use sudo.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(build-essential cmake ninja-build qt6-base-dev
          fonts-ipafont-gothic fonts-dejavu-core fonts-dejavu-extra)
source tools/install-missing.sh
install_missing "${packages[@]}"

dir=${QUENSTRAL_BUILD_ROOT:-build}/run
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUENSTRAL_TESTS=OFF >/dev/null
cmake --build "$dir" --target quenstral -j "$(nproc)"
exec "$dir/quenstral"
