#!/usr/bin/env python3
"""Checks snapctl's JSON device records against its device table.

Usage: device_json_check.py JSON_FILE TABLE_FILE

JSON_FILE holds the output of `snapctl -l --json` (or -i), TABLE_FILE that of
the same action without --json. Exit status 0 when every record matches its
row (an empty table matches an empty list), else 1 with the difference.
"""
import json
import sys

HEADER = ["Filesystem", "Device", "Snapshot", "Dirty", "ChLog", "Data", "Metadata", "Incr"]
FLAGS = [("dirty", 1), ("chlog", 2), ("data", 4), ("metadata", 8), ("incr", 16)]
KEYS = {"filesystem", "device", "snapshot", "spare", "flags"} | {k for k, _ in FLAGS}


def fail(message):
    print(message)
    sys.exit(1)


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        doc = json.load(f)
    with open(sys.argv[2], encoding="utf-8") as f:
        rows = f.read().splitlines()
    if set(doc) != {"devices"}:
        fail(f"top-level keys {sorted(doc)}")
    devices = doc["devices"]
    if not rows:
        if devices:
            fail(f"no table but {len(devices)} records")
        return
    if rows[0].split() != HEADER:
        fail(f"header {rows[0]!r}")
    if len(devices) != len(rows) - 1:
        fail(f"{len(devices)} records for {len(rows) - 1} rows")
    for d, row in zip(devices, rows[1:]):
        if set(d) != KEYS:
            fail(f"keys {sorted(d)}")
        for key in ("filesystem", "device", "snapshot", "spare"):
            if not isinstance(d[key], str):
                fail(f"{key} is not a string: {d!r}")
        if not isinstance(d["flags"], int) or isinstance(d["flags"], bool):
            fail(f"flags is not a number: {d!r}")
        words = row.split()
        want = [d["filesystem"], d["device"] or "-", d["snapshot"] or "-"]
        for key, bit in FLAGS:
            if d[key] is not bool(d["flags"] & bit):
                fail(f"{key} does not match flags {d['flags']}: {d!r}")
            want.append("-" if not d["device"] else ("Yes" if d[key] else "No"))
        if words != want:
            fail(f"row {words} but record gives {want}")


if __name__ == "__main__":
    main()
