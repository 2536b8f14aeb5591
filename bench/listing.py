#!/usr/bin/python3
"""list of the namespaces of a keychain with many items, against env starting
a trivial command: usage: listing.py BUILD_DIR [ITERATIONS]"""

import os
import pwd
import sqlite3
import subprocess
import sys
import tempfile

from figures import environment, interleaved, median, method, ms, record

ITEMS = 10_000
ITERATIONS = 60
PASSWORD = "bench password"


def many_items(tool, keychain, env):
    """One item made by the companion, then copied with the service renamed
    until the keychain holds ITEMS: list reads the attributes alone, so the
    copies' sealed data (bound to the first item's name) is never opened."""
    subprocess.run([tool, "create-keychain", "--password-stdin", "--kdf", "interactive", keychain],
                   input=f"{PASSWORD}\n".encode(), env=env, check=True, capture_output=True)
    subprocess.run([tool, "add-generic-password", "-a", pwd.getpwuid(os.getuid()).pw_name,
                    "-s", "tulvane.ns00000", "-l", "Tulvane: ns00000", keychain],
                   input=b"bplist00", env=env, check=True, capture_output=True)
    db = sqlite3.connect(keychain)
    with db:
        db.executemany(
            "INSERT INTO items (class, service, account, label, access_descriptor, data, "
            "created, modified) SELECT class, ?1, account, label, access_descriptor, data, "
            "created, modified FROM items WHERE id = 1",
            [(f"tulvane.ns{i:05d}".encode(),) for i in range(1, ITEMS)])
    db.close()
    listed = subprocess.run([os.path.dirname(tool) + "/tulvane", "--keychain", keychain, "list"],
                            env=env, check=True, capture_output=True).stdout
    lines = listed.count(b"\n")
    if lines != ITEMS:
        raise SystemExit(f"listing.py: list gave {lines} lines, not {ITEMS}")


def main():
    build = os.path.abspath(sys.argv[1])
    iterations = int(sys.argv[2]) if len(sys.argv) > 2 else ITERATIONS
    tulvane = os.path.join(build, "bin", "tulvane")
    with tempfile.TemporaryDirectory(prefix="tulvane-bench-") as home:
        env = environment(home)
        keychain = os.path.join(home, "many.keychain-db")
        many_items(os.path.join(build, "bin", "tulvane-keychain"), keychain, env)
        base = "/usr/bin/env A=x /bin/true"
        commands = [base, base, f"{tulvane} --keychain {keychain} list"]
        times = interleaved(build, commands, env, iterations, warmup=3)

    def ratio(i):
        return median([a / b for a, b in zip(times[i], times[0])])

    record(f"list of {ITEMS} namespaces", "report", ms(median(times[2])),
           f"{ratio(2):.1f}x env ({ms(median(times[0]))}), the output to /dev/null; "
           f"{method(iterations, len(commands))}", True, f"{ratio(1):.2f}x")


if __name__ == "__main__":
    main()
