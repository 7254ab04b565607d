// The tracked allocator beside the C library's malloc/free (and calloc, since tracked
// blocks come back zero-filled), one block at a time and in batches freed out of order.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "runtime/ozul-core.h"

static const char OzulModulePath[] = ".\\memory_bench";

static void BM_TrackedAllocFree(benchmark::State &state)
{
    Memory_EnableTracking();
    int32_t size = static_cast<int32_t>(state.range(0));
    for (auto _ : state) {
        void *p = Memory_Alloc(size, OZUL_HERE);
        benchmark::DoNotOptimize(p);
        Memory_Free(p, size, OZUL_HERE);
    }
}

static void BM_MallocFree(benchmark::State &state)
{
    size_t size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void *p = std::malloc(size);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
}

static void BM_CallocFree(benchmark::State &state)
{
    size_t size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void *p = std::calloc(1, size);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
}

BENCHMARK(BM_TrackedAllocFree)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(BM_MallocFree)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(BM_CallocFree)->Arg(16)->Arg(256)->Arg(4096);

// 256 live blocks of mixed sizes, freed every other one first: the tracker list is
// unlinked in the middle, not only at its head.
enum { BATCH = 256 };

static int32_t BatchSize(int i)
{
    return 8 + (i * 37) % 500;
}

static void BM_TrackedBatch(benchmark::State &state)
{
    Memory_EnableTracking();
    std::vector<void *> blocks(BATCH);
    for (auto _ : state) {
        for (int i = 0; i < BATCH; i++)
            blocks[i] = Memory_Alloc(BatchSize(i), OZUL_HERE);
        for (int start : {0, 1})
            for (int i = start; i < BATCH; i += 2)
                Memory_Free(blocks[i], BatchSize(i), OZUL_HERE);
    }
    state.SetItemsProcessed(state.iterations() * BATCH);
}

static void BM_MallocBatch(benchmark::State &state)
{
    std::vector<void *> blocks(BATCH);
    for (auto _ : state) {
        for (int i = 0; i < BATCH; i++) {
            blocks[i] = std::malloc(static_cast<size_t>(BatchSize(i)));
            benchmark::DoNotOptimize(blocks[i]);
        }
        for (int start : {0, 1})
            for (int i = start; i < BATCH; i += 2)
                std::free(blocks[i]);
    }
    state.SetItemsProcessed(state.iterations() * BATCH);
}

BENCHMARK(BM_TrackedBatch);
BENCHMARK(BM_MallocBatch);

// Four threads at once: the runtime lock serialises the tracked heap.
static void BM_TrackedAllocFreeThreads(benchmark::State &state)
{
    for (auto _ : state) {
        void *p = Memory_Alloc(64, OZUL_HERE);
        benchmark::DoNotOptimize(p);
        Memory_Free(p, 64, OZUL_HERE);
    }
}

static void BM_MallocFreeThreads(benchmark::State &state)
{
    for (auto _ : state) {
        void *p = std::malloc(64);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
}

BENCHMARK(BM_TrackedAllocFreeThreads)->Threads(4);
BENCHMARK(BM_MallocFreeThreads)->Threads(4);
