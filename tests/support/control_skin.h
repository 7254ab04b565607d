// A skin for the tests of the built-in control types: files served from memory,
// dialogs in layered windows of the headless display, the virtual clock, and the
// pictures the windows present, read back as 0xAARRGGBB values (premultiplied, as
// the windows hold them). Build files with test_font::Bmp24 or Bmp32 below.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/display.h"
#include "platform/headless/headless.h"
#include "platform/kernel.h"
#include "runtime/xml.h"
#include "support/control_host.h"
#include "support/test_font.h"
#include "ui/bcontrol.h"
#include "ui/property.h"
#include "ui/skin.h"
#include "runtime/mstring.h"
#include "ui/win32winman.h"
#include "ui/wininterface.h"
#include "ui/xmlscript.h"

namespace control_skin {

// Script commands of the tests: "Record" appends its text to the recorded list;
// "DisposeVictim" disposes the control the test named as the victim.
inline std::vector<std::string> &Recorded()
{
    static std::vector<std::string> recorded;
    return recorded;
}
inline ControlStruct *&Victim()
{
    static ControlStruct *victim = nullptr;
    return victim;
}
inline int RecordCommand(XMLScriptStruct *, XMLStruct *, XMLNodeStruct *node, PropertyStruct *result)
{
    Recorded().push_back(node->value ? node->value : "");
    return Property_SetBoolean(result, 1);
}
inline int DisposeVictimCommand(XMLScriptStruct *, XMLStruct *, XMLNodeStruct *, PropertyStruct *result)
{
    if (Victim())
        Control_Dispose(Victim());
    return Property_SetBoolean(result, 1);
}

class ControlSkinTest : public ::testing::Test {
protected:
    DisplayStruct *display = nullptr;
    HostedWindows windows;
    SkinStruct *skin = nullptr;
    std::map<std::string, std::string> files;

    void SetUp() override
    {
        ASSERT_EQ(PlatformTest_ClockInstall(-1), 1);
        ASSERT_EQ(Display_OpenBackend("headless", &display), 1);
        WindowHost_Init(&windows.host, display, &windows.iface);
        Skin_Create(&skin);
        Skin_SetWindowManager(skin, &windows.iface);
        Skin_SetLoadCallback(skin, ServeFiles, &files);
        XMLScript_RegisterCommand(skin->script, "Record", RecordCommand);
        XMLScript_RegisterCommand(skin->script, "DisposeVictim", DisposeVictimCommand);
        Recorded().clear();
        Victim() = nullptr;
        files["main.lst"] = "skin.xml\n";
    }
    void TearDown() override
    {
        Skin_Destroy(&skin);
        EXPECT_EQ(WindowHost_IsEmpty(&windows.host), 1);
        Display_Close(&display);
        PlatformTest_ClockRemove();
    }
    // Loads a document whose "Application.Dialog" holds the given objects.
    void LoadDialogs(const std::string &objects, const std::string &scripts = "")
    {
        files["skin.xml"] = "<?xml version=\"1.0\"?><Application><Scripts>" + scripts + "</Scripts><Dialog>" +
                            objects + "</Dialog></Application>";
        ASSERT_EQ(Skin_Load(skin), 1);
    }
    // Window input of a top-level control: mouse type 0 move, 1 left down, 2 left up,
    // 3 double click; key type 0 down, 1 character, 2 up.
    static void Mouse(ControlStruct *top, int32_t type, int32_t x, int32_t y, int32_t buttons = 0)
    {
        top->windowCallback.table->Mouse(&top->windowCallback, top->window, type, x, y, buttons);
    }
    static void Key(ControlStruct *top, int32_t type, int32_t key, int32_t modifiers = 0, int32_t repeat = 1)
    {
        top->windowCallback.table->Key(&top->windowCallback, top->window, type, key, modifiers, repeat);
    }
    // Builds a dialog of the document; the tree keeps it until the skin goes.
    ControlStruct *Build(const char *name)
    {
        IScriptingObject *object = nullptr;
        EXPECT_EQ(Skin_CreateObjectByName(skin, "Application.Dialog", name, nullptr, &object), 1);
        if (!object)
            return nullptr;
        void *control = nullptr;
        ScriptingObject_Cast(object, "Control", &control);
        ScriptingObject_Release(object);
        return static_cast<ControlStruct *>(control);
    }
    // The first child of control (no reference kept).
    static ControlStruct *Child(ControlStruct *control)
    {
        ControlStruct *child = nullptr;
        Control_GetFirstChildInt(control, &child);
        ControlStruct *kept = child;
        Control_Release(&child);
        return kept;
    }
    void Tick() { Skin_OnTick(skin->tickTimer, skin); }
    static DisplayWindowStruct *Handle(ControlStruct *control)
    {
        void *handle = nullptr;
        control->window->table->GetHandle(control->window, &handle);
        return static_cast<DisplayWindowStruct *>(handle);
    }
    // The presented picture of a top-level control, row by row, as 0xAARRGGBB.
    static std::vector<uint32_t> Picture(ControlStruct *control)
    {
        const uint8_t *pixels = nullptr;
        int32_t width = 0, height = 0;
        std::vector<uint32_t> out;
        if (!Headless_GetPicture(Handle(control), &pixels, &width, &height))
            return out;
        for (int32_t i = 0; i < width * height; i++) {
            const uint8_t *p = pixels + 4 * i;
            out.push_back(uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]);
        }
        return out;
    }
    static uint64_t Presents(ControlStruct *control)
    {
        HeadlessWindowInfo info{};
        Headless_GetWindowInfo(Handle(control), &info);
        return info.presentCount;
    }
    // Property access by name through the control's scripting interface.
    static void SetString(ControlStruct *control, const char *name, const char *text)
    {
        PropertyStruct *value = nullptr;
        Property_Create(&value);
        Property_SetString(value, text);
        EXPECT_EQ(Control_SetProperty(control, name, value), 1) << name;
        Property_Free(&value);
    }
    template <typename Setter, typename V>
    static void Set(ControlStruct *control, const char *name, Setter setter, V v)
    {
        PropertyStruct *value = nullptr;
        Property_Create(&value);
        setter(value, v);
        EXPECT_EQ(Control_SetProperty(control, name, value), 1) << name;
        Property_Free(&value);
    }
    static std::string GetString(ControlStruct *control, const char *name)
    {
        PropertyStruct *value = nullptr;
        Property_Create(&value);
        Control_GetProperty(control, name, value);
        const char *text = nullptr;
        Property_GetStringPtr(value, &text);
        std::string out = text ? text : "";
        Property_Free(&value);
        return out;
    }
    static int32_t GetInt32(ControlStruct *control, const char *name)
    {
        PropertyStruct *value = nullptr;
        Property_Create(&value);
        Control_GetProperty(control, name, value);
        int32_t number = 0;
        Property_GetInt32(value, &number);
        Property_Free(&value);
        return number;
    }
};

} // namespace control_skin
