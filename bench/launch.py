#!/usr/bin/python3
"""Launch overhead of the roads of run that never read the keychain, against
env starting the same command: usage: launch.py BUILD_DIR [ITERATIONS]"""

import os
import re
import subprocess
import sys
import tempfile

from figures import environment, interleaved, median, method, ms, note, record

ITERATIONS = 400
CHILD = "floor's child"


def main():
    build = os.path.abspath(sys.argv[1])
    iterations = int(sys.argv[2]) if len(sys.argv) > 2 else ITERATIONS
    tulvane = os.path.join(build, "bin", "tulvane")
    with tempfile.TemporaryDirectory(prefix="tulvane-bench-") as home:
        keychain = os.path.join(home, "k.keychain-db")
        # The roads measured here never open the keychain; it exists so that
        # nothing else differs from a real use.
        open(keychain, "wb").close()
        env = environment(home, {"A": "x", "_TULVANE.AUTHORIZED.A": "NS",
                                 "_TULVANE_AUTHORIZED_A": "NS"})
        base = "/usr/bin/env A=x /bin/true"
        # Built by bench/run beside the programs: the login lookup's floors.
        floor = os.path.join(build, "launch_floor")
        child = f"{floor} login-keychain"
        names = ["env", "env (control)", "no-ui", "pass-through", "no-ui, login",
                 "pass-through, login", "floor spawn", "floor sh", "login program",
                 CHILD, CHILD + " (control)", "companion"]
        commands = dict(zip(names, [
            base, base,
            f"{tulvane} --keychain {keychain} run --no-ui NS A -- /bin/true",
            f"{tulvane} --keychain {keychain} run NS A -- /bin/true",
            f"{tulvane} run --no-ui NS A -- /bin/true",
            f"{tulvane} run NS A -- /bin/true",
            f"{floor} spawn /bin/true",
            f"{floor} sh /bin/true",
            os.path.join(build, "libexec", "tulvane", "login-keychain"),
            child, child,
            f"{os.path.join(build, 'bin', 'tulvane-keychain')} login-keychain",
        ]))
        per_command = interleaved(build, list(commands.values()), env, iterations)
        times = dict(zip(names, per_command))

    def ratio(name, base_name="env"):
        return median([a / b for a, b in zip(times[name], times[base_name])])

    control = f"{ratio('env (control)'):.2f}x"
    child_control = f"{ratio(CHILD + ' (control)', CHILD):.2f}x"
    detail = method(iterations, len(names))
    # The login lookup starts a second program and reads its answer: its
    # target is the spawn floor, measured in the same runs, and 5% more.
    login_limit = ratio("floor spawn") * 1.05
    login_target = f"<= {login_limit:.2f}x (floor + 5%)"
    figures = [
        ("launch no-ui vs env", "no-ui", 1.5, None),
        ("launch pass-through vs env", "pass-through", 1.5, None),
        ("launch no-ui, login lookup vs env", "no-ui, login", login_limit, login_target),
        ("launch pass-through, login vs env", "pass-through, login", login_limit, login_target),
    ]
    env_median = median(times["env"])
    for figure, name, limit, target in figures:
        measured = ratio(name)
        record(figure, target or f"<= {limit:.2f}x", f"{measured:.2f}x",
               f"median {ms(median(times[name]))} vs {ms(env_median)}, {detail}",
               measured <= limit, control)
    for figure, name, what in (
            ("launch floor: spawn vs env", "floor spawn",
             "a C program asking a trivial copy of itself through posix_spawn and a pipe, "
             "then exec"),
            ("launch floor: popen via sh vs env", "floor sh", "the same through popen and the shell")):
        record(figure, "report", f"{ratio(name):.2f}x", f"median {ms(median(times[name]))}: {what}",
               True, control)
    for figure, name, what in (
            ("launch login program vs floor's child", "login program",
             "libexec/tulvane/login-keychain, which the lookup runs"),
            ("launch companion vs floor's child", "companion",
             "tulvane-keychain login-keychain, which gives the same answer")):
        record(figure, "report", f"{ratio(name, CHILD):.2f}x",
               f"median {ms(median(times[name]))} vs {ms(median(times[CHILD]))}: "
               f"{what} against the floor's trivial child", True, child_control)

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
