// display.cpp — the backend-independent half of the display layer: the window
// model, the event queue with double clicks, key state and leave tracking, one
// wrapper per backend slot, and the 8-bit code page. UI thread only.
#include "platform/display.h"

#include "platform/displayint.h"
#include "platform/kernel.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Backends report input through Display_PostEvent, which updates the hover, key and activation
// state and then queues the event, and Display_DispatchOne takes events off that queue one at a
// time for the window's own procedure. Requests from the program go the other way: a setter
// changes the model first and then calls the matching Apply function of the backend. Every window
// belongs to one display, which also records at most one active, one capturing and one hovered
// window. Destroying a window removes it from all of these at once, but its memory stays until the
// last dispatch running on it has returned.
const char DisplayTag[] = "DisplayStruct";
const char DisplayWindowTag[] = "DisplayWindowStruct";
const char DisplayWindowClassName[] = "NativeRenderSiteClass";

static std::atomic<DisplayStruct *> displayCurrent;

// Misuse such as a null or dead handle ends the process here, while requests that are merely
// refused return 0 to the caller.
[[noreturn]] static void Display_Fatal(const char *what)
{
    fprintf(stderr, "quenbry: display: %s\n", what);
    abort();
}

void Display_CheckDisplay(DisplayStruct *display)
{
    if (!display)
        Display_Fatal("Pointer is NULL");
    // The tag is compared by address, not by text, so only a struct stamped with this very array
    // passes.
    if (display->tag != DisplayTag)
        Display_Fatal("not a display");
}

void Display_CheckWindow(DisplayWindowStruct *window)
{
    if (!window)
        Display_Fatal("Pointer is NULL");
    // A window destroyed from inside its own procedure keeps its tag until that call returns, so
    // the destroyed flag has to be tested as well.
    if (window->tag != DisplayWindowTag || window->destroyed)
        Display_Fatal("not a live window");
}

// Despite the name this also guards input pointers, such as the text to convert and the window
// procedure.
static void Display_CheckOut(const void *pointer)
{
    if (!pointer)
        Display_Fatal("Pointer is NULL");
}

// ---- Opening and closing ---------------------------------------------------------

int Display_OpenBackend(const char *backend, DisplayStruct **display)
{
    Display_CheckOut(display);
    *display = nullptr;
    Display_CheckOut(backend);
    auto *d = new DisplayStruct;
    d->tag = DisplayTag;
    // The opening thread becomes the owner that Display_IsOwnThread compares against.
    d->owner = pthread_self();
    int opened = 0;
    if (strcmp(backend, "x11") == 0)
        opened = DisplayX11_Open(d);
    else if (strcmp(backend, "headless") == 0)
        opened = DisplayHeadless_Open(d);
    else
        fprintf(stderr, "quenbry: display: unknown backend \"%s\" (x11 or headless)\n", backend);
    // An unknown name arrives here too, with opened still 0. The caller's pointer is already null
    // and displayCurrent has not been touched, so a failed open leaves an earlier display current.
    if (!opened) {
        d->tag = nullptr;
        delete d;
        return 0;
    }
    // The display opened last is the current one, and a second successful open replaces the first.
    displayCurrent = d;
    *display = d;
    return 1;
}

// An explicit QUENBRY_DISPLAY wins over detection: with it set to "headless", a set DISPLAY
// variable is not even read. A name that cannot be opened makes the call fail instead of trying
// the other backend. An empty value counts as unset in both variables.
int Display_Open(DisplayStruct **display)
{
    char choice[32];
    if (Kernel_GetEnv("QUENBRY_DISPLAY", choice, sizeof choice) && choice[0])
        return Display_OpenBackend(choice, display);
    char x11[256];
    int hasServer = Kernel_GetEnv("DISPLAY", x11, sizeof x11) && x11[0];
    return Display_OpenBackend(hasServer ? "x11" : "headless", display);
}

// Callers must have taken the window out of the display first, or never have added it, since
// nothing is unlinked here.
static void Display_FreeWindow(DisplayWindowStruct *window)
{
    window->tag = nullptr;
    delete window;
}

int Display_Close(DisplayStruct **display)
{
    Display_CheckOut(display);
    DisplayStruct *d = *display;
    Display_CheckDisplay(d);
    *display = nullptr;
    while (!d->windows.empty()) {
        // Display_DestroyWindow nulls the pointer it is given and erases the window from the list,
        // so it gets a local copy, and the loop ends because the list shrinks each time round.
        DisplayWindowStruct *w = d->windows.back();
        Display_DestroyWindow(&w);
    }
    // The backend is closed only after the loop, because destroying each window still calls into
    // it.
    d->backend->Close(d);
    // The current display is cleared only if it is still this one. When display B was opened after
    // A, closing A leaves B current.
    DisplayStruct *expected = d;
    displayCurrent.compare_exchange_strong(expected, nullptr);
    d->tag = nullptr;
    delete d;
    return 1;
}

const char *Display_BackendName(DisplayStruct *display)
{
    Display_CheckDisplay(display);
    return display->backend->name;
}

DisplayStruct *Display_Current()
{
    return displayCurrent;
}

int Display_GetScreenSize(DisplayStruct *display, int32_t *width, int32_t *height)
{
    Display_CheckDisplay(display);
    Display_CheckOut(width);
    Display_CheckOut(height);
    display->backend->GetScreenSize(display, width, height);
    return 1;
}

// ---- Events ----------------------------------------------------------------------------

static int Display_IsPress(uint32_t message)
{
    return message == DISPLAY_WM_LBUTTONDOWN || message == DISPLAY_WM_RBUTTONDOWN ||
           message == DISPLAY_WM_MBUTTONDOWN;
}

// Every message numbered between these two counts as mouse input and so takes part in hover
// tracking. The leave message does not pass through this test, as Display_PostLeave queues it
// directly.
static int Display_IsMouse(uint32_t message)
{
    return message >= DISPLAY_WM_MOUSEMOVE && message <= DISPLAY_WM_MOUSEWHEEL;
}

// "down" follows the key, while "pressed" stays set until Display_GetKeyState reads it. A key
// tapped and released between two polls therefore still shows up, as down 0 and pressed 1. Keys
// outside 0..255 are ignored, which keeps the index inside the table.
static void Display_SetKey(DisplayStruct *display, int32_t key, int down)
{
    if (key < 0 || key > 255)
        return;
    display->keys[key].down = static_cast<uint8_t>(down);
    if (down)
        display->keys[key].pressed = 1;
}

static void Display_TrackButtons(DisplayStruct *display, uint32_t message)
{
    switch (message) {
    case DISPLAY_WM_LBUTTONDOWN: Display_SetKey(display, DISPLAY_VK_LBUTTON, 1); break;
    case DISPLAY_WM_LBUTTONUP: Display_SetKey(display, DISPLAY_VK_LBUTTON, 0); break;
    case DISPLAY_WM_RBUTTONDOWN: Display_SetKey(display, DISPLAY_VK_RBUTTON, 1); break;
    case DISPLAY_WM_RBUTTONUP: Display_SetKey(display, DISPLAY_VK_RBUTTON, 0); break;
    case DISPLAY_WM_MBUTTONDOWN: Display_SetKey(display, DISPLAY_VK_MBUTTON, 1); break;
    case DISPLAY_WM_MBUTTONUP: Display_SetKey(display, DISPLAY_VK_MBUTTON, 0); break;
    default: break;
    }
}

// A second press of the same button on the same window, soon and near enough, is a
// double click (its message is the press's plus 2); a third press starts anew.
static uint32_t Display_DoubleClick(DisplayStruct *display, const DisplayEvent &event)
{
    // The time is taken when the event is posted, not when it is dispatched, so a slow window
    // procedure does not stretch the interval between two presses.
    uint64_t now = Kernel_TickMs();
    // Both limits are inclusive, and each axis is tested separately. Only the latest press is
    // remembered, so left, right, left in quick succession gives no double click: the right press
    // has replaced the first left one.
    int isDouble = display->lastPressWindow == event.window && display->lastPressMessage == event.message &&
                   now - display->lastPressMs <= DISPLAY_DOUBLE_CLICK_MS &&
                   std::abs(event.x - display->lastPressX) <= DISPLAY_DOUBLE_CLICK_DISTANCE &&
                   std::abs(event.y - display->lastPressY) <= DISPLAY_DOUBLE_CLICK_DISTANCE;
    if (isDouble) {
        // Forgetting the window is enough to stop a third press from matching, because posted
        // events have a non-null window. Three quick presses give down, double click, down.
        display->lastPressWindow = nullptr;
        return event.message + 2;
    }
    display->lastPressWindow = event.window;
    display->lastPressMessage = event.message;
    display->lastPressMs = now;
    display->lastPressX = event.x;
    display->lastPressY = event.y;
    return event.message;
}

void Display_PostLeave(DisplayStruct *display, DisplayWindowStruct *window)
{
    // Only the hovered window can be left, so repeated reports of the same leave queue a single
    // event.
    if (!window || display->hover != window)
        return;
    display->hover = nullptr;
    DisplayEvent leave = {};
    leave.window = window;
    leave.message = DISPLAY_WM_MOUSELEAVE;
    display->queue.push_back(leave);
}

void Display_PostEvent(DisplayStruct *display, const DisplayEvent &event)
{
    DisplayWindowStruct *w = event.window;
    // Events without a live window are dropped here, so the dispatcher can use the queued pointer
    // without testing it.
    if (!w || w->tag != DisplayWindowTag || w->destroyed)
        return;
    DisplayEvent e = event;
    if (Display_IsMouse(e.message)) {
        // The pointer has entered another window, so the leave for the old one is queued ahead of
        // this event. Moving from A to B gives leave(A), then move(B).
        if (display->hover != w) {
            Display_PostLeave(display, display->hover);
            display->hover = w;
        }
        // Buttons must be tracked before a press can turn into a double click, because the
        // tracking knows only the plain down and up messages. The other way round, the second
        // press would not register as a key press.
        Display_TrackButtons(display, e.message);
        if (Display_IsPress(e.message))
            e.message = Display_DoubleClick(display, e);
    }
    switch (e.message) {
    case DISPLAY_WM_KEYDOWN:
    case DISPLAY_WM_SYSKEYDOWN: Display_SetKey(display, e.key, 1); break;
    case DISPLAY_WM_KEYUP:
    case DISPLAY_WM_SYSKEYUP: Display_SetKey(display, e.key, 0); break;
    case DISPLAY_WM_ACTIVATE:
        // Activation from outside: the model follows, and a change already in the
        // model (our own request coming back from the server) sends nothing.
        if (e.param == DISPLAY_WA_INACTIVE) {
            if (display->active != w)
                return;
            // The change came from outside, so the model is altered directly. Display_DropActive
            // would send the request back to the backend.
            display->active = nullptr;
            if (display->capture == w)
                display->capture = nullptr;
        } else {
            // A hidden or disabled window cannot become active this way, and its event is not
            // queued either.
            if (display->active == w || !w->enabled || !w->visible)
                return;
            display->active = w;
        }
        break;
    default: break;
    }
    display->queue.push_back(e);
}

// While Alt is held, key and character messages become their system variants; anything else passes
// through unchanged.
uint32_t Display_KeyMessage(uint32_t message, int32_t modifiers)
{
    if (!(modifiers & DISPLAY_MOD_ALT))
        return message;
    switch (message) {
    case DISPLAY_WM_KEYDOWN: return DISPLAY_WM_SYSKEYDOWN;
    case DISPLAY_WM_KEYUP: return DISPLAY_WM_SYSKEYUP;
    case DISPLAY_WM_CHAR: return DISPLAY_WM_SYSCHAR;
    default: return message;
    }
}

static int32_t Display_TimeoutMs(double timeout)
{
    // Any negative timeout becomes exactly -1, and zero stays zero, so Wait can tell these two
    // cases from a real duration.
    if (timeout < 0)
        return -1;
    if (timeout == 0)
        return 0;
    // Up to the next whole millisecond, forgiving the float noise of a difference of
    // two clock readings (0.04 s must not become 41 ms).
    double ms = std::ceil(timeout * 1000.0 - 1e-6);
    // A tiny positive timeout can round to zero once the tolerance is subtracted, for example
    // 1e-10 s. Raising it to 1 keeps it from turning into a plain poll.
    if (ms < 1)
        ms = 1;
    // The limit is applied before the cast, since converting a double too large for int32_t is
    // undefined. A timeout of 3,000,000 s is 3e9 ms and is cut to 0x7FFFFFF0.
    return ms > 0x7FFFFFF0 ? 0x7FFFFFF0 : static_cast<int32_t>(ms);
}

int Display_DispatchOne(DisplayStruct *display, double timeout)
{
    Display_CheckDisplay(display);
    // Events already queued are served without waiting. The wait happens at most once, so the call
    // can return 0 if Wait came back without queuing anything.
    if (display->queue.empty())
        display->backend->Wait(display, Display_TimeoutMs(timeout));
    if (display->queue.empty())
        return 0;
    DisplayEvent event = display->queue.front();
    // The event leaves the queue before the procedure runs, so a dispatch nested inside that
    // procedure cannot deliver it a second time.
    display->queue.pop_front();
    DisplayWindowStruct *w = event.window;
    // Root coordinates are made local only now, using the window's position at delivery. With
    // rootX 130 and the window at 100 the procedure sees 30; if the window moved to 120 while the
    // event was queued, it sees 10.
    if (event.hasRoot) {
        event.x = event.rootX - w->x;
        event.y = event.rootY - w->y;
    }
    // The count, not a flag, allows nested dispatches to the same window. As long as it is above
    // zero Display_DestroyWindow only marks the window, and the outermost dispatch frees it below.
    w->dispatching++;
    w->proc(w, w->userData, &event);
    w->dispatching--;
    if (w->destroyed && w->dispatching == 0)
        Display_FreeWindow(w);
    return 1;
}

// The event stays queued and is copied as it stands, so one with hasRoot set still lacks the local
// coordinates that Display_DispatchOne computes. The backend is polled without blocking, and only
// when the queue is empty.
int Display_PeekEvent(DisplayStruct *display, DisplayEvent *event)
{
    Display_CheckDisplay(display);
    Display_CheckOut(event);
    *event = DisplayEvent{};
    if (display->queue.empty())
        display->backend->Wait(display, 0);
    if (display->queue.empty())
        return 0;
    *event = display->queue.front();
    return 1;
}

int Display_IsOwnThread(DisplayStruct *display)
{
    Display_CheckDisplay(display);
    return pthread_equal(display->owner, pthread_self()) ? 1 : 0;
}

int Display_GetKeyState(DisplayStruct *display, int32_t key, int32_t *down, int32_t *pressed)
{
    Display_CheckDisplay(display);
    Display_CheckOut(down);
    Display_CheckOut(pressed);
    *down = 0;
    *pressed = 0;
    // An unknown key is reported as up and not pressed, and is not an error.
    if (key < 0 || key > 255)
        return 1;
    *down = display->keys[key].down;
    *pressed = display->keys[key].pressed;
    // Reading uses up the latched press, so a second call reports pressed 0 until the key goes
    // down again.
    display->keys[key].pressed = 0;
    return 1;
}

// ---- Clipboard ----------------------------------------------------------------------------

int Display_SetClipboardText(DisplayStruct *display, const char *text, int32_t length)
{
    Display_CheckDisplay(display);
    Display_CheckOut(text);
    // Refused before the cast to size_t, which would turn a negative length into a huge one. The
    // length is explicit, so the text may contain zero bytes.
    if (length < 0)
        return 0;
    return display->backend->SetClipboard(display, std::string(text, static_cast<size_t>(length)));
}

int Display_GetClipboardText(DisplayStruct *display, char **text, int32_t *length)
{
    Display_CheckDisplay(display);
    Display_CheckOut(text);
    Display_CheckOut(length);
    *text = nullptr;
    *length = 0;
    std::string utf8;
    // Text beyond the limit is treated as a failure, not shortened, and the outputs stay null and
    // 0.
    if (!display->backend->GetClipboard(display, &utf8) || utf8.size() > DISPLAY_MAX_CLIPBOARD)
        return 0;
    // The extra byte holds a terminator that the reported length leaves out. The block comes from
    // malloc, so the caller must release it with Display_FreeText.
    char *copy = static_cast<char *>(malloc(utf8.size() + 1));
    if (!copy)
        return 0;
    memcpy(copy, utf8.data(), utf8.size());
    copy[utf8.size()] = 0;
    *text = copy;
    *length = static_cast<int32_t>(utf8.size());
    return 1;
}

void Display_FreeText(char **text)
{
    // Freeing an already null text is harmless, and the pointer is nulled afterwards so that a
    // repeated call does nothing.
    Display_CheckOut(text);
    free(*text);
    *text = nullptr;
}

static int Display_SameText(const char *a, const char *b)
{
    // A null or empty search text matches nothing, which lets callers of Display_FindWindow leave
    // out either criterion. Only ASCII letters are compared without regard to case.
    if (!a || !b || !a[0])
        return 0;
    for (; *a && *b; a++, b++) {
        unsigned char ca = static_cast<unsigned char>(*a), cb = static_cast<unsigned char>(*b);
        if (ca >= 'A' && ca <= 'Z')
            ca = static_cast<unsigned char>(ca + 32);
        if (cb >= 'A' && cb <= 'Z')
            cb = static_cast<unsigned char>(cb + 32);
        if (ca != cb)
            return 0;
    }
    // Both strings must end together: "abc" against "abcd" stops at the terminator and 'd', and
    // fails.
    return *a == *b;
}

int Display_FindWindow(DisplayStruct *display, const char *className, const char *title,
                       DisplayWindowStruct **window)
{
    Display_CheckDisplay(display);
    Display_CheckOut(window);
    *window = nullptr;
    for (DisplayWindowStruct *w : display->windows) {
        // Either criterion is enough. All windows share one class name, so a matching class
        // returns the first window in the list, the oldest one, whatever its title.
        if (Display_SameText(className, DisplayWindowClassName) || Display_SameText(title, w->title.c_str())) {
            *window = w;
            return 1;
        }
    }
    return 0;
}

// ---- Windows ----------------------------------------------------------------------------

int Display_CreateWindow(DisplayStruct *display, DisplayWindowProc proc, void *userData,
                         DisplayWindowStruct **window)
{
    Display_CheckDisplay(display);
    Display_CheckOut(window);
    Display_CheckOut(reinterpret_cast<const void *>(proc));
    *window = nullptr;
    auto *w = new DisplayWindowStruct;
    w->tag = DisplayWindowTag;
    w->display = display;
    w->proc = proc;
    w->userData = userData;
    // The counter only grows, so a new window lies above all existing ones in the model.
    w->stackOrder = ++display->stackCounter;
    if (!display->backend->CreateWindow(display, w)) {
        Display_FreeWindow(w);
        return 0;
    }
    // The window is listed only once the backend has accepted it, so a failed creation needs no
    // unlinking.
    display->windows.push_back(w);
    *window = w;
    return 1;
}

int Display_DestroyWindow(DisplayWindowStruct **window)
{
    Display_CheckOut(window);
    DisplayWindowStruct *w = *window;
    Display_CheckWindow(w);
    *window = nullptr;
    DisplayStruct *d = w->display;
    // The backend lets go first, while the window is still fully in the model. Any event it posts
    // for the window during this call is removed by the purge below.
    d->backend->DestroyWindow(d, w);
    d->windows.erase(std::remove(d->windows.begin(), d->windows.end(), w), d->windows.end());
    // No queued event may outlive its window, because Display_DispatchOne uses the pointer without
    // checking it.
    d->queue.erase(std::remove_if(d->queue.begin(), d->queue.end(),
                                  [w](const DisplayEvent &e) { return e.window == w; }),
                   d->queue.end());
    if (d->active == w)
        d->active = nullptr;
    if (d->capture == w)
        d->capture = nullptr;
    if (d->hover == w)
        d->hover = nullptr;
    if (d->lastPressWindow == w)
        d->lastPressWindow = nullptr;
    // The window's own procedure may be running further up the stack, and Display_DispatchOne
    // still touches the struct when it returns. In that case it does the freeing.
    if (w->dispatching > 0)
        w->destroyed = 1;
    else
        Display_FreeWindow(w);
    return 1;
}

DisplayStruct *Display_GetWindowDisplay(DisplayWindowStruct *window)
{
    Display_CheckWindow(window);
    return window->display;
}

int Display_SetTitle(DisplayWindowStruct *window, const char *utf8)
{
    Display_CheckWindow(window);
    Display_CheckOut(utf8);
    window->title = utf8;
    window->display->backend->ApplyTitle(window->display, window);
    return 1;
}

int Display_GetTitle(DisplayWindowStruct *window, char *out, int32_t size)
{
    Display_CheckWindow(window);
    Display_CheckOut(out);
    if (size <= 0)
        return 1;
    // One byte is kept for the terminator and the title is cut by bytes, not characters: "Title"
    // with size 4 gives "Tit". With a size of zero or less, nothing is written.
    size_t n = std::min(window->title.size(), static_cast<size_t>(size - 1));
    memcpy(out, window->title.data(), n);
    out[n] = 0;
    return 1;
}

int Display_SetRect(DisplayWindowStruct *window, int32_t x, int32_t y, int32_t width, int32_t height)
{
    Display_CheckWindow(window);
    // A refused rectangle leaves the old one in place. A width or height of zero is accepted.
    if (width < 0 || height < 0 || width > DISPLAY_MAX_SIDE || height > DISPLAY_MAX_SIDE || x < -DISPLAY_MAX_SIDE ||
        x > DISPLAY_MAX_SIDE || y < -DISPLAY_MAX_SIDE || y > DISPLAY_MAX_SIDE) {
        fprintf(stderr, "quenbry: display: window rectangle (%d, %d, %d x %d) refused: beyond %d\n", x, y, width,
                height, DISPLAY_MAX_SIDE);
        return 0;
    }
    window->x = x;
    window->y = y;
    window->width = width;
    window->height = height;
    window->display->backend->ApplyRect(window->display, window);
    return 1;
}

int Display_GetRect(DisplayWindowStruct *window, int32_t *x, int32_t *y, int32_t *width, int32_t *height)
{
    Display_CheckWindow(window);
    Display_CheckOut(x);
    Display_CheckOut(y);
    Display_CheckOut(width);
    Display_CheckOut(height);
    *x = window->x;
    *y = window->y;
    *width = window->width;
    *height = window->height;
    return 1;
}

// Only the model's order changes here, which Display_WindowAtPoint uses to pick the topmost
// window. No backend call is made.
void Display_Raise(DisplayWindowStruct *window)
{
    window->stackOrder = ++window->display->stackCounter;
}

static void Display_DropCapture(DisplayWindowStruct *window)
{
    DisplayStruct *d = window->display;
    if (d->capture != window)
        return;
    // The model is changed before the call because ApplyCapture serves both taking and dropping,
    // with the same arguments.
    d->capture = nullptr;
    d->backend->ApplyCapture(d, window);
}

static void Display_DropActive(DisplayWindowStruct *window)
{
    DisplayStruct *d = window->display;
    if (d->active != window)
        return;
    // Capture is released while the window is still active, so losing activation also ends a
    // capture the window holds.
    Display_DropCapture(window);
    d->active = nullptr;
    d->backend->ApplyActive(d, window);
}

int Display_SetVisible(DisplayWindowStruct *window, int visible)
{
    Display_CheckWindow(window);
    // Any non-zero value becomes 1, so that the comparison with the stored state works: asking for
    // 5 on a visible window changes nothing.
    visible = visible ? 1 : 0;
    if (window->visible == visible)
        return 1;
    if (!visible) {
        // Capture is dropped separately because a window can hold it without being active, and
        // Display_DropActive does nothing for such a window.
        Display_DropCapture(window);
        Display_DropActive(window);
    } else {
        Display_Raise(window);
    }
    window->visible = visible;
    window->display->backend->ApplyShown(window->display, window);
    return 1;
}

int Display_IsVisible(DisplayWindowStruct *window)
{
    Display_CheckWindow(window);
    return window->visible;
}

int Display_SetEnabled(DisplayWindowStruct *window, int enabled)
{
    Display_CheckWindow(window);
    enabled = enabled ? 1 : 0;
    if (window->enabled == enabled)
        return 1;
    // A disabled window gives up capture and activation, as a hidden one does. Enabling it again
    // restores neither.
    if (!enabled) {
        Display_DropCapture(window);
        Display_DropActive(window);
    }
    window->enabled = enabled;
    window->display->backend->ApplyEnabled(window->display, window);
    return 1;
}

int Display_IsEnabled(DisplayWindowStruct *window)
{
    Display_CheckWindow(window);
    return window->enabled;
}

int Display_Activate(DisplayWindowStruct *window, int active)
{
    Display_CheckWindow(window);
    DisplayStruct *d = window->display;
    if (!active) {
        Display_DropActive(window);
        return 1;
    }
    if (d->active == window)
        return 1;
    // Activating a hidden window shows it first, so the backend is asked to activate only a window
    // marked visible.
    if (!window->visible)
        Display_SetVisible(window, 1);
    // The previous window is released before the new one is recorded, because Display_DropActive
    // acts only on the window stored as active. This also ends any capture it holds.
    if (d->active)
        Display_DropActive(d->active);
    d->active = window;
    Display_Raise(window);
    d->backend->ApplyActive(d, window);
    return 1;
}

int Display_IsActive(DisplayWindowStruct *window)
{
    Display_CheckWindow(window);
    return window->display->active == window;
}

int Display_SetCapture(DisplayWindowStruct *window, int capture)
{
    Display_CheckWindow(window);
    DisplayStruct *d = window->display;
    if (!capture) {
        Display_DropCapture(window);
        return 1;
    }
    if (d->capture == window)
        return 1;
    // The old holder is released first, so at most one window has the capture and the backend sees
    // the release before the new request.
    if (d->capture)
        Display_DropCapture(d->capture);
    d->capture = window;
    d->backend->ApplyCapture(d, window);
    return 1;
}

int Display_HasCapture(DisplayWindowStruct *window)
{
    Display_CheckWindow(window);
    return window->display->capture == window;
}

int Display_Minimize(DisplayWindowStruct *window, int minimized)
{
    Display_CheckWindow(window);
    minimized = minimized ? 1 : 0;
    if (window->minimized == minimized)
        return 1;
    // Minimizing ends a capture but leaves activation and the visible flag alone. The backend
    // learns of it through ApplyShown, the same call that reports visibility.
    if (minimized)
        Display_DropCapture(window);
    window->minimized = minimized;
    window->display->backend->ApplyShown(window->display, window);
    return 1;
}

int Display_IsMinimized(DisplayWindowStruct *window)
{
    Display_CheckWindow(window);
    return window->minimized;
}

// The area cut to the picture; the whole picture when its size is new.
static DisplayArea Display_ChangedArea(DisplayWindowStruct *window, int32_t width, int32_t height, DisplayArea area)
{
    if (width != window->pictureWidth || height != window->pictureHeight ||
        window->alpha.size() != static_cast<size_t>(width) * static_cast<size_t>(height))
        return {0, 0, width, height};
    // The sums use 64 bits, so an area starting near the int32_t limit cannot wrap round. For a
    // 100 x 50 picture, the area (-10, 40, 30, 20) has its right edge at 20 and its bottom at 60,
    // cut to 50, which gives (0, 40, 20, 10). Negative sizes count as zero.
    const int64_t left = std::max<int64_t>(area.x, 0), top = std::max<int64_t>(area.y, 0);
    const int64_t right = std::min<int64_t>(int64_t{area.x} + std::max(area.width, 0), width);
    const int64_t bottom = std::min<int64_t>(int64_t{area.y} + std::max(area.height, 0), height);
    if (right <= left || bottom <= top)
        return {0, 0, 0, 0};
    return {static_cast<int32_t>(left), static_cast<int32_t>(top), static_cast<int32_t>(right - left),
            static_cast<int32_t>(bottom - top)};
}

static int Display_PresentPart(DisplayWindowStruct *window, const void *pixels, int32_t width, int32_t height,
                               int32_t stride, DisplayArea area)
{
    Display_CheckWindow(window);
    // A missing or empty picture counts as success and leaves the previous picture and its alpha
    // untouched.
    if (!pixels || width <= 0 || height <= 0)
        return 1;
    // Pixels take four bytes, and rows may be padded beyond that. The side limits come first in
    // the chain, so width * 4 is computed only for a bounded width.
    if (width > DISPLAY_MAX_SIDE || height > DISPLAY_MAX_SIDE || stride < width * 4) {
        fprintf(stderr, "quenbry: display: picture %d x %d (stride %d) refused\n", width, height, stride);
        return 0;
    }
    area = Display_ChangedArea(window, width, height, area);
    // An empty area ends here, without a backend call or a change to presentCount.
    if (area.width == 0)
        return 1;
    const auto *bytes = static_cast<const uint8_t *>(pixels);
    // Starts out true when the size changed, and any differing alpha value below also sets it.
    // Afterwards it tells whether the shape used for hit testing differs from the last picture.
    window->alphaChanged = width != window->pictureWidth || height != window->pictureHeight;
    // After a change of size the old values no longer sit at the right positions.
    // Display_ChangedArea returns the whole picture in that case, so all of them are overwritten.
    window->alpha.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
    for (int32_t row = area.y; row < area.y + area.height; row++) {
        // Bottom-up in memory: the picture's top row is the last one.
        const uint8_t *source = bytes + static_cast<int64_t>(height - 1 - row) * stride;
        // The copy is kept top-down, so that Display_HitTest can index it directly by y. In a
        // picture 50 rows high, row 0 is read from memory row 49.
        uint8_t *alpha = window->alpha.data() + static_cast<size_t>(row) * static_cast<size_t>(width);
        for (int32_t col = area.x; col < area.x + area.width; col++) {
            const uint8_t value = source[col * 4 + 3];
            window->alphaChanged |= alpha[col] != value;
            alpha[col] = value;
        }
    }
    // The size is stored only now, because the steps above compare against the previous one.
    window->pictureWidth = width;
    window->pictureHeight = height;
    window->presentCount++;
    // The backend gets the whole bottom-up buffer together with an area counted from the top.
    return window->display->backend->Present(window->display, window, bytes, width, height, stride, area);
}

int Display_Present(DisplayWindowStruct *window, const void *pixels, int32_t width, int32_t height, int32_t stride)
{
    return Display_PresentPart(window, pixels, width, height, stride, {0, 0, width, height});
}

int Display_PresentArea(DisplayWindowStruct *window, const void *pixels, int32_t width, int32_t height,
                        int32_t stride, int32_t areaX, int32_t areaY, int32_t areaWidth, int32_t areaHeight)
{
    return Display_PresentPart(window, pixels, width, height, stride, {areaX, areaY, areaWidth, areaHeight});
}

int Display_HitTest(DisplayWindowStruct *window, int32_t x, int32_t y)
{
    Display_CheckWindow(window);
    // The bounds are those of the last picture, which may differ from the window's rectangle.
    // Inside them any alpha above zero is a hit, however faint.
    if (x < 0 || y < 0 || x >= window->pictureWidth || y >= window->pictureHeight)
        return 0;
    return window->alpha[static_cast<size_t>(y) * static_cast<size_t>(window->pictureWidth) +
                         static_cast<size_t>(x)] > 0;
}

DisplayWindowStruct *Display_WindowAtPoint(DisplayStruct *display, int32_t x, int32_t y)
{
    DisplayWindowStruct *best = nullptr;
    for (DisplayWindowStruct *w : display->windows) {
        if (!w->visible || w->minimized)
            continue;
        // The difference is taken in 64 bits and checked against the window's size, so the
        // narrowing casts below cannot lose anything.
        int64_t localX = static_cast<int64_t>(x) - w->x, localY = static_cast<int64_t>(y) - w->y;
        if (localX < 0 || localY < 0 || localX >= w->width || localY >= w->height)
            continue;
        // A fully transparent pixel lets the search go on, so a window lying underneath can
        // receive the point. Disabled windows are not skipped.
        if (!Display_HitTest(w, static_cast<int32_t>(localX), static_cast<int32_t>(localY)))
            continue;
        if (!best || w->stackOrder > best->stackOrder)
            best = w;
    }
    return best;
}

int Display_SetPointer(DisplayWindowStruct *window, int32_t shape)
{
    Display_CheckWindow(window);
    // The test relies on the shape constants being consecutive between these two ends.
    if (shape < DISPLAY_POINTER_HIDDEN || shape > DISPLAY_POINTER_WAIT)
        return 0;
    if (window->pointer == shape)
        return 1;
    window->pointer = shape;
    window->display->backend->ApplyPointer(window->display, window);
    return 1;
}

int32_t Display_GetPointer(DisplayWindowStruct *window)
{
    Display_CheckWindow(window);
    return window->pointer;
}

int Display_SetIcon(DisplayWindowStruct *window, int big, const void *pixels, int32_t width, int32_t height,
                    int32_t stride)
{
    Display_CheckWindow(window);
    Display_CheckOut(pixels);
    // Sides up to and including 256 are accepted, with four bytes per pixel.
    if (width <= 0 || height <= 0 || width > 256 || height > 256 || stride < width * 4)
        return 0;
    return window->display->backend->SetIcon(window->display, window, big ? 1 : 0,
                                             static_cast<const uint8_t *>(pixels), width, height, stride);
}

// ---- Code page 1252 -----------------------------------------------------------------------

// 0x80..0x9F of the code page; 0 where it has no character (those bytes map to
// the C1 controls of the same number, as conversions commonly do).
static const uint16_t DisplayCodePageHigh[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

static uint32_t Display_CodePageToUnicode(uint8_t byte)
{
    // A zero entry falls through to the byte itself, so 0x81 reads as character 0x81.
    if (byte >= 0x80 && byte <= 0x9F && DisplayCodePageHigh[byte - 0x80])
        return DisplayCodePageHigh[byte - 0x80];
    return byte;
}

uint8_t Display_UnicodeToCodePage(uint32_t character)
{
    // These ranges have the same numbers in both sets. Character 0 is dealt with here as well, so
    // it cannot match an empty table entry in the loop.
    if (character < 0x80 || (character >= 0xA0 && character <= 0xFF))
        return static_cast<uint8_t>(character);
    for (int i = 0; i < 32; i++) {
        if (DisplayCodePageHigh[i] == character)
            return static_cast<uint8_t>(0x80 + i);
        // Gaps map back to their own number, which lets every byte survive a round trip. Character
        // 0x81 gives byte 0x81, but 0x80 becomes '?', because that slot holds another character.
        if (DisplayCodePageHigh[i] == 0 && character == static_cast<uint32_t>(0x80 + i))
            return static_cast<uint8_t>(character);
    }
    return '?';
}

static int Display_PutOut(char *out, int32_t size, int32_t *at, const char *bytes, int32_t count)
{
    // A character is written whole or not at all, with one byte kept for the terminator. With size
    // 4, three bytes fit at position 0 but not at position 1.
    if (*at + count > size - 1)
        return 0;
    memcpy(out + *at, bytes, static_cast<size_t>(count));
    *at += count;
    return 1;
}

// Returns the length without the terminator, or -1 if the text does not fit. After running out of
// room the output is still terminated and holds the characters that did fit.
int32_t Display_CodePageToUtf8(const char *text, int32_t length, char *out, int32_t size)
{
    Display_CheckOut(text);
    Display_CheckOut(out);
    if (size <= 0)
        return -1;
    int32_t at = 0;
    for (int32_t i = 0; i < length; i++) {
        uint32_t c = Display_CodePageToUnicode(static_cast<uint8_t>(text[i]));
        // Three bytes are enough because the table's values are 16 bits wide. Byte 0xE9 becomes C3
        // A9, and byte 0x80, which is 0x20AC, becomes E2 82 AC.
        char bytes[3];
        int32_t n;
        if (c < 0x80) {
            bytes[0] = static_cast<char>(c);
            n = 1;
        } else if (c < 0x800) {
            bytes[0] = static_cast<char>(0xC0 | (c >> 6));
            bytes[1] = static_cast<char>(0x80 | (c & 0x3F));
            n = 2;
        } else {
            bytes[0] = static_cast<char>(0xE0 | (c >> 12));
            bytes[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            bytes[2] = static_cast<char>(0x80 | (c & 0x3F));
            n = 3;
        }
        if (!Display_PutOut(out, size, &at, bytes, n)) {
            out[at] = 0;
            return -1;
        }
    }
    out[at] = 0;
    return at;
}

// Decodes one UTF-8 character at text[*i]; a malformed sequence reads as one '?'.
static uint32_t Display_NextUtf8(const char *text, int32_t length, int32_t *i)
{
    auto byte = [&](int32_t k) { return static_cast<uint8_t>(text[k]); };
    uint8_t lead = byte(*i);
    if (lead < 0x80) {
        (*i)++;
        return lead;
    }
    // The lead byte tells how many continuation bytes follow. Zero means it cannot start a
    // sequence, for example a stray continuation byte.
    int32_t count = (lead & 0xE0) == 0xC0 ? 1 : (lead & 0xF0) == 0xE0 ? 2 : (lead & 0xF8) == 0xF0 ? 3 : 0;
    if (count == 0) {
        (*i)++;
        return '?';
    }
    // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for one, two or three
    // continuation bytes.
    uint32_t c = lead & (0x3F >> count);
    for (int32_t k = 1; k <= count; k++) {
        // Reading resumes at the byte that broke the sequence, not after it, so E2 41 gives '?'
        // and then 'A'. A sequence cut off by the end of the text also gives a single '?'.
        if (*i + k >= length || (byte(*i + k) & 0xC0) != 0x80) {
            *i += k;
            return '?';
        }
        // Each step appends six bits: E2 82 AC goes from 2 to 0x82 and then to 0x20AC.
        c = (c << 6) | (byte(*i + k) & 0x3F);
    }
    *i += count + 1;
    return c;
}

int32_t Display_Utf8ToCodePage(const char *text, int32_t length, char *out, int32_t size)
{
    Display_CheckOut(text);
    Display_CheckOut(out);
    if (size <= 0)
        return -1;
    int32_t at = 0;
    // Display_NextUtf8 moves i forward by at least one byte each time, so the loop ends. It also
    // means the output never has more bytes than the input, and a size of length + 1 is always
    // enough.
    for (int32_t i = 0; i < length;) {
        char b = static_cast<char>(Display_UnicodeToCodePage(Display_NextUtf8(text, length, &i)));
        if (!Display_PutOut(out, size, &at, &b, 1)) {
            out[at] = 0;
            return -1;
        }
    }
    out[at] = 0;
    return at;
}
