#!/usr/bin/env python3
"""The measurements behind bench/run. Timings come from hyperfine, in rounds: every round times
each command of a group once more, one after the other, so that slow spells of the machine hit
all of them alike; ratios are medians of the per-round ratios. Every output is removed before
each timed run, so that no run pays for freeing the file an earlier one left behind."""

import argparse
import collections
import ctypes
import json
import mmap
import os
import platform
import statistics
import struct
import subprocess
import sys

MiB = 2**20
PAGE = os.sysconf("SC_PAGE_SIZE")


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
    for _ in range(rounds):
        args = ["hyperfine", "--style", "none", "--warmup", "1", "--runs", str(runs), "--export-json", export,
                "--prepare", "rm -f " + " ".join(outputs)]
        if not shell:
            args.append("-N")  # and then the prepare command is not run by a shell either: no patterns
        args += list(commands.values())
        done = subprocess.run(args, cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if done.returncode != 0:  # its warnings about outliers are noise here; its errors are not
            sys.exit(f"hyperfine failed:\n{done.stderr}")
        with open(export) as f:
            results = json.load(f)["results"]
        for label, result in zip(commands, results):
            per_round[label].append(statistics.median(result["times"]))
            every_run[label].extend(result["times"])
    os.remove(export)
    subprocess.run("rm -f " + " ".join(outputs), shell=True, cwd=work, check=True)
    return {label: (statistics.median(every_run[label]), per_round[label]) for label in commands}


def ratio(timings: dict, label: str, reference: str) -> float:
    return statistics.median(a / b for a, b in zip(timings[label][1], timings[reference][1]))


def peak_rss_kib(command: list[str], work: str) -> int:
    done = subprocess.run(["/usr/bin/time", "-f", "%M"] + command, cwd=work, check=True,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    return int(done.stderr.strip().splitlines()[-1])


def kernel_throughput(kernel: str, quick: bool) -> dict[str, float]:
    args = [kernel, "--benchmark_format=json", "--benchmark_repetitions=%d" % (1 if quick else 5),
            "--benchmark_min_time=%s" % ("0.01" if quick else "0.2")]
    results = json.loads(subprocess.run(args, check=True, capture_output=True, text=True).stdout)["benchmarks"]
    rates: dict[str, list[float]] = {}
    for entry in results:
        if entry.get("run_type") == "iteration":
            rates.setdefault(entry["run_name"], []).append(entry["bytes_per_second"])
    return {name: statistics.median(values) for name, values in rates.items()}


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


QUICK = False


def verdict(ok: bool, judged: bool = True, why_not: str = "") -> str:
    if QUICK:
        return "not judged in a quick run"
    if not judged:
        return f"not judged: {why_not}"
    return "met" if ok else "NOT met"


def big_copies(tool: str, work: str, size: int, rounds: int, runs: int) -> dict:
    """sm2wav beside dd with 64 KiB and 1 MiB blocks and cp, on one input of `size` bytes."""
    make_input(os.path.join(work, "big.raw"), size)
    return timed_rounds({
        "sm2wav": f"{tool} big.raw big.wav",
        "dd 64K": "dd if=big.raw of=big.dd64k bs=64K status=none",
        "dd 1M": "dd if=big.raw of=big.dd1m bs=1M status=none",
        "cp": "cp big.raw big.cp",
    }, ["big.wav", "big.dd64k", "big.dd1m", "big.cp"], rounds, runs, work)


def small_files(tool: str, work: str, count: int, rounds: int, runs: int) -> dict:
    """`count` conversions of one 64 KiB input into as many new files, beside `count` cp."""
    make_input(os.path.join(work, "small.raw"), 64 * 1024)
    loop = f"for i in $(seq {count}); do {{}}; done"
    timings = timed_rounds({
        "sm2wav": loop.format(f"{tool} small.raw small-$i.wav >/dev/null"),
        "cp": loop.format("cp small.raw small-$i.cp"),
    }, ["small-*.wav", "small-*.cp"], rounds, runs, work, shell=True)
    os.remove(os.path.join(work, "small.raw"))
    return timings


def throughput_lines(timings: dict, size: int) -> list[str]:
    size_label = f"{size // MiB} MiB"
    return [f"throughput {size_label:>8}  {label:<8} median {median * 1000:8.1f} ms  {size / median / MiB:8.0f} MiB/s"
            for label, (median, _) in timings.items()]


def small_file_lines(timings: dict, count: int) -> list[str]:
    return [f"{count} files of 64 KiB  {label:<8} median {median * 1000:8.1f} ms  "
            f"{median / count * 1e6:8.0f} us per file" for label, (median, _) in timings.items()]


def pipe_lines(tool: str, work: str, size: int, rounds: int, runs: int, memory_sizes: tuple[int, int]) -> list[str]:
    """`cat in | sm2wav - out` and `sm2wav in - | cat > out`, each against `cat in | cat > out`."""
    make_input(os.path.join(work, "pipe.raw"), size)
    timings = timed_rounds({
        "pipe in": f"cat pipe.raw | {tool} - pipe-in.wav >/dev/null",
        "pipe out": f"{tool} pipe.raw - 2>/dev/null | cat > pipe-out.wav",
        "cat|cat": "cat pipe.raw | cat > pipe.cat",
    }, ["pipe-in.wav", "pipe-out.wav", "pipe.cat"], rounds, runs, work, shell=True)
    os.remove(os.path.join(work, "pipe.raw"))
    lines = throughput_lines(timings, size)
    for label in ("pipe in", "pipe out"):
        to_cat = ratio(timings, label, "cat|cat")
        lines.append(f"  {label:<8} / cat|cat {to_cat:6.2f}x   target <= 1.1x: {verdict(to_cat <= 1.1)}")
    for label, command in (("pipe in", "cat mem.raw | {tool} - mem.wav >/dev/null"),
                           ("pipe out", "{tool} mem.raw - 2>/dev/null | cat > mem.wav")):
        peaks = []
        for memory_size in memory_sizes:
            make_input(os.path.join(work, "mem.raw"), memory_size)
            # GNU time gives the largest of the shell's children: sm2wav, not the small cat.
            peaks.append(peak_rss_kib(["sh", "-c", command.format(tool=tool)], work))
            os.remove(os.path.join(work, "mem.raw"))
            os.remove(os.path.join(work, "mem.wav"))
        growth = peaks[1] - peaks[0]
        lines.append(f"peak memory, {label:<8} {memory_sizes[0] // MiB} and {memory_sizes[1] // MiB} MiB: "
                     f"{peaks[0]} and {peaks[1]} KiB, growth {growth} KiB   target <= 256 KiB: {verdict(growth <= 256)}")
    return lines


def batch_lines(tool: str, work: str, quick: bool) -> list[str]:
    """sm2wav --each: many inputs in one run, against copying them and against one process per
    file; two workers against one on large inputs; peak memory over many and over large inputs."""
    lines = []
    batch = os.path.join(work, "batch")
    for folder in ("in", "out", "cp", "big", "tiny"):
        os.makedirs(os.path.join(batch, folder))
    count = 50 if quick else 2000
    small = os.urandom(64 * 1024)
    for i in range(count):
        with open(os.path.join(batch, "in", f"{i:05d}.raw"), "wb") as f:
            f.write(small)
    os.sync()
    rounds, runs = (1, 1) if quick else (5, 3)
    many = timed_rounds({
        "--each": f"{tool} --each --output-dir out in/*.raw >/dev/null",
        "--json": f"{tool} --each --json --output-dir out in/*.raw >/dev/null",
        "cp -t": "cp -t cp in/*.raw",
        "xargs -P 2": f"find in -name '*.raw' -print0 | xargs -0 -P 2 -n 1 {tool} >/dev/null",
    }, ["out/*.wav", "cp/*.raw", "in/*.wav"], rounds, runs, batch, shell=True)
    lines += [f"{count} files of 64 KiB, one run  {label:<10} median {median * 1000:8.1f} ms"
              for label, (median, _) in many.items()]
    to_cp = ratio(many, "--each", "cp -t")
    to_xargs = ratio(many, "--each", "xargs -P 2")
    lines.append(f"  --each / cp -t       {to_cp:6.2f}x   target <= 1.0x: {verdict(to_cp <= 1.0)}")
    lines.append(f"  --each / xargs -P 2  {to_xargs:6.2f}x   target <= 0.1x: {verdict(to_xargs <= 0.1)}")
    json_cost = ratio(many, "--json", "--each")
    lines.append(f"  --json / --each      {json_cost:6.2f}x   target <= 1.05x: {verdict(json_cost <= 1.05)}")
    subprocess.run("rm -rf in cp", shell=True, cwd=batch, check=True)

    big_count, big_size = (4, 4 * MiB) if quick else (16, 64 * MiB)
    for i in range(big_count):
        make_input(os.path.join(batch, "big", f"{i:02d}.raw"), big_size)
    jobs = timed_rounds({
        "--jobs 2": f"{tool} --each --jobs 2 --output-dir out big/*.raw >/dev/null",
        "--jobs 1": f"{tool} --each --jobs 1 --output-dir out big/*.raw >/dev/null",
    }, ["out/*.wav"], rounds, runs, batch, shell=True)
    lines += [f"{big_count} files of {big_size // MiB} MiB  {label:<8} median {median * 1000:8.1f} ms"
              for label, (median, _) in jobs.items()]
    speedup = ratio(jobs, "--jobs 1", "--jobs 2")
    lines.append(f"  --jobs 1 / --jobs 2  {speedup:6.2f}x   target >= 1.5x: {verdict(speedup >= 1.5)}")
    big_names = sorted(os.path.join("big", name) for name in os.listdir(os.path.join(batch, "big")))
    big_peak = peak_rss_kib([tool, "--each", "--jobs", "2", "--output-dir", "out"] + big_names, batch)
    subprocess.run("rm -rf big out/*.wav", shell=True, cwd=batch, check=True)

    # Short names, so that a hundred thousand fit the argument vector's limit.
    tiny_count = 2000 if quick else 100000
    for i in range(tiny_count):
        with open(os.path.join(batch, "tiny", f"{i:05d}"), "wb") as f:
            f.write(b"\x01\x80\x02\x00")
    tiny_names = [os.path.join("tiny", f"{i:05d}") for i in range(tiny_count)]
    tiny_peak = peak_rss_kib([tool, "--each", "--jobs", "2", "--output-dir", "out"] + tiny_names, batch)
    subprocess.run(["rm", "-rf", batch])
    lines.append(f"peak memory, --jobs 2, {tiny_count} tiny inputs: {tiny_peak:6d} KiB   target under 8 MiB: "
                 f"{verdict(tiny_peak < 8192)}")
    lines.append(f"peak memory, --jobs 2, {big_count} x {big_size // MiB} MiB: {big_peak:6d} KiB   "
                 f"target under 8 MiB: {verdict(big_peak < 8192)}")
    return lines


def tree_lines(tool: str, work: str, quick: bool) -> list[str]:
    """sm2wav --each over folders: a tree mirrored under --output-dir against cp -r of the same
    tree, and the peak memory of a tree of a hundred thousand files."""
    lines = []
    trees = os.path.join(work, "trees")
    folders, per_folder = (10, 5) if quick else (100, 20)
    small = os.urandom(64 * 1024)
    for folder in range(folders):
        os.makedirs(os.path.join(trees, "rec", f"{folder:03d}"))
        for i in range(per_folder):
            with open(os.path.join(trees, "rec", f"{folder:03d}", f"{i:03d}.raw"), "wb") as f:
                f.write(small)
    os.makedirs(os.path.join(trees, "out"))
    os.sync()
    rounds, runs = (1, 1) if quick else (5, 3)
    mirrored = timed_rounds({
        "--each tree": f"{tool} --each --output-dir out rec >/dev/null",
        "cp -r": "cp -r rec copy",
    }, ["-r", "out/*", "copy"], rounds, runs, trees, shell=True)
    count = folders * per_folder
    lines += [f"tree of {count} files of 64 KiB in {folders} folders  {label:<11} median {median * 1000:8.1f} ms"
              for label, (median, _) in mirrored.items()]
    to_cp = ratio(mirrored, "--each tree", "cp -r")
    lines.append(f"  --each --output-dir / cp -r  {to_cp:6.2f}x   target <= 1.2x: {verdict(to_cp <= 1.2)}")
    subprocess.run(["rm", "-rf", os.path.join(trees, "rec")], check=True)

    folders, per_folder = (20, 100) if quick else (1000, 100)
    for folder in range(folders):
        os.makedirs(os.path.join(trees, "big", f"{folder:04d}"))
        for i in range(per_folder):
            with open(os.path.join(trees, "big", f"{folder:04d}", f"{i:03d}.raw"), "wb") as f:
                f.write(b"\x01\x80\x02\x00")
    peak = peak_rss_kib([tool, "--each", "--jobs", "2", "--output-dir", "out", "big"], trees)
    subprocess.run(["rm", "-rf", trees], check=True)
    lines.append(f"peak memory, --jobs 2, a tree of {folders * per_folder} files: {peak:6d} KiB   "
                 f"target under 8 MiB: {verdict(peak < 8192)}")
    return lines


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--work", required=True, help="a directory on a tmpfs")
    parser.add_argument("--disk-work", required=True, help="a directory on the file system of the repository")
    parser.add_argument("--tool", required=True)
    parser.add_argument("--kernel", required=True)
    parser.add_argument("--quick", action="store_true")
    options = parser.parse_args()
    tool = os.path.abspath(options.tool)
    work = os.path.abspath(options.work)
    disk_work = os.path.abspath(options.disk_work)
    quick = options.quick
    global QUICK
    QUICK = quick

    big = (8 if quick else 128) * MiB
    bigger = (32 if quick else 1024) * MiB
    small_count = 50 if quick else 500
    memory_sizes = (1 * MiB, (64 if quick else 1024) * MiB)
    rounds, runs = (2, 2) if quick else (10, 5)
    bigger_rounds, bigger_runs = (2, 1) if quick else (5, 3)
    small_rounds, small_runs = (2, 1) if quick else (5, 3)

    print(f"sm2wav benchmark{' (quick: no targets apply)' if quick else ''}: {os.cpu_count()} cores, "
          f"Linux {platform.release()}")
    lines = [f"== tmpfs: {work} ({file_system(work)})"]

    # 1. Throughput against copying and against the tools for the nearest job.
    make_input(os.path.join(work, "big.raw"), big)
    throughput = timed_rounds({
        "sm2wav": f"{tool} big.raw big.wav",
        "dd 64K": "dd if=big.raw of=big.dd bs=64K status=none",
        "sox": "sox -t raw -e signed-integer -b 16 -c 2 -r 8000 -L big.raw big-sox.wav",
        "ffmpeg": "ffmpeg -nostdin -y -loglevel error -f s16le -ar 8000 -ac 2 -i big.raw big-ffmpeg.wav",
    }, ["big.wav", "big.dd", "big-sox.wav", "big-ffmpeg.wav"], rounds, runs, work)
    os.remove(os.path.join(work, "big.raw"))
    lines += throughput_lines(throughput, big)
    to_dd = ratio(throughput, "sm2wav", "dd 64K")
    sox_over = ratio(throughput, "sox", "sm2wav")
    ffmpeg_over = ratio(throughput, "ffmpeg", "sm2wav")
    lines.append(f"  sm2wav / dd 64K  {to_dd:6.2f}x   target <= 1.05x: {verdict(to_dd <= 1.05)}")
    lines.append(f"  sox / sm2wav     {sox_over:6.2f}x   target >= 3x: {verdict(sox_over >= 3)}")
    lines.append(f"  ffmpeg / sm2wav  {ffmpeg_over:6.2f}x   target >= 8x: {verdict(ffmpeg_over >= 8)}")

    # 2. Many small files from a shell loop: start-up and per-file work.
    many = small_files(tool, work, small_count, small_rounds, small_runs)
    lines += small_file_lines(many, small_count)
    to_cp = ratio(many, "sm2wav", "cp")
    lines.append(f"  sm2wav / cp      {to_cp:6.2f}x   target <= 0.5x: {verdict(to_cp <= 0.5)}")

    # 3. Peak resident memory must not grow with the input.
    peaks = []
    for size in memory_sizes:
        make_input(os.path.join(work, "mem.raw"), size)
        peaks.append(peak_rss_kib([tool, "mem.raw", "mem.wav"], work))
        os.remove(os.path.join(work, "mem.raw"))
        os.remove(os.path.join(work, "mem.wav"))
        lines.append(f"peak memory, {size // MiB:5d} MiB input: {peaks[-1]:6d} KiB")
    growth = peaks[1] - peaks[0]
    lines.append(f"  growth {growth} KiB   target <= 256 KiB and under 8 MiB: "
                 f"{verdict(growth <= 256 and peaks[1] < 8192)}")

    # 3b. Through pipes: the standard streams as INPUT and OUTPUT, against cat through the same
    # pipe, and the memory of a streamed run.
    lines += pipe_lines(tool, work, bigger, bigger_rounds, bigger_runs, memory_sizes)

    # 4. The conversion kernel alone, against memcpy, in cache.
    rates = kernel_throughput(options.kernel, quick)
    for size in (32 * 1024, 128 * 1024):
        convert = rates[f"convert_block_in_place/{size}"]
        copy = rates[f"memcpy_between_buffers/{size}"]
        share = convert / copy
        lines.append(f"kernel, {size // 1024:3d} KiB in cache: convert {convert / 2**30:6.1f} GiB/s, "
                     f"memcpy {copy / 2**30:6.1f} GiB/s, {share:5.2f}x   target >= 0.5x: {verdict(share >= 0.5)}")

    # 5. Many inputs in one run: sm2wav --each.
    lines += batch_lines(tool, work, quick)

    # 5b. Folders given to sm2wav --each: a tree mirrored, against copying it.
    lines += tree_lines(tool, work, quick)
    print("\n".join(lines), flush=True)

    # 6. The same on the disk that holds the repository, where recordings live. The targets are
    # set for ext4; the page cache of other file systems is laid out by other rules.
    disk = file_system(disk_work)
    disk_type = (disk.split() or ["an unknown file system"])[0]
    on_ext4 = disk_type == "ext4"
    not_ext4 = f"the targets are set for ext4, this is {disk_type}"
    lines = [f"== disk: {disk_work} ({disk})"]
    for size, size_rounds, size_runs in ((big, rounds, runs), (bigger, bigger_rounds, bigger_runs)):
        copies = big_copies(tool, disk_work, size, size_rounds, size_runs)
        lines += throughput_lines(copies, size)
        to_dd = ratio(copies, "sm2wav", "dd 64K")
        lines.append(f"  sm2wav / dd 64K  {to_dd:6.2f}x   target <= 0.8x (goal 0.6x): "
                     f"{verdict(to_dd <= 0.8, on_ext4, not_ext4)}")
        lines.append(f"  sm2wav / dd 1M   {ratio(copies, 'sm2wav', 'dd 1M'):6.2f}x")
        lines.append(f"  sm2wav / cp      {ratio(copies, 'sm2wav', 'cp'):6.2f}x")
        if size == big:
            # Large blocks in the page cache are what the write layout is for; whether a file
            # system and kernel give them shows here.
            subprocess.run([tool, "big.raw", "big.wav"], cwd=disk_work, check=True, stdout=subprocess.DEVNULL)
            subprocess.run(["dd", "if=big.raw", "of=big.dd64k", "bs=64K", "status=none"], cwd=disk_work, check=True)
            try:
                for label, name in (("sm2wav", "big.wav"), ("dd 64K", "big.dd64k")):
                    blocks = page_cache_blocks(os.path.join(disk_work, name))
                    lines.append(f"  page cache of the output, {label:<7} {describe_blocks(blocks)}")
            except OSError as error:
                lines.append(f"  page cache of the output: not shown ({error.strerror or error}; it takes root)")
            os.remove(os.path.join(disk_work, "big.wav"))
            os.remove(os.path.join(disk_work, "big.dd64k"))
        os.remove(os.path.join(disk_work, "big.raw"))

    many = small_files(tool, disk_work, small_count, small_rounds, small_runs)
    lines += small_file_lines(many, small_count)
    to_cp = ratio(many, "sm2wav", "cp")
    lines.append(f"  sm2wav / cp      {to_cp:6.2f}x   target <= 0.55x: {verdict(to_cp <= 0.55, on_ext4, not_ext4)}")
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
