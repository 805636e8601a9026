#!/usr/bin/env python3
"""Runs the Windows build under Wine with file names from many scripts; interrupts and kills it,
runs two at once and gives it a console, to see what the Windows calls leave behind; and reads
the resources built into sm2wav.exe.

Usage: windows_names_test.py [unittest options] -- COMMAND...
COMMAND is Wine and sm2wav.exe. Wine takes its ANSI code page from the Unix locale, so this
runs once with LANG=C.UTF-8 (code page 1252) and once with LANG=ja_JP.UTF-8 (code page 932).
Names reach the program in UTF-16 whatever the code page; messages show them in the code page,
byte for byte as the narrow command line gave them.
"""

import locale
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import wave
import xml.etree.ElementTree as ElementTree

import harness
from harness import ConverterTestCase, STATUS_OUTPUT_FAILED, expected_wave, project_version, random_bytes, size_report

# Each is the stem of an input and an output name. The emoji lies outside the Basic
# Multilingual Plane, so it takes two UTF-16 units and no ANSI code page holds it.
NAMES = [
    ("Japanese", "録音"),
    ("Korean", "녹음"),
    ("Cyrillic", "Запись"),
    ("accented Latin", "été"),
    ("Japanese and an accent", "出力é"),
    ("emoji and a space", "🎤 take"),
]

# An earlier output that a run may replace: it begins like a WAVE file. Anything else is
# likely a recording, which is never replaced.
EARLIER_OUTPUT = b"RIFF\0\0\0\0WAVE" + b"earlier output"
WINE_SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "wine_server")

# The system's reason at the end of "could not write: ..." and "could not be checked (...): ...",
# by Windows error: Wine's English text, and that of Windows itself.
REASONS = {
    "ERROR_PATH_NOT_FOUND": (b"Path not found", b"The system cannot find the path specified"),
    "ERROR_INVALID_NAME": (b"Invalid name", b"The filename, directory name, or volume label syntax is incorrect"),
    "ERROR_ACCESS_DENIED": (b"Access denied", b"Access is denied"),
}

# What the narrow command line makes of characters that the code page lacks: Windows' best-fit
# replacement where there is one, else one "?" for each UTF-16 unit.
BEST_FIT = {"cp932": {"é": "e"}, "cp1252": {}}


def ansi_code_page() -> str:
    name = os.environ.get("LC_ALL") or os.environ.get("LC_CTYPE") or os.environ.get("LANG") or "C"
    return "cp932" if name.startswith("ja_JP") else "cp1252"


def shown(path: str) -> bytes:
    """The bytes that a message shows for `path`, as the narrow command line gave them."""
    code_page = ansi_code_page()
    shown_bytes = b""
    for character in path:
        try:
            shown_bytes += character.encode(code_page)
        except UnicodeEncodeError:
            replacement = BEST_FIT[code_page].get(character)
            shown_bytes += replacement.encode(code_page) if replacement else b"?" * (2 if ord(character) > 0xFFFF else 1)
    return shown_bytes


def windows_path(path: str) -> str:
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def run_captured(command: list[str], cwd: str, stdout=subprocess.PIPE, timeout: float = 120) -> harness.Run:
    """Runs `command`, its standard error read from a file: the Wine server that a run may start
    keeps the standard error it was given open until it exits, some seconds after the last
    program, and a pipe there would hold every such run until then."""
    with tempfile.TemporaryFile() as stderr:
        done = subprocess.run(command, cwd=cwd, stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr,
                              timeout=timeout)
        stderr.seek(0)
        return harness.Run(done.returncode, done.stdout or b"", stderr.read())


class NameTestCase(ConverterTestCase):
    def run_tool(self, *args: str, timeout: float = 120) -> harness.Run:
        return run_captured(harness.COMMAND + list(args), self.dir, timeout=timeout)

    def assertOnlyFiles(self, *names: str):
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(names))

    def empty_directory(self):
        shutil.rmtree(self.dir)
        os.mkdir(self.dir)

    def assertRefused(self, run: harness.Run, status: int, message: bytes, error: str | None = None):
        """The run failed with "Error: " + `message`, and with the system's text for `error`
        after it where one is given."""
        if error is None:
            self.assertRun(run, status, stderr=b"Error: " + message)
            return
        self.assertEqual((run.status, run.stdout), (status, b""), run)
        self.assertIn(run.stderr, [b"Error: " + message + b": " + reason + b"." for reason in REASONS[error]])


class NamesInEveryScript(NameTestCase):
    """Every name opens and is written exactly as given, whatever the ANSI code page holds."""

    def test_conversions_write_exactly_the_named_output(self):
        data = random_bytes(3001, 21)
        for case, stem in NAMES:
            with self.subTest(case):
                self.empty_directory()
                self.put(f"{stem}.raw", data)
                self.assertConverted(self.run_tool(f"{stem}.raw", f"{stem} 変換.wav"), data, output=f"{stem} 変換.wav")
                self.assertOnlyFiles(f"{stem}.raw", f"{stem} 変換.wav")
                self.assertConverted(self.run_tool(f"{stem}.raw"), data, output=f"{stem}.wav")
                self.assertOnlyFiles(f"{stem}.raw", f"{stem} 変換.wav", f"{stem}.wav")
                self.assertEqual(self.get(f"{stem}.raw"), data)

    def test_existing_output_is_replaced(self):
        data = random_bytes(2000, 22)
        for case, stem in NAMES:
            with self.subTest(case):
                self.empty_directory()
                self.put(f"{stem}.raw", data)
                self.put(f"{stem}.wav", EARLIER_OUTPUT * 10000)
                self.assertConverted(self.run_tool(f"{stem}.raw", f"{stem}.wav"), data, output=f"{stem}.wav")
                self.assertOnlyFiles(f"{stem}.raw", f"{stem}.wav")

    def test_path_longer_than_260_characters(self):
        directory = os.path.join(*["録音フォルダ-" + "x" * 40] * 6)
        os.makedirs(self.path(directory))
        data = random_bytes(1000, 23)
        self.put(os.path.join(directory, "in.raw"), data)
        output = os.path.join(directory, "出力.wav")
        self.assertGreater(len(output), 260)
        self.assertConverted(self.run_tool(os.path.join(directory, "in.raw"), output.replace("/", "\\")),
                             data, output=output)
        self.assertEqual(sorted(os.listdir(self.path(directory))), ["in.raw", "出力.wav"])


class NamesKeptForDevices(NameTestCase):
    """Files on a disk whose names Windows keeps for its devices, as a card written on another
    system holds them: read and written as files, while a device named as OUTPUT is refused."""

    def test_a_file_named_like_a_device_is_converted_beside_itself(self):
        data = random_bytes(3001, 28)
        for stem in ["aux", "con", "com1", "nul ", "PRN", "lpt9", "CONOUT$"]:
            with self.subTest(stem):
                self.empty_directory()
                self.put(f"{stem}.raw", data)
                self.assertConverted(self.run_tool(f"{stem}.raw"), data, output=f"{stem}.wav")
                self.assertConverted(self.run_tool(f"{stem}.raw", "take.wav"), data, output="take.wav")
                os.mkdir(self.path("card"))
                os.rename(self.path(f"{stem}.raw"), self.path(f"card/{stem}.raw"))
                self.assertConverted(self.run_tool("--rm", f"card\\{stem}.raw"), data, output=f"card/{stem}.wav")
                self.assertEqual(sorted(os.listdir(self.path("card"))), [f"{stem}.wav"])
                with wave.open(self.path(f"card/{stem}.wav"), "rb") as reader:
                    self.assertEqual((reader.getnchannels(), reader.getsampwidth(), reader.getframerate()), (2, 2, 8000))
                    frames = reader.readframes(reader.getnframes())
                samples = harness.sign_magnitude_to_twos_complement(data)
                self.assertEqual(list(struct.unpack(f"<{len(frames) // 2}h", frames)), samples + [0] * (len(samples) % 2))

    def test_devices_are_still_refused(self):
        data = random_bytes(64, 29)
        for output in ["com1.wav", "AUX", "lpt1.wav", "prn .wav"]:
            with self.subTest(output):
                self.empty_directory()
                self.put("take.raw", data)
                self.assertRefused(self.run_tool("take.raw", output), 1,
                                   output.encode() + b" is a device that sm2wav does not write (it writes the null, "
                                   b"zero and full devices and terminals); nothing was written.")
                self.assertOnlyFiles("take.raw")
        # Named like a device with no such file there: the device, which is no sample file
        # (Wine opens some of them, and has nothing behind others).
        for name in ["aux.raw", "com1.raw", "prn.raw"]:
            with self.subTest(name):
                self.empty_directory()
                refusals = [b"Error: " + name.encode() + b" could not be measured; it must be a regular file.",
                            b"Error: " + name.encode() + b" could not read."]
                run = self.run_tool(name, "take.wav")
                self.assertEqual((run.status, run.stdout), (1, b""), run)
                self.assertIn(run.stderr, refusals)
                self.assertOnlyFiles()


class MessagesInTheAnsiCodePage(NameTestCase):
    """Refusals leave everything as it was, and their messages show names as before."""

    def test_refusals(self):
        data = random_bytes(64, 24)
        for case, stem in NAMES:
            raw, wav = f"{stem}.raw", f"{stem}.wav"
            cases = [
                ("missing input", [f"無い{stem}.raw", wav], 1, shown(f"無い{stem}.raw") + b" could not read.", None),
                ("input is a directory", [stem, wav], 1, shown(stem) + b" is a directory, not a sample file.", None),
                ("output is the input", [raw, raw], 1, shown(raw) + b" is the input file; it would be overwritten.",
                 None),
                ("output is the input, other spelling", [raw, ".\\" + raw], 1,
                 shown(".\\" + raw) + b" is the input file; it would be overwritten.", None),
                ("output is the input by its full path", [raw, windows_path(self.path(raw))], 1,
                 shown(windows_path(self.path(raw))) + b" is the input file; it would be overwritten.", None),
                ("output in a missing directory", [raw, f"{stem}\\無い\\{wav}"], STATUS_OUTPUT_FAILED,
                 shown(f"{stem}\\無い\\{wav}") + b" could not write", "ERROR_PATH_NOT_FOUND"),
                ("output name that Windows refuses", [raw, f"{stem}?.wav"], STATUS_OUTPUT_FAILED,
                 shown(f"{stem}?.wav") + b" could not write", "ERROR_INVALID_NAME"),
            ]
            for name, args, status, message, error in cases:
                with self.subTest(f"{case}: {name}"):
                    self.empty_directory()
                    os.mkdir(self.path(stem))
                    self.put(raw, data)
                    self.put(wav, EARLIER_OUTPUT)
                    self.assertRefused(self.run_tool(*args), status, message, error)
                    self.assertEqual((self.get(raw), self.get(wav)), (data, EARLIER_OUTPUT))
                    self.assertOnlyFiles(stem, raw, wav)

    def test_existing_output_that_is_not_a_wave_file_is_left_alone(self):
        data = random_bytes(64, 26)
        recordings = [
            ("text", b"earlier output"),
            ("RIFF, but not WAVE", b"RIFF\x04\0\0\0AVI LIST"),
            ("shorter than a WAVE file's signature", b"RIFF"),
        ]
        for case, stem in NAMES:
            for kind, recording in recordings:
                with self.subTest(f"{case}: {kind}"):
                    self.empty_directory()
                    self.put(f"{stem}.raw", data)
                    self.put(f"{stem}.wav", recording)
                    self.assertRefused(self.run_tool(f"{stem}.raw"), 1,
                                       shown(f"{stem}.wav") + b" exists and is not a WAVE file; it was left as it is.")
                    self.assertEqual(self.get(f"{stem}.wav"), recording)
                    self.assertOnlyFiles(f"{stem}.raw", f"{stem}.wav")

    def test_disks_by_their_device_paths(self):
        # Refused before anything is opened. Wine has no disks behind these names, so what it
        # can show is the refusal itself, not that a real disk was spared.
        self.empty_directory()
        self.put("take.raw", random_bytes(64, 27))
        for device in ["\\\\.\\PhysicalDrive0", "//./physicaldrive1", "\\\\.\\C:",
                       "\\\\?\\GLOBALROOT\\Device\\Harddisk0\\Partition1",
                       "\\\\?\\Volume{12345678-1234-1234-1234-123456789abc}"]:
            with self.subTest(device):
                self.assertRefused(self.run_tool("take.raw", device), 1,
                                   device.encode() + b" is a block device, which sm2wav does not write; nothing was "
                                                     b"written.")
                self.assertOnlyFiles("take.raw")

    def test_output_that_standard_output_writes_to(self):
        self.put("録音.raw", b"\x01\x80")
        self.put("録音.wav", b"")
        with open(self.path("録音.wav"), "ab") as standard_output:
            run = run_captured(harness.COMMAND + ["録音.raw", "録音.wav"], self.dir, stdout=standard_output)
        self.assertRun(run, 1, stderr=b"Error: " + shown("録音.wav") + b" is the standard output, which carries the size report.")
        self.assertEqual(self.get("録音.wav"), b"")

    def test_usage_text(self):
        run = self.run_tool("/?")
        self.assertEqual((run.status, run.stderr), (0, b""))
        self.assertTrue(run.stdout.startswith(b"Usage: sm2wav [-n] [-u] [-q] [--verify] [--rm] [--no-preserve-time] [--json]\n"
                                                   b"              [--] INPUT [OUTPUT]\n"), run.stdout)


def interrupted_run(command: list[str], cwd: str, under_way, signal_number: int) -> bytes:
    """Runs `command` until `under_way()` holds, then sends it `signal_number`; returns what the
    run wrote to standard output."""
    with tempfile.TemporaryFile() as errors:
        process = subprocess.Popen(command, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=errors)
        try:
            deadline = time.monotonic() + 60
            while not under_way() and process.poll() is None and time.monotonic() < deadline:
                time.sleep(0.05)
            if not under_way():
                errors.seek(0)
                raise AssertionError(f"the run never got under way: status {process.poll()}, files "
                                     f"{sorted(os.listdir(cwd))}, standard error {errors.read()!r}")
            process.send_signal(signal_number)
            stdout, _ = process.communicate(timeout=120)
        finally:
            if process.poll() is None:
                process.kill()
                process.communicate()
        return stdout


def files_once_settled(directory: str, expected: list[str]) -> list[str]:
    """The files in `directory`, once they are `expected` or some seconds have passed: the Wine
    server closes a killed process's handles, and so removes its files marked for deletion,
    only once it has noticed the process is gone, which on a loaded machine takes a while."""
    deadline = time.monotonic() + 60
    while sorted(os.listdir(directory)) != sorted(expected) and time.monotonic() < deadline:
        time.sleep(0.1)
    return sorted(os.listdir(directory))


class Interruption(NameTestCase):
    """An interrupted run leaves the earlier output, or nothing, and never its new file. Wine
    turns SIGINT into the console's Ctrl-C event, which the program handles; SIGKILL ends the
    process as taskkill /F or a crash does, running nothing of it, so only the new file's
    delete disposition removes it then."""

    SIGNALS = [("Ctrl-C", signal.SIGINT), ("killed", signal.SIGKILL)]

    def test_interrupted_run_leaves_the_earlier_output_or_nothing(self):
        self.sparse("録音.raw", 3 * 2**30)
        for signal_name, signal_number in self.SIGNALS:
            for earlier in [EARLIER_OUTPUT, None]:
                with self.subTest(f"{signal_name}, {'an earlier output' if earlier else 'no earlier output'}"):
                    for name in os.listdir(self.dir):
                        if name != "録音.raw":
                            os.remove(self.path(name))
                    if earlier:
                        self.put("録音.wav", earlier)
                    stdout = interrupted_run(harness.COMMAND + ["録音.raw", "録音.wav"], self.dir,
                                             lambda: any(name.endswith(".tmp") for name in os.listdir(self.dir)),
                                             signal_number)
                    # Wine ends the process with status 0 on Ctrl-C; Windows gives STATUS_CONTROL_C_EXIT.
                    self.assertEqual(stdout, b"", "a report means the run completed before the interruption")
                    expected = ["録音.raw", "録音.wav"] if earlier else ["録音.raw"]
                    self.assertEqual(files_once_settled(self.dir, expected), sorted(expected))
                    if earlier:
                        self.assertEqual(self.get("録音.wav"), earlier)


class RunsTogether(NameTestCase):
    """Two runs writing one output at the same time both succeed, and the output is one whole
    recording: the run that finishes second finds the first one's WAVE file in place of the file
    it checked, and replaces that in turn."""

    def run_together(self, lengths: dict[str, int], earlier: bytes | None):
        """Starts one run per input, all writing 出力.wav, and gives each one's status, report and messages."""
        if os.path.exists(self.path("出力.wav")):
            os.remove(self.path("出力.wav"))
        if earlier:
            self.put("出力.wav", earlier)
        errors = [tempfile.TemporaryFile() for _ in lengths]
        for stderr in errors:
            self.addCleanup(stderr.close)
        processes = [subprocess.Popen(harness.COMMAND + [name, "出力.wav"], cwd=self.dir,
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=stderr)
                     for name, stderr in zip(lengths, errors)]
        results = [(process.communicate(timeout=300)[0], process.returncode) for process in processes]
        for stderr in errors:
            stderr.seek(0)
        return [(status, stdout, stderr.read()) for (stdout, status), stderr in zip(results, errors)]

    def assertOneWholeOutput(self, lengths: dict[str, int]):
        self.assertOnlyFiles(*lengths, "出力.wav")
        with wave.open(self.path("出力.wav")) as output:
            frames = output.getnframes()
        self.assertIn(frames * 4, lengths.values())
        self.assertEqual(os.path.getsize(self.path("出力.wav")), 44 + frames * 4)

    def test_two_runs_writing_one_output(self):
        lengths = {"一.raw": 48 * 2**20, "二.raw": 48 * 2**20 + 4}
        for name, length in lengths.items():
            self.sparse(name, length)
        for earlier in [EARLIER_OUTPUT, None]:
            with self.subTest("an earlier output" if earlier else "no earlier output"):
                results = self.run_together(lengths, earlier)
                self.assertEqual(results, [(0, size_report(length), b"") for length in lengths.values()])
                self.assertOneWholeOutput(lengths)

    def test_a_run_checking_the_output_while_another_replaces_it(self):
        # Replacing a file leaves its name empty for a moment; a run that looks then must take
        # the file as gone, not fail. The moment is short, so the two runs meet many times.
        lengths = {"一.raw": 8 * 2**20, "二.raw": 8 * 2**20 + 4}
        for name, length in lengths.items():
            self.sparse(name, length)
        expected = [(0, size_report(length), b"") for length in lengths.values()]
        for round_number in range(40):
            results = self.run_together(lengths, EARLIER_OUTPUT)
            self.assertEqual(results, expected, f"round {round_number + 1}")
            self.assertOneWholeOutput(lengths)


class Console(NameTestCase):
    """Wine gives a program a console when its standard output is a terminal. The report then
    goes through the console's own call, in UTF-16, so it shows in Japanese in any code page;
    Wine's console passes it on to the terminal in UTF-8."""

    def test_report_on_the_console(self):
        data = random_bytes(12345, 28)
        self.put("録音.raw", data)
        status, received, _ = harness.run_on_terminal(harness.COMMAND + ["録音.raw"], self.dir)
        # Wine's console hides and shows the cursor around the text, and ends lines with CR LF.
        text = re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", received).replace(b"\r\n", b"\n")
        self.assertEqual((status, text), (0, "ファイルのサイズ:12345 バイト\n".encode()))
        self.assertEqual(self.get("録音.wav"), expected_wave(data))


class UnprivilegedUser(NameTestCase):
    """Access rights as a user without administrator rights meets them."""

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0 or shutil.which("setpriv") is None:
            raise unittest.SkipTest("needs root and setpriv to run Wine as another user")
        cls.home = tempfile.mkdtemp(prefix="sm2wav-wine-")
        shutil.chown(cls.home, "nobody", "nogroup")
        cls.as_nobody = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                         "env", f"HOME={cls.home}", f"WINEPREFIX={cls.home}/prefix"]
        # One lasting server for this user too, started with Wine's services apart from the runs:
        # otherwise each run starts them, and anything they write lands on its standard error.
        cls.wine_server = harness.reachable_copy(WINE_SERVER)  # nobody may not reach the clone
        prepared = run_captured(cls.as_nobody + ["sh", cls.wine_server, "start", f"{cls.home}/wineboot.log"], cls.home,
                                timeout=300)
        if prepared.status != 0:
            shutil.rmtree(cls.home, ignore_errors=True)
            raise unittest.SkipTest(f"Wine does not start as nobody here: {prepared.stderr[-300:]!r}")

    @classmethod
    def tearDownClass(cls):
        run_captured(cls.as_nobody + ["sh", cls.wine_server, "stop"], cls.home, timeout=60)
        shutil.rmtree(cls.home, ignore_errors=True)

    def test_outputs_that_the_directory_or_the_file_protects(self):
        executable = os.path.abspath(harness.COMMAND[-1])
        shutil.copy(executable, self.path("sm2wav.exe"))
        data = random_bytes(1001, 25)
        os.mkdir(self.path("読み取り専用"))
        self.put("読み取り専用/録音.raw", data)
        self.put("読み取り専用/上書き可.wav", EARLIER_OUTPUT)
        self.put("書き込み禁止.wav", EARLIER_OUTPUT)
        os.chmod(self.path("読み取り専用/上書き可.wav"), 0o666)
        os.chmod(self.path("書き込み禁止.wav"), 0o444)
        for name in ["", "sm2wav.exe", "読み取り専用", "読み取り専用/録音.raw", "読み取り専用/上書き可.wav", "書き込み禁止.wav"]:
            shutil.chown(self.path(name), "nobody", "nogroup")
        os.chmod(self.path("読み取り専用"), 0o555)
        command = self.as_nobody + harness.COMMAND[:-1] + [self.path("sm2wav.exe")]

        def run(*args: str) -> harness.Run:
            return run_captured(command + list(args), self.dir)

        with self.subTest("writable output in a read-only directory: written in place"):
            self.assertConverted(run("読み取り専用\\録音.raw", "読み取り専用\\上書き可.wav"), data,
                                 output="読み取り専用/上書き可.wav")
            self.assertEqual(sorted(os.listdir(self.path("読み取り専用"))), ["上書き可.wav", "録音.raw"])
        # Written in place, an output is emptied by Ctrl-C; a killed run cannot empty it, but
        # leaves it without the "RIFF" that its first bytes get last, so that it is never taken
        # for a complete recording.
        self.sparse("大きい.raw", 3 * 2**30)
        in_place = self.path("読み取り専用/上書き可.wav")
        for signal_name, signal_number, beginning in [("Ctrl-C", signal.SIGINT, b""),
                                                      ("killed", signal.SIGKILL, b"\0\0\0\0")]:
            with self.subTest(f"written in place, {signal_name}: left beginning with {beginning!r}"):
                self.put("読み取り専用/上書き可.wav", EARLIER_OUTPUT)
                interrupted_run(command + ["大きい.raw", "読み取り専用\\上書き可.wav"], self.dir,
                                lambda: os.path.getsize(in_place) > 2**20, signal_number)
                self.assertEqual(files_once_settled(self.path("読み取り専用"), ["上書き可.wav", "録音.raw"]),
                                 ["上書き可.wav", "録音.raw"])
                with open(in_place, "rb") as f:
                    self.assertEqual(f.read(4), beginning)
        os.remove(self.path("大きい.raw"))
        with self.subTest("read-only output: refused, untouched"):
            self.assertRefused(run("読み取り専用\\録音.raw", "書き込み禁止.wav"), STATUS_OUTPUT_FAILED,
                               shown("書き込み禁止.wav") + b" could not write", "ERROR_ACCESS_DENIED")
            self.assertEqual(self.get("書き込み禁止.wav"), EARLIER_OUTPUT)
            self.assertOnlyFiles("sm2wav.exe", "読み取り専用", "書き込み禁止.wav")
        with self.subTest("output that may be written but not read: refused, as it cannot be checked"):
            self.put("読めない.wav", EARLIER_OUTPUT)
            shutil.chown(self.path("読めない.wav"), "nobody", "nogroup")
            os.chmod(self.path("読めない.wav"), 0o222)
            self.assertRefused(run("読み取り専用\\録音.raw", "読めない.wav"), 1,
                               shown("読めない.wav") + b" could not be checked (nothing was written)",
                               "ERROR_ACCESS_DENIED")
            self.assertEqual(self.get("読めない.wav"), EARLIER_OUTPUT)
            os.remove(self.path("読めない.wav"))
        with self.subTest("output in a directory that cannot be entered: refused, as it cannot be checked"):
            os.mkdir(self.path("閉鎖"), 0o000)
            try:
                self.assertRefused(run("読み取り専用\\録音.raw", "閉鎖\\録音.wav"), 1,
                                   shown("閉鎖\\録音.wav") + b" could not be checked (nothing was written)",
                                   "ERROR_ACCESS_DENIED")
            finally:
                os.rmdir(self.path("閉鎖"))
        with self.subTest("new output in a read-only directory: not created"):
            self.assertRefused(run("読み取り専用\\録音.raw", "読み取り専用\\新規.wav"), STATUS_OUTPUT_FAILED,
                               shown("読み取り専用\\新規.wav") + b" could not write", "ERROR_ACCESS_DENIED")
            self.assertEqual(sorted(os.listdir(self.path("読み取り専用"))), ["上書き可.wav", "録音.raw"])


def read_resources(executable: bytes) -> dict[tuple[int, int], bytes]:
    """The resources of a PE32+ executable, keyed by numeric type and name."""
    pe = struct.unpack_from("<I", executable, 0x3C)[0]
    if executable[pe:pe + 4] != b"PE\0\0":
        raise ValueError("not a PE file")
    section_count, optional_size = struct.unpack_from("<H", executable, pe + 6)[0], struct.unpack_from("<H", executable, pe + 20)[0]
    optional = pe + 24
    if struct.unpack_from("<H", executable, optional)[0] != 0x20B:
        raise ValueError("not PE32+")
    resource_rva = struct.unpack_from("<I", executable, optional + 112 + 2 * 8)[0]
    sections = []
    for i in range(section_count):
        _, virtual_size, virtual_address, raw_size, raw_pointer = struct.unpack_from("<8sIIII", executable, optional + optional_size + 40 * i)
        sections.append((virtual_address, max(virtual_size, raw_size), raw_pointer))

    def offset(rva: int) -> int:
        for virtual_address, size, raw_pointer in sections:
            if virtual_address <= rva < virtual_address + size:
                return rva - virtual_address + raw_pointer
        raise ValueError(f"RVA {rva:#x} in no section")

    base = offset(resource_rva)

    def entries(directory: int) -> list[tuple[int, int, bool]]:
        named, numbered = struct.unpack_from("<HH", executable, base + directory + 12)
        listed = []
        for i in range(named + numbered):
            name, target = struct.unpack_from("<II", executable, base + directory + 16 + 8 * i)
            listed.append((name, target & 0x7FFFFFFF, bool(target & 0x80000000)))
        return listed

    resources = {}
    for type_id, names, _ in entries(0):
        for name_id, languages, _ in entries(names):
            for _, leaf, is_directory in entries(languages):
                if not is_directory:
                    data_rva, size = struct.unpack_from("<II", executable, base + leaf)
                    resources[(type_id, name_id)] = executable[offset(data_rva):offset(data_rva) + size]
    return resources


def read_version_node(data: bytes, start: int = 0) -> tuple[str, bytes, dict]:
    """One node of a VS_VERSIONINFO tree: its key, its value and its children by key."""
    def aligned(position: int) -> int:
        return (position + 3) & ~3
    length, value_length, is_text = struct.unpack_from("<HHH", data, start)
    key_end = start + 6
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[start + 6:key_end].decode("utf-16-le")
    value_start = aligned(key_end + 2)
    value = data[value_start:value_start + (value_length * 2 if is_text else value_length)]
    children = {}
    position = aligned(value_start + len(value))
    while position < start + length:
        child_key, child_value, grandchildren = read_version_node(data, position)
        children[child_key] = (child_value, grandchildren)
        position = aligned(position + struct.unpack_from("<H", data, position)[0])
    return key, value, children


class ExecutableResources(unittest.TestCase):
    """What Windows reads from sm2wav.exe and sm2wav-drop.exe before it runs them, and what
    Explorer shows."""

    RT_VERSION, RT_MANIFEST = 16, 24

    @classmethod
    def setUpClass(cls):
        with open(harness.COMMAND[-1], "rb") as f:
            cls.resources = read_resources(f.read())
        # The drop program is built beside sm2wav.exe and ships with it.
        with open(os.path.join(os.path.dirname(harness.COMMAND[-1]), "sm2wav-drop.exe"), "rb") as f:
            cls.drop_resources = read_resources(f.read())

    def test_manifest_declares_long_paths(self):
        self.assertIn((self.RT_MANIFEST, 1), self.resources, "no manifest for the process (RT_MANIFEST 1)")
        manifest = ElementTree.fromstring(self.resources[(self.RT_MANIFEST, 1)])
        v1, v3 = "{urn:schemas-microsoft-com:asm.v1}", "{urn:schemas-microsoft-com:asm.v3}"
        compatibility = "{urn:schemas-microsoft-com:compatibility.v1}"
        self.assertEqual(manifest.tag, f"{v1}assembly")
        self.assertEqual(manifest.get("manifestVersion"), "1.0")
        long_paths = manifest.find(f"{v3}application/{v3}windowsSettings/"
                                   "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}longPathAware")
        self.assertIsNotNone(long_paths)
        self.assertEqual(long_paths.text, "true")
        level = manifest.find(f"{v3}trustInfo/{v3}security/{v3}requestedPrivileges/{v3}requestedExecutionLevel")
        self.assertEqual(level.get("level"), "asInvoker")
        supported = {os_entry.get("Id") for os_entry in manifest.iterfind(f"{compatibility}compatibility/{compatibility}application/{compatibility}supportedOS")}
        self.assertIn("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}", supported, "Windows 10 and 11 not declared")

    def test_version_resource(self):
        for program, resources in (("sm2wav.exe", self.resources), ("sm2wav-drop.exe", self.drop_resources)):
            with self.subTest(program):
                self.assertIn((self.RT_VERSION, 1), resources, "no version resource")
                key, fixed, children = read_version_node(resources[(self.RT_VERSION, 1)])
                self.assertEqual(key, "VS_VERSION_INFO")
                signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", fixed)
                self.assertEqual(signature, 0xFEEF04BD)
                version = tuple(int(part) for part in project_version().split(".")) + (0,)
                numbers = (file_ms >> 16, file_ms & 0xFFFF, file_ls >> 16, file_ls & 0xFFFF)
                self.assertEqual(numbers, version)
                self.assertEqual((product_ms, product_ls), (file_ms, file_ls))
                tables = children["StringFileInfo"][1]
                self.assertEqual(len(tables), 1)
                strings = {name: value.decode("utf-16-le").rstrip("\0")
                           for name, (value, _) in next(iter(tables.values()))[1].items()}
                self.assertEqual({name: strings.get(name) for name in ("ProductName", "OriginalFilename", "FileVersion", "ProductVersion")},
                                 {"ProductName": "sm2wav", "OriginalFilename": program,
                                  "FileVersion": project_version(), "ProductVersion": project_version()})
                self.assertIn("WAVE", strings.get("FileDescription", ""))
        run = run_captured(harness.COMMAND + ["--version"], os.getcwd())
        self.assertEqual(run.stdout, f"sm2wav {project_version()}\n".encode())


def main() -> None:
    if "--" not in sys.argv or sys.argv.index("--") == len(sys.argv) - 1:
        sys.exit(__doc__)
    split = sys.argv.index("--")
    harness.COMMAND = sys.argv[split + 1:-1] + [os.path.abspath(sys.argv[-1])]  # each case runs in its own directory
    harness.WINDOWS = True
    locale_name = os.environ.get("LC_ALL") or os.environ.get("LANG") or "C"
    try:
        locale.setlocale(locale.LC_CTYPE, locale_name)
    except locale.Error:
        sys.exit(f"the locale {locale_name} does not exist here (localedef -i ja_JP -f UTF-8 ja_JP.UTF-8 makes"
                 " the Japanese one); without it Wine would not use the code page these tests expect")
    print(f"locale {locale_name}: ANSI code page {ansi_code_page()}", file=sys.stderr)
    # The first Wine program started in a locale other than the prefix's last one may find Wine
    # bringing the prefix up to date; one run of the program first keeps that out of the cases.
    with tempfile.TemporaryDirectory() as scratch:
        warm_up = run_captured(harness.COMMAND + ["--version"], scratch, timeout=300)
    print(f"first run in this locale: status {warm_up.status}, {warm_up.stdout!r}", file=sys.stderr)
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:split], verbosity=2)


if __name__ == "__main__":
    main()
