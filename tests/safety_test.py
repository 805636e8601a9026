#!/usr/bin/env python3
"""Runs the sm2wav executable where runs go wrong in real life and checks that nothing is lost.

Usage: safety_test.py [unittest options] -- COMMAND...
Interruptions, a full disk, a reader that went away, closed standard streams, the standard
output named as OUTPUT, inputs that are not files, permissions, links, FIFOs, runs racing for
one output and file-size limits: each case says what must be left behind. Expected bytes are
computed here from the WAVE and sign-and-magnitude definitions, never by the code under test.
The cases need POSIX signals, descriptors and devices on the build's own processor, so the
Windows and cross builds skip them; a case that needs root or a mount says so when it skips.
"""

import os
import re
import resource
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import threading
import time
import unittest

from cli_test import STATUS_OUTPUT_FAILED, ConverterTestCase, Run, expected_wave, random_bytes, size_report

COMMAND: list[str] = []
SKIP_REASON = ""
SKIPPED = 77  # the exit status that tells CTest the whole suite was skipped

EARLIER = b"RIFF an earlier output that must survive a failed run" * 20
NEW_FILE = re.compile(r"\.sm2wav-[a-z2-7]{12}\.tmp")
NOBODY = 65534


def silent_wave_header(length: int) -> bytes:
    """The header of the output for `length` bytes of zeros (a sparse input)."""
    data_length = (length // 2 + 1) // 2 * 4
    return struct.pack("<4sI4s4sIHHIIHH4sI", b"RIFF", 36 + data_length, b"WAVE", b"fmt ", 16, 1, 2,
                       8000, 32000, 4, 16, b"data", data_length)


class SafetyTestCase(ConverterTestCase):
    def setUp(self):
        super().setUp()
        os.chmod(self.dir, 0o755)  # an unprivileged run must reach it

    def put(self, name: str, data: bytes, mode: int | None = None) -> None:
        super().put(name, data)
        if mode is not None:
            os.chmod(self.path(name), mode)

    def listing(self, directory: str = "") -> list[str]:
        return sorted(os.listdir(self.path(directory)))

    def run_tool(self, *args: str, prefix: tuple[str, ...] = (), timeout: float = 120, **options) -> Run:
        options.setdefault("stdin", subprocess.DEVNULL)
        options.setdefault("stdout", subprocess.PIPE)
        options.setdefault("stderr", subprocess.PIPE)
        done = subprocess.run(list(prefix) + COMMAND + list(args), cwd=self.dir, timeout=timeout, **options)
        return Run(done.returncode, done.stdout or b"", done.stderr or b"")

    def run_shell(self, script: str, timeout: float = 120) -> Run:
        """Runs `script` in sh with $0 set to the executable."""
        done = subprocess.run(["sh", "-c", script, COMMAND[0]] + COMMAND[1:], cwd=self.dir, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=timeout)
        return Run(done.returncode, done.stdout, done.stderr)

    def assertHolds(self, name: str, expected: bytes) -> None:
        """Compares a file with the bytes it must hold, without printing megabytes when they differ."""
        try:
            actual = self.get(name)
        except FileNotFoundError:
            self.fail(f"{name} is missing; expected {len(expected)} bytes")
        if actual != expected:
            differs = next((i for i, (a, b) in enumerate(zip(actual, expected)) if a != b),
                           min(len(actual), len(expected)))
            self.fail(f"{name} holds {len(actual)} bytes, expected {len(expected)}; they differ from byte {differs} "
                      f"({actual[differs:differs + 8].hex(' ')} instead of {expected[differs:differs + 8].hex(' ')})")

    def require_root(self, why: str) -> None:
        if os.geteuid() != 0:
            self.skipTest(f"needs root {why}")

    def wait_for_new_file(self, process: subprocess.Popen, at_least: int, directory: str = "",
                          pattern: re.Pattern = NEW_FILE) -> None:
        """Waits until the run's new file (or the file matching `pattern`) holds `at_least` bytes."""
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            for name in os.listdir(self.path(directory)):
                if pattern.fullmatch(name):
                    try:
                        if os.path.getsize(self.path(os.path.join(directory, name))) >= at_least:
                            return
                    except FileNotFoundError:
                        pass
            if process.poll() is not None:
                self.fail(f"the run ended (status {process.returncode}) before its file was seen")
            time.sleep(0.001)
        process.kill()
        self.fail("the run's file never appeared")

    def as_user_without_root_privileges(self) -> tuple[str, ...]:
        """The command prefix that runs without root's right to write anything anywhere."""
        if os.geteuid() != 0:
            return ()
        if shutil.which("setpriv") is None:
            self.skipTest("setpriv is not installed, and root writes any file")
        return ("setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups")


class Interruptions(SafetyTestCase):
    """An interrupted run removes its unfinished file and ends by the signal that stopped it."""

    big = 3 * 2**30  # long enough to interrupt, written to the disk that holds the test directory

    def start(self, *args: str, prefix: tuple[str, ...] = (), **options) -> subprocess.Popen:
        return subprocess.Popen(list(prefix) + COMMAND + list(args), cwd=self.dir, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, **options)

    def test_each_interruption_leaves_the_earlier_output(self):
        self.sparse("big.raw", self.big)
        cases = [  # signal, how much of the new file is written when it arrives
            (signal.SIGINT, 2**20), (signal.SIGTERM, 2**20), (signal.SIGHUP, 2**20), (signal.SIGTERM, 0),
        ]
        for signal_number, written in cases:
            with self.subTest(signal=signal_number.name, written=written):
                self.put("out.wav", EARLIER)
                process = self.start("big.raw", "out.wav")
                self.wait_for_new_file(process, written)
                process.send_signal(signal_number)
                stdout, stderr = process.communicate(timeout=60)
                # A shell reports this as 128 + n.
                self.assertEqual((process.returncode, stdout, stderr), (-signal_number, b"", b""))
                self.assertHolds("out.wav", EARLIER)
                self.assertEqual(self.listing(), ["big.raw", "out.wav"])

    def test_interruption_through_a_link_to_no_file_yet_leaves_nothing(self):
        self.sparse("big.raw", self.big)
        os.mkdir(self.path("store"))
        os.symlink("store/new.wav", self.path("out.wav"))
        process = self.start("big.raw", "out.wav")
        self.wait_for_new_file(process, 2**20, "store")
        process.send_signal(signal.SIGINT)
        process.communicate(timeout=60)
        self.assertEqual(process.returncode, -signal.SIGINT)
        self.assertEqual((self.listing(), self.listing("store")), (["big.raw", "out.wav", "store"], []))

    def test_interruption_of_an_output_written_in_place_empties_it(self):
        # No new file can be made in a read-only directory, so the output itself is written; an
        # empty file then tells the failure, where a partial one would pass for a recording.
        prefix = self.as_user_without_root_privileges()  # setpriv execs the program: one process
        self.sparse("big.raw", self.big)
        os.mkdir(self.path("locked"))
        self.put("locked/out.wav", EARLIER, 0o666)
        os.chmod(self.path("locked"), 0o555)
        self.addCleanup(os.chmod, self.path("locked"), 0o755)
        process = self.start("big.raw", "locked/out.wav", prefix=prefix)
        self.wait_for_new_file(process, 2**20, "locked", re.compile(re.escape("out.wav")))
        process.send_signal(signal.SIGTERM)
        stdout, stderr = process.communicate(timeout=60)
        self.assertEqual((process.returncode, stdout, stderr), (-signal.SIGTERM, b"", b""))
        self.assertEqual((self.listing("locked"), os.path.getsize(self.path("locked/out.wav"))), (["out.wav"], 0))

    def test_an_ignored_interruption_stays_ignored(self):
        # As under nohup, or for a background job of a shell without job control.
        length = 256 * 2**20
        self.sparse("big.raw", length)
        for signal_number in (signal.SIGHUP, signal.SIGINT):
            with self.subTest(signal=signal_number.name):
                self.put("out.wav", EARLIER)
                process = self.start("big.raw", "out.wav",
                                     preexec_fn=lambda: signal.signal(signal_number, signal.SIG_IGN))
                self.wait_for_new_file(process, 0)
                process.send_signal(signal_number)
                stdout, stderr = process.communicate(timeout=120)
                self.assertEqual((process.returncode, stdout, stderr), (0, size_report(length), b""))
                self.assertEqual(os.path.getsize(self.path("out.wav")), 44 + length)
                with open(self.path("out.wav"), "rb") as f:
                    self.assertEqual(f.read(44), silent_wave_header(length))
                self.assertEqual(self.listing(), ["big.raw", "out.wav"])


class FullDisk(SafetyTestCase):
    """A disk that fills up during the run: the output stays as it was, nothing is left."""

    def setUp(self):
        super().setUp()
        os.mkdir(self.path("small"))
        if shutil.which("mount") is None:
            self.skipTest("mount is not installed")
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m,mode=0777", "tmpfs", self.path("small")],
                                 capture_output=True, text=True)
        if mounted.returncode != 0:
            self.skipTest(f"mounting a small tmpfs is not allowed here ({mounted.stderr.strip()})")
        self.addCleanup(subprocess.run, ["umount", "-l", self.path("small")], capture_output=True)
        self.data = random_bytes(3 * 2**20 + 3, 1)
        self.put("in.raw", self.data)

    def test_full_disk(self):
        cases = [  # name, what the small disk holds before and must hold after, the output path
            ("earlier output", {"out.wav": EARLIER}, "small/out.wav"),
            ("no earlier output", {}, "small/out.wav"),
            ("a symbolic link to no file yet", {}, "link.wav"),
        ]
        for name, holds, output in cases:
            with self.subTest(name):
                for stale in os.listdir(self.path("small")):
                    os.remove(self.path("small/" + stale))
                for file_name, data in holds.items():
                    self.put("small/" + file_name, data)
                if output == "link.wav" and not os.path.islink(self.path("link.wav")):
                    os.symlink("small/new.wav", self.path("link.wav"))
                run = self.run_tool("in.raw", output)
                self.assertRun(run, STATUS_OUTPUT_FAILED, stderr=f"Error: {output} could not write.".encode())
                self.assertEqual(self.listing("small"), sorted(holds))
                for file_name, data in holds.items():
                    self.assertHolds("small/" + file_name, data)
                self.assertHolds("in.raw", self.data)


class StandardStreams(SafetyTestCase):
    """The size report and the messages never mix with the output."""

    def setUp(self):
        super().setUp()
        self.data = random_bytes(100003, 2)
        self.put("in.raw", self.data)

    def test_reader_gone_away(self):
        # As in `sm2wav in.raw out.wav | head` where head has already quit.
        reader, writer = os.pipe()
        os.close(reader)
        try:
            run = self.run_tool("in.raw", "out.wav", stdout=writer)
        finally:
            os.close(writer)
        self.assertRun(run, STATUS_OUTPUT_FAILED, stderr=b"Error: standard output could not write.")
        self.assertHolds("out.wav", expected_wave(self.data))

    def test_closed_standard_streams(self):
        cases = [  # redirections, status, stdout, stderr
            ("<&-", 0, size_report(len(self.data)), b""),
            ("2>&-", 0, size_report(len(self.data)), b""),
            ("<&- >&-", STATUS_OUTPUT_FAILED, b"", b"Error: standard output could not write."),
            (">&- 2>&-", STATUS_OUTPUT_FAILED, b"", b""),
            ("<&- >&- 2>&-", STATUS_OUTPUT_FAILED, b"", b""),
        ]
        for redirections, status, stdout, stderr in cases:
            with self.subTest(redirections):
                self.put("out.wav", EARLIER)
                # No file of the run may take a closed descriptor: the report would land in the WAVE.
                self.assertRun(self.run_shell(f'exec "$0" "$@" in.raw out.wav {redirections}'), status, stdout, stderr)
                self.assertHolds("out.wav", expected_wave(self.data))
                self.assertEqual(self.listing(), ["in.raw", "out.wav"])

    def guard_dev_stdout(self):
        """Puts /dev/stdout back should a faulty build replace it, and fails the case."""
        original = os.readlink("/dev/stdout")

        def check():
            if os.path.islink("/dev/stdout") and os.readlink("/dev/stdout") == original:
                return
            os.remove("/dev/stdout")
            os.symlink(original, "/dev/stdout")
            self.fail(f"the run replaced /dev/stdout (put back as a link to {original})")

        self.addCleanup(check)

    def test_output_that_is_the_standard_output(self):
        self.guard_dev_stdout()
        message = b"Error: %s is the standard output, which carries the size report."
        # A pipe.
        run = self.run_tool("in.raw", "/dev/stdout")
        self.assertRun(run, 1, stderr=message % b"/dev/stdout")
        # A regular file, named through /dev/stdout and by its own name; it is not even truncated.
        self.put("report.txt", EARLIER)
        for output in ("/dev/stdout", "report.txt"):
            with self.subTest(output):
                descriptor = os.open(self.path("report.txt"), os.O_WRONLY)
                try:
                    run = self.run_tool("in.raw", output, stdout=descriptor)
                finally:
                    os.close(descriptor)
                self.assertRun(run, 1, stderr=message % output.encode())
                self.assertHolds("report.txt", EARLIER)
        self.assertEqual(self.listing(), ["in.raw", "report.txt"])

    def test_null_device_as_standard_output_is_not_refused(self):
        self.guard_dev_stdout()
        run = self.run_tool("in.raw", "/dev/stdout", stdout=subprocess.DEVNULL)
        self.assertRun(run, 0)
        self.assertEqual(self.listing(), ["in.raw"])


class Inputs(SafetyTestCase):
    """An input that is not a file is refused at once, before the output is touched."""

    def test_inputs_that_are_not_files(self):
        os.mkfifo(self.path("pipe.raw"))
        listening = socket.socket(socket.AF_UNIX)
        self.addCleanup(listening.close)
        listening.bind(self.path("socket.raw"))
        self.put("out.wav", EARLIER)
        for name in ("pipe.raw", "socket.raw", "/dev/zero", "/dev/urandom"):
            with self.subTest(name):
                started = time.monotonic()
                run = self.run_tool(name, "out.wav", timeout=30)  # a FIFO without a writer must not block
                message = f"Error: {name} could not be measured; it must be a regular file."
                self.assertRun(run, 1, stderr=message.encode())
                self.assertLess(time.monotonic() - started, 10)
                self.assertHolds("out.wav", EARLIER)
                self.assertEqual(self.listing(), ["out.wav", "pipe.raw", "socket.raw"])


class Outputs(SafetyTestCase):
    """What is replaced, what is written directly, and what the new file looks like."""

    def setUp(self):
        super().setUp()
        self.data = random_bytes(200001, 3)
        self.wave = expected_wave(self.data)
        self.put("in.raw", self.data)

    def test_user_without_root_privileges(self):
        # Root may write any file and into any directory, so root runs these as nobody.
        as_user = self.as_user_without_root_privileges()
        for directory in ("mine", "locked", "shared"):
            os.mkdir(self.path(directory))
        if as_user:
            os.chown(self.path("mine"), NOBODY, NOBODY)
        self.addCleanup(os.chmod, self.path("locked"), 0o755)
        cases = [  # name, output, its mode, directory mode, status, message, output afterwards
            ("read-only output in a writable directory", "mine/out.wav", 0o444, 0o755,
             STATUS_OUTPUT_FAILED, b"Error: mine/out.wav could not write.", EARLIER),
            ("writable output in a read-only directory: written in place", "locked/out.wav", 0o666, 0o555,
             0, b"", self.wave),
            # Only the owner of a file, or of the sticky directory (like /tmp) that holds it, may
            # rename over it; this user may write it, though.
            ("another user's writable output in a sticky directory: written in place", "shared/out.wav",
             0o666, 0o1777, 0, b"", self.wave),
        ]
        for name, output, mode, directory_mode, status, message, afterwards in cases:
            with self.subTest(name):
                if output.startswith("shared/") and not as_user:
                    self.skipTest("needs root to make a file of another user's")
                self.put(output, EARLIER, mode)
                os.chmod(os.path.dirname(self.path(output)), directory_mode)
                before = os.stat(self.path(output))
                run = self.run_tool("in.raw", output, prefix=as_user)
                self.assertRun(run, status, size_report(len(self.data)) if status == 0 else b"", message)
                self.assertHolds(output, afterwards)
                self.assertEqual(os.stat(self.path(output)).st_ino, before.st_ino, "the file was replaced")
                self.assertEqual(self.listing(os.path.dirname(output)), ["out.wav"])

    def test_symbolic_link_output(self):
        os.mkdir(self.path("store"))
        links = {"relative.wav": "store/real.wav", "absolute.wav": self.path("store/real.wav"),
                 "chain.wav": "relative.wav", "to-nothing.wav": "store/new.wav"}
        for link, destination in links.items():
            os.symlink(destination, self.path(link))
        for link, receiver in [("relative.wav", "store/real.wav"), ("absolute.wav", "store/real.wav"),
                               ("chain.wav", "store/real.wav"), ("to-nothing.wav", "store/new.wav")]:
            with self.subTest(link):
                self.put("store/real.wav", EARLIER)
                if os.path.exists(self.path("store/new.wav")):
                    os.remove(self.path("store/new.wav"))
                self.assertRun(self.run_tool("in.raw", link), 0, size_report(len(self.data)))
                self.assertEqual({name: os.readlink(self.path(name)) for name in links}, links)
                self.assertHolds(receiver, self.wave)
                self.assertEqual(self.listing("store"), sorted({"real.wav", os.path.basename(receiver)}))
                self.assertEqual(self.listing(), sorted(["in.raw", "store", *links]))

    def test_permission_bits(self):
        cases = [  # umask, mode of the earlier output (None: no earlier output), mode afterwards
            (0o027, None, 0o640),
            (0o000, None, 0o666),
            (0o022, 0o640, 0o640),
            (0o077, 0o664, 0o664),
            (0o000, 0o600, 0o600),
        ]
        for umask, earlier_mode, expected_mode in cases:
            with self.subTest(umask=oct(umask), earlier=earlier_mode and oct(earlier_mode)):
                if os.path.exists(self.path("out.wav")):
                    os.remove(self.path("out.wav"))
                if earlier_mode is not None:
                    self.put("out.wav", EARLIER, earlier_mode)
                run = self.run_tool("in.raw", "out.wav", preexec_fn=lambda: os.umask(umask))
                self.assertRun(run, 0, size_report(len(self.data)))
                self.assertEqual(stat.S_IMODE(os.stat(self.path("out.wav")).st_mode), expected_mode)
                self.assertHolds("out.wav", self.wave)

    def test_owner_of_a_replaced_output_is_kept(self):
        self.require_root("to give the earlier output another owner")
        self.put("out.wav", EARLIER, 0o664)
        os.chown(self.path("out.wav"), NOBODY, NOBODY)
        self.assertRun(self.run_tool("in.raw", "out.wav"), 0, size_report(len(self.data)))
        status = os.stat(self.path("out.wav"))
        self.assertEqual((status.st_uid, status.st_gid, stat.S_IMODE(status.st_mode)), (NOBODY, NOBODY, 0o664))

    def test_fifo_output_is_written_directly(self):
        os.mkfifo(self.path("out.wav"))
        received = []

        def read_all():
            with open(self.path("out.wav"), "rb") as fifo:
                received.append(fifo.read())

        reader = threading.Thread(target=read_all)
        reader.start()
        try:
            run = self.run_tool("in.raw", "out.wav", timeout=60)
        finally:
            reader.join(timeout=60)
        self.assertRun(run, 0, size_report(len(self.data)))
        self.assertEqual(received, [self.wave])
        self.assertTrue(stat.S_ISFIFO(os.lstat(self.path("out.wav")).st_mode))
        self.assertEqual(self.listing(), ["in.raw", "out.wav"])

    def test_two_runs_at_once_onto_one_output(self):
        inputs = {"a.raw": random_bytes(2**20 + 6, 4), "b.raw": random_bytes(2**20 - 2, 5)}
        for name, data in inputs.items():
            self.put(name, data)
        waves = {expected_wave(data) for data in inputs.values()}
        self.put("out.wav", EARLIER)
        seen_broken = []
        stop = threading.Event()

        def watch():  # whoever opens the output at any moment finds one complete WAVE
            while not stop.is_set():
                try:
                    content = self.get("out.wav")
                except FileNotFoundError:
                    seen_broken.append("no output at all")
                    continue
                if content != EARLIER and content not in waves:
                    seen_broken.append(f"{len(content)} bytes")

        watcher = threading.Thread(target=watch)
        watcher.start()
        try:
            for _ in range(25):
                runs = [subprocess.Popen(COMMAND + [name, "out.wav"], cwd=self.dir, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE) for name in inputs]
                results = [(run.wait(timeout=60), run.stdout.read(), run.stderr.read()) for run in runs]
                for run in runs:
                    run.stdout.close()
                    run.stderr.close()
                self.assertEqual(results, [(0, size_report(len(data)), b"") for data in inputs.values()])
                self.assertTrue(self.get("out.wav") in waves, "the output is neither run's WAVE")
        finally:
            stop.set()
            watcher.join()
        self.assertEqual(seen_broken[:5], [])
        self.assertEqual(self.listing(), ["a.raw", "b.raw", "in.raw", "out.wav"])


class Limits(SafetyTestCase):
    """A file-size limit or a device that takes nothing is a failed write, never a partial file."""

    @staticmethod
    def file_size_limit(limit: int):
        return lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    def test_file_size_limits(self):
        cases = [  # name, input, limit in bytes, status
            ("several blocks, a limit part-way through a later one", random_bytes(3 * 2**20 + 3, 6), 2**20 + 5,
             STATUS_OUTPUT_FAILED),
            ("one sample: the silent sample that completes the frame is cut off", b"\x01\x80", 46,
             STATUS_OUTPUT_FAILED),
            ("one sample: the limit is exactly the output", b"\x01\x80", 48, 0),
        ]
        for name, data, limit, status in cases:
            with self.subTest(name):
                self.put("in.raw", data)
                for earlier in (EARLIER, None):
                    if earlier is None and os.path.exists(self.path("out.wav")):
                        os.remove(self.path("out.wav"))
                    if earlier is not None:
                        self.put("out.wav", earlier)
                    run = self.run_tool("in.raw", "out.wav", preexec_fn=self.file_size_limit(limit))
                    if status == 0:
                        self.assertRun(run, 0, size_report(len(data)))
                        self.assertHolds("out.wav", expected_wave(data))
                        continue
                    self.assertRun(run, status, stderr=b"Error: out.wav could not write.")
                    expected_files = ["in.raw", "out.wav"] if earlier is not None else ["in.raw"]
                    self.assertEqual(self.listing(), expected_files)
                    if earlier is not None:
                        self.assertHolds("out.wav", earlier)

    def test_device_that_takes_nothing(self):
        # The header is the first thing written; an empty input writes nothing else.
        self.put("empty.raw", b"")
        self.assertRun(self.run_tool("empty.raw", "/dev/full"), STATUS_OUTPUT_FAILED,
                       stderr=b"Error: /dev/full could not write.")


def main() -> None:
    global COMMAND, SKIP_REASON
    if "--" not in sys.argv or sys.argv.index("--") == len(sys.argv) - 1:
        sys.exit(__doc__)
    split = sys.argv.index("--")
    COMMAND = sys.argv[split + 1:]
    COMMAND[-1] = os.path.abspath(COMMAND[-1])
    if COMMAND[-1].lower().endswith(".exe"):
        SKIP_REASON = "POSIX signals, descriptors and devices; the Windows build runs under Wine"
    elif len(COMMAND) > 1:
        SKIP_REASON = f"signals and descriptors would reach the emulator ({os.path.basename(COMMAND[0])})"
    elif not sys.platform.startswith("linux"):
        SKIP_REASON = "written for Linux (/dev/full, tmpfs, setpriv)"
    if SKIP_REASON:
        print(f"skipped: {SKIP_REASON}")
        sys.exit(SKIPPED)
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:split], verbosity=2)


if __name__ == "__main__":
    main()
