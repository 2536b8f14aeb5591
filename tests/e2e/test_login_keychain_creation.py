"""A user without a login keychain: the first set or import at a terminal
makes it, asking for its password twice; every other road fails as before."""

import stat

import pytest

import harness
from harness import status_line, tulvane_error

NEW_PASSWORD = "a new keychain password"
NOTICE = "tulvane: there is no login keychain yet; it will be made at {}\r\n"
ASK_NEW = "password for new keychain: "
RETYPE = "retype password for new keychain: "
NOT_FOUND = status_line("open_keychain", -25294)


def start_import(user, data):
    """import with its input from a file and the terminal still there to ask at."""
    source = user.base / "input.env"
    source.write_bytes(data)
    return user.terminal("-c", 'exec "$0" import work < "$1" 9<>/dev/tty', user.tulvane,
                         str(source), program="/bin/sh")


def set_values(terminal):
    terminal.answer("A: ", "alpha")
    terminal.answer("Confirm A: ", "alpha")


@pytest.mark.parametrize("start, then", [
    (lambda user: user.terminal("set", "work", "A"), set_values),
    (lambda user: start_import(user, b"A=alpha\n"), lambda terminal: None),
], ids=["set", "import"])
def test_the_first_store_makes_the_login_keychain(user, start, then):
    terminal = start(user)
    terminal.expect(NOTICE.format(user.login_keychain))
    terminal.answer(ASK_NEW, NEW_PASSWORD)
    terminal.answer(RETYPE, NEW_PASSWORD)
    then(terminal)
    result, _ = terminal.finish()
    assert (result.status, result.stdout, result.stderr) == (0, b"tulvane=stored key=A\n", b"")
    keychain = user.login_keychain
    assert stat.S_IMODE(keychain.stat().st_mode) == 0o600
    assert stat.S_IMODE(keychain.parent.stat().st_mode) == 0o700
    # The password given is the new keychain's.
    reader = user.terminal("run", "work", "A", "--", "/usr/bin/printenv", "A")
    reader.approve(password=NEW_PASSWORD)
    result, _ = reader.finish()
    assert (result.status, result.stdout) == (0, b"alpha\n")


@pytest.mark.parametrize("first, second", [
    (NEW_PASSWORD, NEW_PASSWORD + "x"),
    ("", ""),
    ("x" * 1024, "x" * 1024),
], ids=["mismatched", "empty", "too-long"])
def test_a_refused_password_makes_nothing(user, first, second):
    terminal = user.terminal("set", "work", "A")
    terminal.answer(ASK_NEW, first)
    terminal.answer(RETYPE, second)
    result, transcript = terminal.finish()
    assert (result.status, result.stdout, result.stderr) == (
        65, b"", tulvane_error("keychain_password=mismatched_or_empty"))
    assert b"A: " not in transcript.split(RETYPE.encode())[-1]
    assert not user.login_keychain.parent.exists()


@pytest.mark.parametrize("command", [["set", "work", "A"], ["import", "work"]])
def test_without_a_terminal_nothing_is_made(user, command):
    result = user.run(*command, input=b"A=alpha\n")
    assert (result.status, result.stdout, result.stderr) == (69, b"", NOT_FOUND)
    assert not user.login_keychain.parent.exists()


@pytest.mark.parametrize("command", [
    ["--keychain", "{home}/other.keychain-db", "set", "work", "A"],
    ["run", "work", "A", "--", "true"],
    ["list"],
    ["list", "work"],
    ["unset", "work", "A"],
], ids=["keychain-option", "run", "list", "list-names", "unset"])
def test_at_a_terminal_only_the_login_keychain_of_a_store_is_made(user, command):
    terminal = user.terminal(*[arg.format(home=user.home) for arg in command])
    result, transcript = terminal.finish()
    assert (result.status, result.stdout, result.stderr) == (69, b"", NOT_FOUND)
    assert b"new keychain" not in transcript
    assert not user.login_keychain.parent.exists()
    assert not (user.home / "other.keychain-db").exists()


def test_a_keychain_that_cannot_be_made_is_reported(user):
    # The directory it would go in cannot be made: a file is in the way.
    (user.home / ".local").write_text("")
    terminal = user.terminal("set", "work", "A")
    terminal.answer(ASK_NEW, NEW_PASSWORD)
    terminal.answer(RETYPE, NEW_PASSWORD)
    result, _ = terminal.finish()
    assert (result.status, result.stdout, result.stderr) == (
        69, b"", status_line("create_keychain", -25294))
