// A full repaint of an 800 x 600 dialog of 20 controls, beside memcpy of the same
// 1,920,000 bytes in the same run: into a buffer as the window's paint cycle does
// it (the dirty rectangle cleared transparent, then the dialog's tree painted), and
// through a layered window on the headless display (the whole window invalidated,
// then its paint cycle: clear, paint, one present of the picture).
//
// The dialog (premultiplied images generated here):
//   - the dialog itself: an 800 x 600 background image blended "over" (a panel: 30%
//     transparent margin, 15% alpha ramps each side, 40% opaque body per row);
//   - 8 buttons of 120 x 32 (opaque images with a one-pixel half-alpha rim);
//   - 6 text lines of 300 x 16 (semi-transparent fills);
//   - a progress bar of 600 x 20 (an opaque fill over half of it) in a panel of
//     640 x 60 (a semi-transparent fill) holding it;
//   - 3 icons of 48 x 48 (partial-alpha images), one of them under a child.
#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "platform/display.h"
#include "tests/support/fake_window.h"
#include "ui/bcontrol.h"
#include "ui/canvas.h"
#include "ui/wininterface.h"

namespace {

constexpr int32_t kW = 800, kH = 600;
constexpr size_t kBytes = size_t{kW} * kH * 4;

// An image a control blends over its own area.
struct Image {
    std::vector<uint32_t> pixels;
    CanvasStruct *canvas = nullptr;
    int32_t width, height;
    Image(int32_t w, int32_t h, uint32_t (*pixel)(std::mt19937 &, int32_t x, int32_t y, int32_t w, int32_t h))
        : pixels(size_t(w) * h), width(w), height(h)
    {
        std::mt19937 random(static_cast<uint32_t>(w * 7919 + h));
        for (int32_t y = 0; y < h; y++)
            for (int32_t x = 0; x < w; x++)
                pixels[size_t(y) * w + x] = pixel(random, x, y, w, h);
        Canvas_Create(&canvas);
        Canvas_SetBuffer(canvas, reinterpret_cast<uint8_t *>(pixels.data()), w, h, 4 * w);
    }
    ~Image() { Canvas_Destroy(&canvas); }
};

uint32_t Premultiplied(std::mt19937 &random, uint32_t a)
{
    auto c = [&] { return static_cast<uint32_t>(random() % (a + 1)); };
    return a << 24 | c() << 16 | c() << 8 | c();
}

uint32_t PanelPixel(std::mt19937 &random, int32_t x, int32_t, int32_t w, int32_t)
{
    int32_t t = x * 100 / w;
    uint32_t a = t < 30 ? 0 : t < 45 ? 1 + static_cast<uint32_t>((x - w * 30 / 100) * 253 / (w * 15 / 100))
                 : t < 85 ? 255 : 254 - static_cast<uint32_t>((x - w * 85 / 100) * 253 / (w * 15 / 100));
    return a == 0 ? 0 : Premultiplied(random, a);
}
uint32_t ButtonPixel(std::mt19937 &random, int32_t x, int32_t y, int32_t w, int32_t h)
{
    bool rim = x == 0 || y == 0 || x == w - 1 || y == h - 1;
    return Premultiplied(random, rim ? 128 : 255);
}
uint32_t IconPixel(std::mt19937 &random, int32_t, int32_t, int32_t, int32_t)
{
    return Premultiplied(random, 1 + random() % 254);
}

// Two control types: one blends its image over its area, one fills a colour.
const char BenchTag[] = "BenchControl:.\\controls_bench";
struct BenchData {
    const char *tag;
    ControlStruct *owner;
    Image *image;
    uint32_t colour;
};
std::vector<std::unique_ptr<BenchData>> *Records = nullptr;
Image *NextImage = nullptr;
uint32_t NextColour = 0;

int32_t BenchProcedure(void *data, int32_t code, ...)
{
    va_list args;
    va_start(args, code);
    int32_t answer = 0;
    auto *record = static_cast<BenchData *>(data);
    if (code == CONTROL_MESSAGECREATE) {
        void **slot = ControlArg_Pointer<void *>(args);
        Records->push_back(std::make_unique<BenchData>(
            BenchData{BenchTag, ControlArg_Pointer<ControlStruct>(args), NextImage, NextColour}));
        *slot = Records->back().get();
        answer = 1;
    } else if (code == CONTROL_MESSAGEPAINT) {
        auto *canvas = ControlArg_Pointer<CanvasStruct>(args);
        if (record->image)
            Canvas_Blit(canvas, record->image->canvas, 0, 0, 0, 0, record->image->width, record->image->height,
                        CANVAS_BLIT_OVER);
        else
            Canvas_FillRect(canvas, nullptr, record->colour);
        answer = 1;
    } else if (code == CONTROL_MESSAGEDESTROY) {
        answer = 1;
    }
    va_end(args);
    return answer;
}

// Windows of a fake list, or layered windows of a host over the headless display.
struct FakeSkin {
    ISkin iface;
    FakeWindowList windows;
    WindowHostStruct *host = nullptr;
    static int CreateWindow(ISkin *self, IWindowCallback *owner, IWindow **window)
    {
        FakeSkin *skin = reinterpret_cast<FakeSkin *>(self);
        return skin->host ? Window_Create(skin->host, owner, window) : skin->windows.Create(owner, window);
    }
    static inline const ISkinTable table = {.CreateWindow = CreateWindow};
    FakeSkin() : iface{&table} {}
};

struct Dialog {
    FakeSkin skin;
    ControlManagerStruct *manager = nullptr;
    std::vector<std::unique_ptr<BenchData>> records;
    Image background{kW, kH, PanelPixel}, button{120, 32, ButtonPixel}, icon{48, 48, IconPixel};
    ControlStruct *top = nullptr;
    std::vector<ControlStruct *> handles;
    std::vector<uint32_t> buffer = std::vector<uint32_t>(size_t{kW} * kH);
    CanvasStruct *canvas = nullptr;
    int32_t controls = 0;

    ControlStruct *Add(ControlStruct *parent, int32_t x, int32_t y, int32_t w, int32_t h, Image *image,
                       uint32_t colour)
    {
        ControlStruct *control = nullptr;
        Control_Create(parent, manager, &control);
        NextImage = image;
        NextColour = colour;
        Control_SetProcedure(control, BenchProcedure);
        Control_SetPosition(control, x, y);
        Control_SetSize(control, w, h);
        Control_SetVisible(control, 1);
        handles.push_back(control);
        controls++;
        return control;
    }
    explicit Dialog(WindowHostStruct *host = nullptr)
    {
        skin.host = host;
        Records = &records;
        ControlManager_Create(&manager);
        ControlManager_SetSkinService(manager, &skin.iface);
        top = Add(nullptr, 0, 0, kW, kH, &background, 0);
        for (int i = 0; i < 8; i++)
            Add(top, 20 + (i % 4) * 190, 440 + (i / 4) * 60, 120, 32, &button, 0);
        for (int i = 0; i < 6; i++)
            Add(top, 40, 40 + i * 24, 300, 16, nullptr, 0xC0303030);
        ControlStruct *panel = Add(top, 80, 300, 640, 60, nullptr, 0x80204060);
        ControlStruct *bar = Add(panel, 20, 20, 600, 20, nullptr, 0xFF1010A0);
        (void)bar;
        for (int i = 0; i < 3; i++)
            Add(top, 500 + i * 80, 60, 48, 48, &icon, 0);
        Canvas_Create(&canvas);
        Canvas_SetBuffer(canvas, reinterpret_cast<uint8_t *>(buffer.data()), kW, kH, 4 * kW);
    }
    ~Dialog()
    {
        Control_Dispose(top);
        for (ControlStruct *&c : handles)
            Control_Release(&c);
        ControlManager_Destroy(&manager);
        Canvas_Destroy(&canvas);
        Records = nullptr;
    }
    // The window's paint of one dirty rectangle covering the whole window.
    void Repaint()
    {
        Rectangle whole = {0, 0, kW, kH};
        Canvas_SetOrigin(canvas, 0, 0);
        Canvas_SetClip(canvas, &whole);
        Canvas_Clear(canvas);
        top->windowCallback.table->Paint(&top->windowCallback, top->window, canvas);
    }
};

} // namespace

static void BM_Memcpy800x600(benchmark::State &state)
{
    std::vector<uint8_t> a(kBytes, 1), b(kBytes, 2);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), kBytes);
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBytes));
}
BENCHMARK(BM_Memcpy800x600);

static void BM_DialogFullRepaint(benchmark::State &state)
{
    Dialog dialog;
    for (auto _ : state) {
        dialog.Repaint();
        benchmark::DoNotOptimize(dialog.buffer.data());
        benchmark::ClobberMemory();
    }
    state.counters["controls"] = dialog.controls;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBytes));
}
BENCHMARK(BM_DialogFullRepaint)->Unit(benchmark::kMillisecond);

static void BM_DialogFullRepaintHeadlessWindow(benchmark::State &state)
{
    DisplayStruct *display = nullptr;
    Display_OpenBackend("headless", &display);
    IWindowManager manager{};
    WindowHostStruct host{};
    WindowHost_Init(&host, display, &manager);
    {
        Dialog dialog(&host);
        WindowStruct *window = Window_FromInterface(dialog.top->window);
        for (auto _ : state) {
            dialog.top->window->table->Invalidate(dialog.top->window, nullptr);
            Window_PaintInt(window);
            benchmark::ClobberMemory();
        }
        state.counters["controls"] = dialog.controls;
    }
    Display_Close(&display);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBytes));
}
BENCHMARK(BM_DialogFullRepaintHeadlessWindow)->Unit(benchmark::kMillisecond);
