"""Faults around the keychain file: a full file system, a set killed during
its write, damaged and foreign files, files and directories that may not be
written, and many commands on one namespace at once. Whatever happens, the
failure is one line and a status, and what was stored before stays readable."""

import contextlib
import os
import plistlib
import shutil
import signal
import sqlite3
import stat
import subprocess
import time

import pexpect
import pytest

import harness
from harness import companion_failure, set_at_terminal, status_line, stored_data, tulvane_error


def read_values(user, namespace, names, keychain=None):
    """The keychain road of run, approved; returns what the command printed,
    one value a line, or the failed Result."""
    terminal = user.terminal(*harness.keychain_args(keychain), "run", namespace, *names,
                             "--", "/usr/bin/printenv", *names)
    terminal.approve()
    result, _ = terminal.finish()
    if result.status != 0 or result.stderr:
        return result
    return result.stdout.decode().split("\n")[:-1]


def files_in(directory):
    """Every entry of a directory, with the bytes of each file: side files
    show up too."""
    return {path.name: None if path.is_dir() else path.read_bytes()
            for path in sorted(directory.iterdir())}


def read_only_database(path):
    return contextlib.closing(sqlite3.connect(f"file:{path}?mode=ro", uri=True))


def assert_opens(user, keychain=None, namespace="work"):
    """The keychain opens and lists the one store of the namespace."""
    result = user.keychain("dump-keychain", *([] if keychain is None else [str(keychain)]))
    assert (result.status, result.stderr) == (0, b""), result.err
    assert result.out.count(f'"svce"<blob>="tulvane.{namespace}"') == 1


# ---------------------------------------------------------------------------
# A full file system


@pytest.fixture
def small_file_system(tmp_path):
    """A tmpfs of 1 MiB of the test's own, unmounted at the end."""
    if os.getuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    mount_point = tmp_path / "small"
    mount_point.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=0700", "tmpfs",
                              str(mount_point)], capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {mounted.stderr.strip()}")
    try:
        yield mount_point
    finally:
        if subprocess.run(["umount", str(mount_point)]).returncode != 0:
            subprocess.run(["umount", "-l", str(mount_point)])


def fill(file_system, leave):
    """Fills the file system with one file, then gives back `leave` bytes."""
    filler = file_system / "filler"
    fd = os.open(filler, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        block = bytes(65536)
        while True:
            try:
                os.write(fd, block)
            except OSError:
                if len(block) == 512:
                    break
                block = block[: len(block) // 2]
        os.ftruncate(fd, os.fstat(fd).st_size - leave)
    finally:
        os.close(fd)
    return filler


@pytest.mark.parametrize("namespace", ["work", "other"], ids=["update", "create"])
@pytest.mark.parametrize("leave", [0, 65536], ids=["no_room", "room_for_the_journal"])
def test_a_full_file_system_keeps_the_earlier_store(user, small_file_system, leave, namespace):
    keychain = user.create_keychain(small_file_system / "small.keychain-db")
    result, _ = set_at_terminal(user, "work", {"A": "old"}, keychain=keychain)
    assert result.status == 0, result.err
    filler = fill(small_file_system, leave)
    before = files_in(small_file_system)

    def unchanged():
        assert read_values(user, "work", ["A"], keychain) == ["old"]
        if namespace == "other":
            result = user.run("--keychain", keychain, "run", "other", "A", "--", "/bin/true")
            assert (result.status, result.stderr) == (66, tulvane_error("store=missing remedy=set"))

    large = "n" * 100_000
    existing = namespace == "work"
    result, _ = set_at_terminal(user, namespace, {"A": large}, existing, keychain=keychain)
    assert (result.status, result.stdout, result.stderr) == (
        69, b"", status_line("write", -36))
    # Rolled back in place: the same bytes, and no journal left behind.
    assert files_in(small_file_system) == before
    unchanged()

    filler.unlink()
    unchanged()
    result, _ = set_at_terminal(user, namespace, {"A": large}, existing, keychain=keychain)
    assert result.status == 0, result.err
    assert read_values(user, namespace, ["A"], keychain) == [large]


# ---------------------------------------------------------------------------
# A set killed during its write


# The system calls by which a set's write reaches the keychain file and its
# journal: the writes, the syncs, and the removal of the journal that ends
# the transaction. A kill at a sync stands for a kill between two writes.
WRITE_CALLS = ["pwrite64", "fdatasync", "unlink"]
# More calls of one kind than any set makes: a loop that reaches it never
# saw the set end.
MOST_CALLS = 200


def generation(tag):
    """Values of one set: both carry the tag, and together they span several
    pages of the file, so that a torn write would mix or garble them."""
    return {"A": f"{tag:03d}a" * 700, "B": f"{tag:03d}b" * 700}


def both(values):
    return [values["A"], values["B"]]


def left_beside(keychain):
    """Whether a file was left beside the keychain: its journal, after a
    write that did not end."""
    return os.listdir(keychain.parent) != [keychain.name]


def set_killed_at(user, namespace, values, call, when, existing):
    """A set of the values under strace, which sends it SIGKILL on entering
    the when-th call of the system call, before the call runs. The prompts
    are answered for as long as the set lives."""
    terminal = user.terminal("-qq", "-o", "/dev/null", "-e", f"trace={call}", "-e",
                             f"inject={call}:signal=SIGKILL:when={when}", user.tulvane, "set",
                             namespace, *values, program="/usr/bin/strace")
    answers = {f"Confirm {name}: ": value for name, value in values.items()}
    answers.update({f"{name}: ": value for name, value in values.items()})
    if existing:
        answers.update(approval_answers())
    prompts = [*answers, pexpect.EOF]
    while (index := terminal.child.expect_exact(prompts, timeout=60)) < len(answers):
        terminal.child.sendline(answers[prompts[index]])
    return terminal.finish()[0]


def kill_at_each_call(call, attempt):
    """attempt(when) runs a set killed at the when-th call of the kind, from
    the first on, until a set with the kill past its last such call
    completes. Every set before it must have been killed, and so have
    reported nothing stored."""
    for when in range(1, MOST_CALLS):
        result = attempt(when)
        if result.status == 0:
            return
        assert harness.outcome(result) == (-signal.SIGKILL, b"", b""), when
    pytest.fail(f"no set ended with fewer than {MOST_CALLS} calls of {call}")


@pytest.mark.parametrize("call", WRITE_CALLS)
def test_a_set_killed_at_each_write_call_leaves_old_or_new(user, login_keychain, call):
    result, _ = set_at_terminal(user, "work", generation(0))
    assert result.status == 0, result.err
    current = generation(0)
    journals = []

    def attempt(when):
        nonlocal current
        new = generation(when)
        result = set_killed_at(user, "work", new, call, when, existing=True)
        journals.append(left_beside(login_keychain))
        assert_opens(user)
        seen = read_values(user, "work", ["A", "B"])
        if result.status == 0:
            assert seen == both(new), when
        else:
            assert seen in (both(current), both(new)), when
        current = new if seen == both(new) else current
        return result

    kill_at_each_call(call, attempt)
    # Kills came in the middle of the write: they left its journal for the
    # next command to roll back.
    assert any(journals)
    assert plistlib.loads(stored_data(user, "work")) == {k: v.encode() for k, v in current.items()}
    with read_only_database(login_keychain) as database:
        assert database.execute("PRAGMA integrity_check").fetchall() == [("ok",)]


# ---------------------------------------------------------------------------
# Damaged and foreign keychain files


def root_pages(path, *names):
    with read_only_database(path) as database:
        return [page for (page,) in database.execute(
            "SELECT rootpage FROM sqlite_master WHERE tbl_name IN (%s)"
            % ",".join("?" * len(names)), names)]


def with_pages_zeroed(path, pages):
    data = bytearray(path.read_bytes())
    page_size = int.from_bytes(data[16:18], "big")
    for page in pages:
        data[(page - 1) * page_size:page * page_size] = bytes(page_size)
    return bytes(data)


def foreign_database(path, application_id=0, tables="CREATE TABLE notes (text TEXT)"):
    path.unlink()
    with contextlib.closing(sqlite3.connect(path)) as database:
        database.execute(f"PRAGMA application_id = {application_id}")
        database.execute("PRAGMA user_version = 1")
        database.execute(tables)
        database.execute("INSERT INTO notes VALUES ('not a keychain')")
        database.commit()
    return path.read_bytes()


def format_version(real, version):
    data = bytearray(real)
    data[60:64] = version.to_bytes(4, "big")
    return bytes(data)


# Each damage, and the operation that finds it: a file that is not a keychain
# is refused when it is opened; damage to the pages of the items, once the
# file has opened, is found by the lookup.
DAMAGES = {
    "empty": (lambda path, real: b"", "open_keychain"),
    "text": (lambda path, real: b"login keychain\n" * 200, "open_keychain"),
    "zero_filled": (lambda path, real: bytes(len(real)), "open_keychain"),
    "truncated_header": (lambda path, real: real[:50], "open_keychain"),
    "first_page_only": (lambda path, real: real[:4096], "open_keychain"),
    "half": (lambda path, real: real[: len(real) // 2], "open_keychain"),
    "other_database": (lambda path, real: foreign_database(path), "open_keychain"),
    "other_tables_under_our_header": (
        lambda path, real: foreign_database(path, 0x544C564B), "open_keychain"),
    "newer_format": (lambda path, real: format_version(real, 3), "open_keychain"),
    "item_pages_zeroed": (
        lambda path, real: with_pages_zeroed(path, root_pages(path, "items")), "find"),
}


@pytest.mark.parametrize("damage", DAMAGES)
def test_damaged_or_foreign_keychain_files(user, login_keychain, damage):
    result, _ = set_at_terminal(user, "work", {"A": "x"})
    assert result.status == 0, result.err
    make, operation = DAMAGES[damage]
    login_keychain.write_bytes(make(login_keychain, login_keychain.read_bytes()))
    before = files_in(login_keychain.parent)
    line = status_line(operation, -25295)
    for command in (["set", "work", "A"], ["run", "work", "A", "--", "/bin/true"]):
        result = user.run(*command)
        assert (result.status, result.stdout, result.stderr) == (69, b"", line), command
    result = user.keychain("dump-keychain")
    assert (result.status, result.stdout, result.stderr) == (
        1, b"", companion_failure("dump-keychain", -25295))
    assert files_in(login_keychain.parent) == before


@pytest.mark.parametrize("make", [os.mkdir, os.mkfifo], ids=["directory", "fifo"])
def test_not_a_regular_file_where_the_keychain_should_be(user, make):
    user.login_keychain.parent.mkdir(parents=True)
    make(user.login_keychain)
    kind = stat.S_IFMT(os.lstat(user.login_keychain).st_mode)
    for command in (["set", "work", "A"], ["run", "work", "A", "--", "/bin/true"]):
        # A FIFO must not hang the open: the time-out would end the test.
        result = user.run(*command, timeout=20)
        assert (result.status, result.stdout, result.stderr) == (
            69, b"", status_line("open_keychain", -25295))
    assert os.listdir(user.login_keychain.parent) == [user.login_keychain.name]
    assert stat.S_IFMT(os.lstat(user.login_keychain).st_mode) == kind
    if make is os.mkdir:
        assert os.listdir(user.login_keychain) == []


# ---------------------------------------------------------------------------
# A keychain that may not be written, or not read


def read_only_file(keychain):
    keychain.chmod(0o444)


def read_only_directory(keychain):
    # The file is writable, but its journal cannot be made beside it.
    keychain.parent.chmod(0o500)


@pytest.mark.parametrize("protect", [read_only_file, read_only_directory],
                         ids=lambda f: f.__name__)
def test_a_keychain_that_may_not_be_written(unprivileged_user, protect):
    user = unprivileged_user
    if user.uid == 0:
        pytest.skip("root passes every permission check")
    keychain = user.create_keychain()
    assert set_at_terminal(user, "work", {"A": "old"})[0].status == 0
    protect(keychain)
    try:
        before = files_in(keychain.parent)
        # Reading still works; only the write is refused.
        assert read_values(user, "work", ["A"]) == ["old"]
        result, _ = set_at_terminal(user, "work", {"A": "new"}, existing=True)
        assert (result.status, result.stdout, result.stderr) == (
            69, b"", status_line("write", -61))
        assert files_in(keychain.parent) == before
    finally:
        keychain.parent.chmod(0o700)
    assert read_values(user, "work", ["A"]) == ["old"]


def test_a_keychain_that_may_not_be_read(unprivileged_user):
    user = unprivileged_user
    if user.uid == 0:
        pytest.skip("root passes every permission check")
    keychain = user.create_keychain()
    assert set_at_terminal(user, "work", {"A": "old"})[0].status == 0
    keychain.chmod(0o200)
    for command in (["set", "work", "A"], ["run", "work", "A", "--", "/bin/true"]):
        result = user.run(*command)
        assert (result.status, result.stdout, result.stderr) == (
            69, b"", status_line("open_keychain", -61))
    keychain.chmod(0o600)
    assert read_values(user, "work", ["A"]) == ["old"]


# ---------------------------------------------------------------------------
# A lock directory that cannot be made


def cache_is_a_file(user):
    (user.home / ".cache").write_text("not a directory\n")


def home_not_writable(user):
    user.home.chmod(0o500)


@pytest.mark.parametrize(
    "who, obstruct",
    [("user", cache_is_a_file), ("unprivileged_user", home_not_writable)],
    ids=["cache_is_a_file", "home_not_writable"],
)
def test_a_lock_directory_that_cannot_be_made(request, who, obstruct):
    user = request.getfixturevalue(who)
    if obstruct is home_not_writable and user.uid == 0:
        pytest.skip("root passes every permission check")
    keychain = user.create_keychain()
    assert set_at_terminal(user, "work", {"A": "old"})[0].status == 0
    # The lock directory that first set made goes; the obstruction takes its place.
    shutil.rmtree(user.home / ".cache")
    obstruct(user)
    try:
        before = files_in(keychain.parent), files_in(user.home)
        for command in (["set", "work", "A"], ["run", "work", "A", "--", "/bin/true"]):
            result = user.run(*command)
            assert (result.status, result.stdout, result.stderr) == (
                69, b"", tulvane_error("lock_directory=unavailable")), command
        assert (files_in(keychain.parent), files_in(user.home)) == before
    finally:
        user.home.chmod(0o700)


# ---------------------------------------------------------------------------
# Many commands on one namespace at once


def approval_answers():
    """What a read asks of the user, prompt by prompt, allowing it once."""
    return {harness.PASSWORD_PROMPT: harness.KEYCHAIN_PASSWORD, harness.CHOICE_PROMPT: "once"}


def test_concurrent_sets_and_runs_on_one_namespace(user, login_keychain):
    assert set_at_terminal(user, "work", {"P": "base"})[0].status == 0
    expected = {"P": "base"}
    # Each job: its terminal, the answer to each prompt it may show, the names
    # a run reads, or the name and value a set stores.
    jobs = []

    def start_run(names):
        terminal = user.terminal("run", "work", *names, "--", "/usr/bin/printenv", *names)
        jobs.append((terminal, approval_answers(), list(names), None))

    for index in range(1, 7):
        name, value = f"V{index}", f"value of V{index}"
        terminal = user.terminal("set", "work", name)
        answers = {**approval_answers(), f"Confirm {name}: ": value, f"{name}: ": value}
        jobs.append((terminal, answers, None, (name, value)))
        if index % 2:
            start_run(["P"])

    finished_runs = 0
    deadline = time.monotonic() + 120
    while jobs and time.monotonic() < deadline:
        for job in list(jobs):
            terminal, answers, names, written = job
            prompts = list(answers)
            index = terminal.child.expect_exact(prompts + [pexpect.EOF, pexpect.TIMEOUT],
                                                timeout=0.05)
            if index < len(prompts):
                terminal.child.sendline(answers[prompts[index]])
            elif index == len(prompts):
                result, _ = terminal.finish()
                jobs.remove(job)
                if written:
                    assert (result.status, result.stdout, result.stderr) == (
                        0, f"tulvane=stored key={written[0]}\n".encode(), b"")
                    expected[written[0]] = written[1]
                    # A run that starts now must find every value stored so far.
                    start_run(sorted(expected))
                else:
                    assert (result.status, result.stderr) == (0, b""), result.err
                    assert result.out == "".join(f"{expected[n]}\n" for n in names)
                    finished_runs += 1
    assert not jobs, "commands still running after two minutes"
    assert finished_runs == 3 + 6
    assert plistlib.loads(stored_data(user, "work")) == {k: v.encode() for k, v in expected.items()}


# ---------------------------------------------------------------------------
# A first set killed during its write: apart from the kills of an update,
# which take about as long, so that a parallel run gives them to two workers


@pytest.mark.parametrize("call", WRITE_CALLS)
def test_a_first_set_killed_at_each_write_call_leaves_no_store_or_all_of_it(
        user, login_keychain, call):
    # A new store is an insert where a set of an existing one updates it.
    journals = []

    def attempt(when):
        namespace = f"new{when}"
        result = set_killed_at(user, namespace, generation(when), call, when, existing=False)
        journals.append(left_beside(login_keychain))
        found = user.run("run", namespace, "A", "--", "/bin/true")
        if found.stderr == tulvane_error("store=missing remedy=set"):
            assert (result.status, found.status) == (-signal.SIGKILL, 66), when
        else:
            assert read_values(user, namespace, ["A", "B"]) == both(generation(when)), when
        return result

    kill_at_each_call(call, attempt)
    assert any(journals)
    listing = user.keychain("dump-keychain")
    assert (listing.status, listing.stderr) == (0, b""), listing.err


# ---------------------------------------------------------------------------
# A new password killed during its write: the key pair, every item sealed
# again and every MAC made again are one transaction


ITEMS = {f"account{index}": f"value {index} " * 150 for index in range(3)}


def change_killed_at(user, old, new, call, when):
    return user.run("-qq", "-o", "/dev/null", "-e", f"trace={call}", "-e",
                    f"inject={call}:signal=SIGKILL:when={when}", user.keychain_tool,
                    "set-keychain-password", "--password-stdin", program="/usr/bin/strace",
                    input=f"{old}\n{new}\n".encode())


def opens_with(user, password):
    """Whether the password unlocks the keychain; the unlock is kept."""
    result = user.keychain("unlock-keychain", "--password-stdin",
                           input=f"{password}\n".encode())
    if result.status != 0:
        assert result.stderr == companion_failure("unlock-keychain", -25293)
    return result.status == 0


@pytest.mark.parametrize("call", WRITE_CALLS)
def test_a_new_password_killed_at_each_write_call_leaves_one_password_for_everything(
        user, login_keychain, keyrings, call):
    # Items over several pages, each trusting the companion, and a timeout:
    # all of them are under the secret key, and must move with it.
    for account, value in ITEMS.items():
        added = user.keychain("add-generic-password", "-s", "svc", "-a", account,
                              input=value.encode())
        assert added.status == 0, added.err
        terminal = user.terminal("find-generic-password", "-s", "svc", "-a", account, "-w",
                                 program=user.keychain_tool)
        terminal.approve(choice="always")
        assert terminal.finish()[0].stdout == value.encode()
    assert user.keychain("set-keychain-settings", "--password-stdin", "-t", "900",
                         input=f"{harness.KEYCHAIN_PASSWORD}\n".encode()).status == 0
    current = harness.KEYCHAIN_PASSWORD
    journals = []

    def attempt(when):
        nonlocal current
        new = f"password {when}"
        user.keychain("lock-keychain")
        result = change_killed_at(user, current, new, call, when)
        journals.append(left_beside(login_keychain))
        opened = [password for password in (current, new) if opens_with(user, password)]
        assert len(opened) == 1, when
        if result.status == 0:
            assert opened == [new], when
        current = opened[0]
        # Unlocked with it, every item reads without a question: its data and
        # its trust moved together, and so did the timeout.
        for account, value in ITEMS.items():
            found = user.keychain("find-generic-password", "-s", "svc", "-a", account, "-w")
            assert (found.status, found.stdout, found.stderr) == (0, value.encode(), b""), when
        info = user.keychain("show-keychain-info").out
        assert info.endswith(" timeout=900s\n"), (when, info)
        return result

    kill_at_each_call(call, attempt)
    assert any(journals)
    assert current != harness.KEYCHAIN_PASSWORD
    with read_only_database(login_keychain) as database:
        assert database.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
