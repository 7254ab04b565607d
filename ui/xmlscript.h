// xmlscript.h — the skin's script interpreter. A script is an XML element whose
// child elements are its statements; every statement or expression is an element
// naming a command (ASCII case ignored) whose child elements are its arguments,
// evaluated first. Values are property cells. The interpreter owns the command
// registry, the global script variables and the script timers.
//
// UI thread only. Evaluation is re-entrant on that thread: a command may run a nested
// run loop in which timers and window events run other scripts on the same
// interpreter and variables.
#pragma once

#include <cstdint>

#include "runtime/linked.h"
#include "ui/property.h"

struct DictionaryStruct;
struct SkinStruct;
struct TimerStruct;
struct XMLNodeStruct;
struct XMLScriptStruct;
struct XMLStruct;

// A command handler: gives result its type and value and returns 1, or returns 0 to
// stop the script (after its own log line where it has one). The built-in commands
// and the application's script functions all have this form.
typedef int (*XMLScriptCommand)(XMLScriptStruct *script, XMLStruct *document, XMLNodeStruct *node,
                                PropertyStruct *result);

extern const char XMLScriptTag[];
extern const char XMLScriptTimerListTag[];

// One script timer: a started, repeating timer of the skin's queue that runs a named
// script with a null "This" on every firing.
struct XMLScriptTimerStruct {
    LinkedLinks<XMLScriptTimerStruct> links;
    XMLScriptStruct *script; // owner
    TimerStruct *timer;      // in the skin's timer queue
    int32_t id;              // handed to the script; never reused
    char *scriptName;        // managed string
};
using XMLScriptTimerList =
    LinkedList<LinkedBy<XMLScriptTimerStruct, &XMLScriptTimerStruct::links, XMLScriptTimerListTag>>;

// Nesting of evaluations (arguments, branches, script runs inside scripts) beyond this
// fails the script instead of exhausting the stack.
enum { XMLSCRIPT_MAX_DEPTH = 256 };

// Command lookups remembered by the element name's hash, which the XML reader keeps
// on every node: a hit costs one name comparison instead of a dictionary search.
// Commands are never removed, so an entry never goes stale.
enum { XMLSCRIPT_CACHE_SIZE = 256 };
struct XMLScriptCacheEntry {
    const char *name;         // the registry's own copy of the command name
    XMLScriptCommand handler;
};

struct XMLScriptStruct {
    const char *tag;               // XMLScriptTag
    DictionaryStruct *commands;    // case-insensitive name -> XMLScriptCommand
    DictionaryStruct *variables;   // case-insensitive name -> PropertyStruct, owned
    SkinStruct *skin;              // the owner, set once after creation
    XMLScriptTimerList timers;     // live script timers, in creation order
    int32_t nextTimerId;           // starts at 0
    int32_t depth;                 // evaluations in progress
    XMLScriptCacheEntry cache[XMLSCRIPT_CACHE_SIZE];
};

// Creates the registries and registers the built-in commands. 1.
int XMLScript_Create(XMLScriptStruct **handle);
// Stops the script timers, drops the registry and frees every variable (an object in
// one is disposed, unless it is already, and released); clears *handle. 1.
int XMLScript_Destroy(XMLScriptStruct **handle);
int XMLScript_SetSkin(XMLScriptStruct *script, SkinStruct *skin);
int XMLScript_GetSkin(XMLScriptStruct *script, SkinStruct **skin);
// A NULL name or handler is fatal; a name registered already keeps its first handler
// (nothing is reported). 1.
int XMLScript_RegisterCommand(XMLScriptStruct *script, const char *name, XMLScriptCommand handler);

// Evaluates one element into result: 1, or 0 after the log lines of the failure (the
// failing command's own, then one "Calling script command (%s) failed..." per level).
int XMLScript_Evaluate(XMLScriptStruct *script, XMLStruct *document, XMLNodeStruct *node, PropertyStruct *result);

// The text of a skin value: comments ("<!-- ... -->", wherever they stand, but not
// inside a CDATA section) dropped, then entities, CDATA and <br> decoded as the XML
// reader's XML_DecodeText does. output holds size bytes (the text's length plus one
// always suffices: the result is never longer). 1, or 0 when it was cut to fit.
int XMLScript_DecodeText(const char *text, char *output, int32_t size);

// Copies the variable into out: 1, or 0 when there is none (out untouched).
int XMLScript_GetVar(XMLScriptStruct *script, const char *name, PropertyStruct *out);
// Creates or overwrites the variable with a copy of value; a NULL value deletes it
// (an object it held loses that reference, it is not disposed). 1.
int XMLScript_SetVar(XMLScriptStruct *script, const char *name, PropertyStruct *value);

// Support for handlers. Evaluates exactly count (>= 1) child elements of node into
// new cells, each checked against its expected type (-1: any). On 1 the caller owns
// the cells and frees them with XMLScript_FreeArguments; on 0 nothing is left.
// Arguments run in order before a count error is found, so their effects stay.
int XMLScript_GetArguments(XMLScriptStruct *script, XMLStruct *document, XMLNodeStruct *node,
                           const int32_t *types, PropertyStruct **arguments, int32_t count);
int XMLScript_FreeArguments(int32_t count, PropertyStruct **arguments);
// 1 when node has no child element; else "Unexpected child nodes\n" and 0.
int XMLScript_CheckNoArguments(XMLNodeStruct *node);
// 1 when node has no following sibling; else "Unexpected child nodes)\n" and 0.
int XMLScript_CheckNoMoreArguments(XMLNodeStruct *node);

// Script timers (the skin's queue runs them): a new timer with the next id, running
// the named script every interval seconds (> 0, else a log line and 0). 1 and the id.
int XMLScript_StartTimer(XMLScriptStruct *script, const char *scriptName, double interval, int32_t *id);
// Stops and frees the timer with that id; 0 with "Timer (%d) not found\n" when there
// is none. Safe from the timer's own script.
int XMLScript_StopTimer(XMLScriptStruct *script, int32_t id);

// Internal: registers the commands that need nothing but the interpreter.
int XMLScript_RegisterCoreCommands(XMLScriptStruct *script);
// Internal: registers the commands that reach the skin, its objects and controls.
int XMLScript_RegisterSkinCommands(XMLScriptStruct *script);
