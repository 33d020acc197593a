#!/usr/bin/env python3
"""Tests of scripts/bench_summary.py on small run files made here, laid out
as scripts/bench prints its whole output."""
import contextlib
import io
import itertools
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_summary  # noqa: E402

HEADER = ("measure", "unit", "system", "value", "sys/msg", "baseline", "value", "sys/msg", "ratio", "min", "max")
FMT = "%-26s %-6s %-16s %10s %8s %-22s %10s %8s %6s %6s %6s"

# The git tree these tests lie in, and its HEAD: the runs made here are of
# that commit, which the summary finds in the tree; outside a git tree
# (None) the runs name a commit of no tree and the summary checks none.
TREE = bench_summary.git_tree(os.path.dirname(os.path.abspath(__file__)))
HEAD = subprocess.run(["git", "-C", TREE, "rev-parse", "HEAD"], capture_output=True, text=True).stdout.strip() \
    if TREE else ""
COMMIT = HEAD[:7] if HEAD else "abc1234"

# Each run made gets a start of its own unless one is given, and results
# of its own (its system's syscalls) unless they are given.
STARTS = itertools.count()
RESULTS = itertools.count()


def run_text(commit=COMMIT, rows=None, extra=(), whole=True, rounds=4, ticks=None, began=None,
             machine="AMD EPYC, 4 CPUs (Linux 6.1), machine id 0123456789abcdef", length=300, syscalls=None):
    """A run's whole output: its head, its table (every headline row at
    ratio 1.50 unless rows gives (measure, system, baseline) -> (value,
    baseline's value, ratio), each figure as the run prints it or a
    number; the ratio column the run's own, which the summary does not
    take) and its last line (a run of length seconds). ticks: the count
    its head states (None: the head states none, as older runs)."""
    rows = dict(rows or {})
    table = {k: (150000, 100000, 1.5) for k in bench_summary.HEADLINE}
    table.update(rows)
    if began is None:
        began = "2026-12-18 %02d:%02d:00 UTC" % divmod(7 * 60 + 10 * next(STARTS), 60)
    if syscalls is None:
        syscalls = "8.%02d" % (next(RESULTS) % 100)
    lines = ["built build/bench in 3 s",
             f"machine: {machine}",
             f"commit: {commit}",
             f"began: {began}, load average 0.01 0.02 0.03"] + list(extra)
    stated = f"   ticks: {ticks}" if ticks is not None else ""
    lines += ["", f"cores: 4   rounds: {rounds}{stated}   ratio = system / baseline", "values and ratio: ...",
              FMT % HEADER]
    for (m, s, b), (v, bv, r) in table.items():
        unit = "ticks" if m.endswith("-n") else "ns" if "tick" in m else "ns/msg"
        rs = ("-",) * 3 if r is None else ("%.2f" % r, "%.2f" % (r * 0.9), "%.2f" % (r * 1.1))
        lines.append(FMT % ((m, unit, s, v, syscalls, b, bv, "4.00") + rs))
    if whole:
        lines.append(f"whole run: {length} s")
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
        tree = ["--tree", TREE] if TREE else []
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            rc = bench_summary.main(tree + list(opts) + paths)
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
              "lower", "0.80", "0.50", "0.90", "below 1"]),
            ("within 2x in every run", ("line-rt-warn", "gw-tolv", "raw-tcp"),
             [(43000, 27000, 1.59), (45000, 25000, 1.80), (41000, 27000, 1.52)],
             ["43.0 us (41.0 us to 45.0 us)", "27.0 us (25.0 us to 27.0 us)", "lower", "1.59", "1.52", "1.80",
              "within 2x"]),
            ("one run past 2x, the median within it: no claim", relay,
             [(150000, 100000, 1.5), (240000, 100000, 2.4), (180000, 100000, 1.8)],
             ["180 us (150 us to 240 us)", "100 us (100 us to 100 us)", "lower", "1.80", "1.50", "2.40", "-"]),
            ("below 1 in two runs only: within 2x", tick,
             [(9000, 10000, 0.9), (12000, 10000, 1.2), (9500, 10000, 0.95)],
             ["9.50 us (9.00 us to 12.0 us)", "10.0 us (10.0 us to 10.0 us)", "lower", "0.95", "0.90", "1.20",
              "within 2x"]),
        ]
        texts = []
        for i in range(3):
            texts.append(run_text(rows={key: per[i] for _, key, per, _ in cases}))
        rc, out, err = self.summary(self.runs(*texts))
        self.assertEqual(rc, 0, err)
        self.assertIn(f"3 full runs of commit {COMMIT}:", out)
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
        one, two = run_text(), run_text()
        missing = run_text()
        gone = bench_summary.HEADLINE[0]
        missing = "\n".join(l for l in missing.splitlines() if not l.startswith(gone[0] + " ") or gone[2] not in l)
        ticks = {("tick10ms-n", "gw-tolv-warn", "timerfd-flood"): (2005, 2000, 1.0)}
        fewer = {("tick10ms-n", "gw-tolv-warn", "timerfd-flood"): (1003, 1000, 1.0)}
        start = "2026-12-18 09:00 UTC"
        fell = "round 3: tick10ms/gw-tolv-warn: the ticks or the flood fell short of their rate (1200 ticks, 9000 messages)"
        # Each case: the runs' texts (an int: the path of that earlier run
        # given again), the reason the refusal must give.
        cases = [
            ("two runs", [one, two], "at least three"),
            ("a quick run", [one, two, run_text(extra=["quick run: every step once with small counts"])],
             "a quick run"),
            ("a run with a failed step", [one, two, run_text(extra=["failed step: the memory scene"])],
             "did not end whole"),
            ("a run cut short", [one, two, run_text(whole=False)], "did not end whole"),
            ("two commits", [one, two, run_text(commit="def5678")], "more than one commit"),
            ("a tree with changes", [run_text(commit=COMMIT + " (with changes)") for _ in range(3)], "with changes"),
            ("a headline row missing", [one, two, missing + "\n"], "no row " + " ".join(gone)),
            ("no run output", [one, two, "hello\n"], "not the whole output"),
            ("one run given three times", [one, 0, 0], "one file"),
            ("one run and two copies of it", [one, one, one], "hold the same run"),
            ("a copy with its began line edited", [one, two, one.replace("began: 2026-12-18 ", "began: 2026-12-19 ")],
             "hold the same results"),
            ("runs whose times overlap", [one, run_text(began="2026-12-18 11:00:00 UTC", length=600),
                                          run_text(began="2026-12-18 11:09:59 UTC")], "overlap in time"),
            ("runs whose times overlap, stated to the minute", [one, run_text(began="2026-12-18 12:00 UTC", length=600),
                                                                run_text(began="2026-12-18 12:08 UTC")],
             "overlap in time"),
            ("two files of one start", [run_text(began=start), run_text(began=start, rows=ticks), two],
             "began at the same moment"),
            ("no commit named", [run_text(commit="unknown") for _ in range(3)], "no commit named"),
            ("rounds of another count", [one, two, run_text(rounds=1)], "count of rounds"),
            ("ticks of another count, stated", [run_text(ticks=2000), run_text(ticks=2000), run_text(ticks=500)],
             "count of ticks"),
            ("ticks of another count, as counted", [run_text(rows=ticks), run_text(rows=ticks), run_text(rows=fewer)],
             "count of ticks"),
            ("ticks stated by one run only", [run_text(ticks=2000), one, two], "count of ticks"),
            ("another machine", [one, two, run_text(machine="Intel Xeon, 4 CPUs (Linux 6.1)")], "machine"),
            ("another machine of the same kind",
             [one, two, run_text(machine="AMD EPYC, 4 CPUs (Linux 6.1), machine id fedcba9876543210")], "machine"),
            ("a round whose ticks fell short", [one, two, run_text(extra=[fell])], "fell short of their rate"),
        ]
        for what, texts, reason in cases:
            with self.subTest(what):
                paths = self.runs(*[t for t in texts if isinstance(t, str)])
                paths += [paths[t] for t in texts if isinstance(t, int)]
                rc, out, err = self.summary(paths)
                self.assertEqual(rc, 2, out)
                self.assertIn(reason, err)
                self.assertEqual(out, "")
        if TREE:
            with self.subTest("a commit the tree lacks"):
                # deadbee is of the form of a commit but none of this tree.
                rc, out, err = self.summary(self.runs(*[run_text(commit="deadbee") for _ in range(3)]))
                self.assertEqual((rc, out), (2, ""))
                self.assertIn("no commit of the tree", err)
        # Runs that differ in none of these make a summary: also runs one
        # after the other, to the second and to the minute (those a minute
        # apart at most, as their stated times allow).
        rc, out, err = self.summary(self.runs(run_text(rows=ticks), run_text(rows=ticks), run_text(rows=ticks)))
        self.assertEqual(rc, 0, err)
        rc, out, err = self.summary(self.runs(run_text(began="2026-12-18 13:00:00 UTC", length=600),
                                              run_text(began="2026-12-18 13:10:00 UTC", length=600),
                                              run_text(began="2026-12-18 13:19 UTC")))
        self.assertEqual(rc, 0, err)

    @unittest.skipUnless(TREE, "not in a git tree")
    def test_one_commit_named_with_more_digits_in_one_run(self):
        rc, out, err = self.summary(self.runs(run_text(commit=HEAD[:7]), run_text(commit=HEAD[:9]),
                                              run_text(commit=HEAD[:7])))
        self.assertEqual(rc, 0, err)
        self.assertIn(f"3 full runs of commit {HEAD[:9]}:", out)

    def test_claims_in_the_measure_direction_from_the_figures_shown(self):
        # Per row: each run's (value, baseline's value, the run's own ratio
        # column, which must not count), then the cells the summary shows:
        # better, ratio, lowest run, highest run, every run.
        bunched = ("36000", "5230000", 0.95)
        cases = [
            # 199.5 / 99.75 is 2 exactly: the most the rounding allows.
            ("twice the baseline at the figures' worst: within 2x", ("relay-rt64-warn@1cpu", "gw-kesto", "raw-3hops"),
             [("199", "99.8", 1.99)] * 3, ["lower", "1.99", "1.99", "1.99", "within 2x"]),
            ("2.004 shows as 2.00 but is past 2x", ("relay-rt64-info@1cpu", "gw-kesto", "raw-3hops"),
             [("200400", "100000", 2.0), ("190000", "100000", 1.9), ("190000", "100000", 1.9)],
             ["lower", "1.90", "1.90", "2.00", "-"]),
            ("2.00 as shown, past 2x at the rounding's worst", ("line-rt-info", "gw-tolv", "raw-tcp"),
             [("200", "100", 2.0)] * 3, ["lower", "2.00", "2.00", "2.00", "-"]),
            ("the ratio is the medians' ratio, as the values shown", ("log-kept-open", "gw-ulog", "spdlog"),
             [("100000", "100000", 1.0), ("200000", "400000", 0.5), ("300000", "150000", 2.0)],
             ["lower", "1.33", "0.50", "2.00", "-"]),
            ("just below 1 in the run's column, 1 in its figures", ("rt64@1cpu", "gw-block", "zmq"),
             [("100000", "100000", 0.99)] * 3, ["lower", "1.00", "1.00", "1.00", "within 2x"]),
            ("the shortest interval: lower is worse, the run's column aside", ("tick10ms-ivmin", "gw-tolv-warn",
             "timerfd-flood"), [bunched] * 3, ["higher", "0.01", "0.01", "0.01", "-"]),
            ("the shortest interval, the system's longer in every run: above 1", ("tick10ms-ivmin", "gw-tolv-info",
             "timerfd-flood"), [("6000000", "5000000", 0.8)] * 3, ["higher", "1.20", "1.20", "1.20", "above 1"]),
            # 49.775 / 99.55 is 1/2 exactly: the least the rounding allows.
            ("the shortest interval, at least half the baseline's: within 2x", ("tick10ms-ivmin", "gw-ptm-flood",
             "timerfd-flood"), [("49.78", "99.5", 0.5), ("6000000", "5000000", 1.2),
                                ("7000000", "5000000", 1.4)], ["higher", "1.20", "0.50", "1.40", "within 2x"]),
            ("a count of ticks has no direction", ("tick10ms-n", "gw-tolv-warn", "timerfd-flood"),
             [("2005", "2000", 1.0)] * 3, ["-", "1.00", "1.00", "1.00", "-"]),
            ("figures too coarse for a ratio", ("st64@1cpu-wakes", "gw-block", "raw-batch"),
             [("0.001", "0.001", 0.5)] * 3, ["lower", "-", "-", "-", "too coarse"]),
            # 99.55 / 99.55 is 1 exactly at the rounding's worst: not below 1.
            ("1 at the figures' worst is not below 1", ("rt0@1cpu", "gw-block", "raw-tcp"),
             [("99.5", "99.6", 1.0)] * 3, ["lower", "1.00", "1.00", "1.00", "within 2x"]),
            # The baseline's rounding counts: 99.55 / 99.5 is above 1.
            ("below 1 as shown, above it at the baseline's rounding", ("rt64@2cpu", "gw-block", "raw-tcp"),
             [("99.5", "100", 1.0)] * 3, ["lower", "0.99", "0.99", "0.99", "within 2x"]),
            # 99.55 / 99.55 again, where higher is better: not above 1.
            ("the shortest interval, 1 at the figures' worst, is not above 1", ("tick10ms-ivmin", "gw-tolv-warn",
             "timerfd"), [("99.6", "99.5", 1.0)] * 3, ["higher", "1.00", "1.00", "1.00", "within 2x"]),
            # 4.05 / 3.95 over 3.95 / 4.05 is 1.051: just past the spread shown.
            ("loose by just over 2.5 % each way: too coarse", ("st0@1cpu", "gw-block", "raw-tcp"),
             [("4.0", "4.0", 1.0)] * 3, ["lower", "-", "-", "-", "too coarse"]),
            ("one run without the figure", ("line-rt-warn", "gw-tolv", "raw-tcp"),
             [("30000", "27000", 1.11), ("-", "27000", None), ("31000", "27000", 1.15)],
             ["lower", "-", "-", "-", "-"]),
        ]
        texts = [run_text(rows={key: per[i] for _, key, per, _ in cases}) for i in range(3)]
        rc, out, err = self.summary(self.runs(*texts), "--all")
        self.assertEqual(rc, 0, err)
        for what, key, _, want in cases:
            with self.subTest(what):
                cells = self.row(out, *key)
                self.assertIsNotNone(cells, out)
                self.assertEqual(cells[7:], want)
        # A figure one run lacks is the median of the others, said so.
        self.assertEqual(self.row(out, "line-rt-warn", "gw-tolv", "raw-tcp")[2], "30.5 us (not every run)")

    def test_all_rows_and_those_not_in_every_run(self):
        # A row of the first run only and one of the last only are left out
        # of the whole table, and named; every row of all three is in it.
        first, last = ("st64@1cpu", "gw-block", "zmq"), ("st0@1cpu", "gw-block", "zmq")
        texts = [run_text(rows={first: (8800, 580, 15.2)}), run_text(), run_text(rows={last: (6700, 530, 12.6)})]
        rc, out, err = self.summary(self.runs(*texts), "--all")
        self.assertEqual(rc, 0, err)
        self.assertIsNone(self.row(out, *first))
        self.assertIsNone(self.row(out, *last))
        self.assertIn("Rows not in every run (left out): " + " ".join(last) + "; " + " ".join(first), out)
        for key in bench_summary.HEADLINE:
            with self.subTest(" ".join(key)):
                self.assertIsNotNone(self.row(out, *key))

    def test_best_and_worst_row_against_each_headline_baseline(self):
        rows = {
            # Against zmq: the headline row, a stream far behind, a row ahead
            # by more in its median but not in every run, one ahead in every
            # run, and a row whose figures are too coarse to rank.
            ("rt64@1cpu", "gw-block", "zmq"): [(30000, 100000, 0.3)] * 3,
            ("st64@1cpu", "gw-block", "zmq"): [(8800, 580, 15.2)] * 3,
            ("st0@1cpu", "gw-block", "zmq"): [(6700, 530, 12.6)] * 3,
            ("rt0@2cpu", "gw-block", "zmq"): [(10000, 100000, 0.1), (10000, 100000, 0.1), (90000, 100000, 0.9)],
            ("rt64@2cpu", "gw-block", "zmq"): [(20000, 100000, 0.2)] * 3,
            ("st64@1cpu-wakes", "gw-block", "zmq"): [("0.001", "0.700", 0.001)] * 3,
            # Too coarse for a ratio shown, yet further behind than any:
            # the worst against zmq, by its ratio of medians.
            ("st0@2cpu-wakes", "gw-block", "zmq"): [("0.207", "0.013", 15.9), ("0.205", "0.012", 17.1),
                                                    ("0.210", "0.023", 9.1)],
            # Against raw-tcp: a baseline of 0 in every run beside a system
            # figure above it, the worst there is; a row of 0 on both sides
            # behind none.
            ("st0@1cpu-wakes", "gw-block", "raw-tcp"): [("0.100", "0.000", None)] * 3,
            ("st64@2cpu-wakes", "gw-block", "raw-tcp"): [("0.000", "0.000", None)] * 3,
            # Against the tick baseline: bunched ticks rank by their
            # direction, a count of ticks not at all.
            ("tick10ms-ivmin", "gw-tolv-warn", "timerfd-flood"): [(36000, 5230000, 0.95)] * 3,
            ("tick10ms-n", "gw-tolv-warn", "timerfd-flood"): [(20000, 2000, 10.0)] * 3,
            ("tick10ms-late-p50", "gw-tolv-info", "timerfd-flood"): [(50000, 100000, 0.5)] * 3,
        }
        texts = [run_text(rows={k: v[i] for k, v in rows.items()}) for i in range(3)]
        rc, out, err = self.summary(self.runs(*texts))
        self.assertEqual(rc, 0, err)
        picked, ratio = {}, {}
        for line in out.splitlines():
            cells = [c.strip() for c in line.strip("|").split("|")]
            if cells[0].startswith(("best against", "worst against")):
                picked[cells[0]] = (cells[1], cells[2])
                ratio[cells[0]] = (cells[9], cells[12])
        want = {
            "best against `zmq`": ("`rt64@2cpu`", "`gw-block`"),
            "worst against `zmq`": ("`st0@2cpu-wakes`", "`gw-block`"),
            "worst against `raw-tcp`": ("`st0@1cpu-wakes`", "`gw-block`"),
            "best against `timerfd-flood`": ("`tick10ms-late-p50`", "`gw-tolv-info`"),
            "worst against `timerfd-flood`": ("`tick10ms-ivmin`", "`gw-tolv-warn`"),
            # Every other row of the run is at 1.50: best and worst at once.
            "best against `spdlog`": ("`log-open-per-line`", "`gw-ulog`"),
        }
        for what, row in want.items():
            with self.subTest(what):
                self.assertEqual(picked.get(what), row, out)
        self.assertNotIn("worst against `spdlog`", picked)
        # A worst row too coarse for its ratio shows it all the same, said so.
        self.assertEqual(ratio["worst against `zmq`"], ("15.92 (coarse)", "too coarse"))
        self.assertEqual(ratio["worst against `raw-tcp`"][0], "above any: the baseline's 0")
        self.assertEqual(sorted({k.split("`")[1] for k in picked}), sorted({b for _, _, b in bench_summary.HEADLINE}))


class BenchHeadTest(unittest.TestCase):
    """The commit line scripts/bench writes (scripts/bench_head.sh), in a
    git tree made here."""

    HEAD_SH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bench_head.sh")

    def git(self, *args):
        subprocess.run(["git", "-c", "user.name=bench", "-c", "user.email=bench@localhost", *args], cwd=self.tree,
                       check=True, capture_output=True)

    def commit_line(self):
        out = subprocess.run(["bash", "-c", '. "$0" && gw_bench_commit', self.HEAD_SH], cwd=self.tree,
                             capture_output=True, text=True, check=True)
        return out.stdout.strip()

    def test_a_tree_with_changes_is_said_so(self):
        with tempfile.TemporaryDirectory() as d:
            self.tree = d
            os.makedirs(os.path.join(d, "runtime", "log"))
            os.makedirs(os.path.join(d, "docs"))
            for f, text in (("runtime/log/ULog.cpp", "int a;\n"), (".gitignore", "*.swp\n"), ("docs/a.md", "a\n")):
                with open(os.path.join(d, f), "w") as fh:
                    fh.write(text)
            self.git("init", "-q")
            self.git("add", "-A")
            self.git("commit", "-qm", "one")
            head = subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=d, capture_output=True,
                                  text=True).stdout.strip()
            # Each case: a file written (path, text), whether the line then
            # says the tree has changes; the file goes again after it.
            cases = [
                ("nothing", None, False),
                ("an untracked source file, which the build takes by wildcard", ("runtime/log/Extra.cpp", "int b;\n"),
                 True),
                ("an untracked file in a deeper source folder", ("tests/e2e/New.cpp", "int c;\n"), True),
                ("an ignored file in a source folder", ("runtime/log/x.swp", "x"), False),
                ("an untracked file outside the source folders", ("docs/notes.md", "n\n"), False),
                ("a tracked file changed", ("runtime/log/ULog.cpp", "int a2;\n"), True),
            ]
            for what, write, changed in cases:
                with self.subTest(what):
                    path = os.path.join(d, write[0]) if write else None
                    if write:
                        os.makedirs(os.path.dirname(path), exist_ok=True)
                        with open(path, "w") as fh:
                            fh.write(write[1])
                    try:
                        self.assertEqual(self.commit_line(), head + (" (with changes)" if changed else ""))
                    finally:
                        if write:
                            self.git("checkout", "-q", "--", ".")
                            self.git("clean", "-qfdx")


if __name__ == "__main__":
    unittest.main()
