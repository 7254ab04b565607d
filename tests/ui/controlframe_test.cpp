// One dialog holding every built-in control type, painted on the headless display
// and compared pixel by pixel with a frame drawn by hand from its fixtures (small
// one-colour images, a 1 x 1 GIF, the in-test font).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>

#include "support/control_skin.h"
#include "support/xvfb.h"
#include "ui/banim.h"
#include "ui/bbutton.h"
#include "ui/bprogress.h"
#include "ui/colorbox.h"
#include "ui/edit.h"
#include "ui/imagebox.h"
#include "ui/scroll.h"
#include "ui/static.h"

namespace {

using namespace control_skin;

// Packs a complete GIF whose single pixel takes the given colour table entry. The index has to be
// 0 to 3: it is written as a 3-bit LZW code, and codes 4 and 5 already mean clear and end.
std::string OnePixelGif(int index)
{
    // After the signature come the 16-bit width and height, low byte first, then the flags. 0x81
    // announces a global colour table of 4 entries, so the loop below has to write exactly four.
    std::vector<uint8_t> out{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x81, 0, 0};
    // Entry k is (10k, 20k, 30k). Entry 2 is therefore 20, 40, 60, or 0x14283C, the 'A' of the
    // expected frame.
    for (int k = 0; k < 4; k++)
        out.insert(out.end(), {uint8_t(10 * k), uint8_t(20 * k), uint8_t(30 * k)});
    out.insert(out.end(), {0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0});
    // Codes are packed from the low bit up. For index 2 that gives 4 + 16 + 320 = 0x154, nine
    // bits, stored as the bytes 0x54 and 0x01.
    uint32_t bits = 4u | uint32_t(index) << 3 | 5u << 6; // clear, the index, end
    // The first 2 is the minimum code size, which makes the codes 3 bits wide; the second is the
    // length of the data block. The zero ends the data and 0x3B the file.
    out.insert(out.end(), {2, 2, uint8_t(bits), uint8_t(bits >> 8), 0, 0x3B});
    return std::string(out.begin(), out.end());
}

// The properties go into the XML unescaped, so they must already be well-formed elements. The
// result is a closed object that AddFrameSkin places before Main's closing tag, which makes it a
// child with coordinates relative to Main.
std::string ChildXml(const char *name, const char *type, int x, int y, int w, int h, const std::string &properties)
{
    return std::string("<Object Name=\"") + name + "\" Type=\"" + type + "\"><WindowX>" + std::to_string(x) +
           "</WindowX><WindowY>" + std::to_string(y) + "</WindowY><Width>" + std::to_string(w) + "</Width><Height>" +
           std::to_string(h) + "</Height>" + properties + "<Visible>True</Visible></Object>";
}

void RegisterEveryType(SkinStruct *skin)
{
    ColorBox_Register(skin);
    ImageBox_Register(skin);
    Progress_Register(skin);
    Static_Register(skin);
    Button_Register(skin);
    Animation_Register(skin);
    ScrollBox_Register(skin);
    Edit_Register(skin);
}

// The files of the skin: the dialog "Main" at (x, y) and what its controls load.
void AddFrameSkin(std::map<std::string, std::string> &files, int x, int y)
{
    // The keys must match the names used in this list and in the XML, since the load callback
    // finds files by name.
    files["main.lst"] = "skin.xml\n";
    files["i.bmp"] = Text(Bmp32(2, 2, {0xFFFF0000, 0x8000FF00, 0x00000000, 0xFF0000FF}));
    files["red4.bmp"] = Text(Solid(4, 1, 0xFF0000));
    files["blue4.bmp"] = Text(Solid(4, 1, 0x0000FF));
    // The greys are 0, 85, 170 and 255 from left to right; the factor 0x010101 copies each into
    // the three channels. At level 128 the first two columns show the full image.
    files["flow.bmp"] = Text(test_font::Bmp24(4, 1, [](int fx, int) { return uint32_t(85 * fx) * 0x010101u; }));
    files["grey.bmp"] = Text(Solid(2, 2, 0x808080));
    files["a.gif"] = OnePixelGif(2);
    files["bg.bmp"] = Text(Solid(4, 6, 0xFFFFFF));
    files["green4.bmp"] = Text(Solid(4, 1, 0x00FF00));
    // The font takes two entries, the sheet and its description under the same name plus ".info".
    // Label and Entry share it.
    files["f.bmp"] = Text(test_font::WhiteSheet(4, 4));
    files["f.bmp.info"] = test_font::TextFontInfo();
    files["skin.xml"] =
        "<?xml version=\"1.0\"?><Application><Dialog>"
        "<Object Name=\"Main\" Type=\"ColorBox\"><WindowX>" +
        std::to_string(x) + "</WindowX><WindowY>" + std::to_string(y) +
        "</WindowY><Width>23</Width><Height>12</Height><Color>0xFF000000</Color><Visible>True</Visible>" +
        ChildXml("Image", "ImageBox", 0, 0, 2, 2, "<Image>i.bmp</Image>") +
        ChildXml("Bar", "Progress", 2, 0, 4, 1,
                 "<EmptyImage>blue4.bmp</EmptyImage><FullImage>red4.bmp</FullImage><FlowImage>flow.bmp</FlowImage>"
                 "<MaxValue>100</MaxValue><Value>50</Value>") +
        ChildXml("Label", "Static", 6, 0, 4, 7,
                 "<BackgroundColor>0xFF00FF00</BackgroundColor><ForegroundColor>0xFFFFFFFF</ForegroundColor>"
                 "<FontName>f.bmp</FontName><Text>a</Text>") +
        ChildXml("Press", "Button", 10, 0, 2, 2, "<NormalImage>grey.bmp</NormalImage>") +
        ChildXml("Anim", "Animation", 12, 0, 1, 1, "<GifFile>a.gif</GifFile>") +
        ChildXml("Scroll", "ScrollBox", 13, 0, 4, 6,
                 "<VerticalBackgroundNormal>bg.bmp</VerticalBackgroundNormal>"
                 "<VerticalFirstArrowNormal>red4.bmp</VerticalFirstArrowNormal>"
                 "<VerticalSecondArrowNormal>red4.bmp</VerticalSecondArrowNormal>"
                 "<VerticalFirstSliderNormal>green4.bmp</VerticalFirstSliderNormal>"
                 "<VerticalSecondSliderNormal>blue4.bmp</VerticalSecondSliderNormal>"
                 "<VerticalMaxPosition>10</VerticalMaxPosition><VerticalPageSize>10</VerticalPageSize>"
                 "<VerticalScrollBarVisible>True</VerticalScrollBarVisible>") +
        ChildXml("Entry", "Edit", 17, 0, 6, 7, "<FontName>f.bmp</FontName><Text>ab</Text>") +
        "</Object></Dialog></Application>";
}

// The frame drawn by hand, row by row as 0xAARRGGBB. Image: red, green at half
// over black, nothing, blue. Bar: flow 0, 85 full (red), 170, 255 empty (blue) at
// level 128. Label: green, 'a' one step in at baseline 5. Button: grey. Animation:
// table entry 2. Scroll: arrows red, the thumb's caps green and blue at the track's
// start, the white track. Edit: white, "ab" in black from its 1-pixel margins.
std::vector<uint32_t> ExpectedFrame()
{
    // The columns of the top row are 2 + 4 + 4 + 2 + 1 + 4 + 6 = 23, in the order the children are
    // added. Whatever they leave uncovered is Main's black.
    const char *expected[] = {
        "RgRRBBGGGGYYARRRRWWWWWW",
        "KBKKKKGGGGYYKGGGGWWWWWW",
        "KKKKKKGWGGKKKBBBBWKWKWW",
        "KKKKKKGWGGKKKWWWWWKWKWW",
        "KKKKKKGWGGKKKWWWWWKWKWW",
        "KKKKKKGGGGKKKRRRRWWWWWW",
        "KKKKKKGGGGKKKKKKKWWWWWW",
        "KKKKKKKKKKKKKKKKKKKKKKK",
        "KKKKKKKKKKKKKKKKKKKKKKK",
        "KKKKKKKKKKKKKKKKKKKKKKK",
        "KKKKKKKKKKKKKKKKKKKKKKK",
        "KKKKKKKKKKKKKKKKKKKKKKK",
    };
    // 'g' is green at alpha 0x80 over opaque black: the channel drops to 0x80 and the alpha
    // returns to 0xFF. A letter without an entry makes at() throw.
    const std::map<char, uint32_t> colours = {
        {'K', 0xFF000000}, {'R', 0xFFFF0000}, {'g', 0xFF008000}, {'B', 0xFF0000FF}, {'W', 0xFFFFFFFF},
        {'G', 0xFF00FF00}, {'Y', 0xFF808080}, {'A', 0xFF14283C},
    };
    std::vector<uint32_t> frame;
    for (const char *row : expected)
        for (const char *c = row; *c; c++)
            frame.push_back(colours.at(*c));
    return frame;
}

class ControlFrameTest : public ControlSkinTest {
protected:
    void SetUp() override
    {
        // The base class goes first because the lines below use its skin and files. The files must
        // be in place before Skin_Load asks for them.
        ControlSkinTest::SetUp();
        RegisterEveryType(skin);
        AddFrameSkin(files, 0, 0);
        ASSERT_EQ(Skin_Load(skin), 1);
    }
};

} // namespace

TEST_F(ControlFrameTest, EveryControlTypeDrawsItsPartOfTheDialog)
{
    ControlStruct *main = Build("Main");
    ASSERT_NE(main, nullptr);
    Tick();
    std::vector<uint32_t> frame = ExpectedFrame(), picture = Picture(main);
    // Stops here on a size mismatch, as the loop indexes both vectors by the same i.
    ASSERT_EQ(picture.size(), frame.size());
    for (size_t i = 0; i < frame.size(); i++)
        EXPECT_EQ(picture[i], frame[i]) << "x " << i % 23 << " y " << i / 23;
}

// The same dialog in a real window of a virtual X server: the screen shows the frame.
TEST(ControlFrameX11, TheDialogOnScreenMatchesTheFrame)
{
    XvfbServer server;
    ASSERT_TRUE(server.Start(120, 80, false)) << "Xvfb did not start";
    const char *saved = std::getenv("DISPLAY");
    // Copied, because the pointer from getenv may go stale once Export changes the environment.
    std::string previous = saved ? saved : "";
    server.Export();
    DisplayStruct *display = nullptr;
    ASSERT_EQ(Display_OpenBackend("x11", &display), 1);
    HostedWindows windows;
    WindowHost_Init(&windows.host, display, &windows.iface);
    SkinStruct *skin = nullptr;
    std::map<std::string, std::string> files;
    Skin_Create(&skin);
    Skin_SetWindowManager(skin, &windows.iface);
    Skin_SetLoadCallback(skin, ServeFiles, &files);
    RegisterEveryType(skin);
    // Main ends at (53, 32), well inside the 120 x 80 screen. Grab below has to use the same
    // origin and size.
    AddFrameSkin(files, 30, 20);
    ASSERT_EQ(Skin_Load(skin), 1);
    IScriptingObject *object = nullptr;
    ASSERT_EQ(Skin_CreateObjectByName(skin, "Application.Dialog", "Main", nullptr, &object), 1);
    ScriptingObject_Release(object);
    Skin_OnTick(skin->tickTimer, skin);

    std::vector<uint32_t> frame = ExpectedFrame();
    std::vector<uint8_t> screen;
    // Compares three bytes per pixel in the order red, green, blue; a screen has no alpha to
    // check. The size test also covers a grab that returned too little.
    auto shown = [&] {
        if (screen.size() != frame.size() * 3)
            return false;
        for (size_t i = 0; i < frame.size(); i++)
            if (screen[3 * i] != (frame[i] >> 16 & 0xFF) || screen[3 * i + 1] != (frame[i] >> 8 & 0xFF) ||
                screen[3 * i + 2] != (frame[i] & 0xFF))
                return false;
        return true;
    };
    // The X server shows the window asynchronously, so the test polls until the frame matches or
    // five seconds pass. Each round handles events and ticks the skin by hand before grabbing
    // again.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
        Display_DispatchOne(display, 0.05);
        Skin_OnTick(skin->tickTimer, skin);
        screen = server.Grab(30, 20, 23, 12);
    } while (!shown() && std::chrono::steady_clock::now() < deadline);
    EXPECT_TRUE(shown());
    // The skin goes before the display its windows were opened on.
    Skin_Destroy(&skin);
    Display_Close(&display);
    previous.empty() ? unsetenv("DISPLAY") : setenv("DISPLAY", previous.c_str(), 1);
}
