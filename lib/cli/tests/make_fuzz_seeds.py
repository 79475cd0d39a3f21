#!/usr/bin/env python3
"""Seeds of shell_keys_fuzz: what a terminal sends while someone edits and
runs command lines. Byte 0 of each seed: bit 0 makes NUL a pause (the key
parser's timeout), bit 1 gives the shell a prompt (see shell_keys_fuzz.cpp).

    make_fuzz_seeds.py OUT
"""
from fuzz_seeds import write_seeds

PAUSE, PROMPT = 1, 2
ESC = b"\x1b"
UP, DOWN, RIGHT, LEFT, HOME, END = (ESC + b"[" + k for k in (b"A", b"B", b"C", b"D", b"H", b"F"))
CTRL_LEFT, CTRL_RIGHT, ALT_RIGHT = ESC + b"[1;5D", ESC + b"[1;5C", ESC + b"[1;3C"
CTRL_C, CTRL_D, CTRL_L, CTRL_W, TAB, BS, DEL, CR = b"\x03", b"\x04", b"\x0c", b"\x17", b"\t", b"\x08", b"\x7f", b"\r"


def seeds():
    yield "run_commands", bytes([PROMPT]) + b"help" + CR + b"input send InputKeyOk InputTypeShort" + CR
    yield "arguments", bytes([0]) + b'echo "two words" 12 -5 +7 0x10 99999999999 -2147483648 word "' + CR + \
        b'echo "unterminated 5' + CR + b"top 1000x" + CR + b"log +-3 --" + CR
    yield "history", bytes([PROMPT]) + b"date" + CR + b"uptime" + CR + b"free" + CR + UP + UP + CR + UP + UP + UP + \
        DOWN + b"x" + BS + CR + UP * 12 + DOWN * 12
    yield "cursor_editing", bytes([0]) + b"storage list /ext" + LEFT * 4 + b"XY" + HOME + b"A" + END + BS + DEL + \
        LEFT * 30 + BS + RIGHT * 40 + CR
    yield "words", bytes([PROMPT]) + b"log debug  some_word.next" + CTRL_LEFT + CTRL_LEFT + CTRL_W + CTRL_RIGHT + \
        CTRL_RIGHT + CTRL_W + CTRL_W + CTRL_W + CTRL_W + b"again" + CR
    yield "completion_menu", bytes([PROMPT | PAUSE]) + b"u" + TAB + RIGHT + DOWN + TAB + LEFT + UP + CR + b"in" + TAB + \
        TAB + ESC + b"\x00 x" + CR + TAB + DOWN * 5 + UP * 7 + LEFT * 20 + CR
    yield "completion_single", bytes([0]) + b"st" + TAB + b" /ext" + CR + b"dev" + LEFT + TAB + CR + b"zz" + TAB + CR
    yield "completion_mid_line", bytes([PROMPT]) + b"fr x" + LEFT + LEFT + TAB + TAB + RIGHT + CR + CR
    yield "escapes", bytes([PAUSE]) + ESC + b"\x00" + ESC + ESC + ESC + b"x" + ESC + b"[1" + ESC + b"[1;" + \
        b"\x00" + ESC + b"[Z" + ESC + b"[1;9A" + ALT_RIGHT + ESC + b"[1;5Z" + b"ok" + CR
    yield "control_keys", bytes([0]) + b"abc" + CTRL_C + b"def" + CTRL_L + LEFT + CTRL_L + b"\x00\x01\x02\x1f" + \
        b"\x80\xff" + CR + CTRL_D
    yield "exit", bytes([PROMPT]) + b"  exit  " + CR + b"never read"


if __name__ == "__main__":
    write_seeds(seeds())
