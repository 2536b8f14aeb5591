"""Shared by the benchmark scripts: timing through hyperfine, medians, and
the one line per figure that bench/run prints and collects."""

import json
import os
import statistics
import subprocess
import tempfile

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
CORES = os.cpu_count() or 1


def environment(home, variables=None):
    """An environment built from nothing: the home, and a private runtime
    directory, where an unlocked keychain's key is kept."""
    runtime = os.path.join(home, "run")
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    return {"PATH": "/usr/bin:/bin", "HOME": home, "XDG_RUNTIME_DIR": runtime, **(variables or {})}


def median(values):
    return statistics.median(values)


def ms(seconds):
    return f"{seconds * 1000:.2f} ms" if seconds < 0.01 else f"{seconds * 1000:.0f} ms"


def hyperfine_round(commands, env, runs, warmup):
    """One hyperfine invocation over all commands, one after another in the
    same run; the median wall time of each, in seconds."""
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        done = subprocess.run(
            ["hyperfine", "-N", "--style", "none", "--warmup", str(warmup), "--runs", str(runs),
             "--export-json", out.name, *commands],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if done.returncode != 0:
            raise SystemExit(f"hyperfine failed:\n{done.stderr}")
        results = json.load(open(out.name))["results"]
    return [median(r["times"]) for r in results]


def interleaved_medians(commands, env, rounds, runs, warmup=5):
    """Rounds of hyperfine over all commands, the order rotated each round so
    that no command always runs first. Returns, for each command, the
    per-round medians; ratios are taken within a round, where the machine's
    load was the same for all."""
    per_command = [[] for _ in commands]
    for r in range(rounds):
        order = list(range(len(commands)))
        order = order[r % len(order):] + order[:r % len(order)]
        times = hyperfine_round([commands[i] for i in order], env, runs, warmup)
        for i, t in zip(order, times):
            per_command[i].append(t)
    return per_command


def ratio_of(per_command, i, base):
    """Median over the rounds of command i's median against base's."""
    return median([a / b for a, b in zip(per_command[i], per_command[base])])


def record(figure, target, measured, detail, met):
    """Prints the figure's line and appends it to the results file that
    bench/run names in TULVANE_BENCH_RESULTS."""
    mark = "" if met else "   NOT MET"
    print(f"{figure:<34} target {target:<10} measured {measured:<8} ({detail}){mark}", flush=True)
    path = os.environ.get("TULVANE_BENCH_RESULTS")
    if path:
        with open(path, "a") as f:
            f.write(json.dumps({"figure": figure, "target": target, "measured": measured,
                                "detail": detail, "met": met}) + "\n")


def note(text):
    print(text, flush=True)
    path = os.environ.get("TULVANE_BENCH_RESULTS")
    if path:
        with open(path, "a") as f:
            f.write(json.dumps({"note": text}) + "\n")
