#!/usr/bin/env bash
# Builds everything with warnings as errors and runs every test: first the
# optimised build, then the same suite under AddressSanitizer and
# UndefinedBehaviorSanitizer (SANITIZE=0 skips that pass), then each fuzz
# target for FUZZ_SECONDS (default 20; FUZZ=0 skips them).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh test
presets=(ci)
[ "${SANITIZE:-1}" = 0 ] || presets+=(asan)
for preset in "${presets[@]}"; do
  echo "== $preset: build and test" >&2
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --preset "$preset"
done
if [ "${FUZZ:-1}" != 0 ]; then
  echo "== fuzz: each target for ${FUZZ_SECONDS:-20} s" >&2
  FUZZ_SECONDS=${FUZZ_SECONDS:-20} ./scripts/fuzz.sh
fi
