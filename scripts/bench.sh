#!/usr/bin/env bash
# Builds the release preset and runs every benchmark: the micro-benchmarks
# (Google Benchmark), instruction and system-call counts per keystroke
# (callgrind, strace), and the load test of minibbs against the echo floor
# at 256 and 1024 callers, 256 and 1024 callers over ssh and 256 over the
# web port's WebSocket against telnet, and 256 ssh callers of OpenSSH's sshd
# (each session a plain echo) against minibbs's ssh. Prints one table; the raw figures go to
# bench/results/ (micro.json is Google Benchmark's JSON; only summary.json,
# the figures the table is made of, is kept in git), the plot to
# bench/latency_1024.png.
#
#   scripts/bench.sh           the full run: 30 s per load scenario (about 12 minutes)
#   scripts/bench.sh --quick   a try-out: short runs, fewer callers (about two minutes),
#                              figures in bench/results/quick/
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

quick=0
case "${1:-}" in
  "") ;;
  --quick) quick=1 ;;
  *) echo "usage: scripts/bench.sh [--quick]" >&2; exit 2 ;;
esac

./scripts/install-deps.sh bench

cmake --preset release >/dev/null
cmake --build --preset release --target bench_micro bench_keys_ir bench_minibbs bench_accounts \
  bench_load bench_echo_floor zapmod_modules
bin=build/release/bench
module=build/release/modules/zapmod_server.so
# The quick run keeps to its own directory, so the full run's figures stay.
if ((quick)); then
  out=bench/results/quick
  seconds=3; small=32; large=128; burst=8; min_time=0.02; passes=2; plot="$out/latency_$large.png"
else
  out=bench/results
  seconds=30; small=256; large=1024; burst=50; min_time=0.5; passes=3; plot="bench/latency_$large.png"
fi
# Every load run splits its callers over the same number of generator
# processes (bench_load --procs), so one process's client work (over ssh as
# costly as the server's) does not queue the echoes it times, and telnet, the
# floor, ssh, the web and sshd are measured alike.
procs=4
mkdir -p "$out"
rm -f "$out"/*.json "$out"/*.cdf "$out"/*.md "$out"/*.txt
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
# Where the instructions go: the module's routines against the host's parts.
python3 bench/report.py split "$out/callgrind.interceptor.$passes.out" "minibbs::Host::receive" \
  "zapmod::char_interceptor" "minibbs::detail::HostImpl::to_terminal" "minibbs::detail::HostImpl::dispatch_completed_lines" \
  >"$out/split.keystrokes.json"
valgrind --tool=callgrind --callgrind-out-file="$out/callgrind.command.out" "$bin/bench_micro" \
  --benchmark_filter='^BM_GlobalCommand/no_command$' --benchmark_min_time=0.05 >/dev/null 2>&1
python3 bench/report.py split "$out/callgrind.command.out" "minibbs::Host::offer_global_command" \
  "minibbs::detail::HostImpl::set_line" "zapmod::handle_global_command" >"$out/split.command.json"
valgrind --tool=callgrind --callgrind-out-file="$out/callgrind.sweep.out" "$bin/bench_micro" \
  --benchmark_filter='^BM_Sweep/256$' --benchmark_min_time=0.05 >/dev/null 2>&1
python3 bench/report.py split "$out/callgrind.sweep.out" "zapmod::sweep_channels" "minibbs::svc::has_key" \
  "minibbs::svc::select_channel" "zapmod::attach_channel" >"$out/split.sweep.json"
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
  "$bin/bench_load" --procs "$procs" --port "$port" --callers "$callers" --seconds "$seconds" --server-pid "$server_pid" \
    "${burst_arg[@]}" --label "minibbs-$callers" --json "$out/load.minibbs.$callers.json" \
    --cdf "$out/load.minibbs.$callers.cdf" >/dev/null ||
    { echo "the load test failed; the server's last words:" >&2; tail -20 "$work/server.$callers.log" >&2; exit 1; }
  kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=""

  port=$((port + 1))
  "$bin/bench_echo_floor" "$port" $((seconds * 2 + 120)) &
  server_pid=$!
  sleep 0.5
  "$bin/bench_load" --procs "$procs" --mode echo --settle 1 --port "$port" --callers "$callers" --seconds "$seconds" \
    --server-pid "$server_pid" --label "echo-floor-$callers" --json "$out/load.echo.$callers.json" \
    --cdf "$out/load.echo.$callers.cdf" >/dev/null
  kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=""
done

echo "== ssh against telnet, one server" >&2
# The same typing over telnet, then over ssh, to one server, at both sizes;
# the smaller ssh run has a burst of ssh logons (key exchange and password)
# half-way.
for callers in "$small" "$large"; do
  port=$((port + 2))
  "$bin/bench_minibbs" "$work/data" "$port" $((callers + burst + 8)) "$module" $((port + 1)) 2>"$work/server.ssh.log" &
  server_pid=$!
  sleep 1
  for transport in telnet ssh; do
    tport=$port
    burst_arg=()
    [ "$transport" = ssh ] && tport=$((port + 1))
    [ "$transport" = ssh ] && [ "$callers" = "$small" ] && burst_arg=(--burst-logons "$burst")
    "$bin/bench_load" --procs "$procs" --transport "$transport" --port "$tport" --callers "$callers" --seconds "$seconds" \
      --server-pid "$server_pid" "${burst_arg[@]}" --label "$transport-$callers" \
      --json "$out/load.$transport.$callers.json" >/dev/null ||
      { echo "the $transport load failed; the server's last words:" >&2; tail -20 "$work/server.ssh.log" >&2; exit 1; }
  done
  kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=""
done

echo "== OpenSSH's sshd, the same ssh callers" >&2
# What a sysop would put before a telnet-only BBS, measured as the peer of
# minibbs's own ssh: Debian's sshd on a loopback port with its own config and
# keys in the run's directory (scripts/bench_sshd.sh), each session a plain
# echo on its pty; the generator logs on with the key. Its CPU and memory are
# those of all its processes (one sshd and one cat per caller), summed.
port=$((port + 2))
server_pid=$(scripts/bench_sshd.sh "$work/sshd" "$port")
sleep 1
"$bin/bench_load" --procs "$procs" --transport ssh --mode echo --user "$(id -un)" --key "$work/sshd/client_key" --port "$port" \
  --callers "$small" --seconds "$seconds" --settle 10 --server-pid "$server_pid" --server-tree --label "sshd-$small" \
  --json "$out/load.sshd.$small.json" >/dev/null ||
  { echo "the sshd load failed; its last words:" >&2; tail -20 "$work/sshd/sshd.log" >&2; exit 1; }
kill "$server_pid"; server_pid=""  # not this shell's child: nothing to wait for

echo "== web against telnet, one server" >&2
# The same typing over telnet, then over the web port's WebSocket (the page's
# "telnet" subprotocol, masked binary frames), to one server.
port=$((port + 3))
"$bin/bench_minibbs" "$work/data" "$port" $((small + 8)) "$module" 0 $((port + 1)) 2>"$work/server.web.log" &
server_pid=$!
sleep 1
for transport in telnet web; do
  tport=$port
  [ "$transport" = web ] && tport=$((port + 1))
  "$bin/bench_load" --procs "$procs" --transport "$transport" --port "$tport" --callers "$small" --seconds "$seconds" \
    --server-pid "$server_pid" --label "$transport-$small" \
    --json "$out/load.web-pair.$transport.$small.json" >/dev/null ||
    { echo "the $transport load failed; the server's last words:" >&2; tail -20 "$work/server.web.log" >&2; exit 1; }
done
kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=""

echo "== the server's system calls per typed write" >&2
# strace follows the server through one typing phase of 64 callers: once
# with single keystrokes, once with every write a burst of 20 characters.
for share in 0 1; do
  port=$((port + 1))
  "$bin/bench_minibbs" "$work/data" "$port" 80 "$module" 2>/dev/null &
  server_pid=$!
  sleep 1
  "$bin/bench_load" --procs "$procs" --port "$port" --callers 64 --seconds "$seconds" --settle 6 --burst-share "$share" \
    --label "syscalls-$share" --json "$out/syscalls.burst$share.json" >/dev/null 2>"$work/gen.log" &
  gen_pid=$!
  until grep -q "callers on" "$work/gen.log" 2>/dev/null; do sleep 0.2; done
  sleep 2
  strace -f -c -e trace=sendto,write,recvfrom,read,poll,epoll_wait -p "$server_pid" -o "$out/strace.server.burst$share.txt" &
  strace_pid=$!
  wait "$gen_pid"
  kill -INT "$strace_pid"; wait "$strace_pid" 2>/dev/null || true
  kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=""
done

python3 bench/report.py summary "$out" "$small" "$large" >"$out/summary.json"
python3 bench/report.py table "$out/summary.json" | tee "$out/table.md"
gnuplot -e "results='$out'; callers='$large'; output='$plot'" bench/plot
echo "raw figures: $out/, plot: $plot" >&2
