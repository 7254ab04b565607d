// Fuzz target for the script interpreter: the input is a script document whose
// top-level elements are evaluated, then folded as a second skin file into a skin
// document's scripts. While loops are bounded here, and Concat results capped, only
// so that a run ends quickly: the language itself has no such limits.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "runtime/dictionary.h"
#include "runtime/mstring.h"
#include "runtime/ozul-core.h"
#include "runtime/ozul-str.h"
#include "runtime/xml.h"
#include "ui/property.h"
#include "ui/skin.h"
#include "ui/xmlscript.h"

namespace {

int g_iterations = 0;
XMLScriptCommand g_concat = nullptr;

int BoundedWhile(XMLScriptStruct *script, XMLStruct *document, XMLNodeStruct *node, PropertyStruct *result)
{
    XMLNodeStruct *condition = node->children;
    if (!condition || !condition->next || condition->next->next)
        return 0;
    for (;;) {
        if (!XMLScript_Evaluate(script, document, condition, result) || result->type != PROPERTY_TYPE_BOOLEAN)
            return 0;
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
    return String_Length(result->value.string) < (1 << 20);
}

void Replace(XMLScriptStruct *script, const char *name, XMLScriptCommand handler, XMLScriptCommand *old)
{
    DictionaryNodeStruct *node = nullptr;
    if (!Dictionary_FindNode(script->commands, &node, name))
        abort();
    void *value = nullptr;
    Dictionary_GetNodeValue(script->commands, node, &value);
    if (old)
        *old = reinterpret_cast<XMLScriptCommand>(value);
    Dictionary_SetNodeValue(script->commands, node, reinterpret_cast<void *>(handler));
}

void Evaluate(const std::vector<char> &text)
{
    XMLScriptStruct *script = nullptr;
    XMLScript_Create(&script);
    Replace(script, "While", BoundedWhile, nullptr);
    Replace(script, "Concat", CappedConcat, &g_concat);
    g_iterations = 0;
    XMLStruct *document = nullptr;
    XML_Create(&document);
    XML_Parse(document, text.data());
    PropertyStruct *result = nullptr;
    Property_Create(&result);
    XMLNodeStruct *root = nullptr;
    if (XML_GetRoot(document, &root)) {
        for (XMLNodeStruct *node = root; node; node = node->next) {
            XMLScript_Evaluate(script, document, node, result);
            for (XMLNodeStruct *child = node->children; child; child = child->next)
                XMLScript_Evaluate(script, document, child, result);
        }
    }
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
    XML_SetAppend(document, 1);
    XML_SetMerge(document, 1);
    XML_Parse(document, "<?xml version=\"1.0\"?><Application><Scripts><Script Name=\"Main\"><True/></Script>"
                        "<Script Name=\"Other\"/></Scripts></Application>");
    int32_t size = static_cast<int32_t>(text.size()) - 1;
    char *copy = static_cast<char *>(Memory_Alloc(size + 1, "xmlscript_fuzz", __LINE__));
    for (int32_t i = 0; i < size; i++)
        copy[i] = text[i];
    Skin_MergeScripts(document, &copy, &size);
    XML_Parse(document, copy);
    Skin_FreeData(&copy, &size);
    XML_Destroy(&document);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 8192)
        return 0;
    std::vector<char> text(data, data + size);
    text.push_back(0);
    Evaluate(text);
    Merge(text);
    return 0;
}
