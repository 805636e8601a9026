#!/usr/bin/env python3
"""The measurements behind bench/run: each case of sm2wav beside its floor, the cheapest way to
do the same work without converting (dd bs=64K for one file, `cat | cat` for a pipe, `cp` for
many files and `cp -r` for a tree, a program that does nothing for runs on small files), on a
tmpfs and on the disk that holds the repository, in one table.

Timings come from hyperfine, in rounds: every round times each command of a case once more, one
after the other, so that slow spells of the machine hit all of them alike; a ratio is the median
of the per-round ratios, printed with the lowest and highest of them. With --before, a second
program is timed in the same calls, and the table has a column for each and their ratio. Every
output is removed before each timed run, so that no run pays for freeing the file an earlier one
left behind."""

import argparse
import collections
import ctypes
import dataclasses
import json
import mmap
import os
import platform
import re
import statistics
import struct
import subprocess
import sys

MiB = 2**20
PAGE = os.sysconf("SC_PAGE_SIZE")
CASES = ("file", "pipe", "small", "each", "tree", "jobs", "memory", "kernel", "costs", "calls")


@dataclasses.dataclass
class Options:
    versions: dict[str, str]  # column name -> program, in the order of the columns
    empty: str
    copy: str
    kernel: str | None
    quick: bool
    cases: set[str]


@dataclasses.dataclass
class Row:
    place: str
    case: str
    floor: str
    values: dict[str, str]  # column name -> what it measured there
    paired: str  # after / before, or empty
    target: str
    verdict: str


ROWS: list[Row] = []
NOTES: list[str] = []


def make_input(path: str, size: int) -> None:
    with open("/dev/urandom", "rb") as source, open(path, "wb") as target:
        left = size
        while left:
            chunk = source.read(min(left, 8 * MiB))
            target.write(chunk)
            left -= len(chunk)
    # Written back now, so that the kernel does not write it out during a timed run.
    os.sync()


def timed_rounds(commands: dict[str, str], outputs: list[str], rounds: int, runs: int, work: str,
                 shell: bool = False) -> dict:
    """Median seconds per command over all runs, and per round, keyed by label. `outputs` are
    removed before every run (names, or shell patterns when `shell`)."""
    per_round = {label: [] for label in commands}
    every_run = {label: [] for label in commands}
    export = os.path.join(work, "hyperfine.json")
    for round_number in range(rounds):
        # Every other round in the reverse order: the place in a call is worth a few percent (the
        # first command of a call starts on a machine that the previous call left), and before and
        # after must not differ by their places.
        labels = list(commands) if round_number % 2 == 0 else list(reversed(commands))
        args = ["hyperfine", "--style", "none", "--warmup", "1", "--runs", str(runs), "--export-json", export,
                "--prepare", "rm -f " + " ".join(outputs)]
        if not shell:
            args.append("-N")  # and then the prepare command is not run by a shell either: no patterns
        args += [commands[label] for label in labels]
        done = subprocess.run(args, cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if done.returncode != 0:  # its warnings about outliers are noise here; its errors are not
            sys.exit(f"hyperfine failed:\n{done.stderr}")
        with open(export) as f:
            results = json.load(f)["results"]
        for label, result in zip(labels, results):
            per_round[label].append(statistics.median(result["times"]))
            every_run[label].extend(result["times"])
    os.remove(export)
    subprocess.run("rm -f " + " ".join(outputs), shell=True, cwd=work, check=True)
    return {label: (statistics.median(every_run[label]), per_round[label]) for label in commands}


def timed_versions(options: Options, floors: dict[str, str], template: dict[str, str], outputs: list[str],
                   rounds: int, runs: int, work: str, shell: bool = False) -> dict:
    """The floors and, for every version of the program, each of `template`'s commands ({tool}
    stands for the program), in one call per round. Keys: a floor's label, or VERSION:LABEL."""
    commands = dict(floors)
    for version, tool in options.versions.items():
        for label, command in template.items():
            commands[f"{version}:{label}"] = command.format(tool=tool)
    return timed_rounds(commands, outputs, rounds, runs, work, shell)


def spread(timings: dict, label: str, reference: str) -> tuple[float, float, float]:
    """The median, lowest and highest of the per-round ratios of `label` to `reference`."""
    ratios = [a / b for a, b in zip(timings[label][1], timings[reference][1])]
    return statistics.median(ratios), min(ratios), max(ratios)


def show_ratio(value: tuple[float, float, float]) -> str:
    return f"{value[0]:.2f}x ({value[1]:.2f}-{value[2]:.2f})"


def verdict(options: Options, ok: bool, judged: bool = True, why_not: str = "") -> str:
    if options.quick:
        return "not judged (quick)"
    if not judged:
        return f"not judged: {why_not}"
    return "met" if ok else "NOT met"


def judge(options: Options, value: float, target: str, judged: bool = True, why_not: str = "") -> str:
    """`target` is "<= 1.2x", ">= 1.5x", "< 8 MiB" and the like, or empty: information only."""
    if not target:
        return ""
    found = re.fullmatch(r"(<=|>=|<) ([0-9.]+)(x| MiB)", target)
    if found is None:
        raise ValueError(target)
    operator, bound, unit = found.group(1), float(found.group(2)), found.group(3)
    if unit == " MiB":
        bound *= 1024  # values in KiB
    ok = {"<=": value <= bound, ">=": value >= bound, "<": value < bound}[operator]
    return verdict(options, ok, judged, why_not)


def add_ratio_rows(options: Options, place: str, timings: dict, cases: list[tuple], judged: bool = True,
                   why_not: str = "") -> None:
    """One row per (case, label, floor, floor's name, target): the label of every version over
    the floor, which is a floor's label or, as "VERSION:" + label, the same version's."""
    paired = "after" in options.versions and "before" in options.versions
    for case, label, floor, floor_name, target in cases:
        values, judged_value = {}, None
        for version in options.versions:
            reference = f"{version}:{floor[1:]}" if floor.startswith(":") else floor
            value = spread(timings, f"{version}:{label}", reference)
            values[version] = show_ratio(value)
            judged_value = value[0]  # the last column: this build
        if floor.startswith(":"):
            floor_text = floor_name
        else:
            floor_text = f"{floor_name} {timings[floor][0] * 1000:.1f} ms"
        pair = show_ratio(spread(timings, f"after:{label}", f"before:{label}")) if paired else ""
        ROWS.append(Row(place, case, floor_text, values, pair, target,
                        judge(options, judged_value, target, judged, why_not)))


def time_lines(place: str, timings: dict, what: str) -> None:
    """The medians themselves, for the notes under the table."""
    for label, (median, _) in timings.items():
        NOTES.append(f"{place:<5} {what:<28} {label:<24} median {median * 1000:9.1f} ms")


def peak_rss_kib(command: list[str], work: str) -> int:
    done = subprocess.run(["/usr/bin/time", "-f", "%M"] + command, cwd=work, check=True,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    return int(done.stderr.strip().splitlines()[-1])


def add_value_row(options: Options, place: str, case: str, floor: str, values: dict[str, int], unit: str,
                  target: str) -> None:
    shown = {version: f"{value} {unit}" for version, value in values.items()}
    judged = list(values.values())[-1]
    ROWS.append(Row(place, case, floor, shown, "", target, judge(options, judged, target)))


def file_system(directory: str) -> str:
    """The file system type and its source, as findmnt names them (stat -f says ext2/ext3 for ext4)."""
    try:
        found = subprocess.run(["findmnt", "-no", "FSTYPE,SOURCE", "-T", directory],
                               capture_output=True, text=True, check=True).stdout.split()
        if found:
            return " on ".join(found[:2])
    except (OSError, subprocess.CalledProcessError):
        pass
    return subprocess.run(["stat", "-f", "-c", "%T", directory], capture_output=True, text=True).stdout.strip()


def page_cache_blocks(path: str) -> collections.Counter:
    """How the page cache holds `path`: a count of its blocks (folios) by size in bytes. Maps the
    file, finds each page's frame in /proc/self/pagemap and reads the frame's flags in
    /proc/kpageflags: a block is a compound head followed by its tails. Needs root."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mmap.restype = ctypes.c_void_p
    libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                          ctypes.c_int64]
    libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
    size = os.path.getsize(path)
    pages = (size + PAGE - 1) // PAGE
    descriptor = os.open(path, os.O_RDONLY)
    try:
        address = libc.mmap(None, size, mmap.PROT_READ, mmap.MAP_SHARED, descriptor, 0)
        if address is None or address == ctypes.c_void_p(-1).value:
            raise OSError(ctypes.get_errno(), "mmap failed")
        try:
            for page in range(pages):  # maps each page, which is in the cache already
                ctypes.c_char.from_address(address + page * PAGE).value
            with open("/proc/self/pagemap", "rb") as pagemap:
                pagemap.seek(address // PAGE * 8)
                entries = struct.unpack(f"{pages}Q", pagemap.read(pages * 8))
        finally:
            libc.munmap(address, size)
    finally:
        os.close(descriptor)
    blocks: collections.Counter = collections.Counter()
    run, previous = 0, -2
    with open("/proc/kpageflags", "rb") as kpageflags:
        for entry in entries:
            frame = entry & ((1 << 55) - 1)
            if not entry >> 63 or frame == 0:
                raise PermissionError("page frames are hidden")
            kpageflags.seek(frame * 8)
            (flags,) = struct.unpack("Q", kpageflags.read(8))
            compound_tail = flags >> 16 & 1
            if compound_tail and frame == previous + 1:
                run += 1
            else:
                if run:
                    blocks[run * PAGE] += 1
                run = 1
            previous = frame
    if run:
        blocks[run * PAGE] += 1
    return blocks


def describe_blocks(blocks: collections.Counter) -> str:
    parts = ", ".join(f"{count} x {size // 1024} KiB" for size, count in sorted(blocks.items(), reverse=True))
    return f"{sum(blocks.values())} blocks ({parts})"


def page_cache_notes(options: Options, place: str, work: str) -> None:
    """Large blocks in the page cache are what the write layout is for; whether a file system and
    kernel give them shows here."""
    subprocess.run(["dd", "if=big.raw", "of=big.dd64k", "bs=64K", "status=none"], cwd=work, check=True)
    outputs = [("dd 64K", "big.dd64k")]
    for version, tool in options.versions.items():
        subprocess.run([tool, "big.raw", f"big-{version}.wav"], cwd=work, check=True, stdout=subprocess.DEVNULL)
        outputs.append((version, f"big-{version}.wav"))
    try:
        for label, name in outputs:
            NOTES.append(f"{place:<5} page cache of the 128 MiB output, {label:<7} "
                         f"{describe_blocks(page_cache_blocks(os.path.join(work, name)))}")
    except OSError as error:
        NOTES.append(f"{place:<5} page cache of the output: not shown ({error.strerror or error}; it takes root)")
    for _, name in outputs:
        os.remove(os.path.join(work, name))


def one_file(options: Options, place: str, work: str, size: int, target: str, judged: bool, why_not: str,
             peers: bool) -> None:
    """One input of `size` bytes converted into a new output, beside dd bs=64K copying it; dd
    with 1 MiB blocks and cp as information, and on the tmpfs the tools for the nearest job."""
    rounds, runs = (2, 2) if options.quick else ((10, 5) if size <= 128 * MiB else (5, 3))
    make_input(os.path.join(work, "big.raw"), size)
    floors = {"dd 64K": "dd if=big.raw of=big.dd bs=64K status=none",
              "dd 1M": "dd if=big.raw of=big.dd bs=1M status=none",
              "cp": "cp big.raw big.dd"}
    template = {"convert": "{tool} big.raw big.wav"}
    if peers:
        del floors["dd 1M"], floors["cp"]
        template["sox"] = "sox -t raw -e signed-integer -b 16 -c 2 -r 8000 -L big.raw big-sox.wav"
        template["ffmpeg"] = "ffmpeg -nostdin -y -loglevel error -f s16le -ar 8000 -ac 2 -i big.raw big-ffmpeg.wav"
        # sox and ffmpeg are the same whichever sm2wav is measured: timed once.
        peer_template = {label: template.pop(label) for label in ("sox", "ffmpeg")}
        floors.update(peer_template)
    timings = timed_versions(options, floors, template, ["big.dd", "big.wav", "big-sox.wav", "big-ffmpeg.wav"],
                             rounds, runs, work)
    size_name = f"{size // MiB} MiB"
    time_lines(place, timings, f"one file of {size_name}")
    cases = [(f"one file of {size_name}", "convert", "dd 64K", "dd bs=64K", target)]
    if not peers:
        cases += [(f"one file of {size_name}", "convert", "dd 1M", "dd bs=1M", ""),
                  (f"one file of {size_name}", "convert", "cp", "cp", "")]
    add_ratio_rows(options, place, timings, cases, judged, why_not)
    if peers:  # information: how much longer the nearest tools take than this program
        for peer in ("sox", "ffmpeg"):
            values = {version: show_ratio(spread(timings, peer, f"{version}:convert")) for version in options.versions}
            ROWS.append(Row(place, f"{peer} on {size_name} / sm2wav", f"{peer} {timings[peer][0] * 1000:.1f} ms",
                            values, "", "", "information"))
    if size == 128 * MiB and not peers:
        page_cache_notes(options, place, work)
    os.remove(os.path.join(work, "big.raw"))


def pipes(options: Options, place: str, work: str) -> None:
    """`cat in | sm2wav - out` and `sm2wav in - | cat > out`, each beside `cat in | cat > out`."""
    size = (32 if options.quick else 1024) * MiB
    rounds, runs = (2, 1) if options.quick else (5, 3)
    make_input(os.path.join(work, "pipe.raw"), size)
    timings = timed_versions(options, {"cat|cat": "cat pipe.raw | cat > pipe.cat"}, {
        "pipe in": "cat pipe.raw | {tool} - pipe-in.wav >/dev/null",
        "pipe out": "{tool} pipe.raw - 2>/dev/null | cat > pipe-out.wav",
    }, ["pipe-in.wav", "pipe-out.wav", "pipe.cat"], rounds, runs, work, shell=True)
    os.remove(os.path.join(work, "pipe.raw"))
    time_lines(place, timings, f"{size // MiB} MiB through a pipe")
    add_ratio_rows(options, place, timings, [
        (f"{size // MiB} MiB, pipe in", "pipe in", "cat|cat", "cat | cat", "<= 1.0x"),
        (f"{size // MiB} MiB, pipe out", "pipe out", "cat|cat", "cat | cat", "<= 1.0x")])


def small_files(options: Options, place: str, work: str) -> None:
    """`count` conversions of one 64 KiB input into as many new files from a shell loop, beside
    as many runs of a program that does nothing, and as many cp."""
    count = 50 if options.quick else 500
    rounds, runs = (2, 1) if options.quick else (5, 3)
    make_input(os.path.join(work, "small.raw"), 64 * 1024)
    loop = f"for i in $(seq {count}); do {{}}; done"
    timings = timed_versions(options, {
        "empty": loop.format(f"{options.empty} small.raw small-$i.wav >/dev/null"),
        "copy": loop.format(f"{options.copy} small.raw small-$i.copy"),
        "cp": loop.format("cp small.raw small-$i.cp"),
    }, {"convert": loop.format("{tool} small.raw small-$i.wav >/dev/null")},
        ["small-*.wav", "small-*.copy", "small-*.cp"], rounds, runs, work, shell=True)
    os.remove(os.path.join(work, "small.raw"))
    time_lines(place, timings, f"{count} runs on 64 KiB")
    add_ratio_rows(options, place, timings, [
        (f"{count} runs on 64 KiB", "convert", "empty", f"{count} x empty program", "<= 1.2x"),
        (f"{count} runs on 64 KiB", "convert", "copy", f"{count} x plain copy", ""),
        (f"{count} runs on 64 KiB", "convert", "cp", f"{count} x cp", "")])
    NOTES.append(f"{place:<5} {count} runs on 64 KiB: the plain copy takes "
                 f"{show_ratio(spread(timings, 'copy', 'empty'))} the empty program")


def many_files(options: Options, place: str, work: str) -> None:
    """sm2wav --each: many inputs in one run, against one cp -t of them, and against one process
    per file; the cost of --json."""
    batch = os.path.join(work, "batch")
    for folder in ("in", "out", "cp"):
        os.makedirs(os.path.join(batch, folder))
    count = 50 if options.quick else 2000
    small = os.urandom(64 * 1024)
    for i in range(count):
        with open(os.path.join(batch, "in", f"{i:05d}.raw"), "wb") as f:
            f.write(small)
    os.sync()
    rounds, runs = (1, 1) if options.quick else (5, 3)
    timings = timed_versions(options, {"cp -t": "cp -t cp in/*.raw"}, {
        "--each": "{tool} --each --output-dir out in/*.raw >/dev/null",
        "--json": "{tool} --each --json --output-dir out in/*.raw >/dev/null",
        "xargs -P 2": "find in -name '*.raw' -print0 | xargs -0 -P 2 -n 1 {tool} >/dev/null",
    }, ["out/*.wav", "cp/*.raw", "in/*.wav"], rounds, runs, batch, shell=True)
    subprocess.run(["rm", "-rf", batch], check=True)
    time_lines(place, timings, f"{count} files of 64 KiB, one run")
    add_ratio_rows(options, place, timings, [
        (f"{count} x 64 KiB, --each", "--each", "cp -t", "one cp -t", "<= 1.0x"),
        (f"{count} x 64 KiB, --each", "--each", ":xargs -P 2", "xargs -P 2 -n 1 sm2wav", "<= 0.1x"),
        (f"{count} x 64 KiB, --each --json", "--json", ":--each", "the same without --json", "<= 1.05x")])


def tree(options: Options, place: str, work: str, judged: bool, why_not: str) -> None:
    """sm2wav --each over folders: a tree mirrored under --output-dir, against cp -r of it."""
    trees = os.path.join(work, "trees")
    folders, per_folder = (10, 5) if options.quick else (100, 20)
    small = os.urandom(64 * 1024)
    for folder in range(folders):
        os.makedirs(os.path.join(trees, "rec", f"{folder:03d}"))
        for i in range(per_folder):
            with open(os.path.join(trees, "rec", f"{folder:03d}", f"{i:03d}.raw"), "wb") as f:
                f.write(small)
    os.makedirs(os.path.join(trees, "out"))
    os.sync()
    rounds, runs = (1, 1) if options.quick else (5, 3)
    timings = timed_versions(options, {"cp -r": "cp -r rec copy"},
                             {"tree": "{tool} --each --output-dir out rec >/dev/null"},
                             ["-r", "out/*", "copy"], rounds, runs, trees, shell=True)
    subprocess.run(["rm", "-rf", trees], check=True)
    count = folders * per_folder
    time_lines(place, timings, f"a tree of {count} files")
    add_ratio_rows(options, place, timings, [
        (f"tree of {count} x 64 KiB in {folders} folders, --each --output-dir", "tree", "cp -r", "cp -r",
         "<= 1.2x")], judged, why_not)


def jobs(options: Options, place: str, work: str) -> None:
    """Two workers against one, on large inputs."""
    batch = os.path.join(work, "jobs")
    os.makedirs(os.path.join(batch, "big"))
    os.makedirs(os.path.join(batch, "out"))
    count, size = (4, 4 * MiB) if options.quick else (16, 64 * MiB)
    for i in range(count):
        make_input(os.path.join(batch, "big", f"{i:02d}.raw"), size)
    rounds, runs = (1, 1) if options.quick else (5, 3)
    timings = timed_versions(options, {}, {
        "--jobs 2": "{tool} --each --jobs 2 --output-dir out big/*.raw >/dev/null",
        "--jobs 1": "{tool} --each --jobs 1 --output-dir out big/*.raw >/dev/null",
    }, ["out/*.wav"], rounds, runs, batch, shell=True)
    subprocess.run(["rm", "-rf", batch], check=True)
    time_lines(place, timings, f"{count} files of {size // MiB} MiB")
    # Here the ratio is the floor over the case: how many times as fast two workers are.
    add_ratio_rows(options, place, timings, [
        (f"{count} x {size // MiB} MiB, --jobs 1 / --jobs 2", "--jobs 1", ":--jobs 2", "--jobs 2 of the same",
         ">= 1.5x")])


def memory(options: Options, place: str, work: str) -> None:
    """Peak resident memory: flat whatever the size of an input, through pipes too, and whatever
    the number of inputs or the size of a tree."""
    sizes = (1 * MiB, (64 if options.quick else 1024) * MiB)
    for label, command in (("one file", "{tool} mem.raw mem.wav"),
                           ("pipe in", "cat mem.raw | {tool} - mem.wav >/dev/null"),
                           ("pipe out", "{tool} mem.raw - 2>/dev/null | cat > mem.wav")):
        growth = {}
        for version, tool in options.versions.items():
            peaks = []
            for size in sizes:
                make_input(os.path.join(work, "mem.raw"), size)
                # GNU time gives the largest of the shell's children: sm2wav, not the small cat.
                peaks.append(peak_rss_kib(["sh", "-c", command.format(tool=tool)], work))
                os.remove(os.path.join(work, "mem.raw"))
                os.remove(os.path.join(work, "mem.wav"))
            growth[version] = peaks[1] - peaks[0]
            NOTES.append(f"{place:<5} peak memory, {label}, {version}: {peaks[0]} KiB for 1 MiB, "
                         f"{peaks[1]} KiB for {sizes[1] // MiB} MiB")
        add_value_row(options, place, f"peak memory, {label}: growth from 1 MiB to {sizes[1] // MiB} MiB",
                      "", growth, "KiB", "<= 0.25 MiB")

    batch = os.path.join(work, "memory")
    os.makedirs(os.path.join(batch, "out"))
    os.makedirs(os.path.join(batch, "tiny"))
    count = 2000 if options.quick else 100000
    for i in range(count):  # short names, so that a hundred thousand fit the argument vector's limit
        with open(os.path.join(batch, "tiny", f"{i:05d}"), "wb") as f:
            f.write(b"\x01\x80\x02\x00")
    names = [os.path.join("tiny", f"{i:05d}") for i in range(count)]
    peaks = {version: peak_rss_kib([tool, "--each", "--jobs", "2", "--output-dir", "out"] + names, batch)
             for version, tool in options.versions.items()}
    add_value_row(options, place, f"peak memory, --jobs 2, {count} tiny inputs", "", peaks, "KiB", "< 8 MiB")
    subprocess.run(["rm", "-rf", "tiny", "out"], cwd=batch, check=True)
    os.makedirs(os.path.join(batch, "out"))

    folders, per_folder = (20, 100) if options.quick else (1000, 100)
    for folder in range(folders):
        os.makedirs(os.path.join(batch, "tree", f"{folder:04d}"))
        for i in range(per_folder):
            with open(os.path.join(batch, "tree", f"{folder:04d}", f"{i:03d}.raw"), "wb") as f:
                f.write(b"\x01\x80\x02\x00")
    peaks = {}
    for version, tool in options.versions.items():
        peaks[version] = peak_rss_kib([tool, "--each", "--jobs", "2", "--output-dir", "out", "tree"], batch)
        subprocess.run(["rm", "-rf", "out"], cwd=batch, check=True)
        os.makedirs(os.path.join(batch, "out"))
    add_value_row(options, place, f"peak memory, --jobs 2, a tree of {folders * per_folder} files", "", peaks,
                  "KiB", "< 8 MiB")

    os.makedirs(os.path.join(batch, "big"))
    big_count, big_size = (4, 4 * MiB) if options.quick else (16, 64 * MiB)
    for i in range(big_count):
        make_input(os.path.join(batch, "big", f"{i:02d}.raw"), big_size)
    big_names = sorted(os.path.join("big", name) for name in os.listdir(os.path.join(batch, "big")))
    peaks = {}
    for version, tool in options.versions.items():
        peaks[version] = peak_rss_kib([tool, "--each", "--jobs", "2", "--output-dir", "out"] + big_names, batch)
        subprocess.run("rm -f out/*.wav", shell=True, cwd=batch, check=True)
    add_value_row(options, place, f"peak memory, --jobs 2, {big_count} x {big_size // MiB} MiB", "", peaks,
                  "KiB", "< 8 MiB")
    subprocess.run(["rm", "-rf", batch], check=True)


def kernel_throughput(options: Options, place: str) -> None:
    """The conversion kernel alone, beside memcpy, in cache (of this tree's build, not of --before)."""
    args = [options.kernel, "--benchmark_format=json",
            "--benchmark_repetitions=%d" % (1 if options.quick else 5),
            "--benchmark_min_time=%s" % ("0.01" if options.quick else "0.2")]
    results = json.loads(subprocess.run(args, check=True, capture_output=True, text=True).stdout)["benchmarks"]
    rates: dict[str, list[float]] = {}
    for entry in results:
        if entry.get("run_type") == "iteration":
            rates.setdefault(entry["run_name"], []).append(entry["bytes_per_second"])
    rate = {name: statistics.median(values) for name, values in rates.items()}
    for size in (32 * 1024, 128 * 1024):
        convert = rate[f"convert_block_in_place/{size}"]
        copy = rate[f"memcpy_between_buffers/{size}"]
        ROWS.append(Row(place, f"kernel on {size // 1024} KiB in cache, convert / memcpy (this tree)",
                        f"memcpy {copy / 2**30:.1f} GiB/s", {list(options.versions)[-1]: f"{convert / copy:.2f}x"}, "", ">= 0.5x",
                        judge(options, convert / copy, ">= 0.5x")))


def takes(tool: str, option: str) -> bool:
    """Whether the program has `option`, as its help names it."""
    done = subprocess.run([tool, "--help"], capture_output=True, text=True)
    return re.search(rf"(^|[\s,]){re.escape(option)}\b", done.stdout + done.stderr) is not None


def costs(options: Options, place: str, work: str) -> None:
    """What the options that do more than convert cost: --verify (reads the output back) on one
    large file, and keeping the inputs' times on many small files, against the same runs without
    them. A program that does not have the option gets "not built" in its column."""
    cases = [("--verify on 128 MiB / without", "--verify", "<= 2.0x"),
             ("kept times, --each on 2000 x 64 KiB / --no-preserve-time", "--no-preserve-time", "<= 1.03x")]
    for case, option, target in cases:
        having = {version: tool for version, tool in options.versions.items() if takes(tool, option)}
        if not having:
            ROWS.append(Row(place, case, "the same run without it", {v: "not built" for v in options.versions}, "",
                            target, "not measured"))
            continue
        rounds, runs = (1, 1) if options.quick else (5, 3)
        if option == "--verify":
            make_input(os.path.join(work, "big.raw"), (8 if options.quick else 128) * MiB)
            template = {"with": "{tool} --verify big.raw big.wav", "without": "{tool} big.raw big.wav"}
            timings = timed_versions(Options(having, options.empty, options.copy, None, options.quick, options.cases), {},
                                     template, ["big.wav"], rounds, runs, work)
            os.remove(os.path.join(work, "big.raw"))
        else:
            batch = os.path.join(work, "times")
            os.makedirs(os.path.join(batch, "in"))
            os.makedirs(os.path.join(batch, "out"))
            small = os.urandom(64 * 1024)
            for i in range(50 if options.quick else 2000):
                with open(os.path.join(batch, "in", f"{i:05d}.raw"), "wb") as f:
                    f.write(small)
            os.sync()
            template = {"with": "{tool} --each --output-dir out in/*.raw >/dev/null",
                        "without": "{tool} --each --no-preserve-time --output-dir out in/*.raw >/dev/null"}
            timings = timed_versions(Options(having, options.empty, options.copy, None, options.quick, options.cases), {},
                                     template, ["out/*.wav"], rounds, runs, batch, shell=True)
            subprocess.run(["rm", "-rf", batch], check=True)
        values = {version: (show_ratio(spread(timings, f"{version}:with", f"{version}:without"))
                            if version in having else "not built") for version in options.versions}
        last = list(options.versions)[-1]
        value = spread(timings, f"{last}:with", f"{last}:without")[0] if last in having else None
        ROWS.append(Row(place, case, "the same run without it", values, "", target,
                        judge(options, value, target) if value is not None else "not measured"))


def syscalls(command: list[str], work: str) -> int:
    """How many system calls `command` makes, its children's too (strace -f -c)."""
    counts = os.path.join(work, "strace.txt")
    subprocess.run(["strace", "-f", "-c", "-o", counts] + command, cwd=work, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(counts) as f:
        total = [line for line in f if line.split()[-1:] == ["total"]]
    os.remove(counts)
    return int(total[-1].split()[3])  # % time, seconds, usecs/call, calls, [errors,] total


def calls(options: Options, place: str, work: str) -> None:
    """System calls for one small file into a new output and over an earlier one, and per file of
    --each (the difference between 201 files and one, over 200), beside cp doing the same."""
    folder = os.path.join(work, "calls")
    os.makedirs(os.path.join(folder, "in"))
    os.makedirs(os.path.join(folder, "out"))
    small = os.urandom(64 * 1024)
    for i in range(201):
        with open(os.path.join(folder, "in", f"{i:03d}.raw"), "wb") as f:
            f.write(small)
    names = sorted(os.path.join("in", name) for name in os.listdir(os.path.join(folder, "in")))

    def fresh(command: list[str]) -> int:  # into an empty output folder
        found = syscalls(command, folder)
        subprocess.run("rm -f out/*", shell=True, cwd=folder, check=True)
        return found

    def again(command: list[str]) -> int:  # over the output of the same command
        subprocess.run(command, cwd=folder, check=True, stdout=subprocess.DEVNULL)
        return fresh(command)

    def per_file(command: list[str]) -> str:
        return f"{(fresh(command + names) - fresh(command + names[:1])) / 200:.1f}"

    def per_file_again(command: list[str]) -> str:
        return f"{(again(command + names) - again(command + names[:1])) / 200:.1f}"

    one = {version: [tool, "in/000.raw", "out/a.wav"] for version, tool in options.versions.items()}
    each = {version: [tool, "--each", "--jobs", "1", "--output-dir", "out"]
            for version, tool in options.versions.items()}
    empty = syscalls([options.empty], folder)
    for case, floor, values in (
            ("one 64 KiB file, new output", f"cp {fresh(['cp', 'in/000.raw', 'out/a'])}, empty program {empty}",
             {version: str(fresh(command)) for version, command in one.items()}),
            ("one 64 KiB file over an earlier output", f"cp {again(['cp', 'in/000.raw', 'out/a'])}",
             {version: str(again(command)) for version, command in one.items()}),
            ("--each --jobs 1 --output-dir, per file", f"cp -t {per_file(['cp', '-t', 'out'])}",
             {version: per_file(command) for version, command in each.items()}),
            ("--each --jobs 1 --output-dir over earlier outputs, per file",
             f"cp -t {per_file_again(['cp', '-t', 'out'])}",
             {version: per_file_again(command) for version, command in each.items()})):
        ROWS.append(Row(place, f"system calls, {case}", floor, values, "", "", "information"))
    subprocess.run(["rm", "-rf", folder], check=True)


def print_table(options: Options) -> None:
    columns = list(dict.fromkeys(list(options.versions) + [c for row in ROWS for c in row.values]))
    paired = "after" in options.versions and "before" in options.versions
    header = ["where", "case", "floor"] + columns + (["after / before"] if paired else []) + ["target", "verdict"]
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    for row in ROWS:
        cells = [row.place, row.case, row.floor] + [row.values.get(c, "") for c in columns]
        cells += ([row.paired] if paired else []) + [row.target, row.verdict]
        lines.append("| " + " | ".join(cell.replace("|", "\\|") for cell in cells) + " |")
    print("\n".join(lines))


def installed(program: str, folder: str, name: str) -> str:
    """A copy of `program` in `folder`, written in one piece as a package or an archive installs
    it. Each program is run from such a copy: a file fresh from the linker, written in small
    pieces, is held in the page cache in pieces as small, and starting it then costs tens of
    microseconds more (measured here: 45-75 us on a 1.5 MB program), which would blur the
    small-file runs and differ between the two programs compared."""
    copy = os.path.join(folder, name)
    with open(program, "rb") as source:
        content = source.read()
    with open(copy, "wb") as target:
        target.write(content)
    os.chmod(copy, 0o755)
    return copy


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--work", required=True, help="a directory on a tmpfs")
    parser.add_argument("--disk-work", required=True, help="a directory on the file system of the repository")
    parser.add_argument("--tool", required=True, help="the program measured")
    parser.add_argument("--before", help="another program, measured in the same calls, in a column before it")
    parser.add_argument("--empty", required=True, help="a program that does nothing, linked as sm2wav is")
    parser.add_argument("--copy", required=True, help="a program that copies its input into a new file, linked so")
    parser.add_argument("--kernel", help="the conversion kernel's benchmark")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--cases", default=",".join(CASES), help="which cases, of " + ",".join(CASES))
    given = parser.parse_args()
    programs = os.path.join(os.path.abspath(given.disk_work), "programs")
    os.mkdir(programs)
    origins = {"before": given.before, "after": given.tool} if given.before else {"sm2wav": given.tool}
    versions = {version: installed(program, programs, version) for version, program in origins.items()}
    given.empty = installed(given.empty, programs, "empty")
    given.copy = installed(given.copy, programs, "copy")
    cases = set(given.cases.split(","))
    if not cases <= set(CASES):
        parser.error(f"--cases: not a case: {','.join(sorted(cases - set(CASES)))}")
    options = Options(versions, given.empty, given.copy, given.kernel and os.path.abspath(given.kernel),
                      given.quick, cases)
    work = os.path.abspath(given.work)
    disk_work = os.path.abspath(given.disk_work)

    print(f"sm2wav benchmark{' (quick: no targets apply)' if options.quick else ''}: {os.cpu_count()} cores, "
          f"Linux {platform.release()}")
    for version in versions:
        print(f"{version}: {os.path.abspath(origins[version])}, run from a copy in {programs}")
    disk = file_system(disk_work)
    disk_type = (disk.split() or ["an unknown file system"])[0]
    on_ext4 = disk_type == "ext4"
    not_ext4 = f"the targets are set for ext4, this is {disk_type}"
    print(f"tmpfs: {work} ({file_system(work)})\ndisk: {disk_work} ({disk})", flush=True)
    big = (8 if options.quick else 128) * MiB
    bigger = (32 if options.quick else 1024) * MiB

    places = (("tmpfs", work, True, ""), ("disk", disk_work, on_ext4, not_ext4))
    if "file" in cases:
        one_file(options, "tmpfs", work, big, "<= 1.03x", True, "", peers=True)
        one_file(options, "disk", disk_work, big, "<= 0.8x", on_ext4, not_ext4, peers=False)
        one_file(options, "disk", disk_work, bigger, "<= 0.8x", on_ext4, not_ext4, peers=False)
    for place, directory, judged, why_not in places:
        if "pipe" in cases:
            pipes(options, place, directory)
        if "small" in cases:
            small_files(options, place, directory)
        if "each" in cases:
            many_files(options, place, directory)
        if "tree" in cases:
            tree(options, place, directory, judged or place == "tmpfs", why_not)
    if "jobs" in cases:
        jobs(options, "tmpfs", work)
    if "memory" in cases:
        memory(options, "tmpfs", work)
    if "kernel" in cases and options.kernel:
        kernel_throughput(options, "cache")
    if "costs" in cases:
        costs(options, "tmpfs", work)
    if "calls" in cases:
        calls(options, "disk", disk_work)

    print()
    print_table(options)
    print()
    print("\n".join(NOTES))
    return 0


if __name__ == "__main__":
    sys.exit(main())
