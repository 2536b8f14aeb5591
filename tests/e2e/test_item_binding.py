"""An item's sealed data is bound to its class, service and account: data
copied onto another item in the database file, as anyone who can write the
file could do, does not open there, and shows nothing of its value."""

import subprocess

import pytest

from harness import companion_failure, set_at_terminal, status_line

FIRST_VALUE = "value-of-work-only"


@pytest.fixture
def moved(user, login_keychain):
    """Namespaces work and other, then work's sealed data copied onto other's
    item with the sqlite3 command-line tool."""
    for namespace, value in (("work", FIRST_VALUE), ("other", "value-of-other")):
        result, _ = set_at_terminal(user, namespace, {"A": value})
        assert result.status == 0, result.err
    sql = ("UPDATE items SET data = (SELECT data FROM items WHERE service = "
           "CAST('tulvane.work' AS BLOB)) WHERE service = CAST('tulvane.other' AS BLOB);"
           "SELECT changes();")
    done = subprocess.run(["sqlite3", str(login_keychain), sql], capture_output=True,
                          check=True)
    assert done.stdout == b"1\n", done.stderr
    return login_keychain


def read_at_terminal(user, *args, program=None):
    terminal = user.terminal(*args, program=program)
    terminal.approve()
    return terminal.finish()


@pytest.mark.parametrize("reader, args, status, stderr", [
    ("tulvane", ["run", "other", "A", "--", "printenv", "A"], 69,
     status_line("read", -26275).decode()),
    ("tulvane-keychain", ["find-generic-password", "-s", "tulvane.other", "-a", "ACCOUNT", "-w"], 1,
     companion_failure("find-generic-password", -26275).decode()),
])
def test_data_moved_to_another_item_does_not_open(user, moved, reader, args, status, stderr):
    program = user.tulvane if reader == "tulvane" else user.keychain_tool
    args = [user.name if a == "ACCOUNT" else a for a in args]
    result, transcript = read_at_terminal(user, *args, program=program)
    assert (result.status, result.stdout, result.stderr) == (status, b"", stderr.encode())
    for seen in (result.stdout, result.stderr, transcript):
        assert FIRST_VALUE.encode() not in seen
