#!/usr/bin/env python3
"""Tests of scripts/bench_summary.py on small run files made here, laid out
as scripts/bench prints its whole output."""
import contextlib
import datetime
import io
import itertools
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_build  # noqa: E402
import bench_summary  # noqa: E402

HEADER = ("measure", "unit", "system", "value", "sys/msg", "baseline", "value", "sys/msg", "ratio", "min", "max")
FMT = "%-26s %-6s %-16s %10s %8s %-22s %10s %8s %6s %6s %6s"
PLACE_HEADER = ("place-of", "contender", "beside", "side", "rounds", "places", "figures", "earlier", "later",
                "later/earlier")
PFMT = "%-26s %-22s %-14s %-6s %-8s %-10s %-36s %10s %10s %6s"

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

# The build lines of a release tree as scripts/bench_build.py prints them.
RELEASE = {
    "build": "build/bench",
    "build type": "Release",
    "build options": "GW_SANITIZE=OFF GW_TSAN=OFF GW_LIBFUZZER=OFF GW_SIM_HARDWARE=OFF; toolchain file: none",
    "build compilers": "C++ /usr/bin/c++ (c++ (Debian 12.2.0-14) 12.2.0)",
    "build compile flags": "every compile: -D_FILE_OFFSET_BITS=64 -O2 -DNDEBUG -Wall -Wextra -std=c++17; some also: "
                           "-DFMT_HEADER_ONLY=1 -DSPDLOG_FMT_EXTERNAL",
    "build link flags": "every link: -O2 -DNDEBUG; no others",
    "build libraries": "libspdlog-dev 1:1.10.0+ds-0.4, libfmt-dev 9.1.0+ds1-2, libzmq3-dev 4.3.4-6",
}


def run_text(commit=COMMIT, rows=None, extra=(), whole=True, rounds=4, ticks=None, began=None,
             machine="AMD EPYC, 4 CPUs (Linux 6.1), machine id 0123456789abcdef", length=300, syscalls=None,
             build=None, steps=(), table_extra=(), places=None, second=None, place_extra=()):
    """A run's whole output: its head (with the build lines of RELEASE,
    each of build given in their place: None leaves a line out), the lines
    of its steps (each (what, seconds)), its head again as scripts/bench
    prints it after the rounds (each of second given in its place: a head
    line or a build line), its table (every headline row at
    ratio 1.50 unless rows gives (measure, system, baseline) -> (value,
    baseline's value, ratio) or (value, baseline's value, ratio, min,
    max), each figure as the run prints it or a number; the ratio columns
    the run's own, which the summary checks against its values but does
    not take; a ratio of None: "-" in all three) with the lines of
    table_extra after its rows (a row given twice), its place table (each
    (measure, contender, beside, side) -> later/earlier, or -> (rounds,
    later/earlier) for a row of those rounds only; every round else) with
    the lines of place_extra after its rows, and its last line
    (a run of length seconds). ticks: the count its head states (None: the
    head states none, as older runs)."""
    rows = dict(rows or {})
    lines_of_build = dict(RELEASE)
    lines_of_build.update(build or {})
    table = {k: (150000, 100000, 1.5) for k in bench_summary.HEADLINE}
    table.update(rows)
    if began is None:
        # Ten minutes apart from 14:00 on, after every start a case gives.
        began = (datetime.datetime(2026, 12, 18, 14, 0) + datetime.timedelta(minutes=10 * next(STARTS))).strftime(
            "%Y-%m-%d %H:%M:00 UTC")
    if syscalls is None:
        syscalls = "8.%02d" % (next(RESULTS) % 100)
    head = {"machine": machine, "commit": commit, "began": f"{began}, load average 0.01 0.02 0.03"}
    head.update(lines_of_build)
    lines = ["built build/bench in 3 s"] + [f"{k}: {v}" for k, v in head.items() if v is not None]
    lines += list(extra)
    lines += ["%s (%d s, load average 0.01 0.02 0.03)" % (what, t) if what.startswith("round") else
              "%s (%d s)" % (what, t) for what, t in steps]
    head.update(second or {})
    lines += [""] + [f"{k}: {v}" for k, v in head.items() if v is not None]
    stated = f"   ticks: {ticks}" if ticks is not None else ""
    lines += ["", f"cores: 4   rounds: {rounds}{stated}   ratio = system / baseline", "values and ratio: ...",
              FMT % HEADER]
    for (m, s, b), fig in table.items():
        v, bv, r = fig[:3]
        unit = "ticks" if m.endswith("-n") else "ns" if "tick" in m else "ns/msg"
        if r is None:
            rs = ("-",) * 3
        elif len(fig) == 5:
            rs = ("%.2f" % r, "%.2f" % fig[3], "%.2f" % fig[4])
        else:
            # The rounds' least and greatest ratio about the median ratio,
            # wide enough for the values' quotient.
            q = bench_summary.number(str(v)) / bench_summary.number(str(bv)) if bench_summary.number(str(bv)) else r
            rs = ("%.2f" % r, "%.2f" % (min(r, q) * 0.9), "%.2f" % (max(r, q) * 1.1))
        lines.append(FMT % ((m, unit, s, v, syscalls, b, bv, "4.00") + rs))
    lines += list(table_extra)
    if places:
        lines += ["", "place: ...", PFMT % PLACE_HEADER]
        for (m, c, b, side), lean in places.items():
            held, lean = lean if isinstance(lean, tuple) else (range(1, rounds + 1), lean)
            held = ",".join(map(str, held))
            lines.append(PFMT % (m, c, b, side, held, held, held, "100", "%.0f" % (100 * lean), "%.2f" % lean))
        lines += list(place_extra)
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
        twice = ("relay-rt64-warn@1cpu", "gw-kesto", "raw-3hops")
        sanitized = "every link: -O2 -DNDEBUG -fsanitize=address; no others"
        # A place table of three rows, each of its rounds (held) or of the
        # run's; a tick contender's rows one a side.
        tick = ("tick10ms-late-p50", "gw-tolv-warn", "-")
        place = lambda held=None, sides=None, extra=(): run_text(places=dict(
            [(("rt0@1cpu", "gw-block", "-", "-"), 1.2)] +
            [(tick + (side,), (r, 0.9)) for side, r in (sides or {"1": (1, 3), "2": (2, 4)}).items()] +
            [(("loop", "libevent", "-", "-"), (held, 1.0) if held else 1.0)]), place_extra=extra)
        short = PFMT.replace(" %-36s", "") % ("loop", "raw-epoll", "-", "-", "1,2,3,4", "1,2,3,4", "100", "110",
                                               "1.10")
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
            ("a copy with its began line edited", [one, two, re.sub(r"began: [0-9-]+ ", "began: 2027-01-05 ", one)],
             "hold the same results"),
            ("runs whose times overlap", [one, run_text(began="2026-12-18 11:00:00 UTC", length=600),
                                          run_text(began="2026-12-18 11:09:59 UTC")], "overlap in time"),
            ("runs whose times overlap, stated to the minute", [one, run_text(began="2026-12-18 12:00 UTC", length=600),
                                                                run_text(began="2026-12-18 12:08 UTC")],
             "overlap in time"),
            ("two files of one start", [run_text(began=start), run_text(began=start, rows=ticks), two],
             "began at the same moment"),
            ("no commit named", [run_text(commit="unknown") for _ in range(3)], "no commit named"),
            ("rounds of another count", [one, two, run_text(rounds=6)], "count of rounds"),
            # The order balances over pairs of rounds; over two pairs every
            # contender changes its place.
            ("a single round", [run_text(rounds=1) for _ in range(3)], "a single round"),
            ("an odd count of rounds", [run_text(rounds=5) for _ in range(3)], "an odd count of rounds"),
            ("two rounds", [run_text(rounds=2) for _ in range(3)], "two rounds, one pair"),
            # A file edited in one place, or two runs' tables run together.
            ("a row given twice", [one, two, run_text(table_extra=[FMT % (
                ("relay-rt64-warn@1cpu", "ns/msg", "gw-kesto", "118000", "8.04", "raw-3hops", "100000", "4.00", "1.18",
                 "1.06", "1.30"))])], "relay-rt64-warn@1cpu gw-kesto raw-3hops stands twice"),
            ("a ratio outside its own minimum and maximum", [one, two, run_text(rows={twice: (150000, 100000, 1.5,
                                                                                        1.6, 1.7)})],
             "its ratio 1.50 outside its minimum 1.60 and maximum 1.70"),
            ("values whose quotient lies outside the rounds' ratios", [one, two, run_text(rows={twice: (
                300000, 100000, 1.5, 1.4, 1.6)})], "its values 300000 and 100000 make a ratio outside"),
            ("values whose quotient lies below the rounds' ratios", [one, two, run_text(rows={twice: (
                100000, 100000, 1.5, 1.4, 1.6)})], "its values 100000 and 100000 make a ratio outside"),
            ("no ratio beside a baseline above 0", [one, two, run_text(rows={twice: (150000, 100000, None)})],
             "no ratio beside a baseline's value of 100000"),
            # Every line of a table is a row of it, whole.
            ("a table line short of a column", [one, two, run_text(table_extra=[FMT.replace(" %8s", "", 1) % (
                "st0@1cpu", "ns/msg", "gw-block", "9374", "zmq", "23847", "50.01", "0.39", "0.32", "0.42")])],
             "a line of its table that is no row: 'st0@1cpu "),
            ("a table figure that is no number", [one, two, run_text(table_extra=[FMT % (
                "st0@1cpu", "ns/msg", "gw-block", "9374x", "6.00", "zmq", "23847", "50.01", "0.39", "0.32",
                "0.42")])], "a line of its table that is no row: 'st0@1cpu "),
            ("a place row short of a column", [one, two, place(extra=[short])],
             "a line of its place table that is no place row: 'loop "),
            ("a place row given twice", [one, two, place(extra=[PFMT % (
                "rt0@1cpu", "gw-block", "-", "-", "1,2,3,4", "1,2,3,4", "1,2,3,4", "100", "120", "1.20")])],
             "the place row rt0@1cpu gw-block - - stands twice"),
            ("place rows of three rounds under four", [one, two, place(held=(1, 2, 3))],
             "holds the rounds 1,2,3, not those of its run's 4 rounds"),
            ("a tick contender's sides lacking a round", [one, two, place(sides={"1": (1, 3), "2": (2,)})],
             "hold the rounds 1,2,3 between their sides, not those of its run's 4 rounds"),
            ("a round on both sides", [one, two, place(sides={"1": (1, 3), "2": (2, 3, 4)})],
             "holds a round another side's row holds as well"),
            ("a whole run shorter than its own round line", [one, two, run_text(steps=[("round 4 done", 562)],
                                                                                length=100)],
             "lasted 100 s by its last line, less than the 562 s"),
            ("a whole run shorter than its memory line", [one, two, run_text(steps=[("round 4 done", 90),
                                                                                    ("memory read", 301)])],
             "less than the 301 s"),
            # The build lines: a release build as scripts/bench makes it,
            # the same in every run.
            ("no build lines", [run_text(build={k: None for k in RELEASE}) for _ in range(3)],
             "the build is not stated"),
            ("a build line missing", [one, two, run_text(build={"build compile flags": None})],
             "no line 'build compile flags:'"),
            ("a debug build", [one, two, run_text(build={"build type": "Debug"})], "build type Debug, not Release"),
            ("a sanitizer build", [one, two, run_text(build={
                "build options": "GW_SANITIZE=ON GW_TSAN=OFF GW_LIBFUZZER=OFF GW_SIM_HARDWARE=OFF; toolchain file: none"})],
             "GW_SANITIZE=ON, not OFF"),
            ("sanitizer flags under options that say none", [one, two, run_text(build={
                "build compile flags": "every compile: -O0 -O2 -DNDEBUG -fsanitize=address,undefined; no others"})],
             "sanitizers in the build: -fsanitize=address,undefined"),
            ("-O0 before the release build's -O2", [one, two, run_text(build={
                "build compile flags": "every compile: -O0 -O2 -DNDEBUG -std=c++17; no others"})],
             "compiled with -O0 beside -O2"),
            ("asserts on in some objects", [one, two, run_text(build={
                "build compile flags": "every compile: -O2 -std=c++17; some also: -DNDEBUG"})],
             "not every object compiled with -DNDEBUG"),
            # Any flag a release build has not, in some objects only: asserts
            # on again, the library's checks, coverage, profiling, no
            # inlining, a define handed to the preprocessor.
            *[("%s in some objects" % flag, [one, two, run_text(build={
                "build compile flags": "every compile: -O2 -DNDEBUG -std=c++17; some also: " + flag})],
               "flags no release build of the benchmarks has: %s (compiles)" % flag)
              for flag in ("-UNDEBUG", "-D_GLIBCXX_DEBUG", "--coverage", "-pg", "-fno-inline", "-Wp,-D_GLIBCXX_DEBUG")],
            ("a sanitizer in the link flags alone", [one, two, run_text(build={"build link flags": sanitized})],
             "sanitizers in the build: -fsanitize=address"),
            ("profiling in the link flags alone", [one, two, run_text(build={
                "build link flags": "every link: -O2 -DNDEBUG; some also: -pg"})],
             "flags no release build of the benchmarks has: -pg (links)"),
            # The head after the rounds names what the run measured as well.
            ("a second head of another build", [one, two, run_text(second={"build link flags": sanitized})],
             "its heads differ in their 'build link flags:' line ('every link: -O2 -DNDEBUG; no others', then "
             "'%s')" % sanitized),
            ("a second head of another machine", [one, two, run_text(second={"machine": "Intel Xeon, 4 CPUs"})],
             "its heads differ in their 'machine:' line"),
            ("a toolchain file", [one, two, run_text(build={
                "build options": "GW_SANITIZE=OFF GW_TSAN=OFF GW_LIBFUZZER=OFF GW_SIM_HARDWARE=OFF; toolchain file: "
                                 "/src/cmake/armhf-toolchain.cmake"})], "a toolchain file"),
            ("another compiler", [one, two, run_text(build={"build compilers": "C++ /usr/bin/clang++ (clang 14)"})],
             "differ in their build lines ('build compilers:')"),
            ("other libraries", [one, two, run_text(build={"build libraries": "libspdlog-dev 1:1.12.0"})],
             "differ in their build lines ('build libraries:')"),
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
        # Nor do rows of figures whose rounding leaves their quotient loose
        # (0.0015 / 0.0015 to 0.0025 / 0.0005: 1 to 5, about the rounds'
        # 1.20 to 1.80), steps within a run's length, and six rounds.
        coarse = {("st64@1cpu-wakes", "gw-block", "raw-batch"): ("0.002", "0.001", 1.5, 1.2, 1.8)}
        steps = [("round 6 done", 250), ("syscalls counted", 290), ("memory read", 300)]
        rc, out, err = self.summary(self.runs(*[run_text(rows=coarse, steps=steps, rounds=6) for _ in range(3)]))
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
        # The summary without --all names them too: its best and worst rows
        # are chosen over the rows every run holds.
        rc, out, err = self.summary(self.runs(*texts))
        self.assertEqual(rc, 0, err)
        self.assertIn("Rows not in every run (left out): " + " ".join(last) + "; " + " ".join(first), out)
        rc, out, err = self.summary(self.runs(run_text(), run_text(), run_text()))
        self.assertEqual(rc, 0, err)
        self.assertNotIn("Rows not in every run", out)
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
            if cells[0].startswith(("best against", "worst against", "best and worst against")):
                picked[cells[0]] = (cells[1], cells[2])
                ratio[cells[0]] = (cells[9], cells[12])
        want = {
            "best against `zmq`": ("`rt64@2cpu`", "`gw-block`"),
            "worst against `zmq`": ("`st0@2cpu-wakes`", "`gw-block`"),
            "worst against `raw-tcp`": ("`st0@1cpu-wakes`", "`gw-block`"),
            "best against `timerfd-flood`": ("`tick10ms-late-p50`", "`gw-tolv-info`"),
            "worst against `timerfd-flood`": ("`tick10ms-ivmin`", "`gw-tolv-warn`"),
            # Every other row of the run is at 1.50: best and worst at once,
            # said so.
            "best and worst against `spdlog`": ("`log-open-per-line`", "`gw-ulog`"),
        }
        for what, row in want.items():
            with self.subTest(what):
                self.assertEqual(picked.get(what), row, out)
        self.assertNotIn("worst against `spdlog`", picked)
        self.assertNotIn("best against `spdlog`", picked)
        # A worst row too coarse for its ratio shows it all the same, said so.
        self.assertEqual(ratio["worst against `zmq`"], ("15.92 (coarse)", "too coarse"))
        self.assertEqual(ratio["worst against `raw-tcp`"][0], "above any: the baseline's 0")
        self.assertEqual(sorted({k.split("`")[1] for k in picked}), sorted({b for _, _, b in bench_summary.HEADLINE}))

    def test_places_that_lean_the_same_way_in_every_run(self):
        # Each row: its later/earlier in the three runs.
        leans = {
            ("rt0@1cpu", "gw-block", "-", "-"): (1.20, 1.30, 1.15),  # later slower in every run
            ("tick10ms-late-p50", "gw-tolv-warn", "-", "2"): (0.80, 0.85, 0.70),  # later faster in every run
            ("loop", "libevent", "-", "-"): (1.20, 0.95, 1.20),  # not in every run
            ("loop", "blocking", "-", "-"): (1.00, 1.00, 1.00),
            ("loop", "raw-epoll", "-", "-"): (1.05, 1.09, 1.08),  # by less than 10 %
        }
        only = ("st0@1cpu", "zmq", "-", "-")  # in two runs only: not counted
        texts = []
        for i in range(3):
            places = {k: v[i] for k, v in leans.items()}
            if i < 2:
                places[only] = 1.5
            texts.append(run_text(places=places))
        rc, out, err = self.summary(self.runs(*texts))
        self.assertEqual(rc, 0, err)
        # By chance: the shares above 1.10 (2/5, 1/5, 2/5) and below 0.90
        # (1/5 each) multiplied, times the 5 rows: 0.2.
        self.assertIn("of 5 rows in every run, 2 lean the same way by more than 10 % in every run (above 1.10 in "
                      "each, or below 0.91 in each), against about 0.2 were the runs independent", out)
        self.assertIn(": rt0@1cpu gw-block; tick10ms-late-p50 gw-tolv-warn side 2.", out)
        # Runs without a place table: no such line.
        rc, out, err = self.summary(self.runs(run_text(), run_text(), run_text()))
        self.assertEqual(rc, 0, err)
        self.assertNotIn("lean the same way", out)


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
            # Each case: a file written (path, text), whether it is staged
            # (git add: the index then agrees with the work tree), whether
            # the line then says the tree has changes; the file and the
            # index go back to the commit after it.
            cases = [
                ("nothing", None, False, False),
                ("an untracked source file, which the build takes by wildcard", ("runtime/log/Extra.cpp", "int b;\n"),
                 False, True),
                ("an untracked file in a deeper source folder", ("tests/e2e/New.cpp", "int c;\n"), False, True),
                ("an ignored file in a source folder", ("runtime/log/x.swp", "x"), False, False),
                ("an untracked file outside the source folders", ("docs/notes.md", "n\n"), False, False),
                ("a tracked file changed", ("runtime/log/ULog.cpp", "int a2;\n"), False, True),
                ("a tracked file changed and staged", ("runtime/log/ULog.cpp", "int a3;\n"), True, True),
                ("a new file staged outside the source folders", ("docs/staged.md", "s\n"), True, True),
            ]
            for what, write, staged, changed in cases:
                with self.subTest(what):
                    path = os.path.join(d, write[0]) if write else None
                    if write:
                        os.makedirs(os.path.dirname(path), exist_ok=True)
                        with open(path, "w") as fh:
                            fh.write(write[1])
                        if staged:
                            self.git("add", "--", write[0])
                    try:
                        self.assertEqual(self.commit_line(), head + (" (with changes)" if changed else ""))
                    finally:
                        if write:
                            self.git("reset", "-q", "--hard")
                            self.git("clean", "-qfdx")


class BenchBuildFlagsTest(unittest.TestCase):
    """The flags of the build lines (scripts/bench_build.py) from the build
    tool's commands as CMake writes them, and whether they are a release
    build's."""

    CXX = "/usr/bin/c++"
    COMPILE = (CXX + ' -DGW_BINARY_DIR=\\"/work/b\\" -D_FILE_OFFSET_BITS=64 -I/work/main/kesto -isystem /usr/include/x '
               "-O2 -DNDEBUG -Wall -Wextra -std=c++17 %s -MD -MT k/a.o -MF k/a.o.d -o k/a.o -c /work/main/k/a.cpp")
    LINK = ": && " + CXX + " -O2 -DNDEBUG %s k/a.o -o k/kesto runtime/libgw.a -Wl,-rpath,/work/b/lib -lzmq && :"

    def test_flags_that_change_the_code_are_shown_and_refused(self):
        # Each case: what the compiles and the links add to a release
        # build's commands, the fault named (None: a release build).
        cases = [
            ("a release build's commands", "", "", None),
            ("a header read before the source", "-include /work/main/dbg.h", "", "-include (compiles)"),
            ("a plugin named by its path", "-fplugin=/usr/lib/p.so", "", "-fplugin=/usr/lib/p.so (compiles)"),
            ("a specs file of the links", "", "-specs=/usr/share/x.specs", "-specs=/usr/share/x.specs (links)"),
        ]
        for what, compile_adds, link_adds, fault in cases:
            with self.subTest(what):
                compiles, links, _ = bench_build.split([self.COMPILE % compile_adds, self.LINK % link_adds],
                                                       {self.CXX})
                lines = dict(RELEASE, **{"build compile flags": bench_build.shown_flags(compiles, "compile"),
                                         "build link flags": bench_build.shown_flags(links, "link")})
                faults = bench_build.release_faults(lines)
                if fault is None:
                    self.assertEqual(lines["build compile flags"],
                                     "every compile: -D_FILE_OFFSET_BITS=64 -O2 -DNDEBUG -Wall -Wextra -std=c++17; "
                                     "no others")
                    self.assertEqual(lines["build link flags"], "every link: -O2 -DNDEBUG; no others")
                    self.assertEqual(faults, [])
                else:
                    self.assertEqual(faults, ["flags no release build of the benchmarks has: " + fault])


@unittest.skipUnless(shutil.which("cmake") and shutil.which("ninja"), "no cmake or ninja")
class BenchBuildTest(unittest.TestCase):
    """The bench's release tree (scripts/bench_head.sh's gw_bench_configure)
    and its build lines read back from the tree (scripts/bench_build.py),
    on a tree of this project configured here."""

    SRC = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    TARGETS = ["kesto", "bench_log"]

    def build_lines(self, tree):
        out = subprocess.run([sys.executable, os.path.join(self.SRC, "scripts", "bench_build.py"), "--release", tree,
                              *self.TARGETS], capture_output=True, text=True, timeout=120)
        return out.returncode, bench_build.parse(out.stdout.splitlines()), out.stderr

    def test_a_tree_configured_otherwise_before_is_built_as_a_release_tree(self):
        with tempfile.TemporaryDirectory() as d:
            tree = os.path.join(d, "bench")
            # A tree configured before as a sanitizer build at -O0, whose
            # cache keeps that for every option a configure does not state.
            subprocess.run(["cmake", "-S", self.SRC, "-B", tree, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Debug",
                            "-DGW_SANITIZE=ON", "-DCMAKE_CXX_FLAGS=-O0", "-DGW_TESTS=OFF", "-DGW_BENCH=ON"],
                           check=True, capture_output=True, timeout=300)
            rc, lines, err = self.build_lines(tree)
            self.assertEqual(rc, 1, lines)
            for reason in ("build type Debug, not Release", "GW_SANITIZE=ON, not OFF",
                           "sanitizers in the build: -fsanitize=address,undefined", "compiled with -O0 beside -O2"):
                self.assertIn(reason, err)
            # Configured as scripts/bench does: every option stated.
            subprocess.run(["bash", "-c", '. scripts/bench_head.sh && gw_bench_configure "$0"', tree], cwd=self.SRC,
                           check=True, capture_output=True, timeout=300)
            rc, lines, err = self.build_lines(tree)
            self.assertEqual(rc, 0, err)
            self.assertEqual(lines["build type"], "Release")
            self.assertTrue(lines["build options"].startswith("GW_SANITIZE=OFF GW_TSAN=OFF GW_LIBFUZZER=OFF"),
                            lines["build options"])
            every = lines["build compile flags"].split(";")[0].split()
            self.assertIn("-O2", every)
            self.assertIn("-DNDEBUG", every)
            self.assertNotIn("-fsanitize", lines["build compile flags"] + lines["build link flags"])
            self.assertNotIn("-O0", lines["build compile flags"])
            # spdlog and fmt header-only in the logger's benchmark.
            self.assertIn("-DFMT_HEADER_ONLY=1", lines["build compile flags"])
            self.assertNotIn("SPDLOG_COMPILED_LIB", lines["build compile flags"])
            self.assertRegex(lines["build compilers"], r"^C\+\+ /\S+ \(.*\d")
            self.assertIn("libspdlog-dev", lines["build libraries"])


if __name__ == "__main__":
    unittest.main()
