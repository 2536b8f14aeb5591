"""Where tulvane finds its login program: ../libexec/tulvane/ of its own
directory, run only when no one but root or the user could have put it
there. Two real users: root sets the scene, the attacker plants, the victim
runs."""

import os
import pathlib
import shutil
import stat
import subprocess

import pytest

import harness

USAGE = (pathlib.Path(__file__).parent / "golden/usage.txt").read_bytes()


def planted_program(victim):
    """What the attacker puts where the victim's tulvane looks: it leaves a
    mark in the victim's home when it runs, and answers a keychain of the
    attacker's choosing."""
    return f'#!/bin/sh\ntouch "{victim.home}/PWNED"\necho /tmp/attackers.keychain-db\n'


def plant(attacker, program, text):
    """The attacker writes the program at the path, directories and all, as
    a file of its own; over one that is there, by a rename."""
    planted = attacker.run(
        "-c", 'mkdir -p "${0%/*}" && printf %s "$1" > "$0.new" && chmod 755 "$0.new" && '
        'mv -f "$0.new" "$0"', program, text, program="/bin/sh")
    assert planted.status == 0, planted.err


def shared_sticky_directory(victim):
    shared = victim.base / "shared"
    shared.mkdir()
    shared.chmod(0o1777)
    return shared


def copy_alone_in_a_private_directory_of_a_shared_one(victim, attacker):
    # tulvane alone in a directory of the victim's, 0700, under a /tmp of
    # its own: its .. is the shared directory, where anyone may make libexec.
    tools = shared_sticky_directory(victim) / "victim-tools"
    tools.mkdir(mode=0o700)
    shutil.copy2(harness.TULVANE, tools / "tulvane")
    for path in (tools, tools / "tulvane"):
        os.chown(path, victim.uid, victim.gid)
    program = tools.parent / harness.LOGIN_PROGRAM_PLACE
    plant(attacker, program, planted_program(victim))
    return tools / "tulvane", program, tools.parent / "libexec"


def installed_under_a_prefix_a_group_writes(victim, attacker):
    # The installation is root's, but the attacker's group may write the
    # folder of the login program, and replaces it.
    prefix = victim.base / "prefix"
    harness.install_programs(prefix)
    folder = prefix / harness.LOGIN_PROGRAM_PLACE.parent
    os.chown(folder, 0, attacker.gid)
    folder.chmod(0o775)
    program = prefix / harness.LOGIN_PROGRAM_PLACE
    plant(attacker, program, planted_program(victim))
    return prefix / "bin/tulvane", program, folder


def login_program_its_group_writes(victim, attacker):
    # Every directory is root's alone; the program itself is open to the
    # attacker's group, who writes other code into it.
    prefix = victim.base / "prefix"
    harness.install_programs(prefix)
    program = prefix / harness.LOGIN_PROGRAM_PLACE
    os.chown(program, 0, attacker.gid)
    program.chmod(0o775)
    written = attacker.run("-c", 'printf %s "$1" > "$0"', program, planted_program(victim),
                           program="/bin/sh")
    assert written.status == 0, written.err
    return prefix / "bin/tulvane", program, program


def refusal(program, offending):
    return (b"tulvane_error=keychain=login_unavailable message=%s is not run: someone other "
            b"than root or you can change %s\n" % (bytes(program), bytes(offending)))


@pytest.mark.parametrize("place", [
    copy_alone_in_a_private_directory_of_a_shared_one, installed_under_a_prefix_a_group_writes,
    login_program_its_group_writes,
], ids=lambda f: f.__name__)
@pytest.mark.parametrize("args", [["list"], ["run", "--no-ui", "work", "A", "--", "true"]],
                         ids=["list", "no_ui_run"])
def test_a_login_program_someone_else_could_plant_is_not_run(people, place, args):
    victim, attacker = people
    tulvane, program, offending = place(victim, attacker)
    result = victim.run(*args, program=str(tulvane), extra_env={"A": "x"})
    assert harness.outcome(result) == (69, b"", refusal(program, offending))
    assert not (victim.home / "PWNED").exists()


def test_a_copy_in_a_private_directory_of_a_shared_one_keeps_working(people):
    """The shared directory is only on the way: what the victim installs in
    a directory of its own there, and `cmake --install` into it, still run
    the login program beside them."""
    victim, attacker = people
    own = shared_sticky_directory(victim) / "victim-own"
    own.mkdir(mode=0o700)
    os.chown(own, victim.uid, victim.gid)
    copied = own / "copied"
    harness.install_programs(copied)
    for path in [copied, *copied.rglob("*")]:
        os.chown(path, victim.uid, victim.gid, follow_symlinks=False)
    installed = own / "installed"
    done = subprocess.run(["cmake", "--install", harness.BUILD, "--prefix", installed],
                          capture_output=True)
    assert done.returncode == 0, done.stdout + done.stderr
    for prefix in (copied, installed):
        result = victim.run(program=str(prefix / "bin/tulvane"))
        assert harness.outcome(result) == (64, USAGE, b""), prefix
