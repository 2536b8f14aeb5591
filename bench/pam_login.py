#!/usr/bin/python3
"""What pam_tulvane adds to a login: the time of authenticate and
open_session through a stack with the module, less the same stack without
it, as a ratio of an unlock by the companion (`tulvane-keychain
unlock-keychain --password-stdin`), which is what the module runs; and the
first trusted read in the session after such a login against a trusted read
after an unlock by the companion in the same kind of session.

Real PAM as the tests have it (tests/e2e/test_pam.py): pam_wrapper, the
system's pam_unix, pam_keyinit and pam_env, build/pam_driver as the login
program, in a private mount namespace with /etc of its own. Runs as root.
Each round runs every kind once, in a shuffled order, so that a slow moment
of the machine falls on every kind alike.

usage: pam_login.py [BUILD_DIR] [ROUNDS]    (default: build, 20 rounds)"""

import os
import pathlib
import random
import shutil
import statistics
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
if len(sys.argv) > 1:
    os.environ["TULVANE_BUILD_DIR"] = str(pathlib.Path(sys.argv[1]).resolve())
sys.path.insert(0, str(ROOT / "tests/e2e"))

import harness  # noqa: E402
import test_pam  # noqa: E402

ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 20
PASSWORD = test_pam.LOGIN_PASSWORD
# Times the read in the session, from the shell the login starts.
TIMED_READ = ("import subprocess, sys, time\n"
              "if len(sys.argv) > 2:\n"
              "    subprocess.run([sys.argv[2], 'unlock-keychain', '--password-stdin'],"
              " input=sys.argv[3].encode(), check=True)\n"
              "start = time.perf_counter()\n"
              "subprocess.run([sys.argv[1], 'run', 'work', 'A', '--', '/bin/true'], check=True,"
              " stdin=subprocess.DEVNULL)\n"
              "print('read', time.perf_counter() - start)\n")


def fail(what, result):
    raise SystemExit(f"pam_login.py: {what} failed:\n{result.out}{result.err}")


def setup():
    if os.getuid() != 0:
        raise SystemExit("pam_login.py: a login needs root")
    harness.join_new_session_keyring()
    base = harness.unprivileged_base()
    user = harness.make_user(base, uid=harness.UNPRIVILEGED_UID)
    # The companion's default cost, as a login keychain made by hand has it.
    user.create_keychain(password=PASSWORD, kdf="moderate")
    test_pam.store(user)
    login = test_pam.Login(user)
    login.service()
    plain = (login.services / "login").read_text().splitlines(keepends=True)
    (login.services / "plain").write_text(
        "".join(line for line in plain if str(test_pam.MODULE) not in line))
    return base, user, login


def timed(run):
    start = time.perf_counter()
    result = run()
    return time.perf_counter() - start, result


def main():
    base, user, login = setup()
    steps = ["authenticate", "open_session"]

    def with_module():
        result = login.run(steps, [PASSWORD])
        if test_pam.logged(result) != [test_pam.UNLOCKED]:
            fail("the login with the module", result)

    def without_module():
        result = login.run(steps, [PASSWORD], service="plain")
        if "open_session: Success" not in result.out:
            fail("the login without the module", result)

    def companion_unlock():
        result = user.keychain("unlock-keychain", "--password-stdin",
                               input=(PASSWORD + "\n").encode())
        if result.status != 0:
            fail("the companion's unlock", result)

    def read(service, *unlock):
        result = login.run(steps, [PASSWORD], service=service, command=[
            "/usr/bin/python3", "-c", TIMED_READ, user.tulvane, *unlock])
        if "read " not in result.out:
            fail(f"the read after {service}", result)
        return float(result.out.split("read ")[1].split()[0])

    kinds = {
        "login with the module": lambda: timed(with_module)[0],
        "login without it": lambda: timed(without_module)[0],
        "unlock by the companion": lambda: timed(companion_unlock)[0],
        "first read after the login's unlock": lambda: read("login"),
        "first read after the companion's unlock": lambda: read(
            "plain", user.keychain_tool, PASSWORD + "\n"),
    }
    times = {name: [] for name in kinds}
    try:
        for _ in range(ROUNDS):
            order = list(kinds)
            random.shuffle(order)
            for name in order:
                times[name].append(kinds[name]())
    finally:
        shutil.rmtree(base, ignore_errors=True)
    medians = {name: statistics.median(values) for name, values in times.items()}
    for name, value in medians.items():
        print(f"{name:42} {value * 1000:8.1f} ms (median of {ROUNDS})")
    extra = medians["login with the module"] - medians["login without it"]
    unlock = medians["unlock by the companion"]
    print(f"{'extra time of the login':42} {extra * 1000:8.1f} ms = {extra / unlock:.2f}x "
          f"an unlock by the companion ({(extra - unlock) * 1000:+.1f} ms beside it)")
    first = medians["first read after the login's unlock"]
    other = medians["first read after the companion's unlock"]
    print(f"{'first trusted read after login':42} {first / other:8.2f}x a read after the "
          "companion's unlock")


if __name__ == "__main__":
    main()
