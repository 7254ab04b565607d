// Canvas operations over a whole 800 x 600 window buffer, beside memcpy of the same
// 1,920,000 bytes in the same run.
//
// Test images for "over" blits (premultiplied, generated here):
//   "panel"   — a skin-like panel: 40% of the pixels opaque (the panel's body), 30%
//               fully transparent (around it), 30% partial alpha (a soft shadow and
//               edge ramp), laid out in horizontal runs as a panel image has them.
//   "partial" — every pixel partial alpha (1 to 254), the blend's worst case.
//
// And a whole paint cycle of an 800 x 600 layered window on the headless display:
// the window cleared, an owner painting an opaque background, 20 panels of 160 x 120
// ("panel" pixels, drawn "over") and a frame round each, then the picture presented.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "platform/display.h"
#include "ui/bitmap.h"
#include "ui/canvas.h"
#include "ui/wininterface.h"

namespace {

constexpr int32_t kW = 800, kH = 600;
constexpr size_t kBytes = size_t{kW} * kH * 4;

uint32_t Premultiplied(std::mt19937 &random, uint32_t a)
{
    auto c = [&] { return static_cast<uint32_t>(random() % (a + 1)); };
    return a << 24 | c() << 16 | c() << 8 | c();
}

std::vector<uint32_t> Image(const char *name)
{
    std::mt19937 random(800600);
    std::vector<uint32_t> pixels(size_t{kW} * kH);
    const bool panel = std::strcmp(name, "panel") == 0;
    for (int32_t y = 0; y < kH; y++)
        for (int32_t x = 0; x < kW; x++) {
            uint32_t a;
            if (!panel) {
                a = 1 + random() % 254;
            } else {
                // Per row: 30% transparent margin, 15% ramp up, 40% body, 15% ramp down.
                int32_t t = x * 100 / kW;
                if (t < 30)
                    a = 0;
                else if (t < 45)
                    a = 1 + static_cast<uint32_t>((x - kW * 30 / 100) * 253 / (kW * 15 / 100));
                else if (t < 85)
                    a = 255;
                else
                    a = 254 - static_cast<uint32_t>((x - kW * 85 / 100) * 253 / (kW * 15 / 100));
            }
            pixels[size_t(y) * kW + x] = a == 0 ? 0 : Premultiplied(random, a);
        }
    return pixels;
}

struct Pair {
    std::vector<uint32_t> dest, source;
    CanvasStruct *d = nullptr, *s = nullptr;
    explicit Pair(std::vector<uint32_t> src) : dest(size_t{kW} * kH, 0x80402010u), source(std::move(src))
    {
        Canvas_Create(&d);
        Canvas_Create(&s);
        Canvas_SetBuffer(d, reinterpret_cast<uint8_t *>(dest.data()), kW, kH, 4 * kW);
        Canvas_SetBuffer(s, reinterpret_cast<uint8_t *>(source.data()), kW, kH, 4 * kW);
    }
    ~Pair()
    {
        Canvas_Destroy(&d);
        Canvas_Destroy(&s);
    }
};

void Bytes(benchmark::State &state)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBytes));
}

} // namespace

static void BM_Memcpy(benchmark::State &state)
{
    Pair p(Image("panel"));
    for (auto _ : state) {
        std::memcpy(p.dest.data(), p.source.data(), kBytes);
        benchmark::ClobberMemory();
    }
    Bytes(state);
}

static void BM_Canvas_Copy(benchmark::State &state)
{
    Pair p(Image("panel"));
    for (auto _ : state) {
        Canvas_Copy(p.d, p.s, 0, 0, 0, 0, kW, kH);
        benchmark::ClobberMemory();
    }
    Bytes(state);
}

// A block one column narrower than the buffer: copied row by row.
static void BM_Canvas_CopyRows(benchmark::State &state)
{
    Pair p(Image("panel"));
    for (auto _ : state) {
        Canvas_Copy(p.d, p.s, 1, 0, 1, 0, kW - 1, kH);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (kW - 1) * kH * 4);
}

static void BM_Canvas_OverPanel(benchmark::State &state)
{
    Pair p(Image("panel"));
    for (auto _ : state) {
        Canvas_Blit(p.d, p.s, 0, 0, 0, 0, kW, kH, CANVAS_BLIT_OVER);
        benchmark::ClobberMemory();
    }
    Bytes(state);
}

static void BM_Canvas_OverPartial(benchmark::State &state)
{
    Pair p(Image("partial"));
    for (auto _ : state) {
        Canvas_Blit(p.d, p.s, 0, 0, 0, 0, kW, kH, CANVAS_BLIT_OVER);
        benchmark::ClobberMemory();
    }
    Bytes(state);
}

static void BM_Canvas_Clear(benchmark::State &state)
{
    Pair p(Image("panel"));
    for (auto _ : state) {
        Canvas_Clear(p.d);
        benchmark::ClobberMemory();
    }
    Bytes(state);
}

static void BM_Canvas_FillOpaque(benchmark::State &state)
{
    Pair p(Image("panel"));
    for (auto _ : state) {
        Canvas_FillRect(p.d, nullptr, 0xFF336699);
        benchmark::ClobberMemory();
    }
    Bytes(state);
}

static void BM_Canvas_FillHalf(benchmark::State &state)
{
    Pair p(Image("panel"));
    for (auto _ : state) {
        Canvas_FillRect(p.d, nullptr, 0x80336699);
        benchmark::ClobberMemory();
    }
    Bytes(state);
}

namespace {

struct PanelOwner {
    IWindowCallback iface;
    BitmapStruct *panel = nullptr;
};

int PanelOwner_Mouse(IWindowCallback *, IWindow *, int32_t, int32_t, int32_t, int32_t) { return 1; }
int PanelOwner_Key(IWindowCallback *, IWindow *, int32_t, int32_t, int32_t, int32_t) { return 1; }
int PanelOwner_Event(IWindowCallback *, IWindow *) { return 1; }
int PanelOwner_Paint(IWindowCallback *self, IWindow *, CanvasStruct *canvas)
{
    auto *owner = reinterpret_cast<PanelOwner *>(self);
    Canvas_FillRect(canvas, nullptr, 0xFF202830);
    for (int32_t i = 0; i < 20; i++) {
        int32_t x = (i % 5) * 160, y = (i / 5) * 150;
        Canvas_DrawBitmap(canvas, owner->panel, x, y, nullptr);
        Rectangle frame{x, y, 160, 120};
        Canvas_DrawBorder(canvas, &frame, 0x80FFFFFF, 1);
    }
    return 1;
}
const IWindowCallbackTable kPanelOwnerTable = {
    .Mouse = PanelOwner_Mouse,
    .Key = PanelOwner_Key,
    .Paint = PanelOwner_Paint,
    .Activate = PanelOwner_Event,
    .Deactivate = PanelOwner_Event,
    .Minimize = PanelOwner_Event,
    .Restore = PanelOwner_Event,
    .Close = PanelOwner_Event,
};

} // namespace

static void BM_Window_Repaint(benchmark::State &state)
{
    DisplayStruct *display = nullptr;
    if (!Display_OpenBackend("headless", &display)) {
        state.SkipWithError("no headless display");
        return;
    }
    IWindowManager manager{};
    WindowHostStruct host{};
    WindowHost_Init(&host, display, &manager);
    PanelOwner owner;
    owner.iface.table = &kPanelOwnerTable;
    Bitmap_Create(&owner.panel);
    Bitmap_SetSize(owner.panel, 160, 120);
    std::vector<uint32_t> panel = Image("panel");
    for (int32_t y = 0; y < 120; y++)
        std::memcpy(owner.panel->pixels + y * 640, panel.data() + size_t(y) * kW + 200, 640);
    IWindow *window = nullptr;
    Window_Create(&host, &owner.iface, &window);
    window->table->SetRect(window, 0, 0, kW, kH);
    window->table->SetVisible(window, 1);
    for (auto _ : state) {
        window->table->Invalidate(window, nullptr);
        Window_PaintAll(&host);
    }
    window->table->Destroy(window);
    Bitmap_Destroy(&owner.panel);
    Display_Close(&display);
}

BENCHMARK(BM_Memcpy);
BENCHMARK(BM_Canvas_Copy);
BENCHMARK(BM_Canvas_CopyRows);
BENCHMARK(BM_Canvas_OverPanel);
BENCHMARK(BM_Canvas_OverPartial);
BENCHMARK(BM_Canvas_Clear);
BENCHMARK(BM_Canvas_FillOpaque);
BENCHMARK(BM_Canvas_FillHalf);
BENCHMARK(BM_Window_Repaint)->Unit(benchmark::kMillisecond);
