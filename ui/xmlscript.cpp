// xmlscript.cpp — the script interpreter: evaluation, arguments, variables and
// script timers (xmlscript.h). The core commands live in the second half.
#include "ui/xmlscript.h"

#include <cstring>
#include <initializer_list>
#include <limits>
#include <type_traits>

#include "runtime/dictionary.h"
#include "runtime/mstring.h"
#include "runtime/ozul-core.h"
#include "runtime/ozul-str.h"
#include "runtime/timerqueue.h"
#include "runtime/xml.h"
#include "ui/bcontrol.h"
#include "ui/skin.h"

static const char OzulModulePath[] = ".\\xmlscript";

// XMLScript_Create stores this pointer in the record's tag, XMLScript_Check tests for it on entry
// to the public calls that take a script, and XMLScript_Destroy clears it before the memory goes.
const char XMLScriptTag[] = "XMLScriptStruct:.\\xmlscript";
const char XMLScriptTimerListTag[] = "XMLScriptTimerStructLinked:.\\xmlscript";

// Registration functions of the built-in command groups, run in this order by
// XMLScript_Create; the skin, object and control commands join the table when they
// exist.
static int (*const XMLScriptBuiltIns[])(XMLScriptStruct *) = {
    XMLScript_RegisterCoreCommands,
    XMLScript_RegisterSkinCommands,
};

static void XMLScript_Check(XMLScriptStruct *script)
{
    OZUL_CHECK_OBJECT(script, XMLScriptTag);
}

// Builds an interpreter with its built-in commands already registered but without a skin. The
// caller must hand over a skin with XMLScript_SetSkin before a script starts a timer or runs a
// command that needs one, because those places check the pointer when they use it.
int XMLScript_Create(XMLScriptStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    // Only the tag, the two dictionaries and the timer list are set below. The skin, the depth,
    // the next timer id and the command cache are read later without being set first, so the code
    // relies on the allocation being filled with zeros.
    auto *script = static_cast<XMLScriptStruct *>(Memory_Alloc(sizeof(XMLScriptStruct), OZUL_HERE));
    script->tag = XMLScriptTag;
    Dictionary_Create(&script->commands);
    // Command names match without regard to case. The cache in XMLScript_FindCommand compares with
    // String_EqualNoCase for the same reason: the two must agree, or a name would resolve
    // differently once it is cached.
    Dictionary_SetCaseInsensitive(script->commands);
    Dictionary_Create(&script->variables);
    Dictionary_SetCaseInsensitive(script->variables);
    Linked_Init(&script->timers);
    for (auto registerGroup : XMLScriptBuiltIns)
        registerGroup(script);
    *handle = script;
    return 1;
}

// Ends one timer and its record, and serves both a single stop and the teardown of the
// interpreter. The timer was started with the record as its argument, so it is destroyed before
// the record's memory is freed. The record is unusable afterwards, and a loop over the list must
// not ask for its successor.
static void XMLScript_FreeTimer(XMLScriptStruct *script, XMLScriptTimerStruct *record)
{
    Linked_Unlink(&script->timers, record);
    if (record->timer)
        Timer_Destroy(&record->timer);
    ManagedString_Destroy(OZUL_HERE, &record->scriptName);
    Memory_Free(record, sizeof(XMLScriptTimerStruct), OZUL_HERE);
}

// A variable's object is the interpreter's to end: it is disposed before the last
// reference the interpreter holds goes.
static void XMLScript_FreeVariable(void **value)
{
    auto *cell = static_cast<PropertyStruct *>(*value);
    // Two variables can hold the same object. The first cell then disposes it and the second finds
    // it disposed and merely drops its reference, so the object is not disposed twice.
    if (cell->type == PROPERTY_TYPE_OBJECT && cell->value.object &&
        !ScriptingObject_IsDisposed(cell->value.object))
        ScriptingObject_Dispose(cell->value.object);
    Property_Free(&cell);
    *value = nullptr;
}

// Tears the interpreter down: timers first, so that none is left pointing at the script, then the
// commands, then the variables with the objects they hold. The caller's handle is cleared before
// that work starts.
int XMLScript_Destroy(XMLScriptStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    XMLScriptStruct *script = *handle;
    XMLScript_Check(script);
    *handle = nullptr;
    // Takes the head of the list again on each turn, because XMLScript_FreeTimer unlinks and frees
    // the record it is given. Stepping to a next record would read freed memory.
    while (XMLScriptTimerStruct *record = Linked_GetFirst(&script->timers))
        XMLScript_FreeTimer(script, record);
    Dictionary_Destroy(&script->commands);
    // Variable cells are owned by the interpreter, so they are freed through the callback before
    // the dictionary itself goes. The command dictionary needs no such pass: its values are plain
    // function pointers.
    Dictionary_Clear(script->variables, XMLScript_FreeVariable);
    Dictionary_Destroy(&script->variables);
    script->tag = nullptr;
    Memory_Free(script, sizeof(XMLScriptStruct), OZUL_HERE);
    return 1;
}

// Stores the bare pointer and takes no reference, so the skin has to outlive its use by this
// interpreter. NULL is accepted here; XMLScript_StartTimer and XMLScript_Skin check for it later.
int XMLScript_SetSkin(XMLScriptStruct *script, SkinStruct *skin)
{
    XMLScript_Check(script);
    script->skin = skin;
    return 1;
}

int XMLScript_GetSkin(XMLScriptStruct *script, SkinStruct **skin)
{
    XMLScript_Check(script);
    OZUL_CHECK_POINTER(skin);
    *skin = script->skin;
    return 1;
}

// Adds a handler under the name that scripts write as the element name. The built-in groups come
// through here while the interpreter is being created, and all groups share one dictionary, so
// their names must not collide.
int XMLScript_RegisterCommand(XMLScriptStruct *script, const char *name, XMLScriptCommand handler)
{
    XMLScript_Check(script);
    OZUL_CHECK_POINTER(name);
    OZUL_CHECK_POINTER(handler);
    Dictionary_Add(script->commands, name, reinterpret_cast<void *>(handler));
    return 1;
}

// ---- Evaluation ------------------------------------------------------------------

static XMLScriptCommand XMLScript_FindCommand(XMLScriptStruct *script, XMLNodeStruct *node, const char *name)
{
    // A small direct-mapped cache in front of the dictionary: the hash kept in the node picks one
    // slot, and the last command found for that slot stays there. Different names can land in the
    // same slot, so the stored name is compared before the handler is used, and a mismatch just
    // falls through to the dictionary and replaces the entry.
    XMLScriptCacheEntry &entry = script->cache[node->nameHash % XMLSCRIPT_CACHE_SIZE];
    if (entry.name && String_EqualNoCase(entry.name, name))
        return entry.handler;
    DictionaryNodeStruct *command = nullptr;
    if (!Dictionary_FindNode(script->commands, &command, name))
        return nullptr;
    // Keeps the dictionary's own key instead of the node's name, which belongs to a script
    // document. The entry therefore holds as long as the command stays registered; code that
    // removes or replaces a command would also have to clear its slot here.
    entry.name = command->key;
    entry.handler = reinterpret_cast<XMLScriptCommand>(command->value);
    return entry.handler;
}

// Runs one script element: refuses attributes, finds the handler by element name and calls it.
// Each level logs its own failure, so a division by zero inside a Block first reports the divide
// command and then Block, from the innermost element outwards.
static int XMLScript_EvaluateInt(XMLScriptStruct *script, XMLStruct *document, XMLNodeStruct *node,
                                 PropertyStruct *result)
{
    const char *name = node->name ? node->name : "";
    if (node->attributes) {
        Debug_Log("Unexpected attributes\n");
        return 0;
    }
    XMLScriptCommand handler = XMLScript_FindCommand(script, node, name);
    if (!handler) {
        Debug_Log("Script command (%s) unknown. Script execution stopped.\n", name);
        return 0;
    }
    if (!handler(script, document, node, result)) {
        Debug_Log("Calling script command (%s) failed. Script execution stopped.\n", name);
        return 0;
    }
    return 1;
}

// Entry point for running one element, and the way handlers come back for their children. The
// result must be an existing property cell, which the handler overwrites. For a Not element around
// a True element, Not runs at depth 1 and True at depth 2.
int XMLScript_Evaluate(XMLScriptStruct *script, XMLStruct *document, XMLNodeStruct *node, PropertyStruct *result)
{
    XMLScript_Check(script);
    OZUL_CHECK_POINTER(node);
    OZUL_CHECK_OBJECT(result, PropertyTag);
    // Skin text nests as deep as it likes; the interpreter recurses per level.
    if (script->depth >= XMLSCRIPT_MAX_DEPTH) {
        Debug_Log("Script nesting deeper than %d levels. Script execution stopped.\n",
                  static_cast<int32_t>(XMLSCRIPT_MAX_DEPTH));
        return 0;
    }
    // There is no return between this and the decrement, so a failed command leaves the depth as
    // it was. An evaluation that starts on the same interpreter while a handler is still running
    // counts on top of that handler's level.
    script->depth++;
    int ok = XMLScript_EvaluateInt(script, document, node, result);
    script->depth--;
    return ok;
}

// Frees the cells that exist and skips NULL entries. XMLScript_GetArguments depends on the
// skipping when it gives up before all cells have been made.
int XMLScript_FreeArguments(int32_t count, PropertyStruct **arguments)
{
    OZUL_CHECK_POINTER(arguments);
    for (int32_t i = 0; i < count; i++)
        if (arguments[i])
            Property_Free(&arguments[i]);
    return 1;
}

// Evaluates one child into its cell and compares the type. There is no conversion: an Int32
// element where an int64 is wanted fails. An expected type of -1 accepts whatever comes. The
// index, counted from 0, is used just for the log line.
static int XMLScript_EvaluateArgument(XMLScriptStruct *script, XMLStruct *document, XMLNodeStruct *child,
                                      int32_t expected, int32_t index, PropertyStruct *cell)
{
    if (!XMLScript_Evaluate(script, document, child, cell))
        return 0;
    if (expected != -1 && cell->type != static_cast<uint32_t>(expected)) {
        Debug_Log("Required parameter (%d) ) is expected to be (%d) while it is (%d)\n", index, expected,
                  cell->type);
        return 0;
    }
    return 1;
}

// Evaluates exactly count children, in document order, into new cells. On 1 the caller owns the
// cells and frees them with XMLScript_FreeArguments; on 0 they are already freed. The number of
// children is checked along the way, not beforehand: with two wanted and three given, the first
// two have run, with their effects, before the third is refused without being run.
int XMLScript_GetArguments(XMLScriptStruct *script, XMLStruct *document, XMLNodeStruct *node,
                           const int32_t *types, PropertyStruct **arguments, int32_t count)
{
    XMLScript_Check(script);
    OZUL_CHECK_POINTER(node);
    OZUL_CHECK_POINTER(types);
    OZUL_CHECK_POINTER(arguments);
    if (count < 1)
        OZUL_FATAL("Assertion failed (Count > 0)\nArgument count %d\n", count);
    // The array arrives uninitialized from XMLScript_WithArguments. Clearing the whole of it first
    // lets the cleanup below tell cells that were made from those that were not reached.
    for (int32_t i = 0; i < count; i++)
        arguments[i] = nullptr;
    XMLNodeStruct *child = node->children;
    if (!child) {
        Debug_Log("Missing required child node\n");
        return 0;
    }
    // The loop has no condition of its own. Success returns from inside it; each break is a
    // failure and leads to the shared cleanup below.
    for (int32_t i = 0;; i++) {
        // The cell must exist before the evaluation, because XMLScript_Evaluate checks that its
        // result is a live property.
        Property_Create(&arguments[i]);
        if (!XMLScript_EvaluateArgument(script, document, child, types[i], i, arguments[i]))
            break;
        if (i == count - 1) {
            if (!child->next)
                return 1;
            Debug_Log("Unexpected child node (%s)\n", child->next->name ? child->next->name : "");
            break;
        }
        child = child->next;
        if (!child) {
            Debug_Log("Missing required child node\n");
            break;
        }
    }
    XMLScript_FreeArguments(count, arguments);
    return 0;
}

// Looks at child elements and not at the node's own text, so the literal commands, whose value is
// that text, can use it too.
int XMLScript_CheckNoArguments(XMLNodeStruct *node)
{
    OZUL_CHECK_POINTER(node);
    if (!node->children)
        return 1;
    Debug_Log("Unexpected child nodes\n");
    return 0;
}

// Takes the last child that is still allowed, not the parent: what is tested is whether that child
// has a following sibling.
int XMLScript_CheckNoMoreArguments(XMLNodeStruct *node)
{
    OZUL_CHECK_POINTER(node);
    if (!node->next)
        return 1;
    Debug_Log("Unexpected child nodes)\n");
    return 0;
}

// ---- Variables ---------------------------------------------------------------------

int XMLScript_GetVar(XMLScriptStruct *script, const char *name, PropertyStruct *out)
{
    XMLScript_Check(script);
    OZUL_CHECK_POINTER(name);
    OZUL_CHECK_OBJECT(out, PropertyTag);
    void *cell = nullptr;
    // A missing variable gives 0 without a log line, which leaves the choice of message to the
    // caller; the GetVar command writes its own.
    if (!Dictionary_Get(script->variables, &cell, name))
        return 0;
    return Property_Copy(out, static_cast<PropertyStruct *>(cell));
}

int XMLScript_SetVar(XMLScriptStruct *script, const char *name, PropertyStruct *value)
{
    XMLScript_Check(script);
    OZUL_CHECK_POINTER(name);
    DictionaryNodeStruct *node = nullptr;
    Dictionary_FindNode(script->variables, &node, name);
    // A NULL value removes the variable, and removing one that does not exist also answers 1. Only
    // the cell is freed here: unlike XMLScript_FreeVariable at teardown, this path does not
    // dispose an object the variable held.
    if (!value) {
        if (node) {
            void *cell = nullptr;
            Dictionary_RemoveNode(script->variables, node, &cell);
            auto *property = static_cast<PropertyStruct *>(cell);
            Property_Free(&property);
        }
        return 1;
    }
    OZUL_CHECK_OBJECT(value, PropertyTag);
    // An existing variable is overwritten in its own cell, and its dictionary entry stays in
    // place. An object held before is not disposed by this call.
    if (node) {
        void *cell = nullptr;
        Dictionary_GetNodeValue(script->variables, node, &cell);
        return Property_Copy(static_cast<PropertyStruct *>(cell), value);
    }
    // A new variable gets its own copy of the value, so the caller keeps its cell and may free it
    // at once, as the SetVar command does. The dictionary holds the new cell until the variable is
    // removed or the interpreter is destroyed.
    PropertyStruct *cell = nullptr;
    Property_Create(&cell);
    Property_Copy(cell, value);
    Dictionary_Add(script->variables, name, cell);
    return 1;
}

// ---- Script timers -----------------------------------------------------------------

int XMLScript_StartTimer(XMLScriptStruct *script, const char *scriptName, double interval, int32_t *id)
{
    XMLScript_Check(script);
    OZUL_CHECK_POINTER(scriptName);
    OZUL_CHECK_POINTER(id);
    *id = -1;
    // Written as a negated comparison so that a NaN is refused as well: it compares false with
    // everything, and a test for interval <= 0 would let it through.
    if (!(interval > 0)) {
        Debug_Log("Invalid timer interval (%f)", interval);
        return 0;
    }
    OZUL_CHECK_POINTER(script->skin);
    auto *record = static_cast<XMLScriptTimerStruct *>(Memory_Alloc(sizeof(XMLScriptTimerStruct), OZUL_HERE));
    record->script = script;
    // Ids come from a running counter and are not handed out again when a timer stops, so an old
    // id kept by a script does not hit a newer timer unless the counter has wrapped around.
    record->id = script->nextTimerId++;
    ManagedString_Create(OZUL_HERE, &record->scriptName);
    // The record keeps its own copy of the name. The text passed in by the timer command lives in
    // an argument cell that is freed as soon as the command returns.
    ManagedString_Set(&record->scriptName, OZUL_HERE, scriptName);
    Linked_Append(&script->timers, record);
    // The timer handle goes into record->timer, where XMLScript_FreeTimer finds it. The record's
    // address is given away here, so the record must stay where it is until then.
    Skin_AddScriptTimer(script->skin, record, &record->timer, interval);
    *id = record->id;
    return 1;
}

// Finds the timer by walking the list. An unknown id answers 0, which also makes the
// Skin_KillTimer command fail and stops the script that called it.
int XMLScript_StopTimer(XMLScriptStruct *script, int32_t id)
{
    XMLScript_Check(script);
    for (XMLScriptTimerStruct *record = Linked_GetFirst(&script->timers); record;
         record = Linked_GetNext(&script->timers, record)) {
        if (record->id == id) {
            // The record is gone after this call, so the loop has to be left here before its step
            // expression reads the record's links.
            XMLScript_FreeTimer(script, record);
            return 1;
        }
    }
    Debug_Log("Timer (%d) not found\n", id);
    return 0;
}

// ---- Core commands -------------------------------------------------------------------

namespace {

// Ties each integer type to its property type code and its getter and setter, so that one template
// body serves all four widths. The general template has no definition: using a type without a
// specialization does not compile.
template <typename T>
struct XMLScriptNumber;
template <>
struct XMLScriptNumber<int32_t> {
    static constexpr int32_t code = PROPERTY_TYPE_INT32;
    static int Get(PropertyStruct *p, int32_t *v) { return Property_GetInt32(p, v); }
    static int Set(PropertyStruct *p, int32_t v) { return Property_SetInt32(p, v); }
};
template <>
struct XMLScriptNumber<uint32_t> {
    static constexpr int32_t code = PROPERTY_TYPE_UINT32;
    static int Get(PropertyStruct *p, uint32_t *v) { return Property_GetUInt32(p, v); }
    static int Set(PropertyStruct *p, uint32_t v) { return Property_SetUInt32(p, v); }
};
template <>
struct XMLScriptNumber<int64_t> {
    static constexpr int32_t code = PROPERTY_TYPE_INT64;
    static int Get(PropertyStruct *p, int64_t *v) { return Property_GetInt64(p, v); }
    static int Set(PropertyStruct *p, int64_t v) { return Property_SetInt64(p, v); }
};
template <>
struct XMLScriptNumber<uint64_t> {
    static constexpr int32_t code = PROPERTY_TYPE_UINT64;
    static int Get(PropertyStruct *p, uint64_t *v) { return Property_GetUInt64(p, v); }
    static int Set(PropertyStruct *p, uint64_t v) { return Property_SetUInt64(p, v); }
};

} // namespace

// Opens a command handler with the signature that the registration tables expect. The bodies use
// the parameter names fixed here, and those that leave some unused cast them to void.
#define XMLSCRIPT_COMMAND(name)                                                                              \
    static int XMLScript_Cmd##name(XMLScriptStruct *script, XMLStruct *document, XMLNodeStruct *node,         \
                                   PropertyStruct *result)

// Evaluates the arguments of the given types and hands them to use, which fills result.
template <int32_t N, typename Use>
static int XMLScript_WithArguments(XMLScriptStruct *script, XMLStruct *document, XMLNodeStruct *node,
                                   const int32_t (&types)[N], Use use)
{
    // N is deduced from the type table, so the number of cells and the number of expected types
    // cannot drift apart.
    PropertyStruct *arguments[N];
    if (!XMLScript_GetArguments(script, document, node, types, arguments, N))
        return 0;
    // The cells and the strings inside them die right after this call. The callback must copy into
    // the result whatever should survive, and must not free the cells itself; it may return early,
    // since the cleanup runs for 0 and 1 alike.
    int ok = use(arguments);
    XMLScript_FreeArguments(N, arguments);
    return ok;
}

// A two-operand integer command: op(a, b, out) gives 1 with the result value, or 0 to
// fail (division by zero). The result cell takes R.
template <typename T, typename R, typename Op>
static int XMLScript_Binary(XMLScriptStruct *script, XMLStruct *document, XMLNodeStruct *node,
                            PropertyStruct *result, Op op)
{
    static const int32_t types[2] = {XMLScriptNumber<T>::code, XMLScriptNumber<T>::code};
    return XMLScript_WithArguments(script, document, node, types, [&](PropertyStruct **arguments) {
        // The argument types were already checked against the table, so the getters read cells of
        // exactly their own type. When op refuses, the result cell is left unwritten and the
        // command fails.
        T a{}, b{};
        XMLScriptNumber<T>::Get(arguments[0], &a);
        XMLScriptNumber<T>::Get(arguments[1], &b);
        R value{};
        if (!op(a, b, &value))
            return 0;
        return XMLScriptNumber<R>::Set(result, value);
    });
}

// Comparisons yield booleans.
template <typename T>
static int XMLScript_GreaterThan(XMLScriptStruct *script, XMLStruct *document, XMLNodeStruct *node,
                                 PropertyStruct *result)
{
    static const int32_t types[2] = {XMLScriptNumber<T>::code, XMLScriptNumber<T>::code};
    return XMLScript_WithArguments(script, document, node, types, [&](PropertyStruct **arguments) {
        T a{}, b{};
        XMLScriptNumber<T>::Get(arguments[0], &a);
        XMLScriptNumber<T>::Get(arguments[1], &b);
        // The first child is the left side, so "less than" is written by swapping the children.
        // The type decides the outcome for large bit patterns: 4294967295 > 1 is true as uint32,
        // while the same bits as int32 are -1 and give false.
        return Property_SetBoolean(result, a > b ? 1 : 0);
    });
}

// Wrapping arithmetic is done on the unsigned form of each width, where it is defined.
template <typename T>
static int XMLScript_Add(XMLScriptStruct *s, XMLStruct *d, XMLNodeStruct *n, PropertyStruct *r)
{
    using U = std::make_unsigned_t<T>;
    // The sum keeps the low bits of the width. For int32, 2147483647 + 1 becomes 2147483648 in the
    // unsigned form and -2147483648 when cast back; for uint32, 4294967295 + 1 gives 0.
    return XMLScript_Binary<T, T>(s, d, n, r, [](T a, T b, T *out) {
        *out = static_cast<T>(static_cast<U>(static_cast<U>(a) + static_cast<U>(b)));
        return 1;
    });
}

template <typename T>
static int XMLScript_Subtract(XMLScriptStruct *s, XMLStruct *d, XMLNodeStruct *n, PropertyStruct *r)
{
    using U = std::make_unsigned_t<T>;
    // First child minus second, wrapping below zero: as uint32, 0 - 1 gives 4294967295, and as
    // int32 it gives -1.
    return XMLScript_Binary<T, T>(s, d, n, r, [](T a, T b, T *out) {
        *out = static_cast<T>(static_cast<U>(static_cast<U>(a) - static_cast<U>(b)));
        return 1;
    });
}

template <typename T>
static int XMLScript_Multiply(XMLScriptStruct *s, XMLStruct *d, XMLNodeStruct *n, PropertyStruct *r)
{
    using U = std::make_unsigned_t<T>;
    // The low bits of a product are the same for signed and unsigned factors. For int32, -2 * 3 is
    // computed as 4294967294 * 3 = 12884901882, whose low 32 bits are 4294967290, which is -6
    // again. 65536 * 65536 leaves 0.
    return XMLScript_Binary<T, T>(s, d, n, r, [](T a, T b, T *out) {
        // uint32 operands would promote to (signed) int: multiply in 64 bits.
        *out = static_cast<T>(static_cast<U>(static_cast<uint64_t>(static_cast<U>(a)) * static_cast<U>(b)));
        return 1;
    });
}

// Truncating division; 0 divisors fail. The smallest value divided by -1 overflows:
// the 32-bit command fails on it, the 64-bit one yields the smallest value.
template <typename T, int FailOnOverflow>
static int XMLScript_Divide(XMLScriptStruct *s, XMLStruct *d, XMLNodeStruct *n, PropertyStruct *r)
{
    // First child divided by second, rounded toward zero: -7 / 2 gives -3. A refusal writes no
    // message of its own; the log shows just the failed command's name from XMLScript_EvaluateInt.
    return XMLScript_Binary<T, T>(s, d, n, r, [](T a, T b, T *out) {
        if (b == 0)
            return 0;
        // The overflow test must stay out of the unsigned versions. There the smallest value is 0
        // and -1 converts to the largest value, so 0 / 4294967295 as uint32 would be refused
        // instead of giving 0. FailOnOverflow therefore has no effect for unsigned types.
        if constexpr (std::is_signed_v<T>) {
            // This quotient does not fit the type and the division would be undefined behaviour,
            // so the case has to be decided before the division below is reached.
            if (a == std::numeric_limits<T>::min() && b == -1) {
                if (FailOnOverflow)
                    return 0;
                *out = a;
                return 1;
            }
        }
        *out = a / b;
        return 1;
    });
}

// Decimal text of a number argument.
template <typename T>
static int XMLScript_ToString(XMLScriptStruct *script, XMLStruct *document, XMLNodeStruct *node,
                              PropertyStruct *result)
{
    static const int32_t types[1] = {XMLScriptNumber<T>::code};
    return XMLScript_WithArguments(script, document, node, types, [&](PropertyStruct **arguments) {
        T value{};
        XMLScriptNumber<T>::Get(arguments[0], &value);
        // The longest texts are -9223372036854775808 and 18446744073709551615 with 20 characters
        // each, so 32 bytes hold them with the terminator.
        char text[32];
        // The value goes through a variable argument list, so the format must match its width and
        // sign exactly. The I64 forms are the Microsoft runtime's notation for 64-bit integers.
        if constexpr (std::is_same_v<T, int32_t>)
            String_Format(text, sizeof text, "%d", value);
        else if constexpr (std::is_same_v<T, uint32_t>)
            String_Format(text, sizeof text, "%u", value);
        else if constexpr (std::is_same_v<T, int64_t>)
            String_Format(text, sizeof text, "%I64d", value);
        else
            String_Format(text, sizeof text, "%I64u", value);
        return Property_SetString(result, text);
    });
}

XMLSCRIPT_COMMAND(Block)
{
    // The result of an empty block. Otherwise each child writes into the same result cell, and the
    // block ends with the value of its last child. The first child that fails ends the block, and
    // the ones after it do not run.
    Property_SetBoolean(result, 0);
    for (XMLNodeStruct *child = node->children; child; child = child->next)
        if (!XMLScript_Evaluate(script, document, child, result))
            return 0;
    return 1;
}

// Null and NullHandle yield different property types. Argument checks compare the type before the
// value, so a null object suits IsNull and object parameters but is refused by IsNullHandle, and a
// null handle the other way round.
XMLSCRIPT_COMMAND(Null)
{
    (void)script, (void)document;
    return XMLScript_CheckNoArguments(node) && Property_SetObject(result, nullptr);
}

XMLSCRIPT_COMMAND(NullHandle)
{
    (void)script, (void)document;
    return XMLScript_CheckNoArguments(node) && Property_SetHandle(result, nullptr);
}

XMLSCRIPT_COMMAND(True)
{
    (void)script, (void)document;
    return XMLScript_CheckNoArguments(node) && Property_SetBoolean(result, 1);
}

XMLSCRIPT_COMMAND(False)
{
    (void)script, (void)document;
    return XMLScript_CheckNoArguments(node) && Property_SetBoolean(result, 0);
}

// The type is set first, because the text is then read as that type. A text that does not fit
// fails the command, and with it the script.
static int XMLScript_Import(PropertyStruct *result, uint32_t type, const char *text)
{
    Property_SetType(result, type);
    if (Property_Import(result, text))
        return 1;
    Debug_Log("Invalid property value (%s).\n", text);
    return 0;
}

// Literal texts are decoded (entities, CR/LF dropped, br tags as line feeds) and then
// imported as the literal's type. Decoding never makes a text longer.
// Copies text without its comments; CDATA sections pass unchanged. output holds at
// least the text's length plus one.
static void XMLScript_DropComments(const char *text, char *output)
{
    while (*text) {
        // The comment's end is searched behind its four opening characters, so the dashes of the
        // opening cannot double as the closing. "a<!-- x -->b" gives "ab"; a comment without an
        // end swallows the rest of the text.
        if (strncmp(text, "<!--", 4) == 0) {
            const char *end = strstr(text + 4, "-->");
            text = end ? end + 3 : text + strlen(text);
            continue;
        }
        // A comment opener inside a CDATA section is ordinary text, so the section is copied in
        // one piece. Its markers stay for XML_DecodeText to deal with. A section without an end is
        // copied up to the end of the text.
        if (strncmp(text, "<![CDATA[", 9) == 0) {
            const char *end = strstr(text + 9, "]]>");
            size_t length = end ? static_cast<size_t>(end + 3 - text) : strlen(text);
            memcpy(output, text, length);
            output += length;
            text += length;
            continue;
        }
        *output++ = *text++;
    }
    *output = 0;
}

// Like XML_DecodeText, but drops comments first. A text without a comment opener goes straight
// through; otherwise a bare copy is made, decoded into output and thrown away. Size is the room in
// output, terminator included.
int XMLScript_DecodeText(const char *text, char *output, int32_t size)
{
    OZUL_CHECK_POINTER(text);
    OZUL_CHECK_POINTER(output);
    if (!strstr(text, "<!--"))
        return XML_DecodeText(text, output, size);
    // Dropping comments can only shorten a text, so its own length plus the terminator is enough.
    // Up to 127 characters fit the stack buffer; from 128 on the copy is allocated.
    int32_t room = String_Length(text) + 1;
    char small[128];
    char *bare = room <= static_cast<int32_t>(sizeof small) ? small : static_cast<char *>(Memory_Alloc(room, OZUL_HERE));
    XMLScript_DropComments(text, bare);
    int ok = XML_DecodeText(bare, output, size);
    // The pointer itself tells whether the copy was allocated. The free call is given the same
    // size as the allocation.
    if (bare != small)
        Memory_Free(bare, room, OZUL_HERE);
    return ok;
}

// Shared body of the literal commands: the node's own text becomes a value of the given type. A
// literal without text is imported as empty text, and the import decides whether that type accepts
// it.
static int XMLScript_Literal(XMLNodeStruct *node, PropertyStruct *result, uint32_t type)
{
    if (!XMLScript_CheckNoArguments(node))
        return 0;
    const char *value = node->value ? node->value : "";
    // Most literals hold nothing to decode.
    if (!strpbrk(value, "&<\r\n"))
        return XMLScript_Import(result, type, value);
    // Measured on the undecoded text, which is enough because decoding does not lengthen it. Short
    // literals again stay on the stack.
    int32_t size = String_Length(value) + 1;
    char small[128];
    char *text = size <= static_cast<int32_t>(sizeof small) ? small : static_cast<char *>(Memory_Alloc(size, OZUL_HERE));
    XMLScript_DecodeText(value, text, size);
    int ok = XMLScript_Import(result, type, text);
    if (text != small)
        Memory_Free(text, size, OZUL_HERE);
    return ok;
}

// Generates one handler per literal type. The handlers differ just in the type code they pass on.
#define XMLSCRIPT_LITERAL(name, type)                                                                        \
    XMLSCRIPT_COMMAND(name)                                                                                  \
    {                                                                                                        \
        (void)script, (void)document;                                                                        \
        return XMLScript_Literal(node, result, type);                                                        \
    }
XMLSCRIPT_LITERAL(String, PROPERTY_TYPE_STRING)
XMLSCRIPT_LITERAL(Int32, PROPERTY_TYPE_INT32)
XMLSCRIPT_LITERAL(UInt32, PROPERTY_TYPE_UINT32)
XMLSCRIPT_LITERAL(Int64, PROPERTY_TYPE_INT64)
XMLSCRIPT_LITERAL(UInt64, PROPERTY_TYPE_UINT64)
XMLSCRIPT_LITERAL(Float64, PROPERTY_TYPE_FLOAT64)

XMLSCRIPT_COMMAND(Not)
{
    // Needs a real boolean: a number is refused by the type check, not treated as true or false.
    static const int32_t types[1] = {PROPERTY_TYPE_BOOLEAN};
    return XMLScript_WithArguments(script, document, node, types, [&](PropertyStruct **arguments) {
        int32_t value = 0;
        Property_GetBoolean(arguments[0], &value);
        return Property_SetBoolean(result, value ? 0 : 1);
    });
}

// Evaluates a condition into result: 1 with its truth, or 0 to fail.
static int XMLScript_Condition(XMLScriptStruct *script, XMLStruct *document, XMLNodeStruct *node,
                               PropertyStruct *result, int32_t *truth)
{
    // The condition is evaluated into the command's own result cell as a scratch place. If and
    // While overwrite it before they succeed.
    if (!XMLScript_Evaluate(script, document, node, result))
        return 0;
    if (result->type != PROPERTY_TYPE_BOOLEAN) {
        Debug_Log("Invalid condition type\n");
        return 0;
    }
    return Property_GetBoolean(result, truth);
}

// The branches of If and While: at least two children, at most last + 1; checked
// before anything runs.
static int XMLScript_CheckBranches(XMLNodeStruct *node, int32_t most)
{
    XMLNodeStruct *child = node->children;
    if (!child || !child->next) {
        Debug_Log("Unexpected end of block\n");
        return 0;
    }
    // Steps to the last child that is allowed or present, whichever comes first. For If, with most
    // = 3 and four children, it stops at the third, whose sibling is then reported; with two
    // children it stops at the second and passes.
    for (int32_t i = 1; i < most && child->next; i++)
        child = child->next;
    return XMLScript_CheckNoMoreArguments(child);
}

XMLSCRIPT_COMMAND(If)
{
    // If does not use XMLScript_WithArguments, because that would run both branches. The shape is
    // checked first, so a malformed If fails before its condition has had any effect.
    if (!XMLScript_CheckBranches(node, 3))
        return 0;
    XMLNodeStruct *condition = node->children;
    int32_t truth = 0;
    if (!XMLScript_Condition(script, document, condition, result, &truth))
        return 0;
    // The branch check guarantees the second child, so condition->next is not NULL. The third may
    // be missing: a false condition without an else branch then yields false and still succeeds.
    XMLNodeStruct *branch = truth ? condition->next : condition->next->next;
    if (!branch)
        return Property_SetBoolean(result, 0);
    return XMLScript_Evaluate(script, document, branch, result);
}

XMLSCRIPT_COMMAND(While)
{
    if (!XMLScript_CheckBranches(node, 2))
        return 0;
    XMLNodeStruct *condition = node->children;
    // Ends just on a false condition or on a failure; there is no limit on the number of turns.
    // Each evaluation returns before the next begins, so a long loop does not add to the nesting
    // depth.
    for (;;) {
        int32_t truth = 0;
        if (!XMLScript_Condition(script, document, condition, result, &truth))
            return 0;
        if (!truth)
            return Property_SetBoolean(result, 0);
        // The body's value is lost, since the next condition is written into the same cell. A loop
        // that ends normally therefore yields false, and a body has to keep its outcome in a
        // variable.
        if (!XMLScript_Evaluate(script, document, condition->next, result))
            return 0;
    }
}

// IsNull and its kin: the argument's pointer compared with NULL.
template <uint32_t Type, int WantNull>
static int XMLScript_NullTest(XMLScriptStruct *script, XMLStruct *document, XMLNodeStruct *node,
                              PropertyStruct *result)
{
    static const int32_t types[1] = {static_cast<int32_t>(Type)};
    return XMLScript_WithArguments(script, document, node, types, [&](PropertyStruct **arguments) {
        // The object and the handle versions both read value.handle, which relies on the two
        // pointers sharing storage in the cell. For IsNotNull with a null object, isNull is 1 and
        // WantNull 0, so the result is false.
        int isNull = arguments[0]->value.handle == nullptr;
        return Property_SetBoolean(result, isNull == WantNull ? 1 : 0);
    });
}

XMLSCRIPT_COMMAND(SetVar)
{
    static const int32_t types[2] = {PROPERTY_TYPE_STRING, -1};
    return XMLScript_WithArguments(script, document, node, types, [&](PropertyStruct **arguments) {
        // The variable takes a copy of the second argument, whatever its type. The command then
        // yields the same value, so an assignment can stand inside another command.
        XMLScript_SetVar(script, arguments[0]->value.string, arguments[1]);
        return Property_Copy(result, arguments[1]);
    });
}

XMLSCRIPT_COMMAND(GetVar)
{
    static const int32_t types[1] = {PROPERTY_TYPE_STRING};
    return XMLScript_WithArguments(script, document, node, types, [&](PropertyStruct **arguments) {
        // The result cell receives a copy of the variable. An unknown name is a failure that stops
        // the script, not a null or default value.
        if (XMLScript_GetVar(script, arguments[0]->value.string, result))
            return 1;
        Debug_Log("Variable (%s) not found\n", arguments[0]->value.string);
        return 0;
    });
}

XMLSCRIPT_COMMAND(Concat)
{
    static const int32_t types[2] = {PROPERTY_TYPE_STRING, PROPERTY_TYPE_STRING};
    return XMLScript_WithArguments(script, document, node, types, [&](PropertyStruct **arguments) {
        // The result becomes a string holding the first text, and the second is appended to that
        // string in place, so no third buffer is needed.
        Property_SetString(result, arguments[0]->value.string);
        return ManagedString_Append(&result->value.string, OZUL_HERE, arguments[1]->value.string);
    });
}

XMLSCRIPT_COMMAND(StringEqual)
{
    static const int32_t types[2] = {PROPERTY_TYPE_STRING, PROPERTY_TYPE_STRING};
    return XMLScript_WithArguments(script, document, node, types, [&](PropertyStruct **arguments) {
        // The comparison ignores case: "Yes" and "yes" are equal.
        return Property_SetBoolean(result, String_EqualNoCase(arguments[0]->value.string, arguments[1]->value.string));
    });
}

// What may stand between '%' and 'f' in the runtime's printf: the flags '#', '-', '+'
// and '0', each at most once and in that order, a width and a precision. The format
// comes from the skin, and anything else would reach the engine's fatal format check.
static int XMLScript_IsFloatFormat(const char *format)
{
    const char *p = format;
    // Each flag is tried once, in this order. "-+" passes, while in "+-" the '-' is left over
    // after its turn, is no digit and fails the last test. "0.2" passes: '0' as a flag, then the
    // point and the precision. An empty text passes too and means a plain conversion.
    for (char flag : {'#', '-', '+', '0'})
        if (*p == flag)
            p++;
    while (*p >= '0' && *p <= '9')
        p++;
    if (*p == '.')
        p++;
    while (*p >= '0' && *p <= '9')
        p++;
    return *p == 0;
}

XMLSCRIPT_COMMAND(Float64ToString)
{
    static const int32_t types[2] = {PROPERTY_TYPE_FLOAT64, PROPERTY_TYPE_STRING};
    return XMLScript_WithArguments(script, document, node, types, [&](PropertyStruct **arguments) {
        char format[64];
        // The copy is what gets checked and also what gets used below, so the tested text and the
        // applied text are the same.
        String_Copy(format, sizeof format, arguments[1]->value.string);
        if (!XMLScript_IsFloatFormat(format)) {
            Debug_Log("Invalid float format (%s)\n", format);
            return 0;
        }
        char conversion[120];
        // Builds the real format: the doubled percent sign leaves one, then come the script's text
        // and the 'f'. "0.2" becomes "%0.2f", which turns 3.14159 into "3.14".
        String_Format(conversion, sizeof conversion, "%%%sf", static_cast<const char *>(format));
        char text[64];
        String_Format(text, sizeof text, conversion, arguments[0]->value.f64);
        return Property_SetString(result, text);
    });
}

// The parse verdicts are ignored: the value is that of the digits read before the
// first other character (0 for a text that starts with none).
XMLSCRIPT_COMMAND(StringToInt32)
{
    static const int32_t types[1] = {PROPERTY_TYPE_STRING};
    return XMLScript_WithArguments(script, document, node, types, [&](PropertyStruct **arguments) {
        int64_t value = 0;
        String_ToInt64(arguments[0]->value.string, &value);
        // The text is read in 64 bits and the low 32 are kept, so values beyond the int32 range
        // wrap instead of failing: "4294967295" gives -1 and "4294967298" gives 2.
        return Property_SetInt32(result, static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value))));
    });
}

XMLSCRIPT_COMMAND(StringToUInt64)
{
    static const int32_t types[1] = {PROPERTY_TYPE_STRING};
    return XMLScript_WithArguments(script, document, node, types, [&](PropertyStruct **arguments) {
        uint64_t value = 0;
        String_ToUInt64(arguments[0]->value.string, &value);
        return Property_SetUInt64(result, value);
    });
}

struct XMLScriptCommandEntry {
    const char *name;
    XMLScriptCommand handler;
};

// Maps element names to handlers. The template arguments carry the differences between commands:
// the divide rows say whether an overflow fails (1 for 32 bits, 0 for 64), the null tests which
// answer counts as true. Multiplication is registered for Int32 and UInt64 alone. A new command
// needs a row here to be reachable from a script.
static const XMLScriptCommandEntry XMLScriptCoreCommands[] = {
    {"Block", XMLScript_CmdBlock},
    {"Null", XMLScript_CmdNull},
    {"NullHandle", XMLScript_CmdNullHandle},
    {"True", XMLScript_CmdTrue},
    {"False", XMLScript_CmdFalse},
    {"String", XMLScript_CmdString},
    {"Int32", XMLScript_CmdInt32},
    {"UInt32", XMLScript_CmdUInt32},
    {"Int64", XMLScript_CmdInt64},
    {"UInt64", XMLScript_CmdUInt64},
    {"Float64", XMLScript_CmdFloat64},
    {"Not", XMLScript_CmdNot},
    {"If", XMLScript_CmdIf},
    {"While", XMLScript_CmdWhile},
    {"IsNull", XMLScript_NullTest<PROPERTY_TYPE_OBJECT, 1>},
    {"IsNullHandle", XMLScript_NullTest<PROPERTY_TYPE_HANDLE, 1>},
    {"IsNotNull", XMLScript_NullTest<PROPERTY_TYPE_OBJECT, 0>},
    {"IsNotNullHandle", XMLScript_NullTest<PROPERTY_TYPE_HANDLE, 0>},
    {"SetVar", XMLScript_CmdSetVar},
    {"GetVar", XMLScript_CmdGetVar},
    {"Concat", XMLScript_CmdConcat},
    {"AddInt32", XMLScript_Add<int32_t>},
    {"SubtractInt32", XMLScript_Subtract<int32_t>},
    {"MultiplyInt32", XMLScript_Multiply<int32_t>},
    {"DivideInt32", XMLScript_Divide<int32_t, 1>},
    {"GreaterThanInt32", XMLScript_GreaterThan<int32_t>},
    {"Int32ToString", XMLScript_ToString<int32_t>},
    {"AddUInt32", XMLScript_Add<uint32_t>},
    {"SubtractUInt32", XMLScript_Subtract<uint32_t>},
    {"DivideUInt32", XMLScript_Divide<uint32_t, 1>},
    {"GreaterThanUInt32", XMLScript_GreaterThan<uint32_t>},
    {"UInt32ToString", XMLScript_ToString<uint32_t>},
    {"AddInt64", XMLScript_Add<int64_t>},
    {"SubtractInt64", XMLScript_Subtract<int64_t>},
    {"DivideInt64", XMLScript_Divide<int64_t, 0>},
    {"GreaterThanInt64", XMLScript_GreaterThan<int64_t>},
    {"Int64ToString", XMLScript_ToString<int64_t>},
    {"AddUInt64", XMLScript_Add<uint64_t>},
    {"SubtractUInt64", XMLScript_Subtract<uint64_t>},
    {"DivideUInt64", XMLScript_Divide<uint64_t, 0>},
    {"MultiplyUInt64", XMLScript_Multiply<uint64_t>},
    {"GreaterThanUInt64", XMLScript_GreaterThan<uint64_t>},
    {"UInt64ToString", XMLScript_ToString<uint64_t>},
    {"Float64ToString", XMLScript_CmdFloat64ToString},
    {"StringEqual", XMLScript_CmdStringEqual},
    {"StringToInt32", XMLScript_CmdStringToInt32},
    {"StringToUInt64", XMLScript_CmdStringToUInt64},
};

int XMLScript_RegisterCoreCommands(XMLScriptStruct *script)
{
    for (const XMLScriptCommandEntry &entry : XMLScriptCoreCommands)
        XMLScript_RegisterCommand(script, entry.name, entry.handler);
    return 1;
}

// ---- Skin, object and control commands -------------------------------------------------------
// Objects from arguments are referenced by their cells, which the argument list frees;
// results hold references of their own.

static const int32_t XMLScriptAny = -1;

// The skin for a command that cannot work without one. It is checked at each use, because an
// interpreter is created without a skin and receives it later.
static SkinStruct *XMLScript_Skin(XMLScriptStruct *script)
{
    SkinStruct *skin = nullptr;
    XMLScript_GetSkin(script, &skin);
    OZUL_CHECK_POINTER(skin);
    return skin;
}

// A cell's object, or NULL after "Required parameter (%s) is NULL\n".
static IScriptingObject *XMLScript_Required(PropertyStruct *cell, const char *what)
{
    // A null object still has the object type, so it passes the argument check and has to be
    // caught here. The pointer returned is borrowed from the cell and holds until the arguments
    // are freed.
    if (!cell->value.object)
        Debug_Log("Required parameter (%s) is NULL\n", what);
    return cell->value.object;
}

// The control behind a cell's object, or NULL (the cast writes its own line).
static ControlStruct *XMLScript_Control(PropertyStruct *cell)
{
    // The record found by the cast carries no reference of its own: it stays valid through the
    // argument cell's object, that is, until the callback returns. A caller treats NULL as a
    // failure and needs no further message.
    IScriptingObject *object = XMLScript_Required(cell, "Control");
    void *record = nullptr;
    if (!object || !ScriptingObject_Cast(object, "Control", &record))
        return nullptr;
    return static_cast<ControlStruct *>(record);
}

// Gives result the control's object (or the null object), dropping the reference the
// tree walk handed over.
static int XMLScript_ResultControl(PropertyStruct *result, ControlStruct *control)
{
    IScriptingObject *object = nullptr;
    if (control)
        Control_GetObject(control, &object);
    // The result takes its hold on the object before the walk's reference is released. The other
    // order could end the control while its object is still needed.
    Property_SetObject(result, object);
    if (control)
        Control_Release(&control);
    return 1;
}

// A built object goes into result, which takes its own reference.
static int XMLScript_ResultObject(PropertyStruct *result, IScriptingObject *object)
{
    // Consumes the reference that the caller got from building the object, so the caller must not
    // release it again. NULL is allowed and yields the null object.
    Property_SetObject(result, object);
    if (object)
        ScriptingObject_Release(object);
    return 1;
}

XMLSCRIPT_COMMAND(SkinRunLoop)
{
    (void)document;
    if (!XMLScript_CheckNoArguments(node))
        return 0;
    int32_t code = 0;
    // The handler stays on the stack while Skin_EnterLoop runs, so its nesting level remains
    // counted for that time. The interpreter is passed along here and by Skin_EndLoop, so both
    // name the same script to the skin.
    if (!Skin_EnterLoop(XMLScript_Skin(script), script, &code))
        return 0;
    return Property_SetInt32(result, code);
}

XMLSCRIPT_COMMAND(SkinEndLoop)
{
    static const int32_t types[1] = {PROPERTY_TYPE_INT32};
    return XMLScript_WithArguments(script, document, node, types, [&](PropertyStruct **arguments) -> int {
        // Small values are read straight from the cell's 64-bit member, and the cast keeps the low
        // 32 bits. This gives the right number for negative values too, whichever way the upper
        // half is filled.
        return Skin_ExitLoop(XMLScript_Skin(script), script, static_cast<int32_t>(arguments[0]->value.u64)) &&
               Property_SetBoolean(result, 1);
    });
}

XMLSCRIPT_COMMAND(SkinSetTimer)
{
    static const int32_t types[2] = {PROPERTY_TYPE_STRING, PROPERTY_TYPE_FLOAT64};
    return XMLScript_WithArguments(script, document, node, types, [&](PropertyStruct **arguments) -> int {
        int32_t id = 0;
        // The id in the result is what Skin_KillTimer expects. An interval that is zero, negative
        // or NaN makes the command fail and stops the script.
        return XMLScript_StartTimer(script, arguments[0]->value.string, arguments[1]->value.f64, &id) &&
               Property_SetInt32(result, id);
    });
}

XMLSCRIPT_COMMAND(SkinKillTimer)
{
    static const int32_t types[1] = {PROPERTY_TYPE_INT32};
    return XMLScript_WithArguments(script, document, node, types, [&](PropertyStruct **arguments) -> int {
        return XMLScript_StopTimer(script, static_cast<int32_t>(arguments[0]->value.u64)) &&
               Property_SetBoolean(result, 1);
    });
}

// A failed build is the null object: the script goes on and tests it.
static int XMLScript_Build(XMLScriptStruct *script, const char *path, const char *name, IScriptingObject *parent,
                           PropertyStruct *result)
{
    IScriptingObject *object = nullptr;
    // Whatever a failed build may have left in the pointer is discarded, so the result is then the
    // null object and the command still succeeds.
    if (!Skin_CreateObjectByName(XMLScript_Skin(script), path, name, parent, &object))
        object = nullptr;
    return XMLScript_ResultObject(result, object);
}

XMLSCRIPT_COMMAND(SkinCreateControl)
{
    static const int32_t types[1] = {PROPERTY_TYPE_STRING};
    return XMLScript_WithArguments(script, document, node, types, [&](PropertyStruct **arguments) -> int {
        return XMLScript_Build(script, "Application.Dialog", arguments[0]->value.string, nullptr, result);
    });
}

XMLSCRIPT_COMMAND(SkinCreateObject)
{
    static const int32_t types[2] = {PROPERTY_TYPE_STRING, PROPERTY_TYPE_STRING};
    return XMLScript_WithArguments(script, document, node, types, [&](PropertyStruct **arguments) -> int {
        // The script gives the name first and the path second, while XMLScript_Build takes the
        // path first. Both are strings, so a mix-up would not be noticed by the type check.
        return XMLScript_Build(script, arguments[1]->value.string, arguments[0]->value.string, nullptr, result);
    });
}

XMLSCRIPT_COMMAND(SkinCreateObjectParent)
{
    static const int32_t types[3] = {PROPERTY_TYPE_STRING, PROPERTY_TYPE_STRING, PROPERTY_TYPE_OBJECT};
    return XMLScript_WithArguments(script, document, node, types, [&](PropertyStruct **arguments) -> int {
        // The parent is passed on without a test, so a script may give the null object here.
        return XMLScript_Build(script, arguments[1]->value.string, arguments[0]->value.string,
                               arguments[2]->value.object, result);
    });
}

// The dialog is disposed and released after its run, whatever the run's outcome.
XMLSCRIPT_COMMAND(SkinDoModal)
{
    static const int32_t types[2] = {PROPERTY_TYPE_STRING, PROPERTY_TYPE_OBJECT};
    return XMLScript_WithArguments(script, document, node, types, [&](PropertyStruct **arguments) -> int {
        // The parent is required and is resolved before the dialog is built, so a failure at this
        // point leaves nothing to clean up. Control_ShowModal, in contrast, accepts a null parent.
        ControlStruct *parent = XMLScript_Control(arguments[1]);
        if (!parent)
            return 0;
        IScriptingObject *object = nullptr;
        // A failed build is a failure of the command here, unlike in Skin_CreateControl: without a
        // dialog there is no code to yield.
        if (!Skin_CreateObjectByName(XMLScript_Skin(script), "Application.Dialog", arguments[0]->value.string,
                                     nullptr, &object))
            return 0;
        void *record = nullptr;
        int ok = 0;
        int32_t code = 0;
        // If the object turns out not to be a control, ok stays 0 and the cleanup below still
        // runs, so there must be no early return between the build and the release.
        if (ScriptingObject_Cast(object, "Control", &record))
            ok = Control_ShowModalInt(static_cast<ControlStruct *>(record), parent, &code);
        // The dialog may have been disposed during its own run, for instance by a script, so this
        // is asked first. Releasing the reference from the build is due in either case.
        if (!ScriptingObject_IsDisposed(object))
            ScriptingObject_Dispose(object);
        ScriptingObject_Release(object);
        return ok && Property_SetInt32(result, code);
    });
}

// Walks from the manager's first control to the next ones and yields the first whose name matches
// without regard to case; a NULL name takes the first control at once. Finding none answers 0, so
// both commands that use it then stop the script instead of yielding the null object.
static int XMLScript_FirstControlNamed(ControlManagerStruct *manager, const char *name, PropertyStruct *result)
{
    ControlStruct *control = nullptr;
    for (int more = ControlManager_GetFirstControl(manager, &control); more && control;) {
        const char *controlName = nullptr;
        Control_GetName(control, &controlName);
        // On a match the walk's reference passes to XMLScript_ResultControl, which releases it, so
        // it must not be released here as well.
        if (!name || String_EqualNoCase(controlName ? controlName : "", name))
            return XMLScript_ResultControl(result, control);
        ControlStruct *next = nullptr;
        // The next control is fetched while the current one is still referenced; releasing first
        // could leave nothing to step from.
        more = Control_GetNextInt(control, &next);
        Control_Release(&control);
        control = next;
    }
    return 0;
}

XMLSCRIPT_COMMAND(SkinFindControl)
{
    static const int32_t types[1] = {PROPERTY_TYPE_STRING};
    return XMLScript_WithArguments(script, document, node, types, [&](PropertyStruct **arguments) -> int {
        ControlManagerStruct *manager = nullptr;
        Skin_GetControlManager(XMLScript_Skin(script), &manager);
        return XMLScript_FirstControlNamed(manager, arguments[0]->value.string, result);
    });
}

XMLSCRIPT_COMMAND(SkinGetFirstControl)
{
    (void)document;
    if (!XMLScript_CheckNoArguments(node))
        return 0;
    ControlManagerStruct *manager = nullptr;
    Skin_GetControlManager(XMLScript_Skin(script), &manager);
    return XMLScript_FirstControlNamed(manager, nullptr, result);
}

XMLSCRIPT_COMMAND(SkinRunScript)
{
    static const int32_t types[2] = {PROPERTY_TYPE_STRING, PROPERTY_TYPE_OBJECT};
    return XMLScript_WithArguments(script, document, node, types, [&](PropertyStruct **arguments) -> int {
        // The result says just that the script ran; its own value is dropped. Skin_RunScriptReturn
        // passes the result cell on instead. In both commands the object may be null and is handed
        // on untested.
        return Skin_ExecuteScript(XMLScript_Skin(script), arguments[1]->value.object, arguments[0]->value.string) &&
               Property_SetBoolean(result, 1);
    });
}

XMLSCRIPT_COMMAND(SkinRunScriptReturn)
{
    static const int32_t types[2] = {PROPERTY_TYPE_STRING, PROPERTY_TYPE_OBJECT};
    return XMLScript_WithArguments(script, document, node, types, [&](PropertyStruct **arguments) -> int {
        return Skin_ExecuteScriptReturn(XMLScript_Skin(script), arguments[1]->value.object,
                                        arguments[0]->value.string, result);
    });
}

XMLSCRIPT_COMMAND(SkinLoadFile)
{
    static const int32_t types[1] = {PROPERTY_TYPE_STRING};
    return XMLScript_WithArguments(script, document, node, types, [&](PropertyStruct **arguments) -> int {
        char *data = nullptr;
        int32_t size = 0;
        if (!Skin_LoadData(XMLScript_Skin(script), arguments[0]->value.string, &data, &size))
            return 0;
        char *text = nullptr;
        ManagedString_Create(OZUL_HERE, &text);
        int32_t length = 0;
        // The loaded data has a size and need not end with a zero byte, so the scan is bounded by
        // both. Ten bytes with a zero at offset 5 give a text of five characters; what follows the
        // zero is lost.
        while (length < size && data[length])
            length++;
        // Copies the counted bytes into a string of its own, so that the loaded data can be given
        // back before the result is set.
        ManagedString_SetBuffer(&text, OZUL_HERE, data, length);
        Skin_FreeData(&data, &size);
        Property_SetString(result, text);
        ManagedString_Destroy(OZUL_HERE, &text);
        return 1;
    });
}

XMLSCRIPT_COMMAND(ObjectCreate)
{
    static const int32_t types[2] = {PROPERTY_TYPE_STRING, PROPERTY_TYPE_OBJECT};
    return XMLScript_WithArguments(script, document, node, types, [&](PropertyStruct **arguments) -> int {
        IScriptingObject *object = nullptr;
        // The class name comes first, and the second argument may be the null object. A class that
        // cannot be created stops the script here, whereas the Skin_Create commands yield the null
        // object.
        if (!Skin_CreateObjectOfClass(XMLScript_Skin(script), arguments[0]->value.string, arguments[1]->value.object,
                                      &object))
            return 0;
        return XMLScript_ResultObject(result, object);
    });
}

XMLSCRIPT_COMMAND(ObjectDispose)
{
    static const int32_t types[1] = {PROPERTY_TYPE_OBJECT};
    return XMLScript_WithArguments(script, document, node, types, [&](PropertyStruct **arguments) -> int {
        IScriptingObject *object = XMLScript_Required(arguments[0], "Object");
        // Passes the answer of the disposal on as a boolean, so a refusal is a false value the
        // script can test. Just a null argument makes the command itself fail.
        return object && Property_SetBoolean(result, ScriptingObject_Dispose(object));
    });
}

// A refused read leaves the result as it is.
static int XMLScript_ReadIdentity(XMLScriptStruct *script, XMLStruct *document, XMLNodeStruct *node,
                                  PropertyStruct *result, const char *property)
{
    static const int32_t types[1] = {PROPERTY_TYPE_OBJECT};
    return XMLScript_WithArguments(script, document, node, types, [&](PropertyStruct **arguments) -> int {
        IScriptingObject *object = XMLScript_Required(arguments[0], "Control");
        if (!object)
            return 0;
        // The answer of the read is not looked at, so the command succeeds either way.
        // Object_GetProperty differs: there a refused read stops the script.
        ScriptingObject_GetProperty(object, property, result);
        return 1;
    });
}

XMLSCRIPT_COMMAND(ObjectGetName)
{
    return XMLScript_ReadIdentity(script, document, node, result, "IScriptingObjectName");
}

XMLSCRIPT_COMMAND(ObjectGetType)
{
    return XMLScript_ReadIdentity(script, document, node, result, "IScriptingObjectType");
}

XMLSCRIPT_COMMAND(ObjectSetProperty)
{
    static const int32_t types[3] = {PROPERTY_TYPE_OBJECT, PROPERTY_TYPE_STRING, XMLScriptAny};
    return XMLScript_WithArguments(script, document, node, types, [&](PropertyStruct **arguments) -> int {
        IScriptingObject *object = XMLScript_Required(arguments[0], "Control");
        // The three steps run in order and the first that fails stops the command. On success it
        // yields the assigned value, like SetVar.
        return object && ScriptingObject_SetProperty(object, arguments[1]->value.string, arguments[2]) &&
               Property_Copy(result, arguments[2]);
    });
}

XMLSCRIPT_COMMAND(ObjectGetProperty)
{
    static const int32_t types[2] = {PROPERTY_TYPE_OBJECT, PROPERTY_TYPE_STRING};
    return XMLScript_WithArguments(script, document, node, types, [&](PropertyStruct **arguments) -> int {
        IScriptingObject *object = XMLScript_Required(arguments[0], "Control");
        return object && ScriptingObject_GetProperty(object, arguments[1]->value.string, result);
    });
}

XMLSCRIPT_COMMAND(ControlSetActive)
{
    static const int32_t types[2] = {PROPERTY_TYPE_OBJECT, PROPERTY_TYPE_BOOLEAN};
    return XMLScript_WithArguments(script, document, node, types, [&](PropertyStruct **arguments) -> int {
        ControlStruct *control = XMLScript_Control(arguments[0]);
        return control && Control_Activate(control, arguments[1]->value.u64 != 0) && Property_SetBoolean(result, 1);
    });
}

XMLSCRIPT_COMMAND(ControlShowModal)
{
    static const int32_t types[2] = {PROPERTY_TYPE_OBJECT, PROPERTY_TYPE_OBJECT};
    return XMLScript_WithArguments(script, document, node, types, [&](PropertyStruct **arguments) -> int {
        ControlStruct *control = XMLScript_Control(arguments[0]);
        if (!control)
            return 0;
        ControlStruct *parent = nullptr;
        // A null parent is allowed and is passed on as NULL. An object that is there but is no
        // control fails instead of being treated as no parent. The shown control is left to the
        // script; it is not disposed as in Skin_DoModal.
        if (arguments[1]->value.object && !(parent = XMLScript_Control(arguments[1])))
            return 0;
        int32_t code = 0;
        return Control_ShowModalInt(control, parent, &code) && Property_SetInt32(result, code);
    });
}

// One step of a tree walk: the control's relative with a new reference, or none.
static int XMLScript_Walk(XMLScriptStruct *script, XMLStruct *document, XMLNodeStruct *node, PropertyStruct *result,
                          int (*step)(ControlStruct *, ControlStruct **), int noneIsNull)
{
    // Shared body of the parent, child and sibling commands, with the step function as the sole
    // difference besides noneIsNull. That flag decides what "no relative" means: a failure when 0,
    // the null object when 1.
    static const int32_t types[1] = {PROPERTY_TYPE_OBJECT};
    return XMLScript_WithArguments(script, document, node, types, [&](PropertyStruct **arguments) -> int {
        ControlStruct *control = XMLScript_Control(arguments[0]);
        if (!control)
            return 0;
        ControlStruct *relative = nullptr;
        // Tested apart from the step below, because a step that finds nothing can be a normal end
        // of the list when noneIsNull is 1. A disposed control is a failure in both modes.
        if (Control_IsDisposed(control)) {
            step(control, &relative); // writes that the control is disposed
            return 0;
        }
        if (!step(control, &relative) || !relative)
            return noneIsNull ? XMLScript_ResultControl(result, nullptr) : 0;
        return XMLScript_ResultControl(result, relative);
    });
}

XMLSCRIPT_COMMAND(ControlGetParent)
{
    return XMLScript_Walk(script, document, node, result, Control_GetParentInt, 0);
}

XMLSCRIPT_COMMAND(ControlGetFirstChild)
{
    return XMLScript_Walk(script, document, node, result, Control_GetFirstChildInt, 0);
}

XMLSCRIPT_COMMAND(ControlGetNext)
{
    // The last sibling yields the null object, so a While loop can walk the children and stop with
    // IsNotNull. Asking for the parent of a control without one, or the first child of an empty
    // one, stops the script.
    return XMLScript_Walk(script, document, node, result, Control_GetNextInt, 1);
}

// Direct children only.
XMLSCRIPT_COMMAND(ControlGetChildByName)
{
    static const int32_t types[2] = {PROPERTY_TYPE_OBJECT, PROPERTY_TYPE_STRING};
    return XMLScript_WithArguments(script, document, node, types, [&](PropertyStruct **arguments) -> int {
        const char *name = arguments[1]->value.string;
        void *record = nullptr;
        IScriptingObject *object = arguments[0]->value.object;
        ControlStruct *child = nullptr;
        // A null object, one that is no control and a disposed control all skip the walk and end
        // in the same "unable to find" line as a name without a match.
        if (object && ScriptingObject_Cast(object, "Control", &record) &&
            !Control_IsDisposed(static_cast<ControlStruct *>(record)))
            Control_GetFirstChildInt(static_cast<ControlStruct *>(record), &child);
        while (child) {
            const char *childName = nullptr;
            Control_GetName(child, &childName);
            if (String_EqualNoCase(childName ? childName : "", name))
                return XMLScript_ResultControl(result, child);
            ControlStruct *next = nullptr;
            // As in XMLScript_FirstControlNamed, the sibling is fetched before the current child's
            // reference is dropped; at the end of the list next stays NULL and ends the loop.
            Control_GetNextInt(child, &next);
            Control_Release(&child);
            child = next;
        }
        Debug_Log("Unable to find child control (%s)\n", name);
        return 0;
    });
}

XMLSCRIPT_COMMAND(ControlIsModal)
{
    static const int32_t types[1] = {PROPERTY_TYPE_OBJECT};
    return XMLScript_WithArguments(script, document, node, types, [&](PropertyStruct **arguments) -> int {
        ControlStruct *control = XMLScript_Control(arguments[0]);
        int32_t modal = 0;
        return control && Control_IsModalInt(control, &modal) && Property_SetBoolean(result, modal);
    });
}

XMLSCRIPT_COMMAND(ControlEndModal)
{
    static const int32_t types[2] = {PROPERTY_TYPE_OBJECT, PROPERTY_TYPE_INT32};
    return XMLScript_WithArguments(script, document, node, types, [&](PropertyStruct **arguments) -> int {
        ControlStruct *control = XMLScript_Control(arguments[0]);
        return control && Control_EndModalInt(control, static_cast<int32_t>(arguments[1]->value.u64)) &&
               Property_SetBoolean(result, 1);
    });
}

// The number is required and has no effect.
XMLSCRIPT_COMMAND(ControlMinimizeModal)
{
    static const int32_t types[2] = {PROPERTY_TYPE_OBJECT, PROPERTY_TYPE_INT32};
    return XMLScript_WithArguments(script, document, node, types, [&](PropertyStruct **arguments) -> int {
        ControlStruct *control = XMLScript_Control(arguments[0]);
        if (!control)
            return 0;
        // Starts at 0 and the query's own verdict is not used, so a query that writes nothing
        // counts as "not modal" and the command is refused with the lines below.
        int32_t modal = 0;
        Control_IsModalInt(control, &modal);
        if (!modal) {
            Control_LogRefusal(control, OZUL_HERE);
            Debug_Log("Control is not modal\n");
            return 0;
        }
        return Control_SetMinimized(control, 1) && Property_SetBoolean(result, 1);
    });
}

// The second command group. Names here carry a prefix with an underscore, which keeps them apart
// from the core names in the shared dictionary. As with the core table, a handler without a row
// cannot be reached from a script.
static const XMLScriptCommandEntry XMLScriptSkinCommands[] = {
    {"Skin_RunLoop", XMLScript_CmdSkinRunLoop},
    {"Skin_EndLoop", XMLScript_CmdSkinEndLoop},
    {"Skin_SetTimer", XMLScript_CmdSkinSetTimer},
    {"Skin_KillTimer", XMLScript_CmdSkinKillTimer},
    {"Skin_CreateControl", XMLScript_CmdSkinCreateControl},
    {"Skin_CreateObject", XMLScript_CmdSkinCreateObject},
    {"Skin_CreateObjectParent", XMLScript_CmdSkinCreateObjectParent},
    {"Skin_DoModal", XMLScript_CmdSkinDoModal},
    {"Skin_FindControl", XMLScript_CmdSkinFindControl},
    {"Skin_RunScript", XMLScript_CmdSkinRunScript},
    {"Skin_RunScriptReturn", XMLScript_CmdSkinRunScriptReturn},
    {"Skin_LoadFile", XMLScript_CmdSkinLoadFile},
    {"Skin_GetFirstControl", XMLScript_CmdSkinGetFirstControl},
    {"Object_Create", XMLScript_CmdObjectCreate},
    {"Object_Dispose", XMLScript_CmdObjectDispose},
    {"Object_GetName", XMLScript_CmdObjectGetName},
    {"Object_GetType", XMLScript_CmdObjectGetType},
    {"Object_SetProperty", XMLScript_CmdObjectSetProperty},
    {"Object_GetProperty", XMLScript_CmdObjectGetProperty},
    {"Control_SetActive", XMLScript_CmdControlSetActive},
    {"Control_ShowModal", XMLScript_CmdControlShowModal},
    {"Control_GetParent", XMLScript_CmdControlGetParent},
    {"Control_GetFirstChild", XMLScript_CmdControlGetFirstChild},
    {"Control_GetNext", XMLScript_CmdControlGetNext},
    {"Control_GetChildByName", XMLScript_CmdControlGetChildByName},
    {"Control_IsModal", XMLScript_CmdControlIsModal},
    {"Control_EndModal", XMLScript_CmdControlEndModal},
    {"Control_MinimizeModal", XMLScript_CmdControlMinimizeModal},
};

int XMLScript_RegisterSkinCommands(XMLScriptStruct *script)
{
    for (const XMLScriptCommandEntry &entry : XMLScriptSkinCommands)
        XMLScript_RegisterCommand(script, entry.name, entry.handler);
    return 1;
}
