#!/usr/bin/env python3
"""Runs `sm2wav --each` on inputs listed in a file (--files-from), quiet runs (-q), output
folders that are not there yet, and what a terminal shows of a stream and of an interrupted
run, as a user would, reading every output back with Python's wave and json modules.

Usage: list_test.py SUITE [unittest options] -- COMMAND...
COMMAND is the executable, behind an emulator (wine) for a cross build.
"""

import json
import os
import re
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import EARLIER_WAVE, BatchTestCase, expected_wave, line, random_bytes  # noqa: E402

NOBODY = 65534


def json_lines(stdout: bytes) -> list[dict]:
    """The records of --json output, read as JSON Lines are: one document a line."""
    return [json.loads(text) for text in stdout.decode().splitlines()]


class ListTestCase(BatchTestCase):
    def each_with_input(self, stdin: bytes, *args: str) -> harness.Run:
        with tempfile.TemporaryFile() as stderr:
            done = subprocess.run(harness.COMMAND + ["--each", *args], cwd=self.dir, input=stdin,
                                  stdout=subprocess.PIPE, stderr=stderr, timeout=300)
            stderr.seek(0)
            run = harness.Run(done.returncode, done.stdout, stderr.read())
        run.stderr = run.stderr.replace(b"\r\n", b"\n")
        return run

    def outputs(self, folder: str = "") -> list[str]:
        found = []
        for root, _, files in os.walk(self.path(folder)):
            found += [os.path.relpath(os.path.join(root, name), self.path(folder)) for name in files
                      if name.endswith(".wav")]
        return sorted(found)


class FilesFrom(ListTestCase):
    """--files-from: the listed names taken as if given after the arguments."""

    def test_one_path_a_line_from_the_run_folder(self):
        data = {name: random_bytes(600 + 2 * at, 70 + at) for at, name in
                enumerate(["first.raw", "a.raw", "b c.raw", "sub/c.raw"])}
        os.makedirs(self.path("sub"))
        os.makedirs(self.path("lists"))
        for name, recording in data.items():
            self.put(name, recording)
        self.put("lists/a.raw", b"\x7f\x7f")  # a name beside the list is not what it names
        # Empty lines are no paths; a list written on Windows ends its lines in CR LF.
        self.put("lists/inputs.txt", b"a.raw\n\n\nb c.raw\r\n" + os.path.join("sub", "c.raw").encode() + b"\n\n")
        run = self.each("--json", "--files-from", os.path.join("lists", "inputs.txt"), "first.raw")
        self.assertEqual((run.status, run.stderr), (0, b""))
        records = json_lines(run.stdout)
        self.assertEqual([record.get("input") for record in records[:-1]],
                         ["first.raw", "a.raw", "b c.raw", os.path.join("sub", "c.raw")])
        self.assertEqual(records[-1]["summary"]["converted"], 4)
        for name, recording in data.items():
            self.assertWave(name[:-len(".raw")] + ".wav", recording)
        self.assertEqual(self.outputs("lists"), [])

    def test_a_name_with_a_line_break_through_null(self):
        # As find -print0 writes the names, read from standard input.
        take = random_bytes(800, 81)
        if harness.WINDOWS:
            # No Windows name holds a line break: the list is refused with the place of the name.
            self.put("ok.raw", take)
            run = self.each_with_input(b"ok.raw\0take\n1.raw\0", "--files-from", "-", "-0")
            self.assertRun(run, 1, stderr=b"Error: name 2 of standard input is no name that Windows takes: it holds "
                           b"a control character or one of < > \" | ? *; nothing was converted.\n")
            self.assertEqual(self.outputs(), [])
            return
        self.put("take\n1.raw", take)
        self.put("other.raw", b"\x01\x80")
        for option in ("-0", "--null"):
            with self.subTest(option):
                run = self.each_with_input(b"take\n1.raw\0\0other.raw\0", "--files-from", "-", option)
                self.assertEqual((run.status, run.stderr), (0, b""))
                self.assertEqual(run.stdout, line("'take'$'\\n''1.raw'", 800) + line("other.raw", 2))
                self.assertWave("take\n1.wav", take)
                self.assertWave("other.wav", b"\x01\x80")
        # Without -0 the NUL bytes are in lines, which no name holds: refused, nothing converted.
        os.remove(self.path("other.wav"))
        run = self.each_with_input(b"other.raw\nx\0y.raw\n", "--files-from", "-")
        self.assertRun(run, 1, stderr=b"Error: line 2 of standard input holds a NUL byte, which no name holds (a "
                       b"list of names ended by NUL bytes takes -0); nothing was converted.\n")
        self.assertFalse(os.path.exists(self.path("other.wav")))

    def test_a_windows_list_in_utf16(self):
        # What PowerShell 5 writes with "Get-ChildItem -Name *.raw > list.txt".
        if not harness.WINDOWS:
            self.skipTest("a POSIX list is bytes")
        self.put("録音.raw", b"\x01\x80")
        self.put("b.raw", b"\x02\x80")
        self.put("list.txt", "\ufeff録音.raw\r\nb.raw\r\n".encode("utf-16-le"))
        run = self.each("--json", "--files-from", "list.txt")
        self.assertEqual((run.status, run.stderr), (0, b""))
        self.assertEqual([record.get("input") for record in json_lines(run.stdout)[:-1]], ["録音.raw", "b.raw"])
        self.assertWave("録音.wav", b"\x01\x80")

    def test_standard_input_and_a_dash_among_the_names(self):
        self.put("a.raw", b"\x01\x80")
        self.put("b.raw", b"\x02\x80\x03\x00")
        run = self.each_with_input(b"a.raw\n-\nb.raw\n", "--files-from", "-")
        self.assertRun(run, 1, line("a.raw", 2) + line("b.raw", 4),
                       b"Error: - (standard input) cannot be one of many inputs; convert it alone with sm2wav - OUTPUT "
                       b"(a file named - is reached as ./-).\n")
        self.assertWave("b.wav", b"\x02\x80\x03\x00")

    def test_one_collision_check_and_one_summary(self):
        # An argument and a listed name that lead to one output meet as two arguments would.
        self.put("a.raw", b"\x01\x80")
        self.put("a.pcm", b"\x02\x80")
        self.put("list", b"a.pcm\n")
        run = self.each("--json", "--files-from", "list", "a.raw")
        self.assertEqual(run.status, 1)
        records = json_lines(run.stdout)
        self.assertEqual([(r.get("input"), r.get("status")) for r in records[:-1]],
                         [("a.raw", "converted"), ("a.pcm", "collided")])
        self.assertEqual(records[-1], {"summary": {"converted": 1, "failed": 0, "skipped": 0, "collided": 1,
                                                   "input_bytes": 2}})
        self.assertWave("a.wav", b"\x01\x80")

    def test_more_names_than_a_command_line_holds(self):
        # 2000 names of some 60 characters: past the 32,767 characters of a Windows command line.
        names = [f"recording-{at:05d}-with-a-long-and-descriptive-name.raw" for at in range(2000)]
        for at, name in enumerate(names):
            self.put(name, bytes([at % 256, 0x80]))
        self.put("list", "\n".join(names).encode())
        run = self.each("--json", "--files-from", "list")
        self.assertEqual((run.status, run.stderr), (0, b""))
        records = json_lines(run.stdout)
        self.assertEqual(len(records), 2001)
        self.assertEqual(records[-1]["summary"]["converted"], 2000)
        self.assertWave(names[1999][:-len(".raw")] + ".wav", bytes([1999 % 256, 0x80]))

    def test_an_empty_list_converts_nothing(self):
        self.put("list", b"\n\n")
        self.assertRun(self.each("--files-from", "list"), 0)
        run = self.each_with_input(b"", "--json", "--files-from", "-")
        self.assertEqual((run.status, json_lines(run.stdout)),
                         (0, [{"summary": {"converted": 0, "failed": 0, "skipped": 0, "collided": 0,
                                           "input_bytes": 0}}]))

    def test_a_list_refused_converts_nothing(self):
        # Every refusal comes before the first conversion: the names before the fault are not
        # converted either, and no output folder is made.
        self.put("a.raw", b"\x01\x80")
        os.makedirs(self.path("folder"))
        self.put("zero.txt", b"a.raw\n\n" + b"b\0.raw\n")  # not nul.txt, which Windows takes for its device
        cases = [  # name, list, what standard error says, on Windows what it begins with
            ("missing", "nope.txt", b"Error: the list of inputs nope.txt could not be read: No such file or "
             b"directory; nothing was converted.\n", b"Error: the list of inputs nope.txt could not be read: "),
            ("a folder", "folder", b"Error: the list of inputs folder could not be read: Is a directory; nothing "
             b"was converted.\n", b"Error: the list of inputs folder could not be read: "),
            ("a NUL in a line", "zero.txt", b"Error: line 3 of zero.txt holds a NUL byte, which no name holds (a list "
             b"of names ended by NUL bytes takes -0); nothing was converted.\n", None),
        ]
        if harness.WINDOWS:
            self.put("utf8.txt", b"a.raw\n\xff.raw\n")
            self.put("pattern.txt", b"a.raw\r\n*.raw\r\n")
            cases += [
                ("not UTF-8", "utf8.txt", b"Error: line 2 of utf8.txt is not UTF-8 text, nor UTF-16 after its byte-order mark; nothing was converted.\n",
                 None),
                ("a pattern", "pattern.txt", b"Error: line 2 of pattern.txt is no name that Windows takes: it holds a "
                 b"control character or one of < > \" | ? *; nothing was converted.\n", None),
            ]
        for name, listed, message, windows_start in cases:
            with self.subTest(name):
                run = self.each("--output-dir", "out", "--files-from", listed, "a.raw")
                if harness.WINDOWS and windows_start is not None:
                    self.assertEqual((run.status, run.stdout), (1, b""))
                    self.assertTrue(run.stderr.startswith(windows_start), run.stderr)
                else:
                    self.assertRun(run, 1, stderr=message)
                self.assertEqual(self.outputs(), [])
                self.assertFalse(os.path.exists(self.path("out")))

    def test_options_that_go_with_it(self):
        self.put("a.raw", b"\x01\x80")
        cases = [
            (["--each", "-0", "a.raw"], b"Error: -0 goes with --files-from.\n"),
            (["--each", "--null", "a.raw"], b"Error: --null goes with --files-from.\n"),
            (["--files-from", "list", "a.raw"], b"Error: --files-from goes with --each."),
            (["--each", "a.raw", "--files-from"],
             b"Error: --files-from needs a file that lists the inputs (- for standard input).\n"),
        ]
        for args, message in cases:
            with self.subTest(" ".join(args)):
                run = self.run_tool(*args)
                self.assertRun(run, 1, stderr=message.replace(b"\n", b"\r\n") if harness.WINDOWS else message)
        self.assertEqual(self.outputs(), [])


class Quiet(ListTestCase):
    """-q: nothing but the failures; --json as it is."""

    def test_one_file(self):
        data = random_bytes(1000, 90)
        self.put("a.raw", data)
        for option in ("-q", "--quiet"):
            with self.subTest(option):
                self.assertRun(self.run_tool(option, "a.raw"), 0)
                self.assertWave("a.wav", data)
        # The audio on standard output, without the report that would go to standard error.
        self.assertRun(self.run_tool("-q", "a.raw", "-"), 0, expected_wave(data))
        self.assertRun(self.run_tool("-q", "-n", "a.raw"), 0)
        self.assertRun(self.run_tool("-q", "missing.raw"), 1, stderr=b"Error: missing.raw could not read.")
        self.assertEqual(self.run_tool("-q", "--json", "a.raw").stdout, self.run_tool("--json", "a.raw").stdout)

    def test_each(self):
        self.put("a.raw", b"\x01\x80")
        self.put("b.raw", b"\x02\x80")
        self.put("c.wav", EARLIER_WAVE)
        self.put("c.raw", b"\x03\x80")
        self.assertRun(self.each("-q", "-n", "a.raw", "missing.raw", "b.raw", "c.raw"), 1,
                       stderr=b"Error: missing.raw could not read.\n")
        self.assertWave("a.wav", b"\x01\x80")
        self.assertEqual(self.get("c.wav"), EARLIER_WAVE)
        quiet = self.each("-q", "--json", "a.raw", "missing.raw")
        self.assertEqual((quiet.stdout, quiet.stderr), (self.each("--json", "a.raw", "missing.raw").stdout,
                                                        b"Error: missing.raw could not read.\n"))
        self.assertEqual(json_lines(quiet.stdout)[0]["status"], "converted")

    def test_on_a_terminal(self):
        self.posix_only("pseudo-terminals of this kind")
        self.put("a.raw", b"\x01\x80")
        self.put("b.wav", EARLIER_WAVE)
        self.put("b.raw", b"\x02\x80")
        status, stdout, shown = harness.run_with_standard_error_on_terminal(
            harness.COMMAND + ["--each", "-q", "-n", "a.raw", "missing.raw", "b.raw"], self.dir,
            harness.environment_with_locale("C.UTF-8"))
        self.assertEqual((status, stdout), (1, b""))
        # The failure with its reason, then the counts: no word of the skipped input.
        self.assertRegex(shown, rb"\AError: missing.raw could not read: No such file or directory.\n"
                                rb"3 files: 1 converted, 1 failed, 1 skipped; 2 bytes in \d+\.\d s\n\Z")
        # A one-file run tells of its skipped input on a terminal, unless it is quiet.
        for quiet, told in ((False, b"b.raw was skipped: b.wav exists already.\n"), (True, b"")):
            status, stdout, shown = harness.run_with_standard_error_on_terminal(
                harness.COMMAND + (["-q"] if quiet else []) + ["-n", "b.raw"], self.dir,
                harness.environment_with_locale("C.UTF-8"))
            self.assertEqual((status, stdout, shown), (0, b"", told), quiet)


class MissingOutputFolder(ListTestCase):
    """--output-dir that is not there yet is made, with the folders above it."""

    def test_made_with_its_parents(self):
        self.put("a.raw", b"\x01\x80")
        os.makedirs(self.path("rec/day"))
        self.put("rec/day/b.raw", b"\x02\x80")
        umask = os.umask(0o027)  # the caller's default permissions, which the new folders take
        try:
            run = self.each("--output-dir", os.path.join("new", "deep", "out"), "a.raw", "rec")
        finally:
            os.umask(umask)
        self.assertEqual(run.status, 0, run.stderr)
        self.assertWave("new/deep/out/a.wav", b"\x01\x80")
        self.assertWave("new/deep/out/day/b.wav", b"\x02\x80")
        if not harness.WINDOWS:
            for folder in ("new", "new/deep", "new/deep/out", "new/deep/out/day"):
                self.assertEqual(stat.S_IMODE(os.stat(self.path(folder)).st_mode), 0o750, folder)
        # Once there, it is used as it is.
        self.assertEqual(self.each("--output-dir", "new/deep/out", "-n", "a.raw").status, 0)

    def test_nothing_is_made_where_it_cannot_be(self):
        self.put("a.raw", b"\x01\x80")
        self.put("file", b"")
        run = self.each("--output-dir", os.path.join("file", "out", "deeper"), "a.raw")
        self.assertEqual((run.status, run.stdout), (1, b""))
        self.assertTrue(run.stderr.startswith(b"Error: " + os.path.join("file", "out", "deeper").encode() +
                                              b" cannot be the output folder: "), run.stderr)
        self.assertEqual(sorted(os.listdir(self.dir)), ["a.raw", "file"])

    def test_not_made_through_another_users_link(self):
        # The folder above is reached by the walk of every output folder: another user's link in
        # a folder that others may write is not followed, and nothing is made where it leads.
        if harness.WINDOWS or os.geteuid() != 0:
            self.skipTest("needs root on Linux to give a link to another user")
        self.put("a.raw", b"\x01\x80")
        os.makedirs(self.path("shared"))
        os.chmod(self.path("shared"), 0o1777)
        os.makedirs(self.path("elsewhere"))
        os.symlink(self.path("elsewhere"), self.path("shared/link"))
        os.lchown(self.path("shared/link"), NOBODY, NOBODY)
        run = self.each("--output-dir", "shared/link/new/out", "a.raw")
        self.assertRun(run, 1, stderr=b"Error: shared/link/new/out leads through another user's symbolic link in a "
                                      b"folder that others may write; it was not followed.\n")
        self.assertEqual(os.listdir(self.path("elsewhere")), [])


class TerminalLines(ListTestCase):
    """What a person at a terminal sees of a stream, and of a run stopped midway."""

    def test_a_stream_shows_what_it_has_read(self):
        self.posix_only("FIFOs")
        os.mkfifo(self.path("pipe.raw"))
        data = random_bytes(64 * 1024, 91) * 24

        def feed():
            with open(self.path("pipe.raw"), "wb") as fifo:
                for at in range(0, len(data), 64 * 1024):
                    fifo.write(data[at:at + 64 * 1024])
                    fifo.flush()
                    time.sleep(0.08)  # some two seconds in all, past the second before the line shows

        for quiet in (False, True):
            with self.subTest(quiet=quiet):
                status, stdout, shown = harness.run_with_standard_error_on_terminal(
                    harness.COMMAND + (["-q"] if quiet else []) + ["pipe.raw", "out.wav"], self.dir,
                    harness.environment_with_locale("C.UTF-8"), feed)
                self.assertEqual(status, 0, shown)
                self.assertWave("out.wav", data)
                if quiet:
                    self.assertEqual((stdout, shown), (b"", b""))
                    continue
                self.assertEqual(stdout, harness.size_report(len(data)))
                self.assertRegex(shown, rb"\A(\r\d+ MiB read, \d+ MiB/s *)+\r *\r\Z")

    def test_an_interrupted_run_counts_what_it_cut_off(self):
        self.posix_only("pseudo-terminals of this kind")
        import pty
        import tty
        self.put("s0.raw", b"\x01\x80")
        self.sparse("big.raw", 3 * 2 ** 30)  # still being written when the signal comes
        self.put("s1.raw", b"\x02\x80")
        self.put("s2.raw", b"\x03\x80")
        master, slave = pty.openpty()
        tty.setraw(slave)
        try:
            process = subprocess.Popen(harness.COMMAND + ["--each", "--jobs", "1", "s0.raw", "big.raw", "s1.raw",
                                                           "s2.raw"], cwd=self.dir, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=slave,
                                       env=harness.environment_with_locale("C.UTF-8"))
            os.close(slave)
            slave = -1
            deadline = time.monotonic() + 60
            while not os.path.exists(self.path("s0.wav")) and time.monotonic() < deadline:
                time.sleep(0.01)
            time.sleep(0.05)
            process.send_signal(signal.SIGINT)
            result = {}
            reader = threading.Thread(target=lambda: result.setdefault("shown", harness.read_terminal(master)))
            reader.start()
            stdout = process.stdout.read()
            process.stdout.close()
            process.wait(timeout=60)
            reader.join(timeout=60)
        finally:
            os.close(master)
            if slave >= 0:
                os.close(slave)
        self.assertEqual((process.returncode, stdout), (-signal.SIGINT, line("s0.raw", 2)))
        summary = re.search(rb"(\d+ files: .*) in \d+\.\d s\n\Z", result["shown"])
        self.assertIsNotNone(summary, result["shown"])
        self.assertEqual(summary.group(1), b"4 files: 1 converted, 0 failed, 0 skipped, 3 interrupted; 2 bytes")
        self.assertEqual(self.outputs(), ["s0.wav"])


SOURCES = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def source(name: str) -> str:
    with open(os.path.join(SOURCES, name), encoding="utf-8") as f:
        return f.read()


class Documentation(ListTestCase):
    """What the usage text, the manual's SYNOPSIS and README say a user may type."""

    def test_every_option_is_in_the_usage_and_the_synopsis(self):
        # The options as the parser knows them, so that a new one left out of a text fails here.
        options = set(re.findall(r'\{"(-[-\w]+)", Option::', source("src/core/command_line.cpp")))
        self.assertTrue({"--each", "--files-from", "-0", "-q", "--json"} <= options, options)
        usage = self.run_tool("--help").stdout.decode()
        usage_lines = usage[:usage.index("\n\n")]
        page = source("man/sm2wav.1.in")
        synopsis = page[page.index(".SH SYNOPSIS"):page.index(".SH DESCRIPTION")].replace("\\-", "-")
        readme = source("README.md")
        readme_usage = readme[readme.index("## Usage"):readme.index("`INPUT` is the raw sample file")]
        option_list = usage[usage.index("Options, anywhere"):]
        # A short option and its long form, as the option list pairs them ("-q, --quiet"), are
        # one: either may stand in a synopsis.
        same = {}
        for short, long in re.findall(r"^ +(-\w), (--[-\w]+)", option_list, re.M):
            same[short], same[long] = long, short

        def pattern(name: str) -> str:
            return rf"(?<![-\w]){re.escape(name)}(?![-\w])"
        for option in sorted(options):
            with self.subTest(option):
                self.assertRegex(option_list, pattern(option), "the option list of --help")
                if option in ("-h", "--help", "--version"):
                    continue  # each a synopsis line of its own
                either = "|".join(pattern(name) for name in (option, same.get(option, option)))
                self.assertRegex(usage_lines, either, "the usage lines of --help")
                self.assertRegex(synopsis, either, "the manual's SYNOPSIS")
                self.assertRegex(readme_usage, either, "README's Usage")

    def test_readme_examples_run_as_written(self):
        # The shell lines of README's part on many files, run in a folder of recordings with
        # sm2wav on the PATH, each as a user would paste it.
        if harness.WINDOWS:
            self.skipTest("the examples are POSIX shell lines")
        for tool in ("jq", "find"):
            if shutil.which(tool) is None:
                self.skipTest(f"{tool} is not installed")
        readme = source("README.md")
        part = readme[readme.index("## Converting many files"):readme.index("## Platforms")]
        commands = []
        for block in re.findall(r"```sh\n(.*?)```", part, re.S):
            for command in re.split(r"(?<!\|)\n(?!\s)", block.strip()):
                commands.append(command)
        self.assertGreaterEqual(len(commands), 5, commands)
        for name, data in {"recordings/2026-12-01/a.raw": b"\x01\x80", "recordings/2026-12-01/b.raw": b"\x02\x80",
                           "recordings/c.pcm": b"\x03\x80", "card/take1.raw": b"\x04\x80"}.items():
            os.makedirs(self.path(os.path.dirname(name)), exist_ok=True)
            self.put(name, data)
        os.mkdir(self.path("bin"))
        # A script rather than a link, so that a build behind an emulator runs as it is named too.
        with open(self.path("bin/sm2wav"), "w") as script:
            script.write("#!/bin/sh\nexec " + " ".join(shlex.quote(part) for part in harness.COMMAND[:-1]
                                                       + [os.path.abspath(harness.COMMAND[-1])]) + ' "$@"\n')
        os.chmod(self.path("bin/sm2wav"), 0o755)
        environment = dict(os.environ, PATH=self.path("bin") + os.pathsep + os.environ["PATH"])
        for command in commands:
            with self.subTest(command):
                done = subprocess.run(["bash", "-euo", "pipefail", "-c", command], cwd=self.dir, env=environment,
                                      stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
                self.assertEqual((done.returncode, done.stderr), (0, b""), command)
        self.assertWave("converted/2026-12-01/a.wav", b"\x01\x80")
        self.assertWave("converted/a.wav", b"\x01\x80")  # given by name through the list: flat
        self.assertWave("recordings/c.wav", b"\x03\x80")
        self.assertWave("takes/take1.wav", b"\x04\x80")  # the card cleared: its take converted, then removed
        self.assertFalse(os.path.exists(self.path("card/take1.raw")))


class InterruptedJson(ListTestCase):
    """--json of a run stopped midway: the inputs cut off have no line, and the summary counts them."""

    def test_the_summary_counts_what_was_cut_off(self):
        self.put("s0.raw", b"\x01\x80")
        self.sparse("big.raw", 3 * 2 ** 30)  # still being written when the signal comes
        self.put("s1.raw", b"\x02\x80")
        self.put("s2.raw", b"\x03\x80")
        process = subprocess.Popen(harness.COMMAND + ["--each", "--json", "--jobs", "1", "s0.raw", "big.raw",
                                                       "s1.raw", "s2.raw"], cwd=self.dir, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 60
        while not os.path.exists(self.path("s0.wav")) and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(0.05)
        process.send_signal(signal.SIGINT)  # Wine turns it into the console's Ctrl-C event
        stdout, stderr = process.communicate(timeout=60)
        self.assertEqual(stderr, b"")
        records = json_lines(stdout)
        self.assertEqual([record.get("input") for record in records[:-1]], ["s0.raw"])
        self.assertEqual(records[-1], {"summary": {"converted": 1, "failed": 0, "skipped": 0, "collided": 0,
                                                   "input_bytes": 2, "interrupted": 3}})


class DropList(ListTestCase):
    """sm2wav-drop.exe with more paths than the converter's command line holds: they reach the
    one run through a list, and every one of them is converted."""

    def test_paths_past_one_command_line(self):
        if not harness.WINDOWS:
            self.skipTest("the drop target is a Windows program")
        built = os.path.dirname(harness.COMMAND[-1])
        for program in ("sm2wav.exe", "sm2wav-drop.exe"):
            shutil.copy(os.path.join(built, program), self.path(program))

        def windows_path(name: str) -> str:
            return "Z:" + self.path(name).replace("/", "\\")

        # Names until the converter's command line (its path, " --each --", then each path after
        # a space) is one character past what CreateProcessW takes; the drop program's own line,
        # a few characters shorter, still fits, and Explorer could start it with them.
        length = len(windows_path("sm2wav.exe")) + len(" --each --")
        names = []
        while True:
            name = f"recording-{len(names):04d}-with-a-rather-long-descriptive-name.raw"
            if length + 1 + len(windows_path(name)) > 32767:
                break
            names.append(name)
            length += 1 + len(windows_path(name))
        names[-1] = names[-1][:-len(".raw")] + "x" * (32767 - length) + ".raw"
        for at, name in enumerate(names):
            self.put(name, bytes([at % 256, 0x80]))
        done = subprocess.run(harness.COMMAND[:-1] + [self.path("sm2wav-drop.exe")] + [windows_path(n) for n in names],
                              cwd=self.dir, input=b"\n", stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
        self.assertEqual(done.returncode, 0, done.stderr[-600:])
        self.assertEqual(done.stdout.count(b"\n"), len(names))
        for at, name in enumerate(names):
            self.assertWave(name[:-len(".raw")] + ".wav", bytes([at % 256, 0x80]))


if __name__ == "__main__":
    harness.main(__doc__)
