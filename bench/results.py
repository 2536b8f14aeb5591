#!/usr/bin/python3
"""Collects the figures of one bench/run and writes them as a markdown table.

    results.py --note TEXT        adds a note
    results.py --codec            adds the codec report read from standard input
    results.py --write FILE       writes the table of everything collected
"""

import json
import os
import platform
import sys
import time

from figures import CORES, note

STRESS_HEADING = "## Fault tests at scale"


def collected():
    with open(os.environ["TULVANE_BENCH_RESULTS"]) as f:
        return [json.loads(line) for line in f if line.strip()]


def write(path):
    entries = collected()
    lines = [
        "# Benchmarks",
        "",
        f"Latest run of `bench/run`: {time.strftime('%Y-%m-%d')}, {CORES} cores, "
        f"{platform.machine()}, Linux {platform.release().split('-')[0]}. Ratios are medians of "
        "rounds in which the commands ran alternately; times are medians.",
        "",
        "| Figure | Target | Measured | Met | Detail |",
        "|---|---|---|---|---|",
    ]
    for e in entries:
        if "figure" in e:
            met = "yes" if e["met"] else "**no**"
            if e["target"] == "report":
                met = "-"
            lines.append(f"| {e['figure']} | {e['target']} | {e['measured']} | {met} | "
                         f"{e['detail']} |")
    codec = [e["codec"] for e in entries if "codec" in e]
    if codec:
        lines += ["", "## Codec", "", "```", *codec, "```"]
    notes = [e["note"] for e in entries if "note" in e]
    if notes:
        lines += ["", *[f"- {n}" for n in notes]]
    # The table of bench/stress.py, which runs apart, is kept as it was.
    kept = ""
    if os.path.exists(path):
        with open(path) as f:
            old = f.read()
        if STRESS_HEADING in old:
            kept = "\n" + STRESS_HEADING + old.split("\n" + STRESS_HEADING, 1)[1]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n" + kept)


def main():
    if sys.argv[1] == "--note":
        note(sys.argv[2])
    elif sys.argv[1] == "--codec":
        with open(os.environ["TULVANE_BENCH_RESULTS"], "a") as f:
            for line in sys.stdin:
                f.write(json.dumps({"codec": line.rstrip("\n")}) + "\n")
    elif sys.argv[1] == "--write":
        write(sys.argv[2])


if __name__ == "__main__":
    main()
