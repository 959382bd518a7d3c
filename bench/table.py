#!/usr/bin/env python3
"""The tables and the plot of one perf-suite run (bench/run keeps its JSON).

  bench/table.py table FILE.json          prints the tables, Markdown
  bench/table.py plot FILE.json OUT.png   draws end to end per message
                                          against the publisher count
  bench/table.py docs --check|--write [ROOT]
                                          compares (or rewrites) the tables
                                          of README.md and docs/performance.md
                                          with those of the committed runs,
                                          docs/bench/*.json

Every figure is taken from the one run in FILE.json: the median of a
benchmark's repetitions, or its single run. A run that left benchmarks out
(a filter) gets only the rows and lines it has data for. bench/run records
the CPUs the run could use as the context field usable_cpus, the commit it
measured as commit, and adds the rows of bench/extras.py (compile times,
one row in separate processes). The plot needs matplotlib (Debian:
python3-matplotlib); the tables need nothing else.

The committed runs (bench/run --update-docs writes them, one file per CPU
set) are the only source of the figures between the markers of README.md
and docs/performance.md; `docs --check` is a test, so a figure there that
is not the committed run's fails it.
"""

import argparse
import collections
import difflib
import glob
import json
import math
import os
import re
import sys

SUFFIX = re.compile(
    r"/(iterations:\d+|repeats:\d+|min_time:[0-9.]+|real_time|manual_time|threads:\d+)")
TO_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}

# What the alternatives of bench/baselines.hpp are, in plain words.
ALTERNATIVE = {
    "LockFreeQueueTopic": "lock-free queue drained by one thread (LockFreeQueueTopic)",
    "MutexDequeTopic": "mutex + deque + condition variable (MutexDequeTopic)",
    "BatchSwapTopic": "mutex + vector the consumer swaps out whole (BatchSwapTopic)",
    "CopyingTopic": "mutex topic that copies its list on each Publish (CopyingTopic)",
    "InPlaceFilterTopic": "mutex topic that filters its list in place (InPlaceFilterTopic)",
    "AsioChannelTopic": "asio concurrent_channel drained by one coroutine (AsioChannelTopic)",
}
# Short forms, for the plot's legend.
LEGEND = {
    "AsyncTopic": "AsyncTopic (tavrin)",
    "SyncTopic": "SyncTopic (tavrin)",
    "LockFreeQueueTopic": "lock-free queue, one consumer thread",
    "MutexDequeTopic": "mutex + deque + condition variable",
    "BatchSwapTopic": "mutex + vector swapped whole",
    "CopyingTopic": "mutex, copies its list per Publish",
    "InPlaceFilterTopic": "mutex, filters its list in place",
    "CallsOnlyFloor": "floor: no queue, the calls on one thread",
    "AsyncTopicLanes": "AsyncTopic, each subscriber in a lane (tavrin)",
    "AsioChannelTopic": "asio concurrent_channel, one coroutine",
}
ASYNC_TOPICS = ["AsyncTopic", "MutexDequeTopic", "LockFreeQueueTopic", "BatchSwapTopic",
                "AsioChannelTopic"]
SYNC_TOPICS = ["SyncTopic", "CopyingTopic", "InPlaceFilterTopic"]
PUBLISHERS = [1, 2, 4, 10, 16]
# The end-to-end floor (bench/end_to_end_bench.cpp): publishers hand their
# whole round over with no queue and one thread makes the calls, so a topic
# that calls its subscribers on one thread comes in below it only by the one
# publisher's round the floor waits for before its first delivery.
FLOOR = "CallsOnlyFloor"

P = "_Publish/"
NOOP10, NOOP10K = "10 NoOp Subscribers", "10K NoOp Subscribers"
SLOW10, SLOW20 = "10 Slow Subscribers", "20 Slow Subscribers"
ROWS = ["10 NoOp Subscribers", "100 NoOp Subscribers", "1K NoOp Subscribers",
        "10K NoOp Subscribers", SLOW10, SLOW20]
E2E = "EndToEnd_{}/publishers:{}"


def row_words(row):
    """'10K NoOp Subscribers' -> '10,000 subscribers that do nothing'."""
    count, kind, _ = row.split(" ")
    count = {"10K": "10,000", "1K": "1,000"}.get(count, count)
    return f"{count} subscribers that do nothing" if kind == "NoOp" else f"{count} slow subscribers"


def load(path):
    with open(path) as f:
        doc = json.load(f)
    runs = {}  # one entry per benchmark: its median, or its single run
    for b in doc.get("benchmarks", []):
        name = SUFFIX.sub("", b.get("run_name", b["name"]))
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") != "median":
                continue
        elif name in runs:
            continue  # a repetition; its median comes as an aggregate
        if b.get("error_occurred"):
            b = dict(b, real_time=float("nan"))
        runs[name] = b
    return doc, runs


class Run:
    def __init__(self, runs):
        self.runs = runs

    def ns(self, name):
        b = self.runs.get(name)
        if b is None:
            return float("nan")
        return b["real_time"] * TO_NS[b.get("time_unit", "ns")]

    def per_msg_ns(self, name):
        b = self.runs.get(name)
        if b is None or not b.get("items_per_second"):
            return float("nan")
        return 1e9 / b["items_per_second"]

    def counter(self, name, key):
        b = self.runs.get(name)
        return float("nan") if b is None else float(b.get(key, float("nan")))

    def family_worst(self, family):
        vals = [self.ns(n) for n in self.runs if n.startswith(family + "/")]
        return max(vals) if vals else float("nan")


def fmt_ns(v):
    if v != v:
        return "n/a"
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if v >= scale:
            return f"{v / scale:.3g} {unit}"
    return f"{v:.3g} ns"


# A target: a ratio (ours / theirs, both times per call or per message, at
# most `limit`) or bytes per item (the larger of resident and heap, at most
# `limit`). `readme` is the row of the README's table it belongs to, as
# (what is measured, compared with); targets with the same row fold into
# one (the range of their ratios); None leaves it out of the README.
Ratio = collections.namedtuple("Ratio", "figure against ours theirs limit readme",
                               defaults=(None,))
Bytes = collections.namedtuple("Bytes", "figure rss heap limit readme", defaults=(None,))

E2E_1 = "End to end per message, 1 publisher thread, 10 subscribers: AsyncTopic"
E2E_10 = "End to end per message, 10 publisher threads, 10 subscribers: AsyncTopic"
PROCESSES = "Processes_AsyncTopic_Publish/" + NOOP10
PROCESSES_WORDS = ("The self-check's `AsyncTopic_Publish/10 NoOp Subscribers` in separate "
                   "processes, one run each")
TRICKLE = re.compile(r"^Trickle_AsyncTopic/(.+)$")


def cpu_per_message(run, name):
    """A trickle row's CPU per message in ns: its counter cpu_<unit>_per_msg
    (or the first counter named cpu..., taken as ns)."""
    b = run.runs.get(name)
    if b is None:
        return float("nan")
    for key, value in b.items():
        if key.startswith("cpu") and key != "cpu_time" and isinstance(value, (int, float)):
            unit = re.match(r"cpu_(ns|us|ms|s)_", key)
            return float(value) * TO_NS[unit.group(1) if unit else "ns"]
    return float("nan")


def trickle_words(case):
    """'10000' -> 'one topic at 10,000/s'; '20x1000' -> '20 topics at 1,000/s each'."""
    m = re.match(r"^(?:(\d+)x)?(\d+)$", case)
    if not m:
        return case
    rate = f"{int(m.group(2)):,}/s"
    return f"{m.group(1)} topics at {rate} each" if m.group(1) else f"one topic at {rate}"


def reference_processes(run):
    """The separate-process row of another version (bench/run --reference):
    (its version, its row's name), or (None, None)."""
    for name in sorted(run.runs):
        if (name.startswith("Processes_") and name.endswith("/" + NOOP10)
                and name != PROCESSES):
            return run.runs[name].get("version", name.split("_")[1]), name
    return None, None


def targets(run):
    """Every target: Ratio rows and Bytes rows, in the tables' order."""
    ratios, memory = [], []

    def ratio(figure, against, ours, theirs, limit, readme=None):
        ratios.append(Ratio(figure, against, ours, theirs, limit, readme))

    def nbytes(figure, bench, key, limit, readme=None):
        memory.append(Bytes(figure, run.counter(bench, "rss_bytes_per_" + key),
                            run.counter(bench, "heap_bytes_per_" + key), limit, readme))

    e2e_async = run.per_msg_ns(E2E.format("AsyncTopic", 10))
    e2e_sync = run.per_msg_ns(E2E.format("SyncTopic", 10))
    e2e_async_1 = run.per_msg_ns(E2E.format("AsyncTopic", 1))
    # One publisher: the delivery loop must not chase its producer.
    for alt, words in (("MutexDequeTopic", "mutex + deque"),
                       ("AsioChannelTopic", "asio `concurrent_channel`")):
        ratio(E2E_1, ALTERNATIVE[alt], e2e_async_1, run.per_msg_ns(E2E.format(alt, 1)), 1.0,
              (E2E_1, words))
    # Ten publishers: against the harness with no queue at all (see
    # floor_reach), the least any topic can show there.
    ratio(E2E_10, "the same harness with no queue at all (CallsOnlyFloor)", e2e_async,
          run.per_msg_ns(E2E.format(FLOOR, 10)), 1.1, (E2E_10, "the floor: no queue at all"))
    ratio("End to end, same: AsyncTopic", ALTERNATIVE["MutexDequeTopic"], e2e_async,
          run.per_msg_ns(E2E.format("MutexDequeTopic", 10)), 0.5,
          ("End to end, the same: AsyncTopic", "mutex + deque"))
    six = ("AsyncTopic Publish, each of six lists: 10, 100, 1,000 or 10,000 subscribers that "
           "do nothing, 10 or 20 slow ones", "mutex + vector swap")
    for row in ROWS:
        ratio(f"AsyncTopic Publish, {row_words(row)}", ALTERNATIVE["BatchSwapTopic"],
              run.ns("AsyncTopic" + P + row), run.ns("BatchSwapTopic" + P + row), 1.0, six)
    ratio(f"AsyncTopic Publish, {row_words(NOOP10)}", ALTERNATIVE["MutexDequeTopic"],
          run.ns("AsyncTopic" + P + NOOP10), run.ns("MutexDequeTopic" + P + NOOP10), 0.25,
          (f"AsyncTopic Publish, {row_words(NOOP10)}", "mutex + deque"))
    ratio(f"AsyncTopic Publish, {row_words(NOOP10K)}", ALTERNATIVE["MutexDequeTopic"],
          run.ns("AsyncTopic" + P + NOOP10K), run.ns("MutexDequeTopic" + P + NOOP10K), 2.0)
    for row in (SLOW10, SLOW20, NOOP10K):
        ratio(f"AsyncTopic Publish, {row_words(row)}",
              f"AsyncTopic Publish, {row_words(NOOP10)} (the cost must not grow with them)",
              run.ns("AsyncTopic" + P + row), run.ns("AsyncTopic" + P + NOOP10), 2.0)
    # One speed: the same row in separate processes (bench/extras.py), each
    # meeting its own placement of the delivery loop's worker.
    ratio(f"{PROCESSES_WORDS}: the slowest process", "the fastest process",
          run.counter(PROCESSES, "slowest_ns"), run.counter(PROCESSES, "fastest_ns"), 1.5,
          (f"{PROCESSES_WORDS}: the slowest", "the fastest"))
    version, ref = reference_processes(run)
    if ref:
        ratio(f"{PROCESSES_WORDS}: the median process",
              f"the median process of {version}'s self-check, alternating with them",
              run.ns(PROCESSES), run.ns(ref), 0.5,
              (f"{PROCESSES_WORDS}: the median", f"{version}'s median"))
    # CPU at a service's rates (bench/trickle_bench.cpp, where it is built).
    for name in sorted(n for n in run.runs if TRICKLE.match(n)):
        case = TRICKLE.match(name).group(1)
        ratio(f"CPU per message at a trickle, {trickle_words(case)}, 10 counting subscribers: "
              "AsyncTopic",
              ALTERNATIVE["MutexDequeTopic"], cpu_per_message(run, name),
              cpu_per_message(run, "Trickle_MutexDequeTopic/" + case), 1.0,
              ("CPU per message at a trickle (one topic at 10,000/s and at 1,000/s, twenty "
               "at 1,000/s each, 10 counting subscribers): AsyncTopic", "mutex + deque"))
    ratio("Compile time at -O2 of one translation unit that uses tavrin/async.hpp "
          "(bench/compile/async_topic.cpp)", "the same program over asio's concurrent_channel "
          "(bench/compile/asio_channel.cpp)", run.ns("CompileTime_AsyncTopic"),
          run.ns("CompileTime_AsioChannel"), 1.0,
          ("Compile time at -O2 of one translation unit that uses `tavrin/async.hpp`",
           "the same over asio's `concurrent_channel`"))
    ratio("End to end per message, 10 publishers, 10 subscribers: SyncTopic",
          ALTERNATIVE["CopyingTopic"], e2e_sync,
          run.per_msg_ns(E2E.format("CopyingTopic", 10)), 0.25,
          ("End to end per message, 10 publisher threads, 10 subscribers: SyncTopic",
           "copying topic"))
    ratio(f"SyncTopic Publish, {row_words(NOOP10)}", ALTERNATIVE["InPlaceFilterTopic"],
          run.ns("SyncTopic" + P + NOOP10), run.ns("InPlaceFilterTopic" + P + NOOP10), 1.1,
          (f"SyncTopic Publish, {row_words(NOOP10)}", "in-place filter"))
    for row in (NOOP10, NOOP10K):
        ratio(f"SyncTopic Publish, {row_words(row)}", ALTERNATIVE["CopyingTopic"],
              run.ns("SyncTopic" + P + row), run.ns("CopyingTopic" + P + row),
              0.5 if row == NOOP10 else 0.4)
    for row, n in ((SLOW10, 10), (SLOW20, 20)):
        ratio(f"SyncTopic Publish, {row_words(row)}",
              f"{n} direct calls of the slow subscriber (the topic's own cost on top)",
              run.ns("SyncTopic" + P + row), run.ns(f"Floor_SlowDirectCalls/{n}"), 1.05)
    ratio("AsyncTopic lifecycle: make, subscribe, publish, cancel, onClose",
          "std::thread create + join", run.ns("Lifecycle_AsyncTopic"),
          run.ns("Floor_ThreadCreateJoin"), 0.07,
          ("An AsyncTopic's whole life: made, one subscriber, one message, cancelled, onClose "
           "called", "starting and joining one `std::thread`"))
    for family, words in (("BenchmarkSyncDeliveryOld", "copying"),
                          ("BenchmarkSyncDeliveryNew", "in-place")):
        ratio(f"Self-check's {words} delivery pass ({family}), slowest row, per list entry",
              "one call through std::function", run.family_worst(family),
              run.ns("Floor_StdFunctionCall"), 2.0,
              ("Delivering one message along a list of 1,000 or 10,000 subscribers of which 1 "
               "in 4 to 1 in 32 leave, per list entry; the slowest list, copying the list and "
               "compacting it in place", "one call through `std::function`"))
    ratio("One 64 MiB message to 8 const-reference subscribers: AsyncTopic of the message",
          "an AsyncTopic of std::shared_ptr<const> to it", run.ns("BigMessage_AsyncTopic"),
          run.ns("BigMessage_SharedPtrTopic"), 1.1,
          ("One 64 MiB message to 8 subscribers that take `const T&`: AsyncTopic of the message",
           "AsyncTopic of `shared_ptr<const T>`"))
    # The lanes (bench/end_to_end_bench.cpp): a subscriber's own queue and
    # task against a direct call, and a stuck lane's cost to the others.
    ratio("End to end per message, 10 publishers, 10 subscribers each in a lane",
          "the same with direct calls on the delivery task",
          run.per_msg_ns("EndToEnd_AsyncTopicLanes/publishers:10"), e2e_async, 1.5,
          ("End to end per message, 10 publishers, 10 subscribers each in a lane (waiting for "
           "room)", "the same with direct calls on the delivery task"))
    ratio("Nine fast subscribers beside a stuck one, each in a lane, 10 publishers",
          "ten fast ones in lanes (the fast ones do not notice)",
          run.ns("EndToEnd_AsyncTopicStuckLane/publishers:10/stuck:1"),
          run.ns("EndToEnd_AsyncTopicStuckLane/publishers:10/stuck:0"), 1.1,
          ("Ten publishers, nine fast subscribers beside a stuck one, each in a lane, until the "
           "nine have everything", "ten fast ones in lanes"))
    # The awaitables (bench/await_bench.cpp): a coroutine that holds no
    # thread while it waits, against the thread it replaces.
    ratio("One Feed awaited by a coroutine resumed on the delivery task, per message",
          "the same Feed iterated by a thread of its own", run.per_msg_ns("Await_Feed_CoroutineInline"),
          run.per_msg_ns("Await_Feed_ThreadIterates"), 1.0)
    ratio("PublishAsync from one coroutine at a WithMaxPending(64) limit, per message",
          "PublishWait from one thread", run.per_msg_ns("Await_AtLimit_PublishAsync"),
          run.per_msg_ns("Await_AtLimit_PublishWait"), 1.5)
    # The Prometheus component attached (bench/prometheus_bench.cpp): the same
    # publish rows with the topic's metrics scraped every millisecond.
    for t in ("AsyncTopic", "SyncTopic"):
        for row in (NOOP10, NOOP10K):
            ratio(f"{t} Publish, {row_words(row)}, its metrics scraped every 1 ms",
                  f"the same, not scraped", run.ns(t + "_PublishScraped/" + row),
                  run.ns(t + P + row), 1.1)
    # The asio component (bench/asio_bench.cpp): a Feed awaited by a
    # coroutine on an io_context thread, against the same Feed iterated by a
    # thread of its own.
    ratio("One Feed awaited by a coroutine on one io_context thread (tavrin::asio::async_next), "
          "per message", "the same Feed iterated by a thread of its own",
          run.per_msg_ns("Asio_FeedCoroutine"), run.per_msg_ns("Asio_FeedThread"), 1.5)
    nbytes("Per pending Publish of an 8-byte message (AsyncTopic)",
           "Memory_PendingPublish_AsyncTopic", "publish", 16.0,
           "Memory per accepted Publish not yet delivered (8-byte message)")
    nbytes("Per idle topic, 100,000 topics on a context that never ends",
           "Memory_IdleTopic_AsyncTopic", "topic", 192.0,
           "Memory per idle topic, 100,000 topics on a context that never ends")
    nbytes("Per idle topic, 1,000,000 topics with no options on one cancellable context",
           "Memory_MillionIdleTopics_AsyncTopic", "topic", 256.0,
           "Memory per idle topic, 1,000,000 topics on one cancellable context")
    nbytes("Per coroutine suspended in a Feed's Next, its frame included (no thread)",
           "Memory_SuspendedNext", "waiter", 512.0)
    return ratios, memory


def have(*vals):
    return all(v == v for v in vals)


def render_targets(run):
    """The target tables of a run and the count of targets met, as lines."""
    out = []
    ratios, memory = targets(run)
    shown = met = 0

    ratio_rows = [r for r in ratios if have(r.ours, r.theirs) and r.theirs]
    if ratio_rows:
        out += ["", "Ratios: tavrin's time divided by the time of what it is compared with, "
                "per call or per message. Lower is better; below 1 tavrin is faster. "
                "A target of at most 0.5x asks for half the time or less.", "",
                "| figure | compared with | tavrin / comparison | ratio (lower is better) "
                "| target | met? |", "| --- | --- | --- | --- | --- | --- |"]
        for r in ratio_rows:
            x = r.ours / r.theirs
            ok = x <= r.limit
            shown += 1
            met += ok
            out.append(f"| {r.figure} | {r.against} | {fmt_ns(r.ours)} / {fmt_ns(r.theirs)} "
                       f"| {x:.3g}x | at most {r.limit:g}x | {'met' if ok else 'MISSED'} |")

    memory_rows = [m for m in memory if have(m.rss, m.heap)]
    if memory_rows:
        out += ["", "Memory: bytes per item, resident (RSS growth) and heap (allocator "
                "count); the larger is held to the target. Lower is better.", "",
                "| figure | resident | heap | target | met? |", "| --- | --- | --- | --- | --- |"]
        for m in memory_rows:
            ok = max(m.rss, m.heap) <= m.limit
            shown += 1
            met += ok
            out.append(f"| {m.figure} | {m.rss:.1f} B | {m.heap:.1f} B | at most {m.limit:g} B "
                       f"| {'met' if ok else 'MISSED'} |")

    total = len(ratios) + len(memory)
    out.append("")
    if shown == 0:
        out.append(f"None of the {total} targets has its benchmarks in this run.")
    elif shown == total:
        out.append(f"{met} of {total} targets met.")
    else:
        out.append(f"{met} of the {shown} targets this run measured are met "
                   f"({total - shown} others need benchmarks it left out).")
    return out


def print_table(path):
    doc, runs = load(path)
    run = Run(runs)
    print("\n".join(render_targets(run) + render_context(doc, run)))


def floor_reach(run):
    """How far the end-to-end floor lets a topic go at 10 publishers: the
    floor's own ratio to each alternative is about the least ratio any topic
    can show against it in that run."""
    floor = run.per_msg_ns(E2E.format(FLOOR, 10))
    ours = run.per_msg_ns(E2E.format("AsyncTopic", 10))
    if not have(floor) or not floor:
        return ""
    parts = [f"AsyncTopic {ours / floor:.3g}x the floor"] if have(ours) else []
    for t in ("LockFreeQueueTopic", "MutexDequeTopic"):
        theirs = run.per_msg_ns(E2E.format(t, 10))
        if have(theirs) and theirs:
            parts.append(f"the floor {floor / theirs:.3g}x {t}")
    return ("End to end at 10 publishers against the floor (the harness with no queue; "
            "a topic can beat it only by the one publisher's round it waits for before "
            "its first delivery): " + "; ".join(parts) + ".")


def fmt_s(v):
    return "n/a" if v != v else f"{v:.2f} s"


def render_context(doc, run):
    """The figures behind the targets, each section only where the run has
    data, as lines of Markdown."""
    out = []
    runs = run.runs
    floors = [(n.replace("Floor_", ""), run.ns(n)) for n in (
        "Floor_SharedMutexLockUnlockShared", "Floor_New64Delete", "Floor_StdFunctionCall",
        "Floor_ThreadCreateJoin", "Floor_SlowDirectCalls/10", "Floor_SlowDirectCalls/20")]
    floors = [(n, v) for n, v in floors if have(v)]
    if floors:
        out += ["", "Floors (median): " + ", ".join(f"{n} {fmt_ns(v)}" for n, v in floors) + "."]

    topics = ASYNC_TOPICS + SYNC_TOPICS
    publish = {t: [run.ns(t + P + row) for row in ROWS] for t in topics}
    pcols = [i for i in range(len(ROWS)) if any(have(publish[t][i]) for t in publish)]
    prows = [t for t in publish if any(have(publish[t][i]) for i in pcols)]
    if prows:
        out += ["", "Publish, median per call (lower is better):", "",
                "| topic | " + " | ".join(ROWS[i] for i in pcols) + " |",
                "| --- |" + " --- |" * len(pcols)]
        for t in prows:
            out.append(f"| {t} | " + " | ".join(fmt_ns(publish[t][i]) for i in pcols) + " |")

    e2e = {t: [run.per_msg_ns(E2E.format(t, n)) for n in PUBLISHERS] for t in topics + [FLOOR]}
    cols = [i for i in range(len(PUBLISHERS)) if any(have(e2e[t][i]) for t in e2e)]
    rows = [t for t in e2e if any(have(e2e[t][i]) for i in cols)]
    if rows:
        out += ["", "End to end, per message, by publisher count (lower is better):", "",
                "| topic | " + " | ".join(f"{PUBLISHERS[i]} publishers" for i in cols) + " |",
                "| --- |" + " --- |" * len(cols)]
        for t in rows:
            out.append(f"| {t} | " + " | ".join(fmt_ns(e2e[t][i]) for i in cols) + " |")
        reach = floor_reach(run)
        if reach:
            out += ["", reach]

    procs = [(None, PROCESSES)]
    version, ref = reference_processes(run)
    if ref:
        procs.append((version, ref))
    plines = []
    for v, name in procs:
        if name in runs:
            plines.append(
                f"| {'this commit' if v is None else v} | {run.counter(name, 'runs'):.0f} "
                f"| {fmt_ns(run.counter(name, 'fastest_ns'))} | {fmt_ns(run.ns(name))} "
                f"| {fmt_ns(run.counter(name, 'p90_ns'))} | {fmt_ns(run.counter(name, 'slowest_ns'))} "
                f"| {run.counter(name, 'slowest_over_fastest'):.3g}x |")
    if plines:
        out += ["", f"{PROCESSES_WORDS} (bench/extras.py), per Publish:", "",
                "| self-check | processes | fastest | median | p90 | slowest | slowest / fastest |",
                "| --- | --- | --- | --- | --- | --- | --- |"] + plines

    compiles = [(src, name) for src, name in (("bench/compile/async_topic.cpp", "CompileTime_AsyncTopic"),
                                              ("bench/compile/asio_channel.cpp", "CompileTime_AsioChannel"))
                if name in runs]
    if compiles:
        out += ["", "Compile time at -O2, one translation unit (bench/extras.py):", "",
                "| translation unit | compiles | fastest | median | slowest |",
                "| --- | --- | --- | --- | --- |"]
        for src, name in compiles:
            out.append(f"| {src} | {run.counter(name, 'runs'):.0f} "
                       f"| {fmt_s(run.counter(name, 'fastest_s'))} | {fmt_s(run.ns(name) / 1e9)} "
                       f"| {fmt_s(run.counter(name, 'slowest_s'))} |")

    trickle = sorted(n for n in runs if n.startswith("Trickle_"))
    if trickle:
        out += ["", "At a trickle, CPU per message (bench/trickle_bench.cpp):", "",
                "| row | CPU per message |", "| --- | --- |"]
        for name in trickle:
            out.append(f"| {name} | {fmt_ns(cpu_per_message(run, name))} |")

    lines = []
    for t in ("MutexDequeTopic", "LockFreeQueueTopic", "BatchSwapTopic"):
        v = run.counter("Memory_PendingPublish_" + t, "heap_bytes_per_publish")
        if have(v):
            lines.append(f"Pending publish on {t}: {v:.1f} B heap.")
    idle = "Memory_IdleTopic_AsyncTopic"
    if idle in runs:
        lines.append(f"Threads with 100,000 idle AsyncTopics: "
                     f"{run.counter(idle, 'threads_with_topics'):.0f} "
                     f"(before creating them: {run.counter(idle, 'threads_before'):.0f}).")
    million = "Memory_MillionIdleTopics_AsyncTopic"
    if million in runs:
        lines.append(f"One cancel closing 1,000,000 idle AsyncTopics: "
                     f"{run.counter(million, 'close_all_seconds'):.3g} s until the last onClose.")
    if lines:
        out += [""] + [f"- {line}" for line in lines]

    patterns = ["all leave", "all stay", "1 in 4 leave", "1 in 8 leave", "1 in 16 leave",
                "1 in 32 leave"]

    def case_order(name):
        count, _, pattern = name.split("/", 1)[1].partition(" Subscribers ")
        return (int(count), patterns.index(pattern) if pattern in patterns else len(patterns))

    cases = []
    for name in sorted((n for n in runs if n.startswith("DeliveryOld_FullList/")),
                       key=case_order):
        case = name.split("/", 1)[1]
        old, new = run.ns(name), run.ns("DeliveryNew_FullList/" + case)
        if have(old, new) and old:
            cases.append(f"| {case} | {fmt_ns(old)} | {fmt_ns(new)} | {new / old:.2f} |")
    if cases:
        out += ["", "Delivery passes on full lists (lower is better):", "",
                "| list | Old | New | New / Old |", "| --- | --- | --- | --- |"] + cases

    ctx = doc.get("context", {})
    usable = ctx.get("usable_cpus", "?")
    commit = f", commit {ctx['commit']}" if ctx.get("commit") else ""
    out += ["", f"Run: {ctx.get('date', '?')}{commit}, {ctx.get('num_cpus', '?')} CPUs in the "
            f"machine, {usable} usable by the run, load average {ctx.get('load_avg', '?')}."]
    return out


# The committed runs and the tables they write into the docs.
COMMITTED = os.path.join("docs", "bench")
DOC_BLOCKS = (("README.md", "readme"), (os.path.join("docs", "performance.md"), "performance"))
BEGIN = re.compile(r"<!-- bench:(\w+) begin[^>]*-->\n")
END = "<!-- bench:{} end -->"


def committed_runs(root):
    """The committed runs, (doc, Run), the run with the most CPUs first."""
    out = []
    for path in glob.glob(os.path.join(root, COMMITTED, "*.json")):
        doc, runs = load(path)
        out.append((doc, Run(runs)))

    def cpus(item):
        try:
            return -int(item[0].get("context", {}).get("usable_cpus", 0))
        except ValueError:
            return 0
    return sorted(out, key=cpus)


def run_label(ctx):
    n, total, cpu_list = ctx.get("usable_cpus", "?"), ctx.get("num_cpus"), ctx.get("cpu_list")
    if total is not None and str(n) == str(total):
        return f"all {n} CPUs"
    return f"{n} CPUs (`taskset -c {cpu_list}`)" if cpu_list else f"{n} CPUs"


def repetitions(doc):
    """How many repetitions of each Google Benchmark row the run made (the
    rows of bench/extras.py give their own counts)."""
    reps = [b.get("repetitions", 1) for b in doc.get("benchmarks", [])
            if not b.get("run_name", "").startswith(("Processes_", "CompileTime_"))]
    return max(reps, default=0)


def run_origin(doc):
    ctx = doc.get("context", {})
    commit = ctx.get("commit", "at an unrecorded commit")
    changed = ctx.get("changed_files", "0")
    where = f"commit {commit}" if "commit" in ctx else commit
    if str(changed) not in ("", "0"):
        where += f" with {changed} changed files in the work tree"
    load_avg = ctx.get("load_avg")
    loads = f", load average {', '.join(f'{v:.2g}' for v in load_avg)}" if load_avg else ""
    n = repetitions(doc)
    reps = f", {n} repetition{'s' if n != 1 else ''} of each row" if n else ""
    return f"{where}, run of {ctx.get('date', '?')}{reps}{loads}"


def readme_rows(run):
    """The README's rows of one run: {(what, compared with): (limit, unit,
    [(value, met)])}, in the targets' order."""
    rows = {}
    ratios, memory = targets(run)
    for r in ratios:
        if r.readme is None:
            continue
        cells = rows.setdefault(r.readme, (r.limit, "x", []))[2]
        if have(r.ours, r.theirs) and r.theirs:
            x = r.ours / r.theirs
            cells.append((x, x <= r.limit))
    for m in memory:
        if m.readme is None:
            continue
        cells = rows.setdefault((m.readme, "(bytes)"), (m.limit, " B", []))[2]
        if have(m.rss, m.heap):
            v = max(m.rss, m.heap)
            cells.append((v, v <= m.limit))
    return rows


def readme_cell(unit, cells):
    if not cells:
        return "n/a"

    def fmt(v):
        return f"{v:.0f} B" if unit == " B" else f"{v:.3g}x"
    values = [v for v, _ in cells]
    missed = sum(not ok for _, ok in cells)
    text = fmt(values[0]) if len(cells) == 1 else f"{fmt(min(values))} to {fmt(max(values))}"
    if missed:
        text += ": **missed**" if len(cells) == 1 else f": **missed** for {missed} of {len(cells)}"
    return text


def render_readme(runs):
    if not runs:
        return ["No committed run yet: `bench/run --update-docs` writes this table."]
    out = ["The committed runs (`docs/bench/`, written with this table by "
           "`bench/run --update-docs`); every ratio is taken within one run, on medians:", ""]
    for doc, _ in runs:
        ctx = doc.get("context", {})
        out.append(f"- {run_label(ctx)}: {run_origin(doc)}.")
    per_run = [readme_rows(run) for _, run in runs]
    keys = []
    for rows in per_run:
        keys += [k for k in rows if k not in keys]
    out += ["", "| what is measured | compared with | target (lower is better) | "
            + " | ".join(run_label(doc.get("context", {})) for doc, _ in runs) + " |",
            "| --- | --- | --- |" + " --- |" * len(runs)]
    for key in keys:
        limit, unit = next(rows[key][:2] for rows in per_run if key in rows)
        cells = [readme_cell(unit, rows[key][2]) if key in rows else "n/a" for rows in per_run]
        out.append(f"| {key[0]} | {key[1]} | at most {limit:g}{unit} | " + " | ".join(cells) + " |")
    counts = []
    for doc, run in runs:
        ratios, memory = targets(run)
        shown = [r.ours / r.theirs <= r.limit for r in ratios if have(r.ours, r.theirs) and r.theirs]
        shown += [max(m.rss, m.heap) <= m.limit for m in memory if have(m.rss, m.heap)]
        counts.append(f"{sum(shown)} of the {len(shown)} it measured on "
                      f"{run_label(doc.get('context', {}))}")
    out += ["", "`bench/run` checks every target of `bench/table.py` (this table folds some "
            "together and leaves out those of the awaitables and of the optional components); "
            "met: " + "; ".join(counts) + ". docs/performance.md has each run's full tables."]
    return out


def render_performance(runs):
    if not runs:
        return ["No committed run yet: `bench/run --update-docs` writes these tables."]
    out = ["Written by `bench/run --update-docs` from the committed runs (`docs/bench/`), "
           "one section per CPU set; each figure is that run's median."]
    for doc, run in runs:
        ctx = doc.get("context", {})
        label, origin = run_label(ctx), run_origin(doc)
        out += ["", f"### {label[:1].upper()}{label[1:]}", "",
                f"{origin[:1].upper()}{origin[1:]}."]
        out += render_targets(run) + render_context(doc, run)
        if any(n.startswith("EndToEnd_") for n in run.runs):
            out += ["", f"![End to end per message by publisher count, {run_label(ctx)}]"
                    f"(end_to_end_publishers_{ctx.get('usable_cpus', '?')}cpu.png)"]
    return out


RENDER = {"readme": render_readme, "performance": render_performance}


def rewrite(text, key, body):
    """`text` with the block `key` replaced by `body`, or None if the block's
    markers are missing."""
    m = None
    for found in BEGIN.finditer(text):
        if found.group(1) == key:
            m = found
    end = END.format(key)
    if m is None or text.find(end, m.end()) < 0:
        return None
    stop = text.find(end, m.end())
    return text[:m.end()] + "\n".join(body) + "\n" + text[stop:]


def docs(root, write):
    runs = committed_runs(root)
    failed = 0
    for rel, key in DOC_BLOCKS:
        path = os.path.join(root, rel)
        with open(path) as f:
            text = f.read()
        new = rewrite(text, key, RENDER[key](runs))
        if new is None:
            print(f"bench/table.py: {rel} has no '<!-- bench:{key} begin -->' ... "
                  f"'{END.format(key)}' block", file=sys.stderr)
            failed = 1
            continue
        if new == text:
            continue
        if write:
            with open(path, "w") as f:
                f.write(new)
            print(f"bench/table.py: rewrote the {key} block of {rel}", file=sys.stderr)
            continue
        failed = 1
        print(f"bench/table.py: {rel}'s {key} block is not what the committed runs give "
              "(bench/run --update-docs rewrites it; bench/table.py docs --write re-renders "
              "it from docs/bench/):", file=sys.stderr)
        sys.stderr.writelines(difflib.unified_diff(text.splitlines(True), new.splitlines(True),
                                                   rel + " (as committed)",
                                                   rel + " (from docs/bench/)"))
    return failed


def nice_ticks(lo, hi):
    """1-2-5 steps from the last one at or below `lo` to the first one at or
    above `hi`, for a log axis people can read."""
    steps = [m * 10.0 ** e for e in range(math.floor(math.log10(lo)) - 1,
                                          math.ceil(math.log10(hi)) + 2) for m in (1, 2, 5)]
    first = max(i for i, v in enumerate(steps) if v <= lo)
    last = min(i for i, v in enumerate(steps) if v >= hi)
    return steps[first:last + 1]


def plot(path, out):
    doc, _ = load(path)
    name = re.compile(r"^EndToEnd_(\w+)/publishers:(\d+)(/real_time)?$")
    medians, singles = {}, {}
    for b in doc.get("benchmarks", []):
        m = name.match(b.get("run_name", b["name"]))
        if not m or b.get("error_occurred") or not b.get("items_per_second"):
            continue
        key = (m.group(1), int(m.group(2)))
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                medians[key] = 1e9 / b["items_per_second"]
        else:
            singles.setdefault(key, 1e9 / b["items_per_second"])
    series = {}
    for (topic, n), v in {**singles, **medians}.items():
        series.setdefault(topic, {})[n] = v
    if not series:
        print(f"bench/table.py: {path} has no end-to-end rows: no plot drawn", file=sys.stderr)
        return 2

    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import FixedLocator, FuncFormatter, NullFormatter, NullLocator

    ctx = doc.get("context", {})
    cpus = (f"{ctx['usable_cpus']} usable CPUs" if "usable_cpus" in ctx else
            f"{ctx.get('num_cpus', '?')} CPUs in the machine")
    fig, ax = plt.subplots(figsize=(9, 5))
    order = [t for t in ["AsyncTopic", "AsyncTopicLanes", "SyncTopic"] + ASYNC_TOPICS[1:] +
             SYNC_TOPICS[1:] + [FLOOR]
             if t in series] + sorted(t for t in series if t not in LEGEND)
    for topic in order:
        pts = sorted(series[topic].items())
        ours = topic in ("AsyncTopic", "SyncTopic", "AsyncTopicLanes")
        style = "-" if ours else ":" if topic == FLOOR else "--"
        ax.plot([p for p, _ in pts], [v for _, v in pts], style,
                marker="o", linewidth=2.2 if ours else 1.4, label=LEGEND.get(topic, topic))
    counts = sorted({n for s in series.values() for n in s})
    values = [v for s in series.values() for v in s.values()]
    ax.set_xscale("log", base=2)
    ax.xaxis.set_major_locator(FixedLocator(counts))
    ax.xaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:g}"))
    ax.xaxis.set_minor_locator(NullLocator())
    ax.set_yscale("log")
    yticks = nice_ticks(min(values), max(values))
    ax.yaxis.set_major_locator(FixedLocator(yticks))
    ax.set_ylim(yticks[0] / 1.15, yticks[-1] * 1.15)
    ax.yaxis.set_major_formatter(FuncFormatter(lambda v, _: fmt_ns(v).replace("us", "\u00b5s")))
    ax.yaxis.set_minor_formatter(NullFormatter())
    ax.tick_params(labelsize=10)
    ax.set_xlabel("publisher threads (one topic, 10 subscribers that count)", fontsize=11)
    ax.set_ylabel("time per message, first Publish to last delivery\n"
                  "(median, log scale; lower is better)", fontsize=11)
    ax.set_title(f"End to end by publisher count, {cpus}, "
                 f"{ctx.get('date', '?')[:10]}", fontsize=12)
    ax.grid(True, which="major", alpha=0.35)
    ax.legend(title="topic (solid: tavrin; dashed: alternatives; dotted: floor)", fontsize=9,
              title_fontsize=9, loc="upper left", bbox_to_anchor=(1.01, 1.0))
    fig.tight_layout()
    fig.savefig(out, dpi=110)
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = ap.add_subparsers(dest="cmd", required=True)
    t = sub.add_parser("table", help="print the tables of a run")
    t.add_argument("json")
    p = sub.add_parser("plot", help="draw end to end per message against the publisher count")
    p.add_argument("json")
    p.add_argument("png")
    d = sub.add_parser("docs", help="check or rewrite the docs' tables from the committed runs")
    mode = d.add_mutually_exclusive_group(required=True)
    mode.add_argument("--check", action="store_true")
    mode.add_argument("--write", action="store_true")
    d.add_argument("root", nargs="?", default=os.path.dirname(os.path.dirname(
        os.path.abspath(__file__))))
    args = ap.parse_args()
    if args.cmd == "docs":
        return docs(args.root, args.write)
    if not os.path.exists(args.json):
        print(f"bench/table.py: no such file: {args.json}", file=sys.stderr)
        return 1
    if args.cmd == "table":
        print_table(args.json)
        return 0
    return plot(args.json, args.png)


if __name__ == "__main__":
    sys.exit(main())
