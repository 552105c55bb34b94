#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz) with clang under AddressSanitizer
# and UndefinedBehaviorSanitizer in build-fuzz/, then runs each one for the
# given number of seconds (default 20), starting from its seed corpus.
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]
# New inputs go to build-fuzz/corpus/<target>/ (the committed seeds stay as
# they are); a crash leaves its input in build-fuzz/crashes/<target>/ and
# makes the script fail. libFuzzer's closing statistics are printed per target.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
shift || true
# One target a line: each decoder's own fuzz target comes with it.
all_targets=(
  request_frame
  reply_translation
  full_stream
  ledger_arithmetic
  ledger_reader
  by_model_reader
  openai_chat_answer
  openai_chat_stream
  anthropic_request_decode
  openai_chat_request
  anthropic_answer
  anthropic_stream
  responses_request
  responses_stream
  embeddings_answer
)
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all_targets[@]}")

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DDIVAVO_FUZZ=ON -DDIVAVO_TESTS=OFF >/dev/null
cmake --build build-fuzz --target fuzz_targets -j"$(nproc)"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=()
for target in "${targets[@]}"; do
  seeds=tests/fuzz/corpus/$target
  work=build-fuzz/corpus/$target
  crashes=build-fuzz/crashes/$target
  mkdir -p "$work" "$crashes"
  log=build-fuzz/$target.log
  echo "== fuzz_$target for ${seconds}s"
  if ! build-fuzz/fuzz/fuzz_"$target" "$work" "$seeds" -max_total_time="$seconds" -max_len=65536 \
       -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$crashes/" >"$log" 2>&1; then
    failed+=("$target")
    tail -n 60 "$log"
  fi
  grep -E '^stat::(number_of_executed_units|peak_rss_mb|new_units_added)|^(Done|INFO: Running with)' "$log" || true
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz targets that failed: ${failed[*]} (inputs in build-fuzz/crashes/)" >&2
  exit 1
fi
echo "fuzz targets clean: ${targets[*]}"
