#!/usr/bin/python3
"""Launch overhead of the roads of run that never read the keychain, against
env starting the same command: usage: launch.py BUILD_DIR [ROUNDS]"""

import os
import re
import subprocess
import sys
import tempfile

from figures import CORES, environment, interleaved_medians, median, ms, note, ratio_of, record

RUNS_PER_ROUND = 40


def main():
    build = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 9
    tulvane = os.path.join(build, "bin", "tulvane")
    with tempfile.TemporaryDirectory(prefix="tulvane-bench-") as home:
        keychain = os.path.join(home, "k.keychain-db")
        # The roads measured here never open the keychain; it exists so that
        # nothing else differs from a real use.
        open(keychain, "wb").close()
        env = environment(home, {"A": "x", "_TULVANE.AUTHORIZED.A": "NS",
                                 "_TULVANE_AUTHORIZED_A": "NS"})
        commands = [
            "/usr/bin/env A=x /bin/true",
            f"{tulvane} --keychain {keychain} run --no-ui NS A -- /bin/true",
            f"{tulvane} --keychain {keychain} run NS A -- /bin/true",
            f"{tulvane} run --no-ui NS A -- /bin/true",
            f"{tulvane} run NS A -- /bin/true",
        ]
        # Built by bench/run beside the programs: the login lookup's floors.
        floor = os.path.join(build, "launch_floor")
        floors = [
            ("launch floor: spawn vs env", "spawn",
             "a C program asking a trivial copy of itself through posix_spawn and a pipe, "
             "then exec"),
            ("launch floor: popen via sh vs env", "sh",
             "the same through popen and the shell"),
        ]
        if os.path.exists(floor):
            commands += [f"{floor} {mode} /bin/true" for _, mode, _ in floors]
            # The second program of each lookup on its own: the answer of
            # tulvane's login-keychain program, and the companion's, against
            # the floor's trivial child giving the same.
            commands += [os.path.join(build, "libexec", "tulvane", "login-keychain"),
                         f"{floor} login-keychain",
                         f"{os.path.join(build, 'bin', 'tulvane-keychain')} login-keychain"]
        times = interleaved_medians(commands, env, rounds, RUNS_PER_ROUND)

    # The login lookup starts a second program and reads its answer: its
    # target is the spawn floor, measured in the same rounds, and 5% more.
    login_limit = ratio_of(times, 5, 0) * 1.05 if len(times) > 5 else 2.2
    login_target = (f"<= {login_limit:.2f}x (floor + 5%)" if len(times) > 5
                    else f"<= {login_limit:.2f}x")
    figures = [
        (1, "launch no-ui vs env", 1.5, None),
        (2, "launch pass-through vs env", 1.5, None),
        (3, "launch no-ui, login lookup vs env", login_limit, login_target),
        (4, "launch pass-through, login vs env", login_limit, login_target),
    ]
    env_median = median(times[0])
    for i, figure, limit, target in figures:
        ratio = ratio_of(times, i, 0)
        record(figure, target or f"<= {limit:.2f}x", f"{ratio:.2f}x",
               f"median {ms(median(times[i]))} vs {ms(env_median)}, "
               f"{rounds}x{RUNS_PER_ROUND} runs, {CORES} cores", ratio <= limit)
    for i, (figure, _, what) in enumerate(floors if len(times) > 5 else [], start=5):
        ratio = ratio_of(times, i, 0)
        record(figure, "report", f"{ratio:.2f}x", f"median {ms(median(times[i]))}: {what}", True)
    if len(times) > 7:
        for i, figure, what in ((7, "launch login program vs floor's child",
                                 "libexec/tulvane/login-keychain, which the lookup runs"),
                                (9, "launch companion vs floor's child",
                                 "tulvane-keychain login-keychain, which gives the same answer")):
            ratio = ratio_of(times, i, 8)
            record(figure, "report", f"{ratio:.2f}x",
                   f"median {ms(median(times[i]))} vs {ms(median(times[8]))}: {what} "
                   "against the floor's trivial child", True)

    # Every library the loader maps is paid for at each start of each program.
    needed = []
    for program in ("bin/tulvane", "bin/tulvane-keychain", "libexec/tulvane/login-keychain"):
        dynamic = subprocess.run(["readelf", "-d", os.path.join(build, program)],
                                 capture_output=True, text=True, check=True).stdout
        needed.append(f"{os.path.basename(program)} " + ", ".join(re.findall(r"Shared library: \[([^]]+)\]",
                                                           dynamic)))
    note("libraries: what the loader maps at each start: " + "; ".join(needed))


if __name__ == "__main__":
    main()
