#!/usr/bin/env bash
# Installs what building and testing divavo needs, when it is missing.
# As root it uses apt-get; otherwise it names the packages to install.
set -euo pipefail

# linux-perf and strace: the benchmark counts the daemon's system calls with them.
# clang and libclang-rt-14-dev (libFuzzer's runtime and the sanitizers' for
# clang 14) build the fuzz targets.
packages=(g++ cmake make pkg-config libcurl4-openssl-dev libjson-c-dev libgtest-dev
          nodejs openssl zstd iproute2 util-linux ca-certificates linux-perf strace
          libmicrohttpd-dev libssl-dev dpkg-dev file clang libclang-rt-14-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Some Node.js builds bring npm along; Debian's nodejs does not.
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -ne 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
  else
    echo "missing packages: ${missing[*]}" >&2
    echo "install them with: sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
fi

# The bridge tests' real clients (the official OpenAI client and the Vercel
# AI SDK), each at the version package-lock.json pins.
bridge_tests="$(cd "$(dirname "$0")/../tests/bridge" && pwd)"
if ! (cd "$bridge_tests" && node -e '
    const wanted = Object.entries(require("./package.json").dependencies);
    const installed = (name) => require("./node_modules/" + name + "/package.json").version;
    process.exit(wanted.every(([name, version]) => installed(name) === version) ? 0 : 1)' 2>/dev/null); then
  npm ci --prefix "$bridge_tests" --no-audit --no-fund --loglevel=error
fi
