// The block conversion alone, beside memcpy of the same bytes, over buffers that stay in cache.
#include "core/sample_conversion.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

std::vector<std::uint8_t> random_samples(std::size_t bytes)
{
    // The generator starts from the fixed seed 1, so both benchmarks and repeated runs work on the
    // same bytes; the cast below keeps the low 8 bits of each draw.
    std::vector<std::uint8_t> samples(bytes);
    std::mt19937 random(1);
    for (std::uint8_t& byte : samples) {
        byte = static_cast<std::uint8_t>(random());
    }
    return samples;
}

void convert_block_in_place(benchmark::State& state)
{
    std::vector<std::uint8_t> samples = random_samples(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        // The buffer is filled once, before the timing, so a pass after the first converts what
        // the last one left. The count is half the bytes: 32768 bytes are passed as 16384.
        convert_block(samples.data(), samples.size() / 2);
        benchmark::DoNotOptimize(samples.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void memcpy_between_buffers(benchmark::State& state)
{
    const std::vector<std::uint8_t> source = random_samples(static_cast<std::size_t>(state.range(0)));
    std::vector<std::uint8_t> target(source.size());
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), source.size());
        // Nothing reads the target, so without this call and the next the compiler could drop the
        // copy.
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// 32 KiB fits the first-level cache, 128 KiB (the tool's block) the second.
BENCHMARK(convert_block_in_place)->Arg(32 << 10)->Arg(128 << 10);
BENCHMARK(memcpy_between_buffers)->Arg(32 << 10)->Arg(128 << 10);

} // namespace
