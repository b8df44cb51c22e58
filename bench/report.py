#!/usr/bin/env python3
"""Turns the raw figures in bench/results/ into one summary and the one table.

  report.py counts RESULTS PASSES   callgrind and strace outputs -> per-keystroke counts (JSON on stdout)
  report.py split CALLGRIND_OUT NAME...  inclusive instructions per call of the
                                         functions whose names contain NAME (JSON)
  report.py summary RESULTS SMALL LARGE  every figure the table is made of, from the
                                         raw files, in one JSON (summary.json, kept in git)
  report.py table SUMMARY           the markdown table on stdout, from summary.json
"""
import json
import os
import re
import subprocess
import sys

STREAM = 4096  # characters in one pass of the typing stream
MODES = ["library", "interceptor", "readline", "readline_persistent"]


def callgrind_ir(path):
    with open(path) as f:
        for line in f:
            if line.startswith("summary:") or line.startswith("totals:"):
                return int(line.split()[1])
    raise SystemExit(f"{path}: no instruction total")


def strace_calls(path):
    with open(path) as f:
        for line in f:
            if line.strip().endswith("total"):
                fields = line.split()
                return int(fields[3])  # % time, seconds, usecs/call, calls
    raise SystemExit(f"{path}: no total line")


def counts(results, passes):
    passes = int(passes)
    out = {}
    for m in MODES:
        chars = (passes - 1) * STREAM
        ir = callgrind_ir(f"{results}/callgrind.{m}.{passes}.out") - callgrind_ir(f"{results}/callgrind.{m}.1.out")
        sc = strace_calls(f"{results}/strace.{m}.{passes}.txt") - strace_calls(f"{results}/strace.{m}.1.txt")
        out[m] = {"instructions_per_char": ir / chars, "syscalls_per_char": sc / chars}
    json.dump(out, sys.stdout, indent=2)
    print()


def strace_table(path):
    """syscall name -> calls, from strace -c output."""
    calls = {}
    with open(path) as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 5 and fields[0][0].isdigit() and fields[-1] != "total":
                calls[fields[-1]] = int(fields[3])
    return calls


def split(path, wanted):
    """Inclusive instructions per call of functions, from a callgrind output."""
    names, calls, cfn = {}, {}, None
    with open(path) as f:
        for line in f:
            m = re.match(r"(c?fn)=\((\d+)\)(?: (.*))?", line)
            if m:
                kind, ident, name = m.groups()
                if name:
                    names[ident] = name.strip()
                if kind == "cfn":
                    cfn = ident
                continue
            m = re.match(r"calls=(\d+)", line)
            if m and cfn:
                calls[names.get(cfn, cfn)] = calls.get(names.get(cfn, cfn), 0) + int(m.group(1))
    annotated = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", path],
                               capture_output=True, text=True, check=True).stdout
    inclusive = {}
    for line in annotated.splitlines():
        m = re.match(r"\s*([\d,]+) \([\s\d.]+%\)\s+\S*?:(.*?) \[", line)
        if m:
            inclusive[m.group(2).strip()] = int(m.group(1).replace(",", ""))
    out = {}
    for w in wanted:
        for name, ir in inclusive.items():
            if w in name and calls.get(name):
                out[w] = {"function": name, "calls": calls[name], "instructions": ir,
                          "instructions_per_call": ir / calls[name]}
                break
    json.dump(out, sys.stdout, indent=2)
    print()


def load(path):
    with open(path) as f:
        return json.load(f)


# What the summary keeps of a Google Benchmark entry: its time and its own
# counters, not the bookkeeping.
BENCHMARK_BOOKKEEPING = {"name", "family_index", "per_family_instance_index", "run_name", "run_type",
                         "repetitions", "repetition_index", "threads"}


def summary(results, small, large):
    micro = load(f"{results}/micro.json")
    out = {
        "callers": {"small": small, "large": large},
        "machine": micro["context"],
        "micro": {b["name"]: {k: v for k, v in b.items() if k not in BENCHMARK_BOOKKEEPING}
                  for b in micro["benchmarks"]},
        "keystrokes": load(f"{results}/keystroke_counts.json"),
        "split": {part: load(f"{results}/split.{part}.json") for part in ("keystrokes", "command", "sweep")},
        "load": {f"{kind}.{n}": load(f"{results}/load.{kind}.{n}.json")
                 for n in (small, large) for kind in ("minibbs", "echo")},
        "syscalls": {},
    }
    # The transports against telnet, each pair on one server (when run).
    for kind in ("telnet", "ssh", "web-pair.telnet", "web-pair.web", "sshd"):
        for n in (small, large):
            path = f"{results}/load.{kind}.{n}.json"
            if os.path.exists(path):
                out["load"][f"{kind}.{n}"] = load(path)
    for share in ("0", "1"):
        path = f"{results}/strace.server.burst{share}.txt"
        if os.path.exists(path):
            out["syscalls"][f"burst{share}"] = {"server_calls": strace_table(path),
                                                "generator": load(f"{results}/syscalls.burst{share}.json")}
    # One line per entry below the top level: short enough to read, and diffs
    # between runs show which figure moved.
    lines = ["{"]
    for i, (key, value) in enumerate(out.items()):
        end = "," if i + 1 < len(out) else ""
        if isinstance(value, dict) and value and all(isinstance(v, dict) for v in value.values()):
            lines.append(f"  {json.dumps(key)}: {{")
            items = list(value.items())
            for j, (k, v) in enumerate(items):
                lines.append(f"    {json.dumps(k)}: {json.dumps(v)}" + ("," if j + 1 < len(items) else ""))
            lines.append("  }" + end)
        else:
            lines.append(f"  {json.dumps(key)}: {json.dumps(value)}{end}")
    lines.append("}")
    print("\n".join(lines))


def table(summary_path):
    figures = load(summary_path)
    small, large = figures["callers"]["small"], figures["callers"]["large"]
    micro, ctx, keys = figures["micro"], figures["machine"], figures["keystrokes"]

    def ns(name):
        b = micro[name]
        scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
        return b["real_time"] * scale

    def per_char(name):
        return ns(name) / micro[name]["chars_per_iteration"]

    def per_channel(name):
        return ns(name) / micro[name]["channels"]

    rows = []

    def row(what, ours, floor, ratio, target, met):
        rows.append((what, ours, floor, ratio, target, "yes" if met else "**no**" if met is not None else ""))

    f1 = lambda v: f"{v:.1f}"
    # 1. keystrokes
    lib, icp = per_char("BM_Keys_NoInterceptor"), per_char("BM_Keys_Interceptor")
    rl, rlp = per_char("BM_Keys_Readline"), per_char("BM_Keys_ReadlinePersistentSignals")
    row("keystroke, ns/char: interceptor vs library without", f1(icp), f1(lib), f"{icp/lib:.2f}×", "≤ 2×", icp / lib <= 2)
    ki, kl = keys["interceptor"]["instructions_per_char"], keys["library"]["instructions_per_char"]
    row("keystroke, instructions/char (callgrind)", f"{ki:.0f}", f"{kl:.0f}", f"{ki/kl:.2f}×", "≤ 2×", ki / kl <= 2)
    row("keystroke, ns/char: readline (persistent signal handlers) vs interceptor", f1(icp), f1(rlp), f"{rlp/icp:.0f}× faster", "≥ 100×", rlp / icp >= 100)
    row("keystroke, ns/char: readline (default) vs interceptor", f1(icp), f1(rl), f"{rl/icp:.0f}× faster", "", None)
    rp, rd = keys["readline_persistent"], keys["readline"]
    row("keystroke, instructions/char: readline persistent / default", f"{ki:.0f}",
        f"{rp['instructions_per_char']:.0f} / {rd['instructions_per_char']:.0f}", "", "", None)
    row("keystroke, system calls/char: host library / readline persistent / default",
        # The two runs' set-up can differ by a call, so the difference may be -1 over the stream.
        f"{max(keys['interceptor']['syscalls_per_char'], 0.0):.2f}",
        f"{rp['syscalls_per_char']:.1f} / {rd['syscalls_per_char']:.1f}", "", "", None)
    # 2. sweep
    for n in (256, 1024, 4096):
        s, fl = per_channel(f"BM_Sweep/{n}"), per_channel(f"BM_SweepFloor/{n}")
        idle = per_channel(f"BM_RunCycleIdle/{n}")
        row(f"sweep, ns/channel at {n} (host cycle alone {idle:.1f})", f1(s), f1(fl), f"{s/fl:.0f}×",
            "≤ 20 ns" if n == 1024 else "", s <= 20 if n == 1024 else None)
    # 3. handler
    for w in ("no_command", "ZAPON", "ZAPOFF", "ZAPLIST", "ZAPCODES"):
        t = ns(f"BM_GlobalCommand/{w}")
        name = "a line that is no command" if w == "no_command" else "/" + w
        row(f"handle_global_command, ns: {name}", f"{t:.0f}",
            f"{ns('BM_GlobalCommandFloor/no_module'):.0f}" if w == "no_command" else "", "",
            "≤ 100 ns" if w == "no_command" else "", t <= 100 if w == "no_command" else None)
    # 4. lookups
    fl = micro["BM_SqliteLookupFloor"]
    for name, label in (("BM_Playback", "playback"), ("BM_ListCommand", "/ZAPLIST")):
        b = micro[name]
        row(f"{label}, 100,000 records, µs p50 / p99", f"{b['p50_ns']/1e3:.1f} / {b['p99_ns']/1e3:.1f}",
            f"{fl['p50_ns']/1e3:.1f} / {fl['p99_ns']/1e3:.1f}", f"{b['p99_ns']/fl['p99_ns']:.1f}× (p99)", "≤ 2× p99",
            b["p99_ns"] / fl["p99_ns"] <= 2)
    pe = micro["BM_SqliteLookupPrepareEach"]
    row("SQLite lookup preparing its statement each time, µs p50 / p99", f"{pe['p50_ns']/1e3:.1f} / {pe['p99_ns']/1e3:.1f}",
        f"{fl['p50_ns']/1e3:.1f} / {fl['p99_ns']/1e3:.1f}", f"{pe['p99_ns']/fl['p99_ns']:.1f}×", "", None)
    # 5. start-up
    for name, label in (("BM_Startup_EmptyDir/iterations:200", "empty"), ("BM_Startup_FilledDir/iterations:200", "filled")):
        b = micro[name]
        row(f"module start-up, {label} data dir, ms p50 / p99", f"{b['p50_ns']/1e6:.2f} / {b['p99_ns']/1e6:.2f}", "", "",
            "≤ 2 ms" if label == "empty" else "", b["p50_ns"] / 1e6 <= 2 if label == "empty" else None)
    # 6, 7. load
    for n in (small, large):
        m, e = figures["load"][f"minibbs.{n}"], figures["load"][f"echo.{n}"]
        q, eq = m["quiet"], e["quiet"]
        lm, le = q["latency_us"], eq["latency_us"]
        tgt = n == 1024  # the targets are stated for 1024 callers
        row(f"{n} callers, echo µs p50", f1(lm["p50"]), f1(le["p50"]), f"{lm['p50']/le['p50']:.2f}×",
            "≤ 1.3×" if tgt else "", lm["p50"] / le["p50"] <= 1.3 if tgt else None)
        row(f"{n} callers, echo µs p99", f1(lm["p99"]), f1(le["p99"]), f"{lm['p99']/le['p99']:.2f}×",
            "≤ 1.5×" if tgt else "", lm["p99"] / le["p99"] <= 1.5 if tgt else None)
        row(f"{n} callers, echo µs max", f1(lm["max"]), f1(le["max"]), "", "", None)
        sv = q["server"]
        row(f"{n} callers, server CPU %", f1(sv["cpu_percent"]), f1(eq["server"]["cpu_percent"]), "", "", None)
        per = sv["rss_kib_after"] / n
        row(f"{n} callers, server memory KiB per caller (RSS while typing / {n})", f1(per),
            f1(eq["server"]["rss_kib_after"] / n), "", "≤ 64 KiB" if tgt else "", per <= 64 if tgt else None)
        row(f"{n} callers, server peak RSS MiB (with password hashing)", f1(sv["peak_rss_kib"] / 1024), "", "", "", None)
        if "logon_burst" in m:
            b = m["logon_burst"]["burst"]
            row(f"{n} callers, {b['logons']} logons half-way: others' µs p99 during them ({b['window_ms']:.0f} ms) vs quiet",
                f1(b["p99"]), f1(lm["p99"]), f"{b['p99']/lm['p99']:.2f}×", "≤ 1.5×" if tgt else "",
                b["p99"] / lm["p99"] <= 1.5 if tgt else None)
    # ssh against telnet: the same load on one server, one after the other
    for n in (small, large):
        st, ss = figures["load"].get(f"telnet.{n}"), figures["load"].get(f"ssh.{n}")
        if not (st and ss):
            continue
        t, h = st["quiet"], ss["quiet"]
        lt, lh = t["latency_us"], h["latency_us"]
        for q in ("p50", "p99"):
            row(f"{n} callers over ssh vs telnet, echo µs {q}", f1(lh[q]), f1(lt[q]),
                f"{lh[q]/lt[q]:.2f}×", "≤ 1.2×", lh[q] / lt[q] <= 1.2)
        ch, ct = h["server"]["cpu_percent"], t["server"]["cpu_percent"]
        row(f"{n} callers over ssh vs telnet, server CPU %", f1(ch), f1(ct), f"{ch/ct:.2f}×", "≤ 1.5×", ch / ct <= 1.5)
        sb = ss.get("logon_burst")
        if sb:
            b = sb["burst"]
            row(f"{n} ssh callers, {b['logons']} ssh logons half-way: others' µs p99 during them "
                f"({b['window_ms']:.0f} ms) vs quiet", f1(b["p99"]), f1(lh["p99"]),
                f"{b['p99']/lh['p99']:.2f}×", "≤ 1.5×", b["p99"] / lh["p99"] <= 1.5)
    # minibbs's own ssh against OpenSSH's sshd (one process per caller, each
    # running an echo) at the same load: "Ours" is minibbs, "Floor" sshd.
    ss, sd = figures["load"].get(f"ssh.{small}"), figures["load"].get(f"sshd.{small}")
    if ss and sd:
        h, d = ss["quiet"], sd["quiet"]
        lh, ld = h["latency_us"], d["latency_us"]
        for q in ("p50", "p99"):
            row(f"{small} ssh callers, minibbs vs OpenSSH sshd + echo, echo µs {q}", f1(lh[q]), f1(ld[q]),
                f"{lh[q]/ld[q]:.2f}×", "lower", lh[q] < ld[q])
        ch, cd = h["server"]["cpu_percent"], d["server"]["cpu_percent"]
        row(f"{small} ssh callers, minibbs vs sshd, CPU % (sshd: its {d['server']['processes']} processes summed)",
            f1(ch), f1(cd), f"{ch/cd:.2f}×", "lower", ch < cd)
        mh, md = h["server"]["rss_kib_after"] / small, d["server"]["pss_kib_after"] / small
        row(f"{small} ssh callers, minibbs vs sshd, memory KiB per caller (minibbs RSS, sshd PSS summed)",
            f1(mh), f1(md), f"{mh/md:.2f}×", "lower", mh < md)
    # the web port's WebSocket against telnet: the same load on one server
    wt, ww = figures["load"].get(f"web-pair.telnet.{small}"), figures["load"].get(f"web-pair.web.{small}")
    if wt and ww:
        t, w = wt["quiet"], ww["quiet"]
        lt, lw = t["latency_us"], w["latency_us"]
        for q in ("p50", "p99"):
            row(f"{small} callers over WebSocket vs telnet, echo µs {q}", f1(lw[q]), f1(lt[q]),
                f"{lw[q]/lt[q]:.2f}×", "≤ 1.2×", lw[q] / lt[q] <= 1.2)
        row(f"{small} callers over WebSocket vs telnet, server CPU %", f1(w["server"]["cpu_percent"]),
            f1(t["server"]["cpu_percent"]), "", "", None)
    # the server's system calls per write of the generator
    for share, label in (("0", "single keystrokes"), ("1", "bursts of 20 characters")):
        if f"burst{share}" not in figures["syscalls"]:
            continue
        sc = figures["syscalls"][f"burst{share}"]["server_calls"]
        writes = figures["syscalls"][f"burst{share}"]["generator"]["quiet"]["writes"]
        row(f"server system calls per typed write, 64 callers, {label}: sendto / recvfrom / epoll_wait",
            " / ".join(f"{sc.get(k, 0) / writes:.2f}" for k in ("sendto", "recvfrom", "epoll_wait")), "", "",
            "one output write per connection per turn" if share == "1" else "",
            sc.get("sendto", 0) / writes <= 1.05 if share == "1" else None)
    print(f"Machine: {ctx.get('num_cpus')} CPUs at {ctx.get('mhz_per_cpu')} MHz, {ctx.get('date')}")
    print()
    print("| Measurement | Ours | Floor | Ratio | Target | Met |")
    print("|---|---:|---:|---:|---|---|")
    for r in rows:
        print("| " + " | ".join(r) + " |")


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "counts":
        counts(sys.argv[2], sys.argv[3])
    elif len(sys.argv) >= 4 and sys.argv[1] == "split":
        split(sys.argv[2], sys.argv[3:])
    elif len(sys.argv) == 5 and sys.argv[1] == "summary":
        summary(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif len(sys.argv) == 3 and sys.argv[1] == "table":
        table(sys.argv[2])
    else:
        raise SystemExit(__doc__)
