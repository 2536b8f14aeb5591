#!/usr/bin/python3
"""Peak resident memory of a keychain-road run on a 10 MB store, against the
process's baseline: usage: memory.py BUILD_DIR"""

import os
import plistlib
import pwd
import random
import string
import subprocess
import sys
import tempfile

from approve import approved_run, join_new_session_keyring, peak_rss
from figures import environment, median, record

ENTRIES = 10_000
VALUE_BYTES = 1024
REPEATS = 5
PASSWORD = "bench-password"
NAMESPACE = "NS"
MB = 1_000_000


def plant(keychain_tool, keychain, env, entries):
    subprocess.run([keychain_tool, "create-keychain", "--password-stdin", "--kdf", "interactive",
                    keychain], input=f"{PASSWORD}\n{PASSWORD}\n", text=True, env=env, check=True)
    # Printable values, so that any of them can be exported.
    rng = random.Random(1)
    alphabet = (string.ascii_letters + string.digits).encode()
    store = plistlib.dumps(
        {f"V{i:05d}": bytes(rng.choices(alphabet, k=VALUE_BYTES)) for i in range(entries)},
        fmt=plistlib.FMT_BINARY)
    account = pwd.getpwuid(os.getuid()).pw_name
    subprocess.run([keychain_tool, "add-generic-password", "-a", account,
                    "-s", f"tulvane.{NAMESPACE}", keychain], input=store, env=env, check=True)
    return len(store)


def main():
    join_new_session_keyring("memory.py")
    build = os.path.abspath(sys.argv[1])
    tulvane = os.path.join(build, "bin", "tulvane")
    keychain_tool = os.path.join(build, "bin", "tulvane-keychain")
    with tempfile.TemporaryDirectory(prefix="tulvane-bench-") as home:
        env = environment(home, {"V00000": "x"})
        big = os.path.join(home, "big.keychain-db")
        small = os.path.join(home, "small.keychain-db")
        store_size = plant(keychain_tool, big, env, ENTRIES)
        plant(keychain_tool, small, env, 1)

        def argv(keychain):
            return [tulvane, "--keychain", keychain, "run", NAMESPACE, "V00000", "--", "/bin/true"]

        def road(keychain):
            return median([approved_run(argv(keychain), PASSWORD, env)[1] for _ in range(REPEATS)])

        baseline = median([peak_rss([tulvane, "--version"], env) for _ in range(REPEATS)])
        big_peak = road(big)
        # The same road on a one-entry store: what the key derivation and the
        # keychain file cost whatever the store holds.
        small_peak = road(small)
        # Once tulvane is trusted and the keychain unlocked, a read derives no
        # key: what is left is the store's own cost.
        approved_run(argv(big), PASSWORD, env, choice="always")
        trusted_peak = median([peak_rss(argv(big), env) for _ in range(REPEATS)])

    limit = 3 * store_size + baseline
    record("memory run, 10 MB store, trusted and unlocked", f"< {limit / MB:.1f} MB",
           f"{trusted_peak / MB:.1f} MB",
           f"store {store_size / MB:.1f} MB, baseline (--version) {baseline / MB:.1f} MB, "
           f"median of {REPEATS}, /usr/bin/time", trusted_peak < limit)
    record("memory run, 10 MB store, asking", f"< {limit / MB:.1f} MB", f"{big_peak / MB:.1f} MB",
           f"the read asks for the password: the key derivation's memory (64 MiB with "
           f"--kdf interactive) comes on top; median of {REPEATS}, /usr/bin/time -v",
           big_peak < limit)
    share = big_peak - small_peak
    record("memory run, the store's share", f"< {3 * store_size / MB:.1f} MB",
           f"{share / MB:.1f} MB",
           f"{share / store_size:.2f}x the store; same road on a 1-entry store "
           f"{small_peak / MB:.1f} MB, key derivation included", share < 3 * store_size)


if __name__ == "__main__":
    main()
