#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer + UBSan, coverage
# in the host, the module and the parsers) in build/fuzz and runs each for a
# bounded time, starting from fuzz/corpus/<target>/ plus what earlier runs
# found (build/fuzz/corpus/<target>/, not committed).
#
#   scripts/fuzz.sh                 # every target, FUZZ_SECONDS (default 25) each
#   FUZZ_SECONDS=600 scripts/fuzz.sh channel
#
# A failing input is written to build/fuzz/crashes/<target>/; once the fault
# is fixed, copy the input to fuzz/regressions/<target>/ so the replay test of
# the default build keeps it. Exit status: 0 when no target failed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-25}
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(channel message_file telnet forms web)
build=build/fuzz

if ! command -v clang++ >/dev/null; then
  echo "fuzz.sh: clang++ is needed (scripts/install-deps.sh test)" >&2
  exit 2
fi
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZAPMOD_BUILD_FUZZ=ON -DZAPMOD_BUILD_TESTS=OFF -DZAPMOD_SANITIZE=ON \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build "$build" --target $(printf 'fuzz_%s ' "${targets[@]}") zapmod_modules

export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t" "$build/crashes/$t"
  echo "== fuzz_$t: ${seconds}s" >&2
  if ! "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -max_len=4096 -print_final_stats=1 -artifact_prefix="$build/crashes/$t/" \
       "$build/corpus/$t" "fuzz/corpus/$t" "fuzz/regressions/$t" 2>"$build/fuzz_$t.log"; then
    echo "fuzz_$t FAILED; see $build/fuzz_$t.log and $build/crashes/$t/" >&2
    tail -n 40 "$build/fuzz_$t.log" >&2
    status=1
  else
    grep -aE "stat::number_of_executed_units|stat::peak_rss_mb" "$build/fuzz_$t.log" | sed "s/^/  /" >&2 || true
    grep -aE "^#[0-9]+.*DONE" "$build/fuzz_$t.log" | tail -n 1 | sed "s/^/  /" >&2 || true
  fi
done
exit $status
