"""The read's approval in the desktop's dialog: pinentry on a display of the
test's own, answered through xdotool, for a tulvane without a terminal."""

import json
import os
import pathlib
import shutil
import signal
import time

import pytest

from harness import (access, companion_failure, finish_started, live_key, outcome,
                     set_at_terminal, status_line, trusted)

# A percent sign is escaped on its way through the protocol.
PASSWORD = "100% correct horse"
RUN = ["run", "work", "A", "--", "/usr/bin/printenv", "A"]
ALPHA = (0, b"alpha\n", b"")
CANCELED = (77, b"", status_line("read", -128))
WRONG = (69, b"", status_line("read", -25293))
NOT_ASKED = (69, b"", status_line("read", -25308))
# The titles of the dialog's windows: the application that asks.
TITLE = "tulvane"

pytestmark = pytest.mark.usefixtures("keyrings")


@pytest.fixture
def store(user):
    """The namespace work holding A=alpha in a login keychain whose password
    is PASSWORD; the keychain is locked."""
    keychain = user.create_keychain(password=PASSWORD)
    result, _ = set_at_terminal(user, "work", {"A": "alpha"})
    assert result.status == 0, result.err
    assert live_key(keychain) is None
    return keychain


def enter_password(desktop, password=PASSWORD):
    desktop.window(TITLE)
    desktop.type(password)
    desktop.key("Return")


def read_in_dialog(user, desktop, answer, program=None):
    """run without a terminal on the desktop, the dialog answered by answer;
    nothing of the password is shown anywhere."""
    process = user.start(*RUN, program=program, extra_env=desktop.env)
    answer(desktop)
    result = finish_started(process)
    for shown in [result.stdout, result.stderr,
                  *(out for done in desktop.log for out in (done.stdout, done.stderr))]:
        assert PASSWORD.encode() not in shown
    return result


def once(desktop):
    enter_password(desktop)
    desktop.window(TITLE)
    desktop.key("alt+o")


def always(desktop):
    enter_password(desktop)
    desktop.window(TITLE)
    desktop.key("alt+a")


def test_allow_once(user, desktop, store):
    assert outcome(read_in_dialog(user, desktop, once)) == ALPHA
    assert trusted(user) == access()
    assert live_key(store) is not None


def test_allow_always_then_a_trusted_read_asks_nothing(user, desktop, store):
    assert outcome(read_in_dialog(user, desktop, always)) == ALPHA
    assert trusted(user) == access(user.tulvane)
    # On the same desktop, without a dialog: a question would never end.
    assert outcome(user.run(*RUN, extra_env=desktop.env, timeout=30)) == ALPHA


def test_the_command_starts_with_the_signals_as_they_were(user, desktop, store):
    # SIGPIPE is blocked while the dialog lasts: neither blocked nor ignored
    # in the command.
    show = ["/bin/sh", "-c", 'grep -E "^Sig(Blk|Ign)" /proc/self/status']
    process = user.start("run", "work", "A", "--", *show, extra_env=desktop.env)
    once(desktop)
    result = finish_started(process)
    assert outcome(result) == outcome(user.run(*show[1:], program=show[0]))


def escape_at_the_password(desktop):
    desktop.window(TITLE)
    desktop.key("Escape")


def close_at_the_password(desktop):
    desktop.close(desktop.window(TITLE))


def kill_the_pinentry(desktop):
    os.kill(desktop.pid(desktop.window(TITLE)), signal.SIGKILL)


def empty_password(desktop):
    enter_password(desktop, password="")


def three_wrong_passwords(desktop):
    for password in ("a", "b", "c"):
        enter_password(desktop, password)


@pytest.mark.parametrize("answer, expected", [
    (escape_at_the_password, CANCELED),
    (close_at_the_password, CANCELED),
    (kill_the_pinentry, CANCELED),
    (empty_password, CANCELED),
    (three_wrong_passwords, WRONG),
], ids=lambda case: getattr(case, "__name__", None))
def test_refusals(user, desktop, store, answer, expected):
    assert outcome(read_in_dialog(user, desktop, answer)) == expected
    # A refused read changes nothing: no trust, no unlock.
    assert trusted(user) == access()
    assert live_key(store) is None


def at_the_confirmation(act):
    def answer(desktop):
        enter_password(desktop)
        act(desktop, desktop.window(TITLE))
    answer.__name__ = act.__name__
    return answer


@pytest.mark.parametrize("answer", [
    at_the_confirmation(lambda desktop, window: desktop.key("Return")),
    at_the_confirmation(lambda desktop, window: desktop.key("Escape")),
    at_the_confirmation(lambda desktop, window: desktop.close(window)),
    at_the_confirmation(lambda desktop, window: os.kill(desktop.pid(window), signal.SIGKILL)),
], ids=["return", "escape", "close", "kill"])
def test_only_always_allow_trusts(user, desktop, store, answer):
    # The password allowed the read; anything but the button allows it once.
    assert outcome(read_in_dialog(user, desktop, answer)) == ALPHA
    assert trusted(user) == access()
    assert live_key(store) is not None


def test_wrong_passwords_then_the_right_one(user, desktop, store):
    def answer(desktop):
        for password in ("wrong", "also wrong", PASSWORD):
            enter_password(desktop, password)
        desktop.window(TITLE)
        desktop.key("alt+o")
    assert outcome(read_in_dialog(user, desktop, answer)) == ALPHA


# A pinentry of the test's own, whose answers no real one gives on demand;
# it needs a display named, not one that exists.
SCRIPTED = pathlib.Path(__file__).with_name("scripted_pinentry.py")
PASSWORD_DATA = ["D " + PASSWORD.replace("%", "%25"), "OK"]


def script(user, answers):
    """The environment that gives the scripted pinentry its answers, and
    where it logs what it is sent."""
    log = user.base / "pinentry.log"
    return log, {"PINENTRY_SCRIPT": json.dumps(answers), "PINENTRY_LOG": str(log)}


def scripted(user, answers):
    log, env = script(user, answers)
    return log, {**env, "WAYLAND_DISPLAY": "wayland-0", "TULVANE_PINENTRY": str(SCRIPTED)}


def sent(log):
    """The pinentry's process id and the lines it was sent."""
    first, *lines = log.read_text().splitlines()
    return int(first.removeprefix("pid ")), lines


def gone(pid):
    return not os.path.exists(f"/proc/{pid}")


@pytest.mark.parametrize("answer, trusts", [
    (["OK"], True),
    (["ERR 83886194 Not confirmed <Pinentry>"], False),
    (["ERR 83886179 Operation cancelled <Pinentry>"], False),
    (["ERR 83886142 Timeout <Pinentry>"], False),
    (["ERR 83918950 Inappropriate ioctl for device <Pinentry>"], False),
    (["ERR 83886355 Unknown IPC command <Pinentry>"], False),
    (["INQUIRE ALWAYS"], False),
    ("exit", False),
], ids=["ok", "not-confirmed", "cancelled", "timeout", "no-tty", "unknown", "inquire", "exit"])
def test_the_confirmation_answered(user, store, answer, trusts):
    log, env = scripted(user, {"GETPIN": PASSWORD_DATA, "CONFIRM": answer})
    assert outcome(user.run(*RUN, extra_env=env)) == ALPHA
    assert trusted(user) == (access(user.tulvane) if trusts else access())
    pid, lines = sent(log)
    assert gone(pid)
    assert "SETTIMEOUT 120" in lines
    # Two buttons, the affirmative one trusting: no third button to answer for.
    assert lines[lines.index("GETPIN") + 1:][:5] == [
        f'SETDESC Always allow {user.tulvane} to read "Tulvane: work" without asking,'
        ' for any command?',
        "SETPROMPT ", "SETOK _Always allow", "SETCANCEL _Only this time", "CONFIRM"]


# The dialog closes itself after two minutes; a pinentry that has not
# answered a few seconds later is ended, and its question counts as refused.
@pytest.mark.parametrize("answers, expected", [
    ({"GETPIN": "hang"}, CANCELED),
    ({"GETPIN": PASSWORD_DATA, "CONFIRM": "hang"}, ALPHA),
], ids=["password", "confirmation"])
def test_a_pinentry_that_never_answers_is_ended(user, store, answers, expected):
    log, env = scripted(user, answers)
    started = time.monotonic()
    assert outcome(user.run(*RUN, extra_env=env, timeout=300)) == expected
    assert time.monotonic() - started >= 120
    assert gone(sent(log)[0])
    assert trusted(user) == access()


def test_a_pinentry_that_stays_after_the_conversation_is_ended(user, store):
    log, env = scripted(user, {"GETPIN": PASSWORD_DATA, "CONFIRM": ["OK"], "BYE": "hang",
                               "eof": "linger"})
    assert outcome(user.run(*RUN, extra_env=env)) == ALPHA
    assert gone(sent(log)[0])


@pytest.mark.parametrize("env", [
    {"TULVANE_PINENTRY": "/nonexistent/pinentry"},
    # A name that is no absolute path is not looked up, here or in PATH.
    {"TULVANE_PINENTRY": "pinentry"},
    {"TULVANE_PINENTRY": "./pinentry"},
    {"DISPLAY": "", "WAYLAND_DISPLAY": ""},
    # No server there: the pinentry finds no terminal to fall back to either.
    {"DISPLAY": ":65000"},
], ids=["no-pinentry", "bare-name", "relative", "no-display", "display-unreachable"])
def test_nothing_to_ask_in(user, desktop, store, env):
    # One in the current directory, which would allow the read always.
    log, answers = script(user, {"GETPIN": PASSWORD_DATA, "CONFIRM": ["OK"]})
    shutil.copy2(SCRIPTED, user.home / "pinentry")
    result = user.run(*RUN, extra_env={**desktop.env, **answers, **env})
    assert outcome(result) == NOT_ASKED
    assert not log.exists()


def test_a_terminal_is_asked_on_a_desktop_too(user, desktop, store):
    terminal = user.terminal(*RUN, extra_env=desktop.env)
    terminal.approve(PASSWORD)
    result, _ = terminal.finish()
    assert outcome(result) == ALPHA


@pytest.mark.parametrize("passwords, expected", [
    ([PASSWORD], (0, b"", b"")),
    (["a", "b", PASSWORD], (0, b"", b"")),
    (["a", "b", "c"], (1, b"", companion_failure("unlock-keychain", -25293))),
    ([None], (1, b"", companion_failure("unlock-keychain", -128))),
], ids=["right", "right-at-the-third", "wrong", "cancel"])
def test_the_companion_unlocks_in_the_dialog(user, desktop, store, passwords, expected):
    process = user.start("unlock-keychain", program=user.keychain_tool, extra_env=desktop.env)
    for password in passwords:
        desktop.window("tulvane-keychain")
        if password is None:
            desktop.key("Escape")
        else:
            desktop.type(password)
            desktop.key("Return")
    result = finish_started(process)
    assert outcome(result) == expected
    assert PASSWORD.encode() not in result.stdout + result.stderr
    assert (live_key(store) is not None) == (passwords[-1] == PASSWORD)
