"""The unlocked state of a keychain and the applications its items trust.

Every test runs in a session keyring of its own (conftest), which this process
possesses too: it sees the keys its commands keep in /proc/keys."""

import contextlib
import ctypes
import hashlib
import os
import pathlib
import shutil
import stat
import subprocess
import time

import pytest

import harness
from harness import (access, changed_copy, companion_failure, key_description, keychain_row,
                     live_key, our_keys, outcome, set_at_terminal, status_line, trusted)

PASSWORD = harness.KEYCHAIN_PASSWORD
ASK = harness.PASSWORD_PROMPT
CHOICE = harness.CHOICE_PROMPT
RUN = ["run", "work", "A", "--", "/usr/bin/printenv", "A"]
ALPHA = (0, b"alpha\n", b"")
NO_TERMINAL = status_line("read", -25308)

pytestmark = pytest.mark.usefixtures("keyrings")


# ---------------------------------------------------------------------------
# Helpers


def session_keys(prefix="tulvane:"):
    """The /proc/keys lines of our keys linked in the session keyring itself,
    not in a keyring it links: {description: fields}. Other tests' keys may
    show in /proc/keys for a moment, before they are made private."""
    linked = subprocess.run(["keyctl", "rlist", "@s"], capture_output=True, text=True,
                            check=True).stdout.split()
    ids = {format(int(key), "08x") for key in linked}
    return {description: fields for description, fields in our_keys(prefix).items()
            if fields[0] in ids}


def keyctl(*args, input=None):
    return subprocess.run(["keyctl", *map(str, args)], input=input, capture_output=True,
                          check=True).stdout


def gone(prefix, seconds=3):
    """Whether no key with the prefix is left in /proc/keys within the time:
    removed keys go as soon as the kernel's collector has run."""
    deadline = time.monotonic() + seconds
    while session_keys(prefix):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def run_at_terminal(user, answers, program=None):
    """run at a terminal, answering (prompt, text) in order."""
    terminal = user.terminal(*RUN, program=program)
    for prompt, text in answers:
        terminal.answer(prompt, text)
    return terminal.finish()


def allow_always(user, program=None):
    result, _ = run_at_terminal(user, [(ASK, PASSWORD), (CHOICE, "always")], program)
    assert outcome(result) == ALPHA


def companion(user, *args, password=None):
    stdin = None if password is None else (password + "\n").encode()
    return user.keychain(*args, input=stdin)


def unlock(user, *keychain):
    assert outcome(companion(user, "unlock-keychain", "--password-stdin", *keychain,
                             password=PASSWORD)) == (0, b"", b"")


@pytest.fixture
def store(user, login_keychain):
    """The namespace work holding A=alpha, trusting no application."""
    result, _ = set_at_terminal(user, "work", {"A": "alpha"})
    assert result.status == 0, result.err
    return login_keychain


# ---------------------------------------------------------------------------
# Asking


@pytest.mark.parametrize("is_trusted, unlocked, answers", [
    (True, True, []),
    (True, False, [(ASK, PASSWORD)]),
    (False, True, [(ASK, PASSWORD), (CHOICE, "once")]),
    (False, False, [(ASK, PASSWORD), (CHOICE, "once")]),
], ids=["trusted-unlocked", "trusted-locked", "untrusted-unlocked", "untrusted-locked"])
def test_what_a_read_asks(user, store, is_trusted, unlocked, answers):
    if is_trusted:
        allow_always(user)
    if unlocked:
        unlock(user)
    else:
        assert companion(user, "lock-keychain").status == 0
    result, transcript = run_at_terminal(user, answers)
    assert outcome(result) == ALPHA
    question = (f'tulvane wants to read "Tulvane: work" from the keychain {store}.\r\n'
                'The command /usr/bin/printenv A will get A.\r\n'
                f'Password for keychain "login.keychain-db" {ASK}').encode()
    choice = (f'Allow this read once, or always allow {user.tulvane} to read '
              f'"Tulvane: work", for any command? {CHOICE}').encode()
    assert transcript.count(question) == (1 if answers else 0)
    assert transcript.count(choice) == (0 if is_trusted else 1)
    if not answers:
        assert transcript == b""
    # Every read that was allowed leaves the keychain unlocked; once is once.
    assert live_key(store) is not None
    assert trusted(user) == (access(user.tulvane) if is_trusted else access())


def test_always_allow_is_kept_with_the_item(user, store):
    allow_always(user)
    assert trusted(user) == access(user.tulvane)
    assert "access:" not in user.keychain("dump-keychain").out
    # Another process, without any terminal, as from a job in the session.
    assert outcome(user.run(*RUN)) == ALPHA
    # set reads the store without a question, rewrites it, and keeps its access.
    result, transcript = set_at_terminal(user, "work", {"B": "beta"})
    assert outcome(result) == (0, b"tulvane=stored key=B\n", b"")
    assert ASK.encode() not in transcript
    assert trusted(user) == access(user.tulvane)
    assert outcome(user.run("run", "work", "A", "B", "--", "/usr/bin/printenv", "B")) == (
        0, b"beta\n", b"")
    # The companion is another application: it is still asked.
    read = user.keychain("find-generic-password", "-s", "tulvane.work", "-w")
    assert (read.status, read.stdout) == (1, b"")
    assert b"(-25308)" in read.stderr


def copy_elsewhere(user):
    other = user.base / "other"
    # With the login program beside it, which tells it the login keychain.
    harness.install_programs(other)
    return str(other / "bin/tulvane"), [user.tulvane, str(other / "bin/tulvane")]


def replace_at_the_path(user):
    binary = pathlib.Path(user.tulvane)
    changed_copy(binary, binary.with_name("tulvane.new"))
    os.replace(binary.with_name("tulvane.new"), binary)
    return user.tulvane, [user.tulvane]


def change_in_place_keeping_times(user):
    # The first trusted read has cached the digest of the file as it was; a
    # change of the same size with its times set back must still show.
    binary = pathlib.Path(user.tulvane)
    assert outcome(user.run(*RUN)) == ALPHA
    assert our_keys("tulvane:exe:"), "the digest was not cached"
    before = binary.stat()
    with open(binary, "r+b") as file:
        at = file.read().index(b"GCC: (") + 4
        file.seek(at)
        file.write(bytes([b" "[0] ^ 0x01]))
    os.utime(binary, ns=(before.st_atime_ns, before.st_mtime_ns))
    after = binary.stat()
    assert (after.st_ino, after.st_size, after.st_mtime_ns) == (
        before.st_ino, before.st_size, before.st_mtime_ns)
    return user.tulvane, [user.tulvane]


@pytest.mark.parametrize("change", [copy_elsewhere, replace_at_the_path,
                                    change_in_place_keeping_times],
                         ids=lambda change: change.__name__)
def test_another_executable_is_asked_again(user, store, change):
    # Files changed within two seconds are never cached, so that a change
    # in the same tick of a coarse clock cannot hide.
    time.sleep(max(0.0, os.stat(user.tulvane).st_ctime + 2.5 - time.time()))
    allow_always(user)
    program, applications = change(user)
    result, transcript = run_at_terminal(user, [(ASK, PASSWORD), (CHOICE, "always")], program)
    assert outcome(result) == ALPHA
    assert b"always allow " + program.encode() in transcript
    # Always again: the path now trusts the file that is there.
    assert trusted(user) == access(*sorted(applications))
    for path in applications:
        assert outcome(user.run(*RUN, program=path)) == ALPHA


# ---------------------------------------------------------------------------
# Refusing


def empty_password(terminal):
    terminal.answer(ASK, "")


def end_of_input(terminal):
    terminal.expect(ASK)
    terminal.child.sendeof()


def end_of_input_at_the_choice(terminal):
    terminal.answer(ASK, PASSWORD)
    terminal.expect(CHOICE)
    terminal.child.sendeof()


def three_answers_that_are_no_choice(terminal):
    terminal.answer(ASK, PASSWORD)
    for answer in ("yes", "allow", "never"):
        terminal.answer(CHOICE, answer)


def three_wrong_passwords(terminal):
    for answer in ("a", "b", "c"):
        terminal.answer(ASK, answer)


CANCELED = status_line("read", -128)
WRONG = status_line("read", -25293)


@pytest.mark.parametrize("unlocked", [True, False], ids=["unlocked", "locked"])
@pytest.mark.parametrize("answer, status, err", [
    (empty_password, 77, CANCELED),
    (end_of_input, 77, CANCELED),
    (end_of_input_at_the_choice, 77, CANCELED),
    (three_answers_that_are_no_choice, 77, CANCELED),
    (three_wrong_passwords, 69, WRONG),
], ids=lambda case: getattr(case, "__name__", None))
def test_refusals(user, store, unlocked, answer, status, err):
    if unlocked:
        unlock(user)
    terminal = user.terminal(*RUN)
    answer(terminal)
    result, _ = terminal.finish()
    assert outcome(result) == (status, b"", err)
    # A refused read changes nothing: no trust, no unlock.
    assert trusted(user) == access()
    assert (live_key(store) is not None) == unlocked


@pytest.mark.parametrize("is_trusted", [False, True], ids=["untrusted-unlocked",
                                                           "trusted-locked"])
def test_without_a_terminal(user, store, is_trusted):
    if is_trusted:
        allow_always(user)
        assert companion(user, "lock-keychain").status == 0
    else:
        unlock(user)
    assert outcome(user.run(*RUN)) == (69, b"", NO_TERMINAL)


# ---------------------------------------------------------------------------
# The unlocked state


SODIUM = ctypes.CDLL("libsodium.so.23")


def holds_secret_key(payload, public_key):
    """Whether any 32 bytes of the payload are the secret key of public_key."""
    derived = ctypes.create_string_buffer(32)
    for start in range(len(payload) - 31):
        assert SODIUM.crypto_scalarmult_base(derived, payload[start:start + 32]) == 0
        if derived.raw == public_key:
            return True
    return False


# The nonce, the secret and public keys, the end, the key's serial, the tag.
WRAPPED_LENGTH = 24 + 32 + 32 + 8 + 4 + 16


def unwrap(payload, key, description):
    """The cached key opened with the runtime key, the description as the
    associated data: the nonce, then the sealed key pair."""
    opened = ctypes.create_string_buffer(len(payload) - 24 - 16)
    length = ctypes.c_ulonglong()
    sealed, ad = payload[24:], description.encode()
    assert SODIUM.crypto_aead_xchacha20poly1305_ietf_decrypt(
        opened, ctypes.byref(length), None, sealed, ctypes.c_ulonglong(len(sealed)), ad,
        ctypes.c_ulonglong(len(ad)), payload[:24], key) == 0
    return opened.raw[:length.value]


def runtime_key_file(user):
    return pathlib.Path(user.env["XDG_RUNTIME_DIR"]) / "tulvane-cache-key"


def test_the_cached_key_is_the_secret_key_for_its_possessors_only(user, login_keychain):
    unlock(user)
    fields = live_key(login_keychain)
    assert fields is not None
    key_id, perm, key_type = fields[0], fields[4], fields[7]
    # Possessor: view, read, write, search, set attributes; nobody else anything.
    assert (key_type, perm) == ("user", "2f000000")
    payload = subprocess.run(["keyctl", "pipe", str(int(key_id, 16))], capture_output=True,
                             check=True).stdout
    public_key = keychain_row(login_keychain, "public_key")
    # Wrapped under the runtime key: the keyring alone holds nothing usable.
    assert len(payload) == WRAPPED_LENGTH
    assert not holds_secret_key(payload, public_key)
    key_file = runtime_key_file(user)
    assert (stat.S_IMODE(key_file.stat().st_mode), key_file.stat().st_size) == (0o600, 32)
    opened = unwrap(payload, key_file.read_bytes(), key_description(login_keychain))
    assert opened[32:64] == public_key and holds_secret_key(opened[:32], public_key)
    # Then the time the unlock ends, which the kernel does not tell, and the
    # key it was kept in.
    ends = int.from_bytes(opened[64:72], "big")
    assert time.time() + 295 < ends <= time.time() + 300
    assert int.from_bytes(opened[72:], "big") == int(key_id, 16)
    assert PASSWORD.encode() not in payload + opened
    # Another session of the same user cannot read it, nor see it.
    other = subprocess.run(["keyctl", "session", "-", "keyctl", "pipe", str(int(key_id, 16))],
                           capture_output=True)
    assert (other.returncode, other.stdout) == (1, b"")


def test_a_kill_inside_an_unlock_leaves_no_key_without_expiry(user, store):
    allow_always(user)
    assert outcome(companion(user, "lock-keychain")) == (0, b"", b"")
    description = key_description(store)
    # A kill at each call that keeps the key in turn, until one unlock ends.
    for call in range(1, 20):
        killed = user.run("-qq", "-o", "/dev/null", "-e", "trace=keyctl", "-e",
                          f"inject=keyctl:signal=SIGKILL:when={call}", user.keychain_tool,
                          "unlock-keychain", "--password-stdin", program="/usr/bin/strace",
                          input=(PASSWORD + "\n").encode())
        left = session_keys().get(description)
        # The kernel's own word for a key that never expires is "perm".
        assert left is None or left[3] != "perm", (call, left)
        # What is left is either a whole unlock or nothing a trusted run uses.
        whole = left is not None and left[4] == "2f000000"
        assert outcome(user.run(*RUN)) == (ALPHA if whole else (69, b"", NO_TERMINAL)), call
        if killed.status == 0:
            assert whole
            break
        assert outcome(companion(user, "lock-keychain")) == (0, b"", b"")
    else:
        pytest.fail("every unlock was killed")


# Each planted key differs from a kept one in one thing only. Its mask has no
# bits for the user, so that the other tests' keyrings see nothing of it.
def plant_key(keyring, description, payload, mask="0x2f000000"):
    key = keyctl("padd", "user", description, keyring, input=payload).decode().strip()
    keyctl("setperm", key, mask)
    return key


def plant_in_user_keyring(description, payload):
    # As pam_keyinit does at a login: the session keyring links the user's.
    keyctl("link", "@u", "@s")
    return plant_key("@u", description, payload)


def plant_in_session_with_other_mask(description, payload):
    return plant_key("@s", description, payload, mask="0x3f000000")


def plant_in_session_owned_by_another_user(description, payload):
    if os.getuid() != 0:
        pytest.skip("only root hands a key to another user")
    key = plant_key("@s", description, payload)
    keyctl("chown", key, harness.UNPRIVILEGED_UID)
    return key


@pytest.mark.parametrize("planting", [plant_in_user_keyring, plant_in_session_with_other_mask,
                                      plant_in_session_owned_by_another_user],
                         ids=lambda planting: planting.__name__)
def test_a_planted_key_is_not_believed(user, store, planting):
    allow_always(user)
    # The very payload of a real unlock, as one harvested once would be.
    description = key_description(store)
    payload = keyctl("pipe", int(live_key(store)[0], 16))
    assert outcome(companion(user, "lock-keychain")) == (0, b"", b"")
    assert gone(description)
    planted = planting(description, payload)
    try:
        assert outcome(user.run(*RUN)) == (69, b"", NO_TERMINAL)
        # lock-keychain -a takes it away wherever the search finds it.
        assert outcome(companion(user, "lock-keychain", "-a")) == (0, b"", b"")
        assert subprocess.run(["keyctl", "describe", planted],
                              capture_output=True).returncode != 0
    finally:
        # The user keyring outlives the test.
        subprocess.run(["keyctl", "invalidate", planted], capture_output=True)


def as_third_uid(*argv, input=None):
    """A command of another uid that shares the session keyring, as after su
    without -l: it possesses every key there, but has no runtime key."""
    other = harness.ATTACKER_UID
    return subprocess.run(list(map(str, argv)), input=input, capture_output=True, user=other,
                          group=other, extra_groups=[])


def trusted_unlocked(user, seconds):
    """The user's login keychain with A stored, tulvane trusted to read it,
    and unlocked for the given seconds from now; the keychain's path."""
    keychain = user.create_keychain()
    assert set_at_terminal(user, "work", {"A": "alpha"})[0].status == 0
    allow_always(user)
    assert outcome(companion(user, "set-keychain-settings", "-t", str(seconds))) == (0, b"", b"")
    return keychain


def test_another_user_sharing_the_session_keyring_reads_only_a_wrapped_key(
        unprivileged_user):
    # As after su without -l from an unlocked login: the other user keeps
    # the session keyring, and possession lets any uid read its keys.
    if os.getuid() != 0:
        pytest.skip("needs a second user")
    user = unprivileged_user
    keychain = user.create_keychain()
    unlock(user)
    key_id = str(int(live_key(keychain)[0], 16))
    read = as_third_uid("keyctl", "pipe", key_id)
    assert (read.returncode, len(read.stdout)) == (0, WRAPPED_LENGTH)
    assert not holds_secret_key(read.stdout, keychain_row(keychain, "public_key"))
    assert as_third_uid("cat", runtime_key_file(user)).returncode != 0


def third_uid_rewrites(key, payload):
    """The third uid writes the payload into the key and takes away its
    kernel timeout."""
    assert as_third_uid("keyctl", "pupdate", key, input=payload).returncode == 0
    assert as_third_uid("keyctl", "timeout", key, 0).returncode == 0


def test_a_saved_unlock_does_not_open_a_later_key(unprivileged_user):
    # The payload of a one-hour unlock, saved by a uid that shares the
    # keyring, written into the key of a later five-second unlock.
    if os.getuid() != 0:
        pytest.skip("needs a third user")
    user = unprivileged_user
    keychain = trusted_unlocked(user, 3600)
    saved = as_third_uid("keyctl", "pipe", int(live_key(keychain)[0], 16)).stdout
    assert len(saved) == WRAPPED_LENGTH
    assert outcome(companion(user, "lock-keychain")) == (0, b"", b"")
    assert outcome(companion(user, "set-keychain-settings", "--password-stdin", "-t", "5",
                             password=PASSWORD)) == (0, b"", b"")
    unlock(user)
    assert info(user) in ("unlocked remaining=5s timeout=5s", "unlocked remaining=4s timeout=5s")
    third_uid_rewrites(int(live_key(keychain)[0], 16), saved)
    # Locked to whichever looks first, which removes the key, as one past its end.
    assert info(user) == "locked"
    assert live_key(keychain) is None
    assert outcome(user.run(*RUN)) == (69, b"", NO_TERMINAL)


def digest_cache_description(path):
    """The description of the key that caches the digest of the file at path."""
    st = os.stat(path)
    times = [divmod(ns, 10**9) for ns in (st.st_mtime_ns, st.st_ctime_ns)]
    return (f"tulvane:exe:{st.st_dev:x}:{st.st_ino:x}:{st.st_size:x}:"
            + ":".join(f"{seconds}.{nanoseconds:09d}" for seconds, nanoseconds in times))


def settle(path):
    """Waits until the file's last change is old enough for its digest to be
    cached: a change within two seconds might not show in a coarse clock."""
    time.sleep(max(0.0, os.stat(path).st_ctime + 2.5 - time.time()))


def cached_entry(path):
    description = digest_cache_description(path)
    key = our_keys("tulvane:exe:").get(description)
    assert key is not None, f"no digest cached for {path}"
    return key[0], keyctl("pipe", int(key[0], 16))


@pytest.mark.parametrize("forged", ["the_old_entry", "the_old_digest_with_the_new_mac"])
def test_a_digest_cached_by_another_uid_is_not_believed(unprivileged_user, forged):
    # The trusted path gets a changed file; a uid that shares the keyring
    # writes the old file's digest into the changed file's cache entry.
    if os.getuid() != 0:
        pytest.skip("needs a third user")
    user = unprivileged_user
    user.create_keychain()
    assert set_at_terminal(user, "work", {"A": "alpha"})[0].status == 0
    settle(user.tulvane)
    allow_always(user)
    assert outcome(user.run(*RUN)) == ALPHA
    _, old = cached_entry(user.tulvane)
    replace_at_the_path(user)
    settle(user.tulvane)
    assert outcome(user.run(*RUN)) == (69, b"", NO_TERMINAL)
    key, new = cached_entry(user.tulvane)
    assert new[:32] == hashlib.sha256(pathlib.Path(user.tulvane).read_bytes()).digest()
    assert old[:32] != new[:32]
    third_uid_rewrites(int(key, 16), old if forged == "the_old_entry" else old[:32] + new[32:])
    # A miss: the file is hashed again, asked about, and its true digest cached.
    assert outcome(user.run(*RUN)) == (69, b"", NO_TERMINAL)
    assert cached_entry(user.tulvane)[1] == new


def test_other_keys_in_the_session_keyring_cost_a_read_no_call(user, store):
    # One search finds the key, whatever else the keyring holds: the calls a
    # trusted read makes do not grow with other keys, of any description.
    settle(user.tulvane)
    allow_always(user)
    assert outcome(user.run(*RUN)) == ALPHA  # the digest is cached

    def keyring_calls():
        trace = user.base / "keyctl.trace"
        traced = user.run("-qq", "-f", "-o", trace, "-e", "trace=keyctl,add_key",
                          user.tulvane, *RUN, program="/usr/bin/strace")
        assert outcome(traced) == ALPHA
        return len(trace.read_text().splitlines())

    alone = keyring_calls()
    for number in range(300 if os.getuid() == 0 else 100):
        keyctl("add", "user", f"tulvane:other:{number}", "x", "@s")
    assert keyring_calls() == alone


def test_a_trusted_read_reads_the_runtime_key_once(user, store):
    # The cached digest's MAC and the unlocked state both need the key: the
    # file is looked at, and read, once.
    settle(user.tulvane)
    allow_always(user)
    assert outcome(user.run(*RUN)) == ALPHA  # the digest is cached
    trace = user.base / "open.trace"
    traced = user.run("-qq", "-f", "-o", trace, "-e", "trace=open,openat",
                      user.tulvane, *RUN, program="/usr/bin/strace")
    assert outcome(traced) == ALPHA
    opens = [line for line in trace.read_text().splitlines() if "tulvane-cache-key" in line]
    assert len(opens) == 1, opens


def sealed_end(user, keychain):
    """The end sealed in the keychain's unlocked state, and its key's id."""
    key = live_key(keychain)[0]
    opened = unwrap(keyctl("pipe", int(key, 16)), runtime_key_file(user).read_bytes(),
                    key_description(keychain))
    return int.from_bytes(opened[64:72], "big"), key


def at(second):
    """Waits until the clock is just past the start of that second."""
    time.sleep(max(0.0, second + 0.02 - time.time()))


def test_an_unlock_lasts_its_timeout_counted_from_the_unlock(user, store):
    # Reads at two, one and no seconds before the end: using the unlock
    # extends nothing, and the last second is the end's own.
    allow_always(user)
    assert outcome(companion(user, "lock-keychain")) == (0, b"", b"")
    assert outcome(companion(user, "set-keychain-settings", "--password-stdin", "-t", "4",
                             password=PASSWORD)) == (0, b"", b"")
    at(int(time.time()) + 1)
    before = time.time()
    unlock(user)
    after = time.time()
    ends, key = sealed_end(user, store)
    assert int(before) + 4 <= ends <= int(after) + 4
    # Without the kernel's timeout, only the sealed end locks it.
    keyctl("timeout", int(key, 16), 0)
    at(ends - 2)
    assert outcome(user.run(*RUN)) == ALPHA
    looked, left, looked_after = time.time(), info(user), time.time()
    assert left in {f"unlocked remaining={ends - int(t)}s timeout=4s" for t in (looked, looked_after)}
    assert sealed_end(user, store) == (ends, key)
    at(ends - 1)
    assert outcome(user.run(*RUN)) == ALPHA
    at(ends)
    assert outcome(user.run(*RUN)) == (69, b"", NO_TERMINAL)
    assert live_key(store) is None


@pytest.mark.parametrize("first_look", ["read", "info"])
def test_an_unlock_ends_at_its_own_time_whatever_its_kernel_timeout(unprivileged_user,
                                                                   first_look):
    # Another uid in the session keyring may change the kernel's timeout of
    # the key, 0 for never: the end sealed in the key is the one obeyed.
    if os.getuid() != 0:
        pytest.skip("needs a second user")
    user = unprivileged_user
    keychain = trusted_unlocked(user, 4)
    ends = time.time() + 4
    key_id = str(int(live_key(keychain)[0], 16))
    never = as_third_uid("keyctl", "timeout", key_id, 0)
    assert never.returncode == 0 and live_key(keychain)[3] == "perm"
    assert outcome(user.run(*RUN)) == ALPHA
    time.sleep(max(0, ends - time.time()) + 1)
    assert live_key(keychain) is not None
    # Locked to whichever looks first, which removes the key.
    if first_look == "read":
        assert outcome(user.run(*RUN)) == (69, b"", NO_TERMINAL)
    else:
        assert info(user) == "locked"
    assert live_key(keychain) is None
    assert (info(user), outcome(user.run(*RUN))) == ("locked", (69, b"", NO_TERMINAL))


def unset_the_variable(user):
    # Without the variable, the directory a login would have made serves.
    if pathlib.Path(f"/run/user/{user.uid}").exists():
        pytest.skip(f"/run/user/{user.uid} exists here")
    return user.environment(unset=["XDG_RUNTIME_DIR"])


def loosen_the_directory(user):
    os.chmod(user.env["XDG_RUNTIME_DIR"], 0o755)
    return user.env


def give_the_directory_away(user):
    if os.getuid() != 0:
        pytest.skip("only root hands a directory to another user")
    os.chown(user.env["XDG_RUNTIME_DIR"], harness.UNPRIVILEGED_UID, harness.UNPRIVILEGED_UID)
    return user.env


def link_to_the_directory(user):
    link = user.base / "run-link"
    link.symlink_to(user.env["XDG_RUNTIME_DIR"])
    return user.environment({"XDG_RUNTIME_DIR": str(link)})


def loosen_the_key_file(user):
    runtime_key_file(user).chmod(0o644)
    return user.env


def link_to_a_key_file(user):
    key_file = runtime_key_file(user)
    os.replace(key_file, key_file.with_name("elsewhere"))
    key_file.symlink_to("elsewhere")
    return user.env


@pytest.mark.parametrize("spoil", [unset_the_variable, loosen_the_directory,
                                   give_the_directory_away, link_to_the_directory,
                                   loosen_the_key_file, link_to_a_key_file],
                         ids=lambda spoil: spoil.__name__)
def test_without_a_private_runtime_directory_nothing_is_kept(user, store, spoil):
    allow_always(user)
    assert live_key(store) is not None
    env = spoil(user)
    stdin = (PASSWORD + "\n").encode()
    unlocked = subprocess.run([user.keychain_tool, "unlock-keychain", "--password-stdin"],
                              env=env, input=stdin, capture_output=True, cwd=user.home)
    assert (unlocked.returncode, unlocked.stdout, unlocked.stderr) == (
        1, b"", f"tulvane-keychain: unlock-keychain: no private runtime directory "
                f"(XDG_RUNTIME_DIR, or else /run/user/{user.uid}) to keep the key in: "
                f"the keychain stays locked\n".encode())
    # What the unlock before had kept is gone too: every read asks.
    assert gone(key_description(store))
    ran = subprocess.run([user.tulvane, *RUN], env=env, capture_output=True, cwd=user.home,
                         stdin=subprocess.DEVNULL, start_new_session=True)
    assert (ran.returncode, ran.stdout, ran.stderr) == (69, b"", NO_TERMINAL)


def test_without_the_variable_the_login_runtime_directory_keeps_the_key(unprivileged_user):
    # As in a cron job of a user who lingers: no XDG_RUNTIME_DIR, but the
    # directory logind made is there, the user's and private.
    if os.getuid() != 0:
        pytest.skip("only root makes another user's /run/user directory")
    user = unprivileged_user
    runtime = pathlib.Path(f"/run/user/{user.uid}")
    if runtime.exists():
        pytest.skip(f"{runtime} exists here")
    keychain = user.create_keychain()
    made_parent = not runtime.parent.exists()
    runtime.parent.mkdir(mode=0o755, exist_ok=True)
    runtime.mkdir(mode=0o700)
    try:
        os.chown(runtime, user.uid, user.gid)
        env = user.environment(unset=["XDG_RUNTIME_DIR"])
        unlocked = subprocess.run(
            [user.keychain_tool, "unlock-keychain", "--password-stdin"], env=env,
            input=(PASSWORD + "\n").encode(), capture_output=True, cwd=user.home,
            user=user.uid, group=user.gid, extra_groups=[])
        assert (unlocked.returncode, unlocked.stdout, unlocked.stderr) == (0, b"", b"")
        assert live_key(keychain) is not None
        key_file = runtime / "tulvane-cache-key"
        assert (key_file.stat().st_uid, stat.S_IMODE(key_file.stat().st_mode)) == (
            user.uid, 0o600)
    finally:
        shutil.rmtree(runtime, ignore_errors=True)
        if made_parent:
            # Unless another user's directory has come meanwhile.
            with contextlib.suppress(OSError):
                runtime.parent.rmdir()


def test_lock_keychain(user, store):
    other = user.create_keychain(user.home / "other.keychain-db")
    copy = user.home / "copy.keychain-db"
    shutil.copy2(store, copy)
    allow_always(user)
    unlock(user, other)
    # A copy has the same salt, but it is another file: it stays locked.
    assert live_key(store) is not None and live_key(other) is not None
    assert live_key(copy) is None

    assert outcome(companion(user, "lock-keychain", other)) == (0, b"", b"")
    assert gone(key_description(other))
    assert live_key(store) is not None
    assert outcome(companion(user, "lock-keychain", "-a")) == (0, b"", b"")
    assert gone("tulvane:")
    # Locked, the trusted application is asked for the password only.
    result, transcript = run_at_terminal(user, [(ASK, PASSWORD)])
    assert outcome(result) == ALPHA
    assert CHOICE.encode() not in transcript


def test_a_timeout_of_one_second_expires(user, store):
    allow_always(user)
    assert live_key(store)[3] in ("4m", "5m")  # the default, 300 seconds
    # A new timeout applies at once, counted from now.
    assert outcome(companion(user, "set-keychain-settings", "-t", "1")) == (0, b"", b"")
    time.sleep(1.5)
    assert live_key(store) is None
    assert outcome(user.run(*RUN)) == (69, b"", NO_TERMINAL)
    result, _ = run_at_terminal(user, [(ASK, PASSWORD)])
    assert outcome(result) == ALPHA
    # The kernel keeps an expired key until its collector runs, and a new
    # key of that description updates it without any expiry: every update
    # sets the timeout again.
    # Locked, the setting is written with the password.
    assert outcome(companion(user, "set-keychain-settings", "--password-stdin", "-t", "60",
                             password=PASSWORD)) == (0, b"", b"")
    unlock(user)
    assert live_key(store)[3] in ("59s", "1m")


def test_a_timeout_of_zero_keeps_nothing(user, store):
    allow_always(user)
    assert live_key(store) is not None
    assert outcome(companion(user, "set-keychain-settings", "-t", "0")) == (0, b"", b"")
    assert gone(key_description(store))
    unlocked = companion(user, "unlock-keychain", "--password-stdin", password=PASSWORD)
    assert outcome(unlocked) == (
        0, b"", b"tulvane-keychain: unlock-keychain: the timeout is 0: the keychain stays locked\n")
    for _ in range(2):
        result, _ = run_at_terminal(user, [(ASK, PASSWORD)])
        assert outcome(result) == ALPHA
        assert live_key(store) is None


def info(user, *keychain):
    result = companion(user, "show-keychain-info", *keychain)
    assert (result.status, result.stderr) == (0, b""), result.err
    prefix = f'Keychain "{keychain[0] if keychain else user.login_keychain}" '
    assert result.out.startswith(prefix) and result.out.endswith("\n")
    return result.out[len(prefix):-1]


def test_show_keychain_info(user, login_keychain):
    other = user.create_keychain(user.home / "other.keychain-db")
    assert info(user) == "locked"
    unlock(user)
    left = info(user)
    assert left in ("unlocked remaining=300s timeout=300s", "unlocked remaining=299s timeout=300s")
    assert info(user, other) == "locked"
    # A new timeout counts from now, and the time left with it.
    assert outcome(companion(user, "set-keychain-settings", "-t", "4000")) == (0, b"", b"")
    assert info(user) in ("unlocked remaining=4000s timeout=4000s",
                          "unlocked remaining=3999s timeout=4000s")
    assert outcome(companion(user, "lock-keychain")) == (0, b"", b"")
    assert info(user) == "locked"
    assert outcome(companion(user, "show-keychain-info", "-x")) == (
        2, b"", b"usage: tulvane-keychain show-keychain-info [KEYCHAIN]\n")


UNLOCK_PROMPT = "password to unlock {}: "
RETRY = "The password is not correct.\r\n"  # as the terminal shows it


@pytest.mark.parametrize("answers, status", [
    (["wrong", "wrong", PASSWORD], 0),
    (["wrong", "wrong", "wrong"], 1),
    (["wrong", ""], 1),
])
def test_unlock_at_a_terminal_has_three_tries(user, login_keychain, answers, status):
    terminal = user.terminal("unlock-keychain", program=user.keychain_tool)
    prompt = UNLOCK_PROMPT.format(login_keychain)
    for attempt, answer in enumerate(answers):
        terminal.answer(prompt if attempt == 0 else RETRY + prompt, answer)
    result, _ = terminal.finish()
    error = b"" if status == 0 else companion_failure("unlock-keychain",
                                                      -25293 if answers[-1] else -128)
    assert outcome(result) == (status, b"", error)
    assert (live_key(login_keychain) is not None) == (status == 0)


def test_remove_trusted_application(user, store):
    allow_always(user)
    tulvane = user.bin / "tulvane"
    assert trusted(user) == access(tulvane)
    link = user.home / "tulvane-link"
    link.symlink_to(tulvane)
    # Named through a link: the file it leads to is removed.
    removed = companion(user, "remove-trusted-application", "-s", "tulvane.work", "-T", link)
    assert outcome(removed) == (0, b"", b"")
    assert trusted(user) == access()
    # Unlocked, the same program is now asked again whether to allow.
    result, transcript = run_at_terminal(user, [(ASK, PASSWORD), (CHOICE, "once")])
    assert outcome(result) == ALPHA
    again = companion(user, "remove-trusted-application", "-a", user.name, "-T", tulvane)
    assert outcome(again) == (
        1, b"", f"tulvane-keychain: remove-trusted-application: the item does not trust "
                f"{tulvane}\n".encode())


@pytest.mark.parametrize("args, status, err", [
    (["remove-trusted-application", "-T", "/x"], 2,
     b"usage: tulvane-keychain remove-trusted-application"
     b" -a ACCOUNT | -s SERVICE [-a ACCOUNT] -T PATH [KEYCHAIN]\n"),
    (["remove-trusted-application", "-s", "tulvane.work"], 2,
     b"usage: tulvane-keychain remove-trusted-application"
     b" -a ACCOUNT | -s SERVICE [-a ACCOUNT] -T PATH [KEYCHAIN]\n"),
    (["unlock-keychain", "--password-stdin"], 1,
     companion_failure("unlock-keychain", -25293)),
    (["unlock-keychain", "--password-stdin", "none.keychain-db"], 1,
     companion_failure("unlock-keychain", -25294)),
    (["unlock-keychain"], 1,
     companion_failure("unlock-keychain", -25308)),
    (["unlock-keychain", "--password-stdin", "-t", "4294967296"], 1,
     b"tulvane-keychain: unlock-keychain: -t needs seconds, from 0 to 4294967295\n"),
    (["unlock-keychain", "-x"], 2,
     b"usage: tulvane-keychain unlock-keychain [--password-stdin] [-t SECONDS] [KEYCHAIN]\n"),
    (["lock-keychain", "-a", "k"], 2, b"usage: tulvane-keychain lock-keychain [-a | KEYCHAIN]\n"),
    (["set-keychain-settings"], 2,
     b"usage: tulvane-keychain set-keychain-settings [--password-stdin] -t SECONDS [KEYCHAIN]\n"),
    (["set-keychain-settings", "-t", "-1"], 1,
     b"tulvane-keychain: set-keychain-settings: -t needs seconds, from 0 to 4294967295\n"),
    (["set-keychain-settings", "-t", "4294967296"], 1,
     b"tulvane-keychain: set-keychain-settings: -t needs seconds, from 0 to 4294967295\n"),
])
def test_companion_refusals(user, login_keychain, args, status, err):
    result = companion(user, *args, password="wrong")
    assert outcome(result) == (status, b"", err)
    assert not session_keys()


# ---------------------------------------------------------------------------
# Processes without a session keyring of their own

# Runs the rest of the command line as cron runs a job: a process of the user
# with no session keyring of its own, which the kernel gives the user's
# session keyring. The user's session keyring is shared by every test of the
# user, so each test here has a keychain of its own and removes its keys.
IN_USER_SESSION = r"""
import ctypes, os, sys
keyutils = ctypes.CDLL("libkeyutils.so.1", use_errno=True)
keyutils.keyctl_join_session_keyring(b"_uid_ses.%d" % os.getuid())
if keyutils.keyctl_get_keyring_ID(-3, 0) != keyutils.keyctl_get_keyring_ID(-5, 0):
    sys.exit("not in the user's session keyring")
os.execv(sys.argv[1], sys.argv[1:])
"""
PYTHON = "/usr/bin/python3"


def job(user, *args, program=None, input=None):
    return user.run("-c", IN_USER_SESSION, program or user.tulvane, *args, program=PYTHON,
                    input=input)


# Invalidates the keys of the descriptions given, as a job of the user.
FORGET = r"""
import ctypes, sys
keyutils = ctypes.CDLL("libkeyutils.so.1")
for description in sys.argv[1:]:
    key = keyutils.keyctl_search(-5, b"user", description.encode(), 0)
    if key >= 0:
        keyutils.keyctl_invalidate(key)
"""


@pytest.fixture
def job_user(unprivileged_user):
    """A real user whose jobs run without a session keyring of their own,
    with the store of work; its keys in the user's session keyring go at the
    end."""
    user = unprivileged_user
    keychain = user.create_keychain()
    assert set_at_terminal(user, "work", {"A": "alpha"})[0].status == 0
    yield user
    descriptions = [key_description(keychain)] + [
        digest_cache_description(program) for program in (user.tulvane, user.keychain_tool)]
    job(user, "-c", FORGET, *descriptions, program=PYTHON)


def test_an_unlock_in_a_job_is_kept_for_the_users_later_jobs(job_user):
    user = job_user
    allow_always(user)
    assert outcome(companion(user, "lock-keychain")) == (0, b"", b"")
    assert outcome(job(user, "unlock-keychain", "--password-stdin", program=user.keychain_tool,
                       input=(PASSWORD + "\n").encode())) == (0, b"", b"")
    # A second job, without a terminal, reads without a question; a process
    # with a session keyring of its own sees the keychain locked.
    assert outcome(job(user, *RUN)) == ALPHA
    assert live_key(user.login_keychain) is None
    assert outcome(user.run(*RUN)) == (69, b"", NO_TERMINAL)
    report = job(user, "doctor", program=user.keychain_tool).out.splitlines()
    assert (f"warn session keyring: none of this session's own: an unlock lives in your user "
            f"session keyring (_uid_ses.{user.uid}); it is shared by every process of yours "
            "without a session keyring of its own, cron jobs among them, and by none started "
            "in a login") in report
    assert any(line.startswith("ok   unlocked: yes, ") for line in report)
    assert outcome(job(user, "lock-keychain", program=user.keychain_tool)) == (0, b"", b"")
    assert outcome(job(user, *RUN)) == (69, b"", NO_TERMINAL)


# The end of a script that puts itself under the seccomp filter in
# `program` (a list of packed sock_filter instructions) and starts the rest
# of its command line there.
UNDER_THE_FILTER = r"""
filters = ctypes.create_string_buffer(b"".join(program))
class Program(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]
fprog = Program(len(program), ctypes.addressof(filters))
libc = ctypes.CDLL(None, use_errno=True)
assert libc.prctl(38, ctypes.c_ulong(1), ctypes.c_ulong(0), ctypes.c_ulong(0), ctypes.c_ulong(0)) == 0
assert libc.prctl(22, ctypes.c_ulong(2), ctypes.byref(fprog), ctypes.c_ulong(0), ctypes.c_ulong(0)) == 0
"""


# Runs the rest of the command line with every keyring search finding
# nothing, as if the kernel had kept the key where no lookup reaches.
SEARCH_FINDS_NOTHING = r"""
import ctypes, os, platform, struct, sys
keyctl = {"x86_64": 250, "aarch64": 219}[platform.machine()]
program = [struct.pack("HBBI", 0x20, 0, 0, 0),  # the call's number
           struct.pack("HBBI", 0x15, 0, 3, keyctl),
           struct.pack("HBBI", 0x20, 0, 0, 16),  # its first argument: the operation
           struct.pack("HBBI", 0x15, 0, 1, 10),  # KEYCTL_SEARCH
           struct.pack("HBBI", 0x06, 0, 0, 0x00050000 | 126),  # ENOKEY
           struct.pack("HBBI", 0x06, 0, 0, 0x7FFF0000)]  # allow
""" + UNDER_THE_FILTER + r"""os.execv(sys.argv[1], sys.argv[1:])
"""


def test_an_unlock_that_later_processes_would_not_find_fails(user, login_keychain):
    unlocked = user.run("-c", SEARCH_FINDS_NOTHING, user.keychain_tool, "unlock-keychain",
                        "--password-stdin", program=PYTHON, input=(PASSWORD + "\n").encode())
    assert outcome(unlocked) == (1, b"", (
        b"tulvane-keychain: unlock-keychain: the key kept is not found where later processes "
        b"look for it (Required key not available): the keychain stays locked\n"))
    # Nothing is left behind that a lookup could find later.
    assert live_key(login_keychain) is None


# ---------------------------------------------------------------------------
# Without keyrings

# Runs the rest of the command line with the key management calls failing
# with the given error, as in containers whose seccomp profile refuses them.
NO_KEYRINGS = r"""
import ctypes, os, platform, struct, sys
code = int(sys.argv[1])
calls = {"x86_64": (248, 249, 250), "aarch64": (217, 218, 219)}[platform.machine()]
program = [struct.pack("HBBI", 0x20, 0, 0, 0)]  # load the call's number
for i, number in enumerate(calls):
    program.append(struct.pack("HBBI", 0x15, len(calls) - i, 0, number))
program.append(struct.pack("HBBI", 0x06, 0, 0, 0x7FFF0000))  # allow
program.append(struct.pack("HBBI", 0x06, 0, 0, 0x00050000 | code))  # fail with code
""" + UNDER_THE_FILTER + r"""os.execv(sys.argv[2], sys.argv[2:])
"""


@pytest.mark.parametrize("code", [1, 38], ids=["EPERM", "ENOSYS"])
def test_where_the_kernel_refuses_keyrings(user, store, code):
    def without(program):
        return ["-c", NO_KEYRINGS, str(code), program]

    unlocked = user.run(*without(user.keychain_tool), "unlock-keychain", "--password-stdin",
                        program=PYTHON, input=(PASSWORD + "\n").encode())
    assert outcome(unlocked) == (1, b"", (
        f"tulvane-keychain: unlock-keychain: the kernel keeps no keys here "
        f"({os.strerror(code)}): the keychain stays locked\n").encode())
    # Everything else works as on a keychain that locks after every use, and
    # tulvane says nothing of it.
    terminal = user.terminal(*without(user.tulvane), *RUN, program=PYTHON)
    terminal.approve(choice="always")
    result, _ = terminal.finish()
    assert outcome(result) == ALPHA
    assert trusted(user) == access(user.tulvane)
    for _ in range(2):
        terminal = user.terminal(*without(user.tulvane), *RUN, program=PYTHON)
        terminal.approve(choice=None)
        result, _ = terminal.finish()
        assert outcome(result) == ALPHA
    assert not session_keys()
