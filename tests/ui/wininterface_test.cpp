// Layered windows on the headless display: the paint cycle (transparent clear of
// each dirty rectangle, the owner's Paint once per rectangle, one present per cycle,
// hidden, minimized, clean and 0 x 0 windows skipped, the picture following a resize
// at the next paint), the state rules and their fatal preconditions, titles, and
// rectangles the display refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/display.h"
#include "platform/headless/headless.h"
#include "support/log_capture.h"
#include "ui/canvas.h"
#include "ui/dirtyman.h"
#include "ui/wininterface.h"

namespace {

// An owner that records each Paint's clip and fills it with its colour (0: paints
// nothing).
struct Owner {
    IWindowCallback iface;
    uint32_t colour = 0xFFFF0000;
    std::vector<Rectangle> paints;
    static Owner *From(IWindowCallback *self) { return reinterpret_cast<Owner *>(self); }
};

int OwnerMouse(IWindowCallback *, IWindow *, int32_t, int32_t, int32_t, int32_t) { return 1; }
int OwnerKey(IWindowCallback *, IWindow *, int32_t, int32_t, int32_t, int32_t) { return 1; }
int OwnerPaint(IWindowCallback *self, IWindow *, CanvasStruct *canvas)
{
    Owner *owner = Owner::From(self);
    Rectangle clip{};
    Canvas_GetClip(canvas, &clip);
    int32_t ox = -1, oy = -1;
    Canvas_GetOrigin(canvas, &ox, &oy);
    EXPECT_EQ(ox, 0);
    EXPECT_EQ(oy, 0);
    owner->paints.push_back(clip);
    if (owner->colour)
        Canvas_FillRect(canvas, nullptr, owner->colour);
    return 1;
}
int OwnerEvent(IWindowCallback *, IWindow *) { return 1; }
const IWindowCallbackTable kOwnerTable = {
    .Mouse = OwnerMouse,
    .Key = OwnerKey,
    .Paint = OwnerPaint,
    .Activate = OwnerEvent,
    .Deactivate = OwnerEvent,
    .Minimize = OwnerEvent,
    .Restore = OwnerEvent,
    .Close = OwnerEvent,
};

struct Events {
    std::vector<uint32_t> messages;
    WindowStruct *window = nullptr;
} events;
void RecordEvent(WindowStruct *window, const DisplayEvent *event)
{
    events.window = window;
    events.messages.push_back(event->message);
}

class WindowTest : public ::testing::Test {
  protected:
    DisplayStruct *display = nullptr;
    IWindowManager manager{};
    WindowHostStruct host{};
    Owner owner;
    IWindow *window = nullptr;

    void SetUp() override
    {
        ASSERT_EQ(Display_OpenBackend("headless", &display), 1);
        WindowHost_Init(&host, display, &manager, RecordEvent);
        owner.iface.table = &kOwnerTable;
        Window_Create(&host, &owner.iface, &window);
        events = {};
    }
    void TearDown() override
    {
        if (window)
            window->table->Destroy(window);
        EXPECT_EQ(WindowHost_IsEmpty(&host), 1);
        Display_Close(&display);
    }
    DisplayWindowStruct *Handle(IWindow *w)
    {
        void *handle = nullptr;
        w->table->GetHandle(w, &handle);
        return static_cast<DisplayWindowStruct *>(handle);
    }
    uint64_t Presents(IWindow *w)
    {
        HeadlessWindowInfo info{};
        Headless_GetWindowInfo(Handle(w), &info);
        return info.presentCount;
    }
    // The last presented picture, top row first: '.' transparent, '#' opaque red,
    // 'g' opaque green, '?' anything else.
    std::vector<std::string> Picture(IWindow *w)
    {
        const uint8_t *pixels = nullptr;
        int32_t width = 0, height = 0;
        std::vector<std::string> rows;
        if (!Headless_GetPicture(Handle(w), &pixels, &width, &height))
            return rows;
        for (int32_t y = 0; y < height; y++) {
            std::string row;
            for (int32_t x = 0; x < width; x++) {
                const uint8_t *p = pixels + 4 * (y * width + x);
                uint32_t v = uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
                row += v == 0 ? '.' : v == 0xFFFF0000 ? '#' : v == 0xFF00FF00 ? 'g' : '?';
            }
            rows.push_back(row);
        }
        return rows;
    }
    void Show(int32_t width, int32_t height)
    {
        window->table->SetRect(window, 10, 20, width, height);
        window->table->SetVisible(window, 1);
    }
    void Invalidate(int32_t x, int32_t y, int32_t width, int32_t height)
    {
        Rectangle r{x, y, width, height};
        window->table->Invalidate(window, &r);
    }
};

using Pictures = std::vector<std::string>;

} // namespace

TEST_F(WindowTest, AnOwnerThatPaintsNothingGivesATransparentPicture)
{
    Show(4, 3);
    owner.colour = 0;
    window->table->Invalidate(window, nullptr);
    Window_PaintAll(&host);
    EXPECT_EQ(Picture(window), (Pictures{"....", "....", "...."}));
    EXPECT_EQ(Presents(window), 1u);
}

TEST_F(WindowTest, EachDirtyRectangleIsClearedAndPaintedOnceAndPresentedOnce)
{
    Show(6, 3);
    window->table->Invalidate(window, nullptr);
    Window_PaintAll(&host);
    EXPECT_EQ(Picture(window), (Pictures{"######", "######", "######"}));
    owner.paints.clear();

    // Two areas: each cleared to transparent (the owner paints nothing now), the
    // rest of the picture kept.
    owner.colour = 0;
    Invalidate(0, 0, 2, 1);
    Invalidate(4, 2, 2, 1);
    Window_PaintAll(&host);
    EXPECT_EQ(Picture(window), (Pictures{"..####", "######", "####.."}));
    ASSERT_EQ(owner.paints.size(), 2u);
    EXPECT_EQ(Presents(window), 2u);

    // Painting green into one area, the clip holds the owner to it.
    owner.colour = 0xFF00FF00;
    Invalidate(1, 1, 3, 1);
    Window_PaintAll(&host);
    EXPECT_EQ(Picture(window), (Pictures{"..####", "#ggg##", "####.."}));
    ASSERT_EQ(owner.paints.size(), 3u);
    const Rectangle &last = owner.paints.back();
    EXPECT_EQ(last.X, 1);
    EXPECT_EQ(last.Y, 1);
    EXPECT_EQ(last.Width, 3);
    EXPECT_EQ(last.Height, 1);
    EXPECT_EQ(Presents(window), 3u);

    // A clean window paints and presents nothing.
    Window_PaintAll(&host);
    EXPECT_EQ(owner.paints.size(), 3u);
    EXPECT_EQ(Presents(window), 3u);
}

TEST_F(WindowTest, HiddenAndMinimizedWindowsAreSkippedUntilShown)
{
    window->table->SetRect(window, 0, 0, 4, 2);
    window->table->Invalidate(window, nullptr);
    Window_PaintAll(&host);
    EXPECT_TRUE(owner.paints.empty());
    EXPECT_EQ(Presents(window), 0u);
    window->table->SetVisible(window, 1);
    Window_PaintAll(&host); // the area marked while hidden is painted now
    EXPECT_EQ(owner.paints.size(), 1u);
    EXPECT_EQ(Presents(window), 1u);

    window->table->Minimize(window, 1);
    window->table->Invalidate(window, nullptr);
    Window_PaintAll(&host);
    EXPECT_EQ(Presents(window), 1u);
    window->table->Minimize(window, 0);
    Window_PaintAll(&host);
    EXPECT_EQ(Presents(window), 2u);
}

TEST_F(WindowTest, AWindowWithoutASizeDrawsAndPresentsNothing)
{
    window->table->SetVisible(window, 1);
    window->table->Invalidate(window, nullptr);
    Invalidate(0, 0, 5, 5);
    Window_PaintAll(&host);
    EXPECT_TRUE(owner.paints.empty());
    EXPECT_EQ(Presents(window), 0u);
    EXPECT_EQ(Window_FromInterface(window)->bitmap, nullptr);
    EXPECT_EQ(Window_FromInterface(window)->canvas, nullptr);
}

TEST_F(WindowTest, AResizeKeepsTheOldPictureUntilTheNextPaint)
{
    Show(4, 2);
    window->table->Invalidate(window, nullptr);
    Window_PaintAll(&host);
    window->table->SetRect(window, 10, 20, 6, 3);
    WindowStruct *record = Window_FromInterface(window);
    EXPECT_EQ(record->bitmapWidth, 4);
    EXPECT_EQ(Picture(window), (Pictures{"####", "####"}));
    window->table->Invalidate(window, nullptr);
    Window_PaintAll(&host);
    EXPECT_EQ(record->bitmapWidth, 6);
    EXPECT_EQ(Picture(window), (Pictures{"######", "######", "######"}));
    // Shrinking clips what was marked before.
    Invalidate(0, 0, 6, 3);
    window->table->SetRect(window, 10, 20, 2, 1);
    Window_PaintAll(&host);
    EXPECT_EQ(Picture(window), (Pictures{"##"}));
    EXPECT_EQ(owner.paints.back().Width, 2);
}

TEST_F(WindowTest, WindowsPaintInCreationOrderEachWithOnePresent)
{
    Owner second;
    second.iface.table = &kOwnerTable;
    second.colour = 0xFF00FF00;
    IWindow *other = nullptr;
    Window_Create(&host, &second.iface, &other);
    Show(2, 1);
    other->table->SetRect(other, 0, 0, 1, 2);
    other->table->SetVisible(other, 1);
    window->table->Invalidate(window, nullptr);
    other->table->Invalidate(other, nullptr);
    Window_PaintAll(&host);
    EXPECT_EQ(Picture(window), (Pictures{"##"}));
    EXPECT_EQ(Picture(other), (Pictures{"g", "g"}));
    EXPECT_EQ(Presents(window), 1u);
    EXPECT_EQ(Presents(other), 1u);
    other->table->Destroy(other);
    EXPECT_EQ(Linked_GetCount(&host.windows), 1);
}

TEST_F(WindowTest, StateChangesFollowTheirRules)
{
    int32_t v = -1;
    window->table->IsVisible(window, &v);
    EXPECT_EQ(v, 0);
    // Activating a hidden window shows it first.
    window->table->SetRect(window, 0, 0, 3, 3);
    window->table->Activate(window, 1);
    window->table->IsVisible(window, &v);
    EXPECT_EQ(v, 1);
    window->table->IsActive(window, &v);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(host.activating, 0);
    window->table->SetCapture(window, 1);
    window->table->HasCapture(window, &v);
    EXPECT_EQ(v, 1);
    // Minimizing releases the capture; hiding takes the activation away.
    window->table->Minimize(window, 1);
    window->table->HasCapture(window, &v);
    EXPECT_EQ(v, 0);
    window->table->IsMinimized(window, &v);
    EXPECT_EQ(v, 1);
    window->table->Minimize(window, 0);
    window->table->SetVisible(window, 0);
    window->table->IsActive(window, &v);
    EXPECT_EQ(v, 0);
    // Disabling releases capture and activation; asking twice changes nothing.
    window->table->Activate(window, 1);
    window->table->SetCapture(window, 1);
    window->table->SetDisabled(window, 1);
    window->table->SetDisabled(window, 1);
    window->table->IsDisabled(window, &v);
    EXPECT_EQ(v, 1);
    window->table->HasCapture(window, &v);
    EXPECT_EQ(v, 0);
    window->table->IsActive(window, &v);
    EXPECT_EQ(v, 0);
    window->table->SetDisabled(window, 0);
    window->table->IsDisabled(window, &v);
    EXPECT_EQ(v, 0);
}

TEST_F(WindowTest, TitleManagerAndHandle)
{
    window->table->SetTitle(window, "Downloads \xC3\xA9t\xC3\xA9");
    const char *title = nullptr;
    window->table->GetTitle(window, &title);
    EXPECT_STREQ(title, "Downloads \xC3\xA9t\xC3\xA9");
    char small[6];
    window->table->GetTitleBuffer(window, small, sizeof(small));
    EXPECT_STREQ(small, "Downl");
    HeadlessWindowInfo info{};
    Headless_GetWindowInfo(Handle(window), &info);
    EXPECT_STREQ(info.title, "Downloads \xC3\xA9t\xC3\xA9");
    IWindowManager *m = nullptr;
    window->table->GetManager(window, &m);
    EXPECT_EQ(m, &manager);
}

TEST_F(WindowTest, ARectangleTheDisplayCannotTakeIsRefusedWithALogLine)
{
    LogCapture log;
    window->table->SetRect(window, 1, 2, 30, 40);
    EXPECT_EQ(window->table->SetRect(window, 0, 0, 40000, 10), 0);
    EXPECT_TRUE(LogCapture::Contains("refused"));
    int32_t x, y, w, h;
    window->table->GetRect(window, &x, &y, &w, &h);
    EXPECT_EQ(w, 30);
    EXPECT_EQ(h, 40);
    EXPECT_EQ(Window_FromInterface(window)->dirty->bounds.Width, 30);
}

TEST_F(WindowTest, DisplayEventsReachTheHostsProcedure)
{
    Show(4, 4);
    window->table->Invalidate(window, nullptr);
    Window_PaintAll(&host);
    EXPECT_EQ(Headless_InjectMouse(display, DISPLAY_WM_LBUTTONDOWN, 11, 21, DISPLAY_BUTTON_LEFT, 0), 1);
    while (Display_DispatchOne(display, 0)) {
    }
    ASSERT_FALSE(events.messages.empty());
    EXPECT_EQ(events.window, Window_FromInterface(window));
}

TEST_F(WindowTest, BrokenPreconditionsAreFatal)
{
    EXPECT_DEATH(window->table->SetCapture(window, 1), "You can't set capture to invisible window");
    EXPECT_DEATH(window->table->Minimize(window, 1), "You can't minimize an invisible window");
    EXPECT_DEATH(window->table->SetRect(window, 0, 0, -1, 5), "Invalid window width \\(-1\\)");
    window->table->SetVisible(window, 1);
    EXPECT_DEATH(window->table->SetCapture(window, 1), "You can't set capture to non-active window");
    window->table->SetDisabled(window, 1);
    EXPECT_DEATH(window->table->Activate(window, 1), "You can't activate disabled window");
    EXPECT_DEATH(window->table->SetCapture(window, 1), "You can't set capture to disabled window");
    EXPECT_DEATH(window->table->SetTitle(window, nullptr), "Pointer is NULL");
}
