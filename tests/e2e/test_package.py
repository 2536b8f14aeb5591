"""Installation: `cmake --install` and the Debian package made by CPack.

The package is made from the current build into a temporary directory and
examined with dpkg-deb; it is never installed on this machine. Its contents
are unpacked with `dpkg -x` instead, and the unpacked binaries are run.
"""

import os
import pathlib
import re
import shutil
import subprocess

import pytest

import harness

VERSION = "0.1.1"

# Installed file, relative to the prefix -> (mode, source to compare with).
INSTALLED = {
    "bin/tulvane": (0o755, None),
    "bin/tulvane-keychain": (0o755, None),
    "share/man/man1/tulvane.1": (0o644, "doc/tulvane.1"),
    "share/man/man1/tulvane-keychain.1": (0o644, "doc/tulvane-keychain.1"),
    "share/bash-completion/completions/tulvane": (0o644, "completion/tulvane.bash"),
    "share/bash-completion/completions/tulvane-keychain": (0o644, "completion/tulvane.bash"),
}


def run(*argv, **kwargs):
    return subprocess.run([str(a) for a in argv], capture_output=True, text=True,
                          timeout=300, **kwargs)


def require(*tools):
    missing = [tool for tool in tools if shutil.which(tool) is None]
    if missing:
        pytest.skip(f"{', '.join(missing)} not installed (scripts/package installs them)")


def installed_files(prefix):
    return {str(path.relative_to(prefix)): path
            for path in pathlib.Path(prefix).rglob("*") if not path.is_dir()}


def check_installed_tree(prefix):
    files = installed_files(prefix)
    assert set(files) == set(INSTALLED)
    for name, (mode, source) in INSTALLED.items():
        assert files[name].stat().st_mode & 0o7777 == mode, name
        if source is not None:
            assert files[name].read_bytes() == (harness.ROOT / source).read_bytes(), name
    version = run(files["bin/tulvane"], "--version")
    assert (version.returncode, version.stdout) == (0, f"tulvane {VERSION}\n")


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    require("cpack", "dpkg-deb", "dpkg-shlibdeps", "file")
    config = harness.BUILD / "CPackConfig.cmake"
    if not config.exists():
        pytest.skip(f"{config} is missing: configure the build first")
    directory = tmp_path_factory.mktemp("package")
    made = run("cpack", "-G", "DEB", "--config", config, "-B", directory)
    assert made.returncode == 0, made.stdout + made.stderr
    debs = list(directory.glob("*.deb"))
    assert len(debs) == 1, made.stdout
    return debs[0]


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


def test_package_holds_the_installed_files_owned_by_root(package, unpacked):
    listing = run("dpkg-deb", "-c", package).stdout.splitlines()
    assert listing
    for line in listing:
        assert line.split()[1] == "root/root", line
    check_installed_tree(unpacked / "usr")


def test_packaged_binaries_are_stripped(unpacked):
    for name in ("tulvane", "tulvane-keychain"):
        sections = run("readelf", "-S", "-W", unpacked / "usr/bin" / name).stdout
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
    for name in ("tulvane", "tulvane-keychain"):
        binary = unpacked / "usr/bin" / name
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


def test_unpacked_tulvane_finds_its_companion_beside_it(unpacked, user):
    """Without --keychain, tulvane asks the tulvane-keychain of its own
    directory for the login keychain: the installed pair must work together."""
    usage = run(harness.TULVANE, "--help").stdout
    result = user.run(program=str(unpacked / "usr/bin/tulvane"))
    assert (result.status, result.out, result.err) == (64, usage, "")

