"""The manual pages as man shows them on Debian, through groff: a Linux
header, and the macOS build's text only in HISTORY."""

import re
import subprocess

import pytest

import harness


def rendered(page):
    result = subprocess.run(["groff", "-mandoc", "-Tutf8", "-P-cbou", str(page)],
                            capture_output=True, text=True, timeout=60,
                            env={"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"})
    assert result.returncode == 0, result.stderr
    return [line for line in result.stdout.splitlines() if line.strip()]


@pytest.mark.parametrize("page, title", [("tulvane.1", "TULVANE(1)"),
                                         ("tulvane-keychain.1", "TULVANE-KEYCHAIN(1)")])
def test_a_linux_header(page, title):
    lines = rendered(harness.ROOT / "doc" / page)
    assert lines[0].split() == [title, "General", "Commands", "Manual", title]
    assert lines[-1].split()[0] == "Linux" and lines[-1].split()[-1] == "Linux"
    assert "BSD" not in "\n".join(lines)


def test_macos_is_history():
    text = "\n".join(rendered(harness.ROOT / "doc" / "tulvane.1"))
    sections = dict(re.findall(r"^([A-Z][A-Z ]+)\n((?:(?![A-Z][A-Z ]+\n).*\n?)*)", text, re.M))
    assert "macOS" in sections["HISTORY"]
    assert [name for name, body in sections.items() if "macOS" in body] == ["HISTORY"]
