"""The run command: its argument scan, the roads that never read the
keychain (no-ui and pass-through), and what exec takes."""

import json

import pytest

from harness import tulvane_error

# A keychain path that is not absolute: only the keychain road notices it.
RELATIVE = ["--keychain", "relative/k.keychain-db"]
NOT_ON_KEYCHAIN_ROAD = b"tulvane_error=keychain=login_unavailable\n"

# Prints the arguments it receives and its environment entries of interest as
# JSON. (A POSIX shell would drop the markers: their names are no shell names.)
SHOW = ["/usr/bin/python3", "-c",
        "import json, os, sys; print(json.dumps([sys.argv[1:], {k: v for k, v in os.environ.items()"
        " if k in ('A', 'B') or k.startswith('_TULVANE')}]))"]


NO_UI_MARKERS = {"_TULVANE.NO_UI": "1", "_TULVANE_NO_UI": "1"}


def shown(result):
    assert result.status == 0, result.err
    assert result.stderr == b""
    return json.loads(result.stdout)


@pytest.mark.parametrize(
    "args, token",
    [
        ([], "namespace_names_or_command=missing"),
        (["work", "A", "--"], "namespace_names_or_command=missing"),
        (["work", "--", "env"], "namespace_names_or_command=missing"),
        (["work", "A", "B", "--"], "command=missing"),
        (["work", "A", "B", "env"], "command=missing"),
        (["work", "--", "env", "x"], "names=missing"),
        (["--no-ui", "work", "--", "env"], "names=missing"),
        (["work", "A", "-x", "--", "env"], "name=invalid"),
        (["work", "A", "---", "--", "env"], "name=invalid"),
        (["work", "A", "", "--", "env"], "name=invalid"),
        (["work", "--no-ui", "A", "--", "env"], "name=invalid"),
        (["work", "A", "A", "--"], "name=duplicate"),
        (["work", "A", "B", "A", "9x", "--", "env"], "name=duplicate"),
        (["work", "A", "9x", "A", "--", "env"], "name=invalid"),
        ([".bad", "A", "--", "env"], "namespace=invalid"),
        ([".bad", "1A", "--", "env"], "name=invalid"),
        (["--no-ui", ".bad", "A", "--", "env"], "namespace=invalid"),
        (["--", "A", "--", "env"], "namespace=invalid"),
        (["w" * 161, "A", "--", "env"], "namespace=invalid"),
    ],
)
def test_argument_scan(user, args, token):
    result = user.run(*RELATIVE, "run", *args, extra_env={"A": "x", "B": "y"})
    status = 64
    assert (result.status, result.stdout, result.stderr) == (status, b"", tulvane_error(token))


@pytest.mark.parametrize("value", ["", "plain", "with spaces =;"])
def test_no_ui_road_passes_the_environment(user, value):
    result = user.run(*RELATIVE, "run", "--no-ui", "work", "A", "--", *SHOW, "--", "-x",
                      extra_env={"A": value})
    assert shown(result) == [["--", "-x"], {"A": value, **NO_UI_MARKERS}]
    assert not user.lock_directory.exists()


def test_no_ui_road_needs_every_name(user):
    result = user.run(*RELATIVE, "run", "--no-ui", "work", "A", "B", "--", "true",
                      extra_env={"A": "x"})
    assert (result.status, result.stdout, result.stderr) == (
        69, b"", b"tulvane_error=key=B environment_value=missing\n")


@pytest.mark.parametrize("marker", ["", "0", "1", "anything"])
def test_no_ui_marker_forces_the_no_ui_road(user, marker):
    env = {"_TULVANE.NO_UI": marker, "A": "x"}
    result = user.run(*RELATIVE, "run", "work", "A", "--", *SHOW, extra_env=env)
    assert shown(result) == [[], {"A": "x", **NO_UI_MARKERS}]
    env.pop("A")
    result = user.run(*RELATIVE, "run", "work", "A", "--", "true", extra_env=env)
    assert (result.status, result.stderr) == (69, b"tulvane_error=key=A environment_value=missing\n")


def test_pass_through_starts_the_command_unchanged(user):
    env = {"A": "", "B": "b", "_TULVANE.AUTHORIZED.A": "work", "_TULVANE.AUTHORIZED.B": "work"}
    result = user.run(*RELATIVE, "run", "work", "A", "B", "--", *SHOW, extra_env=env)
    assert shown(result) == [[], env]
    assert not user.lock_directory.exists()


@pytest.mark.parametrize(
    "env",
    [
        {"A": "x", "_TULVANE.AUTHORIZED.A": "other"},
        {"A": "x", "_TULVANE.AUTHORIZED.A": "work2"},
        {"A": "x", "_TULVANE.AUTHORIZED.A": "Work"},
        {"A": "x", "_TULVANE.AUTHORIZED.A": ""},
        {"A": "x"},
        {"_TULVANE.AUTHORIZED.A": "work"},
        {"A": "x", "_TULVANE.AUTHORIZED.A": "work", "B": "y"},
    ],
)
def test_without_every_marker_the_keychain_road_is_taken(user, env):
    result = user.run(*RELATIVE, "run", "work", "A", "B" if "B" in env else "A2", "--", "true",
                      extra_env=env)
    assert (result.status, result.stdout, result.stderr) == (69, b"", NOT_ON_KEYCHAIN_ROAD)


@pytest.mark.parametrize(
    "command, errno",
    [
        (["no-such-command-anywhere"], 2),
        (["./relative/none"], 2),
        (["./not-executable"], 13),
    ],
)
def test_exec_failure(user, command, errno):
    (user.home / "not-executable").write_text("#!/bin/sh\n")
    result = user.run(*RELATIVE, "run", "--no-ui", "work", "A", "--", *command,
                      extra_env={"A": "x"})
    assert (result.status, result.stdout, result.stderr) == (
        69, b"", f"tulvane_error=exec_failed errno={errno}\n".encode())


def test_command_is_searched_on_path(user):
    result = user.run(*RELATIVE, "run", "--no-ui", "work", "A", "--", "printenv", "A",
                      extra_env={"A": "found"})
    assert (result.status, result.stdout) == (0, b"found\n")


def test_values_that_each_fit_but_not_together(user, login_keychain):
    # Each NAME=VALUE fits in one environment string; together they pass
    # what exec takes for the whole environment (a quarter of the stack
    # limit, 2 MiB with Debian's 8 MiB), and exec says so.
    names = [f"V{i}" for i in range(30)]
    data = b"".join(b"%s='%s'\n" % (name.encode(), b"v" * 100_000) for name in names)
    result = user.run("import", "big", input=data)
    assert (result.status, result.stderr) == (0, b"")
    terminal = user.terminal("-c", 'ulimit -s 8192 && exec "$0" "$@"', user.tulvane, "run", "big",
                             *names, "--", "/bin/true", program="/bin/sh")
    terminal.approve()
    result, _ = terminal.finish()
    assert (result.status, result.stdout, result.stderr) == (
        65, b"", tulvane_error("environment=too_large"))
    # A few of them reach the command.
    terminal = user.terminal("run", "big", *names[:3], "--", "/usr/bin/printenv", names[2])
    terminal.approve()
    result, _ = terminal.finish()
    assert (result.status, result.stdout) == (0, b"v" * 100_000 + b"\n")
