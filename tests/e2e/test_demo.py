"""scripts/demo at a terminal, for a new user and again: before each step it
says what the step will ask, in the order the step asks it."""

import os
import re

import pexpect

import harness

DEMO = harness.ROOT / "scripts/demo"
PASSWORD = "demo keychain password"
ALLOW = "your keychain password, then once or always"


def start_demo(user):
    # Everything at the terminal, so that the announcements and the prompts
    # come in one stream, in the order they were made.
    env = {"CI": os.environ["CI"]} if "CI" in os.environ else None
    return user.terminal("-c", 'exec "$0" >/dev/tty 2>&1', DEMO, program="/bin/sh",
                         extra_env=env, timeout=300)


def expect_words(terminal, text):
    """The text as the demo writes it, folded to 80 columns: any run of
    blanks between its words may be a line break and an indent."""
    terminal.child.expect(r"\s+".join(map(re.escape, text.split())).encode())


def finish(user, terminal):
    """The end: where the programs are and how to install them. The demo's
    lines fit 80 columns, but for the paths they name; tulvane's questions
    name the keychain's."""
    expect_words(terminal, f"== The programs are in {harness.ROOT}/build:")
    terminal.expect("sudo apt install ./build/tulvane_")
    terminal.expect("sudo cmake --install build --strip")
    terminal.child.expect(pexpect.EOF, timeout=60)
    result, transcript = terminal.finish()
    assert result.status == 0
    lines = transcript.decode().split("\r\n")
    assert [line for line in lines if len(line) > 80
            and str(harness.ROOT) not in line and str(user.base) not in line] == []
    return transcript


def type_value(terminal, value):
    terminal.answer("DEMO_TOKEN: ", value)
    terminal.answer("Confirm DEMO_TOKEN: ", value)


def test_the_demo_announces_what_it_asks_in_order(user):
    terminal = start_demo(user)
    expect_words(terminal, "Building tulvane with scripts/build")
    expect_words(terminal, "asks for: a password for your new login keychain, twice; "
                 "then any value, twice.")
    terminal.answer("password for new keychain: ", PASSWORD)
    terminal.answer("retype password for new keychain: ", PASSWORD)
    type_value(terminal, "first")
    expect_words(terminal, f"asks for: {ALLOW}, to allow the read")
    terminal.approve(PASSWORD, "once")
    terminal.expect("the command sees DEMO_TOKEN, 5 bytes long")
    finish(user, terminal)

    terminal = start_demo(user)
    expect_words(terminal, f"asks for: {ALLOW}, to read the demo namespace")
    expect_words(terminal, "then any value, twice.")
    terminal.approve(PASSWORD, "once")
    type_value(terminal, "second")
    expect_words(terminal, f"asks for: {ALLOW}, to allow the read")
    terminal.approve(PASSWORD, "once")
    terminal.expect("the command sees DEMO_TOKEN, 6 bytes long")
    finish(user, terminal)
