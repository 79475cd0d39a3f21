#!/usr/bin/env python3
"""Archives that GNU tar makes in each of its formats, as fuzz seeds.

    tar_seed_archives.py --tar TAR OUT

writes the seeds of microtar_fuzz_reader into OUT (its first byte: bit 0
gives every record a valid checksum, bit 1 makes the stream forward only).
The tar and decoder targets of the toolbox import `archives` as well.
"""
import argparse
import os
import shutil
import subprocess
import tempfile

from fuzz_seeds import write_seeds


def make_tree(root):
    """A small tree with what a reader has to handle."""
    d = os.path.join(root, "d")
    long_dir = os.path.join(d, "a" * 60, "b" * 60)
    os.makedirs(long_dir)
    os.makedirs(os.path.join(d, "empty_dir"))
    with open(os.path.join(d, "a.txt"), "w") as f:
        f.write("hello hello hello hello\n")
    open(os.path.join(d, "empty"), "w").close()
    with open(os.path.join(d, "blocks.bin"), "wb") as f:
        # Over two records, repetitive enough for the compressors' back-references.
        f.write(bytes((i * 7 + i // 300) & 0xFF for i in range(1500)))
    with open(os.path.join(long_dir, "n" * 110 + ".txt"), "w") as f:
        f.write("a name over 100 bytes\n")
    os.symlink("a.txt", os.path.join(d, "link"))


def archives(tar, work):
    """Format name -> bytes of the tree packed by GNU tar in that format, in
    512-byte records; "escape" holds names that leave the destination, as a
    hostile archive does."""
    tree = os.path.join(work, "tree")
    os.makedirs(tree)
    make_tree(tree)
    common = ["--owner=0", "--group=0", "--mtime=@0", "--sort=name", "-b1"]
    out = {}
    for fmt in ("ustar", "gnu", "pax", "v7", "oldgnu"):
        path = os.path.join(work, fmt + ".tar")
        # ustar and v7 cannot hold the longest name: tar says so and packs the rest.
        subprocess.run([tar, "--format=" + fmt] + common + ["-cf", path, "-C", tree, "d"],
                       stderr=subprocess.DEVNULL)
        with open(path, "rb") as f:
            out[fmt] = f.read()
    path = os.path.join(work, "escape.tar")
    subprocess.run([tar, "--format=gnu"] + common +
                   ["-P", "--transform=s,^d/a.txt,../../escape.txt,;s,^d/empty$,/abs/empty,",
                    "-cf", path, "-C", tree, "d/a.txt", "d/empty"], check=True)
    with open(path, "rb") as f:
        out["escape"] = f.read()
    return out


def seeds(tar):
    work = tempfile.mkdtemp()
    try:
        made = archives(tar, work)
    finally:
        shutil.rmtree(work)
    for fmt, data in made.items():
        yield fmt, bytes([0]) + data
        yield fmt + "_forward", bytes([2]) + data
    # The target fixes the checksums: a size far past the end still parses.
    changed = bytearray(made["ustar"])
    changed[124:136] = b"77777777777\0"
    yield "ustar_huge_size", bytes([1]) + changed


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--tar", required=True)
    parser.add_argument("out")
    args = parser.parse_args()
    write_seeds(seeds(args.tar), args.out)
