// Skin object: loading through the load callback, script merging, script runs with
// "This", run loops and timers on the virtual clock with a window manager double,
// objects and templates built from the document.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/kernel.h"
#include "runtime/ozul-str.h"
#include "runtime/thread.h"
#include "runtime/xml.h"
#include "support/fake_object.h"
#include "support/fake_window.h"
#include "support/log_capture.h"
#include "ui/bcontrol.h"
#include "ui/property.h"
#include "ui/skin.h"
#include "ui/xmlscript.h"

namespace {

// Pumps queued messages; with none it lets the virtual clock run to the next timer.
struct FakeWindowManager {
    // Must stay the first member: From casts the interface pointer straight back to the whole
    // object.
    IWindowManager iface;
    // Each ProcessMessages call runs at most one entry, which lets a test see how messages and
    // timers alternate.
    std::deque<std::function<void()>> messages;
    // Points to the fixture's event list, so paints land in the same sequence as ticks and timer
    // names. While it is null, paints are not recorded.
    std::vector<std::string> *events = nullptr;
    int blockingWaits = 0;
    FakeWindowList windows;

    // Turns the interface pointer that the skin passes back into the double. This holds only for
    // an iface that is embedded in a FakeWindowManager.
    static FakeWindowManager *From(IWindowManager *self) { return reinterpret_cast<FakeWindowManager *>(self); }
    static int CreateWindow(IWindowManager *self, IWindowCallback *owner, IWindow **window)
    {
        return From(self)->windows.Create(owner, window);
    }
    // Returns 1 after running a message and 0 after a wait. A wait costs no real time, because the
    // virtual clock is moved forward by the timeout instead.
    static int ProcessMessages(IWindowManager *self, double timeout)
    {
        FakeWindowManager *m = From(self);
        if (!m->messages.empty()) {
            // The message leaves the queue before it runs, so a handler that enters a nested loop,
            // and so comes back here, cannot run the same message again.
            auto message = std::move(m->messages.front());
            m->messages.pop_front();
            message();
            return 1;
        }
        // A negative timeout means that nothing is due. The test is marked as failed and the wait
        // continues as one second, so the clock still moves instead of the test hanging.
        if (timeout < 0) {
            m->blockingWaits++; // would block for ever: a test fault
            ADD_FAILURE() << "run loop waits without a timer or message";
            timeout = 1;
        }
        // Converts seconds to nanoseconds, so 0.04 becomes about 40,000,000. Rounding up keeps the
        // clock from stopping just short of the due time, and the minimum of 1 makes a timeout of
        // 0 move it too; otherwise the loop could spin without progress.
        PlatformTest_ClockAdvance(std::max<int64_t>(1, static_cast<int64_t>(std::ceil(timeout * 1e9))));
        return 0;
    }
    // Paints nothing; the entry in the event list is what lets a test check that a paint follows
    // each tick.
    static int PaintAll(IWindowManager *self)
    {
        if (From(self)->events)
            From(self)->events->push_back("paint");
        return 1;
    }
    // Reports key 16 as down and every other key as up. ServicesReachTheSkin uses this to prove
    // that its query arrived here.
    static int KeyState(IWindowManager *, int32_t key, int32_t *down, int32_t *pressed)
    {
        *down = key == 16;
        *pressed = 0;
        return 1;
    }
    // One constant table serves every instance, since the functions find their state through self.
    static inline const IWindowManagerTable table = {
        .CreateWindow = CreateWindow,
        .ProcessMessages = ProcessMessages,
        .PaintAll = PaintAll,
        .GetKeyState = KeyState,
        .TranslateKey = nullptr,
        .SetClipboardText = nullptr,
        .GetClipboardText = nullptr,
    };
    FakeWindowManager() : iface{&table} {}
};

// A control type that answers CREATE and DESTROY and records TICK and DESTROY (with
// the control's name) into Events.
std::vector<std::string> *Events = nullptr;
// Arguments have to be read from the list in the order in which the message passes them, and just
// for the code that carries them. Every code is answered with 1, including those that are ignored.
int32_t RecordingProcedure(void *data, int32_t code, ...)
{
    va_list args;
    va_start(args, code);
    auto *control = static_cast<ControlStruct *>(data);
    if (code == CONTROL_MESSAGECREATE) {
        // CREATE passes first the place for the control's private data and then the control.
        // Storing the control there makes it come back as data in later messages, which is how the
        // DESTROY branch below can read the name.
        void **slot = ControlArg_Pointer<void *>(args);
        *slot = ControlArg_Pointer<ControlStruct>(args);
    } else if (code == CONTROL_MESSAGETICK && Events) {
        // Events is null outside a running fixture, hence the check in the branch condition.
        Events->push_back("tick");
    } else if (code == CONTROL_MESSAGEDESTROY && Events) {
        Events->push_back(std::string("destroy ") + control->name);
    }
    // Reached on every path, since none of the branches returns early; va_start needs its matching
    // va_end.
    va_end(args);
    return 1;
}

// Serves registration tests in which no control of the type is created.
int32_t NoProcedure(void *, int32_t, ...) { return 0; }

// Gives each test a fresh skin on a virtual clock, with files served from a map. The fixture
// itself is the load handle, which is how both Load and CreateThing get back to it from their
// static functions.
class SkinTest : public ::testing::Test {
  protected:
    // Becomes null when a test destroys the skin itself, which TearDown relies on.
    SkinStruct *skin = nullptr;
    // File name to content. Keys have to be lower case, because the skin lower-cases a name before
    // it asks for it.
    std::map<std::string, std::string> files;
    // Names in the order of their size queries. The copy that follows is not recorded, so a file
    // loaded once appears once, and a name that was not found does not appear.
    std::vector<std::string> asked;
    // Ticks, paints, destroyed controls and timer names in one list, so their relative order can
    // be compared.
    std::vector<std::string> events;
    FakeWindowManager windows;
    // Owns the objects regardless of their reference counts, so a test can still read refs and
    // disposeCalls after the count has reached 0.
    std::vector<std::unique_ptr<FakeObject>> things; // objects of the class "Thing"

    void SetUp() override
    {
        // Comes before Skin_Create, since the skin has a tick timer from the start and its due
        // time must be taken from the virtual clock.
        ASSERT_EQ(PlatformTest_ClockInstall(-1), 1);
        // The control procedure gets no fixture pointer, so it reaches the event list through this
        // global.
        Events = &events;
        windows.events = &events;
        Skin_Create(&skin);
        Skin_SetLoadCallback(skin, Load, this);
        Skin_SetWindowManager(skin, &windows.iface);
        Skin_RegisterClass(skin, "Thing", CreateThing);
    }
    void TearDown() override
    {
        // A test that destroyed the skin has left null here, and the second destroy is skipped.
        if (skin)
            Skin_Destroy(&skin);
        // Cleared after the skin is gone, because destroying it can still send DESTROY to
        // controls, and before the list itself ends with the fixture.
        Events = nullptr;
        // Comes last, so the skin's timers are torn down while the virtual clock is still
        // installed.
        PlatformTest_ClockRemove();
    }

    // Follows the two-step load protocol: a call without a buffer asks for the size, and a second
    // call with a buffer asks for the bytes. Returning 0 refuses either step.
    static int Load(SkinStruct *, void *handle, const char *name, void *buffer, int32_t *size)
    {
        auto *t = static_cast<SkinTest *>(handle);
        auto it = t->files.find(name);
        if (it == t->files.end())
            return 0;
        if (!buffer) {
            // Recorded after the lookup succeeded and in the size step alone, so one complete load
            // leaves one entry.
            t->asked.push_back(name);
            *size = static_cast<int32_t>(it->second.size());
            return 1;
        }
        // The size passed in is the buffer's capacity. A buffer that is too small is refused
        // rather than filled in part.
        if (*size < static_cast<int32_t>(it->second.size()))
            return 0;
        // Copies the bare bytes without a terminating zero. FontFilesAreReadOnce compares the data
        // as strings, so the terminator has to come from the skin.
        memcpy(buffer, it->second.data(), it->second.size());
        return 1;
    }

    // The context is the address of the object's width, handed over when the property was added.
    // Width, Fixed and Secret share this getter.
    static int GetWidth(void *context, PropertyStruct *out)
    {
        return Property_SetInt32(out, *static_cast<int32_t *>(context));
    }
    // Passes on the result of the conversion, so a value that cannot be read as an int32 makes the
    // assignment fail.
    static int SetWidth(void *context, PropertyStruct *value)
    {
        return Property_GetInt32(value, static_cast<int32_t *>(context));
    }
    // Reports a null object whatever was set; tests look at ThingData::link instead.
    static int GetLink(void *, PropertyStruct *out) { return Property_SetObject(out, nullptr); }
    static int SetLink(void *context, PropertyStruct *value)
    {
        // Property_GetObject hands out a counted reference. It is released again below, so link is
        // a bare pointer meant for comparison and keeps nothing alive.
        IScriptingObject *o = nullptr;
        Property_GetObject(value, &o);
        *static_cast<IScriptingObject **>(context) = o;
        // A property may hold a null object, which has no reference to give back.
        if (o)
            ScriptingObject_Release(o);
        return 1;
    }
    // The values behind one Thing. Parent and link are not counted, so they do not disturb the
    // reference counts that the tests check.
    struct ThingData {
        int32_t width = 0;
        IScriptingObject *link = nullptr;
        IScriptingObject *parent = nullptr;
    };
    // Kept on the heap one by one: the properties hold addresses inside ThingData, which must not
    // move when the vector grows. Entry i belongs to things[i].
    std::vector<std::unique_ptr<ThingData>> thingData;

    // A "Thing": a counted object with Width (int32), Fixed (read-only), Secret (not
    // serializable) and Link (object) properties.
    static int CreateThing(SkinStruct *s, const char *, IScriptingObject *parent, IScriptingObject **object)
    {
        // The fixture is found through the load handle. A test that installs another handle cannot
        // create a Thing until it has put this one back.
        SkinTest *t = static_cast<SkinTest *>(s->loadHandle);
        auto thing = std::make_unique<FakeObject>();
        auto data = std::make_unique<ThingData>();
        data->parent = parent;
        // The last argument decides whether a document may set the property. It is 1 here and 0
        // for Secret.
        PropertySet_Add(thing->properties, "Width", PROPERTY_TYPE_INT32, GetWidth, &data->width, SetWidth,
                        &data->width, 1);
        // The null setter is what makes Fixed read-only, although it shows the same number as
        // Width.
        PropertySet_Add(thing->properties, "Fixed", PROPERTY_TYPE_INT32, GetWidth, &data->width, nullptr, nullptr, 1);
        PropertySet_Add(thing->properties, "Secret", PROPERTY_TYPE_INT32, GetWidth, &data->width, SetWidth,
                        &data->width, 0);
        PropertySet_Add(thing->properties, "Link", PROPERTY_TYPE_OBJECT, GetLink, nullptr, SetLink, &data->link, 1);
        *object = thing->Object();
        // Moving the owner does not move the object, so the pointer just handed to the caller
        // stays valid.
        t->things.push_back(std::move(thing));
        t->thingData.push_back(std::move(data));
        return 1;
    }

    // Writes the loaded document as one line, which lets tests compare it with a plain string. The
    // two settings stay in force on the document afterwards.
    std::string Document()
    {
        char buffer[8192];
        int32_t length = 0;
        XML_SetNoNewlines(skin->document);
        XML_SetIndent(skin->document, 0);
        XML_Write(skin->document, buffer, sizeof buffer, &length);
        // The reported length bounds the text, so no terminator is needed.
        return std::string(buffer, length);
    }
    // A skin of one file whose Application element holds body.
    void LoadApplication(const std::string &body)
    {
        // Both entries are overwritten on each call, so a test can load one document after
        // another. The main list names the single file that holds the body.
        files["main.lst"] = "skin.xml\n";
        files["skin.xml"] = "<?xml version=\"1.0\"?><Application>" + body + "</Application>";
        // A failed ASSERT leaves just this helper; the calling test goes on, with the failure
        // recorded.
        ASSERT_EQ(Skin_Load(skin), 1);
    }
    // Shows a script variable as text. A missing variable gives "none", which differs from "null",
    // a variable that exists but holds no object.
    std::string Var(const char *name)
    {
        PropertyStruct *cell = nullptr;
        Property_Create(&cell);
        std::string text = "none";
        if (XMLScript_GetVar(skin->script, name, cell)) {
            if (cell->type == PROPERTY_TYPE_STRING)
                text = cell->value.string;
            else if (cell->type == PROPERTY_TYPE_INT32)
                text = std::to_string(static_cast<int32_t>(cell->value.u64));
            else if (cell->type == PROPERTY_TYPE_OBJECT)
                text = cell->value.object ? "object" : "null";
            else
                text = "type " + std::to_string(cell->type);
        }
        // Reached on every path. The text was copied out before, because the string belongs to the
        // cell.
        Property_Free(&cell);
        return text;
    }
};

// Appends the text argument to the variable "trace".
int TraceCommand(XMLScriptStruct *script, XMLStruct *, XMLNodeStruct *node, PropertyStruct *result)
{
    // The variable survives from one script run to the next, so the trace grows over a whole test.
    // Running 1, 2 and 3 in turn leaves "123".
    PropertyStruct *cell = nullptr;
    Property_Create(&cell);
    std::string text;
    if (XMLScript_GetVar(script, "trace", cell))
        text = cell->value.string;
    // An element without text has a null value, which must not be appended to a std::string.
    text += node->value ? node->value : "";
    Property_SetString(cell, text.c_str());
    XMLScript_SetVar(script, "trace", cell);
    Property_Free(&cell);
    // The result of a command becomes the script's return value if the command is the last one;
    // the returned 1 lets the script go on.
    return Property_SetBoolean(result, 1);
}

} // namespace

// ---- Loading ----------------------------------------------------------------------------

TEST_F(SkinTest, MainListWithTabsAndBlankLinesLoadsLowerCasedNames)
{
    // Mixes tabs, spaces, blank lines and both kinds of line ending. "One.XML" can be found only
    // if its name is lower-cased, as the map holds "one.xml".
    files["main.lst"] = "\n\tOne.XML\r\n\n   \t two.xml\n\n";
    files["one.xml"] = "<?xml version=\"1.0\"?><Application><A>1</A></Application>";
    files["two.xml"] = "<?xml version=\"1.0\"?><Application><B>2</B></Application>";
    ASSERT_EQ(Skin_Load(skin), 1);
    EXPECT_EQ(asked, (std::vector<std::string>{"main.lst", "one.xml", "two.xml"}));
    // The two Application roots have become one, with the children in the order of the list.
    EXPECT_EQ(Document(), "<?xml version=\"1.0\"?><Application><A>1</A><B>2</B></Application>");
}

TEST_F(SkinTest, FailedLoadKeepsThePreviousDocument)
{
    LoadApplication("<A>kept</A>");
    std::string before = Document();
    // The first file loads and the second is missing, so the load fails halfway. What was already
    // merged must not show in the document.
    files["main.lst"] = "skin.xml\nmissing.xml\n";
    LogCapture log;
    EXPECT_EQ(Skin_Load(skin), 0);
    EXPECT_EQ(LogCapture::Text(), ""); // a refused size query writes nothing
    EXPECT_EQ(Document(), before);
    // Now the load fails at its very first step, with the list itself missing, and the document
    // must again stay as it was.
    files.erase("main.lst");
    EXPECT_EQ(Skin_Load(skin), 0);
    EXPECT_EQ(Document(), before);
}

TEST_F(SkinTest, LoadWithoutCallbackAndRefusedCopiesAreLogged)
{
    Skin_SetLoadCallback(skin, nullptr, nullptr);
    LogCapture log;
    EXPECT_EQ(Skin_Load(skin), 0);
    EXPECT_EQ(LogCapture::Text(), "You must set the load callback before you call Skin_Load\n");
    // This callback grants a size and then refuses the copy. Unlike a refused size query, that is
    // logged with the file's name.
    Skin_SetLoadCallback(skin, [](SkinStruct *, void *, const char *, void *buffer, int32_t *size) {
        if (!buffer) {
            *size = 10;
            return 1;
        }
        return 0;
    }, nullptr);
    // The captured text accumulates, so it is emptied to check the next message by itself.
    LogCapture::Text().clear();
    EXPECT_EQ(Skin_Load(skin), 0);
    EXPECT_EQ(LogCapture::Text(), "Failed to load [main.lst]\n");
}

TEST_F(SkinTest, ScriptsSplitAcrossTwoFilesAreConcatenated)
{
    XMLScript_RegisterCommand(skin->script, "Trace", TraceCommand);
    files["main.lst"] = "a.xml\nb.xml\n";
    files["a.xml"] = "<?xml version=\"1.0\"?><Application><Scripts>"
                     "<Script Name=\"Application.Main\"><Trace>1</Trace><Trace>2</Trace></Script>"
                     "<Script Name=\"Other\"><Trace>o</Trace></Script></Scripts></Application>";
    // The name differs from the first file's in case alone, so its commands are appended to that
    // script. The unmatched script New is added as a script of its own.
    files["b.xml"] = "<?xml version=\"1.0\"?><Application><Scripts>"
                     "<Script Name=\"application.main\"><Trace>3</Trace></Script>"
                     "<Script Name=\"New\"><Trace>n</Trace></Script></Scripts></Application>";
    ASSERT_EQ(Skin_Load(skin), 1);
    EXPECT_EQ(Skin_ExecuteScript(skin, nullptr, "Application.Main"), 1);
    // The commands run in file order: 1 and 2 from the first file, then 3 from the second.
    EXPECT_EQ(Var("trace"), "123");
    EXPECT_EQ(Skin_ExecuteScript(skin, nullptr, "New"), 1);
    EXPECT_EQ(Var("trace"), "123n");
    // One Main script only.
    std::string text = Document();
    // The merged script keeps the spelling of the first file, so the lower-case name must be gone.
    EXPECT_EQ(text.find("application.main"), std::string::npos) << text;
}

TEST_F(SkinTest, WriteBackLargerThanTheOriginalIsKeptWhole)
{
    XMLScript_RegisterCommand(skin->script, "Trace", TraceCommand);
    files["main.lst"] = "a.xml\nb.xml\n";
    files["a.xml"] = "<?xml version=\"1.0\"?><Application><Scripts><Script Name=\"Main\"><Trace>a</Trace>"
                     "</Script></Scripts></Application>";
    // The writer spells every empty element "<X />": the rest grows past the original.
    std::string many;
    // "<True/>" has 7 characters and "<True />" has 8, so 200 of them lengthen the text by 200
    // characters. The Trace behind them would be lost if the end were cut off.
    for (int i = 0; i < 200; i++)
        many += "<True/>";
    files["b.xml"] = "<?xml version=\"1.0\"?><Application><Scripts><Script Name=\"Main\"><Trace>b</Trace></Script>"
                     "<Script Name=\"Long\">" + many + "<Trace>end</Trace></Script></Scripts></Application>";
    ASSERT_EQ(Skin_Load(skin), 1);
    EXPECT_EQ(Skin_ExecuteScript(skin, nullptr, "Main"), 1);
    EXPECT_EQ(Skin_ExecuteScript(skin, nullptr, "Long"), 1);
    // Main leaves "ab" and Long adds "end", which shows that its last command survived the
    // rewriting.
    EXPECT_EQ(Var("trace"), "abend");
}

TEST_F(SkinTest, MergeNodeCopiesDeepTreesWithoutRecursion)
{
    // A copy that called itself for each level would need 20,000 nested calls, enough to threaten
    // the stack.
    std::string deep, close;
    for (int i = 0; i < 20000; i++) {
        deep += "<Block>";
        close += "</Block>";
    }
    XMLStruct *source = nullptr;
    XML_Create(&source);
    XML_Parse(source, ("<Root a=\"1\">" + deep + "<T>x</T>" + close + "</Root>").c_str());
    XMLNodeStruct *root = nullptr;
    XML_GetRoot(source, &root);
    XMLStruct *target = nullptr;
    XML_Create(&target);
    XMLNodeStruct *top = nullptr;
    XML_AddElement(target, nullptr, &top, nullptr, "Top");
    // The source's root becomes a child of Top, so the copy starts at top->children.
    EXPECT_EQ(Skin_MergeNode(target, top, root), 1);
    int depth = 0;
    XMLNodeStruct *node = top->children;
    while (node && node->children) {
        node = node->children;
        depth++;
    }
    // The walk starts at the copied Root and counts steps: 20,000 Blocks and then T, which makes
    // 20,001. T has text but no child elements, so the walk ends there.
    EXPECT_EQ(depth, 20001);
    EXPECT_STREQ(node->value, "x");
    const char *a = nullptr;
    XML_GetAttributeValue(top->children, "a", &a);
    // Attributes have to be copied along with the elements.
    EXPECT_STREQ(a, "1");
    XML_Destroy(&source);
    XML_Destroy(&target);
}

TEST_F(SkinTest, FontFilesAreReadOnce)
{
    // A font needs two files, the image and a second one named after it with ".info" appended.
    files["font.bmp"] = "IMG";
    files["font.bmp.info"] = "INFO";
    const char *info = nullptr, *image = nullptr;
    int32_t infoSize = 0, imageSize = 0;
    EXPECT_EQ(Skin_GetFont(skin, "font.bmp", &info, &infoSize, &image, &imageSize), 1);
    EXPECT_STREQ(info, "INFO");
    EXPECT_STREQ(image, "IMG");
    // The second request, spelled in capitals, is answered from the cache. The list of asked names
    // therefore still holds two entries.
    EXPECT_EQ(Skin_GetFont(skin, "FONT.BMP", &info, &infoSize, &image, &imageSize), 1);
    EXPECT_EQ(asked, (std::vector<std::string>{"font.bmp", "font.bmp.info"}));
    // The reported size counts the file's 4 bytes without a terminator.
    EXPECT_EQ(infoSize, 4);
    files["half.bmp"] = "x";
    // The ".info" file is missing, so the call fails. The image that was found must not leave a
    // half-filled cache entry, and the count stays 1.
    EXPECT_EQ(Skin_GetFont(skin, "half.bmp", &info, &infoSize, &image, &imageSize), 0);
    EXPECT_EQ(skin->fonts.count, 1);
}

TEST_F(SkinTest, RegistriesRefuseDuplicates)
{
    LogCapture log;
    // Registering a control type also registers a class of the same name, which is why "button" is
    // refused as a class two lines below. Names are compared without regard to case.
    EXPECT_EQ(Skin_RegisterControlType(skin, "Button", NoProcedure), 1);
    EXPECT_EQ(Skin_RegisterControlType(skin, "BUTTON", NoProcedure), 0);
    EXPECT_EQ(Skin_RegisterClass(skin, "button", Skin_CreateControlObject), 0);
    // The type itself is new, so the call returns 1 even though the class name is taken and a
    // message is logged.
    EXPECT_EQ(Skin_RegisterControlType(skin, "Thing", NoProcedure), 1); // the class stays
    EXPECT_EQ(LogCapture::Text(), "Control Type (BUTTON) already registered\nClass (button) already registered\n"
                                  "Class (Thing) already registered\n");
}

// ---- Script runs -------------------------------------------------------------------------

TEST_F(SkinTest, ScriptRunsSetAndRestoreThis)
{
    // Set overwrites This during its own run, Who returns it, Bad has an unknown command in the
    // middle, and Last yields two results in turn.
    LoadApplication("<Scripts><Script Name=\"Set\"><SetVar><String>This</String><String>mine</String></SetVar>"
                    "</Script><Script Name=\"Who\"><GetVar><String>This</String></GetVar></Script>"
                    "<Script Name=\"Empty\"></Script><Script Name=\"Bad\"><True/><Bogus/><True/></Script>"
                    "<Script Name=\"Last\"><Int32>1</Int32><True/></Script></Scripts>");
    PropertyStruct *cell = nullptr;
    Property_Create(&cell);
    Property_SetInt32(cell, 7);
    XMLScript_SetVar(skin->script, "This", cell);
    EXPECT_EQ(Skin_ExecuteScript(skin, nullptr, "Set"), 1);
    // The script stored "mine", but the value from before the run is put back when it ends.
    EXPECT_EQ(Var("This"), "7");
    FakeObject object;
    // During the run This is the object that was passed in. GetVar is the last command, so the
    // object comes back as the result, and "who" finds Who.
    EXPECT_EQ(Skin_ExecuteScriptReturn(skin, object.Object(), "who", cell), 1);
    IScriptingObject *got = nullptr;
    Property_GetObject(cell, &got);
    EXPECT_EQ(got, object.Object());
    ScriptingObject_Release(got);
    // Storing a number makes the cell drop its reference to the object. With got released as well,
    // the count below is back at 1, so the run has kept no reference either.
    Property_SetInt32(cell, 0);
    EXPECT_EQ(object.refs, 1);
    EXPECT_EQ(Skin_ExecuteScriptReturn(skin, nullptr, "Last", cell), 1);
    // The result of the last command wins: True replaces the 1 of the Int32 command before it.
    EXPECT_EQ(cell->type, static_cast<uint32_t>(PROPERTY_TYPE_BOOLEAN));
    LogCapture log;
    EXPECT_EQ(Skin_ExecuteScript(skin, nullptr, "Nope"), 0);
    EXPECT_EQ(Skin_ExecuteScript(skin, nullptr, "Empty"), 0);
    // An empty name fails without a message, which is why the expected log below has no line for
    // this call.
    EXPECT_EQ(Skin_ExecuteScript(skin, nullptr, ""), 0);
    EXPECT_EQ(Skin_ExecuteScript(skin, nullptr, "Bad"), 0);
    EXPECT_EQ(LogCapture::Text(), "Script (Nope) not found\nScript (Empty) is empty\n"
                                  "Script command (Bogus) unknown. Script execution stopped.\n"
                                  "Script (Bad) execution failed\n");
    EXPECT_EQ(Var("This"), "7");
    // Setting a variable to null deletes it. The next run thus starts without This and must leave
    // it missing rather than set.
    XMLScript_SetVar(skin->script, "This", nullptr);
    EXPECT_EQ(Skin_ExecuteScript(skin, nullptr, "Set"), 1);
    EXPECT_EQ(Var("This"), "none"); // deleted again, as before the run
    Property_Free(&cell);
}

// ---- Run loops and timers ------------------------------------------------------------------

namespace {
// What a test timer does when it fires. The timer gets a bare pointer to this record, so the
// record has to exist for as long as the timer can fire.
struct LoopTest {
    SkinStruct *skin;
    std::vector<std::string> *events;
    std::string name;
    std::function<void()> action;
};
void RunAction(TimerStruct *, void *data)
{
    auto *t = static_cast<LoopTest *>(data);
    // The name is noted before the action runs. When an action enters a nested loop, its name
    // therefore comes before everything that happens inside that loop.
    t->events->push_back(t->name);
    if (t->action)
        t->action();
}
} // namespace

TEST_F(SkinTest, TicksComeEvery40MillisecondsBeforeThePaint)
{
    Skin_RegisterControlType(skin, "Ticker", RecordingProcedure);
    IScriptingObject *ticker = nullptr;
    ASSERT_EQ(Skin_CreateObjectOfClass(skin, "Ticker", nullptr, &ticker), 1);
    // The control lives on without the caller's reference and goes on receiving ticks, which are
    // counted below.
    ScriptingObject_Release(ticker);
    double start = Time_GetPrecise();
    int outer = 0;
    LoopTest end{skin, &events, "end", [&] { Skin_ExitLoop(skin, &outer, 5); }};
    // 1.02 s lies halfway between the tick at 1.00 and the one due at 1.04, so small rounding
    // errors cannot change the number of ticks.
    Skin_AddTimerInt(skin, RunAction, &end, 1, 0, nullptr, 1.02);
    int32_t code = 0;
    // A loop is identified by an address, here that of outer. The exit code 5 given in the timer's
    // action arrives in code.
    EXPECT_EQ(Skin_EnterLoop(skin, &outer, &code), 1);
    EXPECT_EQ(code, 5);
    int ticks = 0;
    for (size_t i = 0; i < events.size(); i++) {
        if (events[i] == "tick") {
            ticks++;
            // Guards the access to the next event, in case a tick is the last entry.
            ASSERT_LT(i + 1, events.size());
            EXPECT_EQ(events[i + 1], "paint");
        }
    }
    // One tick every 0.04 s gives 1.02 / 0.04 = 25.5, so 25 ticks have come before the end.
    EXPECT_EQ(ticks, 25);
    // The loop stops right after the exit, without another paint.
    EXPECT_EQ(events.back(), "end");
    EXPECT_NEAR(Time_GetPrecise() - start, 1.02, 0.001);
    EXPECT_EQ(windows.blockingWaits, 0);
}

TEST_F(SkinTest, OneTimerThenOneMessage)
{
    Timer_Destroy(&skin->tickTimer); // only the timers of this test
    int id = 0;
    LoopTest a{skin, &events, "timer a", nullptr}, b{skin, &events, "timer b", nullptr};
    Skin_AddTimerInt(skin, RunAction, &a, 1, 0, nullptr, 0.001);
    Skin_AddTimerInt(skin, RunAction, &b, 1, 0, nullptr, 0.0015);
    // Moves the clock by 2 ms, past the due times of both timers at 1 ms and 1.5 ms. Both are
    // overdue and three messages are waiting when the loop begins.
    PlatformTest_ClockAdvance(2000000);
    windows.messages.push_back([&] { events.push_back("message 1"); });
    windows.messages.push_back([&] { events.push_back("message 2"); });
    // The exit is itself a message, so both timers and the two messages before it must have had
    // their turn.
    windows.messages.push_back([&] { Skin_ExitLoop(skin, &id, 0); });
    int32_t code = -1;
    EXPECT_EQ(Skin_EnterLoop(skin, &id, &code), 1);
    // Each round runs one due timer and then one message, so neither kind can hold up the other.
    EXPECT_EQ(events, (std::vector<std::string>{"timer a", "message 1", "timer b", "message 2"}));
    // Puts the skin's tick timer back with the skin's own handler and interval, leaving it as
    // SetUp had made it.
    TimerQueue_AddTimer(skin->timers, Skin_OnTick, skin, 1, 1, &skin->tickTimer, skin->tickInterval);
}

TEST_F(SkinTest, NestedLoopsEndInsideOut)
{
    int outer = 0, inner = 0;
    int32_t innerCode = -1, outerCode = -1;
    LogCapture log;
    LoopTest enter{skin, &events, "enter inner", [&] {
                       // The address of outer already stands for a running loop, so entering it
                       // again is refused with 0 and leaves that loop alone.
                       EXPECT_EQ(Skin_EnterLoop(skin, &outer, &innerCode), 0); // already active
                       // Blocks inside the timer's action until the inner loop ends, at 0.3 s.
                       // Until then the outer loop cannot return, although its exit was accepted
                       // at 0.2 s.
                       EXPECT_EQ(Skin_EnterLoop(skin, &inner, &innerCode), 1);
                       events.push_back("inner returned");
                   }};
    LoopTest endOuter{skin, &events, "end outer", [&] { EXPECT_EQ(Skin_ExitLoop(skin, &outer, 1), 1); }};
    LoopTest endInner{skin, &events, "end inner", [&] { EXPECT_EQ(Skin_ExitLoop(skin, &inner, 2), 1); }};
    Skin_AddTimerInt(skin, RunAction, &enter, 1, 0, nullptr, 0.1);
    Skin_AddTimerInt(skin, RunAction, &endOuter, 1, 0, nullptr, 0.2);
    Skin_AddTimerInt(skin, RunAction, &endInner, 1, 0, nullptr, 0.3);
    EXPECT_EQ(Skin_EnterLoop(skin, &outer, &outerCode), 1);
    EXPECT_EQ(innerCode, 2);
    EXPECT_EQ(outerCode, 1);
    // Ticks and paints are left out, as the skin goes on producing them in both loops.
    std::vector<std::string> mine;
    for (auto &e : events)
        if (e != "tick" && e != "paint")
            mine.push_back(e);
    // "end outer" comes before "end inner", yet the inner loop returns first.
    EXPECT_EQ(mine, (std::vector<std::string>{"enter inner", "end outer", "end inner", "inner returned"}));
    char expected[64];
    // Messages show a loop by its address, so the expected text has to be built at run time.
    String_Format(expected, sizeof expected, "Loop (%p) already exists\n", static_cast<void *>(&outer));
    EXPECT_NE(LogCapture::Text().find(expected), std::string::npos) << LogCapture::Text();
    LogCapture::Text().clear();
    // A loop that has returned is no longer known, so a second exit fails and is logged.
    EXPECT_EQ(Skin_ExitLoop(skin, &outer, 0), 0);
    String_Format(expected, sizeof expected, "Loop (%p) not found\n", static_cast<void *>(&outer));
    EXPECT_EQ(LogCapture::Text(), expected);
    EXPECT_EQ(skin->loops.count, 0);
}

TEST_F(SkinTest, TimerThatDestroysItselfDoesNotFireAgain)
{
    int id = 0;
    TimerStruct *self = nullptr;
    int fired = 0;
    LoopTest once{skin, &events, "self", [&] {
                      // The timer is destroyed from inside its own callback, so the queue must not
                      // touch or rearm it when the action returns.
                      fired++;
                      Timer_Destroy(&self);
                  }};
    // With an interval of 0.05 s a surviving timer would fire several times before the loop ends
    // at 0.5 s.
    Skin_AddTimerInt(skin, RunAction, &once, 1, 1, &self, 0.05);
    LoopTest end{skin, &events, "end", [&] { Skin_ExitLoop(skin, &id, 0); }};
    Skin_AddTimerInt(skin, RunAction, &end, 1, 0, nullptr, 0.5);
    int32_t code = 0;
    EXPECT_EQ(Skin_EnterLoop(skin, &id, &code), 1);
    EXPECT_EQ(fired, 1);
    // Timer_Destroy clears the pointer it is given.
    EXPECT_EQ(self, nullptr);
}

TEST_F(SkinTest, DestroyingInsideALoopIsFatal)
{
    int id = 0;
    // Runs as a timer action, so one loop is still active when the skin is to be destroyed.
    LoopTest destroy{skin, &events, "destroy", [&] { Skin_Destroy(&skin); }};
    TimerStruct *timer = nullptr;
    Skin_AddTimerInt(skin, RunAction, &destroy, 1, 0, &timer, 0.01);
    int32_t code = 0;
    // The death test runs the call in a child process. In the test's own process the loop was
    // never entered and the skin is intact for TearDown.
    EXPECT_DEATH(Skin_EnterLoop(skin, &id, &code), "\\(1\\) loops were not exit");
    // The timer has not fired in this process and still points to the local record, so it is
    // removed before that record goes out of scope.
    Timer_Destroy(&timer);
}

namespace {
// Lets a script stop a timer by its id, which may be the timer that is running the script.
int StopTimerCommand(XMLScriptStruct *script, XMLStruct *document, XMLNodeStruct *node, PropertyStruct *result)
{
    static const int32_t types[1] = {PROPERTY_TYPE_INT32};
    PropertyStruct *arguments[1];
    // Evaluates the child elements as arguments of the given types. On failure the command returns
    // 0 and has no arguments to free.
    if (!XMLScript_GetArguments(script, document, node, types, arguments, 1))
        return 0;
    int32_t id = 0;
    Property_GetInt32(arguments[0], &id);
    // The id was copied before, so the arguments can be freed here on the one path that leads on
    // from a successful fetch.
    XMLScript_FreeArguments(1, arguments);
    return XMLScript_StopTimer(script, id) && Property_SetBoolean(result, 1);
}
} // namespace

TEST_F(SkinTest, ScriptTimersCountIdsAndMayStopThemselves)
{
    XMLScript_RegisterCommand(skin->script, "Trace", TraceCommand);
    XMLScript_RegisterCommand(skin->script, "StopTimer", StopTimerCommand);
    // Once stops timer 2, so the number in the script must match the id that its own timer gets
    // below. The second Trace shows that the script runs on after that.
    LoadApplication("<Scripts><Script Name=\"Once\"><Trace>o</Trace><StopTimer><Int32>2</Int32></StopTimer>"
                    "<Trace>!</Trace></Script><Script Name=\"Often\"><Trace>f</Trace></Script></Scripts>");
    int32_t id = -1;
    EXPECT_EQ(XMLScript_StartTimer(skin->script, "Often", 0.1, &id), 1);
    EXPECT_EQ(id, 0);
    EXPECT_EQ(XMLScript_StartTimer(skin->script, "Often", 0.1, &id), 1);
    EXPECT_EQ(id, 1);
    // Stopping a timer does not free its id for use again: the next timer gets 2, not 0.
    EXPECT_EQ(XMLScript_StopTimer(skin->script, 0), 1);
    EXPECT_EQ(XMLScript_StopTimer(skin->script, 1), 1);
    LogCapture log;
    // An interval of 0 is refused and uses up no id.
    EXPECT_EQ(XMLScript_StartTimer(skin->script, "Often", 0.0, &id), 0);
    EXPECT_EQ(XMLScript_StopTimer(skin->script, 0), 0);
    EXPECT_EQ(LogCapture::Text(), "Invalid timer interval (0.000000)Timer (0) not found\n");
    EXPECT_EQ(XMLScript_StartTimer(skin->script, "Once", 0.1, &id), 1);
    EXPECT_EQ(id, 2);
    EXPECT_EQ(XMLScript_StartTimer(skin->script, "Often", 0.25, &id), 1);
    // The script's name is not checked when the timer starts. The missing script is reported each
    // time the timer fires.
    EXPECT_EQ(XMLScript_StartTimer(skin->script, "Missing", 0.3, &id), 1);
    int loop = 0;
    LoopTest end{skin, &events, "end", [&] { Skin_ExitLoop(skin, &loop, 0); }};
    Skin_AddTimerInt(skin, RunAction, &end, 1, 0, nullptr, 1.01);
    int32_t code = 0;
    LogCapture::Text().clear();
    EXPECT_EQ(Skin_EnterLoop(skin, &loop, &code), 1);
    // Once ran a single time and left "o!". Often fired at 0.25, 0.5, 0.75 and 1.0 s, before the
    // end at 1.01 s, and left four f.
    EXPECT_EQ(Var("trace"), "o!ffff");
    // Three messages, for 0.3, 0.6 and 0.9 s. A failed run does not stop the timer.
    EXPECT_EQ(LogCapture::Text(), "Script (Missing) not found\nScript (Missing) not found\n"
                                  "Script (Missing) not found\n");
    EXPECT_EQ(skin->script->timers.count, 2); // destroyed with the interpreter
}

TEST_F(SkinTest, ServicesReachTheSkin)
{
    // The services are an interface held inside the skin, so calls through the table have to find
    // their way back to the skin that contains it.
    ISkin *services = &skin->services;
    int32_t down = 0, toggled = 0;
    // The answer comes from the window manager double, which reports key 16 as down.
    EXPECT_EQ(services->table->GetKeyState(services, 16, &down, &toggled), 1);
    EXPECT_EQ(down, 1);
    LoadApplication("<Scripts><Script Name=\"S\"><Int32>3</Int32></Script></Scripts>");
    PropertyStruct *cell = nullptr;
    Property_Create(&cell);
    EXPECT_EQ(services->table->RunScriptReturn(services, nullptr, "S", cell), 1);
    int32_t v = 0;
    Property_GetInt32(cell, &v);
    EXPECT_EQ(v, 3);
    Property_Free(&cell);
    EXPECT_DEATH(services->table->TranslateKey(services, 1, 0, &v), "Pointer is NULL");
}

// ---- Objects from the document ----------------------------------------------------------------

TEST_F(SkinTest, ObjectsGetIdentityPropertiesAndChildrenInOrder)
{
    int container = 0;
    Skin_SetLoadCallback(skin, Load, this);
    skin->loadHandle = this;
    (void)container;
    LoadApplication("<Templates><Template Name=\"Wide\"><Width>300</Width></Template></Templates>"
                    "<Dialog><Object Name=\"Main\" Type=\"Thing\"><Width>1</Width><Template>Wide</Template>"
                    "<Object Name=\"Kid\" Type=\"Thing\"><Width>5</Width><Width>6</Width></Object>"
                    "</Object><Object Name=\"Over\" Type=\"Thing\"><Template>Wide</Template><Width>7</Width>"
                    "</Object></Dialog>");
    IScriptingObject *main = nullptr;
    // "main" finds the object named Main, but the object receives the document's spelling.
    ASSERT_EQ(Skin_CreateObjectByName(skin, "Application.Dialog", "main", nullptr, &main), 1);
    // A parent is created before its children, so things[0] is Main and things[1] is Kid.
    ASSERT_EQ(things.size(), 2u);
    EXPECT_EQ(main, things[0]->Object());
    EXPECT_EQ(things[0]->name, "Main");
    EXPECT_EQ(things[0]->type, "Thing");
    EXPECT_EQ(things[0]->container, static_cast<void *>(this));
    EXPECT_EQ(thingData[0]->width, 300); // the template's value after the first
    EXPECT_EQ(thingData[1]->width, 6);   // the second of two
    EXPECT_EQ(thingData[1]->parent, main);
    EXPECT_EQ(things[1]->refs, 0); // a child's reference goes to its parent
    EXPECT_EQ(things[0]->refs, 1); // the caller's
    IScriptingObject *over = nullptr;
    // Over is built separately as the third Thing. Its order is the reverse of Main's: the
    // template comes first and its own width second.
    ASSERT_EQ(Skin_CreateObjectByName(skin, "Application.Dialog", "Over", nullptr, &over), 1);
    EXPECT_EQ(thingData[2]->width, 7); // a property after the template overrides it
    LogCapture log;
    EXPECT_EQ(Skin_CreateObjectByName(skin, "Application.Dialog", "None", nullptr, &over), 0);
    EXPECT_EQ(LogCapture::Text(), "Object (None) not found\n");
}

TEST_F(SkinTest, PropertyValuesDropTheirComments)
{
    Skin_SetLoadCallback(skin, Load, this);
    skin->loadHandle = this;
    // The first comment sits among the properties and must not be taken for one. The second
    // follows the number, which has to convert as if the comment were not there.
    LoadApplication("<Dialog><Object Name=\"Main\" Type=\"Thing\"><!-- the width --><Width>12<!-- px --></Width>"
                    "</Object></Dialog>");
    IScriptingObject *main = nullptr;
    ASSERT_EQ(Skin_CreateObjectByName(skin, "Application.Dialog", "Main", nullptr, &main), 1);
    ASSERT_EQ(thingData.size(), 1u);
    EXPECT_EQ(thingData[0]->width, 12);
}

// One object definition that cannot be built, with the exact log text it must cause.
struct BuildCase {
    const char *object;
    const char *log;
};

TEST_F(SkinTest, FailedBuildsDisposeWhatWasBuilt)
{
    const BuildCase cases[] = {
        {"<Object Name=\"X\"><Width>1</Width></Object>", "Attribute \"Type\" not found\n"},
        {"<Object Type=\"Nope\"/>", "Class (Nope) not registered\n"},
        {"<Object Type=\"Thing\"><Fixed>1</Fixed></Object>", "Property Fixed is readonly\n"},
        {"<Object Type=\"Thing\"><Secret>1</Secret></Object>", "Property Secret is not serializable\n"},
        {"<Object Type=\"Thing\"><Width>abc</Width></Object>",
         "Wrong int32 value \"abc\"\nInvalid property value \"abc\"\n"},
        {"<Object Type=\"Thing\"><Unknown>1</Unknown></Object>", ""},
        {"<Object Type=\"Thing\"><Link>str</Link></Object>", "Not an object (str)\n"},
        {"<Object Type=\"Thing\"><Link>nothing</Link></Object>", "Unable to get variable nothing\n"},
        {"<Object Type=\"Thing\"><Template>Gone</Template></Object>", "Template (Gone) not found\n"},
        {"<Object Type=\"Thing\"><Template>Loop</Template></Object>", "Template (loop) includes itself\n"},
        {"<Object Type=\"Thing\"><Object Type=\"Cursor\"/></Object>", "Invalid parent object for cursor\n"
                                                                     "Failed to create object of class (Cursor)\n"},
        {"<Object Type=\"Thing\"><Object Type=\"Thing\"><Width>x</Width></Object></Object>",
         "Wrong int32 value \"x\"\nInvalid property value \"x\"\n"},
    };
    PropertyStruct *cell = nullptr;
    Property_Create(&cell);
    // Stored below as the variable str. It is a string, so the row that links to it gets past the
    // lookup and fails on the type.
    Property_SetString(cell, "text");
    for (const BuildCase &c : cases) {
        SCOPED_TRACE(c.object);
        // Emptied for each row, so that things[0] is the outermost object of this row.
        things.clear();
        thingData.clear();
        // The two templates include each other, Loop to Other and back, which the row using Loop
        // must detect instead of following for ever.
        LoadApplication(std::string("<Templates><Template Name=\"Loop\"><Width>1</Width><Template>Other</Template>"
                                    "</Template><Template Name=\"Other\"><Template>loop</Template></Template>"
                                    "</Templates><Dialog>") +
                        c.object + "</Dialog>");
        XMLScript_SetVar(skin->script, "str", cell);
        // Gives the first child of Dialog, which is the row's Object element.
        XMLNodeStruct *node = XML_FindChildren(skin->document, "Application.Dialog");
        ASSERT_NE(node, nullptr);
        IScriptingObject *object = nullptr;
        // Starts after the document is loaded, so the text holds messages from the build alone.
        LogCapture log;
        EXPECT_EQ(Skin_CreateObjectFromNode(skin, nullptr, node, &object), 0);
        EXPECT_EQ(object, nullptr);
        EXPECT_EQ(LogCapture::Text(), c.log);
        // Rows that fail before an object is created leave this list empty, and then there is
        // nothing to check.
        for (auto &thing : things) {
            EXPECT_EQ(thing->refs, 0);
            // The outermost object must be disposed exactly once. For a nested one the released
            // reference is checked.
            if (thing.get() == things[0].get()) {
                EXPECT_EQ(thing->disposeCalls, 1);
            }
        }
        // The depth and the list of active templates must be unwound on every failure path, or the
        // next build would start with leftovers from this one.
        EXPECT_EQ(skin->buildDepth, 0);
        EXPECT_EQ(skin->activeTemplateCount, 0);
    }
    Property_Free(&cell);
}

TEST_F(SkinTest, ObjectPropertyTakesTheVariablesObject)
{
    FakeObject target;
    PropertyStruct *cell = nullptr;
    Property_Create(&cell);
    Property_SetObject(cell, target.Object());
    XMLScript_SetVar(skin->script, "Target", cell);
    // The variable holds its own reference, so the cell can go.
    Property_Free(&cell);
    LoadApplication("<Dialog><Object Name=\"A\" Type=\"Thing\"><Link>target</Link></Object></Dialog>");
    IScriptingObject *object = nullptr;
    ASSERT_EQ(Skin_CreateObjectByName(skin, "Application.Dialog", "A", nullptr, &object), 1);
    // "target" in the document is the name of a variable, found without regard to case, and its
    // object is what the setter receives.
    EXPECT_EQ(thingData[0]->link, target.Object());
    ScriptingObject_Release(object);
    // The target is a local that ends before TearDown destroys the skin. The variable has to give
    // up its reference while the object still exists.
    XMLScript_SetVar(skin->script, "Target", nullptr);
}

TEST_F(SkinTest, ObjectNestingIsBounded)
{
    std::string open, close;
    // With the object Deep around them, these make two levels more than SKIN_MAX_BUILD_DEPTH.
    for (int i = 0; i < SKIN_MAX_BUILD_DEPTH + 1; i++) {
        open += "<Object Type=\"Thing\">";
        close += "</Object>";
    }
    LoadApplication("<Dialog><Object Name=\"Deep\" Type=\"Thing\">" + open + close + "</Object></Dialog>");
    IScriptingObject *object = nullptr;
    LogCapture log;
    EXPECT_EQ(Skin_CreateObjectByName(skin, "Application.Dialog", "Deep", nullptr, &object), 0);
    // The message appears once, although the failure travels back through every level above it.
    EXPECT_EQ(LogCapture::Text(), "Objects and templates nest deeper than 64 levels\n");
    for (auto &thing : things)
        EXPECT_EQ(thing->refs, 0);
}

// No set-up beyond the window manager: the skin's own control manager builds the
// dialog, the document's Name and Type reach the controls' built-in properties.
TEST_F(SkinTest, ControlsAndCursorsThroughTheirClasses)
{
    Skin_RegisterControlType(skin, "Button", RecordingProcedure);
    LoadApplication("<Dialog><Object Name=\"Win\" Type=\"Button\"><Width>40</Width>"
                    "<Object Name=\"Ok\" Type=\"button\"/></Object>"
                    "<Object Name=\"T\" Type=\"Thing\"><Object Type=\"Button\"/></Object></Dialog>");
    IScriptingObject *win = nullptr;
    ASSERT_EQ(Skin_CreateObjectByName(skin, "Application.Dialog", "Win", nullptr, &win), 1);
    ControlManagerStruct *manager = nullptr;
    Skin_GetControlManager(skin, &manager);
    ControlStruct *top = nullptr, *ok = nullptr;
    // Gives the caller a counted reference, as does the call for the child; both are released
    // further down.
    ASSERT_EQ(ControlManager_GetFirstControl(manager, &top), 1);
    IScriptingObject *topObject = nullptr;
    Control_GetObject(top, &topObject);
    // The object returned by the build and the top control are the same thing seen through two
    // handles.
    EXPECT_EQ(topObject, win);
    ASSERT_EQ(Control_GetFirstChildInt(top, &ok), 1);
    const char *text = nullptr;
    Control_GetName(top, &text);
    EXPECT_STREQ(text, "Win");
    Control_GetTypeName(top, &text);
    EXPECT_STREQ(text, "Button");
    Control_GetName(ok, &text);
    EXPECT_STREQ(text, "Ok");
    Control_GetTypeName(ok, &text);
    // "button" finds the type registered as Button, but the control reports the document's own
    // spelling.
    EXPECT_STREQ(text, "button");
    EXPECT_EQ(top->width, 40);
    ASSERT_EQ(windows.windows.windows.size(), 1u); // the child draws into its parent's window
    EXPECT_EQ(windows.windows.windows[0]->width, 40);
    Control_Release(&ok);
    Control_Release(&top);
    ScriptingObject_Release(win);
    LogCapture log;
    IScriptingObject *t = nullptr;
    // A Thing is not a control, so it cannot be the parent of one. The build of T fails as a
    // whole.
    EXPECT_EQ(Skin_CreateObjectByName(skin, "Application.Dialog", "T", nullptr, &t), 0);
    EXPECT_EQ(LogCapture::Text(), "Invalid parent object for control\nFailed to create object of class (Button)\n");
    IScriptingObject *cursor = nullptr;
    LogCapture::Text().clear();
    // The skin knows the class Cursor without any registration by the test. Here it is created
    // with no parent, while a Thing as parent is refused.
    ASSERT_EQ(Skin_CreateObjectOfClass(skin, "Cursor", nullptr, &cursor), 1);
    void *record = nullptr;
    EXPECT_EQ(ScriptingObject_Cast(cursor, "cursor", &record), 1);
    ScriptingObject_Dispose(cursor);
    ScriptingObject_Release(cursor);
    EXPECT_EQ(Skin_CreateObjectOfClass(skin, "Nope", nullptr, &cursor), 0);
    EXPECT_EQ(LogCapture::Text(), "Class (Nope) not registered\n");
    IScriptingObject *thing = nullptr;
    ASSERT_EQ(Skin_CreateObjectOfClass(skin, "thing", nullptr, &thing), 1);
    // Built without a document element, the object takes its type from the caller's spelling and
    // has an empty name.
    EXPECT_EQ(things.back()->type, "thing");
    EXPECT_EQ(things.back()->name, "");
    ScriptingObject_Release(thing);
}

TEST_F(SkinTest, DestroyDisposesEveryTopLevelControl)
{
    Skin_RegisterControlType(skin, "Button", RecordingProcedure);
    LoadApplication("<Dialog><Object Name=\"Win\" Type=\"Button\"><Object Name=\"Kid\" Type=\"Button\"/>"
                    "</Object><Object Name=\"Two\" Type=\"Button\"/></Dialog>");
    IScriptingObject *win = nullptr, *two = nullptr;
    ASSERT_EQ(Skin_CreateObjectByName(skin, "Application.Dialog", "Win", nullptr, &win), 1);
    ASSERT_EQ(Skin_CreateObjectByName(skin, "Application.Dialog", "Two", nullptr, &two), 1);
    // Win has lost its outside reference but still exists, as its "destroy" entry below shows. The
    // reference to two is kept on purpose.
    ScriptingObject_Release(win);
    // A handle still held past the skin: the record outlives it, disposed.
    events.clear();
    // Sets skin to null, so TearDown does not destroy it again.
    Skin_Destroy(&skin);
    // A child goes before its parent, and the top-level controls go in the order of their
    // creation.
    EXPECT_EQ(events, (std::vector<std::string>{"destroy Kid", "destroy Win", "destroy Two"}));
    ASSERT_EQ(windows.windows.windows.size(), 2u);
    EXPECT_EQ(windows.windows.windows[0]->destroyed, 1);
    EXPECT_EQ(windows.windows.windows[1]->destroyed, 1);
    EXPECT_EQ(ScriptingObject_IsDisposed(two), 1);
    // Gives back the last outside reference, after the skin is gone.
    ScriptingObject_Release(two);
}

TEST_F(SkinTest, DialogObjectsOfTwoFilesMerge)
{
    files["main.lst"] = "a.xml\nb.xml\n";
    files["a.xml"] = "<?xml version=\"1.0\"?><Application><Dialog><Object Name=\"D\" Type=\"Thing\"><Width>1</Width>"
                     "</Object></Dialog></Application>";
    // D is in both files with a different width, while E is new and has to be appended.
    files["b.xml"] = "<?xml version=\"1.0\"?><Application><Dialog><Object Name=\"D\" Type=\"Thing\"><Width>2</Width>"
                     "</Object><Object Name=\"E\" Type=\"Thing\"/></Dialog></Application>";
    ASSERT_EQ(Skin_Load(skin), 1);
    IScriptingObject *object = nullptr;
    ASSERT_EQ(Skin_CreateObjectByName(skin, "Application.Dialog", "D", nullptr, &object), 1);
    ScriptingObject_Release(object);
    ASSERT_EQ(Skin_CreateObjectByName(skin, "Application.Dialog", "E", nullptr, &object), 1);
    ScriptingObject_Release(object);
    EXPECT_EQ(things.size(), 2u); // one D and the appended E
    EXPECT_EQ(thingData[0]->width, 1); // equal Width elements merge: one property element
    XMLNodeStruct *d = nullptr;
    // Looks up the merged element by its tag and name; "d" finds D.
    ASSERT_EQ(Skin_FindNode(skin, "Application.Dialog", "Object", "d", &d), 1);
    // The second Width was merged into the first one, so no second property element stands behind
    // it.
    EXPECT_EQ(d->children->next, nullptr);
}

TEST_F(SkinTest, TemplatesMultiplyingPastTheElementCapFail)
{
    // Template Tn applies T(n+1) twice: 2^18 elements without any cycle.
    std::string templates;
    // Each of the 18 levels doubles the work, so T18 is applied 2^18 = 262,144 times, well past
    // the cap. Nesting stays shallow and no template includes itself, so neither of those checks
    // would stop it.
    for (int i = 0; i < 18; i++)
        templates += "<Template Name=\"T" + std::to_string(i) + "\"><Template>T" + std::to_string(i + 1) +
                     "</Template><Template>T" + std::to_string(i + 1) + "</Template></Template>";
    templates += "<Template Name=\"T18\"><Width>1</Width></Template>";
    // Small starts at T12, six doublings above T18, so its Width is applied 2^6 = 64 times.
    LoadApplication("<Templates>" + templates + "</Templates><Dialog><Object Name=\"Big\" Type=\"Thing\">"
                    "<Template>T0</Template></Object><Object Name=\"Small\" Type=\"Thing\"><Template>T12</Template>"
                    "</Object></Dialog>");
    IScriptingObject *object = nullptr;
    LogCapture log;
    EXPECT_EQ(Skin_CreateObjectByName(skin, "Application.Dialog", "Big", nullptr, &object), 0);
    EXPECT_EQ(LogCapture::Text(), "Object build applies more than 100000 elements\n");
    // The object existed before the cap was hit, so the failed build has to dispose it.
    EXPECT_EQ(things[0]->disposeCalls, 1);
    // The count starts again with every outermost build.
    EXPECT_EQ(Skin_CreateObjectByName(skin, "Application.Dialog", "Small", nullptr, &object), 1);
    ScriptingObject_Release(object);
}

TEST_F(SkinTest, OversizedFilesAreRefused)
{
    // Answers the size query with success but a negative size, which must be refused before it is
    // used for an allocation.
    Skin_SetLoadCallback(skin, [](SkinStruct *, void *, const char *, void *, int32_t *size) {
        *size = -5;
        return 1;
    }, nullptr);
    char *data = nullptr;
    int32_t size = 0;
    LogCapture log;
    EXPECT_EQ(Skin_LoadData(skin, "big.bmp", &data, &size), 0);
    // A failed load leaves the caller's pointer null, so there is nothing to free.
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(LogCapture::Text(), "Failed to load [big.bmp]\n");
}
