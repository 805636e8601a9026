#!/usr/bin/env python3
"""Runs `sm2wav --each` as a user would, over many inputs at once, and checks every file it
leaves and every line it prints.

Usage: batch_test.py SUITE [unittest options] -- COMMAND...
COMMAND is the executable, behind an emulator (wine) for a cross build. The helpers and the
expected bytes come from harness.py, which computes them from the formats' definitions.
"""

import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import BatchTestCase, EARLIER_WAVE, expected_wave, line, random_bytes, size_report, skip_traces  # noqa: E402

RECORDING = b"not a wave file: somebody's recording"
NOBODY = 65534


class BatchRuns(BatchTestCase):
    """Mixed batches: every input converts or fails for itself, in argument order."""

    def test_mixed_batches(self):
        ordinary, odd = random_bytes(3000, 11), random_bytes(2 ** 18 + 5, 12)
        inputs = {"empty.raw": b"", "odd.raw": odd, "ordinary.raw": ordinary, "rec.raw": ordinary,
                  "a.raw": ordinary, "a.pcm": odd, "b.pcm": ordinary, "b.xyz": odd, "d.pcm": odd,
                  "e.wav": b"", "e.raw": ordinary}
        # name, arguments, expected status, stdout, stderr, outputs expected (name: input data)
        cases = [
            ("all convert", ["empty.raw", "odd.raw", "ordinary.raw"], 0,
             line("empty.raw", 0) + line("odd.raw", len(odd)) + line("ordinary.raw", 3000), b"",
             {"empty.wav": b"", "odd.wav": odd, "ordinary.wav": ordinary}),
            ("one input", ["odd.raw"], 0, line("odd.raw", len(odd)), b"", {"odd.wav": odd}),
            ("refusals and failures between conversions",
             ["empty.raw", "rec.raw", "missing.raw", "folder", "ordinary.raw", "-", "a.raw", "a.pcm"], 1,
             line("empty.raw", 0) + line("ordinary.raw", 3000) + line("a.raw", 3000),
             b"Error: rec.wav exists and is not a WAVE file; it was left as it is.\n"
             b"Error: missing.raw could not read.\n"
             b"Error: folder holds no file whose name ends in .raw; nothing was converted from it.\n"
             b"Error: - (standard input) cannot be one of many inputs; convert it alone with sm2wav - OUTPUT "
             b"(a file named - is reached as ./-).\n"
             b"Error: a.pcm leads to a.wav, the output of a.raw given earlier; it was not converted.\n",
             {"empty.wav": b"", "ordinary.wav": ordinary, "a.wav": ordinary}),
            ("an input that fails claims no output name", ["b.raw", "d.raw", "b.pcm", "d.pcm", "b.xyz"], 1,
             line("b.pcm", 3000) + line("d.pcm", len(odd)),
             b"Error: b.raw could not read.\n"
             b"Error: d.raw holds no file whose name ends in .raw; nothing was converted from it.\n"
             b"Error: b.xyz leads to b.wav, the output of b.pcm given earlier; it was not converted.\n",
             {"b.wav": ordinary, "d.wav": odd}),
            ("an input that is its own output claims no output name", ["e.wav", "e.raw"], 1,
             line("e.raw", 3000), b"Error: e.wav is the input file; it would be overwritten.\n", {"e.wav": ordinary}),
            ("the same input twice", ["odd.raw", "./odd.raw"], 1, line("odd.raw", len(odd)),
             b"Error: ./odd.raw leads to ./odd.wav, the output of odd.raw given earlier; it was not converted.\n",
             {"odd.wav": odd}),
        ]
        for name, args, status, stdout, stderr, outputs in cases:
            with self.subTest(name):
                for entry in self.listing():
                    path = self.path(entry)
                    os.rmdir(path) if os.path.isdir(path) else os.remove(path)
                for input_name, data in inputs.items():
                    self.put(input_name, data)
                self.put("rec.wav", RECORDING)
                self.put("a.wav", EARLIER_WAVE)
                os.mkdir(self.path("folder"))
                os.mkdir(self.path("d.raw"))
                self.assertRun(self.each(*args), status, stdout, stderr)
                for output, data in outputs.items():
                    self.assertWave(output, data)
                self.assertEqual(self.get("rec.wav"), RECORDING)
                expected = sorted(set(inputs) | {"rec.wav", "a.wav", "folder", "d.raw"} | set(outputs))
                self.assertEqual(self.listing(), expected)

    def test_lines_follow_the_arguments_whatever_finishes_first(self):
        # The large input is first: with two workers the small ones finish long before it.
        large, small = random_bytes(24 * 2 ** 20 + 1, 13), random_bytes(1000, 14)
        self.put("large.raw", large)
        names = [f"small{i}.raw" for i in range(20)]
        for name in names:
            self.put(name, small)
        run = self.each("--jobs", "2", "large.raw", *names)
        self.assertRun(run, 0, line("large.raw", len(large)) + b"".join(line(name, 1000) for name in names))
        self.assertWave("large.wav", large)
        for name in names:
            self.assertWave(name.replace(".raw", ".wav"), small)

    def test_one_worker_through_inputs_of_every_size(self):
        # One buffer for all: each input starts where the ones before it left its windows, and
        # must come out whole whatever came before it.
        sizes = [70001, 16339, 300003, 5, 2 ** 18 - 44, 65536, 1, 2 ** 14 - 44]
        names = [f"in{i}.raw" for i in range(len(sizes))]
        for i, (name, size) in enumerate(zip(names, sizes)):
            self.put(name, random_bytes(size, 70 + i))
        self.assertRun(self.each("--jobs", "1", *names), 0,
                       b"".join(line(name, size) for name, size in zip(names, sizes)))
        for i, (name, size) in enumerate(zip(names, sizes)):
            self.assertWave(name.replace(".raw", ".wav"), random_bytes(size, 70 + i))

    def test_one_job_converts_one_file_after_another(self):
        data = random_bytes(5000, 15)
        names = [f"in{i}.raw" for i in range(5)]
        for name in names:
            self.put(name, data)
        self.assertRun(self.each("--jobs", "1", *names), 0, b"".join(line(name, 5000) for name in names))

    def test_workers_follow_the_processors_available(self):
        if harness.WINDOWS or sys.platform != "linux":
            self.skipTest("counts the threads of a Linux run under strace")
        skip_traces(self)
        for tool in ("strace", "taskset"):
            if subprocess.run(["which", tool], capture_output=True).returncode != 0:
                self.skipTest(f"{tool} is not installed")
        names = [f"in{i}.raw" for i in range(4)]
        for name in names:
            self.put(name, b"\x01\x80")
        allowed = len(os.sched_getaffinity(0))
        online = os.sysconf("SC_NPROCESSORS_ONLN")
        cases = [  # name, command prefix, options, processors allowed, threads started (None: as the build counts)
            ("one processor allowed", ["taskset", "-c", str(min(os.sched_getaffinity(0)))], [], 1, None),
            ("every processor allowed", [], [], allowed, None),
            ("--jobs 3", [], ["--jobs", "3"], allowed, 3),
            ("never more workers than inputs", [], ["--jobs", "9"], allowed, len(names)),
        ]
        for name, prefix, options, processors, threads in cases:
            with self.subTest(name):
                done = subprocess.run(prefix + ["strace", "-f", "-qq", "-e", "trace=clone,clone3,sched_getaffinity",
                                                "-o", "/dev/stderr"] + harness.COMMAND + ["--each", *options, *names],
                                      cwd=self.dir, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
                self.assertEqual(done.returncode, 0, done.stderr)
                trace = done.stderr.decode().splitlines()
                if threads is None:
                    # The Linux build asks which processors it may use; the portable one counts
                    # those online, which taskset or a cpuset leaves more of than it allows. The
                    # build says which it is, so that a Linux build that lost the call cannot
                    # pass for a portable one.
                    asked = any("sched_getaffinity" in entry for entry in trace)
                    built = os.environ.get("SM2WAV_LINUX_CALLS_BUILT")
                    if built is not None:
                        self.assertEqual(asked, built == "ON", trace)
                    threads = min(processors if asked else online, len(names))
                started = [entry for entry in trace if "clone" in entry and "= " in entry]
                self.assertEqual(len(started), threads, started)

    def test_arguments_of_the_form(self):
        data = random_bytes(100, 16)
        self.put("-x.raw", data)
        self.put("in.raw", data)
        cases = [  # name, arguments, status, stdout, stderr
            ("-- ends the options", ["--", "-x.raw"], 0, line("-x.raw", 100), b""),
            ("options after an input", ["in.raw", "--jobs", "1"], 0, line("in.raw", 100), b""),
            ("no input", [], 1, b"", b"Error: --each needs at least one INPUT.\n"),
            ("only options", ["--jobs", "2", "--"], 1, b"", b"Error: --each needs at least one INPUT.\n"),
            ("unknown option", ["in.raw", "-x.raw"], 1, b"",
             b"Error: -x.raw is an unknown option; a file of that name is reached as ./-x.raw.\n"),
            ("--jobs without a number", ["in.raw", "--jobs"], 1, b"", b"Error: --jobs needs a number.\n"),
            ("--jobs 0", ["--jobs", "0", "in.raw"], 1, b"", b"Error: --jobs takes a number from 1 to 64, not 0.\n"),
            ("--jobs too many", ["--jobs", "65", "in.raw"], 1, b"",
             b"Error: --jobs takes a number from 1 to 64, not 65.\n"),
            ("--jobs not a number", ["--jobs", "two", "in.raw"], 1, b"",
             b"Error: --jobs takes a number from 1 to 64, not two.\n"),
            ("--output-dir without a folder", ["in.raw", "--output-dir"], 1, b"",
             b"Error: --output-dir needs a folder.\n"),
            ("--jobs past 2^32 does not wrap round", ["--jobs", "4294967297", "in.raw"], 1, b"",
             b"Error: --jobs takes a number from 1 to 64, not 4294967297.\n"),
            ("--jobs 64, the most", ["--jobs", "64", "in.raw"], 0, line("in.raw", 100), b""),
            ("--jobs=1", ["--jobs=1", "in.raw"], 0, line("in.raw", 100), b""),
            ("--name without a pattern", ["in.raw", "--name"], 1, b"", b"Error: --name needs a pattern, such as '*.pcm'.\n"),
            ("empty input path", ["", "in.raw"], 1, line("in.raw", 100), b"Error: the input path is empty.\n"),
        ]
        for name, args, status, stdout, stderr in cases:
            with self.subTest(name):
                for output in ("-x.wav", "in.wav"):
                    if os.path.exists(self.path(output)):
                        os.remove(self.path(output))
                self.assertRun(self.each(*args), status, stdout, stderr)
                if status == 1 and not stdout:
                    self.assertEqual(self.listing(), ["-x.raw", "in.raw"])

    def test_help_and_version_answer_beside_each(self):
        self.put("in.raw", b"\x01\x80")
        for args in (["--help"], ["in.raw", "-h"], ["--version", "in.raw"]):
            with self.subTest(args=args):
                run = self.each(*args)
                self.assertEqual((run.status, run.stderr), (0, b""), run)
                self.assertTrue(run.stdout.startswith(b"Usage: ") or run.stdout.startswith(b"sm2wav "), run)
                self.assertEqual(self.listing(), ["in.raw"])

    def test_patterns_are_left_to_the_shell(self):
        if harness.WINDOWS:
            self.skipTest("Windows expands patterns in the tool (BatchWindowsPatterns)")
        self.put("a.raw", b"\x01\x80")
        self.assertRun(self.each("*.raw"), 1, stderr=b"Error: *.raw could not read.\n")

    def test_one_file_forms_are_unchanged(self):
        data = random_bytes(200, 17)
        self.put("in.raw", data)
        self.assertConverted(self.run_tool("in.raw", "out.wav"), data)
        self.assertRun(self.run_tool("in.raw"), 0, size_report(200))


class BatchOutputFolder(BatchTestCase):
    """--output-dir: every output in one folder, under the name it would have beside its input."""

    def test_outputs_go_to_the_folder(self):
        one, two = random_bytes(1000, 18), random_bytes(2001, 19)
        os.makedirs(self.path("x"))
        os.makedirs(self.path("y"))
        os.makedirs(self.path("out"))
        self.put("x/a.raw", one)
        self.put("y/a.raw", two)
        self.put("y/b", two)
        self.put("out/b.wav", EARLIER_WAVE)
        run = self.each("--output-dir", "out", "x/a.raw", "y/a.raw", "y/b")
        sep = "\\" if harness.WINDOWS else "/"
        self.assertRun(run, 1, line("x/a.raw", 1000) + line("y/b", 2001),
                       f"Error: y/a.raw leads to out{sep}a.wav, the output of x/a.raw given earlier; "
                       f"it was not converted.\n".encode())
        self.assertEqual(self.listing("out"), ["a.wav", "b.wav"])
        self.assertWave("out/a.wav", one)
        self.assertWave("out/b.wav", two)
        self.assertEqual((self.listing("x"), self.listing("y")), (["a.raw"], ["a.raw", "b"]))

    def test_same_existing_output_through_a_linked_folder(self):
        if harness.WINDOWS:
            self.skipTest("symbolic links need privileges on Windows")
        os.makedirs(self.path("out"))
        os.symlink("out", self.path("link"))
        self.put("out/a.raw", b"\x01\x80")
        self.put("out/a.wav", EARLIER_WAVE)
        self.assertRun(self.each("out/a.raw", "link/a.raw"), 1, line("out/a.raw", 2),
                       b"Error: link/a.raw leads to link/a.wav, the output of out/a.raw given earlier; "
                       b"it was not converted.\n")
        self.assertWave("out/a.wav", b"\x01\x80")
        self.assertEqual(self.listing("out"), ["a.raw", "a.wav"])

    def test_unusable_folders(self):
        self.put("in.raw", b"\x01\x80")
        self.put("file", b"")
        cases = [  # name, folder, POSIX reason
            ("not a folder", "file", "Not a directory"),
            ("below a file", "file/out", "Not a directory"),
            ("empty path", "", None),
        ]
        for name, folder, reason in cases:
            with self.subTest(name):
                run = self.each("--output-dir", folder, "in.raw")
                if reason is None:
                    self.assertRun(run, 1, stderr=b"Error: the output folder path is empty.\n")
                elif harness.WINDOWS:
                    self.assertEqual((run.status, run.stdout), (1, b""))
                    self.assertTrue(run.stderr.startswith(f"Error: {folder} cannot be the output folder: ".encode()))
                else:
                    self.assertRun(run, 1, stderr=f"Error: {folder} cannot be the output folder: {reason}.\n".encode())
                self.assertEqual(self.listing(), ["file", "in.raw"])

    def as_nobody(self, *args: str) -> subprocess.CompletedProcess:
        return subprocess.run(harness.as_user(NOBODY) + harness.reachable_command(harness.COMMAND, NOBODY)
                              + list(args), cwd=self.dir, capture_output=True, stdin=subprocess.DEVNULL, timeout=120)

    def test_folder_the_user_may_not_write(self):
        # Used as a one-file run would use it: each output that cannot be made there says so,
        # and one that exists and may be written is written in place.
        self.require_root("to run as another user")
        os.chmod(self.dir, 0o755)
        self.put("in.raw", b"\x01\x80")
        self.put("old.raw", b"\x02\x80")
        for name in ("in.raw", "old.raw"):
            os.chmod(self.path(name), 0o644)
        os.mkdir(self.path("roots"), 0o755)
        self.put("roots/old.wav", EARLIER_WAVE)
        os.chown(self.path("roots/old.wav"), NOBODY, NOBODY)
        done = self.as_nobody("--each", "--output-dir", "roots", "in.raw", "old.raw")
        self.assertEqual((done.returncode, done.stdout, done.stderr),
                         (1, line("old.raw", 2), b"Error: roots/in.wav could not write: Permission denied.\n"))
        self.assertEqual(self.listing("roots"), ["old.wav"])
        self.assertWave("roots/old.wav", b"\x02\x80")
        # A folder the user may not even search is refused before anything is looked at.
        os.chmod(self.path("roots"), 0o700)
        done = self.as_nobody("--each", "--output-dir", "roots", "in.raw")
        self.assertEqual((done.returncode, done.stdout, done.stderr),
                         (1, b"", b"Error: roots cannot be the output folder: Permission denied.\n"))

    def test_hard_linked_outputs_are_two_names(self):
        if harness.WINDOWS:
            self.skipTest("hard links are made through Windows calls there")
        self.put("a.raw", b"\x01\x80")
        self.put("b.raw", b"\x02\x80")
        self.put("a.wav", EARLIER_WAVE)
        os.link(self.path("a.wav"), self.path("b.wav"))
        self.assertRun(self.each("a.raw", "b.raw"), 0, line("a.raw", 2) + line("b.raw", 2))
        self.assertWave("a.wav", b"\x01\x80")
        self.assertWave("b.wav", b"\x02\x80")

    def test_outputs_written_in_place_are_outputs_of_the_run(self):
        # A folder the user may not write, holding two names of one file that the user may: the
        # first input's output, written in place, is not written over by the second.
        # With two workers, whichever of them gets to the file first, it is never written by
        # both at once, and the earlier input's output is what it holds in the end. Given by a
        # path of a thousand "./", a small earlier input is walked long enough for the later,
        # large one's worker to be writing the file when the earlier one gets there: it waits.
        self.require_root("to run as another user")
        os.chmod(self.dir, 0o755)
        os.mkdir(self.path("roots"), 0o755)
        slow = "./" * 1000 + "a.raw"
        rows = [("1", 2, 2, "a.raw")] + [("2", 16 << 20, 16 << 20, "a.raw")] * 2 + [("2", 2048, 64 << 20, slow)] * 3
        for attempt, (jobs, a_size, b_size, first) in enumerate(rows):
            with self.subTest(jobs=jobs, sizes=(a_size, b_size), first=first[-12:], attempt=attempt):
                samples = {name: random.Random(f"{name}{attempt}").randbytes(size)
                           for name, size in (("a.raw", a_size), ("b.raw", b_size))}
                for name, raw in samples.items():
                    self.put(name, raw)
                    os.chmod(self.path(name), 0o644)
                for name in ("roots/a.wav", "roots/b.wav"):
                    if os.path.exists(self.path(name)):
                        os.unlink(self.path(name))
                self.put("roots/a.wav", EARLIER_WAVE)
                os.chown(self.path("roots/a.wav"), NOBODY, NOBODY)
                os.link(self.path("roots/a.wav"), self.path("roots/b.wav"))
                done = self.as_nobody("--each", "--jobs", jobs, "--output-dir", "roots", first, "b.raw")
                self.assertEqual((done.returncode, done.stdout, done.stderr),
                                 (1, line(first, a_size),
                                  b"Error: b.raw leads to roots/b.wav, the output of " + first.encode() +
                                  b" given earlier; it was not converted.\n"))
                self.assertWave("roots/a.wav", samples["a.raw"])
                self.assertWave("roots/b.wav", samples["a.raw"])

    def test_earlier_input_reaches_the_file_that_a_later_one_writes_in_place(self):
        # As above, with the moment held by strace rather than hoped for. Each worker is held
        # at its first look at whether it may write the output (after its check) and at its
        # first emptying of a file written in place (after its claim). The earlier input, given
        # by a long path, is walked later, so the later input's worker claims the file first
        # and is held writing it when the earlier one's worker comes to its own claim: that one
        # waits, then takes the file, and the later input is the collision.
        self.require_root("to run as another user")
        skip_traces(self)
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed")
        os.chmod(self.dir, 0o755)
        os.mkdir(self.path("roots"), 0o755)
        earlier = "./" * 2000 + "a.raw"
        samples = {"a.raw": random_bytes(4096, 60), "b.raw": random_bytes(8192, 61)}
        for name, raw in samples.items():
            self.put(name, raw)
            os.chmod(self.path(name), 0o644)

        def lay_out():
            for name in ("roots/a.wav", "roots/b.wav"):
                if os.path.exists(self.path(name)):
                    os.unlink(self.path(name))
            self.put("roots/a.wav", EARLIER_WAVE)
            os.chown(self.path("roots/a.wav"), NOBODY, NOBODY)
            os.link(self.path("roots/a.wav"), self.path("roots/b.wav"))

        arguments = ["--each", "--jobs", "2", "--output-dir", "roots", earlier, "b.raw"]
        lay_out()
        trace = self.path("calls.txt")
        with open(trace, "w"):
            os.chmod(trace, 0o666)  # strace runs as that user
        subprocess.run(harness.as_user(NOBODY) + ["strace", "-f", "-qq", "-o", trace, "-e", "trace=faccessat,faccessat2"]
                       + harness.reachable_command(harness.COMMAND, NOBODY) + arguments, cwd=self.dir,
                       capture_output=True, stdin=subprocess.DEVNULL, timeout=120, env=harness.traced_environment())
        with open(trace) as f:
            looks = "faccessat2" if "faccessat2(" in f.read() else "faccessat"
        os.remove(trace)
        lay_out()
        hold = 1500000  # microseconds
        done = subprocess.run(harness.as_user(NOBODY) + [
            "strace", "-f", "-qq", "-o", "/dev/null", "-e", f"trace={looks},ftruncate",
            "-e", f"inject={looks}:delay_enter={hold}:when=1", "-e", f"inject=ftruncate:delay_enter={hold}:when=1"]
            + harness.reachable_command(harness.COMMAND, NOBODY) + arguments, cwd=self.dir, capture_output=True,
            stdin=subprocess.DEVNULL, timeout=120, env=harness.traced_environment())
        self.assertEqual((done.returncode, done.stdout, done.stderr),
                         (1, line(earlier, len(samples["a.raw"])),
                          b"Error: b.raw leads to roots/b.wav, the output of " + earlier.encode() +
                          b" given earlier; it was not converted.\n"))
        self.assertWave("roots/a.wav", samples["a.raw"])
        self.assertEqual(self.listing("roots"), ["a.wav", "b.wav"])

    def test_no_clobber_converts_over_an_empty_output(self):
        # An empty file is what an interrupted run written in place leaves: nothing to keep.
        self.put("e.raw", b"\x01\x80")
        self.put("e.wav", b"")
        self.put("k.raw", b"\x02\x80")
        self.put("k.wav", EARLIER_WAVE)
        self.assertRun(self.each("-n", "e.raw", "k.raw"), 0, line("e.raw", 2))
        self.assertWave("e.wav", b"\x01\x80")
        self.assertEqual(self.get("k.wav"), EARLIER_WAVE)

    def test_same_names_in_other_folders_do_not_collide(self):
        # Two folders, each looked at for itself; and two missing ones, which share nothing.
        os.makedirs(self.path("x"))
        os.makedirs(self.path("y"))
        self.put("x/a.raw", b"\x01\x80")
        self.put("y/a.raw", b"\x02\x80")
        self.assertRun(self.each("x/a.raw", "y/a.raw"), 0, line("x/a.raw", 2) + line("y/a.raw", 2))
        self.assertWave("x/a.wav", b"\x01\x80")
        self.assertWave("y/a.wav", b"\x02\x80")
        run = self.each("m1/a.raw", "m2/a.raw")
        self.assertEqual((run.status, run.stdout), (1, b""), run)
        self.assertNotIn(b"given earlier", run.stderr)
        self.assertEqual(run.stderr.count(b"could not read."), 2, run)


class BatchFailures(BatchTestCase):
    """A file system that fills up in the middle of a batch."""

    def test_full_file_system_mid_batch(self):
        self.require_root("to mount a small tmpfs")
        os.mkdir(self.path("small"))
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", self.path("small")],
                                 capture_output=True, text=True)
        if mounted.returncode != 0:
            self.skipTest(f"mounting a tmpfs is not allowed here ({mounted.stderr.strip()})")
        self.addCleanup(subprocess.run, ["umount", "-l", self.path("small")], capture_output=True)
        fits, too_big = random_bytes(300000, 20), random_bytes(900000, 21)
        self.put("one.raw", fits)
        self.put("two.raw", too_big)
        self.put("three.raw", fits)
        run = self.each("--jobs", "1", "--output-dir", "small", "one.raw", "two.raw", "three.raw")
        self.assertRun(run, 1, line("one.raw", 300000) + line("three.raw", 300000),
                       b"Error: small/two.wav could not write: No space left on device.\n")
        self.assertEqual(self.listing("small"), ["one.wav", "three.wav"])
        self.assertWave("small/one.wav", fits)
        self.assertWave("small/three.wav", fits)

    def test_out_of_descriptors(self):
        # The run, not the input, lacks descriptors: the messages say so, with the reason.
        if harness.WINDOWS:
            self.skipTest("descriptor limits are POSIX")
        skip_traces(self)  # an emulator or a sanitizer's run-time counts descriptors of its own
        import resource
        names = [f"f{i:02d}.raw" for i in range(20)]
        for name in names:
            self.put(name, b"\x01\x80")
        done = subprocess.run(harness.COMMAND + ["--each", "--jobs", "64"] + names, cwd=self.dir,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=120,
                              preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (8, 8)))
        messages = done.stderr.decode().splitlines()
        self.assertEqual(done.returncode, 1 if messages else 0, done)
        for message in messages:
            self.assertTrue(message.endswith(": Too many open files."), message)
            self.assertNotIn("could not read.", message)
        converted = [entry.split(b":")[0].decode() for entry in done.stdout.splitlines()]
        self.assertEqual(len(converted) + len(messages), len(names), done)
        for name in converted:
            self.assertWave(name.replace(".raw", ".wav"), b"\x01\x80")

    def test_out_of_memory(self):
        # Memory that runs out anywhere, on any worker, ends the run with a message and status
        # 1, never an abort, and leaves only complete outputs behind.
        if harness.WINDOWS:
            self.skipTest("address-space limits are POSIX")
        skip_traces(self)  # an emulator or a sanitizer's run-time maps memory of its own
        import resource

        def limited(limit: int, *arguments: str) -> subprocess.CompletedProcess:
            return subprocess.run(harness.COMMAND + list(arguments), cwd=self.dir, stdin=subprocess.DEVNULL,
                                  capture_output=True, timeout=120,
                                  preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit)))

        # The least address space in which the program starts at all, then a sweep above it.
        least = 256 << 10
        while limited(least, "--version").returncode != 0:
            least += 64 << 10
            self.assertLess(least, 256 << 20, "the program does not start in 256 MiB")
        names = [f"m{i}.raw" for i in range(4)]
        samples = {name: random.Random(name).randbytes(1 << 20) for name in names}
        for name, raw in samples.items():
            self.put(name, raw)
        ran_out = 0
        for limit in range(least, least + (4 << 20), 128 << 10):
            with self.subTest(limit=limit):
                for name in os.listdir(self.dir):
                    if name.endswith(".wav"):
                        os.unlink(self.path(name))
                done = limited(limit, "--each", "--jobs", "4", *names)
                self.assertIn(done.returncode, (0, 1), done)
                if done.returncode == 1:
                    ran_out += 1
                    self.assertEqual(done.stderr,
                                     b"Error: sm2wav ran out of memory; the outputs it had not finished were removed.\n")
                self.assertEqual(sorted(set(os.listdir(self.dir)) - set(names)),
                                 sorted(name.replace(".raw", ".wav") for name in names
                                        if os.path.exists(self.path(name.replace(".raw", ".wav")))))
                for name in names:
                    if os.path.exists(self.path(name.replace(".raw", ".wav"))):
                        self.assertWave(name.replace(".raw", ".wav"), samples[name])
        self.assertGreater(ran_out, 0, "no limit of the sweep made the run run out of memory")

    def test_out_of_memory_reports_every_output_completed(self):
        # One worker is held in the middle of a large input, its new file unfinished, while the
        # others go through many small inputs after it, every other one missing; the outcomes
        # wait for the held one, and the run may then take no more memory. The unfinished file
        # goes, and the earlier output at its name stays as it was.
        self.prepare_out_of_memory_runs()
        names, missing, samples = self.out_of_memory_inputs("")
        for options, jobs in ((["--json"], "2"), ([], "2"), (["--json"], "4")):
            with self.subTest(options=options, jobs=jobs):
                for name in os.listdir(self.dir):
                    if name.endswith(".wav"):
                        os.unlink(self.path(name))
                self.put("held.wav", EARLIER_WAVE)
                done = self.run_out_of_memory_behind("held.raw", harness.COMMAND, "--each", "--jobs", jobs, *options,
                                                     *names)
                self.assertEqual(self.get("held.wav"), EARLIER_WAVE, "the earlier output, as it was")
                self.assert_told_when_memory_ran_out(done, names, missing, samples, bool(options))

    def test_out_of_memory_while_an_output_is_written_in_place(self):
        # The held input's output is written in place (a folder the user may not write, a file
        # there that he may): it is left empty, as an interruption leaves it.
        self.require_root("to run as another user")
        self.prepare_out_of_memory_runs()
        os.chmod(self.dir, 0o755)
        os.mkdir(self.path("open"))
        os.chown(self.path("open"), NOBODY, NOBODY)
        os.mkdir(self.path("locked"), 0o755)
        names, missing, samples = self.out_of_memory_inputs("open/")
        os.rename(self.path("open/held.raw"), self.path("locked/held.raw"))
        names[names.index("open/held.raw")] = "locked/held.raw"
        self.put("locked/held.wav", EARLIER_WAVE)
        os.chown(self.path("locked/held.wav"), NOBODY, NOBODY)
        command = harness.as_user(NOBODY) + harness.reachable_command(harness.COMMAND, NOBODY)
        done = self.run_out_of_memory_behind("locked/held.raw", command, "--each", "--jobs", "2", "--json", *names)
        self.assertEqual(self.get("locked/held.wav"), b"", "the output written in place, emptied")
        self.assert_told_when_memory_ran_out(done, names, missing, samples, True)

    def prepare_out_of_memory_runs(self) -> None:
        if harness.WINDOWS:
            self.skipTest("address-space limits are POSIX")
        skip_traces(self)  # an emulator or a sanitizer's run-time maps memory of its own
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed (.ci/install-deps installs it)")

    def out_of_memory_inputs(self, folder: str) -> tuple[list[str], set[str], dict[str, bytes]]:
        """Three small inputs, the large one to be held ("held.raw"), then many small ones,
        every other one missing, in `folder`: their names in order, the missing, the samples."""
        if folder:
            os.makedirs(self.path(folder), exist_ok=True)
        early = [f"{folder}a{i}.raw" for i in range(3)]
        later = [f"{folder}b{i:04d}.raw" for i in range(6000)]
        missing = set(later[1::2])
        samples = {name: random.Random(name).randbytes(64) for name in early + later if name not in missing}
        samples[f"{folder}held.raw"] = random_bytes(4 << 20, 30)
        for name, raw in samples.items():
            self.put(name, raw)
            os.chmod(self.path(name), 0o644)
        return early + [f"{folder}held.raw"] + later, missing, samples

    def assert_told_when_memory_ran_out(self, done: harness.Run, names: list[str], missing: set[str],
                                        samples: dict[str, bytes], json_form: bool) -> None:
        """Every output in place has its line or record, in order, and so has every failure
        told; the counts come once, the message once, and no other file is left."""
        message = b"Error: sm2wav ran out of memory; the outputs it had not finished were removed.\n"
        self.assertEqual(done.status, 1, done)
        held = next(name for name in names if name.endswith("held.raw"))
        outputs = [name for name in names if name != held and os.path.exists(self.path(name[:-4] + ".wav"))]
        files = {os.path.relpath(os.path.join(folder, name), self.dir)
                 for folder, _, found in os.walk(self.dir) for name in found}
        self.assertEqual(sorted(files - set(names)), sorted([held[:-4] + ".wav"] + [name[:-4] + ".wav" for name in outputs]),
                         "no file left over")
        self.assertGreater(len(outputs), 6000 // 16, "the outputs behind the held input")
        for name in outputs:
            self.assertWave(name[:-4] + ".wav", samples[name])
        messages = done.stderr.splitlines(keepends=True)
        self.assertEqual(messages[-1:], [message])
        failed = [text[len(b"Error: "):-len(b" could not read.\n")].decode() for text in messages[:-1]]
        self.assertEqual(messages[:-1], [f"Error: {name} could not read.\n".encode() for name in failed])
        self.assertTrue(set(failed) <= missing and failed == sorted(failed), failed)
        self.assertLess(len(outputs) + len(failed), len(names) - 1, "memory ran out before the run ended")
        if not json_form:
            self.assertEqual(done.stdout, b"".join(line(name, 64) for name in outputs))
            return
        lines = done.stdout.splitlines(keepends=True)
        records = [json.loads(text) for text in lines[:-1]]
        told = [name for name in names if name in outputs or name in failed]
        self.assertEqual([(record["input"], record["status"]) for record in records],
                         [(name, "failed" if name in missing else "converted") for name in told])
        self.assertEqual(json.loads(lines[-1]), {"summary": {
            "converted": len(outputs), "failed": len(failed), "skipped": 0, "collided": 0,
            "input_bytes": 64 * len(outputs), "interrupted": len(names) - len(told)}})

    def run_out_of_memory_behind(self, held: str, command: list[str], *arguments: str) -> harness.Run:
        """Runs `command` with the third read of `held` held for seconds, and lets it take no
        more memory than it has once an eighth of the inputs after it have their outputs. All
        its threads allocate from one heap, which grows by brk, so that the limit reaches them
        all."""
        later = arguments[arguments.index(held) + 750:]
        awaited = self.path(next(name for name in later if os.path.exists(self.path(name)))[:-4] + ".wav")
        environment = harness.traced_environment()
        environment["GLIBC_TUNABLES"] = "glibc.malloc.arena_max=1"
        strace = subprocess.Popen(["strace", "-f", "-qq", "-o", "/dev/null", "-P", held, "-e", "trace=read,pread64",
                                   "-e", "inject=read,pread64:delay_enter=6000000:when=3"] + command + list(arguments),
                                  cwd=self.dir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  env=environment)
        self.addCleanup(lambda: strace.poll() is None and strace.kill())
        program, pid = os.path.realpath(command[-1]), 0
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not os.path.exists(awaited):
            if not pid:
                try:
                    with open(f"/proc/{strace.pid}/task/{strace.pid}/children") as f:
                        pid = next((int(child) for child in f.read().split()
                                    if os.readlink(f"/proc/{child}/exe") == program), 0)
                except (FileNotFoundError, ProcessLookupError):
                    pass
            self.assertIsNone(strace.poll(), "the run ended before it was limited")
            time.sleep(0.001)
        self.assertTrue(pid, "the program was never seen running")
        with open(f"/proc/{pid}/status") as f:
            size = next(int(text.split()[1]) * 1024 for text in f if text.startswith("VmSize:"))
        # As the program's own user: only the holder of a capability may limit another user's run.
        owner = os.stat(f"/proc/{pid}").st_uid
        subprocess.run((harness.as_user(owner) if owner != os.geteuid() else []) + ["prlimit", f"--pid={pid}",
                       f"--as={size}:{size}"], check=True, capture_output=True, timeout=60)
        stdout, stderr = strace.communicate(timeout=120)
        # strace's own notes go to the same standard error.
        stderr = b"".join(text for text in stderr.splitlines(keepends=True) if not text.startswith(b"strace: "))
        return harness.Run(strace.returncode, stdout, stderr)

    def test_lost_standard_output(self):
        if harness.WINDOWS:
            self.skipTest("Windows has no /dev/full")
        self.put("in.raw", b"\x01\x80")
        with open("/dev/full", "wb") as full:
            done = subprocess.run(harness.COMMAND + ["--each", "in.raw"], cwd=self.dir, stdin=subprocess.DEVNULL,
                                  stdout=full, stderr=subprocess.PIPE, timeout=120)
        self.assertEqual((done.returncode, done.stderr), (1, b"Error: standard output could not write.\n"))
        self.assertWave("in.wav", b"\x01\x80")


class BatchInterruption(BatchTestCase):
    """An interrupted batch keeps what it committed, reports it, and leaves nothing else."""

    def test_interruption_mid_batch(self):
        # Wine turns SIGINT into the console's Ctrl-C event, which the program handles.
        signals = (signal.SIGINT,) if harness.WINDOWS else (signal.SIGTERM, signal.SIGINT)
        small = random_bytes(5000, 22)
        self.sparse("big.raw", 3 * 2 ** 30)  # still being written when the signal comes
        names = [f"s{i}.raw" for i in range(4)]
        for name in names:
            self.put(name, small)
        for signal_number in signals:
            with self.subTest(signal=signal_number.name):
                for name in names:
                    if os.path.exists(self.path(name.replace(".raw", ".wav"))):
                        os.remove(self.path(name.replace(".raw", ".wav")))
                process = subprocess.Popen(harness.COMMAND + ["--each", "--jobs", "2", "big.raw", *names],
                                           cwd=self.dir, stdin=subprocess.DEVNULL,
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                deadline = time.monotonic() + 60
                while not os.path.exists(self.path("s3.wav")) and time.monotonic() < deadline:
                    time.sleep(0.01)
                process.send_signal(signal_number)
                stdout, stderr = process.communicate(timeout=60)
                # The small files committed while the large one was written: their lines are
                # printed although the large one, before them, never finished.
                self.assertEqual((stdout, stderr), (b"".join(line(name, 5000) for name in names), b""))
                expected = sorted(["big.raw", *names, *(n.replace(".raw", ".wav") for n in names)])
                if harness.WINDOWS:
                    # Wine reports no Windows status for Ctrl-C; its server removes the new file,
                    # marked for deletion, once it notices the process has gone.
                    deadline = time.monotonic() + 10
                    while self.listing() != expected and time.monotonic() < deadline:
                        time.sleep(0.1)
                else:
                    self.assertEqual(process.returncode, -signal_number)
                self.assertEqual(self.listing(), expected)
                for name in names:
                    self.assertWave(name.replace(".raw", ".wav"), small)


class BatchInterruptionWhileCommitting(BatchTestCase):
    """An interruption that comes while a worker puts its file in place waits for it: the file
    stays, and its line is printed."""

    def test_interruption_while_a_file_is_put_in_place(self):
        if harness.WINDOWS or sys.platform != "linux":
            self.skipTest("slows a Linux system call down under strace")
        skip_traces(self)
        if subprocess.run(["which", "strace"], capture_output=True).returncode != 0:
            self.skipTest("strace is not installed")
        self.put("a.raw", b"\x01\x80")
        # Every link and rename is held up for a second and a half as it starts: the signal
        # comes while the output is being put in place.
        tracer = subprocess.Popen(["strace", "-f", "-qq", "-o", "/dev/null",
                                   "-e", "inject=linkat,renameat,renameat2:delay_enter=1500000"]
                                  + harness.COMMAND + ["--each", "--jobs", "1", "a.raw"], cwd=self.dir,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        children = f"/proc/{tracer.pid}/task/{tracer.pid}/children"
        deadline = time.monotonic() + 30
        pid = None
        tool = os.path.realpath(harness.COMMAND[-1])
        while pid is None and time.monotonic() < deadline:
            with open(children) as f:
                found = f.read().split()
            try:  # the tracer's child runs the tool once it has started it
                pid = int(found[0]) if found and os.readlink(f"/proc/{found[0]}/exe") == tool else None
            except OSError:
                pid = None
            time.sleep(0.02)
        self.assertIsNotNone(pid)
        time.sleep(0.8)  # well inside the held-up call
        os.kill(pid, signal.SIGTERM)
        stdout, stderr = tracer.communicate(timeout=60)
        self.assertEqual((stdout, stderr), (line("a.raw", 2), b""))
        self.assertWave("a.wav", b"\x01\x80")
        self.assertEqual(self.listing(), ["a.raw", "a.wav"])


class BatchFaultInjection(BatchTestCase):
    """Each system call of a three-file batch made to fail in turn (strace): every file is
    converted whole or fails with its own message, nothing partial is left, and an earlier
    output is either replaced whole or kept."""

    calls = ("openat", "read", "write", "newfstatat", "fstat", "statx", "fcntl", "faccessat2", "linkat",
             "renameat", "renameat2", "unlinkat", "fchmod", "fchown", "fallocate", "close", "ftruncate", "pipe2",
             "poll", "clone3", "flistxattr", "fgetxattr", "fsetxattr")
    inputs = {"one.raw": random_bytes(300001, 30), "two.raw": b"", "three.raw": random_bytes(10, 31)}

    def lay_out(self) -> None:
        for name in self.listing():
            os.remove(self.path(name))
        for name, data in self.inputs.items():
            self.put(name, data)
        self.put("two.wav", EARLIER_WAVE)

    def traced(self, options: list[str]) -> subprocess.CompletedProcess:
        return subprocess.run(["strace", "-f", "-qq"] + options + harness.COMMAND
                              + ["--each", "--jobs", "1", *self.inputs], cwd=self.dir, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=30)

    def judge(self, done: subprocess.CompletedProcess, fault: str) -> None:
        self.assertIn(done.returncode, (0, 1), fault)
        lines = done.stdout.split(b"\n")
        messages = [m for m in done.stderr.split(b"\n") if m.startswith(b"Error: ")]
        report_lost = b"Error: standard output could not write." in messages
        converted = 0
        for name, data in self.inputs.items():
            output = name.replace(".raw", ".wav")
            earlier = EARLIER_WAVE if name == "two.raw" else None
            now = self.get(output) if os.path.exists(self.path(output)) else None
            if line(name, len(data))[:-1] in lines:
                self.assertEqual(now, expected_wave(data), fault)
                converted += 1
            elif now == expected_wave(data) and report_lost:
                converted += 1
            else:
                # A file written in place may be left empty; a new or replacing one as before.
                self.assertIn(now, (earlier, b"") if earlier else (None,), f"{fault}: {output}")
                mine = [m for m in messages if m.startswith(f"Error: {name} ".encode())
                        or m.startswith(f"Error: {output} ".encode())]
                if "write" not in fault:  # the message's own write may be the one that failed
                    self.assertEqual(len(mine), 1, f"{fault}: {done.stderr!r}")
        self.assertEqual(done.returncode == 0, converted == 3 and not messages, fault)
        leftovers = set(self.listing()) - set(self.inputs) - {n.replace(".raw", ".wav") for n in self.inputs}
        self.assertEqual(leftovers, set(), fault)

    def test_every_call_fails_in_turn(self):
        if harness.WINDOWS or sys.platform != "linux":
            self.skipTest("strace is for Linux")
        skip_traces(self)
        if subprocess.run(["which", "strace"], capture_output=True).returncode != 0:
            self.skipTest("strace is not installed")
        self.lay_out()
        trace = self.dir + ".trace"
        self.addCleanup(lambda: os.path.exists(trace) and os.remove(trace))
        self.traced(["-o", trace])
        # Each call once main has begun, by its number counted from the start of the process as
        # strace's when= counts it: a dynamic build's loader makes reads, closes and stats first.
        counts: dict[str, int] = {}
        occurrences: dict[str, list[int]] = {}
        started = False
        with open(trace) as f:
            for entry in f:
                parts = entry.split(None, 1)
                if len(parts) < 2 or "(" not in parts[1]:
                    continue
                name = parts[1].split("(", 1)[0]
                started = started or parts[1].startswith("poll([{fd=0, ")
                counts[name] = counts.get(name, 0) + 1
                if started and name in self.calls:
                    occurrences.setdefault(name, []).append(counts[name])
        self.assertIn("fchmod", occurrences)  # the trace was read
        injected = failed = 0
        for name, numbers in sorted(occurrences.items()):
            for when in numbers:
                for error in ("EIO", "ENOSPC") if name == "write" else ("EIO",):
                    fault = f"{name} #{when} {error}"
                    with self.subTest(fault):
                        self.lay_out()
                        done = self.traced(["-o", "/dev/null", "-e", f"inject={name}:error={error}:when={when}"])
                        self.judge(done, fault)
                        injected += 1
                        failed += done.returncode != 0
        print(f"{injected} faults injected, {failed} runs failed", file=sys.stderr)
        self.assertGreater(failed, injected // 4, "the faults were not injected")


class BatchInterruptionHeld(BatchTestCase):
    """A worker held in a call that does not return (strace holds the open of its input for
    longer than an interrupted batch waits) does not keep an interrupted batch from ending, nor
    the other files' lines from being printed."""

    def test_interruption_with_a_worker_held(self):
        if harness.WINDOWS or len(harness.COMMAND) > 1:
            self.skipTest("strace holds the build's own Linux process")
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed (.ci/install-deps installs it)")
        if os.environ.get("SM2WAV_NO_TRACE"):
            self.skipTest(os.environ["SM2WAV_NO_TRACE"])
        self.put("held.raw", b"\x01\x80")
        self.put("free.raw", b"\x02\x80")
        process = subprocess.Popen(["strace", "-f", "-qq", "-o", "/dev/null", "-P", "held.raw", "-e", "trace=openat",
                                    "-e", "inject=openat:delay_exit=20000000"] + harness.COMMAND +
                                   ["--each", "--jobs", "2", "held.raw", "free.raw"], cwd=self.dir,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 60
        while not os.path.exists(self.path("free.wav")) and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(0.2)
        program = os.path.realpath(harness.COMMAND[-1])
        with open(f"/proc/{process.pid}/task/{process.pid}/children") as f:
            run = [int(child) for child in f.read().split() if os.readlink(f"/proc/{child}/exe") == program]
        self.assertEqual(len(run), 1)
        os.kill(run[0], signal.SIGTERM)
        # The line comes once the batch gives up on its held worker, long before the hold ends;
        # the process itself ends only when strace lets the held thread go.
        import select
        self.assertTrue(select.select([process.stdout], [], [], 10)[0], "the batch waited for its held worker")
        self.assertEqual(os.read(process.stdout.fileno(), 4096), line("free.raw", 2))
        stdout, stderr = process.communicate(timeout=60)
        self.assertEqual((process.returncode, stdout), (-signal.SIGTERM, b""))
        self.assertNotIn(b"Error", stderr)  # strace's own notes aside, the run says nothing
        self.assertWave("free.wav", b"\x02\x80")
        self.assertEqual(self.listing(), ["free.raw", "free.wav", "held.raw"])


class BatchOnTerminal(BatchTestCase):
    """With standard error on a terminal, a batch counts files on a progress line that makes way
    for every message, and its messages carry their reasons, as a one-file run's do."""

    def run_on_terminal(self, args: list[str], while_running=None) -> tuple[int, bytes, bytes]:
        return harness.run_with_standard_error_on_terminal(harness.COMMAND + ["--each"] + args, self.dir,
                                                            harness.environment_with_locale("C.UTF-8"),
                                                            while_running)

    def without_summary(self, shown: bytes, summary: bytes) -> bytes:
        """What the terminal showed before the summary line that ends the run, which is checked
        against `summary` (the line up to its time)."""
        found = re.search(rb"(\d+ files?: \d+ converted, \d+ failed, \d+ skipped(?:, \d+ interrupted)?; \d+ bytes)"
                          rb" in \d+\.\d s\n\Z", shown)
        self.assertIsNotNone(found, shown)
        self.assertEqual(found.group(1), summary)
        return shown[:found.start()]

    def test_messages_carry_their_reasons(self):
        self.posix_only("pseudo-terminals of this kind")
        self.put("a.raw", b"\x01\x80")
        self.put("b.wav", RECORDING)
        self.put("b.raw", b"\x02\x80")
        status, stdout, shown = self.run_on_terminal(["nope.raw", "a.raw", "b.raw"])
        self.assertEqual((status, stdout), (1, line("a.raw", 2)))
        self.assertEqual(self.without_summary(shown, b"3 files: 1 converted, 2 failed, 0 skipped; 2 bytes"),
                         b"Error: nope.raw could not read: No such file or directory.\n"
                         b"Error: b.wav exists and is not a WAVE file; it was left as it is.\n")

    def test_summary_only_on_a_terminal(self):
        self.put("a.raw", b"\x01\x80" * 3)
        self.put("b.raw", b"\x02\x80")
        self.put("c.wav", EARLIER_WAVE)
        self.put("c.raw", b"\x03\x80")
        if not harness.WINDOWS:
            status, stdout, shown = self.run_on_terminal(["-n", "a.raw", "missing.raw", "b.raw", "c.raw"])
            self.assertEqual((status, stdout), (1, line("a.raw", 6) + line("b.raw", 2)))
            # The skipped input is counted, not listed: among many skipped, the few converted stay in view.
            self.assertEqual(self.without_summary(shown, b"4 files: 2 converted, 1 failed, 1 skipped; 8 bytes"),
                             b"Error: missing.raw could not read: No such file or directory.\n")
        # Piped, nothing changes: no summary, no word of the skipped file.
        for name in ("a.wav", "b.wav"):
            if os.path.exists(self.path(name)):
                os.remove(self.path(name))
        self.assertRun(self.each("-n", "a.raw", "missing.raw", "b.raw", "c.raw"), 1,
                       line("a.raw", 6) + line("b.raw", 2), b"Error: missing.raw could not read.\n")

    def test_progress_counts_files(self):
        self.posix_only("pseudo-terminals of this kind")
        skip_traces(self)
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed (.ci/install-deps installs it)")
        self.put("a.raw", b"\x01\x80")
        self.put("late.raw", b"\x02\x80")
        # The second input is opened only after the line is due: strace holds its opening.
        held = ["strace", "-f", "-qq", "-o", "/dev/null", "-P", "late.raw", "-e", "trace=openat",
                "-e", "inject=openat:delay_exit=1800000"]
        status, stdout, shown = harness.run_with_standard_error_on_terminal(
            held + harness.COMMAND + ["--each", "--jobs", "2", "a.raw", "late.raw", "nope.raw"], self.dir,
            harness.environment_with_locale("C.UTF-8"))
        self.assertEqual((status, stdout), (1, line("a.raw", 2) + line("late.raw", 2)), shown)
        self.assertWave("late.wav", b"\x02\x80")
        shown = self.without_summary(shown, b"3 files: 2 converted, 1 failed, 0 skipped; 4 bytes")
        lines = re.findall(rb"\r( *\d+% \d+ of \d+ MiB, \d+ MiB/s, \d+ of 3 files *)", shown)
        self.assertTrue(lines, shown)
        self.assertIn(b" 50% 0 of 0 MiB, 0 MiB/s, 1 of 3 files", lines[0])
        # The line is erased before the message that follows it, which starts a line of its own.
        width = max(len(found) for found in lines)
        self.assertTrue(shown.endswith(b"\r" + b" " * width + b"\rError: nope.raw could not read: No such file or "
                                       b"directory.\n"), shown)

    def test_streams_need_an_output_name(self):
        self.posix_only("FIFOs")
        os.mkfifo(self.path("live.raw"))
        status, stdout, shown = self.run_on_terminal(["live.raw"])
        self.assertEqual((status, stdout), (1, b""))
        self.assertEqual(self.without_summary(shown, b"1 file: 0 converted, 1 failed, 0 skipped; 0 bytes"),
                         b"Error: live.raw has no file name to name the output after; give OUTPUT "
                         b"(- for standard output).\n")
        self.assertEqual(self.listing(), ["live.raw"])


class BatchReports(BatchTestCase):
    """What a script reads of a batch: lines that no file name can forge, --json read back by
    Python's json module, one log for both streams in argument order, and --no-clobber to
    finish a batch that a fault stopped."""

    def json_lines(self, run: harness.Run) -> list[dict]:
        import json
        text = run.stdout.decode("utf-8")  # strictly UTF-8, whatever the names
        self.assertTrue(text.endswith("\n"), run)
        return [json.loads(entry) for entry in text.splitlines()]

    def test_names_cannot_forge_lines(self):
        self.posix_only("control characters in file names")
        forged = "x: " + size_report(999).decode("shift_jis") + "\nmissing.raw"
        names = {"a\nb.raw": "'a'$'\\n''b.raw'", forged: None, "\x1b]0;pwned\x07.raw": "''$'\\033'']0;pwned'$'\\a''.raw'",
                 "bad\udcff.raw": "'bad'$'\\377''.raw'", "take 1: copy.raw": "take 1: copy.raw", "録音.raw": "録音.raw"}
        for name in names:
            with open(os.path.join(os.fsencode(self.dir), os.fsencode(name)), "wb") as f:
                f.write(b"\x01\x80")
        args = [os.fsencode(name) for name in names]
        done = subprocess.run(harness.COMMAND + [b"--each"] + args, cwd=self.dir, capture_output=True,
                              stdin=subprocess.DEVNULL, env=harness.environment_with_locale("C.UTF-8"), timeout=60)
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        lines = done.stdout.split(b"\n")
        self.assertEqual(lines[-1], b"")
        self.assertEqual(len(lines) - 1, len(names), done.stdout)  # one line for each file, no more
        for entry, (name, shown) in zip(lines, names.items()):
            self.assertTrue(entry.endswith(b": " + size_report(2)), entry)
            shown_name = entry[:-len(b": " + size_report(2))]
            if shown is not None:
                self.assertEqual(shown_name, shown.encode(), name)
            # Whatever the form, a shell (bash: dash lacks $'...') reads the name back as the file's bytes.
            echoed = subprocess.run(["bash", "-c", b"printf %s " + shown_name], capture_output=True).stdout
            if shown_name.startswith(b"'"):
                self.assertEqual(echoed, os.fsencode(name), name)
            else:
                self.assertEqual(shown_name, os.fsencode(name))

    def test_json_for_every_ending(self):
        import json
        data = random_bytes(3001, 60)
        self.put("a.raw", data)
        self.put("a.pcm", data)
        self.put("old.raw", data)
        self.put("old.wav", EARLIER_WAVE)
        self.put("rec.raw", data)
        self.put("rec.wav", RECORDING)
        os.mkdir(self.path("folder"))
        args = ["a.raw", "missing.raw", "a.pcm", "old.raw", "rec.raw", "folder", "empty.raw"]
        self.put("empty.raw", b"")
        if not harness.WINDOWS:  # names that Windows does not take
            self.put('quote".raw', data)
            args.append('quote".raw')
            self.put("a\nb.raw", data)
            with open(os.path.join(os.fsencode(self.dir), b"bad\xff.raw"), "wb") as f:
                f.write(data)
            args += ["a\nb.raw", "bad\udcff.raw"]
        done = subprocess.run(harness.COMMAND + ["--each", "--json", "-n", "--jobs", "3"]
                              + [os.fsencode(arg) for arg in args], cwd=self.dir, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=120)
        run = harness.Run(done.returncode, done.stdout, done.stderr)
        self.assertEqual(run.status, 1, run)
        records = self.json_lines(run)
        summary = records.pop()
        expected = [  # input, status, input_bytes
            ("a.raw", "converted", 3001), ("missing.raw", "failed", None), ("a.pcm", "collided", None),
            ("old.raw", "skipped", 3001), ("rec.raw", "skipped", 3001), ("folder", "failed", None),
            ("empty.raw", "converted", 0)]
        if not harness.WINDOWS:
            expected += [('quote".raw', "converted", 3001), ("a\nb.raw", "converted", 3001),
                         ("bad\udcff.raw", "converted", 3001)]
        self.assertEqual([(r["input"], r["status"], r["input_bytes"]) for r in records], expected)
        converted = [length for _, status, length in expected if status == "converted"]
        self.assertEqual(summary, {"summary": {"converted": len(converted), "failed": 2, "skipped": 2,
                                               "collided": 1, "input_bytes": sum(converted)}})
        by_input = {r["input"]: r for r in records}
        self.assertEqual(by_input["a.pcm"]["earlier_input"], "a.raw")
        self.assertEqual(by_input["a.raw"]["output"], "a.wav")
        self.assertEqual(self.get("rec.wav"), RECORDING)  # -n leaves a recording in the output's place alone
        if not harness.WINDOWS:
            self.assertEqual(by_input["missing.raw"]["reason"], "No such file or directory")
            # The name that is not UTF-8 leads back to the file's bytes.
            self.assertEqual(os.fsencode(by_input["bad\udcff.raw"]["output"]), b"bad\xff.wav")
            self.assertWave(os.fsdecode(b"bad\xff.wav"), data)
        for record in records:
            json.dumps(record)  # and each is plain JSON again
        self.assertEqual(self.get("old.wav"), EARLIER_WAVE)
        # The messages go to standard error as without --json.
        self.assertIn(b"Error: missing.raw could not read.\n", run.stderr.replace(b"\r\n", b"\n"))

    def test_one_log_holds_both_streams_in_order(self):
        names = []
        for i in range(12):
            name = f"in{i:02d}.raw"
            if i % 3 == 1:
                name = f"missing{i:02d}.raw"
            else:
                self.put(name, random_bytes(2000 + i, 61 + i))
            names.append(name)
        expected = b""
        for i, name in enumerate(names):
            expected += (f"Error: {name} could not read.\n".encode() if name.startswith("missing")
                         else line(name, 2000 + i))
        log = self.path("log")
        for attempt in range(5):
            with self.subTest(attempt=attempt):
                for entry in self.listing():
                    if entry.endswith(".wav"):
                        os.remove(self.path(entry))
                with open(log, "wb") as both:
                    done = subprocess.run(harness.COMMAND + ["--each", "--jobs", "2"] + names, cwd=self.dir,
                                          stdin=subprocess.DEVNULL, stdout=both, stderr=both, timeout=120)
                self.assertEqual(done.returncode, 1)
                got = self.get("log")
                if harness.WINDOWS:
                    got = got.replace(b"\r\n", b"\n")
                self.assertEqual(got, expected)

    def test_lines_on_a_terminal_end_once(self):
        self.posix_only("pseudo-terminals of this kind")
        self.put("a.raw", b"\x01\x80")
        self.put("b.raw", b"\x01\x80\x02\x80")
        status, shown, stderr = harness.run_on_terminal(harness.COMMAND + ["--each", "a.raw", "b.raw"], self.dir,
                                                         harness.environment_with_locale("C.UTF-8"))
        self.assertEqual((status, stderr), (0, b""))
        report = "ファイルのサイズ:{} バイト\n"
        self.assertEqual(shown, ("a.raw: " + report.format(2) + "b.raw: " + report.format(4)).encode())

    def test_input_past_4_gib_is_reported_whole(self):
        self.posix_only("sparse inputs")
        if os.environ.get("TSAN_OPTIONS"):
            self.skipTest("4 GiB through ThreadSanitizer takes minutes; the line is not the workers' concern")
        length = 2**32 + 6
        self.sparse("big.raw", length)
        # An output named after its input is only ever a regular file: this one is written whole.
        self.addCleanup(lambda: os.path.exists(self.path("big.wav")) and os.remove(self.path("big.wav")))
        self.assertRun(self.each("big.raw"), 0, line("big.raw", length))
        self.assertEqual(os.path.getsize(self.path("big.wav")), 80 + length + 2)  # RF64, the last frame completed
        with open(self.path("big.wav"), "rb") as output:
            self.assertEqual(output.read(4), b"RF64")

    def test_resuming_after_a_full_disk(self):
        self.require_root("to mount a small tmpfs")
        os.mkdir(self.path("small"))
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", self.path("small")],
                                 capture_output=True, text=True)
        if mounted.returncode != 0:
            self.skipTest(f"mounting a tmpfs is not allowed here ({mounted.stderr.strip()})")
        self.addCleanup(subprocess.run, ["umount", "-l", self.path("small")], capture_output=True)
        names = [f"r{i}.raw" for i in range(6)]
        data = {name: random_bytes(300000, 70 + i) for i, name in enumerate(names)}
        for name, recording in data.items():
            self.put(name, recording)
        first = self.each("--jobs", "1", "--output-dir", "small", *names)
        self.assertEqual(first.status, 1, first)
        self.assertIn(b"No space left on device", first.stderr)
        kept = self.listing("small")
        self.assertTrue(0 < len(kept) < len(names), kept)
        subprocess.run(["mount", "-o", "remount,size=8m", self.path("small")], check=True)
        again = self.each("--json", "--no-clobber", "--jobs", "2", "--output-dir", "small", *names)
        self.assertEqual((again.status, again.stderr), (0, b""), again)
        records = self.json_lines(again)
        statuses = {r["input"]: r["status"] for r in records[:-1]}
        self.assertEqual(statuses, {name: "skipped" if name.replace(".raw", ".wav") in kept else "converted"
                                    for name in names})
        for name, recording in data.items():
            self.assertWave("small/" + name.replace(".raw", ".wav"), recording)


class BatchWindowsPatterns(BatchTestCase):
    """Windows: the tool expands * and ? in --each mode itself, as cmd.exe leaves them to it."""

    def setUp(self):
        super().setUp()
        if not harness.WINDOWS:
            self.skipTest("POSIX shells expand patterns themselves")

    def test_patterns(self):
        names = {"b.raw": random_bytes(10, 23), "a.raw": random_bytes(12, 24), "録音1.raw": random_bytes(14, 25),
                 "録音2.raw": random_bytes(16, 26), "c.pcm": random_bytes(18, 27)}
        for name, data in names.items():
            self.put(name, data)
        run = self.each("*.raw", "録音?.raw", "*.none", "c.pcm")
        # Ordinal order of the UTF-16 names; the second pattern's files are already outputs of
        # the first one's, so they collide.
        self.assertEqual(run.status, 1, run)
        lines = run.stdout.split(b"\n")
        self.assertEqual(len(lines), 6, run)
        self.assertTrue(lines[0].startswith(b"a.raw: ") and lines[1].startswith(b"b.raw: ")
                        and lines[4].startswith(b"c.pcm: "), run)
        messages = run.stderr.split(b"\n")
        self.assertIn(b"Error: *.none matches no file.", messages)
        self.assertEqual(len(messages), 4, run)  # two collisions, the unmatched pattern, the end
        for name, data in names.items():
            self.assertWave(name.rsplit(".", 1)[0] + ".wav", data)

    def test_pattern_matching_nothing_lets_the_run_go_on(self):
        self.put("a.raw", b"\x01\x80")
        self.assertRun(self.each("*.none", "a.raw"), 1, line("a.raw", 2), b"Error: *.none matches no file.\n")
        self.assertWave("a.wav", b"\x01\x80")

    def test_one_file_mode_keeps_patterns(self):
        self.put("a.raw", b"\x01\x80")
        run = self.run_tool("*.raw")
        self.assertEqual(run.status, 1, run)
        self.assertEqual(self.listing(), ["a.raw"])


if __name__ == "__main__":
    harness.main(__doc__)
