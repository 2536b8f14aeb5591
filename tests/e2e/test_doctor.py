"""tulvane-keychain doctor: a line for each thing a read depends on, checked
on a healthy setup and on each broken one it names."""

import os
import socket
import stat

import pytest

import harness

GTK = harness.Desktop.PINENTRY


def doctor(user, *args, extra_env=None, unset_env=()):
    return user.keychain("doctor", *args, extra_env=extra_env, unset_env=unset_env)


def lines(result):
    """{check: line} of the report."""
    found = {}
    for line in result.out.splitlines():
        check = line[5:].split(":", 1)[0]
        found[check] = line
    return found


def gnome_like_pinentry(user):
    """A program that answers as pinentry-gnome3 does to the questions the
    doctor asks, and to nothing else."""
    path = user.base / "pinentry-gnome3"
    path.write_text('#!/bin/sh\necho "OK Pleased to meet you"\n'
                    'while read -r command rest; do\n'
                    '  case "$command $rest" in\n'
                    '    "GETINFO version") echo "D 1.2.1"; echo OK ;;\n'
                    '    "GETINFO flavor") echo "D gnome3:curses"; echo OK ;;\n'
                    '    BYE*) echo OK; exit 0 ;;\n'
                    '    *) echo "ERR 275 Unknown command" ;;\n'
                    '  esac\ndone\n')
    path.chmod(0o755)
    return str(path)


def test_a_healthy_setup(user, login_keychain, desktop, keyrings):
    runtime = user.env["XDG_RUNTIME_DIR"]
    result = doctor(user, extra_env=desktop.env)
    assert (result.status, result.err) == (0, "")
    assert result.out == (
        f"ok   login keychain: {login_keychain}\n"
        "ok   keychain file: a keychain\n"
        "ok   keychain mode: 0600, yours\n"
        "ok   keychain directories: no one else can change them\n"
        f"ok   runtime directory: {runtime}\n"
        "ok   session keyring: this session's own (_ses), where an unlock lives\n"
        "ok   unlocked: no: a read asks for the password\n"
        "ok   terminal: none: a read asks in the dialog\n"
        f"ok   display: DISPLAY={desktop.display}\n"
        f"ok   pinentry: {GTK}\n"
        "ok   pinentry answers: version 1.2.1, flavor gtk2\n"
        "ok   D-Bus session: none, and this pinentry needs none\n")
    unlocked = user.keychain("unlock-keychain", "--password-stdin",
                             input=(harness.KEYCHAIN_PASSWORD + "\n").encode())
    assert unlocked.status == 0, unlocked.err
    assert lines(doctor(user, extra_env=desktop.env))["unlocked"].startswith("ok   unlocked: yes, ")


def test_a_terminal_without_a_display_is_enough(user, login_keychain):
    terminal = user.terminal("doctor", program=user.keychain_tool)
    result, transcript = terminal.finish()
    assert result.status == 0, result.stdout
    found = lines(result)
    assert found["terminal"] == "ok   terminal: yes: a read started here asks here"
    assert found["display"] == ("warn display: none (neither DISPLAY nor WAYLAND_DISPLAY); a read "
                                "without a terminal cannot ask and fails with -25308")


def missing(user, keychain):
    keychain.unlink()


def not_a_keychain(user, keychain):
    keychain.write_bytes(b"not a keychain")
    keychain.chmod(0o600)


def writable_by_others(user, keychain):
    keychain.chmod(0o622)


def readable_by_others(user, keychain):
    keychain.chmod(0o644)


def readable_by_the_group(user, keychain):
    keychain.chmod(0o640)


def directory_writable_by_others(user, keychain):
    keychain.parent.chmod(0o777)


def directory_shared_and_sticky(user, keychain):
    # Like /tmp: its mode stays, the keychain moves.
    keychain.parent.chmod(0o1777)


@pytest.mark.parametrize("breaks, expected", [
    (missing, {"keychain file": "fail keychain file: missing; create it: tulvane-keychain "
                                "create-keychain {keychain}"}),
    (not_a_keychain, {"keychain file": "fail keychain file: not a keychain file of this format; "
                                       "move it away, then: tulvane-keychain create-keychain "
                                       "{keychain}"}),
    (writable_by_others, {"keychain mode": "fail keychain mode: 0622, yours; make it yours and "
                                           "only yours: chmod 600 {keychain}"}),
    (readable_by_others, {"keychain file": "ok   keychain file: a keychain",
                          "keychain mode": "fail keychain mode: 0644, yours; make it yours and "
                                           "only yours: chmod 600 {keychain}"}),
    (readable_by_the_group, {"keychain mode": "fail keychain mode: 0640, yours; make it yours "
                                              "and only yours: chmod 600 {keychain}"}),
    (directory_writable_by_others, {
        "keychain mode": "ok   keychain mode: 0600, yours",
        "keychain directories": "fail keychain directories: {directory} can be changed by "
                                "someone else; chmod go-w {directory}, or move the keychain"}),
    (directory_shared_and_sticky, {
        "keychain directories": "fail keychain directories: {directory} can be changed by "
                                "someone else; {directory} is shared: move the keychain into a "
                                "directory only you can write (mkdir -m 700 {directory}/NAME)"}),
], ids=lambda case: getattr(case, "__name__", None))
def test_a_broken_keychain(user, login_keychain, breaks, expected):
    breaks(user, login_keychain)
    result = doctor(user)
    assert result.status == 1
    found = lines(result)
    for check, line in expected.items():
        assert found[check] == line.format(keychain=login_keychain,
                                           directory=login_keychain.parent)


def test_the_keychain_named_is_the_one_checked(user, login_keychain):
    other = user.home / "missing.keychain-db"
    result = doctor(user, other)
    assert result.status == 1
    assert lines(result)["keychain"] == f"ok   keychain: {other}"


def runtime_mode(mode):
    def change(user):
        os.chmod(user.env["XDG_RUNTIME_DIR"], mode)
    return change


def foreign_key_file(user):
    key = os.path.join(user.env["XDG_RUNTIME_DIR"], "tulvane-cache-key")
    with open(key, "wb") as file:
        file.write(bytes(32))
    os.chmod(key, 0o644)


NOTHING_KEPT = "nothing is kept unlocked: every read asks"


@pytest.mark.parametrize("env, unset, change, line", [
    ({}, ("XDG_RUNTIME_DIR",), None,
     f"warn runtime directory: XDG_RUNTIME_DIR is not set, and there is no "
     f"/run/user/{os.getuid()}; {NOTHING_KEPT}; "
     "it is made at login (loginctl enable-linger keeps it)"),
    ({"XDG_RUNTIME_DIR": "run"}, (), None,
     f"warn runtime directory: XDG_RUNTIME_DIR is not an absolute path; {NOTHING_KEPT}"),
    ({}, (), runtime_mode(0o755),
     "warn runtime directory: {runtime} is not a directory of yours alone; "
     f"{NOTHING_KEPT}; chmod 700 it, or unset XDG_RUNTIME_DIR"),
    ({}, (), foreign_key_file,
     "warn runtime directory: its key file is not a file of yours alone; "
     f"{NOTHING_KEPT}; remove it: the next unlock makes a new one"),
])
def test_a_runtime_directory_that_keeps_nothing_is_a_warning(user, login_keychain, env, unset,
                                                             change, line):
    if "XDG_RUNTIME_DIR" in unset and os.path.exists(f"/run/user/{os.getuid()}"):
        pytest.skip("this machine's login runtime directory stands in for the variable")
    if change:
        change(user)
    result = doctor(user, extra_env=env, unset_env=unset)
    assert result.status == 0, result.out
    assert lines(result)["runtime directory"] == line.format(runtime=user.env["XDG_RUNTIME_DIR"])


def test_a_pinentry_that_cannot_run_fails_only_with_a_display(user, login_keychain, desktop):
    absent = {"TULVANE_PINENTRY": str(user.home / "no-pinentry")}
    line = (f"pinentry: {absent['TULVANE_PINENTRY']} cannot be run; apt install pinentry-gnome3 "
            "(or pinentry-gtk2, pinentry-qt), or set TULVANE_PINENTRY to one")
    with_display = doctor(user, extra_env={**desktop.env, **absent})
    assert (with_display.status, lines(with_display)["pinentry"]) == (1, "fail " + line)
    without = doctor(user, extra_env=absent)
    assert (without.status, lines(without)["pinentry"]) == (0, "warn " + line)


def test_a_pinentry_that_does_not_answer(user, login_keychain, desktop):
    result = doctor(user, extra_env={**desktop.env, "TULVANE_PINENTRY": "/bin/true"})
    assert result.status == 1
    assert lines(result)["pinentry answers"] == (
        "fail pinentry answers: no answer to GETINFO; run it by hand to see why, or choose "
        "another: update-alternatives --config pinentry")


def test_a_relative_pinentry_is_no_dialog(user, login_keychain, desktop):
    # A program of that name in the directory the command runs in, which
    # leaves a mark when it is started.
    planted = user.home / "pinentry-gtk-2"
    planted.write_text(f"#!/bin/sh\ntouch {user.home}/started\n")
    planted.chmod(0o755)
    env = {"DISPLAY": desktop.display, "TULVANE_PINENTRY": "pinentry-gtk-2"}
    result = doctor(user, extra_env=env)
    assert result.status == 1
    assert lines(result)["pinentry"] == (
        "fail pinentry: TULVANE_PINENTRY=pinentry-gtk-2 is not an absolute path: no dialog is "
        "shown; give it an absolute path, or unset it for /usr/bin/pinentry")
    # The unlock asks in no dialog either.
    result = user.keychain("unlock-keychain", extra_env=env)
    assert result.stderr == harness.companion_failure("unlock-keychain", -25308)
    assert not (user.home / "started").exists()


def test_gnome3_without_a_session_bus(user, login_keychain, desktop):
    env = {"DISPLAY": desktop.display, "TULVANE_PINENTRY": gnome_like_pinentry(user)}
    result = doctor(user, extra_env=env)
    assert result.status == 1
    assert lines(result)["D-Bus session"] == (
        "fail D-Bus session: none; pinentry-gnome3 cannot show its dialog: every read without a "
        "terminal fails with -25308; start from the desktop's session, or choose pinentry-gtk2: "
        "update-alternatives --config pinentry")

    stale = doctor(user, extra_env={**env, "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent"})
    assert (stale.status, lines(stale)["D-Bus session"]) == (1, (
        "fail D-Bus session: DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent is no socket; "
        "start from the desktop's session, or set DBUS_SESSION_BUS_ADDRESS"))

    bus_path = os.path.join(user.env["XDG_RUNTIME_DIR"], "bus")
    with socket.socket(socket.AF_UNIX) as bus:
        bus.bind(bus_path)
        assert stat.S_ISSOCK(os.stat(bus_path).st_mode)
        found = doctor(user, extra_env=env)
    assert (found.status, lines(found)["D-Bus session"]) == (0, f"ok   D-Bus session: {bus_path}")
