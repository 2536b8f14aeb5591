"""tulvane-keychain and the keychain file behind it, run for real: keychain
files made by the companion, prompts answered at a pseudo-terminal."""

import base64
import contextlib
import os
import re
import shutil
import sqlite3
import subprocess

import pexpect
import pytest

import harness
from harness import PASSWORD_PROMPT, companion_failure, outcome

PASSWORD = harness.KEYCHAIN_PASSWORD
PROMPT = b'Password for keychain "login.keychain-db" ' + PASSWORD_PROMPT.encode()
TIMES = re.compile(rb'    "(cdat|mdat)"<timedate>="\d{14}Z"\n')


def add(user, service, account, data, *options):
    result = user.keychain("add-generic-password", "-s", service, "-a", account, *options,
                           input=data)
    assert result.status == 0, result.err
    return result


def read_at_terminal(user, *args, answers=(PASSWORD,)):
    """find-generic-password -w at a terminal, answering each password prompt,
    and allowing the read once after the right one."""
    terminal = user.terminal("find-generic-password", *args, "-w",
                             program=user.keychain_tool)
    for answer in answers:
        terminal.answer(PASSWORD_PROMPT, answer)
    if answers[-1] == PASSWORD:
        terminal.answer(harness.CHOICE_PROMPT, "once")
    return terminal.finish()


def attributes(keychain, service, account, label):
    return (f'keychain: "{keychain}"\nclass: "genp"\nattributes:\n'
            f'    "svce"<blob>="{service}"\n    "acct"<blob>="{account}"\n'
            f'    "labl"<blob>="{label}"\n').encode()


def without_times(output):
    assert len(TIMES.findall(output)) == 2 * output.count(b"keychain: ")
    return TIMES.sub(b"", output)


# ---------------------------------------------------------------------------
# Statuses


def missing_file(user, keychain):
    return user.keychain("dump-keychain", user.home / "none.keychain-db")


def not_a_keychain(user, keychain):
    other = user.home / "other.keychain-db"
    other.write_bytes(b"SQLite format 3\0" + bytes(4080))
    return user.keychain("dump-keychain", other)


def duplicate_item(user, keychain):
    add(user, "svc", "alice", b"one")
    return user.keychain("add-generic-password", "-s", "svc", "-a", "alice", "-X", "00")


def item_not_found(user, keychain):
    add(user, "svc", "alice", b"one")
    return user.keychain("find-generic-password", "-s", "svc", "-a", "bob")


def refusal(user, keychain):
    add(user, "svc", "alice", b"one")
    result, _ = read_at_terminal(user, "-s", "svc", answers=[""])
    return result


def end_of_input(user, keychain):
    add(user, "svc", "alice", b"one")
    terminal = user.terminal("find-generic-password", "-s", "svc", "-w",
                             program=user.keychain_tool)
    terminal.expect(PASSWORD_PROMPT)
    terminal.child.sendeof()
    result, _ = terminal.finish()
    return result


def wrong_password_three_times(user, keychain):
    add(user, "svc", "alice", b"one")
    result, transcript = read_at_terminal(user, "-s", "svc", answers=["a", "b", "c"])
    assert transcript.count(b"The password is not correct.") == 2
    return result


def no_terminal(user, keychain):
    add(user, "svc", "alice", b"one")
    return user.keychain("find-generic-password", "-s", "svc", "-w")


@pytest.mark.parametrize("trigger, operation, status", [
    (missing_file, "dump-keychain", -25294),
    (not_a_keychain, "dump-keychain", -25295),
    (duplicate_item, "add-generic-password", -25299),
    (item_not_found, "find-generic-password", -25300),
    (refusal, "find-generic-password", -128),
    (end_of_input, "find-generic-password", -128),
    (wrong_password_three_times, "find-generic-password", -25293),
    (no_terminal, "find-generic-password", -25308),
], ids=lambda case: getattr(case, "__name__", None))
def test_statuses(user, login_keychain, trigger, operation, status):
    result = trigger(user, login_keychain)
    assert (result.status, result.stdout, result.stderr) == (
        1, b"", companion_failure(operation, status))


def test_unreadable_keychain_is_a_permission_error(unprivileged_user):
    user = unprivileged_user
    keychain = user.create_keychain()
    os.chmod(keychain, 0o200)
    result = user.keychain("dump-keychain")
    assert (result.status, result.stderr) == (
        1, companion_failure("dump-keychain", -61))


def test_read_only_keychain_reads_but_refuses_writes(unprivileged_user):
    user = unprivileged_user
    keychain = user.create_keychain()
    add(user, "svc", "alice", b"one")
    os.chmod(keychain, 0o400)
    assert user.keychain("find-generic-password", "-s", "svc").status == 0
    result = user.keychain("add-generic-password", "-s", "svc", "-a", "bob", "-X", "00")
    assert (result.status, result.stderr) == (
        1, companion_failure("add-generic-password", -61))


# ---------------------------------------------------------------------------
# Approval


def test_approved_read_writes_the_raw_data_and_names_what_is_read(user, login_keychain):
    data = b"\x00bplist00\xff\n"
    add(user, "tulvane.work", user.name, data, "-l", "Tulvane: work")
    result, transcript = read_at_terminal(user, "-s", "tulvane.work")
    assert (result.status, result.stdout, result.stderr) == (0, data, b"")
    assert transcript.startswith(
        f'tulvane-keychain wants to read "Tulvane: work" from the keychain '
        f'{login_keychain}.\r\n'
        'The read is to write its data to standard output.\r\n'.encode() + PROMPT)
    assert PASSWORD.encode() not in transcript


def test_a_wrong_password_is_asked_again(user, login_keychain):
    add(user, "svc", "alice", b"value")
    result, transcript = read_at_terminal(user, "-s", "svc", answers=["wrong", PASSWORD])
    assert (result.status, result.stdout) == (0, b"value")
    assert transcript.count(PROMPT) == 2
    assert b"The password is not correct.\r\n" + PROMPT in transcript


# What a terminal would act on instead of showing: C0 and C1 controls, as
# characters and as bare bytes, and the bidirectional overrides and isolates.
HOSTILE = [
    (b"evil\x1b]0;title\x07\rlabel", b"evil?]0;title??label"),
    (b"\xc2\x9b2J erased", b"?2J erased"),
    (b"\x9b2J \x90bare", b"?2J ?bare"),
    (b"txt.\xe2\x80\xaeexe \xe2\x81\xa6x\xe2\x81\xa9", b"txt.?exe ?x?"),
]
NEVER_SHOWN = [b"\x1b", b"\x07", b"\x9b", b"\x90", b"\xe2\x80\xae", b"\xe2\x81"]


@pytest.mark.parametrize("text, shown", HOSTILE)
def test_a_label_cannot_write_to_the_terminal(user, login_keychain, text, shown):
    add(user, "svc", "alice", b"value", "-l", os.fsdecode(text))
    result, transcript = read_at_terminal(user, "-s", "svc")
    assert result.status == 0
    # In the question for the password and in the one for once or always.
    assert transcript.count(b'"' + shown + b'"') == 2
    assert not [b for b in NEVER_SHOWN if b in transcript]


def test_a_keychain_path_cannot_write_to_the_terminal(user):
    text, shown = HOSTILE[1][0] + HOSTILE[3][0], HOSTILE[1][1] + HOSTILE[3][1]
    keychain = user.create_keychain(os.fsdecode(bytes(user.home) + b"/" + text))
    shown_path = bytes(user.home) + b"/" + shown
    add(user, "svc", "alice", b"value", keychain)
    dump = user.keychain("dump-keychain", keychain)
    assert dump.stdout.startswith(b'keychain: "' + shown_path + b'"\n')
    info = user.keychain("show-keychain-info", keychain)
    assert info.stdout.startswith(b'Keychain "' + shown_path + b'" ')
    # Locked, the setting asks for the password as the unlock does.
    terminal = user.terminal("set-keychain-settings", "-t", "60", keychain,
                             program=user.keychain_tool)
    terminal.answer(b"password to unlock " + shown_path + b": ", PASSWORD)
    result, settings_transcript = terminal.finish()
    assert result.status == 0, result.err
    terminal = user.terminal("unlock-keychain", keychain, program=user.keychain_tool)
    terminal.answer(b"password to unlock " + shown_path + b": ", PASSWORD)
    result, unlock_transcript = terminal.finish()
    assert result.status == 0, result.err
    terminal = user.terminal("find-generic-password", "-s", "svc", "-w", keychain,
                             program=user.keychain_tool)
    terminal.answer(PASSWORD_PROMPT, PASSWORD)
    terminal.answer(harness.CHOICE_PROMPT, "once")
    result, read_transcript = terminal.finish()
    assert result.stdout == b"value"
    assert b"from the keychain " + shown_path + b".\r\n" in read_transcript
    for output in (dump.stdout, info.stdout, settings_transcript, unlock_transcript,
                   read_transcript):
        assert not [b for b in NEVER_SHOWN if b in output]


# ---------------------------------------------------------------------------
# Items


def test_item_is_its_service_and_account(user, login_keychain):
    add(user, "svc", "alice", b"alice's")
    add(user, "svc", "bob", b"bob's", "-l", "Bob")
    add(user, "svc2", "alice", b"other service")
    for service, account, data in [("svc", "alice", b"alice's"), ("svc", "bob", b"bob's"),
                                   ("svc2", "alice", b"other service")]:
        result, _ = read_at_terminal(user, "-s", service, "-a", account)
        assert result.stdout == data

    found = user.keychain("find-generic-password", "-s", "svc", "-a", "bob")
    assert (found.status, without_times(found.stdout), found.stderr) == (
        0, attributes(login_keychain, "svc", "bob", "Bob"), b"")
    # Without an account, the first item of the service.
    found = user.keychain("find-generic-password", "-s", "svc")
    assert without_times(found.stdout) == attributes(login_keychain, "svc", "alice", "svc")


def test_update_replaces_data_and_label_in_place(user, login_keychain):
    add(user, "svc", "alice", b"old")
    add(user, "svc", "alice", b"new", "-U", "-l", "relabelled")
    dump = user.keychain("dump-keychain")
    assert without_times(dump.stdout) == attributes(login_keychain, "svc", "alice", "relabelled")
    result, _ = read_at_terminal(user, "-s", "svc")
    assert result.stdout == b"new"
    add(user, "svc", "alice", b"newer", "-U")
    dump = user.keychain("dump-keychain")
    assert without_times(dump.stdout) == attributes(login_keychain, "svc", "alice", "relabelled")


def test_dump_and_delete(user, login_keychain):
    add(user, "a", "x", b"secret-one")
    add(user, "b", "x", b"secret-two")
    dump = user.keychain("dump-keychain")
    assert (dump.status, without_times(dump.stdout)) == (
        0, attributes(login_keychain, "a", "x", "a") + attributes(login_keychain, "b", "x", "b"))
    assert b"secret" not in dump.stdout

    deleted = user.keychain("delete-generic-password", "-s", "a")
    assert (deleted.status, without_times(deleted.stdout)) == (
        0, attributes(login_keychain, "a", "x", "a"))
    dump = user.keychain("dump-keychain")
    assert without_times(dump.stdout) == attributes(login_keychain, "b", "x", "b")
    again = user.keychain("delete-generic-password", "-s", "a")
    assert again.stderr == companion_failure("delete-generic-password", -25300)


def test_unprintable_attributes_are_shown_in_hexadecimal(user, login_keychain):
    add(user, "caf\u00e9", "a\tb", b"")
    dump = user.keychain("dump-keychain")
    assert b'    "svce"<blob>=0x636166C3A9  "caf\\303\\251"\n' in dump.stdout
    assert b'    "acct"<blob>=0x610962  "a\\011b"\n' in dump.stdout


# ---------------------------------------------------------------------------
# The file


def test_no_file_of_the_keychain_holds_the_data(user, login_keychain):
    secret = b"known-value-7f3a9c"
    add(user, "svc", "alice", secret)
    add(user, "svc", "bob", b"x" + secret + b"x")
    add(user, "svc", "alice", secret + b"2", "-U")
    user.keychain("delete-generic-password", "-s", "svc", "-a", "bob")
    forms = [secret, secret.hex().encode(), secret.hex().upper().encode(),
             base64.b64encode(secret), secret.decode().encode("utf-16-le")]
    files = list(login_keychain.parent.iterdir())
    assert files == [login_keychain]  # no side file outlives a write
    for path in files:
        content = path.read_bytes()
        for form in forms:
            assert form not in content, (path, form)
        assert os.stat(path).st_mode & 0o777 == 0o600
    result, _ = read_at_terminal(user, "-s", "svc")
    assert result.stdout == secret + b"2"


def test_two_writers_at_once_lose_nothing(user, login_keychain):
    count = 25
    script = ('for i in $(seq 1 %d); do "$0" add-generic-password -s svc -a "$1-$i" -X 00'
              ' || exit 1; "$0" add-generic-password -U -s shared -a both -X "$2"'
              ' || exit 1; done' % count)
    writers = [subprocess.Popen(["/bin/sh", "-c", script, user.keychain_tool, name, hex_data],
                                env=user.environment(), stderr=subprocess.PIPE)
               for name, hex_data in (("first", "01"), ("second", "02"))]
    for writer in writers:
        _, err = writer.communicate(timeout=120)
        assert (writer.returncode, err) == (0, b"")
    dump = user.keychain("dump-keychain").stdout
    accounts = set(re.findall(rb'"acct"<blob>="([^"]*)"', dump))
    expected = {f"{name}-{i}".encode() for name in ("first", "second")
                for i in range(1, count + 1)}
    assert accounts == expected | {b"both"}
    assert dump.count(b"keychain: ") == 2 * count + 1


# ---------------------------------------------------------------------------
# create-keychain


def test_create_at_the_terminal(user):
    target = user.home / "new/dir/k.keychain-db"
    terminal = user.terminal("create-keychain", "--kdf", "interactive", target,
                             program=user.keychain_tool)
    terminal.answer("password for new keychain: ", "pw")
    terminal.answer("retype password for new keychain: ", "pw")
    result, transcript = terminal.finish()
    assert (result.status, result.stdout, result.stderr) == (
        0, f'Keychain "{target}" created\n'.encode(), b"")
    assert b"pw\r" not in transcript
    assert os.stat(target).st_mode & 0o777 == 0o600
    assert os.stat(target.parent).st_mode & 0o777 == 0o700
    assert os.stat(target.parent.parent).st_mode & 0o777 == 0o700
    add(user, "svc", "a", b"v", str(target))
    terminal = user.terminal("find-generic-password", "-w", target, program=user.keychain_tool)
    terminal.answer('Password for keychain "k.keychain-db" ' + PASSWORD_PROMPT, "pw")
    terminal.answer(harness.CHOICE_PROMPT, "")
    assert terminal.finish()[0].stdout == b"v"


@pytest.mark.parametrize("answers, message", [
    (["pw", "other"], b"the passwords do not match"),
    (["", ""], b"an empty password is refused"),
])
def test_create_refuses_at_the_terminal(user, answers, message):
    terminal = user.terminal("create-keychain", program=user.keychain_tool)
    terminal.answer("password for new keychain: ", answers[0])
    terminal.answer("retype password for new keychain: ", answers[1])
    result, _ = terminal.finish()
    assert (result.status, result.stderr) == (
        1, b"tulvane-keychain: create-keychain: " + message + b"\n")
    assert not user.login_keychain.exists()


def test_create_refuses_an_existing_file_before_asking(user, login_keychain):
    before = login_keychain.read_bytes()
    result = user.keychain("create-keychain", "--password-stdin", input=b"pw\n")
    assert (result.status, result.stderr) == (
        1, companion_failure("create-keychain", -25296))
    assert login_keychain.read_bytes() == before


@pytest.mark.parametrize("stdin", [b"\n", b""])
def test_create_refuses_an_empty_password_from_standard_input(user, stdin):
    result = user.keychain("create-keychain", "--password-stdin", "--kdf", "interactive",
                           input=stdin)
    assert (result.status, result.stderr) == (
        1, b"tulvane-keychain: create-keychain: an empty password is refused\n")
    assert not user.login_keychain.exists()


def test_create_without_a_terminal(user):
    result = user.keychain("create-keychain")
    assert (result.status, result.stderr) == (
        1, companion_failure("create-keychain", -25308))


# ---------------------------------------------------------------------------
# Command line


def test_usage_and_unknown_commands(user):
    names = ["login-keychain", "create-keychain", "add-generic-password",
             "find-generic-password", "delete-generic-password", "remove-trusted-application",
             "dump-keychain", "unlock-keychain", "lock-keychain", "show-keychain-info",
             "set-keychain-settings", "set-keychain-password", "delete-keychain", "doctor",
             "--help", "--version"]
    helped = user.keychain("--help")
    assert (helped.status, helped.stderr) == (0, b"")
    for name in names:
        assert f"\n  {name} ".encode() in helped.stdout
    bare = user.keychain()
    assert (bare.status, bare.stdout, bare.stderr) == (2, b"", helped.stdout)
    version = user.keychain("--version")
    assert (version.status, version.stdout, version.stderr) == (0, b"tulvane-keychain 0.1.1\n", b"")
    unknown = user.keychain("frobnicate")
    assert (unknown.status, unknown.stdout, unknown.stderr) == (
        2, b"", b'tulvane-keychain: unknown command "frobnicate"\n')


@pytest.mark.parametrize("word, shown, nearest", [
    ("unlock", "unlock", "unlock-keychain"),
    ("delete", "delete", "delete-keychain"),
    ("info", "info", "show-keychain-info"),
    ("docter", "docter", "doctor"),
    ("unlock-keychian", "unlock-keychian", "unlock-keychain"),
    ("unlock\x1b]0;owned\x07", "unlock?]0;owned?", None),
    ("\x9b2J", "?2J", None),
    ("password", "password", None),
])
def test_an_unknown_command_says_the_nearest(user, word, shown, nearest):
    result = user.keychain(word)
    expected = f'tulvane-keychain: unknown command "{shown}"\n'
    if nearest:
        expected += f"tulvane-keychain: did you mean {nearest}?\n"
    assert (result.status, result.stdout, result.stderr) == (2, b"", expected.encode())


ADD_USAGE = (b"usage: tulvane-keychain add-generic-password"
             b" -a ACCOUNT -s SERVICE [-l LABEL] [-U] [-X HEX] [KEYCHAIN]\n")


DELETE_USAGE = (b"usage: tulvane-keychain delete-generic-password"
                b" -a ACCOUNT | -s SERVICE [-a ACCOUNT] [KEYCHAIN]\n")


@pytest.mark.parametrize("args, status, err", [
    (["add-generic-password", "-s", "svc"], 2, ADD_USAGE),
    (["add-generic-password", "-a", "a", "-s", "svc", "-Z"], 2, ADD_USAGE),
    (["add-generic-password", "-a", "a", "-s", "svc", "-X", "abc"], 1,
     b"tulvane-keychain: add-generic-password: -X needs hexadecimal\n"),
    (["add-generic-password", "-a", "a", "-s", "svc", "-X", "zz"], 1,
     b"tulvane-keychain: add-generic-password: -X needs hexadecimal\n"),
    (["create-keychain", "--kdf", "fast"], 2,
     b"usage: tulvane-keychain create-keychain"
     b" [--password-stdin] [--kdf interactive|moderate|sensitive] [KEYCHAIN]\n"),
    (["find-generic-password", "-q"], 2,
     b"usage: tulvane-keychain find-generic-password"
     b" [-a ACCOUNT] [-s SERVICE] [-w] [KEYCHAIN]\n"),
    (["delete-generic-password", "-w"], 2, DELETE_USAGE),
    # Without -a or -s it would delete whichever item comes first.
    (["delete-generic-password"], 2, DELETE_USAGE),
    (["delete-generic-password", "login.keychain-db"], 2, DELETE_USAGE),
    (["dump-keychain", "one", "two"], 2,
     b"usage: tulvane-keychain dump-keychain [-a] [KEYCHAIN]\n"),
])
def test_bad_command_lines(user, login_keychain, args, status, err):
    before = login_keychain.read_bytes()
    result = user.keychain(*args)
    assert (result.status, result.stdout, result.stderr) == (status, b"", err)
    assert login_keychain.read_bytes() == before


def login_answers(user, env, unset):
    """What `tulvane-keychain login-keychain` and tulvane's login program
    answer in the environment."""
    return [user.keychain("login-keychain", extra_env=env, unset_env=unset),
            user.run(program=user.login_program, extra_env=env, unset_env=unset)]


@pytest.mark.parametrize("env, unset, expected", [
    ({"XDG_DATA_HOME": "/data"}, (), "/data/keychains/login.keychain-db"),
    ({"XDG_DATA_HOME": "relative"}, (), "{home}/.local/share/keychains/login.keychain-db"),
    ({"HOME": "/elsewhere"}, (), "/elsewhere/.local/share/keychains/login.keychain-db"),
    ({}, ("HOME",), "{home}/.local/share/keychains/login.keychain-db"),
    ({"HOME": "relative"}, (), "{home}/.local/share/keychains/login.keychain-db"),
    ({"HOME": "/with\x1b]0;title\x07/and \"quotes\""}, (),
     '/with\x1b]0;title\x07/and "quotes"/.local/share/keychains/login.keychain-db'),
])
def test_login_keychain(user, env, unset, expected):
    """The companion's answer, and the same from the program that tulvane
    asks: one line, the path quoted, byte for byte."""
    line = '    "%s"\n' % expected.format(home=user.home)
    for result in login_answers(user, env, unset):
        assert outcome(result) == (0, line.encode(), b"")
    assert not (user.home / ".local").exists()


def test_login_keychain_at_a_terminal_is_made_safe_to_show(user):
    env = user.environment({"HOME": "/with\x1b]0;title\x07/\u202eand\u0085"})
    for argv in ([user.keychain_tool, "login-keychain"], [user.login_program]):
        shown, status = pexpect.run(argv[0], args=argv[1:], env=env, withexitstatus=True)
        assert (status, shown) == (
            0, b'    "/with?]0;title?/?and?/.local/share/keychains/login.keychain-db"\r\n')


def test_a_login_keychain_path_with_a_line_feed_is_not_told(user):
    """One line cannot hold it, and a cut path would name another file."""
    env = {"HOME": '/a"\n/b'}
    line = (b'tulvane-keychain: login-keychain: the path holds a line feed: '
            b'/a"?/b/.local/share/keychains/login.keychain-db\n')
    for result in login_answers(user, env, ()):
        assert outcome(result) == (1, b"", line)
    assert outcome(user.run(extra_env=env)) == (
        69, b"", line + harness.tulvane_error("keychain=login_unavailable"))


def test_login_keychain_without_a_home(user):
    """No absolute home in the environment or the user database: both say so
    and answer nothing, and tulvane's lookup passes the line through."""
    passwd = user.base / "passwd-without-home"
    passwd.write_text(f"{user.name}:x:{user.uid}:{user.gid}:Test User:relative:/bin/sh\n")
    env = {"NSS_WRAPPER_PASSWD": str(passwd)}
    line = b"tulvane-keychain: login-keychain: no home directory\n"
    for result in login_answers(user, env, ("HOME",)):
        assert outcome(result) == (1, b"", line)
    assert outcome(user.run(extra_env=env, unset_env=("HOME",))) == (
        69, b"", line + harness.tulvane_error("keychain=login_unavailable"))


def test_the_login_program_takes_no_arguments(user):
    result = user.run("login-keychain", program=user.login_program)
    assert outcome(result) == (2, b"", b"usage: tulvane-keychain login-keychain\n")


# ---------------------------------------------------------------------------
# set-keychain-password and delete-keychain

NEW_PASSWORD = "new staple battery"


def change_password(user, old, new, *args):
    return user.keychain("set-keychain-password", "--password-stdin", *args,
                         input=f"{old}\n{new}\n".encode())


def live_keys():
    """The descriptions of the unlocked keychains' keys that can still be
    used: other keys a test running beside this one makes may be visible."""
    return {description for description, fields in harness.our_keys("tulvane:keychain:").items()
            if fields[3] != "expd" and not set(fields[1]) & set("RDi")}


def unlock(user, password, *args):
    return user.keychain("unlock-keychain", "--password-stdin", *args,
                         input=(password + "\n").encode())


# A password file written on Windows ends its line in CR LF; no terminal
# gives a carriage return, so one before the line feed is no part of it.
@pytest.mark.parametrize("made_with, given, status", [
    (PASSWORD + "\n", PASSWORD + "\r\n", 0),
    (PASSWORD + "\r\n", PASSWORD + "\n", 0),
    (PASSWORD + "\n", PASSWORD + "\r", 0),
    (PASSWORD + "\n", PASSWORD + "\r\r\n", 1),
    ("x" * 1023 + "\r\n", "x" * 1023 + "\n", 0),
], ids=["unlock", "create", "unlock_at_the_end", "only_one", "longest"])
def test_a_carriage_return_before_the_line_feed_is_dropped(user, keyrings, made_with, given,
                                                           status):
    made = user.keychain("create-keychain", "--password-stdin", "--kdf", "interactive",
                         input=made_with.encode())
    assert outcome(made) == (0, f'Keychain "{user.login_keychain}" created\n'.encode(), b"")
    unlocked = user.keychain("unlock-keychain", "--password-stdin", input=given.encode())
    assert outcome(unlocked) == (
        status, b"", b"" if status == 0 else companion_failure("unlock-keychain", -25293))


def test_a_password_line_one_byte_too_long_is_refused_with_its_carriage_return(user):
    made = user.keychain("create-keychain", "--password-stdin", "--kdf", "interactive",
                         input=b"x" * 1024 + b"\r\n")
    assert outcome(made) == (1, b"", b"tulvane-keychain: create-keychain: cannot read the "
                                     b"password from standard input\n")
    assert not user.login_keychain.exists()


def test_a_new_password_keeps_items_trust_settings_and_the_unlock(user, login_keychain,
                                                                   session_keyring):
    add(user, "svc", "alice", b"value")
    assert user.keychain("set-keychain-settings", "--password-stdin", "-t", "600",
                         input=(PASSWORD + "\n").encode()).status == 0
    terminal = user.terminal("find-generic-password", "-s", "svc", "-w",
                             program=user.keychain_tool)
    terminal.approve(choice="always")
    assert terminal.finish()[0].stdout == b"value"
    assert unlock(user, PASSWORD).status == 0
    salt = harness.keychain_row(login_keychain, "kdf_salt")

    changed = change_password(user, PASSWORD, NEW_PASSWORD)
    assert (changed.status, changed.stdout, changed.stderr) == (
        0, f'Keychain "{login_keychain}" password changed\n'.encode(), b"")
    assert harness.keychain_row(login_keychain, "kdf_salt") != salt
    if session_keyring:
        # Still unlocked, under the new salt's description alone, until the
        # same end; the setting's MAC and the trusted reader still check.
        info = user.keychain("show-keychain-info").out
        assert re.fullmatch(r'Keychain ".*" unlocked remaining=(\d+)s timeout=600s\n', info)
        assert int(re.search(r"remaining=(\d+)s", info).group(1)) > 500
        assert live_keys() == {harness.key_description(login_keychain)}
        trusted_read = user.keychain("find-generic-password", "-s", "svc", "-w")
        assert (trusted_read.status, trusted_read.stdout) == (0, b"value")
        # The unlock holds the new secret key: a write checks against it,
        # and what it seals opens with it.
        add(user, "svc", "alice", b"after", "-U")
        trusted_read = user.keychain("find-generic-password", "-s", "svc", "-w")
        assert (trusted_read.status, trusted_read.stdout) == (0, b"after"), trusted_read.err
    user.keychain("lock-keychain")
    assert unlock(user, PASSWORD).stderr == companion_failure("unlock-keychain", -25293)
    assert unlock(user, NEW_PASSWORD).status == 0
    user.keychain("lock-keychain")
    # Locked, the trusted reader is asked for the new password only.
    result, _ = read_at_terminal(user, "-s", "svc", answers=[NEW_PASSWORD])
    assert result.stdout == (b"after" if session_keyring else b"value")


def read_with_password(user, keychain, account, password):
    """find-generic-password -w of svc and the account in the keychain, at a
    terminal, allowed once with the password."""
    terminal = user.terminal("find-generic-password", "-s", "svc", "-a", account, "-w",
                             str(keychain), program=user.keychain_tool)
    terminal.answer(PASSWORD_PROMPT, password)
    terminal.answer(harness.CHOICE_PROMPT, "once")
    return terminal.finish()[0]


def test_an_old_copy_opens_what_it_held_and_nothing_stored_after(user, login_keychain):
    add(user, "svc", "alice", b"before")
    copy = user.home / "copy.keychain-db"
    shutil.copy(login_keychain, copy)
    assert change_password(user, PASSWORD, NEW_PASSWORD).status == 0
    add(user, "svc", "bob", b"after")
    # The file as it is now, with the key material of the copy: the old
    # password gives the old secret key, which opens nothing sealed since,
    # the items of before included, for each was sealed again.
    spliced = user.home / "spliced.keychain-db"
    shutil.copy(login_keychain, spliced)
    with contextlib.closing(sqlite3.connect(spliced)) as database:
        database.execute("ATTACH ? AS old", (str(copy),))
        database.execute("UPDATE keychain SET (public_key, kdf_salt, wrap_nonce, "
                         "wrapped_secret_key) = (SELECT public_key, kdf_salt, wrap_nonce, "
                         "wrapped_secret_key FROM old.keychain)")
        database.commit()
    for account in ("alice", "bob"):
        result = read_with_password(user, spliced, account, PASSWORD)
        assert (result.status, result.stdout, result.stderr) == (
            1, b"", companion_failure("find-generic-password", -26275)), account
    result = read_with_password(user, copy, "alice", PASSWORD)
    assert (result.status, result.stdout) == (0, b"before")
    result = read_with_password(user, login_keychain, "bob", NEW_PASSWORD)
    assert (result.status, result.stdout) == (0, b"after")


def test_a_new_password_at_the_terminal(user, login_keychain):
    terminal = user.terminal("set-keychain-password", program=user.keychain_tool)
    terminal.answer(f"old password of {login_keychain}: ", PASSWORD)
    terminal.answer("new password: ", NEW_PASSWORD)
    terminal.answer("retype new password: ", NEW_PASSWORD)
    result, transcript = terminal.finish()
    assert (result.status, result.stdout, result.stderr) == (
        0, f'Keychain "{login_keychain}" password changed\n'.encode(), b"")
    assert PASSWORD.encode() not in transcript and NEW_PASSWORD.encode() not in transcript
    assert unlock(user, NEW_PASSWORD).status == 0


@pytest.mark.parametrize("answers, err", [
    (["wrong", NEW_PASSWORD, NEW_PASSWORD],
     companion_failure("set-keychain-password", -25293)),
    ([PASSWORD, NEW_PASSWORD, "other"],
     b"tulvane-keychain: set-keychain-password: the passwords do not match\n"),
    ([PASSWORD, "", ""],
     b"tulvane-keychain: set-keychain-password: an empty password is refused\n"),
    ([""], companion_failure("set-keychain-password", -128)),
])
def test_a_refused_new_password_changes_nothing(user, login_keychain, answers, err):
    before = login_keychain.read_bytes()
    terminal = user.terminal("set-keychain-password", program=user.keychain_tool)
    for prompt, answer in zip([": ", "new password: ", "retype new password: "], answers):
        terminal.answer(prompt, answer)
    result, _ = terminal.finish()
    assert (result.status, result.stderr) == (1, err)
    assert login_keychain.read_bytes() == before


def test_a_new_password_needs_somewhere_to_ask(user, login_keychain):
    result = user.keychain("set-keychain-password")
    assert result.stderr == companion_failure("set-keychain-password", -25308)
    missing = change_password(user, PASSWORD, NEW_PASSWORD, user.home / "none.keychain-db")
    assert missing.stderr == companion_failure("set-keychain-password", -25294)


def test_delete_removes_the_file_and_its_unlock(user, login_keychain, session_keyring):
    assert unlock(user, PASSWORD).status == 0
    description = harness.key_description(login_keychain)
    assert (harness.live_key(login_keychain) is not None) == session_keyring
    result = user.keychain("delete-keychain", "--yes", login_keychain)
    assert (result.status, result.stdout, result.stderr) == (
        0, f'Keychain "{login_keychain}" deleted\n'.encode(), b"")
    assert list(login_keychain.parent.iterdir()) == []
    assert description not in live_keys()


@pytest.mark.parametrize("answer, deleted", [("y", True), ("YES", True), ("n", False), ("", False)])
def test_delete_asks_at_the_terminal(user, login_keychain, answer, deleted):
    terminal = user.terminal("delete-keychain", login_keychain, program=user.keychain_tool)
    terminal.answer(f"delete the keychain {login_keychain}? [y/N] ", answer)
    result, _ = terminal.finish()
    assert login_keychain.exists() != deleted
    assert (result.status, result.stderr) == (
        (0, b"") if deleted else
        (1, companion_failure("delete-keychain", -128)))


def test_delete_refuses(user, login_keychain):
    # Nowhere to ask.
    result = user.keychain("delete-keychain", login_keychain)
    assert result.stderr == companion_failure("delete-keychain", -25308)
    assert login_keychain.exists()
    # Nothing but a keychain file is removed.
    other = user.home / "notes.txt"
    other.write_bytes(b"not a keychain")
    result = user.keychain("delete-keychain", "--yes", other)
    assert result.stderr == companion_failure("delete-keychain", -25295)
    assert other.exists()
    result = user.keychain("delete-keychain", "--yes", user.home / "none.keychain-db")
    assert result.stderr == companion_failure("delete-keychain", -25294)
    # The login keychain only by name.
    result = user.keychain("delete-keychain", "--yes")
    assert (result.status, result.stderr) == (
        2, b"usage: tulvane-keychain delete-keychain [--yes] KEYCHAIN\n")


def test_the_manual_pages_example_of_another_keychain_runs(user):
    """As printed, in a shared sticky directory standing for /tmp."""
    page = (harness.ROOT / "doc/tulvane-keychain.1").read_text()
    block = page.split("Store and read back an item of another keychain")[1]
    block = block.split(".Bd -literal -offset indent\n")[1].split(".Ed\n")[0]
    script = block.replace("\\e\n", "\\\n").replace("\n$ ", "\n").removeprefix("$ ")
    shared = user.base / "shared"
    shared.mkdir()
    shared.chmod(0o1777)
    terminal = user.terminal("-c", "set -e\n" + script, program="/bin/sh",
                             extra_env={"TMPDIR": str(shared),
                                        "PATH": f"{user.bin}:{user.env['PATH']}"})
    terminal.answer("password for new keychain: ", PASSWORD)
    terminal.answer("retype password for new keychain: ", PASSWORD)
    terminal.approve()
    result, _ = terminal.finish()
    # create-keychain says where it made the keychain, in a directory of
    # mktemp's choosing; the item's data follows.
    created, data = result.stdout.rsplit(b"\n", 1)
    assert (result.status, data, result.stderr) == (0, b"secret", b"")
    assert re.fullmatch(rb'Keychain "' + re.escape(bytes(shared)) + rb'/tmp\.\w+/test\.keychain-db" created',
                        created)
