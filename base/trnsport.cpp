// base/trnsport.cpp — the transport layer and its operation table (see trnsport.h).
static const char OzulModulePath[] = ".\\base\\trnsport";

#include "base/trnsport.h"

#include <type_traits>

#include "runtime/ozul-core.h"
#include "runtime/ozul-str.h"
#include "runtime/thread.h"

// The tag written into a transport at creation and handed to OZUL_CHECK_OBJECT on later calls.
// Select sets have a tag of their own, so a transport and a set cannot be taken for each other.
static const char TransportTag[] = "TransportStruct:.\\base\\trnsport";
static const char TransportSelectTag[] = "TransportSelectStruct:.\\base\\trnsport";
// Indexed by row, not by transport code, so the order must stay that of TransportTable: row 0 is
// Normal, row 1 is uTP.
static const char *const TransportNames[2] = {"Normal", "UTP"};

// ---- The table ------------------------------------------------------------
// Each slot holds a thunk that hands the row's own function its typed objects: the
// table's slots take the socket and set objects untyped, so one row layout serves
// both kinds.

template <typename T>
concept TransportObject = std::is_same_v<T, SocketStruct> || std::is_same_v<T, SocketSetStruct> ||
                          std::is_same_v<T, UTPSocketStruct> || std::is_same_v<T, UTPSocketSelectStruct>;

// Maps a parameter type of a row function to the type its table slot uses. This general case
// covers addresses, numbers, buffers and anything else that is no transport object; the type stays
// as it is and In hands the value through.
template <typename T>
struct TransportErase {
    using type = T;
    static T In(T value) { return value; }
};
// Chosen only for a plain pointer to one of the four TransportObject types; the slot then sees
// void * and In casts back. A handle such as SocketStruct ** does not match, because its pointee
// is itself a pointer, so the functions that take handles need the separate thunks below.
template <TransportObject T>
struct TransportErase<T *> {
    using type = void *;
    static T *In(void *value) { return static_cast<T *>(value); }
};

// Declared without a body so that only the function pointer form below can be used; any other
// template argument fails to compile.
template <auto F>
struct TransportThunk;
// Takes the return and parameter types from the function itself and builds Call with the object
// pointers erased. For example, a function taking (SocketStruct *, int32_t) gets a Call taking
// (void *, int32_t). Calling through a real function of the slot's type avoids casting function
// pointers, which would be undefined behaviour when called.
template <typename R, typename... A, R (*F)(A...)>
struct TransportThunk<F> {
    static R Call(typename TransportErase<A>::type... a) { return F(TransportErase<A>::In(a)...); }
};

// Slots that hand an object back through the address of a handle.
template <typename T, int (*F)(T **)>
static int TransportCreateThunk(void **object)
{
    // The typed local is needed because a void ** may not be read or written as a T **. The
    // caller's handle is assigned after the call whatever the result, so it is null if the
    // function left the local alone.
    T *typed = nullptr;
    int result = F(&typed);
    *object = typed;
    return result;
}
template <typename T, int (*F)(T **)>
static int TransportDestroyThunk(void **object)
{
    // Same detour as for creation, but the current object goes in first. Whatever the function
    // leaves in the local goes back to the caller, so the handle ends up null only if the destroy
    // function nulls it.
    T *typed = static_cast<T *>(*object);
    int result = F(&typed);
    *object = typed;
    return result;
}
template <typename T, int (*F)(T *, T **)>
static int TransportAcceptThunk(void *listener, void **accepted)
{
    // The listener is an ordinary object pointer while the accepted socket comes back through a
    // handle. Starting from null means a call that accepts nothing yields null and not a stale
    // pointer.
    T *typed = nullptr;
    int result = F(static_cast<T *>(listener), &typed);
    *accepted = typed;
    return result;
}

// Fills the Process slot of the Normal row, so that Transport_Process can be called for both
// kinds. It always returns 0 and does not touch the socket.
static int Transport_NoProcess(void *)
{
    return 0;
}
// uTP connections need no open and no listen: the shared socket is both.
static int Transport_UTPOpen(void *, int32_t)
{
    return 1;
}
// Reports success without doing anything, as Transport_UTPOpen does, so callers can run the same
// open and listen sequence for both kinds.
static int Transport_UTPListen(void *)
{
    return 1;
}

// For functions whose object parameters are plain pointers. Create, destroy and accept functions
// use their own thunks, and the GetErrorText functions go into the table directly, as they need no
// conversion.
#define TRANSPORT_SLOT(f) TransportThunk<f>::Call

// Row 0 holds the Normal sockets and row 1 the uTP sockets, matching Transport_RowOf and
// TransportNames. Designated initializers must follow the declaration order of
// TransportOperations. A slot left out of a row compiles and becomes a null pointer that fails
// only when called, so a new operation has to be added to both rows.
static const TransportOperations TransportTable[2] = {
    {
        .GetSetCapacity = TRANSPORT_SLOT(SocketSet_GetCapacity),
        .CopySet = TRANSPORT_SLOT(SocketSet_Copy),
        .ClearSet = TRANSPORT_SLOT(SocketSet_Clear),
        .AddToSet = TRANSPORT_SLOT(SocketSet_Add),
        .RemoveFromSet = TRANSPORT_SLOT(SocketSet_Remove),
        .IsInSet = TRANSPORT_SLOT(SocketSet_IsSet),
        .Wait = TRANSPORT_SLOT(Socket_Wait),
        .CreateSet = TransportCreateThunk<SocketSetStruct, SocketSet_Create>,
        .DestroySet = TransportDestroyThunk<SocketSetStruct, SocketSet_Destroy>,
        .Open = TRANSPORT_SLOT(Socket_Open),
        .IsOpen = TRANSPORT_SLOT(Socket_IsOpen),
        .IsIncoming = TRANSPORT_SLOT(Socket_IsIncoming),
        .Bind = TRANSPORT_SLOT(Socket_Bind),
        .Connect = TRANSPORT_SLOT(Socket_Connect),
        .Process = Transport_NoProcess,
        .Listen = TRANSPORT_SLOT(Socket_Listen),
        .Accept = TransportAcceptThunk<SocketStruct, Socket_Accept>,
        .Close = TRANSPORT_SLOT(Socket_Close),
        .Write = TRANSPORT_SLOT(Socket_Send),
        .Read = TRANSPORT_SLOT(Socket_Read),
        .GetPeerName = TRANSPORT_SLOT(Socket_GetPeerAddress),
        .GetLocalAddress = TRANSPORT_SLOT(Socket_GetLocalAddress),
        .GetAddress = TRANSPORT_SLOT(Socket_GetAddress),
        .FormatAddress = TRANSPORT_SLOT(Socket_FormatAddress),
        .SetBlocking = TRANSPORT_SLOT(Socket_SetBlocking),
        .SetReuseAddress = TRANSPORT_SLOT(Socket_SetReuseAddress),
        .SetLinger = TRANSPORT_SLOT(Socket_SetLinger),
        .SetBacklog = TRANSPORT_SLOT(Socket_SetBacklog),
        .SetSendBuffer = TRANSPORT_SLOT(Socket_SetSendBuffer),
        .SetReceiveBuffer = TRANSPORT_SLOT(Socket_SetReceiveBuffer),
        .SetTimeouts = TRANSPORT_SLOT(Socket_SetTimeouts),
        .GetBacklog = TRANSPORT_SLOT(Socket_GetBacklog),
        .GetSendBuffer = TRANSPORT_SLOT(Socket_GetSendBuffer),
        .GetReceiveBuffer = TRANSPORT_SLOT(Socket_GetReceiveBuffer),
        .GetTimeouts = TRANSPORT_SLOT(Socket_GetTimeouts),
        .ResetStats = TRANSPORT_SLOT(Socket_ResetStats),
        .GetTotals = TRANSPORT_SLOT(Socket_GetTotals),
        .GetAverageRates = TRANSPORT_SLOT(Socket_GetAverageRates),
        .GetPeakRates = TRANSPORT_SLOT(Socket_GetPeakRates),
        .GetCurrentRates = TRANSPORT_SLOT(Socket_GetCurrentRates),
        .GetLimits = TRANSPORT_SLOT(Socket_GetLimits),
        .SetLimits = TRANSPORT_SLOT(Socket_SetLimits),
        .ReceiveQuotaWait = TRANSPORT_SLOT(Socket_ReceiveQuotaWait),
        .SendQuotaWait = TRANSPORT_SLOT(Socket_SendQuotaWait),
        .SetReceiveHook = TRANSPORT_SLOT(Socket_SetReceiveHook),
        .SetSendHook = TRANSPORT_SLOT(Socket_SetSendHook),
        .GetError = TRANSPORT_SLOT(Socket_GetError),
        .GetErrorText = Socket_GetErrorText,
        .GetLastErrorText = TRANSPORT_SLOT(Socket_GetLastErrorText),
        .Create = TransportCreateThunk<SocketStruct, Socket_Create>,
        .Destroy = TransportDestroyThunk<SocketStruct, Socket_Destroy>,
    },
    {
        .GetSetCapacity = TRANSPORT_SLOT(UTPSocketSelect_GetCapacity),
        .CopySet = TRANSPORT_SLOT(UTPSocketSelect_Copy),
        .ClearSet = TRANSPORT_SLOT(UTPSocketSelect_Clear),
        .AddToSet = TRANSPORT_SLOT(UTPSocketSelect_Add),
        .RemoveFromSet = TRANSPORT_SLOT(UTPSocketSelect_Remove),
        .IsInSet = TRANSPORT_SLOT(UTPSocketSelect_IsSet),
        .Wait = TRANSPORT_SLOT(UTPSocket_Wait),
        .CreateSet = TransportCreateThunk<UTPSocketSelectStruct, UTPSocketSelect_Create>,
        .DestroySet = TransportDestroyThunk<UTPSocketSelectStruct, UTPSocketSelect_Destroy>,
        .Open = Transport_UTPOpen,
        .IsOpen = TRANSPORT_SLOT(UTPSocket_IsOpen),
        .IsIncoming = TRANSPORT_SLOT(UTPSocket_IsIncoming),
        .Bind = TRANSPORT_SLOT(UTPSocket_Bind),
        .Connect = TRANSPORT_SLOT(UTPSocket_Connect),
        .Process = TRANSPORT_SLOT(UTPSocket_ProcessAll),
        .Listen = Transport_UTPListen,
        .Accept = TransportAcceptThunk<UTPSocketStruct, UTPSocket_Accept>,
        .Close = TRANSPORT_SLOT(UTPSocket_Close),
        .Write = TRANSPORT_SLOT(UTPSocket_Write),
        .Read = TRANSPORT_SLOT(UTPSocket_Read),
        .GetPeerName = TRANSPORT_SLOT(UTPSocket_GetPeerAddress),
        .GetLocalAddress = TRANSPORT_SLOT(UTPSocket_GetLocalAddress),
        .GetAddress = TRANSPORT_SLOT(UTPSocket_GetAddress),
        .FormatAddress = TRANSPORT_SLOT(UTPSocket_FormatAddress),
        .SetBlocking = TRANSPORT_SLOT(UTPSocket_SetBlocking),
        .SetReuseAddress = TRANSPORT_SLOT(UTPSocket_SetReuseAddress),
        .SetLinger = TRANSPORT_SLOT(UTPSocket_SetLinger),
        .SetBacklog = TRANSPORT_SLOT(UTPSocket_SetBacklog),
        .SetSendBuffer = TRANSPORT_SLOT(UTPSocket_SetSendBuffer),
        .SetReceiveBuffer = TRANSPORT_SLOT(UTPSocket_SetReceiveBuffer),
        .SetTimeouts = TRANSPORT_SLOT(UTPSocket_SetTimeouts),
        .GetBacklog = TRANSPORT_SLOT(UTPSocket_GetBacklog),
        .GetSendBuffer = TRANSPORT_SLOT(UTPSocket_GetSendBuffer),
        .GetReceiveBuffer = TRANSPORT_SLOT(UTPSocket_GetReceiveBuffer),
        .GetTimeouts = TRANSPORT_SLOT(UTPSocket_GetTimeouts),
        .ResetStats = TRANSPORT_SLOT(UTPSocket_ResetStats),
        .GetTotals = TRANSPORT_SLOT(UTPSocket_GetTotals),
        .GetAverageRates = TRANSPORT_SLOT(UTPSocket_GetAverageRates),
        .GetPeakRates = TRANSPORT_SLOT(UTPSocket_GetPeakRates),
        .GetCurrentRates = TRANSPORT_SLOT(UTPSocket_GetCurrentRates),
        .GetLimits = TRANSPORT_SLOT(UTPSocket_GetLimits),
        .SetLimits = TRANSPORT_SLOT(UTPSocket_SetLimits),
        .ReceiveQuotaWait = TRANSPORT_SLOT(UTPSocket_ReceiveQuotaWait),
        .SendQuotaWait = TRANSPORT_SLOT(UTPSocket_SendQuotaWait),
        .SetReceiveHook = TRANSPORT_SLOT(UTPSocket_SetReceiveHook),
        .SetSendHook = TRANSPORT_SLOT(UTPSocket_SetSendHook),
        .GetError = TRANSPORT_SLOT(UTPSocket_GetError),
        .GetErrorText = UTPSocket_GetErrorText,
        .GetLastErrorText = TRANSPORT_SLOT(UTPSocket_GetLastErrorText),
        .Create = TransportCreateThunk<UTPSocketStruct, UTPSocket_Create>,
        .Destroy = TransportDestroyThunk<UTPSocketStruct, UTPSocket_Destroy>,
    },
};
// Fails the build when a slot is added to or removed from the structure, as a reminder to update
// both rows and this number. It measures the structure only and does not notice a slot that a row
// leaves empty.
static_assert(sizeof(TransportOperations) == 51 * sizeof(void (*)()), "the table has 51 slots");

// Turns a public transport code into a table index; the two are separate numberings and must not
// be mixed.
static int32_t Transport_RowOf(int32_t code)
{
    if (code == TRANSPORT_NORMAL)
        return 0;
    if (code == TRANSPORT_UTP)
        return 1;
    // Any other code ends here. The function has no value to return at this point, so it relies on
    // OZUL_FATAL not returning.
    OZUL_FATAL("Pointer is NULL\n");
}

// Gives direct access to a row for callers that hold a bare socket. Sockets and sets passed to its
// slots must be of the kind that belongs to the code, since the thunks cast them without a check.
const TransportOperations *Transport_GetOperations(int32_t code)
{
    return &TransportTable[Transport_RowOf(code)];
}

// The common entry of the transport functions: it checks the object and picks its row. Several
// functions call it and drop the result, just for the check. The stored row is used as an index
// without a range test, so it must only come from Transport_RowOf or from another transport.
static const TransportOperations *Transport_Row(TransportStruct *transport)
{
    OZUL_CHECK_OBJECT(transport, TransportTag);
    return &TransportTable[transport->row];
}

// ---- Transports -----------------------------------------------------------

int Transport_Create(TransportStruct **transport)
{
    OZUL_CHECK_POINTER(transport);
    // Only the tag and the ready event are set up here. Row, code and socket are read later by
    // Transport_SetType and Transport_Destroy, so the block has to come zeroed from Memory_Alloc.
    TransportStruct *t = static_cast<TransportStruct *>(Memory_Alloc(sizeof(TransportStruct), OZUL_HERE));
    t->tag = TransportTag;
    Event_Create(&t->ready);
    // A new transport starts as ready, that is, not waiting; Transport_SetWaiting is what resets
    // the event.
    Event_Set(t->ready, 1);
    *transport = t;
    return 1;
}

int Transport_Destroy(TransportStruct **transport)
{
    OZUL_CHECK_POINTER(transport);
    TransportStruct *t = *transport;
    // Fetched before anything is released: it checks the object and remembers which row's Destroy
    // fits the socket.
    const TransportOperations *row = Transport_Row(t);
    Event_Destroy(&t->ready);
    // The transport owns its socket. There may be none, for instance after Transport_SetType with
    // stayClosed set.
    if (t->socket)
        row->Destroy(&t->socket);
    // Cleared before the block is released, so the old memory no longer carries a valid tag.
    t->tag = nullptr;
    Memory_Free(t, sizeof(TransportStruct), OZUL_HERE);
    *transport = nullptr;
    return 1;
}

// Switches the transport to a kind and, unless stayClosed is set, creates a new socket of it. A
// transport that already has a socket of that kind is left untouched, connection included. With
// stayClosed the socket is left to a later call or to Transport_SetSocket.
int Transport_SetType(TransportStruct *transport, int32_t code, int32_t stayClosed)
{
    const TransportOperations *row = Transport_Row(transport);
    // The code alone is not enough: a transport of the right kind without a socket must go on, so
    // that a second call with stayClosed 0 can create the missing one.
    if (transport->socket && code == transport->code)
        return 1;
    // The old socket has to go through the old row, which was fetched on entry; after the row
    // changes below, the pointer would be cast to the wrong type.
    if (transport->socket)
        row->Destroy(&transport->socket);
    transport->row = Transport_RowOf(code);
    transport->code = code;
    if (!stayClosed)
        TransportTable[transport->row].Create(&transport->socket);
    return 1;
}

int Transport_GetType(TransportStruct *transport, int32_t *code)
{
    Transport_Row(transport);
    OZUL_CHECK_POINTER(code);
    *code = transport->code;
    return 1;
}

int Transport_GetTypeName(TransportStruct *transport, char *text, int32_t size)
{
    Transport_Row(transport);
    OZUL_CHECK_POINTER(text);
    String_Copy(text, size, TransportNames[transport->row]);
    return 1;
}

// Stores the pointer and takes over ownership: Transport_Destroy or a change of type will destroy
// it. The socket must be of the transport's current kind, as nothing checks it here, and a socket
// held before is not destroyed, so the caller must already have dealt with it.
int Transport_SetSocket(TransportStruct *transport, void *socket)
{
    Transport_Row(transport);
    transport->socket = socket;
    return 1;
}

// Asks for a TCP socket. The kind matters to the Normal row only; the uTP row ignores it and
// returns 1.
int Transport_Open(TransportStruct *transport)
{
    return Transport_Row(transport)->Open(transport->socket, SOCKET_KIND_TCP);
}

int Transport_IsOpen(TransportStruct *transport)
{
    return Transport_Row(transport)->IsOpen(transport->socket);
}

int Transport_IsIncoming(TransportStruct *transport)
{
    return Transport_Row(transport)->IsIncoming(transport->socket);
}

int Transport_Listen(TransportStruct *transport)
{
    return Transport_Row(transport)->Listen(transport->socket);
}

int Transport_Close(TransportStruct *transport)
{
    return Transport_Row(transport)->Close(transport->socket);
}

int Transport_Bind(TransportStruct *transport, const uint8_t *address, uint32_t port)
{
    return Transport_Row(transport)->Bind(transport->socket, address, port);
}

int Transport_Connect(TransportStruct *transport, const uint8_t *address, uint32_t port)
{
    return Transport_Row(transport)->Connect(transport->socket, address, port);
}

// Accepts a connection through the listener's row and wraps the new socket in a transport of its
// own, which the caller must destroy. The handle is nulled first, so on a result other than 1 it
// stays null, and that result is passed on unchanged.
int Transport_Accept(TransportStruct *listener, TransportStruct **accepted)
{
    const TransportOperations *row = Transport_Row(listener);
    OZUL_CHECK_POINTER(accepted);
    *accepted = nullptr;
    void *socket = nullptr;
    int result = row->Accept(listener->socket, &socket);
    if (result == 1) {
        // The fields are copied directly because Transport_SetType would create another socket.
        // Code and row must be copied together, as some functions test one and some the other.
        Transport_Create(accepted);
        (*accepted)->code = listener->code;
        (*accepted)->row = listener->row;
        (*accepted)->socket = socket;
    }
    return result;
}

// Drives the transport's row. For a Normal transport the result is always 0, so 0 is not a sign of
// failure there.
int Transport_Process(TransportStruct *transport)
{
    return Transport_Row(transport)->Process(transport->socket);
}

int Transport_Write(TransportStruct *transport, const void *data, int32_t length, int32_t *written)
{
    return Transport_Row(transport)->Write(transport->socket, data, length, written);
}

int Transport_Read(TransportStruct *transport, void *buffer, int32_t length, int32_t *read)
{
    return Transport_Row(transport)->Read(transport->socket, buffer, length, read);
}

// The datagram pair exists for Normal transports only.
static SocketStruct *Transport_DatagramSocket(TransportStruct *transport)
{
    // Called for the object check, which must come before the row is read. The row test then
    // protects the cast below: a uTP socket treated as a SocketStruct would be read with the wrong
    // layout.
    Transport_Row(transport);
    if (transport->row != 0)
        OZUL_FATAL("Pointer is NULL\n");
    return static_cast<SocketStruct *>(transport->socket);
}

int Transport_SendTo(TransportStruct *transport, const void *data, const uint8_t *address, int32_t length,
                     int32_t *sent)
{
    return Socket_SendTo(Transport_DatagramSocket(transport), data, address, 0, length, sent);
}

int Transport_ReadIP(TransportStruct *transport, uint8_t *address, uint32_t *port, void *buffer, int32_t length,
                     int32_t *read)
{
    return Socket_ReadIP(Transport_DatagramSocket(transport), address, port, buffer, length, read);
}

int Transport_GetLocalAddress(TransportStruct *transport, uint8_t *address, uint32_t *port)
{
    return Transport_Row(transport)->GetLocalAddress(transport->socket, address, port);
}

int Transport_GetPeerAddress(TransportStruct *transport, uint8_t *address, uint32_t *port)
{
    return Transport_Row(transport)->GetAddress(transport->socket, address, port);
}

// The row is told that the buffer has SOCKET_TEXT_SIZE bytes, so text must be at least that large.
int Transport_FormatAddress(TransportStruct *transport, char *text)
{
    return Transport_Row(transport)->FormatAddress(transport->socket, text, SOCKET_TEXT_SIZE);
}

int Transport_GetSocketKind(TransportStruct *transport, int32_t *kind)
{
    Transport_Row(transport);
    OZUL_CHECK_POINTER(kind);
    // A uTP socket has no kind to ask for and is reported as TCP, the same kind Transport_Open
    // requests. The socket is not touched, so this also works before one exists.
    if (transport->row == 1) {
        *kind = SOCKET_KIND_TCP;
        return 1;
    }
    return Socket_GetKind(static_cast<SocketStruct *>(transport->socket), kind);
}

// The slot takes a blocking flag, so 0 is what turns blocking off.
int Transport_SetNonBlocking(TransportStruct *transport)
{
    return Transport_Row(transport)->SetBlocking(transport->socket, 0);
}

int Transport_SetNoDelay(TransportStruct *transport)
{
    Transport_Row(transport);
    // Only a Normal transport with a socket has the option to set. Otherwise there is nothing to
    // do and the call reports success, so callers need not test the kind first.
    if (transport->code != TRANSPORT_NORMAL || !transport->socket)
        return 1;
    return Socket_SetNoDelay(static_cast<SocketStruct *>(transport->socket), 1);
}

// The option is address reuse, which is switched on. It belongs before Transport_Bind, since the
// bind is where it takes effect.
int Transport_SetOption(TransportStruct *transport)
{
    return Transport_Row(transport)->SetReuseAddress(transport->socket, 1);
}

// The backlog is fixed at 1000 pending connections for both kinds.
int Transport_SetBacklog(TransportStruct *transport)
{
    return Transport_Row(transport)->SetBacklog(transport->socket, 1000);
}

int Transport_GetAverageRates(TransportStruct *transport, double *receive, double *send)
{
    return Transport_Row(transport)->GetAverageRates(transport->socket, receive, send);
}

int Transport_GetPeakRates(TransportStruct *transport, double *receive, double *send)
{
    return Transport_Row(transport)->GetPeakRates(transport->socket, receive, send);
}

int Transport_GetCurrentRates(TransportStruct *transport, double *receive, double *send)
{
    return Transport_Row(transport)->GetCurrentRates(transport->socket, receive, send);
}

const char *Transport_GetErrorText(TransportStruct *transport)
{
    return Transport_Row(transport)->GetLastErrorText(transport->socket);
}

// Marks the transport as waiting by resetting its event. The state lasts until Transport_SetReady
// sets the event again.
int Transport_SetWaiting(TransportStruct *transport)
{
    Transport_Row(transport);
    Event_Set(transport->ready, 0);
    return 1;
}

// Polls the ready event: 1 when it is set, 0 when reset; -1 when the poll failed.
static int Transport_PollReadyInt(TransportStruct *transport)
{
    int signalled = 0;
    // A time-out of 0 only looks at the event and does not block. The failed poll gets its own
    // value so that callers do not mistake it for a waiting transport.
    if (!Event_Wait(transport->ready, 0, &signalled, OZUL_HERE))
        return -1;
    return signalled ? 1 : 0;
}

// Ends the waiting state and returns 1 only when the transport was waiting. After
// Transport_SetWaiting the first call returns 1 and a second one returns 0; a failed poll also
// gives 0 and leaves the event alone.
int Transport_SetReady(TransportStruct *transport)
{
    Transport_Row(transport);
    if (Transport_PollReadyInt(transport) != 0)
        return 0;
    Event_Set(transport->ready, 1);
    return 1;
}

// Only a poll result of 0 counts as waiting, so a failed poll (-1) is reported as not waiting.
int Transport_IsWaiting(TransportStruct *transport)
{
    Transport_Row(transport);
    return Transport_PollReadyInt(transport) == 0 ? 1 : 0;
}

int Transport_Startup()
{
    Socket_Startup();
    UTPSocketManager_Startup();
    return 1;
}

// Shuts down in the reverse order of Transport_Startup, so the uTP manager goes while the socket
// layer is still up.
int Transport_Cleanup()
{
    UTPSocketManager_Cleanup();
    Socket_Cleanup();
    return 1;
}

// ---- Select sets ----------------------------------------------------------

static const TransportOperations *TransportSelect_Row(TransportSelectStruct *set)
{
    OZUL_CHECK_OBJECT(set, TransportSelectTag);
    // A set has no inner set until TransportSelect_SetType has run, so clearing, adding, testing
    // or waiting before that is fatal.
    if (!set->set)
        OZUL_FATAL("Pointer is NULL\n");
    return &TransportTable[set->row];
}

// Makes only the shell. TransportSelect_SetType has to follow before the set can be used, and as
// with transports the remaining fields must come zeroed from Memory_Alloc.
int TransportSelect_Create(TransportSelectStruct **set)
{
    OZUL_CHECK_POINTER(set);
    TransportSelectStruct *s =
        static_cast<TransportSelectStruct *>(Memory_Alloc(sizeof(TransportSelectStruct), OZUL_HERE));
    s->tag = TransportSelectTag;
    *set = s;
    return 1;
}

int TransportSelect_Destroy(TransportSelectStruct **set)
{
    OZUL_CHECK_POINTER(set);
    TransportSelectStruct *s = *set;
    OZUL_CHECK_OBJECT(s, TransportSelectTag);
    // Does not go through TransportSelect_Row, which would be fatal for a set that never got a
    // type; destroying such a set is allowed.
    if (s->set)
        TransportTable[s->row].DestroySet(&s->set);
    s->tag = nullptr;
    Memory_Free(s, sizeof(TransportSelectStruct), OZUL_HERE);
    *set = nullptr;
    return 1;
}

// Creates the inner set for the kind. Asking for the kind it already has returns at once and keeps
// the sockets in the set, so use TransportSelect_Clear to empty it. A change of kind drops the old
// inner set with its contents.
int TransportSelect_SetType(TransportSelectStruct *set, int32_t code)
{
    OZUL_CHECK_OBJECT(set, TransportSelectTag);
    if (set->set && code == set->code)
        return 1;
    // Must run before the row changes, because the old inner set can only be destroyed by the row
    // that created it.
    if (set->set)
        TransportTable[set->row].DestroySet(&set->set);
    set->row = Transport_RowOf(code);
    set->code = code;
    TransportTable[set->row].CreateSet(&set->set);
    return 1;
}

int TransportSelect_Clear(TransportSelectStruct *set)
{
    return TransportSelect_Row(set)->ClearSet(set->set);
}

// Both objects reach the row's functions as untyped pointers, so this comparison is what keeps a
// uTP socket out of a Normal set and the reverse. The row returned is therefore right for the
// socket as well as the set.
static const TransportOperations *TransportSelect_Matching(TransportStruct *transport, TransportSelectStruct *set)
{
    const TransportOperations *row = TransportSelect_Row(set);
    Transport_Row(transport);
    if (transport->code != set->code)
        OZUL_FATAL("Transport kind mismatch (%d != %d)\n", transport->code, set->code);
    return row;
}

int TransportSelect_Add(TransportStruct *transport, TransportSelectStruct *set)
{
    return TransportSelect_Matching(transport, set)->AddToSet(set->set, transport->socket);
}

int TransportSelect_IsSet(TransportStruct *transport, TransportSelectStruct *set)
{
    return TransportSelect_Matching(transport, set)->IsInSet(set->set, transport->socket);
}

// Waits on a read set, a write set or both; either may be null, but not both. All sockets of one
// wait must be of one kind, since a single row does the waiting. Cancel, time-out and count go to
// the row unchanged, and its result is returned.
int TransportSelect_Wait(TransportSelectStruct *read, TransportSelectStruct *write, std::atomic<int32_t> *cancel,
                         int32_t timeoutMs, int32_t *count)
{
    OZUL_CHECK_POINTER(count);
    if (!read && !write)
        OZUL_FATAL("Pointer is NULL\n");
    if (read && write && read->code != write->code)
        OZUL_FATAL("Transport kind mismatch (%d != %d)\n", read->code, write->code);
    const TransportOperations *row = TransportSelect_Row(read ? read : write);
    // The row lookup above checked only the read set when both are given. This call is for its
    // checks on the write set: a valid object that has been given a type.
    if (read && write)
        TransportSelect_Row(write);
    return row->Wait(read ? read->set : nullptr, write ? write->set : nullptr, nullptr, cancel, timeoutMs, count);
}
