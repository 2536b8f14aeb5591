#!/usr/bin/python3
"""Collects the figures of one bench/run and writes them into the markdown
table, replacing the figures measured again and keeping the others.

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


def old_parts(path):
    """The rows, codec report and notes of the file as it stands, so that a
    run of some sections leaves the figures of the others in place."""
    rows, codec, notes = {}, [], []
    if not os.path.exists(path):
        return rows, codec, notes, ""
    with open(path) as f:
        text = f.read()
    body, _, stress = text.partition("\n" + STRESS_HEADING)
    in_codec = False
    for line in body.splitlines():
        if line == "```":
            in_codec = not in_codec
        elif in_codec:
            codec.append(line)
        elif line.startswith("| ") and not line.startswith(("| Figure ", "|---")):
            cells = line.split(" | ")
            # A row written before the control had a column of its own.
            if len(cells) == 5:
                cells.insert(3, "-")
            rows[cells[0][2:]] = " | ".join(cells)
        elif line.startswith("- "):
            notes.append(line[2:])
    return rows, codec, notes, ("\n" + STRESS_HEADING + stress) if stress else ""


def write(path):
    entries = collected()
    rows, codec, notes, stress = old_parts(path)
    for e in entries:
        if "figure" in e:
            met = "yes" if e["met"] else "**no**"
            if e["target"] == "report":
                met = "-"
            rows[e["figure"]] = (f"| {e['figure']} | {e['target']} | {e['measured']} | "
                                 f"{e.get('control', '-')} | {met} | {e['detail']} |")
    new_codec = [e["codec"] for e in entries if "codec" in e]
    codec = new_codec or codec
    # A note is named by the section before its colon; a new one replaces it.
    new_notes = [e["note"] for e in entries if "note" in e]
    renamed = {n.split(":", 1)[0] for n in new_notes}
    notes = [n for n in notes if n.split(":", 1)[0] not in renamed] + new_notes
    lines = [
        "# Benchmarks",
        "",
        f"Latest run of `bench/run`: {time.strftime('%Y-%m-%d')}, {CORES} cores, "
        f"{platform.machine()}, Linux {platform.release().split('-')[0]}. Every ratio comes "
        "from runs interleaved one at a time: each iteration runs every command of its "
        "measurement once, in an order shuffled afresh, pinned to one core where the machine "
        "has more than one (bench/interleave.c); a ratio is the median over the iterations of "
        "the two commands' times in the same iteration, and times are medians. The base is "
        "listed twice: Control is its ratio to itself in the same runs, the method's noise. "
        "No base runs with LANG set.",
        "",
        "| Figure | Target | Measured | Control | Met | Detail |",
        "|---|---|---|---|---|---|",
        *rows.values(),
    ]
    if codec:
        lines += ["", "## Codec", "", "```", *codec, "```"]
    if notes:
        lines += ["", *[f"- {n}" for n in notes]]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n" + stress)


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
