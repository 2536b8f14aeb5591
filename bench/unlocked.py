#!/usr/bin/python3
"""The keychain road of run for an application the item trusts, on an
unlocked keychain, against env starting the same command, and against the
peers a Linux user would pick to fetch one secret: libsecret's secret-tool
with its file backend, and pass with a primed gpg-agent. Also what the
cached digest of the executable saves, what N names cost against env with
the same N assignments, and what other keys in the session keyring cost.
usage: unlocked.py BUILD_DIR [ITERATIONS]

Needs python3-pexpect, libsecret-tools, pass, gnupg and keyutils."""

import ctypes
import os
import plistlib
import pwd
import shutil
import subprocess
import sys
import tempfile
import time

import pexpect

from approve import join_new_session_keyring
from figures import Command, environment, interleaved, median, method, ms, note, record

ITERATIONS = 300
PASSWORD = "bench password"
NAMESPACE = "bench"


def check(argv, env, **kwargs):
    done = subprocess.run(argv, env=env, capture_output=True, **kwargs)
    if done.returncode != 0:
        raise SystemExit(f"{' '.join(argv)} failed:\n{done.stderr.decode(errors='replace')}")
    return done.stdout


def allow_always(tulvane, keychain, env, namespace=NAMESPACE, name="A"):
    argv = ["--keychain", keychain, "run", namespace, name, "--", "/bin/true"]
    child = pexpect.spawn(tulvane, argv, env=env, timeout=120)
    child.expect_exact("(empty to deny): ")
    child.sendline(PASSWORD)
    child.expect_exact("[once/always] (empty for once): ")
    child.sendline("always")
    child.expect(pexpect.EOF)
    child.close()
    if child.exitstatus != 0:
        raise SystemExit(f"unlocked.py: allowing {tulvane} always failed")
    # From now on nothing is asked: no terminal is needed at all.
    check([tulvane, *argv], env, stdin=subprocess.DEVNULL, start_new_session=True)


def trusted_keychain(tool, home, env):
    """A keychain with the store of the namespace, unlocked."""
    keychain = os.path.join(home, "bench.keychain-db")
    check([tool, "create-keychain", "--password-stdin", "--kdf", "interactive", keychain], env,
          input=(PASSWORD + "\n").encode())
    check([tool, "set-keychain-settings", "--password-stdin", "-t", "3600", keychain], env,
          input=(PASSWORD + "\n").encode())
    store = plistlib.dumps({"A": b"x"}, fmt=plistlib.FMT_BINARY)
    check([tool, "add-generic-password", "-a", pwd.getpwuid(os.getuid()).pw_name,
           "-s", f"tulvane.{NAMESPACE}", "-l", f"Tulvane: {NAMESPACE}", keychain], env,
          input=store)
    return keychain


def secret_tool_env(home):
    """libsecret's file backend with a fixed test password and no bus, so
    that no daemon or portal is involved."""
    return {"SECRET_BACKEND": "file", "SECRET_FILE_TEST_PATH": os.path.join(home, "secrets"),
            "SECRET_FILE_TEST_PASSWORD": PASSWORD, "DBUS_SESSION_BUS_ADDRESS": "disabled:"}


def pass_env(home):
    gnupg = os.path.join(home, "gnupg")
    os.mkdir(gnupg, 0o700)
    with open(os.path.join(gnupg, "gpg-agent.conf"), "w") as conf:
        conf.write("default-cache-ttl 3600\nmax-cache-ttl 3600\nallow-loopback-pinentry\n")
    return {"GNUPGHOME": gnupg, "PASSWORD_STORE_DIR": os.path.join(home, "store")}


def prime_peers(env):
    check(["secret-tool", "store", "--label", "bench", "service", NAMESPACE, "key", "A"], env,
          input=b"x")
    check(["gpg", "--batch", "--pinentry-mode", "loopback", "--passphrase", PASSWORD,
           "--quick-gen-key", "bench@tulvane.invalid", "default", "default", "never"], env)
    check(["pass", "init", "bench@tulvane.invalid"], env)
    check(["pass", "insert", "-e", f"{NAMESPACE}/A"], env, input=b"x\n")
    # The agent keeps the passphrase from now on: pass asks nothing.
    check(["gpg", "--batch", "--pinentry-mode", "loopback", "--passphrase", PASSWORD,
           "--decrypt", os.path.join(env["PASSWORD_STORE_DIR"], NAMESPACE, "A.gpg")], env)
    if check(["pass", "show", f"{NAMESPACE}/A"], env, stdin=subprocess.DEVNULL) != b"x\n":
        raise SystemExit("unlocked.py: pass show does not give the value")
    if check(["secret-tool", "lookup", "service", NAMESPACE, "key", "A"], env) != b"x":
        raise SystemExit("unlocked.py: secret-tool lookup does not give the value")


NAME_COUNTS = (1, 100, 1000)
OTHER_KEYS = 1000
PLAIN_KEYRING = "tulvane-bench-plain"
CROWDED_KEYRING = "tulvane-bench-crowded"


def names_store(tool, keychain, env, count):
    """The store of the namespace many: count names, each with the value x."""
    store = plistlib.dumps({f"V{i:04d}": b"x" for i in range(count)}, fmt=plistlib.FMT_BINARY)
    check([tool, "add-generic-password", "-a", pwd.getpwuid(os.getuid()).pw_name,
           "-s", "tulvane.many", "-l", "Tulvane: many", keychain], env, input=store)


def bench_keyrings(tool, keychain, env):
    """Two session keyrings that a run can join by name, each with the
    keychain unlocked in it, the second with OTHER_KEYS other keys beside
    it; both linked in this process's own, which keeps them."""
    keyutils = ctypes.CDLL("libkeyutils.so.1", use_errno=True)
    keyutils.add_key.restype = ctypes.c_int32
    # Possessor everything; the user may find it by name and join it.
    permissions = 0x3F000000 | 0x000B0000
    serials = {}
    for name in (PLAIN_KEYRING, CROWDED_KEYRING):
        serial = keyutils.add_key(b"keyring", name.encode(), None, 0, -3)  # the session keyring
        if serial < 0 or keyutils.keyctl_setperm(serial, permissions) < 0:
            raise SystemExit(f"unlocked.py: keyring {name}: errno {ctypes.get_errno()}")
        serials[name] = serial
        check(["/usr/bin/keyctl", "session", name, tool, "unlock-keychain", "--password-stdin",
               keychain], env, input=(PASSWORD + "\n").encode())
    for i in range(OTHER_KEYS):
        if keyutils.add_key(b"user", f"bench.other.{i}".encode(), b"x", 1,
                            serials[CROWDED_KEYRING]) < 0:
            raise SystemExit(f"unlocked.py: adding a key: errno {ctypes.get_errno()}")


def main():
    build = os.path.abspath(sys.argv[1])
    iterations = int(sys.argv[2]) if len(sys.argv) > 2 else ITERATIONS
    peers = {}
    for program in ("secret-tool", "pass", "gpg", "/usr/bin/keyctl"):
        peers[program] = shutil.which(program)
        if peers[program] is None:
            raise SystemExit(f"unlocked.py: {program} is missing")
    join_new_session_keyring("unlocked.py")
    with tempfile.TemporaryDirectory(prefix="tulvane-bench-") as home:
        # A copy that nothing else runs or rebuilds while we measure; its
        # change time is settled before the first trusted read.
        tulvane = os.path.join(home, "bin", "tulvane")
        hashed = os.path.join(home, "hashed", "tulvane")
        tool = os.path.join(home, "bin", "tulvane-keychain")
        floor = os.path.join(home, "bin", "read_floor")
        for source, target in ((os.path.join(build, "bin", "tulvane"), tulvane),
                               (os.path.join(build, "read_floor"), floor),
                               (os.path.join(build, "bin", "tulvane"), hashed),
                               (os.path.join(build, "bin", "tulvane-keychain"), tool)):
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy2(source, target)
        env = environment(home, {**secret_tool_env(home), **pass_env(home)})
        time.sleep(2.5)
        keychain = trusted_keychain(tool, home, env)
        names_store(tool, keychain, env, max(NAME_COUNTS))
        allow_always(tulvane, keychain, env)
        allow_always(hashed, keychain, env)
        allow_always(tulvane, keychain, env, namespace="many", name="V0000")
        prime_peers(env)
        bench_keyrings(tool, keychain, env)

        base = "/usr/bin/env A=x /bin/true"
        run = f"{tulvane} --keychain {keychain} run {NAMESPACE} A -- /bin/true"
        plain = {"keyring": PLAIN_KEYRING}

        def names(count):
            return [f"V{i:04d}" for i in range(count)]

        # The trusted read against env, the run of N names against env with
        # the same N assignments, the read among other keys, the digest.
        commands = {
            "env": Command(base, **plain),
            "env (control)": Command(base, **plain),
            "run": Command(run, **plain),
            "read floor": Command(f"{floor} {keychain} tulvane.{NAMESPACE} {tulvane} /bin/true",
                                  **plain),
            "run, other keys": Command(run, keyring=CROWDED_KEYRING),
            "run, digest taken": Command(
                f"{hashed} --keychain {keychain} run {NAMESPACE} A -- /bin/true",
                prepare=f"/usr/bin/touch {hashed}", **plain),
            "run, digest cached": Command(run, prepare="/bin/true", **plain),
        }
        for count in NAME_COUNTS:
            assignments = [f"{name}=x" for name in names(count)]
            commands[f"env {count}"] = Command(["/usr/bin/env", *assignments, "/bin/true"],
                                               **plain)
            commands[f"env {count} (control)"] = Command(commands[f"env {count}"].argv, **plain)
            commands[f"run {count}"] = Command(
                [tulvane, "--keychain", keychain, "run", "many", *names(count), "--", "/bin/true"],
                **plain)
        times = dict(zip(commands, interleaved(build, list(commands.values()), env, iterations)))
        # The peers take up to half a second a read: fewer iterations, their
        # own, with the same base and run.
        peer_commands = {
            "env": Command(base, **plain),
            "env (control)": Command(base, **plain),
            "run": Command(run, **plain),
            "secret-tool": Command(f"{peers['secret-tool']} lookup service {NAMESPACE} key A",
                                   **plain),
            "pass": Command(f"{peers['pass']} show {NAMESPACE}/A", **plain),
        }
        peer_iterations = max(5, iterations // 20)
        peer_times = dict(zip(peer_commands, interleaved(build, list(peer_commands.values()), env,
                                                         peer_iterations, warmup=2)))
        size = os.stat(tulvane).st_size
        subprocess.run(["gpgconf", "--kill", "gpg-agent"], env=env)
        for keyring in (PLAIN_KEYRING, CROWDED_KEYRING):
            subprocess.run(["/usr/bin/keyctl", "session", keyring, tool, "lock-keychain", "-a"],
                           env=env, capture_output=True)

    def ratio(of, base_name, within=times):
        return median([a / b for a, b in zip(within[of], within[base_name])])

    detail = method(iterations, len(commands))
    control = f"{ratio('env (control)', 'env'):.2f}x"
    measured = ratio("run", "env")
    record("unlocked trusted run vs env", "<= 1.50x", f"{measured:.2f}x",
           f"median {ms(median(times['run']))} vs {ms(median(times['env']))}, {detail}",
           measured <= 1.5, control)
    record("unlocked read floor vs env", "report", f"{ratio('read floor', 'env'):.2f}x",
           f"median {ms(median(times['read floor']))}: bench/read_floor, linked as tulvane is, "
           f"makes the trusted read's calls into SQLite, the user database and libsodium and "
           f"none of its checks; the trusted run measures {ratio('run', 'read floor'):.2f}x it; "
           f"{detail}", True, control)
    for count in NAME_COUNTS:
        measured = ratio(f"run {count}", f"env {count}")
        limit = 1.5 if count == max(NAME_COUNTS) else None
        record(f"unlocked run of {count} names vs env", f"<= {limit:.2f}x" if limit else "report",
               f"{measured:.2f}x",
               f"median {ms(median(times[f'run {count}']))} vs env with the same {count} "
               f"assignments {ms(median(times[f'env {count}']))}; the run exports "
               f"{count} markers of each form besides; {detail}",
               limit is None or measured <= limit,
               f"{ratio(f'env {count} (control)', f'env {count}'):.2f}x")
    measured = ratio("run, other keys", "run")
    record(f"unlocked run, {OTHER_KEYS} other keys vs none", "report", f"{measured:.2f}x",
           f"median {ms(median(times['run, other keys']))} with {OTHER_KEYS} user keys in the "
           f"session keyring, {ms(median(times['run']))} without; against env "
           f"{ratio('run, other keys', 'env'):.2f}x; {detail}", True, control)
    peer_detail = method(peer_iterations, len(peer_commands))
    peer_control = f"{ratio('env (control)', 'env', peer_times):.2f}x"
    for name, peer in (("secret-tool", "secret-tool lookup (file)"),
                       ("pass", "pass show (primed agent)")):
        measured = ratio("run", name, peer_times)
        record(f"unlocked run vs {peer}", "< 1.00x", f"{measured:.3f}x",
               f"median {ms(median(peer_times['run']))} vs {ms(median(peer_times[name]))}, "
               f"{peer_detail}", measured < 1.0, peer_control)
    cached, uncached = median(times["run, digest cached"]), median(times["run, digest taken"])
    record("executable digest, cached vs not", "report", f"{ms(uncached - cached)}",
           f"trusted run {ms(cached)} with the cached digest, {ms(uncached)} hashing "
           f"{size / 1e6:.1f} MB each time (a touch before each run moves its change time); "
           f"{detail}", True)
    note(f"unlocked: peers on this machine: secret-tool {ms(median(peer_times['secret-tool']))}, "
         f"pass show {ms(median(peer_times['pass']))}")


if __name__ == "__main__":
    main()
