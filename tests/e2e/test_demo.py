"""scripts/demo at a terminal, for a new user and again: before each step it
says what the step will ask, in the order the step asks it."""

import os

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


def type_value(terminal, value):
    terminal.answer("DEMO_TOKEN: ", value)
    terminal.answer("Confirm DEMO_TOKEN: ", value)


def test_the_demo_announces_what_it_asks_in_order(user):
    terminal = start_demo(user)
    terminal.expect("asks for: a password for your new login keychain, twice; "
                    "then any value, twice.")
    terminal.answer("password for new keychain: ", PASSWORD)
    terminal.answer("retype password for new keychain: ", PASSWORD)
    type_value(terminal, "first")
    terminal.expect(f"asks for: {ALLOW}, to allow the read")
    terminal.approve(PASSWORD, "once")
    terminal.expect("the command sees DEMO_TOKEN, 5 bytes long")
    result, _ = terminal.finish()
    assert result.status == 0

    terminal = start_demo(user)
    terminal.expect(f"asks for: {ALLOW}, to read the demo namespace")
    terminal.expect("then any value, twice.")
    terminal.approve(PASSWORD, "once")
    type_value(terminal, "second")
    terminal.expect(f"asks for: {ALLOW}, to allow the read")
    terminal.approve(PASSWORD, "once")
    terminal.expect("the command sees DEMO_TOKEN, 6 bytes long")
    result, _ = terminal.finish()
    assert result.status == 0
