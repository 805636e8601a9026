#!/usr/bin/env python3
"""Makes every system call of a real run fail in turn and checks that no run loses data.

Usage: fault_injection_test.py [--skip=WHY] [unittest options] -- COMMAND...
--skip tells why this build cannot be traced (a sanitized build makes system calls of its own).

In each scenario (an earlier output, none, symbolic links, a file written in place, outputs
that must be refused) a normal run is traced with strace first; then, for every system call it
makes once `main` has begun (from its `poll` of the standard descriptors), each occurrence in
turn is made to fail with each of a few realistic errors, through
`strace -e inject=CALL:error=ERRNO:when=N`.
Every run must end in one of these ways, and nothing in its directory may change otherwise
(contents, permission bits, owners and extended attributes, ACLs among them):
  converted      status 0, the exact output in place with the earlier output's permissions,
                 owners and attributes (a new output: 0666 less the umask), the size report on
                 standard output; never after a failed close, fchmod, fchown or attribute call
                 on the output, where the data or its protection may be lost; and always after
                 fallocate fails with EOPNOTSUPP (file systems that reserve no space);
  refused        an output that is the input or the standard output: status 1, its message;
  failed         a non-zero status, exactly one message (ending with the system's reason where
                 it says "could not write"), nothing on standard output, the input unchanged,
                 the output exactly what it was before (a file written in place may be empty
                 instead), and no other file left;
  report lost    a failed write of the size report: status 255, "Error: standard output could
                 not write.", and the new output complete;
  message lost   the write of the message itself failed: the status alone tells the failure;
  not removable  the removal of the unfinished file failed too (a second fault): it stays.
Expected bytes are computed here from the WAVE and sign-and-magnitude definitions.
A fault table is printed at the end.
"""

import collections
import concurrent.futures
import errno
import itertools
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

import harness
from harness import STATUS_OUTPUT_FAILED, WAVE_START, expected_wave, size_report

COMMAND: list[str] = []
SKIP_REASON = ""  # why this build cannot be traced, if it cannot
SKIPPED = 77  # the exit status that tells CTest the whole suite was skipped

ERRORS = ("EIO", "ENOSPC", "EACCES", "EINTR")
INPUT = bytes(range(256)) * (3 * 2**20 // 256) + b"\x01\x80\x07"  # many blocks and an odd tail
EARLIER = WAVE_START + b" earlier output, not to be lost" * 30
NOBODY = 65534
OTHER_USER = 2000
UMASK = 0o022  # every run's
INPUT_MODE = 0o644  # in.raw's; a new output gets at most its bits, less the umask
# Calls on the output's descriptor after which it may have lost data or protection: a run that
# goes on to report success after one of them failed is wrong.
PROTECTING_CALLS = {"close", "fchmod", "fchown", "fsetxattr", "fremovexattr"}
# The reasons the system gives, as "could not write: REASON." ends.
REASONS = {os.strerror(number).encode() for number in errno.errorcode}


EXPECTED = expected_wave(INPUT)


class Scenario:
    """What the directory holds before a run, what the run is given, and what it may do.

    `layout` maps each path to its content: bytes for a file, "-> DEST" for a symbolic link,
    "== SOURCE" for a hard link, "/" for a directory. The input, in.raw, is always there.
    `target` is the file that a successful run writes (None where every run must be refused,
    with the message `refusal`).
    """

    def __init__(self, name: str, output_arg: str, layout: dict[str, bytes | str], target: str | None,
                 refusal: str = "", unprivileged: bool = False, sticky_owner: int | None = None, commands=(),
                 piped: bool = False):
        self.name, self.output_arg, self.layout, self.target = name, output_arg, layout, target
        self.piped = piped  # the input comes through a pipe, as `-`, and is streamed
        self.refusal, self.unprivileged, self.sticky_owner = refusal.encode(), unprivileged, sticky_owner
        # Not root, and not allowed to replace the output: it is written in place.
        self.in_place = unprivileged and sticky_owner != NOBODY
        self.commands = commands  # run on the prepared directory, with {} standing for its path

    def prepare(self, directory: str) -> None:
        os.makedirs(directory)
        with open(os.path.join(directory, "in.raw"), "wb") as f:
            f.write(INPUT)
        os.chmod(os.path.join(directory, "in.raw"), INPUT_MODE)
        for name, content in self.layout.items():
            path = os.path.join(directory, name)
            if content == "/":
                os.makedirs(path)
            elif isinstance(content, str) and content.startswith("-> "):
                os.symlink(content[3:], path)
            elif isinstance(content, str) and content.startswith("== "):
                os.link(os.path.join(directory, content[3:]), path)
            else:
                with open(path, "wb") as f:
                    f.write(content)
        for command in self.commands:
            subprocess.run([a.replace("{}", directory) for a in command], check=True, capture_output=True)
        if self.sticky_owner is not None:
            # A writable output in a sticky folder that the caller's group may write: the
            # caller's own is replaced, another user's written in place. (In a sticky folder
            # that everyone may write, like /tmp, another user's file is refused.)
            os.chmod(os.path.join(directory, self.target), 0o666)
            os.chown(os.path.join(directory, self.target), self.sticky_owner, self.sticky_owner)
            # Their own recording: another user's file receives only what its owner may read.
            os.chown(os.path.join(directory, "in.raw"), self.sticky_owner, self.sticky_owner)
            os.chown(directory, 0, NOBODY)
            os.chmod(directory, 0o1775)
        elif self.unprivileged:
            # A writable output in a directory where no new file can be made: written in place.
            os.chmod(os.path.join(directory, self.target), 0o666)
            os.chmod(directory, 0o555)

    def argv(self, strace_options: list[str]) -> list[str]:
        prefix = []
        if self.unprivileged and os.geteuid() == 0:  # root would create the new file all the same
            prefix = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]
        if self.piped:
            return prefix + ["sh", "-c", 'cat in.raw | "$@"', "sh", "strace", "-f", "-qq"] + strace_options + COMMAND + [
                "-", self.output_arg]
        return prefix + ["strace", "-f", "-qq"] + strace_options + COMMAND + ["in.raw", self.output_arg]


EARLIER_OUTPUT = {"out.wav": EARLIER}
SCENARIOS = [
    Scenario("earlier output", "out.wav", EARLIER_OUTPUT, "out.wav"),
    Scenario("no earlier output", "out.wav", {}, "out.wav"),
    Scenario("symbolic link to an earlier output", "out.wav",
             {"store": "/", "store/real.wav": EARLIER, "out.wav": "-> store/real.wav"}, "store/real.wav"),
    Scenario("symbolic link to no file yet", "out.wav", {"store": "/", "out.wav": "-> store/new.wav"}, None,
             "Error: out.wav is a symbolic link to a file that does not exist; nothing was created through it."),
    Scenario("written in place (read-only directory, not root)", "out.wav", EARLIER_OUTPUT, "out.wav",
             unprivileged=True),
    Scenario("written in place (another user's file in a sticky folder)", "out.wav", EARLIER_OUTPUT, "out.wav",
             unprivileged=True, sticky_owner=OTHER_USER),
    Scenario("replaced by a user (the caller's own file in a sticky folder)", "out.wav", EARLIER_OUTPUT, "out.wav",
             unprivileged=True, sticky_owner=NOBODY),
    Scenario("an earlier output with an ACL and an attribute", "out.wav", EARLIER_OUTPUT, "out.wav",
             commands=[["setfacl", "-m", f"u:{NOBODY}:---,m::r--", "{}/out.wav"],
                       ["setfattr", "-n", "user.take", "-v", "17", "{}/out.wav"]]),
    Scenario("output is the input", "in.raw", EARLIER_OUTPUT, None,
             "Error: in.raw is the input file; it would be overwritten."),
    Scenario("output is a hard link to the input", "hard.wav", {"hard.wav": "== in.raw"}, None,
             "Error: hard.wav is the input file; it would be overwritten."),
    Scenario("output is a symbolic link to the input", "soft.wav", {"soft.wav": "-> in.raw"}, None,
             "Error: soft.wav is the input file; it would be overwritten."),
    # /dev/stdout is this same link; one inside the directory keeps a faulty build away from /dev.
    Scenario("output is the standard output, a pipe", "stdout.wav", {"stdout.wav": "-> /proc/self/fd/1"}, None,
             "Error: stdout.wav is the standard output, which carries the size report."),
    # Streamed: read to the end of a pipe, the header's sizes written last.
    Scenario("streamed input, an earlier output", "out.wav", EARLIER_OUTPUT, "out.wav", piped=True),
]

TRACE_LINE = re.compile(r"^\d+\s+([a-z0-9_]+)\((.*)$")
RESULT = re.compile(r"\)\s+=\s+(-?\d+)")
# Calls that the kernel never fails: an error injected there would test an impossible run.
NEVER_FAILS = {"exit_group", "exit", "geteuid", "getuid", "getegid", "getgid", "getpid", "umask"}
NEW_FILE = re.compile(r"(.*/)?\.sm2wav-[a-z2-7]{12}\.tmp")


def remove_tree(directory: str) -> None:
    for root, dirs, _ in os.walk(directory):
        for name in dirs:
            if not os.path.islink(os.path.join(root, name)):
                os.chmod(os.path.join(root, name), 0o755)  # a read-only directory, emptied by a non-root user
    shutil.rmtree(directory, ignore_errors=True)


def snapshot(directory: str) -> dict[str, bytes | str]:
    """Every name under `directory`, with a file's content, a link's destination, or "/"; and
    for each file, under "NAME (metadata)", its permission bits, owner, group and extended
    attributes (ACLs among them)."""
    found: dict[str, bytes | str] = {}
    for root, dirs, files in os.walk(directory):
        for name in dirs + files:
            path = os.path.join(root, name)
            relative = os.path.relpath(path, directory)
            if os.path.islink(path):
                found[relative] = "-> " + os.readlink(path)
            elif os.path.isdir(path):
                found[relative] = "/"
            else:
                with open(path, "rb") as f:
                    found[relative] = f.read()
                status = os.stat(path)
                try:
                    attributes = sorted((key, os.getxattr(path, key)) for key in os.listxattr(path))
                except OSError:
                    attributes = []
                found[relative + METADATA] = (f"mode {stat.S_IMODE(status.st_mode):o}, owner {status.st_uid}:"
                                              f"{status.st_gid}, attributes {attributes}")
    return found


METADATA = " (metadata)"


class Result:
    def __init__(self, outcome: str, problem: str = ""):
        self.outcome, self.problem = outcome, problem


def describe(content: bytes | str | None) -> str:
    if isinstance(content, bytes):
        return "the new WAVE" if content == EXPECTED else f"{len(content)} bytes"
    return "nothing" if content is None else content


def message_status(scenario: Scenario, stderr: bytes) -> int | None:
    """The status that goes with the failure message `stderr`; None for no such message."""
    output = re.escape(scenario.output_arg.encode())
    reason = re.match(rb"Error: " + output + rb" could not (write|be checked \(nothing was written\)): (.*)\.$",
                      stderr, re.S)
    if reason and reason.group(2) in REASONS:
        return STATUS_OUTPUT_FAILED if reason.group(1) == b"write" else 1
    return {b"Error: in.raw could not read.": 1, b"Error: standard input could not read.": 1,
            scenario.refusal: 1}.get(stderr)


def judge(scenario: Scenario, before: dict[str, bytes | str], after: dict[str, bytes | str],
          done: subprocess.CompletedProcess, fault: str = "") -> Result:
    """Names the way a run ended, or says what it got wrong. `fault` is "message" when the
    write of the message itself fails, "removal" when the unfinished file cannot be removed,
    "protection" when a call that keeps the output's data or protection failed, "unsupported"
    when the file system merely cannot reserve space."""
    status, stdout, stderr = done.returncode, done.stdout, done.stderr
    problems = []
    if status == 0:
        outcome = "converted"
        if (stdout, stderr) != (size_report(len(INPUT)), b""):
            problems.append(f"stdout {stdout[:60]!r}, stderr {stderr[:200]!r}")
        if scenario.target is None:
            problems.append("converted although the run must be refused")
        if fault == "protection":
            problems.append("converted although a call on the output that keeps its data or protection failed")
    elif status == STATUS_OUTPUT_FAILED and stderr == b"Error: standard output could not write.":
        outcome = "report lost"
    else:
        outcome = "failed"
        if scenario.refusal and stderr == scenario.refusal and status == 1:
            outcome = "refused"
        elif fault == "message" and stderr == b"" and status == 1:
            outcome = "message lost"
        elif message_status(scenario, stderr) != status:
            problems.append(f"status {status} with stderr {stderr[:300]!r}")
        if stdout:
            problems.append(f"stdout {stdout[:60]!r}")
    if fault == "unsupported" and outcome != "converted":
        problems.append(f"{outcome} where the file system merely reserves no space")

    expected = dict(before)
    if outcome in ("converted", "report lost") and scenario.target is not None:
        expected[scenario.target] = EXPECTED
        if scenario.target + METADATA not in before:  # a new output: the caller's, as the umask leaves it
            user = NOBODY if scenario.unprivileged and os.geteuid() == 0 else os.geteuid()
            group = NOBODY if scenario.unprivileged and os.geteuid() == 0 else os.getegid()
            expected[scenario.target + METADATA] = (f"mode {0o666 & INPUT_MODE & ~UMASK:o}, owner {user}:{group}, "
                                                    f"attributes []")
    if outcome in ("failed", "message lost") and scenario.in_place and after.get(scenario.target) == b"":
        expected[scenario.target] = b""  # a file written in place is emptied once it was opened
    if outcome == "failed" and fault == "removal":
        unremovable = [name for name in after if NEW_FILE.fullmatch(name) and name not in before]
        if len(unremovable) == 1:
            outcome = "not removable"
            for key in (unremovable[0], unremovable[0] + METADATA):
                expected[key] = after[key]
    for name in sorted(expected.keys() | after.keys()):
        if expected.get(name) != after.get(name):
            problems.append(f"{name} holds {describe(after.get(name))}, not {describe(expected.get(name))}")
    return Result(outcome, "; ".join(problems))


class FaultInjection(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.base = tempfile.mkdtemp(prefix="sm2wav-faults-")
        os.chmod(cls.base, 0o755)  # the unprivileged scenario must reach its directory
        cls.serial = itertools.count(1)
        cls.table: dict[str, collections.Counter] = {}

    @classmethod
    def tearDownClass(cls):
        remove_tree(cls.base)
        print_table(cls.table)

    def fresh_directory(self, scenario: Scenario) -> str:
        directory = os.path.join(self.base, f"run{next(self.serial)}")
        scenario.prepare(directory)
        return directory

    def run_in(self, scenario: Scenario, directory: str, strace_options: list[str],
               fault: str = "") -> Result:
        before = snapshot(directory)
        done = subprocess.run(scenario.argv(strace_options), cwd=directory, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=120, preexec_fn=lambda: os.umask(UMASK))
        return judge(scenario, before, snapshot(directory), done, fault)

    def calls_of_a_normal_run(self, scenario: Scenario) -> dict[str, list[tuple[int, str, bool]]]:
        """For each system call after `main` begins, each occurrence: its number counted from the
        start of the process, its first argument, and whether it keeps the output's data or
        protection (one of PROTECTING_CALLS on the output's descriptor while it is open)."""
        directory = self.fresh_directory(scenario)
        trace = directory + ".trace"
        with open(trace, "w"):
            os.chmod(trace, 0o666)  # strace may run as an unprivileged user
        result = self.run_in(scenario, directory, ["-o", trace])
        self.assertEqual((result.outcome, result.problem), ("refused" if scenario.refusal else "converted", ""))
        counts, calls = collections.Counter(), {}
        in_main = False
        output = None  # the output's descriptor while it is open
        with open(trace) as f:
            for line in f:
                match = TRACE_LINE.match(line)
                if not match:
                    continue
                name, arguments = match.groups()
                if not in_main and name == "poll" and arguments.startswith("[{fd=0, "):
                    in_main = True
                counts[name] += 1
                first_argument = arguments.split(",")[0].split(")")[0]
                protecting = name in PROTECTING_CALLS and first_argument == output
                if name == "close" and first_argument == output:
                    output = None
                result = RESULT.search(arguments)
                flags = arguments.split(",")[2] if arguments.count(",") >= 2 else ""
                if in_main and name == "openat" and ("O_WRONLY" in flags or "O_RDWR" in flags) and result \
                        and int(result.group(1)) >= 0:
                    output = result.group(1)
                if in_main and name not in NEVER_FAILS:
                    calls.setdefault(name, []).append((counts[name], first_argument, protecting))
        self.assertTrue(in_main, "the trace never reached main's first poll of the standard descriptors")
        return calls

    def inject_all(self, jobs: list[tuple[Scenario, str, list[str], str]]) -> list[str]:
        """Runs every job in parallel; returns what went wrong, and counts outcomes per call."""
        def one(job):
            scenario, call, options, fault = job
            directory = self.fresh_directory(scenario)
            result = self.run_in(scenario, directory, options, fault)
            remove_tree(directory)
            return call, options, scenario, result

        problems = []
        workers = max(2, min(4, os.cpu_count() or 2))
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            for call, options, scenario, result in pool.map(one, jobs):
                self.table.setdefault(call, collections.Counter())[result.outcome] += 1
                if result.problem:
                    problems.append(f"[{scenario.name}] strace {' '.join(options)}: {result.problem}")
        return problems

    def scenario_usable(self, scenario: Scenario) -> str:
        if scenario.unprivileged and os.geteuid() == 0 and shutil.which("setpriv") is None:
            return "setpriv is not installed, and root writes into any directory"
        if scenario.sticky_owner is not None and os.geteuid() != 0:
            return "needs root to make another user's file"
        for command in scenario.commands:
            if shutil.which(command[0]) is None:
                return f"{command[0]} is not installed (.ci/install-deps installs it)"
        if scenario.commands and "flistxattr" not in self.calls_of_a_normal_run(SCENARIOS[0]):
            return "this build carries no extended attributes (the portable POSIX path)"
        if scenario.commands:
            probe = tempfile.mkdtemp(prefix="sm2wav-probe-", dir=self.base)
            try:
                scenario.prepare(os.path.join(probe, "run"))
            except subprocess.CalledProcessError as error:
                return f"{' '.join(error.cmd[:2])} fails here: {error.stderr.decode().strip()}"
            finally:
                remove_tree(probe)
        return ""

    def test_every_call_fails_in_turn(self):
        problems, skipped = [], []
        for scenario in SCENARIOS:
            if why := self.scenario_usable(scenario):
                skipped.append(f"{scenario.name}: {why}")
                continue
            jobs = []
            for call, occurrences in sorted(self.calls_of_a_normal_run(scenario).items()):
                self.table.setdefault(call, collections.Counter())["occurrences"] += len(occurrences)
                for occurrence, first_argument, protecting in occurrences:
                    fault = "message" if call == "write" and first_argument == "2" else ""
                    fault = "protection" if protecting else fault
                    errors = [(error, fault) for error in ERRORS]
                    if call == "fallocate":
                        # A reservation that fails for real fails the run (EINTR is asked again);
                        # ramfs, NFSv3 and many FUSE file systems merely reserve no space.
                        errors = [(error, "protection" if error != "EINTR" else "") for error in ERRORS]
                        errors.append(("EOPNOTSUPP", "unsupported"))
                    for error, kind in errors:
                        jobs.append((scenario, call, ["-o", "/dev/null",
                                                      "-e", f"inject={call}:error={error}:when={occurrence}"], kind))
            problems += self.inject_all(jobs)
        for line in skipped:
            print(f"scenario skipped, {line}", file=sys.stderr)
        if problems:
            self.fail(f"{len(problems)} runs went wrong:\n" + "\n".join(problems[:25]))

    def test_a_new_file_that_cannot_be_removed_is_still_a_failure(self):
        # Removal runs only after another failure, so a second fault reaches it: a full disk on
        # the second write (a new file that has a name from the start), or a failed rename (an
        # unnamed new file, named just before it), then the removal of the unfinished file
        # fails too. Nothing can remove that file then, but the status and the message must
        # still tell the failure, and the output must still be the earlier one.
        first_faults = ["inject=write:error=ENOSPC:when=2", "inject=renameat:error=EIO:when=1"]
        jobs = []
        for scenario in SCENARIOS[:4]:
            for first_fault in first_faults:
                self.table.setdefault("unlink", collections.Counter())["occurrences"] += 1
                for error in ERRORS:
                    jobs.append((scenario, "unlink", ["-o", "/dev/null", "-e", first_fault,
                                                      "-e", f"inject=unlink,unlinkat:error={error}:when=1"],
                                 "removal"))
        problems = self.inject_all(jobs)
        if problems:
            self.fail(f"{len(problems)} runs went wrong:\n" + "\n".join(problems))
        self.assertGreater(self.table["unlink"]["not removable"], 0, "no run reached the removal of a named new file")


def print_table(table: dict[str, collections.Counter]) -> None:
    if not table:
        return
    outcomes = ["converted", "refused", "failed", "report lost", "message lost", "not removable"]
    print(f"\nfault table: every occurrence of each call after main began, in {len(SCENARIOS)} scenarios, "
          f"failed with each of {', '.join(ERRORS)}, fallocate also with EOPNOTSUPP (unlink: after a failed write or rename)")
    print(f"{'call':<16}{'occurrences':>12}{'runs':>7}" + "".join(f"{o:>{max(11, len(o) + 2)}}" for o in outcomes))
    totals = collections.Counter()
    for call in sorted(table):
        counts = table[call]
        runs = sum(counts[o] for o in outcomes)
        totals.update({**{o: counts[o] for o in outcomes}, "runs": runs, "occurrences": counts["occurrences"]})
        print(f"{call:<16}{counts['occurrences']:>12}{runs:>7}"
              + "".join(f"{counts[o]:>{max(11, len(o) + 2)}}" for o in outcomes))
    print(f"{'all':<16}{totals['occurrences']:>12}{totals['runs']:>7}"
          + "".join(f"{totals[o]:>{max(11, len(o) + 2)}}" for o in outcomes))
    sys.stdout.flush()


def main() -> None:
    global COMMAND, SKIP_REASON
    if "--" not in sys.argv or sys.argv.index("--") == len(sys.argv) - 1:
        sys.exit(__doc__)
    split = sys.argv.index("--")
    COMMAND = sys.argv[split + 1:]
    COMMAND[-1] = os.path.abspath(COMMAND[-1])  # runs start in their own directories
    options = [a for a in sys.argv[1:split] if not a.startswith("--skip=")]
    skips = [a[len("--skip="):] for a in sys.argv[1:split] if a.startswith("--skip=")]
    if skips:
        SKIP_REASON = skips[-1]
    elif COMMAND[-1].lower().endswith(".exe"):
        SKIP_REASON = "strace traces Linux processes; the Windows build runs under Wine"
    elif len(COMMAND) > 1:
        SKIP_REASON = f"strace would trace the emulator ({os.path.basename(COMMAND[0])}), not the program"
    elif not sys.platform.startswith("linux"):
        SKIP_REASON = "strace fault injection needs Linux"
    elif shutil.which("strace") is None:
        SKIP_REASON = "strace is not installed (.ci/install-deps installs it)"
    if SKIP_REASON:
        print(f"skipped: {SKIP_REASON}")
        sys.exit(SKIPPED)
    if os.geteuid() == 0 and shutil.which("setpriv"):  # the unprivileged scenarios run it as another user
        try:
            COMMAND = harness.reachable_command(COMMAND)
        except RuntimeError as problem:
            sys.exit(f"fault_injection_test.py: {problem}")
    unittest.main(argv=[sys.argv[0]] + options, verbosity=2)


if __name__ == "__main__":
    main()
