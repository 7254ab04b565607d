// x11dialog.cpp — a small dialog of our own for the message box and the folder
// dialog: a window on its own connection with the text, a line to edit (folder
// dialog) and a row of buttons, answered with the mouse or the keyboard (Return:
// the first button, Escape: Cancel, a button's first letter: that button). Any thread.
#include "platform/x11/x11dialog.h"

#include "platform/shell.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Builds modal X11 windows directly from Xlib drawing and events, and registers them with the
// shell as its dialog hooks. Each call fills a Dialog with its buttons and wrapped text, opens it,
// loops over events until a button id is accepted, then closes it. Layout is computed from the
// same helpers for drawing and for hit testing, so what is seen is what can be clicked. Throughout
// the event handling, 0 means "no answer yet". Calls share only the display name and the install
// count; everything else lives in the caller's own Dialog.
std::mutex x11DialogLock;
// Guarded by x11DialogLock along with the count. It keeps its last value after the final
// uninstall, and the next first install replaces it.
std::string x11DialogDisplay;
int x11DialogInstalls;

// The label is a string literal, so the pointer stays valid for as long as any copy of the button
// does.
struct DialogButton {
    const char *label;
    int32_t id;
};

// The order counts: the first entry is what Return answers and is drawn leftmost. Within each set
// the labels start with different letters, so a single key press picks at most one button.
std::vector<DialogButton> Dialog_Buttons(uint32_t style)
{
    // Only the low four bits choose the set; higher bits are ignored, so 0x24 gives Yes and No.
    // Values without a case, 0 included, get a lone OK, so the list is never empty and buttons[0]
    // can be read without a check.
    switch (style & 0xF) {
    case 1: return {{"OK", SHELL_BUTTON_OK}, {"Cancel", SHELL_BUTTON_CANCEL}};
    case 2: return {{"Abort", SHELL_BUTTON_ABORT}, {"Retry", SHELL_BUTTON_RETRY}, {"Ignore", SHELL_BUTTON_IGNORE}};
    case 3: return {{"Yes", SHELL_BUTTON_YES}, {"No", SHELL_BUTTON_NO}, {"Cancel", SHELL_BUTTON_CANCEL}};
    case 4: return {{"Yes", SHELL_BUTTON_YES}, {"No", SHELL_BUTTON_NO}};
    case 5: return {{"Retry", SHELL_BUTTON_RETRY}, {"Cancel", SHELL_BUTTON_CANCEL}};
    default: return {{"OK", SHELL_BUTTON_OK}};
    }
}

// Text cut into lines at '\n' and at about 72 characters.
std::vector<std::string> Dialog_Lines(const char *text)
{
    // Starts with one empty line, so back() is valid at once and empty text still yields one line.
    std::vector<std::string> lines(1);
    for (const char *p = text; *p; p++) {
        // A full line is closed before the next character is stored: 100 characters without a
        // newline become lines of 72 and 28. A newline right after the 72nd character opens one
        // line, not two, because both conditions share this branch.
        if (*p == '\n' || lines.back().size() >= 72) {
            lines.emplace_back();
            if (*p == '\n')
                continue;
        }
        // Carriage returns are dropped, so "\r\n" text doesn't leave a stray glyph at the end of a
        // line.
        if (*p != '\r')
            lines.back() += *p;
    }
    return lines;
}

enum { DIALOG_BUTTON_WIDTH = 80, DIALOG_BUTTON_HEIGHT = 24, DIALOG_MARGIN = 12, DIALOG_LINE = 16 };

// State of one open dialog. The buttons must be filled in before Dialog_Open, which sizes the
// window from their count; the X resources are valid only between a successful Dialog_Open and
// Dialog_Close.
struct Dialog {
    ::Display *connection = nullptr;
    Window window = 0;
    GC gc = nullptr;
    XFontStruct *font = nullptr;
    Atom wmDelete = 0;
    int width = 0, height = 0;
    std::vector<std::string> lines;
    std::vector<DialogButton> buttons;
    int editing = 0;      // the folder dialog's line
    std::string edit;
    std::string note;     // "Not a folder" after a refused answer
    unsigned long black = 0, white = 0, grey = 0;
};

int Dialog_ButtonTop(const Dialog &d)
{
    return d.height - DIALOG_MARGIN - DIALOG_BUTTON_HEIGHT;
}

int Dialog_ButtonLeft(const Dialog &d, size_t index)
{
    // The row has no gap after its last button, hence the subtraction. Three buttons give 3 * 92 -
    // 12 = 264, so in a 480 wide window they start at 108, 200 and 292.
    int row = static_cast<int>(d.buttons.size()) * (DIALOG_BUTTON_WIDTH + DIALOG_MARGIN) - DIALOG_MARGIN;
    return (d.width - row) / 2 + static_cast<int>(index) * (DIALOG_BUTTON_WIDTH + DIALOG_MARGIN);
}

void Dialog_Text(const Dialog &d, int x, int y, const std::string &text)
{
    XDrawString(d.connection, d.window, d.gc, x, y, text.data(), static_cast<int>(text.size()));
}

void Dialog_Draw(const Dialog &d)
{
    // The whole window is painted over first, since a redraw after a key press must also erase the
    // previous edit line and note.
    XSetForeground(d.connection, d.gc, d.white);
    XFillRectangle(d.connection, d.window, d.gc, 0, 0, static_cast<unsigned>(d.width), static_cast<unsigned>(d.height));
    XSetForeground(d.connection, d.gc, d.black);
    // XDrawString takes the baseline, not the top, so the first line sits at 12 + 16 = 28.
    int y = DIALOG_MARGIN + DIALOG_LINE;
    for (const std::string &line : d.lines) {
        Dialog_Text(d, DIALOG_MARGIN, y, line);
        y += DIALOG_LINE;
    }
    if (d.editing) {
        XDrawRectangle(d.connection, d.window, d.gc, DIALOG_MARGIN, y - 4,
                       static_cast<unsigned>(d.width - 2 * DIALOG_MARGIN), DIALOG_LINE + 6);
        // The underscore stands for the cursor; editing happens only at the end of the text.
        Dialog_Text(d, DIALOG_MARGIN + 4, y + DIALOG_LINE - 4, d.edit + "_");
        y += DIALOG_LINE + 12;
        Dialog_Text(d, DIALOG_MARGIN, y + DIALOG_LINE - 4, d.note);
    }
    for (size_t i = 0; i < d.buttons.size(); i++) {
        int left = Dialog_ButtonLeft(d, i), top = Dialog_ButtonTop(d);
        XSetForeground(d.connection, d.gc, d.grey);
        XFillRectangle(d.connection, d.window, d.gc, left, top, DIALOG_BUTTON_WIDTH, DIALOG_BUTTON_HEIGHT);
        XSetForeground(d.connection, d.gc, d.black);
        XDrawRectangle(d.connection, d.window, d.gc, left, top, DIALOG_BUTTON_WIDTH, DIALOG_BUTTON_HEIGHT);
        std::string label = d.buttons[i].label;
        // Without the font the width is estimated at 6 pixels a character: "Cancel" counts as 36
        // and starts 22 pixels inside its button.
        int textWidth = d.font ? XTextWidth(d.font, label.data(), static_cast<int>(label.size()))
                               : static_cast<int>(label.size()) * 6;
        Dialog_Text(d, left + (DIALOG_BUTTON_WIDTH - textWidth) / 2, top + 16, label);
    }
    // Sends the requests now instead of leaving them in Xlib's output buffer.
    XFlush(d.connection);
}

// Returns 0 only when the connection fails; nothing has been created then, so Dialog_Close must
// not be called.
int Dialog_Open(Dialog *d, const char *displayName, const char *caption, int textLines)
{
    d->connection = XOpenDisplay(displayName);
    if (!d->connection)
        return 0;
    int screen = DefaultScreen(d->connection);
    d->black = BlackPixel(d->connection, screen);
    d->white = WhitePixel(d->connection, screen);
    XColor grey, exact;
    // If the colour can't be allocated the buttons are filled white and still stand out by their
    // black outline.
    d->grey = XAllocNamedColor(d->connection, DefaultColormap(d->connection, screen), "gray85", &grey, &exact)
                  ? grey.pixel
                  : d->white;
    d->width = 480;
    int buttonsWidth = static_cast<int>(d->buttons.size()) * (DIALOG_BUTTON_WIDTH + DIALOG_MARGIN) + DIALOG_MARGIN;
    if (buttonsWidth > d->width)
        d->width = buttonsWidth;
    // One text line gives 36 + 16 + 24 + 8 = 84, which puts the button top at 48, below the
    // baseline at 28.
    d->height = 3 * DIALOG_MARGIN + textLines * DIALOG_LINE + DIALOG_BUTTON_HEIGHT + 8;
    int x = (DisplayWidth(d->connection, screen) - d->width) / 2;
    int y = (DisplayHeight(d->connection, screen) - d->height) / 2;
    d->window = XCreateSimpleWindow(d->connection, RootWindow(d->connection, screen), x, y,
                                    static_cast<unsigned>(d->width), static_cast<unsigned>(d->height), 1, d->black,
                                    d->white);
    // Selected before the window is mapped, so the first MapNotify and Expose can't be missed.
    XSelectInput(d->connection, d->window, ExposureMask | ButtonPressMask | KeyPressMask | StructureNotifyMask);
    XStoreName(d->connection, d->window, caption);
    Atom netName = XInternAtom(d->connection, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(d->connection, "UTF8_STRING", False);
    // XStoreName sets the older title property; this one carries the caption as UTF-8 for window
    // managers that read it.
    XChangeProperty(d->connection, d->window, netName, utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(caption), static_cast<int>(strlen(caption)));
    XClassHint hint = {const_cast<char *>("quenbry"), const_cast<char *>("QuenbryDialog")};
    XSetClassHint(d->connection, d->window, &hint);
    d->wmDelete = XInternAtom(d->connection, "WM_DELETE_WINDOW", False);
    // Asks the window manager to send a ClientMessage when the user closes the window, rather than
    // cutting the connection.
    XSetWMProtocols(d->connection, d->window, &d->wmDelete, 1);
    d->gc = XCreateGC(d->connection, d->window, 0, nullptr);
    d->font = XLoadQueryFont(d->connection, "fixed");
    if (d->font)
        XSetFont(d->connection, d->gc, d->font->fid);
    XMapRaised(d->connection, d->window);
    return 1;
}

// Needs a Dialog that opened successfully. The connection goes last because the other calls still
// use it.
void Dialog_Close(Dialog *d)
{
    if (d->font)
        XFreeFont(d->connection, d->font);
    XFreeGC(d->connection, d->gc);
    XDestroyWindow(d->connection, d->window);
    XCloseDisplay(d->connection);
}

int Dialog_Find(const Dialog &d, int32_t id)
{
    for (const DialogButton &b : d.buttons)
        if (b.id == id)
            return 1;
    return 0;
}

// The folder dialog takes only an existing folder.
int Dialog_Accept(Dialog *d, int32_t id)
{
    // A message box, and Cancel in the folder dialog, pass without a check.
    if (!d->editing || id != SHELL_BUTTON_OK)
        return 1;
    struct stat info;
    // stat follows symbolic links, so a link to a folder is accepted too.
    if (stat(d->edit.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        return 1;
    // Returning 0 keeps Dialog_Run looping. The redraw is explicit because a changed note causes
    // no Expose event.
    d->note = "Not a folder: " + d->edit;
    Dialog_Draw(*d);
    return 0;
}

// Returns the chosen button's id, or 0 to keep waiting. Return and Escape are handled before
// editing, so they work in both kinds of dialog.
int32_t Dialog_OnKey(Dialog *d, XKeyEvent *key)
{
    char text[16];
    KeySym sym = 0;
    int n = XLookupString(key, text, sizeof text, &sym, nullptr);
    if (sym == XK_Return || sym == XK_KP_Enter)
        return d->buttons[0].id;
    // Sets without Cancel, such as Yes and No, ignore Escape.
    if (sym == XK_Escape)
        return Dialog_Find(*d, SHELL_BUTTON_CANCEL) ? SHELL_BUTTON_CANCEL : 0;
    if (d->editing) {
        // Backspace on an empty line falls through to the next test, where its control code is
        // below 32 and is dropped. The unsigned cast lets bytes above 127 through where char is
        // signed.
        if (sym == XK_BackSpace && !d->edit.empty())
            d->edit.pop_back();
        else if (n == 1 && static_cast<unsigned char>(text[0]) >= 32 && d->edit.size() < 1000)
            d->edit += text[0];
        // While editing, letters go into the line and never reach the button initials below.
        Dialog_Draw(*d);
        return 0;
    }
    // Setting bit 0x20 folds case: 'Y' (0x59) and 'y' (0x79) both compare as 0x79.
    if (n == 1)
        for (const DialogButton &b : d->buttons)
            if ((text[0] | 0x20) == (b.label[0] | 0x20))
                return b.id;
    return 0;
}

int32_t Dialog_OnClick(const Dialog &d, int x, int y)
{
    int top = Dialog_ButtonTop(d);
    // Both edges count as inside, matching XDrawRectangle, whose outline covers one pixel more
    // than the given size. The 12 pixel gaps between buttons answer 0.
    if (y < top || y > top + DIALOG_BUTTON_HEIGHT)
        return 0;
    for (size_t i = 0; i < d.buttons.size(); i++) {
        int left = Dialog_ButtonLeft(d, i);
        if (x >= left && x <= left + DIALOG_BUTTON_WIDTH)
            return d.buttons[i].id;
    }
    return 0;
}

// Blocks the calling thread until an answer passes Dialog_Accept.
int32_t Dialog_Run(Dialog *d)
{
    for (;;) {
        XEvent e;
        XNextEvent(d->connection, &e);
        int32_t answer = 0;
        switch (e.type) {
        case MapNotify:
            // Only done once the window is mapped, because the server refuses focus for a window
            // that isn't viewable.
            XSetInputFocus(d->connection, d->window, RevertToPointerRoot, CurrentTime);
            break;
        case Expose:
            // Expose events come in runs with a falling count; drawing at 0 repaints once per run.
            if (e.xexpose.count == 0)
                Dialog_Draw(*d);
            break;
        case KeyPress: answer = Dialog_OnKey(d, &e.xkey); break;
        case ButtonPress:
            if (e.xbutton.button == Button1)
                answer = Dialog_OnClick(*d, e.xbutton.x, e.xbutton.y);
            break;
        case ClientMessage:
            // Closing the window counts as Cancel, or as the only button of a plain OK box. With
            // Yes and No, or Abort, Retry and Ignore, it gives 0 and the dialog stays.
            if (static_cast<Atom>(e.xclient.data.l[0]) == d->wmDelete)
                answer = Dialog_Find(*d, SHELL_BUTTON_CANCEL) ? SHELL_BUTTON_CANCEL
                         : d->buttons.size() == 1 ? d->buttons[0].id : 0;
            break;
        default: break;
        }
        if (answer && Dialog_Accept(d, answer))
            return answer;
    }
}

std::string Dialog_DisplayName()
{
    // Returns a copy, so the lock isn't held while a dialog waits for the user.
    std::lock_guard<std::mutex> guard(x11DialogLock);
    return x11DialogDisplay;
}

} // namespace

// Installs are counted and need matching uninstalls. Only the first sets the display name and the
// hooks; later ones just raise the count, whatever name they pass.
void X11Dialog_Install(const char *displayName)
{
    std::lock_guard<std::mutex> guard(x11DialogLock);
    if (x11DialogInstalls++ == 0) {
        x11DialogDisplay = displayName ? displayName : "";
        ShellDialogHooks hooks = {X11Dialog_MessageBox, X11Dialog_BrowseForFolder, nullptr};
        Shell_SetDialogHooks(&hooks);
    }
}

void X11Dialog_Uninstall()
{
    // Held across the hook change so that the count and the installed hooks stay in step. Calls
    // beyond the number of installs do nothing.
    std::lock_guard<std::mutex> guard(x11DialogLock);
    if (x11DialogInstalls > 0 && --x11DialogInstalls == 0)
        Shell_SetDialogHooks(nullptr);
}

// Returns 1 with the pressed button's id, or 0 with *button left at 0 when the display can't be
// opened. The text must not be null, as Dialog_Lines reads it directly.
int X11Dialog_MessageBox(void *, const char *caption, const char *text, uint32_t style, int32_t *button)
{
    *button = 0;
    Dialog d;
    d.buttons = Dialog_Buttons(style);
    d.lines = Dialog_Lines(text);
    std::string name = Dialog_DisplayName();
    if (!Dialog_Open(&d, name.c_str(), caption, static_cast<int>(d.lines.size()))) {
        fprintf(stderr, "quenbry: x11: cannot show the message box on \"%s\"\n", name.c_str());
        return 0;
    }
    *button = Dialog_Run(&d);
    Dialog_Close(&d);
    return 1;
}

// Returns 1 when the user answered, with *chosen telling OK from Cancel, and 0 when the dialog
// couldn't open or the path doesn't fit. The out buffer needs room for at least one byte, since it
// is emptied first.
int X11Dialog_BrowseForFolder(void *, const char *title, const char *startFolder, char *out, int32_t size,
                              int *chosen)
{
    out[0] = 0;
    *chosen = 0;
    Dialog d;
    d.buttons = Dialog_Buttons(1);
    d.lines = Dialog_Lines(title);
    d.editing = 1;
    d.edit = startFolder;
    // Trailing separators go, so "/home/a//" becomes "/home/a", but the last character always
    // stays, which keeps "/" whole.
    while (d.edit.size() > 1 && (d.edit.back() == '/' || d.edit.back() == '\\'))
        d.edit.pop_back();
    std::string name = Dialog_DisplayName();
    // The three extra lines make room for the edit box and the note under it. With a one-line
    // title the height is 132, so the note's baseline at 84 stays above the buttons at 96.
    if (!Dialog_Open(&d, name.c_str(), title, static_cast<int>(d.lines.size()) + 3)) {
        fprintf(stderr, "quenbry: x11: cannot show the folder dialog on \"%s\"\n", name.c_str());
        return 0;
    }
    int32_t answer = Dialog_Run(&d);
    Dialog_Close(&d);
    if (answer != SHELL_BUTTON_OK)
        return 1;
    // The terminating zero counts: a path of 5 characters needs a size of 6. A longer path is
    // refused rather than cut, and out stays empty.
    if (d.edit.size() + 1 > static_cast<size_t>(size))
        return 0;
    memcpy(out, d.edit.c_str(), d.edit.size() + 1);
    *chosen = 1;
    return 1;
}
