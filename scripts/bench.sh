#!/usr/bin/env bash
# Builds the release preset and runs every benchmark: the micro-benchmarks
# (Google Benchmark), instruction and system-call counts per keystroke
# (callgrind, strace), and the load test of minibbs against the echo floor
# at 256 and 1024 callers. Prints one table; the raw figures go to
# bench/results/ (micro.json is Google Benchmark's JSON), the plot to
# bench/latency_1024.png.
#
#   scripts/bench.sh           the full run: 30 s per load scenario (about 6 minutes)
#   scripts/bench.sh --quick   a try-out: short runs, fewer callers (about a minute)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

quick=0
case "${1:-}" in
  "") ;;
  --quick) quick=1 ;;
  *) echo "usage: scripts/bench.sh [--quick]" >&2; exit 2 ;;
esac

./scripts/install-deps.sh
need=()
for p in libbenchmark-dev libreadline-dev gnuplot-nox valgrind strace; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if ((${#need[@]})); then
  echo "Installing: ${need[*]}" >&2
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${need[@]}" >/dev/null
fi

cmake --preset release >/dev/null
cmake --build --preset release --target bench_micro bench_keys_ir bench_minibbs bench_accounts \
  bench_load bench_echo_floor zapmod_modules
bin=build/release/bench
module=build/release/modules/zapmod_server.so
out=bench/results
mkdir -p "$out"
rm -f "$out"/*.json "$out"/*.cdf "$out"/*.md

if ((quick)); then
  seconds=3; small=32; large=128; burst=8; min_time=0.02; passes=2; plot="$out/latency_$large.png"
else
  seconds=30; small=256; large=1024; burst=50; min_time=0.5; passes=3; plot="bench/latency_$large.png"
fi
echo "== micro-benchmarks" >&2
"$bin/bench_micro" --benchmark_min_time="$min_time" --benchmark_out="$out/micro.json" \
  --benchmark_out_format=json >&2

echo "== instructions and system calls per keystroke" >&2
# Each path types the stream once and `passes` times; the difference over the
# characters in between is the cost per character without set-up.
for mode in library interceptor readline readline_persistent; do
  for n in 1 "$passes"; do
    valgrind --tool=callgrind --callgrind-out-file="$out/callgrind.$mode.$n.out" \
      "$bin/bench_keys_ir" "$mode" "$n" >/dev/null 2>"$out/callgrind.$mode.$n.log"
    strace -f -c -o "$out/strace.$mode.$n.txt" "$bin/bench_keys_ir" "$mode" "$n" >/dev/null
  done
done
python3 bench/report.py counts "$out" "$passes" >"$out/keystroke_counts.json"
rm -f "$out"/callgrind.*.out "$out"/callgrind.*.log "$out"/strace.*.txt

echo "== load test" >&2
ulimit -n 16384
work=$(mktemp -d /tmp/minibbs-load-XXXXXX)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
"$bin/bench_accounts" "$work/data" LOAD "$large" loadtest
"$bin/bench_accounts" "$work/data" BURST "$burst" loadtest
port=$((24000 + RANDOM % 1000))
for callers in "$small" "$large"; do
  port=$((port + 1))
  "$bin/bench_minibbs" "$work/data" "$port" $((callers + burst + 8)) "$module" 2>"$work/server.$callers.log" &
  server_pid=$!
  sleep 1
  burst_arg=()
  [ "$callers" = "$large" ] && burst_arg=(--burst-logons "$burst")
  "$bin/bench_load" --port "$port" --callers "$callers" --seconds "$seconds" --server-pid "$server_pid" \
    "${burst_arg[@]}" --label "minibbs-$callers" --json "$out/load.minibbs.$callers.json" \
    --cdf "$out/load.minibbs.$callers.cdf" >/dev/null ||
    { echo "the load test failed; the server's last words:" >&2; tail -20 "$work/server.$callers.log" >&2; exit 1; }
  kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=""

  port=$((port + 1))
  "$bin/bench_echo_floor" "$port" $((seconds * 2 + 120)) &
  server_pid=$!
  sleep 0.5
  "$bin/bench_load" --mode echo --settle 1 --port "$port" --callers "$callers" --seconds "$seconds" \
    --server-pid "$server_pid" --label "echo-floor-$callers" --json "$out/load.echo.$callers.json" \
    --cdf "$out/load.echo.$callers.cdf" >/dev/null
  kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=""
done

python3 bench/report.py table "$out" "$small" "$large" | tee "$out/table.md"
gnuplot -e "results='$out'; callers='$large'; output='$plot'" bench/plot
echo "raw figures: $out/, plot: $plot" >&2
