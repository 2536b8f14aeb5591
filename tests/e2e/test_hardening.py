"""Secrets out of reach of core files and of the user's other processes: while
either program waits at a prompt it can be neither dumped, nor traced, nor
read through /proc; the command that run starts is left as its user made it."""

import os
import pathlib
import signal
import time

import pytest

import harness

ASK = harness.PASSWORD_PROMPT
CHOICE = harness.CHOICE_PROMPT
SECRET = "value that must stay in memory 4711"
# The user's own shell, where core files are wanted.
CORE_FRIENDLY = ["-c", 'ulimit -c unlimited && exec "$0" "$@"']


def cores(directory):
    return sorted(p.name for p in directory.iterdir()
                  if p.name == "core" or p.name.startswith("core."))


def holding_a_secret(directory, names):
    secrets = (SECRET.encode(), harness.KEYCHAIN_PASSWORD.encode())
    return [name for name in names
            if any(secret in (directory / name).read_bytes() for secret in secrets)]


@pytest.fixture
def core_directory(user):
    """The user's home, where a process that dumps core leaves its core file
    on this machine. Without one, the tests cannot tell a core that was
    kept back from one that could not be written: skipped, failed under CI."""
    if harness.PRELOAD_FIRST:
        pytest.skip("a sanitizer runtime turns core files off in every process it is in")
    pattern = pathlib.Path("/proc/sys/kernel/core_pattern").read_text().strip()
    reason = None
    if pattern.startswith("|"):
        reason = f"core files go to a program (core_pattern {pattern!r})"
    else:
        control = user.run(*CORE_FRIENDLY, "/bin/sh", "-c", "kill -QUIT $$", program="/bin/sh")
        if control.status != -signal.SIGQUIT or not cores(user.home):
            reason = f"a shell killed by SIGQUIT left no core file (core_pattern {pattern!r})"
    if reason:
        harness.unavailable(reason)
    for name in cores(user.home):
        (user.home / name).unlink()
    return user.home


def find_password(user):
    return [user.keychain_tool, "find-generic-password", "-s", "tulvane.work", "-a", user.name,
            "-w"]


# Where a program waits: its command line, and the prompts answered before it.
WAITS = {
    "set_value": (lambda u: [u.tulvane, "set", "work", "B"], [(ASK, None), (CHOICE, "once")],
                  "B: "),
    "read_password": (lambda u: [u.tulvane, "run", "work", "A", "--", "/bin/true"], [], ASK),
    "read_question": (lambda u: [u.tulvane, "run", "work", "A", "--", "/bin/true"],
                      [(ASK, None)], CHOICE),
    "companion_question": (find_password, [(ASK, None)], CHOICE),
}


def wait_at(user, wait, shell=()):
    """Starts the program of a wait and answers up to its prompt."""
    argv, answers, prompt = WAITS[wait]
    command = argv(user)
    if shell:
        terminal = user.terminal(*shell, *command, program="/bin/sh")
    else:
        terminal = user.terminal(*command[1:], program=command[0])
    for asked, answer in answers:
        terminal.answer(asked, answer if answer is not None else harness.KEYCHAIN_PASSWORD)
    terminal.expect(prompt)
    return terminal


@pytest.mark.parametrize("wait", WAITS)
def test_no_core_file_at_a_prompt(user, login_keychain, core_directory, wait):
    assert harness.set_at_terminal(user, "work", {"A": SECRET})[0].status == 0
    terminal = wait_at(user, wait, shell=CORE_FRIENDLY)
    terminal.child.kill(signal.SIGQUIT)
    result, _ = terminal.finish()
    assert result.status == -signal.SIGQUIT
    left = cores(core_directory)
    assert left == [], f"core files {left}; holding a secret: {holding_a_secret(core_directory, left)}"


ATTACKER = r"""
import ctypes, errno, os, sys

pid = int(sys.argv[1])

def read_memory():
    try:
        with open(f"/proc/{pid}/maps") as maps:
            start = int(maps.readline().split("-")[0], 16)
        with open(f"/proc/{pid}/mem", "rb", buffering=0) as memory:
            memory.seek(start)
            memory.read(16)
        return "read"
    except OSError as e:
        return errno.errorcode[e.errno]

def attach():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.ptrace(16, pid, None, None) != 0:  # PTRACE_ATTACH
        return errno.errorcode[ctypes.get_errno()]
    os.waitpid(pid, 0)
    libc.ptrace(17, pid, None, None)  # PTRACE_DETACH
    return "attached"

print(read_memory(), attach())
"""


@pytest.mark.parametrize("wait", ["set_value", "read_question", "companion_question"])
def test_memory_and_tracing_refused_to_the_same_user(unprivileged_user, wait):
    user = unprivileged_user
    if user.uid == 0:
        pytest.skip("root passes every permission check")
    user.create_keychain()
    assert harness.set_at_terminal(user, "work", {"A": SECRET})[0].status == 0
    terminal = wait_at(user, wait)
    try:
        # Another process of the same user, outside the program's session.
        attack = user.run("-c", ATTACKER, terminal.child.pid, program="/usr/bin/python3")
        assert (attack.status, attack.err) == (0, "")
        assert attack.out == "EACCES EPERM\n"
    finally:
        terminal.child.terminate(force=True)


# ---------------------------------------------------------------------------
# The command that run starts


# Prints the soft and hard core limits, then starts the rest.
LIMITS = 'echo "$(ulimit -S -c) $(ulimit -H -c)"'
COMMAND = ["/bin/sh", "-c", LIMITS + "; /usr/bin/python3 -c '"
           "import ctypes; print(ctypes.CDLL(None).prctl(3, 0, 0, 0, 0))'"  # PR_GET_DUMPABLE
           "; kill -QUIT $$"]


@pytest.mark.parametrize("road", ["keychain", "no_ui"])
def test_the_command_keeps_its_core_limit_and_can_dump_core(user, login_keychain,
                                                            core_directory, road):
    assert harness.set_at_terminal(user, "work", {"A": SECRET})[0].status == 0
    # A soft limit of the user's choosing, below the hard one.
    shell = ["-c", f'ulimit -S -c 4096 && {LIMITS} && exec "$0" "$@"']
    if road == "keychain":
        terminal = user.terminal(*shell, user.tulvane, "run", "work", "A", "--", *COMMAND,
                                 program="/bin/sh")
        terminal.approve()
        result, _ = terminal.finish()
    else:
        result = user.run(*shell, user.tulvane, "run", "--no-ui", "work", "A", "--", *COMMAND,
                          program="/bin/sh", extra_env={"A": SECRET})
    started, command, dumpable = result.out.splitlines()
    assert (result.status, result.err, command, dumpable) == (-signal.SIGQUIT, "", started, "1")
    assert started.startswith("4096 ")
    assert len(cores(core_directory)) == 1


# ---------------------------------------------------------------------------
# A process that cannot be protected reads nothing


TULVANE_REFUSED = (69, b"", b"tulvane_error=process_protection=failed\n")
COMPANION_REFUSED = (1, b"", b"tulvane-keychain: start: Operation not permitted\n")


# A refused prctl, and one that a tracer makes answer success without its
# running (the first prctl: the one that makes the process undumpable).
@pytest.mark.parametrize("injection, program, args, expected", [
    ("error=EPERM", "bin/tulvane", ["--version"], TULVANE_REFUSED),
    ("error=EPERM", "bin/tulvane-keychain", ["dump-keychain"], COMPANION_REFUSED),
    ("error=EPERM", harness.LOGIN_PROGRAM_PLACE, [], COMPANION_REFUSED),
    ("retval=0:when=1", "bin/tulvane", ["--version"], TULVANE_REFUSED),
    ("retval=0:when=1", "bin/tulvane-keychain", ["dump-keychain"], COMPANION_REFUSED),
    ("retval=0:when=1", harness.LOGIN_PROGRAM_PLACE, [], COMPANION_REFUSED),
])
def test_an_unprotected_start_ends_at_once(user, injection, program, args, expected):
    result = user.run("-o", "/dev/null", "-e", "trace=prctl", "-e", f"inject=prctl:{injection}",
                      user.base / program, *args, program="/usr/bin/strace")
    assert (result.status, result.stdout, result.stderr) == expected


def test_a_traced_start_that_is_protected_runs(user):
    # Tracing alone is no refusal: users debug their own runs with strace.
    result = user.run("-o", "/dev/null", "-f", user.tulvane, "--version",
                      program="/usr/bin/strace")
    assert (result.status, result.stdout, result.stderr) == (0, b"tulvane 0.1.1\n", b"")


# ---------------------------------------------------------------------------
# What set replaces does not stay behind in its memory


def memory_of(pid):
    """Every readable mapping of the process; as root, undumpable or not. The
    reservations of a sanitizer's shadow (beyond a GiB) are left out."""
    chunks = []
    with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/mem", "rb", buffering=0) as mem:
        for line in maps:
            addresses, permissions = line.split()[:2]
            start, end = (int(a, 16) for a in addresses.split("-"))
            if not permissions.startswith("r") or end - start > 1 << 30:
                continue
            try:
                mem.seek(start)
                chunks.append(mem.read(end - start))
            except OSError:  # a mapping the kernel will not hand out
                pass
    return b"".join(chunks)


def test_replaced_values_are_wiped(user, login_keychain):
    if os.getuid() != 0:
        pytest.skip("reading another process's memory through /proc needs root")
    # A short value lives inside its string object, a long one on the heap.
    old = {"S": "old short 1", "L": "old long value " * 4 + "end"}
    assert harness.set_at_terminal(user, "work", old)[0].status == 0
    terminal = user.terminal("set", "work", "S", "L", "N")
    terminal.approve()
    for name in ("S", "L"):
        terminal.answer(f"{name}: ", f"new {name}")
        terminal.answer(f"Confirm {name}: ", f"new {name}")
    terminal.expect("N: ")
    try:
        memory = memory_of(terminal.child.pid)
        assert b"new S" in memory
        # A buffer reused in place keeps what the new value did not cover.
        assert [name for name, value in old.items() if value[6:].encode() in memory] == []
    finally:
        terminal.child.terminate(force=True)


def copies(memory, value):
    """How often the value is in the memory, found by its second half: the
    first bytes of a block freed without a wipe hold the allocator's links."""
    return memory.count(value[len(value) // 2:])


def test_short_imported_values_are_held_once(user, login_keychain):
    if os.getuid() != 0:
        pytest.skip("reading another process's memory through /proc needs root")
    # A value of 15 bytes or less lives inside its string object, and is
    # copied wherever the object moves.
    values = [f"short{i:03d}value".encode() for i in range(200)]
    assert all(len(value) <= 15 for value in values)
    harness.set_at_terminal(user, "work", {"A": "a"})
    terminal = harness.import_at_terminal(
        user, "work", b"".join(b"V%d=%s\n" % (i, value) for i, value in enumerate(values)))
    # Waiting for the read of the store: the input is read and checked.
    terminal.expect(ASK)
    try:
        memory = memory_of(terminal.child.pid)
        assert [value for value in values if memory.count(value) != 1] == []
    finally:
        terminal.child.terminate(force=True)


def pid_at_exec(parent, command, timeout=30):
    """The child of parent that is held at the entry of its exec of
    command, once it is."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for task in pathlib.Path(f"/proc/{parent}/task").iterdir():
            for child in (task / "children").read_text().split():
                try:
                    syscall = pathlib.Path(f"/proc/{child}/syscall").read_text().split()
                except OSError:
                    continue
                # execve on x86_64 and on arm64.
                if syscall and syscall[0] in ("59", "221"):
                    return int(child)
        time.sleep(0.02)
    raise AssertionError(f"no child of {parent} reached its exec of {command}")


def test_the_exported_copy_is_wiped_before_exec(user, login_keychain):
    if os.getuid() != 0:
        pytest.skip("reading another process's memory through /proc needs root")
    # Long enough to live apart from the environment's own copy, short
    # enough for the allocator's heap rather than a mapping of its own,
    # which would go with the free.
    value = os.urandom(48_000).hex()
    assert harness.set_at_terminal(user, "work", {"A": value})[0].status == 0
    command = "/bin/true"
    # strace holds the exec at its entry, where the memory is still run's.
    terminal = user.terminal("-f", "-o", "/dev/null", "-P", command, "-e", "trace=execve",
                             "-e", "inject=execve:delay_enter=60000000", user.tulvane, "run",
                             "work", "A", "--", command, program="/usr/bin/strace")
    try:
        terminal.approve()
        pid = pid_at_exec(terminal.child.pid, command)
        # The environment the command is given holds it once; no other copy.
        assert copies(memory_of(pid), value.encode()) == 1
    finally:
        terminal.child.terminate(force=True)
