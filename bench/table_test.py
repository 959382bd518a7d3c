#!/usr/bin/env python3
"""Tests of bench/table.py on small runs written here: which figure a row
takes (the median), when a target counts as met, that a filtered run gets
only its own rows, the rows of bench/extras.py and of the trickle
benchmarks, that the plot is drawn only from end-to-end rows, and that the
docs' tables are those of the committed runs and nothing else."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import extras  # noqa: E402
import table  # noqa: E402


def target_count():
    """How many targets the table knows: counted from table.py itself, so a
    new target needs no change here."""
    ratios, memory = table.targets(table.Run({}))
    return len(ratios) + len(memory)

# The interpreter bench/run uses: the system's, which has matplotlib.
PY = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable


def bench(name, ns, run_type="iteration", aggregate=None, **extra):
    b = {"name": name, "run_name": name, "run_type": run_type, "real_time": ns,
         "time_unit": "ns"}
    if aggregate:
        b["name"] = f"{name}_{aggregate}"
        b["aggregate_name"] = aggregate
    b.update(extra)
    return b


def median(name, ns, **extra):
    return bench(name, ns, "aggregate", "median", **extra)


class TableTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.dir.cleanup()

    def write(self, benchmarks, context=None):
        path = os.path.join(self.dir.name, "run.json")
        with open(path, "w") as f:
            json.dump({"context": context or {"usable_cpus": "2"}, "benchmarks": benchmarks}, f)
        return path

    def run_table(self, *args):
        r = subprocess.run([PY, os.path.join(HERE, "table.py"), *args], capture_output=True,
                           text=True, check=False)
        return r.returncode, r.stdout, r.stderr

    def rows(self, out):
        """The data rows of the target tables (those that say met or not)."""
        return [line for line in out.splitlines() if line.endswith(("| met |", "| MISSED |"))]

    def test_filtered_run_prints_only_its_own_rows(self):
        path = self.write([
            median("SyncTopic_Publish/10 NoOp Subscribers", 20.0),
            median("InPlaceFilterTopic_Publish/10 NoOp Subscribers", 25.0),
        ])
        rc, out, _ = self.run_table("table", path)
        self.assertEqual(rc, 0)
        rows = self.rows(out)
        self.assertEqual(len(rows), 1, out)
        self.assertIn("SyncTopic Publish, 10 subscribers that do nothing", rows[0])
        self.assertIn("| 0.8x | at most 1.1x | met |", rows[0])
        self.assertNotIn("n/a", out)
        self.assertNotIn("Memory:", out)
        self.assertIn("1 of the 1 targets this run measured are met "
                      f"({target_count() - 1} others", out)

    def test_median_is_the_figure_not_the_mean_or_a_repetition(self):
        name = "SyncTopic_Publish/10 NoOp Subscribers"
        path = self.write([
            bench(name, 90.0), bench(name, 95.0),
            bench(name, 60.0, "aggregate", "mean"),
            median(name, 22.0),
            median("InPlaceFilterTopic_Publish/10 NoOp Subscribers", 20.0),
        ])
        _, out, _ = self.run_table("table", path)
        self.assertIn("22 ns / 20 ns | 1.1x | at most 1.1x | met |", out)

    def test_a_ratio_above_its_target_is_missed(self):
        path = self.write([
            median("SyncTopic_Publish/10 NoOp Subscribers", 23.0),
            median("InPlaceFilterTopic_Publish/10 NoOp Subscribers", 20.0),
        ])
        _, out, _ = self.run_table("table", path)
        self.assertIn("| 1.15x | at most 1.1x | MISSED |", out)
        self.assertIn("0 of the 1 targets", out)

    def test_memory_holds_the_larger_of_resident_and_heap_to_the_target(self):
        rows = {"Memory_PendingPublish_AsyncTopic": (10.0, 20.0)}  # heap over 16 B
        path = self.write([
            median(n, 1.0, rss_bytes_per_publish=r, heap_bytes_per_publish=h)
            for n, (r, h) in rows.items()
        ])
        _, out, _ = self.run_table("table", path)
        self.assertIn("| 10.0 B | 20.0 B | at most 16 B | MISSED |", out)

    def test_a_run_without_any_target_says_so(self):
        _, out, _ = self.run_table("table", self.write([median("Floor_New64Delete", 9.0)]))
        self.assertEqual(self.rows(out), [])
        self.assertIn(f"None of the {target_count()} targets has its benchmarks in this run.", out)
        self.assertIn("New64Delete 9 ns", out)

    def test_end_to_end_floor_bounds_the_ratios_a_topic_can_show(self):
        def e2e(topic, ns):
            return median(f"EndToEnd_{topic}/publishers:10/real_time", ns * 1e4,
                          items_per_second=1e9 / ns)
        _, out, _ = self.run_table("table", self.write([
            e2e("AsyncTopic", 25.0), e2e("LockFreeQueueTopic", 50.0), e2e("CallsOnlyFloor", 20.0)]))
        self.assertIn("| CallsOnlyFloor | 20 ns |", out)
        self.assertIn("AsyncTopic 1.25x the floor; the floor 0.4x LockFreeQueueTopic.", out)
        _, out, _ = self.run_table("table", self.write([
            e2e("AsyncTopic", 25.0), e2e("LockFreeQueueTopic", 50.0)]))
        self.assertNotIn("the floor", out)

    def test_no_plot_without_end_to_end_rows(self):
        png = os.path.join(self.dir.name, "out.png")
        rc, _, err = self.run_table("plot", self.write([median("Floor_New64Delete", 9.0)]), png)
        self.assertEqual(rc, 2)
        self.assertIn("no end-to-end rows", err)
        self.assertFalse(os.path.exists(png))

    def test_plot_of_end_to_end_rows(self):
        if subprocess.run([PY, "-c", "import matplotlib"], capture_output=True).returncode:
            self.skipTest("matplotlib missing")
        runs = [median(f"EndToEnd_{t}/publishers:{n}/real_time", 1.0, items_per_second=1e9 / v)
                for t, base in (("AsyncTopic", 30.0), ("LockFreeQueueTopic", 50.0))
                for n, v in ((1, base), (10, base * 1.5))]
        png = os.path.join(self.dir.name, "out.png")
        rc, _, err = self.run_table("plot", self.write(runs), png)
        self.assertEqual(rc, 0, err)
        self.assertGreater(os.path.getsize(png), 1000)

    def test_log_axis_ticks_are_1_2_5_steps_covering_the_data(self):
        self.assertEqual(table.nice_ticks(25.2, 230), [20, 50, 100, 200, 500])
        self.assertEqual(table.nice_ticks(100, 100), [100])
        self.assertEqual(table.nice_ticks(41, 2160), [20, 50, 100, 200, 500, 1000, 2000, 5000])

    def test_extra_rows_spread_reference_and_compile_time(self):
        row = "AsyncTopic_Publish/10 NoOp Subscribers"
        _, out, _ = self.run_table("table", self.write([
            median("Processes_" + row, 12.0, fastest_ns=10.0, slowest_ns=16.0, p90_ns=15.0,
                   runs=20, slowest_over_fastest=1.6),
            median(f"Processes_0.2.0_{row}", 30.0, fastest_ns=12.0, slowest_ns=50.0, p90_ns=45.0,
                   runs=20, slowest_over_fastest=4.2, version="0.2.0"),
            median("CompileTime_AsyncTopic", 1.5, time_unit="s", runs=5, fastest_s=1.4,
                   slowest_s=1.6),
            median("CompileTime_AsioChannel", 2.0, time_unit="s", runs=5, fastest_s=1.9,
                   slowest_s=2.1),
        ]))
        rows = self.rows(out)
        self.assertEqual(len(rows), 3, out)
        self.assertIn("the slowest process | the fastest process | 16 ns / 10 ns | 1.6x "
                      "| at most 1.5x | MISSED |", rows[0])
        self.assertIn("of 0.2.0's self-check, alternating with them | 12 ns / 30 ns | 0.4x "
                      "| at most 0.5x | met |", rows[1])
        self.assertIn("| 1.5 s / 2 s | 0.75x | at most 1x | met |", rows[2])
        self.assertIn("| 0.2.0 | 20 | 12 ns | 30 ns | 45 ns | 50 ns | 4.2x |", out)
        self.assertIn("| bench/compile/async_topic.cpp | 5 | 1.40 s | 1.50 s | 1.60 s |", out)

    def test_trickle_rows_are_targets_only_when_present(self):
        def trickle(topic, case, cpu_us):
            return median(f"Trickle_{topic}/{case}", 1e6, cpu_us_per_msg=cpu_us, cores=0.3)
        _, out, _ = self.run_table("table", self.write([
            trickle("AsyncTopic", "1000", 30.0), trickle("MutexDequeTopic", "1000", 33.0),
            trickle("AsyncTopic", "20x1000", 80.0), trickle("MutexDequeTopic", "20x1000", 40.0),
            trickle("PacingOnly", "1000", 5.0),
        ]))
        rows = self.rows(out)
        self.assertEqual(len(rows), 2, out)
        self.assertIn("at a trickle, one topic at 1,000/s, 10 counting subscribers: AsyncTopic",
                      rows[0])
        self.assertIn("| 30 us / 33 us | 0.909x | at most 1x | met |", rows[0])
        self.assertIn("at a trickle, 20 topics at 1,000/s each", rows[1])
        self.assertIn("| 80 us / 40 us | 2x | at most 1x | MISSED |", rows[1])
        self.assertIn("| Trickle_PacingOnly/1000 | 5 us |", out)
        # Without them the run has no trickle target at all.
        self.assertFalse(any("trickle" in r.figure for r in table.targets(table.Run({}))[0]))


class ExtrasTest(unittest.TestCase):
    """bench/extras.py's rows, as bench/table.py reads them back."""

    def test_process_row_statistics_and_merge_replaces_rows_of_the_same_name(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "run.json")
            with open(path, "w") as f:
                json.dump({"context": {}, "benchmarks": [median("Floor_New64Delete", 9.0),
                                                          median(extras.PROCESS_ROW, 1.0)]}, f)
            times = [float(v) for v in range(30, 10, -1)]  # 20 processes, 11 to 30 ns
            extras.merge(path, [extras.process_row(extras.PROCESS_ROW, times)])
            _, runs = table.load(path)
        self.assertEqual(sorted(runs), ["Floor_New64Delete", extras.PROCESS_ROW])
        run = table.Run(runs)
        self.assertEqual(run.ns(extras.PROCESS_ROW), 20.5)
        self.assertEqual((run.counter(extras.PROCESS_ROW, "fastest_ns"),
                          run.counter(extras.PROCESS_ROW, "p90_ns"),
                          run.counter(extras.PROCESS_ROW, "slowest_ns")), (11.0, 29.0, 30.0))
        self.assertAlmostEqual(run.counter(extras.PROCESS_ROW, "slowest_over_fastest"), 30 / 11)
        self.assertEqual(extras.PROCESS_ROW, table.PROCESSES)
        self.assertEqual(set(extras.COMPILE_ROWS.values()),
                         {"CompileTime_AsyncTopic", "CompileTime_AsioChannel"})


class DocsTest(unittest.TestCase):
    """The docs' blocks against the committed runs, in a copy of the two
    files with a docs/bench/ of its own."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.root = self.dir.name
        os.makedirs(os.path.join(self.root, "docs", "bench"))
        for name in ("readme", "performance"):
            path = os.path.join(self.root, "README.md" if name == "readme"
                                else os.path.join("docs", "performance.md"))
            with open(path, "w") as f:
                f.write(f"before\n<!-- bench:{name} begin (written) -->\nold\n"
                        f"<!-- bench:{name} end -->\nafter\n")

    def tearDown(self):
        self.dir.cleanup()

    def commit_run(self, cpus, total, publish_ratio, idle_bytes, commit="abc1234"):
        runs = [median("SyncTopic_Publish/10 NoOp Subscribers", 10.0 * publish_ratio),
                median("InPlaceFilterTopic_Publish/10 NoOp Subscribers", 10.0),
                median("Memory_IdleTopic_AsyncTopic", 1.0, rss_bytes_per_topic=idle_bytes - 1,
                       heap_bytes_per_topic=idle_bytes)]
        for i, row in enumerate(table.ROWS):  # the six-list row, one list above 1x
            for t, ns in (("AsyncTopic", 9.0 + 2 * (i == 0)), ("BatchSwapTopic", 10.0)):
                runs.append(median(f"{t}_Publish/{row}", ns))
        ctx = {"usable_cpus": str(cpus), "num_cpus": total, "cpu_list": "0,1", "commit": commit,
               "changed_files": "0", "date": "2027-01-04T10:00:00+00:00"}
        with open(os.path.join(self.root, "docs", "bench", f"{cpus}cpu.json"), "w") as f:
            json.dump({"context": ctx, "benchmarks": runs}, f)

    def docs(self, mode):
        r = subprocess.run([PY, os.path.join(HERE, "table.py"), "docs", mode, self.root],
                           capture_output=True, text=True, check=False)
        return r.returncode, r.stderr

    def readme(self):
        with open(os.path.join(self.root, "README.md")) as f:
            return f.read()

    def test_readme_folds_rows_by_cpu_set_and_names_the_commit(self):
        self.commit_run(2, 15, 1.2, 200, commit="def5678")
        self.commit_run(15, 15, 0.8, 150)
        self.assertEqual(self.docs("--write")[0], 0)
        text = self.readme()
        self.assertTrue(text.startswith("before\n") and text.endswith("after\n"), text)
        self.assertIn("- all 15 CPUs: commit abc1234, run of 2027-01-04T10:00:00+00:00, "
                      "1 repetition of each row.", text)
        self.assertIn("- 2 CPUs (`taskset -c 0,1`): commit def5678,", text)
        self.assertIn("| all 15 CPUs | 2 CPUs (`taskset -c 0,1`) |", text)
        self.assertIn("| mutex + vector swap | at most 1x | 0.9x to 1.1x: **missed** for 1 of 6 "
                      "| 0.9x to 1.1x: **missed** for 1 of 6 |", text)
        self.assertIn("| in-place filter | at most 1.1x | 0.8x | 1.2x: **missed** |", text)
        self.assertIn("| at most 192 B | 150 B | 200 B: **missed** |", text)
        perf = self.perf()
        self.assertIn("### 2 CPUs (`taskset -c 0,1`)", perf)
        self.assertIn("### All 15 CPUs\n\nCommit abc1234, run of 2027-01-04T10:00:00+00:00, 1 "
                      "repetition of each row.", perf)
        self.assertLess(perf.index("### All 15 CPUs"), perf.index("### 2 CPUs"))
        self.assertEqual(self.docs("--check")[0], 0)

    def perf(self):
        with open(os.path.join(self.root, "docs", "performance.md")) as f:
            return f.read()

    def test_check_fails_on_a_figure_that_is_not_the_committed_runs(self):
        self.commit_run(15, 15, 0.8, 150)
        self.docs("--write")
        edited = self.readme().replace("| 0.8x |", "| 0.7x |")
        with open(os.path.join(self.root, "README.md"), "w") as f:
            f.write(edited)
        rc, err = self.docs("--check")
        self.assertEqual(rc, 1)
        self.assertIn("README.md's readme block is not what the committed runs give", err)
        self.assertIn("-| SyncTopic Publish", err)
        # A new committed run changes the figures: the old text fails too.
        self.docs("--write")
        self.commit_run(15, 15, 0.9, 150)
        self.assertEqual(self.docs("--check")[0], 1)

    def test_check_fails_without_the_markers(self):
        with open(os.path.join(self.root, "README.md"), "w") as f:
            f.write("no markers\n")
        rc, err = self.docs("--check")
        self.assertEqual(rc, 1)
        self.assertIn("README.md has no '<!-- bench:readme begin -->'", err)


if __name__ == "__main__":
    unittest.main()
