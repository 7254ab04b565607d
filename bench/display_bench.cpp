// Display benchmarks against a virtual X server (Xvfb, no compositor): an 800 x 600
// picture presented per frame through MIT-SHM and through XPutImage, beside a
// memcpy of the same bytes; and an idle window's run loop (the skin's 0.04 s tick)
// measured for wake-ups per second and CPU, beside a bare 40 ms sleep loop.
#include "platform/display.h"
#include "platform/x11/x11.h"
#include "ui/skin.h"
#include "ui/win32winman.h"

// The test helper that starts and ends Xvfb, compiled in here.
#include "tests/support/xvfb.cpp"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

enum { FRAME_WIDTH = 800, FRAME_HEIGHT = 600 };

// Started at the first use, ended when the program ends.
XvfbServer *Server()
{
    static XvfbServer server;
    static bool started = [] {
        if (!server.Start(1024, 768, false))
            return false;
        server.Export();
        return true;
    }();
    return started ? &server : nullptr;
}

std::vector<uint8_t> Frame()
{
    std::vector<uint8_t> pixels(FRAME_WIDTH * FRAME_HEIGHT * 4);
    for (size_t i = 0; i < pixels.size(); i++)
        pixels[i] = static_cast<uint8_t>(i * 7);
    return pixels;
}

void Ignore(DisplayWindowStruct *, void *, const DisplayEvent *)
{
}

void BM_MemcpyFrame(benchmark::State &state)
{
    std::vector<uint8_t> from = Frame(), to(from.size());
    for (auto _ : state) {
        memcpy(to.data(), from.data(), from.size());
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(from.size()));
}
BENCHMARK(BM_MemcpyFrame);

void BM_PresentFrame(benchmark::State &state)
{
    if (!Server()) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    setenv("QUENBRY_X11_SHM", state.range(0) ? "1" : "0", 1);
    DisplayStruct *display = nullptr;
    if (!Display_OpenBackend("x11", &display)) {
        state.SkipWithError("no x11 display");
        return;
    }
    DisplayWindowStruct *window = nullptr;
    Display_CreateWindow(display, Ignore, nullptr, &window);
    Display_SetRect(window, 0, 0, FRAME_WIDTH, FRAME_HEIGHT);
    Display_SetVisible(window, 1);
    std::vector<uint8_t> pixels = Frame();
    Display_Present(window, pixels.data(), FRAME_WIDTH, FRAME_HEIGHT, FRAME_WIDTH * 4);
    if (state.range(0) && !DisplayX11_UsesShm(window))
        state.SkipWithError("the server does not share memory with us");
    for (auto _ : state) {
        pixels[0]++;  // a new frame each time
        Display_Present(window, pixels.data(), FRAME_WIDTH, FRAME_HEIGHT, FRAME_WIDTH * 4);
        // Every present must have reached the server before the next is timed.
        Display_DispatchOne(display, 0);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(pixels.size()));
    Display_DestroyWindow(&window);
    Display_Close(&display);
    unsetenv("QUENBRY_X11_SHM");
}
BENCHMARK(BM_PresentFrame)->ArgName("shm")->Arg(1)->Arg(0)->UseRealTime();

struct ThreadUsage {
    double cpuSeconds;
    long voluntarySwitches;
};

ThreadUsage Usage()
{
    struct rusage usage;
    getrusage(RUSAGE_THREAD, &usage);
    struct timespec cpu;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    return {static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) * 1e-9, usage.ru_nvcsw};
}

double Now()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void Report(benchmark::State &state, const ThreadUsage &before, const ThreadUsage &after, double seconds)
{
    state.counters["wakeups_per_s"] = static_cast<double>(after.voluntarySwitches - before.voluntarySwitches) / seconds;
    state.counters["cpu_percent"] = 100.0 * (after.cpuSeconds - before.cpuSeconds) / seconds;
}

// The least an idle loop of 25 ticks a second can cost.
void BM_IdleSleepReference(benchmark::State &state)
{
    for (auto _ : state) {
        ThreadUsage before = Usage();
        double start = Now();
        while (Now() - start < 2.0) {
            struct timespec wait = {0, 40000000};
            nanosleep(&wait, nullptr);
        }
        Report(state, before, Usage(), Now() - start);
    }
}
BENCHMARK(BM_IdleSleepReference)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void EndLoop(TimerStruct *, void *skin)
{
    Skin_ExitLoop(static_cast<SkinStruct *>(skin), skin, 0);
}

// A shown window and the skin's run loop with nothing to do for 2 s: only its tick.
void BM_IdleWindow(benchmark::State &state)
{
    if (!Server()) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    setenv("QUENBRY_DISPLAY", "x11", 1);
    WindowManagerStruct *manager = nullptr;
    WindowManager_Create(&manager);
    IWindowManager *wm = nullptr;
    WindowManager_GetInterface(manager, &wm);
    DisplayWindowStruct *window = nullptr;
    DisplayStruct *display = WindowManager_GetDisplay(manager);
    Display_CreateWindow(display, Ignore, nullptr, &window);
    Display_SetRect(window, 10, 10, 200, 100);
    Display_SetVisible(window, 1);
    std::vector<uint8_t> pixels(200 * 100 * 4, 0x80);
    Display_Present(window, pixels.data(), 200, 100, 800);
    SkinStruct *skin = nullptr;
    Skin_Create(&skin);
    Skin_SetWindowManager(skin, wm);
    for (auto _ : state) {
        TimerStruct *end = nullptr;
        Skin_AddTimerInt(skin, EndLoop, skin, 1, 0, &end, 2.0);
        ThreadUsage before = Usage();
        double start = Now();
        int32_t exitCode = 0;
        Skin_EnterLoop(skin, skin, &exitCode);
        Report(state, before, Usage(), Now() - start);
        Timer_Destroy(&end);
    }
    Skin_Destroy(&skin);
    Display_DestroyWindow(&window);
    WindowManager_Destroy(&manager);
    unsetenv("QUENBRY_DISPLAY");
}
BENCHMARK(BM_IdleWindow)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
