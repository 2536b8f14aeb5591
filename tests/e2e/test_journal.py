"""The rollback journal that the database opens by name beside the keychain
file, planted by another user: a hot one made of the pages of the
attacker's own keychain, which the victim's next read would roll into the
victim's file, an empty one others can write, which the victim's next
write would fill with its old pages, and a write-ahead log. Three real users: root sets the
scene, the attacker plants, the victim runs."""

import functools
import os
import pathlib
import shutil
import sqlite3
import struct

import pexpect
import pytest

import harness
from harness import set_at_terminal, start_set

UNSAFE_LINE = harness.status_line("open_keychain", -54)


def hot_journal(database):
    """A rollback journal whose pages, rolled back, make a file exactly the
    given database: the header, then each page with its number and checksum."""
    page_size = int.from_bytes(database[16:18], "big") or 65536
    pages = len(database) // page_size
    nonce = 0x5EED
    header = bytes.fromhex("d9d505f920a163d7") + struct.pack(">IIIII", pages, nonce, pages, 512,
                                                             page_size)
    journal = bytearray(header.ljust(512, b"\0"))
    for number in range(1, pages + 1):
        page = database[(number - 1) * page_size:number * page_size]
        checksum = (nonce + sum(page[i] for i in range(page_size - 200, 0, -200))) & 0xFFFFFFFF
        journal += struct.pack(">I", number) + page + struct.pack(">I", checksum)
    return bytes(journal)


def planted_hot(attacker, keychain, mode):
    journal = f"{keychain}-journal"
    theirs = attacker.create_keychain(attacker.home / "theirs.keychain-db")
    made = attacker.home / "made-journal"
    made.write_bytes(hot_journal(theirs.read_bytes()))
    os.chown(made, attacker.uid, attacker.gid)
    # 0666: writable by the victim too, so that SQLite would roll it back.
    planted = attacker.run("-c", 'cp "$0" "$1" && chmod "$2" "$1"', made, journal, f"{mode:o}",
                           program="/bin/sh")
    assert planted.status == 0, planted.err
    return journal


def planted_empty(attacker, keychain, mode):
    journal = f"{keychain}-journal"
    planted = attacker.run("-c", 'touch "$0" && chmod "$1" "$0"', journal, f"{mode:o}",
                           program="/bin/sh")
    assert planted.status == 0, planted.err
    return journal


def planted_log(attacker, keychain, mode):
    # SQLite opens a log beside a file whenever there is one, whatever the
    # file's header says, and would write the victim's pages to it.
    log = f"{keychain}-wal"
    planted = attacker.run("-c", 'printf %064d 0 >"$0" && chmod "$1" "$0"', log, f"{mode:o}",
                           program="/bin/sh")
    assert planted.status == 0, planted.err
    return log


def victims_keychain(victim, directory):
    directory.mkdir(mode=0o700)
    os.chown(directory, victim.uid, victim.gid)
    keychain = victim.create_keychain(directory / "k.keychain-db")
    assert set_at_terminal(victim, "work", {"A": "kept"}, keychain=keychain)[0].status == 0
    return keychain


def in_a_sticky_directory(victim, attacker, plant):
    shared = victim.base / "shared"
    shared.mkdir()
    shared.chmod(0o1777)
    keychain = victims_keychain(victim, victim.base / "private")
    keychain = keychain.rename(shared / keychain.name)
    return keychain, plant(attacker, keychain)


def in_a_directory_the_attackers_group_writes(victim, attacker, plant):
    keychain = victims_keychain(victim, victim.base / "keychains")
    os.chown(keychain.parent, victim.uid, attacker.gid)
    keychain.parent.chmod(0o770)
    return keychain, plant(attacker, keychain)


def left_behind_in_a_directory_made_private(victim, attacker, plant):
    # Planted while the directory was open to all; the victim has closed it
    # since, but the journal is still there.
    keychain = victims_keychain(victim, victim.base / "keychains")
    keychain.parent.chmod(0o1777)
    planted = plant(attacker, keychain)
    keychain.parent.chmod(0o700)
    return keychain, planted


PLANTS = {"hot": planted_hot, "empty": planted_empty, "log": planted_log}


def refused(victim, keychain, planted):
    """A write, after the read at open, is refused and changes nothing: the
    hot journal would be rolled back at the read, the empty one filled at
    the write."""
    planted = pathlib.Path(planted)
    before = keychain.read_bytes(), planted.read_bytes()
    terminal = start_set(victim, "other", ["B"], keychain)
    if terminal.child.expect_exact(["B: ", pexpect.EOF]) == 0:
        terminal.child.sendline("new")
        terminal.answer("Confirm B: ", "new")
    result, _ = terminal.finish()
    assert (result.status, result.stderr) == (69, UNSAFE_LINE)
    assert (keychain.read_bytes(), planted.read_bytes()) == before


@pytest.mark.parametrize("place", [
    in_a_sticky_directory, in_a_directory_the_attackers_group_writes,
    left_behind_in_a_directory_made_private,
], ids=lambda f: f.__name__)
@pytest.mark.parametrize("plant", PLANTS.values(), ids=list(PLANTS))
def test_a_journal_another_user_planted_is_refused(people, place, plant):
    victim, attacker = people
    refused(victim, *place(victim, attacker, functools.partial(plant, mode=0o666)))


@pytest.mark.parametrize("plant", PLANTS.values(), ids=list(PLANTS))
def test_a_journal_of_another_owner_that_only_its_owner_can_write_is_refused(people, plant):
    # 0644 in the victim's own private directory: neither the directory nor
    # the mode is at fault, only the owner.
    victim, attacker = people
    refused(victim, *left_behind_in_a_directory_made_private(
        victim, attacker, functools.partial(plant, mode=0o644)))


def users_own_log(user, keychain):
    """A write-ahead log of the user's own, 0600, that adds a table to the
    keychain: made on a copy switched to WAL mode, whose log is copied while
    the copy's connection still holds it."""
    copy = keychain.with_name("copy.keychain-db")
    shutil.copy(keychain, copy)
    database = sqlite3.connect(copy)
    try:
        assert database.execute("PRAGMA journal_mode = WAL").fetchone() == ("wal",)
        database.execute("PRAGMA wal_autocheckpoint = 0")
        database.execute("CREATE TABLE planted (x)")
        database.commit()
        log = pathlib.Path(f"{keychain}-wal")
        shutil.copy(f"{copy}-wal", log)
    finally:
        # The copy's own log goes unplayed: only the planted one matters.
        os.unlink(f"{copy}-wal")
        database.close()
    copy.unlink()
    for leftover in (f"{copy}-wal", f"{copy}-shm"):
        if os.path.exists(leftover):
            os.unlink(leftover)
    os.chmod(log, 0o600)
    return log


def test_a_log_of_the_users_own_is_refused_before_it_is_read(user, login_keychain):
    assert set_at_terminal(user, "work", {"A": "kept"})[0].status == 0
    log = users_own_log(user, login_keychain)
    before = login_keychain.read_bytes(), log.read_bytes()
    result = user.keychain("dump-keychain")
    assert (result.status, result.stdout, result.stderr) == (
        1, b"", harness.companion_failure("dump-keychain", -25295))
    # Neither read nor played into the file at the close.
    assert (login_keychain.read_bytes(), log.read_bytes()) == before
    assert sorted(os.listdir(login_keychain.parent)) == [login_keychain.name, log.name]
    doctor = user.keychain("doctor").out
    assert (f"fail keychain file: a write-ahead log beside it, which a keychain never has; "
            f"remove it, if nothing of yours uses it: rm {log}\n") in doctor
    log.unlink()
    assert user.keychain("dump-keychain").status == 0
