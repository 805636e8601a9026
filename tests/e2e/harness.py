"""Runs the sm2wav executable for the suites beside it, as a user would, and holds it where a
case must act at an exact moment.

COMMAND is the executable, behind an emulator (wine, qemu-s390x) for a cross build; each suite's
main sets it from its command line (main below, for the suites that name a SUITE). Here are the
expected bytes, computed from the WAVE and sign-and-magnitude definitions, never by the code
under test; a fresh folder per case (ConverterTestCase); runs on a pseudo-terminal; the copy of
the program that another user may run; a run that strace holds at a chosen system call
(SafetyTestCase.held_at, HeldRun); and the cases of --each (BatchTestCase). The suites import
this, not each other.
"""

import atexit
import os
import random
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import wave

COMMAND: list[str] = []
WINDOWS = False

# "ファイルのサイズ:N バイト" in Shift_JIS, around the decimal length.
SIZE_REPORT_HEAD = bytes.fromhex("83 74 83 40 83 43 83 8B 82 CC 83 54 83 43 83 59") + b":"
SIZE_REPORT_TAIL = b" " + bytes.fromhex("83 6F 83 43 83 67")
STATUS_OUTPUT_FAILED = 255  # exit(-1), as a POSIX shell and Wine report it
# How an earlier output begins when it is to be replaced: a RIFF size (any), then "WAVE".
WAVE_START = b"RIFF\x00\x00\x00\x00WAVE"
EARLIER_WAVE = WAVE_START + b" an earlier output, replaced by a run that succeeds"
WAVE_LIMIT_INPUT = 4294967257  # largest input whose frames fit a 32-bit RIFF size
TOO_MANY_PATHS = b"Error: sm2wav converts one INPUT to one OUTPUT; for many files use --each."


def project_version() -> str:
    cmake_lists = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "CMakeLists.txt")
    with open(cmake_lists) as f:
        return re.search(r"project\(sm2wav VERSION (\S+)", f.read()).group(1)


def dynamic_loader(path: str) -> str | None:
    """The program interpreter that an ELF executable names (PT_INTERP), which loads its shared
    libraries before main with system calls of its own; None for a static program or no ELF."""
    try:
        with open(path, "rb") as f:
            elf = f.read(1 << 16)
    except OSError:
        return None
    if elf[:4] != b"\x7fELF" or elf[4] not in (1, 2) or elf[5] not in (1, 2):
        return None
    wide, order = elf[4] == 2, "<" if elf[5] == 1 else ">"
    if wide:
        table, entry_size, count = struct.unpack_from(order + "Q14xHH", elf, 0x20)
    else:
        table, entry_size, count = struct.unpack_from(order + "I10xHH", elf, 0x1C)
    for i in range(count):
        entry = table + i * entry_size
        kind = struct.unpack_from(order + "I", elf, entry)[0]
        if kind == 3:  # PT_INTERP
            offset, size = (struct.unpack_from(order + "Q8x8xQ", elf, entry + 8) if wide
                            else struct.unpack_from(order + "I8xI", elf, entry + 4))
            return elf[offset:offset + size].rstrip(b"\0").decode(errors="replace")
    return None


def skip_where_the_loader_runs_first(case: unittest.TestCase, why: str) -> None:
    """Skips a case whose fault or limit would meet a dynamic build's loader before main."""
    loader = dynamic_loader(COMMAND[-1]) if COMMAND else None
    if loader:
        case.skipTest(f"linked dynamically: {loader} would meet {why} before main")


def size_report(length: int) -> bytes:
    return SIZE_REPORT_HEAD + str(length).encode() + SIZE_REPORT_TAIL


def sign_magnitude_to_twos_complement(data: bytes) -> list[int]:
    values = []
    for (raw,) in struct.iter_unpack("<H", data[: len(data) // 2 * 2]):
        magnitude = raw & 0x7FFF
        values.append(-magnitude if raw & 0x8000 else magnitude)
    return values


def expected_wave(data: bytes) -> bytes:
    """The whole output file for an input: header, samples, a zero sample to finish the frame."""
    samples = sign_magnitude_to_twos_complement(data)
    if len(samples) % 2:
        samples.append(0)
    body = struct.pack(f"<{len(samples)}h", *samples)
    header = struct.pack("<4sI4s4sIHHIIHH4sI", b"RIFF", 36 + len(body), b"WAVE", b"fmt ", 16, 1, 2,
                         8000, 8000 * 2 * 2, 4, 16, b"data", len(body))
    return header + body


def random_bytes(count: int, seed: int) -> bytes:
    return random.Random(seed).randbytes(count)


def null_device() -> str:
    return "NUL" if WINDOWS else "/dev/null"


def read_terminal(master: int) -> bytes:
    """Everything a pseudo-terminal receives until its last writer is gone."""
    received = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:  # EIO: the terminal's last writer is gone
            break
        if not chunk:
            break
        received += chunk
    return received


def run_on_terminal(command: list[str], cwd: str, environment: dict | None = None) -> tuple[int, bytes, bytes]:
    """Runs `command` with a pseudo-terminal as its standard output, in raw mode so that the bytes
    arrive as written (no line-end translation); returns its status, what the terminal received
    and its standard error (read from a file)."""
    import pty
    import tty
    master, slave = pty.openpty()
    try:
        tty.setraw(slave)
        with tempfile.TemporaryFile() as stderr:
            process = subprocess.Popen(command, cwd=cwd, stdin=subprocess.DEVNULL, stdout=slave, stderr=stderr,
                                       env=environment)
            os.close(slave)
            slave = -1
            received = read_terminal(master)
            status = process.wait(timeout=120)
            stderr.seek(0)
            return status, received, stderr.read()
    finally:
        os.close(master)
        if slave >= 0:
            os.close(slave)


def run_with_standard_error_on_terminal(command: list[str], cwd: str, environment: dict | None = None,
                                        while_running=None, stdout=None) -> tuple[int, bytes, bytes]:
    """Runs `command` with a pseudo-terminal (raw mode) as its standard error; returns its status,
    its standard output (read from a file, or the open file `stdout`) and what the terminal
    received. `while_running`, if given, is called in a thread of its own once the run has
    started (to feed or drain a FIFO)."""
    import pty
    import tty
    master, slave = pty.openpty()
    helper = None
    try:
        tty.setraw(slave)
        with tempfile.TemporaryFile() as captured:
            process = subprocess.Popen(command, cwd=cwd, stdin=subprocess.DEVNULL, stdout=stdout or captured,
                                       stderr=slave, env=environment)
            os.close(slave)
            slave = -1
            if while_running is not None:
                helper = threading.Thread(target=while_running)
                helper.start()
            received = read_terminal(master)
            status = process.wait(timeout=120)
            captured.seek(0)
            return status, captured.read(), received
    finally:
        if helper is not None:
            helper.join(timeout=120)
        os.close(master)
        if slave >= 0:
            os.close(slave)


def attach_loop_device(case, name: str, backing: str, data: bytes) -> None:
    """Makes `name` in the case's folder a read-only loop device over the file `backing`, which
    holds `data`, detached when the case ends; skips the case where that cannot be done here."""
    import fcntl
    import stat
    if shutil.which("losetup") is None:
        case.skipTest("losetup is not installed (package mount)")
    case.put(backing, data)
    try:
        control = os.open("/dev/loop-control", os.O_RDWR)
        number = fcntl.ioctl(control, 0x4C82)  # LOOP_CTL_GET_FREE
        os.close(control)
        os.mknod(case.path(name), 0o600 | stat.S_IFBLK, os.makedev(7, number))
    except OSError as error:
        case.skipTest(f"no loop device here: {error}")
    attached = subprocess.run(["losetup", "-r", case.path(name), case.path(backing)], capture_output=True, text=True)
    if attached.returncode != 0:
        case.skipTest(f"losetup failed: {attached.stderr.strip()}")
    case.addCleanup(subprocess.run, ["losetup", "-d", case.path(name)])


def fat_card(case, options: str = "rw+") -> str:
    """Makes a 32 MiB FAT image in the case's folder and mounts it at card/ through fusefat with
    `options`, unmounted when the case ends; returns the mount's path. Skips the case where the
    tools, /dev/fuse or the mount itself are not to be had here."""
    for tool in ("mkfs.vfat", "fusefat", "fusermount"):
        if shutil.which(tool) is None and not os.path.exists(f"/usr/sbin/{tool}"):
            case.skipTest(f"{tool} is missing (.ci/install-deps installs it)")
    if not os.path.exists("/dev/fuse"):
        case.skipTest("no /dev/fuse here")
    image, card = case.path("card.img"), case.path("card")
    with open(image, "wb") as f:
        f.truncate(32 * 2 ** 20)
    subprocess.run([shutil.which("mkfs.vfat") or "/usr/sbin/mkfs.vfat", image], check=True, stdout=subprocess.DEVNULL)
    os.mkdir(card)
    # /dev/fuse may be there while the container forbids the mount.
    mounted = subprocess.run(["fusefat", "-o", options, image, card], stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True)
    if mounted.returncode != 0:
        case.skipTest(f"no FUSE mount allowed here (fusefat: {mounted.stderr.strip() or mounted.returncode})")
    case.addCleanup(subprocess.run, ["fusermount", "-u", card])
    return card


def environment_with_locale(locale: str | None) -> dict:
    """The environment with `locale` as LANG and LC_ALL, or with no locale variable at all."""
    environment = {k: v for k, v in os.environ.items()
                   if not k.startswith("LC_") and k not in ("LANG", "LANGUAGE")}
    if locale is not None:
        environment.update(LANG=locale, LC_ALL=locale)
    return environment


def locale_available(name: str, charmap: str) -> bool:
    """Whether the locale `name` (ja_JP in `charmap`) exists here, generating it if it can be."""
    def normalized(locale: str) -> str:  # as the C library names the compiled locale: ja_JP.eucjp
        language, _, codeset = locale.partition(".")
        return language.lower() + "." + re.sub(r"[^0-9a-z]", "", codeset.lower())

    def listed() -> bool:
        available = subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout.split()
        return normalized(name) in map(normalized, available)
    if listed():
        return True
    if shutil.which("localedef") is None:
        return False
    # localedef warns (and exits 1) that Shift_JIS is not ASCII-compatible, yet makes the locale.
    subprocess.run(["localedef", "-i", "ja_JP", "-f", charmap, name], capture_output=True)
    return listed()


class Run:
    def __init__(self, status: int, stdout: bytes, stderr: bytes):
        self.status, self.stdout, self.stderr = status, stdout, stderr

    def __repr__(self):
        return f"status {self.status}, stdout {self.stdout[:80]!r}, stderr {self.stderr[:200]!r}"


class ConverterTestCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="sm2wav-test-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def path(self, name: str) -> str:
        return os.path.join(self.dir, name)

    def put(self, name: str, data: bytes) -> None:
        with open(self.path(name), "wb") as f:
            f.write(data)

    def get(self, name: str) -> bytes:
        with open(self.path(name), "rb") as f:
            return f.read()

    def sparse(self, name: str, length: int) -> None:
        with open(self.path(name), "wb") as f:
            f.truncate(length)

    def run_tool(self, *args: str, timeout: float = 120) -> Run:
        # Standard error goes to a file: the Wine server that a run may start keeps the standard
        # error it was given open for some seconds after the program ends, and a pipe there
        # would hold every run until then.
        with tempfile.TemporaryFile() as stderr:
            done = subprocess.run(COMMAND + list(args), cwd=self.dir, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=stderr, timeout=timeout)
            stderr.seek(0)
            return Run(done.returncode, done.stdout, stderr.read())

    def assertRun(self, run: Run, status: int, stdout: bytes = b"", stderr: bytes = b""):
        self.assertEqual((run.status, run.stdout, run.stderr), (status, stdout, stderr))

    def assertConverted(self, run: Run, data: bytes, output: str = "out.wav"):
        self.assertRun(run, 0, size_report(len(data)))
        self.assertEqual(self.get(output), expected_wave(data))

    def posix_only(self, why: str):
        if WINDOWS:
            self.skipTest(f"Windows has no {why}")


def main(usage: str, module: str = "__main__") -> None:
    """Runs the suites of `module` named on the command line against the COMMAND after "--"."""
    global COMMAND, WINDOWS
    if "--" not in sys.argv or sys.argv.index("--") == len(sys.argv) - 1:
        sys.exit(usage)
    split = sys.argv.index("--")
    COMMAND = sys.argv[split + 1:]
    WINDOWS = COMMAND[-1].lower().endswith(".exe")
    unittest.main(module=module, argv=[sys.argv[0]] + sys.argv[1:split], verbosity=2)


# Another user must reach what he runs. A clone may sit in a home that only its owner may enter
# (root's is 0700 on Debian), and then another user cannot even reach the program there. The
# cases that run it as another user run a copy, from a folder of its own in the temporary
# folder, where the tests' own folders are made too. Where that user still cannot run the copy,
# the suite stops at once, saying why, instead of failing case after case with "Permission
# denied".
NOBODY = 65534  # the caller, where a case needs one without root's privileges
_copies: dict[str, str] = {}


def as_user(user: int) -> list[str]:
    return ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups"]


def reachable_copy(path: str, user: int = NOBODY) -> str:
    """A copy of the file at `path` that `user` may read and run, made once per process and
    removed at its end; raises RuntimeError with the reason where `user` cannot run it."""
    path = os.path.abspath(path)
    if path not in _copies:
        folder = tempfile.mkdtemp(prefix="sm2wav-for-other-users-")
        atexit.register(shutil.rmtree, folder, ignore_errors=True)
        os.chmod(folder, 0o755)
        copy = os.path.join(folder, os.path.basename(path))
        shutil.copyfile(path, copy)
        os.chmod(copy, 0o755)
        # The tests' own folders are made beside it, so one look as that user covers both.
        probe = subprocess.run(as_user(user) + ["sh", "-c", 'cd "$1" && test -r "$2" && test -x "$2"', "sh",
                                                tempfile.gettempdir(), copy],
                               capture_output=True, text=True, timeout=60)
        if probe.returncode != 0:
            raise RuntimeError(f"user {user} cannot reach {copy} in the temporary folder {tempfile.gettempdir()} "
                               f"(set TMPDIR to a folder that every user may enter, such as /tmp) "
                               f"{probe.stderr.strip()}".rstrip())
        _copies[path] = copy
    return _copies[path]


def reachable_command(command: list[str], user: int = NOBODY) -> list[str]:
    """`command` (an emulator, if any, then the program) with the program replaced by a copy
    that `user` may run."""
    return command[:-1] + [reachable_copy(command[-1], user)]


SKIPPED = 77  # the exit status that tells CTest the whole suite was skipped
OTHER_USER = 2000  # another user of a shared machine, who may try to trick a run
OTHER_GROUP = 3000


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
        if prefix and os.path.basename(prefix[0]) == "strace":
            options.setdefault("env", traced_environment())  # no leak check under ptrace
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

    def make_node(self, name: str, mode: int, device: int) -> None:
        """A device node in the test folder; a container may forbid making one even to root."""
        try:
            os.mknod(self.path(name), mode, device)
        except PermissionError as error:
            self.skipTest(f"no device node may be made here ({error})")

    def wait_for_output(self, process: subprocess.Popen, at_least: int, pid: int | None = None) -> str:
        """Waits until the run's output (whatever file it holds open for writing: a new file
        with or without a name, or the target written in place) holds `at_least` bytes; returns
        its path under /proc, which reaches the file even where it has no name."""
        pid = pid or process.pid
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            found = output_descriptor(pid)
            if found is not None:
                try:
                    if os.stat(found).st_size >= at_least:
                        return found
                except FileNotFoundError:
                    pass
            if process.poll() is not None:
                self.fail(f"the run ended (status {process.returncode}) before its output was seen")
            time.sleep(0.001)
        process.kill()
        self.fail("the run never opened its output")

    def as_user_without_root_privileges(self) -> tuple[str, ...]:
        """The command prefix that runs without root's right to write anything anywhere."""
        if os.geteuid() != 0:
            return ()
        return self.as_user(NOBODY)

    def as_user(self, user: int, groups: tuple[int, ...] = ()) -> tuple[str, ...]:
        """The command prefix that runs as `user` (root only), in its own group and `groups`."""
        self.require_root(f"to run as user {user}")
        if shutil.which("setpriv") is None:
            self.skipTest("setpriv is not installed")
        group_option = f"--groups={','.join(map(str, groups))}" if groups else "--clear-groups"
        return ("setpriv", f"--reuid={user}", f"--regid={user}", group_option)

    def held_at(self, args: list[str], call: str, occurrence: int = 1, prefix: tuple[str, ...] = (),
                when: str = "enter", umask: int = 0o022) -> "HeldRun":
        """Starts a run that strace holds for a few seconds at the `occurrence`-th `call` (at its
        entry, or at its exit with `when="exit"`), and returns once it is held there."""
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed (.ci/install-deps installs it)")
        held = HeldRun(self, args, call, occurrence, prefix, when, umask)
        self.addCleanup(held.finish)
        held.wait_until_held()
        return held

    def trace(self, args: list[str], prefix: tuple[str, ...] = ()) -> list[tuple[str, str, str]]:
        """The system calls of a run, in order: (name, arguments, result). The run really
        happens, so a case lays its files out again afterwards."""
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed (.ci/install-deps installs it)")
        trace = self.dir + ".trace"
        with open(trace, "w"):
            os.chmod(trace, 0o666)  # strace may run as another user
        self.addCleanup(lambda: os.path.exists(trace) and os.remove(trace))
        subprocess.run(list(prefix) + ["strace", "-f", "-qq", "-o", trace] + COMMAND + list(args), cwd=self.dir,
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=120, env=traced_environment())
        calls = []
        with open(trace) as f:
            for line in f:
                match = TRACE_LINE.match(line)
                if match:
                    calls.append(match.groups())
        return calls

    def occurrence(self, calls: list[tuple[str, str, str]], name: str, matches=lambda arguments: True) -> int:
        """Which occurrence of `name` in `calls` is the first one whose arguments `matches`."""
        count = 0
        for call, arguments, _ in calls:
            if call == name:
                count += 1
                if matches(arguments):
                    return count
        self.fail(f"the run made no {name} call of that kind: {[c[:2] for c in calls if c[0] == name]}")

    def linux_calls(self) -> bool:
        """Whether this build makes the new file without a name (O_TMPFILE) and carries extended
        attributes: the Linux build does, the portable POSIX one (the clang preset) does not.
        CTest says which build it is (--linux-calls=ON|OFF), so that a build that lost its
        Linux calls fails here instead of skipping; run by hand without it, a trace tells."""
        global LINUX_CALLS
        if LINUX_CALLS is None:
            self.put("probe.raw", b"\x01\x80")
            calls = self.trace(["probe.raw", "probe.wav"])
            LINUX_CALLS = any("O_TMPFILE" in arguments for _, arguments, _ in calls)
            for name in ("probe.raw", "probe.wav"):
                os.remove(self.path(name))
        return LINUX_CALLS


LINUX_CALLS: bool | None = None
TRACE_LINE = re.compile(r"^\d+\s+([a-z0-9_]+)\((.*)\)\s+=\s+(.*)$")


def traced_environment() -> dict[str, str]:
    """The environment of a run under strace: a sanitized build's leak check cannot work
    under ptrace and would fail the run at its end, so it is off there."""
    environment = dict(os.environ)
    options = environment.get("ASAN_OPTIONS", "")
    environment["ASAN_OPTIONS"] = (options + ":" if options else "") + "detect_leaks=0"
    return environment


def output_descriptor(pid: int) -> str | None:
    """/proc/PID/fd/N for the regular file that process `pid` holds open for writing, if any."""
    try:
        descriptors = os.listdir(f"/proc/{pid}/fd")
    except FileNotFoundError:
        return None
    for descriptor in descriptors:
        try:
            with open(f"/proc/{pid}/fdinfo/{descriptor}") as f:
                flags = int(re.search(r"^flags:\s*([0-7]+)", f.read(), re.M).group(1), 8)
            if flags & os.O_ACCMODE in (os.O_WRONLY, os.O_RDWR) and stat.S_ISREG(os.stat(f"/proc/{pid}/fd/{descriptor}").st_mode):
                return f"/proc/{pid}/fd/{descriptor}"
        except (FileNotFoundError, ProcessLookupError, AttributeError):
            continue
    return None


def syscall_number(name: str) -> int | None:
    """The number of system call `name` on this machine, from the C library's headers."""
    if not SYSCALL_NUMBERS:
        try:
            defines = subprocess.run(["cpp", "-dM", "-"], input="#include <sys/syscall.h>\n", capture_output=True,
                                     text=True, timeout=60).stdout
        except FileNotFoundError:
            return None
        for match in re.finditer(r"^#define __NR_(\w+) (\d+)$", defines, re.M):
            SYSCALL_NUMBERS[match.group(1)] = int(match.group(2))
    return SYSCALL_NUMBERS.get(name)


SYSCALL_NUMBERS: dict[str, int] = {}


class HeldRun:
    """A run under strace, held at one system call: `pid` is the program's own process."""

    delay = 2.5  # seconds: the time a case has to act while the run is held

    def __init__(self, case: "SafetyTestCase", args: list[str], call: str, occurrence: int, prefix: tuple[str, ...],
                 when: str, umask: int):
        self.case, self.call = case, call
        self.number = syscall_number(call)
        if self.number is None:
            case.skipTest(f"the number of system call {call} is unknown here (cpp and the C headers are needed)")
        self.strace = subprocess.Popen(
            list(prefix) + ["strace", "-f", "-qq", "-o", "/dev/null", "-e", f"trace={call}",
                            "-e", f"inject={call}:delay_{when}={int(self.delay * 10**6)}:when={occurrence}"]
            + COMMAND + list(args), cwd=case.dir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, preexec_fn=lambda: os.umask(umask), env=traced_environment())
        self.pid = 0
        self.result: Run | None = None

    def traced_program(self, program: str) -> int | None:
        """The process of `program` among strace's children, once it has started."""
        try:
            with open(f"/proc/{self.strace.pid}/task/{self.strace.pid}/children") as f:
                for child in f.read().split():
                    if os.readlink(f"/proc/{child}/exe") == program:
                        return int(child)
        except (FileNotFoundError, ProcessLookupError, PermissionError):
            pass
        return None

    def wait_until_held(self) -> None:
        # The program is strace's child (strace forks short-lived children of its own first, to
        # probe the kernel); it is held when it stays stopped in that call.
        deadline = time.monotonic() + 30
        previous = ""
        program = os.path.realpath(COMMAND[-1])
        while time.monotonic() < deadline:
            if not self.pid:
                self.pid = self.traced_program(program) or 0
            if self.pid:
                try:
                    with open(f"/proc/{self.pid}/syscall") as f:
                        now = f.read()
                    with open(f"/proc/{self.pid}/stat") as f:
                        state = f.read().rsplit(")", 1)[1].split()[0]
                except (FileNotFoundError, ProcessLookupError):
                    now, state = "", ""
                if state == "t" and now.split(" ")[0] == str(self.number) and now == previous:
                    return
                previous = now
            if self.strace.poll() is not None:
                self.case.fail(f"the run ended before it was held at {self.call}: {self.finish()!r}")
            time.sleep(0.05)
        self.case.fail(f"the run was never held at {self.call}")

    def finish(self) -> Run:
        if self.result is None:
            try:
                stdout, stderr = self.strace.communicate(timeout=120)
            except subprocess.TimeoutExpired:
                # The program too: left behind strace, it would hold the pipes open, and the
                # case would hang rather than fail.
                if self.pid:
                    try:
                        os.kill(self.pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                self.strace.kill()
                stdout, stderr = self.strace.communicate(timeout=30)
            self.result = Run(self.strace.returncode, stdout, stderr)
        return self.result


def line(path: str, length: int) -> bytes:
    """The standard output line for one converted input."""
    return path.encode() + b": " + size_report(length) + b"\n"


def skip_traces(case: unittest.TestCase) -> None:
    """Skips a case that traces the run's system calls in a sanitized build, whose run-time
    makes calls and starts threads of its own."""
    if os.environ.get("SM2WAV_NO_TRACE"):
        case.skipTest(os.environ["SM2WAV_NO_TRACE"])
    if len(COMMAND) > 1:
        case.skipTest("behind an emulator, whose own system calls and threads a trace would count")
    if os.environ.get("TSAN_OPTIONS"):
        case.skipTest("ThreadSanitizer makes system calls and threads of its own")


class BatchTestCase(ConverterTestCase):
    def each(self, *args: str, timeout: float = 300) -> Run:
        run = self.run_tool("--each", *args, timeout=timeout)
        if WINDOWS:
            # Standard error is a text stream there, its lines ending in CR LF; standard
            # output, which scripts read, carries the bytes as they are.
            run.stderr = run.stderr.replace(b"\r\n", b"\n")
        return run

    def listing(self, folder: str = "") -> list[str]:
        return sorted(os.listdir(self.path(folder)))

    def assertWave(self, name: str, data: bytes):
        """The output holds exactly the expected bytes, and Python's wave module reads it."""
        self.assertEqual(self.get(name), expected_wave(data), name)
        with wave.open(self.path(name), "rb") as reader:
            self.assertEqual((reader.getnchannels(), reader.getsampwidth(), reader.getframerate(),
                              reader.getnframes()), (2, 2, 8000, (len(data) // 2 + 1) // 2))

    def require_root(self, why: str):
        if WINDOWS or os.geteuid() != 0:
            self.skipTest(f"needs root on Linux {why}")
