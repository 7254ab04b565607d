// win32winman.cpp — the window manager and message pump (win32winman.h).
#include "ui/win32winman.h"

#include <cstddef>

#include "platform/display.h"
#include "runtime/mstring.h"
#include "runtime/ozul-core.h"

// Provides the window manager interface that the skin's run loop and controls call, on top of the
// display layer. The interface is a field inside the manager record, and each slot steps back from
// that field to the record before it uses the display or the window host. Creating a manager opens
// the display and then sets up the host on it; destroying it demands that the windows are gone
// before the display closes. Clipboard text is converted on the way through, as callers use
// code-page text and the display uses UTF-8.
static const char OzulModulePath[] = ".\\win32winman";

const char WindowManagerTag[] = "WindowManagerStruct:.\\win32winman";
const char WindowManagerClassName[] = "NativeRenderSiteClass";

// Searched in order. Shift+Insert pastes (command 5, as Ctrl+V does).
const WindowManagerKeyRow WindowManagerKeyTable[WINDOWMANAGER_KEY_ROWS] = {
    {0x70, 0, 1},  {'P', 2, 2},   {0x2E, 1, 3},  {'X', 2, 3},   {'C', 2, 4},   {0x2D, 1, 5},  {'V', 2, 5},
    {0x2E, 0, 6},  {0x08, 0, 7},  {0x25, 0, 8},  {0x27, 0, 9},  {0x25, 2, 10}, {0x27, 2, 11}, {0x25, 1, 12},
    {0x27, 1, 13}, {0x25, 3, 14}, {0x27, 3, 15}, {0x24, 0, 16}, {0x23, 0, 17}, {0x24, 1, 18}, {0x23, 1, 19},
    {0x24, 2, 20}, {0x23, 2, 21}, {0x24, 3, 29}, {0x23, 3, 46}, {'A', 2, 22},  {'Z', 2, 23},  {'Y', 2, 24},
    {0x26, 0, 25}, {0x28, 0, 26}, {0x26, 1, 27}, {0x28, 1, 28},
};

// ---- The interface ----------------------------------------------------------------------

static void WindowManager_Check(WindowManagerStruct *manager)
{
    OZUL_CHECK_OBJECT(manager, WindowManagerTag);
}

// Subtracts the field's offset from its address: were the field 8 bytes in, an interface at 0x1008
// would give a record at 0x1000. The pointer must therefore be the field of a real manager; the
// tag check catches others.
WindowManagerStruct *WindowManager_FromInterface(IWindowManager *windowManager)
{
    OZUL_CHECK_POINTER(windowManager);
    auto *manager = reinterpret_cast<WindowManagerStruct *>(reinterpret_cast<char *>(windowManager) -
                                                            offsetof(WindowManagerStruct, windowManager));
    WindowManager_Check(manager);
    return manager;
}

static const IWindowManagerTable WindowManagerTable = {
    .CreateWindow = WindowManager_CreateWindow,
    .ProcessMessages = WindowManager_ProcessMessages,
    .PaintAll = WindowManager_PaintAll,
    .GetKeyState = WindowManager_GetKeyState,
    .TranslateKey = WindowManager_TranslateKey,
    .SetClipboardText = WindowManager_SetClipboardText,
    .GetClipboardText = WindowManager_GetClipboardText,
};

int WindowManager_Create(WindowManagerStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    auto *manager = static_cast<WindowManagerStruct *>(Memory_Alloc(sizeof(WindowManagerStruct), OZUL_HERE));
    manager->tag = WindowManagerTag;
    manager->windowManager.table = &WindowManagerTable;
    manager->className = WindowManagerClassName;
    if (!Display_Open(&manager->display))
        OZUL_FATAL("Unable to register window class (0x%.8X)\n", 0u);
    // Needs the opened display, and the interface whose table was set above.
    WindowHost_Init(&manager->host, manager->display, &manager->windowManager);
    *handle = manager;
    return 1;
}

int WindowManager_Destroy(WindowManagerStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    WindowManagerStruct *manager = *handle;
    WindowManager_Check(manager);
    *handle = nullptr;
    // Checked while the display is still open, because the host and its windows were set up on it.
    if (!WindowHost_IsEmpty(&manager->host))
        OZUL_FATAL("Assertion failed (Linked_IsEmpty(WindowStruct, &WindowManager->WindowList) == TRUE)\n"
                   "Not all windows were removed\n");
    Display_Close(&manager->display);
    manager->tag = nullptr;
    Memory_Free(manager, sizeof(WindowManagerStruct), OZUL_HERE);
    return 1;
}

// The result points into the record, so it is valid only until WindowManager_Destroy and is not
// released separately.
int WindowManager_GetInterface(WindowManagerStruct *manager, IWindowManager **windowManager)
{
    WindowManager_Check(manager);
    OZUL_CHECK_POINTER(windowManager);
    *windowManager = &manager->windowManager;
    return 1;
}

// The display stays owned by the manager, which closes it in WindowManager_Destroy.
DisplayStruct *WindowManager_GetDisplay(WindowManagerStruct *manager)
{
    WindowManager_Check(manager);
    return manager->display;
}

int WindowManager_CreateWindow(IWindowManager *self, IWindowCallback *owner, IWindow **window)
{
    WindowManagerStruct *manager = WindowManager_FromInterface(self);
    OZUL_CHECK_POINTER(owner);
    OZUL_CHECK_POINTER(window);
    return Window_Create(&manager->host, owner, window);
}

int WindowManager_ProcessMessages(IWindowManager *self, double timeout)
{
    WindowManagerStruct *manager = WindowManager_FromInterface(self);
    // A message that is already waiting is taken at once, whatever the timeout.
    if (Display_DispatchOne(manager->display, 0))
        return 1;
    // Every negative timeout, -0.5 as well, is passed on as -1.0, the wait without a limit.
    if (timeout < 0)
        return Display_DispatchOne(manager->display, -1.0);
    // The run loop's timers are due in under a millisecond: waiting that whole
    // millisecond (the display rounds up) keeps the loop from spinning, and only a
    // wait of exactly 0 answers at once.
    if (timeout == 0)
        return 0;
    return Display_DispatchOne(manager->display, timeout);
}

int WindowManager_PaintAll(IWindowManager *self)
{
    WindowManagerStruct *manager = WindowManager_FromInterface(self);
    return Window_PaintAll(&manager->host);
}

int WindowManager_GetKeyState(IWindowManager *self, int32_t key, int32_t *down, int32_t *pressed)
{
    WindowManagerStruct *manager = WindowManager_FromInterface(self);
    OZUL_CHECK_POINTER(down);
    OZUL_CHECK_POINTER(pressed);
    return Display_GetKeyState(manager->display, key, down, pressed);
}

int WindowManager_TranslateKey(IWindowManager *self, int32_t key, int32_t modifiers, int32_t *command)
{
    // Called only for its checks; the key table is the same for all managers.
    WindowManager_FromInterface(self);
    OZUL_CHECK_POINTER(command);
    *command = WINDOWMANAGER_NO_COMMAND;
    // Modifiers must match exactly: Ctrl+C (modifiers 2) gives command 4, while Ctrl+Shift+C
    // (modifiers 3) matches no row and answers 0 with WINDOWMANAGER_NO_COMMAND.
    for (const WindowManagerKeyRow &row : WindowManagerKeyTable) {
        if (row.key == key && row.modifiers == modifiers) {
            *command = row.command;
            return 1;
        }
    }
    return 0;
}

int WindowManager_SetClipboardText(IWindowManager *self, const char *text, int32_t length)
{
    WindowManagerStruct *manager = WindowManager_FromInterface(self);
    OZUL_CHECK_POINTER(text);
    // Empty text is refused and leaves the clipboard as it was.
    if (length <= 0)
        return 0;
    // A code-page byte takes at most three bytes of UTF-8.
    int64_t size = static_cast<int64_t>(length) * 3 + 1;
    // The size is computed in 64 bits because three times a large length overflows 32 bits. Five
    // bytes of text reserve 16; the longest accepted length is 715827882, which needs exactly
    // 0x7FFFFFFF.
    if (size > 0x7FFFFFFF)
        return 0;
    auto *utf8 = static_cast<char *>(Memory_Alloc(static_cast<int32_t>(size), OZUL_HERE));
    int32_t utf8Length = Display_CodePageToUtf8(text, length, utf8, static_cast<int32_t>(size));
    // A conversion that yields nothing never reaches the clipboard; 1 means that both steps
    // succeeded.
    int taken = utf8Length > 0 && Display_SetClipboardText(manager->display, utf8, utf8Length);
    Memory_Free(utf8, static_cast<int32_t>(size), OZUL_HERE);
    return taken;
}

// The caller's variable must be NULL or hold a managed string, since an old string is destroyed
// first. A new one is created before the clipboard is read, so the caller has a string to destroy
// even when the answer is 0.
int WindowManager_GetClipboardText(IWindowManager *self, char **managedString)
{
    WindowManagerStruct *manager = WindowManager_FromInterface(self);
    OZUL_CHECK_POINTER(managedString);
    if (*managedString)
        ManagedString_Destroy(OZUL_HERE, managedString);
    ManagedString_Create(OZUL_HERE, managedString);
    char *utf8 = nullptr;
    int32_t length = 0;
    // Nothing but the new managed string has been allocated yet, so this exit has no buffer to
    // free.
    if (!Display_GetClipboardText(manager->display, &utf8, &length))
        return 0;
    // The code page never needs more bytes than UTF-8 did.
    auto *text = static_cast<char *>(Memory_Alloc(length + 1, OZUL_HERE));
    // The capacity includes one byte beyond the UTF-8 length for a final zero.
    int32_t textLength = Display_Utf8ToCodePage(utf8, length, text, length + 1);
    // The UTF-8 block is no longer needed after the conversion, so it is freed here for success
    // and failure alike.
    Display_FreeText(&utf8);
    // A negative length marks a failed conversion and is not stored; a length of 0 is passed on as
    // valid text.
    int stored = textLength >= 0 && ManagedString_SetBuffer(managedString, OZUL_HERE, text, textLength);
    // Freed with the same size it was allocated with, length + 1, not the converted length.
    Memory_Free(text, length + 1, OZUL_HERE);
    return stored;
}
