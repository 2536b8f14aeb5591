"""The bash completion: command words, options, --kdf presets, files and
namespaces.

Each case sources the script in a bash of its own, fills COMP_WORDS and
COMP_CWORD as readline would, and calls the function the script registered
for the command.
"""

import re
import subprocess

import pytest

import harness

SCRIPT = harness.ROOT / "completion" / "tulvane.bash"

DRIVER = r"""
source "$1"; shift
registered=$(complete -p "${1##*/}") || exit 3
function=$(sed -E 's/.* -F ([^ ]+) .*/\1/' <<<"$registered")
COMP_WORDS=("$@")
COMP_CWORD=$(($# - 1))
COMP_LINE="$*"
COMP_POINT=${#COMP_LINE}
"$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
printf '%s\n' "${COMPREPLY[@]}"
"""


def help_text(program, *command):
    """What the program's --help prints, or COMMAND --help."""
    result = subprocess.run([str(program), *command, "--help"], capture_output=True, text=True,
                            timeout=30)
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    return result.stdout


def tulvane_commands():
    """The command words of tulvane's usage lines, and its help and version
    words: a command added to the program and not to the completion fails."""
    usage = help_text(harness.TULVANE).split("Usage:\n")[1].split("\n\n")[0]
    words = set()
    for line in usage.splitlines():
        line = line.split(None, 1)[1].removeprefix("[--keychain PATH] ")
        words.update(line.split(" | ") if " | " in line else [line.split()[0]])
    return words


def companion_commands():
    """The commands tulvane-keychain's help lists, with its help and version
    options."""
    listing = help_text(harness.KEYCHAIN_TOOL).split("commands:\n")[1].split("\n\n")[0]
    return {line.split()[0] for line in listing.splitlines()}


COMMANDS = tulvane_commands()
# "help" is the companion's word for --help, as it is tulvane's.
COMPANION_WORDS = companion_commands() | {"help"}
SUBCOMMANDS = {word for word in COMPANION_WORDS if not word.startswith("-")} - {"help"}


def complete(words, cwd, env=None):
    """The completions bash offers for the last of words, the word being typed."""
    result = subprocess.run(
        ["bash", "--norc", "--noprofile", "-c", DRIVER, "driver", str(SCRIPT), *words],
        capture_output=True, text=True, cwd=cwd, timeout=30,
        env=env or {"PATH": "/usr/bin:/bin", "HOME": str(cwd)},
    )
    assert (result.returncode, result.stderr) == (0, "")
    return {line for line in result.stdout.splitlines() if line}


@pytest.fixture
def files(tmp_path):
    (tmp_path / "k.keychain-db").write_bytes(b"")
    (tmp_path / "other").write_bytes(b"")
    return tmp_path


@pytest.mark.parametrize("words, expected", [
    (["tulvane", ""], {"--keychain", *COMMANDS}),
    (["tulvane", "--k"], {"--keychain"}),
    (["tulvane", "--keychain", "/k", ""], COMMANDS),
    (["tulvane", "--keychain", "/k", "r"], {"run"}),
    (["tulvane", "u"], {"unset"}),
    # Never inserted unasked: with no namespace to offer, nothing is.
    (["tulvane", "run", ""], set()),
    (["tulvane", "--keychain", "/k", "run", "--"], {"--no-ui"}),
    (["tulvane", "run", "--no-ui", ""], set()),
    (["tulvane", "set", ""], set()),
    (["tulvane", "set", "work", "--"], set()),
    (["tulvane", "run", "work", "A", ""], set()),
    (["tulvane", "SET", ""], set()),
    (["tulvane-keychain", ""], COMPANION_WORDS),
    (["tulvane-keychain", "s"], {"show-keychain-info", "set-keychain-settings",
                                 "set-keychain-password"}),
    (["tulvane-keychain", "remove-trusted-application", "-s", ""], set()),
    (["tulvane-keychain", "d"], {"delete-generic-password", "dump-keychain", "delete-keychain",
                                 "doctor"}),
    (["tulvane-keychain", "create-keychain", "--kdf", ""], {"interactive", "moderate", "sensitive"}),
    (["tulvane-keychain", "create-keychain", "--kdf", "s"], {"sensitive"}),
    (["tulvane-keychain", "add-generic-password", "-a", ""], set()),
    (["tulvane-keychain", "add-generic-password", "-a", "me", "-X", ""], set()),
    (["tulvane-keychain", "set-keychain-settings", "-t", ""], set()),
    (["tulvane-keychain", "de"], {"delete-generic-password", "delete-keychain"}),
    (["tulvane-keychain", "login-keychain", ""], set()),
    (["tulvane-keychain", "no-such-command", ""], set()),
])
def test_words_and_options(words, expected, files):
    assert complete(words, files) == expected


def options(program, *command):
    """The options that COMMAND --help shows in its usage line: an option
    added to a command and not to the completion fails."""
    # tulvane's behind --keychain, which spares the login keychain's lookup.
    named = ("--keychain", "/k") if program == harness.TULVANE else ()
    usage = help_text(program, *named, *command).split("\n")
    line = usage[1] if usage[0] == "Usage:" else usage[0]
    return set(re.findall(r"(?<![\w-])(--?[A-Za-z][\w-]*)", line)) - {"--keychain", "--"}


@pytest.mark.parametrize("program, command", [
    *((harness.TULVANE, word) for word in ("set", "run", "list", "unset", "import")),
    *((harness.KEYCHAIN_TOOL, command) for command in sorted(SUBCOMMANDS)),
], ids=lambda value: getattr(value, "name", value))
def test_each_commands_options_are_those_of_its_help(program, command, files):
    # As the options are typed: after the command word, and after an option.
    expected = options(program, command)
    assert complete([program.name, command, "-"], files) == expected
    if program == harness.TULVANE:
        assert complete([program.name, "--keychain", "/k", command, "-"], files) == expected


@pytest.mark.parametrize("words", [
    ["tulvane", "--keychain"],
    ["tulvane", "run", "work", "A", "--", "env"],
    ["tulvane", "run", "work", "A", "--", "env", "-x"],
    ["tulvane-keychain", "create-keychain"],
    ["tulvane-keychain", "create-keychain", "--kdf", "moderate"],
    ["tulvane-keychain", "add-generic-password", "-a", "me", "-s", "svc"],
    ["tulvane-keychain", "find-generic-password", "-w"],
    ["tulvane-keychain", "dump-keychain"],
    ["tulvane-keychain", "remove-trusted-application", "-T"],
    ["tulvane-keychain", "show-keychain-info"],
    ["tulvane-keychain", "set-keychain-settings", "-t", "0"],
    ["tulvane-keychain", "set-keychain-password", "--password-stdin"],
    ["tulvane-keychain", "delete-keychain", "--yes"],
    ["tulvane-keychain", "doctor"],
])
def test_keychain_and_argument_positions_complete_files(words, files):
    assert complete([*words, f"{files}/k."], files) == {f"{files}/k.keychain-db"}


@pytest.mark.parametrize("words", [
    ["tulvane", "run", "work", "A", "--", "ech"],
    ["tulvane", "--keychain", "/k", "run", "--no-ui", "work", "A", "B", "--", "ech"],
])
def test_command_after_separator_completes_commands(words, files):
    offered = complete(words, files)
    assert "echo" in offered
    assert all(word.startswith("ech") for word in offered)


@pytest.fixture
def namespaces(user, login_keychain):
    """Stores of three namespaces in the user's login keychain, and one in
    another keychain file."""
    for namespace in ("work", "web.prod", "other"):
        assert user.run("import", namespace, input=b"A=1\n").status == 0
    other = user.create_keychain(user.home / "other.keychain-db")
    assert user.run("--keychain", other, "import", "elsewhere", input=b"A=1\n").status == 0
    return other


@pytest.mark.parametrize("words, expected", [
    (["set", ""], {"work", "web.prod", "other"}),
    (["list", "w"], {"work", "web.prod"}),
    (["unset", "o"], {"other"}),
    (["import", "web"], {"web.prod"}),
    (["run", "w"], {"work", "web.prod"}),
    (["run", "--no-ui", "o"], {"other"}),
    (["run", "-"], {"--no-ui"}),
    (["run", "work", ""], set()),
    (["unset", "work", ""], set()),
    (["list", "work", ""], set()),
    (["--keychain", "{other}", "set", ""], {"elsewhere"}),
    (["--keychain", "{other}", "run", "--no-ui", ""], {"elsewhere"}),
])
def test_namespaces_come_from_list(user, namespaces, words, expected):
    words = [word.format(other=namespaces) for word in words]
    # The user's own environment, where list reads the login keychain
    # without a question; the program as typed is the one that lists.
    env = user.environment({"PATH": f"{user.bin}:/usr/bin:/bin"})
    assert complete([user.tulvane, *words], user.home, env) == expected


def test_no_keychain_no_namespaces(user):
    env = user.environment({"PATH": f"{user.bin}:/usr/bin:/bin"})
    assert complete([user.tulvane, "set", ""], user.home, env) == set()
