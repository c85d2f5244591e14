#!/usr/bin/env python3
"""The report's work in plain Python, for comparison with bench_report_work.

    report_work.py MEAN.json PRODUCTION.json WELLS ROUNDS

Reads both answers into memory, then per round decodes them with the standard json module,
builds the same maps (means per well and record, counted production buckets, hours), makes
the rows of wells node-0 .. node-(WELLS-1) with fresh version-4 ids, and per group of 200
wells the bound values and the statement text. Prints the median seconds of a round.
"""
import datetime
import json
import statistics
import sys
import time
import uuid

INTO = (' INTO "PELDORA"."QAVTOR" ("ID","RQ","JH","YY","JKWD","SCSJ","ZCSX") VALUES '
        "(?,TO_DATE(?, 'YYYY-MM-DD'),?,?,?,?,?)")


def usable_rows(answer):
    for result in answer.get("results") or []:
        for series in result.get("series") or []:
            tags = series.get("tags") or {}
            if "id" not in tags or not tags.get("record"):
                continue
            for row in series.get("values") or []:
                yield tags["id"], tags["record"], series.get("columns") or [], row


def number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def hours_of(n):
    return (int(n // 6 * 60) + 10 * (n % 6)) / 60


def work(mean_bytes, production_bytes, wells):
    means = {}
    for well, record, columns, row in usable_rows(json.loads(mean_bytes)):
        values = {}
        for name, cell in zip(columns, row):
            if name in ("HY", "YW") and number(cell):
                values[name] = float(cell)
        means.setdefault(well, {})[record] = values
    buckets = {}
    for well, record, columns, row in usable_rows(json.loads(production_bytes)):
        max_ia = 0.0
        for name, cell in zip(columns, row):
            if name == "max_IA" and number(cell):
                max_ia = float(cell)
        if max_ia > 1:
            per_well = buckets.setdefault(well, {})
            per_well[record] = per_well.get(record, 0) + 1
    hours = {w: {r: hours_of(n) for r, n in recs.items()} for w, recs in buckets.items()}

    statements = 0
    group = []
    for i in range(wells):
        well = "node-%d" % i
        today = datetime.date.today().isoformat()
        well_hours = hours.get(well)
        if well in means:
            for record, values in sorted(means[well].items()):
                scsj = well_hours.get(record) if well_hours else None
                group.append((str(uuid.uuid4()), today, well, values.get("HY"), values.get("YW"), scsj, record))
        elif well_hours:
            for record, h in sorted(well_hours.items()):
                group.append((str(uuid.uuid4()), today, well, None, None, h, record))
        if (i + 1) % 200 == 0 or i + 1 == wells:
            if group:
                args = [v for row in group for v in row]
                sql = "INSERT ALL" + INTO * len(group) + " SELECT 1 FROM DUAL"
                statements += 1 if sql and args else 0
            group = []
    return statements


def main():
    mean_path, production_path, wells, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    with open(mean_path, "rb") as f:
        mean_bytes = f.read()
    with open(production_path, "rb") as f:
        production_bytes = f.read()
    times = []
    for _ in range(rounds):
        t0 = time.process_time()
        work(mean_bytes, production_bytes, wells)
        times.append(time.process_time() - t0)
    print("%.4f" % statistics.median(times))


if __name__ == "__main__":
    main()
