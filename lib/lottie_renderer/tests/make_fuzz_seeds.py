#!/usr/bin/env python3
"""Seeds of lottie_document_fuzz: the documents the renderer's tests use
(gen_lottie_fixtures.py, accepted and refused ones), each as the target
reads its input: the document on the first line, a slot text after it.

    make_fuzz_seeds.py OUT
"""
import os
import tempfile

import gen_lottie_fixtures
from fuzz_seeds import write_seeds


def seeds():
    with tempfile.TemporaryDirectory() as fixtures:
        gen_lottie_fixtures.main(fixtures)
        with open(os.path.join(fixtures, "slot_override.json"), "rb") as f:
            override = f.read()
        for name in sorted(os.listdir(fixtures)):
            path = os.path.join(fixtures, name)
            if not os.path.isfile(path) or name == "slot_override.json":
                continue
            with open(path, "rb") as f:
                document = f.read().replace(b"\n", b" ")
            # Refused by its size alone; as a seed it would only make every
            # input the fuzzer tries that long.
            if name == "oversized.json":
                continue
            yield name, document
            if name.startswith("slots_"):
                yield name + ".slot", document + b"\n" + override
                yield name + ".bad_slot", document + b'\n{"offset":{"p":{"a":0,"k":"x"}},"nope":1}'


if __name__ == "__main__":
    write_seeds(seeds())
