"""What someone else who could write the keychain file could do with it, and
what is refused: a file others can write or own, or under a directory others
can write; a schema with code or tables of its own."""

import hashlib
import os
import pathlib
import shutil
import stat
import subprocess

import pytest

import harness
from harness import companion_failure, outcome, set_at_terminal, status_line

OTHER_UID = harness.UNPRIVILEGED_UID


def needs_root():
    if os.getuid() != 0:
        pytest.skip("making a file another user's takes root")


def refusals(user, keychain, status):
    """What run, set and the companion say at open, against what each
    should say for the status."""
    tulvane_line = status_line("open_keychain", status)
    found = [user.run("--keychain", keychain, "run", "work", "A", "--", "/bin/true"),
             user.run("--keychain", keychain, "set", "work", "A"),
             user.keychain("dump-keychain", keychain)]
    expected = [(69, b"", tulvane_line)] * 2 + [
        (1, b"", companion_failure("dump-keychain", status))]
    return [outcome(r) for r in found], expected


def sqlite(path, sql):
    return subprocess.run(["sqlite3", str(path), sql], capture_output=True, check=True).stdout


# ---------------------------------------------------------------------------
# Owner and modes


@pytest.mark.parametrize("mode", [0o620, 0o602, 0o666])
def test_a_keychain_file_others_can_write_is_refused(user, login_keychain, mode):
    assert set_at_terminal(user, "work", {"A": "kept"})[0].status == 0
    before = login_keychain.read_bytes()
    login_keychain.chmod(mode)
    found, expected = refusals(user, login_keychain, -54)
    assert found == expected
    assert login_keychain.read_bytes() == before
    login_keychain.chmod(0o600)
    assert user.keychain("dump-keychain").status == 0


def password_input(*lines):
    return "".join(f"{line}\n" for line in lines).encode()


# A write of each kind: a store, an item of the companion's, a setting, a
# new password.
WRITES = {
    "set": lambda user: set_at_terminal(user, "work", {"B": "new"}, existing=True)[0],
    "add_item": lambda user: user.keychain("add-generic-password", "-s", "svc", "-a", "a",
                                           input=b"v"),
    "settings": lambda user: user.keychain("set-keychain-settings", "--password-stdin", "-t",
                                           "60", input=password_input(harness.KEYCHAIN_PASSWORD)),
    "password": lambda user: user.keychain(
        "set-keychain-password", "--password-stdin",
        input=password_input(harness.KEYCHAIN_PASSWORD, "another password")),
}


@pytest.mark.parametrize("write", WRITES)
def test_a_write_leaves_a_file_others_can_read_private(user, login_keychain, write):
    assert set_at_terminal(user, "work", {"A": "kept"})[0].status == 0
    login_keychain.chmod(0o644)
    # Read, it still opens: others can only copy it.
    assert user.keychain("dump-keychain").status == 0
    assert stat.S_IMODE(login_keychain.stat().st_mode) == 0o644
    result = WRITES[write](user)
    assert (result.status, result.stderr) == (0, b""), result.err
    assert stat.S_IMODE(login_keychain.stat().st_mode) == 0o600


def test_a_file_of_another_user_is_refused(user):
    # Root is the victim here, so that the owner is the one thing wrong: the
    # file is 0600 in a directory of root's that no one else can write, and
    # only its owner is another user's.
    needs_root()
    directory = user.base / "private"
    directory.mkdir(mode=0o700)
    keychain = user.create_keychain(directory / "planted.keychain-db")
    os.chown(keychain, OTHER_UID, OTHER_UID)
    found, expected = refusals(user, keychain, -54)
    assert found == expected
    os.chown(keychain, 0, 0)
    assert user.keychain("dump-keychain", keychain).status == 0


def others_write(directory):
    directory.chmod(0o777)


def group_writes(directory):
    directory.chmod(0o770)


def sticky(directory):
    directory.chmod(0o1777)


def sticky_above(directory):
    directory.parent.chmod(0o1777)


def another_owner(directory):
    os.chown(directory, OTHER_UID, OTHER_UID)


def another_owner_sticky_above(directory):
    # Like /tmp, but its owner, not root, may remove or rename what is in it.
    sticky_above(directory)
    os.chown(directory.parent, OTHER_UID, OTHER_UID)


def linked_to_an_open_directory(directory):
    # The path names a link in a private directory; what it resolves to is
    # what can be changed.
    target = directory.parent / "open"
    directory.rename(target)
    target.chmod(0o777)
    directory.symlink_to(target)


def others_write_above(directory):
    directory.parent.chmod(0o777)


@pytest.mark.parametrize("loosen, status", [
    (others_write, -54), (group_writes, -54), (another_owner, -54),
    (linked_to_an_open_directory, -54), (others_write_above, -54),
    # The keychain's own directory is where its journal is made.
    (sticky, -54), (sticky_above, 0), (another_owner_sticky_above, -54),
], ids=lambda x: getattr(x, "__name__", str(x)))
def test_directories_above_the_keychain(user, loosen, status):
    if loosen in (another_owner, another_owner_sticky_above):
        needs_root()
    directory = user.base / "outer" / "keychains"
    directory.mkdir(parents=True, mode=0o700)
    directory.parent.chmod(0o700)
    keychain = user.create_keychain(directory / "k.keychain-db")
    loosen(directory)
    result = user.keychain("dump-keychain", keychain)
    expected = b"" if status == 0 else companion_failure("dump-keychain", status)
    assert (result.status != 0, result.stderr) == (status != 0, expected)


def test_a_keychain_is_not_made_where_it_would_be_refused(user):
    shared = user.base / "shared"
    shared.mkdir()
    shared.chmod(0o1777)
    made = user.keychain("create-keychain", "--password-stdin", shared / "k.keychain-db",
                         input=b"pw\n")
    assert (made.status, made.stderr) == (1, companion_failure("create-keychain", -54))
    assert list(shared.iterdir()) == []


# ---------------------------------------------------------------------------
# The schema


SWAP_THE_KEY = ("CREATE TRIGGER swap AFTER UPDATE ON items BEGIN "
                "UPDATE keychain SET public_key = zeroblob(32); END;")


@pytest.mark.parametrize("sql", [
    SWAP_THE_KEY,
    "CREATE VIEW everything AS SELECT * FROM items;",
    "CREATE INDEX by_label ON items (label);",
    "CREATE TABLE notes (x);",
    "ALTER TABLE items ADD COLUMN note BLOB;",
    "DROP TABLE settings; CREATE TABLE settings (name TEXT PRIMARY KEY, value, mac BLOB);",
    # The same bytes, stored as a blob instead of a text.
    "PRAGMA writable_schema = ON; "
    "UPDATE sqlite_schema SET name = CAST(name AS BLOB) WHERE name = 'settings';",
], ids=["trigger", "view", "index", "table", "column", "table_defined_otherwise", "name_a_blob"])
def test_a_schema_that_is_not_exactly_ours_is_refused(user, login_keychain, sql):
    assert set_at_terminal(user, "work", {"A": "kept"})[0].status == 0
    sqlite(login_keychain, sql)
    before = login_keychain.read_bytes()
    found, expected = refusals(user, login_keychain, -25295)
    assert found == expected
    assert login_keychain.read_bytes() == before


def make_version_1(keychain):
    """Takes a keychain back to the first format, which had no MACs."""
    sqlite(keychain, "ALTER TABLE settings DROP COLUMN mac;"
                     "ALTER TABLE trusted_applications DROP COLUMN mac;"
                     "PRAGMA user_version = 1;")


def test_a_version_1_keychain_is_checked_before_it_is_brought_up(user, login_keychain):
    assert set_at_terminal(user, "work", {"A": "kept"})[0].status == 0
    make_version_1(login_keychain)
    sqlite(login_keychain, SWAP_THE_KEY)
    before = login_keychain.read_bytes()
    found, expected = refusals(user, login_keychain, -25295)
    assert found == expected
    assert login_keychain.read_bytes() == before


def test_a_version_1_keychain_keeps_its_items(user, login_keychain):
    assert set_at_terminal(user, "work", {"A": "kept"})[0].status == 0
    make_version_1(login_keychain)
    terminal = user.terminal("run", "work", "A", "--", "/usr/bin/printenv", "A")
    terminal.approve()
    result, _ = terminal.finish()
    assert (result.status, result.stdout, result.stderr) == (0, b"kept\n", b"")
    assert sqlite(login_keychain, "PRAGMA user_version;") == b"2\n"
    shutil.copy(login_keychain, user.base / "brought-up")
    fresh = user.create_keychain(user.base / "fresh.keychain-db")
    schema = "SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY name;"
    assert sqlite(user.base / "brought-up", schema) == sqlite(fresh, schema)


# ---------------------------------------------------------------------------
# The public key at an unlocked write


def test_an_unlocked_write_refuses_a_replaced_public_key(user, login_keychain, keyrings):
    assert set_at_terminal(user, "work", {"A": "kept"})[0].status == 0
    terminal = user.terminal("run", "work", "A", "--", "/bin/true")
    terminal.approve()
    assert terminal.finish()[0].status == 0
    theirs = user.create_keychain(user.base / "theirs.keychain-db")
    their_key = sqlite(theirs, "SELECT hex(public_key) FROM keychain;").decode().strip()
    sqlite(login_keychain, f"UPDATE keychain SET public_key = x'{their_key}';")
    before = login_keychain.read_bytes()
    result, _ = set_at_terminal(user, "other", {"B": "secret"})
    assert (result.status, result.stdout, result.stderr) == (
        69, b"", status_line("write", -25295))
    assert login_keychain.read_bytes() == before


# ---------------------------------------------------------------------------
# Rows that only the secret key's holder makes: settings, trusted applications


def unlocked_timeout(user, keychain):
    """The expiry keyctl shows for the keychain's cached key, after an unlock."""
    unlocked = user.keychain("unlock-keychain", "--password-stdin",
                             input=(harness.KEYCHAIN_PASSWORD + "\n").encode())
    assert (unlocked.status, unlocked.stderr) == (0, b"")
    return harness.live_key(keychain)[3]


@pytest.mark.parametrize("forge", [
    "INSERT OR REPLACE INTO settings VALUES ('timeout', 4294967295, NULL);",
    # A MAC of another value, 7, under the keychain's own key.
    "UPDATE settings SET value = 4294967295;",
], ids=["without_mac", "mac_of_another_value"])
def test_a_forged_timeout_falls_back_to_the_default(user, login_keychain, keyrings, forge):
    set_timeout = user.keychain("set-keychain-settings", "--password-stdin", "-t", "7",
                                input=(harness.KEYCHAIN_PASSWORD + "\n").encode())
    assert (set_timeout.status, set_timeout.stderr) == (0, b"")
    assert unlocked_timeout(user, login_keychain) in ("6s", "7s")
    sqlite(login_keychain, forge)
    assert unlocked_timeout(user, login_keychain) in ("4m", "5m")


def without_mac(user, keychain):
    sqlite(keychain, "UPDATE trusted_applications SET mac = NULL;")
    return user.tulvane


def moved_to_another_item(user, keychain):
    # The row of work, MAC and all, copied to the item of other.
    sqlite(keychain, "INSERT INTO trusted_applications SELECT (SELECT id FROM items WHERE "
                     "service = CAST('tulvane.other' AS BLOB)), path, sha256, mac "
                     "FROM trusted_applications;"
                     "DELETE FROM trusted_applications WHERE item_id = (SELECT id FROM items "
                     "WHERE service = CAST('tulvane.work' AS BLOB));")
    return user.tulvane


def moved_to_another_path(user, keychain):
    # The same file at another path, and the row, MAC and all, moved to it.
    other = user.base / "other"
    harness.install_programs(other)
    copy = os.path.realpath(other / "bin/tulvane")
    sqlite(keychain, f"UPDATE trusted_applications SET path = CAST('{copy}' AS BLOB);")
    return copy


def another_file_at_the_path(user, keychain):
    # Another file at the trusted path, and the row's digest made its own.
    binary = pathlib.Path(user.tulvane)
    harness.changed_copy(binary, binary.with_name("tulvane.new"))
    os.replace(binary.with_name("tulvane.new"), binary)
    digest = hashlib.sha256(binary.read_bytes()).hexdigest()
    sqlite(keychain, f"UPDATE trusted_applications SET sha256 = X'{digest}';")
    return user.tulvane


@pytest.mark.parametrize("forge, namespace", [
    (without_mac, "work"), (moved_to_another_item, "other"), (moved_to_another_path, "work"),
    (another_file_at_the_path, "work"),
], ids=lambda value: getattr(value, "__name__", value))
def test_a_forged_trusted_application_is_not_trusted(user, login_keychain, keyrings, forge,
                                                     namespace):
    for name in ("work", "other"):
        assert set_at_terminal(user, name, {"A": "alpha"})[0].status == 0
    terminal = user.terminal("run", "work", "A", "--", "/bin/true")
    terminal.approve(choice="always")
    assert terminal.finish()[0].status == 0
    run = ["run", namespace, "A", "--", "/usr/bin/printenv", "A"]
    if namespace == "work":
        assert user.run(*run).status == 0  # trusted, unlocked: no question
    program = forge(user, login_keychain)
    result = user.run(*run, program=program)
    assert (result.status, result.stdout, result.stderr) == (
        69, b"", status_line("read", -25308))


# ---------------------------------------------------------------------------
# A path longer than the database takes




def through_a_link_to(user, length):
    """A keychain path through a short link whose resolved form is length
    bytes long: the longest SQLite takes is 504, for its journal's 512."""
    directory = user.base / ("d" * 200)
    name_length = length - len(str(directory)) - 1 - 201
    directory = directory / ("e" * 200)
    directory.mkdir(parents=True)
    (user.base / "short").symlink_to(directory)
    return user.base / "short" / ("k" * name_length), directory


@pytest.mark.parametrize("length", [504, 505])
def test_a_resolved_path_too_long_for_the_database(user, length):
    given, directory = through_a_link_to(user, length)
    assert len(os.path.realpath(given)) == length
    # Made where it fits, then moved to its place.
    made = user.create_keychain(user.base / "made.keychain-db")
    assert set_at_terminal(user, "work", {"A": "kept"}, keychain=made)[0].status == 0
    made.rename(directory / given.name)
    found, expected = refusals(user, given, -37)
    if length == 504:
        terminal = user.terminal("--keychain", given, "run", "work", "A", "--", "/bin/true")
        terminal.approve()
        assert terminal.finish()[0].status == 0
        assert [f[0] for f in found] == [69, 69, 0]  # no terminal for run and set
    else:
        assert found == expected
        (directory / given.name).unlink()
        created = user.keychain("create-keychain", "--password-stdin", given, input=b"pw\n")
        assert (created.status, created.stderr) == (
            1, companion_failure("create-keychain", -37))
