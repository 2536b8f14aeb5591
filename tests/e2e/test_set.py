"""The set command, and the keychain road of run that reads what set stored."""

import json
import plistlib

import pytest

from harness import (PASSWORD_PROMPT, plant_store, set_at_terminal, start_set, status_line,
                     stored_data, tulvane_error)

SHOW = ["/usr/bin/python3", "-c",
        "import json, os; print(json.dumps({k: v for k, v in os.environ.items()"
        " if k in ('A', 'B', 'C') or k.startswith('_TULVANE')}))"]


def run_env(user, namespace, *names, approve=True, extra_env=None):
    """The keychain road of run; returns what the command saw."""
    terminal = user.terminal("run", namespace, *names, "--", *SHOW, extra_env=extra_env)
    if approve:
        terminal.approve()
    result, _ = terminal.finish()
    assert result.status == 0, result.err
    assert result.stderr == b""
    return json.loads(result.stdout)



@pytest.fixture
def keychain(login_keychain):
    return login_keychain


def test_set_then_run(user, keychain):
    result, transcript = set_at_terminal(user, "work", {"A": "alpha one", "B": ""})
    assert (result.status, result.stdout, result.stderr) == (
        0, b"tulvane=stored key=A\ntulvane=stored key=B\n", b"")
    assert b"alpha one" not in transcript  # nothing echoed
    assert run_env(user, "work", "A", "B") == {
        "A": "alpha one", "B": "",
        "_TULVANE.AUTHORIZED.A": "work", "_TULVANE.AUTHORIZED.B": "work",
        "_TULVANE_AUTHORIZED_A": "work", "_TULVANE_AUTHORIZED_B": "work",
    }
    assert plistlib.loads(stored_data(user, "work")) == {"A": b"alpha one", "B": b""}
    assert stored_data(user, "work").startswith(b"bplist00")


def test_second_set_keeps_the_other_values(user, keychain):
    set_at_terminal(user, "work", {"A": "a1", "B": "b1"})
    result, transcript = set_at_terminal(user, "work", {"B": "b2"}, existing=True)
    assert (result.status, result.stdout) == (0, b"tulvane=stored key=B\n")
    # The store is read, with the user's approval, before any value is asked.
    assert transcript.index(PASSWORD_PROMPT.encode()) < transcript.index(b"B: ")
    assert plistlib.loads(stored_data(user, "work")) == {"A": b"a1", "B": b"b2"}


def test_item_identity(user, keychain):
    set_at_terminal(user, "prod.eu-1", {"A": "x"})
    set_at_terminal(user, "prod.eu-1", {"A": "y"}, existing=True)
    listing = user.keychain("dump-keychain").out
    assert listing.count('"svce"<blob>="tulvane.prod.eu-1"') == 1
    assert f'"acct"<blob>="{user.name}"' in listing
    assert '"labl"<blob>="Tulvane: prod.eu-1"' in listing


def test_an_item_of_another_account_is_not_the_store(user, keychain):
    plant_store(user, "work", plistlib.dumps({"A": b"theirs"}, fmt=plistlib.FMT_BINARY),
          account="someone-else")
    result = user.run("run", "work", "A", "--", "true")
    assert (result.status, result.stderr) == (66, tulvane_error("store=missing remedy=set"))
    set_at_terminal(user, "work", {"A": "mine"})
    assert run_env(user, "work", "A")["A"] == "mine"


@pytest.mark.parametrize(
    "args, token",
    [
        ([], "namespace_or_names=missing"),
        (["work"], "namespace_or_names=missing"),
        (["work", "A", "A"], "name=duplicate"),
        (["work", "A", "9x", "A"], "name=invalid"),
        ([".work", "A"], "namespace=invalid"),
        ([".work", "1A"], "namespace=invalid"),
        (["work", "1A"], "name=invalid"),
        (["work", "--"], "name=invalid"),
        (["work", "A", "--", "B"], "name=invalid"),
        (["work", ""], "name=invalid"),
        (["", "A"], "namespace=invalid"),
    ],
)
def test_argument_checks(user, keychain, args, token):
    result = user.run("set", *args)
    assert (result.status, result.stdout, result.stderr) == (64, b"", tulvane_error(token))
    assert not user.lock_directory.exists()


@pytest.mark.parametrize(
    "keychain_args, line, status",
    [
        (["--keychain", "relative.keychain-db"], tulvane_error("keychain=login_unavailable"), 69),
        (["--keychain", "/nonexistent/k.keychain-db"], status_line("open_keychain", -25294), 69),
    ],
)
def test_keychain_comes_before_the_arguments(user, keychain_args, line, status):
    result = user.run(*keychain_args, "set", ".bad", "1A")
    assert (result.status, result.stdout, result.stderr) == (status, b"", line)


@pytest.mark.parametrize(
    "passwd_line, token",
    [
        ("other:x:{other}:{gid}:x:{home}:/bin/sh\n", "account=unavailable"),
        ("te\xffst:x:{uid}:{gid}:x:{home}:/bin/sh\n", "account=invalid"),
    ],
)
def test_account_comes_before_the_arguments(user, keychain, passwd_line, token):
    text = passwd_line.format(uid=user.uid, gid=user.gid, other=user.uid + 4242, home=user.home)
    (user.base / "passwd").write_bytes(text.encode("latin-1"))
    result = user.run("set", ".bad", "1A")
    assert (result.status, result.stdout, result.stderr) == (69, b"", tulvane_error(token))


def test_mismatch_leaves_the_store_as_it_was(user, keychain):
    set_at_terminal(user, "work", {"A": "old"})
    terminal = user.terminal("set", "work", "A", "B")
    terminal.approve()
    terminal.answer("A: ", "new")
    terminal.answer("Confirm A: ", "new")
    terminal.answer("B: ", "one")
    terminal.answer("Confirm B: ", "two")
    result, _ = terminal.finish()
    assert (result.status, result.stdout, result.stderr) == (
        65, b"", tulvane_error("value=mismatched_or_not_scalar"))
    assert plistlib.loads(stored_data(user, "work")) == {"A": b"old"}


def test_without_a_terminal_a_new_store_refuses_the_value(user, keychain):
    result = user.run("set", "work", "A", input=b"piped\npiped\n")
    assert (result.status, result.stdout, result.stderr) == (
        65, b"", tulvane_error("value=mismatched_or_not_scalar"))
    result = user.run("run", "work", "A", "--", "true")
    assert (result.status, result.stderr) == (66, tulvane_error("store=missing remedy=set"))


@pytest.mark.parametrize("command", [["set", "work", "A"], ["run", "work", "A", "--", "true"]])
def test_without_a_terminal_an_existing_store_cannot_be_read(user, keychain, command):
    set_at_terminal(user, "work", {"A": "x"})
    result = user.run(*command)
    assert (result.status, result.stdout, result.stderr) == (
        69, b"", status_line("read", -25308))


@pytest.mark.parametrize("command", [["set", "work", "A"], ["run", "work", "A", "--", "true"]])
def test_refusing_the_read(user, keychain, command):
    set_at_terminal(user, "work", {"A": "x"})
    terminal = user.terminal(*command)
    terminal.approve(password="")
    result, _ = terminal.finish()
    assert (result.status, result.stdout, result.stderr) == (
        77, b"", status_line("read", -128))


@pytest.mark.parametrize(
    "data, token",
    [
        (plistlib.dumps(["A"], fmt=plistlib.FMT_BINARY), "store=invalid"),
        (plistlib.dumps("A"), "store=invalid"),
        (b"", "store=invalid"),
        (b"not a property list", "store=invalid"),
        (plistlib.dumps({"A": "text, not data"}, fmt=plistlib.FMT_BINARY), "store=invalid_entry"),
        (plistlib.dumps({"A": b"x", "B": 7}), "store=invalid_entry"),
    ],
)
def test_invalid_stores(user, keychain, data, token):
    plant_store(user, "work", data)
    for command in (["set", "work", "A"], ["run", "work", "A", "--", "true"]):
        terminal = user.terminal(*command)
        terminal.approve()
        result, _ = terminal.finish()
        assert (result.status, result.stdout, result.stderr) == (65, b"", tulvane_error(token))


def test_stores_written_by_another_tool(user, keychain):
    plant_store(user, "xml", plistlib.dumps({"A": b"from xml", "C": b"unrequested"}))
    plant_store(user, "bin", plistlib.dumps({"A": b"from binary"}, fmt=plistlib.FMT_BINARY))
    plant_store(user, "empty", plistlib.dumps({}))
    assert run_env(user, "xml", "A")["A"] == "from xml"
    assert run_env(user, "bin", "A")["A"] == "from binary"
    # The next set rewrites an XML store in the binary form, other entries kept.
    set_at_terminal(user, "xml", {"B": "b"}, existing=True)
    data = stored_data(user, "xml")
    assert data.startswith(b"bplist00")
    assert plistlib.loads(data) == {"A": b"from xml", "B": b"b", "C": b"unrequested"}
    # An empty dictionary is a store; the requested name is what is missing.
    terminal = user.terminal("run", "empty", "A", "--", "true")
    terminal.approve()
    result, _ = terminal.finish()
    assert (result.status, result.stderr) == (66, b"tulvane_error=key=A missing_or_invalid\n")


@pytest.mark.parametrize(
    "value",
    [b"line\nfeed", b"carriage\rreturn", b"zero\0byte", b"x" * 262145],
    ids=["line_feed", "carriage_return", "zero_byte", "too_long"],
)
def test_unusable_stored_values(user, keychain, value):
    plant_store(user, "work", plistlib.dumps({"A": b"fine", "B": value}, fmt=plistlib.FMT_BINARY))
    terminal = user.terminal("run", "work", "A", "B", "--", "true")
    terminal.approve()
    result, _ = terminal.finish()
    assert (result.status, result.stdout, result.stderr) == (
        66, b"", b"tulvane_error=key=B missing_or_invalid\n")


def test_a_missing_name_is_reported(user, keychain):
    set_at_terminal(user, "work", {"A": "x"})
    terminal = user.terminal("run", "work", "A", "B", "--", "true")
    terminal.approve()
    result, _ = terminal.finish()
    assert (result.status, result.stderr) == (66, b"tulvane_error=key=B missing_or_invalid\n")


def test_large_values_at_the_limits_of_the_environment(user, keychain):
    # A value of up to 2^18 bytes is exported; what one environment string may
    # hold on Linux is less (128 KiB), and exec says so.
    plant_store(user, "big", plistlib.dumps({"S": b"s" * 100_000, "L": b"l" * 262144},
                                      fmt=plistlib.FMT_BINARY))
    terminal = user.terminal("run", "big", "S", "--", "/usr/bin/printenv", "S")
    terminal.approve()
    result, _ = terminal.finish()
    assert (result.status, result.stdout) == (0, b"s" * 100_000 + b"\n")
    terminal = user.terminal("run", "big", "L", "--", "/usr/bin/printenv", "L")
    terminal.approve()
    result, _ = terminal.finish()
    assert (result.status, result.stdout, result.stderr) == (65, b"", tulvane_error("environment=too_large"))


# The longest value of a one-letter name that a command can be given: "A=",
# the value and the terminating zero in Linux's 131072 bytes.
LONGEST_FOR_A = 131072 - 3


@pytest.mark.parametrize("length, accepted", [
    (4095, True),  # the most the terminal's line editor keeps of a line
    (4096, True),
    (LONGEST_FOR_A, True),
    (LONGEST_FOR_A + 1, False),
    (262144, False),  # within the value's own bound, but no command could get it
    (262145, False),
])
def test_entry_length_limit(user, keychain, length, accepted):
    # At the terminal as the user has it: its line editor on.
    terminal = start_set(user, "work", ["A"])
    value = "".join(chr(ord("a") + i % 26) for i in range(length))
    terminal.answer("A: ", value)
    terminal.answer("Confirm A: ", value)
    result, _ = terminal.finish()
    if not accepted:
        assert (result.status, result.stdout, result.stderr) == (
            65, b"", tulvane_error("value=mismatched_or_not_scalar"))
        return
    assert (result.status, result.stdout, result.stderr) == (0, b"tulvane=stored key=A\n", b"")
    terminal = user.terminal("run", "work", "A", "--", "/usr/bin/printenv", "A")
    terminal.approve()
    result, _ = terminal.finish()
    assert (result.status, result.stdout, result.stderr) == (0, value.encode() + b"\n", b"")


# What the line editor did with the keys that edit a line, on entries read
# without it: the terminal's own erase (DEL here, or ^H after stty), word
# erase, kill and literal next; the line editor's 4096th byte and on.
@pytest.mark.parametrize("keys, stored, stty", [
    ("abcX\x7fd", b"abcd", None),
    ("caf\u00e9\x7fe", b"cafe", "iutf8"),
    ("garbage\x15real", b"real", None),
    ("one two\x17three", b"one three", None),
    ("a\x16\x7fb", b"a\x7fb", None),
    ("abX\x08c", b"abc", "erase ^H"),
    ("ab\x7fc", b"ab\x7fc", "erase ^H"),
    ("x" * 5000 + "\x7f" * 1000 + "y", b"x" * 4000 + b"y", None),
], ids=["erase", "erase_utf8", "kill", "word_erase", "literal_next", "erase_set_by_stty",
        "delete_as_data_after_stty", "erase_past_4095"])
def test_editing_keys(user, keychain, keys, stored, stty):
    args = ["set", "work", "A"]
    if stty:
        terminal = user.terminal("-c", f'stty {stty} && exec "$0" "$@"', user.tulvane, *args,
                                 program="/bin/sh")
    else:
        terminal = user.terminal(*args)
    terminal.answer("A: ", keys)
    terminal.answer("Confirm A: ", keys)
    result, _ = terminal.finish()
    assert (result.status, result.stdout, result.stderr) == (0, b"tulvane=stored key=A\n", b"")
    assert plistlib.loads(stored_data(user, "work")) == {"A": stored}


@pytest.mark.parametrize("prompt", ["A: ", "Confirm A: "])
def test_end_of_file_refuses_the_entry(user, keychain, prompt):
    terminal = start_set(user, "work", ["A"])
    if prompt != "A: ":
        terminal.answer("A: ", "typed")
    terminal.expect(prompt)
    terminal.child.sendeof()
    result, transcript = terminal.finish()
    assert (result.status, result.stdout, result.stderr) == (
        65, b"", tulvane_error("value=mismatched_or_not_scalar"))
    assert b"Confirm A: " not in transcript.split(prompt.encode(), 1)[1]


@pytest.mark.parametrize("prompt", ["A: ", "Confirm A: "])
def test_interrupt_ends_set_with_the_terminal_restored(user, keychain, prompt):
    # The shell outlives the interrupt and shows the terminal's settings
    # before and after.
    script = 'trap : INT; stty -g; "$0" set work A; echo "status=$?"; stty -g'
    terminal = user.terminal("-c", script, user.tulvane, program="/bin/sh")
    if prompt != "A: ":
        terminal.answer("A: ", "typed")
    terminal.expect(prompt)
    terminal.child.send("half a secr\x03")
    result, _ = terminal.finish()
    before, status, after = result.out.splitlines()
    assert (result.status, status, after) == (0, "status=130", before)
    result = user.run("run", "work", "A", "--", "true")
    assert (result.status, result.stderr) == (66, tulvane_error("store=missing remedy=set"))
