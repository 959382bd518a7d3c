#!/usr/bin/env python3
"""The tables and the plot of one perf-suite run (bench/run keeps its JSON).

  bench/table.py table FILE.json          prints the tables, Markdown
  bench/table.py plot FILE.json OUT.png   draws end to end per message
                                          against the publisher count

Every figure is taken from the one run in FILE.json: the median of a
benchmark's repetitions, or its single run. A run that left benchmarks out
(a filter) gets only the rows and lines it has data for. bench/run records
the CPUs the run could use as the context field usable_cpus. The plot needs
matplotlib (Debian: python3-matplotlib); the table needs nothing else.
"""

import argparse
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
}
ASYNC_TOPICS = ["AsyncTopic", "MutexDequeTopic", "LockFreeQueueTopic", "BatchSwapTopic"]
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


def targets(run):
    """Every target: (figure, compared with, ours, theirs, limit) for ratios,
    (figure, None, resident, heap, limit) for bytes. Ratios are ours divided
    by the comparison, both times per call or per message."""
    ratios, memory = [], []

    def ratio(figure, against, ours, theirs, limit):
        ratios.append((figure, against, ours, theirs, limit))

    def nbytes(figure, bench, key, limit):
        memory.append((figure, run.counter(bench, "rss_bytes_per_" + key),
                       run.counter(bench, "heap_bytes_per_" + key), limit))

    e2e_async = run.per_msg_ns(E2E.format("AsyncTopic", 10))
    e2e_sync = run.per_msg_ns(E2E.format("SyncTopic", 10))
    ratio("End to end per message, 10 publishers, 10 subscribers: AsyncTopic",
          ALTERNATIVE["LockFreeQueueTopic"], e2e_async,
          run.per_msg_ns(E2E.format("LockFreeQueueTopic", 10)), 0.5)
    ratio("End to end, same: AsyncTopic", ALTERNATIVE["MutexDequeTopic"], e2e_async,
          run.per_msg_ns(E2E.format("MutexDequeTopic", 10)), 0.5)
    for row in ROWS:
        ratio(f"AsyncTopic Publish, {row_words(row)}", ALTERNATIVE["BatchSwapTopic"],
              run.ns("AsyncTopic" + P + row), run.ns("BatchSwapTopic" + P + row), 1.0)
    ratio(f"AsyncTopic Publish, {row_words(NOOP10)}", ALTERNATIVE["MutexDequeTopic"],
          run.ns("AsyncTopic" + P + NOOP10), run.ns("MutexDequeTopic" + P + NOOP10), 0.25)
    ratio(f"AsyncTopic Publish, {row_words(NOOP10K)}", ALTERNATIVE["MutexDequeTopic"],
          run.ns("AsyncTopic" + P + NOOP10K), run.ns("MutexDequeTopic" + P + NOOP10K), 2.0)
    for row in (SLOW10, SLOW20, NOOP10K):
        ratio(f"AsyncTopic Publish, {row_words(row)}",
              f"AsyncTopic Publish, {row_words(NOOP10)} (the cost must not grow with them)",
              run.ns("AsyncTopic" + P + row), run.ns("AsyncTopic" + P + NOOP10), 2.0)
    ratio("End to end per message, 10 publishers, 10 subscribers: SyncTopic",
          ALTERNATIVE["CopyingTopic"], e2e_sync,
          run.per_msg_ns(E2E.format("CopyingTopic", 10)), 0.25)
    ratio(f"SyncTopic Publish, {row_words(NOOP10)}", ALTERNATIVE["InPlaceFilterTopic"],
          run.ns("SyncTopic" + P + NOOP10), run.ns("InPlaceFilterTopic" + P + NOOP10), 1.1)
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
          run.ns("Floor_ThreadCreateJoin"), 0.07)
    for family, words in (("BenchmarkSyncDeliveryOld", "copying"),
                          ("BenchmarkSyncDeliveryNew", "in-place")):
        ratio(f"Self-check's {words} delivery pass ({family}), slowest row, per list entry",
              "one call through std::function", run.family_worst(family),
              run.ns("Floor_StdFunctionCall"), 2.0)
    ratio("One 64 MiB message to 8 const-reference subscribers: AsyncTopic of the message",
          "an AsyncTopic of std::shared_ptr<const> to it", run.ns("BigMessage_AsyncTopic"),
          run.ns("BigMessage_SharedPtrTopic"), 1.1)
    # The lanes (bench/end_to_end_bench.cpp): a subscriber's own queue and
    # task against a direct call, and a stuck lane's cost to the others.
    ratio("End to end per message, 10 publishers, 10 subscribers each in a lane",
          "the same with direct calls on the delivery task",
          run.per_msg_ns("EndToEnd_AsyncTopicLanes/publishers:10"), e2e_async, 1.5)
    ratio("Nine fast subscribers beside a stuck one, each in a lane, 10 publishers",
          "ten fast ones in lanes (the fast ones do not notice)",
          run.ns("EndToEnd_AsyncTopicStuckLane/publishers:10/stuck:1"),
          run.ns("EndToEnd_AsyncTopicStuckLane/publishers:10/stuck:0"), 1.1)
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
           "Memory_PendingPublish_AsyncTopic", "publish", 16.0)
    nbytes("Per idle topic, 100,000 topics on a context that never ends",
           "Memory_IdleTopic_AsyncTopic", "topic", 256.0)
    nbytes("Per idle topic, 1,000,000 topics on one cancellable context",
           "Memory_MillionIdleTopics_AsyncTopic", "topic", 256.0)
    nbytes("Per coroutine suspended in a Feed's Next, its frame included (no thread)",
           "Memory_SuspendedNext", "waiter", 512.0)
    return ratios, memory


def have(*vals):
    return all(v == v for v in vals)


def print_table(path):
    doc, runs = load(path)
    run = Run(runs)
    ratios, memory = targets(run)
    shown = met = 0

    ratio_rows = [r for r in ratios if have(r[2], r[3]) and r[3]]
    if ratio_rows:
        print()
        print("Ratios: tavrin's time divided by the time of what it is compared with, "
              "per call or per message. Lower is better; below 1 tavrin is faster. "
              "A target of at most 0.5x asks for half the time or less.")
        print()
        print("| figure | compared with | tavrin / comparison | ratio (lower is better) "
              "| target | met? |")
        print("| --- | --- | --- | --- | --- | --- |")
        for figure, against, ours, theirs, limit in ratio_rows:
            r = ours / theirs
            ok = r <= limit
            shown += 1
            met += ok
            print(f"| {figure} | {against} | {fmt_ns(ours)} / {fmt_ns(theirs)} | {r:.3g}x "
                  f"| at most {limit:g}x | {'met' if ok else 'MISSED'} |")

    memory_rows = [m for m in memory if have(m[1], m[2])]
    if memory_rows:
        print()
        print("Memory: bytes per item, resident (RSS growth) and heap (allocator "
              "count); the larger is held to the target. Lower is better.")
        print()
        print("| figure | resident | heap | target | met? |")
        print("| --- | --- | --- | --- | --- |")
        for figure, rss, heap, limit in memory_rows:
            ok = max(rss, heap) <= limit
            shown += 1
            met += ok
            print(f"| {figure} | {rss:.1f} B | {heap:.1f} B | at most {limit:g} B "
                  f"| {'met' if ok else 'MISSED'} |")

    total = len(ratios) + len(memory)
    print()
    if shown == 0:
        print(f"None of the {total} targets has its benchmarks in this run.")
    elif shown == total:
        print(f"{met} of {total} targets met.")
    else:
        print(f"{met} of the {shown} targets this run measured are met "
              f"({total - shown} others need benchmarks it left out).")
    print_context(doc, run)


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


def print_context(doc, run):
    """The figures behind the table, each section only where the run has data."""
    runs = run.runs
    floors = [(n.replace("Floor_", ""), run.ns(n)) for n in (
        "Floor_SharedMutexLockUnlockShared", "Floor_New64Delete", "Floor_StdFunctionCall",
        "Floor_ThreadCreateJoin", "Floor_SlowDirectCalls/10", "Floor_SlowDirectCalls/20")]
    floors = [(n, v) for n, v in floors if have(v)]
    if floors:
        print()
        print("Floors (median): " + ", ".join(f"{n} {fmt_ns(v)}" for n, v in floors))

    topics = ASYNC_TOPICS + SYNC_TOPICS
    publish = [(row, [(t, run.ns(t + P + row)) for t in topics]) for row in ROWS]
    publish = [(row, [(t, v) for t, v in cells if have(v)]) for row, cells in publish]
    publish = [(row, cells) for row, cells in publish if cells]
    if publish:
        print("Publish (median per call):")
        for row, cells in publish:
            print(f"  {row:22} " + "  ".join(f"{t} {fmt_ns(v)}" for t, v in cells))

    e2e = {t: [run.per_msg_ns(E2E.format(t, n)) for n in PUBLISHERS] for t in topics + [FLOOR]}
    cols = [i for i in range(len(PUBLISHERS)) if any(have(e2e[t][i]) for t in e2e)]
    rows = [t for t in e2e if any(have(e2e[t][i]) for i in cols)]
    if rows:
        print()
        print("End to end, per message, by publisher count (lower is better):")
        print("| topic | " + " | ".join(f"{PUBLISHERS[i]} publishers" for i in cols) + " |")
        print("| --- |" + " --- |" * len(cols))
        for t in rows:
            print(f"| {t} | " + " | ".join(fmt_ns(e2e[t][i]) for i in cols) + " |")
        reach = floor_reach(run)
        if reach:
            print(reach)

    lines = []
    for t in ("MutexDequeTopic", "LockFreeQueueTopic", "BatchSwapTopic"):
        v = run.counter("Memory_PendingPublish_" + t, "heap_bytes_per_publish")
        if have(v):
            lines.append(f"Pending publish on {t}: {v:.1f} B heap")
    idle = "Memory_IdleTopic_AsyncTopic"
    if idle in runs:
        lines.append(f"Threads with 100,000 idle AsyncTopics: "
                     f"{run.counter(idle, 'threads_with_topics'):.0f} "
                     f"(before creating them: {run.counter(idle, 'threads_before'):.0f})")
    million = "Memory_MillionIdleTopics_AsyncTopic"
    if million in runs:
        lines.append(f"One cancel closing 1,000,000 idle AsyncTopics: "
                     f"{run.counter(million, 'close_all_seconds'):.3g} s until the last onClose")
    if lines:
        print()
        print("\n".join(lines))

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
            cases.append(f"  {case:40} Old {fmt_ns(old):>9}  New {fmt_ns(new):>9}  "
                         f"New/Old {new / old:.2f}")
    if cases:
        print("Delivery passes on full lists (New / Old time, lower is better):")
        print("\n".join(cases))

    ctx = doc.get("context", {})
    usable = ctx.get("usable_cpus", "?")
    print(f"Run: {ctx.get('date', '?')}, {ctx.get('num_cpus', '?')} CPUs in the machine, "
          f"{usable} usable by the run, load average {ctx.get('load_avg', '?')}")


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
    args = ap.parse_args()
    if not os.path.exists(args.json):
        print(f"bench/table.py: no such file: {args.json}", file=sys.stderr)
        return 1
    if args.cmd == "table":
        print_table(args.json)
        return 0
    return plot(args.json, args.png)


if __name__ == "__main__":
    sys.exit(main())
