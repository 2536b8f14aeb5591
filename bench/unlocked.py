#!/usr/bin/python3
"""The keychain road of run for an application the item trusts, on an
unlocked keychain, against env starting the same command, and against the
peers a Linux user would pick to fetch one secret: libsecret's secret-tool
with its file backend, and pass with a primed gpg-agent. Also what the
cached digest of the executable saves. usage: unlocked.py BUILD_DIR [ROUNDS]

Needs hyperfine, python3-pexpect, libsecret-tools, pass and gnupg."""

import json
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
from figures import CORES, environment, interleaved_medians, median, ms, note, ratio_of, record

RUNS_PER_ROUND = 30
PASSWORD = "bench password"
NAMESPACE = "bench"


def check(argv, env, **kwargs):
    done = subprocess.run(argv, env=env, capture_output=True, **kwargs)
    if done.returncode != 0:
        raise SystemExit(f"{' '.join(argv)} failed:\n{done.stderr.decode(errors='replace')}")
    return done.stdout


def allow_always(tulvane, keychain, env):
    child = pexpect.spawn(tulvane, ["--keychain", keychain, "run", NAMESPACE, "A", "--",
                                    "/bin/true"], env=env, timeout=120)
    child.expect_exact("(empty to deny): ")
    child.sendline(PASSWORD)
    child.expect_exact("[once/always] (empty for once): ")
    child.sendline("always")
    child.expect(pexpect.EOF)
    child.close()
    if child.exitstatus != 0:
        raise SystemExit(f"unlocked.py: allowing {tulvane} always failed")
    # From now on nothing is asked: no terminal is needed at all.
    check([tulvane, "--keychain", keychain, "run", NAMESPACE, "A", "--", "/bin/true"], env,
          stdin=subprocess.DEVNULL, start_new_session=True)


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


def digest_cost(tulvane, hashed, keychain, env, rounds):
    """The trusted run with the executable's digest cached, and a second
    trusted copy whose digest is taken every time: touching that copy before
    each run moves its change time, so that the cache misses and, the change
    being recent, is not filled. The first is prepared by a command that does
    nothing, so that both wait alike between runs."""
    cached, uncached = [], []
    for _ in range(rounds):
        for program, prepare, into in ((tulvane, "/bin/true", cached),
                                       (hashed, f"/usr/bin/touch {hashed}", uncached)):
            run = f"{program} --keychain {keychain} run {NAMESPACE} A -- /bin/true"
            out = subprocess.run(
                ["hyperfine", "-N", "--style", "none", "--warmup", "3", "--runs",
                 str(RUNS_PER_ROUND), "--prepare", prepare, "--export-json", "/dev/stdout", run],
                env=env, capture_output=True, text=True, check=True).stdout
            into.append(median(json.loads(out)["results"][0]["times"]))
    return median(cached), median(uncached)


def main():
    build = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    for program in ("hyperfine", "secret-tool", "pass", "gpg"):
        if shutil.which(program) is None:
            raise SystemExit(f"unlocked.py: {program} is missing")
    join_new_session_keyring("unlocked.py")
    with tempfile.TemporaryDirectory(prefix="tulvane-bench-") as home:
        # A copy that nothing else runs or rebuilds while we measure; its
        # change time is settled before the first trusted read.
        tulvane = os.path.join(home, "bin", "tulvane")
        hashed = os.path.join(home, "hashed", "tulvane")
        tool = os.path.join(home, "bin", "tulvane-keychain")
        for source, target in ((os.path.join(build, "bin", "tulvane"), tulvane),
                               (os.path.join(build, "bin", "tulvane"), hashed),
                               (os.path.join(build, "bin", "tulvane-keychain"), tool)):
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy2(source, target)
        env = environment(home, {"LANG": "C.UTF-8", **secret_tool_env(home), **pass_env(home)})
        time.sleep(2.5)
        keychain = trusted_keychain(tool, home, env)
        allow_always(tulvane, keychain, env)
        allow_always(hashed, keychain, env)
        prime_peers(env)
        commands = [
            "/usr/bin/env A=x /bin/true",
            f"{tulvane} --keychain {keychain} run {NAMESPACE} A -- /bin/true",
            f"secret-tool lookup service {NAMESPACE} key A",
            f"pass show {NAMESPACE}/A",
        ]
        times = interleaved_medians(commands, env, rounds, RUNS_PER_ROUND)
        cached, uncached = digest_cost(tulvane, hashed, keychain, env, max(3, rounds // 2))
        size = os.stat(tulvane).st_size
        subprocess.run(["gpgconf", "--kill", "gpg-agent"], env=env)
        subprocess.run([tool, "lock-keychain", "-a"], env=env)

    run, env_median = median(times[1]), median(times[0])
    detail = f"{rounds}x{RUNS_PER_ROUND} runs, {CORES} cores"
    ratio = ratio_of(times, 1, 0)
    record("unlocked trusted run vs env", "<= 1.50x", f"{ratio:.2f}x",
           f"median {ms(run)} vs {ms(env_median)}, {detail}", ratio <= 1.5)
    for i, peer in ((2, "secret-tool lookup (file)"), (3, "pass show (primed agent)")):
        ratio = ratio_of(times, 1, i)
        record(f"unlocked run vs {peer}", "< 1.00x", f"{ratio:.3f}x",
               f"median {ms(run)} vs {ms(median(times[i]))}, {detail}", ratio < 1.0)
    record("executable digest, cached vs not", "report", f"{ms(uncached - cached)}",
           f"trusted run {ms(cached)} with the cached digest, {ms(uncached)} hashing "
           f"{size / 1e6:.1f} MB each time", True)
    note(f"unlocked: peers on this machine: secret-tool {ms(median(times[2]))}, "
         f"pass show {ms(median(times[3]))}")


if __name__ == "__main__":
    main()
