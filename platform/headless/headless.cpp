// headless.cpp — the headless display backend: windows are memory buffers, a wait
// advances the kernel's clock (virtual in tests), input comes from injection, and
// dialogs are answered by platform/shell's rules, any unanswered one being
// reported as a failure. UI thread only.
#include "platform/headless/headless.h"

#include "platform/displayint.h"
#include "platform/kernel.h"
#include "platform/shell.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The backend's half of a window: Headless_CreateWindow hangs one on window->impl and
// Headless_DestroyWindow frees it. Width and height are those of the last presented picture, not
// of the window's rectangle in the model, and picture holds exactly width * height * 4 bytes with
// no padding between rows.
struct HeadlessWindow {
    std::vector<uint8_t> picture;  // top-down premultiplied BGRA
    int32_t width = 0, height = 0;
    int32_t iconWidth[2] = {}, iconHeight[2] = {};  // [0] small, [1] big
};

// One per open display, reached through display->impl from DisplayHeadless_Open until
// Headless_Close. The screen size is only a number to report; no real screen stands behind it.
struct HeadlessDisplay {
    int32_t screenWidth = 1024, screenHeight = 768;
    std::string clipboard;
    int hasClipboard = 0;
    HeadlessFailureHandler failure = nullptr;
    void *failureContext = nullptr;
    int32_t failureCount = 0;
    int32_t dialogsSeen = 0;  // dialogs of platform/shell already checked
    int32_t picturesKept = 0; // last pictures written to QUENBRY_HEADLESS_PICTURES
};

// The public Headless_ calls come through here before using the state. impl is an untyped pointer,
// so casting it on a display of another backend would read foreign memory; the process stops
// instead. The slots below cast directly, because they are reached through this backend's own
// table.
HeadlessDisplay *Headless_Impl(DisplayStruct *display)
{
    Display_CheckDisplay(display);
    if (!Headless_IsHeadless(display)) {
        fprintf(stderr, "quenbry: headless: not a headless display\n");
        abort();
    }
    return static_cast<HeadlessDisplay *>(display->impl);
}

HeadlessWindow *Headless_WindowImpl(DisplayWindowStruct *window)
{
    Display_CheckWindow(window);
    Headless_Impl(window->display);
    return static_cast<HeadlessWindow *>(window->impl);
}

// Counts the failure first, so the count is right even while the handler runs. With a handler
// installed this returns, and callers must carry on with a sensible answer; without one the
// process aborts.
void Headless_Fail(DisplayStruct *display, const char *report)
{
    HeadlessDisplay *h = static_cast<HeadlessDisplay *>(display->impl);
    h->failureCount++;
    if (h->failure) {
        h->failure(h->failureContext, report);
        return;
    }
    fprintf(stderr, "quenbry: headless: %s\n", report);
    abort();
}

// Every dialog platform/shell recorded since the last look must have been answered.
void Headless_CheckDialogs(DisplayStruct *display)
{
    HeadlessDisplay *h = static_cast<HeadlessDisplay *>(display->impl);
    int32_t count = Shell_GetDialogCount();
    if (count < h->dialogsSeen)
        h->dialogsSeen = 0;  // the records were reset
    // dialogsSeen is itself the loop variable, so each record is looked at once across calls: with
    // 2 seen and 5 recorded, records 2, 3 and 4 are checked now and the next call starts at 5.
    // With a handler that returns, one call can report several dialogs.
    for (; h->dialogsSeen < count; h->dialogsSeen++) {
        ShellDialogRecord record;
        if (!Shell_GetDialog(h->dialogsSeen, &record) || record.answered)
            continue;
        char report[2600];
        snprintf(report, sizeof report, "unanswered %s [%s] %s (no rule in QUENBRY_DIALOG_ANSWERS)",
                 record.kind == SHELL_DIALOG_MESSAGE ? "message box" : "folder dialog", record.caption, record.text);
        Headless_Fail(display, report);
    }
}

// ---- The backend's slots ----------------------------------------------------------

void Headless_Close(DisplayStruct *display)
{
    // The last chance to report a dialog shown after the final wait. It must run before the
    // delete, as it uses both the failure handler and dialogsSeen.
    Headless_CheckDialogs(display);
    delete static_cast<HeadlessDisplay *>(display->impl);
    display->impl = nullptr;
}

int Headless_CreateWindow(DisplayStruct *, DisplayWindowStruct *window)
{
    window->impl = new HeadlessWindow;
    return 1;
}

// With QUENBRY_HEADLESS_PICTURES naming a folder, a window's last picture is kept
// there when the window ends, as "window-<n>.pam" (n counting from 0 in the order
// windows end): a PAM of the premultiplied B, G, R, A bytes exactly as presented,
// rows top-down, with the window's screen position in a comment ("# at X Y"). So a
// program run as a child shows what it drew to a test that cannot reach its display.
void Headless_KeepLastPicture(DisplayStruct *display, DisplayWindowStruct *window)
{
    char folder[1024];
    auto *w = static_cast<HeadlessWindow *>(window->impl);
    // A window that never got a picture writes no file and takes no number.
    if (w->picture.empty() || !Kernel_GetEnv("QUENBRY_HEADLESS_PICTURES", folder, sizeof folder) || !folder[0])
        return;
    auto *h = static_cast<HeadlessDisplay *>(display->impl);
    // The number is taken before the file is opened, so a file that cannot be written leaves a gap
    // rather than shifting the names of later windows.
    const std::string path = std::string(folder) + "/window-" + std::to_string(h->picturesKept++) + ".pam";
    char header[256];
    const int length = snprintf(header, sizeof header,
                                "P7\n# at %d %d\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\n"
                                "TUPLTYPE BGRA_PREMULTIPLIED\nENDHDR\n",
                                window->x, window->y, w->width, w->height);
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) {
        fprintf(stderr, "quenbry: headless: cannot write %s\n", path.c_str());
        return;
    }
    // The sizes are compared because fwrite may write less than asked. A failed header skips the
    // pixels.
    const bool written = fwrite(header, 1, static_cast<size_t>(length), f) == static_cast<size_t>(length) &&
                         fwrite(w->picture.data(), 1, w->picture.size(), f) == w->picture.size();
    // fclose stands first in the condition so that the file is closed even after a failed write.
    // Buffered data may reach the disk only here, so its result counts as well.
    if (fclose(f) != 0 || !written)
        fprintf(stderr, "quenbry: headless: cannot write %s\n", path.c_str());
}

void Headless_DestroyWindow(DisplayStruct *display, DisplayWindowStruct *window)
{
    // Must come before the delete: it reads the picture and its size from the window's state.
    Headless_KeepLastPicture(display, window);
    delete static_cast<HeadlessWindow *>(window->impl);
    window->impl = nullptr;
}

// The model is the whole truth here: nothing to drive.
void Headless_Apply(DisplayStruct *, DisplayWindowStruct *)
{
}

int Headless_Present(DisplayStruct *, DisplayWindowStruct *window, const uint8_t *pixels, int32_t width,
                     int32_t height, int32_t stride, const DisplayArea &changed)
{
    auto *w = static_cast<HeadlessWindow *>(window->impl);
    // A picture of a size this window never held is taken whole.
    const bool whole = width != w->width || height != w->height;
    // The partial copy relies on the old pixels having the same row length. A change from 4 x 2 to
    // 2 x 4 keeps 32 bytes but moves every row after the first, so any change of size copies
    // everything.
    const DisplayArea area = whole ? DisplayArea{0, 0, width, height} : changed;
    // With the size unchanged this leaves the buffer alone, which keeps the pixels outside the
    // area from the earlier presents.
    w->picture.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
    // Turns the bottom-up source into top-down rows: with height 3, row 0 is read from source row
    // 2 and row 2 from source row 0. An area.x of 5 skips 20 bytes on both sides. Nothing is
    // clipped here, so the area must already lie inside the picture. The offsets are computed in
    // 64 bits so that large pictures do not overflow.
    for (int32_t row = area.y; row < area.y + area.height; row++)
        memcpy(w->picture.data() + (static_cast<size_t>(row) * static_cast<size_t>(width) + static_cast<size_t>(area.x)) * 4,
               pixels + static_cast<int64_t>(height - 1 - row) * stride + int64_t{area.x} * 4,
               static_cast<size_t>(area.width) * 4);
    w->width = width;
    w->height = height;
    return 1;
}

int Headless_SetIcon(DisplayStruct *, DisplayWindowStruct *window, int big, const uint8_t *, int32_t width,
                     int32_t height, int32_t)
{
    // Only the size is kept, for Headless_GetWindowInfo; the pixels are dropped. big is used as an
    // index, so it must be 0 or 1.
    auto *w = static_cast<HeadlessWindow *>(window->impl);
    w->iconWidth[big] = width;
    w->iconHeight[big] = height;
    return 1;
}

void Headless_GetScreenSize(DisplayStruct *display, int32_t *width, int32_t *height)
{
    auto *h = static_cast<HeadlessDisplay *>(display->impl);
    *width = h->screenWidth;
    *height = h->screenHeight;
}

// Nothing arrives by itself here: events come only from injection, which runs on
// this same thread. So a wait with a limit just lets the clock run (the virtual
// clock moves at once), and a wait without one could never end.
int Headless_Wait(DisplayStruct *display, int32_t ms)
{
    // Each wait looks at the dialogs first, so an unanswered one is reported even when events are
    // queued.
    Headless_CheckDialogs(display);
    // Queued events end the wait at once, without letting any time pass on the clock.
    if (!display->queue.empty())
        return 1;
    if (ms < 0) {
        // Reached again after a handler has returned, this still answers 0, so the caller gets
        // control back instead of hanging.
        Headless_Fail(display, "deadlock: a wait without limit with no event queued and no timer due");
        return 0;
    }
    Kernel_Sleep(ms);
    return 0;
}

int Headless_SetClipboard(DisplayStruct *display, const std::string &utf8)
{
    auto *h = static_cast<HeadlessDisplay *>(display->impl);
    h->clipboard = utf8;
    // Kept apart from the text so that an empty clipboard text differs from no text at all.
    h->hasClipboard = 1;
    return 1;
}

int Headless_GetClipboard(DisplayStruct *display, std::string *utf8)
{
    auto *h = static_cast<HeadlessDisplay *>(display->impl);
    // The limit is applied on reading, not on storing: a text of exactly 1048576 bytes is handed
    // out, one byte more is refused.
    if (!h->hasClipboard || h->clipboard.size() > DISPLAY_MAX_CLIPBOARD)
        return 0;
    *utf8 = h->clipboard;
    return 1;
}

// The address of this table also identifies the backend: Headless_IsHeadless compares against it,
// so there must be just one instance.
const DisplayBackend HeadlessBackend = {
    .name = "headless",
    .Close = Headless_Close,
    .CreateWindow = Headless_CreateWindow,
    .DestroyWindow = Headless_DestroyWindow,
    .ApplyTitle = Headless_Apply,
    .ApplyRect = Headless_Apply,
    .ApplyShown = Headless_Apply,
    .ApplyEnabled = Headless_Apply,
    .ApplyActive = Headless_Apply,
    .ApplyCapture = Headless_Apply,
    .ApplyPointer = Headless_Apply,
    .Present = Headless_Present,
    .SetIcon = Headless_SetIcon,
    .GetScreenSize = Headless_GetScreenSize,
    .Wait = Headless_Wait,
    .SetClipboard = Headless_SetClipboard,
    .GetClipboard = Headless_GetClipboard,
};

// ---- PNG ------------------------------------------------------------------------------

uint32_t Headless_Crc(const uint8_t *data, size_t length, uint32_t crc = 0)
{
    // The CRC-32 that PNG uses, computed bit by bit. Inverting on entry and exit lets a former
    // result be passed as crc to continue over further data; no data at all gives 0.
    crc = ~crc;
    for (size_t i = 0; i < length; i++) {
        crc ^= data[i];
        // 0 - (crc & 1) is all ones when the low bit is set and 0 otherwise, so the polynomial is
        // mixed in only for a set bit, without a branch.
        for (int k = 0; k < 8; k++)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Most significant byte first, as PNG and the zlib checksum want it: 0x01020304 becomes 01 02 03
// 04.
void Headless_Put32(std::vector<uint8_t> *out, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out->push_back(static_cast<uint8_t>(value >> shift));
}

// Appends one PNG chunk: length, four type letters, data, CRC. The length counts the data alone,
// while the CRC covers type and data but not the length, which is why start is taken after the
// length is written. start is an index because the inserts may move the buffer.
void Headless_Chunk(std::vector<uint8_t> *png, const char *type, const std::vector<uint8_t> &data)
{
    Headless_Put32(png, static_cast<uint32_t>(data.size()));
    size_t start = png->size();
    png->insert(png->end(), type, type + 4);
    png->insert(png->end(), data.begin(), data.end());
    Headless_Put32(png, Headless_Crc(png->data() + start, png->size() - start));
}

// zlib stream of stored (uncompressed) blocks: a dump for people, not for size.
std::vector<uint8_t> Headless_Stored(const std::vector<uint8_t> &raw)
{
    std::vector<uint8_t> z = {0x78, 0x01};
    size_t at = 0;
    // The body runs at least once, so empty input still gets the final block that the stream
    // needs.
    do {
        // A stored block carries its length in 16 bits, hence at most 65535 bytes each: 100000
        // bytes become blocks of 65535 and 34465.
        size_t n = raw.size() - at < 65535 ? raw.size() - at : 65535;
        // 1 marks the last block. The length follows low byte first, then its complement: 34465 is
        // 0x86A1, written A1 86 5E 79.
        z.push_back(at + n == raw.size() ? 1 : 0);
        z.push_back(static_cast<uint8_t>(n));
        z.push_back(static_cast<uint8_t>(n >> 8));
        z.push_back(static_cast<uint8_t>(~n));
        z.push_back(static_cast<uint8_t>(~n >> 8));
        z.insert(z.end(), raw.begin() + static_cast<ptrdiff_t>(at), raw.begin() + static_cast<ptrdiff_t>(at + n));
        at += n;
    } while (at < raw.size());
    // Adler-32 over the uncompressed bytes, which closes a zlib stream. Taking the remainder at
    // each step keeps both sums below 65521, so b fits the upper 16 bits.
    uint32_t a = 1, b = 0;
    for (uint8_t byte : raw) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    Headless_Put32(&z, (b << 16) | a);
    return z;
}

} // namespace

int DisplayHeadless_Open(DisplayStruct *display)
{
    display->backend = &HeadlessBackend;
    auto *h = new HeadlessDisplay;
    // Dialogs recorded before this display was opened are not its concern and are never reported
    // by it, unless the records are reset.
    h->dialogsSeen = Shell_GetDialogCount();
    display->impl = h;
    return 1;
}

int Headless_IsHeadless(DisplayStruct *display)
{
    Display_CheckDisplay(display);
    return display->backend == &HeadlessBackend;
}

// Changes only what later size queries answer; no window is moved and no event is posted.
int Headless_SetScreenSize(DisplayStruct *display, int32_t width, int32_t height)
{
    HeadlessDisplay *h = Headless_Impl(display);
    h->screenWidth = width;
    h->screenHeight = height;
    return 1;
}

// A null handler brings back the abort on failure. The context is handed to the handler as it is.
int Headless_SetFailureHandler(DisplayStruct *display, HeadlessFailureHandler handler, void *context)
{
    HeadlessDisplay *h = Headless_Impl(display);
    h->failure = handler;
    h->failureContext = context;
    return 1;
}

int32_t Headless_GetFailureCount(DisplayStruct *display)
{
    return Headless_Impl(display)->failureCount;
}

// An event at a screen point for the window that takes pointer input there (the
// capturing one, else the one under the point), in that window's coordinates; 0
// when there is none or it is disabled.
static int Headless_PointerEvent(DisplayStruct *display, uint32_t message, int32_t screenX, int32_t screenY,
                                 int32_t buttons, int32_t modifiers, DisplayEvent *event)
{
    // The capturing window wins wherever the point lies, so coordinates can be negative or beyond
    // its size: a window at (100, 50) holding the capture gets the screen point (90, 70) as (-10,
    // 20).
    DisplayWindowStruct *target = display->capture ? display->capture : Display_WindowAtPoint(display, screenX, screenY);
    // A disabled window swallows the event; it is not passed on to a window beneath.
    if (!target || !target->enabled)
        return 0;
    *event = {};
    // hasRoot stays 0 from the clearing above, so the coordinates computed here are the ones
    // delivered, even if the window moves before the dispatch.
    event->window = target;
    event->message = message;
    event->x = screenX - target->x;
    event->y = screenY - target->y;
    event->buttons = buttons;
    event->modifiers = modifiers;
    return 1;
}

int Headless_InjectMouse(DisplayStruct *display, uint32_t message, int32_t screenX, int32_t screenY,
                         int32_t buttons, int32_t modifiers)
{
    Headless_Impl(display);
    DisplayEvent event;
    if (!Headless_PointerEvent(display, message, screenX, screenY, buttons, modifiers, &event)) {
        // With no window to take the event, the pointer counts as having left the one it was last
        // over.
        Display_PostLeave(display, display->hover);
        return 0;
    }
    Display_PostEvent(display, event);
    return 1;
}

int Headless_InjectWheel(DisplayStruct *display, int32_t screenX, int32_t screenY, int32_t delta, int32_t buttons,
                         int32_t modifiers)
{
    Headless_Impl(display);
    DisplayEvent event;
    // Unlike a mouse event, a wheel turn that finds no window does not make the hovered one lose
    // the pointer.
    if (!Headless_PointerEvent(display, DISPLAY_WM_MOUSEWHEEL, screenX, screenY, buttons, modifiers, &event))
        return 0;
    event.wheel = delta;
    Display_PostEvent(display, event);
    return 1;
}

int Headless_InjectKey(DisplayStruct *display, uint32_t message, int32_t key, int32_t modifiers, int32_t repeat)
{
    Headless_Impl(display);
    // Keys go to the active window alone; without one the key is dropped and nothing is queued.
    if (!display->active)
        return 0;
    DisplayEvent event = {};
    event.window = display->active;
    // The caller passes the plain message: DISPLAY_WM_KEYDOWN with DISPLAY_MOD_ALT set goes out as
    // DISPLAY_WM_SYSKEYDOWN.
    event.message = Display_KeyMessage(message, modifiers);
    event.key = key;
    event.modifiers = modifiers;
    event.repeat = repeat;
    Display_PostEvent(display, event);
    return 1;
}

int Headless_InjectSysCommand(DisplayWindowStruct *window, int32_t command)
{
    // Called only for its checks. The command is merely queued as a request; the window's state
    // does not change here.
    Headless_WindowImpl(window);
    DisplayEvent event = {};
    event.window = window;
    event.message = DISPLAY_WM_SYSCOMMAND;
    event.param = command;
    Display_PostEvent(window->display, event);
    return 1;
}

int Headless_InjectActivation(DisplayWindowStruct *window, int active)
{
    Headless_WindowImpl(window);
    DisplayEvent event = {};
    event.window = window;
    event.message = DISPLAY_WM_ACTIVATE;
    event.param = active ? DISPLAY_WA_ACTIVE : DISPLAY_WA_INACTIVE;
    DisplayStruct *d = window->display;
    // When activation moves between two windows, the old one is told first: with A active,
    // activating B queues inactive for A, then active for B. This has to precede the post for B,
    // since posting updates the active window in the model.
    if (active && d->active && d->active != window) {
        DisplayEvent previous = event;
        previous.window = d->active;
        previous.param = DISPLAY_WA_INACTIVE;
        Display_PostEvent(d, previous);
    }
    Display_PostEvent(d, event);
    return 1;
}

// Stores a text as if another program had set it. No size limit applies, so a text too big for
// Headless_GetClipboard can be placed on purpose. Length 0 gives an empty text that still counts
// as present; a null text is refused and the clipboard keeps its content.
int Headless_SetForeignClipboard(DisplayStruct *display, const char *text, int64_t length)
{
    HeadlessDisplay *h = Headless_Impl(display);
    if (!text || length < 0)
        return 0;
    h->clipboard.assign(text, static_cast<size_t>(length));
    h->hasClipboard = 1;
    return 1;
}

int32_t Headless_GetWindowCount(DisplayStruct *display)
{
    Headless_Impl(display);
    return static_cast<int32_t>(display->windows.size());
}

DisplayWindowStruct *Headless_GetWindow(DisplayStruct *display, int32_t index)
{
    Headless_Impl(display);
    // The negative test comes first, as a negative index would turn into a huge one in the cast.
    if (index < 0 || static_cast<size_t>(index) >= display->windows.size())
        return nullptr;
    return display->windows[static_cast<size_t>(index)];
}

int Headless_GetWindowInfo(DisplayWindowStruct *window, HeadlessWindowInfo *info)
{
    HeadlessWindow *w = Headless_WindowImpl(window);
    if (!info)
        return 0;
    memset(info, 0, sizeof *info);
    // A title longer than the field is cut, still with its terminating 0.
    snprintf(info->title, sizeof info->title, "%s", window->title.c_str());
    info->x = window->x;
    info->y = window->y;
    info->width = window->width;
    info->height = window->height;
    info->visible = window->visible;
    info->enabled = window->enabled;
    info->active = window->display->active == window;
    info->capture = window->display->capture == window;
    info->minimized = window->minimized;
    info->pointer = window->pointer;
    info->smallIconWidth = w->iconWidth[0];
    info->smallIconHeight = w->iconHeight[0];
    info->bigIconWidth = w->iconWidth[1];
    info->bigIconHeight = w->iconHeight[1];
    info->presentCount = window->presentCount;
    return 1;
}

// Hands out a pointer into the window's own buffer, not a copy: it holds only until the next
// present or the window's end. Without a picture the answer is 0 and *pixels is null.
int Headless_GetPicture(DisplayWindowStruct *window, const uint8_t **pixels, int32_t *width, int32_t *height)
{
    HeadlessWindow *w = Headless_WindowImpl(window);
    if (!pixels || !width || !height)
        return 0;
    *pixels = w->picture.empty() ? nullptr : w->picture.data();
    *width = w->width;
    *height = w->height;
    return w->picture.empty() ? 0 : 1;
}

int Headless_DumpPng(DisplayWindowStruct *window, const char *path)
{
    HeadlessWindow *w = Headless_WindowImpl(window);
    if (!path || w->picture.empty())
        return 0;
    std::vector<uint8_t> raw;
    // Each PNG row is one filter byte plus four bytes a pixel, so a 3 x 2 picture needs 2 * 13 =
    // 26 bytes.
    raw.reserve(static_cast<size_t>(w->height) * (static_cast<size_t>(w->width) * 4 + 1));
    for (int32_t row = 0; row < w->height; row++) {
        // Filter type 0: the row's bytes follow unchanged.
        raw.push_back(0);
        const uint8_t *p = w->picture.data() + static_cast<size_t>(row) * static_cast<size_t>(w->width) * 4;
        for (int32_t col = 0; col < w->width; col++, p += 4) {
            uint32_t a = p[3];
            // PNG wants straight alpha, so the premultiplication is undone with rounding: colour
            // 64 at alpha 128 gives (16320 + 64) / 128 = 128. Alpha 0 gives 0 and avoids the
            // division. A colour must not exceed its alpha, or the result would not fit a byte.
            auto straight = [a](uint8_t c) { return static_cast<uint8_t>(a ? (c * 255u + a / 2) / a : 0); };
            // The picture holds B, G, R, A while PNG wants R, G, B, A, hence the order 2, 1, 0.
            raw.push_back(straight(p[2]));
            raw.push_back(straight(p[1]));
            raw.push_back(straight(p[0]));
            raw.push_back(static_cast<uint8_t>(a));
        }
    }
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> header;
    Headless_Put32(&header, static_cast<uint32_t>(w->width));
    Headless_Put32(&header, static_cast<uint32_t>(w->height));
    // 8 bits a channel, colour type 6 (RGB with alpha), then the standard compression and filter
    // methods and no interlacing.
    header.insert(header.end(), {8, 6, 0, 0, 0});
    Headless_Chunk(&png, "IHDR", header);
    Headless_Chunk(&png, "IDAT", Headless_Stored(raw));
    Headless_Chunk(&png, "IEND", {});
    FILE *f = fopen(path, "wb");
    if (!f) {
        fprintf(stderr, "quenbry: headless: cannot write %s\n", path);
        return 0;
    }
    size_t written = fwrite(png.data(), 1, png.size(), f);
    // The file is closed whether or not the write succeeded, and a failed close also makes the
    // answer 0.
    int closed = fclose(f) == 0;
    return written == png.size() && closed;
}
