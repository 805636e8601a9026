#!/usr/bin/env python3
"""Runs sm2wav with its standard streams as INPUT and OUTPUT (`-`), with FIFOs, and past the
32-bit RIFF limit, and reads what it writes byte for byte and with independent readers.

Usage: stream_test.py SUITE [unittest options] -- COMMAND...
The helpers and expected bytes are those of harness.py.
"""

import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import unittest
import wave

import harness
from harness import (ConverterTestCase, EARLIER_WAVE, STATUS_OUTPUT_FAILED, WAVE_LIMIT_INPUT, expected_wave,
                     random_bytes, sign_magnitude_to_twos_complement, size_report)

NO_NAME = b"Error: %s has no file name to name the output after; give OUTPUT (- for standard output)."
BLOCK = 1 << 18  # the converter's block: cases around it cross its edges


def streaming_wave(data: bytes) -> bytes:
    """The output for a stream whose header could not be completed: both sizes 0xFFFFFFFF."""
    whole = expected_wave(data)
    return whole[:4] + b"\xff\xff\xff\xff" + whole[8:40] + b"\xff\xff\xff\xff" + whole[44:]


def report_line(length: int) -> bytes:
    # Standard error stays a text stream on Windows, its line ending the system's own.
    return size_report(length) + (b"\r\n" if harness.WINDOWS else b"\n")



def skip_traced_faults(case: unittest.TestCase) -> None:
    """Skips a case whose faults strace injects into the run's own system calls where other
    code makes calls too: an emulator, or a sanitizer's run-time (which also fails under ptrace)."""
    if os.environ.get("SM2WAV_NO_TRACE"):
        case.skipTest(os.environ["SM2WAV_NO_TRACE"])
    if len(harness.COMMAND) > 1:
        case.skipTest("behind an emulator, whose own system calls the faults would hit")

class StreamTestCase(ConverterTestCase):
    def run_streams(self, *args: str, stdin=None, stdout=None, feed: bytes | None = None,
                    timeout: float = 120) -> harness.Run:
        """Runs the tool with `stdin` and `stdout` as given (a file object or descriptor), or
        pipes: `feed` is written into the standard input's pipe from another thread, and what the
        standard output's pipe receives is the run's stdout."""
        with tempfile.TemporaryFile() as stderr:
            process = subprocess.Popen(harness.COMMAND + list(args), cwd=self.dir,
                                       stdin=subprocess.PIPE if feed is not None else
                                       (stdin if stdin is not None else subprocess.DEVNULL),
                                       stdout=stdout if stdout is not None else subprocess.PIPE, stderr=stderr)
            feeder = None
            if feed is not None:
                def write_all():
                    try:
                        process.stdin.write(feed)
                    except BrokenPipeError:
                        pass
                    finally:
                        try:
                            process.stdin.close()
                        except BrokenPipeError:
                            pass
                feeder = threading.Thread(target=write_all)
                feeder.start()
            received = b""
            if stdout is None:
                with process.stdout:
                    received = process.stdout.read()
            status = process.wait(timeout=timeout)
            if feeder is not None:
                feeder.join(timeout=timeout)
            stderr.seek(0)
            return harness.Run(status, received, stderr.read())


# Inputs for every form: empty, a stray byte, odd sample counts, and lengths around the block.
STREAM_INPUTS = [
    ("empty", b""),
    ("one byte, which is not copied", b"\x05"),
    ("one sample and a silent one", bytes.fromhex("01 80")),
    ("three samples and a stray byte", bytes.fromhex("01 80 ff 7f 00 c0 07")),
    ("every sample value", struct.pack("<65536H", *range(65536))),
    ("a block and a stray byte", random_bytes(BLOCK - 44 + 1, 40)),
    ("past three blocks, an odd count", random_bytes(3 * BLOCK + 2, 41)),
]


class StreamForms(StreamTestCase):
    """Each form of `-`, with every input of the table, byte for byte."""

    def test_pipe_in_to_a_file(self):
        for name, data in STREAM_INPUTS:
            with self.subTest(name):
                self.put("out.wav", EARLIER_WAVE)
                self.assertRun(self.run_streams("-", "out.wav", feed=data), 0, size_report(len(data)))
                self.assertEqual(self.get("out.wav"), expected_wave(data))
                self.assertEqual(sorted(os.listdir(self.dir)), ["out.wav"])

    def test_standard_input_redirected_from_a_file(self):
        for name, data in STREAM_INPUTS:
            with self.subTest(name):
                self.put("in.raw", data)
                with open(self.path("in.raw"), "rb") as given:
                    self.assertRun(self.run_streams("-", "out.wav", stdin=given), 0, size_report(len(data)))
                self.assertEqual(self.get("out.wav"), expected_wave(data))

    def test_file_to_a_pipe_out(self):
        for name, data in STREAM_INPUTS:
            with self.subTest(name):
                self.put("in.raw", data)
                # Measured: the header is exact; the report goes to standard error.
                self.assertRun(self.run_streams("in.raw", "-"), 0, expected_wave(data), report_line(len(data)))

    def test_pipe_to_pipe_carries_the_streaming_header(self):
        for name, data in STREAM_INPUTS:
            with self.subTest(name):
                self.assertRun(self.run_streams("-", "-", feed=data), 0, streaming_wave(data), report_line(len(data)))

    def test_pipe_to_standard_output_in_a_file(self):
        data = random_bytes(BLOCK + 7, 42)
        cases = [  # name, how the file is opened, what it holds before, whether the sizes are written
            ("a new file", "wb", b"", True),
            ("after what the shell wrote first", "r+b", b"a title line\n", True),
            # A file opened to append takes every write at its end: no place to go back to.
            ("appended to", "ab", b"earlier\n", False),
        ]
        for name, mode, before, sized in cases:
            if mode == "ab" and harness.WINDOWS:
                continue  # Windows has no such mode: cmd's >> opens the file and moves to its end
            with self.subTest(name):
                with open(self.path("out.wav"), "wb") as f:
                    f.write(before)
                with open(self.path("out.wav"), mode) as given:
                    given.seek(0, os.SEEK_END)
                    self.assertRun(self.run_streams("-", "-", stdout=given, feed=data), 0, b"",
                                   report_line(len(data)))
                self.assertEqual(self.get("out.wav"), before + (expected_wave(data) if sized else streaming_wave(data)))

    def test_fifo_in(self):
        self.posix_only("FIFOs")
        data = random_bytes(2 * BLOCK + 3, 43)
        os.mkfifo(self.path("pipe.raw"))
        cases = [("to a file", ["pipe.raw", "out.wav"], b""), ("to a pipe", ["pipe.raw", "-"], b"")]
        for name, args, _ in cases:
            with self.subTest(name):
                def feed():
                    with open(self.path("pipe.raw"), "wb") as writer:  # waits for the reader
                        writer.write(data)
                feeder = threading.Thread(target=feed)
                feeder.start()
                run = self.run_streams(*args)
                feeder.join(timeout=60)
                if args[1] == "-":
                    self.assertRun(run, 0, streaming_wave(data), report_line(len(data)))
                else:
                    self.assertRun(run, 0, size_report(len(data)))
                    self.assertEqual(self.get("out.wav"), expected_wave(data))

    def test_closed_reader(self):
        self.put("in.raw", random_bytes(3 * BLOCK, 44))
        for name, args, feed in [("measured input", ["in.raw", "-"], None),
                                 ("streamed input", ["-", "-"], random_bytes(3 * BLOCK, 45))]:
            with self.subTest(name):
                reading, writing = os.pipe()
                os.close(reading)
                try:
                    run = self.run_streams(*args, stdout=writing, feed=feed)
                finally:
                    os.close(writing)
                if harness.WINDOWS:  # the system's own words for it
                    self.assertEqual(run.status, STATUS_OUTPUT_FAILED, run)
                    self.assertTrue(run.stderr.startswith(b"Error: standard output could not write: "), run)
                else:
                    self.assertRun(run, STATUS_OUTPUT_FAILED, stderr=b"Error: standard output could not write: Broken pipe.")


class StreamRefusals(StreamTestCase):
    """What a stream cannot be, refused with a message of its own and every file left as it was;
    and what it still is, however it comes."""

    def test_terminals_are_refused(self):
        self.posix_only("pseudo-terminals of this kind")
        import pty
        self.put("in.raw", b"\x01\x80")
        self.put("out.wav", EARLIER_WAVE)
        cases = [  # name, arguments, the terminal's place, message
            ("standard input", ["-", "out.wav"], "stdin",
             b"Error: standard input is a terminal; the samples must come from a file or a pipe."),
            ("standard output", ["in.raw", "-"], "stdout",
             b"Error: standard output is a terminal; the audio must go to a file or a pipe."),
            ("a terminal named as the input", ["TERMINAL", "out.wav"], None,
             b"Error: %s is a terminal; the samples must come from a file or a pipe."),
        ]
        for name, args, place, message in cases:
            with self.subTest(name):
                controller, terminal = pty.openpty()
                try:
                    terminal_name = os.ttyname(terminal)
                    args = [terminal_name if a == "TERMINAL" else a for a in args]
                    if b"%s" in message:
                        message = message % terminal_name.encode()
                    with tempfile.TemporaryFile() as stderr:
                        streams = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL}
                        if place:
                            streams[place] = terminal
                        status = subprocess.run(harness.COMMAND + args, cwd=self.dir, stderr=stderr, timeout=60,
                                                **streams).returncode
                        stderr.seek(0)
                        self.assertEqual((status, stderr.read()), (1, message))
                finally:
                    os.close(terminal)
                    os.close(controller)
                self.assertEqual(self.get("out.wav"), EARLIER_WAVE)
                self.assertEqual(sorted(os.listdir(self.dir)), ["in.raw", "out.wav"])

    def test_a_stream_needs_an_output_path(self):
        cases = [("a pipe", ["-"], b"\x01\x80", b"standard input")]
        if not harness.WINDOWS:
            # Refused before any writer comes: the run waits for none.
            os.mkfifo(self.path("pipe.raw"))
            cases.append(("a FIFO", ["pipe.raw"], None, b"pipe.raw"))
        for name, args, feed, shown in cases:
            with self.subTest(name):
                self.assertRun(self.run_streams(*args, feed=feed), 1, stderr=NO_NAME % shown)
                self.assertNotIn("-.wav", os.listdir(self.dir))
                self.assertNotIn("pipe.wav", os.listdir(self.dir))

    def test_standard_input_from_a_file_still_needs_an_output_path(self):
        self.put("in.raw", b"\x01\x80")
        cases = [("-", b"standard input")]
        if not harness.WINDOWS:
            cases.append(("/dev/stdin", b"/dev/stdin"))  # as root, it once made /dev/stdin.wav
        for argument, shown in cases:
            with self.subTest(argument):
                with open(self.path("in.raw"), "rb") as given:
                    self.assertRun(self.run_streams(argument, stdin=given), 1, stderr=NO_NAME % shown)
                self.assertEqual(sorted(os.listdir(self.dir)), ["in.raw"])

    def test_standard_input_is_measured_from_where_it_stands(self):
        self.posix_only("standard input handed on past a file's start")
        data = random_bytes(3000, 47)
        cases = [  # name, what the file holds before the samples, what the run gives
            ("a WAVE header skipped by the caller", expected_wave(b"")[:44], (0, expected_wave(data))),
            ("a WAVE file behind skipped bytes", b"x" * 44, None),
        ]
        for name, before, outcome in cases:
            with self.subTest(name):
                body = data if outcome else expected_wave(data)
                self.put("capture", before + body)
                with open(self.path("capture"), "rb") as given:
                    given.seek(44)
                    run = self.run_streams("-", "body.wav", stdin=given)
                if outcome:
                    self.assertRun(run, 0, stdout=size_report(len(data)))
                    self.assertEqual(self.get("body.wav"), outcome[1])
                else:
                    self.assertRun(run, 1,
                                   stderr=b"Error: standard input is already a WAVE file; its samples are not raw.")
                    self.assertFalse(os.path.exists(self.path("body.wav")))
                if os.path.exists(self.path("body.wav")):
                    os.remove(self.path("body.wav"))

    def test_a_wave_file_streamed_in_is_refused(self):
        self.put("out.wav", EARLIER_WAVE)
        wave_file = expected_wave(random_bytes(5000, 46))
        cases = [  # name, what is streamed in
            ("a whole WAVE file", wave_file),
            ("its 12-byte signature alone", wave_file[:12]),
            ("an RF64 signature alone", b"RF64" + wave_file[4:12]),
        ]
        for name, streamed in cases:
            for args in (["-", "out.wav"], ["-", "-"]):
                with self.subTest(name, args=args):
                    self.assertRun(self.run_streams(*args, feed=streamed), 1,
                                   stderr=b"Error: standard input is already a WAVE file; its samples are not raw.")
                    self.assertEqual(self.get("out.wav"), EARLIER_WAVE)
                    self.assertEqual(sorted(os.listdir(self.dir)), ["out.wav"])
        with self.subTest("eleven bytes of it are samples"):
            self.assertRun(self.run_streams("-", "out.wav", feed=wave_file[:11]), 0, size_report(11))
            self.assertEqual(self.get("out.wav"), expected_wave(wave_file[:11]))

    def test_a_failed_read_tells_its_reason_on_a_terminal(self):
        self.posix_only("descriptors, resource limits and pseudo-terminals")
        import pty
        import resource
        import tty

        def no_descriptor_to_spare():
            resource.setrlimit(resource.RLIMIT_NOFILE, (3, 3))

        def run(given: int, before, on_terminal: bool) -> tuple[int, bytes]:
            with tempfile.TemporaryFile() as stderr:
                master, terminal = pty.openpty() if on_terminal else (-1, -1)
                try:
                    if on_terminal:
                        tty.setraw(terminal)
                    process = subprocess.Popen(harness.COMMAND + ["-", "out.wav"], cwd=self.dir, stdin=given,
                                               stdout=subprocess.DEVNULL,
                                               stderr=terminal if on_terminal else stderr, preexec_fn=before)
                    if on_terminal:
                        os.close(terminal)
                        terminal = -1
                        shown = harness.read_terminal(master)
                    status = process.wait(timeout=60)
                finally:
                    for descriptor in (master, terminal):
                        if descriptor >= 0:
                            os.close(descriptor)
                if not on_terminal:
                    stderr.seek(0)
                    shown = stderr.read()
                return status, shown

        cases = [  # name, which end of a pipe is the standard input, what the child does first, the reason
            ("a descriptor open only for writing", "write end", None, b"Bad file descriptor"),
            ("no descriptor left to copy it to", "read end", no_descriptor_to_spare, b"Invalid argument"),
        ]
        for name, end, before, reason in cases:
            with self.subTest(name):
                if before is not None and (len(harness.COMMAND) > 1 or os.environ.get("SM2WAV_NO_TRACE")):
                    self.skipTest("an emulator or a sanitizer's run-time needs descriptors of its own to start")
                if before is not None:
                    harness.skip_where_the_loader_runs_first(self, "the limit of three descriptors")
                reading, writing = os.pipe()
                try:
                    given = writing if end == "write end" else reading
                    self.assertEqual(run(given, before, False), (1, b"Error: standard input could not read."))
                    self.assertEqual(run(given, before, True),
                                     (1, b"Error: standard input could not read: " + reason + b".\n"))
                finally:
                    os.close(reading)
                    os.close(writing)
                self.assertFalse(os.path.exists(self.path("out.wav")))

    def test_a_late_or_patient_writer_is_waited_for(self):
        self.posix_only("FIFOs and non-blocking descriptors")
        import fcntl
        import time
        data = random_bytes(3 * BLOCK + 5, 48)
        os.mkfifo(self.path("pipe.raw"))

        def late_writer():
            time.sleep(1)  # the run has opened the FIFO and waits for a writer by then
            try:  # without waiting: a run that did not wait for the writer has gone by now
                writing = os.open(self.path("pipe.raw"), os.O_WRONLY | os.O_NONBLOCK)
            except OSError:
                return
            os.set_blocking(writing, True)
            with os.fdopen(writing, "wb") as writer:
                writer.write(data)

        def slow_feed(writing: int):
            with os.fdopen(writing, "wb") as writer:
                time.sleep(0.5)  # the first read finds nothing yet
                writer.write(data[:1000])
                writer.flush()
                time.sleep(0.5)
                writer.write(data[1000:])

        cases = ["a FIFO whose writer comes late", "standard input left non-blocking"]
        for name in cases:
            with self.subTest(name):
                if name.startswith("a FIFO"):
                    feeder = threading.Thread(target=late_writer)
                    feeder.start()
                    run = self.run_streams("pipe.raw", "out.wav")
                else:
                    reading, writing = os.pipe()
                    fcntl.fcntl(reading, fcntl.F_SETFL, fcntl.fcntl(reading, fcntl.F_GETFL) | os.O_NONBLOCK)
                    feeder = threading.Thread(target=slow_feed, args=(writing,))
                    feeder.start()
                    try:
                        run = self.run_streams("-", "out.wav", stdin=reading)
                    finally:
                        os.close(reading)
                feeder.join(timeout=60)
                self.assertRun(run, 0, size_report(len(data)))
                self.assertEqual(self.get("out.wav"), expected_wave(data))
                os.remove(self.path("out.wav"))

    def test_a_block_device_as_standard_input_is_measured(self):
        self.posix_only("loop devices")
        if os.geteuid() != 0:
            self.skipTest("attaching a loop device needs root")
        data = random_bytes(64 * 1024, 49)  # whole sectors: a loop device is as long as they are
        harness.attach_loop_device(self, "loop.raw", "backing.raw", data)
        with open(self.path("loop.raw"), "rb") as given:
            self.assertRun(self.run_streams("-", "out.wav", stdin=given), 0, size_report(len(data)))
        self.assertEqual(self.get("out.wav"), expected_wave(data))


class StreamReaders(StreamTestCase):
    """Independent readers take what flows through the pipes."""

    odd_sample_count = 40001

    def setUp(self):
        super().setUp()
        self.data = random_bytes(2 * self.odd_sample_count, 47)
        self.put("in.raw", self.data)
        self.samples = sign_magnitude_to_twos_complement(self.data) + [0]

    def pipe_into(self, tool_args: list[str], reader: list[str]) -> bytes:
        """sm2wav `tool_args` | `reader`, the input fed through a pipe when it is `-`."""
        with open(self.path("in.raw"), "rb") as given:
            tool = subprocess.Popen(harness.COMMAND + tool_args, cwd=self.dir, stdin=given,
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            read = subprocess.run(reader, stdin=tool.stdout, capture_output=True, timeout=120)
            tool.stdout.close()
            self.assertEqual(tool.wait(timeout=120), 0)
        self.assertEqual(read.returncode, 0, read.stderr)
        return read.stdout

    def test_ffmpeg_reads_both_headers_from_a_pipe(self):
        if shutil.which("ffmpeg") is None:
            self.skipTest("ffmpeg is not installed")
        decode = ["ffmpeg", "-nostdin", "-v", "error", "-f", "wav", "-i", "-", "-f", "s16le", "-"]
        expected = struct.pack(f"<{len(self.samples)}h", *self.samples)
        with self.subTest("exact header"):
            self.assertEqual(self.pipe_into(["in.raw", "-"], decode), expected)
        with self.subTest("streaming header"):
            # A pipe in as well: cat stands for the program that makes the samples.
            with open(self.path("in.raw"), "rb") as given:
                cat = subprocess.Popen(["cat"], stdin=given, stdout=subprocess.PIPE)
                tool = subprocess.Popen(harness.COMMAND + ["-", "-"], cwd=self.dir, stdin=cat.stdout,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
                cat.stdout.close()
                read = subprocess.run(decode, stdin=tool.stdout, capture_output=True, timeout=120)
                tool.stdout.close()
                self.assertEqual((tool.wait(timeout=120), cat.wait(timeout=120)), (0, 0))
            self.assertEqual((read.returncode, read.stderr, read.stdout), (0, b"", expected))

    def test_sox_reads_the_streaming_header(self):
        if shutil.which("sox") is None:
            self.skipTest("sox is not installed")
        raw = self.pipe_into(["-", "-"], ["sox", "-V1", "-t", "wav", "-", "-t", "s16", "-"])
        self.assertEqual(list(struct.unpack(f"<{len(raw) // 2}h", raw)), self.samples)

    def test_python_wave_module_reads_a_pipe_in(self):
        with open(self.path("in.raw"), "rb") as given:
            self.assertRun(self.run_streams("-", "out.wav", feed=given.read()), 0, size_report(len(self.data)))
        with wave.open(self.path("out.wav"), "rb") as reader:
            self.assertEqual((reader.getnchannels(), reader.getsampwidth(), reader.getframerate()), (2, 2, 8000))
            frames = reader.readframes(reader.getnframes())
        self.assertEqual(list(struct.unpack(f"<{len(frames) // 2}h", frames)), self.samples)


class StreamLimits(StreamTestCase):
    """Past the 32-bit RIFF limit: RF64 for a measured input, and for a streamed one into a file;
    "until the end" for a stream into a pipe or onto a standard output. About four GiB are
    written in each case, on the disk that holds the test folders; the inputs are sparse files
    or /dev/zero, so that each case takes seconds."""

    def setUp(self):
        super().setUp()
        if len(harness.COMMAND) > 1:
            # The header is the same pure code that the unit tests run on every platform.
            self.skipTest("four GiB through an emulator take too long for CI")

    def stream(self, producer: list[str], *args: str, stdout=None, prefix: list[str] = ()) -> harness.Run:
        """`producer | sm2wav ARGS`, with the tool's standard output a file object if given."""
        with tempfile.TemporaryFile() as stderr, tempfile.TemporaryFile() as captured:
            source = subprocess.Popen(producer, cwd=self.dir, stdout=subprocess.PIPE)
            tool = subprocess.Popen(list(prefix) + harness.COMMAND + list(args), cwd=self.dir, stdin=source.stdout,
                                    stdout=stdout if stdout is not None else captured, stderr=stderr)
            source.stdout.close()
            status = tool.wait(timeout=600)
            source.wait(timeout=60)
            stderr.seek(0)
            captured.seek(0)
            return harness.Run(status, captured.read(), stderr.read())

    def zeros(self, length: int) -> list[str]:
        return ["head", "-c", str(length), "/dev/zero"]

    def marked_input(self, name: str, length: int) -> dict[int, bytes]:
        """A sparse input with random bytes at its start, in its middle and at its end; returns
        them by where they are."""
        marks = {0: random_bytes(BLOCK + 100, 50), (1 << 31) - 1000: random_bytes(2000, 51),
                 length - 5000: random_bytes(5000, 52)}
        self.sparse(name, length)
        with open(self.path(name), "r+b") as f:
            for at, data in marks.items():
                f.seek(at)
                f.write(data)
        return marks

    def assertRf64(self, name: str, length: int) -> None:
        """The RF64 header for an input of `length` bytes, and independent readers that agree."""
        frames = (length // 2 + 1) // 2
        data_length = frames * 4
        with open(self.path(name), "rb") as f:
            head = f.read(80)
            f.seek(0, os.SEEK_END)
            self.assertEqual(f.tell(), 80 + data_length)
        self.assertEqual(head[:48], b"RF64\xff\xff\xff\xffWAVEds64" + struct.pack("<IQQQI", 28, 72 + data_length,
                                                                                     data_length, frames, 0))
        self.assertEqual(head[72:], b"data\xff\xff\xff\xff")
        self.assertEqual(head[48:72], expected_wave(b"")[12:36])
        if shutil.which("ffprobe"):
            probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=duration_ts",
                                    "-of", "default=noprint_wrappers=1", self.path(name)],
                                   capture_output=True, text=True, check=True).stdout.split()
            self.assertEqual(probe, [f"duration_ts={frames}"])
        if shutil.which("sndfile-info"):
            info = subprocess.run(["sndfile-info", self.path(name)], capture_output=True, text=True).stdout
            self.assertRegex(info, rf"Frames\s*: {frames}\n")

    def test_measured_input_past_the_limit_is_rf64(self):
        length = WAVE_LIMIT_INPUT + 3  # one frame past the last RIFF one, and a stray byte
        self.sparse("big.raw", length)
        self.assertRun(self.run_tool("big.raw", "big.wav", timeout=600), 0, size_report(length))
        self.assertRf64("big.wav", length)
        if shutil.which("sndfile-info"):
            info = subprocess.run(["sndfile-info", self.path("big.wav")], capture_output=True, text=True).stdout
            self.assertRegex(info, r"Duration\s*: 37:16:57\.727")

    def test_stream_at_the_largest_riff_size_keeps_the_44_byte_header(self):
        self.posix_only("head and /dev/zero")
        self.put("out.wav", EARLIER_WAVE)
        self.assertRun(self.stream(self.zeros(WAVE_LIMIT_INPUT), "-", "out.wav"), 0, size_report(WAVE_LIMIT_INPUT))
        data_length = WAVE_LIMIT_INPUT - 1
        with open(self.path("out.wav"), "rb") as f:
            head = f.read(48)
            f.seek(0, os.SEEK_END)
            self.assertEqual(f.tell(), 44 + data_length)
        self.assertEqual(head, expected_wave(b"")[:4] + struct.pack("<I", 36 + data_length) + expected_wave(b"")[8:40]
                         + struct.pack("<I", data_length) + bytes(4))
        self.assertEqual(sorted(os.listdir(self.dir)), ["out.wav"])

    def test_stream_past_the_limit_into_a_file_is_the_measured_rf64(self):
        self.posix_only("cat and chattr")
        length = WAVE_LIMIT_INPUT + 1  # one frame past the last RIFF one, an odd sample count
        self.marked_input("big.raw", length)
        self.assertRun(self.run_tool("big.raw", "measured.wav", timeout=600), 0, size_report(length))
        self.assertRf64("measured.wav", length)
        cases = [("a new file", "out.wav", None)]
        if os.geteuid() == 0 and shutil.which("chattr"):
            # A folder that lets no name go: the earlier output is written in place, its tag last.
            cases.append(("written in place", "kept/out.wav", "kept"))
        for name, output, append_only in cases:
            with self.subTest(name):
                if append_only:
                    os.mkdir(self.path(append_only))
                    self.put(output, EARLIER_WAVE)
                    if subprocess.run(["chattr", "+a", self.path(append_only)], capture_output=True).returncode:
                        self.skipTest("this file system keeps no folder attributes")
                    self.addCleanup(subprocess.run, ["chattr", "-a", self.path(append_only)])
                    self.put("small.raw", b"\x01\x80")
                    written_in_place = self.run_tool("small.raw", output).status == 0
                    os.remove(self.path("small.raw"))
                    if not written_in_place:
                        self.skipTest("this build does not look for an append-only folder (the portable one)")
                else:
                    self.put(output, EARLIER_WAVE)
                self.assertRun(self.stream(["cat", "big.raw"], "-", output), 0, size_report(length))
                same = subprocess.run(["cmp", self.path("measured.wav"), self.path(output)], capture_output=True)
                self.assertEqual(same.returncode, 0, same.stdout)
                if append_only:
                    subprocess.run(["chattr", "-a", self.path(append_only)], check=True)
                    self.assertEqual(os.listdir(self.path(append_only)), ["out.wav"])
                os.remove(self.path(output))
        self.assertEqual(sorted(name for name in os.listdir(self.dir) if name != "kept"), ["big.raw", "measured.wav"])

    def test_stream_past_the_limit_onto_standard_output_runs_on(self):
        # Written directly, with nothing to fall back on should a move be cut short: the
        # streaming header stays, and every sample behind it, as a pipe would have them.
        self.posix_only("head and /dev/zero")
        length = WAVE_LIMIT_INPUT + 1
        data_length = length + 2  # an odd sample count, completed by a silent one
        with open(self.path("out.wav"), "wb") as given:
            run = self.stream(self.zeros(length), "-", "-", stdout=given)
        self.assertRun(run, 0, b"", report_line(length))
        with open(self.path("out.wav"), "rb") as f:
            head = f.read(44 + 36)
            f.seek(0, os.SEEK_END)
            self.assertEqual(f.tell(), 44 + data_length)
        self.assertEqual(head, streaming_wave(b"") + bytes(36))

    def test_a_pipe_past_the_limit_runs_on_for_ffmpeg(self):
        # Into a pipe nothing can be written again: the streaming header goes out, every sample
        # follows, and ffmpeg reads them all. (sox stops after 4 GiB of them, with status 0.)
        self.posix_only("head, /dev/zero and a shell pipeline")
        if shutil.which("ffmpeg") is None:
            self.skipTest("ffmpeg is not installed")
        length = WAVE_LIMIT_INPUT + 1000001  # an odd sample count, completed by a silent one
        decoded = subprocess.run(
            ["sh", "-c", 'head -c "$1" /dev/zero | "$2" - - 2>/dev/null | '
                         'ffmpeg -nostdin -v error -f wav -i - -f s16le - | wc -c', "sh", str(length), *harness.COMMAND],
            cwd=self.dir, capture_output=True, text=True, timeout=600)
        self.assertEqual((decoded.stdout.strip(), decoded.stderr), (str(length + 2), ""))  # and the silent sample

    def test_a_failed_move_leaves_what_was_there(self):
        self.posix_only("strace")
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed")
        skip_traced_faults(self)
        length = WAVE_LIMIT_INPUT + 1
        cases = [  # name, the fault, whether an earlier output is there, status, message
            ("a full disk", "pwrite64:error=ENOSPC:when=1", True, STATUS_OUTPUT_FAILED,
             b"Error: out.wav could not write: No space left on device."),
            ("a failed read back", "pread64:error=EIO:when=1", False, STATUS_OUTPUT_FAILED,
             b"Error: out.wav could not write: Input/output error."),
            ("an interruption", "pwrite64:signal=SIGINT:when=1", True, -2, b""),
        ]
        for name, fault, earlier, status, message in cases:
            with self.subTest(name):
                if fault.startswith("pread64"):  # the loader reads the libraries' headers with it
                    harness.skip_where_the_loader_runs_first(self, f"the first pread64's fault ({fault})")
                if earlier:
                    self.put("out.wav", EARLIER_WAVE)
                run = self.stream(self.zeros(length), "-", "out.wav",
                                  prefix=["strace", "-f", "-qq", "-o", "/dev/null", "-e", "inject=" + fault])
                self.assertEqual((run.status, run.stderr), (status, message))
                self.assertEqual(sorted(os.listdir(self.dir)), ["out.wav"] if earlier else [])
                if earlier:
                    self.assertEqual(self.get("out.wav"), EARLIER_WAVE)
                    os.remove(self.path("out.wav"))


if __name__ == "__main__":
    harness.main(__doc__)
