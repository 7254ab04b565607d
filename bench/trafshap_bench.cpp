// One traffic-shaper decision per send: TrafficShape_AllowSend on the layout the
// application builds (a root, one class per download and source kind), with the
// class found first or last among many downloads, and a send that must borrow.
// Reference: the least a shaper can do per send, a token bucket under a mutex.
#include <benchmark/benchmark.h>

#include <pthread.h>

#include <string>
#include <vector>

#include "base/trafshap.h"
#include "runtime/ozul-core.h"

namespace {

struct Shaper {
    TrafficShapeStruct *shaper = nullptr;
    RuleSetStruct *set = nullptr;
    std::vector<std::string> classes;

    // downloads x {"Bit", "Web"} leaves under one root of a huge ceiling.
    explicit Shaper(int downloads)
    {
        TrafficShape_Create(&shaper);
        TrafficShape_Lock(shaper);
        TrafficShape_RuleSetCreate(shaper, "Upload", &set);
        TSRuleStruct *root;
        TrafficShape_RuleSetAddRoot(set, "Root", &root);
        TrafficShape_RuleSetCeiling(root, int64_t{1} << 50);
        for (int d = 0; d < downloads; d++)
            for (const char *kind : {"Bit", "Web"}) {
                std::string name = "Download" + std::to_string(d) + kind;
                TSRuleStruct *leaf;
                TrafficShape_RuleAdd(root, set, name.c_str(), &leaf);
                TrafficShape_RuleSetCeiling(leaf, 100);
                classes.push_back(name);
            }
        TrafficShape_RuleSetRecalculate(shaper, set);
        TrafficShape_SetActive(shaper, 1);
        TrafficShape_Unlock(shaper);
    }
    ~Shaper() { TrafficShape_Destroy(&shaper); }
    void Fill(int64_t tokens)
    {
        for (TSRuleStruct *leaf = set->roots.first->children.first; leaf; leaf = leaf->links.next)
            TrafficShape_RuleSetTokens(shaper, set, leaf, tokens);
    }
};

void BM_AllowSend(benchmark::State &state)
{
    Shaper s(static_cast<int>(state.range(0)));
    const char *name = s.classes[static_cast<size_t>(state.range(1)) ? s.classes.size() - 1 : 0].c_str();
    s.Fill(int64_t{1} << 40);
    for (auto _ : state)
        benchmark::DoNotOptimize(TrafficShape_AllowSend(s.shaper, TRAFFICSHAPE_OUTGOING, name, 16384));
}

// The requester is empty, so every send borrows from all its siblings.
void BM_AllowSendBorrowing(benchmark::State &state)
{
    Shaper s(static_cast<int>(state.range(0)));
    const char *name = s.classes[0].c_str();
    TSRuleStruct *requester;
    TrafficShape_RuleSetFindRule(s.set, name, &requester);
    s.Fill(int64_t{1} << 40);
    for (auto _ : state) {
        TrafficShape_RuleSetTokens(s.shaper, s.set, requester, 0);
        benchmark::DoNotOptimize(TrafficShape_AllowSend(s.shaper, TRAFFICSHAPE_OUTGOING, name, 16384));
    }
}

// The reference: one token bucket under a pthread mutex.
pthread_mutex_t bucketMutex = PTHREAD_MUTEX_INITIALIZER;
int64_t bucketTokens = INT64_MAX / 4;

void BM_ReferenceBucketUnderMutex(benchmark::State &state)
{
    for (auto _ : state) {
        pthread_mutex_lock(&bucketMutex);
        int allowed = bucketTokens >= 16384;
        if (allowed)
            bucketTokens -= 16384;
        pthread_mutex_unlock(&bucketMutex);
        benchmark::DoNotOptimize(allowed);
    }
}

void BM_Update(benchmark::State &state)
{
    Shaper s(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(TrafficShape_Update(s.shaper));
}

} // namespace

BENCHMARK(BM_ReferenceBucketUnderMutex);
// {downloads, class searched for: 0 first, 1 last}
BENCHMARK(BM_AllowSend)->Args({1, 1})->Args({10, 0})->Args({10, 1})->Args({100, 1});
BENCHMARK(BM_AllowSendBorrowing)->Arg(1)->Arg(10)->Arg(100);
BENCHMARK(BM_Update)->Arg(1)->Arg(100);
