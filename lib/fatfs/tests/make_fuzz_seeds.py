#!/usr/bin/env python3
"""Seeds of fatfs_image_fuzz: card images made by the tools users have
(mkfs.fat and mtools, mkfs.exfat) and by our own mkfs and card tool, and a
few damaged the way cards get damaged (a chain into a free cluster, a
directory chain that loops, two files sharing clusters).

    make_fuzz_seeds.py --fill FATFS_SEED_FILL --card KIVO_CARD OUT

Each image is written in the target's sparse form (see fatfs_image_fuzz.cpp):
its size in sectors, a flags byte (bit 0: also change the volume; bits 1..3:
the partition), then every sector that is not all zeros behind its number.
"""
import argparse
import os
import shutil
import struct
import subprocess
import tempfile

from fuzz_seeds import write_seeds

SECTOR = 512
CHANGE = 1


def run(*command, **kwargs):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, **kwargs)


def blank(path, size):
    with open(path, "wb") as f:
        f.truncate(size)


def host_tree(root):
    """Files for mcopy, in the shapes the walk has to follow."""
    os.makedirs(os.path.join(root, "docs"))
    os.makedirs(os.path.join(root, "deep", "a", "b"))
    os.makedirs(os.path.join(root, "emptydir"))
    with open(os.path.join(root, "docs", "readme.txt"), "w") as f:
        f.write("kivo\n" * 8)
    with open(os.path.join(root, "docs", "A long file name, with spaces.txt"), "w") as f:
        f.write("x" * 700)
    with open(os.path.join(root, "blob.bin"), "wb") as f:
        f.write(bytes(i * 13 & 0xFF for i in range(9000)))
    with open(os.path.join(root, "notes.txt"), "w") as f:
        f.write("note " * 400)
    open(os.path.join(root, "EMPTY.TXT"), "w").close()
    with open(os.path.join(root, "deep", "a", "b", "leaf.txt"), "w") as f:
        f.write("leaf")
    with open(os.path.join(root, "gone.txt"), "w") as f:
        f.write("deleted later" * 100)


def mtools_fill(image, tree):
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1", MTOOLS_NO_VFAT="0")
    run("mcopy", "-s", "-i", image, *[os.path.join(tree, n) for n in sorted(os.listdir(tree))], "::", env=env)
    run("mdel", "-i", image, "::gone.txt", env=env)
    run("mlabel", "-i", image, "::KIVO", env=env)


def read(path):
    with open(path, "rb") as f:
        return bytearray(f.read())


def sparse(image, flags):
    out = bytearray(struct.pack("<IB", len(image) // SECTOR, flags))
    view, zero = memoryview(image), bytes(SECTOR)
    for lba in range(len(image) // SECTOR):
        sector = view[lba * SECTOR:(lba + 1) * SECTOR]
        if sector != zero:
            out += struct.pack("<I", lba) + sector
    return bytes(out)


class Fat:
    """Just enough of a FAT12/16/32 volume at offset 0 to damage it."""

    def __init__(self, image):
        self.image = image
        b = image
        self.spc = b[13]
        self.rsvd, self.nfats = struct.unpack_from("<HB", b, 14)
        nroot, tot16, _, fsz16 = struct.unpack_from("<HHBH", b, 17)
        self.fsz = fsz16 or struct.unpack_from("<I", b, 36)[0]
        tot = tot16 or struct.unpack_from("<I", b, 32)[0]
        rootsecs = (nroot * 32 + SECTOR - 1) // SECTOR
        self.data = self.rsvd + self.fsz * self.nfats + rootsecs
        ncl = (tot - self.data) // self.spc
        self.bits = 32 if fsz16 == 0 else (12 if ncl <= 4084 else 16)
        self.root_cluster = struct.unpack_from("<I", b, 44)[0] if self.bits == 32 else 0
        self.root_sector = self.rsvd + self.fsz * self.nfats
        self.ncl = ncl

    def get(self, n):
        base = self.rsvd * SECTOR
        if self.bits == 12:
            v = struct.unpack_from("<H", self.image, base + n * 3 // 2)[0]
            return v >> 4 if n & 1 else v & 0xFFF
        if self.bits == 16:
            return struct.unpack_from("<H", self.image, base + n * 2)[0]
        return struct.unpack_from("<I", self.image, base + n * 4)[0] & 0x0FFFFFFF

    def set(self, n, value):
        for copy in range(self.nfats):
            base = (self.rsvd + copy * self.fsz) * SECTOR
            if self.bits == 12:
                at = base + n * 3 // 2
                v = struct.unpack_from("<H", self.image, at)[0]
                v = (v & 0x000F) | value << 4 if n & 1 else (v & 0xF000) | value
                struct.pack_into("<H", self.image, at, v & 0xFFFF)
            elif self.bits == 16:
                struct.pack_into("<H", self.image, base + n * 2, value)
            else:
                struct.pack_into("<I", self.image, base + n * 4, value)

    def chain(self, first):
        out, n = [], first
        while 2 <= n < self.ncl + 2 and n not in out:
            out.append(n)
            n = self.get(n)
        return out

    def root_entries(self):
        """(offset, name, attr, first cluster, size) of the root's short entries."""
        if self.bits == 32:
            offsets = [(self.data + (c - 2) * self.spc) * SECTOR for c in self.chain(self.root_cluster)]
            spans = [(o, self.spc * SECTOR) for o in offsets]
        else:
            spans = [(self.root_sector * SECTOR, (self.data - self.root_sector) * SECTOR)]
        for start, length in spans:
            for at in range(start, start + length, 32):
                e = self.image[at:at + 32]
                if e[0] == 0:
                    return
                if e[0] == 0xE5 or e[11] == 0x0F or e[11] & 0x08:
                    continue
                cluster = struct.unpack_from("<H", e, 26)[0] | struct.unpack_from("<H", e, 20)[0] << 16
                yield at, bytes(e[:11]), e[11], cluster, struct.unpack_from("<I", e, 28)[0]

    def free_cluster(self):
        return next(n for n in range(self.ncl + 1, 2, -1) if self.get(n) == 0)


def damaged(image):
    """name -> image with one kind of damage, for a FAT volume filled by host_tree."""
    out = {}
    files = [e for e in Fat(image).root_entries() if not e[2] & 0x10 and e[3] >= 2]
    dirs = [e for e in Fat(image).root_entries() if e[2] & 0x10 and e[3] >= 2]
    longest = max(files, key=lambda e: e[4])

    copy = bytearray(image)
    fat = Fat(copy)
    # The last link of a chain points at a cluster the FAT calls free, as a
    # cut between the two FAT writes of an allocation leaves it.
    fat.set(fat.chain(longest[3])[-1], fat.free_cluster())
    out["chain_to_free"] = copy

    copy = bytearray(image)
    fat = Fat(copy)
    fat.set(dirs[0][3], dirs[0][3])
    out["directory_loop"] = copy

    # An empty folder that loops and has no end mark: every free entry shows
    # as deleted, so only a bound on the folder's size ends a listing.
    copy = bytearray(image)
    fat = Fat(copy)
    empty = next(e for e in dirs if e[1] == b"EMPTYDIR   ")
    fat.set(empty[3], empty[3])
    start = (fat.data + (empty[3] - 2) * fat.spc) * SECTOR
    for at in range(start, start + fat.spc * SECTOR, 32):
        if copy[at] == 0:
            copy[at:at + 12] = b"\xe5DELETEDTXT\x20"
    out["directory_loop_no_end"] = copy

    copy = bytearray(image)
    fat = Fat(copy)
    others = [e for e in files if e is not longest]
    if others:
        fat.set(others[0][3], fat.chain(longest[3])[0])
        out["cross_linked"] = copy

    copy = bytearray(image)
    # A file longer than its chain, and one starting past the last cluster.
    struct.pack_into("<I", copy, longest[0] + 28, 0x7FFFFFF0)
    if others:
        struct.pack_into("<H", copy, others[0][0] + 26, 0xFFF0)
    out["sizes_and_starts"] = copy
    return out


def images(fill, card, work):
    """(name, image bytes, partition) of every seed image."""
    tree = os.path.join(work, "tree")
    host_tree(tree)
    # mkfs.fat and mtools, one volume per FAT type.
    for bits, kib, extra in ((12, 1024, []), (16, 16384, []), (32, 40960, ["-s", "1"])):
        path = os.path.join(work, "fat%d.img" % bits)
        run("mkfs.fat", "-C", "-F", str(bits), "-n", "KIVO", *extra, path, str(kib))
        mtools_fill(path, tree)
        image = read(path)
        yield "mkfs_fat%d" % bits, image, 0
        if bits != 12:
            for kind, broken in damaged(image).items():
                yield "fat%d_%s" % (bits, kind), broken, 0
    # mkfs.exfat, filled through our library.
    path = os.path.join(work, "exfat.img")
    blank(path, 8 << 20)
    run("mkfs.exfat", "-L", "KIVO", path)
    run(fill, path)
    yield "mkfs_exfat", read(path), 0
    # Our own mkfs, each format, and our card tool's two-partition layout.
    for fmt, size in (("fat", 4 << 20), ("fat32", 40 << 20), ("exfat", 4 << 20)):
        path = os.path.join(work, "own_%s.img" % fmt)
        blank(path, size)
        run(fill, path, fmt)
        yield "own_" + fmt, read(path), 0
    path = os.path.join(work, "card.img")
    run(card, "create", path, "--size", str(300 << 20))
    run(card, "put", path, os.path.join(tree, "docs"), "/ext/docs")
    run(card, "put", path, os.path.join(tree, "blob.bin"), "/bkp/blob.bin")
    card_image = read(path)
    yield "card_bkp", card_image, 1
    yield "card_ext", card_image, 2


def seeds(fill, card):
    """Each image twice: walked only, and walked and changed."""
    work = tempfile.mkdtemp()
    try:
        for name, image, partition in images(fill, card, work):
            yield name, sparse(image, partition << 1)
            yield name + "_change", sparse(image, partition << 1 | CHANGE)
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--fill", required=True, help="the fatfs_seed_fill tool")
    parser.add_argument("--card", required=True, help="the kivo-card tool")
    parser.add_argument("out")
    args = parser.parse_args()
    write_seeds(seeds(args.fill, args.card), args.out)
    # Inputs that once broke the library, kept as they were found.
    regressions = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fuzz_regressions")
    for name in sorted(os.listdir(regressions)):
        shutil.copyfile(os.path.join(regressions, name), os.path.join(args.out, "regression_" + name))
