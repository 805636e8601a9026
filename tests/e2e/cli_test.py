#!/usr/bin/env python3
"""Runs the sm2wav executable as a user would and checks everything it leaves behind.

Usage: cli_test.py SUITE [unittest options] -- COMMAND...
COMMAND is the executable, behind an emulator (wine, qemu-s390x) for a cross build.
Every case runs in a fresh directory with relative paths, so its messages read alike on
every platform. Expected bytes are computed here from the WAVE and sign-and-magnitude
definitions, never by the code under test.
"""

import os
import re
import shutil
import struct
import subprocess
import threading
import time
import wave

import harness
from harness import (ConverterTestCase, EARLIER_WAVE, Run, STATUS_OUTPUT_FAILED, TOO_MANY_PATHS, WAVE_LIMIT_INPUT,
                     WAVE_START, environment_with_locale, expected_wave, locale_available, null_device, project_version,
                     random_bytes, read_terminal, run_on_terminal, run_with_standard_error_on_terminal,
                     sign_magnitude_to_twos_complement, size_report)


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
        # A short input is written in small pieces that grow to whole blocks: lengths where the
        # first piece, whose front is the 44-byte header, and the later ones end.
        for length in (2 ** 14 - 44, 2 ** 14 - 43, 2 ** 14 - 42, 2 ** 15 - 44, 2 ** 15 + 1, 2 ** 17 - 46,
                       2 ** 18 - 44, 2 ** 18 - 43, 2 ** 18 + 2, 2 ** 19 + 2 ** 14 - 41):
            cases.append((f"{length} bytes, around the pieces' ends", random_bytes(length, length % 1000)))
        for name, data in cases:
            with self.subTest(name):
                self.put("in.raw", data)
                self.assertConverted(self.run_tool("in.raw", "out.wav"), data)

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
        if harness.WINDOWS:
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
                if harness.WINDOWS:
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
            done = subprocess.run(harness.COMMAND + ["in.raw", "out.wav"], cwd=self.dir, stdin=subprocess.DEVNULL,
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
        help_options = ["--help", "-h"] + (["/?"] if harness.WINDOWS else [])
        for option in help_options:
            with self.subTest(option):
                run = self.run_tool(option)
                self.assertEqual((run.status, run.stderr), (0, b""))
                self.assertTrue(run.stdout.startswith(b"Usage: sm2wav [-n] [-u] [-q] [--verify] [--rm] [--no-preserve-time] [--json]\n"
                   b"              [--] INPUT [OUTPUT]"), run.stdout)
                self.assertIn(b"--version", run.stdout)
        self.assertRun(self.run_tool("--version"), 0, f"sm2wav {project_version()}\n".encode())

    def test_files_named_like_options(self):
        data = random_bytes(100, 9)
        self.put("--help", data)
        cases = [
            ("reached through its directory", ["./--help"], "--help.wav"),
            ("reached after --", ["--", "--help", "out.wav"], "out.wav"),
        ]
        for name, args, written in cases:
            with self.subTest(name):
                self.assertConverted(self.run_tool(*args), data, output=written)
        if not harness.WINDOWS:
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
        other_spelling = ".\\in.raw" if harness.WINDOWS else "./in.raw"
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

    def test_input_that_cannot_be_read_as_a_file(self):
        self.posix_only("sockets")
        import socket
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(listener.close)
        listener.bind(self.path("socket.raw"))
        self.put("out.wav", EARLIER_WAVE)
        self.assertRefused(["socket.raw", "out.wav"],
                           b"Error: socket.raw could not be measured; it must be a regular file.",
                           {"out.wav": EARLIER_WAVE})


class Slips(ConverterTestCase):
    """Everyday slips at the command line are refused and leave every file as it was."""

    def test_a_recording_in_the_output_place_is_not_replaced(self):
        takes = {name: random_bytes(2000 + i, 20 + i) for i, name in enumerate(["a.raw", "b.raw", "c.raw"])}
        take_wave = expected_wave(takes["a.raw"])
        cases = [  # name, arguments, message
            # `sm2wav *.raw` in a folder of three recordings; several files dropped on the program
            # in Explorer come the same way.
            ("a glob over three recordings", ["a.raw", "b.raw", "c.raw"], TOO_MANY_PATHS),
            ("output and input swapped", ["take.wav", "a.raw"],
             b"Error: take.wav is already a WAVE file; its samples are not raw."),
            ("a recording as the output", ["b.raw", "a.raw"],
             b"Error: a.raw exists and is not a WAVE file; it was left as it is."),
        ]
        for name, args, message in cases:
            with self.subTest(name):
                for file_name, data in takes.items():
                    self.put(file_name, data)
                self.put("take.wav", take_wave)
                self.assertRun(self.run_tool(*args), 1, stderr=message)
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
        cases = [  # name, arguments, message
            ("an option that does not exist, after the input", ["a.raw", "-o", "out.wav"],
             b"Error: -o is an unknown option; a file of that name is reached as ./-o."),
            ("an option that does not exist, first", ["-o", "out.wav", "a.raw"],
             b"Error: -o is an unknown option; a file of that name is reached as ./-o."),
            ("a long option that does not exist", ["--verbose"],
             b"Error: --verbose is an unknown option; a file of that name is reached as ./--verbose."),
            # The standard input gives no name to make the output's from.
            ("- alone", ["-"],
             b"Error: standard input has no file name to name the output after; give OUTPUT (- for standard output)."),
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

    def test_a_file_named_like_an_option_after_double_dash_or_through_its_folder(self):
        data = random_bytes(100, 26)
        self.put("--version", data)
        self.assertConverted(self.run_tool("./--version"), data, output="--version.wav")
        self.assertConverted(self.run_tool("--", "--version", "-o.wav"), data, output="-o.wav")

    def test_help_fits_a_terminal_and_names_the_manual(self):
        run = self.run_tool("--help")
        self.assertEqual((run.status, run.stderr), (0, b""))
        lines = run.stdout.decode("ascii").replace("\r\n", "\n").split("\n")
        self.assertEqual(lines[-1], "", "the text ends its last line")
        too_wide = [line for line in lines if len(line) > 80]
        self.assertEqual(too_wide, [])
        self.assertIn("README.md" if harness.WINDOWS else "man sm2wav", lines[-2])

    def test_help_and_version_that_cannot_be_written(self):
        self.posix_only("/dev/full")
        for option in ("--help", "--version"):
            with self.subTest(option):
                with open("/dev/full", "wb") as full:
                    done = subprocess.run(harness.COMMAND + [option], cwd=self.dir, stdin=subprocess.DEVNULL, stdout=full,
                                          stderr=subprocess.PIPE, timeout=120)
                self.assertEqual((done.returncode, done.stderr),
                                 (STATUS_OUTPUT_FAILED, b"Error: standard output could not write."))


class TerminalReport(ConverterTestCase):
    """On a terminal the size report is shown in the terminal's encoding, on a line of its own."""

    UTF8_REPORT_HEAD = "ファイルのサイズ:".encode("utf-8")
    UTF8_REPORT_TAIL = " バイト".encode("utf-8")

    def run_on_terminal(self, args: list[str], locale: str | None) -> tuple[int, bytes, bytes]:
        return run_on_terminal(harness.COMMAND + args, self.dir, environment_with_locale(locale))

    def test_report_in_the_terminal_encoding(self):
        self.posix_only("pseudo-terminals of this kind")
        data = random_bytes(12345, 27)
        self.put("in.raw", data)
        utf8 = self.UTF8_REPORT_HEAD + b"12345" + self.UTF8_REPORT_TAIL + b"\n"
        euc_jp = "ファイルのサイズ:12345 バイト\n".encode("euc_jp")
        cases = [  # locale (None: unset), the charmap that generates it, what the terminal shows
            # The C locale and one that is not installed say ASCII, behind which sits, nowadays,
            # a UTF-8 terminal (over ssh, in a container).
            (None, None, utf8),
            ("C", None, utf8),
            ("POSIX", None, utf8),
            ("xx_XX.UTF-8", None, utf8),
            ("de_AT.ISO-8859-15@not-installed", None, utf8),
            ("C.UTF-8", None, utf8),
            ("ja_JP.UTF-8", "UTF-8", utf8),
            ("ja_JP.SJIS", "SHIFT_JIS", size_report(12345) + b"\n"),
            ("ja_JP.EUC-JP", "EUC-JP", euc_jp),
        ]
        emulated = len(harness.COMMAND) > 1
        for locale, charmap, shown in cases:
            if charmap is not None and not locale_available(locale, charmap):
                with self.subTest(str(locale)):
                    self.skipTest(f"the locale {locale} is not installed and cannot be generated here")
                continue
            # Two columns: the report on standard output, and, with OUTPUT -, on standard error.
            with self.subTest(str(locale), output="a file"):
                run = self.run_on_terminal(["in.raw", "out.wav"], locale)
                if emulated and charmap not in (None, "UTF-8") and run == (0, utf8, b""):
                    # The locale files are compiled in this machine's byte order, which a C
                    # library of the other order (s390x) cannot load: it stays in the C locale.
                    self.skipTest(f"the emulated build's C library cannot load this machine's {locale}")
                self.assertEqual(run, (0, shown, b""))
                self.assertEqual(self.get("out.wav"), expected_wave(data))
            with self.subTest(str(locale), output="-"):
                status, stdout, terminal = run_with_standard_error_on_terminal(
                    harness.COMMAND + ["in.raw", "-"], self.dir, environment_with_locale(locale))
                if emulated and charmap not in (None, "UTF-8") and (status, terminal) == (0, utf8):
                    self.skipTest(f"the emulated build's C library cannot load this machine's {locale}")
                self.assertEqual((status, terminal), (0, shown))
                self.assertEqual(stdout, expected_wave(data))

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


class Options(ConverterTestCase):
    """Help and version anywhere on the command line, unknown options anywhere, "--" ending them."""

    USAGE_START = (b"Usage: sm2wav [-n] [-u] [-q] [--verify] [--rm] [--no-preserve-time] [--json]\n"
                   b"              [--] INPUT [OUTPUT]")

    def test_command_lines(self):
        data = random_bytes(1000, 1)
        version = f"sm2wav {project_version()}\n".encode()
        cases = [  # name, arguments, what it gives: "help", "version", a converted output, or (status, message)
            ("help after the input", ["in.raw", "--help"], "help"),
            ("-h before the input", ["-h", "in.raw"], "help"),
            ("help among every kind of argument", ["in.raw", "out.wav", "extra", "--help", "-"], "help"),
            ("help beside an unknown option", ["-x", "--help"], "help"),
            ("version after both paths", ["in.raw", "out.wav", "--version"], "version"),
            ("version before a path", ["--version", "out.wav"], "version"),
            ("the first of version and help", ["--version", "in.raw", "-h"], "version"),
            ("an unknown option last", ["in.raw", "out.wav", "-v"],
             (1, b"Error: -v is an unknown option; a file of that name is reached as ./-v.")),
            ("three paths", ["in.raw", "a.wav", "b.wav"], (1, TOO_MANY_PATHS)),
            ("three paths after --", ["--", "in.raw", "a.wav", "b.wav"], (1, TOO_MANY_PATHS)),
            ("-- and nothing else", ["--"], (1, b"Error: (null) could not read.")),
            ("-- before the input", ["--", "in.raw", "out.wav"], "out.wav"),
            ("-- makes -o a path", ["--", "-o"], "-o.wav"),
            ("-- makes --help a path", ["--", "in.raw", "--help"], "--help"),
        ]
        if harness.WINDOWS:
            cases.append(("/? after the input", ["in.raw", "/?"], "help"))
        for name, args, outcome in cases:
            with self.subTest(name):
                for leftover in os.listdir(self.dir):
                    os.remove(self.path(leftover))
                self.put("in.raw", data)
                self.put("-o", data)
                run = self.run_tool(*args)
                written = sorted(set(os.listdir(self.dir)) - {"in.raw", "-o"})
                if outcome == "help":
                    self.assertEqual((run.status, run.stderr, written), (0, b"", []), run)
                    self.assertTrue(run.stdout.startswith(self.USAGE_START), run)
                elif outcome == "version":
                    self.assertEqual((run.status, run.stdout, run.stderr, written), (0, version, b"", []), run)
                elif isinstance(outcome, str):
                    self.assertConverted(run, data, output=outcome)
                    self.assertEqual(written, [outcome])
                else:
                    self.assertEqual((run.status, run.stdout, run.stderr, written), (*outcome[:1], b"", outcome[1], []))

    def test_help_names_double_dash(self):
        run = self.run_tool("--help")
        self.assertIn(b"  --  ", run.stdout)


class WaveInputs(ConverterTestCase):
    """A WAVE file given as the input is refused: its header and samples would come out as noise."""

    def test_inputs_that_begin_as_a_wave_file(self):
        message = b"Error: %s is already a WAVE file; its samples are not raw."
        cases = [  # name, input, whether it is refused
            ("a converted file", expected_wave(random_bytes(4000, 40)), True),
            ("an RF64 file", b"RF64\xff\xff\xff\xffWAVE" + bytes(100), True),
            ("a WAVE signature alone", WAVE_START, True),
            ("one byte short of a signature", WAVE_START[:11], False),
            ("RIFF of another form", b"RIFF\x00\x10\x00\x00AVI LIST" + bytes(100), False),
            ("WAVE in lower case", b"riff\x00\x00\x00\x00wave" + bytes(100), False),
            ("a RIFX (big-endian) file", b"RIFX\x00\x00\x00\x00WAVE" + bytes(100), False),
        ]
        for name, data, refused in cases:
            with self.subTest(name):
                self.put("take.wav", data)
                self.put("out.wav", EARLIER_WAVE)
                run = self.run_tool("take.wav", "out.wav")
                if refused:
                    self.assertRun(run, 1, stderr=message % b"take.wav")
                    self.assertEqual(self.get("out.wav"), EARLIER_WAVE)
                else:
                    self.assertConverted(run, data)
                self.assertEqual(self.get("take.wav"), data)
                self.assertEqual(sorted(os.listdir(self.dir)), ["out.wav", "take.wav"])

    def test_a_wave_file_alone_is_refused_before_its_own_name_is_checked(self):
        self.put("take.wav", EARLIER_WAVE)
        self.assertRun(self.run_tool("take.wav"), 1,
                       stderr=b"Error: take.wav is already a WAVE file; its samples are not raw.")
        self.assertEqual(self.get("take.wav"), EARLIER_WAVE)


class TerminalMessages(ConverterTestCase):
    """On a terminal, messages end with their reason and a line break; a long run shows progress."""

    def run_on_terminal(self, args: list[str], while_running=None) -> tuple[int, bytes, bytes]:
        return run_with_standard_error_on_terminal(harness.COMMAND + args, self.dir, environment_with_locale("C.UTF-8"),
                                                   while_running)

    def test_messages_on_a_terminal(self):
        self.posix_only("pseudo-terminals of this kind")
        self.put("a.raw", random_bytes(100, 41))
        self.put("take.wav", EARLIER_WAVE)
        os.mkdir(self.path("recordings"))
        cases = [  # name, arguments, status, what the terminal shows
            ("missing input", ["nope.raw"], 1, b"Error: nope.raw could not read: No such file or directory.\n"),
            ("missing input, with an output", ["nope.raw", "out.wav"], 1,
             b"Error: nope.raw could not read: No such file or directory.\n"),
            ("a path through a file", ["a.raw/x.raw"], 1, b"Error: a.raw/x.raw could not read: Not a directory.\n"),
            ("no arguments", [], 1, b"Error: no INPUT was given.\nUsage: sm2wav INPUT [OUTPUT]\n"
                                    b"Try 'sm2wav --help' for more information.\n"),
            ("-- alone", ["--"], 1, b"Error: no INPUT was given.\nUsage: sm2wav INPUT [OUTPUT]\n"
                                    b"Try 'sm2wav --help' for more information.\n"),
            ("an unknown option", ["-o", "a.raw"], 1,
             b"Error: -o is an unknown option; a file of that name is reached as ./-o.\n"),
            ("three paths", ["a.raw", "b.wav", "c.wav"], 1, TOO_MANY_PATHS + b"\n"),
            ("a WAVE input", ["take.wav", "out.wav"], 1,
             b"Error: take.wav is already a WAVE file; its samples are not raw.\n"),
            ("a folder as input", ["recordings", "out.wav"], 1,
             b"Error: recordings is a directory, not a sample file.\n"),
            ("a reason already given is not repeated", ["a.raw", "/dev/full"], STATUS_OUTPUT_FAILED,
             b"Error: /dev/full could not write: No space left on device.\n"),
        ]
        for name, args, status, shown in cases:
            with self.subTest(name):
                self.assertEqual(self.run_on_terminal(args), (status, b"", shown))
                self.assertEqual(sorted(os.listdir(self.dir)), ["a.raw", "recordings", "take.wav"])

    def test_lost_report_on_a_terminal(self):
        self.posix_only("/dev/full")
        self.put("a.raw", random_bytes(100, 42))
        for args in (["a.raw", "out.wav"], ["--version"]):
            with self.subTest(args=args), open("/dev/full", "wb") as full:
                run = run_with_standard_error_on_terminal(harness.COMMAND + args, self.dir, environment_with_locale("C.UTF-8"),
                                                          stdout=full)
                self.assertEqual(run, (STATUS_OUTPUT_FAILED, b"",
                                       b"Error: standard output could not write: No space left on device.\n"))

    def slow_reader(self, fifo: str, length: int, received: list):
        """Drains `fifo` at about 24 MiB/s, so that a conversion into it lasts a couple of seconds."""
        def read():
            got = 0
            with open(fifo, "rb", buffering=0) as reader:
                while True:
                    chunk = reader.read(2**20)
                    if not chunk:
                        break
                    got += len(chunk)
                    time.sleep(len(chunk) / (24 * 2**20))
            received.append(got)
        return read

    PROGRESS_INPUT = 48 * 2**20

    def test_progress_on_a_terminal(self):
        self.posix_only("FIFOs")
        self.sparse("big.raw", self.PROGRESS_INPUT)
        os.mkfifo(self.path("out.wav"))
        received = []
        status, stdout, shown = self.run_on_terminal(
            ["big.raw", "out.wav"], self.slow_reader(self.path("out.wav"), self.PROGRESS_INPUT, received))
        self.assertEqual((status, stdout), (0, size_report(self.PROGRESS_INPUT)), shown[-300:])
        self.assertEqual(received, [44 + self.PROGRESS_INPUT])
        lines = re.findall(rb"\r( *\d+% \d+ of 48 MiB, \d+ MiB/s *)", shown)
        self.assertGreaterEqual(len(lines), 2, shown)
        self.assertLess(len(lines), 40, "redrawn a few times a second, not for every block")
        shares = [int(line.split(b"%")[0]) for line in lines]
        self.assertEqual(shares, sorted(shares))
        self.assertTrue(all(len(line) < 80 for line in lines), lines)
        # Erased at the end: blanks over the widest line, the cursor back at its start, and
        # nothing after it.
        width = max(len(line) for line in lines)
        self.assertTrue(shown.endswith(b"\r" + b" " * width + b"\r"), shown[-100:])
        self.assertNotIn(b"\n", shown)

    def test_progress_erased_when_a_signal_ends_the_run(self):
        self.posix_only("signals of this kind")
        import pty
        import signal
        import tty
        self.sparse("big.raw", self.PROGRESS_INPUT)
        os.mkfifo(self.path("out.wav"))
        master, slave = pty.openpty()
        try:
            tty.setraw(slave)
            process = subprocess.Popen(harness.COMMAND + ["big.raw", "out.wav"], cwd=self.dir, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=slave, env=environment_with_locale("C.UTF-8"))
            os.close(slave)
            slave = -1
            with open(self.path("out.wav"), "rb", buffering=0) as reader:
                shown = b""
                deadline = time.monotonic() + 30
                while b"MiB/s" not in shown and time.monotonic() < deadline:
                    reader.read(2**16)  # slowly: the line appears after a second
                    time.sleep(0.01)
                    if process.poll() is None:
                        import select
                        while select.select([master], [], [], 0)[0]:
                            shown += os.read(master, 4096)
                process.send_signal(signal.SIGTERM)
                while reader.read(2**20):
                    pass
            shown += read_terminal(master)
            self.assertEqual(process.wait(timeout=60), -signal.SIGTERM)
        finally:
            os.close(master)
            if slave >= 0:
                os.close(slave)
        lines = re.findall(rb"\r( *\d+% \d+ of 48 MiB, \d+ MiB/s *)", shown)
        self.assertTrue(lines, shown)
        width = max(len(line) for line in lines)
        self.assertTrue(shown.endswith(b"\r" + b" " * width + b"\r"), shown[-100:])

    def test_no_progress_where_standard_error_is_not_a_terminal(self):
        self.posix_only("FIFOs")
        self.sparse("big.raw", self.PROGRESS_INPUT)
        os.mkfifo(self.path("out.wav"))
        received = []
        reader = threading.Thread(target=self.slow_reader(self.path("out.wav"), self.PROGRESS_INPUT, received))
        reader.start()
        try:
            run = self.run_tool("big.raw", "out.wav")
        finally:
            reader.join(timeout=120)
        self.assertRun(run, 0, size_report(self.PROGRESS_INPUT))
        self.assertEqual(received, [44 + self.PROGRESS_INPUT])


class ScriptForms(ConverterTestCase):
    """What a script reads of a one-file run: --json lines read back by Python's json module,
    --no-clobber, names shown quoted where they hold controls, and the slips of the options."""

    def json_lines(self, run: Run) -> list[dict]:
        import json
        text = run.stdout.decode("utf-8")  # strictly UTF-8, whatever the names
        self.assertTrue(text.endswith("\n"), run)
        return [json.loads(line) for line in text.splitlines()]

    def test_json_for_every_ending(self):
        data = random_bytes(1001, 50)
        cases = [  # name, arguments, status, record expected (input_bytes checked where given)
            ("converted", ["in.raw", "out.wav"], 0,
             {"input": "in.raw", "output": "out.wav", "status": "converted", "input_bytes": 1001}),
            ("default output", ["in.raw"], 0,
             {"input": "in.raw", "output": "in.wav", "status": "converted", "input_bytes": 1001}),
            ("missing input", ["nope.raw"], 1,
             {"input": "nope.raw", "output": "nope.wav", "status": "failed", "input_bytes": None,
              "message": "Error: nope.raw could not read.", "reason": "No such file or directory"}),
            ("refused output", ["in.raw", "rec.wav"], 1,
             {"input": "in.raw", "output": "rec.wav", "status": "failed", "input_bytes": None,
              "message": "Error: rec.wav exists and is not a WAVE file; it was left as it is."}),
            ("skipped", ["-n", "in.raw", "old.wav"], 0,
             {"input": "in.raw", "output": "old.wav", "status": "skipped", "input_bytes": 1001}),
        ]
        for name, args, status, record in cases:
            with self.subTest(name):
                for leftover in ("out.wav", "in.wav"):
                    if os.path.exists(self.path(leftover)):
                        os.remove(self.path(leftover))
                self.put("in.raw", data)
                self.put("rec.wav", b"a recording")
                self.put("old.wav", EARLIER_WAVE)
                run = self.run_tool("--json", *args)
                self.assertEqual(run.status, status, run)
                if harness.WINDOWS:
                    record.pop("reason", None)
                lines = self.json_lines(run)
                self.assertEqual(len(lines), 2, run)
                got = {key: lines[0].get(key) for key in record}
                self.assertEqual(got, record)
                counts = {"converted": 0, "failed": 0, "skipped": 0, "collided": 0}
                counts[record["status"]] = 1
                counts["input_bytes"] = 1001 if record["status"] == "converted" else 0
                self.assertEqual(lines[1], {"summary": counts})
                # Messages still go to standard error, as without --json.
                self.assertEqual(run.stderr, record.get("message", "").encode())
                self.assertEqual(self.get("old.wav"), EARLIER_WAVE)

    def test_json_with_the_audio_on_standard_output_is_refused(self):
        self.put("in.raw", b"\x01\x80")
        self.assertRun(self.run_tool("--json", "in.raw", "-"), 1,
                       stderr=b"Error: --json writes to the standard output, which OUTPUT - takes for the audio; "
                              b"give OUTPUT a file name.")

    def test_no_clobber(self):
        data = random_bytes(300, 51)
        self.put("in.raw", data)
        for option in ("-n", "--no-clobber"):
            with self.subTest(option):
                self.put("out.wav", EARLIER_WAVE)
                self.assertRun(self.run_tool(option, "in.raw", "out.wav"), 0)
                self.assertEqual(self.get("out.wav"), EARLIER_WAVE)
                self.assertConverted(self.run_tool(option, "in.raw", "new.wav"), data, output="new.wav")
                os.remove(self.path("new.wav"))
        # Whatever stands at OUTPUT is left alone, as -n says: a recording in the output's place
        # too, at the start as when it appears during the run; without -n it is refused.
        self.put("rec.wav", b"a recording")
        self.assertRun(self.run_tool("-n", "in.raw", "rec.wav"), 0)
        self.assertEqual(self.get("rec.wav"), b"a recording")
        self.assertRun(self.run_tool("in.raw", "rec.wav"), 1,
                       stderr=b"Error: rec.wav exists and is not a WAVE file; it was left as it is.")

    def test_no_clobber_keeps_a_file_that_appears_meanwhile(self):
        # The input is a FIFO, so the run has looked at the output's place long before it
        # would put the new file there; a file made at the name meanwhile stays.
        self.posix_only("FIFOs")
        os.mkfifo(self.path("live.raw"))
        process = subprocess.Popen(harness.COMMAND + ["--json", "-n", "live.raw", "out.wav"], cwd=self.dir,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        with open(self.path("live.raw"), "wb") as writer:
            # More than the first block, which is read before the output's place is looked at.
            writer.write(b"\x01\x80" * 2**18)
            writer.flush()
            time.sleep(0.3)
            self.put("out.wav", b"made meanwhile")
            writer.write(b"\x01\x80" * 1000)
        stdout, stderr = process.communicate(timeout=60)
        self.assertEqual((process.returncode, stderr), (0, b""))
        self.assertEqual(self.get("out.wav"), b"made meanwhile")
        self.assertIn(b'"status":"skipped"', stdout)
        self.assertEqual(sorted(os.listdir(self.dir)), ["live.raw", "out.wav"])

    def test_names_with_controls_are_quoted_in_messages(self):
        self.posix_only("control characters in file names")
        cases = [  # name, input given, message
            ("a line break", "x\nmissing.raw", b"Error: 'x'$'\\n''missing.raw' could not read."),
            ("an escape sequence", "\x1b[2Jx.raw", b"Error: ''$'\\033''[2Jx.raw' could not read."),
            ("a byte that is not UTF-8", "a\udcffb.raw", b"Error: 'a'$'\\377''b.raw' could not read."),
            ("a quote first", "'q.raw", b"Error: ''\\''q.raw' could not read."),
            ("a plain name stays as it is", "take 1 (copy): \u9332.raw",
             "Error: take 1 (copy): \u9332.raw could not read.".encode()),
        ]
        for name, given, message in cases:
            with self.subTest(name):
                run = subprocess.run(harness.COMMAND + [os.fsencode(given)], cwd=self.dir, capture_output=True,
                                     stdin=subprocess.DEVNULL, env=environment_with_locale("C.UTF-8"), timeout=60)
                self.assertEqual((run.returncode, run.stdout, run.stderr), (1, b"", message))

    def test_options_that_go_with_each(self):
        self.put("in.raw", b"\x01\x80")
        cases = [
            (["--jobs", "2", "in.raw"], b"Error: --jobs goes with --each."),
            (["in.raw", "--output-dir", "out"], b"Error: --output-dir goes with --each."),
            (["in.raw", "--output-dir=out"], b"Error: --output-dir goes with --each."),
            (["--name", "*.raw", "in.raw"], b"Error: --name goes with --each."),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.assertRun(self.run_tool(*args), 1, stderr=message)
                self.assertEqual(sorted(os.listdir(self.dir)), ["in.raw"])

    def test_each_after_double_dash_is_a_file_name(self):
        data = random_bytes(10, 52)
        self.put("in.raw", data)
        self.assertConverted(self.run_tool("in.raw", "--", "--each"), data, output="--each")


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
        if not harness.WINDOWS:
            self.skipTest("cmd.exe runs only the Windows build")
        self.put("in.raw", b"\x01\x80")
        exe = "Z:" + os.path.abspath(harness.COMMAND[-1]).replace("/", "\\")
        with open(self.path("run.bat"), "w", newline="\r\n") as bat:
            bat.write(f'@echo off\n"{exe}" %*\necho  status=%ERRORLEVEL%\n')
        cases = [("converted", ["in.raw", "out.wav"], 0), ("missing input", ["missing.raw", "out.wav"], 1),
                 ("output not created", ["in.raw", "nowhere\\out.wav"], -1)]
        for name, args, status in cases:
            with self.subTest(name):
                for _ in range(3):
                    done = subprocess.run(harness.COMMAND[:-1] + ["cmd", "/c", "run.bat"] + args, cwd=self.dir,
                                          stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
                    # Wine's cmd now and then loses all of a batch file's output on a loaded
                    # machine; a run that printed nothing at all, not even its status line, says
                    # nothing of the program and is made again.
                    if done.stdout:
                        break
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


if __name__ == "__main__":
    harness.main(__doc__)
