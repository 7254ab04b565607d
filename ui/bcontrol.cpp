// bcontrol.cpp — control objects, the control manager, messages, the scripting
// interface and the built-in properties (bcontrol.h).
#include "ui/bcontrol.h"

#include <algorithm>
#include <cstddef>

#include "runtime/mstring.h"
#include "runtime/ozul-core.h"
#include "runtime/ozul-str.h"
#include "ui/canvas.h"
#include "ui/wininterface.h"

// Keeps trees of skin controls and routes window events, script property access and painting
// through them. A top-level control owns a window, whose callbacks turn mouse, key, activation and
// paint events into messages for the procedure of the control concerned; children have no window
// and draw into that of their top-level ancestor. The manager holds the list of top-level controls
// and four shared records: the active, focused, capturing and mouse-over control. Its skin service
// must be set before the first control is created, and its controls disposed before it is
// destroyed. Handlers may dispose controls or change those records in the middle of a call, so
// much of the code holds references and looks again after sending a message.
static const char OzulModulePath[] = ".\\bcontrol";

// Control_Create stores this pointer in the control and Control_DropReference clears it just
// before the memory is freed, so the tag tells a control from anything else a handle might point
// to.
const char ControlTag[] = "ControlStruct:.\\bcontrol";
const char ControlManagerTag[] = "ControlManagerStruct:.\\bcontrol";
const char ControlListTag[] = "ControlStructLinked:.\\bcontrol";

// The interface tables every control carries (defined at the end).
extern const IWindowCallbackTable ControlWindowCallbackTable;
// The extern matters: a const object at namespace scope has internal linkage by default in C++,
// and Control_Create needs the addresses of both tables before their definitions at the end.
extern const IScriptingObjectTable ControlObjectTable;

// Checks the tag only, so it also accepts a control that is disposed but still referenced.
// Reference counting and the disposed query depend on that; Control_Live is the stricter test for
// operations that need a working control.
static void Control_Check(ControlStruct *control)
{
    OZUL_CHECK_OBJECT(control, ControlTag);
}

static void ControlManager_Check(ControlManagerStruct *manager)
{
    OZUL_CHECK_OBJECT(manager, ControlManagerTag);
}

static const char *Control_TypeText(ControlStruct *control)
{
    return control->typeName ? control->typeName : "";
}

static const char *Control_NameText(ControlStruct *control)
{
    return control->name ? control->name : "";
}

// The tag check every operation starts with, and the refusal of a disposed control.
static int Control_Live(ControlStruct *control)
{
    // The tag is checked before the disposed flag is read, since the flag means nothing if the
    // pointer is not a control. A disposed control is an ordinary refusal, logged and answered
    // with 0, because scripts can still hold references to one.
    Control_Check(control);
    if (control->disposed) {
        Debug_Log("Control [%s]:[%s]: disposed\n", Control_TypeText(control), Control_NameText(control));
        return 0;
    }
    return 1;
}

// The file and line come from OZUL_HERE, which fills both parameters at the call site. The reason
// for the refusal is logged separately by the caller, right after this line.
void Control_LogRefusal(ControlStruct *control, const char *file, int32_t line)
{
    Debug_Log("Control [%s]:[%s]: (%s:%d)\n", Control_TypeText(control), Control_NameText(control), file, line);
}

static const IWindowTable *Control_WindowTable(IWindow *window)
{
    OZUL_CHECK_POINTER(window);
    OZUL_CHECK_POINTER(window->table);
    return window->table;
}

// ---- Messages -------------------------------------------------------------------------

int Control_CheckSend(ControlStruct *control)
{
    // A message needs both a live control and a procedure. This is why disposal sends DESTROY
    // before it sets the disposed flag: afterwards the control would be refused here.
    return Control_Live(control) && control->procedure != nullptr;
}

// The wrappers from here on fix the argument list of each message. A procedure such as
// Button_Callback reads its arguments as C varargs, where nothing checks types, so the count,
// order and width given here are a contract with every procedure: changing an int32_t to an
// int64_t in one wrapper would make receivers misread it. The data slot is passed by address so
// that the procedure can store its own record in it.
int32_t Control_SendCreate(ControlStruct *control, void **dataSlot, ControlStruct *owner)
{
    return Control_SendMessage(control, CONTROL_MESSAGECREATE, dataSlot, owner, nullptr, nullptr);
}
int32_t Control_SendDestroy(ControlStruct *control, void **dataSlot)
{
    return Control_SendMessage(control, CONTROL_MESSAGEDESTROY, dataSlot);
}
int32_t Control_SendTick(ControlStruct *control)
{
    return Control_SendMessage(control, CONTROL_MESSAGETICK);
}
int32_t Control_SendPaint(ControlStruct *control, CanvasStruct *canvas, Rectangle *clip)
{
    return Control_SendMessage(control, CONTROL_MESSAGEPAINT, canvas, clip);
}
int32_t Control_SendPaintDone(ControlStruct *control, CanvasStruct *canvas, Rectangle *clip)
{
    return Control_SendMessage(control, CONTROL_MESSAGEPAINTDONE, canvas, clip);
}
int32_t Control_SendClose(ControlStruct *control)
{
    return Control_SendMessage(control, CONTROL_MESSAGECLOSE);
}
int32_t Control_SendActivate(ControlStruct *control)
{
    return Control_SendMessage(control, CONTROL_MESSAGEACTIVATE);
}
int32_t Control_SendDeactivate(ControlStruct *control)
{
    return Control_SendMessage(control, CONTROL_MESSAGEDEACTIVATE);
}
// Passes the proposed size by address, so the procedure can alter it before it is stored.
// Control_SendSized reports the final values afterwards, by value. MOVE and MOVED are paired in
// the same way.
int32_t Control_SendSize(ControlStruct *control, int32_t *width, int32_t *height)
{
    return Control_SendMessage(control, CONTROL_MESSAGESIZE, width, height);
}
int32_t Control_SendSized(ControlStruct *control, int32_t width, int32_t height)
{
    return Control_SendMessage(control, CONTROL_MESSAGESIZED, width, height);
}
int32_t Control_SendMove(ControlStruct *control, int32_t *x, int32_t *y)
{
    return Control_SendMessage(control, CONTROL_MESSAGEMOVE, x, y);
}
int32_t Control_SendMoved(ControlStruct *control, int32_t x, int32_t y)
{
    return Control_SendMessage(control, CONTROL_MESSAGEMOVED, x, y);
}
int32_t Control_SendShow(ControlStruct *control)
{
    return Control_SendMessage(control, CONTROL_MESSAGESHOW);
}
int32_t Control_SendHide(ControlStruct *control)
{
    return Control_SendMessage(control, CONTROL_MESSAGEHIDE);
}
int32_t Control_SendEnable(ControlStruct *control)
{
    return Control_SendMessage(control, CONTROL_MESSAGEENABLE);
}
int32_t Control_SendDisable(ControlStruct *control)
{
    return Control_SendMessage(control, CONTROL_MESSAGEDISABLE);
}
int32_t Control_SendCapture(ControlStruct *control)
{
    return Control_SendMessage(control, CONTROL_MESSAGECAPTURE);
}
int32_t Control_SendCaptureLost(ControlStruct *control)
{
    return Control_SendMessage(control, CONTROL_MESSAGECAPTURELOST);
}
int32_t Control_SendFocus(ControlStruct *control)
{
    return Control_SendMessage(control, CONTROL_MESSAGEFOCUS);
}
int32_t Control_SendFocusLost(ControlStruct *control)
{
    return Control_SendMessage(control, CONTROL_MESSAGEFOCUSLOST);
}
// The procedure reports through the transparent pointer as well as through its answer;
// Control_HitTest lets the point fall through only when both are 1.
int32_t Control_SendHitTest(ControlStruct *control, int32_t x, int32_t y, int32_t *transparent)
{
    return Control_SendMessage(control, CONTROL_MESSAGEHITTEST, x, y, transparent);
}
int32_t Control_SendMouseEnter(ControlStruct *control)
{
    return Control_SendMessage(control, CONTROL_MESSAGEMOUSEENTER);
}
int32_t Control_SendMouseLeave(ControlStruct *control)
{
    return Control_SendMessage(control, CONTROL_MESSAGEMOUSELEAVE);
}
int32_t Control_SendMouseMove(ControlStruct *control, int32_t x, int32_t y, int32_t buttons)
{
    return Control_SendMessage(control, CONTROL_MESSAGEMOUSEMOVE, x, y, buttons);
}
int32_t Control_SendKeyDown(ControlStruct *control, int32_t key, int32_t modifiers, int32_t repeat)
{
    return Control_SendMessage(control, CONTROL_MESSAGEKEYDOWN, key, modifiers, repeat);
}
int32_t Control_SendChar(ControlStruct *control, int32_t character, int32_t modifiers, int32_t repeat)
{
    return Control_SendMessage(control, CONTROL_MESSAGECHAR, character, modifiers, repeat);
}
int32_t Control_SendKeyUp(ControlStruct *control, int32_t key, int32_t modifiers)
{
    return Control_SendMessage(control, CONTROL_MESSAGEKEYUP, key, modifiers);
}
int32_t Control_SendMinimize(ControlStruct *control)
{
    return Control_SendMessage(control, CONTROL_MESSAGEMINIMIZE);
}
int32_t Control_SendRestore(ControlStruct *control)
{
    return Control_SendMessage(control, CONTROL_MESSAGERESTORE);
}
int32_t Control_SendModalBegin(ControlStruct *control)
{
    return Control_SendMessage(control, CONTROL_MESSAGEMODALBEGIN);
}
int32_t Control_SendModalEnd(ControlStruct *control)
{
    return Control_SendMessage(control, CONTROL_MESSAGEMODALEND);
}
int32_t Control_SendChildAdded(ControlStruct *parent, ControlStruct *child)
{
    return Control_SendMessage(parent, CONTROL_MESSAGECHILDADDED, child);
}
// Sent to the parent, not to the child: a parent's procedure can give the child another area to be
// painted in, in the parent's coordinates. An answer of 0 makes Control_PaintChild use the child's
// own rectangle.
int32_t Control_SendChildRect(ControlStruct *parent, ControlStruct *child, Rectangle *area)
{
    return Control_SendMessage(parent, CONTROL_MESSAGECHILDRECT, child, area);
}

// ---- Manager ---------------------------------------------------------------------------

int ControlManager_Create(ControlManagerStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    // Only the tag and the list are set here. The skin, the owner and the four control records are
    // not, so the code relies on Memory_Alloc handing back zeroed memory.
    auto *manager = static_cast<ControlManagerStruct *>(Memory_Alloc(sizeof(ControlManagerStruct), OZUL_HERE));
    manager->tag = ControlManagerTag;
    Linked_Init(&manager->controls);
    *handle = manager;
    return 1;
}

// The checks below hold when every top-level control has been disposed: Control_DisposeTree
// unlinks each control from its list, and Control_Dispose clears the manager's records that point
// into the disposed tree.
int ControlManager_Destroy(ControlManagerStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    ControlManagerStruct *manager = *handle;
    ControlManager_Check(manager);
    *handle = nullptr;
    // The list holds top-level controls only, but children hang below those, so an empty list
    // means that no tree is left.
    if (manager->controls.count != 0)
        OZUL_FATAL("Assertion failed (Linked_IsEmpty(ControlStruct, &ControlManager->ControlList) == TRUE)\n"
                   "Not all control were deleted\n");
    if (manager->activeControl)
        OZUL_FATAL("Assertion failed (ControlManager->ActiveControl == NULL)\nActiveControl is not NULL\n");
    if (manager->captureControl)
        OZUL_FATAL("Assertion failed (ControlManager->CaptureControl == NULL)\nCaptureControl is not NULL\n");
    if (manager->focusControl)
        OZUL_FATAL("Assertion failed (ControlManager->FocusControl == NULL)\nFocusControl is not NULL\n");
    if (manager->mouseOverControl)
        OZUL_FATAL("Assertion failed (ControlManager->MouseOverControl == NULL)\nMouseOverControl is not NULL\n");
    manager->tag = nullptr;
    Memory_Free(manager, sizeof(ControlManagerStruct), OZUL_HERE);
    return 1;
}

// The skin can be replaced only while no control exists, because controls reach it through the
// manager for their windows, scripts and modal loops. The first call has to come before
// Control_Create, which insists on a skin.
int ControlManager_SetSkinService(ControlManagerStruct *manager, ISkin *skin)
{
    ControlManager_Check(manager);
    OZUL_CHECK_POINTER(skin);
    if (manager->controls.count != 0)
        OZUL_FATAL("Assertion failed (Linked_IsEmpty(ControlStruct, &ControlManager->ControlList) == TRUE)\n"
                   "You can't change Script while some controls exist\n");
    manager->skin = skin;
    return 1;
}

int ControlManager_SetOwner(ControlManagerStruct *manager, void *owner)
{
    ControlManager_Check(manager);
    manager->owner = owner;
    return 1;
}

int ControlManager_GetOwner(ControlManagerStruct *manager, void **owner)
{
    ControlManager_Check(manager);
    OZUL_CHECK_POINTER(owner);
    *owner = manager->owner;
    return 1;
}

// Hands out the oldest top-level control with a new reference, which the caller must release. With
// an empty list it stores NULL and answers 0.
int ControlManager_GetFirstControl(ControlManagerStruct *manager, ControlStruct **control)
{
    ControlManager_Check(manager);
    OZUL_CHECK_POINTER(control);
    *control = Linked_GetFirst(&manager->controls);
    if (!*control)
        return 0;
    Control_AddRef(*control);
    return 1;
}

// ---- References --------------------------------------------------------------------------

static void Control_CheckCount(ControlStruct *control)
{
    // A count of zero or below means that a reference was dropped once too often, so it is caught
    // before the count is changed further.
    if (control->refCount <= 0)
        OZUL_FATAL("Assertion failed (Control->RefCount > 0)\nInvalid RefCount (%d)\n", control->refCount);
}

int Control_AddRef(ControlStruct *control)
{
    Control_Check(control);
    Control_CheckCount(control);
    control->refCount++;
    return 1;
}

// Disposal and freeing are separate steps: the memory goes only when the last reference is
// dropped, and by then the control must have been disposed. A new control has a count of 2;
// Control_Dispose takes it to 1, and the creator's Control_Release takes it to 0 and frees it.
// Releasing both references without disposing ends in the fatal check below.
static int Control_DropReference(ControlStruct *control)
{
    Control_Check(control);
    Control_CheckCount(control);
    if (--control->refCount > 0)
        return 1;
    // A control that is not disposed is still linked into its tree, which owns one reference.
    // Reaching zero in that state means that somebody dropped a reference they did not own.
    if (!control->disposed)
        OZUL_FATAL("Assertion failed (Control->Disposed == TRUE)\nObject RefCount seems be corrupted\n");
    ManagedString_Destroy(OZUL_HERE, &control->name);
    ManagedString_Destroy(OZUL_HERE, &control->typeName);
    control->tag = nullptr;
    Memory_Free(control, sizeof(ControlStruct), OZUL_HERE);
    return 1;
}

// Clears the caller's handle before dropping the reference, so the caller is not left with a
// pointer to memory that may have been freed by this very call.
int Control_Release(ControlStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    ControlStruct *control = *handle;
    OZUL_CHECK_POINTER(control);
    *handle = nullptr;
    return Control_DropReference(control);
}

// ---- Tree access ---------------------------------------------------------------------------

// Hands out control (or none) with a new reference.
static int Control_HandOut(ControlStruct *control, ControlStruct **out)
{
    *out = control;
    if (!control)
        return 0;
    Control_AddRef(control);
    return 1;
}

// The answer is 0 both for a refused control and for a control without a parent, with NULL stored
// in either case. When it is 1, the caller owns a reference and must release it.
int Control_GetParentInt(ControlStruct *control, ControlStruct **parent)
{
    OZUL_CHECK_POINTER(parent);
    *parent = nullptr;
    if (!Control_Live(control))
        return 0;
    return Control_HandOut(control->parent, parent);
}

int Control_GetFirstChildInt(ControlStruct *control, ControlStruct **child)
{
    OZUL_CHECK_POINTER(child);
    *child = nullptr;
    if (!Control_Live(control))
        return 0;
    return Control_HandOut(Linked_GetFirst(&control->children), child);
}

// Works for children and for top-level controls alike, since both kinds are chained through the
// same links.
int Control_GetNextInt(ControlStruct *control, ControlStruct **next)
{
    OZUL_CHECK_POINTER(next);
    *next = nullptr;
    if (!Control_Live(control))
        return 0;
    return Control_HandOut(control->links.next, next);
}

// The result is borrowed: unlike Control_GetParentInt, no reference is added. Only the tag is
// checked, so this also works on a disposed control, which is its own top level because disposal
// clears its parent.
int Control_GetTopLevel(ControlStruct *control, ControlStruct **topLevel)
{
    Control_Check(control);
    OZUL_CHECK_POINTER(topLevel);
    while (control->parent)
        control = control->parent;
    *topLevel = control;
    return 1;
}

// Climbs from the candidate to the root instead of searching downwards, so the cost is the
// candidate's depth. A control counts as part of its own subtree, and a NULL candidate gives 0.
int Control_IsInSubtree(ControlStruct *control, ControlStruct *candidate)
{
    Control_Check(control);
    for (ControlStruct *at = candidate; at; at = at->parent)
        if (at == control)
            return 1;
    return 0;
}

// ---- Creation -------------------------------------------------------------------------------

static void Control_RegisterBuiltIns(ControlStruct *control);
static ISkin *Control_Skin(ControlStruct *control);
static int Control_ActivateInt(ControlManagerStruct *manager, ControlStruct *next);

int Control_Create(ControlStruct *parent, ControlManagerStruct *manager, ControlStruct **out)
{
    ControlManager_Check(manager);
    OZUL_CHECK_POINTER(out);
    OZUL_CHECK_POINTER(manager->skin);
    *out = nullptr;
    if (parent && !Control_Live(parent))
        return 0;
    // The fields not set below, such as procedure, cursor, visible and the position, are expected
    // to be zero from Memory_Alloc. A new control therefore starts hidden at 0,0 with no
    // procedure.
    auto *control = static_cast<ControlStruct *>(Memory_Alloc(sizeof(ControlStruct), OZUL_HERE));
    *out = control;
    control->tag = ControlTag;
    control->windowCallback.table = &ControlWindowCallbackTable;
    control->object.table = &ControlObjectTable;
    // One reference belongs to the tree and is dropped by Control_DisposeTree; the other goes to
    // the caller through out and is dropped by Control_Release.
    control->refCount = 2;
    control->manager = manager;
    control->parent = parent;
    Linked_Init(&control->children);
    ManagedString_Create(OZUL_HERE, &control->name);
    ManagedString_Create(OZUL_HERE, &control->typeName);
    control->width = 100;
    control->height = 100;
    // Only a top-level control gets a window. The rest of the code relies on this: a NULL window
    // marks a child, and drawing, capture and cursor changes look up the window at the top of the
    // tree.
    if (!parent) {
        Linked_Append(&manager->controls, control);
        ISkin *skin = manager->skin;
        OZUL_CHECK_POINTER(skin->table);
        OZUL_CHECK_POINTER(skin->table->CreateWindow);
        skin->table->CreateWindow(skin, &control->windowCallback, &control->window);
        const IWindowTable *window = Control_WindowTable(control->window);
        OZUL_CHECK_POINTER(window->SetRect);
        window->SetRect(control->window, control->windowX, control->windowY, control->width, control->height);
    } else {
        // A child starts with its parent's cursor. It is copied once, with a reference of its own,
        // so a later change of the parent's cursor does not reach existing children.
        Linked_Append(&parent->children, control);
        if (parent->cursor)
            Control_SetCursorInt(control, parent->cursor);
    }
    PropertySet_Create(&control->properties);
    Control_RegisterBuiltIns(control);
    return 1;
}

// The old procedure gets DESTROY while its data slot is still intact, so it can free its record.
// The slot is then cleared, so the new procedure never sees data of another type. NULL is accepted
// and leaves the control without a procedure.
int Control_SetProcedure(ControlStruct *control, SkinControlProcedure procedure)
{
    if (!Control_Live(control))
        return 0;
    if (control->procedure)
        Control_SendDestroy(control, &control->data);
    control->procedure = procedure;
    control->data = nullptr;
    if (procedure)
        Control_SendCreate(control, &control->data, control);
    // The parent is told only after CREATE, when the child's procedure has set itself up. CREATE
    // may have disposed the control, in which case there is nothing to announce.
    if (control->parent && !control->disposed)
        Control_SendChildAdded(control->parent, control);
    return 1;
}

// ---- Disposal --------------------------------------------------------------------------------

// Deepest first: the children (always the current first one), then the control
// itself. The control may be freed by the last line.
static void Control_DisposeTree(ControlStruct *control)
{
    // Each child unlinks itself, so the first child is a different one every time and the loop
    // ends when the list is empty. Stepping through the links instead would follow controls that
    // may already have been freed.
    while (ControlStruct *child = Linked_GetFirst(&control->children))
        Control_DisposeTree(child);
    // Unlinking needs the parent or the manager, so it comes before both pointers are cleared
    // below.
    if (control->parent)
        Linked_Unlink(&control->parent->children, control);
    else
        Linked_Unlink(&control->manager->controls, control);
    if (control->isModal) {
        // Its run has no other way to end: it ends as if closed, with code 0.
        control->isModal = 0;
        // Control_Skin reads the manager, so the modal run has to be ended before the manager
        // pointer is cleared.
        ISkin *skin = Control_Skin(control);
        OZUL_CHECK_POINTER(skin->table->EndLoop);
        skin->table->EndLoop(skin, control, 0);
    }
    control->parent = nullptr;
    control->manager = nullptr;
    // DESTROY is sent while the control still counts as live, since a disposed one takes no
    // messages. The control is already out of its tree by then: its parent and manager are NULL
    // and its children are gone.
    if (control->procedure)
        Control_SendDestroy(control, &control->data);
    control->procedure = nullptr;
    control->data = nullptr;
    // The field is cleared before the reference is released, so code run by the release does not
    // find a cursor that the control no longer owns.
    if (IScriptingObject *cursor = control->cursor) {
        control->cursor = nullptr;
        ScriptingObject_Release(cursor);
    }
    PropertySet_Destroy(&control->properties);
    control->disposed = 1;
    // Drops the tree's own reference. If nobody else holds one, this frees the control, which is
    // why the flag is set first and nothing is touched afterwards.
    Control_DropReference(control);
}

// Clears the manager's records before the tree comes down, so none of them can point to a freed
// control. The holders get no LEAVE, FOCUSLOST or CAPTURELOST message for this; DESTROY is what
// they hear. The manager is read at the start because the control's own pointer to it is cleared
// on the way.
int Control_Dispose(ControlStruct *control)
{
    if (!Control_Live(control))
        return 0;
    ControlManagerStruct *manager = control->manager;
    if (manager->captureControl && Control_IsInSubtree(control, manager->captureControl))
        manager->captureControl = nullptr;
    if (manager->focusControl && Control_IsInSubtree(control, manager->focusControl))
        manager->focusControl = nullptr;
    if (manager->mouseOverControl && Control_IsInSubtree(control, manager->mouseOverControl))
        manager->mouseOverControl = nullptr;
    // Compared with the control alone, not with its subtree, because only top-level controls
    // become active.
    if (manager->activeControl == control)
        manager->activeControl = nullptr;
    if (IWindow *window = control->window) {
        const IWindowTable *table = Control_WindowTable(window);
        OZUL_CHECK_POINTER(table->Destroy);
        table->Destroy(window);
        control->window = nullptr;
    }
    Control_DisposeTree(control);
    return 1;
}

int Control_IsDisposed(ControlStruct *control)
{
    Control_Check(control);
    return control->disposed;
}

// ---- Tick ---------------------------------------------------------------------------------------

// A TICK may dispose the control it reaches, its next sibling or its parent: each
// control is held by a reference across its TICK, and so is the next sibling read
// before it. When the ticked control was disposed the walk goes on at that sibling
// (unless it went too; later siblings are then reached by the next tick).
static void ControlManager_TickList(ControlList *list)
{
    // Takes siblings A, B and C. If A disposes B, A is still linked and its next is read afresh as
    // C. If A disposes itself, the walk goes on at B, which was held. If A disposes both, the walk
    // stops, and C gets its tick in the next round.
    ControlStruct *current = Linked_GetFirst(list);
    if (current)
        Control_AddRef(current);
    while (current) {
        ControlStruct *after = current->links.next;
        if (after)
            Control_AddRef(after);
        // A parent ticks before its children. Its disposed flag is tested again after the children
        // have ticked, because a child's handler may dispose the parent.
        Control_SendTick(current);
        if (!current->disposed)
            ControlManager_TickList(&current->children);
        ControlStruct *next = nullptr;
        if (!current->disposed)
            next = current->links.next;
        else if (after && !after->disposed)
            next = after;
        // The next control gets its own reference before the one on after is dropped, because they
        // are often the same control and the drop could otherwise free it.
        if (next)
            Control_AddRef(next);
        if (after)
            Control_DropReference(after);
        Control_DropReference(current);
        current = next;
    }
}

int ControlManager_Tick(ControlManagerStruct *manager)
{
    ControlManager_Check(manager);
    ControlManager_TickList(&manager->controls);
    return 1;
}

// ---- Fields --------------------------------------------------------------------------------------

int Control_SetName(ControlStruct *control, const char *name)
{
    OZUL_CHECK_POINTER(name);
    if (!Control_Live(control))
        return 0;
    return ManagedString_Set(&control->name, OZUL_HERE, name);
}

// The text returned belongs to the control, so the caller must not free it or keep it beyond a
// change of name or the control's release. An unset name reads as an empty string, and a refused
// call stores NULL.
int Control_GetName(ControlStruct *control, const char **name)
{
    OZUL_CHECK_POINTER(name);
    *name = nullptr;
    if (!Control_Live(control))
        return 0;
    *name = Control_NameText(control);
    return 1;
}

int Control_SetTypeName(ControlStruct *control, const char *typeName)
{
    OZUL_CHECK_POINTER(typeName);
    if (!Control_Live(control))
        return 0;
    return ManagedString_Set(&control->typeName, OZUL_HERE, typeName);
}

int Control_GetTypeName(ControlStruct *control, const char **typeName)
{
    OZUL_CHECK_POINTER(typeName);
    *typeName = nullptr;
    if (!Control_Live(control))
        return 0;
    *typeName = Control_TypeText(control);
    return 1;
}

// Plain field access: the live check, then the field.
static int Control_StoreField(ControlStruct *control, int32_t ControlStruct::*field, int32_t value)
{
    if (!Control_Live(control))
        return 0;
    control->*field = value;
    return 1;
}

// The output is zeroed before the live check, so a caller that ignores the answer reads 0 from a
// disposed control instead of an uninitialised value.
static int Control_ReadField(ControlStruct *control, int32_t ControlStruct::*field, int32_t *value)
{
    OZUL_CHECK_POINTER(value);
    *value = 0;
    if (!Control_Live(control))
        return 0;
    *value = control->*field;
    return 1;
}

int Control_SetVerbose(ControlStruct *control, int32_t verbose)
{
    return Control_StoreField(control, &ControlStruct::verbose, verbose);
}
int Control_GetVerbose(ControlStruct *control, int32_t *verbose)
{
    return Control_ReadField(control, &ControlStruct::verbose, verbose);
}
int Control_SetTabStop(ControlStruct *control, int32_t tabStop)
{
    return Control_StoreField(control, &ControlStruct::tabStop, tabStop);
}
int Control_GetTabStop(ControlStruct *control, int32_t *tabStop)
{
    return Control_ReadField(control, &ControlStruct::tabStop, tabStop);
}
int Control_SetTabGroup(ControlStruct *control, int32_t tabGroup)
{
    return Control_StoreField(control, &ControlStruct::tabGroup, tabGroup);
}
int Control_GetTabGroup(ControlStruct *control, int32_t *tabGroup)
{
    return Control_ReadField(control, &ControlStruct::tabGroup, tabGroup);
}
int Control_IsModalInt(ControlStruct *control, int32_t *isModal)
{
    return Control_ReadField(control, &ControlStruct::isModal, isModal);
}
int Control_IsVisible(ControlStruct *control, int32_t *visible)
{
    return Control_ReadField(control, &ControlStruct::visible, visible);
}
int Control_IsDisabled(ControlStruct *control, int32_t *disabled)
{
    return Control_ReadField(control, &ControlStruct::disabled, disabled);
}

// The live check happens inside Control_ReadField, which also stores x. Only y needs to be cleared
// beforehand and filled in afterwards.
int Control_GetPosition(ControlStruct *control, int32_t *x, int32_t *y)
{
    OZUL_CHECK_POINTER(y);
    *y = 0;
    if (!Control_ReadField(control, &ControlStruct::windowX, x))
        return 0;
    *y = control->windowY;
    return 1;
}

int Control_GetSize(ControlStruct *control, int32_t *width, int32_t *height)
{
    OZUL_CHECK_POINTER(height);
    *height = 0;
    if (!Control_ReadField(control, &ControlStruct::width, width))
        return 0;
    *height = control->height;
    return 1;
}

int Control_GetManager(ControlStruct *control, ControlManagerStruct **manager)
{
    OZUL_CHECK_POINTER(manager);
    *manager = nullptr;
    if (!Control_Live(control))
        return 0;
    *manager = control->manager;
    return 1;
}

int Control_GetWindow(ControlStruct *control, IWindow **window)
{
    OZUL_CHECK_POINTER(window);
    *window = nullptr;
    if (!Control_Live(control))
        return 0;
    *window = control->window;
    return 1;
}

int Control_GetPaintRect(ControlStruct *control, Rectangle *rectangle)
{
    OZUL_CHECK_POINTER(rectangle);
    *rectangle = {};
    if (!Control_Live(control))
        return 0;
    *rectangle = control->paintRect;
    return 1;
}

// Hands out the address of the interface embedded in the control, without a new reference.
// Control_FromScripting goes the opposite way. A disposed control is accepted, since scripts can
// still ask it whether it is disposed.
int Control_GetObject(ControlStruct *control, IScriptingObject **object)
{
    Control_Check(control);
    OZUL_CHECK_POINTER(object);
    *object = &control->object;
    return 1;
}

// ---- Geometry and state ------------------------------------------------------------------------

// The window of the control's top-level control, which every child draws into.
static IWindow *Control_TopWindow(ControlStruct *control)
{
    ControlStruct *top = nullptr;
    Control_GetTopLevel(control, &top);
    return top->window;
}

// An area on its way up the tree, kept in 64 bits: script-set positions and sizes
// may sum past the 32-bit range before they are clipped.
struct ControlArea {
    int64_t x, y, width, height;
};

// Moves the area by (dx, dy) and clips it to (clipX, clipY, clipWidth, clipHeight).
// 1 when something is left.
static int Control_MoveAndClip(ControlArea *area, int64_t dx, int64_t dy, int64_t clipX, int64_t clipY,
                               int64_t clipWidth, int64_t clipHeight)
{
    // Works with edges rather than sizes. For example, the area {-10, 5, 50, 20} moved by (100, 0)
    // and clipped to a 120 by 200 rectangle at 0,0 has its left edge at 90 and its right edge at
    // min(140, 120) = 120, which leaves {90, 5, 30, 20}. Negative sizes count as 0, so they give
    // an empty area and the answer 0.
    int64_t left = std::max(area->x + dx, clipX);
    int64_t top = std::max(area->y + dy, clipY);
    int64_t right = std::min(area->x + dx + std::max<int64_t>(area->width, 0), clipX + clipWidth);
    int64_t bottom = std::min(area->y + dy + std::max<int64_t>(area->height, 0), clipY + clipHeight);
    *area = {left, top, std::max<int64_t>(right - left, 0), std::max<int64_t>(bottom - top, 0)};
    return area->width > 0 && area->height > 0;
}

// The area (in top's coordinates) to top's window, clipped to the window.
static void Control_InvalidateTop(ControlStruct *top, ControlArea area)
{
    IWindow *window = top->window;
    // Clipping to the window first also brings the values back into the 32-bit range, which makes
    // the casts below lossless.
    if (!window || !Control_MoveAndClip(&area, 0, 0, 0, 0, top->width, top->height))
        return;
    Rectangle rectangle = {static_cast<int32_t>(area.x), static_cast<int32_t>(area.y),
                           static_cast<int32_t>(area.width), static_cast<int32_t>(area.height)};
    const IWindowTable *table = Control_WindowTable(window);
    OZUL_CHECK_POINTER(table->Invalidate);
    table->Invalidate(window, &rectangle);
}

// The rectangle is in the control's own coordinates, and NULL stands for the whole control. Each
// step up moves the area into the parent's coordinates and clips it to the parent's size. A 50 by
// 20 child at 80,10 in a window 100 wide thus becomes {80, 10, 20, 20}.
int Control_Invalidate(ControlStruct *control, const Rectangle *rectangle)
{
    if (!Control_Live(control))
        return 0;
    ControlArea area = {0, 0, control->width, control->height};
    if (rectangle)
        area = {rectangle->X, rectangle->Y, rectangle->Width, rectangle->Height};
    ControlStruct *current = control;
    for (; current->parent; current = current->parent) {
        ControlStruct *parent = current->parent;
        // A hidden control on the way, or an area clipped to nothing, means there is nothing to
        // repaint. That is success, not a refusal, so the answer is 1.
        if (!current->visible ||
            !Control_MoveAndClip(&area, current->windowX, current->windowY, 0, 0, parent->width, parent->height))
            return 1;
    }
    Control_InvalidateTop(current, area);
    return 1;
}

// A child shown or hidden: its rectangle, clipped by each ancestor's own rectangle.
static void Control_InvalidateChildArea(ControlStruct *child)
{
    // Starts in the parent's coordinates and does not look at the child's own visible flag.
    // Control_Invalidate would stop at a child that has just been hidden, and its old picture
    // would stay on the screen. The child must have a parent.
    ControlArea area = {child->windowX, child->windowY, child->width, child->height};
    ControlStruct *current = child->parent;
    for (; current->parent; current = current->parent) {
        if (!current->visible || !Control_MoveAndClip(&area, current->windowX, current->windowY, current->windowX,
                                                      current->windowY, current->width, current->height))
            return;
    }
    Control_InvalidateTop(current, area);
}

// Used for moves and size changes, where both the old and the new area are affected. Passing no
// rectangle avoids having to work out the two.
static void Control_InvalidateWindow(ControlStruct *control)
{
    if (IWindow *window = Control_TopWindow(control)) {
        const IWindowTable *table = Control_WindowTable(window);
        OZUL_CHECK_POINTER(table->Invalidate);
        table->Invalidate(window, nullptr);
    }
}

// Does nothing for a child, which has no window to move; its position takes effect when its parent
// is painted.
static void Control_PlaceWindow(ControlStruct *control)
{
    if (IWindow *window = control->window) {
        WinInterface_SetRect(window, control->windowX, control->windowY, control->width, control->height);
    }
}

int Control_SetVisible(ControlStruct *control, int32_t visible)
{
    if (!Control_Live(control))
        return 0;
    // Reduced to 0 or 1 so that the comparison holds: 2 and 1 both mean visible and must not count
    // as a change. Without a change there is no message and no repaint.
    visible = visible ? 1 : 0;
    if (control->visible == visible)
        return 1;
    control->visible = visible;
    if (IWindow *window = control->window) {
        WinInterface_SetVisible(window, visible);
    }
    if (visible)
        Control_SendShow(control);
    else
        Control_SendHide(control);
    // A top-level control is shown or hidden through its window. For a child, the area it covers
    // in its parent has to be repainted instead.
    if (control->parent && !control->disposed)
        Control_InvalidateChildArea(control);
    return 1;
}

int Control_SetDisabled(ControlStruct *control, int32_t disabled)
{
    if (!Control_Live(control))
        return 0;
    disabled = disabled ? 1 : 0;
    if (control->disabled == disabled)
        return 1;
    // An active control gives up activation before its disabled flag changes, so its DEACTIVATE
    // handler still sees the old state. Passing NULL also drops the focus, whichever tree holds
    // it.
    if (control->manager->activeControl == control)
        Control_ActivateInt(control->manager, nullptr);
    control->disabled = disabled;
    if (IWindow *window = control->window) {
        WinInterface_SetDisabled(window, disabled);
    }
    if (disabled)
        Control_SendDisable(control);
    else
        Control_SendEnable(control);
    return 1;
}

int Control_SetPosition(ControlStruct *control, int32_t x, int32_t y)
{
    if (!Control_Live(control))
        return 0;
    // The procedure may change x and y through the pointers, for instance to keep the control
    // within limits. The comparison with the current position therefore comes afterwards: if the
    // procedure puts the old values back, nothing moves and no MOVED is sent.
    Control_SendMove(control, &x, &y);
    if (control->disposed || (x == control->windowX && y == control->windowY))
        return 1;
    control->windowX = x;
    control->windowY = y;
    Control_PlaceWindow(control);
    Control_InvalidateWindow(control);
    Control_SendMoved(control, x, y);
    return 1;
}

int Control_SetSize(ControlStruct *control, int32_t width, int32_t height)
{
    if (!Control_Live(control))
        return 0;
    // Negative sizes are raised to 0 before the procedure sees them, so SetSize(-5, 40) proposes 0
    // by 40. What the procedure makes of the values is taken as it stands; the drawing code treats
    // negative sizes as empty.
    width = width > 0 ? width : 0;
    height = height > 0 ? height : 0;
    Control_SendSize(control, &width, &height);
    if (control->disposed || (width == control->width && height == control->height))
        return 1;
    control->width = width;
    control->height = height;
    Control_PlaceWindow(control);
    Control_InvalidateWindow(control);
    Control_SendSized(control, width, height);
    return 1;
}

// ---- Painting ---------------------------------------------------------------------------------------

// Window coordinates of nested controls, summed in 64 bits and kept in range.
static int32_t Control_Offset(int64_t a, int64_t b)
{
    // Saturates instead of wrapping: 2000000000 + 2000000000 gives 2147483647. A wrapped sum would
    // come out negative and place a far-off control back near the window.
    return static_cast<int32_t>(std::clamp<int64_t>(a + b, INT32_MIN, INT32_MAX));
}

static Rectangle Control_Rect(int64_t x, int64_t y, int64_t width, int64_t height)
{
    return {Control_Offset(x, 0), Control_Offset(y, 0), Control_Offset(std::max<int64_t>(width, 0), 0),
            Control_Offset(std::max<int64_t>(height, 0), 0)};
}

static Rectangle Control_Moved(const Rectangle &r, int64_t dx, int64_t dy)
{
    return Control_Rect(static_cast<int64_t>(r.X) + dx, static_cast<int64_t>(r.Y) + dy, r.Width, r.Height);
}

// One child of a painted parent whose top-left lies at (ox, oy) in the window.
static void Control_PaintChild(ControlStruct *parent, ControlStruct *child, CanvasStruct *canvas, int32_t ox,
                               int32_t oy, const Rectangle &clip)
{
    if (!child->visible)
        return;
    // The paint rectangle is in window coordinates and starts at the parent's edge when the child
    // has a negative position, while the drawing origin below keeps the negative offset. Hit
    // testing makes the same distinction with its two points.
    child->paintRect = Control_Rect(static_cast<int64_t>(ox) + std::max(0, child->windowX),
                                    static_cast<int64_t>(oy) + std::max(0, child->windowY),
                                    std::min(parent->paintRect.Width, child->width),
                                    std::min(parent->paintRect.Height, child->height));
    // The area and the clip are both in the parent's coordinates here, so they can be intersected
    // directly.
    Rectangle area = {};
    if (!Control_SendChildRect(parent, child, &area))
        area = Control_Rect(child->windowX, child->windowY, child->width, child->height);
    area = Control_Rect(area.X, area.Y, area.Width, area.Height); // a procedure's negative size is none
    Rectangle visible = {};
    if (child->disposed || !Rectangle_Intersect(&area, &clip, &visible))
        return;
    // With the parent at 10,20, a 40 by 40 child at 30,5 and the clip {0, 0, 50, 100}, the visible
    // part is {30, 5, 20, 40}. The canvas then gets the origin 40,25 and the clip {40, 25, 20,
    // 40}, and the child is painted with {0, 0, 20, 40} in its own coordinates. Siblings need no
    // restoring in between, because each sets both values itself.
    int32_t childX = Control_Offset(ox, child->windowX), childY = Control_Offset(oy, child->windowY);
    Rectangle windowClip = Control_Moved(visible, ox, oy);
    Canvas_SetOrigin(canvas, childX, childY);
    Canvas_SetClip(canvas, &windowClip);
    Control_PaintTree(child, canvas, childX, childY, Control_Moved(visible, -int64_t{child->windowX},
                                                                   -int64_t{child->windowY}));
}

// Paints the control first and then its children from first to last, so later children lie on top;
// hit testing walks them in reverse to match. The visible flag counts only for children, not for
// the top-level control.
int Control_PaintTree(ControlStruct *control, CanvasStruct *canvas, int32_t ox, int32_t oy, Rectangle clip)
{
    if (!Control_Live(control))
        return 0;
    if (control->parent && !control->visible)
        return 1;
    // A procedure may dispose controls while it paints: each is held across its turn.
    Control_AddRef(control);
    // An answer of 0 from the procedure means that it did not paint, so the area is filled rather
    // than left with old content.
    if (!Control_SendPaint(control, canvas, &clip) && !control->disposed)
        Canvas_FillRect(canvas, nullptr, 0xFFFFFFFF);
    ControlStruct *child = control->disposed ? nullptr : Linked_GetFirst(&control->children);
    if (child)
        Control_AddRef(child);
    while (child) {
        Control_PaintChild(control, child, canvas, ox, oy, clip);
        // The next sibling is read after painting, so a change in the list is respected. If the
        // child was disposed, it is out of the list and its links cannot be followed, so the walk
        // ends there.
        ControlStruct *next = child->disposed || control->disposed ? nullptr : child->links.next;
        if (next)
            Control_AddRef(next);
        Control_DropReference(child);
        child = next;
    }
    Control_DropReference(control);
    return 1;
}

// The entry point for a paint event. The control is placed at the canvas's current origin, and
// both origin and clip are saved and put back at the end, so the caller finds its canvas as it
// left it. The early return happens before either has been changed.
int Control_PaintWindow(ControlStruct *control, CanvasStruct *canvas)
{
    if (!Control_Live(control))
        return 0;
    int32_t ox = 0, oy = 0;
    Rectangle saved = {};
    Canvas_GetOrigin(canvas, &ox, &oy);
    Canvas_GetClip(canvas, &saved);
    control->paintRect = Control_Rect(ox, oy, control->width, control->height);
    Rectangle visible = {};
    if (!Rectangle_Intersect(&control->paintRect, &saved, &visible))
        return 1;
    // The same visible area in the control's own coordinates, as PAINT and PAINTDONE expect it;
    // the canvas clip stays in window coordinates.
    Rectangle local = Control_Moved(visible, -int64_t{ox}, -int64_t{oy});
    Canvas_SetClip(canvas, &visible);
    Control_AddRef(control);
    Control_PaintTree(control, canvas, ox, oy, local);
    // Painting the children has moved the origin and the clip. They are set back to this control's
    // values so that PAINTDONE can draw over the children in the same frame as PAINT.
    Canvas_SetOrigin(canvas, ox, oy);
    Canvas_SetClip(canvas, &visible);
    if (!control->disposed)
        Control_SendPaintDone(control, canvas, &local);
    Control_DropReference(control);
    Canvas_SetOrigin(canvas, ox, oy);
    Canvas_SetClip(canvas, &saved);
    return 1;
}

// ---- Properties and scripts ----------------------------------------------------------------------

int Control_AddProperty(ControlStruct *control, const char *name, uint32_t type, PropertyGetter getter,
                        void *getterContext, PropertySetter setter, void *setterContext, int32_t serializable)
{
    if (!Control_Live(control))
        return 0;
    return PropertySet_Add(control->properties, name, type, getter, getterContext, setter, setterContext,
                           serializable);
}

int Control_AddProperties(ControlStruct *control, const PropertyRow *rows, int32_t count, void *context)
{
    if (!Control_Live(control))
        return 0;
    return PropertySet_AddRows(control->properties, rows, count, context);
}

int Control_GetPropertyInfo(ControlStruct *control, const char *name, uint32_t *type, int32_t *readOnly,
                            int32_t *serializable)
{
    if (!Control_Live(control))
        return 0;
    return PropertySet_GetInfo(control->properties, name, type, readOnly, serializable);
}

int Control_SetProperty(ControlStruct *control, const char *name, PropertyStruct *value)
{
    if (!Control_Live(control))
        return 0;
    return PropertySet_Set(control->properties, name, value);
}

int Control_GetProperty(ControlStruct *control, const char *name, PropertyStruct *value)
{
    if (!Control_Live(control))
        return 0;
    return PropertySet_Get(control->properties, name, value);
}

int Control_SetCursorInt(ControlStruct *control, IScriptingObject *cursor)
{
    if (!Control_Live(control))
        return 0;
    // The new reference first: the cursor may be the one already held.
    if (cursor)
        ScriptingObject_AddRef(cursor);
    // The field holds the new cursor before the old one is released, so anything the release sets
    // off finds the control in its final state.
    IScriptingObject *old = control->cursor;
    control->cursor = cursor;
    if (old)
        ScriptingObject_Release(old);
    // The window is told only if the pointer is over this very control. Otherwise
    // Control_TrackPointer shows the cursor when the pointer enters it.
    if (control->manager && control->manager->mouseOverControl == control) {
        if (IWindow *window = Control_TopWindow(control)) {
            const IWindowTable *table = Control_WindowTable(window);
            OZUL_CHECK_POINTER(table->SetCursor);
            table->SetCursor(window, cursor);
        }
    }
    return 1;
}

// Needs a control that still has its manager, so during disposal it can be used only before that
// pointer is cleared.
static ISkin *Control_Skin(ControlStruct *control)
{
    ISkin *skin = control->manager->skin;
    OZUL_CHECK_POINTER(skin);
    OZUL_CHECK_POINTER(skin->table);
    return skin;
}

// A script may dispose the control that runs it, or change the property holding the
// script's name: the control is held across the run and the name copied first.
static int Control_RunScript(ControlStruct *control, const char *name, PropertyStruct *result)
{
    OZUL_CHECK_POINTER(name);
    if (!Control_Live(control))
        return 0;
    ISkin *skin = Control_Skin(control);
    char *copy = nullptr;
    ManagedString_Create(OZUL_HERE, &copy);
    ManagedString_Set(&copy, OZUL_HERE, name);
    Control_AddRef(control);
    // A NULL result selects the variant without a return value. The answer is 1 once the script
    // has been handed to the skin, whatever came of running it.
    if (result) {
        OZUL_CHECK_POINTER(skin->table->RunScriptReturn);
        skin->table->RunScriptReturn(skin, &control->object, copy, result);
    } else {
        OZUL_CHECK_POINTER(skin->table->RunScript);
        skin->table->RunScript(skin, &control->object, copy);
    }
    Control_DropReference(control);
    ManagedString_Destroy(OZUL_HERE, &copy);
    return 1;
}

int Control_CallScript(ControlStruct *control, const char *name)
{
    return Control_RunScript(control, name, nullptr);
}

int Control_CallScriptReturn(ControlStruct *control, const char *name, PropertyStruct *result)
{
    // Checked here because Control_RunScript would take NULL for a call without a result and
    // quietly run the other variant.
    OZUL_CHECK_POINTER(result);
    return Control_RunScript(control, name, result);
}

// ---- Built-in properties --------------------------------------------------------------------------
// Setters answer 1 even when the operation behind them refuses.

static ControlStruct *Control_Of(void *context)
{
    auto *control = static_cast<ControlStruct *>(context);
    Control_Check(control);
    return control;
}

static int32_t Control_Int32Of(PropertyStruct *value)
{
    // Starts at 0, so a value that stores nothing gives 0 and not an undefined number.
    int32_t number = 0;
    Property_GetInt32(value, &number);
    return number;
}

static int32_t Control_BooleanOf(PropertyStruct *value)
{
    int32_t flag = 0;
    Property_GetBoolean(value, &flag);
    return flag;
}

static int Control_GetWindowXProperty(void *context, PropertyStruct *out)
{
    return Property_SetInt32(out, Control_Of(context)->windowX);
}
// Goes through Control_SetPosition with the other coordinate unchanged, so a script's assignment
// sends the same MOVE and MOVED messages and repaints just as a call from code does. Setting
// WindowX and then WindowY therefore makes two separate moves. Width and Height work the same way
// through Control_SetSize.
static int Control_SetWindowXProperty(void *context, PropertyStruct *value)
{
    ControlStruct *control = Control_Of(context);
    Control_SetPosition(control, Control_Int32Of(value), control->windowY);
    return 1;
}
static int Control_GetWindowYProperty(void *context, PropertyStruct *out)
{
    return Property_SetInt32(out, Control_Of(context)->windowY);
}
static int Control_SetWindowYProperty(void *context, PropertyStruct *value)
{
    ControlStruct *control = Control_Of(context);
    Control_SetPosition(control, control->windowX, Control_Int32Of(value));
    return 1;
}
static int Control_GetWidthProperty(void *context, PropertyStruct *out)
{
    return Property_SetInt32(out, Control_Of(context)->width);
}
static int Control_SetWidthProperty(void *context, PropertyStruct *value)
{
    ControlStruct *control = Control_Of(context);
    Control_SetSize(control, Control_Int32Of(value), control->height);
    return 1;
}
static int Control_GetHeightProperty(void *context, PropertyStruct *out)
{
    return Property_SetInt32(out, Control_Of(context)->height);
}
static int Control_SetHeightProperty(void *context, PropertyStruct *value)
{
    ControlStruct *control = Control_Of(context);
    Control_SetSize(control, control->width, Control_Int32Of(value));
    return 1;
}
static int Control_GetVisibleProperty(void *context, PropertyStruct *out)
{
    return Property_SetBoolean(out, Control_Of(context)->visible);
}
static int Control_SetVisibleProperty(void *context, PropertyStruct *value)
{
    Control_SetVisible(Control_Of(context), Control_BooleanOf(value));
    return 1;
}
static int Control_GetVerboseProperty(void *context, PropertyStruct *out)
{
    return Property_SetBoolean(out, Control_Of(context)->verbose);
}
static int Control_SetVerboseProperty(void *context, PropertyStruct *value)
{
    Control_SetVerbose(Control_Of(context), Control_BooleanOf(value));
    return 1;
}
static int Control_GetDisabledProperty(void *context, PropertyStruct *out)
{
    return Property_SetBoolean(out, Control_Of(context)->disabled);
}
static int Control_SetDisabledProperty(void *context, PropertyStruct *value)
{
    Control_SetDisabled(Control_Of(context), Control_BooleanOf(value));
    return 1;
}
static int Control_GetTabStopProperty(void *context, PropertyStruct *out)
{
    return Property_SetBoolean(out, Control_Of(context)->tabStop);
}
static int Control_SetTabStopProperty(void *context, PropertyStruct *value)
{
    Control_SetTabStop(Control_Of(context), Control_BooleanOf(value));
    return 1;
}
static int Control_GetTabGroupProperty(void *context, PropertyStruct *out)
{
    return Property_SetBoolean(out, Control_Of(context)->tabGroup);
}
static int Control_SetTabGroupProperty(void *context, PropertyStruct *value)
{
    Control_SetTabGroup(Control_Of(context), Control_BooleanOf(value));
    return 1;
}
static int Control_GetNameProperty(void *context, PropertyStruct *out)
{
    return Property_SetString(out, Control_NameText(Control_Of(context)));
}
static int Control_SetNameProperty(void *context, PropertyStruct *value)
{
    // A value without text becomes an empty string, because Control_SetName does not accept a NULL
    // pointer.
    const char *text = nullptr;
    Property_GetStringPtr(value, &text);
    Control_SetName(Control_Of(context), text ? text : "");
    return 1;
}
static int Control_GetTypeProperty(void *context, PropertyStruct *out)
{
    return Property_SetString(out, Control_TypeText(Control_Of(context)));
}
// The type name is more than a label: Control_ObjCast compares against it, so changing it here
// changes which casts the control accepts.
static int Control_SetTypeProperty(void *context, PropertyStruct *value)
{
    const char *text = nullptr;
    Property_GetStringPtr(value, &text);
    Control_SetTypeName(Control_Of(context), text ? text : "");
    return 1;
}
// Controls keep no container: reading leaves the value, writing changes nothing.
static int Control_GetContainerProperty(void *, PropertyStruct *)
{
    return 1;
}
static int Control_SetContainerProperty(void *, PropertyStruct *)
{
    return 1;
}
static int Control_GetCursorProperty(void *context, PropertyStruct *out)
{
    return Property_SetObject(out, Control_Of(context)->cursor);
}
static int Control_SetCursorProperty(void *context, PropertyStruct *value)
{
    ControlStruct *control = Control_Of(context);
    IScriptingObject *object = nullptr;
    Property_GetObject(value, &object);
    // Stays NULL unless the cast succeeds. Assigning an object of another kind is therefore logged
    // and also removes the current cursor, just as assigning no object does.
    IScriptingObject *cursor = nullptr;
    void *record = nullptr;
    if (object) {
        // A control's Cast logs its own refusal; other objects are named here.
        if (ScriptingObject_Cast(object, "Cursor", &record))
            cursor = object;
        else {
            Control_LogRefusal(control, OZUL_HERE);
            Debug_Log("Not a cursor object\n");
        }
    }
    Control_SetCursorInt(control, cursor);
    // Gives back the reference obtained with the object from the property value.
    // Control_SetCursorInt has taken one of its own by now, so the cursor survives this.
    if (object)
        ScriptingObject_Release(object);
    return 1;
}

static void Control_RegisterBuiltIns(ControlStruct *control)
{
    struct BuiltIn {
        const char *name;
        uint32_t type;
        PropertyGetter getter;
        PropertySetter setter;
        int32_t serializable;
    };
    // One static table serves all controls; what ties a row to a control is the context passed in
    // the loop below. The 0 in the container row marks it as not serializable, since it holds no
    // value.
    static const BuiltIn builtIns[] = {
        {"WindowX", PROPERTY_TYPE_INT32, Control_GetWindowXProperty, Control_SetWindowXProperty, 1},
        {"WindowY", PROPERTY_TYPE_INT32, Control_GetWindowYProperty, Control_SetWindowYProperty, 1},
        {"Width", PROPERTY_TYPE_INT32, Control_GetWidthProperty, Control_SetWidthProperty, 1},
        {"Height", PROPERTY_TYPE_INT32, Control_GetHeightProperty, Control_SetHeightProperty, 1},
        {"Visible", PROPERTY_TYPE_BOOLEAN, Control_GetVisibleProperty, Control_SetVisibleProperty, 1},
        {"Verbose", PROPERTY_TYPE_BOOLEAN, Control_GetVerboseProperty, Control_SetVerboseProperty, 1},
        {"Disabled", PROPERTY_TYPE_BOOLEAN, Control_GetDisabledProperty, Control_SetDisabledProperty, 1},
        {"TabStop", PROPERTY_TYPE_BOOLEAN, Control_GetTabStopProperty, Control_SetTabStopProperty, 1},
        {"TabGroup", PROPERTY_TYPE_BOOLEAN, Control_GetTabGroupProperty, Control_SetTabGroupProperty, 1},
        {"IScriptingObjectName", PROPERTY_TYPE_STRING, Control_GetNameProperty, Control_SetNameProperty, 1},
        {"IScriptingObjectType", PROPERTY_TYPE_STRING, Control_GetTypeProperty, Control_SetTypeProperty, 1},
        {"IScriptingObjectContainer", PROPERTY_TYPE_HANDLE, Control_GetContainerProperty,
         Control_SetContainerProperty, 0},
        {"Cursor", PROPERTY_TYPE_OBJECT, Control_GetCursorProperty, Control_SetCursorProperty, 1},
    };
    for (const BuiltIn &p : builtIns)
        PropertySet_Add(control->properties, p.name, p.type, p.getter, control, p.setter, control, p.serializable);
}

// ---- Scripting interface -------------------------------------------------------------------------

static ControlStruct *Control_FromScripting(IScriptingObject *self)
{
    OZUL_CHECK_POINTER(self);
    auto *control =
        reinterpret_cast<ControlStruct *>(reinterpret_cast<char *>(self) - offsetof(ControlStruct, object));
    Control_Check(control);
    return control;
}

static int Control_ObjAddRef(IScriptingObject *self)
{
    return Control_AddRef(Control_FromScripting(self));
}
// Drops the reference directly, since the interface passes the object itself and not a handle that
// could be cleared. After the last reference the object is gone.
static int Control_ObjRelease(IScriptingObject *self)
{
    return Control_DropReference(Control_FromScripting(self));
}
static int Control_ObjDispose(IScriptingObject *self)
{
    return Control_Dispose(Control_FromScripting(self));
}
static int Control_ObjIsDisposed(IScriptingObject *self)
{
    return Control_IsDisposed(Control_FromScripting(self));
}
static int Control_ObjGetPropertyInfo(IScriptingObject *self, const char *name, uint32_t *type, int32_t *readOnly,
                                      int32_t *serializable)
{
    return Control_GetPropertyInfo(Control_FromScripting(self), name, type, readOnly, serializable);
}
static int Control_ObjSetProperty(IScriptingObject *self, const char *name, PropertyStruct *value)
{
    return Control_SetProperty(Control_FromScripting(self), name, value);
}
static int Control_ObjGetProperty(IScriptingObject *self, const char *name, PropertyStruct *value)
{
    return Control_GetProperty(Control_FromScripting(self), name, value);
}
// Accepts the general name Control or the control's own type name, ignoring case. The pointer
// handed out carries no new reference, so it is good only as long as the caller's own reference. A
// refusal stores NULL and is logged.
static int Control_ObjCast(IScriptingObject *self, const char *typeName, void **out)
{
    ControlStruct *control = Control_FromScripting(self);
    OZUL_CHECK_POINTER(typeName);
    OZUL_CHECK_POINTER(out);
    *out = nullptr;
    if (!Control_Live(control))
        return 0;
    if (String_EqualNoCase(typeName, "Control") || String_EqualNoCase(typeName, Control_TypeText(control))) {
        *out = control;
        return 1;
    }
    Control_LogRefusal(control, OZUL_HERE);
    Debug_Log("Unable to cast to (%s)\n", typeName);
    return 0;
}

const IScriptingObjectTable ControlObjectTable = {
    .AddRef = Control_ObjAddRef,
    .Release = Control_ObjRelease,
    .Dispose = Control_ObjDispose,
    .IsDisposed = Control_ObjIsDisposed,
    .GetPropertyInfo = Control_ObjGetPropertyInfo,
    .SetProperty = Control_ObjSetProperty,
    .GetProperty = Control_ObjGetProperty,
    .Cast = Control_ObjCast,
};

// Passes a NULL cursor on to the window as it is; callers use that when the pointer is over no
// control.
static void Control_ShowCursor(ControlStruct *top, IScriptingObject *cursor)
{
    if (IWindow *window = top->window) {
        const IWindowTable *table = Control_WindowTable(window);
        OZUL_CHECK_POINTER(table->SetCursor);
        table->SetCursor(window, cursor);
    }
}

static ControlStruct *Control_TopOf(ControlStruct *control)
{
    ControlStruct *top = nullptr;
    Control_GetTopLevel(control, &top);
    return top;
}

// ---- Activation ------------------------------------------------------------------------------------

// The active control becomes next (NULL: none): the old one deactivated, a focus in
// another tree dropped, then next checked and activated.
static int Control_ActivateInt(ControlManagerStruct *manager, ControlStruct *next)
{
    // The record is cleared before any message goes out, so handlers find no active control during
    // the change. A refusal further down comes too late to undo this: the old control has already
    // been deactivated.
    ControlStruct *previous = manager->activeControl;
    manager->activeControl = nullptr;
    // With next NULL this is true for a focus in any tree, since a control always has a top level.
    // Deactivating without a successor therefore always drops the focus too.
    if (manager->focusControl && Control_TopOf(manager->focusControl) != next)
        Control_SetFocus(manager->focusControl, 0);
    if (previous) {
        if (previous->window)
            WinInterface_Activate(previous->window, 0);
        Control_SendDeactivate(previous);
    }
    if (!next)
        return 1;
    if (!Control_Live(next))
        return 0;
    // The first reason that applies is reported, so a hidden and disabled top-level control is
    // logged as invisible.
    const char *refusal = next->parent      ? "Only top-level controls can be activated\n"
                          : !next->visible  ? "You can't activate invisible control\n"
                          : next->disabled  ? "You can't activate disabled control\n"
                                            : nullptr;
    if (refusal) {
        Control_LogRefusal(next, OZUL_HERE);
        Debug_Log("%s", refusal);
        return 0;
    }
    manager->activeControl = next;
    if (next->window)
        WinInterface_Activate(next->window, 1);
    Control_SendActivate(next);
    return 1;
}

int Control_Activate(ControlStruct *control, int32_t active)
{
    if (!Control_Live(control))
        return 0;
    ControlManagerStruct *manager = control->manager;
    // Activating the control that is already active succeeds without sending messages, so callers
    // can ask for it freely.
    if (active)
        return manager->activeControl == control ? 1 : Control_ActivateInt(manager, control);
    if (manager->activeControl != control)
        return 1;
    // New controls are appended to the list, so searching from its end finds the newest first.
    // With A, B and C created in that order, deactivating C activates B if it is visible and
    // enabled, and A otherwise. If neither qualifies, no control is active and the answer is still
    // 1.
    Control_ActivateInt(manager, nullptr);
    // The most recently created other top-level control that can take it.
    for (ControlStruct *other = manager->controls.last; other; other = other->links.previous)
        if (other != control && other->visible && !other->disabled)
            return Control_Activate(other, 1);
    return 1;
}

// ---- Focus and capture ------------------------------------------------------------------------------

int Control_SetFocus(ControlStruct *control, int32_t focus)
{
    if (!Control_Live(control))
        return 0;
    ControlManagerStruct *manager = control->manager;
    if (!focus) {
        // Giving up a focus that the control does not hold changes nothing and counts as success,
        // so it cannot take the focus from another control.
        if (manager->focusControl == control) {
            manager->focusControl = nullptr;
            Control_SendFocusLost(control);
        }
        return 1;
    }
    if (control->disabled || !control->visible) {
        Control_LogRefusal(control, OZUL_HERE);
        Debug_Log(control->disabled ? "You cannt focus disabled control\n" : "You cannt focus invisible control\n");
        return 0;
    }
    // There is no shortcut for a control that already has the focus: it receives FOCUSLOST and
    // then FOCUS. The record is cleared before the message, so the handler sees that the focus is
    // gone.
    if (ControlStruct *old = manager->focusControl) {
        manager->focusControl = nullptr;
        Control_SendFocusLost(old);
    }
    // The focus belongs in the active tree, so the control's top level is activated first. This
    // happens while no control is focused, which leaves Control_ActivateInt no focus to drop.
    ControlStruct *top = Control_TopOf(control);
    if (!control->disposed && manager->activeControl != top)
        Control_Activate(top, 1);
    // The handlers run above may have focused another control or disposed this one. A focus set by
    // them stands, and the answer is 1 all the same.
    if (!manager->focusControl && !control->disposed) {
        manager->focusControl = control;
        Control_SendFocus(control);
    }
    return 1;
}

int Control_HasFocus(ControlStruct *control, int32_t *focus)
{
    OZUL_CHECK_POINTER(focus);
    *focus = 0;
    if (!Control_Live(control))
        return 0;
    *focus = control->manager->focusControl == control;
    return 1;
}

static void Control_ReleaseCapture(ControlManagerStruct *manager)
{
    // Must be called only while some control holds the capture. The record is cleared before
    // CAPTURELOST goes out, so a handler that releases the capture again finds nothing to do.
    ControlStruct *holder = manager->captureControl;
    manager->captureControl = nullptr;
    if (IWindow *window = Control_TopOf(holder)->window)
        WinInterface_SetCapture(window, 0);
    Control_SendCaptureLost(holder);
}

int Control_SetCapture(ControlStruct *control, int32_t capture)
{
    if (!Control_Live(control))
        return 0;
    ControlManagerStruct *manager = control->manager;
    if (!capture) {
        if (manager->captureControl == control)
            Control_ReleaseCapture(manager);
        return 1;
    }
    if (manager->captureControl == control)
        return 1;
    // The previous holder loses the capture before the new control is examined, so a refusal below
    // leaves no control capturing.
    if (manager->captureControl)
        Control_ReleaseCapture(manager);
    // The whole chain of ancestors must be visible and enabled, not just the control: a control
    // inside a hidden parent cannot be seen even if its own flag is set.
    for (ControlStruct *at = control; at; at = at->parent) {
        if (!at->visible || at->disabled) {
            Control_LogRefusal(control, OZUL_HERE);
            Debug_Log(!at->visible ? "You can't set capture to invisible control\n"
                                   : "You can't set capture to disabled control\n");
            return 0;
        }
    }
    if (IWindow *window = Control_TopOf(control)->window)
        WinInterface_SetCapture(window, 1);
    manager->captureControl = control;
    Control_SendCapture(control);
    return 1;
}

int Control_HasCapture(ControlStruct *control, int32_t *capture)
{
    OZUL_CHECK_POINTER(capture);
    *capture = 0;
    if (!Control_Live(control))
        return 0;
    *capture = control->manager->captureControl == control;
    return 1;
}

int Control_IsMouseOver(ControlStruct *control, int32_t *over)
{
    OZUL_CHECK_POINTER(over);
    *over = 0;
    if (!Control_Live(control))
        return 0;
    *over = control->manager->mouseOverControl == control;
    return 1;
}

// ---- Minimize, restore, modal runs ----------------------------------------------------------------

int Control_SetMinimized(ControlStruct *control, int32_t minimized)
{
    if (!Control_Live(control))
        return 0;
    int32_t current = 0;
    // Only a top-level control has a window, so a NULL table stands for a child. The conditions
    // below test it first, which makes it the reason given for a child.
    const IWindowTable *table = control->window ? Control_WindowTable(control->window) : nullptr;
    if (table)
        table->IsMinimized(control->window, &current);
    const char *refusal = !table                     ? "Only top-level controls can be minimized or restored\n"
                          : minimized && current     ? "You can't minimize a minimized control\n"
                          : !minimized && !current   ? "You can't restore a restored control\n"
                          : control->disabled        ? (minimized ? "You can't minimize a disabled control\n"
                                                                  : "You can't restore a disabled control\n")
                                                     : nullptr;
    if (refusal) {
        Control_LogRefusal(control, OZUL_HERE);
        Debug_Log("%s", refusal);
        return 0;
    }
    // Kept in a local because a MINIMIZE or RESTORE handler may dispose the control, which clears
    // the control's own pointer to its manager.
    ControlManagerStruct *manager = control->manager;
    WinInterface_SetMinimized(control->window, minimized ? 1 : 0);
    if (minimized) {
        Control_SendMinimize(control);
        // Minimizing ends the activation but does not look for a successor, unlike
        // Control_Activate with 0. Restoring makes the control active only if no other has become
        // active in the meantime.
        if (manager->activeControl == control) {
            manager->activeControl = nullptr;
            Control_SendDeactivate(control);
        }
    } else {
        Control_SendRestore(control);
        if (!manager->activeControl && !control->disposed) {
            manager->activeControl = control;
            Control_SendActivate(control);
        }
    }
    return 1;
}

static int Control_RefuseModal(ControlStruct *control, const char *reason)
{
    Control_LogRefusal(control, OZUL_HERE);
    Debug_Log("%s", reason);
    return 0;
}

// Runs the skin's loop until the modal control is closed, ended or disposed, and returns the end
// code. All refusals come before the first change, so a refused call leaves the parent's state and
// the end code untouched.
int Control_ShowModalInt(ControlStruct *control, ControlStruct *modalParent, int32_t *endCode)
{
    OZUL_CHECK_POINTER(endCode);
    if (!Control_Live(control))
        return 0;
    if (control->parent)
        return Control_RefuseModal(control, "Modal should be top level control\n");
    if (control->isModal)
        return Control_RefuseModal(control, "Control is already modal\n");
    if (control->disabled)
        return Control_RefuseModal(control, "Modal should be enabled\n");
    if (modalParent && !Control_Live(modalParent))
        return 0;
    if (modalParent && modalParent->parent)
        return Control_RefuseModal(control, "Modal parent should be top level control\n");
    ISkin *skin = Control_Skin(control);
    OZUL_CHECK_POINTER(skin->table->RunLoop);
    // Both are held across the run: its scripts may dispose either.
    Control_AddRef(control);
    int disabledParent = 0;
    if (modalParent) {
        Control_AddRef(modalParent);
        // Counts the modal runs over this parent. If M1 is shown over P, and M2 over P during that
        // run, M1 disables P and the count reaches 2, while M2 finds P already disabled and leaves
        // it so. When M2 ends the count is 1 and P stays disabled; when M1 ends it is 0, and P is
        // enabled and activated.
        modalParent->modalChildren++;
        if (!modalParent->disabled) {
            Control_SetDisabled(modalParent, 1);
            disabledParent = 1;
        }
    }
    control->isModal = 1;
    Control_SetVisible(control, 1);
    Control_Activate(control, 1);
    Control_SendModalBegin(control);
    *endCode = 0;
    // The show, activate and MODALBEGIN handlers may already have disposed the control, and then
    // there is no run to start; the end code stays 0.
    if (!control->disposed)
        skin->table->RunLoop(skin, control, endCode);
    if (!control->disposed)
        Control_SendModalEnd(control);
    if (modalParent) {
        if (!modalParent->disposed) {
            modalParent->modalChildren--;
            // Only the run that disabled the parent enables it again, so a parent that was
            // disabled beforehand stays that way. This comes before the activation, which refuses
            // a disabled control.
            if (disabledParent)
                Control_SetDisabled(modalParent, 0);
            if (modalParent->modalChildren == 0)
                Control_Activate(modalParent, 1);
        }
        Control_DropReference(modalParent);
    }
    Control_DropReference(control);
    return 1;
}

int Control_EndModalInt(ControlStruct *control, int32_t code)
{
    if (!Control_Live(control))
        return 0;
    if (!control->isModal) {
        Control_LogRefusal(control, OZUL_HERE);
        Debug_Log("Control is not modal\n");
        return 0;
    }
    // Cleared before the loop is told to end, so a second call for the same run is refused instead
    // of ending another loop.
    control->isModal = 0;
    ISkin *skin = Control_Skin(control);
    OZUL_CHECK_POINTER(skin->table->EndLoop);
    skin->table->EndLoop(skin, control, code);
    return 1;
}

// ---- Hit testing ---------------------------------------------------------------------------------

int Control_HitTest(ControlStruct *control, int32_t x, int32_t y)
{
    if (!Control_Live(control))
        return 0;
    // The left and top edges belong to the control, the right and bottom ones do not: with a width
    // of 100, x may be 0 to 99. Controls side by side therefore never share a point.
    if (x < 0 || y < 0 || x >= control->width || y >= control->height)
        return 0;
    int32_t transparent = 0;
    // The point counts as a hit unless the procedure both answers 1 and sets transparent to 1, so
    // a control whose procedure ignores the message is solid.
    return !(Control_SendHitTest(control, x, y, &transparent) == 1 && transparent == 1);
}

// The deepest hit control under control: children topmost first, then control
// itself. (x, y) is the point delivered in control's coordinates, (tx, ty) the
// point tested, which a child at a negative position takes from its parent's edge.
static ControlStruct *Control_FindIn(ControlStruct *control, int32_t x, int32_t y, int32_t tx, int32_t ty,
                                     int32_t *outX, int32_t *outY)
{
    // A hidden or disabled control hides its whole subtree from the mouse, since its children are
    // not searched either.
    if (!control->visible || control->disabled)
        return nullptr;
    for (ControlStruct *child = control->children.last; child; child = child->links.previous) {
        // For a child at x -10 and a point at 5 in the parent, the child receives 15 as its own
        // coordinate but is tested at 5, because its painted rectangle starts at the parent's
        // edge. For a position of 0 or more, the two points move alike.
        ControlStruct *found = Control_FindIn(child, Control_Offset(x, -int64_t{child->windowX}),
                                              Control_Offset(y, -int64_t{child->windowY}),
                                              Control_Offset(tx, -int64_t{std::max(0, child->windowX)}),
                                              Control_Offset(ty, -int64_t{std::max(0, child->windowY)}), outX, outY);
        if (found)
            return found;
    }
    if (!Control_HitTest(control, tx, ty))
        return nullptr;
    *outX = x;
    *outY = y;
    return control;
}

int Control_FindAtPoint(ControlStruct *top, int32_t x, int32_t y, ControlStruct **control, int32_t *outX,
                        int32_t *outY)
{
    OZUL_CHECK_POINTER(control);
    OZUL_CHECK_POINTER(outX);
    OZUL_CHECK_POINTER(outY);
    *control = nullptr;
    // The control found is handed out without a new reference, so a caller that sends messages
    // must add one. When nothing is hit, outX and outY keep their old values.
    if (!Control_Live(top))
        return 0;
    *control = Control_FindIn(top, x, y, x, y, outX, outY);
    return *control != nullptr;
}

// ---- Window events ---------------------------------------------------------------------------------

static ControlStruct *Control_OfCallback(IWindowCallback *self)
{
    OZUL_CHECK_POINTER(self);
    auto *control = reinterpret_cast<ControlStruct *>(reinterpret_cast<char *>(self) -
                                                      offsetof(ControlStruct, windowCallback));
    Control_Check(control);
    return control;
}

static ControlStruct *Control_FromCallback(IWindowCallback *self, IWindow *window)
{
    ControlStruct *control = Control_OfCallback(self);
    // An event must come from the control's own window and reach it before disposal. Anything else
    // means that window and control have lost track of each other, so it is fatal and not just
    // refused.
    if (control->window != window)
        OZUL_FATAL("Assertion failed (Control->IWindowHandle == IWindowHandle)\nInternal error: (%.8X) != (%.8X)\n",
                   static_cast<uint32_t>(reinterpret_cast<uintptr_t>(control->window)),
                   static_cast<uint32_t>(reinterpret_cast<uintptr_t>(window)));
    if (control->disposed)
        OZUL_FATAL("Assertion failed (Control->Disposed == FALSE)\nInternal error: control disposed\n");
    return control;
}

static int32_t Control_MouseMessage(int32_t type)
{
    // Indexed by the window's mouse event type. The double clicks of all three buttons, types 3, 6
    // and 9, share one message, so a procedure cannot tell them apart; type 4, for example, gives
    // RBUTTONDOWN.
    static const int32_t messages[10] = {
        CONTROL_MESSAGEMOUSEMOVE,   CONTROL_MESSAGELBUTTONDOWN, CONTROL_MESSAGELBUTTONUP, CONTROL_MESSAGEDOUBLECLICK,
        CONTROL_MESSAGERBUTTONDOWN, CONTROL_MESSAGERBUTTONUP,   CONTROL_MESSAGEDOUBLECLICK, CONTROL_MESSAGEMBUTTONDOWN,
        CONTROL_MESSAGEMBUTTONUP,   CONTROL_MESSAGEDOUBLECLICK,
    };
    if (type < 0 || type > 9)
        OZUL_FATAL("Unexpected mouse message (%d)\n", type);
    return messages[type];
}

// The mouse-over record follows the pointer: LEAVE to the old control, ENTER to the
// new one, and the window shows the new one's cursor.
static void Control_TrackPointer(ControlStruct *top, ControlStruct *target)
{
    ControlManagerStruct *manager = top->manager;
    if (target == manager->mouseOverControl)
        return;
    // Cleared before LEAVE goes out. If that handler disposes the new target, the return below
    // leaves the record empty, and the next mouse event sets it again.
    if (ControlStruct *old = manager->mouseOverControl) {
        manager->mouseOverControl = nullptr;
        Control_SendMouseLeave(old);
    }
    if (target && target->disposed)
        return;
    manager->mouseOverControl = target;
    if (target)
        Control_SendMouseEnter(target);
    if (!top->disposed)
        Control_ShowCursor(top, target && !target->disposed ? target->cursor : nullptr);
}

static int Control_OnMouse(IWindowCallback *self, IWindow *window, int32_t type, int32_t x, int32_t y,
                           int32_t buttons)
{
    ControlStruct *top = Control_FromCallback(self, window);
    int32_t message = Control_MouseMessage(type);
    ControlManagerStruct *manager = top->manager;
    ControlStruct *target = nullptr;
    int32_t tx = 0, ty = 0;
    // The top-level control and the target are both held until the end, since any handler run
    // below may dispose them and their flags are still read afterwards.
    Control_AddRef(top);
    if (ControlStruct *capture = manager->captureControl) {
        // Into the capture holder's coordinates: it lies in this window's tree.
        target = capture;
        tx = x;
        ty = y;
        // Subtracts the position of each control from the holder up to, but not including, the top
        // level, whose position is on the screen. A holder at 10 in a panel at 20 turns the window
        // coordinate 50 into 20. The result may be negative or beyond the holder, as capture
        // intends.
        for (ControlStruct *at = capture; at->parent; at = at->parent) {
            tx = Control_Offset(tx, -int64_t{at->windowX});
            ty = Control_Offset(ty, -int64_t{at->windowY});
        }
        Control_AddRef(target);
        // During a capture only the holder is considered. It gets LEAVE and ENTER as the pointer
        // crosses its edge, so it can show whether releasing the button would count, while the
        // controls under the pointer hear nothing.
        int hit = Control_HitTest(target, tx, ty);
        if (!hit && manager->mouseOverControl) {
            manager->mouseOverControl = nullptr;
            Control_SendMouseLeave(target);
        } else if (hit && !manager->mouseOverControl && !target->disposed) {
            manager->mouseOverControl = target;
            Control_SendMouseEnter(target);
        }
    } else {
        Control_FindAtPoint(top, x, y, &target, &tx, &ty);
        if (target)
            Control_AddRef(target);
        Control_TrackPointer(top, target);
    }
    // An ENTER or LEAVE script may have disposed the target.
    if (target && !target->disposed) {
        // Only the move message carries the button state; button messages have the coordinates
        // alone, so the two need separate calls.
        if (message == CONTROL_MESSAGEMOUSEMOVE)
            Control_SendMouseMove(target, tx, ty, buttons);
        else
            Control_SendMessage(target, message, tx, ty);
    }
    if (target)
        Control_DropReference(target);
    Control_DropReference(top);
    return 1;
}

// The next candidate of the Tab walk through top's tree, parents before children;
// climbing out of the tree lands on top itself.
static ControlStruct *Control_TabStep(ControlStruct *top, ControlStruct *at, int backward)
{
    // Forward, a tree with children A (holding a1 and a2) and B is walked as A, a1, a2, B, top.
    // Backward it is B, A, a2, a1, top: the siblings are reversed, but a parent still comes before
    // its children. Returning top at the end makes the walk a ring.
    ControlStruct *down = backward ? at->children.last : at->children.first;
    if (down)
        return down;
    for (ControlStruct *current = at; current != top; current = current->parent) {
        ControlStruct *sibling = backward ? current->links.previous : current->links.next;
        if (sibling)
            return sibling;
    }
    return top;
}

static int Control_TabEligible(ControlStruct *control)
{
    return control->tabStop && control->visible && !control->disabled;
}

int Control_TabNext(ControlStruct *top, ControlStruct *focus, int32_t backward)
{
    if (!Control_Live(top))
        return 0;
    if (focus && !Control_IsInSubtree(top, focus))
        focus = nullptr; // a focus in another window's tree: start afresh in this one
    // Without a focus the walk starts at the outermost first or last child, and the answer is 0 if
    // top has none.
    ControlStruct *first = focus ? Control_TabStep(top, focus, backward)
                                 : (backward ? top->children.last : top->children.first);
    if (!first)
        return 0;
    ControlStruct *candidate = first;
    for (;;) {
        // Tested before the check for having come round, so if the focused control is the only
        // eligible one, it is focused again and the walk succeeds.
        if (Control_TabEligible(candidate))
            return Control_SetFocus(candidate, 1);
        // Two ways to notice a full round: back at the focused control, or, without one, back at
        // the first candidate. Without them, a tree with no eligible control would be walked for
        // ever.
        if (candidate == focus)
            return 0;
        candidate = Control_TabStep(top, candidate, backward);
        if (!focus && candidate == first)
            return 0;
    }
}

static int Control_OnKey(IWindowCallback *self, IWindow *, int32_t type, int32_t key, int32_t modifiers,
                         int32_t repeat)
{
    ControlStruct *top = Control_OfCallback(self);
    if (type < 0 || type > 2)
        OZUL_FATAL("Unexpected key message (%d)\n", type);
    ControlManagerStruct *manager = top->manager;
    // Keys go to the focused control, or to the active one if there is none, whichever window the
    // event came from. A control without a manager has been disposed, so its key is dropped.
    ControlStruct *target = manager ? (manager->focusControl ? manager->focusControl : manager->activeControl)
                                    : nullptr;
    if (!target)
        return 1; // nothing to take the key: dropped
    Control_AddRef(top);
    int32_t answer = 0;
    if (type == 0)
        answer = Control_SendKeyDown(target, key, modifiers, repeat);
    else if (type == 1)
        answer = Control_SendChar(target, key, modifiers, repeat);
    else
        answer = Control_SendKeyUp(target, key, modifiers);
    // The Tab key, code 9, moves the focus only on key down and only if the procedure did not
    // answer 1, so a control can keep Tab for itself. Bit 0 of the modifiers reverses the
    // direction. The focus is read again here because the handler may have moved it.
    if (answer != 1 && type == 0 && key == 9 && !top->disposed)
        Control_TabNext(top, top->manager->focusControl, modifiers & 1);
    Control_DropReference(top);
    return 1;
}

// The window is already active when this arrives, so the record is set directly and not through
// Control_ActivateInt, which would activate the window again. A different control that was still
// recorded as active hears DEACTIVATE first.
static int Control_OnActivate(IWindowCallback *self, IWindow *window)
{
    ControlStruct *control = Control_FromCallback(self, window);
    ControlManagerStruct *manager = control->manager;
    if (manager->activeControl && manager->activeControl != control)
        Control_SendDeactivate(manager->activeControl);
    Control_ShowCursor(control, control->cursor);
    manager->activeControl = control;
    Control_SendActivate(control);
    return 1;
}

static int Control_OnDeactivate(IWindowCallback *self, IWindow *window)
{
    ControlStruct *control = Control_FromCallback(self, window);
    ControlManagerStruct *manager = control->manager;
    if (manager->activeControl && manager->activeControl != control)
        Control_SendDeactivate(manager->activeControl);
    // The focus goes with the activation, whichever control holds it. FOCUSLOST is sent before
    // DEACTIVATE, the same order as in Control_ActivateInt.
    if (ControlStruct *focus = manager->focusControl) {
        manager->focusControl = nullptr;
        Control_SendFocusLost(focus);
    }
    manager->activeControl = nullptr;
    Control_SendDeactivate(control);
    return 1;
}

// Uses the same path as a call from code, including its refusals: an event that reports a state
// the window already has is logged and changes nothing. The window gets 1 in any case.
static int Control_OnMinimize(IWindowCallback *self, IWindow *window)
{
    Control_SetMinimized(Control_FromCallback(self, window), 1);
    return 1;
}

static int Control_OnRestore(IWindowCallback *self, IWindow *window)
{
    Control_SetMinimized(Control_FromCallback(self, window), 0);
    return 1;
}

static int Control_OnPaint(IWindowCallback *self, IWindow *window, CanvasStruct *canvas)
{
    return Control_PaintWindow(Control_FromCallback(self, window), canvas);
}

static int Control_OnClose(IWindowCallback *self, IWindow *window)
{
    ControlStruct *control = Control_FromCallback(self, window);
    // CLOSE is a question: only a nonzero answer ends a modal run, here with code 1, while a run
    // ended by disposal gets 0. For a control that is not modal nothing more happens here; closing
    // it is left to its procedure. The disposed test comes first, since the handler may have
    // disposed the control itself.
    if (Control_SendClose(control) && !control->disposed && control->isModal)
        Control_EndModalInt(control, 1);
    return 1;
}

const IWindowCallbackTable ControlWindowCallbackTable = {
    .Mouse = Control_OnMouse,
    .Key = Control_OnKey,
    .Paint = Control_OnPaint,
    .Activate = Control_OnActivate,
    .Deactivate = Control_OnDeactivate,
    .Minimize = Control_OnMinimize,
    .Restore = Control_OnRestore,
    .Close = Control_OnClose,
};
