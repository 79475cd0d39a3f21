"""Writes the exFAT up-case table our format puts on a new volume, as a C++
header: the recommended table (the one other systems write and expect),
compressed as the format allows, a run of letters that map to themselves
being 0xFFFF and the run's length.

The recommended table maps each letter of the Basic Multilingual Plane to
its simple upper case where the two are a case pair (the upper case letter's
lower case is the letter again), over the repertoire of Unicode 5.0: the
characters Python's Unicode 3.2 database has, and those of 4.0 to 5.0 that
take part in case pairs, listed below. It departs from that rule in a few
entries, listed below too. Later versions' pairs (Latin Extended-C and D,
Cyrillic Extended-B, Georgian Mtavruli, Cherokee small letters...) are not
in it, whatever Python's own version.

usage: make_upcase_table.py OUT.h
"""
import sys
import unicodedata

# Assigned from Unicode 4.0 to 5.0 and in case pairs.
ADDED_BY_5_0 = [
    (0x023A, 0x023E), (0x0241, 0x024F), (0x037B, 0x037D), (0x03F7, 0x03FB), (0x03FD, 0x03FF),
    (0x04CF, 0x04CF), (0x04F6, 0x04F7), (0x04FA, 0x04FF), (0x0510, 0x0513), (0x1D7D, 0x1D7D),
    (0x214E, 0x214E), (0x2184, 0x2184), (0x2C00, 0x2C2E), (0x2C30, 0x2C5E), (0x2C60, 0x2C6C),
    (0x2C75, 0x2C76), (0x2C80, 0x2CE3), (0x2D00, 0x2D25),
]

# Where the recommended table is not the rule: two capitals of Latin
# Extended-B taken to their small letters (which stay as they are), the
# final sigma taken to the capital sigma, and two Greek letters with
# prosgegrammeni taken to their forms with ypogegrammeni.
DEPARTURES = {
    0x023A: 0x2C65, 0x2C65: 0x2C65,
    0x023E: 0x2C66, 0x2C66: 0x2C66,
    0x03C2: 0x03A3,
    0x1FC3: 0x1FC3, 0x1FCC: 0x1FC3,
    0x1FF3: 0x1FF3, 0x1FFC: 0x1FF3,
}

# The recommended table as a mapping: how many letters it changes, and a
# fingerprint of all 65,536 entries (sum of entry x (code point + 1),
# modulo 2^32), checked so that a Python whose case data differ does not
# make another table without a word.
EXPECTED_CHANGED = 874
EXPECTED_FINGERPRINT = 0x95CF4E47


def in_repertoire(c):
    if 0xD800 <= c <= 0xDFFF:
        return False
    if unicodedata.ucd_3_2_0.category(chr(c)) != "Cn":
        return True
    return any(first <= c <= last for first, last in ADDED_BY_5_0)


def simple_upper(c):
    """The one-letter upper case of `c` (the title case where the full upper
    case is several letters and the title case is one that maps back)."""
    upper = chr(c).upper()
    if len(upper) == 1:
        return ord(upper)
    title = chr(c).title()
    if len(title) == 1 and title.lower() == chr(c):
        return ord(title)
    return c


def upcase(c):
    if c in DEPARTURES:
        return DEPARTURES[c]
    if not in_repertoire(c):
        return c
    u = simple_upper(c)
    if u == c or u > 0xFFFF or not in_repertoire(u) or chr(u).lower() != chr(c):
        return c
    return u


def compressed(table):
    words = []
    c = 0
    while c < len(table):
        if table[c] != c:
            words.append(table[c])
            c += 1
            continue
        start = c
        while c < len(table) and table[c] == c:
            c += 1
        if c - start > 2:
            words += [0xFFFF, c - start]
        else:
            words += range(start, c)
    return words


def main():
    table = [upcase(c) for c in range(0x10000)]
    changed = sum(1 for c, u in enumerate(table) if u != c)
    fingerprint = sum(u * (c + 1) for c, u in enumerate(table)) % (1 << 32)
    if changed != EXPECTED_CHANGED or fingerprint != EXPECTED_FINGERPRINT:
        sys.exit(f"make_upcase_table.py: this Python's case data give another table ({changed} letters changed, "
                 f"fingerprint {fingerprint:#010x}) than the recommended one")
    words = compressed(table)
    lines = ["// Made by lib/fatfs/make_upcase_table.py: the recommended exFAT up-case",
             f"// table, compressed ({len(words)} words, {changed} letters changed).",
             "#pragma once", "", "#include <cstdint>", "",
             "namespace ff {", "", "inline constexpr uint16_t kUpcaseTable[] = {"]
    for at in range(0, len(words), 12):
        lines.append("    " + " ".join(f"0x{w:04X}," for w in words[at:at + 12]))
    lines += ["};", "", "}  // namespace ff", ""]
    with open(sys.argv[1], "w") as out:
        out.write("\n".join(lines))


if __name__ == "__main__":
    main()
