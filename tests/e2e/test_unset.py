"""The unset command: removing values, and the store with its last one."""

import plistlib

import pytest

from harness import plant_store, set_at_terminal, stored_data, tulvane_error


def unset(user, *args, approve=True):
    terminal = user.terminal("unset", *args)
    if approve:
        terminal.approve()
    result, _ = terminal.finish()
    return result


@pytest.fixture
def work(user, login_keychain):
    plant_store(user, "work", plistlib.dumps({"A": b"a", "B": b"b", "C": b"c"}, fmt=plistlib.FMT_BINARY))


def test_keeps_the_other_names(user, work):
    result = unset(user, "work", "C", "A")
    assert (result.status, result.stdout, result.stderr) == (
        0, b"tulvane=removed key=C\ntulvane=removed key=A\n", b"")
    assert plistlib.loads(stored_data(user, "work")) == {"B": b"b"}


def test_the_last_name_takes_the_store_with_it(user, work):
    assert unset(user, "work", "A", "B", "C").status == 0
    assert user.run("list").stdout == b""
    assert "tulvane.work" not in user.keychain("dump-keychain").out
    result = user.run("run", "work", "A", "--", "true")
    assert (result.status, result.stderr) == (66, tulvane_error("store=missing remedy=set"))
    # The namespace can be used again from scratch.
    set_at_terminal(user, "work", {"D": "d"})
    assert plistlib.loads(stored_data(user, "work")) == {"D": b"d"}


def test_a_name_not_stored_writes_nothing(user, work, login_keychain):
    before = login_keychain.read_bytes()
    result = unset(user, "work", "A", "Z", "B")
    assert (result.status, result.stdout, result.stderr) == (
        66, b"", b"tulvane_error=key=Z missing_or_invalid\n")
    assert login_keychain.read_bytes() == before


@pytest.mark.parametrize(
    "args, status, token",
    [
        ([], 64, "namespace_or_names=missing"),
        (["work"], 64, "namespace_or_names=missing"),
        (["work", "A", "A"], 64, "name=duplicate"),
        (["work", "9x"], 64, "name=invalid"),
        ([".work", "A"], 64, "namespace=invalid"),
        (["missing", "A"], 66, "store=missing remedy=set"),
    ],
)
def test_failures(user, login_keychain, args, status, token):
    result = user.run("unset", *args)
    assert (result.status, result.stdout, result.stderr) == (status, b"", tulvane_error(token))
