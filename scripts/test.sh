#!/usr/bin/env bash
# Builds divavo and runs the whole test suite twice: a plain build, then one
# under AddressSanitizer and UndefinedBehaviorSanitizer; then a short run of
# every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh test
jobs=$(nproc)

# scripts/run.sh builds in the same folder with the tests switched off.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDIVAVO_TESTS=ON
cmake --build build -j"$jobs"
(cd build && ctest --output-on-failure -j"$jobs" --timeout 600)

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DDIVAVO_SANITIZE=ON -DDIVAVO_TESTS=ON
cmake --build build-sanitize -j"$jobs"
(cd build-sanitize && ctest --output-on-failure -j"$jobs" --timeout 900)

# A smoke run: about 20 s per target from the committed seeds.
bash scripts/fuzz.sh 20
