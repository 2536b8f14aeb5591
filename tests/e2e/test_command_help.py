"""`COMMAND --help`: the command's usage and a short paragraph, for every
command of both programs; only as the one argument after the command."""

import re

import pytest

from harness import tulvane_error
from test_completion import SUBCOMMANDS, help_text

import harness

TULVANE_WORDS = ["set", "run", "list", "unset", "import"]


@pytest.mark.parametrize("command", sorted(SUBCOMMANDS))
def test_each_companion_command_has_its_help(user, command):
    helped = user.keychain(command, "--help")
    assert (helped.status, helped.stderr) == (0, b"")
    usage, blank, *paragraph = helped.out.split("\n")
    assert usage.startswith(f"usage: tulvane-keychain {command}") and blank == ""
    assert paragraph[-1] == "" and paragraph[:-1]
    assert all(0 < len(line) <= 80 for line in paragraph[:-1])
    # The usage is the one a wrong command line gets.
    wrong = user.keychain(command, "--no-such-option")
    assert (wrong.status, wrong.stdout, wrong.stderr) == (2, b"", (usage + "\n").encode())


def paragraphs(text):
    """tulvane --help's usage lines and its paragraphs by heading."""
    usage = text.split("Usage:\n")[1].split("\n\n")[0].splitlines()
    sections = {}
    for block in text.split("\n\n"):
        heading, _, body = block.partition(":\n")
        sections[heading] = f"{heading}:\n{body.rstrip()}\n"
    return usage, sections


@pytest.mark.parametrize("word", TULVANE_WORDS)
@pytest.mark.parametrize("keychain", [[], ["--keychain", "/nonexistent/k.keychain-db"]],
                         ids=["login", "named"])
def test_each_tulvane_command_has_its_help(user, word, keychain):
    usage, sections = paragraphs(help_text(harness.TULVANE))
    line = next(line for line in usage if re.search(rf"\] {word} ", line))
    result = user.run(*keychain, word, "--help")
    assert (result.status, result.stderr) == (0, b"")
    assert result.out == f"Usage:\n{line}\n\n{sections[word]}"


@pytest.mark.parametrize("args, expected", [
    # A name after the namespace is a name, --help or not.
    (["set", "work", "--help"], (64, b"", tulvane_error("name=invalid"))),
    (["run", "--help", "work"], (64, b"", tulvane_error("namespace_names_or_command=missing"))),
    (["list", "--help", "x"], (64, b"", tulvane_error("arguments=too_many"))),
])
def test_help_only_as_the_one_argument(user, login_keychain, args, expected):
    result = user.run(*args)
    assert (result.status, result.stdout, result.stderr) == expected


def test_the_companion_help_only_as_the_one_argument(user, login_keychain):
    # A keychain named --help is no request for help, nor is one after --yes.
    result = user.keychain("delete-keychain", "--yes", "--help")
    assert result.status == 2 and result.stdout == b""
    assert login_keychain.exists()
