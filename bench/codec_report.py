#!/usr/bin/python3
"""The codec's figures: tulvane against libplist and Python's plistlib.

Builds bench/codec_bench into build-bench/ (Release), then runs it and times
plistlib on the same stores alternately, ROUNDS times, and prints one line per
figure with its target beside it, from the medians.

    bench/codec_report.py [ROUNDS]      5 by default
"""

import json
import os
import pathlib
import plistlib
import statistics
import subprocess
import sys
import timeit

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD = ROOT / "build-bench"
SIZES = (10, 1000, 100000)


def build():
    subprocess.run([ROOT / "scripts/install-packages", "cmake", "ninja-build", "g++", "pkg-config",
                    "libbenchmark-dev", "libplist-dev", "libsodium-dev", "libsqlite3-dev",
                    "libbsd-dev", "libexpat1-dev", "libkeyutils-dev"], check=True)
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DTULVANE_BENCH=ON", "-DTULVANE_TESTS=OFF"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "--target", "codec_bench"], check=True,
                   stdout=subprocess.DEVNULL)


def store(entries):
    """The benchmark's store: NAME_000000... with distinct 32-byte values."""
    return {f"NAME_{i:06d}": i.to_bytes(4, "big") * 8 for i in range(entries)}


def codec_bench():
    """ns per entry for each benchmark of one run of codec_bench."""
    result = subprocess.run([BUILD / "codec_bench", "--benchmark_format=json",
                             "--benchmark_min_time=0.2", "--benchmark_filter=binary|encode"],
                            check=True, capture_output=True, text=True)
    figures = {}
    for bench in json.loads(result.stdout)["benchmarks"]:
        figures[bench["name"]] = 1e9 / bench["items_per_second"]
    return figures


def plistlib_times(stores, data):
    """ns per entry of plistlib's decode and encode of each store."""
    figures = {}
    for n in SIZES:
        number = max(1, 20000 // n)
        decode = statistics.median(
            timeit.repeat(lambda: plistlib.loads(data[n]), number=number, repeat=3))
        encode = statistics.median(timeit.repeat(
            lambda: plistlib.dumps(stores[n], fmt=plistlib.FMT_BINARY, sort_keys=True),
            number=number, repeat=3))
        figures[f"decode_binary_plistlib/{n}"] = decode / number / n * 1e9
        figures[f"encode_plistlib/{n}"] = encode / number / n * 1e9
    return figures


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    build()
    stores = {n: store(n) for n in SIZES}
    data = {n: plistlib.dumps(stores[n], fmt=plistlib.FMT_BINARY, sort_keys=True) for n in SIZES}
    runs = []
    for _ in range(rounds):
        runs.append({**codec_bench(), **plistlib_times(stores, data)})
    median = {name: statistics.median(run[name] for run in runs) for name in runs[0]}

    print(f"codec, medians of {rounds} alternating rounds, {os.cpu_count()} cores, ns per entry")
    for op, ours in (("decode", "decode_binary_tulvane"), ("encode", "encode_tulvane")):
        other = "decode_binary" if op == "decode" else "encode"
        for n in SIZES:
            t = median[f"{ours}/{n}"]
            lib = median[f"{other}_libplist/{n}"] / t
            py = median[f"{other}_plistlib/{n}"] / t
            print(f"{op} {n:>6} entries: tulvane {t:8.1f} ns  "
                  f"libplist {lib:5.1f}x slower (target >= 2)  "
                  f"plistlib {py:5.1f}x slower (target >= 20)")
        growth = median[f"{ours}/100000"] / median[f"{ours}/1000"]
        print(f"{op} cost per entry, 1,000 -> 100,000 entries: {growth:.2f}x (target <= 1.5)")


if __name__ == "__main__":
    main()
