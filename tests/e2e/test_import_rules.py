"""The rules of import's input are written down once, under import in
tulvane(1); each of its examples that says what a line stores is imported
here and must store just that, so that the page and the reader keep in step."""

import plistlib
import re

import pytest

import harness
from harness import stored_data

PAGE = harness.ROOT / "doc/tulvane.1"


def unescape(text):
    """The characters a mandoc argument shows: its escapes read, and a
    closing punctuation argument dropped."""
    text = re.sub(r" [.,;:]$", "", text)
    return text.replace(r"\(dq", '"').replace(r"\&", "").replace(r"\e", "\\")


def import_examples():
    """(input, name, value) for each "LINE [after EARLIER] stores VALUE" of
    import's rules."""
    page = PAGE.read_text()
    rules = page[page.index(".It Cm import Ar namespace"):page.index(".It Fl -help")]
    found = re.findall(r"^\.Ql (.+)\n(?:after\n\.Ql (.+)\n)?stores\n\.Ql (.+)$", rules, re.M)
    examples = []
    for line, earlier, value in found:
        line = unescape(line)
        data = (unescape(earlier) + "\n" if earlier else "") + line + "\n"
        examples.append((data.encode(), line.split("=", 1)[0], unescape(value).encode()))
    return examples


EXAMPLES = import_examples()


def test_the_page_has_examples_to_hold():
    # A page whose examples moved or changed form would leave nothing to check.
    assert EXAMPLES


@pytest.mark.parametrize("data, name, value", EXAMPLES, ids=[name for _, name, _ in EXAMPLES])
def test_each_example_of_the_page_stores_what_it_says(user, login_keychain, data, name, value):
    result = user.run("import", "rules", input=data)
    assert (result.status, result.stderr) == (0, b"")
    assert plistlib.loads(stored_data(user, "rules"))[name] == value
