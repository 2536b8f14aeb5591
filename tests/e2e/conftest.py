import os
import shutil

import pytest

import harness


def pytest_sessionstart(session):
    for binary in (harness.TULVANE, harness.KEYCHAIN_TOOL, harness.LOGIN_PROGRAM):
        if not binary.exists():
            raise pytest.UsageError(f"{binary} is missing: run scripts/build first")


_FAILED = pytest.StashKey[bool]()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    report = (yield).get_result()
    if report.failed:
        item.stash[_FAILED] = True


@pytest.fixture(autouse=True)
def room_for_the_next(request, tmp_path):
    """Removes a test's directory once it has passed or been skipped: each
    holds its own copies of the programs (tens of megabytes under the
    sanitizers), and a whole run of them would fill a small disk. A failed
    test's stays to be looked at. Taken first, so that the directory is known
    even when a later fixture skips the test."""
    yield
    if not request.node.stash.get(_FAILED, False):
        shutil.rmtree(tmp_path, ignore_errors=True)


@pytest.fixture(autouse=True)
def session_keyring():
    """Each test in a session keyring of its own, which the commands it
    starts inherit; False where the kernel refuses keyrings."""
    return harness.join_new_session_keyring()


@pytest.fixture
def keyrings(session_keyring):
    """For a test that needs the session keyring: skipped where the kernel
    refuses keyrings."""
    if not session_keyring:
        pytest.skip("the kernel refuses keyrings here")


@pytest.fixture
def user(tmp_path):
    """The test's own user: a database entry, a home, an environment."""
    return harness.make_user(tmp_path)


@pytest.fixture
def unprivileged_user():
    """A user that permission checks apply to. As root, a user of its own
    (uid 65534) in a directory it can reach; otherwise ourselves."""
    if os.getuid() != 0:
        base = harness.unprivileged_base()
        yield harness.make_user(base)
    else:
        base = harness.unprivileged_base()
        yield harness.make_user(base, uid=harness.UNPRIVILEGED_UID)
    shutil.rmtree(base, ignore_errors=True)


@pytest.fixture
def login_keychain(user):
    """The user's login keychain, made by tulvane-keychain."""
    return user.create_keychain()


@pytest.fixture
def desktop():
    """A display of the test's own, where the pinentry shows its dialog."""
    session = harness.start_desktop()
    yield session
    session.watch.close()
    session.server.terminate()
    session.server.wait(timeout=30)


@pytest.fixture
def people():
    """Two real users of their own: a victim (uid 65534) and an attacker
    (65533), in directories both can reach. Making them takes root."""
    if os.getuid() != 0:
        pytest.skip("a victim and an attacker of their own take root")
    bases = [harness.unprivileged_base(), harness.unprivileged_base()]
    yield (harness.make_user(bases[0], name="victim", uid=harness.UNPRIVILEGED_UID),
           harness.make_user(bases[1], name="attacker", uid=harness.ATTACKER_UID))
    for base in bases:
        shutil.rmtree(base, ignore_errors=True)
