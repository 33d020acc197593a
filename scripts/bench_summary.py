#!/usr/bin/env python3
"""One table from several kept runs of scripts/bench.

  scripts/bench_summary.py [--all] RUN1 RUN2 RUN3 ...

Each RUN is the whole output of a full run, kept by `scripts/bench --keep
FILE`. The runs must be at least three different runs, all full (no quick
run, no run that ended with a failed step, no round whose ticks or flood
fell short of their rate), all of one named commit without changes, on
one machine, of one build (the same build lines, those of a release build
as scripts/bench makes it: scripts/bench_build.py), with the same rounds
(an even count, four at least: the contenders' order balances over pairs
of rounds) and ticks. Each run must agree with itself: its two heads (before
its rounds and after them) alike, every line of its tables a row of them,
each row of its table once, each row's ratio columns within its values'
bounds (see row_fault), each contender's place rows holding its rounds,
its whole length no shorter than the steps it names. The tool
guards against mistakes and mixed-up runs, not against a file edited to
agree with itself.

Each figure of the table is the median of the runs' figures (each run's
figure being the one its own table shows: its median over its rounds, for
-ivmin the least and for -ivmax the greatest), with the lowest and the
highest run beside it. A run's ratio is its system's value over its
baseline's value, the two figures it shows, unrounded; the table's ratio
is the median of the system's values over the median of the baseline's,
unrounded (so that its last digit may differ from the quotient of the
rounded medians shown), and the lowest and highest run's ratio stand
beside it. A ratio that the rounding of a run's figures leaves looser
than about 2.5 % either way is not shown ("too coarse").

Each measure has a direction: lower is better (costs, latencies,
lateness, the longest interval between ticks, memory), higher is better
(the shortest interval between ticks: a shorter one means bunched ticks)
or none (the count of ticks). The last column ("every run's median") says
what every run's median shows, in the measure's direction only, for every
ratio a run's figures allow with their rounding undone either way:
"below 1" (lower is better) or "above 1" (higher is better) where every
run has the system better; "within 2x" where every run's ratio is within
a factor of two on the worse side (at most 2, or at least 0.5) and not
better in every run; "-" where neither holds in every run, where the
measure has no direction and where a run lacks the figure. It is a claim
of each run's median over its rounds, not of each round. A claim ("faster
than", "within 2x") stands only where that column makes it.

The output is Markdown: the runs, their build, the headline rows (the
rows the README and docs/performance.md speak of, naming every baseline
the runs hold), then for each baseline those rows name the system's best
and worst row against it (over every row the runs share, "best and worst"
where one row is both; see extremes), the rows not in every run, the
places that lean the same way in every run (see place_lean), then with
--all every row of the runs' tables.

The runs must name a commit of the git tree the tool runs in (or the one
--tree names); outside a git tree the commit is not looked up. The status is 2
when the runs do not make one summary (with the reason on standard error).
"""
import argparse
import calendar
import hashlib
import os
import re
import subprocess
import time
from fractions import Fraction
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_build  # noqa: E402

# The headline rows: (measure, system, baseline), in the order shown; every
# baseline the runs hold is named by one at least, so that each has its
# best and worst row. The logger's rows are those of the mode in service
# (the file opened per line), the loop's those of the programs' mode.
HEADLINE = [
    ("relay-rt64-warn@1cpu", "gw-kesto", "raw-3hops"),
    ("relay-rt64-info@1cpu", "gw-kesto", "raw-3hops"),
    ("relay-rt64-warn@1cpu", "gw-kesto", "sel-3hops"),
    ("relay-rt64-warn@1cpu", "gw-kesto", "loop-3hops"),
    ("relay-rt64-info@1cpu", "gw-kesto", "loop-3hops"),
    ("relay-rt64-warn@1cpu", "gw-kesto", "zmq-2fwd"),
    ("relay-rt64-info@1cpu", "gw-kesto", "zmq-2fwd"),
    ("line-rt-warn", "gw-tolv", "raw-tcp"),
    ("line-rt-info", "gw-tolv", "raw-tcp"),
    ("rt64@1cpu", "gw-block", "raw-tcp"),
    ("rt64@1cpu", "gw-block", "zmq"),
    ("st64@1cpu", "gw-block", "raw-batch"),
    ("loop", "gw-world-select", "libevent"),
    ("loop", "gw-world-select", "raw-epoll"),
    ("loop", "gw-world-select", "blocking"),
    ("log-open-per-line", "gw-ulog", "spdlog"),
    ("log-open-per-line", "gw-ulog", "write"),
    ("log-open-per-line", "gw-ulog", "fstat-write"),
    ("VmRSS", "kesto-npu-after-relay-load", "gw_block_peer-at-rest"),
    ("tick10ms-late-p50", "gw-tolv-warn", "timerfd-flood"),
    ("tick10ms-late-p99", "gw-tolv-warn", "timerfd-flood"),
    ("tick10ms-late-p50", "gw-tolv-info", "timerfd-flood"),
    ("tick10ms-late-p99", "gw-tolv-info", "timerfd-flood"),
    ("tick10ms-late-over100us", "gw-ptm-flood", "timerfd-flood"),
]

COLUMNS = ("measure", "unit", "system", "value", "sys/msg", "baseline", "value", "sys/msg", "ratio", "min", "max")

# The columns of a run's place table (scripts/bench).
PLACE_COLUMNS = ("place-of", "contender", "beside", "side", "rounds", "places", "figures", "earlier", "later",
                 "later/earlier")

# A figure of a run's tables as scripts/bench prints it, or "-" for none.
FIGURE = r"(?:-|-?\d+(?:\.\d+)?)"

# The columns of the run's table that hold figures, and how a place row's
# columns read: its rounds, its places and its figures one per round,
# then the earlier and the later median and their quotient.
ROW_FIGURES = (3, 4, 6, 7, 8, 9, 10)
PLACE_ROW = re.compile(r"(\d+(?:,\d+)*) (\d+(?:,\d+)*) (%s(?:,%s)*) %s %s %s" % ((FIGURE,) * 5))

# The head lines of a run (besides its build lines) that scripts/bench
# prints twice, before its rounds and after them: both say the same.
HEAD_LINES = ("machine", "commit", "began")

# How far a contender's later/earlier must lie from 1, either way, in every
# run for the place to count as moving its figure (a factor: 10 %).
PLACE_LEAN = Fraction(110, 100)

# The lines that say how long the run had gone on at a step: a run's whole
# length is at least the last of them.
STEP = re.compile(r"^(?:round \d+ done|syscalls counted|memory read) \((\d+) s[,)]")

# How far apart the least and the greatest ratio a run's rounded figures
# allow may lie for its ratio to be shown (a factor): about 2.5 % each way.
MAX_SPREAD = Fraction(105, 100)


class RunError(Exception):
    pass


class Run:
    """One kept run: its head lines and its table's rows by (measure,
    system, baseline)."""

    def __init__(self, path):
        self.path = path
        self.head = {}
        self.rows = {}
        self.order = []
        self.places = {}
        try:
            with open(path, "rb") as f:
                data = f.read()
            self.ident = os.stat(path)
        except OSError as e:
            raise RunError(f"{path}: {e.strerror}")
        self.digest = hashlib.sha256(data).hexdigest()
        lines = data.decode(errors="replace").splitlines()
        table = place = False
        results = hashlib.sha256()  # the table's rows: what the run measured
        steps = [0]  # how long the run had gone on at each step it names
        heads = {}  # each head line's texts, one a head
        place_lines = {}  # each place row's line, by its key
        self.build = bench_build.parse(lines)
        for line in lines:
            if line.startswith("quick run:"):
                raise RunError(f"{path}: a quick run, whose figures are never reported")
            if line.startswith("failed step:"):
                raise RunError(f"{path}: a run that did not end whole ({line})")
            if re.match(r"round \d+: .*fell short of their rate", line):
                raise RunError(f"{path}: a round whose ticks or flood fell short of their rate ({line})")
            if re.match(r"(error in round \d+|left out): ", line):
                raise RunError(f"{path}: a round that measured nothing whole ({line})")
            m = re.match(r"(%s): (.*)$" % "|".join(HEAD_LINES), line) or bench_build.LINE.match(line)
            if m:
                heads.setdefault(m.group(1), []).append(m.group(2).strip())
                if m.group(1) in HEAD_LINES:
                    self.head.setdefault(m.group(1), m.group(2).strip())
                    continue
            m = re.match(r"cores: (\d+)\s+rounds: (\d+)(?:\s+ticks: (\d+))?", line)
            if m:
                self.head["cores"], self.head["rounds"] = m.group(1), m.group(2)
                if m.group(3):
                    self.head["ticks"] = m.group(3)
                continue
            m = STEP.match(line)
            if m:
                steps.append(int(m.group(1)))
            words = line.split()
            if tuple(words) == COLUMNS:
                table, place = True, False
                continue
            if tuple(words) == PLACE_COLUMNS:
                table, place = False, True
                continue
            # A table ends at an empty line or at the run's last line;
            # every line before that is one of its rows.
            if (table or place) and (not words or line.startswith("whole run:")):
                table = place = False
            if place:
                if len(words) != len(PLACE_COLUMNS) or not PLACE_ROW.fullmatch(" ".join(words[4:])) or \
                        not len(words[4].split(",")) == len(words[5].split(",")) == len(words[6].split(",")):
                    raise RunError(f"{path}: a line of its place table that is no place row: '{line.strip()}' (a "
                                   "row: the measure, contender, beside and side, the rounds, the places and the "
                                   "figures one per round, earlier, later and later/earlier)")
                key = tuple(words[:4])
                if key in place_lines:
                    raise RunError(f"{path}: the place row {' '.join(key)} stands twice in its place table: "
                                   f"'{line.strip()}'")
                place_lines[key] = line.strip()
                self.places[key] = number(words[9])
                continue
            if table:
                if len(words) != len(COLUMNS) or any(not re.fullmatch(FIGURE, words[i]) for i in ROW_FIGURES):
                    raise RunError(f"{path}: a line of its table that is no row: '{line.strip()}' (a row: "
                                   f"{len(COLUMNS)} columns, each figure a number or '-')")
                row = dict(zip(("measure", "unit", "system", "value", "sysmsg", "baseline", "bvalue", "bsysmsg",
                                "ratio", "min", "max"), words))
                key = (row["measure"], row["system"], row["baseline"])
                if key in self.rows:
                    raise RunError(f"{path}: the row {' '.join(key)} stands twice in its table: a table holds "
                                   "each row once")
                self.order.append(key)
                self.rows[key] = row
                fault = row_fault(row)
                if fault:
                    raise RunError(f"{path}: the row {' '.join(key)} contradicts itself: {fault}")
                results.update(" ".join(words).encode() + b"\n")
                continue
            m = re.match(r"whole run: (\d+) s$", line)
            if m:
                self.head["length"] = int(m.group(1))
        for what in ("commit", "began", "machine", "rounds"):
            if what not in self.head:
                raise RunError(f"{path}: no {what} line: not the whole output of a run of scripts/bench")
        if not any(line.startswith("whole run:") for line in lines):
            raise RunError(f"{path}: no 'whole run' line: the run did not end whole")
        if not self.rows:
            raise RunError(f"{path}: no table")
        # Both heads (before the rounds and after them) name one machine,
        # commit, start and build: a run whose heads differ is not one run
        # of one build, whichever head is read.
        for what, texts in heads.items():
            other = next((t for t in texts if t != texts[0]), None)
            if other is not None:
                raise RunError(f"{path}: its heads differ in their '{what}:' line ('{texts[0]}', then '{other}'): "
                               "both heads of a run name the one machine, commit and build it measured")
        if "length" in self.head and self.head["length"] < max(steps):
            raise RunError(f"{path}: its whole run lasted {self.head['length']} s by its last line, less than the "
                           f"{max(steps)} s an earlier line of it names: not the length of that run")
        rounds = int(self.head["rounds"]) if self.head["rounds"].isdigit() else 0
        if rounds < 4 or rounds % 2:
            what = ("a single round" if rounds == 1 else "an odd count of rounds" if rounds % 2 else
                    "two rounds, one pair" if rounds == 2 else "no count of rounds")
            raise RunError(f"{path}: {what} (rounds: {self.head['rounds']}): a summary takes runs of an even count "
                           "of rounds, four at least: the contenders' order balances over each pair of rounds, and "
                           "only over two pairs or more does every contender change its place")
        # Each contender's place rows (one a CPU side) hold the run's rounds
        # between them, each round once: a row of other rounds is of
        # another run, or damaged.
        want = set(range(1, rounds + 1))
        held = {}
        for key, line in place_lines.items():
            got = [int(r) for r in line.split()[4].split(",")]
            if len(set(got)) != len(got) or not set(got) <= want or (key[3] == "-" and set(got) != want):
                raise RunError(f"{path}: the place row '{line}' holds the rounds {','.join(map(str, got))}, not "
                               f"those of its run's {rounds} rounds")
            seen = held.setdefault(key[:3], [set(), line])
            if seen[0] & set(got):
                raise RunError(f"{path}: the place row '{line}' holds a round another side's row holds as well")
            seen[0] |= set(got)
        for got, line in held.values():
            if got != want:
                raise RunError(f"{path}: the place rows of '{line}' hold the rounds {','.join(map(str, sorted(got)))} "
                               f"between their sides, not those of its run's {rounds} rounds")
        faults = bench_build.release_faults(self.build)
        if faults:
            raise RunError(f"{path}: not a release build as scripts/bench makes it: " + "; ".join(faults))
        self.results = results.hexdigest()
        # When the run went on: from its start for the length its last
        # line states. Older runs state their start to the minute, after
        # their build, which their length counts in: their times are
        # known to about a minute (slack).
        m = re.match(r"(\d{4}-\d\d-\d\d \d\d:\d\d)(:\d\d)? UTC", self.head["began"])
        if not m:
            raise RunError(f"{path}: its began line states no start ({self.head['began']})")
        self.start = calendar.timegm(time.strptime(m.group(1) + (m.group(2) or ":00"), "%Y-%m-%d %H:%M:%S"))
        self.slack = 0 if m.group(2) else 60
        self.end = self.start + self.head.get("length", 0)
        if "ticks" not in self.head:
            # A run that does not state its ticks: the least count of the
            # plain timerfd baseline's ticks, which ticks as often as the
            # run asks of every tick contender.
            counts = [number(r["bvalue"]) for k, r in self.rows.items() if k[0] == "tick10ms-n"]
            counts = [c for c in counts if c is not None]
            if counts:
                self.head["ticks"] = "%.0f" % min(counts)
                self.head["ticks-counted"] = True


def number(text):
    """A figure of a run's table; None for "-"."""
    if text == "-":
        return None
    try:
        return float(text)
    except ValueError:
        return None


def exact(text):
    """A figure of a run's table as the exact decimal it shows, with half a
    unit of its last digit (what its rounding may have moved it); None for
    "-"."""
    m = re.fullmatch(r"-?\d+(?:\.(\d+))?", text)
    if not m:
        return None
    return Fraction(text), Fraction(1, 2 * 10 ** len(m.group(1) or ""))


def run_bounds(row):
    """The least and the greatest ratio a run's two figures allow, their
    rounding undone either way; None where a figure is missing, and a
    greatest of None where the baseline's may be 0."""
    v, b = exact(row["value"]), exact(row["bvalue"])
    if v is None or b is None or b[0] <= 0:
        return None
    lo = max(v[0] - v[1], Fraction(0)) / (b[0] + b[1])
    hi = (v[0] + v[1]) / (b[0] - b[1]) if b[0] > b[1] else None
    return lo, hi


def row_fault(row):
    """Why a run's row contradicts itself, None when it does not: its ratio
    column (the median of the rounds' ratios) outside its minimum and
    maximum, no ratio beside a baseline's value above 0 (only rounds whose
    baseline is 0 give none), or its values' quotient outside the rounds'
    least and greatest ratio. The values are of the rounds the ratios pair
    (scripts/bench), so each value lies between the least and the greatest
    ratio times the other (a median, a least or a greatest of rounds each
    within those bounds): the check allows for the rounding of the four
    figures shown, half a unit of each one's last digit."""
    cols = [exact(row[k]) for k in ("ratio", "min", "max")]
    if any(c is None for c in cols) != all(c is None for c in cols):
        return "a ratio without its minimum or maximum (%s %s %s)" % (row["ratio"], row["min"], row["max"])
    v, b = exact(row["value"]), exact(row["bvalue"])
    if cols[0] is None:
        if b is not None and b[0] - b[1] > 0 and v is not None:
            return "no ratio beside a baseline's value of %s" % row["bvalue"]
        return None
    (ratio, _), (lo, _), (hi, _) = cols
    if not lo <= ratio <= hi:
        return "its ratio %s outside its minimum %s and maximum %s" % (row["ratio"], row["min"], row["max"])
    bounds = run_bounds(row)
    if bounds is None:
        return None
    least, most = bounds
    half = Fraction(1, 200)  # of the ratio columns' last digit
    if least > hi + half or (most is not None and most < lo - half):
        return "its values %s and %s make a ratio outside its minimum %s and maximum %s" % (
            row["value"], row["bvalue"], row["min"], row["max"])
    return None


def direction(measure, unit):
    """Which way the system is better: "lower", "higher", or None (a count)."""
    if unit == "ticks" or measure.endswith("-n"):
        return None
    if measure.endswith("-ivmin"):
        return "higher"
    return "lower"


def shown(x, unit):
    """A figure as the summary shows it: ns as us or ms, shares in per cent."""
    if x is None:
        return "-"
    if unit in ("ns", "ns/msg"):
        if abs(x) < 1000:
            return ("%.0f ns" if abs(x) >= 100 else "%.1f ns" if abs(x) >= 10 else "%.2f ns" if abs(x) >= 1 or x == 0
                    else "%.3f ns") % x
        us = x / 1000.0
        if us >= 1000:
            return "%.2f ms" % (us / 1000.0)
        return ("%.0f us" if us >= 100 else "%.1f us" if us >= 10 else "%.2f us") % us
    if unit == "share":
        return "%.1f %%" % (x * 100.0)
    if unit == "kB":
        return "%.0f kB" % x
    return "%.0f" % x if abs(x) >= 100 else "%.2f" % x if abs(x) >= 1 or x == 0 else "%.3f" % x


def ratio_text(x):
    return "-" if x is None else "%.2f" % x


def spread(values, fmt):
    """The median of the runs' figures, then the lowest and the highest run."""
    vs = [v for v in values if v is not None]
    if not vs:
        return "-"
    if len(vs) < len(values):
        return fmt(statistics.median(vs)) + " (not every run)"
    return "%s (%s to %s)" % (fmt(statistics.median(vs)), fmt(min(vs)), fmt(max(vs)))


def run_ratio(row):
    """A run's ratio: its system's value over its baseline's, unrounded;
    None where one of them is missing or the baseline's is 0."""
    v, b = number(row["value"]), number(row["bvalue"])
    if v is None or b is None or b == 0:
        return None
    return v / b


def claim(bounds, way):
    """What every run shows in the measure's direction, for every ratio its
    rounded figures allow (bounds: each run's least and greatest ratio)."""
    if way is None or not bounds or any(b is None for b in bounds):
        return "-"
    if way == "lower":
        if all(hi is not None and hi < 1 for _, hi in bounds):
            return "below 1"
        if all(hi is not None and hi <= 2 for _, hi in bounds):
            return "within 2x"
    else:
        if all(lo > 1 for lo, _ in bounds):
            return "above 1"
        if all(lo >= Fraction(1, 2) for lo, _ in bounds):
            return "within 2x"
    return "-"


class Summary:
    """One row of the summary from the runs' rows of one key."""

    def __init__(self, runs, key):
        rows = [r.rows[key] for r in runs]
        self.key = key
        self.unit = rows[0]["unit"]
        self.way = direction(key[0], self.unit)
        self.values = [number(row["value"]) for row in rows]
        self.bvalues = [number(row["bvalue"]) for row in rows]
        self.ratios = [run_ratio(row) for row in rows]
        bounds = [run_bounds(row) for row in rows]
        # A ratio its figures' rounding leaves too loose to be shown.
        self.coarse = any(b is not None and (b[1] is None or b[0] == 0 or b[1] / b[0] > MAX_SPREAD)
                          for b in bounds)
        self.whole = all(r is not None for r in self.ratios)
        self.ratio = None
        if self.whole:
            bm = statistics.median(self.bvalues)
            self.ratio = statistics.median(self.values) / bm if bm else None
        self.claim = claim(bounds, self.way)
        rs = [r for r in self.ratios if r is not None]
        self.cells = (
            "`%s`" % key[0], "`%s`" % key[1],
            spread(self.values, lambda x: shown(x, self.unit)),
            spread([number(row["sysmsg"]) for row in rows], lambda x: shown(x, "")),
            "`%s`" % key[2],
            spread(self.bvalues, lambda x: shown(x, self.unit)),
            spread([number(row["bsysmsg"]) for row in rows], lambda x: shown(x, "")),
            self.way or "-",
            # Figures too coarse to divide make no ratio either.
            "-" if self.coarse else ratio_text(self.ratio),
            ratio_text(min(rs)) if self.whole and not self.coarse else "-",
            ratio_text(max(rs)) if self.whole and not self.coarse else "-",
            "too coarse" if self.coarse else self.claim)

    def worse(self, ratio):
        """How far a ratio has the system trail (above 1) or lead (below 1),
        in the measure's direction (inf: a baseline of 0 beside a system
        figure above it, where lower is better)."""
        if self.way == "lower":
            return ratio
        return float("inf") if ratio == 0 else 0.0 if ratio == float("inf") else 1.0 / ratio

    def leads(self):
        """Whether the row can be a best row: a measure with a direction,
        every run's ratio, and figures fine enough for them."""
        return self.way is not None and not self.coarse and bool(self.ratio) and all(self.ratios)

    def medians_ratio(self):
        """The ratio of the medians for the worst row: also where the
        figures are too coarse for the ratio shown, and infinite where the
        baseline's median is 0 and the system's above it (1 where both are
        0); None where a run lacks a figure or the measure has no way."""
        if self.way is None or any(v is None for v in self.values + self.bvalues):
            return None
        vm, bm = statistics.median(self.values), statistics.median(self.bvalues)
        if bm == 0:
            return float("inf") if vm > 0 else 1.0
        return vm / bm

    def worst_cells(self):
        """The row's cells as a worst row shows them: a ratio too coarse for
        the table shown all the same, said so; a baseline of 0 said so."""
        r = self.medians_ratio()
        if r == float("inf"):
            return self.cells[:8] + ("above any: the baseline's 0",) + self.cells[9:]
        if self.coarse:
            return self.cells[:8] + ("%s (coarse)" % ratio_text(r),) + self.cells[9:]
        return self.cells


HEAD = ("measure", "system", "system's value", "its syscalls", "baseline", "baseline's value", "its syscalls",
        "better", "ratio", "lowest run", "highest run", "every run's median")


def table(rows, lead=None):
    head = ((lead,) if lead else ()) + HEAD
    lines = ["| " + " | ".join(head) + " |", "|" + " --- |" * len(head)]
    lines += ["| " + " | ".join(r) + " |" for r in rows]
    return "\n".join(lines)


def extremes(runs, keys):
    """For each baseline the headline names, in its order: the system's
    best and worst row against it among the given rows. The best is the row
    whose run least in the system's favour is most in it (the best the
    system does in every run, a lead or not; figures too coarse for a ratio
    make no best row); the worst the row whose ratio of the medians is
    least in the system's favour, rows too coarse for a ratio shown ranked
    all the same by that ratio, and a baseline of 0 beside a system figure
    above it the worst of all."""
    out = []
    for base in dict.fromkeys(k[2] for k in HEADLINE):
        rows = [Summary(runs, k) for k in keys if k[2] == base]
        leading = [s for s in rows if s.leads()]
        trailing = [s for s in rows if s.medians_ratio() is not None]
        best = min(leading, key=lambda s: max(s.worse(r) for r in s.ratios)) if leading else None
        worst = max(trailing, key=lambda s: s.worse(s.medians_ratio())) if trailing else None
        if best is not None and worst is best:
            # One row both: the best row is also the worst by the rule.
            out.append(("best and worst against `%s`" % base,) + best.cells)
            continue
        if best is not None:
            out.append(("best against `%s`" % base,) + best.cells)
        if worst is not None:
            out.append(("worst against `%s`" % base,) + worst.worst_cells())
    return out


def place_lean(runs):
    """What the runs' place tables show together: of the rows (a
    contender's side) in every run's table, those whose later/earlier leans
    the same way by more than PLACE_LEAN in every run, beside how many
    would were the runs independent (for each way, each run's share of rows
    leaning that way, multiplied over the runs; the two ways' products
    added, times the rows); None when the
    runs hold no place table."""
    keys = [k for k in runs[0].places if all(k in r.places and r.places[k] is not None for r in runs)]
    if not keys:
        return None
    up, down = float(PLACE_LEAN), float(1 / PLACE_LEAN)
    leaning = [k for k in keys if all(r.places[k] > up for r in runs) or all(r.places[k] < down for r in runs)]
    chance_up = chance_down = 1.0
    for r in runs:
        chance_up *= sum(r.places[k] > up for k in keys) / len(keys)
        chance_down *= sum(r.places[k] < down for k in keys) / len(keys)
    text = ("Places (each run's place table: later/earlier, a contender's median figure at its later places over "
            "its earlier ones on one CPU side): of %d rows in every run, %d lean the same way by more than %.0f %% "
            "in every run (above %.2f in each, or below %.2f in each), against about %.1f were the runs "
            "independent (for each way, each run's share of rows leaning that way, multiplied over the runs; the two "
            "ways' products added, times %d)" % (
                len(keys), len(leaning), float(PLACE_LEAN - 1) * 100, up, down,
                len(keys) * (chance_up + chance_down), len(keys)))
    if leaning:
        text += ": " + "; ".join("%s %s%s%s" % (m, c, "" if b == "-" else " beside " + b,
                                               "" if side == "-" else " side " + side) for m, c, b, side in leaning)
    return text + "."


def git_tree(path):
    """The top of the git work tree that holds path, or None."""
    try:
        out = subprocess.run(["git", "-C", path, "rev-parse", "--show-toplevel"], capture_output=True, text=True,
                             timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return None
    return out.stdout.strip() if out.returncode == 0 and out.stdout.strip() else None


def commit_in(tree, commit):
    """Whether commit names a commit of the git work tree."""
    try:
        out = subprocess.run(["git", "-C", tree, "cat-file", "-e", commit + "^{commit}"], capture_output=True,
                             timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return out.returncode == 0


def same_runs(runs, tree=None):
    """Refuses runs of which two are one run (one file, a copy of it, the
    same results under another head, or runs whose times overlap), of more
    than one commit or machine, of another count of rounds or ticks, or of
    no named commit, or of a commit the git tree (when given) lacks. One
    commit named with more digits in one run than in another is one
    commit, named by its longest name."""
    for i, a in enumerate(runs):
        for b in runs[:i]:
            if (a.ident.st_dev, a.ident.st_ino) == (b.ident.st_dev, b.ident.st_ino):
                raise RunError(f"{a.path} and {b.path} are one file: a summary takes different runs")
            if a.digest == b.digest:
                raise RunError(f"{a.path} and {b.path} hold the same run: a summary takes different runs")
            if a.results == b.results:
                raise RunError(f"{a.path} and {b.path} hold the same results: one run, whatever their heads say")
            if a.head["began"] == b.head["began"]:
                raise RunError(f"{a.path} and {b.path} began at the same moment ({a.head['began']}): "
                               "the same run, or runs beside each other")
            slack = max(a.slack, b.slack)
            if a.start < b.end - slack and b.start < a.end - slack:
                raise RunError(f"{a.path} and {b.path} overlap in time (began {b.head['began']} for "
                               f"{b.head.get('length', 0)} s, began {a.head['began']} for {a.head.get('length', 0)} s): "
                               "runs beside each other measure each other")
    names = sorted({r.head["commit"] for r in runs}, key=len)
    commit = names[-1]
    if any(not commit.startswith(n) for n in names):
        raise RunError("the runs are of more than one commit: " + ", ".join(sorted(names)))
    if "(with changes)" in commit:
        raise RunError(f"the runs are of commit {commit}: a tree with changes is no commit")
    if not re.fullmatch(r"[0-9a-f]{7,40}", commit) or any(not re.fullmatch(r"[0-9a-f]{7,40}", n) for n in names):
        raise RunError(f"the runs are of commit {commit}: no commit named")
    if tree is not None and not commit_in(tree, commit):
        raise RunError(f"the runs are of commit {commit}, which is no commit of the tree {tree}")
    builds = {}
    for r in runs:
        builds.setdefault(tuple(sorted(r.build.items())), []).append(r)
    if len(builds) > 1:
        first = runs[0].build
        other = next(r for r in runs if r.build != first)
        keys = [k for k in sorted(set(first) | set(other.build)) if first.get(k) != other.build.get(k)]
        raise RunError("the runs differ in their build lines (%s): %s: %s; %s: %s" % (
            ", ".join("'%s:'" % k for k in keys), runs[0].path, "; ".join(first.get(k, "none") for k in keys),
            other.path, "; ".join(other.build.get(k, "none") for k in keys)))
    for what, name in (("machine", "machine"), ("rounds", "count of rounds"), ("ticks", "count of ticks")):
        seen = {}
        for r in runs:
            seen.setdefault(r.head.get(what, "not stated"), []).append(r.path)
        if len(seen) > 1:
            raise RunError(f"the runs differ in their {name}: " +
                           "; ".join("%s: %s" % (v, ", ".join(ps)) for v, ps in seen.items()))
    return commit


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--all", action="store_true", help="every row of the runs' tables as well")
    ap.add_argument("--tree", help="the git work tree whose commit the runs must name (default: the tree of the "
                    "current folder, if it is in one)")
    ap.add_argument("runs", nargs="+", help="the kept runs (scripts/bench --keep FILE)")
    a = ap.parse_args(argv)
    try:
        runs = [Run(p) for p in a.runs]
        if len(runs) < 3:
            raise RunError(f"{len(runs)} run(s): a summary takes at least three full runs of one commit")
        tree = git_tree(a.tree or os.getcwd())
        if a.tree and tree is None:
            raise RunError(f"--tree {a.tree}: no git work tree")
        commit = same_runs(runs, tree)
        for key in HEADLINE:
            for r in runs:
                if key not in r.rows:
                    raise RunError(f"{r.path}: no row {' '.join(key)}")
    except RunError as e:
        print(f"bench_summary: {e}", file=sys.stderr)
        return 2
    shared = [k for k in runs[0].order if all(k in r.rows for r in runs[1:])]
    left = sorted({k for r in runs for k in r.rows} - set(shared))
    ticks = runs[0].head.get("ticks", "not stated")
    if runs[0].head.get("ticks-counted"):
        ticks += " (counted: the run does not state them)"
    build = runs[0].build
    print(f"{len(runs)} full runs of commit {commit}:")
    print()
    for r in runs:
        print(f"- `{r.path}`: began {r.head['began']}; {r.head['machine']}; rounds: {r.head['rounds']}")
    print()
    print(f"Ticks of each tick contender and round: {ticks}.")
    print()
    print(f"Built alike in every run: build type {build['build type']}; {build['build options']}; "
          f"{build['build compilers']}; {build['build libraries']}.")
    if a.all:
        print()
        for k in ("build compile flags", "build link flags"):
            print(f"- {k}: {build[k]}")
    print()
    print("Each figure: the median of the runs' figures (each run's own, its median over its rounds), the lowest "
          "and the highest run in brackets. \"better\": the measure's direction. The ratio: the system's median "
          "over the baseline's, then the lowest and the highest run's ratio (its system's value over its "
          "baseline's; \"too coarse\" where the figures' rounding leaves it loose by more than 2.5 %), made from "
          "the unrounded medians. \"every run's median\": what every run's own figures, its medians over its "
          "rounds, show in the measure's direction only, for every ratio their rounding allows (below 1 or above "
          "1: the system better; within 2x: at most twice the cost, or at least half the value); a single round "
          "may lie beyond it (each run's own table gives the least and the greatest round's ratio).")
    print()
    print(table([Summary(runs, k).cells for k in HEADLINE]))
    print()
    print("The system's best and worst row against each baseline above, over every row the runs share (best: the "
          "row whose least favourable run is the most favourable; worst: the highest ratio of the medians, "
          "\"coarse\" where the table shows no ratio; \"best and worst\" where one row is both):")
    print()
    print(table(extremes(runs, shared), "row"))
    if left:
        print()
        print("Rows not in every run (left out): " + "; ".join(" ".join(k) for k in left))
    lean = place_lean(runs)
    if lean:
        print()
        print(lean)
    if a.all:
        print()
        print(table([Summary(runs, k).cells for k in shared]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
