#!/usr/bin/env python3
"""Runs the sm2wav executable as a user would and checks everything it leaves behind.

Usage: cli_test.py SUITE [unittest options] -- COMMAND...
COMMAND is the executable, behind an emulator (wine, qemu-s390x) for a cross build.
Every case runs in a fresh directory with relative paths, so its messages read alike on
every platform. Expected bytes are computed here from the WAVE and sign-and-magnitude
definitions, never by the code under test.
"""

import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import unittest
import wave

COMMAND: list[str] = []
WINDOWS = False

# "ファイルのサイズ:N バイト" in Shift_JIS, around the decimal length.
SIZE_REPORT_HEAD = bytes.fromhex("83 74 83 40 83 43 83 8B 82 CC 83 54 83 43 83 59") + b":"
SIZE_REPORT_TAIL = b" " + bytes.fromhex("83 6F 83 43 83 67")
STATUS_OUTPUT_FAILED = 255  # exit(-1), as a POSIX shell and Wine report it
# How an earlier output begins when it is to be replaced: a RIFF size (any), then "WAVE".
WAVE_START = b"RIFF\x00\x00\x00\x00WAVE"
EARLIER_WAVE = WAVE_START + b" an earlier output, replaced by a run that succeeds"
WAVE_LIMIT_INPUT = 4294967257  # largest input whose frames fit a 32-bit RIFF size


def project_version() -> str:
    cmake_lists = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "CMakeLists.txt")
    with open(cmake_lists) as f:
        return re.search(r"project\(sm2wav VERSION (\S+)", f.read()).group(1)


def size_report(length: int) -> bytes:
    return SIZE_REPORT_HEAD + str(length).encode() + SIZE_REPORT_TAIL


def sign_magnitude_to_twos_complement(data: bytes) -> list[int]:
    values = []
    for (raw,) in struct.iter_unpack("<H", data[: len(data) // 2 * 2]):
        magnitude = raw & 0x7FFF
        values.append(-magnitude if raw & 0x8000 else magnitude)
    return values


def expected_wave(data: bytes) -> bytes:
    """The whole output file for an input: header, samples, a zero sample to finish the frame."""
    samples = sign_magnitude_to_twos_complement(data)
    if len(samples) % 2:
        samples.append(0)
    body = struct.pack(f"<{len(samples)}h", *samples)
    header = struct.pack("<4sI4s4sIHHIIHH4sI", b"RIFF", 36 + len(body), b"WAVE", b"fmt ", 16, 1, 2,
                         8000, 8000 * 2 * 2, 4, 16, b"data", len(body))
    return header + body


def random_bytes(count: int, seed: int) -> bytes:
    return random.Random(seed).randbytes(count)


def null_device() -> str:
    return "NUL" if WINDOWS else "/dev/null"


def run_on_terminal(command: list[str], cwd: str, environment: dict | None = None) -> tuple[int, bytes, bytes]:
    """Runs `command` with a pseudo-terminal as its standard output, in raw mode so that the bytes
    arrive as written (no line-end translation); returns its status, what the terminal received
    and its standard error (read from a file)."""
    import pty
    import tty
    master, slave = pty.openpty()
    try:
        tty.setraw(slave)
        with tempfile.TemporaryFile() as stderr:
            process = subprocess.Popen(command, cwd=cwd, stdin=subprocess.DEVNULL, stdout=slave, stderr=stderr,
                                       env=environment)
            os.close(slave)
            slave = -1
            received = b""
            while True:
                try:
                    chunk = os.read(master, 4096)
                except OSError:  # EIO: the terminal's last writer is gone
                    break
                if not chunk:
                    break
                received += chunk
            status = process.wait(timeout=120)
            stderr.seek(0)
            return status, received, stderr.read()
    finally:
        os.close(master)
        if slave >= 0:
            os.close(slave)


class Run:
    def __init__(self, status: int, stdout: bytes, stderr: bytes):
        self.status, self.stdout, self.stderr = status, stdout, stderr

    def __repr__(self):
        return f"status {self.status}, stdout {self.stdout[:80]!r}, stderr {self.stderr[:200]!r}"


class ConverterTestCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="sm2wav-test-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def path(self, name: str) -> str:
        return os.path.join(self.dir, name)

    def put(self, name: str, data: bytes) -> None:
        with open(self.path(name), "wb") as f:
            f.write(data)

    def get(self, name: str) -> bytes:
        with open(self.path(name), "rb") as f:
            return f.read()

    def sparse(self, name: str, length: int) -> None:
        with open(self.path(name), "wb") as f:
            f.truncate(length)

    def run_tool(self, *args: str, timeout: float = 120) -> Run:
        # Standard error goes to a file: the Wine server that a run may start keeps the standard
        # error it was given open for some seconds after the program ends, and a pipe there
        # would hold every run until then.
        with tempfile.TemporaryFile() as stderr:
            done = subprocess.run(COMMAND + list(args), cwd=self.dir, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=stderr, timeout=timeout)
            stderr.seek(0)
            return Run(done.returncode, done.stdout, stderr.read())

    def assertRun(self, run: Run, status: int, stdout: bytes = b"", stderr: bytes = b""):
        self.assertEqual((run.status, run.stdout, run.stderr), (status, stdout, stderr))

    def assertConverted(self, run: Run, data: bytes, output: str = "out.wav"):
        self.assertRun(run, 0, size_report(len(data)))
        self.assertEqual(self.get(output), expected_wave(data))

    def posix_only(self, why: str):
        if WINDOWS:
            self.skipTest(f"Windows has no {why}")


class CommandLine(ConverterTestCase):
    """Successful conversions and the failures a user runs into first."""

    def test_conversions(self):
        cases = [
            ("empty input: header alone", b""),
            ("ten bytes: five samples and a silent one", bytes.fromhex("00 80 ff ff 01 00 00 c0 ff 7f")),
            ("odd length: the stray byte is not copied", bytes.fromhex("01 80 02 00 03")),
            ("two samples: one whole frame", bytes.fromhex("01 80 ff 7f")),
            ("every sample value, in order", struct.pack("<65536H", *range(65536))),
            ("line ends and EOF marks pass untranslated", b"\r\n\n\r\x1a\x00\x0a\x0d" * 64),
        ]
        for name, data in cases:
            with self.subTest(name):
                self.put("in.raw", data)
                self.assertConverted(self.run_tool("in.raw", "out.wav"), data)

    def test_arguments_after_the_output_change_nothing(self):
        data = random_bytes(1000, 1)
        self.put("in.raw", data)
        self.assertConverted(self.run_tool("in.raw", "out.wav", "extra", "--help", "-"), data)

    def test_longer_existing_output_is_truncated(self):
        data = bytes.fromhex("01 80 02 80")
        self.put("in.raw", data)
        self.put("out.wav", WAVE_START + b"x" * 100000)
        self.assertConverted(self.run_tool("in.raw", "out.wav"), data)

    def test_input_is_left_as_it_was(self):
        data = random_bytes(4097, 2)
        self.put("in.raw", data)
        self.assertConverted(self.run_tool("in.raw", "out.wav"), data)
        self.assertEqual(self.get("in.raw"), data)

    def test_unreadable_input(self):
        cases = [
            ("no arguments", [], b"Error: (null) could not read."),
            ("missing input", ["missing.raw", "out.wav"], b"Error: missing.raw could not read."),
            ("missing input with spaces", ["no such file.raw", "out.wav"],
             b"Error: no such file.raw could not read."),
            ("missing input, no output path", ["missing.raw"], b"Error: missing.raw could not read."),
        ]
        for name, args, message in cases:
            with self.subTest(name):
                self.put("out.wav", EARLIER_WAVE)
                self.assertRun(self.run_tool(*args), 1, stderr=message)
                self.assertEqual(self.get("out.wav"), EARLIER_WAVE)

    def assertWriteFailed(self, run: Run, output: str, posix_reason: str):
        """A failed write names the output and ends with the system's reason: the POSIX text
        exactly; on Windows, whatever text the system gives (Wine's differ from Windows')."""
        self.assertEqual((run.status, run.stdout), (STATUS_OUTPUT_FAILED, b""), run)
        head = f"Error: {output} could not write: ".encode()
        if WINDOWS:
            self.assertTrue(run.stderr.startswith(head) and run.stderr.endswith(b".")
                            and len(run.stderr) > len(head) + 1 and b"\n" not in run.stderr, run)
        else:
            self.assertEqual(run.stderr, head + posix_reason.encode() + b".")

    def test_output_that_cannot_be_created(self):
        self.put("in.raw", b"\x01\x80")
        cases = [  # name, output, POSIX reason
            ("output in a missing directory", "nowhere/out.wav", "No such file or directory"),
            ("output is a directory", ".", "Is a directory"),
            ("a file where the output's directory should be", "in.raw/out.wav", "Not a directory"),
        ]
        for name, output, reason in cases:
            with self.subTest(name):
                run = self.run_tool("in.raw", output)
                if WINDOWS:
                    self.assertWriteFailed(run, output, reason)
                else:
                    # Found when the path is walked, before anything is made: a refusal.
                    self.assertRun(run, 1, stderr=f"Error: {output} could not be checked (nothing was written): "
                                                  f"{reason}.".encode())
                self.assertEqual(sorted(os.listdir(self.dir)), ["in.raw"])
                self.assertEqual(self.get("in.raw"), b"\x01\x80")

    def test_full_disk(self):
        self.posix_only("/dev/full")
        self.put("in.raw", random_bytes(300000, 3))
        run = self.run_tool("in.raw", "/dev/full")
        # The size report is printed only once the output is complete.
        self.assertWriteFailed(run, "/dev/full", "No space left on device")
        self.assertEqual(self.get("in.raw"), random_bytes(300000, 3))


    def test_input_shorter_than_its_measured_length(self):
        self.posix_only("sysfs")
        # sysfs gives its files a length of a page but holds only a few bytes in them: the
        # same as a file that shrank after it was measured.
        shrunk = "/sys/devices/system/cpu/online"
        if not os.path.exists(shrunk) or os.path.getsize(shrunk) <= len(open(shrunk, "rb").read()):
            self.skipTest(f"{shrunk} does not promise more than it holds here")
        self.put("out.wav", EARLIER_WAVE)
        run = self.run_tool(shrunk, "out.wav")
        self.assertRun(run, 1, stderr=f"Error: {shrunk} could not read.".encode())
        self.assertEqual(sorted(os.listdir(self.dir)), ["out.wav"])
        self.assertEqual(self.get("out.wav"), EARLIER_WAVE)

    def test_size_report_that_cannot_be_written(self):
        self.posix_only("/dev/full")
        data = random_bytes(1000, 8)
        self.put("in.raw", data)
        with open("/dev/full", "wb") as full:
            done = subprocess.run(COMMAND + ["in.raw", "out.wav"], cwd=self.dir, stdin=subprocess.DEVNULL,
                                  stdout=full, stderr=subprocess.PIPE, timeout=120)
        self.assertEqual((done.returncode, done.stderr),
                         (STATUS_OUTPUT_FAILED, b"Error: standard output could not write."))
        self.assertEqual(self.get("out.wav"), expected_wave(data))


class EverydayUse(ConverterTestCase):
    """A run given only its input names the output itself; help and version are the sole argument."""

    def test_output_named_after_the_input(self):
        data = bytes.fromhex("01 80 ff 7f 00 80")
        cases = [
            ("extension replaced", "take.raw", "take.wav"),
            ("no extension: one added", "rec.d/take", "rec.d/take.wav"),
            ("a dot in a directory is no extension", "rec.d/take.raw", "rec.d/take.wav"),
            ("only the last extension", "a.pcm.raw", "a.pcm.wav"),
            ("extension in capitals", "take.RAW", "take.wav"),
            ("a hidden name keeps its dot", ".take", ".take.wav"),
        ]
        os.mkdir(self.path("rec.d"))
        for name, given, written in cases:
            with self.subTest(name):
                self.put(given, data)
                self.put(written, EARLIER_WAVE)
                self.assertConverted(self.run_tool(given), data, output=written)
                self.assertEqual(self.get(given), data)
                os.remove(self.path(written))

    def test_one_argument_runs_name_the_output_in_messages(self):
        self.put("take.wav", b"\x01\x80")
        self.assertRun(self.run_tool("take.wav"), 1,
                       stderr=b"Error: take.wav is the input file; it would be overwritten.")
        self.assertEqual(self.get("take.wav"), b"\x01\x80")
        self.assertRun(self.run_tool("missing.raw"), 1, stderr=b"Error: missing.raw could not read.")
        self.assertFalse(os.path.exists(self.path("missing.wav")))

    def test_help_and_version(self):
        help_options = ["--help", "-h"] + (["/?"] if WINDOWS else [])
        for option in help_options:
            with self.subTest(option):
                run = self.run_tool(option)
                self.assertEqual((run.status, run.stderr), (0, b""))
                self.assertTrue(run.stdout.startswith(b"Usage: sm2wav INPUT [OUTPUT]"), run.stdout)
                self.assertIn(b"--version", run.stdout)
        self.assertRun(self.run_tool("--version"), 0, f"sm2wav {project_version()}\n".encode())

    def test_options_are_paths_anywhere_else(self):
        data = random_bytes(100, 9)
        self.put("--help", data)
        cases = [
            ("a file named like an option, reached through its directory", ["./--help"], "--help.wav"),
            ("an option beside another argument is a path", ["--help", "out.wav"], "out.wav"),
        ]
        for name, args, written in cases:
            with self.subTest(name):
                self.assertConverted(self.run_tool(*args), data, output=written)
        if not WINDOWS:
            self.assertRun(self.run_tool("/?"), 1, stderr=b"Error: /? could not read.")


class Refusals(ConverterTestCase):
    """Runs that cannot succeed are refused before the output is created or truncated."""

    def assertRefused(self, args: list[str], message: bytes, untouched: dict[str, bytes]):
        self.assertRun(self.run_tool(*args), 1, stderr=message)
        for name, data in untouched.items():
            self.assertEqual(self.get(name), data, name)

    def test_output_naming_the_input(self):
        data = random_bytes(64, 4)
        self.put("in.raw", data)
        os.mkdir(self.path("sub"))
        other_spelling = ".\\in.raw" if WINDOWS else "./in.raw"
        cases = [("same path", "in.raw"), ("same file, other spelling", other_spelling),
                 ("through a directory and back", "sub/../in.raw")]
        for name, output in cases:
            with self.subTest(name):
                self.assertRefused(["in.raw", output],
                                   b"Error: " + output.encode() + b" is the input file; it would be overwritten.",
                                   {"in.raw": data})

    def test_output_linked_to_the_input(self):
        data = random_bytes(64, 5)
        self.put("in.raw", data)
        os.link(self.path("in.raw"), self.path("hard.wav"))
        self.assertRefused(["in.raw", "hard.wav"],
                           b"Error: hard.wav is the input file; it would be overwritten.", {"in.raw": data})
        # Wine shows a symbolic link as the file it points to; the identities compared are the same.
        os.symlink("in.raw", self.path("soft.wav"))
        self.assertRefused(["in.raw", "soft.wav"],
                           b"Error: soft.wav is the input file; it would be overwritten.", {"in.raw": data})

    def test_input_is_a_directory(self):
        os.mkdir(self.path("recordings"))
        self.put("out.wav", EARLIER_WAVE)
        self.assertRefused(["recordings", "out.wav"], b"Error: recordings is a directory, not a sample file.",
                           {"out.wav": EARLIER_WAVE})

    def test_input_that_cannot_seek(self):
        self.posix_only("FIFOs")
        os.mkfifo(self.path("pipe.raw"))
        self.put("out.wav", EARLIER_WAVE)
        # The writer holds the pipe open so that opening it for reading does not block.
        def feed():
            try:
                with open(self.path("pipe.raw"), "wb") as writer:
                    writer.write(b"\x01\x80" * 1000)
            except BrokenPipeError:
                pass
        feeder = threading.Thread(target=feed)
        feeder.start()
        try:
            self.assertRefused(["pipe.raw", "out.wav"],
                               b"Error: pipe.raw could not be measured; it must be a regular file.",
                               {"out.wav": EARLIER_WAVE})
        finally:
            feeder.join(timeout=30)

    def test_input_too_large_for_a_wave_file(self):
        self.put("out.wav", EARLIER_WAVE)
        for length in (WAVE_LIMIT_INPUT + 1, 5 * 2**30, 2**32 + 10):
            with self.subTest(length=length):
                self.sparse("big.raw", length)
                self.assertRefused(["big.raw", "out.wav"],
                                   b"Error: big.raw is too large for a WAVE file (%d bytes; at most %d)."
                                   % (length, WAVE_LIMIT_INPUT),
                                   {"out.wav": EARLIER_WAVE})


class Slips(ConverterTestCase):
    """Everyday slips at the command line are refused and leave every file as it was."""

    def test_a_recording_in_the_output_place_is_not_replaced(self):
        takes = {name: random_bytes(2000 + i, 20 + i) for i, name in enumerate(["a.raw", "b.raw", "c.raw"])}
        take_wave = expected_wave(takes["a.raw"])
        cases = [  # name, arguments, the refused output
            # `sm2wav *.raw` in a folder of three recordings; several files dropped on the program
            # in Explorer come the same way.
            ("a glob over three recordings", ["a.raw", "b.raw", "c.raw"], "b.raw"),
            ("output and input swapped", ["take.wav", "a.raw"], "a.raw"),
        ]
        for name, args, output in cases:
            with self.subTest(name):
                for file_name, data in takes.items():
                    self.put(file_name, data)
                self.put("take.wav", take_wave)
                self.assertRun(self.run_tool(*args), 1,
                               stderr=f"Error: {output} exists and is not a WAVE file; it was left as it is.".encode())
                for file_name, data in takes.items():
                    self.assertEqual(self.get(file_name), data, file_name)
                self.assertEqual(sorted(os.listdir(self.dir)), ["a.raw", "b.raw", "c.raw", "take.wav"])

    def test_what_an_existing_output_may_hold(self):
        data = random_bytes(1002, 21)
        self.put("in.raw", data)
        cases = [  # name, earlier output, whether it is replaced
            ("empty", b"", True),
            ("a WAVE file", expected_wave(random_bytes(5000, 22)), True),
            ("a WAVE file's first twelve bytes alone", WAVE_START, True),
            ("an RF64 WAVE file", b"RF64\xff\xff\xff\xffWAVE" + bytes(100), True),
            ("a raw recording", random_bytes(5000, 23), False),
            ("text", b"notes about the session\n", False),
            ("a RIFF file that is not a WAVE", b"RIFF\x00\x10\x00\x00AVI LIST" + bytes(100), False),
            ("a WAVE file cut short before its twelfth byte", WAVE_START[:11], False),
            ("one byte", b"R", False),
            ("WAVE in lower case", b"riff\x00\x00\x00\x00wave" + bytes(100), False),
        ]
        for name, earlier, replaced in cases:
            with self.subTest(name):
                self.put("out.wav", earlier)
                run = self.run_tool("in.raw", "out.wav")
                if replaced:
                    self.assertConverted(run, data)
                else:
                    self.assertRun(run, 1, stderr=b"Error: out.wav exists and is not a WAVE file; it was left as it is.")
                    self.assertEqual(self.get("out.wav"), earlier)
                self.assertEqual(sorted(os.listdir(self.dir)), ["in.raw", "out.wav"])

    def test_arguments_that_are_no_paths(self):
        data = random_bytes(100, 24)
        self.put("a.raw", data)
        self.put("out.wav", EARLIER_WAVE)
        unsupported = b"Error: - is not supported; sm2wav reads and writes named files only (a file named - is reached as ./-)."
        cases = [  # name, arguments, message
            ("an option that does not exist, after the input", ["a.raw", "-o", "out.wav"],
             b"Error: -o is an unknown option; a file of that name is reached as ./-o."),
            ("an option that does not exist, first", ["-o", "out.wav", "a.raw"],
             b"Error: -o is an unknown option; a file of that name is reached as ./-o."),
            ("a long option that does not exist", ["--verbose"],
             b"Error: --verbose is an unknown option; a file of that name is reached as ./--verbose."),
            ("- as the output", ["a.raw", "-"], unsupported),
            ("- as the input", ["-", "out.wav"], unsupported),
            ("- alone", ["-"], unsupported),
            ("an empty output path", ["a.raw", ""], b"Error: the output path is empty."),
            ("an empty input path", ["", "out.wav"], b"Error: the input path is empty."),
            ("an empty input path alone", [""], b"Error: the input path is empty."),
        ]
        for name, args, message in cases:
            with self.subTest(name):
                self.assertRun(self.run_tool(*args), 1, stderr=message)
                self.assertEqual(sorted(os.listdir(self.dir)), ["a.raw", "out.wav"])
                self.assertEqual(self.get("out.wav"), EARLIER_WAVE)

    def test_files_named_like_options_are_reached_through_their_folder(self):
        data = random_bytes(100, 25)
        self.put("-", data)
        self.put("-o", data)
        cases = [(["./-", "./-o.wav"], "-o.wav"), (["./-o"], "-o.wav"), (["./-"], "-.wav")]
        for args, written in cases:
            with self.subTest(args=args):
                self.assertConverted(self.run_tool(*args), data, output=written)

    def test_version_beside_another_argument_is_a_path(self):
        data = random_bytes(100, 26)
        self.put("--version", data)
        self.assertConverted(self.run_tool("--version", "out.wav"), data)
        self.assertConverted(self.run_tool("./--version"), data, output="--version.wav")

    def test_help_fits_a_terminal_and_names_the_manual(self):
        run = self.run_tool("--help")
        self.assertEqual((run.status, run.stderr), (0, b""))
        lines = run.stdout.decode("ascii").replace("\r\n", "\n").split("\n")
        self.assertEqual(lines[-1], "", "the text ends its last line")
        too_wide = [line for line in lines if len(line) > 80]
        self.assertEqual(too_wide, [])
        self.assertIn("README.md" if WINDOWS else "man sm2wav", lines[-2])

    def test_help_and_version_that_cannot_be_written(self):
        self.posix_only("/dev/full")
        for option in ("--help", "--version"):
            with self.subTest(option):
                with open("/dev/full", "wb") as full:
                    done = subprocess.run(COMMAND + [option], cwd=self.dir, stdin=subprocess.DEVNULL, stdout=full,
                                          stderr=subprocess.PIPE, timeout=120)
                self.assertEqual((done.returncode, done.stderr),
                                 (STATUS_OUTPUT_FAILED, b"Error: standard output could not write."))


class TerminalReport(ConverterTestCase):
    """On a terminal the size report is shown in the terminal's encoding, on a line of its own."""

    UTF8_REPORT_HEAD = "ファイルのサイズ:".encode("utf-8")
    UTF8_REPORT_TAIL = " バイト".encode("utf-8")

    def run_on_terminal(self, args: list[str], locale: str) -> tuple[int, bytes, bytes]:
        environment = {k: v for k, v in os.environ.items() if not k.startswith("LC_") and k != "LANG"}
        environment.update(LANG=locale, LC_ALL=locale)
        return run_on_terminal(COMMAND + args, self.dir, environment)

    def test_report_in_the_terminal_encoding(self):
        self.posix_only("pseudo-terminals of this kind")
        data = random_bytes(12345, 27)
        self.put("in.raw", data)
        cases = [  # locale, what the terminal shows
            ("C.UTF-8", self.UTF8_REPORT_HEAD + b"12345" + self.UTF8_REPORT_TAIL + b"\n"),
            ("C", size_report(12345) + b"\n"),
        ]
        emulated = len(COMMAND) > 1
        for locale, shown in cases:
            with self.subTest(locale):
                run = self.run_on_terminal(["in.raw", "out.wav"], locale)
                if emulated and locale != "C" and run == (0, size_report(12345) + b"\n", b""):
                    # The locale files are compiled in this machine's byte order, which a C
                    # library of the other order (s390x) cannot load: it stays in the C locale.
                    self.skipTest(f"the emulated build's C library cannot load this machine's {locale}")
                self.assertEqual(run, (0, shown, b""))
                self.assertEqual(self.get("out.wav"), expected_wave(data))

    def test_messages_stay_in_english(self):
        self.posix_only("/dev/full")
        # A locale with translated system messages, where one is generated here (the Windows
        # tests generate this one); the reason must still read as the documentation shows it.
        locale = "ja_JP.UTF-8"
        available = subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout.lower().split()
        if "ja_jp.utf8" not in available:
            self.skipTest(f"the locale {locale} is not generated here")
        self.put("in.raw", b"\x01\x80")
        status, shown, stderr = self.run_on_terminal(["in.raw", "/dev/full"], locale)
        self.assertEqual((status, shown, stderr),
                         (STATUS_OUTPUT_FAILED, b"", b"Error: /dev/full could not write: No space left on device."))


class LargeInputs(ConverterTestCase):
    """Lengths past 2 GiB are measured in 64 bits on every platform."""

    def test_input_beyond_two_gib_converts(self):
        length = 3 * 2**30 + 3
        self.sparse("big.raw", length)
        run = self.run_tool("big.raw", null_device(), timeout=1200)
        self.assertRun(run, 0, size_report(length))

    def test_largest_input_converts_with_a_full_riff_size(self):
        self.sparse("big.raw", WAVE_LIMIT_INPUT)
        run = self.run_tool("big.raw", null_device(), timeout=1200)
        self.assertRun(run, 0, size_report(WAVE_LIMIT_INPUT))


class WindowsExitStatus(ConverterTestCase):
    """Exit statuses as a Windows batch file sees them in %ERRORLEVEL%."""

    def test_statuses_in_cmd(self):
        if not WINDOWS:
            self.skipTest("cmd.exe runs only the Windows build")
        self.put("in.raw", b"\x01\x80")
        exe = "Z:" + os.path.abspath(COMMAND[-1]).replace("/", "\\")
        with open(self.path("run.bat"), "w", newline="\r\n") as bat:
            bat.write(f'@echo off\n"{exe}" %*\necho  status=%ERRORLEVEL%\n')
        cases = [("converted", ["in.raw", "out.wav"], 0), ("missing input", ["missing.raw", "out.wav"], 1),
                 ("output not created", ["in.raw", "nowhere\\out.wav"], -1)]
        for name, args, status in cases:
            with self.subTest(name):
                done = subprocess.run(COMMAND[:-1] + ["cmd", "/c", "run.bat"] + args, cwd=self.dir,
                                      stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
                self.assertTrue(done.stdout.endswith(b" status=%d\r\n" % status), done.stdout)


class IndependentReaders(ConverterTestCase):
    """Audio readers that know nothing of this tool open its output."""

    odd_sample_count = 40001  # a frame short of whole: the silent sample completes it

    def convert_random(self) -> bytes:
        data = random_bytes(2 * self.odd_sample_count, 6)
        self.put("in.raw", data)
        self.assertConverted(self.run_tool("in.raw", "out.wav"), data)
        return data

    def test_python_wave_module(self):
        data = self.convert_random()
        with wave.open(self.path("out.wav"), "rb") as reader:
            self.assertEqual((reader.getnchannels(), reader.getsampwidth(), reader.getframerate()), (2, 2, 8000))
            self.assertEqual(reader.getnframes(), (self.odd_sample_count + 1) // 2)
            frames = reader.readframes(reader.getnframes())
        samples = list(struct.unpack(f"<{len(frames) // 2}h", frames))
        self.assertEqual(samples, sign_magnitude_to_twos_complement(data) + [0])

    def test_ffmpeg_decodes_without_complaint(self):
        if shutil.which("ffmpeg") is None:
            self.skipTest("ffmpeg is not installed")
        data = self.convert_random()
        decoded = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", self.path("out.wav"),
                                  "-f", "s16le", "-"], capture_output=True, check=True)
        self.assertEqual(decoded.stderr, b"")
        self.assertEqual(decoded.stdout, expected_wave(data)[44:])

    def test_sox_reads_the_format(self):
        if shutil.which("soxi") is None:
            self.skipTest("sox is not installed")
        self.convert_random()
        info = subprocess.run(["soxi", self.path("out.wav")], capture_output=True, check=True, text=True).stdout
        self.assertRegex(info, r"Channels\s*: 2")
        self.assertRegex(info, r"Sample Rate\s*: 8000")
        self.assertRegex(info, r"Precision\s*: 16-bit")
        self.assertRegex(info, rf"Duration\s*: .* = {(self.odd_sample_count + 1) // 2} samples")


def main() -> None:
    global COMMAND, WINDOWS
    if "--" not in sys.argv or sys.argv.index("--") == len(sys.argv) - 1:
        sys.exit(__doc__)
    split = sys.argv.index("--")
    COMMAND = sys.argv[split + 1:]
    WINDOWS = COMMAND[-1].lower().endswith(".exe")
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:split], verbosity=2)


if __name__ == "__main__":
    main()
