// What the built-in control types need around them, without a test framework: a
// window manager of one headless host with the key table, a Shift key and an
// in-memory clipboard, skin files served from a map, and small BMP builders.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "runtime/mstring.h"
#include "tests/support/test_font.h"
#include "ui/skin.h"
#include "ui/win32winman.h"
#include "ui/wininterface.h"

namespace control_skin {

// A 32-bit BMP from 0xAARRGGBB pixels, top row first.
inline std::vector<uint8_t> Bmp32(int width, int height, const std::vector<uint32_t> &argb)
{
    std::vector<uint8_t> out{'B', 'M'};
    test_font::Put32(out, uint32_t(54 + 4 * width * height));
    test_font::Put32(out, 0);
    test_font::Put32(out, 54);
    test_font::Put32(out, 40);
    test_font::Put32(out, uint32_t(width));
    test_font::Put32(out, uint32_t(height));
    test_font::Put16(out, 1);
    test_font::Put16(out, 32);
    for (int i = 0; i < 6; i++)
        test_font::Put32(out, 0);
    for (int y = height - 1; y >= 0; y--)
        for (int x = 0; x < width; x++)
            test_font::Put32(out, argb[size_t(y * width + x)]);
    return out;
}

// An opaque one-colour BMP (0xRRGGBB).
inline std::vector<uint8_t> Solid(int width, int height, uint32_t rgb)
{
    uint32_t bgr = (rgb & 0xFF) << 16 | (rgb & 0xFF00) | (rgb >> 16 & 0xFF);
    return test_font::Bmp24(width, height, [bgr](int, int) { return bgr; });
}

inline std::string Text(const std::vector<uint8_t> &bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// The window manager's part the controls need: windows of one host, the key table,
// a Shift key the test holds, and a clipboard in memory.
struct HostedWindows {
    IWindowManager iface;
    WindowHostStruct host{};
    int32_t shiftDown = 0;
    std::string clipboard;
    static HostedWindows *From(IWindowManager *self) { return reinterpret_cast<HostedWindows *>(self); }
    static int CreateWindow(IWindowManager *self, IWindowCallback *owner, IWindow **window)
    {
        return Window_Create(&From(self)->host, owner, window);
    }
    static int PaintAll(IWindowManager *self) { return Window_PaintAll(&From(self)->host); }
    static int GetKeyState(IWindowManager *self, int32_t key, int32_t *down, int32_t *pressed)
    {
        *down = key == 0x10 && From(self)->shiftDown;
        *pressed = 0;
        return 1;
    }
    static int TranslateKey(IWindowManager *, int32_t key, int32_t modifiers, int32_t *command)
    {
        *command = WINDOWMANAGER_NO_COMMAND;
        for (const WindowManagerKeyRow &row : WindowManagerKeyTable)
            if (row.key == key && row.modifiers == modifiers) {
                *command = row.command;
                return 1;
            }
        return 0;
    }
    static int SetClipboardText(IWindowManager *self, const char *text, int32_t length)
    {
        From(self)->clipboard.assign(text, size_t(length));
        return 1;
    }
    static int GetClipboardText(IWindowManager *self, char **managedString)
    {
        if (From(self)->clipboard.empty())
            return 0;
        ManagedString_Create("test", 0, managedString);
        ManagedString_Set(managedString, "test", 0, From(self)->clipboard.c_str());
        return 1;
    }
    static inline const IWindowManagerTable table = {.CreateWindow = CreateWindow,
                                                     .PaintAll = PaintAll,
                                                     .GetKeyState = GetKeyState,
                                                     .TranslateKey = TranslateKey,
                                                     .SetClipboardText = SetClipboardText,
                                                     .GetClipboardText = GetClipboardText};
    HostedWindows() : iface{&table} {}
};

// Serves the files of a std::map<std::string, std::string> given as the handle.
inline int ServeFiles(SkinStruct *, void *handle, const char *name, void *buffer, int32_t *size)
{
    auto *served = static_cast<std::map<std::string, std::string> *>(handle);
    auto it = served->find(name);
    if (it == served->end())
        return 0;
    if (buffer && *size >= static_cast<int32_t>(it->second.size()))
        memcpy(buffer, it->second.data(), it->second.size());
    *size = static_cast<int32_t>(it->second.size());
    return 1;
}

} // namespace control_skin
