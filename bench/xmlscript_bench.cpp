// Script evaluation speed: a While loop of 100,000 iterations counting a variable up,
// beside the same work done by direct calls on cells and variables (no interpreter).
// Each iteration evaluates 10 elements (the condition GreaterThanInt32 with Int32,
// GetVar and String; the body SetVar with String, AddInt32, GetVar, String and Int32);
// the rate counter "evaluations" is element evaluations per second.
#include <benchmark/benchmark.h>

#include <string>

#include "runtime/xml.h"
#include "ui/property.h"
#include "ui/xmlscript.h"

namespace {

constexpr int kIterations = 100000;
constexpr int kPerIteration = 10;

const std::string kLoop = "<Block><SetVar><String>i</String><Int32>0</Int32></SetVar>"
                          "<While><GreaterThanInt32><Int32>" +
                          std::to_string(kIterations) +
                          "</Int32><GetVar><String>i</String></GetVar></GreaterThanInt32>"
                          "<SetVar><String>i</String><AddInt32><GetVar><String>i</String></GetVar>"
                          "<Int32>1</Int32></AddInt32></SetVar></While></Block>";

void XMLScript_WhileLoop(benchmark::State &state)
{
    XMLScriptStruct *script = nullptr;
    XMLScript_Create(&script);
    XMLStruct *document = nullptr;
    XML_Create(&document);
    XML_Parse(document, kLoop.c_str());
    XMLNodeStruct *root = nullptr;
    XML_GetRoot(document, &root);
    PropertyStruct *result = nullptr;
    Property_Create(&result);
    for (auto _ : state) {
        if (!XMLScript_Evaluate(script, document, root, result))
            state.SkipWithError("script failed");
    }
    // 10 per iteration, plus the last condition (4), the While, the Block and the first SetVar (3).
    int64_t perRun = static_cast<int64_t>(kIterations) * kPerIteration + 4 + 1 + 1 + 3;
    state.counters["evaluations"] =
        benchmark::Counter(static_cast<double>(perRun * state.iterations()), benchmark::Counter::kIsRate);
    Property_Free(&result);
    XML_Destroy(&document);
    XMLScript_Destroy(&script);
}
BENCHMARK(XMLScript_WhileLoop)->Unit(benchmark::kMillisecond);

// The reference: the same variable traffic through the cell and variable API.
void XMLScript_DirectCalls(benchmark::State &state)
{
    XMLScriptStruct *script = nullptr;
    XMLScript_Create(&script);
    PropertyStruct *a = nullptr, *b = nullptr;
    Property_Create(&a);
    Property_Create(&b);
    for (auto _ : state) {
        Property_SetInt32(a, 0);
        XMLScript_SetVar(script, "i", a);
        for (;;) {
            XMLScript_GetVar(script, "i", a);
            int32_t i = 0;
            Property_GetInt32(a, &i);
            if (!(kIterations > i))
                break;
            Property_SetInt32(b, i + 1);
            XMLScript_SetVar(script, "i", b);
        }
    }
    Property_Free(&a);
    Property_Free(&b);
    XMLScript_Destroy(&script);
}
BENCHMARK(XMLScript_DirectCalls)->Unit(benchmark::kMillisecond);

} // namespace
