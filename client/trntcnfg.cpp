// trntcnfg.cpp — the options store over an XML document.
#include "client/trntcnfg.h"

#include "base/alert.h"
#include "base/metafile.h"
#include "runtime/ozul-core.h"
#include "runtime/ozul-str.h"
#include "runtime/winfw.h"
#include "runtime/xml.h"

// Keeps named options as "Option" elements under one root of an XML document and moves them
// between that document and typed C values. The importers and ConfigEx_SetDefaults write through
// ConfigEx_SetOption, ConfigEx_AddOption or ConfigEx_SetAttribute, which store text with
// ConfigEx_WriteChild; ConfigEx_Get finds an option by name and reads it with
// ConfigEx_GetAttribute. Sources fill the child "Value" and the defaults table the child
// "Default", so a source's value wins whichever was written first. A store needs its tag and then
// ConfigEx_Init before any other call, and node or text pointers handed out point into the
// document, so they end with ConfigEx_Reset or ConfigEx_Cleanup.
static const char OzulModulePath[] = ".\\client\\trntcnfg";
const char ConfigExTag[] = "ConfigExStruct:.\\client\\trntcnfg";

#define CONFIGEX_CHECK(store) OZUL_CHECK_OBJECT(store, ConfigExTag)

// The type of a row picks the column that is used: "SeedRatio" with 100 is stored as "100",
// "AllowLocalIP" with 1 as "TRUE". A text row needs a non-null text even when it is empty, because
// ConfigEx_SetAttribute checks that pointer.
const ConfigExDefault ConfigEx_EngineDefaults[] = {
    {CONFIGEX_TYPE_BOOLEAN, "AllowLocalIP", nullptr, 1},
    {CONFIGEX_TYPE_BOOLEAN, "AllowKickStart", nullptr, 0},
    {CONFIGEX_TYPE_INTEGER, "DebugLevel", nullptr, 0},
    {CONFIGEX_TYPE_TEXT, "Language", "English", 0},
    {CONFIGEX_TYPE_TEXT, "OutputPath", "{BrowseForFolder}", 0},
    {CONFIGEX_TYPE_TEXT, "SeedMode", "Normal", 0},
    {CONFIGEX_TYPE_INTEGER, "SeedRatio", nullptr, 100},
    {CONFIGEX_TYPE_INTEGER, "SeedTimeout", nullptr, 300},
    {CONFIGEX_TYPE_INTEGER, "SeedDelay", nullptr, 30},
    {CONFIGEX_TYPE_BOOLEAN, "SeedEnabled", nullptr, 1},
    {CONFIGEX_TYPE_BOOLEAN, "SeedUseRatio", nullptr, 0},
    {CONFIGEX_TYPE_BOOLEAN, "SeedUseTimeout", nullptr, 0},
    {CONFIGEX_TYPE_INTEGER, "TrackerRetryCount", nullptr, 3},
    {CONFIGEX_TYPE_INTEGER, "TrackerRetryDelay", nullptr, 30},
    {CONFIGEX_TYPE_INTEGER, "StorageMaxOpenFiles", nullptr, 10},
    {CONFIGEX_TYPE_TEXT, "StoragePartialExtension", ".partial", 0},
    {CONFIGEX_TYPE_BOOLEAN, "StoragePartialExtensionEnabled", nullptr, 1},
    {CONFIGEX_TYPE_BOOLEAN, "StorageSparseModeEnabled", nullptr, 1},
    {CONFIGEX_TYPE_INTEGER, "ListenPort", nullptr, 0},
    {CONFIGEX_TYPE_INTEGER, "NetworkUploadBandwidth", nullptr, 0},
    {CONFIGEX_TYPE_INTEGER, "NetworkDownloadBandwidth", nullptr, 0},
    {CONFIGEX_TYPE_BOOLEAN, "NetworkInboundEnabled", nullptr, 1},
    {CONFIGEX_TYPE_BOOLEAN, "NetworkOutboundEnabled", nullptr, 1},
    {CONFIGEX_TYPE_BOOLEAN, "NetworkDHTEnabled", nullptr, 0},
    {CONFIGEX_TYPE_BOOLEAN, "NetworkASNEnabled", nullptr, 1},
    {CONFIGEX_TYPE_BOOLEAN, "FilterLAN", nullptr, 0},
    {CONFIGEX_TYPE_TEXT, "FilterFilename", "", 0},
    {CONFIGEX_TYPE_BOOLEAN, "Debugging", nullptr, 0},
    {CONFIGEX_TYPE_TEXT, "PieceOrder", "Scarcity", 0},
    {CONFIGEX_TYPE_INTEGER, "PeerHaveQueueSize", nullptr, 16},
    {CONFIGEX_TYPE_INTEGER, "PeerKeepAliveInterval", nullptr, 120},
    {CONFIGEX_TYPE_INTEGER, "PeerRetryCount", nullptr, 1},
    {CONFIGEX_TYPE_INTEGER, "PeerRetryDelay", nullptr, 120},
    {CONFIGEX_TYPE_INTEGER, "PeerConnectDelay", nullptr, 2},
    {CONFIGEX_TYPE_INTEGER, "PeerConnectTimeout", nullptr, 15},
    {CONFIGEX_TYPE_BOOLEAN, "PeerHaveSuppression", nullptr, 0},
    {CONFIGEX_TYPE_BOOLEAN, "PeerChokeHandoff", nullptr, 0},
    {CONFIGEX_TYPE_BOOLEAN, "AutoUpdate", nullptr, 1},
    {CONFIGEX_TYPE_BOOLEAN, "AutoTransfer", nullptr, 1},
    {CONFIGEX_TYPE_BOOLEAN, "AutoDelete", nullptr, 0},
    {CONFIGEX_TYPE_INTEGER, "AutoDeletePercent", nullptr, 100},
    {CONFIGEX_TYPE_BOOLEAN, "ReliableSource_Stagger", nullptr, 0},
    {CONFIGEX_TYPE_INTEGER, "ReliableSource_ReserveMaxPieces", nullptr, 1},
};
// The header declares the array without a bound, so code outside this file cannot use sizeof on it
// and needs this count.
const int32_t ConfigEx_EngineDefaultCount = sizeof ConfigEx_EngineDefaults / sizeof ConfigEx_EngineDefaults[0];

// ---- Life cycle -------------------------------------------------------------------

int ConfigEx_Create(ConfigExStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    auto *store = static_cast<ConfigExStruct *>(Memory_Alloc(sizeof(ConfigExStruct), OZUL_HERE));
    // ConfigEx_Init checks the tag, so it has to be set first.
    store->tag = ConfigExTag;
    ConfigEx_Init(store);
    *handle = store;
    return 1;
}

int ConfigEx_Destroy(ConfigExStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    ConfigExStruct *store = *handle;
    CONFIGEX_CHECK(store);
    *handle = nullptr;
    // ConfigEx_Cleanup checks the tag too, so the tag may be cleared only after this call.
    ConfigEx_Cleanup(store);
    store->tag = nullptr;
    Memory_Free(store, sizeof(ConfigExStruct), OZUL_HERE);
    return 1;
}

// Overwrites the document pointer without looking at it, so a store already in use needs
// ConfigEx_Cleanup first or its old document is lost.
int ConfigEx_Init(ConfigExStruct *store)
{
    CONFIGEX_CHECK(store);
    store->quiet = 1;
    XML_Create(&store->document);
    return XML_AddElement(store->document, nullptr, &store->root, nullptr, "Options");
}

int ConfigEx_Cleanup(ConfigExStruct *store)
{
    CONFIGEX_CHECK(store);
    if (store->document)
        XML_Destroy(&store->document);
    // The root was a node of the destroyed document. Null makes ConfigEx_FirstNode and
    // ConfigEx_FindOption report nothing instead of walking dead nodes.
    store->root = nullptr;
    return 1;
}

int ConfigEx_SetQuiet(ConfigExStruct *store)
{
    CONFIGEX_CHECK(store);
    store->quiet = 1;
    return 1;
}

int ConfigEx_Reset(ConfigExStruct *store)
{
    CONFIGEX_CHECK(store);
    // The old root goes with the rest of the content, so store->root is taken anew below and node
    // pointers from earlier lookups must be dropped.
    XML_Clear(store->document);
    return XML_AddElement(store->document, nullptr, &store->root, nullptr, "Options");
}

// ---- Children of an option ---------------------------------------------------------

static XMLNodeStruct *ConfigEx_FindChild(XMLNodeStruct *option, const char *child)
{
    // The first match counts for reading and for writing alike, so both work on the same node
    // should a child appear twice.
    for (XMLNodeStruct *node = option->children; node; node = node->next)
        if (node->kind == XML_KIND_ELEMENT && String_EqualNoCase(node->name, child))
            return node;
    return nullptr;
}

// Keeps two cases apart: null for a missing child, "" for a child without text. ConfigEx_Get
// depends on it, since an empty "Value" is a value and does not fall back to "Default".
static const char *ConfigEx_ChildText(XMLNodeStruct *option, const char *child)
{
    XMLNodeStruct *node = ConfigEx_FindChild(option, child);
    if (node == nullptr)
        return nullptr;
    return node->value ? node->value : "";
}

// An "Option" without a "Name" child matches no name, not even an empty one.
static int ConfigEx_IsOptionNamed(XMLNodeStruct *option, const char *name)
{
    if (option->kind != XML_KIND_ELEMENT || !String_EqualNoCase(option->name, "Option"))
        return 0;
    const char *optionName = ConfigEx_ChildText(option, "Name");
    return optionName != nullptr && String_EqualNoCase(optionName, name);
}

static int ConfigEx_WriteChild(ConfigExStruct *store, XMLNodeStruct *option, const char *child, const char *text)
{
    // An existing child is reused, so a second write replaces the text instead of adding a twin
    // that ConfigEx_FindChild would not reach.
    XMLNodeStruct *node = ConfigEx_FindChild(option, child);
    if (node == nullptr)
        XML_AddElement(store->document, option, &node, nullptr, child);
    return XML_SetValue(node, store->document, text);
}

static int ConfigEx_FitsText(const char *text, int32_t size, const char *what)
{
    // The size counts the terminating zero: with 320, a text of 319 characters passes and one of
    // 320 is refused.
    if (String_Length(text) < size)
        return 1;
    Debug_Log("Option %s too long (%d characters, at most %d)\n", what, String_Length(text), size - 1);
    return 0;
}

// ---- Writing ------------------------------------------------------------------------

static int ConfigEx_AppendOption(ConfigExStruct *store, const char *name, XMLNodeStruct **option)
{
    // The name has to follow at once, because ConfigEx_FindOption recognises an option by its
    // "Name" child alone.
    XML_AddElement(store->document, store->root, option, nullptr, "Option");
    return ConfigEx_WriteChild(store, *option, "Name", name);
}

static int ConfigEx_WriteFlags(ConfigExStruct *store, XMLNodeStruct *option, int32_t flags)
{
    char text[16];
    // Written in decimal to suit the integer reader: 0x12 is stored as "18". The longest value,
    // "-2147483648", takes 12 of the 16 bytes.
    String_Format(text, sizeof text, "%d", flags);
    return ConfigEx_WriteChild(store, option, "Flags", text);
}

// Touches the first option of the name; later ones made by ConfigEx_AddOption keep their values. A
// null value leaves "Value" as it is and zero flags leave "Flags" as they are, which lets
// ConfigEx_SetOptionAttribute create an option with nothing but a name.
int ConfigEx_SetOption(ConfigExStruct *store, XMLNodeStruct **node, const char *name, const char *value,
                       int32_t flags)
{
    CONFIGEX_CHECK(store);
    OZUL_CHECK_POINTER(name);
    if (node)
        *node = nullptr;
    // Both texts are measured before the document is touched, so a value that is too long cannot
    // leave a half-written option behind.
    if (!ConfigEx_FitsText(name, CONFIGEX_NAME_SIZE, "name") ||
        (value && !ConfigEx_FitsText(value, CONFIGEX_TEXT_SIZE, "value")))
        return 0;
    XMLNodeStruct *option = nullptr;
    // An option that exists gets its name rewritten and so takes the letter case of the last
    // writer; lookups ignore case and still find it.
    if (!ConfigEx_FindOption(store, name, &option))
        ConfigEx_AppendOption(store, name, &option);
    else
        ConfigEx_WriteChild(store, option, "Name", name);
    if (value)
        ConfigEx_WriteChild(store, option, "Value", value);
    // Flags are replaced, not combined: 0x12 followed by 0x06 leaves 0x06, so a reader's mask
    // judges the last source alone.
    if (flags != 0)
        ConfigEx_WriteFlags(store, option, flags);
    if (node)
        *node = option;
    return 1;
}

// Makes no search for the name, which is how one name comes to hold a list. ConfigEx_FindOption
// and ConfigEx_FindNextOption give the entries back in the order they were added.
int ConfigEx_AddOption(ConfigExStruct *store, XMLNodeStruct **node, const char *name, const char *value)
{
    CONFIGEX_CHECK(store);
    OZUL_CHECK_POINTER(name);
    if (node)
        *node = nullptr;
    if (!ConfigEx_FitsText(name, CONFIGEX_NAME_SIZE, "name") ||
        (value && !ConfigEx_FitsText(value, CONFIGEX_TEXT_SIZE, "value")))
        return 0;
    XMLNodeStruct *option = nullptr;
    ConfigEx_AppendOption(store, name, &option);
    if (value)
        ConfigEx_WriteChild(store, option, "Value", value);
    ConfigEx_WriteFlags(store, option, CONFIGEX_SOURCE_SKIN);
    if (node)
        *node = option;
    return 1;
}

// Leaves "Flags" alone, so an option written only through here carries no source and passes every
// reader mask.
int ConfigEx_SetAttribute(ConfigExStruct *store, XMLNodeStruct *node, int32_t type, const char *child,
                          const char *text, int32_t number)
{
    CONFIGEX_CHECK(store);
    OZUL_CHECK_POINTER(node);
    OZUL_CHECK_POINTER(child);
    char work[16];
    switch (type) {
    case CONFIGEX_TYPE_TEXT:
    case CONFIGEX_TYPE_FORMAT:
        // Checked only in the text cases: the number rows of the defaults table pass a null text.
        OZUL_CHECK_POINTER(text);
        if (!ConfigEx_FitsText(text, CONFIGEX_TEXT_SIZE, child))
            return 0;
        return ConfigEx_WriteChild(store, node, child, text);
    case CONFIGEX_TYPE_INTEGER:
        String_Format(work, sizeof work, "%d", number);
        return ConfigEx_WriteChild(store, node, child, work);
    case CONFIGEX_TYPE_BOOLEAN:
        // Just the number 1 is stored as "TRUE"; 2 or -1 becomes "FALSE".
        return ConfigEx_WriteChild(store, node, child, number == 1 ? "TRUE" : "FALSE");
    default:
        Debug_Log("Option attribute type %d cannot be written\n", type);
        return 0;
    }
}

int ConfigEx_SetOptionAttribute(ConfigExStruct *store, const char *name, const char *child, int32_t type,
                                const char *text, int32_t number)
{
    CONFIGEX_CHECK(store);
    XMLNodeStruct *option = nullptr;
    // On a miss the option is created without value and flags. This fails only for a name that is
    // too long; if the attribute itself is refused afterwards, the new option stays.
    if (!ConfigEx_FindOption(store, name, &option) && !ConfigEx_SetOption(store, &option, name, nullptr, 0))
        return 0;
    return ConfigEx_SetAttribute(store, option, type, child, text, number);
}

// ---- Reading ------------------------------------------------------------------------

int ConfigEx_GetAttribute(ConfigExStruct *store, XMLNodeStruct *node, const char *child, int32_t type, void *out,
                          int32_t size)
{
    CONFIGEX_CHECK(store);
    OZUL_CHECK_POINTER(node);
    OZUL_CHECK_POINTER(child);
    OZUL_CHECK_POINTER(out);
    // Cleared before the child is looked up, so ConfigEx_Get may ignore the result for "Flags" and
    // still has 0 when they are missing. A text buffer is not cleared on failure; its caller has
    // to do that.
    if (type == CONFIGEX_TYPE_POINTER)
        *static_cast<const char **>(out) = nullptr;
    else if (type == CONFIGEX_TYPE_INTEGER)
        *static_cast<int32_t *>(out) = 0;
    else if (type == CONFIGEX_TYPE_BOOLEAN)
        *static_cast<int *>(out) = 0;
    const char *text = ConfigEx_ChildText(node, child);
    if (text == nullptr)
        return 0;
    switch (type) {
    case CONFIGEX_TYPE_TEXT:
        // A value cut to the buffer could name another file, URL or option: refuse it.
        if (String_Length(text) >= size)
            return 0;
        return String_Copy(static_cast<char *>(out), size, text);
    // Hands out the node's own text, not a copy, so it must not be kept across a later write to
    // that child.
    case CONFIGEX_TYPE_POINTER:
        *static_cast<const char **>(out) = text;
        return 1;
    case CONFIGEX_TYPE_INTEGER:
        // A text of 320 or more characters is not parsed. The output stays 0 and the call fails,
        // which sends ConfigEx_Get on to "Default".
        if (String_Length(text) >= CONFIGEX_NAME_SIZE)
            return 0;
        *static_cast<int32_t *>(out) = String_AtoI(text);
        return 1;
    // A boolean child that exists counts as read whatever its text says, so an odd "Value" does
    // not fall back to "Default".
    case CONFIGEX_TYPE_BOOLEAN:
        String_ToBool(text, 0, static_cast<int *>(out));
        return 1;
    default:
        return 0;
    }
}

// Gives nodes of any kind and name, unlike the find calls, so whoever walks with this and
// ConfigEx_NextNode has to test them.
int ConfigEx_FirstNode(ConfigExStruct *store, XMLNodeStruct **node)
{
    CONFIGEX_CHECK(store);
    OZUL_CHECK_POINTER(node);
    *node = store->root ? store->root->children : nullptr;
    return *node != nullptr;
}

int ConfigEx_NextNode(ConfigExStruct *store, XMLNodeStruct *from, XMLNodeStruct **node)
{
    CONFIGEX_CHECK(store);
    OZUL_CHECK_POINTER(from);
    OZUL_CHECK_POINTER(node);
    *node = from->next;
    return *node != nullptr;
}

// The start node itself is tested too, and a null start finds nothing. *node is left alone on a
// miss, which is why both callers clear it beforehand.
static int ConfigEx_FindFrom(XMLNodeStruct *start, const char *name, XMLNodeStruct **node)
{
    for (XMLNodeStruct *option = start; option; option = option->next)
        if (ConfigEx_IsOptionNamed(option, name)) {
            *node = option;
            return 1;
        }
    return 0;
}

int ConfigEx_FindOption(ConfigExStruct *store, const char *name, XMLNodeStruct **node)
{
    CONFIGEX_CHECK(store);
    OZUL_CHECK_POINTER(name);
    OZUL_CHECK_POINTER(node);
    *node = nullptr;
    return ConfigEx_FindFrom(store->root ? store->root->children : nullptr, name, node);
}

int ConfigEx_FindNextOption(ConfigExStruct *store, const char *name, XMLNodeStruct *from, XMLNodeStruct **node)
{
    CONFIGEX_CHECK(store);
    OZUL_CHECK_POINTER(name);
    OZUL_CHECK_POINTER(from);
    OZUL_CHECK_POINTER(node);
    *node = nullptr;
    // The search begins behind from. As from is a copy of the pointer, clearing *node first does
    // no harm when a caller passes one variable for both, as ConfigEx_Get does.
    return ConfigEx_FindFrom(from->next, name, node);
}

int ConfigEx_Get(ConfigExStruct *store, int32_t type, const char *child, const char *name, int32_t mask,
                 void *out, int32_t size)
{
    CONFIGEX_CHECK(store);
    OZUL_CHECK_POINTER(child);
    OZUL_CHECK_POINTER(name);
    OZUL_CHECK_POINTER(out);
    XMLNodeStruct *option = nullptr;
    if (!ConfigEx_FindOption(store, name, &option))
        return 0;
    // Other types still run through the loop and its flag check, but end with 0.
    int readable = type == CONFIGEX_TYPE_TEXT || type == CONFIGEX_TYPE_POINTER || type == CONFIGEX_TYPE_INTEGER ||
                   type == CONFIGEX_TYPE_BOOLEAN;
    do {
        if (mask != 0) {
            int32_t flags = 0;
            ConfigEx_GetAttribute(store, option, "Flags", CONFIGEX_TYPE_INTEGER, &flags, 0);
            // Flags 0 mean that no source has marked the option, as with one made by
            // ConfigEx_SetDefaults, and pass any mask. With mask 0x38, flags 0x06 share no bit and
            // end the lookup, while 0x0A shares 0x08 and is read.
            if (flags != 0 && (flags & mask) == 0) {
                Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "Option skipped due to flag 0x%02x vs 0x%02x", flags,
                            mask);
                return 0;
            }
        }
        if (readable) {
            if (ConfigEx_GetAttribute(store, option, child, type, out, size))
                return 1;
            // Also reached when "Value" exists but was refused, such as a text too long for the
            // buffer; the caller then gets the default.
            if (String_EqualNoCase(child, "Value") &&
                ConfigEx_GetAttribute(store, option, "Default", type, out, size))
                return 1;
        }
    } while (ConfigEx_FindNextOption(store, name, option, &option));
    return 0;
}

// ---- Sources --------------------------------------------------------------------------

// Token n of the command line into out (CONFIGEX_NAME_SIZE bytes); 0 when there is
// no such token, -1 when it is too long to keep whole.
static int ConfigEx_CommandToken(const char *commandLine, int32_t n, char *out)
{
    int32_t start = 0, end = 0;
    // Emptied before either failure return: a "/Name" at the end of the line relies on this for
    // its empty value.
    out[0] = 0;
    if (!CommandLine_GetToken(commandLine, n, &start, &end, nullptr))
        return 0;
    // end is the index of the last character, so a token from 5 to 7 has 3 characters.
    // CommandLine_CopyToken is given no buffer size, so this test must come before it.
    if (end - start + 1 >= CONFIGEX_NAME_SIZE) {
        Debug_Log("Command-line token %d too long (%d characters, at most %d)\n", n, end - start + 1,
                  CONFIGEX_NAME_SIZE - 1);
        return -1;
    }
    CommandLine_CopyToken(commandLine, start, end, out);
    return 1;
}

int ConfigEx_ImportCommandLine(const char *commandLine, ConfigExStruct *store)
{
    OZUL_CHECK_POINTER(commandLine);
    CONFIGEX_CHECK(store);
    // value outlives a round on purpose, since a bare token uses what the token before it left.
    // The tokens "-A b /C 5 d" give A and b "TRUE", C and d "5".
    char token[CONFIGEX_NAME_SIZE], value[CONFIGEX_NAME_SIZE] = "";
    int all = 1;
    for (int32_t n = 1;; n++) {
        int got = ConfigEx_CommandToken(commandLine, n, token);
        if (got == 0)
            break;
        if (got < 0) {
            all = 0;
            continue;
        }
        const char *name = token;
        if (token[0] == '-') {
            String_Copy(value, sizeof value, "TRUE");
            name = token + 1;
        } else if (token[0] == '/') {
            // The next token is taken as the value whatever it starts with: "/Rate -5" sets Rate
            // to "-5".
            int next = ConfigEx_CommandToken(commandLine, n + 1, value);
            if (next != 0)
                n++; // the value's token is consumed
            // Both tokens are dropped here, and value is now empty because ConfigEx_CommandToken
            // cleared it.
            if (next < 0) {
                all = 0;
                continue;
            }
            name = token + 1;
        }
        if (name[0] == 0)
            continue;
        // Cannot be refused for its length, as both buffers hold at most 319 characters.
        ConfigEx_SetOption(store, nullptr, name, value, CONFIGEX_SOURCE_COMMAND_LINE);
    }
    return all;
}

int ConfigEx_ImportXml(ConfigExStruct *store, XMLStruct *document)
{
    CONFIGEX_CHECK(store);
    OZUL_CHECK_POINTER(document);
    XMLNodeStruct *options = XML_Find(document, nullptr, "Application.Options");
    if (options == nullptr)
        return 1;
    int all = 1;
    char text[CONFIGEX_SKIN_TEXT_SIZE];
    auto decode = [&](XMLNodeStruct *element) {
        if (XML_DecodeText(element->value ? element->value : "", text, sizeof text))
            return 1;
        Debug_Log("Skin option [%s] too long (at most %d characters)\n", element->name, CONFIGEX_SKIN_TEXT_SIZE - 1);
        return 0;
    };
    for (XMLNodeStruct *element = options->children; element; element = element->next) {
        if (element->kind != XML_KIND_ELEMENT)
            continue;
        // Any child node makes the element a list, so one that holds only nodes of other kinds
        // adds nothing.
        if (element->children == nullptr) {
            // decode must run first because it fills text. It lets 8191 characters through, but
            // ConfigEx_SetOption takes 4095, so a text in between is refused there and also clears
            // all.
            if (!decode(element) || !ConfigEx_SetOption(store, nullptr, element->name, text, CONFIGEX_SOURCE_SKIN))
                all = 0;
            continue;
        }
        // The items' own names do not matter: "TrackerList" with the items "a" and "b" becomes two
        // options named "TrackerList". A second import appends them again.
        for (XMLNodeStruct *item = element->children; item; item = item->next) {
            if (item->kind != XML_KIND_ELEMENT)
                continue;
            if (!decode(item) || !ConfigEx_AddOption(store, nullptr, element->name, text))
                all = 0;
        }
    }
    return all;
}

int ConfigEx_ImportDictionary(ConfigExStruct *store, MetaFileStruct *meta)
{
    CONFIGEX_CHECK(store);
    MetaFileMemberStruct *root = nullptr, *key = nullptr;
    int32_t type = 0;
    if (!MetaFile_GetRoot(meta, &root) || !MetaFile_GetType(root, &type) || type != METAFILE_TYPE_DICTIONARY)
        return 0;
    char name[CONFIGEX_NAME_SIZE];
    char value[CONFIGEX_TEXT_SIZE];
    // Keys and values are siblings in turn, so each round moves on by two nodes, and a last key
    // without a value ends the loop.
    for (MetaFile_GetChild(root, &key); key; key = key->links.next ? key->links.next->links.next : nullptr) {
        MetaFileMemberStruct *item = key->links.next;
        if (item == nullptr)
            break;
        const char *text = nullptr;
        int32_t length = 0;
        MetaFile_GetValue(key, &text, &length);
        // A name with a zero byte inside would be read as a shorter, other name.
        if (text == nullptr || length <= 0 || length >= CONFIGEX_NAME_SIZE || String_Length(text) != length)
            continue;
        // Copied now because text is reused for the value below.
        String_Copy(name, sizeof name, text);
        MetaFile_GetType(item, &type);
        MetaFile_GetValue(item, &text, &length);
        if ((type != METAFILE_TYPE_STRING && type != METAFILE_TYPE_INTEGER) || text == nullptr ||
            length >= CONFIGEX_TEXT_SIZE || String_Length(text) != length) {
            Debug_Log("Block option [%s] skipped: not a text of at most %d characters\n", name,
                      CONFIGEX_TEXT_SIZE - 1);
            continue;
        }
        String_Copy(value, sizeof value, text);
        // When a key appears twice, the later value replaces the earlier one.
        ConfigEx_SetOption(store, nullptr, name, value, CONFIGEX_SOURCE_BLOCK);
    }
    return 1;
}

int ConfigEx_SetDefaults(ConfigExStruct *store, const ConfigExDefault *table, int32_t rows)
{
    CONFIGEX_CHECK(store);
    OZUL_CHECK_POINTER(table);
    // "Value" and "Flags" are not touched, so the defaults may be written before or after the
    // sources.
    for (int32_t i = 0; i < rows; i++)
        ConfigEx_SetOptionAttribute(store, table[i].name, "Default", table[i].type, table[i].text,
                                    table[i].number);
    return 1;
}
