// bcontrol.h — control objects and the control manager: the reference-counted
// records of every visible element of a skin, in trees (top-level controls with a
// window each, and their children), their procedures and the numbered messages the
// framework sends them, their scripting interface and built-in properties, the tick.
//
// UI thread only, no locks. Procedures may re-enter the framework while they handle
// a message (send messages, change geometry, run scripts, dispose controls).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <type_traits>

#include "runtime/linked.h"
#include "ui/property.h"
#include "ui/propertyset.h"
#include "ui/rectangle.h"
#include "ui/skin.h"

struct ControlStruct;
struct ControlManagerStruct;

extern const char ControlTag[];
extern const char ControlManagerTag[];
extern const char ControlListTag[];

// ---- Messages -----------------------------------------------------------------------
// Each argument is one ControlWord. "ptr" marks the arguments that are pointers; the
// others are 32-bit values widened to a word. Coordinates are signed pixels relative
// to the receiving control; rectangles are in the control's own coordinates.
enum ControlMessage : int32_t {
    CONTROL_MESSAGECREATE = 1,       // ptr void **dataSlot, ptr ControlStruct *owner, ptr next (NULL), ptr next data (NULL)
    CONTROL_MESSAGEDESTROY = 2,      // ptr void **dataSlot
    CONTROL_MESSAGETICK = 3,         // -
    CONTROL_MESSAGEPAINT = 4,        // ptr CanvasStruct *canvas, ptr Rectangle *clip; 0: the clip is filled white
    CONTROL_MESSAGEPAINTDONE = 5,    // ptr CanvasStruct *canvas, ptr Rectangle *clip
    CONTROL_MESSAGECLOSE = 6,        // -; nonzero on a modal control ends its run with 1
    CONTROL_MESSAGEACTIVATE = 7,     // -
    CONTROL_MESSAGEDEACTIVATE = 8,   // -
    CONTROL_MESSAGESIZE = 9,         // ptr int32_t *width, ptr int32_t *height (may be rewritten)
    CONTROL_MESSAGESIZED = 10,       // width, height
    CONTROL_MESSAGEMOVE = 11,        // ptr int32_t *x, ptr int32_t *y (may be rewritten)
    CONTROL_MESSAGEMOVED = 12,       // x, y
    CONTROL_MESSAGESHOW = 13,        // -
    CONTROL_MESSAGEHIDE = 14,        // -
    CONTROL_MESSAGEENABLE = 15,      // -
    CONTROL_MESSAGEDISABLE = 16,     // -
    CONTROL_MESSAGECAPTURE = 17,     // -
    CONTROL_MESSAGECAPTURELOST = 18, // -
    CONTROL_MESSAGEFOCUS = 19,       // -
    CONTROL_MESSAGEFOCUSLOST = 20,   // -
    // 21 to 29 carry no message.
    CONTROL_MESSAGEHITTEST = 30,     // x, y, ptr int32_t *transparent (preset 0); 1 with *transparent 1: not hit
    CONTROL_MESSAGEMOUSEENTER = 31,  // -
    CONTROL_MESSAGEMOUSELEAVE = 32,  // -
    CONTROL_MESSAGEMOUSEMOVE = 33,   // x, y, buttons (1 left, 2 right, 4 middle)
    CONTROL_MESSAGELBUTTONDOWN = 34, // x, y
    CONTROL_MESSAGELBUTTONUP = 35,   // x, y
    CONTROL_MESSAGERBUTTONDOWN = 36, // x, y
    CONTROL_MESSAGERBUTTONUP = 37,   // x, y
    CONTROL_MESSAGEMBUTTONDOWN = 38, // x, y
    CONTROL_MESSAGEMBUTTONUP = 39,   // x, y
    CONTROL_MESSAGEKEYDOWN = 40,     // key, modifiers (1 Shift, 2 Ctrl, 4 Alt), repeat; exactly 1: consumed
    CONTROL_MESSAGECHAR = 41,        // character, modifiers, repeat
    CONTROL_MESSAGEKEYUP = 42,       // key, modifiers
    CONTROL_MESSAGEMINIMIZE = 43,    // -
    CONTROL_MESSAGERESTORE = 44,     // -
    CONTROL_MESSAGEDOUBLECLICK = 45, // x, y
    CONTROL_MESSAGEMODALBEGIN = 46,  // -
    CONTROL_MESSAGEMODALEND = 47,    // -
    CONTROL_MESSAGECHILDADDED = 48,  // ptr ControlStruct *child (to the parent)
    CONTROL_MESSAGECHILDRECT = 49,   // ptr ControlStruct *child, ptr Rectangle *area; nonzero: area (parent coordinates) holds
};

// One argument as the word it travels as: pointers keep all their bits, numbers are
// sign-extended. Anything else does not compile.
template <typename T>
inline ControlWord Control_Word(T value)
{
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<ControlWord>(value);
    else if constexpr (std::is_null_pointer_v<T>)
        return 0;
    else {
        static_assert(std::is_integral_v<T> || std::is_enum_v<T>, "control message arguments are words");
        return static_cast<ControlWord>(value);
    }
}

// Reading a procedure's arguments, one word each, in the order of the table above.
// va_list is passed by reference so consecutive reads advance it.
template <typename T>
inline T *ControlArg_Pointer(va_list &args)
{
    return reinterpret_cast<T *>(va_arg(args, ControlWord));
}
inline int32_t ControlArg_Int32(va_list &args)
{
    return static_cast<int32_t>(va_arg(args, ControlWord));
}

// ---- Records ----------------------------------------------------------------------------
// Links of a control in its parent's children or in the manager's top-level list.
struct ControlLinks {
    using Member = ControlStruct;
    static const char *TagText() { return ControlListTag; }
    static LinkedLinks<ControlStruct> &Of(ControlStruct *member);
};
using ControlList = LinkedList<ControlLinks>;

// Invariants: a live control sits in exactly one list (its parent's children or the
// manager's top-level list); refCount > 0 while the record exists; it is freed only
// when the count reaches 0 after disposal. Fields are the framework's: control types
// reach them through the functions below.
struct ControlStruct {
    const char *tag;                 // ControlTag
    IWindowCallback windowCallback;  // its address is the window's owner
    IScriptingObject object;         // its address is the control as scripts see it
    int32_t refCount;                // 2 after creation: the tree's and the creator's
    int32_t disposed;
    ControlManagerStruct *manager;   // cleared on disposal
    IWindow *window;                 // top-level controls only
    LinkedLinks<ControlStruct> links;
    ControlStruct *parent;           // NULL for a top-level control
    ControlList children;            // the last child is the topmost
    Rectangle paintRect;             // window coordinates, written at every paint
    char *name;                      // managed string
    char *typeName;                  // managed string
    SkinControlProcedure procedure;
    void *data;                      // the procedure's record
    int32_t verbose;
    int32_t visible;
    int32_t disabled;
    int32_t windowX;                 // relative to the parent (top-level: screen)
    int32_t windowY;
    int32_t width;
    int32_t height;
    int32_t tabStop;
    int32_t tabGroup;                // stored and reported only
    int32_t isModal;
    int32_t modalChildren;           // modal runs using this control as their parent
    IScriptingObject *cursor;        // one reference held, or NULL
    PropertySetStruct *properties;   // NULL once disposed
};

inline LinkedLinks<ControlStruct> &ControlLinks::Of(ControlStruct *member)
{
    return member->links;
}

struct ControlManagerStruct {
    const char *tag;            // ControlManagerTag
    void *owner;                // the skin, opaque here
    ISkin *skin;                // services: windows, timers, scripts, loops, keys, clipboard
    ControlList controls;       // top-level controls in creation order
    // Plain pointers (no references); disposal clears them.
    ControlStruct *activeControl;
    ControlStruct *captureControl;
    ControlStruct *mouseOverControl;
    ControlStruct *focusControl;
};

// ---- Manager --------------------------------------------------------------------------
// A NULL handle is fatal. 1.
int ControlManager_Create(ControlManagerStruct **handle);
// Clears *handle; fatal unless every control was disposed and no control is recorded
// as active, capture, focus or mouse-over. 1.
int ControlManager_Destroy(ControlManagerStruct **handle);
// Fatal while top-level controls exist, and for NULL. 1.
int ControlManager_SetSkinService(ControlManagerStruct *manager, ISkin *skin);
int ControlManager_SetOwner(ControlManagerStruct *manager, void *owner);
int ControlManager_GetOwner(ControlManagerStruct *manager, void **owner);
// The first top-level control with a new reference; 0 and NULL when there is none.
int ControlManager_GetFirstControl(ControlManagerStruct *manager, ControlStruct **control);
// TICK to every control, top-level controls in order, parents before children. A
// control may be disposed by its own TICK: the walk goes on from it. 1.
int ControlManager_Tick(ControlManagerStruct *manager);

// ---- Life cycle and references ----------------------------------------------------------
// Every function below takes the control first (NULL or a foreign tag is fatal) and,
// except IsDisposed, GetObject, GetTopLevel, AddRef and Release, refuses a disposed
// control with "Control [%s]:[%s]: disposed\n" and 0.
//
// A control under parent (NULL: top-level, with a new hidden window at (0, 0) of
// 100 x 100) holding two references (the tree's and *control's); its built-in
// properties are registered. 0 when the parent is disposed.
int Control_Create(ControlStruct *parent, ControlManagerStruct *manager, ControlStruct **control);
// DESTROY to the old procedure, then CREATE to the new one and CHILDADDED to the
// parent. 1.
int Control_SetProcedure(ControlStruct *control, SkinControlProcedure procedure);
int Control_AddRef(ControlStruct *control);
// Clears *handle, then drops one reference; the last one frees the disposed record.
int Control_Release(ControlStruct **handle);
// Disposes the control and its subtree, deepest first: DESTROY to each, its window
// destroyed, the tree's reference dropped. Records stay valid until released. 1.
int Control_Dispose(ControlStruct *control);
// The Disposed flag.
int Control_IsDisposed(ControlStruct *control);

// Sends a message: the procedure's answer; 0 for a disposed control (with the log
// line) or one without a procedure. Every argument becomes one ControlWord.
int Control_CheckSend(ControlStruct *control);
template <typename... A>
inline int32_t Control_SendMessage(ControlStruct *control, int32_t code, A... args)
{
    if (!Control_CheckSend(control))
        return 0;
    return control->procedure(control->data, code, Control_Word(args)...);
}
// One sender per message, passing exactly the arguments of the table.
int32_t Control_SendCreate(ControlStruct *control, void **dataSlot, ControlStruct *owner);
int32_t Control_SendDestroy(ControlStruct *control, void **dataSlot);
int32_t Control_SendTick(ControlStruct *control);
int32_t Control_SendPaint(ControlStruct *control, CanvasStruct *canvas, Rectangle *clip);
int32_t Control_SendPaintDone(ControlStruct *control, CanvasStruct *canvas, Rectangle *clip);
int32_t Control_SendClose(ControlStruct *control);
int32_t Control_SendActivate(ControlStruct *control);
int32_t Control_SendDeactivate(ControlStruct *control);
int32_t Control_SendSize(ControlStruct *control, int32_t *width, int32_t *height);
int32_t Control_SendSized(ControlStruct *control, int32_t width, int32_t height);
int32_t Control_SendMove(ControlStruct *control, int32_t *x, int32_t *y);
int32_t Control_SendMoved(ControlStruct *control, int32_t x, int32_t y);
int32_t Control_SendShow(ControlStruct *control);
int32_t Control_SendHide(ControlStruct *control);
int32_t Control_SendEnable(ControlStruct *control);
int32_t Control_SendDisable(ControlStruct *control);
int32_t Control_SendCapture(ControlStruct *control);
int32_t Control_SendCaptureLost(ControlStruct *control);
int32_t Control_SendFocus(ControlStruct *control);
int32_t Control_SendFocusLost(ControlStruct *control);
int32_t Control_SendHitTest(ControlStruct *control, int32_t x, int32_t y, int32_t *transparent);
int32_t Control_SendMouseEnter(ControlStruct *control);
int32_t Control_SendMouseLeave(ControlStruct *control);
int32_t Control_SendMouseMove(ControlStruct *control, int32_t x, int32_t y, int32_t buttons);
int32_t Control_SendKeyDown(ControlStruct *control, int32_t key, int32_t modifiers, int32_t repeat);
int32_t Control_SendChar(ControlStruct *control, int32_t character, int32_t modifiers, int32_t repeat);
int32_t Control_SendKeyUp(ControlStruct *control, int32_t key, int32_t modifiers);
int32_t Control_SendMinimize(ControlStruct *control);
int32_t Control_SendRestore(ControlStruct *control);
int32_t Control_SendModalBegin(ControlStruct *control);
int32_t Control_SendModalEnd(ControlStruct *control);
int32_t Control_SendChildAdded(ControlStruct *parent, ControlStruct *child);
int32_t Control_SendChildRect(ControlStruct *parent, ControlStruct *child, Rectangle *area);

// ---- Tree ------------------------------------------------------------------------------
// Parent, first child, next sibling with a new reference; 0 and NULL when none.
int Control_GetParentInt(ControlStruct *control, ControlStruct **parent);
int Control_GetFirstChildInt(ControlStruct *control, ControlStruct **child);
int Control_GetNextInt(ControlStruct *control, ControlStruct **next);
// The root of the control's tree (no reference). 1.
int Control_GetTopLevel(ControlStruct *control, ControlStruct **topLevel);
// 1 when candidate is control or lies below it.
int Control_IsInSubtree(ControlStruct *control, ControlStruct *candidate);

// ---- Fields ------------------------------------------------------------------------------
// Name and type name: copies into the control's strings; the getters give the
// control's own text, valid until it changes.
int Control_SetName(ControlStruct *control, const char *name);
int Control_GetName(ControlStruct *control, const char **name);
int Control_SetTypeName(ControlStruct *control, const char *typeName);
int Control_GetTypeName(ControlStruct *control, const char **typeName);
// Plain field access; no message is sent.
int Control_SetVerbose(ControlStruct *control, int32_t verbose);
int Control_GetVerbose(ControlStruct *control, int32_t *verbose);
int Control_SetTabStop(ControlStruct *control, int32_t tabStop);
int Control_GetTabStop(ControlStruct *control, int32_t *tabStop);
int Control_SetTabGroup(ControlStruct *control, int32_t tabGroup);
int Control_GetTabGroup(ControlStruct *control, int32_t *tabGroup);
int Control_IsModalInt(ControlStruct *control, int32_t *isModal);
int Control_IsVisible(ControlStruct *control, int32_t *visible);
int Control_IsDisabled(ControlStruct *control, int32_t *disabled);
int Control_GetPosition(ControlStruct *control, int32_t *x, int32_t *y);
int Control_GetSize(ControlStruct *control, int32_t *width, int32_t *height);
int Control_GetManager(ControlStruct *control, ControlManagerStruct **manager);
int Control_GetWindow(ControlStruct *control, IWindow **window);
// A copy of the rectangle the control was last painted at (window coordinates).
int Control_GetPaintRect(ControlStruct *control, Rectangle *rectangle);
// The scripting interface (no reference added); also for a disposed control.
int Control_GetObject(ControlStruct *control, IScriptingObject **object);

// ---- Geometry and state ------------------------------------------------------------------
// Shows or hides (a top-level control's window too); SHOW or HIDE; a child's area is
// invalidated in its window. Nothing happens when the flag already has the value. 1.
int Control_SetVisible(ControlStruct *control, int32_t visible);
// Disables or enables (the window too); DISABLE or ENABLE. 1.
int Control_SetDisabled(ControlStruct *control, int32_t disabled);
// MOVE (the procedure may rewrite x and y), then, when the position changed, the new
// position stored, the top-level window moved and invalidated, MOVED. 1.
int Control_SetPosition(ControlStruct *control, int32_t x, int32_t y);
// Sizes below 0 become 0; SIZE (may rewrite), then, when the size changed, stored,
// the window resized and invalidated, SIZED. 1.
int Control_SetSize(ControlStruct *control, int32_t width, int32_t height);

// Marks an area of the control (its coordinates; NULL: all of it) for repainting,
// moved into each ancestor and clipped to it; nothing when the control or an
// ancestor below the top-level control is hidden, or the area is clipped away. 1.
int Control_Invalidate(ControlStruct *control, const Rectangle *area);

// ---- Input, focus and activation -------------------------------------------------------------
// The window events of a top-level control (its IWindowCallback) become messages to
// the controls of its tree: mouse events to the capture holder or the deepest
// control under the pointer (with ENTER and LEAVE as it changes), keys to the focus
// control or else the active one (a Tab key-down not answered 1 moves the focus;
// a key with neither is dropped), activation, minimize, restore and close.
//
// 1 when the point (control coordinates) lies inside and HITTEST does not call it
// transparent.
int Control_HitTest(ControlStruct *control, int32_t x, int32_t y);
// The deepest hit control under top at a window point, and the point in its
// coordinates; 0 and NULL when none is hit. Hidden or disabled controls miss with
// their subtrees.
int Control_FindAtPoint(ControlStruct *top, int32_t x, int32_t y, ControlStruct **control, int32_t *outX,
                        int32_t *outY);
// Makes a top-level control the active one (refused for children, hidden or
// disabled controls, leaving none active), or deactivates the active one and
// activates the most recent other visible, enabled top-level control.
int Control_Activate(ControlStruct *control, int32_t active);
int Control_SetCapture(ControlStruct *control, int32_t capture);
int Control_HasCapture(ControlStruct *control, int32_t *capture);
// Takes the focus (activating the control's top-level control first) or drops it;
// refused for hidden or disabled controls.
int Control_SetFocus(ControlStruct *control, int32_t focus);
int Control_HasFocus(ControlStruct *control, int32_t *focus);
int Control_IsMouseOver(ControlStruct *control, int32_t *over);
// Minimizes or restores a top-level control's window.
int Control_SetMinimized(ControlStruct *control, int32_t minimized);
// The focus to the next (or previous) visible, enabled tab stop of top's tree,
// parents before children, top itself included. 1 when one took it.
int Control_TabNext(ControlStruct *top, ControlStruct *focus, int32_t backward);
// Runs a top-level control modally over an optional top-level modal parent: the
// parent disabled (when it was enabled) for the run, the control shown, activated,
// MODALBEGIN, a nested run loop of the skin until the run ends (its code in
// *endCode), MODALEND, the parent enabled again and, after its last modal child,
// activated. Disposing the control ends its run with code 0. 1; 0 when refused.
int Control_ShowModalInt(ControlStruct *control, ControlStruct *modalParent, int32_t *endCode);
// Ends the control's modal run with code; refused when it does not run modally.
int Control_EndModalInt(ControlStruct *control, int32_t code);

// ---- Painting ------------------------------------------------------------------------------
// Paints the tree of a top-level control into canvas, whose origin and clip (one
// dirty rectangle, window coordinates) the window set: PAINT parent before children
// (an answer 0 fills the clip opaque white), children in list order clipped to what
// the parent allows (CHILDRECT), then PAINTDONE; origin and clip restored. 1.
int Control_PaintWindow(ControlStruct *control, CanvasStruct *canvas);
// Paints control and its visible children: (ox, oy) is its top-left in the window,
// clip an area in its own coordinates (the canvas clip set to it already). 1.
int Control_PaintTree(ControlStruct *control, CanvasStruct *canvas, int32_t ox, int32_t oy, Rectangle clip);

// ---- Properties and scripts ---------------------------------------------------------------
// Adds a property to the control's set: the set's answer (0 for a name in use).
int Control_AddProperty(ControlStruct *control, const char *name, uint32_t type, PropertyGetter getter,
                        void *getterContext, PropertySetter setter, void *setterContext, int32_t serializable);
// Adds a table of properties, all with one context: 0 for a dead control or a name in use.
int Control_AddProperties(ControlStruct *control, const PropertyRow *rows, int32_t count, void *context);
int Control_GetPropertyInfo(ControlStruct *control, const char *name, uint32_t *type, int32_t *readOnly,
                            int32_t *serializable);
int Control_SetProperty(ControlStruct *control, const char *name, PropertyStruct *value);
int Control_GetProperty(ControlStruct *control, const char *name, PropertyStruct *value);
// Replaces the control's cursor object (NULL clears); references are counted. 1.
int Control_SetCursorInt(ControlStruct *control, IScriptingObject *cursor);
// Runs the skin script of that name with This set to the control. 1.
int Control_CallScript(ControlStruct *control, const char *name);
int Control_CallScriptReturn(ControlStruct *control, const char *name, PropertyStruct *result);
// "Control [%s]:[%s]: (%s:%d)\n" naming the control and the place, before a line
// giving the reason of a refusal.
void Control_LogRefusal(ControlStruct *control, const char *file, int32_t line);
