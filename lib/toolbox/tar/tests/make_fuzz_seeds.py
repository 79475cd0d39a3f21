#!/usr/bin/env python3
"""Seeds of the tar and decoder fuzz targets, made by the tools users pack
with: GNU tar in each of its formats, gzip, and the heatshrink tool.

    make_fuzz_seeds.py --tar TAR --gzip GZIP --heatshrink HEATSHRINK OUT

OUT/<target>/ gets the seeds of tar_fuzz_reader, compress_fuzz_gzip and
compress_fuzz_heatshrink, each behind the bytes with which that target picks
its mode (see the targets' sources).
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../microtar/tests"))
from tar_seed_archives import archives  # noqa: E402
from fuzz_seeds import write_seeds  # noqa: E402


def run(*command, **kwargs):
    subprocess.run(command, check=True, **kwargs)


def gzip_bytes(gzip, data):
    return subprocess.run([gzip, "-n", "-c"], input=data, capture_output=True, check=True).stdout


def heatshrink_bytes(heatshrink, window, lookahead, data, work):
    src, dst = os.path.join(work, "hs.in"), os.path.join(work, "hs.out")
    with open(src, "wb") as f:
        f.write(data)
    run(heatshrink, "-e", "-w", str(window), "-l", str(lookahead), src, dst)
    with open(dst, "rb") as f:
        return f.read()


def reader_seeds(made, heatshrink, gzip, work):
    """tar_fuzz_reader: byte 0 picks plain (0), gzip (1) or heatshrink (2),
    bit 2 of it the name filter; bytes 1 and 2 give window 4 + b1 % 12 and
    lookahead 3 + b2 % 12."""
    for fmt, data in made.items():
        yield "plain_" + fmt, bytes([0, 0, 0]) + data
        yield "filtered_" + fmt, bytes([4, 0, 0]) + data
        yield "gzip_" + fmt, bytes([1, 0, 0]) + gzip_bytes(gzip, data)
    for window, lookahead in ((8, 4), (11, 4), (15, 14)):
        yield "heatshrink_w%d_l%d" % (window, lookahead), bytes([2, window - 4, lookahead - 3]) + \
            heatshrink_bytes(heatshrink, window, lookahead, made["gnu"], work)


def gzip_seeds(made, gzip, text):
    """compress_fuzz_gzip: 4 bytes of read piece and chunk sizes first."""
    for i, data in enumerate((made["ustar"], text, b"", b"x")):
        yield "gzip_%d" % i, bytes([i * 9, i * 5, 0, 0]) + gzip_bytes(gzip, data)
    # Two members one after the other, as `cat a.gz b.gz` makes them.
    yield "gzip_members", bytes([3, 7, 0, 0]) + gzip_bytes(gzip, text) + gzip_bytes(gzip, made["v7"])


def heatshrink_seeds(made, heatshrink, text, work):
    """compress_fuzz_heatshrink: piece, window (b1 % 18), lookahead (b2 % 18)
    and input buffer (1 + b3 * 8) first."""
    for window, lookahead, buffer in ((4, 3, 1), (8, 4, 32), (10, 5, 64), (13, 6, 255), (15, 14, 8)):
        for name, data in (("tar", made["pax"]), ("text", text)):
            yield "w%d_l%d_%s" % (window, lookahead, name), bytes([window * 3, window, lookahead, buffer]) + \
                heatshrink_bytes(heatshrink, window, lookahead, data, work)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tar", required=True)
    parser.add_argument("--gzip", required=True)
    parser.add_argument("--heatshrink", required=True)
    parser.add_argument("out")
    args = parser.parse_args()
    work = tempfile.mkdtemp()
    try:
        made = archives(args.tar, work)
        text = b"".join(b"line %d of the settings\n" % i for i in range(200))
        write_seeds(reader_seeds(made, args.heatshrink, args.gzip, work), os.path.join(args.out, "tar_fuzz_reader"))
        write_seeds(gzip_seeds(made, args.gzip, text), os.path.join(args.out, "compress_fuzz_gzip"))
        write_seeds(heatshrink_seeds(made, args.heatshrink, text, work),
                    os.path.join(args.out, "compress_fuzz_heatshrink"))
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
