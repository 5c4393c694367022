#!/usr/bin/env python3
"""Prints Google Benchmark JSON results as "X  project  floor  ratio" rows.

The floor of a benchmark X is X_Floor with the same arguments. A figure is the median
time per item: 1 / items_per_second when the benchmark counts items, else the time of
one iteration; the median over every repetition in the files given (their "median"
aggregates, or their single runs). A benchmark that reported an error has the row "FAILED"
and its error below the table, and the exit status is then 1. Used by scripts/bench; also runs on files kept with
ZEM_BENCH_KEEP, several runs of one program at once.
"""
import json
import re
import sys

UNITS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def seconds_per_item(row):
    ips = row.get("items_per_second")
    if ips:
        return 1.0 / ips
    return row["real_time"] * UNITS[row.get("time_unit", "ns")]


def text(seconds):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return "%.3g %s" % (seconds / scale, unit)
    return "%.3g ns" % (seconds / 1e-9)


def median(values):
    values = sorted(values)
    n = len(values)
    return values[n // 2] if n % 2 else (values[n // 2 - 1] + values[n // 2]) / 2


def main(paths):
    rows_in = []
    for path in paths:
        with open(path) as f:
            rows_in.extend(json.load(f).get("benchmarks", []))
    samples = {}
    order = []
    errors = []
    failed = []
    for row in rows_in:
        if row.get("error_occurred"):
            name = row.get("run_name") or row.get("name")
            errors.append("%s: %s" % (row.get("name"), row.get("error_message", "failed")))
            if name not in failed:
                failed.append(name)
            continue
        if row.get("run_type") == "aggregate":
            if row.get("aggregate_name") != "median":
                continue
            name = row["run_name"]
        else:
            name = row["name"]
        if name not in samples:
            order.append(name)
            samples[name] = []
        samples[name].append(seconds_per_item(row))
    figures = {name: median(v) for name, v in samples.items()}

    def floor_of(name):
        head, sep, rest = name.partition("/")
        return head + "_Floor" + sep + rest

    def natural(name):
        return [int(t) if t.isdigit() else t for t in re.split(r"(\d+)", name)]

    order.sort(key=natural)
    rows = []
    for name in order:
        if name.split("/")[0].endswith("_Floor"):
            continue
        project = figures[name]
        floor = figures.get(floor_of(name))
        if floor:
            rows.append((name, text(project), text(floor), "%.2f" % (project / floor)))
        else:
            rows.append((name, text(project), "", ""))
    for name in order:
        head = name.split("/")[0]
        if head.endswith("_Floor") and name.replace("_Floor", "", 1) not in figures:
            rows.append((name, text(figures[name]), "", ""))
    # A benchmark that failed keeps its row, marked, with its error below the table.
    for name in failed:
        if name not in figures:
            rows.append((name, "FAILED", "", ""))
    width = max([len(r[0]) for r in rows] + [9])
    print("%-*s  %10s  %10s  %6s" % (width, "benchmark", "project", "floor", "ratio"))
    for r in rows:
        print("%-*s  %10s  %10s  %6s" % (width, r[0], r[1], r[2], r[3]))
    for e in errors:
        print("error: " + e)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
