"""pam_tulvane.so in a real PAM stack: libpam with service files of the test's
own (pam_wrapper), the system's pam_unix, pam_keyinit and pam_env, and
build/pam_driver as the login program. pam_unix checks the password against
a shadow file of the test's own: each login runs in a private mount
namespace where /etc is a copy holding the test's user, so that nothing of
the machine's /etc is read for the user or written by a password change.

The module's log lines are what pam_wrapper gives for pam_syslog on
standard error ("SYSLOG(priority): text").
"""

import atexit
import contextlib
import fcntl
import glob
import os
import pathlib
import re
import shutil
import subprocess
import tempfile

import pytest

import harness
from harness import KEYCHAIN_PASSWORD, outcome, set_at_terminal


def reachable_module():
    """The build's module, with the companion where it looks for it
    (../../bin), copied into a directory of root's that every user can pass
    through: the build tree may sit where the user cannot reach, as a clone
    in a private directory does, and the module runs the companion as the
    user."""
    base = harness.unprivileged_base()
    atexit.register(shutil.rmtree, base, ignore_errors=True)
    (base / "lib/security").mkdir(parents=True)
    shutil.copy2(harness.BUILD / "lib/security/pam_tulvane.so", base / "lib/security")
    harness.install_programs(base, ["tulvane-keychain"])
    return base / "lib/security/pam_tulvane.so"


MODULE = reachable_module()
COMPANION = MODULE.parents[2] / "bin/tulvane-keychain"
DRIVER = harness.BUILD / "pam_driver"
LOGIN_PASSWORD = KEYCHAIN_PASSWORD
OTHER_PASSWORD = "another keychain password"
NEW_PASSWORD = "a new login password"
UNLOCKED = "login keychain of tester unlocked"
NOT_UNLOCKED = "login keychain of tester not unlocked: "
RUN = ["run", "work", "A", "--", "/usr/bin/printenv", "A"]

pytestmark = pytest.mark.usefixtures("keyrings")


def system_module(name):
    found = glob.glob(f"/lib/*/security/{name}") + glob.glob(f"/usr/lib/*/security/{name}")
    if not found:
        pytest.fail(f"{name} not found: libpam-modules is not installed")
    return found[0]


def pam_wrapper_library():
    found = glob.glob("/usr/lib/*/libpam_wrapper.so")
    if not found:
        pytest.fail("libpam_wrapper.so not found: install libpam-wrapper (scripts/test does)")
    return found[0]


def sanitizer_preload():
    """The sanitizer's run-time first, and under it libcrypt, whose functions
    the run-time wraps: loaded later with pam_unix, the wrappers would call
    nothing."""
    if not harness.PRELOAD_FIRST:
        return []
    return [harness.PRELOAD_FIRST, "libcrypt.so.1"]


def sanitizer_environment():
    # The sanitizer's run-time cannot follow libpam loaded with RTLD_DEEPBIND.
    return {"PAM_WRAPPER_DISABLE_DEEPBIND": "1"} if harness.PRELOAD_FIRST else {}


# The companion of a sanitizer's build ends with the leak check, which cannot
# run under a tracer; and the module passes it none of our ASAN_OPTIONS.
untraceable_under_a_sanitizer = pytest.mark.skipif(
    bool(harness.PRELOAD_FIRST), reason="a sanitizer's leak check cannot run under strace")


def password_hash(password):
    return subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=password, text=True,
                          capture_output=True, check=True).stdout.strip()


@contextlib.contextmanager
def pam_wrapper_turn():
    """pam_wrapper copies the services into /tmp/pam.X, X one of 62
    characters, and removes copies it takes for stale ones: two tests
    starting it at once take each other's. One login at a time, across the
    workers; the rest of the tests go on beside it."""
    lock = os.open(pathlib.Path(tempfile.gettempdir()) / "tulvane-tests-pam_wrapper.lock",
                   os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    try:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield
    finally:
        os.close(lock)


class Login:
    """The user's login through the stack: its own /etc, services and runtime
    directory, as pam_systemd would name it."""

    def __init__(self, user, password=LOGIN_PASSWORD):
        self.user = user
        self.etc = user.base / "etc"
        subprocess.run(["cp", "-a", "/etc", str(self.etc)], check=True)
        # The test's user in place of any entry of its name or id (nobody's).
        for name, line, id_field in (
                ("passwd", f"{user.name}:x:{user.uid}:{user.gid}::{user.home}:/bin/sh\n", 2),
                ("group", f"{user.name}:x:{user.gid}:\n", 2),
                ("shadow", f"{user.name}:{password_hash(password)}:20000:0:99999:7:::\n", 0)):
            database = self.etc / name
            mine = line.split(":")
            kept = [entry for entry in database.read_text().splitlines(keepends=True)
                    if entry.split(":")[0] != mine[0]
                    and entry.split(":")[id_field] != mine[id_field]]
            database.write_text("".join(kept) + line)
        self.services = user.base / "pam.d"
        self.services.mkdir()
        self.environment_file = user.base / "pam_env.conf"
        self.environment_file.write_text(
            f"XDG_RUNTIME_DIR DEFAULT={user.env['XDG_RUNTIME_DIR']}\n")

    def service(self, options="", auth="pam_unix.so", keyinit=True, module=MODULE):
        unix = system_module("pam_unix.so")
        keyring = f"session optional {system_module('pam_keyinit.so')} force revoke\n"
        (self.services / "login").write_text(
            f"auth required {system_module(auth)}\n"
            f"auth optional {module} {options}\n"
            f"account required {system_module('pam_permit.so')}\n" +
            (keyring if keyinit else "") +
            f"session required {system_module('pam_env.so')} conffile={self.environment_file}"
            " readenv=0 user_readenv=0\n"
            f"session optional {module} {options}\n"
            f"password required {unix} sha512\n"
            f"password optional {module} {options}\n")

    def run(self, steps, answers, command=(), extra_env=None, wrap=(), service="login"):
        """Runs the driver's steps with the service, answering with the lines
        given; the command runs in the session as the user, without a
        terminal."""
        if not (self.services / service).exists():
            self.service()
        user = self.user
        if command:
            # The session's shell sees what a login's would: not the
            # wrapper that points libpam at the test's services.
            command = ["/usr/bin/env", "-u", "PAM_WRAPPER", "-u", "PAM_WRAPPER_SERVICE_DIR",
                       "-u", "PAM_WRAPPER_DEBUGLEVEL", f"LD_PRELOAD={user.env['LD_PRELOAD']}",
                       *command]
        preload = " ".join(p for p in (*sanitizer_preload(), pam_wrapper_library(),
                                      harness.nss_wrapper_library()) if p)
        env = user.environment({"LD_PRELOAD": preload, "PAM_WRAPPER": "1",
                                "PAM_WRAPPER_SERVICE_DIR": str(self.services),
                                "PAM_WRAPPER_DEBUGLEVEL": "2", **(extra_env or {})})
        env.update(sanitizer_environment())
        argv = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                'mount --bind "$0" /etc && exec "$@"', str(self.etc), *wrap, str(DRIVER),
                service, user.name, *steps]
        if command:
            argv += ["--", *map(str, command)]
        with pam_wrapper_turn():
            completed = subprocess.run(argv, input="".join(a + "\n" for a in answers).encode(),
                                       env=env, capture_output=True, cwd=user.home, timeout=120)
        return harness.Result(completed.returncode, completed.stdout, completed.stderr)


def logged(result):
    """The module's lines of the log."""
    return [text for text in re.findall(r"SYSLOG\(\d+\): (.*)", result.err)
            if text.startswith("login keychain")]


def record(user):
    path = pathlib.Path(user.env["XDG_RUNTIME_DIR"]) / "tulvane-login-unlock"
    return path.read_text() if path.exists() else None


def store(user):
    """work holding A=alpha, with tulvane trusted, and the keychain locked."""
    result, _ = set_at_terminal(user, "work", {"A": "alpha"})
    assert result.status == 0, result.err
    terminal = user.terminal(*RUN)
    terminal.approve(choice="always")
    assert terminal.finish()[0].status == 0
    assert user.keychain("lock-keychain").status == 0


@pytest.fixture
def login(unprivileged_user):
    if os.getuid() != 0:
        pytest.skip("a login needs root")
    return Login(unprivileged_user)


SEE = "see pam_tulvane(8)"
ADVICE = {
    "the login keychain's password is not the login password":
        "give it the login password: tulvane-keychain set-keychain-password",
    "no login keychain": "make it with the login password: tulvane-keychain create-keychain",
    "no password: the login used no password":
        "a login without a password (automatic, fingerprint, key) cannot unlock it: "
        "tulvane-keychain unlock-keychain",
}


def in_session(user, *commands):
    """A shell of the session running the commands one after another."""
    return ["/bin/sh", "-c", " ; ".join(commands)]


# ---------------------------------------------------------------------------
# Unlocking at login


@pytest.mark.parametrize("options, timeout", [("", 300), ("timeout=60", 60)])
def test_a_login_unlocks_the_login_keychain_for_a_trusted_read(login, options, timeout):
    user = login.user
    user.create_keychain(password=LOGIN_PASSWORD)
    store(user)
    login.service(options)
    result = login.run(["authenticate", "open_session"], [LOGIN_PASSWORD], in_session(
        user, f"{user.tulvane} {' '.join(RUN)}", f"{user.keychain_tool} show-keychain-info",
        f"{user.keychain_tool} doctor | grep 'login unlock'"))
    assert result.status == 0, result.out + result.err
    shown = re.sub(r"remaining=\d+s", "remaining=Ns", result.out)
    assert shown == (
        "authenticate: Success\n"
        "open_session: Success\n"
        "alpha\n"
        f'Keychain "{user.login_keychain}" unlocked remaining=Ns timeout=300s\n'
        "ok   login unlock: yes: this session's login unlocked the login keychain\n"
        "command: 0\n"
        "close_session: Success\n"), result.err
    remaining = int(re.search(r"remaining=(\d+)s", result.out).group(1))
    assert timeout - 5 <= remaining <= timeout
    assert logged(result) == [UNLOCKED]
    # The unlock was the login's session keyring's, which pam_keyinit
    # revoked at its close: out here the keychain is locked, and the record
    # another session's.
    assert user.keychain("show-keychain-info").out.endswith(" locked\n")
    outside = [line for line in user.keychain("doctor").out.splitlines() if "login unlock" in line]
    assert outside == ["ok   login unlock: not at this session's login (the record is another's)"]


def keychain_on_another_password(user):
    user.create_keychain(password=OTHER_PASSWORD)


def no_keychain(user):
    pass


def keychain_of_another_owner(user):
    user.create_keychain(password=LOGIN_PASSWORD)
    os.chown(user.login_keychain, 0, 0)


def keychain_in_a_writable_directory(user):
    user.create_keychain(password=LOGIN_PASSWORD)
    user.login_keychain.parent.chmod(0o777)


@pytest.mark.parametrize("make, auth, cause", [
    (keychain_on_another_password, "pam_unix.so",
     "the login keychain's password is not the login password"),
    (no_keychain, "pam_unix.so", "no login keychain"),
    (keychain_on_another_password, "pam_permit.so", "no password: the login used no password"),
    (keychain_of_another_owner, "pam_unix.so",
     "keychain refused: " + harness.STATUS_MESSAGES[-61] + " (-61)"),
    (keychain_in_a_writable_directory, "pam_unix.so",
     "keychain refused: " + harness.STATUS_MESSAGES[-54] + " (-54)"),
])
def test_a_login_that_cannot_unlock_opens_and_says_why(login, make, auth, cause):
    user = login.user
    make(user)
    login.service(auth=auth)
    result = login.run(["authenticate", "open_session"], [LOGIN_PASSWORD], in_session(
        user, f"{user.keychain_tool} doctor | grep 'login unlock:'"))
    assert result.out == (
        "authenticate: Success\n"
        "open_session: Success\n"
        f"warn login unlock: no, at this session's login: {cause}; {ADVICE.get(cause, SEE)}\n"
        "command: 0\n"
        "close_session: Success\n"), result.err
    assert logged(result) == [NOT_UNLOCKED + cause]
    assert record(user).splitlines()[1:] == ["unlocked=no", f"cause={cause}"]
    kept = (pathlib.Path(user.env["XDG_RUNTIME_DIR"]) / "tulvane-login-unlock").stat()
    assert (kept.st_uid, kept.st_mode & 0o7777) == (user.uid, 0o600)
    # An unlock would have made the key it wraps the keychain's key under.
    assert not (pathlib.Path(user.env["XDG_RUNTIME_DIR"]) / "tulvane-cache-key").exists()


# ---------------------------------------------------------------------------
# Keeping the passwords in step


def unlocks_with(user, password):
    return user.keychain("unlock-keychain", "--password-stdin",
                         input=(password + "\n").encode()).status == 0


@pytest.mark.parametrize("keychain_password, changed, line", [
    (LOGIN_PASSWORD, True, "login keychain password of tester changed with the login password"),
    (OTHER_PASSWORD, False, "login keychain password of tester not changed: "
                            "the login keychain's password is not the old login password"),
])
def test_a_password_change_changes_the_keychain_password_that_was_the_login_password(
        login, keychain_password, changed, line):
    user = login.user
    user.create_keychain(password=keychain_password)
    result = login.run(["user_chauthtok"], [LOGIN_PASSWORD, NEW_PASSWORD, NEW_PASSWORD])
    assert result.out == "user_chauthtok: Success\n", result.err
    assert logged(result) == [line]
    assert user.keychain("lock-keychain").status == 0
    assert (unlocks_with(user, NEW_PASSWORD), unlocks_with(user, keychain_password)) == (
        changed, not changed)
    # The login password changed, whatever the keychain's did.
    assert f"{user.name}:{LOGIN_PASSWORD}" not in (login.etc / "shadow").read_text()
    after = login.run(["authenticate"], [NEW_PASSWORD])
    assert after.out == "authenticate: Success\n", after.err


def reset_login_password(login, password):
    shadow = login.etc / "shadow"
    entries = [entry for entry in shadow.read_text().splitlines(keepends=True)
               if not entry.startswith(f"{login.user.name}:")]
    shadow.write_text("".join(entries) +
                      f"{login.user.name}:{password_hash(password)}:20000:0:99999:7:::\n")


@untraceable_under_a_sanitizer
@pytest.mark.parametrize("call", ["pwrite64", "fdatasync", "unlink"])
def test_a_change_killed_at_each_write_call_leaves_the_old_or_the_new_password(login, call):
    """The companion killed on entering the when-th call of the kind, from
    the first on, until a change ends: the keychain opens with one of the two
    passwords every time."""
    user = login.user
    user.create_keychain(password=LOGIN_PASSWORD)
    ended = 0
    for when in range(1, 100):
        reset_login_password(login, LOGIN_PASSWORD)
        if unlocks_with(user, NEW_PASSWORD):
            assert user.keychain("set-keychain-password", "--password-stdin", input=(
                f"{NEW_PASSWORD}\n{LOGIN_PASSWORD}\n").encode()).status == 0
        result = login.run(["user_chauthtok"], [LOGIN_PASSWORD, NEW_PASSWORD, NEW_PASSWORD],
                           wrap=["strace", "-f", "-qq", "-o", "/dev/null", "-e", f"trace={call}",
                                 "-e", f"inject={call}:signal=SIGKILL:when={when}"])
        assert result.out == "user_chauthtok: Success\n", (when, result.err)
        opens = (unlocks_with(user, LOGIN_PASSWORD), unlocks_with(user, NEW_PASSWORD))
        assert opens in ((True, False), (False, True)), when
        if logged(result) == ["login keychain password of tester changed with the login password"]:
            ended = when
            break
        assert logged(result) == ["login keychain password of tester not changed: keychain "
                                  "refused: tulvane-keychain ended without a word"], when
    assert ended, f"no change ended within 100 calls of {call}"
    assert ended > 1, "the change makes no such call: nothing was killed"


def test_a_change_by_root_gives_no_old_password_and_changes_nothing(login):
    user = login.user
    user.create_keychain(password=LOGIN_PASSWORD)
    result = login.run(["chauthtok"], [NEW_PASSWORD, NEW_PASSWORD])
    assert result.out == "chauthtok: Success\n", result.err
    assert logged(result) == ["login keychain password of tester not changed: "
                              "no password: the change gave no old and new password"]
    assert unlocks_with(user, LOGIN_PASSWORD)


# ---------------------------------------------------------------------------
# Where the password goes


@untraceable_under_a_sanitizer
def test_the_companion_runs_as_the_user_and_the_password_is_in_no_argument_environment_log_or_record(
        login):
    user = login.user
    user.create_keychain(password=LOGIN_PASSWORD)
    trace = user.base / "trace"
    result = login.run(["authenticate", "open_session"], [LOGIN_PASSWORD],
                       wrap=["strace", "-f", "-qq", "-v", "-s", "65536", "-e",
                             "trace=execve,setgroups,setresgid,setresuid", "-o", str(trace)])
    assert logged(result) == [UNLOCKED], result.err
    execs = trace.read_text()
    lines = execs.splitlines()
    companion = [line for line in lines if f'execve("{COMPANION}"' in line]
    assert len(companion) == 1, execs
    # The child drops to the user's groups, gid and uid, in this order, makes
    # sure it cannot come back, and only then is the companion run.
    child = next(line.split()[0] for line in lines if " setgroups(" in line)
    drops = [number for number, line in enumerate(lines)
             if line.split()[0] == child and "set" in line.split("(")[0]]
    ids = f"{user.uid}, {user.uid}, {user.uid}"
    assert [" ".join(lines[n].split()[1:]) for n in drops] == [
        f"setgroups(1, [{user.gid}]) = 0", f"setresgid({ids}) = 0", f"setresuid({ids}) = 0",
        "setresuid(0, 0, 0) = -1 EPERM (Operation not permitted)"]
    assert drops[-1] < lines.index(companion[0])
    # The environment it was given, and nothing of the login program's.
    assert '["tulvane-keychain", "unlock-keychain", "--password-stdin"]' in companion[0]
    assert "LD_PRELOAD" not in companion[0] and "PAM_WRAPPER" not in companion[0]
    assert LOGIN_PASSWORD not in execs
    assert LOGIN_PASSWORD not in result.err + result.out
    assert LOGIN_PASSWORD not in record(user)


def leaves_a_core(user):
    """Whether a process of the user that may dump leaves a core file in its
    home here: the control of the test below."""
    subprocess.run(["prlimit", "--core=unlimited", "sh", "-c", "kill -SEGV $$"], cwd=user.home,
                   preexec_fn=user._demote)
    cores = list(user.home.glob("core*"))
    for core in cores:
        core.unlink()
    return bool(cores)


@untraceable_under_a_sanitizer
@pytest.mark.parametrize("syscall, cause", [
    # The module's child, holding the password, before it becomes the user.
    ("setsid", "the child ended without a word"),
    # The companion, holding the password and the key it opened.
    ("add_key", "keychain refused: tulvane-keychain ended without a word"),
])
def test_a_crash_holding_the_password_leaves_no_core_file(login, syscall, cause):
    user = login.user
    if not leaves_a_core(user):
        pytest.skip("cores are not written to the working directory here")
    user.create_keychain(password=LOGIN_PASSWORD)
    # pam_keyinit's change of uid and back would make the login program
    # itself undumpable, and so the child, whatever the module does.
    login.service(keyinit=syscall != "setsid")
    result = login.run(["authenticate", "open_session"], [LOGIN_PASSWORD],
                       wrap=["prlimit", "--core=unlimited", "strace", "-f", "-qq", "-o",
                             "/dev/null", "-e", f"trace={syscall}", "-e",
                             f"inject={syscall}:signal=SIGSEGV"])
    assert logged(result) == [NOT_UNLOCKED + cause], result.err
    assert list(user.home.glob("core*")) == []


# ---------------------------------------------------------------------------
# The companion the module runs


@pytest.fixture
def root_only_directory():
    """A directory of root's that every user can pass through, which only
    root may change: the sticky temporary directory above it is allowed."""
    directory = harness.unprivileged_base()
    yield directory
    shutil.rmtree(directory)


@pytest.mark.parametrize("below_a_sticky_folder", [False, True], ids=["root_only", "below_sticky"])
def test_the_installed_module_runs_the_companion_installed_beside_it(login, root_only_directory,
                                                                     below_a_sticky_folder):
    """cmake --install's layout, as the package's: lib/TRIPLET/security and
    bin under one prefix; a sticky folder such as /tmp may be above it, since
    no one else can rename or remove root's folder there."""
    user = login.user
    user.create_keychain(password=LOGIN_PASSWORD)
    prefix = root_only_directory
    if below_a_sticky_folder:
        (prefix / "shared").mkdir()
        (prefix / "shared").chmod(0o1777)
        prefix = prefix / "shared/prefix"
        prefix.mkdir(mode=0o755)
    installed = subprocess.run(["cmake", "--install", str(harness.BUILD), "--prefix", str(prefix)],
                               capture_output=True, text=True)
    assert installed.returncode == 0, installed.stderr
    module, = prefix.glob("lib/*/security/pam_tulvane.so")
    login.service("debug", module=module)
    result = login.run(["authenticate", "open_session"], [LOGIN_PASSWORD])
    assert logged(result) == [UNLOCKED], result.err
    assert f"ran {prefix}/bin/tulvane-keychain unlock-keychain as uid {user.uid}" in result.err


@pytest.mark.parametrize("mode", [0o777, 0o1777], ids=["writable", "sticky"])
def test_a_companion_that_others_can_change_is_not_run(login, root_only_directory, mode):
    # Others may rename or replace a file in its folder, sticky or not: the
    # sticky bit protects only the files they do not own, and they may make
    # the program's name theirs before it is there.
    user = login.user
    user.create_keychain(password=LOGIN_PASSWORD)
    copy = root_only_directory
    (copy / "lib/security").mkdir(parents=True)
    shutil.copy(MODULE, copy / "lib/security")
    harness.install_programs(copy, ["tulvane-keychain"])
    (copy / "bin").chmod(mode)
    login.service(module=copy / "lib/security/pam_tulvane.so")
    result = login.run(["authenticate", "open_session"], [LOGIN_PASSWORD])
    assert logged(result) == [NOT_UNLOCKED + f"tulvane-keychain is not trusted: {copy}/bin can "
                              "be changed by someone other than root"], result.err


# ---------------------------------------------------------------------------
# The real login program


LOGIN_SESSION = """\
mount --bind "$1" /etc
# What login writes beside its PAM stack (wtmp, lastlog) stays in here.
mount -t tmpfs -o mode=0755 tmpfs /var/log
# /run/user/UID as logind makes it at a first login: the user's, 0700.
mount -t tmpfs -o mode=0755 tmpfs /run/user
mkdir -m 0700 /run/user/"$2"
chown "$2:$3" /run/user/"$2"
exec /bin/login "$4"
"""


# login clears its environment before it starts PAM, and with it the word
# that would have pam_wrapper load libpam without RTLD_DEEPBIND, which a
# sanitizer's run-time cannot follow; the module's code is the driver's.
@pytest.mark.skipif(bool(harness.PRELOAD_FIRST),
                    reason="login under a sanitizer cannot load libpam through pam_wrapper")
@pytest.mark.parametrize("keychain_password, unlocked", [
    (LOGIN_PASSWORD, True), (OTHER_PASSWORD, False)])
def test_the_login_program_unlocks_for_a_trusted_read_in_its_shell(login, keychain_password,
                                                                   unlocked):
    """/bin/login with pam_unix, and the module in auth and in session after
    pam_keyinit, then a trusted read without a terminal in the shell it
    starts."""
    pexpect = pytest.importorskip("pexpect")
    user = login.user
    user.create_keychain(password=keychain_password)
    result, _ = set_at_terminal(user, "work", {"A": "alpha"}, password=keychain_password)
    assert result.status == 0, result.err
    terminal = user.terminal(*RUN)
    terminal.approve(password=keychain_password, choice="always")
    assert terminal.finish()[0].status == 0
    assert user.keychain("lock-keychain").status == 0
    (login.services / "login").write_text(
        f"auth required {system_module('pam_unix.so')}\n"
        f"auth optional {MODULE}\n"
        f"account required {system_module('pam_unix.so')}\n"
        f"session optional {system_module('pam_keyinit.so')} force revoke\n"
        f"session required {system_module('pam_unix.so')}\n"
        f"session optional {MODULE}\n")
    env = {"PATH": "/usr/bin:/bin", "TERM": "dumb", "LANG": "C.UTF-8",
           "LD_PRELOAD": pam_wrapper_library(),
           "PAM_WRAPPER": "1", "PAM_WRAPPER_SERVICE_DIR": str(login.services)}
    with pam_wrapper_turn():
        shell = pexpect.spawn("unshare", ["--mount", "--propagation", "private", "sh", "-c",
                                          LOGIN_SESSION, "sh", str(login.etc), str(user.uid),
                                          str(user.gid), user.name],
                              env=env, timeout=60, encoding="utf-8")
        shell.expect_exact("Password: ")
        shell.sendline(LOGIN_PASSWORD)
        shell.expect_exact("$ ")
        read = (f"setsid -w {user.tulvane} {' '.join(RUN)} </dev/null 2>&1; echo status=$?; "
                f"cat /run/user/{user.uid}/tulvane-login-unlock")
        shell.sendline(read)
        shell.expect(r"status=(\d+)\r\n")
        shown = shell.before.splitlines()[-1:]
        status = int(shell.match.group(1))
        shell.expect_exact("$ ")
        found = shell.before
        shell.sendline("exit")
        shell.expect(pexpect.EOF)
    if unlocked:
        assert (status, shown) == (0, ["alpha"]), (shown, found)
        assert "unlocked=yes" in found
    else:
        assert status == 69, shown
        assert ("unlocked=no\r\ncause=the login keychain's password is not the login password"
                in found), found


# ---------------------------------------------------------------------------
# The profile for pam-auth-update


PAM_AUTH_UPDATE = """\
mount --bind "$1/etc" /etc
mount --bind "$1/pam-configs" /usr/share/pam-configs
mount --bind "$1/pam" /var/lib/pam
mount --bind "$1/debconf" /var/cache/debconf
export DEBIAN_FRONTEND=noninteractive
pam-auth-update --package
grep -l pam_tulvane /etc/pam.d/common-* || echo "none at first"
pam-auth-update --enable tulvane
for name in auth session session-noninteractive password; do
  echo "$name:"; grep -E '^(auth|session|password)' /etc/pam.d/common-$name |
    grep -oE 'pam_[a-z_]+[.]so'
done
"""


def test_pam_auth_update_turns_it_on_only_when_asked_and_after_pam_systemd(tmp_path):
    """In copies of /etc, of the profiles, of pam-auth-update's state and of
    debconf's, mounted over the machine's in a namespace of the test's own."""
    if os.getuid() != 0 or shutil.which("pam-auth-update") is None:
        pytest.skip("pam-auth-update runs as root, from libpam-runtime")
    for source, name in (("/etc", "etc"), ("/usr/share/pam-configs", "pam-configs"),
                         ("/var/lib/pam", "pam"), ("/var/cache/debconf", "debconf")):
        subprocess.run(["cp", "-a", source, str(tmp_path / name)], check=True)
    if not (tmp_path / "pam-configs/systemd").exists():
        pytest.skip("libpam-systemd's profile is not installed")
    shutil.copy(harness.ROOT / "packaging/pam-configs/tulvane", tmp_path / "pam-configs")
    result = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-ec",
                             PAM_AUTH_UPDATE, "sh", str(tmp_path)],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    first, *stacks = result.stdout.splitlines()
    assert first == "none at first"
    modules = {}
    for line in stacks:
        if line.endswith(":"):
            name = line[:-1]
            modules[name] = []
        else:
            modules[name].append(line)
    # After the password is read and checked, and after the session has its
    # runtime directory; not in the sessions of cron and the like.
    auth = modules["auth"]
    assert auth[-1] == "pam_tulvane.so" and auth.index("pam_unix.so") < len(auth) - 1
    session = modules["session"]
    assert session[-2:] == ["pam_systemd.so", "pam_tulvane.so"]
    assert "pam_tulvane.so" not in modules["session-noninteractive"]
    password = modules["password"]
    assert password[-1] == "pam_tulvane.so" and "pam_unix.so" in password
