// Windows for tests of the control logic: each IWindow slot records its call as a
// line ("rect 0 0 100 100", "visible 1", "destroy") and keeps the state it was
// given. The list owns its windows, so a destroyed window stays readable.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ui/rectangle.h"
#include "ui/skin.h"

// Code under test calls a window through iface, whose table leads to the functions of
// fake_window_detail. Those cast back to the FakeWindow, store the new state in its fields and
// append a line to calls, so a test can check both the final state and the order of the calls. The
// getters and SetTitle leave no line. No slot calls the owner back; a test does that itself, for
// instance with Close.
struct FakeWindow {
    IWindow iface;
    // Not owned. FakeWindowList::Create sets it; a window constructed directly has null here, and
    // Close needs it set.
    IWindowCallback *owner = nullptr;
    int32_t x = 0, y = 0, width = 0, height = 0;
    int32_t visible = 0, disabled = 0, active = 0, capture = 0, minimized = 0;
    int destroyed = 0;
    int invalidations = 0;
    IScriptingObject *cursor = nullptr;
    std::vector<std::string> calls;

    FakeWindow();
    IWindow *Window() { return &iface; }
    // The cast holds only while iface is the first field.
    static FakeWindow *From(IWindow *self) { return reinterpret_cast<FakeWindow *>(self); }
    void Call(const std::string &line) { calls.push_back(line); }
    // The owner's slots, as the window system would call them.
    int Close() { return owner->table->Close(owner, Window()); }
};

namespace fake_window_detail {

// Counts and records but frees nothing, so a second destroy shows as 2. The other fields keep
// their last values.
inline int Destroy(IWindow *self)
{
    FakeWindow::From(self)->destroyed++;
    FakeWindow::From(self)->Call("destroy");
    return 1;
}
inline int SetTitle(IWindow *, const char *) { return 1; }
// A size of 0 leaves the buffer untouched, since there is no room even for the terminator.
inline int GetTitleBuffer(IWindow *, char *buffer, int32_t size)
{
    if (size > 0)
        buffer[0] = 0;
    return 1;
}
inline int GetTitle(IWindow *, const char **text)
{
    *text = "";
    return 1;
}
inline int SetRect(IWindow *self, int32_t x, int32_t y, int32_t width, int32_t height)
{
    FakeWindow *w = FakeWindow::From(self);
    w->x = x;
    w->y = y;
    w->width = width;
    w->height = height;
    w->Call("rect " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(width) + " " +
            std::to_string(height));
    return 1;
}
inline int GetRect(IWindow *self, int32_t *x, int32_t *y, int32_t *width, int32_t *height)
{
    FakeWindow *w = FakeWindow::From(self);
    *x = w->x;
    *y = w->y;
    *width = w->width;
    *height = w->height;
    return 1;
}
// Shared by the five on/off slots; field selects the member to write. The value is kept as given,
// not reduced to 0 or 1: SetVisible with 1 stores 1 and records "visible 1". Other windows are
// unaffected, so activating or capturing with one does not clear the flag of another.
inline int SetFlag(IWindow *self, int32_t FakeWindow::*field, const char *name, int32_t value)
{
    FakeWindow *w = FakeWindow::From(self);
    w->*field = value;
    w->Call(std::string(name) + " " + std::to_string(value));
    return 1;
}
inline int SetVisible(IWindow *self, int32_t v) { return SetFlag(self, &FakeWindow::visible, "visible", v); }
inline int IsVisible(IWindow *self, int32_t *v)
{
    *v = FakeWindow::From(self)->visible;
    return 1;
}
inline int SetDisabled(IWindow *self, int32_t v) { return SetFlag(self, &FakeWindow::disabled, "disabled", v); }
inline int IsDisabled(IWindow *self, int32_t *v)
{
    *v = FakeWindow::From(self)->disabled;
    return 1;
}
inline int Activate(IWindow *self, int32_t v) { return SetFlag(self, &FakeWindow::active, "active", v); }
inline int IsActive(IWindow *self, int32_t *v)
{
    *v = FakeWindow::From(self)->active;
    return 1;
}
inline int SetCapture(IWindow *self, int32_t v) { return SetFlag(self, &FakeWindow::capture, "capture", v); }
inline int HasCapture(IWindow *self, int32_t *v)
{
    *v = FakeWindow::From(self)->capture;
    return 1;
}
inline int Minimize(IWindow *self, int32_t v) { return SetFlag(self, &FakeWindow::minimized, "minimized", v); }
inline int IsMinimized(IWindow *self, int32_t *v)
{
    *v = FakeWindow::From(self)->minimized;
    return 1;
}
// A null rectangle stands for the whole window. Both forms raise invalidations by one, and the
// numbers go into the line at once, so the rectangle is not needed after the call: X 5, Y 6, Width
// 7, Height 8 gives "invalidate 5 6 7 8".
inline int Invalidate(IWindow *self, const Rectangle *rectangle)
{
    FakeWindow *w = FakeWindow::From(self);
    w->invalidations++;
    if (!rectangle) {
        w->Call("invalidate all");
        return 1;
    }
    w->Call("invalidate " + std::to_string(rectangle->X) + " " + std::to_string(rectangle->Y) + " " +
            std::to_string(rectangle->Width) + " " + std::to_string(rectangle->Height));
    return 1;
}
// Keeps the bare pointer without adding a reference. The line does not say which cursor it was;
// compare the cursor field for that.
inline int SetCursor(IWindow *self, IScriptingObject *cursor)
{
    FakeWindow::From(self)->cursor = cursor;
    FakeWindow::From(self)->Call("cursor");
    return 1;
}
// Reports success with a null manager, as GetHandle does with a null handle.
inline int GetManager(IWindow *, IWindowManager **manager)
{
    *manager = nullptr;
    return 1;
}
inline int GetHandle(IWindow *, void **handle)
{
    *handle = nullptr;
    return 1;
}
inline const IWindowTable table = {
    .Destroy = Destroy,
    .SetTitle = SetTitle,
    .GetTitleBuffer = GetTitleBuffer,
    .GetTitle = GetTitle,
    .SetRect = SetRect,
    .GetRect = GetRect,
    .SetVisible = SetVisible,
    .IsVisible = IsVisible,
    .SetDisabled = SetDisabled,
    .IsDisabled = IsDisabled,
    .Activate = Activate,
    .IsActive = IsActive,
    .SetCapture = SetCapture,
    .HasCapture = HasCapture,
    .Minimize = Minimize,
    .IsMinimized = IsMinimized,
    .Invalidate = Invalidate,
    .SetCursor = SetCursor,
    .GetManager = GetManager,
    .GetHandle = GetHandle,
};

} // namespace fake_window_detail

// Defined down here because the table needs the slot functions, and those need the complete
// FakeWindow.
inline FakeWindow::FakeWindow() : iface{&fake_window_detail::table} {}

// The windows a window manager made, in creation order.
struct FakeWindowList {
    // Held by pointer so that a window keeps its address when the vector grows; the IWindow
    // pointers handed out stay valid as long as the entry does.
    std::vector<std::unique_ptr<FakeWindow>> windows;

    int Create(IWindowCallback *owner, IWindow **window)
    {
        // A new window starts hidden, with an empty rectangle and no recorded calls.
        windows.push_back(std::make_unique<FakeWindow>());
        windows.back()->owner = owner;
        *window = windows.back()->Window();
        return 1;
    }
};
