#!/usr/bin/env python3
"""Converts one set of inputs with several builds of sm2wav and checks that every build
leaves the same output bytes, standard output, standard error and exit status.

Usage: compare_builds.py NAME=COMMAND [NAME=COMMAND ...]
COMMAND is the executable, with its emulator in front where it needs one, split on spaces:
    compare_builds.py native=build/release/sm2wav "windows=wine build/windows/sm2wav.exe"
"""

import os
import random
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile

INPUTS = {
    "empty": b"",
    "ten-bytes": bytes.fromhex("00 80 ff ff 01 00 00 c0 ff 7f"),
    "odd-length": bytes.fromhex("01 80 02 00 03 80 04"),
    "all-values": struct.pack("<65536H", *range(65536)),
    "random-3MiB": random.Random(2026).randbytes(3 * 2**20 + 6),
}


# Names outside ASCII, which each platform passes to its file system in its own way: UTF-8
# bytes on Linux, UTF-16 on Windows.
NAMES = {"non-ascii-names": ("録音 テイク1.raw", "出力 été.wav")}
NAMED_INPUT = random.Random(2027).randbytes(65538)


def run(command: list[str], data: bytes | None, input_name: str = "in.raw", output_name: str = "out.wav") -> tuple:
    """One conversion in a fresh directory, with the paths a user would type."""
    work = tempfile.mkdtemp(prefix="sm2wav-compare-")
    try:
        if data is not None:
            with open(os.path.join(work, input_name), "wb") as f:
                f.write(data)
        # Standard error goes through a file: a Wine server that the run starts keeps the standard
        # error it was given open for some seconds after the run, and a pipe would wait for it.
        with tempfile.TemporaryFile() as stderr:
            done = subprocess.run(command + [input_name, output_name], cwd=work, stdout=subprocess.PIPE,
                                  stderr=stderr, stdin=subprocess.DEVNULL, timeout=300)
            stderr.seek(0)
            messages = stderr.read()
        out_path = os.path.join(work, output_name)
        output = open(out_path, "rb").read() if os.path.exists(out_path) else None
        return done.returncode, done.stdout, messages, output, sorted(os.listdir(work))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def absolute_paths(command: list[str]) -> list[str]:
    """Each conversion runs in its own directory, so files named on the command line are made absolute."""
    return [os.path.abspath(word) if os.path.exists(word) else word for word in command]


def main() -> int:
    builds = [arg.split("=", 1) for arg in sys.argv[1:]]
    if len(builds) < 2 or any(len(b) != 2 for b in builds):
        sys.exit(__doc__)
    cases = [(case, data, ("in.raw", "out.wav")) for case, data in INPUTS.items()]
    cases += [("missing-input", None, ("in.raw", "out.wav"))]
    cases += [(case, NAMED_INPUT, names) for case, names in NAMES.items()]
    passed = failed = 0
    for case, data, names in cases:
        results = {name: run(absolute_paths(shlex.split(command)), data, *names) for name, command in builds}
        reference_name = builds[0][0]
        reference = results[reference_name]
        differing = [name for name, result in results.items() if result != reference]
        status, _, _, output, _ = reference
        size = "no output" if output is None else f"{len(output)} output bytes"
        if differing:
            failed += 1
            print(f"DIFFER  {case}: {', '.join(differing)} differ from {reference_name}")
            for name in differing:
                s, out, err, wav, files = results[name]
                print(f"        {name}: status {s}, stdout {out!r}, stderr {err!r}, "
                      f"{'no output' if wav is None else len(wav)}, files {files}")
        else:
            passed += 1
            print(f"same    {case}: status {status}, {size}, across {len(builds)} builds")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
