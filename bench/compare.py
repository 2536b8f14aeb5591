#!/usr/bin/python3
"""The unlocked trusted run of two builds in one interleaving: both copies
of tulvane at the same depth of one directory, both trusted by the item,
env listed twice for the control. Prints each build's ratio to env and the
new build's time against the old's.
usage: compare.py OLD_BUILD_DIR NEW_BUILD_DIR [ITERATIONS]

The build directories are Release trees with bin/tulvane; the newer one's
tulvane-keychain makes the keychain, and interleave is taken from the first
of the two that has it (bench/run builds it into build-bench)."""

import os
import shutil
import sys
import tempfile
import time

from approve import join_new_session_keyring
from figures import Command, environment, interleaved, median, method
from unlocked import NAMESPACE, allow_always, trusted_keychain


def main():
    old, new = (os.path.abspath(b) for b in sys.argv[1:3])
    iterations = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
    runner = next((b for b in (new, old) if os.path.exists(os.path.join(b, "interleave"))), None)
    if runner is None:
        raise SystemExit("compare.py: neither build has interleave (cc -O2 bench/interleave.c)")
    join_new_session_keyring("compare.py")
    with tempfile.TemporaryDirectory(prefix="tulvane-compare-") as home:
        programs = {}
        for tag, build in (("old", old), ("new", new)):
            programs[tag] = os.path.join(home, tag, "tulvane")
            os.makedirs(os.path.dirname(programs[tag]))
            shutil.copy2(os.path.join(build, "bin", "tulvane"), programs[tag])
        tool = os.path.join(home, "tool", "tulvane-keychain")
        os.makedirs(os.path.dirname(tool))
        shutil.copy2(os.path.join(new, "bin", "tulvane-keychain"), tool)
        env = environment(home)
        # The copies' change times settle before their digests are cached.
        time.sleep(2.5)
        keychain = trusted_keychain(tool, home, env)
        for program in programs.values():
            allow_always(program, keychain, env)
        base = "/usr/bin/env A=x /bin/true"
        commands = [Command(base), Command(base)] + [
            Command(f"{programs[tag]} --keychain {keychain} run {NAMESPACE} A -- /bin/true")
            for tag in ("old", "new")]
        times = interleaved(runner, commands, env, iterations)

    def ratio(i, j):
        return median([a / b for a, b in zip(times[i], times[j])])

    print(f"control {ratio(1, 0):.3f}; old {ratio(2, 0):.3f}x env ({median(times[2]) * 1e3:.2f} ms), "
          f"new {ratio(3, 0):.3f}x env ({median(times[3]) * 1e3:.2f} ms); new/old {ratio(3, 2):.3f}; "
          f"env {median(times[0]) * 1e3:.2f} ms; {method(iterations, len(commands))}")


if __name__ == "__main__":
    main()
