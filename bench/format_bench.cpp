// The printf engine beside glibc's snprintf on the conversions that carry most of
// the system's text: each pair runs the same format and value in the same process.
// The engine's figures include the argument check that every String_Format does.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>

#include "runtime/ozul-str.h"

namespace {

// Each benchmark here writes into this one buffer, so both sides of a pair store to the same
// address. The longest text is the log line, 51 characters plus its terminator, so 256 bytes cut
// nothing short.
char g_buffer[256];

void Format_Int_Engine(benchmark::State &state)
{
    int value = 1234567;
    for (auto _ : state) {
        // Makes the optimiser treat value as possibly changed, so the conversion cannot be worked
        // out once and reused for later passes.
        benchmark::DoNotOptimize(value);
        benchmark::DoNotOptimize(String_Format(g_buffer, sizeof g_buffer, "%d", value));
        // Nothing reads g_buffer afterwards; the clobber makes its stores count as observed, so
        // they cannot be dropped.
        benchmark::ClobberMemory();
    }
}
void Format_Int_Snprintf(benchmark::State &state)
{
    int value = 1234567;
    for (auto _ : state) {
        benchmark::DoNotOptimize(value);
        benchmark::DoNotOptimize(std::snprintf(g_buffer, sizeof g_buffer, "%d", value));
        benchmark::ClobberMemory();
    }
}

void Format_Text_Engine(benchmark::State &state)
{
    const char *text = "announce.example.invalid/path";
    for (auto _ : state) {
        benchmark::DoNotOptimize(text);
        benchmark::DoNotOptimize(String_Format(g_buffer, sizeof g_buffer, "%s", text));
        benchmark::ClobberMemory();
    }
}
void Format_Text_Snprintf(benchmark::State &state)
{
    const char *text = "announce.example.invalid/path";
    for (auto _ : state) {
        benchmark::DoNotOptimize(text);
        // Compilers know what snprintf does and could turn "%s" with a known 29-character literal
        // into a plain copy. Hiding the pointer keeps the real call in the loop.
        benchmark::DoNotOptimize(std::snprintf(g_buffer, sizeof g_buffer, "%s", text));
        benchmark::ClobberMemory();
    }
}

void Format_Int64_Engine(benchmark::State &state)
{
    int64_t value = 1234567890123456789;
    for (auto _ : state) {
        benchmark::DoNotOptimize(value);
        benchmark::DoNotOptimize(String_Format(g_buffer, sizeof g_buffer, "%I64d", value));
        benchmark::ClobberMemory();
    }
}
void Format_Int64_Snprintf(benchmark::State &state)
{
    // Declared long long because int64_t is plain long on 64-bit Linux and would not match "%lld".
    long long value = 1234567890123456789;
    for (auto _ : state) {
        benchmark::DoNotOptimize(value);
        benchmark::DoNotOptimize(std::snprintf(g_buffer, sizeof g_buffer, "%lld", value));
        benchmark::ClobberMemory();
    }
}

void Format_Double2_Engine(benchmark::State &state)
{
    // The third decimal makes "%.2f" round rather than just cut: the text is 12345.68.
    double value = 12345.678;
    for (auto _ : state) {
        benchmark::DoNotOptimize(value);
        benchmark::DoNotOptimize(String_Format(g_buffer, sizeof g_buffer, "%.2f", value));
        benchmark::ClobberMemory();
    }
}
void Format_Double2_Snprintf(benchmark::State &state)
{
    double value = 12345.678;
    for (auto _ : state) {
        benchmark::DoNotOptimize(value);
        benchmark::DoNotOptimize(std::snprintf(g_buffer, sizeof g_buffer, "%.2f", value));
        benchmark::ClobberMemory();
    }
}

// A typical log line: several conversions and plain text.
void Format_LogLine_Engine(benchmark::State &state)
{
    const uint8_t address[4] = {192, 168, 1, 20};
    for (auto _ : state) {
        // %ipv4 takes the pointer to the four bytes as a single argument. The int64_t{} gives
        // %I64d a 64-bit value where the bare literal would be an int.
        benchmark::DoNotOptimize(String_Format(g_buffer, sizeof g_buffer, "Peer %ipv4:%d sent %I64d bytes (%s)\n",
                                               address, 6881, int64_t{1048576}, "choked"));
        benchmark::ClobberMemory();
    }
}
void Format_LogLine_Snprintf(benchmark::State &state)
{
    const uint8_t address[4] = {192, 168, 1, 20};
    for (auto _ : state) {
        // Without an address conversion the four bytes go in separately, each promoted to int, so
        // this call handles seven conversions against the engine's four for the same text.
        benchmark::DoNotOptimize(std::snprintf(g_buffer, sizeof g_buffer, "Peer %d.%d.%d.%d:%d sent %lld bytes (%s)\n",
                                               address[0], address[1], address[2], address[3], 6881, 1048576LL,
                                               "choked"));
        benchmark::ClobberMemory();
    }
}

} // namespace

// Benchmarks run in registration order by default, so keeping each pair adjacent puts its two rows
// together and measures them close in time.
BENCHMARK(Format_Int_Engine);
BENCHMARK(Format_Int_Snprintf);
BENCHMARK(Format_Text_Engine);
BENCHMARK(Format_Text_Snprintf);
BENCHMARK(Format_Int64_Engine);
BENCHMARK(Format_Int64_Snprintf);
BENCHMARK(Format_Double2_Engine);
BENCHMARK(Format_Double2_Snprintf);
BENCHMARK(Format_LogLine_Engine);
BENCHMARK(Format_LogLine_Snprintf);
