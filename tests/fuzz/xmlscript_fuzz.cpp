// Fuzz target for the script interpreter and the skin document: the input is a
// script document whose top-level elements are evaluated, then folded as a second
// skin file into a skin document's scripts, then loaded as a whole skin whose
// scripts run and whose dialog objects are built. While loops are bounded here, and Concat results capped, only
// so that a run ends quickly: the language itself has no such limits.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/dictionary.h"
#include "runtime/mstring.h"
#include "runtime/ozul-core.h"
#include "runtime/ozul-str.h"
#include "runtime/xml.h"
#include "tests/support/fake_object.h"
#include "ui/property.h"
#include "ui/skin.h"
#include "ui/xmlscript.h"

namespace {

// Counts While passes over all loops of one interpreter, nested ones included. BoundCommands sets
// it back to zero, so Evaluate and LoadSkin each start with a full budget.
int g_iterations = 0;
// The built-in Concat handler, saved by Replace so that CappedConcat can call it.
XMLScriptCommand g_concat = nullptr;

// Takes exactly two children, the condition and the body, and fails on more or fewer. The loop
// ends with a boolean 0 in result; a failing body or a condition that is not boolean fails the
// command.
int BoundedWhile(XMLScriptStruct *script, XMLStruct *document, XMLNodeStruct *node, PropertyStruct *result)
{
    XMLNodeStruct *condition = node->children;
    if (!condition || !condition->next || condition->next->next)
        return 0;
    for (;;) {
        if (!XMLScript_Evaluate(script, document, condition, result) || result->type != PROPERTY_TYPE_BOOLEAN)
            return 0;
        // The counter only grows when the condition held, so 2000 passes run and the 2001st ends
        // as if the condition were false. From then on each While of this interpreter stops before
        // its body.
        if (!result->value.u64 || ++g_iterations > 2000)
            return Property_SetBoolean(result, 0);
        if (!XMLScript_Evaluate(script, document, condition->next, result))
            return 0;
    }
}

int CappedConcat(XMLScriptStruct *script, XMLStruct *document, XMLNodeStruct *node, PropertyStruct *result)
{
    if (!g_concat(script, document, node, result))
        return 0;
    // Doubling a string in a loop grows it fast: one character doubled twenty times is 1048576
    // long and is refused, while 1048575 still passes.
    return String_Length(result->value.string) < (1 << 20);
}

void BoundCommands(XMLScriptStruct *script);

void Replace(XMLScriptStruct *script, const char *name, XMLScriptCommand handler, XMLScriptCommand *old)
{
    DictionaryNodeStruct *node = nullptr;
    // A missing command aborts, since a handler left unreplaced would let a run go on without its
    // bound.
    if (!Dictionary_FindNode(script->commands, &node, name))
        abort();
    void *value = nullptr;
    // The old handler is read before the new one is stored. Running BoundCommands twice on one
    // interpreter would save CappedConcat as g_concat, which would then call itself without end.
    Dictionary_GetNodeValue(script->commands, node, &value);
    if (old)
        *old = reinterpret_cast<XMLScriptCommand>(value);
    Dictionary_SetNodeValue(script->commands, node, reinterpret_cast<void *>(handler));
}

void BoundCommands(XMLScriptStruct *script)
{
    Replace(script, "While", BoundedWhile, nullptr);
    Replace(script, "Concat", CappedConcat, &g_concat);
    g_iterations = 0;
}

void Evaluate(const std::vector<char> &text)
{
    XMLScriptStruct *script = nullptr;
    XMLScript_Create(&script);
    BoundCommands(script);
    XMLStruct *document = nullptr;
    XML_Create(&document);
    XML_Parse(document, text.data());
    PropertyStruct *result = nullptr;
    Property_Create(&result);
    XMLNodeStruct *root = nullptr;
    if (XML_GetRoot(document, &root)) {
        for (XMLNodeStruct *node = root; node; node = node->next) {
            XMLScript_Evaluate(script, document, node, result);
            // Children are also evaluated on their own, so commands below a root that is not
            // itself a command still run.
            for (XMLNodeStruct *child = node->children; child; child = child->next)
                XMLScript_Evaluate(script, document, child, result);
        }
    }
    // Each evaluation, failed or not, has to leave the nesting depth where it found it.
    if (script->depth != 0)
        abort();
    Property_Free(&result);
    XML_Destroy(&document);
    XMLScript_Destroy(&script);
}

void Merge(const std::vector<char> &text)
{
    XMLStruct *document = nullptr;
    XML_Create(&document);
    // Both flags are set before the first parse, so they hold for the base skin and for the input
    // parsed on top of it.
    XML_SetAppend(document, 1);
    XML_SetMerge(document, 1);
    XML_Parse(document, "<?xml version=\"1.0\"?><Application><Scripts><Script Name=\"Main\"><True/></Script>"
                        "<Script Name=\"Other\"/></Scripts></Application>");
    int32_t size = static_cast<int32_t>(text.size()) - 1;
    char *copy = static_cast<char *>(Memory_Alloc(size + 1, "xmlscript_fuzz", __LINE__));
    for (int32_t i = 0; i < size; i++)
        copy[i] = text[i];
    // Pointer and size go in by address, so the parse and the free below use whatever the merge
    // leaves in them.
    Skin_MergeScripts(document, &copy, &size);
    XML_Parse(document, copy);
    Skin_FreeData(&copy, &size);
    XML_Destroy(&document);
}

// Set by LoadSkin before Skin_Load, because LoadFile has no other way to the input.
const std::vector<char> *g_skinText = nullptr;
std::vector<FakeObject *> g_things;

int LoadFile(SkinStruct *, void *, const char *name, void *buffer, int32_t *size)
{
    static const char list[] = "main.lst";
    std::string file = name;
    const char *data = file == list ? "skin.xml\nskin.xml\n" : g_skinText->data();
    // The list is two lines of nine characters, hence 18. The skin's length leaves out the closing
    // NUL that the entry point added.
    int32_t length = file == list ? 18 : static_cast<int32_t>(g_skinText->size()) - 1;
    if (file != list && file != "skin.xml")
        return 0;
    // Without a buffer the call only reports the size.
    if (buffer)
        for (int32_t i = 0; i < length; i++)
            static_cast<char *>(buffer)[i] = data[i];
    *size = length;
    return 1;
}

int CreateThing(SkinStruct *, const char *, IScriptingObject *, IScriptingObject **object)
{
    auto *thing = new FakeObject();
    g_things.push_back(thing);
    *object = thing->Object();
    return 1;
}

// The skin loads the input twice over (two listed files), runs each script and
// builds each dialog object.
void LoadSkin(const std::vector<char> &text)
{
    g_skinText = &text;
    SkinStruct *skin = nullptr;
    Skin_Create(&skin);
    // The bounds go in before anything is loaded, so no script of the input meets the unbounded
    // handlers.
    BoundCommands(skin->script);
    Skin_SetLoadCallback(skin, LoadFile, nullptr);
    Skin_RegisterClass(skin, "Thing", CreateThing);
    if (Skin_Load(skin)) {
        for (XMLNodeStruct *node = XML_FindChildren(skin->document, "Application.Scripts"); node; node = node->next) {
            const char *name = nullptr;
            if (XML_GetAttributeValue(node, "Name", &name) && name)
                Skin_ExecuteScript(skin, nullptr, name);
        }
        for (XMLNodeStruct *node = XML_FindChildren(skin->document, "Application.Dialog"); node; node = node->next) {
            IScriptingObject *object = nullptr;
            if (Skin_CreateObjectFromNode(skin, nullptr, node, &object))
                ScriptingObject_Release(object);
        }
    }
    if (skin->buildDepth != 0 || skin->activeTemplateCount != 0 || skin->script->depth != 0)
        abort();
    // The skin goes first, as it may still refer to the objects CreateThing handed out; g_things
    // owns them.
    Skin_Destroy(&skin);
    for (FakeObject *thing : g_things)
        delete thing;
    g_things.clear();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 8192)
        return 0;
    std::vector<char> text(data, data + size);
    // The parsers take a C string, so the input needs a closing NUL.
    text.push_back(0);
    Evaluate(text);
    Merge(text);
    LoadSkin(text);
    return 0;
}
