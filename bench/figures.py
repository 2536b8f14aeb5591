"""Shared by the benchmark scripts: interleaved timing, medians, and the one
line per figure that bench/run prints and collects."""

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


def pinned_cpu():
    """The core the benchmarks run on: the last one this process may use, or
    TULVANE_BENCH_CPU; -1 (not pinned) on a machine of one core."""
    chosen = os.environ.get("TULVANE_BENCH_CPU")
    if chosen is not None:
        return int(chosen)
    allowed = sorted(os.sched_getaffinity(0))
    return allowed[-1] if len(allowed) >= 2 else -1


CPU = pinned_cpu()
PINNED = f"pinned to core {CPU}" if CPU >= 0 else "not pinned"


class Command:
    """One command of an interleaved measurement: its words, a command run
    untimed before each run of it, and the session keyring (by name) it runs
    in."""

    def __init__(self, argv, prepare=None, keyring=None):
        self.argv = argv.split() if isinstance(argv, str) else list(argv)
        self.prepare = prepare.split() if isinstance(prepare, str) else prepare
        self.keyring = keyring


def interleaved(build, commands, env, iterations, warmup=10, seed=1):
    """Runs every command once per iteration, in an order shuffled afresh each
    time, one run at a time, pinned (bench/interleave.c). Returns, for each
    command, its times in seconds, one per iteration: ratios are taken
    between the runs of one iteration, which the machine's drift touched
    alike. List the base twice: the ratio of its two copies is the method's
    noise, the control reported beside each figure."""
    runner = os.path.join(build, "interleave")
    commands = [c if isinstance(c, Command) else Command(c) for c in commands]
    with tempfile.NamedTemporaryFile("w", suffix=".commands") as listing:
        for c in commands:
            for word in c.argv + (c.prepare or []):
                if "\t" in word or "\x1f" in word or "\n" in word or not word:
                    raise SystemExit(f"interleave: cannot pass the word {word!r}")
            if not os.path.isabs(c.argv[0]):
                raise SystemExit(f"interleave: {c.argv[0]} needs an absolute path")
            prepare = "\x1f".join(c.prepare) if c.prepare else "-"
            listing.write(f"{c.keyring or '-'}\t{prepare}\t{chr(0x1f).join(c.argv)}\n")
        listing.flush()
        done = subprocess.run([runner, str(iterations), str(warmup), str(CPU), str(seed), listing.name],
                              env=env, capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"interleave failed:\n{done.stderr}")
    rows = [[int(t) / 1e9 for t in line.split()] for line in done.stdout.splitlines()]
    return [list(column) for column in zip(*rows)]


def ratio_of(per_command, i, base):
    """Median over the iterations of command i's time against base's in the
    same iteration."""
    return median([a / b for a, b in zip(per_command[i], per_command[base])])


def method(iterations, commands):
    return f"{iterations} shuffled iterations of {commands} commands, {PINNED}, {CORES} cores"


def record(figure, target, measured, detail, met, control="-"):
    """Prints the figure's line and appends it to the results file that
    bench/run names in TULVANE_BENCH_RESULTS. control: the base's ratio to
    itself in the same runs, for a ratio."""
    mark = "" if met else "   NOT MET"
    print(f"{figure:<34} target {target:<10} measured {measured:<8} control {control:<6} "
          f"({detail}){mark}", flush=True)
    path = os.environ.get("TULVANE_BENCH_RESULTS")
    if path:
        with open(path, "a") as f:
            f.write(json.dumps({"figure": figure, "target": target, "measured": measured,
                                "control": control, "detail": detail, "met": met}) + "\n")


def note(text):
    print(text, flush=True)
    path = os.environ.get("TULVANE_BENCH_RESULTS")
    if path:
        with open(path, "a") as f:
            f.write(json.dumps({"note": text}) + "\n")
