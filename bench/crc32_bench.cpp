// CRC-32: ours beside zlib's crc32, over the same buffers in the same run.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <vector>

#include "runtime/winfw.h"

// Fills the buffer from a fixed seed, so both checksum benchmarks read identical bytes for a given
// size and their timings can be compared.
static std::vector<unsigned char> Crc32Bench_Data(size_t size)
{
    std::vector<unsigned char> data(size);
    uint32_t x = 0x12345678;
    for (auto &b : data) {
        x = x * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of a generator modulo 2^32 repeat quickly;
        // the lowest one merely alternates.
        b = static_cast<unsigned char>(x >> 24);
    }
    return data;
}

static void BM_Crc32_Quenbry(benchmark::State &state)
{
    auto data = Crc32Bench_Data(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(Crc32_Buffer(data.data(), static_cast<int32_t>(data.size())));
    // Iterations times buffer size gives bytes per second, which lets the three sizes be compared.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

static void BM_Crc32_Zlib(benchmark::State &state)
{
    auto data = Crc32Bench_Data(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(crc32(0, data.data(), static_cast<uInt>(data.size())));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Short texts: the dictionary and XML name hashes.
static void BM_Crc32_StringNoCase(benchmark::State &state)
{
    const char *name = "Application.Options.SuggestedOutputPath";
    uint32_t crc = 0;
    // No byte count is set here, so the result reads as time per call.
    for (auto _ : state) {
        Crc32_String(name, 0, &crc);
        benchmark::DoNotOptimize(crc);
    }
}

// Keep these sizes equal to the zlib line's, or the rows no longer pair up.
BENCHMARK(BM_Crc32_Quenbry)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Crc32_Zlib)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Crc32_StringNoCase);
