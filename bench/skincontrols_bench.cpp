// The built-in control types in a skin loaded from memory, painted into a layered
// window of the headless display, beside memcpy of the window's bytes in the same
// run:
//   - a full repaint of an 800 x 600 dialog: a colour box under an image of 800 x
//     600 (semi-transparent), 8 buttons of 120 x 32, 6 labels of 300 x 16 with text,
//     a progress bar of 600 x 20 with an edge band, a scroll box with a 16 x 400
//     bar, an animation of 48 x 48 and an edit of 300 x 20 with text;
//   - one progress step per tick (the value moved, the tick repainting the bar),
//     with its p50 and p99 in microseconds;
//   - typing 10,000 characters into a multi-line, word-breaking edit.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/display.h"
#include "tests/support/control_host.h"
#include "ui/banim.h"
#include "ui/bbutton.h"
#include "ui/bcontrol.h"
#include "ui/bprogress.h"
#include "ui/colorbox.h"
#include "ui/edit.h"
#include "ui/imagebox.h"
#include "ui/scroll.h"
#include "ui/static.h"
#include "ui/wininterface.h"

namespace {

using namespace control_skin;

// Times repaints of a skin dialog and typing into its edit control, with memcpy of matching sizes
// as the yardstick. SkinDialog generates images, font and markup in memory, loads them into a skin
// through a callback and creates the dialog on a headless display. No message loop runs: the
// repaint benchmarks change or invalidate a control and then call Skin_OnTick themselves, so the
// painting falls inside the timed step. The typing benchmark feeds characters directly to the edit
// and runs no tick in its loop.
constexpr int32_t kW = 800, kH = 600;
// Four bytes per pixel, 1920000 in total; the first operand is widened so that the product is
// computed as size_t.
constexpr size_t kBytes = size_t{kW} * kH * 4;

// Builds the markup of one object. The properties string is inserted unescaped, so it must already
// be well-formed elements; name is what Find() later compares with.
std::string Object(const char *name, const char *type, int x, int y, int w, int h, const std::string &properties)
{
    return std::string("<Object Name=\"") + name + "\" Type=\"" + type + "\"><WindowX>" + std::to_string(x) +
           "</WindowX><WindowY>" + std::to_string(y) + "</WindowY><Width>" + std::to_string(w) + "</Width><Height>" +
           std::to_string(h) + "</Height>" + properties + "<Visible>True</Visible></Object>";
}

// Owns the display, the skin and the file contents for one benchmark run. The skin is given the
// address of files, so an instance has to stay where it was built and must not be copied.
struct SkinDialog {
    DisplayStruct *display = nullptr;
    HostedWindows windows;
    SkinStruct *skin = nullptr;
    std::map<std::string, std::string> files;
    ControlStruct *main = nullptr;

    // Registers the control types and fills the files map before Skin_Load, since loading asks the
    // callback for files and creating the dialog needs the types.
    SkinDialog()
    {
        Display_OpenBackend("headless", &display);
        WindowHost_Init(&windows.host, display, &windows.iface);
        Skin_Create(&skin);
        Skin_SetWindowManager(skin, &windows.iface);
        Skin_SetLoadCallback(skin, ServeFiles, &files);
        ColorBox_Register(skin);
        ImageBox_Register(skin);
        Progress_Register(skin);
        Static_Register(skin);
        Button_Register(skin);
        Animation_Register(skin);
        ScrollBox_Register(skin);
        Edit_Register(skin);
        std::vector<uint32_t> panel(size_t(kW) * kH);
        // The top byte, used as alpha, rises from 0 at the left edge to 254 at the right; green
        // follows the row and blue is constant. At x = 400, y = 300 the pixel is 0x7F002C40, so
        // blending meets many different alpha values.
        for (int32_t y = 0; y < kH; y++)
            for (int32_t x = 0; x < kW; x++)
                panel[size_t(y) * kW + x] = uint32_t((x * 255 / kW) << 24 | (y & 0xFF) << 8 | 0x40);
        files["panel.bmp"] = Text(Bmp32(kW, kH, panel));
        files["button.bmp"] = Text(Solid(120, 32, 0x3060A0));
        files["empty.bmp"] = Text(Solid(600, 20, 0x202020));
        files["full.bmp"] = Text(Solid(600, 20, 0x20C040));
        files["edge.bmp"] = Text(Solid(600, 20, 0xFFFFFF));
        // A grey ramp from 0 to 255 across the width. Multiplying by 0x010101 copies the level
        // into three channels: x = 300 gives 127, or 0x7F7F7F.
        files["flow.bmp"] =
            Text(test_font::Bmp24(600, 20, [](int x, int) { return uint32_t(x * 255 / 599) * 0x010101u; }));
        files["bar.bmp"] = Text(Solid(16, 400, 0x808080));
        files["arrow.bmp"] = Text(Solid(16, 16, 0xC0C0C0));
        files["cap.bmp"] = Text(Solid(16, 4, 0x404040));
        files["anim.bmp"] = Text(Solid(48, 48, 0x808080));
        std::vector<uint8_t> sheet = test_font::WhiteSheet(4, 4);
        files["f.bmp"] = Text(sheet);
        // The font's description is stored under the image name plus ".info"; the controls name
        // just f.bmp.
        files["f.bmp.info"] = test_font::TextFontInfo();
        std::string children = Object("Panel", "ImageBox", 0, 0, kW, kH, "<Image>panel.bmp</Image>");
        // Four columns and two rows: button 5 lands in column 1, row 1, at x = 150, y = 80.
        for (int i = 0; i < 8; i++)
            children += Object(("B" + std::to_string(i)).c_str(), "Button", 20 + 130 * (i % 4), 40 + 40 * (i / 4), 120,
                               32, "<NormalImage>button.bmp</NormalImage>");
        for (int i = 0; i < 6; i++)
            children += Object(("S" + std::to_string(i)).c_str(), "Static", 20, 140 + 20 * i, 300, 16,
                               "<FontName>f.bmp</FontName><Text>a line of text.. of some length</Text>"
                               "<BackgroundColor>0x80FFFFFF</BackgroundColor>");
        // The progress benchmark depends on this name and on MaxValue 1000, where its value wraps.
        children += Object("Bar", "Progress", 100, 300, 600, 20,
                           "<EmptyImage>empty.bmp</EmptyImage><FullImage>full.bmp</FullImage>"
                           "<FlowImage>flow.bmp</FlowImage><EdgeImage>edge.bmp</EdgeImage><EdgeWidth>6</EdgeWidth>"
                           "<EdgeWindow>4</EdgeWindow><AlphaWindow>8</AlphaWindow><MaxValue>1000</MaxValue>"
                           "<Value>400</Value>");
        children += Object("Scroll", "ScrollBox", 700, 100, 16, 400,
                           "<VerticalBackgroundNormal>bar.bmp</VerticalBackgroundNormal>"
                           "<VerticalFirstArrowNormal>arrow.bmp</VerticalFirstArrowNormal>"
                           "<VerticalSecondArrowNormal>arrow.bmp</VerticalSecondArrowNormal>"
                           "<VerticalFirstSliderNormal>cap.bmp</VerticalFirstSliderNormal>"
                           "<VerticalSecondSliderNormal>cap.bmp</VerticalSecondSliderNormal>"
                           "<VerticalRepeatSliderNormal>cap.bmp</VerticalRepeatSliderNormal>"
                           "<VerticalMaxPosition>100</VerticalMaxPosition><VerticalPageSize>20</VerticalPageSize>"
                           "<VerticalScrollBarVisible>True</VerticalScrollBarVisible>");
        children += Object("Anim", "ImageBox", 600, 40, 48, 48, "<Image>anim.bmp</Image>");
        // The typing benchmark looks this edit up by name and changes its alignment before it
        // starts.
        children += Object("Entry", "Edit", 20, 400, 300, 20, "<FontName>f.bmp</FontName><Text>some text</Text>");
        // The list file leads to skin.xml, whose Main object encloses the children built above.
        files["main.lst"] = "skin.xml\n";
        files["skin.xml"] = "<?xml version=\"1.0\"?><Application><Dialog><Object Name=\"Main\" Type=\"ColorBox\">"
                            "<Width>800</Width><Height>600</Height><Color>0xFF101010</Color><Visible>True</Visible>" +
                            children + "</Object></Dialog></Application>";
        Skin_Load(skin);
        IScriptingObject *object = nullptr;
        // The path follows the element nesting in skin.xml and "Main" is the Name attribute inside
        // it. If no object comes back, main stays null.
        Skin_CreateObjectByName(skin, "Application.Dialog", "Main", nullptr, &object);
        void *control = nullptr;
        if (object) {
            ScriptingObject_Cast(object, "Control", &control);
            ScriptingObject_Release(object);
        }
        main = static_cast<ControlStruct *>(control);
        // One tick during setup, so that work left over from creating the dialog isn't charged to
        // the first timed step.
        Skin_OnTick(skin->tickTimer, skin);
    }
    // The skin goes before the display its windows were hosted on. The files map is a member and
    // outlives this body, so it is still there while the skin is destroyed.
    ~SkinDialog()
    {
        Skin_Destroy(&skin);
        Display_Close(&display);
    }
    // Searches the direct children of main, without descending, and returns null if no name
    // matches. The reference is dropped before returning, so the result is borrowed: use it while
    // the dialog lives and don't release it.
    ControlStruct *Find(const char *name)
    {
        ControlStruct *child = nullptr;
        Control_GetFirstChildInt(main, &child);
        while (child && strcmp(child->name, name) != 0) {
            // The next sibling is fetched while the current child is still referenced, because the
            // walk needs a valid child to step from.
            ControlStruct *next = nullptr;
            Control_GetNextInt(child, &next);
            Control_Release(&child);
            child = next;
        }
        // Control_Release takes the address of the pointer, so its value is saved first.
        ControlStruct *found = child;
        if (child)
            Control_Release(&child);
        return found;
    }
};

// Both buffers are filled beforehand, so their pages are already in place when timing starts.
// DoNotOptimize and ClobberMemory keep the compiler from dropping the copy.
void Memcpy(benchmark::State &state, size_t bytes)
{
    std::vector<uint8_t> a(bytes, 1), b(bytes, 2);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), bytes);
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

} // namespace

static void BM_Memcpy800x600(benchmark::State &state)
{
    Memcpy(state, kBytes);
}
BENCHMARK(BM_Memcpy800x600);

// Invalidating the main control and the tick that follows are timed together. Bytes are counted
// once per window, however many controls overlap, to match BM_Memcpy800x600.
static void BM_SkinDialogFullRepaint(benchmark::State &state)
{
    SkinDialog dialog;
    for (auto _ : state) {
        Control_Invalidate(dialog.main, nullptr);
        Skin_OnTick(dialog.skin->tickTimer, dialog.skin);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBytes));
}
BENCHMARK(BM_SkinDialogFullRepaint)->Unit(benchmark::kMillisecond);

// 48000 bytes, the area of the progress bar at four bytes per pixel.
static void BM_Memcpy600x20(benchmark::State &state)
{
    Memcpy(state, 600 * 20 * 4);
}
BENCHMARK(BM_Memcpy600x20);

// One value step and the tick that repaints it; p50 and p99 of the steps.
static void BM_ProgressStepPerTick(benchmark::State &state)
{
    SkinDialog dialog;
    ControlStruct *bar = dialog.Find("Bar");
    PropertyStruct *value = nullptr;
    Property_Create(&value);
    std::vector<double> micros;
    int32_t v = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        // Runs 4, 8, ... 996, 0, so the value differs from the previous one in each step and the
        // bar has something to repaint. One step is 2.4 pixels of the 600-pixel width.
        v = (v + 4) % 1000;
        Property_SetInt32(value, v);
        Control_SetProperty(bar, "Value", value);
        Skin_OnTick(dialog.skin->tickTimer, dialog.skin);
        // The elapsed time is computed before push_back runs, so growth of the vector doesn't
        // enter the sample, though it does count in the benchmark's own time.
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    Property_Free(&value);
    // The percentiles are picked by index from the sorted samples: with 200 of them, p50 is entry
    // 100 and p99 entry 198. A single sample serves as both.
    std::sort(micros.begin(), micros.end());
    if (!micros.empty()) {
        state.counters["p50_us"] = micros[micros.size() / 2];
        state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    }
}
BENCHMARK(BM_ProgressStepPerTick)->Unit(benchmark::kMicrosecond);

// 10,000 characters typed into a multi-line, word-breaking edit, then cleared.
static void BM_EditType10000(benchmark::State &state)
{
    SkinDialog dialog;
    ControlStruct *entry = dialog.Find("Entry");
    PropertyStruct *value = nullptr;
    Property_Create(&value);
    // One property object serves twice: first for the alignment, then for the text written back
    // after each round.
    Property_SetString(value, "Multiline Wordbreak");
    Control_SetProperty(entry, "FontAlign", value);
    Property_SetString(value, "");
    const char words[] = "type some words ";
    for (auto _ : state) {
        // The phrase has 16 characters, so i % 16 never reaches the terminator, and 10000
        // characters are exactly 625 repetitions.
        for (int i = 0; i < 10000; i++)
            Edit_Char(static_cast<EditStruct *>(entry->data), words[i % 16]);
        // Resetting the text is kept out of the measured time.
        state.PauseTiming();
        Control_SetProperty(entry, "Text", value);
        state.ResumeTiming();
    }
    Property_Free(&value);
}
// One iteration is the whole run of 10000 characters, so the reported milliseconds divided by 10
// are microseconds per character.
BENCHMARK(BM_EditType10000)->Unit(benchmark::kMillisecond)->Iterations(1);
