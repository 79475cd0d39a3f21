"""The common end of the fuzz seed generators (see kivo_add_fuzz_seeds in
kivo.cmake): each yields (name, bytes) pairs, written here into the folder
that the build passes as the last argument, emptied first."""
import os
import shutil
import sys


def write_seeds(seeds, out=None):
    out = out or sys.argv[-1]
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    for name, data in seeds:
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
