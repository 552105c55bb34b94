#!/usr/bin/env bash
# Installs what divavo needs, when it is missing.
#   bash scripts/install-deps.sh run    building and running the daemon and the tools
#   bash scripts/install-deps.sh [test] that, and everything the tests, the
#                                       benchmark, the fuzz targets and the
#                                       package check use
# As root it uses apt-get; otherwise it names the packages to install.
set -euo pipefail

purpose=${1:-test}
case $purpose in
  run|test) ;;
  *) echo "usage: install-deps.sh [run|test]" >&2; exit 2 ;;
esac

# The daemon needs libcurl and json-c; divavo-bridge libmicrohttpd and OpenSSL's
# libcrypto; the HTTPS providers' certificates come from ca-certificates.
packages=(g++ cmake make pkg-config libcurl4-openssl-dev libjson-c-dev libmicrohttpd-dev libssl-dev
          ca-certificates)
if [ "$purpose" = test ]; then
  # GoogleTest and Node.js (the fake providers, the bridge's OpenAI client)
  # run the suite; openssl makes its throw-away CA; zstd, iproute2 and
  # util-linux serve single tests. linux-perf and strace: the benchmark
  # counts the daemon's system calls with them. clang and libclang-rt-14-dev
  # (libFuzzer's runtime and the sanitizers' for clang 14) build the fuzz
  # targets. dpkg-dev, file and lintian make and check the Debian package.
  packages+=(libgtest-dev nodejs openssl zstd iproute2 util-linux linux-perf strace
             dpkg-dev file lintian clang libclang-rt-14-dev)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Some Node.js builds bring npm along; Debian's nodejs does not.
if [ "$purpose" = test ]; then
  command -v npm >/dev/null 2>&1 || missing+=(npm)
fi

if [ ${#missing[@]} -ne 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
  else
    echo "missing packages: ${missing[*]}" >&2
    echo "install them with: sudo apt-get install --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
fi

[ "$purpose" = test ] || exit 0
# The bridge tests' real clients (the official OpenAI client and the Vercel
# AI SDK), each at the version package-lock.json pins.
bridge_tests="$(cd "$(dirname "$0")/../tests/bridge" && pwd)"
if ! (cd "$bridge_tests" && node -e '
    const wanted = Object.entries(require("./package.json").dependencies);
    const installed = (name) => require("./node_modules/" + name + "/package.json").version;
    process.exit(wanted.every(([name, version]) => installed(name) === version) ? 0 : 1)' 2>/dev/null); then
  npm ci --prefix "$bridge_tests" --no-audit --no-fund --loglevel=error
fi
