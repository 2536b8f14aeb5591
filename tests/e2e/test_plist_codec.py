"""The property-list codec against Python's plistlib, through build/plist_probe.

What plistlib writes, in both formats, we read to the same values; what we
write, plistlib reads; with keys in sorted order our bytes are plistlib's.
"""

import datetime
import json
import plistlib
import struct
import subprocess

import pytest

import harness

PROBE = harness.BUILD / "plist_probe"
EPOCH = datetime.datetime(2001, 1, 1)


def probe(verb, data):
    return subprocess.run([str(PROBE), verb], input=data, capture_output=True, timeout=120)


def encode(store):
    lines = (f"{k.encode('utf-8', 'surrogatepass').hex()} {v.hex()}\n" for k, v in store.items())
    return probe("encode", "".join(lines).encode())


def decode(data):
    result = probe("decode", data)
    assert result.returncode == 0, result.stderr.decode()
    return json.loads(result.stdout)


def bits(number):
    return struct.pack(">d", number).hex()


def canonical(value):
    """The probe's JSON form of a value as plistlib gives it."""
    if value is None:
        return ["null"]
    if isinstance(value, bool):
        return ["bool", value]
    if isinstance(value, int):
        return ["int", value >> 64, value & (2**64 - 1)]
    if isinstance(value, float):
        return ["real", bits(value)]
    if isinstance(value, datetime.datetime):
        return ["date", bits((value - EPOCH).total_seconds())]
    if isinstance(value, bytes):
        return ["data", value.hex()]
    if isinstance(value, str):
        return ["string", value.encode().hex()]
    if isinstance(value, plistlib.UID):
        return ["uid", value.data]
    if isinstance(value, list):
        return ["array", [canonical(item) for item in value]]
    if isinstance(value, dict):
        return ["dict", [[canonical(k), canonical(v)] for k, v in value.items()]]
    raise TypeError(type(value))


def sorted_dict(store):
    return dict(sorted(store.items()))


STORES = {
    "empty": {},
    "one entry": {"A": b"x"},
    "ascii keys": {"API_TOKEN": b"s3cr3t", "DB_PASSWORD": b"hunter2", "_": b"\x00"},
    "non-ascii keys": {"\u00e4rger": b"1", "\u20ac": b"2", "A\u00df": b"3", "Z": b"4"},
    "astral keys": {"\U0001F511": b"key", "a\U00010000b": b"x", "\u00e4": b"y"},
    "empty values": {"A": b"", "B": b"", "C": b"x"},
    "shared values": {f"K{i}": b"same" if i % 2 else b"other" for i in range(20)},
    "every byte": {"BYTES": bytes(range(256)), "NUL": b"\x00" * 3},
    "key of 14 and 15 chars": {"k" * 14: b"a" * 14, "k" * 15: b"a" * 15, "\u00e4" * 15: b"b"},
    "long value": {"BIG": b"v" * 70000, "SMALL": b"s"},
    "300 entries": {f"NAME_{i}": bytes([i % 256]) * 32 for i in range(300)},
    "70000 entries": {f"N{i}": i.to_bytes(4, "big") for i in range(70000)},
    "100000 entries": {f"NAME_{i:06}": bytes([i % 251]) * 32 for i in range(100000)},
}


@pytest.mark.parametrize("store", STORES.values(), ids=STORES.keys())
def test_store_matches_plistlib(store):
    expected = canonical(sorted_dict(store))
    # Our bytes are plistlib's, and plistlib reads them back.
    ours = encode(store)
    assert ours.returncode == 0, ours.stderr.decode()
    theirs = plistlib.dumps(store, fmt=plistlib.FMT_BINARY, sort_keys=True)
    assert ours.stdout == theirs
    assert plistlib.loads(ours.stdout) == store
    # What plistlib writes, we read, in either format and in its key order.
    for fmt in (plistlib.FMT_BINARY, plistlib.FMT_XML):
        assert decode(plistlib.dumps(store, fmt=fmt)) == expected
    unsorted = plistlib.dumps(store, fmt=plistlib.FMT_BINARY, sort_keys=False)
    assert decode(unsorted) == canonical(store)


TREES = {
    "integers": [0, 1, 255, 256, 65535, 65536, 2**32 - 1, 2**32, 2**63 - 1, 2**64 - 1, -1,
                 -(2**63)],
    "reals": [0.0, -0.0, 1.5, -2.25e-300, 1e300, float("inf"), float("-inf")],
    "dates": [EPOCH, datetime.datetime(1970, 1, 1), datetime.datetime(2038, 1, 19, 3, 14, 8),
              datetime.datetime(2000, 2, 29), datetime.datetime(1, 1, 1),
              datetime.datetime(9999, 12, 31, 23, 59, 59)],
    "booleans and strings": {"t": True, "f": False, "s": "", "u": "\u00e4\U0001F511", "x": "<&>"},
    "nested": {"a": [[], {}, [b"x", {"k": [1, "s"]}]], "b": {"c": {"d": b""}}},
}


@pytest.mark.parametrize("tree", TREES.values(), ids=TREES.keys())
@pytest.mark.parametrize("fmt", [plistlib.FMT_BINARY, plistlib.FMT_XML], ids=["binary", "xml"])
def test_other_types_match_plistlib(tree, fmt):
    data = plistlib.dumps(tree, fmt=fmt, sort_keys=False)
    # plistlib's own reading, not the tree: its binary writer stores -0.0 as
    # the 0.0 it has already written, since the two compare equal.
    assert decode(data) == canonical(plistlib.loads(data))


def test_binary_only_types_match_plistlib():
    tree = [None, plistlib.UID(0), plistlib.UID(2**64 - 1), {"n": None}]
    data = plistlib.dumps(tree, fmt=plistlib.FMT_BINARY)
    assert decode(data) == canonical(plistlib.loads(data)) == canonical(tree)


def test_nan_reads_as_nan():
    for fmt in (plistlib.FMT_BINARY, plistlib.FMT_XML):
        [[tag, value]] = decode(plistlib.dumps([float("nan")], fmt=fmt))[1]
        assert tag == "real" and struct.unpack(">d", bytes.fromhex(value))[0] != 0.0


@pytest.mark.parametrize("key", ["\ud800", "a\udfffb"], ids=["lone high", "lone low"])
def test_keys_that_are_not_utf8_are_refused(key):
    # Encoded surrogates: what a caller holding broken text would pass.
    result = encode({key: b"x"})
    assert result.returncode == 1
    assert result.stdout == b""
