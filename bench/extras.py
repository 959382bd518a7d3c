#!/usr/bin/env python3
"""The rows of a perf-suite run that Google Benchmark cannot take in one
process; bench/run adds them to its run's JSON.

  bench/extras.py compile --into RUN.json [--runs N] [--cxx CXX]
      Compiles bench/compile/async_topic.cpp (an AsyncTopic made, subscribed,
      published to and closed) and bench/compile/asio_channel.cpp (the same
      program over asio's concurrent_channel) at -O2, N times each,
      alternating, and records the median, fastest and slowest of each.
  bench/extras.py processes --into RUN.json --exe SELFCHECK [--runs N]
                  [--reference-exe EXE --reference-name NAME]
      Runs the self-check's AsyncTopic_Publish/10 NoOp Subscribers in N
      separate processes (each process one run, so each meets its own
      placement of the delivery loop's worker) and records the fastest,
      median and slowest process; with a reference executable (another
      version's self-check), the same for it, the processes alternating.

Processes inherit the CPUs the script may use, so `taskset -c 0,1 bench/run`
pins these rows too. Every row goes into RUN.json's "benchmarks" as a
median aggregate, Google Benchmark's own form (real_time the median, the
rest as counters), replacing rows of the same name, so bench/table.py reads
it like any other row.
"""

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PUBLISH_ROW = "10 NoOp Subscribers"
SELFCHECK_FILTER = "^BenchmarkAsyncTopic_Publish/" + PUBLISH_ROW + "/"
# The names bench/table.py reads.
COMPILE_ROWS = {"async_topic.cpp": "CompileTime_AsyncTopic",
                "asio_channel.cpp": "CompileTime_AsioChannel"}
PROCESS_ROW = "Processes_AsyncTopic_Publish/" + PUBLISH_ROW


def row(name, seconds_or_ns, unit, **counters):
    """A median aggregate row in Google Benchmark's JSON form."""
    return dict({"name": name + "_median", "run_name": name, "run_type": "aggregate",
                 "aggregate_name": "median", "repetitions": counters.get("runs", 1),
                 "iterations": 1, "real_time": seconds_or_ns, "cpu_time": seconds_or_ns,
                 "time_unit": unit}, **counters)


def merge(path, rows):
    with open(path) as f:
        doc = json.load(f)
    names = {r["run_name"] for r in rows}
    doc["benchmarks"] = [b for b in doc.get("benchmarks", [])
                         if b.get("run_name", b.get("name")) not in names] + rows
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(doc, f, indent=2)
        f.write("\n")
    os.replace(tmp, path)


def compile_times(args):
    cmd_base = [args.cxx, "-std=c++20", "-O2", "-I", ROOT, "-c", "-o", os.devnull]
    wall = {src: [] for src in COMPILE_ROWS}
    cpu = {src: [] for src in COMPILE_ROWS}
    for _ in range(args.runs):
        for src in COMPILE_ROWS:
            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            t0 = time.perf_counter()
            r = subprocess.run(cmd_base + [os.path.join(HERE, "compile", src)],
                               capture_output=True, text=True, check=False)
            t1 = time.perf_counter()
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
            if r.returncode:
                sys.stderr.write(r.stderr)
                print(f"bench/extras.py: bench/compile/{src} does not compile", file=sys.stderr)
                return 1
            wall[src].append(t1 - t0)
            cpu[src].append((after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime))
    rows = []
    for src, name in COMPILE_ROWS.items():
        w = wall[src]
        rows.append(row(name, statistics.median(w), "s", runs=len(w), fastest_s=min(w),
                        slowest_s=max(w), cpu_median_s=statistics.median(cpu[src])))
        print(f"bench/extras.py: {name}: median {statistics.median(w):.2f} s "
              f"({min(w):.2f} to {max(w):.2f} s, {len(w)} compiles)", file=sys.stderr)
    merge(args.into, rows)
    return 0


def one_process(exe):
    """The row's time per call (ns) in one fresh process of `exe`."""
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        r = subprocess.run([exe, "--gtest_filter=-*", "--benchmark_filter=" + SELFCHECK_FILTER,
                            "--benchmark_out=" + out.name, "--benchmark_out_format=json"],
                           capture_output=True, text=True, check=False)
        if r.returncode:
            raise RuntimeError(f"{exe} failed ({r.returncode}): {r.stderr[-2000:]}")
        with open(out.name) as f:
            runs = [b for b in json.load(f).get("benchmarks", [])
                    if b.get("run_type", "iteration") == "iteration"]
    if len(runs) != 1:
        raise RuntimeError(f"{exe}: {len(runs)} runs of {SELFCHECK_FILTER}, not one")
    b = runs[0]
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
    return b["real_time"] * scale


def process_row(name, times, **extra):
    s = sorted(times)
    return row(name, statistics.median(s), "ns", runs=len(s), fastest_ns=s[0], slowest_ns=s[-1],
               p90_ns=s[min(len(s) - 1, int(0.9 * len(s)))],
               slowest_over_fastest=s[-1] / s[0], **extra)


def processes(args):
    exes = [("", args.exe)]
    if args.reference_exe:
        exes.append((args.reference_name, args.reference_exe))
    times = {label: [] for label, _ in exes}
    try:
        for _ in range(args.runs):
            for label, exe in exes:
                times[label].append(one_process(exe))
    except RuntimeError as e:
        print(f"bench/extras.py: {e}", file=sys.stderr)
        return 1
    rows = []
    for label, _ in exes:
        name = PROCESS_ROW if not label else f"Processes_{label}_AsyncTopic_Publish/{PUBLISH_ROW}"
        extra = {"version": label} if label else {}
        rows.append(process_row(name, times[label], **extra))
        s = sorted(times[label])
        print(f"bench/extras.py: {name}: fastest {s[0]:.3g} ns, median "
              f"{statistics.median(s):.3g} ns, slowest {s[-1]:.3g} ns ({len(s)} processes)",
              file=sys.stderr)
    merge(args.into, rows)
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = ap.add_subparsers(dest="cmd", required=True)
    c = sub.add_parser("compile", help="compile times of one TU each way")
    c.add_argument("--into", required=True)
    c.add_argument("--runs", type=int, default=5)
    c.add_argument("--cxx", default=os.environ.get("CXX", "c++"))
    p = sub.add_parser("processes", help="the publish row in separate processes")
    p.add_argument("--into", required=True)
    p.add_argument("--exe", required=True)
    p.add_argument("--runs", type=int, default=20)
    p.add_argument("--reference-exe")
    p.add_argument("--reference-name", default="reference")
    args = ap.parse_args()
    if args.runs < 1:
        ap.error("--runs must be at least 1")
    return compile_times(args) if args.cmd == "compile" else processes(args)


if __name__ == "__main__":
    sys.exit(main())
