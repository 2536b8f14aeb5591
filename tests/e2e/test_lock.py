"""The namespace lock: its files and modes, the checks on them, and waiting."""

import fcntl
import os
import plistlib
import re
import stat
import time

import pexpect
import pytest

import harness
from harness import set_at_terminal, stored_data, tulvane_error, wait_until_blocked


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def set_new(user, namespace="work"):
    """A set of a new namespace, which reaches the lock and then the prompt."""
    terminal = user.terminal("set", namespace, "A")
    return terminal


def waiting_notice(namespace, holder):
    return f"tulvane: waiting for the lock of namespace {namespace}, held by {holder}"


def test_first_use_makes_private_directories_and_file(user, login_keychain):
    result, _ = set_at_terminal(user, "work", {"A": "x"})
    assert result.status == 0, result.err
    for directory in (".cache", ".cache/tulvane", ".cache/tulvane/locks"):
        assert mode(user.home / directory) == 0o700, directory
    lock = user.lock_directory / "work.lock"
    assert mode(lock) == 0o600
    # The process id of the set that held it, for those that wait.
    assert re.fullmatch(r"[1-9][0-9]*\n", lock.read_text())


def test_the_lock_is_below_the_home_of_the_user_database(user, login_keychain):
    # Neither the cache directory the environment names nor HOME: every
    # process of the user finds the same lock. A lock of the old place is
    # the user's and stays as it was.
    old = user.home / "Library/Caches/tulvane/locks/work.lock"
    old.parent.mkdir(parents=True)
    old.write_text("4242\n")
    elsewhere = user.base / "elsewhere"
    elsewhere.mkdir()
    env = {"XDG_CACHE_HOME": str(elsewhere / "cache"), "HOME": str(elsewhere)}
    terminal = user.terminal("--keychain", login_keychain, "set", "work", "A", extra_env=env)
    terminal.answer("A: ", "x")
    terminal.answer("Confirm A: ", "x")
    result, _ = terminal.finish()
    assert result.status == 0, result.err
    assert (user.home / ".cache/tulvane/locks/work.lock").is_file()
    assert list(elsewhere.iterdir()) == []
    assert old.read_text() == "4242\n"


def test_loose_modes_are_tightened(user, login_keychain):
    user.lock_directory.mkdir(parents=True)
    user.lock_directory.chmod(0o755)
    (user.home / ".cache").chmod(0o755)
    lock = user.lock_directory / "work.lock"
    lock.touch()
    lock.chmod(0o644)
    result, _ = set_at_terminal(user, "work", {"A": "x"})
    assert result.status == 0, result.err
    assert mode(user.lock_directory) == 0o700
    assert mode(lock) == 0o600
    # Directories that already existed above it are not ours to change.
    assert mode(user.home / ".cache") == 0o755


def make_symlink(lock):
    lock.symlink_to(lock.parent / "elsewhere")


def make_directory(lock):
    lock.mkdir()


def make_fifo(lock):
    os.mkfifo(lock)


def make_foreign(lock):
    lock.touch()
    os.chown(lock, os.getuid() + 4242, os.getgid())


@pytest.mark.parametrize(
    "make, token",
    [
        (make_symlink, "lock=open_failed"),
        (make_directory, "lock=open_failed"),
        (make_fifo, "lock=invalid"),
        (make_foreign, "lock=invalid"),
    ],
)
def test_unfit_lock_files(user, login_keychain, make, token):
    if make is make_foreign and os.getuid() != 0:
        pytest.skip("giving a file to another user needs root")
    user.lock_directory.mkdir(parents=True)
    make(user.lock_directory / "work.lock")
    for command in (["set", "work", "A"], ["run", "work", "A", "--", "true"]):
        result = user.run(*command)
        assert (result.status, result.stdout, result.stderr) == (69, b"", tulvane_error(token))
    assert not (user.lock_directory / "elsewhere").exists()


def test_a_file_where_the_lock_directory_should_be(user, login_keychain):
    user.lock_directory.parent.mkdir(parents=True)
    user.lock_directory.write_text("")
    result = user.run("set", "work", "A")
    assert (result.status, result.stderr) == (69, tulvane_error("lock_directory=unavailable"))


def test_a_lock_directory_of_another_user(unprivileged_user):
    user = unprivileged_user
    if not user.switches_user:
        pytest.skip("needs root to hand the lock directory to another user")
    user.create_keychain()
    user.lock_directory.mkdir(parents=True)
    for path in (user.home / ".cache", user.home / ".cache/tulvane"):
        os.chown(path, user.uid, user.gid)
    # The locks directory itself stays root's: its mode cannot be set.
    result = user.run("set", "work", "A")
    assert (result.status, result.stderr) == (69, tulvane_error("lock_directory=unavailable"))


@pytest.mark.parametrize(
    "home, token",
    [("", "home=unavailable"), ("/tmp/h\xff", "home=invalid")],
)
def test_home_from_the_user_database(user, login_keychain, home, token):
    line = f"{user.name}:x:{user.uid}:{user.gid}:x:{home}:/bin/sh\n"
    (user.base / "passwd").write_bytes(line.encode("latin-1"))
    # HOME stays pointed at the real home: the lock must not use it.
    result = user.run("--keychain", str(login_keychain), "set", "work", "A")
    assert (result.status, result.stderr) == (69, tulvane_error(token))


def test_a_second_set_waits_for_the_first(user, login_keychain):
    first = set_new(user, "work")
    first.expect("A: ")  # holds the lock of work while the user types
    second = user.terminal("set", "work", "B")
    second.expect(waiting_notice("work", f"process {first.child.pid}"))
    other = user.terminal("set", "other", "C")
    other.answer("C: ", "c")
    other.answer("Confirm C: ", "c")
    assert other.finish()[0].status == 0
    wait_until_blocked(second.child.pid, user.lock_directory / "work.lock")
    first.child.sendline("a")
    first.answer("Confirm A: ", "a")
    assert first.finish()[0].status == 0
    # Now the second reads the store the first wrote, and keeps its value.
    second.approve()
    second.answer("B: ", "b")
    second.answer("Confirm B: ", "b")
    assert second.finish()[0].status == 0
    assert plistlib.loads(stored_data(user, "work")) == {"A": b"a", "B": b"b"}


def test_a_keychain_road_run_waits_for_a_set(user, login_keychain):
    set_at_terminal(user, "work", {"A": "old"})
    writer = user.terminal("set", "work", "A")
    writer.approve()
    writer.expect("A: ")
    reader = user.terminal("run", "work", "A", "--", "/usr/bin/printenv", "A")
    # Said once, at the terminal, and the wait goes on.
    reader.expect(waiting_notice("work", f"process {writer.child.pid}"))
    wait_until_blocked(reader.child.pid, user.lock_directory / "work.lock")
    writer.child.sendline("new")
    writer.answer("Confirm A: ", "new")
    assert writer.finish()[0].status == 0
    reader.approve()
    result, transcript = reader.finish()
    assert (result.status, result.stdout, result.stderr) == (0, b"new\n", b"")
    assert transcript.count(b"waiting for the lock") == 1


# The lock is the file's flock, as any copy of the program takes it; one that
# recorded no process id (an earlier version) is named as another process.
@pytest.mark.parametrize("content, holder", [
    (b"", "another process"),
    (b"4242\n", "process 4242"),
    (b"4242", "another process"),
    (b"-1\n", "another process"),
])
def test_without_a_terminal_the_notice_goes_to_standard_error(user, login_keychain,
                                                              content, holder):
    user.lock_directory.mkdir(parents=True)
    lock = user.lock_directory / "work.lock"
    lock.write_bytes(content)
    with open(lock, "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        waiter = user.start("set", "work", "A")
        wait_until_blocked(waiter.pid, lock)
    result = harness.finish_started(waiter)
    # Then it takes the lock, and fails for want of a terminal to ask at.
    assert (result.status, result.stdout, result.stderr) == (
        65, b"", (waiting_notice("work", holder) + "\n").encode()
        + tulvane_error("value=mismatched_or_not_scalar"))
    assert lock.read_text() == f"{waiter.pid}\n"


def test_concurrent_sets_lose_nothing(user, login_keychain):
    set_at_terminal(user, "work", {"V0": "0"})
    names = [f"V{i}" for i in range(1, 9)]
    terminals = {name: user.terminal("set", "work", name) for name in names}
    pending = dict(terminals)
    deadline = time.monotonic() + 180
    while pending and time.monotonic() < deadline:
        for name, terminal in list(pending.items()):
            index = terminal.child.expect_exact(
                [harness.PASSWORD_PROMPT, f"Confirm {name}: ", f"{name}: ", pexpect.EOF,
                 pexpect.TIMEOUT, harness.CHOICE_PROMPT], timeout=0.05)
            if index == 5:
                terminal.child.sendline("once")
            elif index == 0:
                terminal.child.sendline(harness.KEYCHAIN_PASSWORD)
            elif index in (1, 2):
                terminal.child.sendline(f"value of {name}")
            elif index == 3:
                result, _ = terminal.finish()
                assert result.status == 0, result.err
                del pending[name]
    assert not pending
    expected = {"V0": b"0", **{name: f"value of {name}".encode() for name in names}}
    assert plistlib.loads(stored_data(user, "work")) == expected


@pytest.mark.parametrize("inject, held, expected", [
    # A signal during the first try is tried again.
    ("error=EINTR:when=1", False, (66, b"", tulvane_error("store=missing remedy=set"))),
    ("error=ENOLCK:when=1", False, (69, b"", tulvane_error("lock=failed"))),
    # The wait after the notice fails as the first try does.
    ("error=ENOLCK:when=2", True, (69, b"", (waiting_notice("work", "another process") + "\n")
                                   .encode() + tulvane_error("lock=failed"))),
])
def test_a_lock_that_fails(user, login_keychain, inject, held, expected):
    user.lock_directory.mkdir(parents=True)
    lock = user.lock_directory / "work.lock"
    lock.touch(mode=0o600)
    with open(lock, "rb") as holder:
        if held:
            fcntl.flock(holder, fcntl.LOCK_EX)
        result = user.run("-o", "/dev/null", "-e", "trace=flock", "-e", f"inject=flock:{inject}",
                          user.tulvane, "run", "work", "A", "--", "true",
                          program="/usr/bin/strace")
    assert (result.status, result.stdout, result.stderr) == expected


def test_a_set_waiting_for_a_read_that_asks_names_the_reader(user, login_keychain):
    set_at_terminal(user, "work", {"A": "old"})
    reader = user.terminal("run", "work", "A", "--", "/usr/bin/printenv", "A")
    # The read holds the lock while it waits for the password.
    reader.expect(harness.PASSWORD_PROMPT)
    writer = user.terminal("set", "work", "B")
    writer.expect(waiting_notice("work", f"process {reader.child.pid}"))
    wait_until_blocked(writer.child.pid, user.lock_directory / "work.lock")
    reader.child.sendline(harness.KEYCHAIN_PASSWORD)
    reader.answer(harness.CHOICE_PROMPT, "once")
    result, _ = reader.finish()
    assert (result.status, result.stdout) == (0, b"old\n")
    writer.approve()
    writer.answer("B: ", "b")
    writer.answer("Confirm B: ", "b")
    assert writer.finish()[0].status == 0


def test_a_read_that_asks_nothing_writes_nothing_to_the_lock_file(user, login_keychain):
    set_at_terminal(user, "work", {"A": "a"})
    lock = user.lock_directory / "work.lock"
    trusting = user.terminal("run", "work", "A", "--", "true")
    trusting.approve(choice="always")
    assert trusting.finish()[0].status == 0
    assert lock.read_text() == f"{trusting.child.pid}\n"

    def trusted_read():
        result = user.run("run", "work", "A", "--", "/usr/bin/printenv", "A")
        assert (result.status, result.stdout, result.stderr) == (0, b"a\n", b"")

    # The first takes away the id of the read before it, which has ended...
    trusted_read()
    assert lock.read_bytes() == b""
    # ...and from then on a read leaves the file as it found it.
    before = os.stat(lock)
    trusted_read()
    after = os.stat(lock)
    assert (after.st_size, after.st_mtime_ns, after.st_ctime_ns) == (
        0, before.st_mtime_ns, before.st_ctime_ns)
