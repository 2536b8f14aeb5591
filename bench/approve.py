"""Drives a command that asks at the controlling terminal for the keychain
password, through a pseudo-terminal, under /usr/bin/time -v."""

import re
import time

import pexpect

APPROVAL_PROMPT = "(empty to deny): "


def approved_run(argv, password, env):
    """Runs argv, answers the approval prompt with password; returns
    (seconds from the answer to the end, peak resident set in bytes, the
    command's output after the answer)."""
    child = pexpect.spawn("/usr/bin/time", ["-v", *argv], env=env, encoding="utf-8",
                          timeout=600)
    # pexpect waits 50 ms before each answer by default, which would be timed.
    child.delaybeforesend = None
    child.expect_exact(APPROVAL_PROMPT)
    answered = time.perf_counter()
    child.sendline(password)
    child.expect(pexpect.EOF)
    ended = time.perf_counter()
    child.close()
    report = child.before
    status = int(re.search(r"Exit status: (\d+)", report).group(1))
    if status != 0:
        raise SystemExit(f"{' '.join(argv)} ended with {status}:\n{report}")
    peak_kb = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", report).group(1))
    return ended - answered, peak_kb * 1024, report


def peak_rss(argv, env):
    """Peak resident set in bytes of a command that asks nothing."""
    import subprocess
    done = subprocess.run(["/usr/bin/time", "-f", "%M %x", *argv], env=env,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    peak_kb, status = done.stderr.split()[-2:]
    if status != "0":
        raise SystemExit(f"{' '.join(argv)} ended with {status}:\n{done.stderr}")
    return int(peak_kb) * 1024
