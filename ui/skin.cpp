// skin.cpp — the skin object: documents, registries, run loops, timers, script runs,
// services and objects built from the document (skin.h).
#include "ui/skin.h"

#include <cstddef>

#include "runtime/dictionary.h"
#include "runtime/mstring.h"
#include "runtime/ozul-core.h"
#include "runtime/ozul-str.h"
#include "runtime/textlist.h"
#include "runtime/xml.h"
#include "ui/bcontrol.h"
#include "ui/cursor.h"
#include "ui/xmlscript.h"

// Keeps the state of one skin and builds live objects from its XML document. Skin_Load reads the
// files listed in main.lst through the load callback and joins them into that document, which
// scripts, templates and objects are then looked up in by path and Name. Building an object
// recurses between Skin_CreateObjectFromNode, Skin_ApplyNodeChildren and Skin_ApplyTemplate, with
// shared counters in the skin that bound the work. Run loops alternate between the timer queue and
// the window manager, and a repeating tick updates the controls and paints. A load callback must
// be set before Skin_Load, and a window manager before a loop is entered.
static const char OzulModulePath[] = ".\\skin";

// Skin_Create stores this tag in the skin and Skin_Check compares against it. Skin_Destroy clears
// it just before the memory is freed.
const char SkinTag[] = "SkinStruct:.\\skin";
const char SkinLoopListTag[] = "LoopStructLinked:.\\skin";
const char SkinFontTag[] = "SkinFontStruct:.\\skin";
const char SkinFontListTag[] = "SkinFontStructLinked:.\\skin";

static const char SkinScriptsPath[] = "Application.Scripts";
static const char SkinTemplatesPath[] = "Application.Templates";

static void Skin_Check(SkinStruct *skin)
{
    OZUL_CHECK_OBJECT(skin, SkinTag);
}

// Turns the services pointer handed to controls back into the skin around it. The services member
// is embedded in SkinStruct, so subtracting its offset gives the start of the skin. This works
// only for the address of that member, not for a copy of the ISkin, and the tag check afterwards
// tests the result.
static SkinStruct *Skin_FromServices(ISkin *services)
{
    OZUL_CHECK_POINTER(services);
    auto *skin = reinterpret_cast<SkinStruct *>(reinterpret_cast<char *>(services) - offsetof(SkinStruct, services));
    Skin_Check(skin);
    return skin;
}

// The window manager comes from Skin_SetWindowManager and may still be null after Skin_Create, so
// both it and its table are checked on each use. Callers then check the one table entry they need.
static IWindowManager *Skin_WindowManager(SkinStruct *skin)
{
    OZUL_CHECK_POINTER(skin->windowManager);
    OZUL_CHECK_POINTER(skin->windowManager->table);
    return skin->windowManager;
}

// ---- Services table ---------------------------------------------------------------------

static int Skin_SvcCreateWindow(ISkin *self, IWindowCallback *owner, IWindow **window)
{
    IWindowManager *manager = Skin_WindowManager(Skin_FromServices(self));
    OZUL_CHECK_POINTER(manager->table->CreateWindow);
    return manager->table->CreateWindow(manager, owner, window);
}

// The service takes the interval first, while Skin_AddTimerInt takes it last, so the arguments are
// reordered here.
static int Skin_SvcSetTimer(ISkin *self, double interval, TimerCallback callback, void *userData, int start,
                            int repeat, TimerStruct **timer)
{
    return Skin_AddTimerInt(Skin_FromServices(self), callback, userData, start, repeat, timer, interval);
}

static int Skin_SvcRunScript(ISkin *self, IScriptingObject *thisObject, const char *name)
{
    return Skin_RunScriptInt(Skin_FromServices(self), thisObject, name);
}

static int Skin_SvcRunScriptReturn(ISkin *self, IScriptingObject *thisObject, const char *name,
                                   PropertyStruct *result)
{
    return Skin_RunScriptReturnInt(Skin_FromServices(self), thisObject, name, result);
}

static int Skin_SvcRunLoop(ISkin *self, void *id, int32_t *exitCode)
{
    return Skin_RunLoopInt(Skin_FromServices(self), id, exitCode);
}

static int Skin_SvcEndLoop(ISkin *self, void *id, int32_t exitCode)
{
    return Skin_EndLoopInt(Skin_FromServices(self), id, exitCode);
}

static int Skin_SvcGetKeyState(ISkin *self, int32_t key, int32_t *down, int32_t *toggled)
{
    IWindowManager *manager = Skin_WindowManager(Skin_FromServices(self));
    OZUL_CHECK_POINTER(manager->table->GetKeyState);
    return manager->table->GetKeyState(manager, key, down, toggled);
}

static int Skin_SvcTranslateKey(ISkin *self, int32_t key, int32_t modifiers, int32_t *command)
{
    IWindowManager *manager = Skin_WindowManager(Skin_FromServices(self));
    OZUL_CHECK_POINTER(manager->table->TranslateKey);
    return manager->table->TranslateKey(manager, key, modifiers, command);
}

static int Skin_SvcGetClipboardText(ISkin *self, char **managedString)
{
    IWindowManager *manager = Skin_WindowManager(Skin_FromServices(self));
    OZUL_CHECK_POINTER(manager->table->GetClipboardText);
    return manager->table->GetClipboardText(manager, managedString);
}

static int Skin_SvcSetClipboardText(ISkin *self, const char *text, int32_t length)
{
    IWindowManager *manager = Skin_WindowManager(Skin_FromServices(self));
    OZUL_CHECK_POINTER(manager->table->SetClipboardText);
    return manager->table->SetClipboardText(manager, text, length);
}

// One constant table serves every skin. It holds no skin pointer, because each entry finds its
// skin from the ISkin it is called with.
static const ISkinTable SkinServicesTable = {
    .CreateWindow = Skin_SvcCreateWindow,
    .SetTimer = Skin_SvcSetTimer,
    .RunScript = Skin_SvcRunScript,
    .RunScriptReturn = Skin_SvcRunScriptReturn,
    .RunLoop = Skin_SvcRunLoop,
    .EndLoop = Skin_SvcEndLoop,
    .GetKeyState = Skin_SvcGetKeyState,
    .TranslateKey = Skin_SvcTranslateKey,
    .GetClipboardText = Skin_SvcGetClipboardText,
    .SetClipboardText = Skin_SvcSetClipboardText,
};

// ---- Life cycle -----------------------------------------------------------------------------

int Skin_Create(SkinStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    auto *skin = static_cast<SkinStruct *>(Memory_Alloc(sizeof(SkinStruct), OZUL_HERE));
    skin->tag = SkinTag;
    skin->services.table = &SkinServicesTable;
    Linked_Init(&skin->loops);
    skin->tickInterval = 0.04;
    TimerQueue_Create(&skin->timers);
    // The tick timer is added with start and repeat both 1 and passes the skin as user data.
    // Skin_OnTick copes with a window manager that is not set yet, so the timer can be created
    // this early.
    TimerQueue_AddTimer(skin->timers, Skin_OnTick, skin, 1, 1, &skin->tickTimer, skin->tickInterval);
    XML_Create(&skin->document);
    XMLScript_Create(&skin->script);
    XMLScript_SetSkin(skin->script, skin);
    ControlManager_Create(&skin->controls);
    ControlManager_SetOwner(skin->controls, skin);
    // Controls receive the address of the embedded services member, which is what
    // Skin_FromServices relies on. The skin must therefore stay at this address for as long as the
    // controls live.
    ControlManager_SetSkinService(skin->controls, &skin->services);
    Dictionary_Create(&skin->controlTypes);
    // Type names are matched without regard to case, so skin text may write a registered "Button"
    // as "button". The class dictionary below follows the same rule.
    Dictionary_SetCaseInsensitive(skin->controlTypes);
    Dictionary_Create(&skin->classes);
    Dictionary_SetCaseInsensitive(skin->classes);
    // Cursor is the one class registered here. Control classes are added later through
    // Skin_RegisterControlType.
    Skin_RegisterClass(skin, "Cursor", Skin_CreateCursorObject);
    Linked_Init(&skin->fonts);
    *handle = skin;
    return 1;
}

// Unlinks the font before freeing it, so the list never points at released memory. The sizes
// stored beside the two buffers must be unchanged since loading, because Skin_FreeData computes
// the block sizes from them.
static void Skin_FreeFont(SkinStruct *skin, SkinFontStruct *font)
{
    Linked_Unlink(&skin->fonts, font);
    Skin_FreeData(&font->info, &font->infoSize);
    Skin_FreeData(&font->image, &font->imageSize);
    font->tag = nullptr;
    Memory_Free(font, sizeof(SkinFontStruct), OZUL_HERE);
}

int Skin_Destroy(SkinStruct **handle)
{
    // The caller's handle is cleared before teardown starts, so code that reads it during the
    // disposals below finds null instead of a half-destroyed skin.
    OZUL_CHECK_POINTER(handle);
    SkinStruct *skin = *handle;
    Skin_Check(skin);
    *handle = nullptr;
    while (SkinFontStruct *font = Linked_GetFirst(&skin->fonts))
        Skin_FreeFont(skin, font);
    ControlStruct *control = nullptr;
    // Fetches the first control again on every pass instead of following links, since disposing
    // one control may take others with it. The loop ends only because a disposed control leaves
    // the manager, so Dispose must keep doing that.
    while (ControlManager_GetFirstControl(skin->controls, &control)) {
        IScriptingObject *object = nullptr;
        Control_GetObject(control, &object);
        ScriptingObject_Dispose(object);
        ScriptingObject_Release(object);
    }
    // A loop still listed here has a Skin_RunLoopInt call on the stack, which would go on to use
    // skin->loops and the timers after they were freed. Loops must return before the skin is
    // destroyed.
    if (skin->loops.count != 0)
        OZUL_FATAL("Assertion failed (Skin->LoopList.Count == 0)\n(%d) loops were not exit\n", skin->loops.count);
    ControlManager_Destroy(&skin->controls);
    Dictionary_Destroy(&skin->controlTypes);
    Dictionary_Destroy(&skin->classes);
    XMLScript_Destroy(&skin->script);
    // The tick timer is destroyed while the queue that holds it still exists. Script timers live
    // in the same queue, so the script object is also destroyed before it.
    Timer_Destroy(&skin->tickTimer);
    TimerQueue_Destroy(&skin->timers);
    XML_Destroy(&skin->document);
    skin->tag = nullptr;
    Memory_Free(skin, sizeof(SkinStruct), OZUL_HERE);
    return 1;
}

// Maps a class name to the function that builds it. The first registration wins: a second one
// under the same name, in whatever case, is logged and returns 0 without replacing the creator.
int Skin_RegisterClass(SkinStruct *skin, const char *className, SkinClassCreator creator)
{
    Skin_Check(skin);
    OZUL_CHECK_POINTER(className);
    OZUL_CHECK_POINTER(creator);
    if (!Dictionary_Add(skin->classes, className, reinterpret_cast<void *>(creator))) {
        Debug_Log("Class (%s) already registered\n", className);
        return 0;
    }
    return 1;
}

// A control type needs two entries. The class entry sends creation by name to
// Skin_CreateControlObject, which then uses the same name to find the procedure in controlTypes.
// This is how one creator serves all control types.
int Skin_RegisterControlType(SkinStruct *skin, const char *typeName, SkinControlProcedure procedure)
{
    Skin_Check(skin);
    OZUL_CHECK_POINTER(typeName);
    OZUL_CHECK_POINTER(procedure);
    if (Dictionary_Contains(skin->controlTypes, typeName)) {
        Debug_Log("Control Type (%s) already registered\n", typeName);
        return 0;
    }
    Skin_RegisterClass(skin, typeName, Skin_CreateControlObject);
    Dictionary_Add(skin->controlTypes, typeName, reinterpret_cast<void *>(procedure));
    return 1;
}

// The load handle has two uses: it is passed back to the callback on each load, and
// Skin_SetIdentity stores it in new objects as their container. Objects built before a change keep
// the handle they were given.
int Skin_SetLoadCallback(SkinStruct *skin, SkinLoadCallback callback, void *loadHandle)
{
    Skin_Check(skin);
    skin->loadCallback = callback;
    skin->loadHandle = loadHandle;
    return 1;
}

int Skin_SetWindowManager(SkinStruct *skin, IWindowManager *windowManager)
{
    Skin_Check(skin);
    skin->windowManager = windowManager;
    return 1;
}

// Hands out the skin's own document, not a copy. A successful Skin_Load destroys that document and
// puts another in its place, so fetch the pointer again after loading.
int Skin_GetXML(SkinStruct *skin, XMLStruct **document)
{
    Skin_Check(skin);
    OZUL_CHECK_POINTER(document);
    *document = skin->document;
    return 1;
}

int Skin_GetScript(SkinStruct *skin, XMLScriptStruct **script)
{
    Skin_Check(skin);
    OZUL_CHECK_POINTER(script);
    *script = skin->script;
    return 1;
}

int Skin_GetControlManager(SkinStruct *skin, ControlManagerStruct **manager)
{
    Skin_Check(skin);
    OZUL_CHECK_POINTER(manager);
    *manager = skin->controls;
    return 1;
}

// ---- Skin files ---------------------------------------------------------------------------

int Skin_LoadData(SkinStruct *skin, const char *fileName, char **data, int32_t *size)
{
    Skin_Check(skin);
    OZUL_CHECK_POINTER(fileName);
    OZUL_CHECK_POINTER(data);
    OZUL_CHECK_POINTER(size);
    *data = nullptr;
    *size = 0;
    if (!skin->loadCallback)
        return 0;
    int32_t length = 0;
    if (!skin->loadCallback(skin, skin->loadHandle, fileName, nullptr, &length))
        return 0;
    // The size comes from the skin archive: refuse what the block cannot hold.
    if (length < 0 || length > SKIN_MAX_FILE_SIZE) {
        Debug_Log("Failed to load [%s]\n", fileName);
        return 0;
    }
    // The block is one byte longer than the reported size, and Skin_FreeData adds that byte back.
    // A file of 100 bytes takes a block of 101, reports 100 and is freed as 101.
    auto *block = static_cast<char *>(Memory_Alloc(length + 1, OZUL_HERE));
    // The callback gets a copy of the length, since it may write to this argument. The original is
    // still needed to free the block with the size it was allocated with.
    int32_t capacity = length;
    if (!skin->loadCallback(skin, skin->loadHandle, fileName, block, &capacity)) {
        Debug_Log("Failed to load [%s]\n", fileName);
        Memory_Free(block, length + 1, OZUL_HERE);
        return 0;
    }
    *data = block;
    *size = length;
    return 1;
}

// Clears both pointer and size after freeing, so a second call does nothing, and neither does a
// call on a buffer that was never loaded. Error paths depend on this to clean up without tracking
// what was loaded.
int Skin_FreeData(char **data, int32_t *size)
{
    OZUL_CHECK_POINTER(data);
    OZUL_CHECK_POINTER(size);
    if (*data)
        Memory_Free(*data, *size + 1, OZUL_HERE);
    *data = nullptr;
    *size = 0;
    return 1;
}

// Looks in the font cache first and loads on a miss. The returned pointers belong to the skin and
// stay valid until Skin_Destroy, because cached fonts are not freed earlier; callers must not free
// them.
int Skin_GetFont(SkinStruct *skin, const char *fontName, const char **info, int32_t *infoSize,
                 const char **image, int32_t *imageSize)
{
    Skin_Check(skin);
    OZUL_CHECK_POINTER(fontName);
    OZUL_CHECK_POINTER(info);
    OZUL_CHECK_POINTER(infoSize);
    OZUL_CHECK_POINTER(image);
    OZUL_CHECK_POINTER(imageSize);
    *info = *image = nullptr;
    *infoSize = *imageSize = 0;
    SkinFontStruct *font = Linked_GetFirst(&skin->fonts);
    // Font names are compared without case, so two spellings of one name share an entry. The files
    // are loaded under the spelling of the first request.
    while (font && !String_EqualNoCase(font->name, fontName))
        font = Linked_GetNext(&skin->fonts, font);
    if (!font) {
        char infoName[SKIN_FONT_NAME_SIZE];
        // The description is stored beside the image under the same name plus a suffix: a font
        // "title.png" needs both "title.png" and "title.png.info".
        String_Format(infoName, sizeof infoName, "%s.info", fontName);
        char *imageData = nullptr, *infoData = nullptr;
        int32_t imageLength = 0, infoLength = 0;
        if (!Skin_LoadData(skin, fontName, &imageData, &imageLength) ||
            !Skin_LoadData(skin, infoName, &infoData, &infoLength)) {
            // Either load may have failed. If the image did, this call finds null and does
            // nothing; if the info did, it frees the image already loaded. Nothing enters the
            // cache, so a later request tries both files again.
            Skin_FreeData(&imageData, &imageLength);
            return 0;
        }
        font = static_cast<SkinFontStruct *>(Memory_Alloc(sizeof(SkinFontStruct), OZUL_HERE));
        font->tag = SkinFontTag;
        String_Copy(font->name, sizeof font->name, fontName);
        font->info = infoData;
        font->infoSize = infoLength;
        font->image = imageData;
        font->imageSize = imageLength;
        if (SkinFontStruct *first = Linked_GetFirst(&skin->fonts))
            Linked_InsertBefore(&skin->fonts, first, font);
        else
            Linked_Append(&skin->fonts, font);
    }
    *info = font->info;
    *infoSize = font->infoSize;
    *image = font->image;
    *imageSize = font->imageSize;
    return 1;
}

// ---- Documents ------------------------------------------------------------------------------

static XMLNodeStruct *Skin_AddCopy(XMLStruct *document, XMLNodeStruct *parent, XMLNodeStruct *source)
{
    XMLNodeStruct *copy = nullptr;
    XML_AddElement(document, parent, &copy, nullptr, source->name ? source->name : "");
    if (source->value)
        XML_SetValue(copy, document, source->value);
    const char *name = nullptr, *value = nullptr;
    // Counts upwards until the lookup reports no attribute at that index, which keeps the
    // attributes in their source order.
    for (int32_t i = 0; XML_GetAttributeAtNameValue(source, i, &name, &value); i++)
        XML_AddAttribute(document, copy, name, value ? value : "");
    return copy;
}

// Copies the subtree in document order by following parent links: skin text nests as
// deep as it likes, so the walk keeps no stack.
int Skin_MergeNode(XMLStruct *document, XMLNodeStruct *parent, XMLNodeStruct *source)
{
    OZUL_CHECK_POINTER(parent);
    OZUL_CHECK_POINTER(source);
    // From here on, "to" is the copy of "from", and both move in step. For a source A with
    // children B and D, where B holds C, the copies are made in the order A, B, C, D.
    XMLNodeStruct *from = source;
    XMLNodeStruct *to = Skin_AddCopy(document, parent, source);
    for (;;) {
        if (from->children) {
            from = from->children;
            to = Skin_AddCopy(document, to, from);
            continue;
        }
        // Climbs from a last child until a node with a next sibling turns up. After C, which has
        // none, the walk climbs to B, whose sibling D is then copied under the copy of A.
        while (from != source && !from->next) {
            from = from->parent;
            to = to->parent;
        }
        // Tested before moving to a sibling, so the siblings of the source itself are not copied.
        // A source without children ends here on the first pass.
        if (from == source)
            return 1;
        from = from->next;
        to = Skin_AddCopy(document, to->parent, from);
    }
}

static int Skin_IsScript(XMLNodeStruct *node)
{
    return node->name && String_EqualNoCase(node->name, "Script");
}

// Two nodes match when both the element name and the Name attribute agree without regard to case.
// A missing Name counts as empty, so two scripts without a name also match.
static int Skin_SameScript(XMLNodeStruct *a, XMLNodeStruct *b)
{
    const char *nameA = nullptr, *nameB = nullptr;
    if (!a->name || !b->name || !String_EqualNoCase(a->name, b->name))
        return 0;
    XML_GetAttributeValue(a, "Name", &nameA);
    XML_GetAttributeValue(b, "Name", &nameB);
    return String_EqualNoCase(nameA ? nameA : "", nameB ? nameB : "");
}

// Writes the scratch document into a new block large enough for it; *size becomes
// the block's capacity (it is freed as size + 1 bytes), the text is terminated.
static int Skin_WriteBack(XMLStruct *scratch, char **text, int32_t *size)
{
    int32_t estimate = 0;
    XML_EstimateSize(scratch, &estimate);
    // The size handed back is this capacity, not the length of the text, so that Skin_FreeData
    // frees what was allocated. An estimate of 100 gives a capacity of 101 and a block of 102,
    // later freed as 101 + 1.
    int32_t capacity = estimate + 1;
    auto *block = static_cast<char *>(Memory_Alloc(capacity + 1, OZUL_HERE));
    int32_t length = 0;
    if (!XML_Write(scratch, block, capacity, &length)) {
        Memory_Free(block, capacity + 1, OZUL_HERE);
        return 0;
    }
    // The old text is released only once the new one has been written, so a failed write leaves
    // the caller's buffer as it was.
    Skin_FreeData(text, size);
    *text = block;
    *size = capacity;
    return 1;
}

// Adds the statements of same-named scripts in the text to the scripts already in the document,
// then removes those scripts from the text. If "Init" has two statements in the document and three
// in the new file, the document ends up with five, and parsing the rest does not bring "Init" in
// again.
int Skin_MergeScripts(XMLStruct *document, char **text, int32_t *size)
{
    OZUL_CHECK_POINTER(text);
    OZUL_CHECK_POINTER(*text);
    OZUL_CHECK_POINTER(size);
    XMLNodeStruct *existing = XML_FindChildren(document, SkinScriptsPath);
    // Without a script in the document there is nothing to merge into, so the text is left
    // untouched and the later parse brings its scripts in directly. This is the case for the first
    // listed file that has scripts.
    while (existing && !Skin_IsScript(existing))
        existing = existing->next;
    if (!existing)
        return 1;
    XMLStruct *scratch = nullptr;
    XML_Create(&scratch);
    XML_SetNoNewlines(scratch);
    XML_SetIndent(scratch, 0);
    XML_Parse(scratch, *text);
    int merged = 0;
    for (XMLNodeStruct *target = XML_FindChildren(document, SkinScriptsPath); target; target = target->next) {
        XMLNodeStruct *candidate = XML_FindChildren(scratch, SkinScriptsPath);
        while (candidate) {
            // The next node is read before the candidate may be deleted, because its links are
            // gone afterwards.
            XMLNodeStruct *following = candidate->next;
            if (Skin_SameScript(target, candidate)) {
                // Merges the children one by one rather than the script node itself, which would
                // nest a Script inside the target Script.
                for (XMLNodeStruct *child = candidate->children; child; child = child->next)
                    Skin_MergeNode(document, target, child);
                XML_DeleteNode(scratch, candidate);
                merged = 1;
            }
            candidate = following;
        }
    }
    // The text is rewritten only when a script was removed from the scratch document; otherwise
    // the loaded bytes are parsed as they came.
    if (merged)
        Skin_WriteBack(scratch, text, size);
    XML_Destroy(&scratch);
    return 1;
}

// Reads one listed file, folds its scripts into the document's and parses the rest.
static int Skin_LoadListedFile(SkinStruct *skin, XMLStruct *document, const char *fileName)
{
    char *text = nullptr;
    int32_t size = 0;
    if (!Skin_LoadData(skin, fileName, &text, &size))
        return 0;
    // Must run before the parse below, which reads the text that this call may have replaced. Both
    // pointer and size are passed by address for that reason.
    Skin_MergeScripts(document, &text, &size);
    int ok = XML_Parse(document, text);
    if (!ok)
        Debug_Log("Failed to load XML [%s]\n", fileName);
    Skin_FreeData(&text, &size);
    return ok;
}

// Handles files in list order, which matters: the scripts of each file are merged into what
// earlier files brought in. The first file that fails ends the load.
static int Skin_LoadListed(SkinStruct *skin, TextListStruct *list, XMLStruct *document)
{
    char line[SKIN_LIST_LINE_SIZE];
    while (TextList_NextLine(list, line, sizeof line))
        if (!Skin_LoadListedFile(skin, document, line))
            return 0;
    return 1;
}

// Loads into a new document and swaps it in only when every listed file succeeded. If one fails,
// the partial document is dropped and the skin keeps the one it had.
int Skin_Load(SkinStruct *skin)
{
    Skin_Check(skin);
    if (!skin->loadCallback) {
        Debug_Log("You must set the load callback before you call Skin_Load\n");
        return 0;
    }
    char *listText = nullptr;
    int32_t listSize = 0;
    if (!Skin_LoadData(skin, "main.lst", &listText, &listSize))
        return 0;
    TextListStruct *list = nullptr;
    TextList_Create(&list);
    int ok = TextList_LoadBuffer(list, listSize, listText);
    Skin_FreeData(&listText, &listSize);
    if (!ok) {
        Debug_Log("Failed to load skin template [%s]\n", "main.lst");
        TextList_Destroy(&list);
        return 0;
    }
    XMLStruct *document = nullptr;
    XML_Create(&document);
    // Both flags are set before any parsing, because Skin_LoadListed parses one file after another
    // into this same document.
    XML_SetAppend(document, 1);
    XML_SetMerge(document, 1);
    ok = Skin_LoadListed(skin, list, document);
    TextList_Destroy(&list);
    if (!ok) {
        XML_Destroy(&document);
        return 0;
    }
    XML_Destroy(&skin->document);
    skin->document = document;
    return 1;
}

// ---- Run loops and timers ----------------------------------------------------------------

static LoopStruct *Skin_FindLoop(SkinStruct *skin, void *id)
{
    for (LoopStruct *loop = Linked_GetFirst(&skin->loops); loop; loop = Linked_GetNext(&skin->loops, loop))
        if (loop->id == id)
            return loop;
    return nullptr;
}

// Blocks until Skin_EndLoopInt is called for the same id. Loops can nest when a timer or message
// handler enters another id, but an id that is still running is refused. Since nested calls share
// the stack, an outer loop that is ended returns only after the inner ones have returned.
int Skin_RunLoopInt(SkinStruct *skin, void *id, int32_t *exitCode)
{
    OZUL_CHECK_POINTER(exitCode);
    if (Skin_FindLoop(skin, id)) {
        Debug_Log("Loop (%p) already exists\n", id);
        return 0;
    }
    IWindowManager *manager = Skin_WindowManager(skin);
    OZUL_CHECK_POINTER(manager->table->ProcessMessages);
    auto *loop = static_cast<LoopStruct *>(Memory_Alloc(sizeof(LoopStruct), OZUL_HERE));
    loop->id = id;
    loop->running = 1;
    if (LoopStruct *first = Linked_GetFirst(&skin->loops))
        Linked_InsertBefore(&skin->loops, first, loop);
    else
        Linked_Append(&skin->loops, loop);
    while (loop->running) {
        double wait = -1.0;
        // Timers run first and may report how long the queue can wait, which is passed on to
        // ProcessMessages.
        TimerQueue_Process(skin->timers, &wait);
        // Tested again because a timer callback may just have ended this loop. Without the test,
        // the loop would go into message processing once more and could wait there before
        // returning.
        if (loop->running)
            manager->table->ProcessMessages(manager, wait);
    }
    *exitCode = loop->exitCode;
    Linked_Unlink(&skin->loops, loop);
    Memory_Free(loop, sizeof(LoopStruct), OZUL_HERE);
    return 1;
}

int Skin_EnterLoop(SkinStruct *skin, void *id, int32_t *exitCode)
{
    Skin_Check(skin);
    return Skin_RunLoopInt(skin, id, exitCode);
}

// Only marks the loop and stores the exit code. The record stays listed until Skin_RunLoopInt
// notices the flag, copies the code out and frees it, so the id cannot be entered again before
// then.
int Skin_EndLoopInt(SkinStruct *skin, void *id, int32_t exitCode)
{
    LoopStruct *loop = Skin_FindLoop(skin, id);
    if (!loop) {
        Debug_Log("Loop (%p) not found\n", id);
        return 0;
    }
    loop->running = 0;
    loop->exitCode = exitCode;
    return 1;
}

int Skin_ExitLoop(SkinStruct *skin, void *id, int32_t exitCode)
{
    Skin_Check(skin);
    return Skin_EndLoopInt(skin, id, exitCode);
}

int Skin_AddTimerInt(SkinStruct *skin, TimerCallback callback, void *userData, int start, int repeat,
                     TimerStruct **timer, double interval)
{
    Skin_Check(skin);
    return TimerQueue_AddTimer(skin->timers, callback, userData, start, repeat, timer, interval);
}

// The script may stop its own timer, which frees the record: nothing of the record is
// used once the script runs.
static void Skin_OnScriptTimer(TimerStruct *, void *userData)
{
    auto *record = static_cast<XMLScriptTimerStruct *>(userData);
    // The skin and a copy of the script name are taken from the record before the run, since both
    // must outlast it.
    SkinStruct *skin = record->script->skin;
    char *name = nullptr;
    ManagedString_Create(OZUL_HERE, &name);
    ManagedString_Set(&name, OZUL_HERE, record->scriptName);
    Skin_RunScriptInt(skin, nullptr, name);
    ManagedString_Destroy(OZUL_HERE, &name);
}

int Skin_AddScriptTimer(SkinStruct *skin, XMLScriptTimerStruct *record, TimerStruct **timer, double interval)
{
    OZUL_CHECK_POINTER(record);
    // The record is the timer's user data, so whoever owns it must keep it alive for as long as
    // the timer can fire. The timer starts at once and repeats.
    return Skin_AddTimerInt(skin, Skin_OnScriptTimer, record, 1, 1, timer, interval);
}

// Controls are updated before painting, so the paint shows the state of this tick. Without a
// window manager the controls still tick and nothing is painted.
void Skin_OnTick(TimerStruct *, void *userData)
{
    auto *skin = static_cast<SkinStruct *>(userData);
    Skin_Check(skin);
    ControlManager_Tick(skin->controls);
    if (skin->windowManager) {
        IWindowManager *manager = Skin_WindowManager(skin);
        OZUL_CHECK_POINTER(manager->table->PaintAll);
        manager->table->PaintAll(manager);
    }
}

// ---- Script runs --------------------------------------------------------------------------

static int Skin_RunStatements(SkinStruct *skin, XMLNodeStruct *scriptNode, const char *name, PropertyStruct *result)
{
    for (XMLNodeStruct *statement = scriptNode->children; statement; statement = statement->next) {
        if (!XMLScript_Evaluate(skin->script, skin->document, statement, result)) {
            Debug_Log("Script (%s) execution failed\n", name);
            return 0;
        }
    }
    return 1;
}

// Runs a named script with "This" bound to the given object, which may be null. An empty name
// returns 0 without a log line, while a missing or empty script is logged. The caller must supply
// a created property, which is overwritten.
int Skin_RunScriptReturnInt(SkinStruct *skin, IScriptingObject *thisObject, const char *name,
                            PropertyStruct *result)
{
    Skin_Check(skin);
    OZUL_CHECK_POINTER(name);
    OZUL_CHECK_OBJECT(result, PropertyTag);
    if (!*name)
        return 0;
    XMLNodeStruct *scriptNode = nullptr;
    if (!Skin_FindNode(skin, SkinScriptsPath, "Script", name, &scriptNode)) {
        Debug_Log("Script (%s) not found\n", name);
        return 0;
    }
    if (!scriptNode->children) {
        Debug_Log("Script (%s) is empty\n", name);
        return 0;
    }
    PropertyStruct *saved = nullptr;
    Property_Create(&saved);
    // Scripts can start other scripts, so the outer "This" is saved here and put back after the
    // run. If a script running for a window starts one for a button, "This" is the window again
    // once the inner run returns, whether it succeeded or not.
    int hadThis = XMLScript_GetVar(skin->script, "This", saved);
    // The result cell first serves to carry the object into the variable, which saves creating
    // another property. Whatever the caller had stored in it is lost.
    Property_SetObject(result, thisObject);
    XMLScript_SetVar(skin->script, "This", result);
    int ok = Skin_RunStatements(skin, scriptNode, name, result);
    XMLScript_SetVar(skin->script, "This", hadThis ? saved : nullptr);
    Property_Free(&saved);
    return ok;
}

// For callers that do not need the value: supplies a temporary result cell, because
// Skin_RunScriptReturnInt requires one, and frees it on both success and failure.
int Skin_RunScriptInt(SkinStruct *skin, IScriptingObject *thisObject, const char *name)
{
    PropertyStruct *result = nullptr;
    Property_Create(&result);
    int ok = Skin_RunScriptReturnInt(skin, thisObject, name, result);
    Property_Free(&result);
    return ok;
}

int Skin_ExecuteScript(SkinStruct *skin, IScriptingObject *thisObject, const char *name)
{
    Skin_Check(skin);
    return Skin_RunScriptInt(skin, thisObject, name);
}

int Skin_ExecuteScriptReturn(SkinStruct *skin, IScriptingObject *thisObject, const char *name,
                             PropertyStruct *result)
{
    return Skin_RunScriptReturnInt(skin, thisObject, name, result);
}

// ---- Objects from the document -------------------------------------------------------------

int Skin_FindNode(SkinStruct *skin, const char *path, const char *elementName, const char *nameValue,
                  XMLNodeStruct **node)
{
    Skin_Check(skin);
    OZUL_CHECK_POINTER(path);
    OZUL_CHECK_POINTER(elementName);
    OZUL_CHECK_POINTER(nameValue);
    OZUL_CHECK_POINTER(node);
    *node = nullptr;
    for (XMLNodeStruct *child = XML_FindChildren(skin->document, path); child; child = child->next) {
        const char *value = nullptr;
        if (child->name && String_EqualNoCase(child->name, elementName) &&
            XML_GetAttributeValue(child, "Name", &value) && String_EqualNoCase(value ? value : "", nameValue)) {
            *node = child;
            return 1;
        }
    }
    return 0;
}

int Skin_UnescapeText(const char *text, char **managedString)
{
    OZUL_CHECK_POINTER(text);
    OZUL_CHECK_POINTER(managedString);
    // Decoding never makes a text longer.
    int32_t size = String_Length(text) + 1;
    // Sizes the string for the worst case, then cuts it to the decoded length below. A text of 10
    // characters that decodes to 7 gets 11 bytes of room first and ends with length 7.
    ManagedString_SetLength(managedString, OZUL_HERE, size);
    XMLScript_DecodeText(text, *managedString, size);
    return ManagedString_SetLength(managedString, OZUL_HERE, String_Length(*managedString));
}

static void Skin_SetStringProperty(IScriptingObject *object, const char *name, const char *text)
{
    PropertyStruct *cell = nullptr;
    Property_Create(&cell);
    Property_SetString(cell, text);
    ScriptingObject_SetProperty(object, name, cell);
    Property_Free(&cell);
}

// Gives a new object its type, name and container before its own properties are applied. With a
// null name the name property is left alone, whereas an empty string is set as such.
static void Skin_SetIdentity(SkinStruct *skin, IScriptingObject *object, const char *type, const char *name)
{
    Skin_SetStringProperty(object, "IScriptingObjectType", type);
    if (name)
        Skin_SetStringProperty(object, "IScriptingObjectName", name);
    PropertyStruct *cell = nullptr;
    Property_Create(&cell);
    Property_SetHandle(cell, skin->loadHandle);
    ScriptingObject_SetProperty(object, "IScriptingObjectContainer", cell);
    Property_Free(&cell);
}

static SkinClassCreator Skin_FindClass(SkinStruct *skin, const char *className)
{
    void *creator = nullptr;
    if (!Dictionary_Get(skin->classes, &creator, className)) {
        Debug_Log("Class (%s) not registered\n", className);
        return nullptr;
    }
    return reinterpret_cast<SkinClassCreator>(creator);
}

// The nesting guard of one build: objects in objects and templates in templates.
static int Skin_EnterBuild(SkinStruct *skin)
{
    // Depth 0 means that a new outermost build begins, so the element count starts over. Nested
    // builds keep adding to the same count, which makes the limit apply to the whole tree rather
    // than to each object.
    if (skin->buildDepth == 0)
        skin->buildElements = 0;
    if (skin->buildDepth >= SKIN_MAX_BUILD_DEPTH) {
        Debug_Log("Objects and templates nest deeper than %d levels\n", static_cast<int32_t>(SKIN_MAX_BUILD_DEPTH));
        return 0;
    }
    // Each successful call must be matched by one decrement of buildDepth in the caller, on
    // failure paths too. Otherwise the depth never returns to 0 and the element count is no longer
    // reset.
    skin->buildDepth++;
    return 1;
}

// Builds the object named by the node's Type attribute, then applies the node's children to it,
// which may build further objects below it. A missing Name becomes an empty string, but a missing
// Type is an error.
int Skin_CreateObjectFromNode(SkinStruct *skin, IScriptingObject *parent, XMLNodeStruct *node,
                              IScriptingObject **object)
{
    Skin_Check(skin);
    OZUL_CHECK_POINTER(node);
    if (object)
        *object = nullptr;
    const char *name = nullptr, *type = nullptr;
    XML_GetAttributeValue(node, "Name", &name);
    if (!XML_GetAttributeValue(node, "Type", &type) || !type) {
        Debug_Log("Attribute \"Type\" not found\n");
        return 0;
    }
    SkinClassCreator creator = Skin_FindClass(skin, type);
    if (!creator)
        return 0;
    if (!Skin_EnterBuild(skin))
        return 0;
    IScriptingObject *built = nullptr;
    int ok = creator(skin, type, parent, &built) && built;
    if (!ok) {
        Debug_Log("Failed to create object of class (%s)\n", type);
    } else {
        // Identity comes first, so it is already in place when the children are applied, and
        // nested objects are built under a parent that has its name and container.
        Skin_SetIdentity(skin, built, type, name ? name : "");
        ok = Skin_ApplyNodeChildren(skin, built, node);
        if (!ok) {
            // An object whose children failed is disposed and released rather than returned half
            // configured. The failure also travels upwards, so the enclosing objects of the same
            // build are undone in turn.
            ScriptingObject_Dispose(built);
            ScriptingObject_Release(built);
            built = nullptr;
        }
    }
    skin->buildDepth--;
    if (built && object)
        *object = built;
    else if (built)
        ScriptingObject_Release(built);
    return ok;
}

// Applies the children of a named template to the object itself, as if they stood in place of the
// Template element. The template's name is the element's text, decoded first.
static int Skin_ApplyTemplate(SkinStruct *skin, IScriptingObject *object, XMLNodeStruct *node)
{
    char *name = nullptr;
    ManagedString_Create(OZUL_HERE, &name);
    Skin_UnescapeText(node->value ? node->value : "", &name);
    XMLNodeStruct *templateNode = nullptr;
    int ok = Skin_FindNode(skin, SkinTemplatesPath, "Template", name, &templateNode);
    if (!ok)
        Debug_Log("Template (%s) not found\n", name);
    // Compares against the templates now being applied, not all those used so far. If A includes B
    // and B includes A, the second A is refused, but an object may use A twice in a row.
    for (int32_t i = 0; ok && i < skin->activeTemplateCount; i++) {
        if (skin->activeTemplates[i] == templateNode) {
            Debug_Log("Template (%s) includes itself\n", name);
            ok = 0;
        }
    }
    if (ok && Skin_EnterBuild(skin)) {
        skin->activeTemplates[skin->activeTemplateCount++] = templateNode;
        ok = Skin_ApplyNodeChildren(skin, object, templateNode);
        // Runs whether or not the children succeeded, so the template is off the stack and the
        // depth is back to its former value before the result is returned.
        skin->activeTemplateCount--;
        skin->buildDepth--;
    } else {
        ok = 0;
    }
    ManagedString_Destroy(OZUL_HERE, &name);
    return ok;
}

// Applies children in document order, so a property that follows a template replaces the value the
// template gave it. The first failure stops the rest.
int Skin_ApplyNodeChildren(SkinStruct *skin, IScriptingObject *object, XMLNodeStruct *node)
{
    for (XMLNodeStruct *child = node->children; child; child = child->next) {
        // Counts before comparing, so exactly SKIN_MAX_BUILD_ELEMENTS elements are accepted and
        // the next one fails. Depth alone would not bound the work, because templates that each
        // include another several times multiply the elements while nesting only a few levels.
        if (++skin->buildElements > SKIN_MAX_BUILD_ELEMENTS) {
            Debug_Log("Object build applies more than %d elements\n", static_cast<int32_t>(SKIN_MAX_BUILD_ELEMENTS));
            return 0;
        }
        const char *name = child->name ? child->name : "";
        int ok = 0;
        if (String_EqualNoCase(name, "Object"))
            ok = Skin_CreateObjectFromNode(skin, object, child, nullptr);
        else if (String_EqualNoCase(name, "Template"))
            ok = Skin_ApplyTemplate(skin, object, child);
        else
            ok = Skin_SetPropertyFromNode(object, skin, child, name);
        if (!ok)
            return 0;
    }
    return 1;
}

// An object-typed property names a script variable holding the object.
static int Skin_SetObjectProperty(IScriptingObject *object, SkinStruct *skin, const char *name, const char *text,
                                  PropertyStruct *cell)
{
    if (!XMLScript_GetVar(skin->script, text, cell)) {
        Debug_Log("Unable to get variable %s\n", text);
        return 0;
    }
    // The variable's value replaces what was in the cell, including the type set by the caller, so
    // the type is tested again before the property is set.
    if (cell->type != PROPERTY_TYPE_OBJECT) {
        Debug_Log("Not an object (%s)\n", text);
        return 0;
    }
    return ScriptingObject_SetProperty(object, name, cell);
}

// Sets a property from the element's text. The object's own property info decides how that text is
// read: as the name of a script variable for objects, otherwise as a value to import. Read-only
// and non-serializable properties are refused.
int Skin_SetPropertyFromNode(IScriptingObject *object, SkinStruct *skin, XMLNodeStruct *node, const char *name)
{
    Skin_Check(skin);
    uint32_t type = 0;
    int32_t readOnly = 0, serializable = 0;
    if (!ScriptingObject_GetPropertyInfo(object, name, &type, &readOnly, &serializable))
        return 0;
    if (readOnly) {
        Debug_Log("Property %s is readonly\n", name);
        return 0;
    }
    if (!serializable) {
        Debug_Log("Property %s is not serializable\n", name);
        return 0;
    }
    char *text = nullptr;
    ManagedString_Create(OZUL_HERE, &text);
    Skin_UnescapeText(node->value ? node->value : "", &text);
    PropertyStruct *cell = nullptr;
    Property_Create(&cell);
    // The type is set before the import, so that Property_Import knows which kind of value the
    // text should become.
    Property_SetType(cell, type);
    int ok = 0;
    if (type == PROPERTY_TYPE_OBJECT) {
        ok = Skin_SetObjectProperty(object, skin, name, text, cell);
    } else {
        ok = Property_Import(cell, text) && ScriptingObject_SetProperty(object, name, cell);
        if (!ok)
            Debug_Log("Invalid property value \"%s\"\n", text);
    }
    Property_Free(&cell);
    ManagedString_Destroy(OZUL_HERE, &text);
    return ok;
}

// Finds an Object element by path and name and builds it in full, with properties, templates and
// nested objects. The caller owns the reference returned in object.
int Skin_CreateObjectByName(SkinStruct *skin, const char *path, const char *objectName, IScriptingObject *parent,
                            IScriptingObject **object)
{
    Skin_Check(skin);
    OZUL_CHECK_POINTER(path);
    OZUL_CHECK_POINTER(objectName);
    OZUL_CHECK_POINTER(object);
    *object = nullptr;
    XMLNodeStruct *node = nullptr;
    if (!Skin_FindNode(skin, path, "Object", objectName, &node)) {
        Debug_Log("Object (%s) not found\n", objectName);
        return 0;
    }
    return Skin_CreateObjectFromNode(skin, parent, node, object);
}

// Creates an object from its class alone, without a document node: no properties or templates are
// applied and no name is set. The type and container are still filled in.
int Skin_CreateObjectOfClass(SkinStruct *skin, const char *className, IScriptingObject *parent,
                             IScriptingObject **object)
{
    Skin_Check(skin);
    OZUL_CHECK_POINTER(className);
    OZUL_CHECK_POINTER(object);
    *object = nullptr;
    SkinClassCreator creator = Skin_FindClass(skin, className);
    IScriptingObject *built = nullptr;
    if (!creator || !creator(skin, className, parent, &built) || !built)
        return 0;
    Skin_SetIdentity(skin, built, className, nullptr);
    *object = built;
    return 1;
}

int Skin_CreateControlObject(SkinStruct *skin, const char *typeName, IScriptingObject *parent,
                             IScriptingObject **object)
{
    Skin_Check(skin);
    OZUL_CHECK_POINTER(typeName);
    OZUL_CHECK_POINTER(object);
    *object = nullptr;
    void *parentControl = nullptr;
    // A null parent is allowed and creates a control without one. Any other parent must be
    // castable to "Control", and the cast also supplies the pointer that Control_Create needs.
    if (parent && !ScriptingObject_Cast(parent, "Control", &parentControl)) {
        Debug_Log("Invalid parent object for control\n");
        return 0;
    }
    void *procedure = nullptr;
    if (!Dictionary_Get(skin->controlTypes, &procedure, typeName)) {
        Debug_Log("Control Type (%s) not registered\n", typeName);
        return 0;
    }
    ControlStruct *control = nullptr;
    if (!Control_Create(static_cast<ControlStruct *>(parentControl), skin->controls, &control))
        return 0;
    // The procedure is attached after creation, so Control_Create itself runs before the control
    // has its type's behaviour.
    Control_SetProcedure(control, reinterpret_cast<SkinControlProcedure>(procedure));
    return Control_GetObject(control, object);
}

int Skin_CreateCursorObject(SkinStruct *skin, const char *className, IScriptingObject *parent,
                            IScriptingObject **object)
{
    Skin_Check(skin);
    OZUL_CHECK_POINTER(className);
    OZUL_CHECK_POINTER(object);
    *object = nullptr;
    // Cursors must stand alone. An Object of this class nested inside another object receives that
    // object as its parent, so it fails here and takes the enclosing build with it.
    if (parent) {
        Debug_Log("Invalid parent object for cursor\n");
        return 0;
    }
    CursorStruct *cursor = nullptr;
    Cursor_Create(&cursor);
    // The skin is attached before the interface is handed out, so a caller never sees a cursor
    // without one.
    Cursor_SetSkin(cursor, skin);
    return Cursor_GetInterface(cursor, object);
}
