"""The hint under a failure line: one more line, "hint: ...", for a person
whose standard error is a terminal, and nothing more than the one line for
a script, whose standard error is a pipe or a file."""

import os
import plistlib

import pytest

from harness import (CHOICE_PROMPT, KEYCHAIN_PASSWORD, PASSWORD_PROMPT, plant_store,
                     set_at_terminal, status_line, tulvane_error)

PRINTENV = ["--", "/usr/bin/printenv", "A"]


def forgotten_separator(user):
    return ["run", "work", "A", "printenv"], {}, tulvane_error(
        "namespace_names_or_command=missing"), 64, ["--"]


def forgotten_separator_before_a_path(user):
    return ["run", "work", "A", "/usr/bin/printenv", "A"], {}, tulvane_error(
        "name=invalid"), 64, ["--"]


def command_not_found(user):
    return (["run", "--no-ui", "work", "A", "--", "deploy-the-thing"], {"A": "alpha"},
            b"tulvane_error=exec_failed errno=2\n", 69, ["not found", "PATH"])


def relative_keychain_path(user):
    return (["--keychain", "keychains/work.keychain-db", "list"], {},
            tulvane_error("keychain=login_unavailable"), 69, ["absolute", "$PWD/FILE"])


def no_login_keychain(user):
    return (["run", "work", "A", *PRINTENV], {}, status_line("open_keychain", -25294), 69,
            ["tulvane-keychain create-keychain", "tulvane set"])


def directory_others_can_write(user):
    # A directory shared as /tmp is: the advice is a directory of its own,
    # not a chmod of the shared one.
    shared = user.home / "shared"
    shared.mkdir()
    keychain = user.create_keychain(shared / "work.keychain-db")
    os.chmod(shared, 0o1777)
    return (["--keychain", keychain, "list"], {}, status_line("open_keychain", -54), 69,
            ["chmod 600 FILE", "a directory of its own that only you can write"])


@pytest.mark.parametrize("case", [
    forgotten_separator, forgotten_separator_before_a_path, command_not_found,
    relative_keychain_path, no_login_keychain, directory_others_can_write,
], ids=lambda case: case.__name__)
def test_a_hint_at_a_terminal_and_the_line_alone_through_a_pipe(user, case):
    args, env, line, status, advice = case(user)
    piped = user.run(*args, extra_env=env)
    assert (piped.status, piped.stdout, piped.stderr) == (status, b"", line)

    result, transcript = user.terminal(*args, extra_env=env, err_at_terminal=True).finish()
    assert (result.status, result.stdout) == (status, b"")
    shown, hint, rest = transcript.decode().split("\r\n")
    assert (shown + "\n").encode() == line
    assert hint.startswith("hint: ") and rest == ""
    for words in advice:
        assert words in hint


@pytest.fixture
def store(user):
    """work holding A in a locked login keychain."""
    user.create_keychain()
    result, _ = set_at_terminal(user, "work", {"A": "alpha"})
    assert result.status == 0, result.err


def test_a_keychain_that_nothing_can_ask_for(user, store):
    # A terminal for standard error, but no controlling terminal nor dialog.
    line = status_line("read", -25308)
    args = ["run", "work", "A", *PRINTENV]
    assert (user.run(*args).status, user.run(*args).stderr) == (69, line)
    terminal = user.terminal("-w", user.tulvane, *args, program="/usr/bin/setsid",
                             err_at_terminal=True)
    result, transcript = terminal.finish()
    assert result.status == 69
    shown, hint, rest = transcript.decode().split("\r\n")
    assert (shown + "\n").encode() == line and rest == ""
    for words in ("tulvane-keychain unlock-keychain", "--no-ui", "tulvane-keychain doctor"):
        assert words in hint


def after_the_last(transcript, prompt):
    """The lines the terminal showed after the last prompt's answer."""
    _, *lines = transcript.split(prompt.encode())[-1].decode().split("\r\n")
    return lines


def wrong_passwords(terminal):
    for _ in range(3):
        terminal.approve("wrong", choice=None)
    return PASSWORD_PROMPT, status_line("read", -25293), 69, ["password"]


def a_value_too_large_for_the_environment(terminal):
    # One string longer than the kernel takes for one entry of it.
    terminal.approve()
    return CHOICE_PROMPT, tulvane_error("environment=too_large"), 65, ["environment"]


@pytest.mark.parametrize("err_at_terminal", [True, False], ids=["terminal", "file"])
@pytest.mark.parametrize("answer", [wrong_passwords, a_value_too_large_for_the_environment],
                         ids=lambda case: case.__name__)
def test_after_the_questions(user, store, answer, err_at_terminal):
    plant_store(user, "big", plistlib.dumps({"L": b"l" * 200_000}, fmt=plistlib.FMT_BINARY))
    namespace, name = ("work", "A") if answer is wrong_passwords else ("big", "L")
    terminal = user.terminal("run", namespace, name, "--", "/bin/true",
                             err_at_terminal=err_at_terminal)
    prompt, line, status, advice = answer(terminal)
    result, transcript = terminal.finish()
    assert (result.status, result.stdout) == (status, b"")
    if err_at_terminal:
        shown, hint, rest = after_the_last(transcript, prompt)
        assert (shown + "\n").encode() == line and rest == ""
        assert hint.startswith("hint: ")
        for words in advice:
            assert words in hint
    else:
        assert result.stderr == line
        assert b"hint" not in transcript
    assert KEYCHAIN_PASSWORD.encode() not in transcript
