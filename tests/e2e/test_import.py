"""The import command: the .env lines it reads, checked whole before the one
write, and never from a terminal."""

import fcntl
import itertools
import json
import os
import plistlib
import shutil
import subprocess
import time

import pytest

import harness
from harness import (PASSWORD_PROMPT, import_at_terminal, set_at_terminal, stored_data,
                     tulvane_error, wait_until_blocked)

MAX_INPUT = 4 * 1024 * 1024
# The longest value of a one-letter name that a command can be given: "A=",
# the value and the terminating zero in Linux's 131072 bytes.
LONGEST_FOR_A = 131072 - 3

DOTENV = b"""\
# Settings of the app, copied from the wiki
export DATABASE_URL="postgres://app:p4ss w0rd@db:5432/app?sslmode=require"
API_TOKEN='tok_$HOME_"quoted"'

  export  EMPTY=
QUOTED_EMPTY=""
PORT=8080   # the default
HASH=abc#def
DEBUG = True
"""


def test_a_realistic_env_file(user, login_keychain):
    set_at_terminal(user, "work", {"KEPT": "old", "PORT": "80"})
    data = DOTENV + b"LAST=no line feed\r"
    terminal = import_at_terminal(user, "work", data)
    terminal.approve()
    result, transcript = terminal.finish()
    assert (result.status, result.stderr) == (0, b"")
    assert result.stdout == b"".join(
        b"tulvane=stored key=%s\n" % name
        for name in (b"DATABASE_URL", b"API_TOKEN", b"EMPTY", b"QUOTED_EMPTY", b"PORT", b"HASH",
                     b"DEBUG", b"LAST"))
    assert b"p4ss" not in transcript
    assert plistlib.loads(stored_data(user, "work")) == {
        "KEPT": b"old",
        "DATABASE_URL": b"postgres://app:p4ss w0rd@db:5432/app?sslmode=require",
        "API_TOKEN": b'tok_$HOME_"quoted"',
        "EMPTY": b"",
        "QUOTED_EMPTY": b"",
        "PORT": b"8080",
        "HASH": b"abc#def",
        "DEBUG": b"True",
        "LAST": b"no line feed",
    }


def test_a_new_namespace_asks_nothing(user, login_keychain):
    result = user.run("import", "fresh", input=b"A=1\nB=2\n")
    assert (result.status, result.stdout, result.stderr) == (
        0, b"tulvane=stored key=A\ntulvane=stored key=B\n", b"")
    assert plistlib.loads(stored_data(user, "fresh")) == {"A": b"1", "B": b"2"}


@pytest.mark.parametrize(
    "data, line",
    [
        (DOTENV + b"TWO WORDS=oops\n", b"line=10 name=invalid"),
        (b"A=1\n# fine\nB\n", b"line=3 syntax=invalid"),
        (b"A=1\nB='open\nC=3\n", b"line=2 syntax=invalid"),
        (b"A=\"x\" y\n", b"line=1 syntax=invalid"),
        (b"A=1\n9x=2\n", b"line=2 name=invalid"),
        (b"A=1\nexport A=2\n", b"line=2 name=duplicate"),
        (b"\n\nA=" + b"v" * 262145 + b"\n", b"line=3 value=invalid"),
        (b"A=a\rb\n", b"line=1 value=invalid"),
        (b"A=a\0b\n", b"line=1 value=invalid"),
        (b"APP_NAME=x\nMAIL_FROM_NAME=\"${APP_NAME}\"\nURL=${APP_URL}/api\n",
         b"line=3 reference=unset"),
        (b"DB=\nURL=${DB:?set DB first}\n", b"line=2 reference=required"),
        (b"A=1\nB=${A:+set}\n", b"line=2 reference=unsupported"),
        (b"A=1\n\nGREETING=\"Hello,\\nWorld\"\n", b"line=3 escape=control"),
        # Storable, but longer than one string of a command's environment.
        (b"A=" + b"v" * (LONGEST_FOR_A + 1) + b"\n", b"line=1 environment=too_large"),
        (b"A='" + b"v" * 70_000 + b"'\nB=${A}${A}\n", b"line=2 environment=too_large"),
        # The process environment has HOME; the input does not.
        (b"A=1\nDIR=${HOME}/app\n", b"line=2 reference=unset"),
        (b"DIR=\"${HOME:?}\"\n", b"line=1 reference=required"),
    ],
)
def test_a_bad_line_is_named_and_nothing_is_written(user, login_keychain, data, line):
    set_at_terminal(user, "work", {"A": "old"})
    before = login_keychain.read_bytes()
    # Detached from every terminal: a store read before the check would fail
    # for want of a terminal, not for the line.
    result = user.run("import", "work", input=data)
    assert (result.status, result.stdout, result.stderr) == (
        65, b"", b"tulvane_error=" + line + b"\n")
    assert login_keychain.read_bytes() == before


# A framework's example settings as an editor on Windows saves them: a
# byte-order mark, carriage returns, references to earlier lines, blanks
# around '=' and escapes in double quotes.
FRAMEWORK_ENV = ("\ufeff" + """\
APP_NAME=Laravel
APP_ENV=local
APP_KEY=base64:Zm9vYmFyYmF6cXV4Zm9vYmFyYmF6cXV4Zm9vYmFyYg==
APP_DEBUG=true
APP_URL=http://localhost

DB_CONNECTION=pgsql
DB_HOST=127.0.0.1
DB_PORT=5432
DB_DATABASE=laravel
DB_USERNAME=root
DB_PASSWORD='pa$$word with "quotes"'
DATABASE_URL=postgres://${DB_USERNAME}:${DB_PASSWORD}@${DB_HOST}:${DB_PORT}/${DB_DATABASE}

MAIL_MAILER=smtp
MAIL_FROM_ADDRESS="hello@example.com"
MAIL_FROM_NAME="${APP_NAME}"
MAIL_SIGNATURE="The \\"${APP_NAME}\\" team"
CACHE_DRIVER=${CACHE_STORE:-file}
LOG_LEVEL = debug
VITE_APP_NAME="${APP_NAME}"
""").replace("\n", "\r\n").encode()

FRAMEWORK_VALUES = {
    "APP_NAME": "Laravel",
    "APP_ENV": "local",
    "APP_KEY": "base64:Zm9vYmFyYmF6cXV4Zm9vYmFyYmF6cXV4Zm9vYmFyYg==",
    "APP_DEBUG": "true",
    "APP_URL": "http://localhost",
    "DB_CONNECTION": "pgsql",
    "DB_HOST": "127.0.0.1",
    "DB_PORT": "5432",
    "DB_DATABASE": "laravel",
    "DB_USERNAME": "root",
    "DB_PASSWORD": 'pa$$word with "quotes"',
    "DATABASE_URL": 'postgres://root:pa$$word with "quotes"@127.0.0.1:5432/laravel',
    "MAIL_MAILER": "smtp",
    "MAIL_FROM_ADDRESS": "hello@example.com",
    "MAIL_FROM_NAME": "Laravel",
    "MAIL_SIGNATURE": 'The "Laravel" team',
    "CACHE_DRIVER": "file",
    "LOG_LEVEL": "debug",
    "VITE_APP_NAME": "Laravel",
}


def test_a_framework_env_file_reaches_the_command_as_meant(user, login_keychain):
    result = user.run("import", "web", input=FRAMEWORK_ENV)
    assert (result.status, result.stderr) == (0, b"")
    names = list(FRAMEWORK_VALUES)
    terminal = user.terminal("run", "web", *names, "--", "/usr/bin/printenv", *names)
    terminal.approve()
    result, _ = terminal.finish()
    assert (result.status, result.stderr) == (0, b"")
    assert result.stdout.decode().splitlines() == list(FRAMEWORK_VALUES.values())


# A compose stack's settings: a database URL built from references, ports
# with defaults, a Go service's blanks around '='.
COMPOSE_ENV = b"""\
# Database
POSTGRES_USER=mmuser
POSTGRES_PASSWORD='mm_p@$$w0rd!'
POSTGRES_DB=mattermost
MM_SQLSETTINGS_DATASOURCE=postgres://${POSTGRES_USER}:${POSTGRES_PASSWORD}@postgres:5432/${POSTGRES_DB}?sslmode=disable&connect_timeout=10
APP_PORT=${APP_PORT:-8065}
CALLS_PORT="${CALLS_PORT:-8443}"
export TZ=UTC   # the server's zone
GIN_MODE = release
JWT_SECRET = "s3cr3t#with$dollar"
"""


def dotenv_python():
    """Debian's interpreter with python3-dotenv, which scripts/test installs,
    or else the first python3 on PATH with python-dotenv."""
    path = os.environ.get("PATH", "").split(os.pathsep)
    candidates = ["/usr/bin/python3"] + [shutil.which("python3", path=d) for d in path]
    for candidate in candidates:
        if candidate is None:
            continue
        found = subprocess.run([candidate, "-c", "import dotenv, sys; print(sys.executable)"],
                               capture_output=True, text=True)
        if found.returncode == 0:
            return found.stdout.strip()
    return None


@pytest.mark.parametrize("data", [FRAMEWORK_ENV, COMPOSE_ENV], ids=["framework", "compose"])
def test_the_most_used_reader_agrees(user, login_keychain, data):
    python = dotenv_python()
    if python is None:
        harness.unavailable("no python3 with python-dotenv (scripts/test installs python3-dotenv)")
    result = user.run("import", "work", input=data)
    assert (result.status, result.stderr) == (0, b"")
    stored = {name: value.decode() for name, value in
              plistlib.loads(stored_data(user, "work")).items()}

    source = user.base / "compared.env"
    source.write_bytes(data)
    # It reads its own environment for references too: an empty one.
    script = ("import json, sys; from dotenv import dotenv_values; "
              "print(json.dumps(dotenv_values(sys.argv[1], encoding='utf-8-sig')))")
    read = subprocess.run([python, "-c", script, str(source)], capture_output=True, check=True,
                          env={})
    assert json.loads(read.stdout) == stored


@pytest.mark.parametrize("size, outcome", [
    (MAX_INPUT, (0, b"tulvane=stored key=A\n", b"")),
    (MAX_INPUT + 1, (65, b"", tulvane_error("input=too_large"))),
])
def test_the_input_bound(user, login_keychain, size, outcome):
    data = b"A=1\n#" + b"-" * (size - 6) + b"\n"
    assert len(data) == size
    result = user.run("import", "work", input=data)
    assert (result.status, result.stdout, result.stderr) == outcome


def test_dev_zero_is_refused(user, login_keychain):
    before = login_keychain.read_bytes()
    result = user.run("-c", 'exec "$0" import work < /dev/zero', user.tulvane, program="/bin/sh")
    assert (result.status, result.stdout, result.stderr) == (
        65, b"", tulvane_error("input=too_large"))
    assert login_keychain.read_bytes() == before


def test_no_more_than_the_bound_is_read(user, login_keychain):
    # Writes into the import's pipe until it is closed: what the import did
    # not read stays in the pipe, so what went in is at most the bound, the
    # byte that showed it was passed, and the pipe's own room.
    process = subprocess.Popen([user.tulvane, "import", "work"], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=user.environment(), preexec_fn=user._detach_and_demote,
                               cwd=user.home)
    pipe = process.stdin.fileno()
    room = fcntl.fcntl(pipe, fcntl.F_GETPIPE_SZ)
    chunk = b"KEY=value\n" * 6554
    written = 0
    try:
        while written < 4 * MAX_INPUT:
            written += os.write(pipe, chunk)
    except BrokenPipeError:
        pass
    result = harness.finish_started(process)
    assert (result.status, result.stdout, result.stderr) == (
        65, b"", tulvane_error("input=too_large"))
    assert MAX_INPUT < written <= MAX_INPUT + 1 + room


def test_the_longest_value_is_taken(user, login_keychain):
    value = b"v" * LONGEST_FOR_A
    result = user.run("import", "work", input=b"A='" + value + b"'\n")
    assert (result.status, result.stdout) == (0, b"tulvane=stored key=A\n")
    terminal = user.terminal("run", "work", "A", "--", "/usr/bin/printenv", "A")
    terminal.approve()
    result, _ = terminal.finish()
    assert (result.status, result.stdout, result.stderr) == (0, value + b"\n", b"")


def test_references_never_read_the_process_environment(user, login_keychain):
    data = b"A=${HOME:-/srv/app}\nB=\"${HOME-none}:${PATH:-/bin}\"\nC=$HOME\n"
    result = user.run("import", "work", input=data)
    assert (result.status, result.stderr) == (0, b"")
    assert plistlib.loads(stored_data(user, "work")) == {
        "A": b"/srv/app", "B": b"none:/bin", "C": b"$HOME"}


# The values together, references replaced, within the input's bound: 41
# values of 100,000 bytes and one of the rest.
def values_at_the_bound(extra=0):
    lines = [b"A='" + b"a" * 100_000 + b"'"]
    lines += [b"B%d=${A}" % i for i in range(40)]
    lines.append(b"C='" + b"c" * (MAX_INPUT - 41 * 100_000 + extra) + b"'")
    return b"\n".join(lines) + b"\n"


# A 4 MiB input of short lines that each stand for a long value: without the
# bound on the total, terabytes.
def expanding_to_terabytes():
    head = b"A='" + b"a" * 131_000 + b"'\n"
    lines = bytearray(head)
    for i in itertools.count():
        line = b"B%d=${A}\n" % i
        if len(lines) + len(line) > MAX_INPUT:
            return bytes(lines)
        lines += line


# What the largest accepted import needs is far below this; the expansion
# without a bound would pass it before its 100th line.
MEMORY_CAP_KIB = 256 * 1024


@pytest.mark.parametrize("data, outcome", [
    (values_at_the_bound(), 0),
    (values_at_the_bound(extra=1), 65),
    (expanding_to_terabytes(), 65),
], ids=["at_the_bound", "one_byte_past", "four_MiB_of_references"])
def test_the_expanded_values_are_bounded_under_a_memory_cap(user, login_keychain, data, outcome):
    if harness.PRELOAD_FIRST:
        pytest.skip("a sanitizer's shadow memory needs more address space than any cap")
    source = user.base / "large.env"
    source.write_bytes(data)
    result = user.run("-c", f'ulimit -v {MEMORY_CAP_KIB} && exec "$0" import work < "$1"',
                      user.tulvane, source, program="/bin/sh")
    if outcome == 0:
        assert (result.status, result.stderr) == (0, b"")
        assert result.stdout.count(b"tulvane=stored key=") == 42
        stored = plistlib.loads(stored_data(user, "work"))
        assert sum(map(len, stored.values())) == MAX_INPUT
    else:
        assert (result.status, result.stdout, result.stderr) == (
            65, b"", tulvane_error("input=too_large"))


def test_a_terminal_is_refused(user, login_keychain):
    terminal = user.terminal("import", "work")
    result, _ = terminal.finish()
    assert (result.status, result.stdout, result.stderr) == (
        64, b"", tulvane_error("input=terminal remedy=set"))


@pytest.mark.parametrize(
    "args, data, status, token",
    [
        ([], b"A=1\n", 64, "namespace=missing"),
        (["work", "extra"], b"A=1\n", 64, "arguments=too_many"),
        (["work", "A"], b"A=1\n", 64, "arguments=too_many"),
        ([".work"], b"A=1\n", 64, "namespace=invalid"),
        (["work"], b"", 66, "input=no_values"),
        (["work"], b"# only\n\n  # comments\n", 66, "input=no_values"),
    ],
)
def test_failures(user, login_keychain, args, data, status, token):
    result = user.run("import", *args, input=data)
    assert (result.status, result.stdout, result.stderr) == (status, b"", tulvane_error(token))
    assert not user.lock_directory.exists()


def test_unreadable_input(user, login_keychain):
    # Standard input open for writing only: the read fails.
    result = user.run("-c", 'exec "$0" import work 0>/dev/null', user.tulvane,
                      program="/bin/sh")
    assert (result.status, result.stdout, result.stderr) == (66, b"", tulvane_error("input=unreadable"))


@pytest.mark.parametrize("first", ["set", "import"])
def test_concurrent_import_and_set_lose_nothing(user, login_keychain, first):
    set_at_terminal(user, "work", {"A": "a"})

    def start_set():
        terminal = user.terminal("set", "work", "B")
        return terminal

    def start_import():
        return import_at_terminal(user, "work", b"C=c\nD=d\n")

    starters = {"set": start_set, "import": start_import}
    holder = starters[first]()
    holder.expect(PASSWORD_PROMPT)  # the holder has the lock, reading
    waiter = starters["import" if first == "set" else "set"]()
    wait_until_blocked(waiter.child.pid, user.lock_directory / "work.lock")

    def complete(terminal, is_set):
        terminal.child.sendline(harness.KEYCHAIN_PASSWORD)
        terminal.answer(harness.CHOICE_PROMPT, "once")
        if is_set:
            terminal.answer("B: ", "b")
            terminal.answer("Confirm B: ", "b")
        result, _ = terminal.finish()
        assert result.status == 0, result.err

    complete(holder, first == "set")
    # Released, the waiter goes on to its own read.
    waiter.expect(PASSWORD_PROMPT)
    complete(waiter, first != "set")
    assert plistlib.loads(stored_data(user, "work")) == {"A": b"a", "B": b"b", "C": b"c", "D": b"d"}
