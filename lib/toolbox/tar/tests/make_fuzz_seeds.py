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
from tar_seed_archives import archives, write  # noqa: E402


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
        reader = os.path.join(args.out, "tar_fuzz_reader")
        gzip_dir = os.path.join(args.out, "compress_fuzz_gzip")
        hs_dir = os.path.join(args.out, "compress_fuzz_heatshrink")
        for d in (reader, gzip_dir, hs_dir):
            shutil.rmtree(d, ignore_errors=True)
        # tar_fuzz_reader: byte 0 picks plain (0), gzip (1) or heatshrink (2),
        # bit 2 of it the name filter; bytes 1 and 2 give window 4 + b1 % 12
        # and lookahead 3 + b2 % 12.
        for fmt, data in made.items():
            write(reader, "plain_" + fmt, bytes([0, 0, 0]) + data)
            write(reader, "filtered_" + fmt, bytes([4, 0, 0]) + data)
            write(reader, "gzip_" + fmt, bytes([1, 0, 0]) + gzip_bytes(args.gzip, data))
        for window, lookahead in ((8, 4), (11, 4), (15, 14)):
            write(reader, "heatshrink_w%d_l%d" % (window, lookahead),
                  bytes([2, window - 4, lookahead - 3]) +
                  heatshrink_bytes(args.heatshrink, window, lookahead, made["gnu"], work))
        # compress_fuzz_gzip: 4 bytes of read piece and chunk sizes first.
        text = b"".join(b"line %d of the settings\n" % i for i in range(200))
        for i, data in enumerate((made["ustar"], text, b"", b"x")):
            write(gzip_dir, "gzip_%d" % i, bytes([i * 9, i * 5, 0, 0]) + gzip_bytes(args.gzip, data))
        # Two members one after the other, as `cat a.gz b.gz` makes them.
        write(gzip_dir, "gzip_members", bytes([3, 7, 0, 0]) + gzip_bytes(args.gzip, text) +
              gzip_bytes(args.gzip, made["v7"]))
        # compress_fuzz_heatshrink: piece, window (b1 % 18), lookahead
        # (b2 % 18) and input buffer (1 + b3 * 8) first.
        for window, lookahead, buffer in ((4, 3, 1), (8, 4, 32), (10, 5, 64), (13, 6, 255), (15, 14, 8)):
            for name, data in (("tar", made["pax"]), ("text", text)):
                write(hs_dir, "w%d_l%d_%s" % (window, lookahead, name),
                      bytes([window * 3, window, lookahead, buffer]) +
                      heatshrink_bytes(args.heatshrink, window, lookahead, data, work))
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
