#!/usr/bin/env python3
"""Tests of bench/table.py on small runs written here: which figure a row
takes (the median), when a target counts as met, that a filtered run gets
only its own rows, and that the plot is drawn only from end-to-end rows."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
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
        """The data rows of the target tables (not headers or rules)."""
        return [line for line in out.splitlines()
                if line.startswith("| ") and not line.startswith(("| figure", "| topic", "| ---"))]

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


if __name__ == "__main__":
    unittest.main()
