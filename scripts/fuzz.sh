#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (in build-fuzz/) and runs each for
# SECONDS (default 60). A crash, a sanitizer report or a broken invariant
# fails the script and leaves the input under build-fuzz/artifacts/.
#
#   scripts/fuzz.sh [SECONDS]
#
# Replay one input: build-fuzz/tests/fuzz/<target> build-fuzz/artifacts/<file>
# New inputs found while running go to build-fuzz/corpus/<target>/; the
# committed seeds in tests/fuzz/corpus/<target>/ are only read.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
build="${NUVREL_FUZZ_BUILD:-build-fuzz}"
targets=(fuzz_answer fuzz_json_forms fuzz_endpoint fuzz_key_mask fuzz_ini_round_trip fuzz_answer_stream)

cmake -S . -B "$build" -DNUVREL_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

artifacts="$build/artifacts"
mkdir -p "$artifacts"
# Leaks are reported as findings too; UBSan stops at the first report.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export QT_QPA_PLATFORM=offscreen

failed=()
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  log="$artifacts/$target.log"
  start=$(date +%s)
  status=0
  "$build/tests/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=65536 -print_final_stats=1 -artifact_prefix="$artifacts/$target-" \
    "$corpus" "tests/fuzz/corpus/$target" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  echo "$target: $(( $(date +%s) - start )) s, ${runs:-?} runs, exit $status"
  if [ "$status" -ne 0 ]; then
    failed+=("$target")
    # The invariant's own details and the input in Base64, so a finding can
    # be replayed from CI's log alone.
    grep -E -A6 "broken invariant" "$log" | head -20 || true
    grep -E "ERROR|SUMMARY|Test unit written|^Base64:" "$log" | head -20 || true
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "Fuzzing found a problem in: ${failed[*]} (inputs and logs in $artifacts/)" >&2
  exit 1
fi
echo "No finding."
