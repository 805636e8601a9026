#!/usr/bin/env python3
"""Writes tone.raw: two seconds of a two-channel tone, 8000 samples per second, as headerless
16-bit sign-and-magnitude samples, least significant byte first, channels interleaved.
The left channel plays A4 (440 Hz), the right channel the E above it (659.26 Hz); half of
every wave is negative, so the conversion's sign handling is audible at once if it is wrong.

Usage: make_tone.py [OUTPUT]   (default: tone.raw beside this script)
"""

import math
import os
import struct
import sys

RATE = 8000
SECONDS = 2
AMPLITUDE = 16000
FREQUENCIES = (440.0, 659.26)


def sign_magnitude(value: int) -> int:
    return 0x8000 | -value if value < 0 else value


def main() -> None:
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "tone.raw")
    samples = []
    for n in range(RATE * SECONDS):
        for frequency in FREQUENCIES:
            samples.append(sign_magnitude(round(AMPLITUDE * math.sin(2 * math.pi * frequency * n / RATE))))
    with open(out, "wb") as f:
        f.write(struct.pack(f"<{len(samples)}H", *samples))


if __name__ == "__main__":
    main()
