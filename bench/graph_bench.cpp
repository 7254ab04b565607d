// Graph_Draw of a speed-history series into a 24-bit surface, beside memset of the
// same surface bytes in the same run. The series: 600 samples of a saw-tooth with
// noise (as a transfer speed looks), over a 400 x 100 rectangle; line, filled area
// and column styles; auto scale.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "ui/graph.h"

namespace {

constexpr int32_t kW = 400, kH = 100;

std::vector<double> Series(int32_t count)
{
    std::mt19937 random(6001);
    std::vector<double> samples(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; i++)
        samples[size_t(i)] = (i % 150) * 4.0 + static_cast<double>(random() % 50);
    return samples;
}

} // namespace

static void BM_MemsetSurface(benchmark::State &state)
{
    std::vector<uint8_t> surface(size_t{kW} * kH * 3);
    for (auto _ : state) {
        std::memset(surface.data(), static_cast<int>(state.iterations() & 0xFF), surface.size());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_MemsetSurface);

static void BM_GraphDraw(benchmark::State &state)
{
    std::vector<uint8_t> surface(size_t{kW} * kH * 3);
    std::vector<double> samples = Series(static_cast<int32_t>(state.range(1)));
    GraphStruct *graph = nullptr;
    Graph_Create(&graph);
    Graph_SetSurface(graph, surface.data(), kW, kH, kW * 3);
    Graph_SetScale(graph, 1, 1000, 10, 5);
    Graph_SetDrawStyle(graph, static_cast<int32_t>(state.range(0)));
    for (auto _ : state) {
        Graph_Draw(graph, 0x20, 0xA0, 0x40, 64, samples.data(), static_cast<int32_t>(samples.size()), 0, 0, kW - 1,
                   kH - 1);
        benchmark::ClobberMemory();
    }
    Graph_Destroy(&graph);
}
// Styles 6 line, 5 filled area, 2 columns; 60 and 600 samples.
BENCHMARK(BM_GraphDraw)->ArgNames({"style", "samples"})->Args({6, 60})->Args({6, 600})->Args({5, 600})->Args({2, 600});
