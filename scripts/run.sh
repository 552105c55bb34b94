#!/usr/bin/env bash
# Builds divavo and starts it in the foreground (--debug unless other flags are given).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
[ $# -eq 0 ] && set -- --debug
exec ./build/divavo "$@"
