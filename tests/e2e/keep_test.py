#!/usr/bin/env python3
"""Runs the sm2wav executable on what a card of recordings keeps: the input's time on every
output, outputs proven by reading them back, inputs removed only once their output is safe,
and re-runs that skip only the outputs that are up to date.

Usage: keep_test.py SUITE [unittest options] -- COMMAND...
COMMAND is the executable, behind an emulator (wine) for a cross build. The file times are read
here with os.stat, the outputs with Python's wave module and the definitions in harness.py,
never with the code under test. The suites whose names end in Held hold a run with strace at a
chosen system call, or need a FUSE mount, and run on the build's own Linux processes only.
"""

import json
import os
import shutil
import struct
import subprocess
import sys
import time
import unittest
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import STATUS_OUTPUT_FAILED, Run, expected_wave, random_bytes, size_report  # noqa: E402

# Times with every digit set, so that a lost digit shows: an input made at 09:15 one winter
# morning, read an hour later.
MODIFIED_NS = 1796116500_123456789  # 2026-12-01T09:15:00.123456789Z
ACCESSED_NS = 1796120100_987654321
MODIFIED_TEXT = "2026-12-01T09:15:00.123456789Z"


def kept_ns(ns: int) -> int:
    """A time as the build keeps it: Windows counts in 100 ns."""
    return ns // 100 * 100 if harness.WINDOWS else ns


def iso_text(text: str) -> str:
    """The --json time of MODIFIED_NS as the build gives it: 9 digits, or 7 on Windows."""
    return text[:-3] + "Z" if harness.WINDOWS else text


class KeepTestCase(harness.SafetyTestCase):
    def run_tool(self, *args: str, **options) -> Run:
        run = super().run_tool(*args, **options)
        if harness.WINDOWS:
            run.stderr = run.stderr.replace(b"\r\n", b"\n")
        return run

    def recording(self, name: str, data: bytes, modified_ns: int = MODIFIED_NS, accessed_ns: int = ACCESSED_NS):
        self.put(name, data)
        os.utime(self.path(name), ns=(accessed_ns, modified_ns))

    def assertWave(self, name: str, data: bytes):
        self.assertHolds(name, expected_wave(data))
        with wave.open(self.path(name), "rb") as reader:
            self.assertEqual((reader.getnchannels(), reader.getframerate()), (2, 8000))

    def assertTimes(self, name: str, modified_ns: int = MODIFIED_NS, accessed_ns: int | None = ACCESSED_NS):
        status = os.stat(self.path(name))
        self.assertEqual(status.st_mtime_ns, kept_ns(modified_ns), f"{name}'s modification time")
        # Wine sets the input's access time as it opens the file, before the program can learn
        # it: there the output gets that one, and only the modification time is compared.
        if accessed_ns is not None and not harness.WINDOWS:
            self.assertEqual(status.st_atime_ns, kept_ns(accessed_ns), f"{name}'s access time")

    def assertDatedNow(self, name: str, started: float):
        modified = os.stat(self.path(name)).st_mtime
        self.assertTrue(started - 2 <= modified <= time.time() + 2, f"{name} is dated {modified}, not now")

    def json_lines(self, run: Run) -> list[dict]:
        return [json.loads(line) for line in run.stdout.decode().splitlines()]

    def native_only(self, why: str):
        if harness.WINDOWS or len(harness.COMMAND) > 1 or not sys.platform.startswith("linux"):
            self.skipTest(f"{why} needs the build's own Linux processes")


class KeptTimes(KeepTestCase):
    """The input's modification and access times on its output, to the digit the system keeps."""

    def setUp(self):
        super().setUp()
        self.data = random_bytes(40000 + 3, 71)

    def test_new_output_takes_the_inputs_times_to_the_nanosecond(self):
        # On this machine's temporary folder, ext4, which keeps nanoseconds.
        self.recording("take.raw", self.data)
        for arguments, output in ((["take.raw"], "take.wav"), (["take.raw", "named.wav"], "named.wav"),
                                  (["--each", "take.raw"], "take.wav"), (["--verify", "take.raw"], "take.wav")):
            with self.subTest(arguments=arguments):
                if os.path.exists(self.path(output)):
                    os.remove(self.path(output))
                self.recording("take.raw", self.data)  # each run's read sets the input's access time
                run = self.run_tool(*arguments)
                self.assertEqual(run.status, 0, run)
                self.assertTimes(output)  # first: reading the output would set its access time
                self.assertWave(output, self.data)

    def test_replaced_output_takes_the_inputs_times(self):
        self.recording("take.raw", self.data)
        self.put("take.wav", expected_wave(random_bytes(100, 1)))
        os.utime(self.path("take.wav"), ns=(1, 1))
        self.assertRun(self.run_tool("take.raw"), 0, size_report(len(self.data)))
        self.assertTimes("take.wav")
        self.assertWave("take.wav", self.data)

    def test_json_records_carry_the_inputs_time_in_utc(self):
        self.recording("take.raw", self.data)
        self.recording("other.raw", b"\x01\x80", modified_ns=0, accessed_ns=0)
        records = self.json_lines(self.run_tool("--each", "--json", "take.raw", "other.raw", "missing.raw"))
        self.assertEqual([record.get("modified") for record in records[:3]],
                         [iso_text(MODIFIED_TEXT), iso_text("1970-01-01T00:00:00.000000000Z"), None])
        one = self.json_lines(self.run_tool("--json", "take.raw", "one.wav"))
        self.assertEqual(one[0]["modified"], iso_text(MODIFIED_TEXT))

    def test_no_preserve_time_dates_the_output_now(self):
        self.recording("take.raw", self.data)
        started = time.time()
        self.assertRun(self.run_tool("--no-preserve-time", "take.raw"), 0, size_report(len(self.data)))
        self.assertWave("take.wav", self.data)
        self.assertDatedNow("take.wav", started)
        # The record still tells the input's time: it is the input's, whatever the output got.
        records = self.json_lines(self.run_tool("--no-preserve-time", "--json", "take.raw", "json.wav"))
        self.assertEqual(records[0]["modified"], iso_text(MODIFIED_TEXT))

    def test_a_stream_has_no_time_of_its_own(self):
        self.posix_only("shell pipes here")
        self.recording("take.raw", self.data)
        started = time.time()
        run = self.run_shell('cat take.raw | "$0" "$@" - piped.wav && cat take.raw | "$0" "$@" --json - json.wav')
        self.assertEqual(run.status, 0, run)
        self.assertWave("piped.wav", self.data)
        self.assertDatedNow("piped.wav", started)
        self.assertDatedNow("json.wav", started)
        self.assertNotIn(b'"modified"', run.stdout)


class KeptTimesHeld(KeepTestCase):
    """Times on files that others own, on a FAT card, and at the moment the output gets its name."""

    def setUp(self):
        super().setUp()
        self.data = random_bytes(30000, 72)
        self.recording("take.raw", self.data)

    def test_output_has_its_time_before_it_has_its_name(self):
        self.native_only("strace")
        if not self.linux_calls():
            self.skipTest("the portable build names its new file when it makes it")
        held = self.held_at(["take.raw", "take.wav"], "linkat")
        unnamed = harness.output_descriptor(held.pid)
        self.assertIsNotNone(unnamed, "the unnamed output is open while it is named")
        self.assertEqual(os.stat(unnamed).st_mtime_ns, MODIFIED_NS)
        self.assertFalse(os.path.exists(self.path("take.wav")))
        self.assertEqual(held.finish().status, 0)
        self.assertTimes("take.wav")

    def test_written_in_place(self):
        self.native_only("setpriv")
        as_user = self.as_user_without_root_privileges()
        if not as_user:
            self.skipTest("needs root to lock the folder against the caller")
        for owner, keeps in ((harness.NOBODY, True), (0, False)):
            with self.subTest(owner=owner):
                shutil.rmtree(self.path("locked"), ignore_errors=True)
                os.mkdir(self.path("locked"))
                self.put("locked/take.wav", expected_wave(random_bytes(500, 3)), 0o666)
                os.chown(self.path("locked/take.wav"), owner, owner)
                os.utime(self.path("locked/take.wav"), ns=(5, 5))
                os.chmod(self.path("locked"), 0o555)
                self.addCleanup(os.chmod, self.path("locked"), 0o755)
                before = os.stat(self.path("locked/take.wav")).st_ino
                started = time.time()
                # Another user's file takes no time from the caller; the run does not fail for that.
                self.assertRun(self.run_tool("take.raw", "locked/take.wav", prefix=as_user), 0,
                               size_report(len(self.data)))
                self.assertEqual(os.stat(self.path("locked/take.wav")).st_ino, before, "written in place")
                if keeps:
                    self.assertTimes("locked/take.wav")
                else:
                    self.assertDatedNow("locked/take.wav", started)
                self.assertWave("locked/take.wav", self.data)

    def test_a_file_system_that_takes_no_time_fails_nothing(self):
        self.native_only("strace")
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed")
        for error in ("EOPNOTSUPP", "EPERM", "EINVAL"):
            with self.subTest(error=error):
                started = time.time()
                run = self.run_tool("--verify", "take.raw", "out.wav",
                                    prefix=("strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=utimensat",
                                            "-e", f"inject=utimensat:error={error}"))
                self.assertRun(run, 0, size_report(len(self.data)))
                self.assertDatedNow("out.wav", started)
                self.assertWave("out.wav", self.data)

    def test_two_seconds_on_a_fat_card(self):
        self.native_only("FAT through FUSE")
        card = self.fat_card()
        run = self.run_tool("--each", "--output-dir", "card", "take.raw")
        self.assertEqual(run.status, 0, run)
        self.assertWave("card/take.wav", self.data)
        # FAT keeps even seconds: the one at or below the input's time.
        self.assertEqual(os.stat(os.path.join(card, "take.wav")).st_mtime_ns, (MODIFIED_NS // 10**9) // 2 * 2 * 10**9)
        # And -u takes that for the input's time: the second run leaves it.
        before = os.stat(os.path.join(card, "take.wav"))
        records = self.json_lines(self.run_tool("--each", "-u", "--json", "--output-dir", "card", "take.raw"))
        self.assertEqual(records[0]["status"], "skipped")
        self.assertEqual(os.stat(os.path.join(card, "take.wav")).st_mtime_ns, before.st_mtime_ns)

    def fat_card(self) -> str:
        return harness.fat_card(self, "rw+,use_ino")


class Update(KeepTestCase):
    """-u: an output that is this input's, converted already, is left; anything else converted."""

    def test_a_reused_name_with_a_new_recording_is_converted(self):
        first, second = random_bytes(20000, 81), random_bytes(20000, 82)
        self.recording("REC001.raw", first)
        self.assertEqual(self.run_tool("-u", "REC001.raw").status, 0)
        self.assertWave("REC001.wav", first)
        # The recorder started its numbering again: same name, same length, a new take.
        self.recording("REC001.raw", second, modified_ns=MODIFIED_NS + 86400 * 10**9)
        self.assertRun(self.run_tool("-u", "REC001.raw"), 0, size_report(len(second)))
        self.assertTimes("REC001.wav", MODIFIED_NS + 86400 * 10**9)
        self.assertWave("REC001.wav", second)

    def test_up_to_date_outputs_are_left_untouched(self):
        takes = {f"take{n}.raw": random_bytes(3000 + 2 * n, 90 + n) for n in range(3)}
        for name, data in takes.items():
            self.recording(name, data)
        self.assertEqual(self.run_tool("--each", *takes).status, 0)
        before = {name: os.stat(self.path(name[:-4] + ".wav")) for name in takes}
        # One input gains a frame, with its time kept: only its output is converted again.
        longer = takes["take1.raw"] + b"\x01\x80\x02\x80"
        self.recording("take1.raw", longer)
        records = self.json_lines(self.run_tool("--each", "-u", "--json", *takes))
        self.assertEqual([record["status"] for record in records[:3]], ["skipped", "converted", "skipped"])
        for name in ("take0.raw", "take2.raw"):
            after = os.stat(self.path(name[:-4] + ".wav"))
            self.assertEqual((after.st_ino, after.st_mtime_ns, after.st_ctime_ns),
                             (before[name].st_ino, before[name].st_mtime_ns, before[name].st_ctime_ns), name)
        self.assertWave("take1.wav", longer)

    def test_what_is_not_up_to_date(self):
        data = random_bytes(8000, 83)
        cases = [
            ("no output yet", None, MODIFIED_NS),
            ("another time", expected_wave(data), MODIFIED_NS - 10**9),
            ("a time a nanosecond off", expected_wave(data), MODIFIED_NS + 100),
            ("another length", expected_wave(data + b"\x00\x00\x00\x00"), MODIFIED_NS),
            ("the right length, another rate", expected_wave(data)[:24] + struct.pack("<I", 44100)
             + expected_wave(data)[28:], MODIFIED_NS),
            ("an empty file", b"", MODIFIED_NS),
        ]
        self.recording("take.raw", data)
        for name, earlier, output_ns in cases:
            with self.subTest(name):
                if os.path.exists(self.path("take.wav")):
                    os.remove(self.path("take.wav"))
                if earlier is not None:
                    self.put("take.wav", earlier)
                    os.utime(self.path("take.wav"), ns=(output_ns, output_ns))
                self.recording("take.raw", data)
                self.assertRun(self.run_tool("--update", "take.raw"), 0, size_report(len(data)))
                self.assertTimes("take.wav")
                self.assertWave("take.wav", data)

    def test_with_no_clobber_an_existing_output_stays_whatever_it_holds(self):
        data = random_bytes(8000, 84)
        self.recording("take.raw", data)
        self.put("take.wav", expected_wave(b"\x05\x00"))
        self.assertRun(self.run_tool("-n", "-u", "take.raw"), 0)
        self.assertHolds("take.wav", expected_wave(b"\x05\x00"))


class Verify(KeepTestCase):
    """--verify: the output read back and compared with the input converted again."""

    def test_a_verified_output_is_the_plain_one(self):
        for length in (0, 1, 2, 6, 2 ** 18 - 44, 2 ** 18 + 7, 3 * 2 ** 18):
            with self.subTest(length=length):
                data = random_bytes(length, length)
                self.recording("take.raw", data)
                self.assertRun(self.run_tool("--verify", "take.raw"), 0, size_report(len(data)))
                self.assertWave("take.wav", data)

    def test_an_output_changed_before_its_read_back_is_caught(self):
        self.native_only("strace")
        data = random_bytes(3 * 2 ** 18 + 10, 85)
        self.recording("take.raw", data)
        earlier = expected_wave(random_bytes(1000, 86))
        for where, offset in (("in the header", 8), ("in the samples", 2 ** 18 + 1000), ("in the last byte", -1)):
            with self.subTest(where):
                self.put("take.wav", earlier)
                held = self.held_at(["--verify", "take.raw"], "fdatasync")
                written = harness.output_descriptor(held.pid)
                self.assertIsNotNone(written)
                with open(written, "r+b") as f:
                    f.seek(offset, os.SEEK_END if offset < 0 else os.SEEK_SET)
                    byte = f.read(1)
                    f.seek(-1, os.SEEK_CUR)
                    f.write(bytes([byte[0] ^ 0x40]))
                run = held.finish()
                self.assertEqual((run.status, run.stdout), (STATUS_OUTPUT_FAILED, b""), run)
                self.assertEqual(run.stderr, b"Error: take.wav did not read back as its input converts; it was "
                                             b"discarded, and an earlier file there kept.")
                self.assertHolds("take.wav", earlier)
                self.assertEqual(self.listing(), ["take.raw", "take.wav"])

    def test_a_read_back_that_fails(self):
        self.native_only("strace")
        data = random_bytes(2 ** 18 * 2, 87)
        self.recording("take.raw", data)
        calls = self.trace(["--verify", "take.raw", "traced.wav"])
        synced = [index for index, call in enumerate(calls) if call[0] == "fdatasync"]
        self.assertEqual(len(synced), 1, "one sync before the read back")
        reads = sum(1 for call in calls[:synced[0]] if call[0] == "pread64")
        os.remove(self.path("traced.wav"))
        run = self.run_tool("--verify", "take.raw", "take.wav",
                            prefix=("strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=pread64", "-e",
                                    f"inject=pread64:error=EIO:when={reads + 2}"))
        self.assertRun(run, STATUS_OUTPUT_FAILED, stderr=b"Error: take.wav could not be read back: Input/output error.")
        self.assertEqual(self.listing(), ["take.raw"])


class Removal(KeepTestCase):
    """--rm: an input removed only once its output is proven and in place, and never otherwise."""

    def test_removed_after_success(self):
        one, other = random_bytes(5000, 91), random_bytes(7001, 92)
        self.recording("one.raw", one)
        self.assertRun(self.run_tool("--rm", "one.raw"), 0, size_report(len(one)))
        self.assertEqual(self.listing(), ["one.wav"])
        self.assertTimes("one.wav")
        self.assertWave("one.wav", one)
        os.mkdir(self.path("card"))
        os.mkdir(self.path("out"))
        self.recording("card/a.raw", one)
        self.recording("card/b.raw", other)
        run = self.run_tool("--each", "--rm", "--json", "--output-dir", "out", "card")
        self.assertEqual(run.status, 0, run)
        records = self.json_lines(run)
        self.assertEqual([(record["status"], record["removed"]) for record in records[:2]],
                         [("converted", True), ("converted", True)])
        self.assertEqual(records[2]["summary"]["removed"], 2)
        self.assertEqual(self.listing("card"), [])
        self.assertWave("out/a.wav", one)
        self.assertWave("out/b.wav", other)

    def test_kept_on_failure_refusal_collision_and_skip(self):
        data = random_bytes(4000, 93)
        for name in ("a.raw", "a.pcm", "recording.raw", "skipped.raw", "wave.raw"):
            self.recording(name, data)
        self.put("recording.wav", b"not a wave: an earlier recording")
        self.put("skipped.wav", expected_wave(b""))
        self.put("wave.raw", expected_wave(data))  # already converted: refused as an input
        run = self.run_tool("--each", "--rm", "-n", "--json", "a.raw", "a.pcm", "recording.raw", "skipped.raw",
                            "wave.raw", "missing.raw")
        self.assertEqual(run.status, 1, run)
        records = self.json_lines(run)
        self.assertEqual([(record["status"], record["removed"]) for record in records[:6]],
                         # -n skips over the recording at recording.wav as over the earlier output
                         [("converted", True), ("collided", False), ("skipped", False), ("skipped", False),
                          ("failed", False), ("failed", False)])
        self.assertEqual(records[6]["summary"]["removed"], 1)
        self.assertEqual(self.listing(), ["a.pcm", "a.wav", "recording.raw", "recording.wav", "skipped.raw",
                                          "skipped.wav", "wave.raw"])

    def test_a_stream_is_never_removed(self):
        self.posix_only("shell pipes here")
        data = random_bytes(4000, 94)
        self.recording("take.raw", data)
        run = self.run_shell('"$0" "$@" --rm - piped.wav < take.raw && cat take.raw | "$0" "$@" --rm - pipe.wav')
        self.assertEqual(run.status, 0, run)
        self.assertEqual(self.listing(), ["pipe.wav", "piped.wav", "take.raw"])

    def test_kept_where_the_output_cannot_be_written(self):
        self.posix_only("/dev/full")
        data = random_bytes(4000, 95)
        self.recording("take.raw", data)
        run = self.run_tool("--rm", "take.raw", "/dev/full")
        self.assertEqual(run.status, STATUS_OUTPUT_FAILED, run)
        self.assertEqual(self.listing(), ["take.raw"])


class OnATerminal(KeepTestCase):
    """What a person reads on a terminal of a removal and of an output that is up to date."""

    def run_on_terminal(self, *args: str) -> tuple[int, bytes, bytes]:
        self.posix_only("pseudo-terminals of this kind")
        return harness.run_with_standard_error_on_terminal(harness.COMMAND + list(args), self.dir,
                                                            harness.environment_with_locale("C.UTF-8"))

    def test_a_removal_is_told_and_counted(self):
        self.recording("a.raw", b"\x01\x80")
        self.recording("b.raw", b"\x02\x80")
        self.put("b.wav", b"an earlier recording")
        status, _, shown = self.run_on_terminal("--each", "--rm", "a.raw", "b.raw")
        self.assertEqual(status, 1)
        self.assertRegex(shown, rb"\Aa\.raw was removed\.\nError: b\.wav exists and is not a WAVE file; it was left "
                                rb"as it is\.\n2 files: 1 converted, 1 failed, 0 skipped; 2 bytes in \d+\.\d s; "
                                rb"1 removed\n\Z")
        self.recording("c.raw", b"\x03\x80")
        self.assertEqual(self.run_on_terminal("--rm", "c.raw"), (0, size_report(2), b"c.raw was removed.\n"))
        self.assertEqual(self.listing(), ["a.wav", "b.raw", "b.wav", "c.wav"])

    def test_an_up_to_date_output_is_told(self):
        self.recording("a.raw", b"\x01\x80")
        self.assertEqual(self.run_tool("a.raw").status, 0)
        status, stdout, shown = self.run_on_terminal("-u", "a.raw")
        self.assertEqual((status, stdout, shown), (0, b"", b"a.raw was skipped: a.wav is up to date.\n"))


class RemovalHeld(KeepTestCase):
    """--rm while the input changes under the run: held with strace at the moment between."""

    def setUp(self):
        super().setUp()
        self.native_only("strace")
        self.data = random_bytes(3 * 2 ** 18, 96)
        self.recording("take.raw", self.data)

    def assertKept(self, run: Run, output_data: bytes):
        self.assertEqual(run.status, 1, run)
        self.assertEqual(run.stdout, size_report(len(output_data)))
        self.assertEqual(run.stderr, b"Error: take.raw changed during the run; its output is in place, and it was "
                                     b"not removed.")
        self.assertWave("take.wav", output_data)

    def test_a_changed_input_is_kept(self):
        cases = [
            ("bytes added", lambda f: (f.seek(0, os.SEEK_END), f.write(b"\x01\x80"))),
            ("the same length rewritten", lambda f: (f.seek(100), f.write(b"\x02\x80"))),
        ]
        for name, change in cases:
            with self.subTest(name):
                self.recording("take.raw", self.data)
                # Held once the output is verified and in place, at the sync of its folder.
                held = self.held_at(["--rm", "take.raw"], "fsync")
                with open(self.path("take.raw"), "r+b") as f:
                    change(f)
                self.assertKept(held.finish(), self.data)
                self.assertIn("take.raw", self.listing())

    def test_a_swapped_input_is_left(self):
        # Held at the sync of the output's folder, after the output is in place and before the
        # input is looked at again: the name now leads to another file, which must stay.
        held = self.held_at(["--rm", "take.raw"], "fsync")
        os.rename(self.path("take.raw"), self.path("moved.raw"))
        self.put("take.raw", b"another user's take, put at the name meanwhile")
        self.assertKept(held.finish(), self.data)
        self.assertEqual(self.get("take.raw"), b"another user's take, put at the name meanwhile")
        self.assertEqual(self.get("moved.raw"), self.data)

    def test_removal_waits_for_the_output_on_the_device(self):
        # The output and its folder are synced before the input is removed.
        calls = [call[0] for call in self.trace(["--rm", "take.raw"])]
        self.assertIn("unlinkat", calls)
        removal = len(calls) - 1 - calls[::-1].index("unlinkat")
        self.assertIn("fdatasync", calls[:removal])
        self.assertIn("fsync", calls[:removal])
        self.assertLess(calls.index("fsync"), removal)


def main() -> None:
    if "--" not in sys.argv or sys.argv.index("--") == len(sys.argv) - 1:
        sys.exit(__doc__)
    split = sys.argv.index("--")
    command = sys.argv[split + 1:]
    command[-1] = os.path.abspath(command[-1])
    harness.WINDOWS = command[-1].lower().endswith(".exe")
    if os.geteuid() == 0 and shutil.which("setpriv") and not harness.WINDOWS and len(command) == 1:
        command = harness.reachable_command(command)  # some cases run it as another user
    harness.COMMAND = command
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:split], verbosity=2)


if __name__ == "__main__":
    main()
