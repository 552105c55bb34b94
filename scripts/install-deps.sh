#!/usr/bin/env bash
# Installs what building and testing divavo needs, when it is missing.
# As root it uses apt-get; otherwise it names the packages to install.
set -euo pipefail

# clang and libclang-rt-14-dev (libFuzzer's runtime and the sanitizers' for
# clang 14) build the fuzz targets.
packages=(g++ cmake make pkg-config libcurl4-openssl-dev libjson-c-dev libgtest-dev
          nodejs openssl zstd iproute2 util-linux ca-certificates clang libclang-rt-14-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "missing packages: ${missing[*]}" >&2
  echo "install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
