#!/usr/bin/env python3
"""The measurements behind bench/run. Timings come from hyperfine, in rounds: every round times
each command of a group once more, one after the other, so that slow spells of the machine hit
all of them alike; ratios are medians of the per-round ratios."""

import argparse
import json
import os
import statistics
import subprocess
import sys

MiB = 2**20


def make_input(path: str, size: int) -> None:
    with open("/dev/urandom", "rb") as source, open(path, "wb") as target:
        left = size
        while left:
            chunk = source.read(min(left, 8 * MiB))
            target.write(chunk)
            left -= len(chunk)


def timed_rounds(commands: dict[str, str], rounds: int, runs: int, work: str, shell: bool = False) -> dict:
    """Median seconds per command over all runs, and per round, keyed by label."""
    per_round = {label: [] for label in commands}
    every_run = {label: [] for label in commands}
    export = os.path.join(work, "hyperfine.json")
    for _ in range(rounds):
        args = ["hyperfine", "--style", "none", "--warmup", "1", "--runs", str(runs), "--export-json", export]
        if not shell:
            args.append("-N")
        args += list(commands.values())
        done = subprocess.run(args, cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if done.returncode != 0:  # its warnings about outliers are noise here; its errors are not
            sys.exit(f"hyperfine failed:\n{done.stderr}")
        with open(export) as f:
            results = json.load(f)["results"]
        for label, result in zip(commands, results):
            per_round[label].append(statistics.median(result["times"]))
            every_run[label].extend(result["times"])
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


QUICK = False


def verdict(ok: bool) -> str:
    if QUICK:
        return "not judged in a quick run"
    return "met" if ok else "NOT met"


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--work", required=True)
    parser.add_argument("--tool", required=True)
    parser.add_argument("--kernel", required=True)
    parser.add_argument("--quick", action="store_true")
    options = parser.parse_args()
    tool = os.path.abspath(options.tool)
    work = options.work
    quick = options.quick
    global QUICK
    QUICK = quick

    big = (8 if quick else 128) * MiB
    small_files = 50 if quick else 500
    memory_sizes = (1 * MiB, (64 if quick else 1024) * MiB)
    rounds, runs = (2, 2) if quick else (10, 5)

    print(f"sm2wav benchmark{' (quick: no targets apply)' if quick else ''}: {os.cpu_count()} cores, "
          f"work directory {work}")
    lines = []

    # 1. Throughput against copying and against the tools for the nearest job.
    make_input(os.path.join(work, "big.raw"), big)
    throughput = timed_rounds({
        "sm2wav": f"{tool} big.raw big.wav",
        "dd": "dd if=big.raw of=big.dd bs=64K status=none",
        "sox": "sox -t raw -e signed-integer -b 16 -c 2 -r 8000 -L big.raw big-sox.wav",
        "ffmpeg": "ffmpeg -nostdin -y -loglevel error -f s16le -ar 8000 -ac 2 -i big.raw big-ffmpeg.wav",
    }, rounds, runs, work)
    for name in ("big.wav", "big.dd", "big-sox.wav", "big-ffmpeg.wav"):
        os.remove(os.path.join(work, name))
    os.remove(os.path.join(work, "big.raw"))
    size_label = f"{big // MiB} MiB"
    for label, (median, _) in throughput.items():
        lines.append(f"throughput {size_label:>8}  {label:<8} median {median * 1000:8.1f} ms  "
                     f"{big / median / MiB:8.0f} MiB/s")
    to_dd = ratio(throughput, "sm2wav", "dd")
    sox_over = ratio(throughput, "sox", "sm2wav")
    ffmpeg_over = ratio(throughput, "ffmpeg", "sm2wav")
    lines.append(f"  sm2wav / dd      {to_dd:6.2f}x   target <= 1.15x (goal 1.05x): {verdict(to_dd <= 1.15)}")
    lines.append(f"  sox / sm2wav     {sox_over:6.2f}x   target >= 3x: {verdict(sox_over >= 3)}")
    lines.append(f"  ffmpeg / sm2wav  {ffmpeg_over:6.2f}x   target >= 8x: {verdict(ffmpeg_over >= 8)}")

    # 2. Many small files from a shell loop: start-up and per-file work.
    make_input(os.path.join(work, "small.raw"), 64 * 1024)
    loop = f"for i in $(seq {small_files}); do {{}}; done"
    many = timed_rounds({
        "sm2wav": loop.format(f"{tool} small.raw small.wav >/dev/null"),
        "cp": loop.format("cp small.raw small.cp"),
    }, 3 if quick else 5, 1 if quick else 3, work, shell=True)
    for label, (median, _) in many.items():
        lines.append(f"{small_files} files of 64 KiB  {label:<8} median {median * 1000:8.1f} ms  "
                     f"{median / small_files * 1e6:8.0f} us per file")
    to_cp = ratio(many, "sm2wav", "cp")
    lines.append(f"  sm2wav / cp      {to_cp:6.2f}x   target <= 0.9x: {verdict(to_cp <= 0.9)}")

    # 3. Peak resident memory must not grow with the input.
    peaks = []
    for size in memory_sizes:
        make_input(os.path.join(work, "mem.raw"), size)
        peaks.append(peak_rss_kib([tool, "mem.raw", "mem.wav"], work))
        os.remove(os.path.join(work, "mem.raw"))
        os.remove(os.path.join(work, "mem.wav"))
        lines.append(f"peak memory, {size // MiB:5d} MiB input: {peaks[-1]:6d} KiB")
    growth = peaks[1] - peaks[0]
    lines.append(f"  growth {growth} KiB   target <= 256 KiB and under 4 MiB: "
                 f"{verdict(growth <= 256 and peaks[1] < 4096)}")

    # 4. The conversion kernel alone, against memcpy, in cache.
    rates = kernel_throughput(options.kernel, quick)
    for size in (32 * 1024, 128 * 1024):
        convert = rates[f"convert_block_in_place/{size}"]
        copy = rates[f"memcpy_between_buffers/{size}"]
        share = convert / copy
        lines.append(f"kernel, {size // 1024:3d} KiB in cache: convert {convert / 2**30:6.1f} GiB/s, "
                     f"memcpy {copy / 2**30:6.1f} GiB/s, {share:5.2f}x   target >= 0.5x: {verdict(share >= 0.5)}")

    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
