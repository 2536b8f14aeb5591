"""Drives a command that asks at the controlling terminal for the keychain
password, through a pseudo-terminal, under /usr/bin/time -v."""

import ctypes
import re
import time

import pexpect

APPROVAL_PROMPT = "(empty to deny): "
CHOICE_PROMPT = "[once/always] (empty for once): "


def join_new_session_keyring(who):
    """This process and all it starts get a session keyring of their own:
    the keychains unlocked here are nobody else's, and go with us."""
    keyutils = ctypes.CDLL("libkeyutils.so.1", use_errno=True)
    if keyutils.keyctl_join_session_keyring(None) < 0:
        raise SystemExit(f"{who}: the kernel refuses keyrings here")


def approved_run(argv, password, env, choice=""):
    """Runs argv, answers the approval prompt with password and the question
    that follows with choice (empty: this read only); returns (seconds the
    command took after the password, less the time taken to answer, peak
    resident set in bytes, the command's output after the answer)."""
    child = pexpect.spawn("/usr/bin/time", ["-v", *argv], env=env, encoding="utf-8",
                          timeout=600)
    # pexpect waits 50 ms before each answer by default, which would be timed.
    child.delaybeforesend = None
    child.expect_exact(APPROVAL_PROMPT)
    answered = time.perf_counter()
    child.sendline(password)
    taken = 0.0
    if child.expect_exact([CHOICE_PROMPT, pexpect.EOF]) == 0:
        asked = time.perf_counter()
        child.sendline(choice)
        taken = asked - answered
        answered = time.perf_counter()
        child.expect(pexpect.EOF)
    ended = time.perf_counter()
    child.close()
    report = child.before
    status = int(re.search(r"Exit status: (\d+)", report).group(1))
    if status != 0:
        raise SystemExit(f"{' '.join(argv)} ended with {status}:\n{report}")
    peak_kb = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", report).group(1))
    return taken + ended - answered, peak_kb * 1024, report


def peak_rss(argv, env):
    """Peak resident set in bytes of a command that asks nothing."""
    import subprocess
    done = subprocess.run(["/usr/bin/time", "-f", "%M %x", *argv], env=env,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    peak_kb, status = done.stderr.split()[-2:]
    if status != "0":
        raise SystemExit(f"{' '.join(argv)} ended with {status}:\n{done.stderr}")
    return int(peak_kb) * 1024
