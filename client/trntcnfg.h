// trntcnfg.h — the options store: every setting of the program as named options in
// an XML document "Options" > "Option" {"Name", "Value", "Flags", "Default"}, filled
// from the built-in defaults, the command line, the skin's application options and
// "dynamic.xml" or the trailing options block. Each option remembers the kind of
// source that wrote it last, and a reader can refuse sources it does not trust.
// Option names compare without ASCII case.
//
// No lock: written on the UI thread during start-up only, read afterwards by the UI
// thread and the download setup thread.
#pragma once

#include <cstdint>

struct MetaFileStruct;
struct XMLNodeStruct;
struct XMLStruct;

extern const char ConfigExTag[];

// Source flags: bit 0x02 marks a value set by a source, one further bit names it.
enum : int32_t {
    CONFIGEX_SOURCE_COMMAND_LINE = 0x06,
    CONFIGEX_SOURCE_SKIN = 0x12,  // "xml.Application.Options" of the skin and of "dynamic.xml"
    CONFIGEX_SOURCE_BLOCK = 0x0A, // the options block at the end of the skin source
};
// Reader masks: the download source is never taken from the command line, the
// start-up throttles only from it; 0 accepts any source.
enum : int32_t {
    CONFIGEX_MASK_ANY = 0,
    CONFIGEX_MASK_DOWNLOAD_SOURCE = 0x38, // "Torrent", "URL"
    CONFIGEX_MASK_START_THROTTLE = 0x04,  // "UpThrottle", "DownThrottle"
};
// Types of the attribute calls.
enum : int32_t {
    CONFIGEX_TYPE_TEXT = 1,    // text copied (into a buffer of the given size)
    CONFIGEX_TYPE_FORMAT = 2,  // writing only: text already formatted by the caller
    CONFIGEX_TYPE_POINTER = 3, // reading only: pointer to the stored text
    CONFIGEX_TYPE_INTEGER = 4, // 32-bit decimal
    CONFIGEX_TYPE_BOOLEAN = 5, // "TRUE"/"FALSE"; read with the runtime's boolean parser
};
enum {
    CONFIGEX_NAME_SIZE = 320,   // names and command-line values keep at most 319 characters
    CONFIGEX_TEXT_SIZE = 4096,  // a child's text keeps at most 4095 characters
    CONFIGEX_SKIN_TEXT_SIZE = 8192, // a skin option's text keeps at most 8191
};

struct ConfigExStruct {
    const char *tag; // ConfigExTag
    XMLStruct *document;
    XMLNodeStruct *root; // "Options"
    int32_t quiet;       // 1: no log lines of the store's own except the skip alert
};

// One row of a defaults table: type CONFIGEX_TYPE_TEXT (text), _INTEGER (number)
// or _BOOLEAN (number 0/1).
struct ConfigExDefault {
    int32_t type;
    const char *name;
    const char *text;
    int32_t number;
};
// The 43 built-in engine defaults, in their order.
extern const ConfigExDefault ConfigEx_EngineDefaults[];
extern const int32_t ConfigEx_EngineDefaultCount;

// ---- Life cycle -------------------------------------------------------------------
// Allocates the store (quiet, empty document with root "Options"). 1.
int ConfigEx_Create(ConfigExStruct **handle);
// Destroys the document, frees the store, clears *handle. 1.
int ConfigEx_Destroy(ConfigExStruct **handle);
int ConfigEx_Init(ConfigExStruct *store);
int ConfigEx_Cleanup(ConfigExStruct *store);
int ConfigEx_SetQuiet(ConfigExStruct *store);
// Empties the document and adds a new root "Options". 1.
int ConfigEx_Reset(ConfigExStruct *store);

// ---- Writing ------------------------------------------------------------------------
// Find-or-create: the first "Option" of that name (or a new one at the end) gets
// "Name", "Value" when value is given and "Flags" when flags are non-zero. *node
// (may be null) the option. 0 when a text is too long (nothing written).
int ConfigEx_SetOption(ConfigExStruct *store, XMLNodeStruct **node, const char *name, const char *value,
                       int32_t flags);
// Always appends a new "Option" with "Name", "Value" (when given) and "Flags" 0x12.
int ConfigEx_AddOption(ConfigExStruct *store, XMLNodeStruct **node, const char *name, const char *value);
// Writes one child of an "Option", creating it when missing. Text types take text
// (null is fatal), integer and boolean types take number. 0 for a text of more than
// 4095 characters or an unknown type.
int ConfigEx_SetAttribute(ConfigExStruct *store, XMLNodeStruct *node, int32_t type, const char *child,
                          const char *text, int32_t number);
// The same on the option of that name, created with only its name when missing.
int ConfigEx_SetOptionAttribute(ConfigExStruct *store, const char *name, const char *child, int32_t type,
                                const char *text, int32_t number);

// ---- Reading ------------------------------------------------------------------------
// Reads one child of an "Option" into out: type 1 text into size bytes (0 when it
// does not fit: never cut), 3 const char * to the stored text, 4 int32_t, 5 int
// (boolean). Outputs of types other than 1 are zeroed first. 0 for a missing child.
int ConfigEx_GetAttribute(ConfigExStruct *store, XMLNodeStruct *node, const char *child, int32_t type, void *out,
                          int32_t size);
int ConfigEx_FirstNode(ConfigExStruct *store, XMLNodeStruct **node);
int ConfigEx_NextNode(ConfigExStruct *store, XMLNodeStruct *from, XMLNodeStruct **node);
// The first option of that name; the next option of that name after from.
int ConfigEx_FindOption(ConfigExStruct *store, const char *name, XMLNodeStruct **node);
int ConfigEx_FindNextOption(ConfigExStruct *store, const char *name, XMLNodeStruct *from, XMLNodeStruct **node);
// The lookup every reader uses. Walks the options of that name: an option whose
// source flags share no bit with a non-zero mask ends the lookup with the alert
// "Option skipped due to flag 0x%02x vs 0x%02x" (later options of that name are not
// tried); otherwise the child is read (a missing "Value" falls back to "Default").
// 1 when read, else 0.
int ConfigEx_Get(ConfigExStruct *store, int32_t type, const char *child, const char *name, int32_t mask,
                 void *out, int32_t size);

// ---- Sources --------------------------------------------------------------------------
// Command-line tokens after the program: "-Name" sets "TRUE", "/Name value" the next
// token (empty at the end of the line), a bare token is an option named by itself
// with the value the previous '-' or '/' token left (empty when there was none);
// each written with flags 0x06. A name or value of more than 319 characters is
// refused with a log line (never cut). 1 when every token was taken.
int ConfigEx_ImportCommandLine(const char *commandLine, ConfigExStruct *store);
// "xml.Application.Options" of the document: an element with children adds one
// option of its name per child (AddOption), any other sets its own text
// (SetOption, flags 0x12). Texts are decoded; longer than 8191 characters are
// refused with a log line. 1 when every element was taken (also without options).
int ConfigEx_ImportXml(ConfigExStruct *store, XMLStruct *document);
// The metafile's root dictionary: each key with its value's text (strings and
// integers), flags 0x0A, in the dictionary's order. 0 when the root is no
// dictionary; a key with a container value or a text too long is skipped.
int ConfigEx_ImportDictionary(ConfigExStruct *store, MetaFileStruct *meta);
// Writes each row's "Default" (creating options with only their names). 1.
int ConfigEx_SetDefaults(ConfigExStruct *store, const ConfigExDefault *table, int32_t rows);
