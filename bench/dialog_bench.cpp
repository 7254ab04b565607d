// A skin's dialog of 20 controls in the window manager's layered window: each cycle
// one control changes (it is invalidated), every control ticks and the window runs
// its paint cycle (the changed area cleared and painted, the picture presented
// whole). Beside it, in the same run, memcpy of the whole picture as the reference
// of one present. Counters give the p50 and p99 of tick plus paint per cycle.
//   - headless display: the present copies the picture into the test display;
//   - an X server (Xvfb with a compositor, when one starts): the present pushes the
//     whole picture to the server;
//   - an idle dialog in the skin's run loop for one second of real time: CPU used
//     per second of wall time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "platform/display.h"
#include "tests/support/xvfb.h"
#include "ui/bcontrol.h"
#include "ui/bdialog.h"
#include "ui/canvas.h"
#include "ui/skin.h"
#include "ui/win32winman.h"

namespace {

constexpr int32_t kW = 400, kH = 300;

// A panel that fills its area with a half-transparent colour of its own.
int32_t Panel(void *data, int32_t code, ...)
{
    va_list args;
    va_start(args, code);
    int32_t answer = 0;
    if (code == CONTROL_MESSAGECREATE) {
        void **slot = ControlArg_Pointer<void *>(args);
        *slot = ControlArg_Pointer<ControlStruct>(args);
        answer = 1;
    } else if (code == CONTROL_MESSAGEDESTROY) {
        answer = 1;
    } else if (code == CONTROL_MESSAGEPAINT) {
        auto *control = static_cast<ControlStruct *>(data);
        answer = Canvas_FillRect(ControlArg_Pointer<CanvasStruct>(args), nullptr,
                                 0x80000000u | uint32_t(control->windowX * 97 + control->windowY * 13) % 0x80);
    }
    va_end(args);
    return answer;
}

std::string Bmp(int32_t width, int32_t height)
{
    std::string out = "BM";
    auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; i++)
            out += char((v >> (8 * i)) & 0xFF);
    };
    put32(uint32_t(54 + 4 * width * height));
    put32(0);
    put32(54);
    put32(40);
    put32(uint32_t(width));
    put32(uint32_t(height));
    put32(1 | 32 << 16);
    for (int i = 0; i < 6; i++)
        put32(0);
    for (int32_t i = 0; i < width * height; i++)
        put32(0xFF000000u | uint32_t(i * 2654435761u) >> 8);
    return out;
}

std::map<std::string, std::string> Files;
int Load(SkinStruct *, void *, const char *name, void *buffer, int32_t *size)
{
    auto it = Files.find(name);
    if (it == Files.end())
        return 0;
    if (buffer && *size >= int32_t(it->second.size()))
        memcpy(buffer, it->second.data(), it->second.size());
    *size = int32_t(it->second.size());
    return 1;
}

struct DialogRig {
    WindowManagerStruct *windowManager = nullptr;
    IWindowManager *wm = nullptr;
    SkinStruct *skin = nullptr;
    ControlManagerStruct *manager = nullptr;
    IScriptingObject *object = nullptr;
    ControlStruct *dialog = nullptr;
    std::vector<ControlStruct *> panels;

    bool Open()
    {
        if (!WindowManager_Create(&windowManager))
            return false;
        WindowManager_GetInterface(windowManager, &wm);
        Skin_Create(&skin);
        Skin_SetLoadCallback(skin, Load, nullptr);
        Skin_SetWindowManager(skin, wm);
        Skin_RegisterControlType(skin, "Dialog", Dialog_Callback);
        Skin_RegisterControlType(skin, "Panel", Panel);
        std::string objects;
        for (int i = 0; i < 20; i++)
            objects += "<Object Name=\"P" + std::to_string(i) + "\" Type=\"Panel\"><WindowX>" +
                       std::to_string(10 + (i % 5) * 76) + "</WindowX><WindowY>" + std::to_string(10 + (i / 5) * 70) +
                       "</WindowY><Width>64</Width><Height>56</Height><Visible>True</Visible></Object>";
        Files["main.lst"] = "skin.xml\n";
        Files["back.bmp"] = Bmp(kW, kH);
        Files["skin.xml"] = "<?xml version=\"1.0\"?><Application><Dialog><Object Name=\"Main\" Type=\"Dialog\">"
                            "<WindowX>20</WindowX><WindowY>20</WindowY><AutoSize>True</AutoSize>"
                            "<BackgroundImage>back.bmp</BackgroundImage>" +
                            objects + "</Object></Dialog></Application>";
        if (!Skin_Load(skin) || !Skin_CreateObjectByName(skin, "Application.Dialog", "Main", nullptr, &object))
            return false;
        void *record = nullptr;
        ScriptingObject_Cast(object, "Control", &record);
        dialog = static_cast<ControlStruct *>(record);
        Control_SetVisible(dialog, 1);
        Skin_GetControlManager(skin, &manager);
        for (ControlStruct *child = Linked_GetFirst(&dialog->children); child; child = child->links.next)
            panels.push_back(child);
        Cycle();
        return true;
    }
    void Cycle()
    {
        ControlManager_Tick(manager);
        while (Display_DispatchOne(WindowManager_GetDisplay(windowManager), 0)) {
        }
        wm->table->PaintAll(wm);
    }
    ~DialogRig()
    {
        if (dialog)
            Control_Dispose(dialog);
        if (object)
            ScriptingObject_Release(object);
        if (skin)
            Skin_Destroy(&skin);
        if (windowManager)
            WindowManager_Destroy(&windowManager);
    }
};

void ReportPercentiles(benchmark::State &state, std::vector<double> &samples)
{
    if (samples.empty())
        return;
    std::sort(samples.begin(), samples.end());
    state.counters["p50_ms"] = samples[samples.size() / 2] * 1e3;
    state.counters["p99_ms"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)] * 1e3;
}

void RunCycles(benchmark::State &state, DialogRig &rig)
{
    std::vector<double> samples;
    size_t next = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        Control_Invalidate(rig.panels[next++ % rig.panels.size()], nullptr);
        rig.Cycle();
        samples.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    ReportPercentiles(state, samples);
}

void BM_DialogCycleHeadless(benchmark::State &state)
{
    setenv("QUENBRY_DISPLAY", "headless", 1);
    DialogRig rig;
    if (!rig.Open()) {
        state.SkipWithError("the dialog did not open");
        return;
    }
    RunCycles(state, rig);
    unsetenv("QUENBRY_DISPLAY");
}
BENCHMARK(BM_DialogCycleHeadless)->Unit(benchmark::kMicrosecond);

void BM_DialogCycleX11(benchmark::State &state)
{
    XvfbServer server;
    if (!server.Start(640, 480, true)) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    const char *saved = std::getenv("DISPLAY");
    std::string previous = saved ? saved : "";
    server.Export();
    {
        DialogRig rig;
        if (rig.Open())
            RunCycles(state, rig);
        else
            state.SkipWithError("the dialog did not open");
    }
    previous.empty() ? unsetenv("DISPLAY") : setenv("DISPLAY", previous.c_str(), 1);
}
BENCHMARK(BM_DialogCycleX11)->Unit(benchmark::kMicrosecond);

// The reference: one copy of the whole picture, as a present makes it.
void BM_CopyWholePicture(benchmark::State &state)
{
    std::vector<uint8_t> from(size_t(kW) * kH * 4, 1), to(from.size());
    for (auto _ : state) {
        memcpy(to.data(), from.data(), from.size());
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CopyWholePicture)->Unit(benchmark::kMicrosecond);

void EndIdleLoop(TimerStruct *, void *userData)
{
    auto *rig = static_cast<DialogRig *>(userData);
    Skin_ExitLoop(rig->skin, rig, 0);
}

// The skin's run loop (ticks every 40 ms, paints only what changed) over a dialog
// that changes nothing, for one second of real time.
void BM_IdleDialogCpu(benchmark::State &state)
{
    setenv("QUENBRY_DISPLAY", "headless", 1);
    DialogRig rig;
    if (!rig.Open()) {
        state.SkipWithError("the dialog did not open");
        return;
    }
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        TimerStruct *timer = nullptr;
        Skin_AddTimerInt(rig.skin, EndIdleLoop, &rig, 1, 0, &timer, 1.0);
        std::clock_t cpuStart = std::clock();
        auto start = std::chrono::steady_clock::now();
        int32_t code = 0;
        Skin_EnterLoop(rig.skin, &rig, &code);
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpu += double(std::clock() - cpuStart) / CLOCKS_PER_SEC;
    }
    state.counters["cpu_percent_of_a_core"] = wall > 0 ? 100 * cpu / wall : 0;
    unsetenv("QUENBRY_DISPLAY");
}
BENCHMARK(BM_IdleDialogCpu)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
