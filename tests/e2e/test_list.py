"""The list command: namespaces from the attributes alone, names from a read;
and the order of checks that list, unset and import share with set."""

import plistlib

import pytest

from harness import PASSWORD_PROMPT, plant_store, set_at_terminal, status_line, tulvane_error


def add_item(user, service, account=None, data=b"x"):
    result = user.keychain("add-generic-password", "-a", account or user.name, "-s", service,
                           input=data)
    assert result.status == 0, result.err


def test_namespaces_from_attributes_only(user, login_keychain):
    # Without a terminal: a list that asked anything would fail.
    result = user.run("list")
    assert (result.status, result.stdout, result.stderr) == (0, b"", b"")

    for namespace in ("b", "a.1", "Z-9", "9"):
        plant_store(user, namespace, plistlib.dumps({"A": b"secret value"}))
    add_item(user, "tulvane.theirs", account="someone-else")
    for foreign in ("other.thing", "tulvane.", "tulvane..hidden", "tulvane.a/b", "Tulvane.x",
                    "tulvane.x y", "tulvane." + "n" * 161, "xtulvane.y"):
        add_item(user, foreign)
    result = user.run("list")
    assert (result.status, result.stderr) == (0, b"")
    # Sorted by bytes: digits, upper case, lower case.
    assert result.stdout == (b"tulvane=listed namespace=9\n"
                             b"tulvane=listed namespace=Z-9\n"
                             b"tulvane=listed namespace=a.1\n"
                             b"tulvane=listed namespace=b\n")


def test_names_ask_once_and_show_no_value(user, login_keychain):
    set_at_terminal(user, "work", {"b_2": "first secret", "A": "second secret", "_z": ""})
    terminal = user.terminal("list", "work")
    terminal.approve()
    result, transcript = terminal.finish()
    assert (result.status, result.stderr) == (0, b"")
    assert result.stdout == (b"tulvane=listed key=A\n"
                             b"tulvane=listed key=_z\n"
                             b"tulvane=listed key=b_2\n")
    assert transcript.count(PASSWORD_PROMPT.encode()) == 1
    for shown in (transcript, result.stdout, result.stderr):
        assert b"secret" not in shown


def test_keys_that_are_no_names_are_not_shown(user, login_keychain):
    plant_store(user, "work", plistlib.dumps({"A": b"1", "B\ntulvane=listed key=C": b"2", "a-b": b"3",
                                        "": b"4"}))
    terminal = user.terminal("list", "work")
    terminal.approve()
    result, _ = terminal.finish()
    assert (result.status, result.stdout) == (0, b"tulvane=listed key=A\n")


@pytest.mark.parametrize(
    "args, status, token",
    [
        (["work", "extra"], 64, "arguments=too_many"),
        ([".work"], 64, "namespace=invalid"),
        (["missing"], 66, "store=missing remedy=set"),
    ],
)
def test_failures(user, login_keychain, args, status, token):
    result = user.run("list", *args)
    assert (result.status, result.stdout, result.stderr) == (status, b"", tulvane_error(token))


def test_refused_read(user, login_keychain):
    set_at_terminal(user, "work", {"A": "x"})
    terminal = user.terminal("list", "work")
    terminal.approve(password="")
    result, _ = terminal.finish()
    assert (result.status, result.stdout, result.stderr) == (
        77, b"", status_line("read", -128))


@pytest.mark.parametrize("command", [["list"], ["list", ".bad", "extra"],
                                     ["unset"], ["unset", ".bad", "1A"],
                                     ["import"], ["import", ".bad", "extra"]])
def test_keychain_comes_before_the_arguments(user, command):
    result = user.run("--keychain", "relative.keychain-db", *command)
    assert (result.status, result.stdout, result.stderr) == (
        69, b"", tulvane_error("keychain=login_unavailable"))
    result = user.run("--keychain", "/nonexistent/k.keychain-db", *command)
    assert (result.status, result.stdout, result.stderr) == (
        69, b"", status_line("open_keychain", -25294))


@pytest.mark.parametrize("command", [["list"], ["unset", ".bad"], ["import", ".bad"]])
def test_account_comes_before_the_arguments(user, login_keychain, command):
    (user.base / "passwd").write_text(
        f"other:x:{user.uid + 4242}:{user.gid}:x:{user.home}:/bin/sh\n")
    result = user.run(*command)
    assert (result.status, result.stdout, result.stderr) == (69, b"", tulvane_error("account=unavailable"))
