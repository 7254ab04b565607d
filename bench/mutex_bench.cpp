// The runtime mutex beside pthread_mutex: one thread taking and releasing a free
// mutex, and several threads contending for one mutex around a tiny critical section.
#include <benchmark/benchmark.h>

#include <pthread.h>

#include "runtime/ozul-core.h"
#include "runtime/thread.h"

static const char OzulModulePath[] = ".\\mutex_bench";

namespace {

MutexStruct *RuntimeMutex()
{
    static MutexStruct *mutex = [] {
        MutexStruct *made = nullptr;
        Mutex_Create(&made);
        return made;
    }();
    return mutex;
}

pthread_mutex_t systemMutex = PTHREAD_MUTEX_INITIALIZER;
int64_t guarded = 0;

void BM_RuntimeMutex(benchmark::State &state)
{
    MutexStruct *mutex = RuntimeMutex();
    for (auto _ : state) {
        Mutex_Lock(mutex, OZUL_HERE);
        benchmark::DoNotOptimize(++guarded);
        Mutex_Unlock(mutex, OZUL_HERE);
    }
}

void BM_PthreadMutex(benchmark::State &state)
{
    for (auto _ : state) {
        pthread_mutex_lock(&systemMutex);
        benchmark::DoNotOptimize(++guarded);
        pthread_mutex_unlock(&systemMutex);
    }
}

} // namespace

BENCHMARK(BM_RuntimeMutex)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();
BENCHMARK(BM_PthreadMutex)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();
