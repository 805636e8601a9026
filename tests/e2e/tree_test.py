#!/usr/bin/env python3
"""Runs `sm2wav --each` over folders as a user with a card of recordings would: trees walked
whole, mirrored under --output-dir, odd names and links, and two inputs whose outputs meet at
one name on a real FAT file system and below a folder deeper than PATH_MAX.

Usage: tree_test.py SUITE [unittest options] -- COMMAND...
COMMAND is the executable, behind an emulator (wine) for a cross build.
"""

import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import BatchTestCase, expected_wave, line, random_bytes  # noqa: E402

NOBODY = 65534


def walked(path: str, given: str) -> str:
    """A path as the walk shows it: the folder given as it was given, then the names below it
    joined by the system's separator."""
    below = path[len(given):]
    return given + (below.replace("/", "\\") if harness.WINDOWS else below)


def no_raw_file(folder: str) -> bytes:
    return f"Error: {folder} holds no file whose name ends in .raw; nothing was converted from it.\n".encode()


def remove_chain(top: str) -> None:
    """Removes a chain of folders named d below `top`, lifting each next one up in its place,
    without the recursion (or the descriptors) that shutil.rmtree would need."""
    at = os.open(top, os.O_RDONLY)
    try:
        while "d" in os.listdir(at):
            below = os.listdir(os.path.join(top, "d"))
            if "d" in below:
                os.rename("d/d", "next", src_dir_fd=at, dst_dir_fd=at)
            for name in below:
                if name != "d":
                    os.unlink(f"d/{name}", dir_fd=at)
            os.rmdir("d", dir_fd=at)
            if "d" in below:
                os.rename("next", "d", src_dir_fd=at, dst_dir_fd=at)
    finally:
        os.close(at)


class TreeTestCase(BatchTestCase):
    def plant(self, tree: dict[str, bytes]) -> None:
        """Makes the files of `tree` (path: data; a path ending in / is an empty folder)."""
        for name, data in tree.items():
            os.makedirs(self.path(os.path.dirname(name.rstrip("/"))) if "/" in name.rstrip("/") else self.dir,
                        exist_ok=True)
            if name.endswith("/"):
                os.makedirs(self.path(name), exist_ok=True)
            else:
                self.put(name, data)

    def files_below(self, folder: str) -> list[str]:
        found = []
        for at, folders, files in os.walk(self.path(folder)):
            found += [os.path.relpath(os.path.join(at, f), self.path(folder)) for f in files]
        return sorted(found)

    def assertWaveAt(self, name: str, data: bytes):
        """The output holds exactly the expected bytes, and Python's wave module reads it back."""
        self.assertEqual(self.get(name), expected_wave(data), name)
        with wave.open(self.path(name), "rb") as reader:
            self.assertEqual(reader.getnframes(), (len(data) // 2 + 1) // 2, name)

    def assertSamples(self, name: str, data: bytes):
        """Python's wave module reads the output as 16-bit stereo at 8000 Hz, with the input's
        samples in two's complement, and a zero to finish the last frame."""
        with wave.open(self.path(name), "rb") as reader:
            self.assertEqual((reader.getnchannels(), reader.getsampwidth(), reader.getframerate()), (2, 2, 8000), name)
            frames = reader.readframes(reader.getnframes())
        samples = harness.sign_magnitude_to_twos_complement(data)
        self.assertEqual(list(struct.unpack(f"<{len(frames) // 2}h", frames)), samples + [0] * (len(samples) % 2), name)


A, B, C = random_bytes(3000, 31), random_bytes(2 ** 18 + 7, 32), random_bytes(10, 33)

# A card as a recorder leaves it: date folders, a hidden folder, names with odd dots.
CARD = {
    "rec/top.raw": A,
    "rec/notes.txt": b"not a recording",
    "rec/2026-12-01/a.raw": B,
    "rec/2026-12-01/B.RAW": C,
    "rec/2026-12-01/c.pcm": C,
    "rec/2026-12-02/deep/a..b.raw": A,
    "rec/2026-12-02/x y.raw": C,
    "rec/.hidden/.x.raw": B,
    "rec/empty/": b"",
}


class Trees(TreeTestCase):
    """Folders among the inputs: which files, in which order, and where their outputs land."""

    def test_trees(self):
        # name, arguments, status, input lines in order (path, data), messages, outputs (path: data),
        # names that must not exist afterwards
        order = [(walked(p, "rec"), data) for p, data in [
            ("rec/top.raw", A), ("rec/.hidden/.x.raw", B), ("rec/2026-12-01/B.RAW", C), ("rec/2026-12-01/a.raw", B),
            ("rec/2026-12-02/x y.raw", C), ("rec/2026-12-02/deep/a..b.raw", A)]]
        cases = [
            ("each output beside its input, a folder's files before its subfolders, by name",
             ["rec"], 0, order, b"",
             {"rec/top.wav": A, "rec/2026-12-01/a.wav": B, "rec/2026-12-01/B.wav": C,
              "rec/2026-12-02/deep/a..b.wav": A, "rec/.hidden/.x.wav": B, "rec/2026-12-02/x y.wav": C},
             ["rec/notes.wav", "rec/2026-12-01/c.wav"]),
            ("mirrored under --output-dir, files given by name flat beside the tree's",
             ["--output-dir", "out", "rec", "rec/2026-12-01/c.pcm"], 0,
             order + [("rec/2026-12-01/c.pcm", C)], b"",
             {"out/top.wav": A, "out/2026-12-01/a.wav": B, "out/2026-12-01/B.wav": C, "out/c.wav": C,
              "out/2026-12-02/deep/a..b.wav": A, "out/.hidden/.x.wav": B, "out/2026-12-02/x y.wav": C},
             ["out/rec", "out/empty", "rec/top.wav"]),
            ("--name takes a shell pattern on the name in place of .raw",
             ["--name", "*.pcm", "--output-dir", "out", "rec"], 0, [(walked("rec/2026-12-01/c.pcm", "rec"), C)], b"",
             {"out/2026-12-01/c.wav": C}, ["out/top.wav"]),
            ("a folder given with a trailing slash",
             ["--output-dir", "out/", "rec/2026-12-02/"], 0,
             [("rec/2026-12-02/x y.raw", C), (walked("rec/2026-12-02/deep/a..b.raw", "rec/2026-12-02/"), A)], b"",
             {"out/x y.wav": C, "out/deep/a..b.wav": A}, ["out/2026-12-02"]),
            ("a folder that holds no matching file is reported and the run goes on",
             ["rec/empty", "rec/top.raw"], 1, [("rec/top.raw", A)], no_raw_file("rec/empty"),
             {"rec/top.wav": A}, []),
            ("so is one that holds no file that --name matches",
             ["--name", "*.flac", "rec"], 1, [],
             b"Error: rec holds no file whose name matches *.flac; nothing was converted from it.\n", {}, []),
        ]
        for name, args, status, inputs, messages, outputs, absent in cases:
            with self.subTest(name):
                shutil.rmtree(self.path("rec"), ignore_errors=True)
                shutil.rmtree(self.path("out"), ignore_errors=True)
                self.plant(CARD)
                os.mkdir(self.path("out"))
                self.assertRun(self.each(*args), status, b"".join(line(p, len(d)) for p, d in inputs), messages)
                for output, data in outputs.items():
                    self.assertWaveAt(output, data)
                for output in absent:
                    self.assertFalse(os.path.lexists(self.path(output)), output)

    def test_files_named_like_devices_are_files_of_the_tree(self):
        # A card written on another system may hold names that Windows keeps for its devices.
        # The walk found them as files, so they are read and written as files: beside their
        # inputs, mirrored under --output-dir, and removed with --rm; no device is opened.
        if not harness.WINDOWS:
            self.skipTest("names kept for devices are Windows' own")
        names = ["aux.raw", "con.raw", "com1.raw", "nul .raw", "PRN.raw", "sub/lpt1.raw", "sub/CONOUT$.raw"]
        data = {name: random_bytes(1000 + 2 * at, 60 + at) for at, name in enumerate(names)}
        self.plant({f"card/{name}": recording for name, recording in data.items()})
        os.mkdir(self.path("out"))
        for arguments, folder in ((["card"], "card"), (["--output-dir", "out", "card"], "out"),
                                  (["--rm", "card"], "card")):
            with self.subTest(arguments=arguments):
                run = self.each(*arguments)
                self.assertEqual((run.status, run.stderr), (0, b""), run)
                self.assertEqual(sorted(run.stdout.splitlines(keepends=True)),
                                 sorted(line(walked(f"card/{name}", "card"), len(data[name])) for name in names))
                for name, recording in data.items():
                    self.assertSamples(f"{folder}/{name[:-len('.raw')]}.wav", recording)
        self.assertEqual(self.files_below("card"), sorted(name[:-len(".raw")] + ".wav" for name in names))

    def test_name_needs_a_pattern(self):
        self.plant({"rec/a.raw": A})
        for args in (["rec", "--name"], ["--name", "", "rec"]):
            with self.subTest(args=args):
                self.assertRun(self.each(*args), 1, b"", b"Error: --name needs a pattern, such as '*.pcm'.\n")
                self.assertFalse(os.path.exists(self.path("rec/a.wav")))

    def test_folders_given_as_dot_and_dot_dot_land_inside_the_output_folder(self):
        for given, cwd in [(".", "rec"), ("./", "rec"), ("../rec", "other"), ("..", "rec/empty")]:
            with self.subTest(given):
                shutil.rmtree(self.path("rec"), ignore_errors=True)
                shutil.rmtree(self.path("out"), ignore_errors=True)
                self.plant(CARD)
                os.makedirs(self.path("other"), exist_ok=True)
                os.mkdir(self.path("out"))
                done = subprocess.run(harness.COMMAND + ["--each", "--output-dir", self.path("out"), given],
                                      cwd=self.path(cwd), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(self.files_below("out"),
                                 [".hidden/.x.wav", "2026-12-01/B.wav", "2026-12-01/a.wav", "2026-12-02/deep/a..b.wav",
                                  "2026-12-02/x y.wav", "top.wav"])
                self.assertEqual(sorted(os.listdir(self.dir)), ["other", "out", "rec"])  # nothing beside it

    def test_output_folder_inside_the_tree_is_never_walked(self):
        self.plant({"rec/a.raw": A, "rec/sub/b.raw": C})
        os.mkdir(self.path("rec/out"))
        # Every file taken: the outputs of a first run, inside the tree, must not become inputs;
        # the folder is said and counted as skipped, in its place among the folders.
        passed = (f"{walked('rec/out', 'rec')} was skipped: it is the output folder, whose files are this run's "
                  f"outputs, never its inputs.\n").encode()
        for run in range(2):
            with self.subTest(run=run):
                self.assertRun(self.each("--name", "*", "--output-dir", "rec/out", "rec"), 0,
                               line(walked("rec/a.raw", "rec"), len(A)) + line(walked("rec/sub/b.raw", "rec"), len(C)),
                               passed)
                self.assertEqual(self.files_below("rec/out"), ["a.wav", "sub/b.wav"])
        self.assertWaveAt("rec/out/sub/b.wav", C)
        records = [json.loads(entry) for entry in
                   self.each("--json", "--name", "*", "--output-dir", "rec/out", "rec").stdout.splitlines()]
        self.assertEqual([(r.get("input"), r.get("status"), r.get("reason")) for r in records[:-1]],
                         [(walked("rec/a.raw", "rec"), "converted", None), (walked("rec/out", "rec"), "skipped",
                                                                             "the output folder"),
                          (walked("rec/sub/b.raw", "rec"), "converted", None)])
        self.assertEqual(records[-1]["summary"]["skipped"], 1)

    def test_links_in_a_folder_are_passed_over(self):
        self.posix_only("symbolic links for every user")
        self.plant({"rec/a.raw": A, "rec/sub/d.raw": C, "elsewhere/b.raw": C})
        os.symlink("../elsewhere", self.path("rec/link"))  # a link to a folder: never walked
        os.symlink("..", self.path("rec/loop"))  # would be endless if followed
        os.symlink("../elsewhere/b.raw", self.path("rec/c.raw"))  # named like an input: never read
        os.symlink("nowhere.raw", self.path("rec/sub/gone.raw"))  # dangling, said all the same
        os.symlink("../elsewhere/b.raw", self.path("rec/notes"))  # no input by its name: not said
        os.symlink("../elsewhere", self.path("rec/e.raw"))  # named like an input, to a folder
        os.mkdir(self.path("out"))

        def passed(path: str) -> bytes:
            return (f"{path} was skipped: it is a symbolic link, and links inside a folder are not followed.\n"
                    .encode())

        skipped = ["rec/c.raw", "rec/e.raw", "rec/link", "rec/loop", "rec/sub/gone.raw"]
        self.assertRun(self.each("--output-dir", "out", "rec"), 0,
                       line("rec/a.raw", len(A)) + line("rec/sub/d.raw", len(C)),
                       b"".join(passed(path) for path in skipped))
        self.assertEqual(self.files_below("out"), ["a.wav", "sub/d.wav"])
        records = [json.loads(entry) for entry in self.each("--json", "--output-dir", "out", "rec").stdout.splitlines()]
        self.assertEqual([(r.get("input"), r.get("status"), r.get("reason")) for r in records[:-1]],
                         [("rec/a.raw", "converted", None), *[(path, "skipped", "symbolic link not followed")
                                                              for path in skipped[:4]],
                          ("rec/sub/d.raw", "converted", None), (skipped[4], "skipped", "symbolic link not followed")])
        self.assertEqual(records[1]["message"], passed("rec/c.raw").decode().rstrip("\n"))
        self.assertNotIn("output", records[1])
        self.assertEqual(records[-1]["summary"]["skipped"], 5)
        # Named on the command line, a link keeps the rules of a path given.
        self.assertRun(self.each("--output-dir", "out", "rec/c.raw"), 0, line("rec/c.raw", len(C)))

    def test_a_tree_deeper_than_the_descriptors(self):
        # Anyone who may write inside a converted tree can make it 12,000 folders deep. The walk
        # holds a descriptor for each folder it stands in and none of the stack: with the limit
        # raised past the depth it converts the deepest file; below it, it says where it stopped.
        self.posix_only("descriptor limits")
        if len(harness.COMMAND) > 1:
            self.skipTest("behind an emulator, which holds descriptors of its own")
        import resource
        depth = 12000

        def limited(limit: int) -> None:
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, max(limit, resource.getrlimit(
                resource.RLIMIT_NOFILE)[1])))
        try:
            subprocess.run(["true"], preexec_fn=lambda: limited(depth + 100), check=True)
        except subprocess.SubprocessError:
            self.skipTest("the descriptor limit cannot be raised past the depth here")
        self.plant({"t/a.raw": A})
        self.addCleanup(remove_chain, self.path("t"))
        at = os.open(self.path("t"), os.O_RDONLY)
        for _ in range(depth):
            os.mkdir("d", dir_fd=at)
            at, above = os.open("d", os.O_RDONLY, dir_fd=at), at
            os.close(above)
        self.addCleanup(os.close, at)
        handle = os.open("x.raw", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=at)
        os.write(handle, C)
        os.close(handle)
        deepest = "t/" + "d/" * depth + "x.raw"
        for limit, status, stdout, stderr in [
                (depth + 100, 0, line("t/a.raw", len(A)) + line(deepest, len(C)), b""),
                (1024, 1, line("t/a.raw", len(A)),
                 f"Error: t/{'d/' * 991}d lies below 992 folders, as many as this run may hold open at once "
                 f"(ulimit -n); nothing in it was converted.\n".encode())]:
            with self.subTest(limit=limit):
                done = subprocess.run(harness.COMMAND + ["--each", "t"], cwd=self.dir,
                                      preexec_fn=lambda limit=limit: limited(limit),
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
                self.assertEqual((done.returncode, done.stdout, done.stderr), (status, stdout, stderr))
        handle = os.open("x.wav", os.O_RDONLY, dir_fd=at)
        with os.fdopen(handle, "rb") as output:
            self.assertEqual(output.read(), expected_wave(C))

    def test_the_same_name_in_two_folders_of_a_tree_is_two_outputs(self):
        # Beside their inputs, tree/a.raw and tree/sub/a.raw go to two folders: no collision.
        self.plant({"tree/a.raw": A, "tree/sub/a.raw": C})
        self.assertRun(self.each("tree"), 0, line(walked("tree/a.raw", "tree"), len(A)) +
                       line(walked("tree/sub/a.raw", "tree"), len(C)))
        self.assertWaveAt("tree/a.wav", A)
        self.assertWaveAt("tree/sub/a.wav", C)

    def test_a_link_where_a_mirrored_folder_goes_is_not_followed(self):
        # Under Wine a link made on this side is a folder that its listing marks as a reparse
        # point; Windows' own links and junctions are refused when opened as themselves.
        self.plant({"rec/sub/a.raw": A, "elsewhere/": b""})
        os.mkdir(self.path("out"))
        os.symlink("../elsewhere", self.path("out/sub"))
        reason = b"The file cannot be accessed" if harness.WINDOWS else b"Too many levels of symbolic links"
        self.assertRun(self.each("--output-dir", "out", "rec"), 1, b"",
                       f"Error: {walked('out/sub/a.wav', 'out')} could not be checked (nothing was written): ".encode()
                       + reason + b".\n")
        self.assertEqual(os.listdir(self.path("elsewhere")), [])

    def test_a_tree_with_a_collision_across_two_folders_given(self):
        self.plant({"day1/a.raw": A, "day2/a.raw": C, "day2/b.raw": B})
        os.mkdir(self.path("out"))
        self.assertRun(self.each("--output-dir", "out", "day1", "day2"), 1,
                       line(walked("day1/a.raw", "day1"), len(A)) + line(walked("day2/b.raw", "day2"), len(B)),
                       f"Error: {walked('day2/a.raw', 'day2')} leads to {walked('out/a.wav', 'out')}, the output of "
                       f"{walked('day1/a.raw', 'day1')} given earlier; it was not converted.\n".encode())
        self.assertWaveAt("out/a.wav", A)


class TreeTrust(TreeTestCase):
    """The trust rules of the output walk in every folder of a tree."""

    def held_while_reading(self, name: str, args: list[str]) -> subprocess.Popen:
        """Starts a run held by strace in its first read of the file `name`, which Wine makes in
        the program's own process; returns once it is held there."""
        if not harness.WINDOWS:
            self.skipTest("the POSIX walk's held runs are in the safety suite")
        if shutil.which("strace") is None:
            self.skipTest("strace is missing")
        trace = self.path("trace.log")
        run = subprocess.Popen(["strace", "-f", "-qq", "-y", "-o", trace, "-P", self.path(name),
                                "-e", "trace=read,pread64", "-e", "inject=read,pread64:delay_enter=3000000:when=1"]
                               + harness.COMMAND + args, cwd=self.dir, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: run.poll() is None and run.kill())
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and run.poll() is None:
            with open(trace, "rb") if os.path.exists(trace) else tempfile.TemporaryFile() as log:
                if f"{self.path(name)}>".encode() in log.read():
                    return run
            time.sleep(0.05)
        self.fail(f"the run was never held reading {name}: {run.communicate(timeout=60)!r}")

    def test_a_folder_swapped_for_a_link_meanwhile_is_not_gone_through(self):
        # Someone who may write in the tree puts a link where a folder was, after the walk
        # listed it: before the run reaches the folder, or while it stands in it. Wine takes a
        # link made on this side for the folder it leads to, so what it shows is the check that
        # the folder reached is the one walked, and that files are opened from the folder held:
        # nothing of the link's target is read or written.
        for held, expected in [("t/a/a.raw", [f"{walked(f't/b/{stem}.raw', 't')} was not read: a folder on its way is no "
                                              "longer the one that was walked." for stem in ("x", "y")]),
                               ("t/b/x.raw", [f"{walked(f't/b/{stem}.wav', 't')} could not be checked (nothing was "
                                              "written): The file cannot be accessed." for stem in ("x", "y")])]:
            with self.subTest(held=held):
                shutil.rmtree(self.dir)
                os.makedirs(self.dir)
                self.plant({"t/a/a.raw": A, "t/b/x.raw": C, "t/b/y.raw": C, "elsewhere/x.raw": B, "elsewhere/y.raw": B})
                run = self.held_while_reading(held, ["--each", "--jobs", "1", "t"])
                os.rename(self.path("t/b"), self.path("t/b.walked"))
                os.symlink("../elsewhere", self.path("t/b"))
                stdout, stderr = run.communicate(timeout=120)
                errors = [text.decode().rstrip("\r") for text in stderr.split(b"\n") if text.startswith(b"Error: ")]
                self.assertEqual((run.returncode, errors), (1, ["Error: " + message for message in expected]), stderr)
                self.assertEqual(self.listing("elsewhere"), ["x.raw", "y.raw"])
                self.assertEqual(self.listing("t/b.walked"), ["x.raw", "y.raw"])
                self.assertWaveAt("t/a/a.wav", A)


    def test_no_link_in_a_folder_is_followed_whoever_owns_it(self):
        # Root converts a folder that another user owns, or one that others may write, holding
        # that user's links and root's own: none is read, so none can lead to a file that a
        # folder keeps from the folder's owner (here one in root's 0700 folder).
        self.require_root("to plant another user's link")
        for mode, link_owner in ((0o755, NOBODY), (0o777, NOBODY), (0o777, 0)):
            with self.subTest(mode=oct(mode), link_owner=link_owner):
                shutil.rmtree(self.dir)
                os.makedirs(self.dir)
                self.plant({"rec/a.raw": A, "secret/s.raw": B})
                os.chmod(self.path("secret"), 0o700)
                os.chown(self.path("rec"), NOBODY, NOBODY)
                os.chmod(self.path("rec"), mode)
                os.symlink("../secret/s.raw", self.path("rec/s.raw"))
                os.lchown(self.path("rec/s.raw"), link_owner, link_owner)
                for output in ([], ["--output-dir", "out"]):
                    os.makedirs(self.path("out"), exist_ok=True)
                    self.assertRun(self.each(*output, "rec"), 0, line("rec/a.raw", len(A)),
                                   b"rec/s.raw was skipped: it is a symbolic link, and links inside a folder are not "
                                   b"followed.\n")
                    self.assertFalse(os.path.lexists(self.path("rec/s.wav")))
                    self.assertFalse(os.path.lexists(self.path("out/s.wav")))

    def test_a_tree_named_through_a_link_that_is_not_followed(self):
        # The folder given is another user's link in a folder that everyone may write: refused
        # as a file's path would be, with the reason, not as a folder that could not be read.
        self.require_root("to plant another user's link")
        self.plant({"rec/a.raw": A, "pub/": b""})
        os.chmod(self.path("pub"), 0o777)
        os.symlink("../rec", self.path("pub/t"))
        os.lchown(self.path("pub/t"), NOBODY, NOBODY)
        self.assertRun(self.each("pub/t"), 1, b"",
                       b"Error: pub/t leads through another user's symbolic link in a folder that others may write; "
                       b"it was not followed.\n")
        self.assertFalse(os.path.lexists(self.path("rec/a.wav")))

    def test_an_output_is_no_more_open_than_its_input_where_it_stands(self):
        # Nobody's 0644 recording in nobody's 0700 home: root may read it, nobody else may reach
        # it, so its output elsewhere is root's alone, given by path or walked as a tree. And a
        # set-group-id folder of another group gives a new output that group's bits as others'.
        self.require_root("to own files of another user")
        import stat as stat_module
        os.chmod(self.dir, 0o755)  # the folders above it let everyone through
        self.plant({"home/notes.raw": A, "in/a.raw": C})
        for path in ("home", "home/notes.raw"):
            os.chown(self.path(path), NOBODY, NOBODY)
        os.chmod(self.path("home"), 0o700)
        os.chmod(self.path("home/notes.raw"), 0o644)
        os.chmod(self.path("in/a.raw"), 0o644)
        os.mkdir(self.path("sg"))
        os.chown(self.path("sg"), 0, NOBODY)
        os.chmod(self.path("sg"), 0o2775)
        os.mkdir(self.path("out"))
        os.mkdir(self.path("home/sub"), 0o755)
        os.chown(self.path("home/sub"), NOBODY, NOBODY)
        shutil.copy(self.path("home/notes.raw"), self.path("home/sub/notes.raw"))
        os.chmod(self.path("home/sub/notes.raw"), 0o644)
        # (where the run stands, its arguments, the output, its mode); from home/sub the closed
        # folder is one above the current folder
        for at, arguments, output, mode in (("", ["home/notes.raw"], "out/notes.wav", 0o600),
                                            ("", ["home"], "out/notes.wav", 0o600),
                                            ("", [self.path("home/notes.raw")], "out/notes.wav", 0o600),
                                            ("home/sub", ["notes.raw"], "out/notes.wav", 0o600),
                                            ("in", ["a.raw"], "out/a.wav", 0o644),
                                            ("", ["in/a.raw"], "sg/a.wav", 0o644)):
            with self.subTest(at=at, arguments=arguments):
                folder = os.path.dirname(output)
                shutil.rmtree(self.path(folder))
                os.mkdir(self.path(folder))
                if folder == "sg":
                    os.chown(self.path("sg"), 0, NOBODY)
                    os.chmod(self.path("sg"), 0o2775)
                run = subprocess.run(harness.COMMAND + ["--each", "--output-dir", self.path(folder), *arguments],
                                     cwd=self.path(at),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=lambda: os.umask(0o022))
                self.assertEqual((run.returncode, run.stderr), (0, b""), run)
                self.assertEqual(stat_module.S_IMODE(os.stat(self.path(output)).st_mode), mode)

    def test_a_folder_that_cannot_be_read_is_reported(self):
        if harness.WINDOWS or os.geteuid() != 0:
            self.skipTest("needs root on Linux to run as another user")
        self.plant({"rec/a.raw": A, "rec/locked/b.raw": C})
        os.chmod(self.path("rec/locked"), 0o700)
        os.chmod(self.dir, 0o777)
        os.chmod(self.path("rec"), 0o777)
        # A copy of the program that the other user can reach, wherever the clone is.
        done = subprocess.run(harness.as_user(NOBODY) + harness.reachable_command(harness.COMMAND, NOBODY)
                              + ["--each", "rec"], cwd=self.dir,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual((done.returncode, done.stdout, done.stderr),
                         (1, line("rec/a.raw", len(A)),
                          b"Error: rec/locked is a folder that could not be read: Permission denied.\n"))


class Collisions(TreeTestCase):
    """Two inputs whose outputs meet at one name where no look up front can tell: each is caught
    when its file is put in place, and no output is lost without a word."""

    def assertOneConvertedOneCollided(self, run, first: str, second: str, output: str, data: bytes):
        self.assertEqual(run.status, 1, run)
        self.assertEqual(run.stdout, line(first, len(data)), run)
        self.assertEqual(run.stderr, f"Error: {second} leads to {output}, the output of {first} given earlier; "
                                     f"it was not converted.\n".encode(), run)

    def test_a_folder_meets_files_given_by_name(self):
        # Looked at up front, on every platform: a folder's file against one given by name, the
        # same file twice, and on Windows, whose file systems ignore case, names that differ in
        # case alone. The earlier input is converted; the later one is refused.
        def native(path: str) -> str:
            return path.replace("/", "\\") if harness.WINDOWS else path

        cases = [  # arguments, the earlier input, the later one, the output they share, its file
            (["--output-dir", "out", "rec", native("x/top.raw")], native("rec/top.raw"), native("x/top.raw"),
             native("out/top.wav"), "out/top.wav"),
            (["rec", native("rec/top.raw")], native("rec/top.raw"), native("rec/top.raw"), native("rec/top.wav"),
             "rec/top.wav"),
        ]
        # Names that differ in case alone are one output on every platform: a card may be FAT
        # whatever the host says.
        cases.append((["--name", "*", "case"], native("case/A.raw"), native("case/a.pcm"), native("case/a.wav"),
                      "case/A.wav"))
        cases.append(([native("case/A.raw"), native("case/a.pcm")], native("case/A.raw"), native("case/a.pcm"),
                      native("case/a.wav"), "case/A.wav"))
        for arguments, first, later, output, output_file in cases:
            with self.subTest(arguments=arguments):
                shutil.rmtree(self.dir)
                os.makedirs(self.dir)
                self.plant({"rec/top.raw": A, "x/top.raw": C, "out/": b"", "case/A.raw": A, "case/a.pcm": C})
                self.assertOneConvertedOneCollided(self.each(*arguments), first, later, output, A)
                self.assertWaveAt(output_file, A)

    def test_a_short_name_meets_its_long_name(self):
        # Windows gives a long name a short 8.3 one too, which opens the same file; Wine makes
        # one up for every long name. No look up front tells that the output of an input named
        # like that short name is the earlier input's output: the later input is refused when
        # its file is put in place, and the earlier one's output stays, whole and at its name.
        if not harness.WINDOWS:
            self.skipTest("8.3 short names are Windows' own")
        self.put("longname1.wav", b"")  # only to learn its short name
        listing = subprocess.run(harness.COMMAND[:-1] + ["cmd", "/c", "dir", "/x", "longname1.wav"], cwd=self.dir,
                                 stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        found = re.search(rb"\s(\S+~\S+)\.WAV\s+longname1\.wav", listing.stdout, re.IGNORECASE)
        if found is None:
            self.skipTest(f"no short name for longname1.wav here: {listing.stdout!r}")
        os.unlink(self.path("longname1.wav"))
        short = found.group(1).decode()
        self.put("longname1.raw", A)
        self.put(f"{short}.raw", C)
        run = self.each("--jobs", "1", "longname1.raw", f"{short}.raw")
        self.assertOneConvertedOneCollided(run, "longname1.raw", f"{short}.raw", f"{short}.wav", A)
        self.assertWaveAt("longname1.wav", A)
        self.assertEqual(sorted(os.listdir(self.dir)), sorted([f"{short}.raw", "longname1.raw", "longname1.wav"]))

    def test_a_case_insensitive_fat_card(self):
        self.posix_only("FAT through FUSE")
        if len(harness.COMMAND) > 1:
            # Seen under qemu-user: calls it emulates on the FUSE mount now and then fail with
            # ENOSYS. The native build runs this case.
            self.skipTest("behind an emulator, whose emulated calls FUSE does not always take")
        # Without use_ino, as fusefat mounts by default: each name gets a number of its own, so
        # A.wav and a.wav are two files by their identity, and one by their name alone. Nor can
        # a mode or an owner be set there (ENOSYS), which fails no output whose samples are in.
        card = harness.fat_card(self)
        one, other = random_bytes(5000, 41), random_bytes(7000, 42)
        # With -n too: a card has no hard links, and the output is put in place all the same;
        # the later input small, so that it would be done first. And over an earlier output.
        for jobs, options, earlier in (("1", [], False), ("2", [], False), ("1", ["-n"], False),
                                       ("2", ["-n"], False), ("2", [], True)):
            with self.subTest(jobs=jobs, options=options, earlier=earlier):
                for name in os.listdir(card):
                    os.unlink(os.path.join(card, name))
                self.put("card/A.raw", one)
                self.put("card/a.pcm", other[:100] if options else other)
                if earlier:
                    self.put("card/a.wav", expected_wave(other))
                run = subprocess.run(harness.COMMAND + ["--each", "--jobs", jobs, *options, "A.raw", "a.pcm"], cwd=card,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                self.assertOneConvertedOneCollided(harness.Run(run.returncode, run.stdout, run.stderr),
                                                   "A.raw", "a.pcm", "a.wav", one)
                self.assertEqual(sorted(n.lower() for n in os.listdir(card)), ["a.pcm", "a.raw", "a.wav"])
                # By the name the card lists: the kernel may still hold the replaced name's entry.
                self.assertWaveAt("card/" + next(n for n in os.listdir(card) if n.lower() == "a.wav"), one)

    def test_different_outputs_below_a_folder_deeper_than_path_max(self):
        # No folder past PATH_MAX can be looked at by its path, so these outputs are told apart
        # by their paths up front: two names in one such folder, and one name in two of them.
        self.posix_only("PATH_MAX")
        deep = "/".join(["d" * 199 + str(level % 10) for level in range(22)])  # 4400 bytes of path
        top = os.open(self.dir, os.O_RDONLY)
        self.addCleanup(os.close, top)
        for branch in ("a", "b"):
            at = os.dup(top)
            for part in (deep + "/" + branch).split("/"):
                if part not in os.listdir(at):
                    os.mkdir(part, dir_fd=at)
                at, above = os.open(part, os.O_RDONLY, dir_fd=at), at
                os.close(above)
            self.addCleanup(os.close, at)
            setattr(self, f"deep_{branch}", at)
        cases = [  # the inputs: (the folder's handle, its path, the name)
            [(self.deep_a, f"{deep}/a", "x.raw"), (self.deep_a, f"{deep}/a", "y.raw")],
            [(self.deep_a, f"{deep}/a", "x.raw"), (self.deep_b, f"{deep}/b", "x.raw")],
        ]
        for inputs in cases:
            with self.subTest(inputs=[f"{path[-1]}/{name}" for _, path, name in inputs]):
                samples = []
                for number, (folder, _, name) in enumerate(inputs):
                    for listed in os.listdir(folder):
                        os.unlink(listed, dir_fd=folder)
                    samples.append(random_bytes(4096 + 2 * number, 50 + number))
                for (folder, _, name), data in zip(inputs, samples):
                    handle = os.open(name, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=folder)
                    os.write(handle, data)
                    os.close(handle)
                arguments = [f"{path}/{name}" for _, path, name in inputs]
                run = self.each("--jobs", "2", *arguments)
                self.assertFalse(run.stderr, run.stderr[-300:])  # the paths are long: their ends tell
                self.assertEqual((run.status, sorted(run.stdout.splitlines(keepends=True))),
                                 (0, sorted(line(path, len(data)) for path, data in zip(arguments, samples))))
                for (folder, _, name), data in zip(inputs, samples):
                    handle = os.open(name[:-4] + ".wav", os.O_RDONLY, dir_fd=folder)
                    with os.fdopen(handle, "rb") as output:
                        self.assertEqual(output.read(), expected_wave(data))

    def test_below_a_folder_deeper_than_path_max(self):
        self.posix_only("PATH_MAX")
        # 22 folders of 200 bytes: 4400 bytes of path, past the 4096 that one system call takes.
        deep = "/".join(["d" * 199 + str(level % 10) for level in range(22)])
        fd = os.open(self.dir, os.O_RDONLY)
        self.addCleanup(os.close, fd)
        at = fd
        for part in deep.split("/"):
            os.mkdir(part, dir_fd=at)
            at_next = os.open(part, os.O_RDONLY, dir_fd=at)
            if at != fd:
                os.close(at)
            at = at_next
        self.addCleanup(os.close, at)
        # Two spellings of one folder: no look at a path this long can tell that they meet. Both
        # workers find the name free; the small input's output is put in place first, and the
        # large one finds it there when its own is done: an earlier input's output, or a later
        # one's, which the earlier input then takes the name from.
        first, second = f"{deep}/x.raw", f"{deep}/./x.pcm"
        large = random_bytes(2 ** 20, 34) * 48
        for name, first_data, second_data in [("the later input finishes last", A, large),
                                              ("the later input finishes first", large, A)]:
            with self.subTest(name):
                # Permissions of their own, which their outputs take: no rule for another run's
                # output, which would have the same, may decide here.
                for file, data, mode in (("x.raw", first_data, 0o644), ("x.pcm", second_data, 0o600)):
                    handle = os.open(file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, dir_fd=at)
                    os.write(handle, data)
                    os.fchmod(handle, mode)
                    os.close(handle)
                if "x.wav" in os.listdir(at):
                    os.unlink("x.wav", dir_fd=at)
                run = self.each("--jobs", "2", first, second)
                self.assertOneConvertedOneCollided(run, first, second, f"{deep}/./x.wav", first_data)
                handle = os.open("x.wav", os.O_RDONLY, dir_fd=at)
                with os.fdopen(handle, "rb") as output:
                    self.assertEqual(output.read(), expected_wave(first_data))
                self.assertEqual(sorted(os.listdir(at)), ["x.pcm", "x.raw", "x.wav"])  # nothing left behind
        handle = os.open("x.raw", os.O_WRONLY | os.O_TRUNC, dir_fd=at)
        os.write(handle, A)
        os.close(handle)
        # The tree walked from its top reaches them too, and mirrors them as deep.
        os.mkdir(self.path("out"))
        self.assertRun(self.each("--output-dir", "out", deep.split("/")[0]), 0, line(first, len(A)))
        mirrored = os.open(self.path("out"), os.O_RDONLY)
        for part in deep.split("/")[1:]:
            mirrored, above = os.open(part, os.O_RDONLY, dir_fd=mirrored), mirrored
            os.close(above)
        self.addCleanup(os.close, mirrored)
        self.assertEqual(os.listdir(mirrored), ["x.wav"])


class ManyMachines(TreeTestCase):
    """The many-machines recipe of docs/performance.md, run as written with GNU parallel on local
    slots, so that it cannot rot."""

    def recipe(self) -> str:
        docs = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "performance.md")
        with open(docs, encoding="utf-8") as f:
            text = f.read()
        section = text[text.index("## Many machines"):]
        return section[section.index("```sh\n") + len("```sh\n"):section.index("```", section.index("```sh\n") + 5)]

    def test_recipe_converts_every_file(self):
        self.posix_only("GNU parallel")
        if shutil.which("parallel") is None:
            self.skipTest("GNU parallel is missing (.ci/install-deps installs it)")
        if len(harness.COMMAND) > 1:
            self.skipTest("the recipe runs the program by name, not behind an emulator")
        recipe = self.recipe()
        self.assertIn("parallel", recipe)
        # More files than one batch of the recipe takes, so that it runs several.
        files = {f"recordings/day{day}/take{i:04d}.raw": random_bytes(40, day * 1000 + i)
                 for day in range(3) for i in range(700)}
        self.plant(files)
        with open(self.path("machines"), "w") as f:
            f.write("2/:\n")  # two slots on this machine, as ssh would give them on another
        os.mkdir(self.path("bin"))
        os.symlink(os.path.abspath(harness.COMMAND[-1]), self.path("bin/sm2wav"))
        environment = dict(os.environ, PATH=self.path("bin") + os.pathsep + os.environ["PATH"],
                           PARALLEL="--will-cite", HOME=self.dir)
        done = subprocess.run(["bash", "-euo", "pipefail", "-c", recipe], cwd=self.dir, env=environment,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        for name, data in files.items():
            self.assertEqual(self.get(name[:-len(".raw")] + ".wav"), expected_wave(data), name)


class DropTarget(TreeTestCase):
    """sm2wav-drop.exe, onto which Explorer users drop recordings and folders: Explorer starts
    it with each dropped path as an argument (quoted only where it holds a space), and every
    path must reach one sm2wav --each run as it is, whatever characters it holds."""

    NAMES = ["x y.raw", "a&b.raw", "take(2).raw", "a^b.raw", "100%.raw", "wow!.raw", "録音 1.raw",
             "rock&roll (live) ^2 100% wow!.raw"]

    def test_every_dropped_name_is_converted(self):
        if not harness.WINDOWS:
            self.skipTest("the drop target is a Windows program")
        built = os.path.dirname(harness.COMMAND[-1])
        for program in ("sm2wav.exe", "sm2wav-drop.exe"):
            shutil.copy(os.path.join(built, program), self.path(program))
        data = {name: random_bytes(1000 + 2 * at, 50 + at) for at, name in enumerate(self.NAMES)}
        for name, recording in data.items():
            self.put(name, recording)
        self.plant({"folder/inside.raw": A, "folder/day/deep.raw": C})
        dropped = [self.path(name) for name in self.NAMES] + [self.path("folder")]
        windows_path = ["Z:" + path.replace("/", "\\") for path in dropped]  # as Explorer passes them
        done = subprocess.run(harness.COMMAND[:-1] + [self.path("sm2wav-drop.exe")] + windows_path, cwd=self.dir,
                              input=b"\n", stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(b"Press any key", done.stderr)  # it waited before the window would close
        for name, recording in data.items():
            self.assertWaveAt(name[:-len(".raw")] + ".wav", recording)
        self.assertWaveAt("folder/inside.wav", A)
        self.assertWaveAt("folder/day/deep.wav", C)
        # One run: a line for each file, in the order dropped, the folder's files last.
        self.assertEqual(done.stdout.count(b"\n"), len(self.NAMES) + 2, done.stdout)

    def test_nothing_dropped_says_what_to_do_and_waits(self):
        if not harness.WINDOWS:
            self.skipTest("the drop target is a Windows program")
        program = os.path.join(os.path.dirname(harness.COMMAND[-1]), "sm2wav-drop.exe")
        done = subprocess.run(harness.COMMAND[:-1] + [program], cwd=self.dir, input=b"\n",
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
        self.assertEqual(done.returncode, 1)
        self.assertIn(b"Drop raw recordings or folders of them on sm2wav-drop.exe", done.stderr)
        self.assertIn(b"Press any key", done.stderr)


if __name__ == "__main__":
    harness.main(__doc__)
