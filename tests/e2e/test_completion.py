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
KEYCHAIN_PAGE = harness.ROOT / "doc" / "tulvane-keychain.1"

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

COMMANDS = {"set", "run", "list", "unset", "import", "--help", "help", "--version"}
SUBCOMMANDS = {
    "login-keychain", "create-keychain", "add-generic-password", "find-generic-password",
    "delete-generic-password", "remove-trusted-application", "dump-keychain", "unlock-keychain",
    "lock-keychain", "show-keychain-info", "set-keychain-settings", "set-keychain-password",
    "delete-keychain", "doctor",
}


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
    (["tulvane", "run", "-"], {"--no-ui"}),
    (["tulvane", "--keychain", "/k", "run", "--"], {"--no-ui"}),
    (["tulvane", "run", "--no-ui", ""], set()),
    (["tulvane", "set", ""], set()),
    (["tulvane", "set", "work", "--"], set()),
    (["tulvane", "run", "work", "A", ""], set()),
    (["tulvane", "SET", ""], set()),
    (["tulvane-keychain", ""], SUBCOMMANDS | {"--help", "help", "--version"}),
    (["tulvane-keychain", "s"], {"show-keychain-info", "set-keychain-settings",
                                 "set-keychain-password"}),
    (["tulvane-keychain", "remove-trusted-application", "-"], {"-a", "-s", "-T"}),
    (["tulvane-keychain", "remove-trusted-application", "-s", ""], set()),
    (["tulvane-keychain", "d"], {"delete-generic-password", "dump-keychain", "delete-keychain",
                                 "doctor"}),
    (["tulvane-keychain", "create-keychain", "--kdf", ""], {"interactive", "moderate", "sensitive"}),
    (["tulvane-keychain", "create-keychain", "--kdf", "s"], {"sensitive"}),
    (["tulvane-keychain", "create-keychain", "-"], {"--password-stdin", "--kdf"}),
    (["tulvane-keychain", "add-generic-password", "-"], {"-a", "-s", "-l", "-U", "-X"}),
    (["tulvane-keychain", "add-generic-password", "-a", ""], set()),
    (["tulvane-keychain", "add-generic-password", "-a", "me", "-X", ""], set()),
    (["tulvane-keychain", "find-generic-password", "-"], {"-a", "-s", "-w"}),
    (["tulvane-keychain", "delete-generic-password", "-"], {"-a", "-s"}),
    (["tulvane-keychain", "dump-keychain", "-"], {"-a"}),
    (["tulvane-keychain", "unlock-keychain", "-"], {"--password-stdin"}),
    (["tulvane-keychain", "lock-keychain", "-"], {"-a"}),
    (["tulvane-keychain", "set-keychain-settings", "-"], {"--password-stdin", "-t"}),
    (["tulvane-keychain", "set-keychain-settings", "-t", ""], set()),
    (["tulvane-keychain", "set-keychain-password", "-"], {"--password-stdin"}),
    (["tulvane-keychain", "delete-keychain", "-"], {"--yes"}),
    (["tulvane-keychain", "de"], {"delete-generic-password", "delete-keychain"}),
    (["tulvane-keychain", "login-keychain", ""], set()),
    (["tulvane-keychain", "no-such-command", ""], set()),
])
def test_words_and_options(words, expected, files):
    assert complete(words, files) == expected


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


def test_subcommands_are_those_of_the_manual_page(files):
    synopsis = KEYCHAIN_PAGE.read_text().split(".Sh SYNOPSIS")[1].split(".Sh ")[0]
    documented = set(re.findall(r"^\.Nm\n\.Cm (\S+)$", synopsis, re.M))
    assert documented == SUBCOMMANDS
    assert complete(["tulvane-keychain", ""], files) == documented | {"--help", "help", "--version"}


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
