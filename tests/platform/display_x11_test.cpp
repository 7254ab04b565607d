// Tests of the X11 display backend against a real X server (Xvfb with the xcompmgr
// compositor): per-pixel alpha read back from the screen, input injected with
// xdotool, what a second client sees, the clipboard between two connections, and
// the message box and folder dialog answered through xdotool.
#include "platform/display.h"

#include "platform/headless/headless.h"
#include "platform/shell.h"
#include "support/xvfb.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Keeps the events of one window for the checks. The tests mostly search it for a matching event
// instead of comparing the whole list, since a real server may add moves and other events between
// the expected ones.
struct Recorder {
    std::vector<DisplayEvent> events;
};

void RecordEvent(DisplayWindowStruct *, void *userData, const DisplayEvent *event)
{
    static_cast<Recorder *>(userData)->events.push_back(*event);
}

// 16 x 16 in four quadrants (top-down): opaque red, half green, quarter white,
// clear; returned bottom-up, premultiplied B, G, R, A.
std::vector<uint8_t> Quadrants()
{
    std::vector<uint8_t> pixels(16 * 16 * 4);
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++) {
            // Row y from the top goes to row 15 - y of the buffer, so the red top-left corner
            // starts at byte 15 * 16 * 4 = 960.
            uint8_t *p = &pixels[static_cast<size_t>(((15 - y) * 16 + x) * 4)];
            uint8_t value[4] = {0, 0, 0, 0};
            // The quadrants split at 8 in both directions. The color values are already multiplied
            // by alpha, which is why quarter white is 64 in all four channels.
            if (y < 8 && x < 8)
                value[2] = 255, value[3] = 255;
            else if (y < 8)
                value[1] = 128, value[3] = 128;
            else if (x < 8)
                value[0] = value[1] = value[2] = value[3] = 64;
            memcpy(p, value, 4);
        }
    return pixels;
}

// An opaque picture in one color. All rows are equal, so the bottom-up order plays no part, but
// the color arguments come as blue, green, red.
std::vector<uint8_t> Solid(int width, int height, uint8_t b, uint8_t g, uint8_t r)
{
    std::vector<uint8_t> pixels(static_cast<size_t>(width * height * 4));
    for (size_t i = 0; i < pixels.size(); i += 4)
        pixels[i] = b, pixels[i + 1] = g, pixels[i + 2] = r, pixels[i + 3] = 255;
    return pixels;
}

// Computes x * y / 255 rounded to nearest without a division, for factors from 0 to 255. For 200
// and 127: 25400 + 128 = 25528, plus 25528 >> 8 = 99 gives 25627, and >> 8 gives 100; the exact
// value is 99.6.
uint8_t Mul255(uint32_t x, uint32_t y)
{
    uint32_t t = x * y + 128;
    return static_cast<uint8_t>((t + (t >> 8)) >> 8);
}

// One X server serves the whole suite, while each test opens its own connection to it. Waits here
// run on real time, so the tests poll with deadlines where the headless ones can check at once.
class X11Display : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        server = new XvfbServer;
        // A failed start leaves the pointer null. SetUp then fails each test with a message, and
        // the delete in TearDownTestSuite has nothing to do.
        if (!server->Start(320, 240, true)) {
            delete server;
            server = nullptr;
        }
    }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }
    void SetUp() override
    {
        ASSERT_NE(server, nullptr) << "Xvfb did not start";
        saved = getenv("DISPLAY") ? getenv("DISPLAY") : "";
        // The server's address has to be in the environment before the backend opens, because
        // OpenBackend is given only the backend's name.
        server->Export();
        ASSERT_EQ(Display_OpenBackend("x11", &display), 1);
    }
    void TearDown() override
    {
        // TearDown also runs after a failed SetUp, when no display may have been opened.
        if (display)
            Display_Close(&display);
        saved.empty() ? unsetenv("DISPLAY") : setenv("DISPLAY", saved.c_str(), 1);
    }
    // Makes a visible window with a picture and a title. The title must be unique within a test,
    // since xdotool, xwininfo and xprop find the window by it.
    DisplayWindowStruct *Window(Recorder *r, int x, int y, int width, int height, const std::vector<uint8_t> &pixels,
                                const char *title)
    {
        DisplayWindowStruct *w = nullptr;
        EXPECT_EQ(Display_CreateWindow(display, RecordEvent, r, &w), 1);
        Display_SetTitle(w, title);
        Display_SetRect(w, x, y, width, height);
        Display_SetVisible(w, 1);
        EXPECT_EQ(Display_Present(w, pixels.data(), width, height, width * 4), 1);
        return w;
    }
    // Pumps until done() holds or 3 s passed.
    bool PumpUntil(const std::function<bool()> &done)
    {
        // The condition is tested before the deadline and after each dispatch, so a condition that
        // already holds costs no wait. Each dispatch waits at most 20 ms, which keeps the deadline
        // effective when no events come.
        auto deadline = Clock::now() + std::chrono::seconds(3);
        while (!done()) {
            if (Clock::now() > deadline)
                return false;
            Display_DispatchOne(display, 0.02);
        }
        return true;
    }
    static XvfbServer *server;
    std::string saved;
    DisplayStruct *display = nullptr;
};
XvfbServer *X11Display::server = nullptr;

// The expected screen is computed from the picture a headless window holds after the same present,
// blended over the backdrop color. A match shows that both backends agree on row order, channel
// order and premultiplied alpha.
TEST_F(X11Display, PerPixelAlphaOnScreenEqualsTheHeadlessPictureOverTheBackdrop)
{
    Recorder below, above;
    std::vector<uint8_t> backdrop = Solid(40, 40, 200, 100, 50);
    Window(&below, 10, 10, 40, 40, backdrop, "Backdrop");
    std::vector<uint8_t> picture = Quadrants();
    DisplayWindowStruct *top = Window(&above, 20, 20, 16, 16, picture, "Quadrants");

    DisplayStruct *headless = nullptr;
    ASSERT_EQ(Display_OpenBackend("headless", &headless), 1);
    Recorder unused;
    // Gets the same pixels as the window on the screen. Its picture comes back top row first, the
    // order the screen is compared in.
    DisplayWindowStruct *twin = nullptr;
    Display_CreateWindow(headless, RecordEvent, &unused, &twin);
    Display_SetRect(twin, 0, 0, 16, 16);
    Display_Present(twin, picture.data(), 16, 16, 64);
    const uint8_t *pixels = nullptr;
    int32_t width, height;
    ASSERT_EQ(Headless_GetPicture(twin, &pixels, &width, &height), 1);
    std::vector<uint8_t> expected;
    for (int i = 0; i < 16 * 16; i++) {
        const uint8_t *s = pixels + i * 4;
        const uint8_t d[3] = {50, 100, 200};  // R, G, B of the backdrop
        // The picture has B, G, R, A, while the grabbed screen has three bytes a pixel in the
        // order R, G, B.
        const uint8_t src[3] = {s[2], s[1], s[0]};
        // Premultiplied source over an opaque backdrop: source + backdrop * (255 - alpha) / 255.
        // The half-green quadrant gives 0 + 25, 128 + 50 and 0 + 100, so 25, 178, 100; the clear
        // one gives the backdrop itself.
        for (int c = 0; c < 3; c++)
            expected.push_back(static_cast<uint8_t>(src[c] + Mul255(d[c], 255u - s[3])));
    }
    // The pixels pointer belongs to the twin's picture and is not used after this; expected holds
    // its own copy.
    Display_Close(&headless);

    // The compositor repaints in its own time: present (as each tick of the program
    // would) and read until it has.
    std::vector<uint8_t> screen;
    auto matches = [&] {
        // A grab of another size counts as no match, which leads to another try and keeps the loop
        // below within both arrays.
        if (screen.size() != expected.size())
            return false;
        // A difference of 1 in a channel is accepted, because the compositor may round its
        // blending differently from Mul255.
        for (size_t i = 0; i < expected.size(); i++)
            if (std::abs(screen[i] - expected[i]) > 1)
                return false;
        return true;
    };
    // At least one round always runs, and the loop ends at the first match, so the 5 s are spent
    // only on a failure.
    auto deadline = Clock::now() + std::chrono::seconds(5);
    do {
        Display_Present(top, picture.data(), 16, 16, 64);
        Display_DispatchOne(display, 0.05);
        screen = server->Grab(20, 20, 16, 16);
    } while (!matches() && Clock::now() < deadline);
    // Guards the fixed indexes in the message: 16 * 16 * 3 = 768 bytes, of which 765 to 767 are
    // the last pixel.
    ASSERT_EQ(screen.size(), expected.size());
    EXPECT_TRUE(matches()) << "top-left " << int(screen[0]) << "," << int(screen[1]) << "," << int(screen[2])
                           << " bottom-right " << int(screen[765]) << "," << int(screen[766]) << ","
                           << int(screen[767]);
}

TEST_F(X11Display, InjectedInputArrivesWithWindowCoordinatesButtonsAndModifiers)
{
    Recorder below, above;
    Window(&below, 10, 10, 40, 40, Solid(40, 40, 0, 0, 255), "Below");
    Window(&above, 20, 20, 16, 16, Quadrants(), "Above");
    // Looks for one event that has the message and meets the extra condition at the same time.
    // Neither the order nor the number of events is checked.
    auto has = [](const Recorder &r, uint32_t message, const std::function<bool(const DisplayEvent &)> &also) {
        for (const DisplayEvent &e : r.events)
            if (e.message == message && also(e))
                return true;
        return false;
    };
    auto any = [](const DisplayEvent &) { return true; };
    Display_DispatchOne(display, 0.1);

    // The screen point (22, 23) is (2, 3) in the upper window at (20, 20), inside its opaque
    // quadrant.
    ASSERT_EQ(server->Run("xdotool mousemove --sync 22 23 click 1"), 0);
    // Waiting for the release, the last event of the command, means that the press has already
    // been recorded when it is checked.
    ASSERT_TRUE(PumpUntil([&] { return has(above, DISPLAY_WM_LBUTTONUP, any); }));
    EXPECT_TRUE(has(above, DISPLAY_WM_LBUTTONDOWN, [](const DisplayEvent &e) {
        return e.x == 2 && e.y == 3 && e.buttons == DISPLAY_BUTTON_LEFT && e.modifiers == 0;
    }));
    // The button set is the state after the event: a press includes its own button, and a release
    // no longer does.
    EXPECT_TRUE(has(above, DISPLAY_WM_LBUTTONUP, [](const DisplayEvent &e) { return e.buttons == 0; }));

    // A middle-button drag reports the set 4.
    above.events.clear();
    // The drag runs from window point (10, 2) to (12, 4), in the half-transparent quadrant, so
    // partial alpha must take the mouse like full alpha does.
    ASSERT_EQ(server->Run("xdotool mousemove --sync 30 22 mousedown 2 mousemove --sync 32 24 mouseup 2"), 0);
    ASSERT_TRUE(PumpUntil([&] { return has(above, DISPLAY_WM_MBUTTONUP, any); }));
    EXPECT_TRUE(has(above, DISPLAY_WM_MOUSEMOVE, [](const DisplayEvent &e) {
        return e.buttons == DISPLAY_BUTTON_MIDDLE && e.x == 12 && e.y == 4;
    }));
    EXPECT_TRUE(has(above, DISPLAY_WM_MBUTTONDOWN, [](const DisplayEvent &e) { return e.buttons == DISPLAY_BUTTON_MIDDLE; }));

    // The points lie in the opaque quadrant. Each differs from the one before, because a
    // synchronized xdotool move waits for the pointer to change place, and lies 6 pixels off on an
    // axis, which keeps the right clicks from pairing up as double clicks.
    struct Case {
        const char *key;
        int32_t modifiers;
        int x, y;
    } cases[] = {{"alt", DISPLAY_MOD_ALT, 21, 27}, {"shift", DISPLAY_MOD_SHIFT, 27, 21}, {"ctrl", DISPLAY_MOD_CTRL, 21, 21}};
    for (const Case &c : cases) {
        above.events.clear();
        std::string command = "xdotool mousemove --sync " + std::to_string(c.x) + " " + std::to_string(c.y) +
                              " keydown " + c.key + " click 3 keyup " + c.key;
        ASSERT_EQ(server->Run(command), 0);
        ASSERT_TRUE(PumpUntil([&] { return has(above, DISPLAY_WM_RBUTTONUP, any); })) << c.key;
        EXPECT_TRUE(has(above, DISPLAY_WM_RBUTTONDOWN, [&](const DisplayEvent &e) {
            return e.modifiers == c.modifiers && e.buttons == DISPLAY_BUTTON_RIGHT;
        })) << c.key;
    }

    // The wheel: a notch away from the user is +120.
    above.events.clear();
    // X reports the wheel as buttons 4, away from the user, and 5, towards the user. The test
    // waits for the -120 of the second, so the first must have arrived too.
    ASSERT_EQ(server->Run("xdotool mousemove --sync 23 23 click 4 click 5"), 0);
    ASSERT_TRUE(PumpUntil([&] {
        return has(above, DISPLAY_WM_MOUSEWHEEL, [](const DisplayEvent &e) { return e.wheel == -120; });
    }));
    EXPECT_TRUE(has(above, DISPLAY_WM_MOUSEWHEEL, [](const DisplayEvent &e) { return e.wheel == 120 && e.x == 3; }));

    // A fully transparent pixel lets the click through to the window below.
    below.events.clear();
    above.events.clear();
    // The point is (11, 13) in the upper window, in its clear quadrant, and (21, 23) in the lower
    // one at (10, 10).
    ASSERT_EQ(server->Run("xdotool mousemove --sync 31 33 click 1"), 0);
    ASSERT_TRUE(PumpUntil([&] { return has(below, DISPLAY_WM_LBUTTONUP, any); }));
    EXPECT_TRUE(has(below, DISPLAY_WM_LBUTTONDOWN, [](const DisplayEvent &e) { return e.x == 21 && e.y == 23; }));
    // Checked only after the lower window has the whole click, so a press that was sent to the
    // wrong window would have had time to show.
    EXPECT_FALSE(has(above, DISPLAY_WM_LBUTTONDOWN, any));
}

TEST_F(X11Display, ASecondClientSeesTitleClassAndSize)
{
    Recorder r;
    DisplayWindowStruct *w = Window(&r, 5, 6, 16, 16, Quadrants(), "Quenbry Probe");
    // The size changes after the picture was presented, so the other client must see 120 x 70 and
    // not the 16 x 16 of the picture.
    Display_SetRect(w, 5, 6, 120, 70);
    Display_DispatchOne(display, 0.05);
    std::string info, props;
    ASSERT_EQ(server->Run("xwininfo -name 'Quenbry Probe'", &info), 0);
    EXPECT_NE(info.find("Width: 120"), std::string::npos) << info;
    EXPECT_NE(info.find("Height: 70"), std::string::npos) << info;
    EXPECT_NE(info.find("Absolute upper-left X:  5"), std::string::npos) << info;
    // The window needs a visual of depth 32 to have an alpha channel that a compositor can blend.
    EXPECT_NE(info.find("Depth: 32"), std::string::npos) << info;
    std::vector<uint8_t> icon(2 * 2 * 4, 0xFF);  // white, opaque
    Display_SetIcon(w, 0, icon.data(), 2, 2, 8);
    Display_DispatchOne(display, 0.01);
    std::string icons;
    ASSERT_EQ(server->Run("xprop -name 'Quenbry Probe' -f _NET_WM_ICON 32c ' = $0+' _NET_WM_ICON", &icons), 0);
    // The property holds width, height and then one 32-bit ARGB number a pixel. Opaque white is
    // 0xFFFFFFFF, printed as 4294967295, four times for the 2 x 2 icon.
    EXPECT_NE(icons.find("= 2, 2, 4294967295, 4294967295, 4294967295, 4294967295"), std::string::npos) << icons;
    ASSERT_EQ(server->Run("xprop -name 'Quenbry Probe' _NET_WM_NAME WM_CLASS", &props), 0);
    EXPECT_NE(props.find("\"Quenbry Probe\""), std::string::npos) << props;
    EXPECT_NE(props.find("\"NativeRenderSiteClass\""), std::string::npos) << props;
    // The model answers at once, whatever the server has done yet.
    int32_t x, y, width, height;
    Display_GetRect(w, &x, &y, &width, &height);
    EXPECT_TRUE(x == 5 && y == 6 && width == 120 && height == 70);
}

TEST_F(X11Display, FocusTakenByAnotherClientIsAnOutsideDeactivation)
{
    Recorder ra, rb;
    DisplayWindowStruct *a = Window(&ra, 0, 0, 16, 16, Quadrants(), "Quenbry A");
    DisplayWindowStruct *b = Window(&rb, 30, 0, 16, 16, Quadrants(), "Quenbry B");
    Display_Activate(a, 1);
    Display_DispatchOne(display, 0.05);
    // Empties the queue until 20 ms pass without an event, so that late answers of the server to
    // our own activation are handled before the check.
    while (Display_DispatchOne(display, 0.02)) {
    }
    EXPECT_TRUE(ra.events.empty());  // our own activation comes back as nothing
    // Another client moves the focus to b: a is told it lost it, b that it has it.
    ASSERT_EQ(server->Run("xdotool search --name '^Quenbry B$' windowfocus --sync"), 0);
    auto activation = [](const Recorder &r, int32_t param) {
        for (const DisplayEvent &e : r.events)
            if (e.message == DISPLAY_WM_ACTIVATE && e.param == param)
                return true;
        return false;
    };
    // Both halves must arrive, in either order. The state is checked after them, since it follows
    // the server's news here and not a call of our own.
    EXPECT_TRUE(PumpUntil([&] { return activation(ra, DISPLAY_WA_INACTIVE) && activation(rb, DISPLAY_WA_ACTIVE); }));
    EXPECT_TRUE(Display_IsActive(b) && !Display_IsActive(a));
}

TEST_F(X11Display, EmptyAndMinimizedWindowsStayUnmapped)
{
    Recorder r;
    DisplayWindowStruct *w = Window(&r, 5, 6, 16, 16, Quadrants(), "Quenbry Shown");
    std::string info;
    // Asks the server through another client, after one turn of the pump. The text after "Map
    // State: ", 11 characters, up to the end of the line is the answer; a missing line gives an
    // empty string, which matches none of the expected states.
    auto mapState = [&] {
        Display_DispatchOne(display, 0.01);
        server->Run("xwininfo -name 'Quenbry Shown'", &info);
        size_t at = info.find("Map State: ");
        return at == std::string::npos ? std::string() : info.substr(at + 11, info.find('\n', at) - at - 11);
    };
    EXPECT_EQ(mapState(), "IsViewable");
    Display_SetRect(w, 5, 6, 0, 0);  // X has no 0 x 0 window: kept unmapped
    EXPECT_EQ(mapState(), "IsUnMapped");
    uint8_t pixel[4] = {0, 0, 255, 255};
    EXPECT_EQ(Display_Present(w, pixel, 0, 0, 4), 1);  // presents nothing
    // The window was never hidden, so a real size alone must bring it back on the screen without
    // another Display_SetVisible.
    Display_SetRect(w, 5, 6, 16, 16);
    EXPECT_EQ(mapState(), "IsViewable");
    Display_Minimize(w, 1);
    EXPECT_EQ(mapState(), "IsUnMapped");
    // Visible is what the program asked for, not whether the window is mapped: a minimized window
    // keeps it.
    EXPECT_TRUE(Display_IsVisible(w) && Display_IsMinimized(w));
    Display_Minimize(w, 0);
    EXPECT_EQ(mapState(), "IsViewable");
}

TEST_F(X11Display, KeysReachTheActiveWindowAsVirtualKeysAndCharacters)
{
    Recorder r;
    DisplayWindowStruct *w = Window(&r, 40, 40, 16, 16, Quadrants(), "Quenbry Keys");
    // xdotool sends these keys to whichever window has the focus, so the window has to be
    // activated first.
    Display_Activate(w, 1);
    Display_DispatchOne(display, 0.05);
    // The key is the same with and without Shift, while the character follows it. Ctrl+V gives the
    // control character 'V' & 0x1F = 0x56 & 0x1F = 0x16. A charMessage of 0 means that no
    // character is waited for, not that one must be absent.
    struct Case {
        const char *keys;
        uint32_t downMessage;
        int32_t key, modifiers;
        uint32_t charMessage;
        int32_t character;
    } cases[] = {
        {"a", DISPLAY_WM_KEYDOWN, 'A', 0, DISPLAY_WM_CHAR, 'a'},
        {"shift+b", DISPLAY_WM_KEYDOWN, 'B', DISPLAY_MOD_SHIFT, DISPLAY_WM_CHAR, 'B'},
        {"alt+x", DISPLAY_WM_SYSKEYDOWN, 'X', DISPLAY_MOD_ALT, DISPLAY_WM_SYSCHAR, 'x'},
        {"ctrl+v", DISPLAY_WM_KEYDOWN, 'V', DISPLAY_MOD_CTRL, DISPLAY_WM_CHAR, 0x16},
        {"shift+Insert", DISPLAY_WM_KEYDOWN, DISPLAY_VK_INSERT, DISPLAY_MOD_SHIFT, 0, 0},
        {"Left", DISPLAY_WM_KEYDOWN, DISPLAY_VK_LEFT, 0, 0, 0},
    };
    for (const Case &c : cases) {
        r.events.clear();
        ASSERT_EQ(server->Run(std::string("xdotool key ") + c.keys), 0);
        // Character events carry the character in the same key field that key events use for the
        // virtual key, so one search serves both.
        auto has = [&](uint32_t message, int32_t key, int32_t modifiers) {
            for (const DisplayEvent &e : r.events)
                if (e.message == message && e.key == key && e.modifiers == modifiers)
                    return true;
            return false;
        };
        EXPECT_TRUE(PumpUntil([&] {
            return has(c.downMessage, c.key, c.modifiers) &&
                   (!c.charMessage || has(c.charMessage, c.character, c.modifiers));
        })) << c.keys;
    }
}

// Two connections in one process act as two programs. The one that owns the text must keep pumping
// while the other reads, because X clipboard data is handed over by its owner on request.
TEST_F(X11Display, ClipboardCrossesBetweenClientsAndForeignTextIsCapped)
{
    DisplayStruct *other = nullptr;
    ASSERT_EQ(Display_OpenBackend("x11", &other), 1);
    struct Case {
        size_t size;
        int taken;
    } cases[] = {{6, 1}, {DISPLAY_MAX_CLIPBOARD, 1}, {DISPLAY_MAX_CLIPBOARD + 1, 0}};
    for (const Case &c : cases) {
        // The short text has 5 characters in 6 bytes, so it also shows that the length counts
        // bytes.
        std::string text = c.size == 6 ? std::string("h\xC3\xA9llo") : std::string(c.size, 'q');
        // Setting accepts even the text that is one byte too long. The cap applies when the text
        // is read from another client.
        ASSERT_EQ(Display_SetClipboardText(other, text.data(), static_cast<int32_t>(text.size())), 1);
        // The owner answers from its pump, on a thread of its own here.
        std::atomic<bool> stop{false};
        std::thread owner([&] {
            while (!stop)
                Display_DispatchOne(other, 0.01);
        });
        char *read = nullptr;
        int32_t length = 0;
        int taken = Display_GetClipboardText(display, &read, &length);
        // The thread is stopped and joined before anything is compared or the next text is set, so
        // the other connection is never used by two threads at once.
        stop = true;
        owner.join();
        // A failed check here does not leave the loop, so the remaining sizes are still tried.
        EXPECT_EQ(taken, c.taken) << c.size;
        if (taken) {
            EXPECT_EQ(std::string(read, static_cast<size_t>(length)), text);
            Display_FreeText(&read);
        }
    }
    Display_Close(&other);
    // After the owner went, nothing is on the clipboard.
    char *read = nullptr;
    int32_t length = 0;
    EXPECT_EQ(Display_GetClipboardText(display, &read, &length), 0);
}

// Waits for the dialog's window and hands its id to the xdotool command (run with
// "%ID%" replaced), bounded in time.
bool AnswerDialog(XvfbServer *server, const std::string &title, const std::string &command)
{
    std::string id;
    auto deadline = Clock::now() + std::chrono::seconds(5);
    // The dialog opens on another thread at an unknown moment, so the search is repeated every 50
    // ms. The anchors in the pattern keep a window with a longer title from matching.
    while (Clock::now() < deadline) {
        if (server->Run("xdotool search --onlyvisible --name '^" + title + "$'", &id) == 0 && !id.empty())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (id.empty())
        return false;
    // The search prints one id on each line; the first is used, without its line end.
    id = id.substr(0, id.find('\n'));
    std::string full = command;
    // Each occurrence is replaced. The id is a number and cannot contain the placeholder, so the
    // loop comes to an end.
    for (size_t at; (at = full.find("%ID%")) != std::string::npos;)
        full.replace(at, 4, id);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // mapped and focused
    return server->Run(full) == 0;
}

// Runs the dialog on a thread of its own while the answer is sent. A dialog that
// never got its answer would wait for ever: after 10 s the server is ended, which
// ends this test program (Xlib exits on a lost connection) instead of hanging.
void RunDialog(XvfbServer *server, const std::function<void()> &show, const std::string &title,
               const std::string &answer)
{
    // The launch policy matters: a deferred call would start only at get(), and the answer would
    // wait for a window that never opens.
    auto shown = std::async(std::launch::async, show);
    // Not a fatal assertion, because the running dialog writes to variables of the caller and must
    // be waited for in any case.
    EXPECT_TRUE(AnswerDialog(server, title, answer)) << answer;
    if (shown.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the dialog did not take the answer " << answer;
        server->Stop();
    }
    // After this the results written by the dialog's thread can be read by the caller.
    shown.get();
}

TEST_F(X11Display, MessageBoxIsShownAndAnsweredWithMouseOrKeys)
{
    struct Case {
        uint32_t style;
        const char *command;
        int32_t button;
    } cases[] = {
        // Yes/No box: 480 x 84, buttons 80 wide at 154 and 246, 48 from the top.
        {4, "xdotool mousemove --window %ID% 286 60 click 1", SHELL_BUTTON_NO},
        {1, "xdotool key Return", SHELL_BUTTON_OK},
        {3, "xdotool key Escape", SHELL_BUTTON_CANCEL},
        {4, "xdotool key y", SHELL_BUTTON_YES},
    };
    for (const Case &c : cases) {
        // Starts at 0 so that the button compared below must come from the dialog. The first case
        // clicks the middle of No: 246 + 80 / 2 = 286 across and 48 + 12 = 60 down.
        int32_t button = 0;
        int answered = 0;
        // The answer is sent from this thread while the box blocks its own. The keyboard cases
        // name no window, so they also need the box to have taken the focus.
        RunDialog(server, [&] { answered = Shell_MessageBox("Quenbry Question", "Go on?", c.style, &button); },
                  "Quenbry Question", c.command);
        EXPECT_EQ(answered, 1);
        EXPECT_EQ(button, c.button) << c.command;
    }
}

TEST_F(X11Display, FolderDialogTakesAnEditedExistingFolderOrCancel)
{
    // The process id keeps test programs that run at the same time out of each other's folders.
    std::filesystem::path base = std::filesystem::temp_directory_path() /
                                 ("display-x11-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(base / "a");
    std::filesystem::create_directories(base / "b");
    // One BackSpace must remove the "a" of the start folder, so the field cannot show the trailing
    // slash passed in. Return needs a command of its own because xdotool's type takes all
    // arguments that follow it as text.
    struct Case {
        const char *keys;
        int chosen;
        std::string folder;
    } cases[] = {
        {"xdotool key BackSpace type b && xdotool key Return", 1, (base / "b").string()},
        // A folder that does not exist is not taken: the dialog stays until Escape.
        {"xdotool key BackSpace type z && xdotool key Return && xdotool key Escape", 0, ""},
    };
    for (const Case &c : cases) {
        // The buffer and chosen start with values the dialog would not give as a result, so an
        // output it left alone is noticed.
        char out[1024] = "x";
        int chosen = -1, answered = 0;
        std::string start = (base / "a").string() + "/";
        RunDialog(server, [&] { answered = Shell_BrowseForFolder("Quenbry Folder", start.c_str(), out, sizeof out, &chosen); },
                  "Quenbry Folder", c.keys);
        // A cancelled dialog still counts as answered; only chosen tells the two outcomes apart.
        EXPECT_EQ(answered, 1);
        EXPECT_EQ(chosen, c.chosen) << c.keys;
        EXPECT_EQ(std::string(out), c.folder);
    }
    std::filesystem::remove_all(base);
}

} // namespace
