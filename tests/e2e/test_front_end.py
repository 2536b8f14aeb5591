"""The entry: classification of the command line, help, version, and the
login keychain lookup through the login program."""

import os
import pathlib
import re
import shutil

import pytest

import harness

USAGE = (pathlib.Path(__file__).parent / "golden/usage.txt").read_bytes()
PAGE = harness.ROOT / "doc/tulvane.1"
VERSION = b"tulvane 0.1.1\n"
UNKNOWN = b"tulvane_error=command=unknown\n"
UNAVAILABLE = b"tulvane_error=keychain=login_unavailable\n"


def test_usage_names_every_command_of_the_manual_page():
    synopsis = PAGE.read_text().split(".Sh SYNOPSIS")[1].split(".Sh ")[0]
    commands = set(re.findall(r"\bCm (\S+)", synopsis)) | {"--help", "--version"}
    usage_lines = USAGE.decode().split("\n\n")[1].splitlines()[1:]
    named = {word for line in usage_lines for word in line.split()}
    assert commands >= {"set", "run", "list", "unset", "import", "help"}
    assert commands <= named


@pytest.fixture
def counting_tool(user):
    """A login program that records each run and answers with a plausible path."""
    calls = user.base / "calls"
    program = harness.with_fake_login_program(
        user, f'echo run >> "{calls}"\nprintf \'    "/nowhere/login.keychain-db"\\n\'\n'
    )

    def runs():
        return calls.read_text().count("run") if calls.exists() else 0

    return program, runs


@pytest.mark.parametrize(
    "args, stdout, stderr, status, looked_up",
    [
        (["--help"], USAGE, b"", 0, False),
        (["help"], USAGE, b"", 0, False),
        (["--version"], VERSION, b"", 0, False),
        (["--keychain", "/k", "--version"], VERSION, b"", 0, False),
        (["--keychain", "/k", "--help"], USAGE, b"", 0, False),
        (["--keychain", "/k", "help", "more", "words"], USAGE, b"", 0, False),
        (["--keychain", "/k", "--version", "x"], b"", UNKNOWN, 64, False),
        (["--keychain", "/k", "--keychain", "/j", "--version"], b"", UNKNOWN, 64, False),
        (["--keychain", "/k", "SET", "ns", "A"], b"", UNKNOWN, 64, False),
        ([], USAGE, b"", 64, True),
        (["--keychain", "/k"], b"", UNKNOWN, 64, True),
        (["--version", "extra"], b"", UNKNOWN, 64, True),
        (["help", "anything", "more"], USAGE, b"", 0, True),
        (["--help", "x"], USAGE, b"", 0, True),
        (["SET", "ns", "A"], b"", UNKNOWN, 64, True),
        (["Run", "ns", "A", "--", "true"], b"", UNKNOWN, 64, True),
        (["-h"], b"", UNKNOWN, 64, True),
        ([""], b"", UNKNOWN, 64, True),
        (["--keychain"], b"", UNKNOWN, 64, True),
    ],
)
def test_classification(user, counting_tool, args, stdout, stderr, status, looked_up):
    program, runs = counting_tool
    result = user.run(*args, program=program)
    assert (result.status, result.stdout, result.stderr) == (status, stdout, stderr)
    assert runs() == (1 if looked_up else 0)


def answer(text, status=0):
    """A login program printing text (given as printf-ready bytes) and
    exiting with status."""
    escaped = "".join(f"\\{b:03o}" for b in text)
    return f"printf '{escaped}'\nexit {status}\n"


# What the login program prints, and whether the lookup accepts it. The empty
# command line shows the verdict: usage and 64 when accepted, the lookup
# failure and 69 when not.
LOOKUP_CASES = [
    ('    "/home/u/login.keychain-db"\n', 0, True),
    ("/home/u/login.keychain-db\n", 0, True),
    ("\t\v\f /p \r\n", 0, True),
    ('/x"\n', 0, True),
    ("/first\nrelative-second\n", 0, True),
    ("/no-line-feed", 0, True),
    ("/first\n/\0second\n", 0, True),
    ('""\n', 0, False),
    ('"/x\n', 0, False),
    ('"x"\n', 0, False),
    ('" /x"\n', 0, False),
    ('""/x""\n', 0, False),
    ("relative/path\n", 0, False),
    ("\n", 0, False),
    ("   \t\n", 0, False),
    ("", 0, False),
    ("\xa0/x\n", 0, False),
    # The path would be cut at the zero byte, and name another file.
    ("/home/u\0/login.keychain-db\n", 0, False),
    ("/home/u/login.keychain-db\n", 1, False),
]


@pytest.mark.parametrize("output, tool_status, accepted", LOOKUP_CASES)
def test_lookup_cleaning(user, output, tool_status, accepted):
    program = harness.with_fake_login_program(user, answer(output.encode("latin-1"), tool_status))
    result = user.run(program=program)
    if accepted:
        assert (result.status, result.stdout, result.stderr) == (64, USAGE, b"")
    else:
        assert (result.status, result.stdout, result.stderr) == (69, b"", UNAVAILABLE)


def test_lookup_tool_killed_by_a_signal(user):
    program = harness.with_fake_login_program(user, "echo /x\nkill -9 $$\n")
    result = user.run(program=program)
    # The shell may say what happened to its child; that passes through.
    assert (result.status, result.stdout) == (69, b"")
    assert result.stderr.endswith(UNAVAILABLE) and result.stderr.count(b"tulvane_error=") == 1


def test_lookup_passes_the_tools_standard_error_through(user):
    program = harness.with_fake_login_program(user, "echo 'tool: no login keychain' >&2\nexit 1\n")
    result = user.run(program=program)
    assert result.status == 69
    assert result.stderr == b"tool: no login keychain\n" + UNAVAILABLE


def test_no_ui_run_still_looks_up_the_login_keychain(user):
    program = harness.with_fake_login_program(user, "exit 1\n")
    result = user.run("run", "--no-ui", "ns", "A", "--", "true", program=program,
                      extra_env={"A": "x"})
    assert (result.status, result.stdout, result.stderr) == (69, b"", UNAVAILABLE)


def test_lookup_runs_the_login_program_of_any_directory(user):
    # No shell sees the path: nothing in it is run.
    hostile = user.base / "it's $(touch PWNED) `touch PWNED` ;touch PWNED"
    program = harness.with_fake_login_program(user, "echo /ok\n")
    shutil.copytree(pathlib.Path(program).parents[1], hostile, symlinks=True)
    result = user.run(program=str(hostile / "bin/tulvane"))
    assert (result.status, result.stdout) == (64, USAGE)
    assert not list(user.base.rglob("PWNED")) and not list(user.home.rglob("PWNED"))


def test_a_copy_without_its_login_program_cannot_look_up(user):
    """Nor does it ask the companion beside it instead."""
    alone = user.base / "alone"
    harness.install_programs(alone, ["tulvane", "tulvane-keychain"])
    program = str(alone / "bin/tulvane")
    assert user.run("--version", program=program).stdout == VERSION
    result = user.run(program=program)
    assert result.status == 69 and result.stdout == b""
    assert result.stderr.endswith(UNAVAILABLE)


def test_real_login_program_answers_the_lookup(user):
    result = user.run()
    assert (result.status, result.stdout, result.stderr) == (64, USAGE, b"")


def long_path(base, length):
    """An absolute path of exactly length bytes naming a file in base: padded
    with "/." components, since the keychain's database refuses long names."""
    name = "k.keychain-db"
    pad = length - len(str(base)) - 1 - len(name)
    if pad % 2:
        name, pad = "k" + name, pad - 1
    path = str(base) + "/." * (pad // 2) + "/" + name
    assert len(path) == length
    return path


@pytest.mark.parametrize("shape", ["indented", "trailing_quote", "cut_at_1027", "second_line"])
def test_lookup_result_is_the_keychain_used(user, shape):
    """The cleaned answer names exactly the keychain that set opens: set
    without arguments gets past the opening only when the file is there."""
    if shape == "indented":
        path = str(user.base / "k k.keychain-db")
        output = f'  \t"{path}"  \n'
    elif shape == "trailing_quote":
        path = str(user.base / 'k.keychain-db"')
        output = f"{path}\n"
    elif shape == "cut_at_1027":
        path = long_path(user.base, 1027)
        output = path + "TAIL-DROPPED\n"
    else:
        path = str(user.base / "k.keychain-db")
        output = f"{path}\n/second/line\n"
    user.create_keychain(path)
    program = harness.with_fake_login_program(user, answer(output.encode()))
    result = user.run("set", program=program)
    assert (result.status, result.stderr) == (64, b"tulvane_error=namespace_or_names=missing\n")


# A tab, a C1 control and a right-to-left override: bytes that printable()
# shows as "?", each of which once turned the path tulvane opened into
# another. Through HOME, which the user database names too, and through
# XDG_DATA_HOME, where a raw C1 byte, no UTF-8, may stand.
@pytest.mark.parametrize("variable, directory", [
    ("HOME", "tab\there \u0085c1 \u202ebidi"),
    ("XDG_DATA_HOME", "tab\tdata \udc9bc1 \u202ebidi"),
], ids=["home", "data_home"])
def test_a_login_keychain_under_odd_bytes_is_the_one_used(user, variable, directory):
    odd = user.base / directory
    odd.mkdir()
    user.env[variable] = str(odd)
    if variable == "HOME":
        (user.base / "passwd").write_text(
            f"{user.name}:x:{user.uid}:{user.gid}:Test User:{odd}:/bin/sh\n")
    user.create_keychain()
    under = ".local/share/keychains" if variable == "HOME" else "keychains"
    keychain = odd / under / "login.keychain-db"
    assert keychain.is_file()
    answered = user.run(program=user.login_program)
    assert answered.stdout == b'    "%s"\n' % os.fsencode(keychain)

    result, _ = harness.set_at_terminal(user, "work", {"A": "value"})
    assert harness.outcome(result) == (0, b"tulvane=stored key=A\n", b"")
    terminal = user.terminal("run", "work", "A", "--", "/usr/bin/printenv", "A")
    terminal.approve()
    result, _ = terminal.finish()
    assert harness.outcome(result) == (0, b"value\n", b"")
