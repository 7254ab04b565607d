// skin.h — the skin object, root of the user interface: the merged skin document
// read through the application's load callback from "main.lst" and the files it
// lists, the script interpreter, the timer queue with the 0.04-second tick, the run
// loops, the registries of control types and object classes, the objects built from
// the document, the font file cache and the skin services (ISkin) that controls use.
//
// UI thread only, re-entrant on it (a window message inside a loop may run a script
// that nests another loop). The download setup thread only reads the document, which
// does not change after Skin_Load.
#pragma once

#include <cstdint>

#include "runtime/linked.h"
#include "runtime/timerqueue.h"
#include "ui/property.h"

struct ControlManagerStruct;
struct DictionaryStruct;
struct IWindow;
struct IWindowCallback;
struct SkinStruct;
struct XMLNodeStruct;
struct XMLScriptStruct;
struct XMLScriptTimerStruct;
struct XMLStruct;

// ---- The window manager as the skin sees it ---------------------------------------
// The window manager record embeds an IWindowManager; the field's address is the
// interface. Slots answer 1 on success, 0 on failure.
struct IWindowManager;
struct IWindowManagerTable {
    int (*CreateWindow)(IWindowManager *self, IWindowCallback *owner, IWindow **window);
    // Handles at most one message, waiting at most timeout seconds (negative: until
    // one arrives). 1 when a message was taken.
    int (*ProcessMessages)(IWindowManager *self, double timeout);
    int (*PaintAll)(IWindowManager *self);
    int (*GetKeyState)(IWindowManager *self, int32_t key, int32_t *down, int32_t *pressed);
    int (*TranslateKey)(IWindowManager *self, int32_t key, int32_t modifiers, int32_t *command);
    int (*SetClipboardText)(IWindowManager *self, const char *text, int32_t length);
    int (*GetClipboardText)(IWindowManager *self, char **managedString);
};
struct IWindowManager {
    const IWindowManagerTable *table;
};

// ---- Windows as controls see them -------------------------------------------------
// A window record embeds an IWindow; the field's address is the interface. Every slot
// answers 1; out pointers must be non-NULL.
struct CanvasStruct;
struct Rectangle;
struct IWindowTable {
    int (*Destroy)(IWindow *self);
    int (*SetTitle)(IWindow *self, const char *text);
    int (*GetTitleBuffer)(IWindow *self, char *buffer, int32_t size);
    int (*GetTitle)(IWindow *self, const char **text);
    int (*SetRect)(IWindow *self, int32_t x, int32_t y, int32_t width, int32_t height);
    int (*GetRect)(IWindow *self, int32_t *x, int32_t *y, int32_t *width, int32_t *height);
    int (*SetVisible)(IWindow *self, int32_t visible);
    int (*IsVisible)(IWindow *self, int32_t *visible);
    int (*SetDisabled)(IWindow *self, int32_t disabled);
    int (*IsDisabled)(IWindow *self, int32_t *disabled);
    int (*Activate)(IWindow *self, int32_t active);
    int (*IsActive)(IWindow *self, int32_t *active);
    int (*SetCapture)(IWindow *self, int32_t capture);
    int (*HasCapture)(IWindow *self, int32_t *capture);
    int (*Minimize)(IWindow *self, int32_t minimized);
    int (*IsMinimized)(IWindow *self, int32_t *minimized);
    // A rectangle in window coordinates, or NULL for the whole window.
    int (*Invalidate)(IWindow *self, const Rectangle *rectangle);
    // The cursor object shown over the window (not counted), or NULL.
    int (*SetCursor)(IWindow *self, IScriptingObject *cursor);
    int (*GetManager)(IWindow *self, IWindowManager **manager);
    int (*GetHandle)(IWindow *self, void **handle);
};
struct IWindow {
    const IWindowTable *table;
};

// What a window tells its owner (a top-level control). Every slot receives the
// calling window after the interface and answers 1.
struct IWindowCallbackTable {
    // type 0 move, 1/2/3 left down/up/double click, 4/5/6 right, 7/8/9 middle; window
    // coordinates; buttons 1 left, 2 right, 4 middle.
    int (*Mouse)(IWindowCallback *self, IWindow *window, int32_t type, int32_t x, int32_t y, int32_t buttons);
    // type 0 key down, 1 character, 2 key up; modifiers 1 Shift, 2 Ctrl, 4 Alt.
    int (*Key)(IWindowCallback *self, IWindow *window, int32_t type, int32_t key, int32_t modifiers,
               int32_t repeat);
    // The canvas with origin (0, 0) and the clip set to one dirty rectangle.
    int (*Paint)(IWindowCallback *self, IWindow *window, CanvasStruct *canvas);
    int (*Activate)(IWindowCallback *self, IWindow *window);
    int (*Deactivate)(IWindowCallback *self, IWindow *window);
    int (*Minimize)(IWindowCallback *self, IWindow *window);
    int (*Restore)(IWindowCallback *self, IWindow *window);
    int (*Close)(IWindowCallback *self, IWindow *window);
};
struct IWindowCallback {
    const IWindowCallbackTable *table;
};

// ---- Skin services -------------------------------------------------------------------
// The address of the skin's services field is the interface handed to the control
// manager; each slot derives the skin from it.
struct ISkin;
struct ISkinTable {
    int (*CreateWindow)(ISkin *self, IWindowCallback *owner, IWindow **window);
    int (*SetTimer)(ISkin *self, double interval, TimerCallback callback, void *userData, int start, int repeat,
                    TimerStruct **timer);
    int (*RunScript)(ISkin *self, IScriptingObject *thisObject, const char *name);
    int (*RunScriptReturn)(ISkin *self, IScriptingObject *thisObject, const char *name, PropertyStruct *result);
    int (*RunLoop)(ISkin *self, void *id, int32_t *exitCode);
    int (*EndLoop)(ISkin *self, void *id, int32_t exitCode);
    int (*GetKeyState)(ISkin *self, int32_t key, int32_t *down, int32_t *toggled);
    int (*TranslateKey)(ISkin *self, int32_t key, int32_t modifiers, int32_t *command);
    int (*GetClipboardText)(ISkin *self, char **managedString);
    int (*SetClipboardText)(ISkin *self, const char *text, int32_t length);
};
struct ISkin {
    const ISkinTable *table;
};

// ---- Callbacks and registries ----------------------------------------------------------
// Called with a NULL buffer: stores the file's size in *size. With a buffer: copies
// the file's bytes into it (*size is its capacity). File names are relative to the
// skin's root, with either slash. 1, or 0 when the file cannot be supplied.
typedef int (*SkinLoadCallback)(SkinStruct *skin, void *loadHandle, const char *fileName, void *buffer,
                                int32_t *size);
// One argument of a control message: every argument, pointer or number, travels as
// one pointer-sized word (ui/bcontrol.h lists which arguments of each message are
// pointers), so pointers survive on 64-bit builds.
typedef intptr_t ControlWord;
// A control type's procedure: its data pointer, the message code, then the message's
// arguments, each one ControlWord. 1 when it handled the message, else 0.
typedef int32_t (*SkinControlProcedure)(void *data, int32_t code, ...);
// A class creator: an object of the class under parent (or top-level), carrying one
// reference for the caller. 1 or 0.
typedef int (*SkinClassCreator)(SkinStruct *skin, const char *className, IScriptingObject *parent,
                                IScriptingObject **object);

extern const char SkinTag[];
extern const char SkinLoopListTag[];
extern const char SkinFontTag[];
extern const char SkinFontListTag[];

struct LoopStruct {
    LinkedLinks<LoopStruct> links;
    void *id;         // unique among the active loops
    int32_t running;  // cleared by Skin_EndLoopInt
    int32_t exitCode;
};
using SkinLoopList = LinkedList<LinkedBy<LoopStruct, &LoopStruct::links, SkinLoopListTag>>;

enum { SKIN_FONT_NAME_SIZE = 120 };
struct SkinFontStruct {
    const char *tag; // SkinFontTag
    char name[SKIN_FONT_NAME_SIZE];
    char *info;      // the ".info" file, zero-terminated, owned
    int32_t infoSize;
    char *image;     // the font image file, zero-terminated, owned
    int32_t imageSize;
    LinkedLinks<SkinFontStruct> links;
};
using SkinFontList = LinkedList<LinkedBy<SkinFontStruct, &SkinFontStruct::links, SkinFontListTag>>;

enum {
    SKIN_LIST_LINE_SIZE = 320,   // a "main.lst" line keeps at most 318 characters
    SKIN_MAX_BUILD_DEPTH = 64,   // nesting of objects and templates while building
    // Elements one build may apply, so that templates used many times over cannot
    // multiply into an endless build.
    SKIN_MAX_BUILD_ELEMENTS = 100000,
    SKIN_MAX_FILE_SIZE = 0x10000000,
};

struct SkinStruct {
    const char *tag;                 // SkinTag
    ISkin services;                  // its address is the services interface
    XMLStruct *document;             // merged skin document
    XMLScriptStruct *script;         // owned
    DictionaryStruct *controlTypes;  // case-insensitive name -> SkinControlProcedure
    DictionaryStruct *classes;       // case-insensitive name -> SkinClassCreator
    TimerQueueStruct *timers;        // owned
    ControlManagerStruct *controls;  // owned
    IWindowManager *windowManager;   // not owned
    SkinLoadCallback loadCallback;
    void *loadHandle;                // also every built object's container handle
    SkinLoopList loops;              // active run loops, newest first
    double tickInterval;             // 0.04 seconds
    TimerStruct *tickTimer;
    SkinFontList fonts;              // most recently loaded first
    int32_t buildDepth;              // objects and templates being applied
    int32_t buildElements;           // elements applied by the current outermost build
    XMLNodeStruct *activeTemplates[SKIN_MAX_BUILD_DEPTH]; // templates being applied
    int32_t activeTemplateCount;
};

// ---- Object and documents -------------------------------------------------------------
int Skin_Create(SkinStruct **handle);
// Frees the fonts, disposes and releases every top-level control, then tears down the
// manager, registries, interpreter, timers and document; clears *handle. Destroying
// inside a run loop is fatal. 1.
int Skin_Destroy(SkinStruct **handle);
// 0 with "Control Type (%s) already registered\n" for a known type; else also
// registers the class of that name (kept when it exists). 1.
int Skin_RegisterControlType(SkinStruct *skin, const char *typeName, SkinControlProcedure procedure);
// 0 with "Class (%s) already registered\n" for a known class. 1.
int Skin_RegisterClass(SkinStruct *skin, const char *className, SkinClassCreator creator);
int Skin_SetLoadCallback(SkinStruct *skin, SkinLoadCallback callback, void *loadHandle);
int Skin_SetWindowManager(SkinStruct *skin, IWindowManager *windowManager);
// Builds a new document from "main.lst" and the files it lists; on any failure the
// old document stays. 1 or 0.
int Skin_Load(SkinStruct *skin);
// One skin file whole into a new zero-terminated block of *size + 1 bytes, freed with
// Skin_FreeData. 0 when it cannot be read.
int Skin_LoadData(SkinStruct *skin, const char *fileName, char **data, int32_t *size);
int Skin_FreeData(char **data, int32_t *size);
// The cached (or now loaded and cached) image and ".info" files of a bitmap font;
// the skin owns the blocks until it is destroyed. 1 or 0.
int Skin_GetFont(SkinStruct *skin, const char *fontName, const char **info, int32_t *infoSize,
                 const char **image, int32_t *imageSize);
int Skin_GetXML(SkinStruct *skin, XMLStruct **document);
int Skin_GetScript(SkinStruct *skin, XMLScriptStruct **script);
int Skin_GetControlManager(SkinStruct *skin, ControlManagerStruct **manager);

// Internal: folds the "Script" elements of a file's text into scripts of the same
// Name already in document, rewriting the text (a new, possibly larger block in
// *text of *size + 1 bytes, freed with Skin_FreeData) to hold only the rest. 1.
int Skin_MergeScripts(XMLStruct *document, char **text, int32_t *size);
// Appends a copy of source (name, text, attributes, children) to parent. 1.
int Skin_MergeNode(XMLStruct *document, XMLNodeStruct *parent, XMLNodeStruct *source);

// ---- Run loops, scripts and timers -----------------------------------------------------
// Runs a nested loop (one due timer, then at most one window message, in turn) until
// Skin_ExitLoop with its id: 1 and the exit code; 0 with "Loop (%p) already exists\n"
// when a loop with that id runs. Needs the window manager.
int Skin_EnterLoop(SkinStruct *skin, void *id, int32_t *exitCode);
int Skin_RunLoopInt(SkinStruct *skin, void *id, int32_t *exitCode);
// Ends the loop with that id at its next check; 0 with "Loop (%p) not found\n".
int Skin_ExitLoop(SkinStruct *skin, void *id, int32_t exitCode);
int Skin_EndLoopInt(SkinStruct *skin, void *id, int32_t exitCode);
// Runs the named script of "Application.Scripts" with "This" set to thisObject (NULL:
// the null object), restoring the caller's "This" afterwards. 1 when every statement
// succeeded; result holds the last statement's value.
int Skin_ExecuteScript(SkinStruct *skin, IScriptingObject *thisObject, const char *name);
int Skin_RunScriptInt(SkinStruct *skin, IScriptingObject *thisObject, const char *name);
int Skin_ExecuteScriptReturn(SkinStruct *skin, IScriptingObject *thisObject, const char *name,
                             PropertyStruct *result);
int Skin_RunScriptReturnInt(SkinStruct *skin, IScriptingObject *thisObject, const char *name,
                            PropertyStruct *result);
int Skin_AddTimerInt(SkinStruct *skin, TimerCallback callback, void *userData, int start, int repeat,
                     TimerStruct **timer, double interval);
// A started, repeating timer that runs the record's script with a null "This".
int Skin_AddScriptTimer(SkinStruct *skin, XMLScriptTimerStruct *record, TimerStruct **timer, double interval);
// The tick: TICK to every control, then the windows' dirty areas repainted.
void Skin_OnTick(TimerStruct *timer, void *skin);

// ---- Objects from the document ------------------------------------------------------------
// The first child of the element at path whose name and "Name" attribute equal the
// given ones (ASCII case ignored). 1 or 0.
int Skin_FindNode(SkinStruct *skin, const char *path, const char *elementName, const char *nameValue,
                  XMLNodeStruct **node);
// Builds the "Object" of that Name among the children of path. 1 or 0 (with a line).
int Skin_CreateObjectByName(SkinStruct *skin, const char *path, const char *objectName, IScriptingObject *parent,
                            IScriptingObject **object);
// Builds one "Object" element: the class's object, named, with its children applied
// in order. A failed build disposes and releases what was built. With object NULL the
// new object's reference is released (its parent holds it). 1 or 0.
int Skin_CreateObjectFromNode(SkinStruct *skin, IScriptingObject *parent, XMLNodeStruct *node,
                              IScriptingObject **object);
// An object of a class without an element (type and container set, no name). 1 or 0.
int Skin_CreateObjectOfClass(SkinStruct *skin, const char *className, IScriptingObject *parent,
                             IScriptingObject **object);
int Skin_CreateControlObject(SkinStruct *skin, const char *typeName, IScriptingObject *parent,
                             IScriptingObject **object);
int Skin_CreateCursorObject(SkinStruct *skin, const char *className, IScriptingObject *parent,
                            IScriptingObject **object);
// Internal.
int Skin_ApplyNodeChildren(SkinStruct *skin, IScriptingObject *object, XMLNodeStruct *node);
int Skin_SetPropertyFromNode(IScriptingObject *object, SkinStruct *skin, XMLNodeStruct *node, const char *name);
// The decoded text of an encoded value into a managed string. 1.
int Skin_UnescapeText(const char *text, char **managedString);
