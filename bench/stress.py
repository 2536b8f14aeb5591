#!/usr/bin/python3
"""The fault tests at scale, outside CI: kills landing inside writes, many
sets and keychain-road runs of one namespace at once, and a long fuzzing run
of every target. Prints one line per figure and writes its table into
bench/results.md. Every figure but the kills landed should be 0.

    bench/stress.py [--kills N] [--sets N] [--fuzz-seconds S] [--fuzz-jobs J]
                    [--corpus DIR] [--build DIR]

The long run, for hours of fuzzing on every core with a corpus that grows
from run to run:

    bench/stress.py --fuzz-seconds 14400 --fuzz-jobs "$(nproc)" --corpus ~/tulvane-corpus
"""

import argparse
import contextlib
import os
import pathlib
import plistlib
import random
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests/e2e"))

import harness  # noqa: E402
import pexpect  # noqa: E402
import test_faults as faults  # noqa: E402

# What a command of ours may end with: success, a failure line, or our kill.
EXPECTED_ENDS = {0, 64, 65, 66, 69, 70, 77, -9}
# The figures that should be 0, by a word in their names.
BAD_WORDS = ("lost", "mix", "failing", "failed", "crashes", "wrong", "unfinished")


def integrity_ok(keychain):
    """After one of our commands has opened it: a journal left by a kill is
    rolled back by the next open, which a read-only check cannot do."""
    try:
        with faults.read_only_database(keychain) as database:
            return database.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
    except faults.sqlite3.Error:
        return False


def opens(user):
    listing = user.keychain("dump-keychain")
    return listing.status == 0 and listing.stderr == b""


@contextlib.contextmanager
def fresh_user():
    base = pathlib.Path(tempfile.mkdtemp(prefix="tulvane-stress-"))
    try:
        user = harness.make_user(base)
        user.create_keychain()
        yield user
    finally:
        shutil.rmtree(base, ignore_errors=True)


def calls_of_a_set(user, values):
    """How many calls of each of the write calls one whole set of the values
    makes, counted by strace."""
    log = user.base / "calls.log"
    terminal = user.terminal("-qq", "-o", log, "-e", "trace=" + ",".join(faults.WRITE_CALLS),
                             user.tulvane, "set", "work", *values, program="/usr/bin/strace")
    terminal.approve()
    for name, value in values.items():
        terminal.answer(f"{name}: ", value)
        terminal.answer(f"Confirm {name}: ", value)
    assert terminal.finish()[0].status == 0
    names = [line.split("(", 1)[0] for line in log.read_text().splitlines()]
    return {call: names.count(call) for call in faults.WRITE_CALLS}


def kills(target, most):
    """Sets killed by strace on entering a write call drawn at random, until
    target kills have landed inside a write (they left its journal) or most
    attempts; after each, the keychain must open, pass the integrity check
    and hold the old values or the new, never a mix."""
    figures = {"attempts": 0, "kills landed inside a write": 0, "keychains failing the "
               "integrity check": 0, "keychains holding a mix": 0, "values lost": 0,
               "crashes": 0}
    rng = random.Random(7411)
    with fresh_user() as user:
        keychain = user.login_keychain
        assert harness.set_at_terminal(user, "work", faults.generation(0))[0].status == 0
        counts = calls_of_a_set(user, faults.generation(1))
        current = faults.generation(1)
        tag = 2
        while (figures["kills landed inside a write"] < target and figures["attempts"] < most):
            values = faults.generation(tag % 1000)
            figures["attempts"] += 1
            tag += 1
            call = rng.choice(faults.WRITE_CALLS)
            result = faults.set_killed_at(user, "work", values, call,
                                          rng.randint(1, counts[call]), existing=True)
            if result.status not in (0, -9):  # an end that is neither success nor our kill
                figures["crashes"] += 1
                continue
            figures["kills landed inside a write"] += result.status != 0 and faults.left_beside(
                keychain)
            if not opens(user) or not integrity_ok(keychain):
                figures["keychains failing the integrity check"] += 1
            seen = faults.read_values(user, "work", ["A", "B"])
            old, new = faults.both(current), faults.both(values)
            if seen == new:
                current = values
            elif result.status == 0 or seen != old:
                mixed = (result.status != 0 and isinstance(seen, list) and len(seen) == 2
                         and set(seen) <= set(old + new))
                figures["keychains holding a mix" if mixed else "values lost"] += 1
    return figures


def concurrent(count):
    """count sets of different names and a keychain-road run after each, all
    on one namespace at once; every value stored must be there at the end,
    and every run must see every value stored before it started."""
    figures = {"sets": count, "sets failed": 0, "runs": 0, "runs failed or seeing wrong values": 0,
               "values lost": 0,
               "keychains failing the integrity check": 0, "crashes": 0}
    with fresh_user() as user:
        assert harness.set_at_terminal(user, "work", {"P": "base"})[0].status == 0
        expected = {"P": "base"}
        jobs = []

        def start_run(names):
            terminal = user.terminal("run", "work", *names, "--", "/usr/bin/printenv", *names)
            jobs.append((terminal, faults.approval_answers(), list(names), None,
                         {n: expected[n] for n in names}))

        for index in range(count):
            name, value = f"V{index}", f"value of V{index}"
            terminal = user.terminal("set", "work", name)
            answers = {**faults.approval_answers(), f"Confirm {name}: ": value, f"{name}: ": value}
            jobs.append((terminal, answers, None, (name, value), None))
            start_run(["P"])

        deadline = time.monotonic() + 60 + 10 * count
        while jobs and time.monotonic() < deadline:
            for job in list(jobs):
                terminal, answers, names, written, before = job
                prompts = list(answers)
                index = terminal.child.expect_exact(prompts + [pexpect.EOF, pexpect.TIMEOUT],
                                                    timeout=0.01)
                if index < len(prompts):
                    terminal.child.sendline(answers[prompts[index]])
                    continue
                if index > len(prompts):
                    continue
                result, _ = terminal.finish()
                jobs.remove(job)
                figures["crashes"] += result.status not in EXPECTED_ENDS
                if written:
                    if (result.status, result.stderr) == (0, b""):
                        expected[written[0]] = written[1]
                        start_run(sorted(expected))
                    else:
                        figures["sets failed"] += 1
                else:
                    figures["runs"] += 1
                    if (result.status, result.stderr, result.out) != (
                            0, b"", "".join(f"{before[n]}\n" for n in names)):
                        figures["runs failed or seeing wrong values"] += 1
        figures["unfinished commands"] = len(jobs)
        for terminal, *_ in jobs:
            terminal.child.terminate(force=True)
        final = plistlib.loads(harness.stored_data(user, "work"))
        figures["values lost"] = sum(final.get(k) != v.encode() for k, v in expected.items())
        figures["keychains failing the integrity check"] = int(
            not opens(user) or not integrity_ok(user.login_keychain))
    return figures


def fuzz(seconds, jobs, corpus):
    """scripts/fuzz with a kept corpus; the crashes are the new artifacts."""
    artifacts = ROOT / "build-fuzz/artifacts"
    before = set(artifacts.iterdir()) if artifacts.is_dir() else set()
    env = dict(os.environ, TULVANE_FUZZ_CORPUS=str(corpus), TULVANE_FUZZ_JOBS=str(jobs))
    started = time.monotonic()
    run = subprocess.run([str(ROOT / "scripts/fuzz"), str(seconds)], env=env)
    after = set(artifacts.iterdir()) if artifacts.is_dir() else set()
    targets = sorted(p for p in corpus.iterdir() if p.is_dir())
    sizes = ", ".join(f"{p.name} {len(list(p.iterdir()))}" for p in targets)
    return {"targets": len(targets), "seconds per target": seconds, "processes per target": jobs,
            "wall time (s)": round(time.monotonic() - started), "corpus inputs": sizes,
            "crashes": len(after - before) + (run.returncode != 0 and after == before)}


def write_results(sections, arguments):
    path = ROOT / "bench/results.md"
    text = path.read_text() if path.exists() else "# Benchmarks\n"
    heading = "## Fault tests at scale"
    text = text.split("\n" + heading)[0].rstrip("\n") + "\n"
    lines = ["", heading, "",
             f"Latest run of `bench/stress.py`: {time.strftime('%Y-%m-%d')}, {os.cpu_count()} "
             f"cores; fuzzing {arguments.fuzz_seconds} s per target with "
             f"{arguments.fuzz_jobs} processes"
             + (" (a short run: the long one is `bench/stress.py --fuzz-seconds 14400 "
                "--fuzz-jobs \"$(nproc)\" --corpus DIR`)" if arguments.fuzz_seconds < 3600
                else "") + ".", "",
             "| Part | Figure | Measured | Expected |", "|---|---|---|---|"]
    for part, figures in sections.items():
        for figure, value in figures.items():
            expected = "0" if any(w in figure for w in BAD_WORDS) else "-"
            if figure == "kills landed inside a write":
                expected = f">= {arguments.kills}"
            lines.append(f"| {part} | {figure} | {value} | {expected} |")
    path.write_text(text + "\n".join(lines) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--kills", type=int, default=100, help="kills to land inside writes")
    parser.add_argument("--sets", type=int, default=32, help="concurrent sets of one namespace")
    parser.add_argument("--fuzz-seconds", type=int, default=3600,
                        help="per target; 0 skips the fuzzing")
    parser.add_argument("--fuzz-jobs", type=int, default=os.cpu_count(),
                        help="fuzzing processes per target")
    parser.add_argument("--corpus", type=pathlib.Path,
                        default=pathlib.Path.home() / ".cache/tulvane-fuzz-corpus",
                        help="where each target's corpus is kept between runs")
    parser.add_argument("--build", type=pathlib.Path, default=ROOT / "build",
                        help="the build whose binaries are tested")
    arguments = parser.parse_args()
    if not (arguments.build / "bin" / "tulvane").exists():
        sys.exit(f"{arguments.build}/bin/tulvane is missing: run scripts/build first")
    harness.TULVANE = arguments.build / "bin" / "tulvane"
    harness.KEYCHAIN_TOOL = arguments.build / "bin" / "tulvane-keychain"
    harness.LOGIN_PROGRAM = arguments.build / harness.LOGIN_PROGRAM_PLACE
    harness.join_new_session_keyring()
    arguments.corpus.mkdir(parents=True, exist_ok=True)

    parts = [("kills", lambda: kills(arguments.kills, 20 * arguments.kills)),
             ("concurrent", lambda: concurrent(arguments.sets))]
    # libFuzzer reads a total time of 0 as no limit; here 0 means no fuzzing.
    if arguments.fuzz_seconds > 0:
        parts.append(("fuzzing", lambda: fuzz(arguments.fuzz_seconds, arguments.fuzz_jobs,
                                              arguments.corpus)))
    sections = {}
    for part, measure in parts:
        sections[part] = measure()
        for figure, value in sections[part].items():
            print(f"{part}: {figure}: {value}", flush=True)
    write_results(sections, arguments)
    bad = [f"{p}: {f}" for p, figures in sections.items() for f, v in figures.items()
           if v and any(w in f for w in BAD_WORDS)]
    landed = sections["kills"]["kills landed inside a write"]
    if bad or landed < arguments.kills:
        print("stress: not clean:", ", ".join(bad) or f"only {landed} kills landed")
        sys.exit(1)


if __name__ == "__main__":
    main()
