"""Installation: `cmake --install` and the Debian package made by scripts/package.

The package is made from the current build into a temporary directory and
examined with dpkg-deb and lintian; it is never installed on this machine.
Its contents are unpacked with `dpkg -x` instead, and the unpacked binaries
are run. scripts/test installs the tools these tests need; under CI
(environment variable CI set) a missing tool fails the test instead of
skipping it.
"""

import gzip
import os
import pathlib
import re
import shutil
import subprocess

import pytest

import harness

VERSION = "0.1.1"

# Where Debian's libpam looks for a module named without a path.
PAM_MODULE = "lib/" + subprocess.run(["gcc", "-print-multiarch"], capture_output=True,
                                     text=True).stdout.strip() + "/security/pam_tulvane.so"

# Installed file, relative to the prefix -> (mode, source to compare with).
INSTALLED = {
    "bin/tulvane": (0o755, None),
    "bin/tulvane-keychain": (0o755, None),
    "libexec/tulvane/login-keychain": (0o755, None),
    PAM_MODULE: (0o644, None),
    "share/pam-configs/tulvane": (0o644, "packaging/pam-configs/tulvane"),
    "share/man/man1/tulvane.1": (0o644, "doc/tulvane.1"),
    "share/man/man1/tulvane-keychain.1": (0o644, "doc/tulvane-keychain.1"),
    "share/man/man8/pam_tulvane.8": (0o644, "doc/pam_tulvane.8"),
    "share/bash-completion/completions/tulvane": (0o644, "completion/tulvane.bash"),
    "share/bash-completion/completions/tulvane-keychain": (0o644, "completion/tulvane.bash"),
}


# What the package holds beyond the installed files, under /usr.
PACKAGED_DOCS = {
    "share/doc/tulvane/copyright": "packaging/copyright",
    "share/lintian/overrides/tulvane": "packaging/lintian-overrides",
}
MANUALS = ("share/man/man1/tulvane.1", "share/man/man1/tulvane-keychain.1",
           "share/man/man8/pam_tulvane.8")

# The Debian packages whose static archives are linked into the programs.
STATIC_LIBRARY_PACKAGES = ("libsodium-dev", "libsqlite3-dev", "libexpat1-dev", "libbsd-dev",
                           "libmd-dev", "libkeyutils-dev", "libassuan-dev", "libgpg-error-dev")

PACKAGE_SCRIPT = harness.ROOT / "scripts/package"
PROGRAMS = ("bin/tulvane", "bin/tulvane-keychain", "libexec/tulvane/login-keychain", PAM_MODULE)


def run(*argv, **kwargs):
    return subprocess.run([str(a) for a in argv], capture_output=True, text=True,
                          timeout=300, **kwargs)


def require(*tools):
    missing = [tool for tool in tools if shutil.which(tool) is None]
    if missing:
        unavailable(f"{', '.join(missing)} not installed (scripts/test installs them)")


unavailable = harness.unavailable


def installed_files(prefix):
    return {str(path.relative_to(prefix)): path
            for path in pathlib.Path(prefix).rglob("*") if not path.is_dir()}


def check_installed_tree(prefix, compressed=False):
    """The installed files with their modes and contents; in the package the
    manual pages are compressed and the package's own documents are added."""
    expected = dict(INSTALLED)
    if compressed:
        for name in MANUALS:
            expected[name + ".gz"] = expected.pop(name)
        expected.update((name, (0o644, source)) for name, source in PACKAGED_DOCS.items())
        expected["share/doc/tulvane/changelog.gz"] = (0o644, None)
    files = installed_files(prefix)
    assert set(files) == set(expected)
    for name, (mode, source) in expected.items():
        assert files[name].stat().st_mode & 0o7777 == mode, name
        if source is not None:
            content = files[name].read_bytes()
            if name.endswith(".gz"):
                content = gzip.decompress(content)
            assert content == (harness.ROOT / source).read_bytes(), name
    version = run(files["bin/tulvane"], "--version")
    assert (version.returncode, version.stdout) == (0, f"tulvane {VERSION}\n")


def make_package(build, output, env=None):
    made = run(PACKAGE_SCRIPT, build, output, env=env)
    assert made.returncode == 0, made.stdout + made.stderr
    debs = list(pathlib.Path(output).glob("*.deb"))
    assert [str(deb) for deb in debs] == made.stdout.split(), made.stdout
    return debs[0]


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    require("dpkg-deb", "dpkg-shlibdeps", "file", "git")
    if not (harness.BUILD / "CMakeCache.txt").exists():
        unavailable(f"{harness.BUILD} is not configured: run scripts/build first")
    return make_package(harness.BUILD, tmp_path_factory.mktemp("package"))


@pytest.fixture(scope="module")
def unpacked(package, tmp_path_factory):
    root = tmp_path_factory.mktemp("unpacked")
    result = run("dpkg", "-x", package, root)
    assert result.returncode == 0, result.stderr
    return root


def control(package):
    fields = {}
    for line in run("dpkg-deb", "-f", package).stdout.splitlines():
        if not line.startswith(" ") and ":" in line:
            key, value = line.split(":", 1)
            fields[key] = value.strip()
    return fields


def test_cmake_install_puts_each_file_under_the_prefix(tmp_path):
    require("cmake")
    prefix = tmp_path / "prefix"
    result = run("cmake", "--install", harness.BUILD, "--prefix", prefix)
    assert result.returncode == 0, result.stdout + result.stderr
    check_installed_tree(prefix)


def test_package_control_fields(package):
    fields = control(package)
    architecture = run("dpkg", "--print-architecture").stdout.strip()
    assert package.name == f"tulvane_{VERSION}_{architecture}.deb"
    assert {key: fields.get(key) for key in
            ("Package", "Version", "Architecture", "Section", "Priority", "Maintainer")} == {
        "Package": "tulvane",
        "Version": VERSION,
        "Architecture": architecture,
        "Section": "utils",
        "Priority": "optional",
        "Maintainer": "tulvane developers <dev@tulvane.invalid>",
    }
    assert fields["Description"]
    # The dialog of a read without a terminal, and the completion's loader.
    assert (fields.get("Recommends"), fields.get("Suggests")) == (
        "pinentry-gtk2 | pinentry-qt | pinentry-gnome3 | pinentry-curses", "bash-completion")


def test_package_names_the_versions_of_its_static_libraries(package):
    """A security update of a library linked in reaches the programs only by a
    rebuild: Built-Using names each library's Debian source at the version
    linked."""
    built_using = dict(re.findall(r"([\w.+-]+) \(= ([^)]+)\)", control(package).get("Built-Using", "")))
    for binary_package in STATIC_LIBRARY_PACKAGES:
        source, version = run("dpkg-query", "-W", "-f=${source:Package} ${source:Version}",
                              binary_package).stdout.split()
        assert built_using.get(source) == version, (binary_package, built_using)
    compiler = next(name for name in built_using if name.startswith("gcc-"))
    assert built_using[compiler] == run("dpkg-query", "-W", "-f=${source:Version}",
                                        "libstdc++-" + compiler[4:] + "-dev").stdout


def test_package_documents_its_licence_and_changes(unpacked):
    doc = unpacked / "usr/share/doc/tulvane"
    copyright_text = (doc / "copyright").read_text()
    assert copyright_text.startswith(
        "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n")
    assert "Files: *\nCopyright: 2026 tulvane developers\nLicense: ISC\n" in copyright_text
    assert "ISC" in (harness.ROOT / "LICENSE").read_text()
    changelog = gzip.decompress((doc / "changelog.gz").read_bytes()).decode()
    assert changelog.startswith(f"tulvane ({VERSION}) unstable; urgency=medium\n"), changelog


def test_copyright_names_every_library_linked_in(package, unpacked):
    """A library linked in is shipped inside the programs: its licence goes
    beside tulvane's."""
    copyright_text = (unpacked / "usr/share/doc/tulvane/copyright").read_text()
    sources = re.findall(r"([\w.+-]+) \(= ", control(package).get("Built-Using", ""))
    assert sources
    assert [s for s in sources if f"\nFiles: {s}/*\n" not in copyright_text] == []


def test_lintian_finds_no_error_or_warning(package):
    require("lintian")
    result = run("lintian", "--fail-on", "error,warning", package)
    findings = [line for line in result.stdout.splitlines() if line[:2] in ("E:", "W:")]
    assert (result.returncode, findings) == (0, []), result.stdout + result.stderr


def test_package_holds_the_installed_files_owned_by_root(package, unpacked):
    listing = run("dpkg-deb", "-c", package).stdout.splitlines()
    assert listing
    for line in listing:
        assert line.split()[1] == "root/root", line
    check_installed_tree(unpacked / "usr", compressed=True)


def test_the_package_leaves_the_pam_files_to_the_administrator(package, unpacked):
    """No maintainer script turns the module on; the one that runs at
    removal takes out the profile's lines, if they were chosen. The module
    packaged is the one that runs the companion installed beside it."""
    assert run("dpkg-deb", "-I", package, "postinst").returncode != 0
    prerm = run("dpkg-deb", "-I", package, "prerm")
    assert prerm.returncode == 0, prerm.stderr
    assert "pam-auth-update --package --remove tulvane" in prerm.stdout
    assert b"../../../bin/tulvane-keychain\0" in (unpacked / "usr" / PAM_MODULE).read_bytes()


def test_packaged_binaries_are_stripped(unpacked):
    for name in PROGRAMS:
        sections = run("readelf", "-S", "-W", unpacked / "usr" / name).stdout
        assert ".symtab" not in sections and ".debug_info" not in sections, name


def owning_package(library):
    """The package that ships a library, trying the path with and without the
    /usr prefix (merged /usr puts one file under two names)."""
    path = pathlib.Path(library)
    candidates = [path, path.resolve()]
    for candidate in list(candidates):
        text = str(candidate)
        candidates.append(pathlib.Path(text[4:] if text.startswith("/usr/") else "/usr" + text))
    for candidate in candidates:
        found = run("dpkg-query", "-S", candidate)
        if found.returncode == 0:
            return found.stdout.split(":")[0].split(",")[0].strip()
    raise AssertionError(f"no package ships {library}")


def test_package_depends_on_the_package_of_every_library_it_loads(package, unpacked):
    depends = control(package).get("Depends", "")
    named = {re.split(r"[\s(]", item.strip())[0] for item in depends.split(",") if item.strip()}
    assert not any(name.endswith("-dev") for name in named), depends
    for name in PROGRAMS:
        binary = unpacked / "usr" / name
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(\S+)\]",
                            run("readelf", "-d", "-W", binary).stdout)
        listing = run("ldd", binary).stdout
        resolved = dict(re.findall(r"^\s*(\S+) => (/\S+)", listing, re.M))
        # The dynamic loader itself is listed by its path alone.
        resolved.update((os.path.basename(path), path)
                        for path in re.findall(r"^\s*(/\S+) \(", listing, re.M))
        assert needed, name
        for soname in needed:
            package_name = owning_package(resolved[soname])
            assert package_name in named, f"{name} needs {soname}; Depends: {depends}"


def test_unpacked_tulvane_finds_its_login_program(unpacked, user):
    """Without --keychain, tulvane asks ../libexec/tulvane/login-keychain of
    its own directory for the login keychain: the installed programs must
    work together."""
    usage = run(harness.TULVANE, "--help").stdout
    result = user.run(program=str(unpacked / "usr/bin/tulvane"))
    assert (result.status, result.out, result.err) == (64, usage, "")



def build_copy(files, directory, epoch, umask, timezone):
    """Builds the source files given into `directory` and packages the build,
    as a user would on another machine: another path, umask and time zone."""
    for name in files:
        target = directory / name
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(harness.ROOT / name, target)
    env = dict(os.environ, SOURCE_DATE_EPOCH=epoch, TZ=timezone)
    build = directory / "build"
    configure = run("sh", "-c", f"umask {umask} && cmake -S . -B build -G Ninja -DTULVANE_TESTS=OFF"
                    " && cmake --build build", cwd=directory, env=env)
    assert configure.returncode == 0, configure.stdout + configure.stderr
    return build, make_package(build, directory / "out", env=env)


def test_two_builds_of_one_commit_are_byte_identical(tmp_path):
    """Another directory, a later time, another umask and time zone: the
    programs and the package come out the same, byte for byte."""
    require("dpkg-deb", "dpkg-shlibdeps", "file", "git", "cmake", "ninja", "cmp")
    listed = run("git", "-C", harness.ROOT, "ls-files", "-z", "--cached", "--others",
                 "--exclude-standard")
    if listed.returncode != 0:
        unavailable(f"{harness.ROOT} is not a git checkout")
    files = [name for name in listed.stdout.split("\0") if name and (harness.ROOT / name).is_file()]
    epoch = run("git", "-C", harness.ROOT, "log", "-1", "--format=%ct").stdout.strip()
    first = build_copy(files, tmp_path / "one", epoch, "022", "UTC")
    second = build_copy(files, tmp_path / "second" / "deeper", epoch, "077", "Pacific/Kiritimati")
    # The build makes the module twice: for its own tests and for installing.
    built = [name for name in PROGRAMS if name != PAM_MODULE]
    built += ["lib/security/pam_tulvane.so", "installed/" + PAM_MODULE]
    for name in built:
        same = run("cmp", first[0] / name, second[0] / name)
        assert same.returncode == 0, same.stdout + same.stderr
    same = run("cmp", first[1], second[1])
    assert same.returncode == 0, same.stdout + same.stderr


@pytest.fixture
def reachable_directory():
    """A directory an unprivileged user can pass through."""
    base = harness.unprivileged_base()
    yield base
    shutil.rmtree(base, ignore_errors=True)


def test_without_sudo_installing_says_what_to_run_as_root(reachable_directory):
    # Only the tools the script needs on PATH: no sudo, wherever this runs.
    tools = reachable_directory / "bin"
    tools.mkdir(mode=0o755)
    for tool in ("bash", "dpkg-query", "grep", "id"):
        (tools / tool).symlink_to(shutil.which(tool))
    script = reachable_directory / "install-packages"
    shutil.copy(harness.ROOT / "scripts/install-packages", script)
    result = subprocess.run(
        [script, "bash", "tulvane-test-absent-package"], capture_output=True, text=True,
        env={"PATH": str(tools)}, user=harness.UNPRIVILEGED_UID if os.getuid() == 0 else None,
        cwd=reachable_directory, timeout=60)
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == (
        "install-packages: these Debian packages are missing, and sudo is not installed:\n"
        "  tulvane-test-absent-package\n"
        "as root (su -), run:\n"
        "  apt-get update && apt-get install --no-install-recommends "
        "tulvane-test-absent-package\n"
        "then run the script again.\n")
