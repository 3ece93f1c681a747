#!/usr/bin/env python3
"""Writes the hand-made seed inputs of each class into fuzz/corpus/<class>/,
and those of the command's parsing into fuzz/corpus/command/:

    fuzz/seeds.py [--rows FILE] [--into DIR] [CLASS...]   (every class and the command)

--into writes them into DIR/<class>/ instead (the fuzz run seeds a class that
has no committed corpus yet that way).

A class's parameter messages, their ranges and its inlets are read from the
build's class_rows.h (--rows, default build/generated/class_rows.h), which
the build prints from the classes' own rows.

Each seed is a short session in the byte form that class_fuzz.cpp reads:
FuzzedDataProvider takes every integer from the end of the input backwards,
most significant byte first, so a session is written as the list of the
values the driver consumes, in order, and the file is that list reversed.
Keep this in step with the driver's choices (operations, their order of
consumption, the message list: "clear", "float", then the parameters).
"""
import math
import os
import re
import struct
import sys

OP_CREATE, OP_SEND, OP_NUMBER, OP_BUILD, OP_PERFORM, OP_ASSIST = 0, 1, 3, 4, 5, 9


class Session:
    def __init__(self, params, inlets):
        self.bytes = []  # in the order the driver consumes them
        self.params = params  # parameter messages, in order of registration
        self.inlets = inlets
        self.max_block = 0

    def _int(self, value, width):
        for k in reversed(range(width)):
            self.bytes.append((value >> (8 * k)) & 0xFF)

    def _range(self, lo, hi, value):
        span = hi - lo
        width = (span.bit_length() + 7) // 8
        self._int(value - lo, width)

    def _double(self, v):
        self.bytes.append(0xFF)  # the raw-bits branch of anyDouble
        self._int(struct.unpack("<Q", struct.pack("<d", v))[0], 8)

    def op(self, k):
        self._range(0, 9, k)

    def message(self, name, value=None):
        names = ["clear", "float"] + self.params
        self.op(OP_SEND)
        self._range(0, len(names) - 1, names.index(name))
        if value is not None:
            self._double(value)

    def number(self, inlet, value):
        self.op(OP_NUMBER)
        self._range(0, self.inlets - 1, inlet)
        self._double(value)

    def build(self, bits64, rate_index, block, in_place):
        # rate_index into rates: 5 is 44100, 6 48000, 10 192000, 0 is 1 Hz
        self.op(OP_BUILD)
        self.bytes.append(1 if bits64 else 0)
        self.bytes.append(1)
        self._range(0, 13, rate_index)
        self.bytes.append(0)
        self._range(1, 4096, block)
        self.bytes.append(1 if in_place else 0)
        self.max_block = block

    def perform(self, n, patterns):
        self.op(OP_PERFORM)
        if n <= 0:
            self._range(0, 7, {0: 0, -1: 1}[n])
        else:
            self._range(0, 7, 5)
            self._range(1, self.max_block, n)
        for pattern in patterns:  # one per signal inlet
            self._range(1, 16, len(pattern))
            for v in pattern:
                self._double(v)

    def data(self):
        return bytes(reversed(self.bytes))


def sine(amplitude, period=16):
    return [amplitude * math.sin(2 * math.pi * k / period) for k in range(period)]


def sessions(ranges, inlets, signal_inlets):
    params = [r[0] for r in ranges]
    def inputs(pattern):
        return [pattern] * signal_inlets

    out = {}

    s = Session(params, inlets)  # both chains, defaults, a sine
    s.build(True, 5, 64, False)
    for _ in range(4):
        s.perform(64, inputs(sine(0.5)))
    s.build(False, 6, 256, True)
    for _ in range(2):
        s.perform(256, inputs(sine(0.9, 7)))
    out["defaults"] = s

    s = Session(params, inlets)  # every parameter at its bounds, then clear
    s.build(True, 5, 128, False)
    for name, lo, hi in ranges:
        s.message(name, hi)
        s.perform(128, inputs(sine(0.7)))
        s.message(name, lo)
        s.perform(100, inputs(sine(0.7, 5)))
    s.message("clear")
    s.perform(128, inputs(sine(0.7)))
    out["bounds"] = s

    s = Session(params, inlets)  # numbers into every inlet, odd blocks
    s.build(False, 10, 1000, False)
    for inlet in range(inlets):
        s.number(inlet, 0.5)
        s.perform(999, inputs(sine(1.0, 3)))
    s.perform(0, inputs([0.25]))
    s.perform(-1, inputs([0.25]))
    out["inlets"] = s

    s = Session(params, inlets)  # a burst of values that are not numbers
    s.build(True, 6, 64, True)
    s.perform(64, inputs(sine(0.5)))
    s.perform(16, inputs([math.nan, math.inf, -math.inf, 0.5]))
    for _ in range(4):
        s.perform(64, inputs(sine(0.5)))
    s.perform(64, inputs([1e308, -1e308, 5e-324, -0.0]))
    s.perform(64, inputs(sine(0.5)))
    out["nonfinite"] = s

    s = Session(params, inlets)  # parameters out of range and not numbers
    s.build(True, 0, 64, False)
    for name, lo, hi in ranges:
        s.message(name, math.nan)
        s.message(name, hi * 2 + 1)
        s.message(name, -math.inf)
    s.perform(64, inputs(sine(0.5)))
    out["rejected"] = s
    return out


def read_rows(path):
    """Per class word: its parameter messages with their ranges, in order of
    registration, and its inlets and signal inlets (one signal inlet per
    channel, and a float inlet per "ftN" message)."""
    text = open(path, encoding="utf-8").read()
    params, inlets = {}, {}
    for word, body in re.findall(r"inline constexpr Row (\w+)\[\] = \{\n(.*?)\n\};", text, re.S):
        params[word] = [(m, float(lo), float(hi)) for m, lo, hi in
                        re.findall(r'^    \{"(\w+)", ([^,]+), ([^,]+), Rejected::', body, re.M)]
    # The About's channels stand just before its picture (a name or nullptr).
    about = r'inline constexpr About (\w+)_about\{.*, (\d+), (?:nullptr|"\w*")\};'
    for word, channels in re.findall(about, text):
        floats = sum(1 for m, _, _ in params[word] if re.fullmatch(r"ft\d+", m))
        inlets[word] = (int(channels) + floats, int(channels))
    return params, inlets

# The command's parsing: the first byte picks the parser (command_fuzz.cpp).
COMMAND = {
    "number": (0, "-6.5e-3"),
    "hex": (0, "0x1.8p1"),
    "message": (1, "ft2 6"),
    "msg": (1, "msg rebuild 1 2"),
    "inlet": (1, "inlet 3 -6"),
    "rebuild": (1, "rebuild chain=older rate=44100"),
    "timed": (2, "48000 ft2 -3"),
    "number-option": (3, "2=6"),
    "blocks": (4, "1,64, 1000 4096"),
    "score": (5, "# offset action\n0 ft2 6   # mid\n48000 inlet 3 -6\n\n96000 rebuild chain=64\n"),
    "block-file": (6, "64 # first\n1,1000\n"),
}


def command_seeds(folder):
    os.makedirs(folder, exist_ok=True)
    for label, (parser, text) in COMMAND.items():
        with open(os.path.join(folder, "seed-" + label), "wb") as f:
            f.write(bytes([parser]) + text.encode())


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.join(here, "corpus")
    args = sys.argv[1:]
    rows = os.path.join(here, "..", "build", "generated", "class_rows.h")
    if args[:1] == ["--rows"]:
        rows, args = args[1], args[2:]
    if args[:1] == ["--into"]:
        root, args = args[1], args[2:]
    PARAMS, INLETS = read_rows(rows)
    if not args or "command" in args:
        command_seeds(os.path.join(root, "command"))
    for current in [c for c in args or PARAMS if c in PARAMS]:
        folder = os.path.join(root, current)
        os.makedirs(folder, exist_ok=True)
        inlets, signal_inlets = INLETS[current]
        for label, s in sessions(PARAMS[current], inlets, signal_inlets).items():
            with open(os.path.join(folder, "seed-" + label), "wb") as f:
                f.write(s.data())
