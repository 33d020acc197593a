#!/usr/bin/env python3
"""Tests of scripts/bench_summary.py on small run files made here, laid out
as scripts/bench prints its whole output."""
import contextlib
import io
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_summary  # noqa: E402

HEADER = ("measure", "unit", "system", "value", "sys/msg", "baseline", "value", "sys/msg", "ratio", "min", "max")
FMT = "%-26s %-6s %-16s %10s %8s %-22s %10s %8s %6s %6s %6s"


def run_text(commit="abc1234", rows=None, extra=(), whole=True, rounds=4):
    """A run's whole output: its head, its table (every headline row at
    ratio 1.50 unless rows gives (measure, system, baseline) -> (value,
    baseline's value, ratio)) and its last line."""
    rows = dict(rows or {})
    table = {k: (150000, 100000, 1.5) for k in bench_summary.HEADLINE}
    table.update(rows)
    lines = ["built build/bench in 3 s",
             "machine: AMD EPYC, 4 CPUs (Linux 6.1)",
             f"commit: {commit}",
             "began: 2026-12-18 07:00 UTC, load average 0.01 0.02 0.03"] + list(extra)
    lines += ["", f"cores: 4   rounds: {rounds}   ratio = system / baseline", "values and ratio: ...",
              FMT % HEADER]
    for (m, s, b), (v, bv, r) in table.items():
        unit = "ns" if "tick" in m else "ns/msg"
        lines.append(FMT % (m, unit, s, v, "8.00", b, bv, "4.00", "%.2f" % r, "%.2f" % (r * 0.9), "%.2f" % (r * 1.1)))
    if whole:
        lines.append("whole run: 600 s")
    return "\n".join(lines) + "\n"


class BenchSummaryTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.dir.cleanup()

    def runs(self, *texts):
        paths = []
        for i, text in enumerate(texts):
            p = os.path.join(self.dir.name, f"bench-2026-12-18-{i + 1}.txt")
            with open(p, "w") as f:
                f.write(text)
            paths.append(p)
        return paths

    def summary(self, paths, *opts):
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            rc = bench_summary.main(list(opts) + paths)
        return rc, out.getvalue(), err.getvalue()

    @staticmethod
    def row(out, measure, system, baseline):
        for line in out.splitlines():
            cells = [c.strip() for c in line.strip("|").split("|")]
            if cells[:2] == [f"`{measure}`", f"`{system}`"] and len(cells) > 4 and cells[4] == f"`{baseline}`":
                return cells
        return None

    def test_each_figure_is_the_median_of_the_runs_with_the_lowest_and_highest(self):
        relay = ("relay-rt64-info@1cpu", "gw-kesto", "raw-3hops")
        tick = ("tick10ms-late-p50", "gw-tolv-warn", "timerfd-flood")
        # Per row: each run's (value, baseline's value, ratio), then the
        # cells the summary must show for it.
        cases = [
            ("below 1 in every run", ("rt64@1cpu", "gw-block", "zmq"),
             [(30000, 60000, 0.5), (40000, 50000, 0.8), (45000, 50000, 0.9)],
             ["40.0 us (30.0 us to 45.0 us)", "50.0 us (50.0 us to 60.0 us)",
              "0.80", "0.50", "0.90", "below 1"]),
            ("within 2x in every run", ("line-rt-warn", "gw-tolv", "raw-tcp"),
             [(43000, 27000, 1.59), (45000, 25000, 1.80), (41000, 27000, 1.52)],
             ["43.0 us (41.0 us to 45.0 us)", "27.0 us (25.0 us to 27.0 us)", "1.59", "1.52", "1.80", "within 2x"]),
            ("one run past 2x, the median within it: no claim", relay,
             [(150000, 100000, 1.5), (240000, 100000, 2.4), (180000, 100000, 1.8)],
             ["180 us (150 us to 240 us)", "100 us (100 us to 100 us)", "1.80", "1.50", "2.40", "-"]),
            ("below 1 in two runs only: within 2x", tick,
             [(9000, 10000, 0.9), (12000, 10000, 1.2), (9500, 10000, 0.95)],
             ["9.50 us (9.00 us to 12.0 us)", "10.0 us (10.0 us to 10.0 us)", "0.95", "0.90", "1.20", "within 2x"]),
        ]
        texts = []
        for i in range(3):
            texts.append(run_text(rows={key: per[i] for _, key, per, _ in cases}))
        rc, out, err = self.summary(self.runs(*texts))
        self.assertEqual(rc, 0, err)
        self.assertIn("3 full runs of commit abc1234", out)
        for what, key, _, want in cases:
            with self.subTest(what):
                cells = self.row(out, *key)
                self.assertIsNotNone(cells, out)
                self.assertEqual([cells[2], cells[5]] + cells[7:], want)
        # The headline rows come in their order; --all adds every row.
        rows = lambda text: [l for l in text.splitlines() if l.startswith("| `")]
        self.assertEqual([r.split("|")[1:6:4] for r in rows(out)],
                         [[" `%s` " % m, " `%s` " % b] for m, _, b in bench_summary.HEADLINE])
        rc, out, _ = self.summary(self.runs(*texts), "--all")
        self.assertEqual(rc, 0)
        self.assertEqual(len(rows(out)), 2 * len(bench_summary.HEADLINE))

    def test_runs_that_make_no_summary_are_refused(self):
        whole = run_text()
        missing = run_text()
        gone = bench_summary.HEADLINE[0]
        missing = "\n".join(l for l in missing.splitlines() if not l.startswith(gone[0] + " ") or gone[2] not in l)
        cases = [
            ("two runs", [whole, whole], "at least three"),
            ("a quick run", [whole, whole, run_text(extra=["quick run: every step once with small counts"])],
             "a quick run"),
            ("a run with a failed step", [whole, whole, run_text(extra=["failed step: the memory scene"])],
             "did not end whole"),
            ("a run cut short", [whole, whole, run_text(whole=False)], "did not end whole"),
            ("two commits", [whole, whole, run_text(commit="def5678")], "more than one commit"),
            ("a tree with changes", [run_text(commit="abc1234 (with changes)")] * 3, "with changes"),
            ("a headline row missing", [whole, whole, missing + "\n"], "no row " + " ".join(gone)),
            ("no run output", [whole, whole, "hello\n"], "not the whole output"),
        ]
        for what, texts, reason in cases:
            with self.subTest(what):
                rc, out, err = self.summary(self.runs(*texts))
                self.assertEqual(rc, 2, out)
                self.assertIn(reason, err)
                self.assertEqual(out, "")


if __name__ == "__main__":
    unittest.main()
