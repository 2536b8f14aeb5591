#!/usr/bin/python3
"""The time of unlocking, one approved read of a small item, for each key
derivation preset, apart from the rest of the command: usage: kdf.py BUILD_DIR"""

import os
import subprocess
import sys
import tempfile

from approve import approved_run
from figures import CORES, environment, median, ms, record

PRESETS = {"interactive": 7, "moderate": 5, "sensitive": 3}  # runs of each
PASSWORD = "bench-password"
SERVICE = "bench.kdf"


def main():
    build = os.path.abspath(sys.argv[1])
    keychain_tool = os.path.join(build, "bin", "tulvane-keychain")
    with tempfile.TemporaryDirectory(prefix="tulvane-bench-") as home:
        env = environment(home)
        for preset, runs in PRESETS.items():
            keychain = os.path.join(home, f"{preset}.keychain-db")
            subprocess.run([keychain_tool, "create-keychain", "--password-stdin", "--kdf", preset,
                            keychain], input=f"{PASSWORD}\n{PASSWORD}\n", text=True, env=env,
                           check=True)
            subprocess.run([keychain_tool, "add-generic-password", "-a", "bench", "-s", SERVICE,
                            "-X", "00" * 32, keychain], env=env, check=True)
            find = [keychain_tool, "find-generic-password", "-s", SERVICE, "-w", keychain]
            # Unlocking: from the answer at the prompt to the end of the
            # command, which after the derivation only decrypts 32 bytes.
            unlocks, peaks = zip(*(approved_run(find, PASSWORD, env)[:2] for _ in range(runs)))
            # Everything else: the same command up to its prompt, timed as a
            # whole without the derivation (the answer is refused at once).
            rest = median([refused_run(find, env) for _ in range(runs)])
            record(f"unlock, {preset} preset", "report", ms(median(unlocks)),
                   f"median of {runs}; rest of the command {ms(rest)}; "
                   f"peak RSS {median(peaks) / 2**20:.0f} MiB; {CORES} cores", True)


def refused_run(argv, env):
    """Seconds of the command from its start to its end when the approval is
    refused with an empty answer: all of it but the key derivation."""
    import time
    import pexpect
    started = time.perf_counter()
    child = pexpect.spawn(argv[0], argv[1:], env=env, encoding="utf-8", timeout=60)
    child.delaybeforesend = None
    child.expect_exact("(empty to deny): ")
    child.sendline("")
    child.expect(pexpect.EOF)
    ended = time.perf_counter()
    child.close()
    return ended - started


if __name__ == "__main__":
    main()
