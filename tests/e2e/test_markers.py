"""The markers a run leaves for the runs below it, in both forms: the dotted
names, and their twins, whose names a POSIX shell keeps.

A keychain-road run without a terminal stops at the read of a real store
(status -25308): that outcome tells the keychain road apart from every other,
so each must-fail case below differs from a passing one in one marker only."""

import plistlib

import pytest

from harness import outcome, plant_store, status_line


DOTTED = "_TULVANE.AUTHORIZED."
TWIN = "_TULVANE_AUTHORIZED_"
KEYCHAIN_ROAD = (69, b"", status_line("read", -25308))


@pytest.fixture
def store(user, login_keychain):
    plant_store(user, "work", plistlib.dumps({"A": b"stored-a", "B": b"stored-b"},
                                       fmt=plistlib.FMT_BINARY))
    return login_keychain


PASSED = (0, b"env-a\nenv-b\n", b"")


@pytest.mark.parametrize("form", [DOTTED, TWIN], ids=["dotted", "twin"])
@pytest.mark.parametrize("b_origin, expected", [
    ("work", PASSED),
    ("other", KEYCHAIN_ROAD),
    ("Work", KEYCHAIN_ROAD),
    ("work ", KEYCHAIN_ROAD),
    (" work", KEYCHAIN_ROAD),
    ("", KEYCHAIN_ROAD),
])
def test_every_name_marked_one_for_another_namespace(user, store, form, b_origin, expected):
    env = {"A": "env-a", "B": "env-b", form + "A": "work", form + "B": b_origin}
    result = user.run("run", "work", "A", "B", "--", "printenv", "A", "B", extra_env=env)
    assert outcome(result) == expected


@pytest.mark.parametrize("markers, expected", [
    ({DOTTED + "A": "work", TWIN + "B": "work"}, PASSED),
    ({DOTTED + "A": "other", TWIN + "A": "work", DOTTED + "B": "work"}, PASSED),
    ({DOTTED + "A": "work", TWIN + "A": "other", TWIN + "B": "work"}, PASSED),
    ({DOTTED + "A": "other", TWIN + "A": "Work", DOTTED + "B": "work"}, KEYCHAIN_ROAD),
], ids=["one-form-each", "twin-holds", "dotted-holds", "neither-holds"])
def test_either_form_vouches_for_a_name(user, store, markers, expected):
    env = {"A": "env-a", "B": "env-b", **markers}
    result = user.run("run", "work", "A", "B", "--", "printenv", "A", "B", extra_env=env)
    assert outcome(result) == expected


@pytest.mark.parametrize("form", [DOTTED, TWIN], ids=["dotted", "twin"])
def test_a_marker_without_its_value_releases_nothing(user, store, form):
    result = user.run("run", "work", "A", "--", "printenv", "A", extra_env={form + "A": "work"})
    assert outcome(result) == KEYCHAIN_ROAD


@pytest.mark.parametrize("marker", ["_TULVANE.NO_UI", "_TULVANE_NO_UI"])
@pytest.mark.parametrize("value", ["", "0"])
def test_either_no_ui_marker_forces_the_no_ui_road(user, store, marker, value):
    command = ["run", "work", "A", "--", "printenv", "A", "_TULVANE.NO_UI", "_TULVANE_NO_UI"]
    result = user.run(*command, extra_env={marker: value, "A": "env-a"})
    assert outcome(result) == (0, b"env-a\n1\n1\n", b"")
    result = user.run(*command, extra_env={marker: value})
    assert outcome(result) == (69, b"", b"tulvane_error=key=A environment_value=missing\n")


def test_keychain_road_sets_each_dotted_marker_then_its_twin(user, store):
    terminal = user.terminal("run", "work", "A", "B", "--", "env", "-0")
    terminal.approve()
    result, _ = terminal.finish()
    assert result.status == 0, result.err
    entries = result.stdout.split(b"\0")[:-1]
    # Values first, then the markers: new entries go to the end of the environment.
    assert entries[-6:] == [
        b"A=stored-a", b"B=stored-b",
        b"_TULVANE.AUTHORIZED.A=work", b"_TULVANE_AUTHORIZED_A=work",
        b"_TULVANE.AUTHORIZED.B=work", b"_TULVANE_AUTHORIZED_B=work",
    ]


# A user's variable named like a twin would be taken for a marker: stored as
# _TULVANE_AUTHORIZED_A with the value work, and requested beside A, it would
# vouch for whatever A the environment holds. No command takes such a name.
@pytest.mark.parametrize("command, stdin, status, line", [
    (["set", "work", "A", "_TULVANE_AUTHORIZED_A"], b"", 64, b"name=invalid"),
    (["run", "work", "A", "_TULVANE_AUTHORIZED_A", "--", "true"], b"", 64, b"name=invalid"),
    (["run", "--no-ui", "work", "_TULVANE_NO_UI", "--", "true"], b"", 64, b"name=invalid"),
    (["unset", "work", "_TULVANE_NO_UI"], b"", 64, b"name=invalid"),
    (["import", "work"], b"A=1\n_TULVANE_NO_UI=1\n", 65, b"line=2 name=invalid"),
])
def test_the_twins_prefix_is_no_name(user, store, command, stdin, status, line):
    before = store.read_bytes()
    result = user.run(*command, input=stdin, extra_env={"A": "x", "_TULVANE_NO_UI": "1"})
    assert outcome(result) == (status, b"", b"tulvane_error=" + line + b"\n")
    assert store.read_bytes() == before


def test_list_shows_no_stored_name_of_the_twins_prefix(user, login_keychain):
    plant_store(user, "work", plistlib.dumps({"A": b"1", "_TULVANE_NO_UI": b"1",
                                              "_TULVANE_AUTHORIZED_A": b"work", "_TULVANE": b"2"}))
    terminal = user.terminal("list", "work")
    terminal.approve()
    result, _ = terminal.finish()
    assert outcome(result) == (0, b"tulvane=listed key=A\ntulvane=listed key=_TULVANE\n", b"")


def setenv(entries, name, value):
    """What setenv does to a list of entries: the first of the name replaced
    where it stands, or a new one at the end."""
    for i, (other, _) in enumerate(entries):
        if other == name:
            entries[i] = (name, value)
            return
    entries.append((name, value))


def test_keychain_road_sets_over_the_environment_as_setenv_does(user, store):
    extra = {"A": "env-a", TWIN + "B": "other"}
    terminal = user.terminal("run", "work", "A", "B", "--", "env", "-0", extra_env=extra)
    terminal.approve()
    result, _ = terminal.finish()
    assert result.status == 0, result.err
    expected = list(user.environment(extra).items())
    for name, value in [("A", "stored-a"), ("B", "stored-b"),
                        (DOTTED + "A", "work"), (TWIN + "A", "work"),
                        (DOTTED + "B", "work"), (TWIN + "B", "work")]:
        setenv(expected, name, value)
    assert result.stdout.split(b"\0")[:-1] == [f"{k}={v}".encode() for k, v in expected]


def test_the_command_is_searched_on_a_path_read_from_the_store(user, login_keychain):
    # The stored PATH is the command's, and so the one its name is looked up in.
    bin_dir = user.home / "stored-bin"
    bin_dir.mkdir()
    script = bin_dir / "only-here"
    script.write_text("#!/bin/sh\necho found\n")
    script.chmod(0o755)
    plant_store(user, "work", plistlib.dumps({"PATH": str(bin_dir).encode()},
                                             fmt=plistlib.FMT_BINARY))
    terminal = user.terminal("run", "work", "PATH", "--", "only-here")
    terminal.approve()
    result, _ = terminal.finish()
    assert outcome(result) == (0, b"found\n", b"")
