// Tests of the window manager on the headless display: the message pump's waits
// on the virtual clock (and inside the skin's run loop: one timer, then one
// message), the key-command table, key state and the clipboard in the code page.
#include "ui/win32winman.h"

#include "platform/display.h"
#include "platform/headless/headless.h"
#include "platform/kernel.h"
#include "runtime/mstring.h"
#include "runtime/ozul-core.h"
#include "ui/skin.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

static const char OzulModulePath[] = ".\\win32winman_test";

void CountFailure(void *context, const char *)
{
    ++*static_cast<int *>(context);
}

class WindowManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("QUENBRY_DISPLAY", "headless", 1);
        PlatformTest_ClockInstall(-1);
        ASSERT_EQ(WindowManager_Create(&manager), 1);
        WindowManager_GetInterface(manager, &wm);
        display = WindowManager_GetDisplay(manager);
        Headless_SetFailureHandler(display, CountFailure, &failures);
    }
    void TearDown() override
    {
        if (window)
            Display_DestroyWindow(&window);
        WindowManager_Destroy(&manager);
        EXPECT_EQ(manager, nullptr);
        PlatformTest_ClockRemove();
        unsetenv("QUENBRY_DISPLAY");
    }
    // A visible, active 1 x 1 window whose events are counted.
    void OpenWindow(DisplayWindowProc proc, void *userData)
    {
        Display_CreateWindow(display, proc, userData, &window);
        Display_SetRect(window, 0, 0, 1, 1);
        uint8_t pixel[4] = {0, 0, 0, 255};
        Display_Present(window, pixel, 1, 1, 4);
        Display_Activate(window, 1);
    }
    WindowManagerStruct *manager = nullptr;
    IWindowManager *wm = nullptr;
    DisplayStruct *display = nullptr;
    DisplayWindowStruct *window = nullptr;
    int failures = 0;
};

void CountEvent(DisplayWindowStruct *, void *userData, const DisplayEvent *)
{
    ++*static_cast<int *>(userData);
}

TEST_F(WindowManagerTest, TheInterfaceLeadsBackToTheManager)
{
    EXPECT_EQ(WindowManager_FromInterface(wm), manager);
    EXPECT_STREQ(manager->className, "NativeRenderSiteClass");
    EXPECT_EQ(wm->table->ProcessMessages, WindowManager_ProcessMessages);
    EXPECT_TRUE(Headless_IsHeadless(display));
}

TEST_F(WindowManagerTest, ProcessMessagesWaitsWholeMillisecondsAndNeverSpins)
{
    struct Case {
        double timeout;
        int result;
        uint64_t waitedMs;
    } cases[] = {
        {0, 0, 0}, {0.0005, 0, 1}, {0.001, 0, 1}, {0.0015, 0, 2}, {0.04, 0, 40}, {1.0, 0, 1000},
    };
    for (const Case &c : cases) {
        uint64_t before = Kernel_TickMs();
        EXPECT_EQ(WindowManager_ProcessMessages(wm, c.timeout), c.result) << c.timeout;
        EXPECT_EQ(Kernel_TickMs() - before, c.waitedMs) << c.timeout;
    }
    // A queued message is taken at once, whatever the timeout.
    int events = 0;
    OpenWindow(CountEvent, &events);
    for (double timeout : {0.0, 0.5, -1.0}) {
        Headless_InjectKey(display, DISPLAY_WM_KEYDOWN, 'A', 0, 1);
        uint64_t before = Kernel_TickMs();
        EXPECT_EQ(WindowManager_ProcessMessages(wm, timeout), 1);
        EXPECT_EQ(Kernel_TickMs(), before);
    }
    EXPECT_EQ(events, 3);
    EXPECT_EQ(failures, 0);
    // Waiting for ever with nothing that could come is a deadlock, reported.
    EXPECT_EQ(WindowManager_ProcessMessages(wm, -1.0), 0);
    EXPECT_EQ(failures, 1);
}

struct LoopRun {
    SkinStruct *skin;
    DisplayWindowStruct *window;
    std::vector<std::string> log;
    uint64_t start;
};

uint64_t ElapsedMs(const LoopRun *run)
{
    return Kernel_TickMs() - run->start;
}

void RequestClose(TimerStruct *, void *userData)
{
    auto *run = static_cast<LoopRun *>(userData);
    run->log.push_back("timer at " + std::to_string(ElapsedMs(run)));
    Headless_InjectSysCommand(run->window, DISPLAY_SC_CLOSE);
}

void EndLoopOnClose(DisplayWindowStruct *, void *userData, const DisplayEvent *event)
{
    auto *run = static_cast<LoopRun *>(userData);
    if (event->message != DISPLAY_WM_SYSCOMMAND)
        return;
    run->log.push_back("message at " + std::to_string(ElapsedMs(run)));
    Skin_ExitLoop(run->skin, run, 7);
}

TEST_F(WindowManagerTest, RunLoopTakesOneTimerThenOneMessageOnTime)
{
    LoopRun run = {};
    ASSERT_EQ(Skin_Create(&run.skin), 1);
    Skin_SetWindowManager(run.skin, wm);
    OpenWindow(EndLoopOnClose, &run);
    run.window = window;
    run.start = Kernel_TickMs();
    TimerStruct *timer = nullptr;
    Skin_AddTimerInt(run.skin, RequestClose, &run, 1, 0, &timer, 0.1);
    int32_t exitCode = 0;
    ASSERT_EQ(Skin_EnterLoop(run.skin, &run, &exitCode), 1);
    EXPECT_EQ(exitCode, 7);
    // The ticks at 40 and 80 ms and the timer at 100 ms each woke the loop exactly
    // on time, and the message came at the next turn without any wait.
    EXPECT_EQ(run.log, (std::vector<std::string>{"timer at 100", "message at 100"}));
    Timer_Destroy(&timer);
    Skin_Destroy(&run.skin);
}

TEST_F(WindowManagerTest, TranslateKeyFollowsTheTableWithExactModifiers)
{
    struct Case {
        int32_t key, modifiers, command, result;
    } cases[] = {
        {0x70, 0, 1, 1},      {'P', 2, 2, 1},       {0x2E, 1, 3, 1},     {'X', 2, 3, 1},     {'C', 2, 4, 1},
        {0x2D, 1, 5, 1},      {'V', 2, 5, 1},       {0x2E, 0, 6, 1},     {0x08, 0, 7, 1},    {0x25, 0, 8, 1},
        {0x27, 0, 9, 1},      {0x25, 2, 10, 1},     {0x27, 2, 11, 1},    {0x25, 1, 12, 1},   {0x27, 1, 13, 1},
        {0x25, 3, 14, 1},     {0x27, 3, 15, 1},     {0x24, 0, 16, 1},    {0x23, 0, 17, 1},   {0x24, 1, 18, 1},
        {0x23, 1, 19, 1},     {0x24, 2, 20, 1},     {0x23, 2, 21, 1},    {0x24, 3, 29, 1},   {0x23, 3, 46, 1},
        {'A', 2, 22, 1},      {'Z', 2, 23, 1},      {'Y', 2, 24, 1},     {0x26, 0, 25, 1},   {0x28, 0, 26, 1},
        {0x26, 1, 27, 1},     {0x28, 1, 28, 1},
        // No row: Alt in the set, a modifier too many or too few, the old 0x9B code.
        {'C', 6, 255, 0},     {'V', 0, 255, 0},     {0x2D, 0, 255, 0},   {0x2D, 2, 255, 0},  {0x9B, 1, 255, 0},
        {0x70, 1, 255, 0},    {0x23, 7, 255, 0},    {'Q', 2, 255, 0},
    };
    for (const Case &c : cases) {
        int32_t command = -1;
        EXPECT_EQ(WindowManager_TranslateKey(wm, c.key, c.modifiers, &command), c.result) << c.key << "/" << c.modifiers;
        EXPECT_EQ(command, c.command) << c.key << "/" << c.modifiers;
    }
}

TEST_F(WindowManagerTest, KeyStateTellsDownAndPressedSinceTheLastQuestion)
{
    int events = 0;
    OpenWindow(CountEvent, &events);
    int32_t down = -1, pressed = -1;
    WindowManager_GetKeyState(wm, DISPLAY_VK_SHIFT, &down, &pressed);
    EXPECT_TRUE(down == 0 && pressed == 0);
    // The state is the keyboard's as the events arrive, not as they are dispatched.
    Headless_InjectKey(display, DISPLAY_WM_KEYDOWN, DISPLAY_VK_SHIFT, 1, 1);
    WindowManager_GetKeyState(wm, DISPLAY_VK_SHIFT, &down, &pressed);
    EXPECT_TRUE(down == 1 && pressed == 1);
    WindowManager_GetKeyState(wm, DISPLAY_VK_SHIFT, &down, &pressed);
    EXPECT_TRUE(down == 1 && pressed == 0);
    Headless_InjectKey(display, DISPLAY_WM_KEYUP, DISPLAY_VK_SHIFT, 0, 1);
    Headless_InjectKey(display, DISPLAY_WM_KEYDOWN, 'K', 0, 1);
    Headless_InjectKey(display, DISPLAY_WM_KEYUP, 'K', 0, 1);
    while (WindowManager_ProcessMessages(wm, 0)) {
    }
    EXPECT_EQ(events, 4);
    WindowManager_GetKeyState(wm, DISPLAY_VK_SHIFT, &down, &pressed);
    EXPECT_TRUE(down == 0 && pressed == 0);
    WindowManager_GetKeyState(wm, 'K', &down, &pressed);
    EXPECT_TRUE(down == 0 && pressed == 1);  // a press between two questions is not lost
}

TEST_F(WindowManagerTest, ClipboardCarriesCodePageText)
{
    char *text = nullptr;
    ManagedString_Create(OZUL_HERE, &text);
    ManagedString_Set(&text, OZUL_HERE, "old");
    // Nothing on the clipboard: an empty string and 0.
    EXPECT_EQ(WindowManager_GetClipboardText(wm, &text), 0);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(WindowManager_SetClipboardText(wm, "", 0), 0);
    struct Case {
        std::string written, readBack, foreignUtf8;
    } cases[] = {
        {"plain text", "plain text", ""},
        {"caf\xE9 \x80", "caf\xE9 \x80", ""},          // e acute and the euro sign survive
        {"", "\xE9t\xE9 ?", "\xC3\xA9t\xC3\xA9 \xE4\xB8\xAD"},  // another program's text: CJK becomes '?'
    };
    for (const Case &c : cases) {
        if (c.foreignUtf8.empty()) {
            ASSERT_EQ(WindowManager_SetClipboardText(wm, c.written.data(), static_cast<int32_t>(c.written.size())), 1);
            // On the clipboard itself the text is UTF-8.
            char *utf8 = nullptr;
            int32_t length = 0;
            ASSERT_EQ(Display_GetClipboardText(display, &utf8, &length), 1);
            EXPECT_EQ(static_cast<size_t>(length) >= c.written.size(), true);
            Display_FreeText(&utf8);
        } else {
            Headless_SetForeignClipboard(display, c.foreignUtf8.data(), static_cast<int64_t>(c.foreignUtf8.size()));
        }
        ASSERT_EQ(WindowManager_GetClipboardText(wm, &text), 1);
        EXPECT_EQ(std::string(text), c.readBack);
    }
    ManagedString_Destroy(OZUL_HERE, &text);
}

} // namespace
