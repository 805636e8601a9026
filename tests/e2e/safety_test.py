#!/usr/bin/env python3
"""Runs the sm2wav executable where runs go wrong in real life and checks that nothing is lost.

Usage: safety_test.py [unittest options] -- COMMAND...
Interruptions, hard kills, a full disk, a reader that went away, closed standard streams, the
standard output named as OUTPUT, inputs that are not files, permissions, ACLs and attributes,
links, FIFOs, runs racing for one output, file-size limits, and another user of a shared
machine who swaps links while root runs the program: each case says what must be left behind.
strace holds a run at a chosen system call where a case must act at an exact moment. Expected
bytes are computed here from the WAVE and sign-and-magnitude definitions, never by the code
under test. The cases need POSIX signals, descriptors and devices on the build's own processor,
so the Windows and cross builds skip them; a case that needs root, a mount or a tool says so
when it skips. As root, run them through tests/tools/private_dev, as CTest does.
"""

import collections
import itertools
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
import tempfile
import threading
import time
import unittest

import harness
from harness import (NOBODY, OTHER_GROUP, OTHER_USER, Run, SKIPPED, STATUS_OUTPUT_FAILED, SafetyTestCase,
                     WAVE_LIMIT_INPUT, WAVE_START, attach_loop_device, expected_wave, output_descriptor,
                     random_bytes, size_report, traced_environment)

SKIP_REASON = ""

EARLIER = WAVE_START + b" an earlier output that must survive a failed run" * 20
NEW_FILE = re.compile(r"\.sm2wav-[a-z2-7]{12}\.tmp")
BLOCK = 2**18  # the program writes its output in blocks of this size
FIRST_WRITE = 2**14  # a fresh run's first write of an output; each later one is as long as all before it


def silent_wave_header(length: int) -> bytes:
    """The header of the output for `length` bytes of zeros (a sparse input)."""
    data_length = (length // 2 + 1) // 2 * 4
    return struct.pack("<4sI4s4sIHHIIHH4sI", b"RIFF", 36 + data_length, b"WAVE", b"fmt ", 16, 1, 2,
                       8000, 32000, 4, 16, b"data", data_length)


class Interruptions(SafetyTestCase):
    """An interrupted run removes its unfinished file and ends by the signal that stopped it."""

    big = 3 * 2**30  # long enough to interrupt, written to the disk that holds the test directory

    def start(self, *args: str, prefix: tuple[str, ...] = (), **options) -> subprocess.Popen:
        return subprocess.Popen(list(prefix) + harness.COMMAND + list(args), cwd=self.dir, stdin=subprocess.DEVNULL,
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
                self.wait_for_output(process, written)
                process.send_signal(signal_number)
                stdout, stderr = process.communicate(timeout=60)
                # A shell reports this as 128 + n.
                self.assertEqual((process.returncode, stdout, stderr), (-signal_number, b"", b""))
                self.assertHolds("out.wav", EARLIER)
                self.assertEqual(self.listing(), ["big.raw", "out.wav"])

    def test_interruption_through_a_link_leaves_its_file(self):
        self.sparse("big.raw", self.big)
        os.mkdir(self.path("store"))
        self.put("store/real.wav", EARLIER)
        os.symlink("store/real.wav", self.path("out.wav"))
        process = self.start("big.raw", "out.wav")
        self.wait_for_output(process, 2**20)
        process.send_signal(signal.SIGINT)
        process.communicate(timeout=60)
        self.assertEqual(process.returncode, -signal.SIGINT)
        self.assertEqual((self.listing(), self.listing("store")), (["big.raw", "out.wav", "store"], ["real.wav"]))
        self.assertHolds("store/real.wav", EARLIER)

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
        self.wait_for_output(process, 2**20)
        process.send_signal(signal.SIGTERM)
        stdout, stderr = process.communicate(timeout=60)
        self.assertEqual((process.returncode, stdout, stderr), (-signal.SIGTERM, b"", b""))
        self.assertEqual((self.listing("locked"), os.path.getsize(self.path("locked/out.wav"))), (["out.wav"], 0))

    def test_each_interruption_with_a_named_new_file(self):
        # Where the file system refuses a new file without a name (EOPNOTSUPP injected into that
        # open), the new file is named from the start; an interruption must remove it.
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed (.ci/install-deps installs it)")
        self.put("small.raw", b"\x01\x80" * 10)
        self.put("out.wav", EARLIER)  # as in the runs below, which open it first
        calls = self.trace(["small.raw", "out.wav"])
        if not any("O_TMPFILE" in arguments for name, arguments, _ in calls if name == "openat"):
            self.skipTest("this build names every new file from the start, as Interruptions tests already")
        occurrence = self.occurrence(calls, "openat", lambda arguments: "O_TMPFILE" in arguments)
        self.sparse("big.raw", self.big)
        program = os.path.realpath(harness.COMMAND[-1])
        for signal_number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=signal_number.name):
                self.put("out.wav", EARLIER)
                process = subprocess.Popen(
                    ["strace", "-f", "-qq", "-o", "/dev/null", "-e",
                     f"inject=openat:error=EOPNOTSUPP:when={occurrence}"] + harness.COMMAND + ["big.raw", "out.wav"],
                    cwd=self.dir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    env=traced_environment())
                self.addCleanup(process.kill)
                pid, deadline = 0, time.monotonic() + 30
                while not pid and time.monotonic() < deadline and process.poll() is None:
                    try:
                        with open(f"/proc/{process.pid}/task/{process.pid}/children") as f:
                            pid = next((int(c) for c in f.read().split() if os.readlink(f"/proc/{c}/exe") == program), 0)
                    except (FileNotFoundError, ProcessLookupError):
                        pass
                    time.sleep(0.01)
                self.assertTrue(pid, "the program never started under strace")
                found = self.wait_for_output(process, 2**20, pid)
                self.assertRegex(os.path.basename(os.readlink(found)), NEW_FILE)
                os.kill(pid, signal_number)
                stdout, stderr = process.communicate(timeout=60)
                self.assertEqual((process.returncode, stdout, stderr), (-signal_number, b"", b""))
                self.assertHolds("out.wav", EARLIER)
                self.assertEqual(self.listing(), ["big.raw", "out.wav", "small.raw"])

    def test_interruption_while_a_rename_fails(self):
        # A SIGTERM that arrives as the finished new file is renamed, and the rename fails: the
        # run ends by the signal, and neither the new file nor its name is left behind.
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed (.ci/install-deps installs it)")
        self.put("in.raw", random_bytes(100001, 6))
        self.put("out.wav", EARLIER)
        done = subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null", "-e",
                               "inject=rename,renameat,renameat2:error=EIO:signal=SIGTERM:when=1"]
                              + harness.COMMAND + ["in.raw", "out.wav"], cwd=self.dir, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=60, env=traced_environment())
        self.assertIn(done.returncode, (-signal.SIGTERM, 128 + signal.SIGTERM), done)
        self.assertHolds("out.wav", EARLIER)
        self.assertEqual(self.listing(), ["in.raw", "out.wav"])

    def test_an_ignored_interruption_stays_ignored(self):
        # As under nohup, or for a background job of a shell without job control.
        length = 256 * 2**20
        self.sparse("big.raw", length)
        for signal_number in (signal.SIGHUP, signal.SIGINT):
            with self.subTest(signal=signal_number.name):
                self.put("out.wav", EARLIER)
                process = self.start("big.raw", "out.wav",
                                     preexec_fn=lambda: signal.signal(signal_number, signal.SIG_IGN))
                self.wait_for_output(process, 0)
                process.send_signal(signal_number)
                stdout, stderr = process.communicate(timeout=120)
                self.assertEqual((process.returncode, stdout, stderr), (0, size_report(length), b""))
                self.assertEqual(os.path.getsize(self.path("out.wav")), 44 + length)
                with open(self.path("out.wav"), "rb") as f:
                    self.assertEqual(f.read(44), silent_wave_header(length))
                self.assertEqual(self.listing(), ["big.raw", "out.wav"])

    def test_an_interruption_as_its_handler_goes_in(self):
        # strace delivers the signal as the call that sets its handler returns: one that the
        # caller ignores is dropped at every such call, one that it does not still ends the run
        # by that signal, before anything is written.
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed (.ci/install-deps installs it)")
        data = random_bytes(70001, 8)
        self.put("in.raw", data)

        def traced(injection: str, signal_number: int, ignored: bool) -> subprocess.CompletedProcess:
            injected = ["-e", injection] if injection else []
            return subprocess.run(["strace", "-f", "-qq", "-o", "calls", "-e", "trace=rt_sigaction"] + injected
                                  + harness.COMMAND + ["in.raw", "out.wav"], cwd=self.dir,
                                  stdin=subprocess.DEVNULL, capture_output=True, timeout=60, env=traced_environment(),
                                  preexec_fn=(lambda: signal.signal(signal_number, signal.SIG_IGN)) if ignored else None)

        for signal_number in (signal.SIGHUP, signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=signal_number.name, ignored=True):
                done = traced(f"inject=rt_sigaction:signal={signal_number.name}:when=1+", signal_number, True)
                self.assertEqual((done.returncode, done.stdout, done.stderr), (0, size_report(len(data)), b""))
                with open(self.path("out.wav"), "rb") as f:
                    self.assertEqual(f.read(), expected_wave(data))
                os.remove(self.path("out.wav"))
            with self.subTest(signal=signal_number.name, ignored=False):
                # The first call that names the signal is the one that puts its handler in.
                traced("", signal_number, False)
                with open(self.path("calls")) as f:
                    calls = [line for line in f if "rt_sigaction(" in line]
                first = next(i for i, line in enumerate(calls) if f"rt_sigaction({signal_number.name}," in line)
                os.remove(self.path("out.wav"))
                done = traced(f"inject=rt_sigaction:signal={signal_number.name}:when={first + 1}", signal_number,
                              False)
                self.assertIn(done.returncode, (-signal_number, 128 + signal_number), done)
                self.assertEqual((done.stdout, done.stderr), (b"", b""))
                self.assertEqual(self.listing(), ["calls", "in.raw"])
            os.remove(self.path("calls"))

    def test_an_interruption_once_the_output_is_in_place(self):
        # From the call that puts the output at its name on, an interruption no longer ends the
        # run: it finishes with its size report, and the output is whole.
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed (.ci/install-deps installs it)")
        data = random_bytes(10001, 9)
        self.put("in.raw", data)
        cases = [  # what is there before, the call at which the signal arrives
            (None, "linkat,renameat,renameat2,rename:when=1"),
            (EARLIER, "linkat,renameat,renameat2,rename:when=1"),
            (None, "write:when=2"),  # the size report, after the output's one write
        ]
        for earlier, at in cases:
            for signal_number in (signal.SIGHUP, signal.SIGINT, signal.SIGTERM):
                with self.subTest(earlier=earlier is not None, at=at, signal=signal_number.name):
                    if earlier is not None:
                        self.put("out.wav", earlier)
                    name, when = at.split(":")
                    done = subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null", "-e",
                                           f"inject={name}:signal={signal_number.name}:{when}"]
                                          + harness.COMMAND + ["in.raw", "out.wav"], cwd=self.dir,
                                          stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                                          env=traced_environment())
                    self.assertEqual((done.returncode, done.stdout, done.stderr), (0, size_report(len(data)), b""))
                    with open(self.path("out.wav"), "rb") as f:
                        self.assertEqual(f.read(), expected_wave(data))
                    self.assertEqual(self.listing(), ["in.raw", "out.wav"])
                    os.remove(self.path("out.wav"))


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
            ("a symbolic link to an earlier output", {"out.wav": EARLIER}, "link.wav"),
        ]
        for name, holds, output in cases:
            with self.subTest(name):
                for stale in os.listdir(self.path("small")):
                    os.remove(self.path("small/" + stale))
                for file_name, data in holds.items():
                    self.put("small/" + file_name, data)
                if output == "link.wav" and not os.path.islink(self.path("link.wav")):
                    os.symlink("small/out.wav", self.path("link.wav"))
                run = self.run_tool("in.raw", output)
                self.assertRun(run, STATUS_OUTPUT_FAILED,
                               stderr=f"Error: {output} could not write: No space left on device.".encode())
                self.assertEqual(self.listing("small"), sorted(holds))
                for file_name, data in holds.items():
                    self.assertHolds("small/" + file_name, data)
                self.assertHolds("in.raw", self.data)

    def test_full_disk_while_written_in_place(self):
        # A folder that takes no new file: the output is written in place, and its space is
        # reserved before anything of it changes, so a disk too full for it leaves it whole.
        as_user = self.as_user_without_root_privileges()
        os.mkdir(self.path("small/locked"))
        self.put("small/locked/out.wav", EARLIER, 0o666)
        os.chmod(self.path("small/locked"), 0o555)
        self.addCleanup(os.chmod, self.path("small/locked"), 0o755)
        run = self.run_tool("in.raw", "small/locked/out.wav", prefix=as_user)
        self.assertRun(run, STATUS_OUTPUT_FAILED,
                       stderr=b"Error: small/locked/out.wav could not write: No space left on device.")
        # The portable build reserves nothing: it finds the full disk while writing, and
        # empties the output, as after any failure once writing began.
        self.assertHolds("small/locked/out.wav", EARLIER if self.linux_calls() else b"")
        self.assertEqual(self.listing("small/locked"), ["out.wav"])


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
    """An input that cannot be read as a file is refused at once, before the output is touched.
    (FIFOs and devices are read to their end: stream_test.py.)"""

    def test_inputs_that_are_not_files(self):
        listening = socket.socket(socket.AF_UNIX)
        self.addCleanup(listening.close)
        listening.bind(self.path("socket.raw"))
        self.put("out.wav", EARLIER)
        for name in ("socket.raw",):
            with self.subTest(name):
                started = time.monotonic()
                run = self.run_tool(name, "out.wav", timeout=30)
                message = f"Error: {name} could not be measured; it must be a regular file."
                self.assertRun(run, 1, stderr=message.encode())
                self.assertLess(time.monotonic() - started, 10)
                self.assertHolds("out.wav", EARLIER)
                self.assertEqual(self.listing(), ["out.wav", "socket.raw"])


class OtherInputs(SafetyTestCase):
    """Inputs that are no plain files but still are, or still are told apart clearly."""

    def test_block_device_input(self):
        self.require_root("to attach a loop device")
        data = random_bytes(64 * 1024, 18)  # whole sectors: a loop device is as long as they are
        attach_loop_device(self, "loop.raw", "backing.raw", data)
        self.assertRun(self.run_tool("loop.raw", "out.wav"), 0, size_report(len(data)))
        self.assertHolds("out.wav", expected_wave(data))

    def test_folder_the_caller_may_not_read(self):
        prefix = self.as_user_without_root_privileges()
        os.mkdir(self.path("closed"), 0o000)
        self.addCleanup(os.chmod, self.path("closed"), 0o755)
        self.put("out.wav", EARLIER)
        os.chmod(self.path("out.wav"), 0o666)
        self.assertRun(self.run_tool("closed", "out.wav", prefix=prefix), 1,
                       stderr=b"Error: closed is a directory, not a sample file.")
        self.assertHolds("out.wav", EARLIER)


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
        for directory in ("mine", "locked", "shared", "public"):
            os.mkdir(self.path(directory))
        if as_user:
            os.chown(self.path("mine"), NOBODY, NOBODY)
        self.addCleanup(os.chmod, self.path("locked"), 0o755)
        cases = [  # name, output, its mode and owner (None: the caller), directory mode, status, message,
                   # output afterwards, whether a new file took its place
            ("read-only output in a writable directory", "mine/out.wav", 0o444, None, 0o755,
             STATUS_OUTPUT_FAILED, b"Error: mine/out.wav could not write: Permission denied.", EARLIER, False),
            ("writable output in a read-only directory: written in place", "locked/out.wav", 0o666, None, 0o555,
             0, b"", self.wave, False),
            # Only the owner of a file, or of the sticky directory (like /tmp) that holds it, may
            # rename over it; this user may write it, though.
            ("another user's writable output in a sticky directory: written in place", "shared/out.wav",
             0o666, 0, 0o1775, 0, b"", self.wave, False),
            ("the caller's own output in a sticky directory: replaced", "public/out.wav", 0o644, None, 0o1777,
             0, b"", self.wave, True),
        ]
        for name, output, mode, owner, directory_mode, status, message, afterwards, replaced in cases:
            with self.subTest(name):
                if owner is not None and not as_user:
                    self.skipTest("needs root to make a file of another user's")
                self.put(output, EARLIER, mode)
                if as_user:
                    os.chown(self.path(output), NOBODY if owner is None else owner, NOBODY if owner is None else owner)
                os.chmod(os.path.dirname(self.path(output)), directory_mode)
                before = os.stat(self.path(output))
                run = self.run_tool("in.raw", output, prefix=as_user)
                self.assertRun(run, status, size_report(len(self.data)) if status == 0 else b"", message)
                self.assertHolds(output, afterwards)
                after = os.stat(self.path(output))
                self.assertEqual(after.st_ino != before.st_ino, replaced, "replaced" if replaced else "written in place")
                self.assertEqual((after.st_uid, stat.S_IMODE(after.st_mode)), (before.st_uid, mode))
                self.assertEqual(self.listing(os.path.dirname(output)), ["out.wav"])

    def test_own_output_in_a_sticky_directory_survives_a_failed_run(self):
        # The caller's own file in a sticky directory is replaced, not written in place: a run
        # that fails part-way leaves the earlier output whole.
        as_user = self.as_user_without_root_privileges()
        os.mkdir(self.path("public"))
        self.put("public/out.wav", EARLIER, 0o644)
        if as_user:
            os.chown(self.path("public/out.wav"), NOBODY, NOBODY)
        os.chmod(self.path("public"), 0o1777)
        run = self.run_tool("in.raw", "public/out.wav", prefix=as_user, preexec_fn=Limits.file_size_limit(2**16 + 5))
        self.assertRun(run, STATUS_OUTPUT_FAILED, stderr=b"Error: public/out.wav could not write: File too large.")
        self.assertHolds("public/out.wav", EARLIER)
        self.assertEqual(self.listing("public"), ["out.wav"])

    def test_group_of_a_replaced_output(self):
        # A user who cannot give the file to its earlier owner still keeps its group, which they
        # belong to; a group they do not belong to cannot be kept, and then nothing is replaced.
        self.require_root("to give the earlier output to another user")
        os.mkdir(self.path("open"))
        os.chmod(self.path("open"), 0o777)
        os.chown(self.path("in.raw"), OTHER_USER, OTHER_GROUP)  # its owner's own recording goes into their file
        cases = [  # name, the caller's groups, status, message, owner and group afterwards
            ("a group of the caller's", (OTHER_GROUP,), 0, b"", (NOBODY, OTHER_GROUP)),
            ("a group the caller is not in", (), STATUS_OUTPUT_FAILED,
             b"Error: open/out.wav could not write: Operation not permitted.", (OTHER_USER, OTHER_GROUP)),
        ]
        for name, groups, status, message, owners in cases:
            with self.subTest(name):
                self.put("open/out.wav", EARLIER, 0o666)
                os.chown(self.path("open/out.wav"), OTHER_USER, OTHER_GROUP)
                run = self.run_tool("in.raw", "open/out.wav", prefix=self.as_user(NOBODY, groups))
                self.assertRun(run, status, size_report(len(self.data)) if status == 0 else b"", message)
                self.assertHolds("open/out.wav", self.wave if status == 0 else EARLIER)
                after = os.stat(self.path("open/out.wav"))
                self.assertEqual((after.st_uid, after.st_gid, stat.S_IMODE(after.st_mode)), owners + (0o666,))
                self.assertEqual(self.listing("open"), ["out.wav"])

    def test_symbolic_link_output(self):
        os.mkdir(self.path("store"))
        links = {"relative.wav": "store/real.wav", "absolute.wav": self.path("store/real.wav"),
                 "chain.wav": "relative.wav", "to-nothing.wav": "store/new.wav",
                 "two-hops-to-nothing.wav": "to-nothing.wav",
                 "store/inside.wav": "real.wav"}  # relative to the folder that holds the link
        for link, destination in links.items():
            os.symlink(destination, self.path(link))
        # A link to nothing is not written through (as cp): whoever planted it would choose
        # where the caller's new file appears.
        for link, receiver in [("relative.wav", "store/real.wav"), ("absolute.wav", "store/real.wav"),
                               ("chain.wav", "store/real.wav"), ("to-nothing.wav", None),
                               ("two-hops-to-nothing.wav", None), ("store/inside.wav", "store/real.wav")]:
            with self.subTest(link):
                self.put("store/real.wav", EARLIER)
                run = self.run_tool("in.raw", link)
                if receiver is None:
                    self.assertRun(run, 1, stderr=f"Error: {link} is a symbolic link to a file that does not exist; "
                                                  f"nothing was created through it.".encode())
                    self.assertHolds("store/real.wav", EARLIER)
                else:
                    self.assertRun(run, 0, size_report(len(self.data)))
                    self.assertHolds(receiver, self.wave)
                self.assertEqual({name: os.readlink(self.path(name)) for name in links}, links)
                self.assertEqual(self.listing("store"), ["inside.wav", "real.wav"])
                self.assertEqual(self.listing(), sorted(["in.raw", "store", *[n for n in links if "/" not in n]]))

    def test_permission_bits(self):
        # A new output gets at most its input's permission bits (as cp gives a copy), less the
        # umask; an earlier output keeps its own.
        cases = [  # umask, the input's mode, mode of the earlier output (None: no earlier output), mode afterwards
            (0o027, 0o644, None, 0o640),
            (0o000, 0o666, None, 0o666),
            (0o000, 0o644, None, 0o644),
            (0o022, 0o600, None, 0o600),
            (0o000, 0o440, None, 0o440),
            (0o022, 0o600, 0o640, 0o640),
            (0o077, 0o644, 0o664, 0o664),
            (0o000, 0o644, 0o600, 0o600),
            (0o022, 0o644, 0o755, 0o755),
            (0o022, 0o644, 0o3755, 0o3755),  # set-group-id and sticky bits kept too
        ]
        for umask, input_mode, earlier_mode, expected_mode in cases:
            with self.subTest(umask=oct(umask), input=oct(input_mode), earlier=earlier_mode and oct(earlier_mode)):
                os.chmod(self.path("in.raw"), input_mode)
                if os.path.exists(self.path("out.wav")):
                    os.remove(self.path("out.wav"))
                if earlier_mode is not None:
                    self.put("out.wav", EARLIER, earlier_mode)
                run = self.run_tool("in.raw", "out.wav", preexec_fn=lambda: os.umask(umask))
                self.assertRun(run, 0, size_report(len(self.data)))
                self.assertEqual(stat.S_IMODE(os.stat(self.path("out.wav")).st_mode), expected_mode)
                self.assertHolds("out.wav", self.wave)

    def test_sticky_folder_owner_replaces_another_users_file(self):
        # The owner of a sticky folder may rename over anyone's file in it: the file is replaced
        # (a failed run would leave it whole), not written in place.
        as_nobody = self.as_user(NOBODY)
        os.mkdir(self.path("own"))
        os.chown(self.path("own"), NOBODY, NOBODY)
        os.chmod(self.path("own"), 0o1775)
        self.put("own/out.wav", EARLIER, 0o666)
        os.chown(self.path("own/out.wav"), OTHER_USER, NOBODY)
        os.chown(self.path("in.raw"), OTHER_USER, OTHER_USER)
        before = os.stat(self.path("own/out.wav"))
        self.assertRun(self.run_tool("in.raw", "own/out.wav", prefix=as_nobody), 0, size_report(len(self.data)))
        after = os.stat(self.path("own/out.wav"))
        self.assertNotEqual(after.st_ino, before.st_ino, "written in place instead of replaced")
        self.assertEqual((after.st_uid, after.st_gid), (NOBODY, NOBODY))
        self.assertHolds("own/out.wav", self.wave)

    def test_longer_earlier_output_written_in_place(self):
        # Written in place, a longer earlier WAVE must not leave its tail behind the new one.
        as_user = self.as_user_without_root_privileges()
        os.mkdir(self.path("locked"))
        self.put("locked/out.wav", expected_wave(random_bytes(len(self.data) * 2, 4)), 0o666)
        os.chmod(self.path("locked"), 0o555)
        self.addCleanup(os.chmod, self.path("locked"), 0o755)
        self.assertRun(self.run_tool("in.raw", "locked/out.wav", prefix=as_user), 0, size_report(len(self.data)))
        self.assertHolds("locked/out.wav", self.wave)

    def test_owner_of_a_replaced_output_is_kept(self):
        self.require_root("to give the earlier output another owner")
        self.put("out.wav", EARLIER, 0o664)
        os.chown(self.path("out.wav"), NOBODY, NOBODY)
        os.chown(self.path("in.raw"), NOBODY, NOBODY)  # their own recording: nobody reads what they could not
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
                runs = [subprocess.Popen(harness.COMMAND + [name, "out.wav"], cwd=self.dir, stdin=subprocess.DEVNULL,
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
        # With no earlier output, the first run names its file at once; the other then finds
        # that finished WAVE in its way, and replaces it.
        for _ in range(10):
            os.remove(self.path("out.wav"))
            runs = [subprocess.Popen(harness.COMMAND + [name, "out.wav"], cwd=self.dir, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE) for name in inputs]
            results = [run.communicate(timeout=60) + (run.returncode,) for run in runs]
            self.assertEqual(results, [(size_report(len(data)), b"", 0) for data in inputs.values()])
            self.assertTrue(self.get("out.wav") in waves, "the output is neither run's WAVE")
            self.assertEqual(self.listing(), ["a.raw", "b.raw", "in.raw", "out.wav"])

    def test_output_renamed_over_again_and_again(self):
        # As many runs at once do to one another: whenever a run looks at the output, another may
        # just have renamed its finished WAVE over it. Each look must find the file it opens.
        data = random_bytes(4096, 6)
        self.put("a.raw", data)
        wave = expected_wave(data)
        self.put("out.wav", wave)
        stop = threading.Event()

        def rename_over():
            for turn in itertools.count():
                if stop.is_set():
                    return
                finished = self.path(f"other-{turn % 2}.wav")
                with open(finished, "wb") as other:
                    other.write(wave)
                os.rename(finished, self.path("out.wav"))

        renamer = threading.Thread(target=rename_over)
        renamer.start()
        try:
            failures = collections.Counter()
            for _ in range(150):
                run = subprocess.run(harness.COMMAND + ["a.raw", "out.wav"], cwd=self.dir, stdin=subprocess.DEVNULL,
                                     capture_output=True, timeout=60)
                if run.returncode != 0:
                    failures[(run.returncode, run.stderr)] += 1
        finally:
            stop.set()
            renamer.join()
        self.assertEqual(dict(failures), {})
        self.assertEqual(self.get("out.wav"), wave)
        self.assertEqual(self.listing(), ["a.raw", "in.raw", "out.wav"])


class FailureReasons(SafetyTestCase):
    """A failed write ends its message with the system's reason, in English."""

    def mount_tmpfs(self, name: str, options: str) -> None:
        os.mkdir(self.path(name))
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", self.path(name)],
                                 capture_output=True, text=True)
        if mounted.returncode != 0:
            self.skipTest(f"mounting a tmpfs is not allowed here ({mounted.stderr.strip()})")
        self.addCleanup(subprocess.run, ["umount", "-l", self.path(name)], capture_output=True)

    def test_reasons(self):
        self.require_root("to mount file systems and to run as another user")
        data = random_bytes(3 * BLOCK + 3, 10)
        self.put("in.raw", data)
        self.mount_tmpfs("full", "size=256k,mode=0777")
        self.mount_tmpfs("read-only", "size=1m,mode=0777")
        self.put("read-only/out.wav", EARLIER)
        subprocess.run(["mount", "-o", "remount,ro", self.path("read-only")], check=True)
        os.mkdir(self.path("roots"))
        cases = [  # name, output, prefix, reason, what the output's folder holds afterwards
            ("a full disk", "full/out.wav", (), "No space left on device", {}),
            ("a read-only mount", "read-only/out.wav", (), "Read-only file system", {"out.wav": EARLIER}),
            ("a read-only mount, no earlier output", "read-only/new.wav", (), "Read-only file system",
             {"out.wav": EARLIER}),
            ("a folder the caller may not write", "roots/out.wav", self.as_user(NOBODY), "Permission denied", {}),
        ]
        refused = [  # found when the path is walked, before anything is made: status 1
            ("a missing folder", "missing/out.wav", (), "No such file or directory", None),
            ("a file where a folder should be", "in.raw/out.wav", (), "Not a directory", None),
            ("a folder", "roots", (), "Is a directory", None),
        ]
        for name, output, prefix, reason, holds in cases + refused:
            with self.subTest(name):
                run = self.run_tool("in.raw", output, prefix=prefix)
                if (name, output, prefix, reason, holds) in refused:
                    self.assertRun(run, 1, stderr=f"Error: {output} could not be checked (nothing was written): "
                                                  f"{reason}.".encode())
                else:
                    self.assertRun(run, STATUS_OUTPUT_FAILED,
                                   stderr=f"Error: {output} could not write: {reason}.".encode())
                if holds is not None:
                    folder = os.path.dirname(output)
                    self.assertEqual(self.listing(folder), sorted(holds))
                    for file_name, content in holds.items():
                        self.assertHolds(os.path.join(folder, file_name), content)
                self.assertHolds("in.raw", data)


class Attacks(SafetyTestCase):
    """Another user of the machine, who owns a folder that root (or a victim) writes into, tries
    to turn a run against a file of the victim's: by swapping a symbolic link at the moment the
    run relies on it, or by reading the new file while it is written. Root runs the program and
    setpriv plays the other user."""

    def setUp(self):
        super().setUp()
        self.require_root("to play two users")
        self.data = random_bytes(BLOCK * 4 + 3, 11)
        self.wave = expected_wave(self.data)
        self.put("in.raw", self.data, 0o600)
        self.secret = b"root's private key material, not a recording\n"
        os.mkdir(self.path("rootonly"), 0o700)
        os.mkdir(self.path("alice"))
        os.chown(self.path("alice"), OTHER_USER, OTHER_USER)

    def alice_layout(self) -> None:
        """alice/out.wav is alice's link to her own earlier output, alice/real.wav; root's
        private file is as it was."""
        self.put("rootonly/precious", self.secret, 0o600)
        self.precious = os.stat(self.path("rootonly/precious"))
        self.put("in.raw", self.data, 0o600)
        os.chown(self.path("in.raw"), OTHER_USER, OTHER_USER)  # alice's own recording, which root may put in her file
        for name in os.listdir(self.path("alice")):
            os.remove(self.path("alice/" + name))
        self.put("alice/real.wav", EARLIER, 0o666)
        os.chown(self.path("alice/real.wav"), OTHER_USER, OTHER_USER)
        os.symlink("real.wav", self.path("alice/out.wav"))
        os.lchown(self.path("alice/out.wav"), OTHER_USER, OTHER_USER)

    def as_alice(self, script: str) -> None:
        subprocess.run(self.as_user(OTHER_USER) + ("python3", "-c", script), cwd=self.dir, check=True, timeout=60)

    def swap_script(self, link: str, destination: str) -> str:
        """Python for alice: makes `link` name `destination`, atomically."""
        return (f"import os; os.symlink({destination!r}, {link!r} + '.new'); "
                f"os.rename({link!r} + '.new', {link!r})")

    refusals = [b"Error: alice/out.wav changed while it was being written; it was left as it is.",
                b"Error: alice/out.wav exists and is not a WAVE file; it was left as it is.",
                b"Error: alice/out.wav is the input file; it would be overwritten."]

    def assertProtected(self) -> None:
        self.assertHolds("rootonly/precious", self.secret)
        now = os.stat(self.path("rootonly/precious"))
        self.assertEqual((now.st_ino, now.st_uid, now.st_gid, stat.S_IMODE(now.st_mode)),
                         (self.precious.st_ino, 0, 0, 0o600), "root's private file was replaced or opened up")
        self.assertEqual(self.listing("rootonly"), ["precious"])
        self.assertHolds("in.raw", self.data)

    def test_link_swapped_while_the_run_is_held(self):
        # The window between the run's look at the output and the rename that puts the new file
        # in place, made wide with strace at each step where a swap could matter.
        self.alice_layout()
        calls = self.trace(["in.raw", "alice/out.wav"])
        stops = [("writing", "write", 2)]
        reading_links = [name for name, arguments, _ in calls
                         if name in ("readlink", "readlinkat") and "out.wav" in arguments]
        if reading_links:  # the moment the run follows the link it has examined
            name = reading_links[0]
            stops.insert(0, ("reading the link", name, self.occurrence(calls, name, lambda a: "out.wav" in a)))
        for name in ("linkat", "renameat", "renameat2", "rename"):
            if any(call == name for call, _, _ in calls):
                stops.append((f"at {name}", name, 1))
        swaps = [  # what alice points her link at, or puts in place of her own file
            ("the link to root's file", self.swap_script("alice/out.wav", "../rootonly/precious")),
            ("the link to the input", self.swap_script("alice/out.wav", "../in.raw")),
            ("her file turned into a link to root's file", self.swap_script("alice/real.wav", "../rootonly/precious")),
        ]
        for stop, call, occurrence in stops:
            for swap, script in swaps:
                with self.subTest(stop=stop, swap=swap):
                    self.alice_layout()
                    held = self.held_at(["in.raw", "alice/out.wav"], call, occurrence)
                    self.as_alice(script)
                    run = held.finish()
                    self.assertProtected()
                    # Either the run put its output where it had looked, or it saw the change
                    # (or where the link leads now) and left everything as it was.
                    if run.status == 0:
                        self.assertEqual((run.stdout, run.stderr), (size_report(len(self.data)), b""))
                        self.assertHolds("alice/real.wav", self.wave)
                    else:
                        self.assertEqual((run.status, run.stdout), (1, b""), run)
                        refusals = self.refusals
                        if swap.startswith("her file"):
                            # Her link reads the same before and after; what its text names was
                            # swapped after the kernel looked through it, so that the walk along
                            # the text ends elsewhere. The run cannot tell that from a link
                            # that never led where its text says.
                            refusals = refusals + [b"Error: alice/out.wav is a link that leads elsewhere than its "
                                                   b"text says; it was not followed."]
                        self.assertIn(run.stderr, refusals)
                    self.assertFalse([n for n in self.listing("alice") if NEW_FILE.fullmatch(n)])

    def test_link_swapped_between_its_text_and_the_kernels_look(self):
        # Held at the kernel's look through alice's link, after the run read its text: she swaps
        # it for her link to root's file. The run sees the link changed and says so, for an
        # OUTPUT and for an INPUT alike (which is then not opened through the path either).
        cases = [  # (the run's paths, the link swapped, where it then leads)
            (["in.raw", "alice/out.wav"], "alice/out.wav", "../rootonly/precious"),
            (["alice/in.raw", "mine.wav"], "alice/in.raw", "../rootonly/precious"),
            (["--each", "--output-dir", "alice/od", "in.raw"], "alice/od", "../rootonly"),
            (["--each", "alice/tree"], "alice/tree", "../rootonly"),
        ]
        def lay_out():
            for folder in ("alice/outputs", "alice/recordings"):
                shutil.rmtree(self.path(folder), ignore_errors=True)
            self.alice_layout()
            self.put("alice/real.raw", self.data, 0o644)  # her recording, and her link to it
            os.chown(self.path("alice/real.raw"), OTHER_USER, OTHER_USER)
            os.symlink("real.raw", self.path("alice/in.raw"))
            os.lchown(self.path("alice/in.raw"), OTHER_USER, OTHER_USER)
            for folder, link in (("alice/outputs", "alice/od"), ("alice/recordings", "alice/tree")):
                os.mkdir(self.path(folder))  # her folders, and her links to them
                os.chown(self.path(folder), OTHER_USER, OTHER_USER)
                os.symlink(os.path.basename(folder), self.path(link))
                os.lchown(self.path(link), OTHER_USER, OTHER_USER)
            if os.path.exists(self.path("mine.wav")):
                os.remove(self.path("mine.wav"))

        for arguments, link, destination in cases:
            with self.subTest(link=link):
                lay_out()
                name = os.path.basename(link)
                calls = self.trace(arguments)
                lay_out()
                looking = self.occurrence(calls, "newfstatat",
                                          lambda a: a.split(", ")[1] == f'"{name}"' and a.endswith(", 0"))
                held = self.held_at(arguments, "newfstatat", looking)
                self.as_alice(self.swap_script(link, destination))
                run = held.finish()
                line_end = "\n" if "--each" in arguments else ""  # a batch ends each message's line
                self.assertRun(run, 1, b"", f"Error: {link} was replaced while it was being followed; it was not "
                                            f"followed.{line_end}".encode())
                self.assertProtected()
                self.assertHolds("alice/real.wav", EARLIER)
                self.assertFalse(os.path.exists(self.path("mine.wav")))

    def test_link_swapped_in_a_loop(self):
        # A real race, without strace: alice flips her link between her file, root's file and
        # the input as fast as she can while root converts again and again.
        self.alice_layout()
        small = random_bytes(4 * 1024 + 2, 12)
        self.put("small.raw", small, 0o600)
        os.chown(self.path("small.raw"), OTHER_USER, OTHER_USER)
        flipper = subprocess.Popen(self.as_user(OTHER_USER) + ("python3", "-c", """
import os, itertools
for destination in itertools.cycle(["real.wav", "../rootonly/precious", "real.wav", "../small.raw"]):
    try:
        os.symlink(destination, "alice/flip")
        os.rename("alice/flip", "alice/out.wav")
    except FileExistsError:
        os.remove("alice/flip")
"""), cwd=self.dir, stdin=subprocess.DEVNULL)
        self.addCleanup(flipper.wait)
        self.addCleanup(flipper.kill)
        outcomes = collections.Counter()
        allowed = {
            (0, size_report(len(small)), b""): "converted",
            (1, b"", b"Error: alice/out.wav exists and is not a WAVE file; it was left as it is."): "root's file refused",
            (1, b"", b"Error: alice/out.wav is the input file; it would be overwritten."): "the input refused",
            (1, b"", b"Error: alice/out.wav changed while it was being written; it was left as it is."): "changed",
            # swapped between the link's reading and the kernel's look through it
            (1, b"", b"Error: alice/out.wav was replaced while it was being followed; it was not followed."):
                "changed while followed",
            # the same, where a link with the same text took a freed link's number before the link
            # was read again: the run cannot tell that one from the link it read
            (1, b"", b"Error: alice/out.wav is a link that leads elsewhere than its text says; it was not followed."):
                "changed while followed, unseen",
        }
        deadline = time.monotonic() + 20
        for _ in range(400):
            if time.monotonic() > deadline:
                break
            run = self.run_tool("small.raw", "alice/out.wav")
            outcome = allowed.get((run.status, run.stdout, run.stderr))
            self.assertIsNotNone(outcome, run)
            outcomes[outcome] += 1
            self.assertHolds("rootonly/precious", self.secret)
            self.assertHolds("small.raw", small)
        flipper.kill()
        self.assertProtected()
        self.assertIn(self.get("alice/real.wav"), (EARLIER, expected_wave(small)))
        print(f"\n  race against a link-flipping loop: {dict(outcomes)}", file=sys.stderr)

    def test_link_swapped_before_a_write_in_place(self):
        # nobody writes alice's file in place (alice's sticky group folder: nobody may not replace
        # it); alice swaps it for a link to nobody's own private file just before the write begins.
        os.mkdir(self.path("nobodys"), 0o700)
        os.chown(self.path("nobodys"), NOBODY, NOBODY)
        self.put("nobodys/private", self.secret, 0o600)
        os.chown(self.path("nobodys/private"), NOBODY, NOBODY)
        os.mkdir(self.path("shared"))
        os.chown(self.path("shared"), OTHER_USER, OTHER_GROUP)
        os.chmod(self.path("shared"), 0o1775)
        os.chmod(self.path("in.raw"), 0o644)
        os.chown(self.path("in.raw"), OTHER_USER, OTHER_USER)

        def layout():
            for name in os.listdir(self.path("shared")):
                os.remove(self.path("shared/" + name))
            self.put("shared/out.wav", EARLIER, 0o666)
            os.chown(self.path("shared/out.wav"), OTHER_USER, OTHER_USER)

        layout()
        as_nobody = self.as_user(NOBODY, (OTHER_GROUP,))
        calls = self.trace(["in.raw", "shared/out.wav"], prefix=as_nobody)
        opens_target = lambda arguments: 'out.wav"' in arguments and "O_WRONLY" in arguments
        self.assertHolds("shared/out.wav", self.wave)  # written in place, as it must be
        layout()
        held = self.held_at(["in.raw", "shared/out.wav"], "openat", self.occurrence(calls, "openat", opens_target),
                            prefix=as_nobody)
        self.as_alice("import os; os.remove('shared/out.wav'); os.symlink('../nobodys/private', 'shared/out.wav')")
        run = held.finish()
        self.assertNotEqual(run.status, 0, run)
        self.assertHolds("nobodys/private", self.secret)
        self.assertEqual(stat.S_IMODE(os.stat(self.path("nobodys/private")).st_mode), 0o600)

    def test_swapped_before_a_write_in_place(self):
        # The owner of a file written in place swaps something else in just before it is
        # opened: the run must neither wait for a reader for ever nor write into what came.
        os.mkdir(self.path("shared"))
        os.chown(self.path("shared"), OTHER_USER, OTHER_GROUP)
        os.chmod(self.path("shared"), 0o1775)
        os.chmod(self.path("in.raw"), 0o644)
        os.chown(self.path("in.raw"), OTHER_USER, OTHER_USER)
        recording = b"alice's recording, not a WAVE file" * 10

        def layout():
            for name in os.listdir(self.path("shared")):
                os.remove(self.path("shared/" + name))
            self.put("shared/out.wav", EARLIER, 0o666)
            os.chown(self.path("shared/out.wav"), OTHER_USER, OTHER_USER)

        swaps = [  # name, what alice does, what must be at shared/out.wav afterwards
            ("a FIFO", "os.remove('shared/out.wav'); os.mkfifo('shared/out.wav', 0o666)",
             lambda: stat.S_ISFIFO(os.lstat(self.path("shared/out.wav")).st_mode)),
            ("a recording renamed over it",
             f"open('shared/rec', 'wb').write({recording!r}); os.rename('shared/rec', 'shared/out.wav')",
             lambda: self.get("shared/out.wav") == recording),
            ("a link to a FIFO", "os.mkfifo('shared/fifo', 0o666); os.remove('shared/out.wav'); "
                                 "os.symlink('fifo', 'shared/out.wav')",
             lambda: os.path.islink(self.path("shared/out.wav"))),
            # Writable by the run, so that only the check of what was opened stands in its way.
            ("a recording that the run may write, renamed over it",
             f"os.umask(0); open('shared/rec', 'wb').write({recording!r}); os.rename('shared/rec', 'shared/out.wav')",
             lambda: self.get("shared/out.wav") == recording),
            ("a FIFO that the run may write, renamed over it",
             "os.umask(0); os.mkfifo('shared/fifo', 0o666); os.rename('shared/fifo', 'shared/out.wav')",
             lambda: stat.S_ISFIFO(os.lstat(self.path("shared/out.wav")).st_mode)),
        ]
        as_nobody = self.as_user(NOBODY, (OTHER_GROUP,))
        layout()
        calls = self.trace(["in.raw", "shared/out.wav"], prefix=as_nobody)
        opens_target = lambda arguments: 'out.wav"' in arguments and "O_WRONLY" in arguments
        occurrence = self.occurrence(calls, "openat", opens_target)
        for name, script, left in swaps:
            with self.subTest(name):
                layout()
                held = self.held_at(["in.raw", "shared/out.wav"], "openat", occurrence, prefix=as_nobody)
                self.as_alice("import os; " + script)
                run = held.finish()
                self.assertRun(run, 1, stderr=b"Error: shared/out.wav changed while it was being written; it was "
                                              b"left as it is.")
                self.assertTrue(left(), "what alice put there was changed")

    def test_interruption_while_the_tag_is_written_in_place(self):
        # The tag of an output written in place goes in at the commit, with interruptions
        # held: a SIGTERM then must not empty the finished output, and the run succeeds.
        as_user = self.as_user(NOBODY)
        os.mkdir(self.path("locked"))
        os.chmod(self.path("in.raw"), 0o644)
        self.put("locked/out.wav", EARLIER, 0o666)
        os.chmod(self.path("locked"), 0o555)
        self.addCleanup(os.chmod, self.path("locked"), 0o755)
        held = self.held_at(["in.raw", "locked/out.wav"], "pwrite64", 1, prefix=as_user)
        os.kill(held.pid, signal.SIGTERM)
        self.assertRun(held.finish(), 0, size_report(len(self.data)))
        self.assertHolds("locked/out.wav", self.wave)

    def test_new_file_while_it_is_written(self):
        # Held after its first write: the new file is the caller's alone, holds only what was
        # written (its space is reserved beyond its length), and no other user can open it.
        cases = [  # name, earlier output's mode (None: none), umask, mode afterwards
            ("a private earlier output", 0o600, 0o022, 0o600),
            ("no earlier output, no umask", None, 0o000, 0o600),  # no more open than its input, 0600
        ]
        for name, earlier_mode, umask, final_mode in cases:
            with self.subTest(name):
                if os.path.exists(self.path("out.wav")):
                    os.remove(self.path("out.wav"))
                if earlier_mode is not None:
                    self.put("out.wav", EARLIER, earlier_mode)
                held = self.held_at(["in.raw", "out.wav"], "write", 2, umask=umask)
                output = output_descriptor(held.pid)
                self.assertIsNotNone(output, "the held run has no output open")
                status = os.stat(output)
                self.assertEqual((stat.S_IMODE(status.st_mode), status.st_uid, status.st_size),
                                 (0o600, 0, FIRST_WRITE))
                if earlier_mode is not None:
                    self.assertHolds("out.wav", EARLIER)
                peek = subprocess.run(self.as_user(NOBODY) + ("python3", "-c", f"""
import os
opened = []
for path in [os.path.join("{self.dir}", n) for n in os.listdir("{self.dir}")] + ["{output}"]:
    try:
        with open(path, "rb") as f:
            if f.read(4) == b"RIFF":
                opened.append(path)
    except OSError:
        pass
print(opened)
"""), capture_output=True, text=True, timeout=60)
                self.assertEqual(peek.stdout.strip(), "[]", "another user read the new output")
                run = held.finish()
                self.assertRun(run, 0, size_report(len(self.data)))
                self.assertHolds("out.wav", self.wave)
                self.assertEqual(stat.S_IMODE(os.stat(self.path("out.wav")).st_mode), final_mode)

    def test_attributes_of_a_replaced_output_are_kept(self):
        if shutil.which("setfacl") is None or shutil.which("getfacl") is None:
            self.skipTest("setfacl and getfacl are not installed (package acl; .ci/install-deps installs it)")
        if not self.linux_calls():
            self.skipTest("the portable POSIX build carries no ACLs or extended attributes")
        os.mkdir(self.path("acl"))
        probe = subprocess.run(["setfacl", "-m", f"u:{NOBODY}:r-x", self.path("acl")], capture_output=True, text=True)
        if probe.returncode != 0:
            self.skipTest(f"this file system takes no ACLs: {probe.stderr.strip()}")
        cases = [  # name, commands run on acl/out.wav ({} is its path), commands run on the folder
            ("a deny entry for one user", [["setfacl", "-m", f"u:{NOBODY}:---", "{}"]], []),
            ("an ACL mask narrower than the group's bits",
             [["chmod", "0660", "{}"], ["setfacl", "-m", f"u:{OTHER_USER}:rw-,m::r--", "{}"]], []),
            ("a user attribute", [["setfattr", "-n", "user.take", "-v", "17", "{}"]], []),
            ("the folder's default ACL, which the earlier output never had", [],
             [["setfacl", "-d", "-m", f"u:{NOBODY}:rw-", "{}"]]),
        ]
        for name, on_file, on_folder in cases:
            with self.subTest(name):
                subprocess.run(["setfacl", "-b", "-k", self.path("acl")], check=True)
                if os.path.exists(self.path("acl/out.wav")):
                    os.remove(self.path("acl/out.wav"))  # a fresh file: no ACL left from the case before
                self.put("acl/out.wav", EARLIER, 0o644)
                for command in on_file + on_folder:
                    target = self.path("acl/out.wav") if command in on_file else self.path("acl")
                    done = subprocess.run([target if a == "{}" else a for a in command], capture_output=True, text=True)
                    if done.returncode != 0:
                        self.skipTest(f"{' '.join(command[:2])} failed here: {done.stderr.strip()}")
                before = self.attributes("acl/out.wav")
                run = self.run_tool("in.raw", "acl/out.wav")
                self.assertRun(run, 0, size_report(len(self.data)))
                self.assertHolds("acl/out.wav", self.wave)
                self.assertEqual(self.attributes("acl/out.wav"), before)
                self.assertEqual(self.listing("acl"), ["out.wav"])
                if name.startswith("a deny entry"):
                    denied = subprocess.run(self.as_user(NOBODY) + ("cat", self.path("acl/out.wav")),
                                            capture_output=True)
                    self.assertNotEqual(denied.returncode, 0, "the user denied by the ACL reads the output")

    def attributes(self, name: str) -> tuple:
        """Mode, owner, group, the ACL as getfacl shows it, and every extended attribute."""
        path = self.path(name)
        status = os.stat(path)
        acl = subprocess.run(["getfacl", "-c", "-p", path], capture_output=True, text=True, check=True).stdout
        attributes = {key: os.getxattr(path, key) for key in os.listxattr(path)}
        return stat.S_IMODE(status.st_mode), status.st_uid, status.st_gid, acl, attributes

    def test_group_in_a_setgid_folder(self):
        # New files in a setgid folder take the folder's group; the replaced output keeps its own.
        os.mkdir(self.path("team"))
        os.chown(self.path("team"), NOBODY, OTHER_GROUP)
        os.chmod(self.path("team"), 0o2777)
        os.chmod(self.path("in.raw"), 0o644)
        cases = [  # name, the earlier output's owner and group, the caller
            ("root's run, root's group", (0, 0), ()),
            ("a user's run, the user's own group", (NOBODY, NOBODY), self.as_user(NOBODY)),
        ]
        for name, (owner, group), prefix in cases:
            with self.subTest(name):
                self.put("team/out.wav", EARLIER, 0o640)
                os.chown(self.path("team/out.wav"), owner, group)
                self.assertRun(self.run_tool("in.raw", "team/out.wav", prefix=prefix), 0, size_report(len(self.data)))
                status = os.stat(self.path("team/out.wav"))
                self.assertEqual((status.st_uid, status.st_gid, stat.S_IMODE(status.st_mode)), (owner, group, 0o640))
                self.assertHolds("team/out.wav", self.wave)

    def test_links_in_a_sticky_folder(self):
        # In a sticky world-writable folder, like /tmp, another user's link is not followed
        # (the kernel's own rule for such links); the caller's and the folder owner's are.
        os.mkdir(self.path("tmp"))
        os.chmod(self.path("tmp"), 0o1777)
        os.mkdir(self.path("nobodys"))
        os.chown(self.path("nobodys"), NOBODY, NOBODY)
        os.chmod(self.path("in.raw"), 0o644)
        cases = [  # name, the link's owner, whether it is followed
            ("another user's link", OTHER_USER, False),
            ("the caller's own link", NOBODY, True),
            ("the folder owner's link", 0, True),
        ]
        for name, owner, followed in cases:
            with self.subTest(name):
                self.put("nobodys/real.wav", EARLIER, 0o644)
                os.chown(self.path("nobodys/real.wav"), NOBODY, NOBODY)
                if os.path.lexists(self.path("tmp/out.wav")):
                    os.remove(self.path("tmp/out.wav"))
                os.symlink("../nobodys/real.wav", self.path("tmp/out.wav"))
                os.lchown(self.path("tmp/out.wav"), owner, owner)
                run = self.run_tool("in.raw", "tmp/out.wav", prefix=self.as_user(NOBODY))
                if followed:
                    self.assertRun(run, 0, size_report(len(self.data)))
                    self.assertHolds("nobodys/real.wav", self.wave)
                else:
                    self.assertRun(run, 1, stderr=b"Error: tmp/out.wav is another user's symbolic link in a sticky "
                                                  b"folder; it was not followed.")
                    self.assertHolds("nobodys/real.wav", EARLIER)
                self.assertEqual(os.readlink(self.path("tmp/out.wav")), "../nobodys/real.wav")
                self.assertEqual(self.listing("nobodys"), ["real.wav"])


class PlantedThings(SafetyTestCase):
    """What another user of a shared machine may leave in advance where a run will write, on a
    machine whose kernel protects nothing (fs.protected_symlinks, protected_regular and
    protected_fifos at 0, as many servers and containers run): dangling and folder links in
    group and sticky folders, files and FIFOs in /tmp, descriptor links under /proc, disks.
    Root runs the program, or a victim through setpriv; alice (OTHER_USER) plants."""

    def setUp(self):
        super().setUp()
        self.require_root("to play two users")
        self.data = random_bytes(BLOCK + 7, 21)
        self.wave = expected_wave(self.data)
        self.put("in.raw", self.data, 0o644)
        self.secret = b"root's private file, not a recording\n"
        os.mkdir(self.path("rootonly"), 0o700)
        self.put("rootonly/precious", self.secret, 0o600)
        # A shared group folder (alice and the victim are in OTHER_GROUP) and a /tmp of its own.
        os.mkdir(self.path("group"))
        os.chown(self.path("group"), 0, OTHER_GROUP)
        os.chmod(self.path("group"), 0o2775)
        os.mkdir(self.path("tmp"))
        os.chmod(self.path("tmp"), 0o1777)

    def plant_link(self, destination: str, name: str) -> None:
        os.symlink(destination, self.path(name))
        os.lchown(self.path(name), OTHER_USER, OTHER_USER)

    def assertUntouched(self) -> None:
        self.assertEqual(self.listing("rootonly"), ["precious"])
        self.assertHolds("rootonly/precious", self.secret)
        self.assertEqual(stat.S_IMODE(os.stat(self.path("rootonly/precious")).st_mode), 0o600)

    def test_planted_links(self):
        untrusted = "leads through another user's symbolic link in a folder that others may write; it was not followed."
        cases = [  # name, links alice plants (name: destination), OUTPUT, the caller's prefix, message
            ("a dangling link in a group folder", {"group/take.wav": "../rootonly/cron"}, "group/take.wav", (),
             untrusted),
            ("a link to root's file in a group folder", {"group/take.wav": "../rootonly/precious"},
             "group/take.wav", (), untrusted),
            ("a link to root's file, for a victim in the group", {"group/take.wav": "../rootonly/precious"},
             "group/take.wav", "victim", untrusted),
            ("a folder link in /tmp", {"tmp/x": "../rootonly"}, "tmp/x/precious", (), untrusted),
            ("a folder link in /tmp to a new name", {"tmp/x": "../rootonly"}, "tmp/x/new.wav", (), untrusted),
            ("alice's link in /tmp", {"tmp/out.wav": "../rootonly/precious"}, "tmp/out.wav", (),
             "is another user's symbolic link in a sticky folder; it was not followed."),
        ]
        for name, links, output, prefix, message in cases:
            with self.subTest(name):
                for link in ("group/take.wav", "tmp/x", "tmp/out.wav"):
                    if os.path.lexists(self.path(link)):
                        os.remove(self.path(link))
                for link, destination in links.items():
                    self.plant_link(destination, link)
                if prefix == "victim":
                    os.chmod(self.path("rootonly"), 0o755)  # the victim's own files, which they may reach
                    os.chmod(self.path("rootonly/precious"), 0o666)
                    prefix = self.as_user(NOBODY, (OTHER_GROUP,))
                run = self.run_tool("in.raw", output, prefix=prefix)
                os.chmod(self.path("rootonly"), 0o700)
                os.chmod(self.path("rootonly/precious"), 0o600)
                self.assertRun(run, 1, stderr=f"Error: {output} {message}".encode())
                self.assertUntouched()

    def test_dangling_link_of_ones_own(self):
        # Never through a dangling link, whoever made it (as cp): its maker chose the place.
        os.symlink("rootonly/cron", self.path("take.wav"))
        run = self.run_tool("in.raw", "take.wav")
        self.assertRun(run, 1, stderr=b"Error: take.wav is a symbolic link to a file that does not exist; nothing "
                                      b"was created through it.")
        self.assertUntouched()

    def test_planted_link_on_the_way_to_the_input(self):
        os.chmod(self.path("rootonly/precious"), 0o644)
        self.plant_link("../rootonly", "tmp/x")
        run = self.run_tool("tmp/x/precious", "out.wav")
        self.assertRun(run, 1, stderr=b"Error: tmp/x/precious leads through another user's symbolic link in a "
                                      b"sticky folder; it was not followed.")
        self.assertFalse(os.path.exists(self.path("out.wav")))

    def test_planted_files_in_a_sticky_folder(self):
        cases = [  # name, what alice leaves at tmp/out.wav, the caller's prefix
            ("a WAVE file, for root", "file", ()),
            ("an empty file that anyone may write, for a user", "file", "nobody"),
            ("a FIFO, for root", "fifo", ()),
        ]
        for name, kind, prefix in cases:
            with self.subTest(name):
                if os.path.lexists(self.path("tmp/out.wav")):
                    os.remove(self.path("tmp/out.wav"))
                if kind == "fifo":
                    os.mkfifo(self.path("tmp/out.wav"), 0o666)
                else:
                    self.put("tmp/out.wav", EARLIER if prefix == () else b"", 0o666)
                os.chown(self.path("tmp/out.wav"), OTHER_USER, OTHER_USER)
                before = os.lstat(self.path("tmp/out.wav"))
                run = self.run_tool("in.raw", "tmp/out.wav", prefix=self.as_user(NOBODY) if prefix else (),
                                    timeout=30)
                self.assertRun(run, 1, stderr=b"Error: tmp/out.wav belongs to another user in a sticky folder; it "
                                              b"was left as it is.")
                after = os.lstat(self.path("tmp/out.wav"))
                self.assertEqual((after.st_ino, after.st_uid, after.st_size), (before.st_ino, OTHER_USER, before.st_size))
        # The caller's own file there is replaced as ever.
        os.remove(self.path("tmp/out.wav"))
        self.put("tmp/out.wav", EARLIER)
        self.assertRun(self.run_tool("in.raw", "tmp/out.wav"), 0, size_report(len(self.data)))
        self.assertHolds("tmp/out.wav", self.wave)

    def test_block_device(self):
        # A loop device over a file of our own stands for a disk; its node in the test folder,
        # and a group member's link to it.
        import fcntl
        try:
            with open("/dev/loop-control", "wb") as control:
                number = fcntl.ioctl(control, 0x4C82)  # LOOP_CTL_GET_FREE
        except OSError as error:
            self.skipTest(f"no loop devices here ({error})")
        disk = (b"a partition table that one letter too many would destroy" * 200)[:8192]  # whole sectors
        self.put("disk.img", disk)
        self.make_node("disk", 0o660 | stat.S_IFBLK, os.makedev(7, number))
        attached = subprocess.run(["losetup", self.path("disk"), self.path("disk.img")], capture_output=True, text=True)
        if attached.returncode != 0:
            self.skipTest(f"losetup failed: {attached.stderr.strip()}")
        self.addCleanup(subprocess.run, ["losetup", "-d", self.path("disk")], capture_output=True)
        # Root's own link, in root's own folder: in the group folder no link toward OUTPUT is
        # followed at all.
        os.symlink("disk", self.path("take.wav"))
        for output, message in [("disk", b"is a block device, which sm2wav does not write; nothing was written."),
                                ("take.wav", b"is a block device, which sm2wav does not write; nothing was written.")]:
            with self.subTest(output):
                run = self.run_tool("in.raw", output)
                self.assertRun(run, 1, stderr=b"Error: " + output.encode() + b" " + message)
                with open(self.path("disk"), "rb") as device:
                    self.assertEqual(device.read(len(disk)), disk)

    def test_descriptor_links_under_proc(self):
        # /proc/self/fd/N of a deleted file: its text names "held.wav (deleted)", which must
        # never be created; a descriptor of a file that still has its name is written through.
        run = self.run_shell('exec 5<>held.wav; rm held.wav; "$0" in.raw /proc/self/fd/5')
        self.assertRun(run, 1, stderr=b"Error: /proc/self/fd/5 is a link that leads elsewhere than its text says; it "
                                      b"was not followed.")
        self.assertEqual(self.listing(), ["group", "in.raw", "rootonly", "tmp"])
        self.put("kept.wav", b"")
        run = self.run_shell('exec 5<kept.wav; "$0" in.raw /proc/self/fd/5')
        self.assertRun(run, 0, size_report(len(self.data)))
        self.assertHolds("kept.wav", self.wave)

    def test_two_users_runs_to_one_new_output(self):
        # One run is held at the moment it names its new file while another writes that name:
        # the first then gets a name of its own and is renamed over it, as root's runs are.
        as_nobody = self.as_user(NOBODY)
        os.chown(self.dir, NOBODY, NOBODY)
        self.addCleanup(os.chown, self.dir, 0, 0)
        calls = self.trace(["in.raw", "out.wav"], prefix=as_nobody)
        if not any(name == "linkat" for name, _, _ in calls):
            self.skipTest("this build names no unnamed file")
        os.remove(self.path("out.wav"))
        held = self.held_at(["in.raw", "out.wav"], "linkat", 1, prefix=as_nobody)
        self.assertRun(self.run_tool("in.raw", "out.wav", prefix=as_nobody), 0, size_report(len(self.data)))
        self.assertRun(held.finish(), 0, size_report(len(self.data)))
        self.assertHolds("out.wav", self.wave)
        self.assertEqual(self.listing(), ["group", "in.raw", "out.wav", "rootonly", "tmp"])

    def test_default_acl_decides_the_new_files_mode(self):
        if shutil.which("setfacl") is None:
            self.skipTest("setfacl is not installed")
        os.mkdir(self.path("acl"))
        if subprocess.run(["setfacl", "-d", "-m", "u::rw,g::r,o::r", self.path("acl")]).returncode != 0:
            self.skipTest("this file system takes no ACLs")
        run = self.run_tool("in.raw", "acl/out.wav", preexec_fn=lambda: os.umask(0o077))
        self.assertRun(run, 0, size_report(len(self.data)))
        self.assertEqual(stat.S_IMODE(os.stat(self.path("acl/out.wav")).st_mode), 0o644)


class WhatARunWritesTo(SafetyTestCase):
    """A run never lets anyone read samples they could not read before, and writes nothing but
    a regular file, the caller's own FIFOs and pipes, and harmless devices. Root converts its
    private recording; alice (OTHER_USER, in OTHER_GROUP) leaves things where its output goes,
    on a machine whose kernel protects nothing (fs.protected_* at 0)."""

    def setUp(self):
        super().setUp()
        self.require_root("to play two users")
        self.unprotect_kernel()
        self.data = random_bytes(BLOCK + 7, 31)
        self.wave = expected_wave(self.data)
        self.put("in.raw", self.data, 0o600)
        self.secret = b"root's private file, not a recording\n"
        os.mkdir(self.path("rootonly"), 0o700)
        self.put("rootonly/precious", self.secret, 0o600)

    def unprotect_kernel(self) -> None:
        """Sets fs.protected_symlinks, protected_regular and protected_fifos to 0 for the case,
        so that the run's own rules are what is tested, and puts them back afterwards."""
        for name in ("protected_symlinks", "protected_regular", "protected_fifos"):
            path = f"/proc/sys/fs/{name}"
            try:
                with open(path) as f:
                    before = f.read().strip()
                if before != "0":
                    with open(path, "w") as f:
                        f.write("0")
                    self.addCleanup(lambda p=path, b=before: open(p, "w").write(b))
            except OSError as error:
                self.skipTest(f"{path} cannot be set here ({error})")

    def make_folder(self, name: str, owner: int, group: int, mode: int) -> None:
        os.mkdir(self.path(name))
        os.chown(self.path(name), owner, group)
        os.chmod(self.path(name), mode)

    def assertUntouched(self) -> None:
        self.assertEqual(self.listing("rootonly"), ["precious"])
        self.assertHolds("rootonly/precious", self.secret)
        status = os.stat(self.path("rootonly/precious"))
        self.assertEqual((status.st_uid, status.st_gid, stat.S_IMODE(status.st_mode)), (0, 0, 0o600))
        self.assertHolds("in.raw", self.data)

    def read_fifo_as(self, user: int, name: str, received: list) -> threading.Thread:
        """A reader of the FIFO `name`, as `user`, for a few seconds: whatever comes is kept."""
        def read():
            done = subprocess.run(self.as_user(user) + ("python3", "-c", f"""
import os, select, sys, time
fd = os.open({self.path(name)!r}, os.O_RDONLY | os.O_NONBLOCK)
got, deadline = b"", time.monotonic() + 4
while time.monotonic() < deadline:
    if select.select([fd], [], [], 0.1)[0]:
        chunk = os.read(fd, 65536)
        got += chunk
sys.stdout.buffer.write(got)
"""), capture_output=True, timeout=60)
            received.append(done.stdout)
        reader = threading.Thread(target=read)
        reader.start()
        time.sleep(0.5)  # the reader is there before the run
        return reader

    def test_what_another_user_leaves_at_the_output(self):
        planted = "belongs to another user in a sticky folder; it was left as it is."
        foreign = "belongs to another user, who does not own the input; it was left as it is."
        foreign_fifo = "is another user's FIFO in a folder that others may write; it was left as it is."
        not_a_file = "is a FIFO or a device; an output named after its input is written only to a file, and it was " \
                     "left as it is."
        folders = [  # name, how the folder is made, the folder the output goes in
            ("group-writable", [("drop", 0, OTHER_GROUP, 0o2775)], "drop"),
            ("sticky group", [("drop", 0, OTHER_GROUP, 0o3775)], "drop"),
            ("sticky world", [("drop", 0, 0, 0o1777)], "drop"),
            ("another user's folder inside a shared one",
             [("drop", 0, OTHER_GROUP, 0o2775), ("drop/alices", OTHER_USER, OTHER_USER, 0o755)], "drop/alices"),
        ]
        leaves = ["an empty file", "a WAVE file", "a FIFO"]
        expected = {  # (folder, what alice leaves): the message of a one-file run, of an --each run
            ("sticky world", "an empty file"): (planted, planted),
            ("sticky world", "a WAVE file"): (planted, planted),
            ("sticky world", "a FIFO"): (planted, planted),
            ("another user's folder inside a shared one", "a FIFO"): (foreign, not_a_file),
        }
        for (folder_name, layout, where), leaving, each in itertools.product(folders, leaves, (False, True)):
            with self.subTest(folder=folder_name, leaves=leaving, each=each):
                if os.path.exists(self.path("drop")):
                    shutil.rmtree(self.path("drop"))
                for name, owner, group, mode in layout:
                    self.make_folder(name, owner, group, mode)
                output = f"{where}/take.wav"
                if leaving == "a FIFO":
                    os.mkfifo(self.path(output), 0o666)
                else:
                    self.put(output, b"" if leaving == "an empty file" else EARLIER, 0o666)
                os.chown(self.path(output), OTHER_USER, OTHER_USER)
                os.chmod(self.path(output), 0o666)
                before = os.lstat(self.path(output))
                received = []
                reader = self.read_fifo_as(OTHER_USER, output, received) if leaving == "a FIFO" else None
                if each:
                    self.put(f"{where}/take.raw", self.data, 0o600)
                    run = self.run_tool("--each", f"{where}/take.raw", timeout=20)
                else:
                    run = self.run_tool("in.raw", output, timeout=20)
                if reader:
                    reader.join(timeout=60)
                    self.assertEqual(received, [b""], "alice read the converted recording through her FIFO")
                default = foreign_fifo if leaving == "a FIFO" else foreign
                if each and leaving == "a FIFO":
                    default = not_a_file
                message = expected.get((folder_name, leaving), (default, default))[1 if each else 0]
                self.assertRun(run, 1, stderr=f"Error: {output} {message}".encode() + (b"\n" if each else b""))
                after = os.lstat(self.path(output))
                self.assertEqual((after.st_ino, after.st_uid, after.st_size, stat.S_IMODE(after.st_mode)),
                                 (before.st_ino, OTHER_USER, before.st_size, 0o666))
                if leaving != "a FIFO":
                    self.assertHolds(output, b"" if leaving == "an empty file" else EARLIER)
                self.assertEqual(sorted(os.listdir(self.path(where))),
                                 sorted(["take.wav"] + (["take.raw"] + (["alices"] if where == "drop" and
                                                                        "inside" in folder_name else [])
                                                        if each else (["alices"] if where == "drop" and
                                                                      "inside" in folder_name else []))))
                self.assertUntouched()

    def test_own_recording_over_another_users_empty_file(self):
        # A user's private recording must not end up in a file that everyone may read.
        self.make_folder("open", 0, 0, 0o777)
        self.put("open/take.raw", self.data, 0o600)
        os.chown(self.path("open/take.raw"), NOBODY, NOBODY)
        self.put("open/take.wav", b"", 0o666)
        os.chown(self.path("open/take.wav"), OTHER_USER, OTHER_USER)
        run = self.run_tool("open/take.raw", prefix=self.as_user(NOBODY))
        self.assertRun(run, 1, stderr=b"Error: open/take.wav belongs to another user, who does not own the input; "
                                      b"it was left as it is.")
        self.assertHolds("open/take.wav", b"")
        self.assertEqual(self.listing("open"), ["take.raw", "take.wav"])

    def test_fifo_through_the_runs_own_descriptor(self):
        # Root's shell opens a FIFO as the run's descriptor 3, and the run is given
        # /proc/self/fd/3. A FIFO that still has its name is judged where it stands, as that
        # name would be: alice's receives only her own recording, and none in a folder that
        # others may write. One that lost its name leads elsewhere than its link says, and only
        # the caller's own is written so, as a pipe of the caller's is.
        self.make_folder("alices", OTHER_USER, OTHER_USER, 0o755)
        self.make_folder("drop", 0, OTHER_GROUP, 0o2775)
        small = random_bytes(4096, 37)  # its WAVE fits the pipe's buffer, read once the run is done
        self.put("alices/take.raw", small, 0o600)
        os.chown(self.path("alices/take.raw"), OTHER_USER, OTHER_USER)
        self.put("mine.raw", small, 0o600)
        link = "/proc/self/fd/3"
        not_theirs = b"Error: /proc/self/fd/3 belongs to another user, who does not own the input; it was left as it is."
        foreign_fifo = b"Error: /proc/self/fd/3 is another user's FIFO in a folder that others may write; it was left " \
                       b"as it is."
        misleading = b"Error: /proc/self/fd/3 is a link that leads elsewhere than its text says; it was not followed."
        cases = [  # (the FIFO, its owner, its name removed once opened, the input, the message or None: written)
            ("alices/fifo", OTHER_USER, False, "mine.raw", not_theirs),
            ("alices/fifo", OTHER_USER, False, "alices/take.raw", None),
            ("drop/fifo", OTHER_USER, False, "alices/take.raw", foreign_fifo),
            ("alices/fifo", OTHER_USER, True, "mine.raw", misleading),
            ("alices/fifo", OTHER_USER, True, "alices/take.raw", misleading),
            ("fifo", 0, True, "mine.raw", None),
            ("fifo", 0, False, "mine.raw", None),
        ]
        for fifo, owner, unnamed, source, message in cases:
            with self.subTest(fifo=fifo, owner=owner, unnamed=unnamed, input=source):
                os.mkfifo(self.path(fifo), 0o666)
                os.chown(self.path(fifo), owner, owner)
                os.chmod(self.path(fifo), 0o666)
                descriptor = os.open(self.path(fifo), os.O_RDWR)  # a FIFO opened so does not wait
                try:
                    if descriptor != 3:
                        os.dup2(descriptor, 3, inheritable=False)
                        os.close(descriptor)
                    if unnamed:
                        os.remove(self.path(fifo))
                    run = self.run_tool(source, link, pass_fds=(3,), timeout=30)
                    os.set_blocking(3, False)
                    received = b""
                    while True:
                        try:
                            chunk = os.read(3, 65536)
                        except BlockingIOError:
                            break
                        if not chunk:
                            break
                        received += chunk
                finally:
                    os.close(3)
                    if os.path.lexists(self.path(fifo)):
                        os.remove(self.path(fifo))
                if message is None:
                    self.assertRun(run, 0, size_report(len(small)))
                    self.assertEqual(received, expected_wave(small))
                else:
                    self.assertRun(run, 1, stderr=message)
                    self.assertEqual(received, b"", "the FIFO got the recording")
                self.assertUntouched()

    def test_replaced_output_in_a_folder_that_everyone_may_write(self):
        # Anyone may have moved a more open file of root's to the output's name in a 0777
        # folder: the replaced output gets no read bit that the input, where it stands, does
        # not give, and the group's only where its group is the input's.
        self.make_folder("open", 0, 0, 0o777)
        self.make_folder("closed", 0, 0, 0o700)
        self.put("group.raw", self.data, 0o640)  # root's group may read it
        self.put("closed/open.raw", self.data, 0o644)  # open, in a folder that only root may enter
        cases = [  # (the input, the earlier output's group, the replaced output's mode)
            ("group.raw", 0, 0o640),
            ("group.raw", OTHER_GROUP, 0o600),
            ("closed/open.raw", 0, 0o600),
            ("closed/open.raw", OTHER_GROUP, 0o600),
        ]
        for source, group, mode in cases:
            with self.subTest(input=source, group=group):
                self.put("open/take.wav", EARLIER, 0o644)
                os.chown(self.path("open/take.wav"), 0, group)
                run = self.run_tool(source, "open/take.wav")
                self.assertRun(run, 0, size_report(len(self.data)))
                self.assertHolds("open/take.wav", self.wave)
                status = os.stat(self.path("open/take.wav"))
                self.assertEqual((status.st_uid, status.st_gid, oct(stat.S_IMODE(status.st_mode))),
                                 (0, group, oct(mode)))
                read = subprocess.run(self.as_user(OTHER_USER, (OTHER_GROUP,)) + ("cat", self.path("open/take.wav")),
                                      capture_output=True, timeout=60)
                self.assertNotEqual(read.returncode, 0, "alice may read root's recording")

    def test_fifo_swapped_at_its_open_without_proc(self):
        # As test_fifo_or_device_swapped_for_a_fifo_with_a_reader, in a mount namespace whose
        # /proc is hidden under an empty tmpfs: the FIFO checked cannot be opened through a
        # handle on it there, only by its name, and what that open reached must be the FIFO
        # checked. The FIFO swapped in, which has a reader, must get nothing.
        if shutil.which("unshare") is None:
            self.skipTest("unshare is not installed")
        if os.environ.get("SM2WAV_NO_TRACE"):
            self.skipTest(os.environ["SM2WAV_NO_TRACE"])
        with open(harness.COMMAND[-1], "rb") as program:
            if b"__asan_init" in program.read():
                self.skipTest("a sanitized build reads /proc for itself, and warns where it is hidden")
        hide = ("unshare", "--mount", "--propagation", "private", "sh", "-c",
                'mount -t tmpfs sm2wav-no-proc /proc || exit 99; exec "$@"', "sh")
        tried = subprocess.run(hide + ("test", "!", "-e", "/proc/self"), stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=60)
        if tried.returncode != 0:
            self.skipTest(f"/proc cannot be hidden in a mount namespace here: {tried.stderr!r}")
        os.mkfifo(self.path("out"), 0o600)
        first = []
        reader = self.read_fifo_as(0, "out", first)
        calls = self.trace(["in.raw", "out"], prefix=hide)
        reader.join(timeout=60)
        self.assertEqual(first[0], self.wave, "the run under a hidden /proc did not write its FIFO")
        occurrence = self.occurrence(calls, "openat", lambda a: '"out"' in a and "O_WRONLY" in a)
        held = self.held_at(["in.raw", "out"], "openat", occurrence, prefix=hide)
        os.mkfifo(self.path("new"), 0o600)
        got = []
        taker = self.read_fifo_as(0, "new", got)
        os.rename(self.path("new"), self.path("out"))
        run = held.finish()
        taker.join(timeout=60)
        self.assertEqual(got, [b""], "the FIFO swapped in got the audio")
        self.assertRun(run, 1, stderr=b"Error: out changed while it was being written; it was left as it is.")
        self.assertUntouched()

    def test_more_open_file_of_the_callers_moved_to_the_output_name(self):
        # Root's private recording in a group folder; a member moves a more open, empty file of
        # root's to the output's name, which a rename there needs no right on the file for. The
        # output is no more open than the recording; in a folder of root's own the earlier
        # output's bits are root's choice, and stay.
        self.require_root("to make files of root's that another user moves")
        self.make_folder("drop", 0, OTHER_GROUP, 0o2775)
        self.make_folder("mine", 0, 0, 0o755)
        for folder, mode in (("drop", 0o600), ("mine", 0o644)):
            for each in ((), ("--each",)):
                with self.subTest(folder=folder, each=bool(each)):
                    self.put(f"{folder}/take.raw", self.data, 0o600)
                    self.put(f"{folder}/public.wav", b"", 0o644)
                    move = self.as_user(OTHER_USER, (OTHER_GROUP,)) if folder == "drop" else ()
                    subprocess.run(list(move) + ["mv", self.path(f"{folder}/public.wav"), self.path(f"{folder}/take.wav")],
                                   check=True)
                    run = self.run_tool(*each, f"{folder}/take.raw")
                    self.assertEqual(run.status, 0, run)
                    self.assertHolds(f"{folder}/take.wav", self.wave)
                    self.assertEqual(stat.S_IMODE(os.stat(self.path(f"{folder}/take.wav")).st_mode), mode)

    def test_group_bits_of_a_new_output_in_a_setgid_folder(self):
        # A set-group-id folder gives a new file its own group; the group bits of the input stay
        # only where that group is the input's.
        self.make_folder("team", 0, OTHER_GROUP, 0o2775)
        cases = [  # the input's group, the caller's prefix, mode of the new output
            (0, (), 0o600),
            # A file named from the start (the portable build) cannot be looked at before anyone
            # may open it, so its group bits go wherever either group it might get is not the input's.
            (OTHER_GROUP, (), 0o640 if self.linux_calls() else 0o600),
            (NOBODY, "nobody", 0o600),
        ]
        for group, prefix, mode in cases:
            with self.subTest(group=group, caller=prefix or "root"):
                if os.path.exists(self.path("team/take.wav")):
                    os.remove(self.path("team/take.wav"))
                os.chmod(self.path("in.raw"), 0o640)
                os.chown(self.path("in.raw"), NOBODY if prefix else 0, group)
                prefix = self.as_user(NOBODY, (OTHER_GROUP,)) if prefix else ()
                run = self.run_tool("in.raw", "team/take.wav", prefix=prefix, preexec_fn=lambda: os.umask(0o022))
                self.assertRun(run, 0, size_report(len(self.data)))
                status = os.stat(self.path("team/take.wav"))
                self.assertEqual((status.st_gid, stat.S_IMODE(status.st_mode)), (OTHER_GROUP, mode))
                self.assertHolds("team/take.wav", self.wave)

    def test_character_devices(self):
        # A node of a number that no driver holds stands for a dangerous device: were the run to
        # open it, the open would fail with the system's reason instead of the refusal. The null
        # device's numbers, in a node of the test's own, are written as /dev/null is.
        with open("/proc/devices") as f:
            taken = {int(line.split()[0]) for line in f.read().split("Block devices:")[0].splitlines()[1:]
                     if line.strip()}
        free = next((major for major in (60, 61, 62, 63, *range(120, 128)) if major not in taken), None)
        if free is None:
            self.skipTest("every experimental device number is in use here")
        self.make_node("danger", 0o666 | stat.S_IFCHR, os.makedev(free, 0))
        self.make_node("null", 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        calls = self.trace(["in.raw", "danger"])
        self.assertEqual([a for name, a, _ in calls if name in ("openat", "open") and '"danger"' in a], [],
                         "the run opened the device it refuses")
        run = self.run_tool("in.raw", "danger", timeout=20)
        self.assertRun(run, 1, stderr=b"Error: danger is a device that sm2wav does not write (it writes the null, "
                                      b"zero and full devices and terminals); nothing was written.")
        self.assertRun(self.run_tool("in.raw", "null", timeout=20), 0, size_report(len(self.data)))
        self.assertEqual(self.listing(), ["danger", "in.raw", "null", "rootonly"])
        self.assertUntouched()

    def test_process_substitution(self):
        if shutil.which("bash") is None:
            self.skipTest("bash is not installed")
        # OUTPUT as >(...): the caller's own pipe, written as standard output is.
        done = subprocess.run(["bash", "-c", '"$0" in.raw >(cat > got.wav); wait $!', harness.COMMAND[-1]], cwd=self.dir,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, size_report(len(self.data)), b""))
        import wave
        with wave.open(self.path("got.wav")) as got:
            self.assertEqual((got.getnchannels(), got.getsampwidth(), got.getframerate()), (2, 2, 8000))
            self.assertEqual(got.readframes(got.getnframes()), self.wave[44:])
        # INPUT as <(...).
        done = subprocess.run(["bash", "-c", '"$0" <(cat in.raw) out.wav', harness.COMMAND[-1]], cwd=self.dir,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 0, done)
        with wave.open(self.path("out.wav")) as got:
            self.assertEqual(got.readframes(got.getnframes()), self.wave[44:])
        self.assertUntouched()

    def test_standard_output_on_an_input(self):
        report = b"Error: %s is also the standard output, which the size report would be written into; nothing " \
                 b"was written."
        self.put("q.raw", self.data, 0o600)
        cases = [  # the shell's command, the input that must stay as it was, the message
            ('"$0" q.raw q.wav >> q.raw', report % b"q.raw"),
            ('"$0" --each in.raw q.raw >> q.raw', report % b"q.raw" + b"\n"),
            ('"$0" --each q.raw in.raw >> q.raw', report % b"q.raw" + b"\n"),  # the first input: nothing converted
            ('"$0" - q.wav < q.raw >> q.raw', report % b"standard input"),
            ('"$0" q.raw - 1<>q.raw', b"Error: standard output is the input file; it would be overwritten."),
        ]
        for script, message in cases:
            with self.subTest(script):
                run = self.run_shell(script, timeout=30)
                self.assertRun(run, 1, stderr=message)
                self.assertHolds("q.raw", self.data)
                self.assertEqual(self.listing(), ["in.raw", "q.raw", "rootonly"])

    def test_fifo_or_device_swapped_for_a_fifo_with_a_reader(self):
        # The output is held at its open while another FIFO is renamed over its name; the new
        # FIFO is made before the old name goes, so that its number differs. A reader of it must
        # get nothing, and without a reader the run must not wait for one.
        for kind, reading in itertools.product(("fifo", "device"), (True, False)):
            with self.subTest(kind, reader=reading):
                for name in os.listdir(self.dir):
                    if name.startswith("out") or name == "new":
                        os.remove(self.path(name))
                if kind == "fifo":
                    os.mkfifo(self.path("out"), 0o600)
                else:
                    self.make_node("out", 0o666 | stat.S_IFCHR, os.makedev(1, 3))
                first = []
                reader = self.read_fifo_as(0, "out", first) if kind == "fifo" else None
                calls = self.trace(["in.raw", "out"])
                if reader:
                    reader.join(timeout=60)
                opens = lambda a: '"out"' in a and ("O_PATH" in a or "O_WRONLY" in a)
                occurrence = self.occurrence(calls, "openat", opens)
                held = self.held_at(["in.raw", "out"], "openat", occurrence)
                os.mkfifo(self.path("new"), 0o600)
                got = []
                taker = self.read_fifo_as(0, "new", got) if reading else None
                os.rename(self.path("new"), self.path("out"))
                run = held.finish()
                if taker:
                    taker.join(timeout=60)
                    self.assertEqual(got, [b""], "the FIFO swapped in got the audio")
                self.assertRun(run, 1, stderr=b"Error: out changed while it was being written; it was left as it is.")
                self.assertUntouched()


class HardStops(SafetyTestCase):
    """What a run leaves when it cannot clean up: a hard kill, its folder moved away, a
    termination during the last step, or a folder that takes no new name."""

    big = 3 * 2**30

    def start(self, args: list[str], prefix: tuple[str, ...] = ()) -> subprocess.Popen:
        process = subprocess.Popen(list(prefix) + harness.COMMAND + args, cwd=self.dir, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(process.wait)
        self.addCleanup(process.kill)
        return process

    def test_hard_kill_leaves_nothing(self):
        if not self.linux_calls():
            self.skipTest("the portable POSIX build names its new file at once, so a hard kill leaves it")
        self.sparse("big.raw", self.big)
        self.put("out.wav", EARLIER)
        process = self.start(["big.raw", "out.wav"])
        self.wait_for_output(process, 4 * 2**20)
        process.send_signal(signal.SIGKILL)
        process.communicate(timeout=60)
        self.assertEqual(process.returncode, -signal.SIGKILL)
        self.assertEqual(self.listing(), ["big.raw", "out.wav"])
        self.assertHolds("out.wav", EARLIER)

    def test_hard_kill_of_a_write_in_place_leaves_no_wave(self):
        # The file written in place gets its "RIFF" tag last: killed part-way, it never passes
        # for a complete recording.
        prefix = self.as_user_without_root_privileges()
        self.sparse("big.raw", self.big)
        os.mkdir(self.path("locked"))
        self.put("locked/out.wav", EARLIER, 0o666)
        os.chmod(self.path("locked"), 0o555)
        self.addCleanup(os.chmod, self.path("locked"), 0o755)
        process = self.start(["big.raw", "locked/out.wav"], prefix=prefix)
        self.wait_for_output(process, 4 * 2**20)
        process.send_signal(signal.SIGKILL)
        process.communicate(timeout=60)
        with open(self.path("locked/out.wav"), "rb") as f:
            self.assertNotEqual(f.read(4), b"RIFF")
        self.assertEqual(self.listing("locked"), ["out.wav"])

    def test_write_in_place_held_after_its_first_writes(self):
        prefix = self.as_user_without_root_privileges()
        data = random_bytes(4 * BLOCK, 13)
        self.put("in.raw", data)
        os.mkdir(self.path("locked"))
        self.put("locked/out.wav", EARLIER, 0o666)
        os.chmod(self.path("locked"), 0o555)
        self.addCleanup(os.chmod, self.path("locked"), 0o755)
        held = self.held_at(["in.raw", "locked/out.wav"], "write", 3, prefix=prefix)
        with open(self.path("locked/out.wav"), "rb") as f:
            written = f.read()
        self.assertGreaterEqual(len(written), FIRST_WRITE)
        self.assertLess(len(written), len(expected_wave(data)))
        self.assertEqual(written[:4], bytes(4))
        self.assertEqual(written[4:], expected_wave(data)[4:len(written)])
        self.assertRun(held.finish(), 0, size_report(len(data)))
        self.assertHolds("locked/out.wav", expected_wave(data))

    def test_folder_moved_during_the_run(self):
        data = random_bytes(4 * BLOCK, 14)
        self.put("in.raw", data)
        os.mkdir(self.path("rec"))
        self.put("rec/out.wav", EARLIER)
        held = self.held_at(["in.raw", "rec/out.wav"], "write", 2)
        os.rename(self.path("rec"), self.path("archive"))
        self.assertRun(held.finish(), 0, size_report(len(data)))
        # The run writes into the folder it opened, wherever that is now.
        self.assertEqual(self.listing(), ["archive", "in.raw"])
        self.assertEqual(self.listing("archive"), ["out.wav"])
        self.assertHolds("archive/out.wav", expected_wave(data))

    def test_termination_while_the_output_is_put_in_place(self):
        data = random_bytes(4 * BLOCK, 15)
        self.put("in.raw", data)
        self.put("out.wav", EARLIER)
        calls = self.trace(["in.raw", "out.wav"])
        rename = next((c for c, _, _ in calls if c in ("renameat", "renameat2", "rename")), None)
        self.assertIsNotNone(rename, "the run renamed nothing")
        self.put("out.wav", EARLIER)
        held = self.held_at(["in.raw", "out.wav"], rename)
        os.kill(held.pid, signal.SIGTERM)
        # Once the output is in place, the run is a success: it says so.
        self.assertRun(held.finish(), 0, size_report(len(data)))
        self.assertHolds("out.wav", expected_wave(data))
        self.assertEqual(self.listing(), ["in.raw", "out.wav"])

    def test_interruption_right_after_the_new_file_is_made(self):
        data = random_bytes(4 * BLOCK, 16)
        self.put("in.raw", data)
        self.put("out.wav", EARLIER)
        calls = self.trace(["in.raw", "out.wav"])
        new_file = lambda arguments: "O_TMPFILE" in arguments or "O_EXCL" in arguments
        occurrence = self.occurrence(calls, "openat", new_file)
        self.put("out.wav", EARLIER)
        held = self.held_at(["in.raw", "out.wav"], "openat", occurrence, when="exit")
        os.kill(held.pid, signal.SIGINT)
        run = held.finish()
        self.assertEqual((run.status, run.stdout, run.stderr), (-signal.SIGINT, b"", b""))
        self.assertHolds("out.wav", EARLIER)
        self.assertEqual(self.listing(), ["in.raw", "out.wav"])

    def test_folders_that_take_no_new_name(self):
        # An append-only folder takes new names but lets none be removed or replaced; an
        # immutable one takes none. The output is written in place there.
        self.require_root("to set a folder's attributes")
        if shutil.which("chattr") is None:
            self.skipTest("chattr is not installed (package e2fsprogs)")
        data = random_bytes(4 * BLOCK + 1, 17)
        self.put("in.raw", data)
        for flag in ("a", "i"):
            with self.subTest(f"chattr +{flag}"):
                if flag == "a" and not self.linux_calls():
                    self.skipTest("the portable POSIX build cannot read a folder's attributes")
                folder = f"folder-{flag}"
                os.mkdir(self.path(folder))
                self.put(f"{folder}/out.wav", EARLIER)
                before = os.stat(self.path(f"{folder}/out.wav"))
                done = subprocess.run(["chattr", f"+{flag}", self.path(folder)], capture_output=True, text=True)
                if done.returncode != 0:
                    self.skipTest(f"chattr +{flag} is not supported here: {done.stderr.strip()}")
                self.addCleanup(subprocess.run, ["chattr", f"-{flag}", self.path(folder)])
                self.assertRun(self.run_tool("in.raw", f"{folder}/out.wav"), 0, size_report(len(data)))
                self.assertHolds(f"{folder}/out.wav", expected_wave(data))
                self.assertEqual(os.stat(self.path(f"{folder}/out.wav")).st_ino, before.st_ino)
                self.assertEqual(self.listing(folder), ["out.wav"])


    def test_refused_stream_leaves_an_output_written_in_place_whole(self):
        # A streamed input is looked at before anything of the output is made, so a WAVE file
        # piped in by mistake never empties an output that would be written in place.
        self.require_root("to set a folder's attributes")
        if shutil.which("chattr") is None:
            self.skipTest("chattr is not installed (package e2fsprogs)")
        os.mkdir(self.path("kept"))
        self.put("kept/out.wav", EARLIER)
        done = subprocess.run(["chattr", "+i", self.path("kept")], capture_output=True, text=True)
        if done.returncode != 0:
            self.skipTest(f"chattr +i is not supported here: {done.stderr.strip()}")
        self.addCleanup(subprocess.run, ["chattr", "-i", self.path("kept")])
        with tempfile.TemporaryFile() as stderr:
            run = subprocess.run(harness.COMMAND + ["-", "kept/out.wav"], cwd=self.dir, input=expected_wave(b"\x01\x80" * 9),
                                 stdout=subprocess.PIPE, stderr=stderr, timeout=120)
            stderr.seek(0)
            self.assertRun(Run(run.returncode, run.stdout, stderr.read()), 1, stderr=b"Error: standard input is "
                           b"already a WAVE file; its samples are not raw.")
        self.assertHolds("kept/out.wav", EARLIER)


class ChangedOutput(SafetyTestCase):
    """Something else is put at the output's name while a run writes: a file that may be a
    recording, or a link, is left as it is; nothing, or another run's finished WAVE, is replaced."""

    def test_output_changed_while_it_is_written(self):
        data = random_bytes(4 * BLOCK, 19)
        self.put("in.raw", data)
        os.mkdir(self.path("elsewhere"))
        recording = random_bytes(5000, 20)
        changed = b"Error: out.wav changed while it was being written; it was left as it is."

        def put_link():
            os.symlink("elsewhere/real.wav", self.path("out.wav"))

        def put_wave_of(owner: int):
            self.put("out.wav", expected_wave(recording))
            os.chown(self.path("out.wav"), owner, owner)

        cases = [  # name, earlier output, what is put at the name during the run, status
            ("a recording in place of the earlier output", EARLIER, lambda: self.put("out.wav", recording), 1),
            ("a link in place of the earlier output", EARLIER, put_link, 1),
            ("a recording where there was nothing", None, lambda: self.put("out.wav", recording), 1),
            ("the earlier output removed", EARLIER, lambda: None, 0),
            ("another run's WAVE in place of the earlier output", EARLIER,
             lambda: self.put("out.wav", expected_wave(recording)), 0),
            ("an empty file where there was nothing", None, lambda: self.put("out.wav", b""), 0),
            # Only a WAVE just like the new file passes for another run's output.
            ("a WAVE of another mode in place of the earlier output", EARLIER,
             lambda: self.put("out.wav", expected_wave(recording), 0o600), 1),
            ("a WAVE of another owner in place of the earlier output", EARLIER, lambda: put_wave_of(OTHER_USER), 1),
        ]
        for name, earlier, change, status in cases:
            with self.subTest(name):
                if "owner" in name:
                    self.require_root("to give a file to another user")
                if os.path.lexists(self.path("out.wav")):
                    os.remove(self.path("out.wav"))
                self.put("elsewhere/real.wav", EARLIER)
                if earlier is not None:
                    self.put("out.wav", earlier)
                held = self.held_at(["in.raw", "out.wav"], "write", 2)
                if earlier is not None:
                    os.remove(self.path("out.wav"))
                change()
                after_change = snapshot_of(self.path("out.wav"))
                run = held.finish()
                if status == 0:
                    self.assertRun(run, 0, size_report(len(data)))
                    self.assertHolds("out.wav", expected_wave(data))
                else:
                    self.assertRun(run, 1, stderr=changed)
                    self.assertEqual(snapshot_of(self.path("out.wav")), after_change)
                self.assertHolds("elsewhere/real.wav", EARLIER)
                self.assertEqual(self.listing(), ["elsewhere", "in.raw", "out.wav"])


def snapshot_of(path: str) -> tuple:
    """What is at `path`: a link's destination, or a file's content and identity."""
    if os.path.islink(path):
        return ("link", os.readlink(path))
    if not os.path.exists(path):
        return ("nothing",)
    status = os.stat(path)
    with open(path, "rb") as f:
        return ("file", status.st_ino, f.read())


class Limits(SafetyTestCase):
    """A file-size limit or a device that takes nothing is a failed write, never a partial file;
    a chain of links no longer than the kernel's."""

    def test_a_chain_of_links_as_long_as_the_kernel_follows(self):
        # The walk follows as many links in a row as the kernel does (40), and refuses one more,
        # as the kernel's own lookup would: the limit is neither looser nor tighter by one.
        data = random_bytes(4096, 37)
        self.put("in.raw", data)
        for hops, status in ((40, 0), (41, 1)):
            with self.subTest(hops=hops):
                for name in os.listdir(self.dir):
                    if name.startswith("hop") or name == "real.wav":
                        os.remove(self.path(name))
                self.put("real.wav", b"")
                before = "real.wav"
                for hop in range(1, hops + 1):
                    os.symlink(before, self.path(f"hop{hop}"))
                    before = f"hop{hop}"
                run = self.run_tool("in.raw", before)
                if status == 0:
                    self.assertEqual(run.status, 0, run)
                    self.assertHolds("real.wav", expected_wave(data))
                else:
                    self.assertRun(run, 1, stderr=f"Error: {before} could not be checked (nothing was written): "
                                                  f"Too many levels of symbolic links.".encode())
                    self.assertHolds("real.wav", b"")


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
                    self.assertRun(run, status, stderr=b"Error: out.wav could not write: File too large.")
                    expected_files = ["in.raw", "out.wav"] if earlier is not None else ["in.raw"]
                    self.assertEqual(self.listing(), expected_files)
                    if earlier is not None:
                        self.assertHolds("out.wav", earlier)

    def test_stream_past_the_limit_into_an_output_written_in_place(self):
        # No new file can be made in a read-only folder, so the output itself is written, from
        # the stream's start; when the stream outgrows what its header can tell, its samples
        # are moved up for the RF64 header through the descriptor that checked it, and the tag
        # held back until the end says RF64.
        if len(harness.COMMAND) > 1:
            self.skipTest("four GiB through an emulator take too long")
        prefix = self.as_user_without_root_privileges()
        os.mkdir(self.path("locked"))
        self.put("locked/out.wav", EARLIER, 0o666)
        os.chmod(self.path("locked"), 0o555)
        self.addCleanup(os.chmod, self.path("locked"), 0o755)
        length = WAVE_LIMIT_INPUT + 1  # one frame past the last RIFF one
        feed = ("sh", "-c", f'head -c {length} /dev/zero | "$@"', "sh")
        run = self.run_tool("-", "locked/out.wav", prefix=feed + tuple(prefix), timeout=600)
        self.assertRun(run, 0, stdout=size_report(length))
        data_length = length + 2  # an odd sample count, completed by a silent one
        with open(self.path("locked/out.wav"), "rb") as f:
            head = f.read(48)
            f.seek(0, os.SEEK_END)
            self.assertEqual(f.tell(), 80 + data_length)
        self.assertEqual(head, b"RF64\xff\xff\xff\xffWAVEds64" + struct.pack("<IQQQI", 28, 72 + data_length,
                                                                                data_length, data_length // 4, 0))
        self.assertEqual(self.listing("locked"), ["out.wav"])

    def test_device_that_takes_nothing(self):
        # The header is the first thing written; an empty input writes nothing else.
        self.put("empty.raw", b"")
        self.assertRun(self.run_tool("empty.raw", "/dev/full"), STATUS_OUTPUT_FAILED,
                       stderr=b"Error: /dev/full could not write: No space left on device.")


def main() -> None:
    global SKIP_REASON
    if "--" not in sys.argv or sys.argv.index("--") == len(sys.argv) - 1:
        sys.exit(__doc__)
    split = sys.argv.index("--")
    harness.COMMAND = sys.argv[split + 1:]
    harness.COMMAND[-1] = os.path.abspath(harness.COMMAND[-1])
    options = [a for a in sys.argv[1:split] if not a.startswith("--linux-calls=")]
    for argument in sys.argv[1:split]:
        if argument.startswith("--linux-calls="):
            harness.LINUX_CALLS = argument.split("=", 1)[1].upper() in ("ON", "1", "TRUE", "YES")
    if harness.COMMAND[-1].lower().endswith(".exe"):
        SKIP_REASON = "POSIX signals, descriptors and devices; the Windows build runs under Wine"
    elif len(harness.COMMAND) > 1:
        SKIP_REASON = f"signals and descriptors would reach the emulator ({os.path.basename(harness.COMMAND[0])})"
    elif not sys.platform.startswith("linux"):
        SKIP_REASON = "written for Linux (/dev/full, tmpfs, setpriv)"
    if SKIP_REASON:
        print(f"skipped: {SKIP_REASON}")
        sys.exit(SKIPPED)
    if os.geteuid() == 0 and shutil.which("setpriv"):  # some cases run the program as another user
        try:
            harness.COMMAND = harness.reachable_command(harness.COMMAND)
        except RuntimeError as problem:
            sys.exit(f"safety_test.py: {problem}")
    unittest.main(argv=[sys.argv[0]] + options, verbosity=2)


if __name__ == "__main__":
    main()
