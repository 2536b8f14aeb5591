"""Runs the real binaries as a test user of their own.

Each test gets a home directory, a user database entry (through nss_wrapper)
and an environment built from nothing, so that no marker, HOME or keychain of
the machine leaks in. Commands without a prompt run detached from every
terminal; commands with a prompt run in a real pseudo-terminal (pexpect).
"""

import ctypes
import dataclasses
import errno
import glob
import hashlib
import io
import itertools
import os
import pathlib
import select
import shutil
import signal
import sqlite3
import stat
import subprocess
import tempfile
import time

import pexpect
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("TULVANE_BUILD_DIR", ROOT / "build"))
TULVANE = BUILD / "bin" / "tulvane"
KEYCHAIN_TOOL = BUILD / "bin" / "tulvane-keychain"
# The program that tells tulvane the login keychain's path, where tulvane
# looks for it: libexec/tulvane/ beside its own bin/.
LOGIN_PROGRAM_PLACE = pathlib.Path("libexec/tulvane/login-keychain")
LOGIN_PROGRAM = BUILD / LOGIN_PROGRAM_PLACE
KEYCHAIN_PASSWORD = "correct horse battery"
# The end of the keychain's question for its password before a read.
PASSWORD_PROMPT = "(empty to deny): "
# The end of the question that follows a correct password, for an
# application the item does not trust.
CHOICE_PROMPT = "[once/always] (empty for once): "
UNPRIVILEGED_UID = 65534
# A second real user, who attacks the first.
ATTACKER_UID = UNPRIVILEGED_UID - 1

# A sanitizer runtime has to come before every other preloaded library.
PRELOAD_FIRST = os.environ.get("TULVANE_TEST_PRELOAD", "")


def nss_wrapper_library():
    found = glob.glob("/usr/lib/*/libnss_wrapper.so") + glob.glob("/usr/lib/libnss_wrapper.so")
    if not found:
        raise RuntimeError("libnss_wrapper.so not found: install libnss-wrapper")
    return found[0]


def default_signals():
    """In a child about to run a command: the interrupt and quit signals
    act as they do for a person's commands. A test run started as a
    background job of a shell has both ignored, and would pass that on."""
    for number in (signal.SIGINT, signal.SIGQUIT):
        signal.signal(number, signal.SIG_DFL)


@dataclasses.dataclass
class Result:
    status: int
    stdout: bytes
    stderr: bytes

    @property
    def out(self):
        return self.stdout.decode("utf-8", "replace")

    @property
    def err(self):
        return self.stderr.decode("utf-8", "replace")


@dataclasses.dataclass
class User:
    """A user of the test: login name, ids, home and the environment to run in."""

    name: str
    uid: int
    gid: int
    base: pathlib.Path
    home: pathlib.Path
    bin: pathlib.Path
    env: dict

    @property
    def tulvane(self):
        return str(self.bin / "tulvane")

    @property
    def keychain_tool(self):
        return str(self.bin / "tulvane-keychain")

    @property
    def login_program(self):
        return str(self.base / LOGIN_PROGRAM_PLACE)

    @property
    def login_keychain(self):
        return self.home / ".local/share/keychains/login.keychain-db"

    @property
    def lock_directory(self):
        return self.home / ".cache/tulvane/locks"

    @property
    def switches_user(self):
        return self.uid != os.getuid()

    def environment(self, extra=None, unset=()):
        env = dict(self.env)
        env.update(extra or {})
        for name in unset:
            env.pop(name, None)
        return env

    def _demote(self):
        if self.switches_user:
            os.setgroups([])
            os.setgid(self.gid)
            os.setuid(self.uid)

    def _detach_and_demote(self):
        default_signals()
        os.setsid()  # no controlling terminal
        self._demote()

    def run(self, *args, program=None, extra_env=None, unset_env=(), input=None, timeout=60):
        """Runs a command without a controlling terminal; standard input is
        empty unless input is given."""
        argv = [program or self.tulvane, *map(str, args)]
        completed = subprocess.run(
            argv,
            env=self.environment(extra_env, unset_env),
            input=input if input is not None else b"",
            capture_output=True,
            preexec_fn=self._detach_and_demote,
            cwd=self.home,
            timeout=timeout,
        )
        return Result(completed.returncode, completed.stdout, completed.stderr)

    def keychain(self, *args, **kwargs):
        return self.run(*args, program=self.keychain_tool, **kwargs)

    def start(self, *args, program=None, extra_env=None):
        """Starts a command without a controlling terminal, as run does, and
        returns it running; finish it with finish_started."""
        return subprocess.Popen(
            [program or self.tulvane, *map(str, args)],
            env=self.environment(extra_env),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            preexec_fn=self._detach_and_demote,
            cwd=self.home,
        )

    def terminal(self, *args, program=None, extra_env=None, unset_env=(), timeout=30,
                 err_at_terminal=False):
        """Starts a command in a pseudo-terminal of its own, with standard
        output and standard error going to files, so that what the command
        writes to them can be told apart from what it says at the terminal.
        With err_at_terminal, standard error stays the terminal, as it is
        for a person at it."""
        index = next(_terminal_counter)
        out = self.base / f"terminal-{index}.out"
        err = self.base / f"terminal-{index}.err"
        err.touch()
        redirected = ((out, 1),) if err_at_terminal else ((out, 1), (err, 2))

        def redirect():
            default_signals()
            for path, fd in redirected:
                file = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
                os.dup2(file, fd)
                os.close(file)
            self._demote()

        child = pexpect.spawn(
            program or self.tulvane,
            [str(a) for a in args],
            env=self.environment(extra_env, unset_env),
            cwd=str(self.home),
            timeout=timeout,
            preexec_fn=redirect,
        )
        child.logfile_read = io.BytesIO()
        return Terminal(child, out, err)

    def create_keychain(self, path=None, password=KEYCHAIN_PASSWORD, kdf="interactive"):
        """Creates a keychain with tulvane-keychain; the login keychain by default."""
        target = [] if path is None else [str(path)]
        result = self.keychain(
            "create-keychain", "--password-stdin", "--kdf", kdf, *target,
            input=(password + "\n").encode(),
        )
        assert result.status == 0, result.err
        return pathlib.Path(path) if path is not None else self.login_keychain


_terminal_counter = itertools.count()


class Terminal:
    """A command at a pseudo-terminal: answer its prompts, then finish."""

    def __init__(self, child, out, err):
        self.child = child
        self.out = out
        self.err = err

    def expect(self, prompt):
        self.child.expect_exact(prompt)

    def answer(self, prompt, text):
        self.child.expect_exact(prompt)
        self.child.sendline(text)

    def approve(self, password=KEYCHAIN_PASSWORD, choice="once"):
        """Answers the keychain's request to allow a read: the password,
        then, unless the password is empty or choice is None (a wrong
        password, an application the item already trusts), allows the read
        once or always."""
        self.answer(PASSWORD_PROMPT, password)
        if password and choice is not None:
            self.answer(CHOICE_PROMPT, choice)

    def finish(self, timeout=60):
        """Waits for the end; returns the Result and all the terminal showed."""
        self.child.expect(pexpect.EOF, timeout=timeout)
        transcript = self.child.logfile_read.getvalue()
        self.child.close()
        status = self.child.exitstatus
        if status is None:
            status = -self.child.signalstatus
        return Result(status, self.out.read_bytes(), self.err.read_bytes()), transcript


def finish_started(process, timeout=60):
    stdout, stderr = process.communicate(timeout=timeout)
    return Result(process.returncode, stdout, stderr)


def make_user(base, name="tester", uid=None, gid=None):
    """Makes a user whose database entry, home and copies of the binaries live
    under base. With uid other than ours (we are root), everything the user
    must own is handed to it."""
    uid = os.getuid() if uid is None else uid
    gid = (os.getgid() if uid == os.getuid() else uid) if gid is None else gid
    base = pathlib.Path(base)
    home = base / "home" / name
    home.mkdir(parents=True)
    bin_dir = base / "bin"
    install_programs(base)
    passwd = base / "passwd"
    group = base / "group"
    passwd.write_text(f"{name}:x:{uid}:{gid}:Test User:{home}:/bin/sh\n")
    group.write_text(f"{name}:x:{gid}:\n")
    # The user's runtime directory, private as a login's: the cached key of an
    # unlocked keychain is wrapped under a key kept there.
    runtime = base / "run" / name
    runtime.mkdir(parents=True, mode=0o700)
    if uid != os.getuid():
        os.chown(home, uid, gid)
        os.chown(runtime, uid, gid)
    preload = " ".join(p for p in (PRELOAD_FIRST, nss_wrapper_library()) if p)
    env = {
        "PATH": "/usr/local/bin:/usr/bin:/bin",
        "HOME": str(home),
        "XDG_RUNTIME_DIR": str(runtime),
        "LANG": "C.UTF-8",
        "LD_PRELOAD": preload,
        "NSS_WRAPPER_PASSWD": str(passwd),
        "NSS_WRAPPER_GROUP": str(group),
    }
    for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if key in os.environ:
            env[key] = os.environ[key]
    assert not any(k.startswith("_TULVANE.") for k in env)
    return User(name, uid, gid, base, home, bin_dir, env)


def unprivileged_base():
    """A directory every user can pass through, for a user other than root."""
    base = pathlib.Path(tempfile.mkdtemp(prefix="tulvane-test-"))
    os.chmod(base, 0o755)
    return base


def install_programs(directory, names=("tulvane", "tulvane-keychain", "login-keychain")):
    """Copies the programs named into directory as they are installed:
    bin/tulvane, bin/tulvane-keychain and libexec/tulvane/login-keychain. A
    copy already there is kept."""
    places = {"tulvane": (TULVANE, pathlib.Path("bin/tulvane")),
              "tulvane-keychain": (KEYCHAIN_TOOL, pathlib.Path("bin/tulvane-keychain")),
              "login-keychain": (LOGIN_PROGRAM, LOGIN_PROGRAM_PLACE)}
    for name in names:
        program, place = places[name]
        place = directory / place
        if program.exists() and not place.exists():
            place.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(program, place)


def with_fake_login_program(user, script):
    """Puts a copy of tulvane where it finds a shell script standing in for
    its login keychain program; returns the copy's path."""
    directory = user.base / "fake"
    install_programs(directory, ["tulvane"])
    tool = directory / LOGIN_PROGRAM_PLACE
    tool.parent.mkdir(parents=True, exist_ok=True)
    tool.write_text("#!/bin/sh\n" + script)
    tool.chmod(tool.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
    return str(directory / "bin" / "tulvane")


# ---------------------------------------------------------------------------
# What tulvane says, and its set command at a terminal


def unavailable(reason):
    """Skips the test, except under CI, where nothing may go untested unseen."""
    if os.environ.get("CI"):
        pytest.fail(reason)
    pytest.skip(reason)


def tulvane_error(token):
    """The line tulvane writes to standard error for a failure's token."""
    return b"tulvane_error=" + token.encode() + b"\n"


# The text of each keychain status, as tulvane's status line and the
# companion's failures show it.
STATUS_MESSAGES = {
    -25294: "The specified keychain could not be found.",
    -25295: "The specified keychain is not a valid keychain file.",
    -25293: "The user name or passphrase you entered is not correct.",
    -25308: "User interaction is not allowed.",
    -25296: "A keychain with the same name already exists.",
    -25299: "The specified item already exists in the keychain.",
    -25300: "The specified item could not be found in the keychain.",
    -26275: "Unable to decode the provided data.",
    -128: "User canceled the operation.",
    -61: "Write permissions error.",
    -54: ("The keychain file must be yours and writable only by you (chmod 600 FILE), "
          "in directories that no one else can write (chmod go-w DIRECTORY; instead of a "
          "shared directory such as /tmp, a directory only you can write)."),
    -37: "The keychain's path is too long: at most 504 bytes, with its directories resolved.",
    -36: "I/O error.",
}


def status_line(operation, status):
    """The line tulvane writes to standard error for a keychain operation
    that failed with the status."""
    return b"tulvane_error=operation_%s status=%d message=%s\n" % (
        operation.encode(), status, STATUS_MESSAGES[status].encode())


def companion_failure(command, status):
    """The line the companion writes to standard error for a command that
    failed with the keychain status."""
    return b"tulvane-keychain: %s: %s (%d)\n" % (
        command.encode(), STATUS_MESSAGES[status].encode(), status)


def outcome(result):
    """What a command's end shows: its status and both outputs."""
    return result.status, result.stdout, result.stderr


def keychain_args(keychain):
    """The --keychain option naming a keychain; nothing for the login keychain."""
    return [] if keychain is None else ["--keychain", str(keychain)]


def start_set(user, namespace, names, keychain=None):
    """Starts set of the names at a terminal."""
    return user.terminal(*keychain_args(keychain), "set", namespace, *names)


def set_at_terminal(user, namespace, values, existing=False, password=KEYCHAIN_PASSWORD,
                    keychain=None):
    """set of the values at a terminal: approves the read of the store when
    it exists, with password, then enters each value twice. Returns the
    Result and all the terminal showed."""
    terminal = start_set(user, namespace, values, keychain)
    if existing:
        terminal.approve(password)
    for name, value in values.items():
        terminal.answer(f"{name}: ", value)
        terminal.answer(f"Confirm {name}: ", value)
    return terminal.finish()


def import_at_terminal(user, namespace, data):
    """An import whose store read is approved at the terminal, its standard
    input a file. A descriptor of the terminal stays open in it: without one,
    the terminal would seem closed to the test until the prompt opens it."""
    source = user.base / f"input-{time.monotonic_ns()}.env"
    source.write_bytes(data)
    return user.terminal("-c", 'exec "$0" import "$1" < "$2" 9<>/dev/tty', user.tulvane,
                         namespace, str(source), program="/bin/sh")


def stored_data(user, namespace, keychain=None):
    """The data of the namespace's store as written, read with the companion."""
    target = [] if keychain is None else [str(keychain)]
    terminal = user.terminal("find-generic-password", "-s", f"tulvane.{namespace}",
                             "-a", user.name, "-w", *target, program=user.keychain_tool)
    terminal.approve()
    result, _ = terminal.finish()
    assert result.status == 0, result.err
    return result.stdout


# ---------------------------------------------------------------------------
# The namespace lock, as the kernel shows it


def lock_waiters(lock):
    """The process ids blocked in a wait for the flock of the file: the
    kernel lists each on a line of its own, with '->', naming the file by
    its device and inode."""
    info = os.stat(lock)
    file_id = f"{os.major(info.st_dev):02x}:{os.minor(info.st_dev):02x}:{info.st_ino}"
    with open("/proc/locks") as lines:
        return {int(fields[5]) for fields in map(str.split, lines)
                if fields[1] == "->" and fields[6] == file_id}


def wait_until_blocked(pid, lock, timeout=30):
    """Waits until the process is blocked in a wait for the lock file."""
    deadline = time.monotonic() + timeout
    while pid not in lock_waiters(lock):
        if time.monotonic() > deadline:
            raise AssertionError(f"process {pid} is not waiting for the lock {lock}")
        time.sleep(0.02)


# ---------------------------------------------------------------------------
# Session keyrings


def join_new_session_keyring():
    """Puts this process, and so every command it starts from now on, in a
    new anonymous session keyring, where unlocked keychains are kept: no test
    sees a keychain that another one unlocked. False where the kernel
    refuses keyrings."""
    keyutils = ctypes.CDLL("libkeyutils.so.1", use_errno=True)
    if keyutils.keyctl_join_session_keyring(None) >= 0:
        return True
    code = ctypes.get_errno()
    if code in (errno.EPERM, errno.ENOSYS):
        return False
    raise OSError(code, os.strerror(code))


# ---------------------------------------------------------------------------
# A desktop session: an X display of its own, and a pinentry that asks there


class Desktop:
    """An Xvfb display, and the windows of the pinentry program shown on it,
    driven through xdotool as a user would: typing, keys, closing. pinentry
    makes a window for each question, often with the same id as the last:
    the windows are told apart by the server's notice of each one mapped,
    which a connection of the test's own watches from the start."""

    PINENTRY = "/usr/bin/pinentry-gtk-2"

    def __init__(self, server, display):
        from Xlib import X, display as xdisplay

        self.server = server
        self.display = display
        self.log = []
        self.pending = []
        self.watch = xdisplay.Display(display)
        self.watch.screen().root.change_attributes(event_mask=X.SubstructureNotifyMask)
        self.watch.sync()

    @property
    def env(self):
        return {"DISPLAY": self.display, "TULVANE_PINENTRY": self.PINENTRY}

    def xdotool(self, *args, input=None, timeout=30):
        completed = subprocess.run(["xdotool", *map(str, args)], env={"DISPLAY": self.display},
                                   input=input, capture_output=True, timeout=timeout)
        self.log.append(completed)
        return completed

    def next_event(self, deadline):
        """The next notice from the server, or None once the deadline passed."""
        while not self.watch.pending_events():
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            select.select([self.watch.fileno()], [], [], left)
        return self.watch.next_event()

    def window(self, title, timeout=30):
        """Waits for the next window mapped, which must have the title, and
        gives it the keyboard."""
        from Xlib import X

        deadline = time.monotonic() + timeout
        while True:
            event = self.pending.pop(0) if self.pending else self.next_event(deadline)
            assert event is not None, f"no window {title!r} on {self.display}"
            if event.type == X.MapNotify and not event.override:
                assert event.window.get_wm_name() == title
                window = str(event.window.id)
                assert self.xdotool("windowfocus", "--sync", window).returncode == 0
                return window

    def type(self, text):
        """Types the text where the keyboard is, read from standard input so
        that no argument vector shows it. (A line feed typed is no Return.)"""
        if not text:
            return
        assert self.xdotool("type", "--file", "-", input=text.encode()).returncode == 0

    def key(self, *keys):
        assert self.xdotool("key", *keys).returncode == 0

    def close(self, window, timeout=30):
        """Asks the window to close, as a window manager's close button does,
        again each second until it goes: a request that comes before the
        toolkit listens is lost, like a click on a window not yet drawn."""
        from Xlib import X
        from Xlib.protocol import event as xevent

        target = self.watch.create_resource_object("window", int(window))
        protocols = self.watch.intern_atom("WM_PROTOCOLS")
        delete = self.watch.intern_atom("WM_DELETE_WINDOW")
        deadline = time.monotonic() + timeout
        while True:
            assert time.monotonic() < deadline, f"window {window} did not close"
            target.send_event(xevent.ClientMessage(window=target, client_type=protocols,
                                                   data=(32, [delete, X.CurrentTime, 0, 0, 0])),
                              event_mask=0)
            self.watch.flush()
            retry = min(deadline, time.monotonic() + 1)
            while (event := self.next_event(retry)) is not None:
                if event.type == X.UnmapNotify and event.window.id == int(window):
                    return
                self.pending.append(event)

    def pid(self, window):
        return int(self.xdotool("getwindowpid", window).stdout)


def start_desktop():
    """Starts Xvfb on a free display, which it names once it accepts clients."""
    read, write = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-nolisten", "tcp",
                               "-screen", "0", "800x600x24"],
                              pass_fds=(write,), stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read) as named:
        number = named.readline().strip()
    assert number, "Xvfb did not start"
    return Desktop(server, f":{number}")


# Items, keys and trusted applications, as the tests of several files look at them.

def plant_store(user, namespace, data, account=None):
    """Puts an item with the data into the login keychain, as another tool might."""
    result = user.keychain("add-generic-password", "-a", account or user.name,
                           "-s", f"tulvane.{namespace}", input=data)
    assert result.status == 0, result.err


def keychain_row(keychain, column):
    with sqlite3.connect(f"file:{keychain}?mode=ro", uri=True) as db:
        return db.execute(f"SELECT {column} FROM keychain").fetchone()[0]


def key_description(keychain):
    """The description of the keychain's cached key: its salt and its path."""
    salt = keychain_row(keychain, "kdf_salt")
    return "tulvane:keychain:" + hashlib.sha256(salt + os.path.realpath(keychain).encode()).hexdigest()


def our_keys(prefix="tulvane:"):
    """The /proc/keys lines of our keys: {description: fields}."""
    keys = {}
    with open("/proc/keys") as lines:
        for line in lines:
            fields = line.split(None, 8)
            description = fields[8].rsplit(": ", 1)[0]
            if description.startswith(prefix):
                keys[description] = fields
    return keys


def live_key(keychain):
    """The fields of the keychain's cached key while it can be used, or None:
    never kept, removed, or expired and waiting for the collector."""
    fields = our_keys().get(key_description(keychain))
    if fields is None or fields[3] == "expd" or set(fields[1]) & set("RDi"):
        return None
    return fields


def changed_copy(source, target):
    """A copy of the binary with one byte of its compiler note changed, a
    section the loader never reads: it runs as before but is another file."""
    data = bytearray(source.read_bytes())
    data[data.index(b"GCC: (") + 4] ^= 0x01
    target.write_bytes(data)
    shutil.copymode(source, target)


def trusted(user):
    """The access lines of dump-keychain -a for the store of work."""
    dump = user.keychain("dump-keychain", "-a").out
    return dump[dump.index("access: "):]


def access(*applications):
    lines = [f'access: "Tulvane: work"\n    trusted applications ({len(applications)}):\n']
    for path in applications:
        digest = hashlib.sha256(open(path, "rb").read()).hexdigest()
        lines.append(f'        "{path}" sha256={digest}\n')
    return "".join(lines)
