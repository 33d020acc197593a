#!/usr/bin/env python3
"""One table from several kept runs of scripts/bench.

  scripts/bench_summary.py [--all] RUN1 RUN2 RUN3 ...

Each RUN is the whole output of a full run, kept by `scripts/bench --keep
FILE`. The runs must be at least three, all full (no quick run, no run
that ended with a failed step) and all of one commit without changes.
Each figure of the table is the median of the runs' figures (each run's
figure being its own median over its rounds), with the lowest and the
highest run beside it; the last column says what every run shows: "below
1" where every run's ratio is below 1 (the system cheaper, or its ticks
less late), "within 2x" where every run's ratio is at most 2 (and not
below 1 in every run), "-" where neither holds in every run. A claim
("faster than", "within 2x") stands only where that column makes it.

The output is Markdown: the runs, then the headline rows (the rows the
README and docs/performance.md speak of), then with --all every row of
the runs' tables. The status is 2 when the runs do not make one summary
(too few, not full, not of one commit, a row missing from one of them).
"""
import argparse
import re
import statistics
import sys

# The headline rows: (measure, system, baseline), in the order shown.
HEADLINE = [
    ("relay-rt64-warn@1cpu", "gw-kesto", "raw-3hops"),
    ("relay-rt64-info@1cpu", "gw-kesto", "raw-3hops"),
    ("relay-rt64-warn@1cpu", "gw-kesto", "loop-3hops"),
    ("relay-rt64-info@1cpu", "gw-kesto", "loop-3hops"),
    ("relay-rt64-warn@1cpu", "gw-kesto", "zmq-2fwd"),
    ("relay-rt64-info@1cpu", "gw-kesto", "zmq-2fwd"),
    ("line-rt-warn", "gw-tolv", "raw-tcp"),
    ("line-rt-info", "gw-tolv", "raw-tcp"),
    ("rt64@1cpu", "gw-block", "raw-tcp"),
    ("rt64@1cpu", "gw-block", "zmq"),
    ("log-kept-open", "gw-ulog", "spdlog"),
    ("tick10ms-late-p50", "gw-tolv-warn", "timerfd-flood"),
    ("tick10ms-late-p99", "gw-tolv-warn", "timerfd-flood"),
    ("tick10ms-late-p50", "gw-tolv-info", "timerfd-flood"),
    ("tick10ms-late-p99", "gw-tolv-info", "timerfd-flood"),
    ("tick10ms-late-over100us", "gw-ptm-flood", "timerfd-flood"),
]

COLUMNS = ("measure", "unit", "system", "value", "sys/msg", "baseline", "value", "sys/msg", "ratio", "min", "max")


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
        try:
            with open(path, errors="replace") as f:
                lines = f.read().splitlines()
        except OSError as e:
            raise RunError(f"{path}: {e.strerror}")
        table = False
        for line in lines:
            if line.startswith("quick run:"):
                raise RunError(f"{path}: a quick run, whose figures are never reported")
            if line.startswith("failed step:"):
                raise RunError(f"{path}: a run that did not end whole ({line})")
            m = re.match(r"(machine|commit|began): (.*)$", line)
            if m and m.group(1) not in self.head:
                self.head[m.group(1)] = m.group(2)
                continue
            m = re.match(r"cores: (\d+)\s+rounds: (\d+)", line)
            if m:
                self.head["cores"], self.head["rounds"] = m.groups()
                continue
            words = line.split()
            if tuple(words) == COLUMNS:
                table = True
                continue
            if table:
                if len(words) != len(COLUMNS):
                    table = False
                    continue
                row = dict(zip(("measure", "unit", "system", "value", "sysmsg", "baseline", "bvalue", "bsysmsg",
                                "ratio", "min", "max"), words))
                key = (row["measure"], row["system"], row["baseline"])
                if key not in self.rows:
                    self.order.append(key)
                self.rows[key] = row
        for what in ("commit", "began", "machine", "rounds"):
            if what not in self.head:
                raise RunError(f"{path}: no {what} line: not the whole output of a run of scripts/bench")
        if not any(line.startswith("whole run:") for line in lines):
            raise RunError(f"{path}: no 'whole run' line: the run did not end whole")
        if not self.rows:
            raise RunError(f"{path}: no table")


def number(text):
    """A figure of the table; None for "-"."""
    if text == "-":
        return None
    try:
        return float(text)
    except ValueError:
        return None


def shown(x, unit):
    """A figure as the summary shows it: ns as us or ms, shares in per cent."""
    if x is None:
        return "-"
    if unit in ("ns", "ns/msg"):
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


def claim(ratios):
    rs = [r for r in ratios if r is not None]
    if not rs or len(rs) < len(ratios):
        return "-"
    if all(r < 1 for r in rs):
        return "below 1"
    if all(r <= 2 for r in rs):
        return "within 2x"
    return "-"


def summary_rows(runs, keys):
    out = []
    for key in keys:
        rows = [r.rows[key] for r in runs]
        unit = rows[0]["unit"]
        ratios = [number(row["ratio"]) for row in rows]
        rs = [x for x in ratios if x is not None]
        out.append((
            "`%s`" % key[0], "`%s`" % key[1],
            spread([number(row["value"]) for row in rows], lambda x: shown(x, unit)),
            spread([number(row["sysmsg"]) for row in rows], lambda x: shown(x, "")),
            "`%s`" % key[2],
            spread([number(row["bvalue"]) for row in rows], lambda x: shown(x, unit)),
            spread([number(row["bsysmsg"]) for row in rows], lambda x: shown(x, "")),
            ratio_text(statistics.median(rs)) if rs else "-",
            ratio_text(min(rs)) if rs else "-",
            ratio_text(max(rs)) if rs else "-",
            claim(ratios)))
    return out


def table(rows):
    head = ("measure", "system", "system's value", "its syscalls", "baseline", "baseline's value", "its syscalls",
            "ratio", "lowest run", "highest run", "every run")
    lines = ["| " + " | ".join(head) + " |", "|" + " --- |" * len(head)]
    lines += ["| " + " | ".join(r) + " |" for r in rows]
    return "\n".join(lines)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--all", action="store_true", help="every row of the runs' tables as well")
    ap.add_argument("runs", nargs="+", help="the kept runs (scripts/bench --keep FILE)")
    a = ap.parse_args(argv)
    try:
        runs = [Run(p) for p in a.runs]
        if len(runs) < 3:
            raise RunError(f"{len(runs)} run(s): a summary takes at least three full runs of one commit")
        commits = sorted({r.head["commit"] for r in runs})
        if len(commits) != 1:
            raise RunError("the runs are of more than one commit: " + ", ".join(commits))
        if "(with changes)" in commits[0]:
            raise RunError(f"the runs are of commit {commits[0]}: a tree with changes is no commit")
        for key in HEADLINE:
            for r in runs:
                if key not in r.rows:
                    raise RunError(f"{r.path}: no row {' '.join(key)}")
    except RunError as e:
        print(f"bench_summary: {e}", file=sys.stderr)
        return 2
    print(f"{len(runs)} full runs of commit {commits[0]}:")
    print()
    for r in runs:
        print(f"- `{r.path}`: began {r.head['began']}; {r.head['machine']}; rounds: {r.head['rounds']}")
    print()
    print("Each figure: the median of the runs' figures (each run's own median over its rounds), the lowest and the "
          "highest run in brackets; the ratio (system over baseline) likewise. \"every run\": what every run's ratio "
          "shows (below 1: the system's cost or lateness below the baseline's; within 2x: at most twice it).")
    print()
    print(table(summary_rows(runs, HEADLINE)))
    if a.all:
        keys = [k for k in runs[0].order if all(k in r.rows for r in runs[1:])]
        left = sorted({k for r in runs for k in r.rows} - set(keys))
        print()
        print(table(summary_rows(runs, keys)))
        if left:
            print()
            print("Rows not in every run (left out): " + "; ".join(" ".join(k) for k in left))
    return 0


if __name__ == "__main__":
    sys.exit(main())
