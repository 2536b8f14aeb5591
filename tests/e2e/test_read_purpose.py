"""What the approval of a read says it is for: the command that will get
which names, or what set, unset, import and list read the store for; at the
terminal and in the dialog. What the command writes stays as it was."""

import json

import pytest

from harness import CHOICE_PROMPT, KEYCHAIN_PASSWORD, PASSWORD_PROMPT, set_at_terminal
from test_dialog import scripted, sent
from test_import import import_at_terminal

PASSWORD_DATA = ["D " + KEYCHAIN_PASSWORD, "OK"]

pytestmark = pytest.mark.usefixtures("keyrings")


@pytest.fixture
def store(user, login_keychain):
    """work holding A and B, trusting no application."""
    result, _ = set_at_terminal(user, "work", {"A": "alpha", "B": "beta"})
    assert result.status == 0, result.err
    return login_keychain


def question(user, keychain, purpose):
    return (f'tulvane wants to read "Tulvane: work" from the keychain {keychain}.\r\n'
            f'{purpose}\r\n'
            f'Password for keychain "login.keychain-db" {PASSWORD_PROMPT}').encode()


def choice(user):
    return (f'Allow this read once, or always allow {user.tulvane} to read "Tulvane: work", '
            f'for any command? {CHOICE_PROMPT}').encode()


def test_the_question_of_a_run_names_the_command_and_the_names(user, store):
    terminal = user.terminal("run", "work", "A", "--", "/usr/bin/printenv", "A")
    terminal.approve()
    result, transcript = terminal.finish()
    assert (result.status, result.stdout, result.stderr) == (0, b"alpha\n", b"")
    assert transcript == (question(user, store, "The command /usr/bin/printenv A will get A.")
                          + b"\r\n" + choice(user) + b"once\r\n")


def answer_values(terminal):
    for name in ("A", "C"):
        terminal.answer(f"{name}: ", "x")
        terminal.answer(f"Confirm {name}: ", "x")


@pytest.mark.parametrize("args, stdin, purpose, after, stdout", [
    (["set", "work", "A", "C"], None, "The read is to store A, C.", answer_values,
     b"tulvane=stored key=A\ntulvane=stored key=C\n"),
    (["unset", "work", "B"], None, "The read is to remove B.", None,
     b"tulvane=removed key=B\n"),
    (["list", "work"], None, "The read is to list its names, not their values.", None,
     b"tulvane=listed key=A\ntulvane=listed key=B\n"),
    (["run", "work", "B", "A", "--", "/bin/sh", "-c", "echo $A $B"], None,
     "The command /bin/sh -c 'echo $A $B' will get B, A.", None, b"alpha beta\n"),
], ids=["set", "unset", "list", "run-quoted"])
def test_what_each_read_is_for(user, store, args, stdin, purpose, after, stdout):
    terminal = user.terminal(*args)
    terminal.approve()
    if after:
        after(terminal)
    result, transcript = terminal.finish()
    assert (result.status, result.stdout, result.stderr) == (0, stdout, b"")
    assert transcript.startswith(question(user, store, purpose))
    assert transcript.count(choice(user)) == 1


def test_import_names_what_it_stores(user, store):
    terminal = import_at_terminal(user, "work", b"D=1\nE=2\n")
    terminal.approve()
    result, transcript = terminal.finish()
    assert (result.status, result.stdout, result.stderr) == (
        0, b"tulvane=stored key=D\ntulvane=stored key=E\n", b"")
    assert transcript.startswith(question(user, store, "The read is to store D, E."))


def test_a_long_or_hostile_command_is_escaped_and_cut(user, store):
    names = [f"NAME_{index:02}" for index in range(12)]
    terminal = user.terminal("run", "work", "A", *names, "--", "/usr/bin/env",
                             "\x1b]0;owned\x07", "x" * 200)
    terminal.answer(PASSWORD_PROMPT, "")
    result, transcript = terminal.finish()
    assert result.status == 77
    line = transcript.split(b"\r\n")[1]
    # The names cut at 28 bytes, the command in the rest of 80 columns.
    assert line == (b"The command /usr/bin/env '?]0;owned?' xxxxxx... will get"
                    b" A, NAME_00 and 11 more.")
    assert len(line) == 80
    assert b"\x1b" not in transcript and b"\x07" not in transcript


def test_the_dialog_says_it_too(user, store):
    log, env = scripted(user, {"GETPIN": PASSWORD_DATA, "CONFIRM": ["OK"]})
    result = user.run("run", "work", "A", "--", "/usr/bin/printenv", "A", extra_env=env)
    assert (result.status, result.stdout, result.stderr) == (0, b"alpha\n", b"")
    _, lines = sent(log)
    descriptions = [line for line in lines if line.startswith("SETDESC ")]
    assert descriptions == [
        f'SETDESC tulvane wants to read "Tulvane: work" from the keychain {store}.%0A'
        'The command /usr/bin/printenv A will get A.%0A%0A'
        'Password for keychain "login.keychain-db".',
        f'SETDESC Always allow {user.tulvane} to read "Tulvane: work" without asking,'
        ' for any command?',
    ]
    assert json.dumps(PASSWORD_DATA) not in "".join(lines)
