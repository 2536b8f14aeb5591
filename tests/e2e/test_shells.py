"""Nested runs whose COMMAND goes through a shell. Debian's /bin/sh (dash),
busybox sh, and so every make recipe with shell syntax in it, drop
environment entries whose names are no shell identifiers: only the twin
markers reach the run below. Bash keeps both forms."""

import os
import pathlib
import plistlib
import re
import shlex
import stat

import pytest

from harness import PASSWORD_PROMPT, outcome, plant_store, status_line

MANUAL = pathlib.Path(__file__).resolve().parents[2] / "doc/tulvane.1"
ASK = PASSWORD_PROMPT.encode()
KEYCHAIN_ROAD = (69, b"", status_line("read", -25308))

needs_busybox = pytest.mark.skipif(not os.path.exists("/bin/busybox"), reason="no busybox")


def executable(path, text):
    path.write_text(text)
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return str(path)


def through(via, user, command_line):
    """The COMMAND that runs command_line through the shell of via."""
    if via == "sh -c":
        return ["/bin/sh", "-c", command_line]
    if via == "bash -c":
        return ["/bin/bash", "-c", command_line]
    if via == "busybox sh -c":
        return ["/bin/busybox", "sh", "-c", command_line]
    if via == "#!/bin/sh script":
        return [executable(user.home / "script", f"#!/bin/sh\n{command_line}\n")]
    assert via == "make recipe"
    # make starts a plain command itself, keeping every entry; shell syntax
    # (exec will do) makes it go through /bin/sh.
    (user.home / "Makefile").write_text(f"all:\n\t@exec {command_line}\n")
    return ["make", "-s", "-C", str(user.home)]


VIAS = ["sh -c", "bash -c", pytest.param("busybox sh -c", marks=needs_busybox),
        "#!/bin/sh script", "make recipe"]


@pytest.fixture
def store(user, login_keychain):
    plant_store(user, "work", plistlib.dumps({"A": b"stored-a"}, fmt=plistlib.FMT_BINARY))
    return login_keychain


def through_outcome(via, expected):
    """What a command that ends with expected looks like through via: make
    reports a failed recipe with a line of its own and status 2."""
    status, stdout, stderr = expected
    if via != "make recipe" or status == 0:
        return expected
    return (2, stdout, stderr + f"make: *** [Makefile:2: all] Error {status}\n".encode())


@pytest.mark.parametrize("via", VIAS)
def test_a_run_below_a_keychain_road_run_asks_nothing(user, store, via):
    inner = f"{shlex.quote(user.tulvane)} run work A -- env -0"
    terminal = user.terminal("run", "work", "A", "--", *through(via, user, inner))
    terminal.approve()
    # A second question would hold the run until the timeout.
    result, transcript = terminal.finish(timeout=20)
    assert (result.status, result.stderr) == (0, b"")
    assert transcript.count(ASK) == 1
    entries = result.stdout.split(b"\0")
    assert b"A=stored-a" in entries and b"_TULVANE_AUTHORIZED_A=work" in entries


@pytest.mark.parametrize("via", VIAS)
def test_a_run_below_a_no_ui_run_stays_without_ui(user, via):
    # No keychain exists: any road but no-ui would fail at its opening.
    inner = f"{shlex.quote(user.tulvane)} run work A -- printenv A _TULVANE_NO_UI"
    result = user.run("run", "--no-ui", "work", "A", "--", *through(via, user, inner),
                      extra_env={"A": "from-caller"})
    assert outcome(result) == (0, b"from-caller\n1\n", b"")


# The environment a run below finds, as left by a run above or planted.
@pytest.mark.parametrize("env, expected", [
    ({"A": "env-a", "_TULVANE.AUTHORIZED.A": "work", "_TULVANE_AUTHORIZED_A": "work"},
     (0, b"env-a\n", b"")),
    ({"A": "env-a", "_TULVANE.AUTHORIZED.A": "other", "_TULVANE_AUTHORIZED_A": "other"},
     KEYCHAIN_ROAD),
    # A planted twin lets through only the value already there...
    ({"A": "spoofed", "_TULVANE_AUTHORIZED_A": "work"}, (0, b"spoofed\n", b"")),
    # ...and without one it releases nothing from the keychain.
    ({"_TULVANE_AUTHORIZED_A": "work"}, KEYCHAIN_ROAD),
], ids=["this-namespace", "another-namespace", "spoofed-twin", "twin-without-value"])
@pytest.mark.parametrize("via", VIAS)
def test_the_markers_a_run_below_finds(user, store, via, env, expected):
    inner = f"{shlex.quote(user.tulvane)} run work A -- printenv A"
    result = user.run(*through(via, user, inner), program="/usr/bin/env", extra_env=env)
    assert outcome(result) == through_outcome(via, expected)


# ---------------------------------------------------------------------------
# The manual's examples, run as written


def manual_example(command):
    """The files shown with cat in the literal block of the EXAMPLES section
    that shows files and ends with "$ " + command."""
    text = MANUAL.read_text()
    examples = text[text.index(".Sh EXAMPLES"):text.index(".Sh DIAGNOSTICS")]
    for block in re.findall(r"^\.Bd -literal[^\n]*\n(.*?)^\.Ed$", examples, re.M | re.S):
        lines = block.splitlines()
        if lines[-1] != "$ " + command:
            continue
        files, name = {}, None
        for line in lines[:-1]:
            if line.startswith("$ cat "):
                name = line[len("$ cat "):]
                files[name] = ""
            elif name is not None:
                files[name] += line + "\n"
        if files:
            return files
    raise AssertionError(f"no example ends with $ {command}")


def lay_out_example(user, files):
    """Writes the example's files into the home, the scripts executable, with
    a stand-in for the program the example ends in; returns the environment
    that finds tulvane on PATH."""
    for name, text in files.items():
        path = user.home / name
        path.write_text(text)
        if text.startswith("#!"):
            path.chmod(0o755)
    return {"PATH": f"{user.bin}:{user.env['PATH']}"}


def test_manual_nested_script_example_asks_once(user, login_keychain):
    files = manual_example("tulvane run work API_TOKEN -- ./deploy.sh")
    plant_store(user, "work", plistlib.dumps({"API_TOKEN": b"t0ken"}, fmt=plistlib.FMT_BINARY))
    env = lay_out_example(user, files)
    executable(user.home / "upload.sh", "#!/bin/sh\nprintenv API_TOKEN\n")
    terminal = user.terminal("-c", "tulvane run work API_TOKEN -- ./deploy.sh",
                             program="/bin/sh", extra_env=env)
    terminal.approve()
    result, transcript = terminal.finish(timeout=20)
    assert outcome(result) == (0, b"t0ken\n", b"")
    assert transcript.count(ASK) == 1


def test_manual_make_example_runs_without_ui(user):
    command = "API_TOKEN=test tulvane run --no-ui work API_TOKEN -- make check"
    env = lay_out_example(user, manual_example(command))
    (user.home / "tests").mkdir()
    executable(user.home / "tests/run.sh", "#!/bin/sh\necho \"tests with $API_TOKEN\"\n")
    result = user.run("-c", command, program="/bin/sh", extra_env=env)
    assert result.status == 0, result.err
    assert result.stdout.endswith(b"tests with test\n")
