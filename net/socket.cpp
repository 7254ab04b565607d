// net/socket.cpp — sockets, select sets, rates, limits and addresses (see socket.h).
static const char OzulModulePath[] = ".\\socket";

#include "net/socket.h"

#include <cstring>

#include "runtime/ozul-core.h"
#include "platform/kernel.h"
#include "runtime/ozul-str.h"
#include "runtime/thread.h"

// Socket_Create stores this pointer and Socket_Destroy clears it; Socket_Check tests a socket
// against it.
static const char SocketTag[] = "SocketStruct:.\\socket";

// ---- Error texts ----------------------------------------------------------

struct SocketErrorRow {
    int32_t code;
    const char *text;
};

// Mostly Winsock numbers with a few small C error numbers. The rows are not sorted by code, so the
// lookup has to scan them, and some texts stand for two codes.
static const SocketErrorRow SocketErrorTexts[] = {
    {0, "No Error"},
    {13, "Permission denied"},
    {10048, "Address already in use"},
    {10049, "Cannot assign requested address"},
    {10047, "Address family not supported by protocol family"},
    {10037, "Operation already in progress"},
    {9, "Bad file number"},
    {10103, "Cancelled"},
    {10053, "Software caused connection abort"},
    {10061, "Connection refused"},
    {10054, "Connection reset by peer"},
    {10039, "Destination address required"},
    {10069, "Disk quota"},
    {14, "Bad address"},
    {10064, "Host is down"},
    {10065, "No route to host"},
    {10036, "Operation now in progress"},
    {4, "Interrupted function call"},
    {22, "Invalid argument"},
    {10056, "Socket is already connected"},
    {10062, "Loop"},
    {24, "Too many open files"},
    {10040, "Message too long"},
    {38, "Name too long"},
    {10050, "Network is down"},
    {10052, "Network dropped connection on reset"},
    {10051, "Network is unreachable"},
    {10055, "No buffer space available"},
    {10042, "Bad protocol option"},
    {10057, "Socket is not connected"},
    {41, "Directory not empty"},
    {10038, "Socket operation on non-socket"},
    {10045, "Operation not supported"},
    {10046, "Protocol family not supported"},
    {10067, "Too many processes"},
    {10043, "Protocol not supported"},
    {10041, "Protocol wrong type for socket"},
    {10071, "Remote"},
    {10058, "Cannot send after socket shutdown"},
    {10044, "Socket type not supported"},
    {10070, "Stale"},
    {10060, "Connection timed out"},
    {10059, "Too many references"},
    {10068, "Too many users"},
    {10035, "Resource temporarily unavailable"},
    {10101, "Graceful shutdown in progress"},
    {10104, "Invalid proctable"},
    {10105, "Invalid provider"},
    {10102, "No more"},
    {10106, "Provider failed to init"},
    {10112, "Refused"},
    {11001, "Host not found"},
    {10093, "Successful WSAStartup not yet performed"},
    {11004, "Valid name, no data record of requested type"},
    {11003, "This is a non-recoverable error"},
    {10108, "Service not found"},
    {10107, "Network subsystem call failed"},
    {10091, "Network subsystem is unavailable"},
    {11002, "Non-authoritative host not found"},
    {10109, "Type not found"},
    {10092, "WINSOCK.DLL version out of range"},
    {10111, "Cancelled"},
    {10110, "No more"},
    {1460, "Timeout"},
};
// Fails the build when a row is added or lost without this count being changed too.
static_assert(sizeof SocketErrorTexts / sizeof SocketErrorTexts[0] == 64);

// Linear search for the code. The result is never null and points to constant text, so it can go
// straight into a log line and must not be freed. An unknown code is also logged in decimal and
// hexadecimal.
const char *Socket_GetErrorText(int32_t code)
{
    for (const SocketErrorRow &row : SocketErrorTexts)
        if (row.code == code)
            return row.text;
    Debug_Log("\nUnknown (%d) (0x%.8X)\n", code, code);
    return "Unknown error code";
}

// ---- Helpers ----------------------------------------------------------------

static void Socket_Check(SocketStruct *socket)
{
    OZUL_CHECK_OBJECT(socket, SocketTag);
}

// The handle alone tells open from closed; there is no separate flag that could disagree with it.
static int Socket_IsOpenInt(const SocketStruct *socket)
{
    return socket->handle != PLATFORM_SOCKET_INVALID;
}

// Records the platform layer's last error as the socket's; 0 for the caller.
static int Socket_FailInt(SocketStruct *socket)
{
    socket->lastError = PlatformNet_GetLastError();
    return 0;
}

// The four bytes are copied in their order, so the value is in network byte order, as the platform
// calls take it.
static uint32_t Socket_MapAddressInt(const uint8_t *address)
{
    uint32_t mapped = 0;
    Socket_MapAddress(address, &mapped);
    return mapped;
}

// One address is kept per socket: the one last bound, connected or accepted, or the sender of the
// last datagram read. Socket_GetAddress and Socket_FormatAddress report it.
static void Socket_RecordAddressInt(SocketStruct *socket, uint32_t mapped, uint32_t port)
{
    std::memcpy(socket->address, &mapped, 4);
    socket->port = port;
}

// ---- Life cycle and state -------------------------------------------------

int Socket_Create(SocketStruct **socket)
{
    OZUL_CHECK_POINTER(socket);
    SocketStruct *s = static_cast<SocketStruct *>(Memory_Alloc(sizeof(SocketStruct), OZUL_HERE));
    s->tag = SocketTag;
    s->handle = PLATFORM_SOCKET_INVALID;
    s->blocking = 1;
    // 300000 ms is five minutes, for reads and for connects alike. These values outlive
    // Socket_Close and Socket_Open.
    s->readTimeout = 300000;
    s->connectTimeout = 300000;
    // 0 means that Socket_Accept waits without a time limit.
    s->acceptTimeout = 0;
    s->backlog = SOCKET_BACKLOG_MAX;
    // The default hooks apply the byte limits. SocketRates_Init leaves the limits at 0, which lets
    // everything through until Socket_SetLimits is called.
    SocketRates_Init(&s->rates, Socket_LimitReceive, Socket_LimitSend);
    *socket = s;
    return 1;
}

int Socket_Destroy(SocketStruct **socket)
{
    OZUL_CHECK_POINTER(socket);
    SocketStruct *s = *socket;
    Socket_Check(s);
    // The system handle is closed while the object is still valid, since Socket_Close checks the
    // tag.
    Socket_Close(s);
    s->tag = nullptr;
    Memory_Free(s, sizeof(SocketStruct), OZUL_HERE);
    *socket = nullptr;
    return 1;
}

// Opens a system socket for the kind. Error, cancel flag, blocking mode and statistics start
// afresh, whereas time-outs, backlog, limits and hooks keep what was set before. A socket that is
// already open is refused, so its handle cannot be overwritten and lost.
int Socket_Open(SocketStruct *socket, int32_t kind)
{
    Socket_Check(socket);
    if (Socket_IsOpenInt(socket)) {
        Debug_Log("Socket must be closed first!\n");
        return 0;
    }
    socket->lastError = 0;
    socket->cancel = 0;
    // A new system socket blocks, and the flag must agree: Socket_SetBlocking makes no system call
    // when the flag already has the wanted value.
    socket->blocking = 1;
    int32_t type = 0, protocol = 0;
    switch (kind) {
    // 6 and 17 are the IP protocol numbers of TCP and UDP. The other datagram kinds pass 0, which
    // leaves the protocol to the system.
    case SOCKET_KIND_TCP: type = PLATFORM_SOCKET_STREAM, protocol = 6; break;
    case SOCKET_KIND_UDP: type = PLATFORM_SOCKET_DATAGRAM, protocol = 17; break;
    case SOCKET_KIND_UTP:
    case SOCKET_KIND_SSDP: type = PLATFORM_SOCKET_DATAGRAM, protocol = 0; break;
    default:
        Debug_Log("Unknown socket protocol '%d'\n", kind);
        socket->kind = 0;
        return 0;
    }
    if (!PlatformNet_Open(type, protocol, &socket->handle)) {
        // kind stays 0 on failure and is stored only once a handle exists.
        socket->kind = 0;
        return Socket_FailInt(socket);
    }
    socket->kind = kind;
    // Also sets the open time from which the average rates are computed.
    Socket_ResetStats(socket);
    return 1;
}

// Closing a closed socket succeeds and leaves lastError as it was, so an earlier error can still
// be read. If the system refuses to close, the handle is kept and the socket still counts as open.
int Socket_Close(SocketStruct *socket)
{
    Socket_Check(socket);
    if (!Socket_IsOpenInt(socket))
        return 1;
    socket->lastError = 0;
    if (!PlatformNet_Close(socket->handle))
        return Socket_FailInt(socket);
    socket->incoming = 0;
    socket->handle = PLATFORM_SOCKET_INVALID;
    return 1;
}

int Socket_IsOpen(SocketStruct *socket)
{
    Socket_Check(socket);
    return Socket_IsOpenInt(socket);
}

// incoming is set by Socket_Accept and cleared by Socket_Close, so this tells accepted connections
// from sockets opened here.
int Socket_IsIncoming(SocketStruct *socket)
{
    Socket_Check(socket);
    return Socket_IsOpenInt(socket) && socket->incoming == 1;
}

// *handle becomes invalid before the open test, so a caller that ignores the result does not go on
// with an old handle.
int Socket_GetHandle(SocketStruct *socket, PlatformSocket *handle)
{
    Socket_Check(socket);
    OZUL_CHECK_POINTER(handle);
    *handle = PLATFORM_SOCKET_INVALID;
    if (!Socket_IsOpenInt(socket)) {
        Debug_Log("Socket must be opened first!\n");
        return 0;
    }
    *handle = socket->handle;
    return 1;
}

int Socket_GetKind(SocketStruct *socket, int32_t *kind)
{
    Socket_Check(socket);
    OZUL_CHECK_POINTER(kind);
    // On a closed socket *kind is not written; the caller's value stays.
    if (!Socket_IsOpenInt(socket))
        return 0;
    *kind = socket->kind;
    return 1;
}

int32_t Socket_GetError(SocketStruct *socket)
{
    Socket_Check(socket);
    return socket->lastError;
}

const char *Socket_GetLastErrorText(SocketStruct *socket)
{
    Socket_Check(socket);
    return Socket_GetErrorText(socket->lastError);
}

// ---- Options --------------------------------------------------------------

// Common entry of the options: checked, open, error cleared.
static int Socket_OptionEntryInt(SocketStruct *socket)
{
    Socket_Check(socket);
    // A closed socket gives 0 without touching lastError, so after a 0 the error may be that of an
    // earlier call.
    if (!Socket_IsOpenInt(socket))
        return 0;
    socket->lastError = 0;
    return 1;
}

// Only the value 1 means blocking; any other value selects non-blocking mode. Reads then return at
// once instead of waiting, and Socket_Connect returns before the connection stands.
int Socket_SetBlocking(SocketStruct *socket, int32_t blocking)
{
    if (!Socket_OptionEntryInt(socket))
        return 0;
    if (blocking == socket->blocking)
        return 1;
    socket->blocking = blocking;
    if (!PlatformNet_SetNonBlocking(socket->handle, blocking != 1))
        return Socket_FailInt(socket);
    return 1;
}

int Socket_SetOption(SocketStruct *socket, int32_t option, int32_t value)
{
    if (!Socket_OptionEntryInt(socket))
        return 0;
    if (!PlatformNet_SetOption(socket->handle, option, value))
        return Socket_FailInt(socket);
    return 1;
}

// *value is 0 after a failure, so the result is needed to tell a failure from an option that is
// really 0.
int Socket_GetOption(SocketStruct *socket, int32_t option, int32_t *value)
{
    OZUL_CHECK_POINTER(value);
    *value = 0;
    if (!Socket_OptionEntryInt(socket))
        return 0;
    if (!PlatformNet_GetOption(socket->handle, option, value))
        return Socket_FailInt(socket);
    return 1;
}

int Socket_SetReuseAddress(SocketStruct *socket, int32_t on)
{
    // Only 1 switches the option on; other non-zero values switch it off.
    return Socket_SetOption(socket, PLATFORM_SO_REUSEADDR, on == 1 ? 1 : 0);
}

int Socket_SetLinger(SocketStruct *socket, int32_t on, int32_t seconds)
{
    if (!Socket_OptionEntryInt(socket))
        return 0;
    if (!PlatformNet_SetLinger(socket->handle, on == 1, seconds))
        return Socket_FailInt(socket);
    return 1;
}

// TCP sockets only, as other kinds have no such delay to switch off. A failure is not recorded in
// lastError, unlike with the other options.
int Socket_SetNoDelay(SocketStruct *socket, int32_t on)
{
    Socket_Check(socket);
    if (!Socket_IsOpenInt(socket) || socket->kind != SOCKET_KIND_TCP)
        return 0;
    return PlatformNet_SetNoDelay(socket->handle, on == 1 ? 1 : 0);
}

int Socket_SetSendBuffer(SocketStruct *socket, int32_t bytes)
{
    return Socket_SetOption(socket, PLATFORM_SO_SNDBUF, bytes);
}

int Socket_GetSendBuffer(SocketStruct *socket, int32_t *bytes)
{
    return Socket_GetOption(socket, PLATFORM_SO_SNDBUF, bytes);
}

int Socket_SetReceiveBuffer(SocketStruct *socket, int32_t bytes)
{
    return Socket_SetOption(socket, PLATFORM_SO_RCVBUF, bytes);
}

int Socket_GetReceiveBuffer(SocketStruct *socket, int32_t *bytes)
{
    return Socket_GetOption(socket, PLATFORM_SO_RCVBUF, bytes);
}

// Only stored here; the next Socket_Listen hands it to the system. 0 asks for the largest backlog,
// and Socket_GetBacklog turns that back into 0.
int Socket_SetBacklog(SocketStruct *socket, int32_t backlog)
{
    if (!Socket_OptionEntryInt(socket))
        return 0;
    socket->backlog = backlog == 0 ? SOCKET_BACKLOG_MAX : backlog;
    return 1;
}

int Socket_GetBacklog(SocketStruct *socket, int32_t *backlog)
{
    OZUL_CHECK_POINTER(backlog);
    *backlog = 0;
    if (!Socket_OptionEntryInt(socket))
        return 0;
    *backlog = socket->backlog == SOCKET_BACKLOG_MAX ? 0 : socket->backlog;
    return 1;
}

// Milliseconds, stored for later calls: a blocking read, a blocking connect and an accept each
// take their own value when they start. For accept 0 means no limit, while for read and connect 0
// means a single look without waiting.
int Socket_SetTimeouts(SocketStruct *socket, int32_t readMs, int32_t connectMs, int32_t acceptMs)
{
    if (!Socket_OptionEntryInt(socket))
        return 0;
    socket->readTimeout = readMs;
    socket->connectTimeout = connectMs;
    socket->acceptTimeout = acceptMs;
    return 1;
}

int Socket_GetTimeouts(SocketStruct *socket, int32_t *readMs, int32_t *connectMs, int32_t *acceptMs)
{
    OZUL_CHECK_POINTER(readMs);
    OZUL_CHECK_POINTER(connectMs);
    OZUL_CHECK_POINTER(acceptMs);
    *readMs = *connectMs = *acceptMs = 0;
    if (!Socket_OptionEntryInt(socket))
        return 0;
    *readMs = socket->readTimeout;
    *connectMs = socket->connectTimeout;
    *acceptMs = socket->acceptTimeout;
    return 1;
}

int Socket_SetMulticastInterface(SocketStruct *socket, const uint8_t *interfaceAddress)
{
    OZUL_CHECK_POINTER(interfaceAddress);
    if (!Socket_OptionEntryInt(socket))
        return 0;
    if (!PlatformNet_SetMulticastInterface(socket->handle, Socket_MapAddressInt(interfaceAddress)))
        return Socket_FailInt(socket);
    return 1;
}

// Both addresses go through the mapping, so "Any" may be given as the interface.
int Socket_JoinGroup(SocketStruct *socket, const uint8_t *group, const uint8_t *interfaceAddress)
{
    OZUL_CHECK_POINTER(group);
    OZUL_CHECK_POINTER(interfaceAddress);
    if (!Socket_OptionEntryInt(socket))
        return 0;
    if (!PlatformNet_JoinGroup(socket->handle, Socket_MapAddressInt(group), Socket_MapAddressInt(interfaceAddress)))
        return Socket_FailInt(socket);
    return 1;
}

// Takes the same pair of group and interface as the join that it undoes.
int Socket_LeaveGroup(SocketStruct *socket, const uint8_t *group, const uint8_t *interfaceAddress)
{
    OZUL_CHECK_POINTER(group);
    OZUL_CHECK_POINTER(interfaceAddress);
    if (!Socket_OptionEntryInt(socket))
        return 0;
    if (!PlatformNet_LeaveGroup(socket->handle, Socket_MapAddressInt(group), Socket_MapAddressInt(interfaceAddress)))
        return Socket_FailInt(socket);
    return 1;
}

// The handle stays open after this; Socket_Close is still needed to release it.
int Socket_Shutdown(SocketStruct *socket)
{
    if (!Socket_OptionEntryInt(socket))
        return 0;
    if (!PlatformNet_Shutdown(socket->handle))
        return Socket_FailInt(socket);
    return 1;
}

// ---- Select sets ----------------------------------------------------------

int SocketSet_Create(SocketSetStruct **set)
{
    OZUL_CHECK_POINTER(set);
    *set = static_cast<SocketSetStruct *>(Memory_Alloc(sizeof(SocketSetStruct), OZUL_HERE));
    return 1;
}

// A null *set is accepted, and *set is null afterwards, so a second call does nothing.
int SocketSet_Destroy(SocketSetStruct **set)
{
    OZUL_CHECK_POINTER(set);
    if (*set)
        Memory_Free(*set, sizeof(SocketSetStruct), OZUL_HERE);
    *set = nullptr;
    return 1;
}

int SocketSet_GetCapacity(SocketSetStruct *set, int32_t *capacity)
{
    OZUL_CHECK_POINTER(set);
    OZUL_CHECK_POINTER(capacity);
    *capacity = SOCKET_SET_CAPACITY;
    return 1;
}

// Copies handles and count by value, after which the sets are independent. Socket_Select
// overwrites the sets it is given, so a caller can keep a master set and pass a copy to each wait.
int SocketSet_Copy(SocketSetStruct *destination, SocketSetStruct *source)
{
    OZUL_CHECK_POINTER(destination);
    OZUL_CHECK_POINTER(source);
    *destination = *source;
    return 1;
}

int SocketSet_Clear(SocketSetStruct *set)
{
    OZUL_CHECK_POINTER(set);
    // The old handles stay in the array, but nothing reads entries at or beyond count.
    set->count = 0;
    return 1;
}

// Index of the handle, or -1. Sets hold system handles, not socket objects, so two objects with
// the same handle would be one entry.
static int32_t SocketSet_FindInt(const SocketSetStruct *set, PlatformSocket handle)
{
    for (uint32_t i = 0; i < set->count; i++)
        if (set->handles[i] == handle)
            return static_cast<int32_t>(i);
    return -1;
}

// Returns 1 when the socket was added, was already there, or found the set full and was left out;
// SocketSet_IsSet tells which. 0 means a null or closed socket.
int SocketSet_Add(SocketSetStruct *set, SocketStruct *socket)
{
    OZUL_CHECK_POINTER(set);
    if (!socket)
        return 0;
    Socket_Check(socket);
    if (!Socket_IsOpenInt(socket))
        return 0;
    if (SocketSet_FindInt(set, socket->handle) >= 0 || set->count >= SOCKET_SET_CAPACITY)
        return 1;
    set->handles[set->count++] = socket->handle;
    return 1;
}

// Must be called while the socket is open, because the entry is found by its handle. After
// Socket_Close the handle is gone from the object and the call returns 0.
int SocketSet_Remove(SocketSetStruct *set, SocketStruct *socket)
{
    OZUL_CHECK_POINTER(set);
    if (!socket)
        return 0;
    Socket_Check(socket);
    if (!Socket_IsOpenInt(socket))
        return 0;
    int32_t at = SocketSet_FindInt(set, socket->handle);
    if (at >= 0) {
        // Closes the gap and keeps the order. With 5 handles and the one at index 1 removed, 5 - 1
        // - 1 = 3 handles move down by one place.
        std::memmove(&set->handles[at], &set->handles[at + 1],
                     (set->count - static_cast<uint32_t>(at) - 1) * sizeof(PlatformSocket));
        set->count--;
    }
    return 1;
}

// After Socket_Select this means "ready", since the select leaves only ready handles in each set.
int SocketSet_IsSet(SocketSetStruct *set, SocketStruct *socket)
{
    OZUL_CHECK_POINTER(set);
    Socket_Check(socket);
    return Socket_IsOpenInt(socket) && SocketSet_FindInt(set, socket->handle) >= 0;
}

// The three sets merged into one poll array: one entry per handle with the bits of
// the sets it is in (at most 3 x 64 entries), and for each set the entry of each of
// its handles, so that the results go back in the set's own order.
struct SocketPollList {
    // Sized for the worst case, in which three full sets share no handle.
    PlatformPollEntry entries[3 * SOCKET_SET_CAPACITY];
    // entryOf[k][i] is the index in entries of handle i of set k, with k being 0 for read, 1 for
    // write and 2 for except. The highest index is 191, which fits 16 bits.
    int16_t entryOf[3][SOCKET_SET_CAPACITY];
    int32_t count;
};

// Set members are public and can be filled by hand, as Socket_Connect does. The cap keeps a count
// above 64 from running past the arrays.
static uint32_t SocketSet_UsedInt(const SocketSetStruct *set)
{
    return set->count < SOCKET_SET_CAPACITY ? set->count : SOCKET_SET_CAPACITY;
}

// With read {5, 7} and write {7}, the entries are 5 and 7. Entry 1 then wants bits 1 | 2 = 3, and
// entryOf[1][0] is 1, pointing back to the entry made for the read set.
static void SocketPollList_Add(SocketPollList *list, const SocketSetStruct *set, int32_t which)
{
    if (!set)
        return;
    // A set holds each handle once: only handles of the other sets need a search.
    bool first = list->count == 0;
    for (uint32_t i = 0; i < SocketSet_UsedInt(set); i++) {
        // For the first set k starts at the end of the list, so the search loop is skipped and
        // each handle is appended.
        int32_t k = first ? list->count : 0;
        while (k < list->count && list->entries[k].socket != set->handles[i])
            k++;
        if (k == list->count)
            list->entries[list->count++] = {set->handles[i], 0, 0};
        list->entries[k].wanted |= 1 << which;
        list->entryOf[which][i] = static_cast<int16_t>(k);
    }
}

// Keeps in the set only the handles found ready for it, in their order.
static void SocketPollList_Keep(const SocketPollList *list, SocketSetStruct *set, int32_t which)
{
    if (!set)
        return;
    // Compacts in place: kept never runs ahead of i, so no handle is overwritten before it has
    // been looked at.
    uint32_t kept = 0;
    for (uint32_t i = 0; i < SocketSet_UsedInt(set); i++)
        if (list->entries[list->entryOf[which][i]].ready & (1 << which))
            set->handles[kept++] = set->handles[i];
    set->count = kept;
}

// A null set counts as empty, so callers can pass only the sets they need.
static uint32_t SocketSet_CountInt(const SocketSetStruct *set)
{
    return set ? set->count : 0;
}

// Merges the sets, polls in slices and writes the ready handles back into the sets. A result of 1
// with *count 0 means a time-out, a cancel or empty sets. A result of 0 means that the poll
// failed, and the sets then still hold what the caller put in.
int Socket_Select(const char *logName, SocketSetStruct *read, SocketSetStruct *write, SocketSetStruct *except,
                  std::atomic<int32_t> *cancel, int32_t timeoutMs, int32_t *count)
{
    OZUL_CHECK_POINTER(count);
    *count = 0;
    // With nothing to wait for it returns at once, so a call with empty sets cannot serve as a
    // pause.
    if (SocketSet_CountInt(read) + SocketSet_CountInt(write) + SocketSet_CountInt(except) == 0)
        return 1;
    SocketPollList list;
    list.count = 0;
    // Set k's bit is 1 << k: PLATFORM_POLL_READ, _WRITE, _EXCEPT.
    static_assert(PLATFORM_POLL_READ == 1 && PLATFORM_POLL_WRITE == 2 && PLATFORM_POLL_EXCEPT == 4);
    SocketPollList_Add(&list, read, 0);
    SocketPollList_Add(&list, write, 1);
    SocketPollList_Add(&list, except, 2);
    int32_t remaining = timeoutMs;
    int32_t ready = 0;
    for (;;) {
        // Tested before the first poll, so a cancel that is already set ends the call without
        // waiting. The flag is only read here; resetting it is up to the caller.
        if (cancel && cancel->load() == 1) {
            // Emptied so that SocketSet_IsSet reports nothing as ready after a cancel.
            for (SocketSetStruct *set : {read, write, except})
                if (set)
                    set->count = 0;
            return 1;
        }
        // Slices of at most a second, so that a cancel is seen at least that often.
        int32_t slice = remaining >= 1000 ? 1000 : (remaining > 0 ? remaining : 0);
        // 2500 ms run as slices of 1000, 1000 and 500 while remaining goes to 1500, 500 and -500.
        // A time-out of 0 or less still makes one poll, with a slice of 0.
        remaining -= 1000;
        if (!PlatformNet_Poll(list.entries, list.count, slice, &ready)) {
            Debug_Log("Select failed [%s: %s]\n", logName, Socket_GetErrorText(PlatformNet_GetLastError()));
            return 0;
        }
        // Ends on the first ready handle or when the time is used up; otherwise the cancel flag is
        // looked at again.
        if (ready > 0 || remaining < 1)
            break;
    }
    // Runs after a time-out too. With no ready bits the sets come back empty.
    SocketPollList_Keep(&list, read, 0);
    SocketPollList_Keep(&list, write, 1);
    SocketPollList_Keep(&list, except, 2);
    *count = ready;
    return 1;
}

int Socket_Wait(SocketSetStruct *read, SocketSetStruct *write, SocketSetStruct *except,
                std::atomic<int32_t> *cancel, int32_t timeoutMs, int32_t *count)
{
    // The name is only used in the log line of a failed poll.
    return Socket_Select("Wait", read, write, except, cancel, timeoutMs, count);
}

// ---- Connections and data -------------------------------------------------

int Socket_Bind(SocketStruct *socket, const uint8_t *address, uint32_t port)
{
    Socket_Check(socket);
    OZUL_CHECK_POINTER(address);
    if (!Socket_IsOpenInt(socket))
        return 0;
    socket->lastError = 0;
    uint32_t mapped = Socket_MapAddressInt(address);
    if (!PlatformNet_Bind(socket->handle, mapped, port))
        return Socket_FailInt(socket);
    // The port is recorded as asked for. After binding to port 0 this stays 0, and
    // Socket_GetLocalAddress gives the port that the system chose.
    Socket_RecordAddressInt(socket, mapped, port);
    return 1;
}

int Socket_Listen(SocketStruct *socket)
{
    Socket_Check(socket);
    if (!Socket_IsOpenInt(socket))
        return 0;
    socket->lastError = 0;
    // Uses the backlog stored at this moment; changing it later has no effect until the next
    // listen.
    if (!PlatformNet_Listen(socket->handle, socket->backlog))
        return Socket_FailInt(socket);
    return 1;
}

// Operations that must not wait in the system (connect, accept) switch a blocking
// socket to non-blocking for their own use and back afterwards; the socket's flag
// stays what the caller set. The system's mode is non-blocking exactly when the
// flag is not 1.
static int Socket_EnterNonBlockingInt(SocketStruct *socket)
{
    // With a flag other than 1 the system socket is non-blocking already, so no call is made and
    // the entry succeeds.
    return socket->blocking != 1 || PlatformNet_SetNonBlocking(socket->handle, 1);
}

static void Socket_LeaveNonBlockingInt(SocketStruct *socket)
{
    if (socket->blocking == 1)
        PlatformNet_SetNonBlocking(socket->handle, 0);
}

// Starts the connect without blocking in the system. A non-blocking socket returns 1 as soon as
// the attempt is under way, and the caller has to wait for the outcome. A blocking one waits here
// up to connectTimeout and can be cancelled meanwhile. After a failure the socket stays open, so
// the caller still has to close it.
int Socket_Connect(SocketStruct *socket, const uint8_t *address, uint32_t port)
{
    Socket_Check(socket);
    OZUL_CHECK_POINTER(address);
    if (!Socket_IsOpenInt(socket))
        return 0;
    socket->lastError = 0;
    Socket_ResetStats(socket);
    uint32_t mapped = Socket_MapAddressInt(address);
    if (!Socket_EnterNonBlockingInt(socket))
        return Socket_FailInt(socket);
    // "Would block" is the normal answer of a non-blocking connect: the attempt is running. Any
    // other error ends it here.
    if (!PlatformNet_Connect(socket->handle, mapped, port) && PlatformNet_GetLastError() != SOCKET_ERROR_WOULDBLOCK) {
        // The error is fetched before the mode is switched back, because that is another system
        // call and could replace it.
        Socket_FailInt(socket);
        Socket_LeaveNonBlockingInt(socket);
        return 0;
    }
    socket->lastError = 0;
    if (socket->blocking != 1) {
        // Recorded although the connection may still fail; for a non-blocking socket there is no
        // later point here at which to do it.
        Socket_RecordAddressInt(socket, mapped, port);
        return 1;
    }
    SocketSetStruct write, except;
    // Two one-handle sets on the stack. Socket_Select leaves the handle in those for which it was
    // ready, so the counts below tell the outcome.
    write.count = except.count = 1;
    write.handles[0] = except.handles[0] = socket->handle;
    int32_t ready = 0;
    // A finished connect is write-ready; a failed one is in the except set as well.
    int selected = Socket_Select("Connect", nullptr, &write, &except, &socket->cancel, socket->connectTimeout, &ready);
    // Restored before the outcome is examined, so every return below leaves the system's mode in
    // step with the flag.
    Socket_LeaveNonBlockingInt(socket);
    if (!selected)
        return 0;
    // No handle ready means time-out or cancel, and the flag tells which. After a cancel lastError
    // stays 0, whereas a time-out sets SOCKET_ERROR_TIMEOUT.
    if (ready == 0) {
        if (socket->cancel.load() == 1)
            Debug_Log("Socket connect cancelled\n");
        else {
            socket->lastError = SOCKET_ERROR_TIMEOUT;
            Debug_Log("Socket connect timeout (%d)\n", socket->connectTimeout);
        }
        // The cancel is used up, so it does not also end the next operation on this socket.
        socket->cancel = 0;
        return 0;
    }
    if (except.count != 0 || write.count == 0) {
        // The connect's own result says why (refused, unreachable, ...).
        int32_t code = 0;
        // If no code can be had, lastError stays 0 and the caller sees a failure without a reason.
        if (PlatformNet_GetConnectResult(socket->handle, &code) && code != 0)
            socket->lastError = code;
        return 0;
    }
    Socket_RecordAddressInt(socket, mapped, port);
    return 1;
}

// Tries a non-blocking accept every 10 ms until a connection comes, the time runs out, the flag is
// set or an error occurs. The listener's own mode is restored on the way out. A cancel leaves the
// flag at 1, so it has to be cleared before the next accept can succeed.
int Socket_Accept(SocketStruct *listener, SocketStruct **accepted)
{
    Socket_Check(listener);
    OZUL_CHECK_POINTER(accepted);
    *accepted = nullptr;
    if (!Socket_IsOpenInt(listener))
        return 0;
    listener->lastError = 0;
    int32_t remaining = listener->acceptTimeout;
    if (!Socket_EnterNonBlockingInt(listener))
        return Socket_FailInt(listener);
    for (;;) {
        if (listener->cancel.load() == 1) {
            Debug_Log("Socket accept cancelled\n");
            break;
        }
        PlatformSocket handle = PLATFORM_SOCKET_INVALID;
        uint32_t address = 0, port = 0;
        if (PlatformNet_Accept(listener->handle, &handle, &address, &port)) {
            Socket_LeaveNonBlockingInt(listener);
            SocketStruct *s = nullptr;
            // The new object starts with the defaults of Socket_Create for time-outs, hooks and
            // limits; only the kind is taken from the listener. It belongs to the caller, who ends
            // it with Socket_Destroy.
            Socket_Create(&s);
            s->handle = handle;
            s->incoming = 1;
            s->kind = listener->kind;
            Socket_RecordAddressInt(s, address, port);
            // Needed because Socket_Open, which otherwise starts the statistics, is not used for
            // an accepted handle.
            Socket_ResetStats(s);
            *accepted = s;
            return 1;
        }
        // "Would block" only means that no connection is waiting yet; anything else ends the loop
        // with that error.
        if (PlatformNet_GetLastError() != SOCKET_ERROR_WOULDBLOCK) {
            Socket_FailInt(listener);
            break;
        }
        listener->lastError = 0;
        if (listener->acceptTimeout != 0) {
            // Counts in steps of the sleep below. With a time-out of 25, remaining goes to 15, 5
            // and -5, so the third failed try gives up after two sleeps, about 20 ms.
            remaining -= 10;
            if (remaining < 0) {
                listener->lastError = SOCKET_ERROR_TIMEOUT;
                break;
            }
        }
        Kernel_Sleep(10);
    }
    Socket_LeaveNonBlockingInt(listener);
    return 0;
}

// Three outcomes: 1 with *sent above 0 is progress, 1 with *sent 0 means "not now, try again", and
// 0 is a failure with its code in lastError. *sent can be less than length, so the caller has to
// send the rest itself.
int Socket_Send(SocketStruct *socket, const void *data, int32_t length, int32_t *sent)
{
    Socket_Check(socket);
    OZUL_CHECK_POINTER(sent);
    *sent = 0;
    if (!Socket_IsOpenInt(socket))
        return 0;
    OZUL_CHECK_POINTER(data);
    socket->lastError = 0;
    // The hook may lower length to what the limit still allows in this second. If nothing is
    // allowed, the call ends as "not now".
    if (SocketRates_ApplyHook(socket->rates.sendHook, socket, socket->rates.sendHookContext, &length))
        return 1;
    int32_t n = 0;
    if (!PlatformNet_Send(socket->handle, data, length, &n)) {
        int32_t code = PlatformNet_GetLastError();
        // A full send buffer is a passing state, not an error of the connection.
        if (code == SOCKET_ERROR_WOULDBLOCK || code == SOCKET_ERROR_NOBUFS)
            return 1;
        socket->lastError = code;
        return 0;
    }
    // Counts what the system took, not what was asked for; the limit of the current second works
    // on this number.
    Socket_CountSent(socket, n);
    *sent = n;
    return 1;
}

// The wait of a blocking read: 1 when the socket became readable; 0 after a failed
// wait, a cancel or the read time-out (error 1460), each with its log line.
static int Socket_WaitReadableInt(SocketStruct *socket, const char *logName, const char *cancelText,
                                  const char *timeoutText)
{
    // A one-handle set on the stack, built from the open handle without SocketSet_Add.
    SocketSetStruct read;
    read.count = 1;
    read.handles[0] = socket->handle;
    int32_t ready = 0;
    if (!Socket_Select(logName, &read, nullptr, nullptr, &socket->cancel, socket->readTimeout, &ready))
        return 0;
    if (ready > 0)
        return 1;
    // Nothing was ready, so it was either the cancel flag or the clock. Only the time-out leaves
    // an error code; a cancel leaves lastError at 0.
    if (socket->cancel.load() == 1)
        Debug_Log(cancelText);
    else {
        socket->lastError = SOCKET_ERROR_TIMEOUT;
        Debug_Log(timeoutText, socket->readTimeout);
    }
    // Reset so that the next read waits normally.
    socket->cancel = 0;
    return 0;
}

// 1 with *received above 0 is data, and 1 with *received 0 means that nothing may or can be read
// now. 0 is the end: an error in lastError, or lastError 0 when the peer closed or the wait was
// cancelled.
int Socket_Read(SocketStruct *socket, void *buffer, int32_t length, int32_t *received)
{
    Socket_Check(socket);
    OZUL_CHECK_POINTER(received);
    *received = 0;
    if (!Socket_IsOpenInt(socket))
        return 0;
    OZUL_CHECK_POINTER(buffer);
    socket->lastError = 0;
    // Comes before the wait, so a socket that has used up its limit returns at once instead of
    // waiting for data it may not take.
    if (SocketRates_ApplyHook(socket->rates.receiveHook, socket, socket->rates.receiveHookContext, &length))
        return 1;
    // A non-blocking socket skips the wait and goes straight to the receive, which then answers
    // "would block" if there is nothing.
    if (socket->blocking == 1 &&
        !Socket_WaitReadableInt(socket, "Read", "Socket Read cancelled\n", "Socket Read timeout (%d)\n"))
        return 0;
    int32_t n = 0;
    if (!PlatformNet_Receive(socket->handle, buffer, length, &n)) {
        int32_t code = PlatformNet_GetLastError();
        // Can follow even a successful wait, so it is treated as "nothing yet".
        if (code == SOCKET_ERROR_WOULDBLOCK)
            return 1;
        socket->lastError = code;
        return 0;
    }
    if (n == 0)
        return 0; // the peer closed its side: a failure with error 0
    Socket_CountReceived(socket, n);
    *received = n;
    return 1;
}

// Same outcomes as Socket_Send, except that lack of buffer space is an error here. The recorded
// address is not changed by sending.
int Socket_SendTo(SocketStruct *socket, const void *data, const uint8_t *address, uint32_t port, int32_t length,
                  int32_t *sent)
{
    Socket_Check(socket);
    OZUL_CHECK_POINTER(sent);
    OZUL_CHECK_POINTER(address);
    *sent = 0;
    if (!Socket_IsOpenInt(socket))
        return 0;
    OZUL_CHECK_POINTER(data);
    socket->lastError = 0;
    if (SocketRates_ApplyHook(socket->rates.sendHook, socket, socket->rates.sendHookContext, &length))
        return 1;
    int32_t n = 0;
    if (!PlatformNet_SendTo(socket->handle, data, length, Socket_MapAddressInt(address), port, &n)) {
        int32_t code = PlatformNet_GetLastError();
        if (code == SOCKET_ERROR_WOULDBLOCK)
            return 1;
        socket->lastError = code;
        return 0;
    }
    Socket_CountSent(socket, n);
    *sent = n;
    return 1;
}

// Reads one datagram and its sender. address and *port are written only when data came; for a
// result of 1 with *received 0 they keep the caller's values.
int Socket_ReadIP(SocketStruct *socket, uint8_t *address, uint32_t *port, void *buffer, int32_t length,
                  int32_t *received)
{
    Socket_Check(socket);
    OZUL_CHECK_POINTER(address);
    OZUL_CHECK_POINTER(port);
    OZUL_CHECK_POINTER(received);
    *received = 0;
    if (!Socket_IsOpenInt(socket))
        return 0;
    OZUL_CHECK_POINTER(buffer);
    socket->lastError = 0;
    if (SocketRates_ApplyHook(socket->rates.receiveHook, socket, socket->rates.receiveHookContext, &length))
        return 1;
    if (socket->blocking == 1 &&
        !Socket_WaitReadableInt(socket, "ReadIP", "Socket ReadIP cancelled\n", "Socket ReadIP timeout (%d)\n"))
        return 0;
    int32_t n = 0;
    uint32_t from = 0, fromPort = 0;
    if (!PlatformNet_ReceiveFrom(socket->handle, buffer, length, &n, &from, &fromPort)) {
        int32_t code = PlatformNet_GetLastError();
        // On a datagram socket a reset reports that an earlier send found no receiver. One absent
        // peer must not end a socket that also serves others, so it counts as "nothing yet".
        if (code == SOCKET_ERROR_WOULDBLOCK || code == SOCKET_ERROR_CONNRESET)
            return 1;
        socket->lastError = code;
        return 0;
    }
    if (n == 0)
        return 1; // an empty datagram carries nothing to hand out
    uint8_t sender[4];
    std::memcpy(sender, &from, 4);
    uint32_t mapped = Socket_MapAddressInt(sender);
    std::memcpy(address, &mapped, 4);
    *port = fromPort;
    // The sender replaces the address recorded by Socket_Bind; from here on Socket_GetAddress
    // names the last sender.
    Socket_RecordAddressInt(socket, mapped, fromPort);
    Socket_CountReceived(socket, n);
    *received = n;
    return 1;
}

// 1900 is the SSDP port, so the caller gives only the address.
int Socket_SendToPort1900(SocketStruct *socket, const void *data, const uint8_t *address, int32_t length,
                          int32_t *sent)
{
    return Socket_SendTo(socket, data, address, 1900, length, sent);
}

int Socket_ReadFrom(SocketStruct *socket, uint8_t *address, uint32_t *port, void *buffer, int32_t length,
                    int32_t *received)
{
    return Socket_ReadIP(socket, address, port, buffer, length, received);
}

int Socket_Startup()
{
    // The host's socket layer needs no start beyond making a send to a peer that has
    // gone an error instead of a signal that ends the process.
    if (!PlatformNet_Startup()) {
        Debug_Log("WSAStartup failed (%s)\n", Socket_GetErrorText(PlatformNet_GetLastError()));
        return 0;
    }
    return 1;
}

int Socket_Cleanup()
{
    if (!PlatformNet_Cleanup()) {
        Debug_Log("WSACleanup failed (%s)\n", Socket_GetErrorText(PlatformNet_GetLastError()));
        return 0;
    }
    return 1;
}

// ---- Statistics and limits ------------------------------------------------

static uint32_t SocketRates_Second(double now)
{
    // Whole seconds, with 0 for a clock at or below zero. The step through 64 bits matters:
    // converting a double too large for 32 bits directly would be undefined, while this wraps.
    return now <= 0 ? 0 : static_cast<uint32_t>(static_cast<uint64_t>(now));
}

// Clearing everything sets the limits to 0 (none) and openTime to 0, which SocketRates_GetAverage
// takes as "not started".
void SocketRates_Init(SocketRates *rates, SocketSizeHook receiveHook, SocketSizeHook sendHook)
{
    std::memset(rates, 0, sizeof *rates);
    rates->receiveHook = receiveHook;
    rates->sendHook = sendHook;
}

// Starts the counting anew. Limits and hooks are left alone, so a reopened socket keeps them.
void SocketRates_Reset(SocketRates *rates)
{
    double now = Time_GetSeconds();
    rates->openTime = now;
    for (SocketDirectionStats *d : {&rates->receive, &rates->send}) {
        d->total = 0;
        d->windowBytes = 0;
        d->currentRate = 0;
        d->peakRate = 0;
        d->windowSecond = SocketRates_Second(now);
    }
}

// Counts bytes in windows of one clock second. With 300 and 200 bytes in second 10 and 50 in
// second 11, the third call sets currentRate to 500, then starts the new window with 50. The rate
// is therefore that of the last finished window, not of the running one.
void SocketRates_Count(SocketDirectionStats *direction, int32_t bytes)
{
    // A negative count adds nothing to the total, which is unsigned and would otherwise jump to a
    // huge value.
    direction->total += static_cast<uint64_t>(bytes > 0 ? bytes : 0);
    uint32_t second = SocketRates_Second(Time_GetSeconds());
    if (second == direction->windowSecond) {
        direction->windowBytes += bytes;
        return;
    }
    uint32_t elapsed = second - direction->windowSecond;
    direction->currentRate = direction->windowBytes;
    // Compared before the idle test below, so a burst followed by a long pause still counts for
    // the peak.
    if (direction->currentRate > direction->peakRate)
        direction->peakRate = direction->currentRate;
    if (elapsed > 4)
        direction->currentRate = 0; // the gap was idle
    direction->windowBytes = bytes;
    direction->windowSecond = second;
}

// Bytes since the last reset divided by the seconds since then. 0 means that the statistics were
// never started.
int SocketRates_GetAverage(SocketRates *rates, double *receive, double *send)
{
    *receive = 0;
    *send = 0;
    if (rates->openTime == 0)
        return 0;
    double seconds = Time_GetSeconds() - rates->openTime;
    // No time has passed yet: the rates stay 0, and a division by zero is avoided.
    if (seconds <= 0)
        return 1;
    *receive = static_cast<double>(rates->receive.total) / seconds;
    *send = static_cast<double>(rates->send.total) / seconds;
    return 1;
}

// currentRate changes only when bytes are counted, so a silent connection would show its old rate
// for good. It is therefore set to 0 here once the window is more than 4 seconds old.
void SocketRates_GetCurrent(SocketRates *rates, double *receive, double *send)
{
    double now = Time_GetSeconds();
    for (SocketDirectionStats *d : {&rates->receive, &rates->send})
        if (now - d->windowSecond > 4)
            d->currentRate = 0;
    *receive = rates->receive.currentRate;
    *send = rates->send.currentRate;
}

// Tells how long to pause once the limit of this second is used up. With limit 1000, 1000 bytes
// counted in second 50 and the clock at 50.25, *ms is 750. 0 means no pause is needed.
int SocketRates_QuotaWait(SocketDirectionStats *direction, int32_t *ms)
{
    *ms = 0;
    if (direction->limit <= 0 || direction->windowBytes < direction->limit)
        return 0;
    double wait = (1.0 - (Time_GetSeconds() - direction->windowSecond)) * 1000.0;
    // Also catches a window whose second has passed, where the result is negative.
    if (wait < 1)
        return 0;
    *ms = static_cast<int32_t>(wait);
    return 1;
}

// Cuts *length to what is left for this second. With limit 1000 and 700 bytes counted, a request
// for 500 becomes 300. Returns 1 whenever a limit is set, even if *length was not changed, and 0
// without a limit.
int SocketRates_Limit(SocketDirectionStats *direction, int32_t *length)
{
    if (direction->limit <= 0)
        return 0;
    int32_t room = direction->limit;
    // windowBytes is reset only by the next count, so in a new second it still holds the old sum.
    // It is used only while the second is the same; otherwise the full limit is free.
    if (SocketRates_Second(Time_GetSeconds()) == direction->windowSecond)
        room = direction->limit - direction->windowBytes;
    // A limit lowered in mid-second can be below what was already counted.
    if (room < 0)
        room = 0;
    if (*length > room)
        *length = room;
    return 1;
}

void SocketRates_GetTotals(const SocketRates *rates, uint64_t *received, uint64_t *sent)
{
    *received = rates->receive.total;
    *sent = rates->send.total;
}

void SocketRates_GetPeak(const SocketRates *rates, double *receive, double *send)
{
    *receive = rates->receive.peakRate;
    *send = rates->send.peakRate;
}

void SocketRates_GetLimits(const SocketRates *rates, int32_t *receiveLimit, int32_t *sendLimit)
{
    *receiveLimit = rates->receive.limit;
    *sendLimit = rates->send.limit;
}

// Bytes per second for each direction; 0 or less switches the limit off. It applies from the next
// read or send, and bytes already counted in this second are held against it.
void SocketRates_SetLimits(SocketRates *rates, int32_t receiveLimit, int32_t sendLimit)
{
    rates->receive.limit = receiveLimit;
    rates->send.limit = sendLimit;
}

// 1 tells the caller to skip the transfer for now. That takes both a non-zero hook result and a
// length of 0. When the hook returns 0, the transfer goes ahead with whatever length the hook
// left. Without a hook nothing is changed.
int SocketRates_ApplyHook(SocketSizeHook hook, void *socket, void *context, int32_t *length)
{
    if (!hook)
        return 0;
    return hook(socket, context, length) && *length == 0;
}

int Socket_ResetStats(SocketStruct *socket)
{
    Socket_Check(socket);
    SocketRates_Reset(&socket->rates);
    return 1;
}

// Socket_Read and Socket_ReadIP call this after each successful transfer; the limit of the current
// second depends on it.
int Socket_CountReceived(SocketStruct *socket, int32_t bytes)
{
    Socket_Check(socket);
    SocketRates_Count(&socket->rates.receive, bytes);
    return 1;
}

int Socket_CountSent(SocketStruct *socket, int32_t bytes)
{
    Socket_Check(socket);
    SocketRates_Count(&socket->rates.send, bytes);
    return 1;
}

int Socket_GetTotals(SocketStruct *socket, uint64_t *received, uint64_t *sent)
{
    Socket_Check(socket);
    OZUL_CHECK_POINTER(received);
    OZUL_CHECK_POINTER(sent);
    SocketRates_GetTotals(&socket->rates, received, sent);
    return 1;
}

int Socket_GetAverageRates(SocketStruct *socket, double *receive, double *send)
{
    Socket_Check(socket);
    OZUL_CHECK_POINTER(receive);
    OZUL_CHECK_POINTER(send);
    // The only one of the rate getters whose result can be 0: it is so for a socket that was never
    // opened or accepted.
    return SocketRates_GetAverage(&socket->rates, receive, send);
}

int Socket_GetPeakRates(SocketStruct *socket, double *receive, double *send)
{
    Socket_Check(socket);
    OZUL_CHECK_POINTER(receive);
    OZUL_CHECK_POINTER(send);
    SocketRates_GetPeak(&socket->rates, receive, send);
    return 1;
}

int Socket_GetCurrentRates(SocketStruct *socket, double *receive, double *send)
{
    Socket_Check(socket);
    OZUL_CHECK_POINTER(receive);
    OZUL_CHECK_POINTER(send);
    SocketRates_GetCurrent(&socket->rates, receive, send);
    return 1;
}

int Socket_GetLimits(SocketStruct *socket, int32_t *receiveLimit, int32_t *sendLimit)
{
    Socket_Check(socket);
    OZUL_CHECK_POINTER(receiveLimit);
    OZUL_CHECK_POINTER(sendLimit);
    SocketRates_GetLimits(&socket->rates, receiveLimit, sendLimit);
    return 1;
}

int Socket_SetLimits(SocketStruct *socket, int32_t receiveLimit, int32_t sendLimit)
{
    Socket_Check(socket);
    SocketRates_SetLimits(&socket->rates, receiveLimit, sendLimit);
    return 1;
}

// Meant to follow a read that returned 1 with nothing received: a result of 1 here says that the
// limit was the reason and *ms how long it lasts.
int Socket_ReceiveQuotaWait(SocketStruct *socket, int32_t *ms)
{
    Socket_Check(socket);
    OZUL_CHECK_POINTER(ms);
    return SocketRates_QuotaWait(&socket->rates.receive, ms);
}

int Socket_SendQuotaWait(SocketStruct *socket, int32_t *ms)
{
    Socket_Check(socket);
    OZUL_CHECK_POINTER(ms);
    return SocketRates_QuotaWait(&socket->rates.send, ms);
}

// The default receive hook. The socket comes as an untyped pointer because SocketSizeHook has that
// form, and the hook context is not needed.
int Socket_LimitReceive(void *socket, void *, int32_t *length)
{
    SocketStruct *s = static_cast<SocketStruct *>(socket);
    Socket_Check(s);
    OZUL_CHECK_POINTER(length);
    return SocketRates_Limit(&s->rates.receive, length);
}

int Socket_LimitSend(void *socket, void *, int32_t *length)
{
    SocketStruct *s = static_cast<SocketStruct *>(socket);
    Socket_Check(s);
    OZUL_CHECK_POINTER(length);
    return SocketRates_Limit(&s->rates.send, length);
}

// Replaces the default hook, and with it the limits of Socket_SetLimits, unless the new hook
// applies them itself. A null hook lets reads through uncut.
int Socket_SetReceiveHook(SocketStruct *socket, void *context, SocketSizeHook hook)
{
    Socket_Check(socket);
    socket->rates.receiveHookContext = context;
    socket->rates.receiveHook = hook;
    return 1;
}

// As for receiving: Socket_LimitSend no longer runs once another hook is set, so the send limit is
// no longer applied by Socket_Send and Socket_SendTo.
int Socket_SetSendHook(SocketStruct *socket, void *context, SocketSizeHook hook)
{
    Socket_Check(socket);
    socket->rates.sendHookContext = context;
    socket->rates.sendHook = hook;
    return 1;
}

// ---- Addresses ------------------------------------------------------------

int Socket_MapAddress(const uint8_t *address, uint32_t *mapped)
{
    OZUL_CHECK_POINTER(address);
    OZUL_CHECK_POINTER(mapped);
    // Reserved values that stand for "None", "Any" and "Broadcast" within the program; they are
    // not meant to reach the network as they are.
    static const uint8_t none[4] = {0, 0, 0, 1}, any[4] = {0, 0, 0, 2}, broadcast[4] = {0, 0, 0, 3};
    static const uint8_t all[4] = {255, 255, 255, 255}, zero[4] = {0, 0, 0, 0};
    const uint8_t *result = address;
    if (Socket_IPEquals(address, none) || Socket_IPEquals(address, broadcast))
        result = all;
    else if (Socket_IPEquals(address, any))
        result = zero;
    std::memcpy(mapped, result, 4);
    return 1;
}

int Socket_IPEquals(const uint8_t *a, const uint8_t *b)
{
    OZUL_CHECK_POINTER(a);
    OZUL_CHECK_POINTER(b);
    return std::memcmp(a, b, 4) == 0;
}

int Socket_IPToInteger(const uint8_t *address, uint32_t *value)
{
    OZUL_CHECK_POINTER(address);
    OZUL_CHECK_POINTER(value);
    *value = (static_cast<uint32_t>(address[0]) << 24) | (static_cast<uint32_t>(address[1]) << 16) |
             (static_cast<uint32_t>(address[2]) << 8) | address[3];
    return 1;
}

// text must have room for SOCKET_TEXT_SIZE bytes. The special values come out as words, so the
// result is for display and not in every case an address that can be parsed again.
int Socket_IPToText(const uint8_t *address, char *text)
{
    OZUL_CHECK_POINTER(address);
    OZUL_CHECK_POINTER(text);
    static const struct {
        uint8_t address[4];
        const char *name;
    } names[] = {{{0, 0, 0, 2}, "Any"}, {{0, 0, 0, 3}, "Broadcast"}, {{0, 0, 0, 1}, "None"}, {{127, 0, 0, 1}, "Localhost"}};
    for (const auto &n : names)
        if (Socket_IPEquals(address, n.address)) {
            String_Format(text, SOCKET_TEXT_SIZE, "%s", n.name);
            return 1;
        }
    String_Format(text, SOCKET_TEXT_SIZE, "%d.%d.%d.%d", address[0], address[1], address[2], address[3]);
    return 1;
}

// Swaps the bytes unconditionally, which is right for a little-endian host: 0x01020304 becomes
// 0x04030201. in and out may be the same variable, as the value is read before the write.
int Socket_NetToHostLong(const uint32_t *in, uint32_t *out)
{
    OZUL_CHECK_POINTER(in);
    OZUL_CHECK_POINTER(out);
    *out = __builtin_bswap32(*in);
    return 1;
}

// Swapping is its own inverse, so one method serves both directions.
int Socket_HostToNetLong(const uint32_t *in, uint32_t *out)
{
    return Socket_NetToHostLong(in, out);
}

// The 16-bit form, for ports: 0x1F90 becomes 0x901F.
int Socket_NetToHostShort(const uint16_t *in, uint16_t *out)
{
    OZUL_CHECK_POINTER(in);
    OZUL_CHECK_POINTER(out);
    *out = __builtin_bswap16(*in);
    return 1;
}

int Socket_HostToNetShort(const uint16_t *in, uint16_t *out)
{
    return Socket_NetToHostShort(in, out);
}

// Gives the recorded address without asking the system. What it means depends on the last
// operation: the bound address, the peer or the last sender.
int Socket_GetAddress(SocketStruct *socket, uint8_t *address, uint32_t *port)
{
    Socket_Check(socket);
    OZUL_CHECK_POINTER(address);
    OZUL_CHECK_POINTER(port);
    if (!Socket_IsOpenInt(socket))
        return 0;
    std::memcpy(address, socket->address, 4);
    *port = socket->port;
    return 1;
}

int Socket_FormatAddress(SocketStruct *socket, char *text, int32_t size)
{
    Socket_Check(socket);
    OZUL_CHECK_POINTER(text);
    if (!Socket_IsOpenInt(socket))
        return 0;
    const uint8_t *a = socket->address;
    String_Format(text, size, "%d.%d.%d.%d:%d", a[0], a[1], a[2], a[3], socket->port);
    return 1;
}

// Asks the system for either end of the connection, unlike Socket_GetAddress. address and *port
// are zeroed first, and address is filled only on success.
static int Socket_NameInt(SocketStruct *socket, uint8_t *address, uint32_t *port, bool peer)
{
    Socket_Check(socket);
    OZUL_CHECK_POINTER(address);
    OZUL_CHECK_POINTER(port);
    std::memset(address, 0, 4);
    *port = 0;
    if (!Socket_IsOpenInt(socket))
        return 0;
    socket->lastError = 0;
    uint32_t value = 0;
    int ok = peer ? PlatformNet_GetPeerAddress(socket->handle, &value, port)
                  : PlatformNet_GetLocalAddress(socket->handle, &value, port);
    if (!ok)
        return Socket_FailInt(socket);
    std::memcpy(address, &value, 4);
    return 1;
}

int Socket_GetLocalAddress(SocketStruct *socket, uint8_t *address, uint32_t *port)
{
    return Socket_NameInt(socket, address, port, false);
}

int Socket_GetPeerAddress(SocketStruct *socket, uint8_t *address, uint32_t *port)
{
    return Socket_NameInt(socket, address, port, true);
}

// Text that is already an IPv4 address is taken as it is, without a lookup. Otherwise the name is
// resolved, and the first address counts. The port stays 0, since a host name carries none.
int Socket_ResolveHost(const char *host, HostEntryStruct *entry)
{
    OZUL_CHECK_POINTER(host);
    OZUL_CHECK_POINTER(entry);
    std::memset(entry, 0, sizeof *entry);
    if (!String_ParseIPv4(host, entry->address)) {
        uint32_t addresses[1];
        int32_t count = 0;
        if (!PlatformNet_Resolve(host, addresses, 1, &count) || count < 1) {
            // Clears whatever the failed parse may have written, so that a failure leaves an entry
            // of zeros.
            std::memset(entry->address, 0, 4);
            return 0;
        }
        std::memcpy(entry->address, &addresses[0], 4);
    }
    String_Copy(entry->name, sizeof entry->name, host);
    return 1;
}

// User and password are parsed only because Socket_ParseURL requires the buffers; they are
// dropped. Host names are cut to 119 bytes.
int Socket_ResolveURL(const char *url, HostEntryStruct *entry)
{
    OZUL_CHECK_POINTER(url);
    OZUL_CHECK_POINTER(entry);
    std::memset(entry, 0, sizeof *entry);
    char host[120], user[80], password[80];
    uint32_t port = 0;
    if (!Socket_ParseURL(url, host, sizeof host, &port, user, sizeof user, password, sizeof password))
        return 0;
    if (!Socket_ResolveHost(host, entry))
        return 0;
    // Has to come after Socket_ResolveHost, which clears the whole entry first.
    entry->port = port;
    return 1;
}

// Copies at most size - 1 bytes of [from, from + length) and ends the text.
static void Socket_CopyPartInt(char *to, int32_t size, const char *from, size_t length)
{
    // Without this, size - 1 would turn into a huge unsigned number for a size of 0.
    if (size < 1)
        return;
    size_t n = length < static_cast<size_t>(size - 1) ? length : static_cast<size_t>(size - 1);
    std::memcpy(to, from, n);
    to[n] = 0;
}

// Takes the URL apart from left to right: scheme, user and password, host, port. With scheme ftp
// and the rest u:pw@box/x, the user is u, the password pw, the host box and the port 21. Parts
// that are absent leave empty texts and port 0. Parts longer than their buffers are cut, not
// refused.
int Socket_ParseURL(const char *url, char *host, int32_t hostSize, uint32_t *port, char *user, int32_t userSize,
                    char *password, int32_t passwordSize)
{
    OZUL_CHECK_POINTER(url);
    OZUL_CHECK_POINTER(host);
    OZUL_CHECK_POINTER(port);
    OZUL_CHECK_POINTER(user);
    OZUL_CHECK_POINTER(password);
    if (hostSize > 0)
        host[0] = 0;
    if (userSize > 0)
        user[0] = 0;
    if (passwordSize > 0)
        password[0] = 0;
    *port = 0;
    // Works on a copy of at most 511 bytes; the rest of a longer URL is ignored.
    char copy[512];
    Socket_CopyPartInt(copy, sizeof copy, url, std::strlen(url));
    char scheme[20] = "";
    const char *p = copy;
    const char *mark = std::strstr(copy, "://");
    // The mark counts only within the first 10 characters, so schemes have up to 9 letters. A
    // "://" further on belongs to the path or a parameter and is not taken for a scheme.
    if (mark && mark - copy < 10) {
        Socket_CopyPartInt(scheme, sizeof scheme, copy, static_cast<size_t>(mark - copy));
        p = mark + 3;
    }
    const char *end = std::strchr(p, '/');
    // The part before the first "/", or the whole rest if there is none. The searches below are
    // bound to this length, so an "@" or ":" in the path is not mistaken for a user or a port.
    size_t authority = end ? static_cast<size_t>(end - p) : std::strlen(p);
    const char *at = static_cast<const char *>(std::memchr(p, '@', authority));
    if (at) {
        size_t info = static_cast<size_t>(at - p);
        // Searched only before the "@", so the colon of a port is not taken for the one between
        // user and password.
        const char *colon = static_cast<const char *>(std::memchr(p, ':', info));
        if (colon) {
            Socket_CopyPartInt(user, userSize, p, static_cast<size_t>(colon - p));
            Socket_CopyPartInt(password, passwordSize, colon + 1, static_cast<size_t>(at - colon - 1));
        } else
            Socket_CopyPartInt(user, userSize, p, info);
        // The + 1 is the "@" itself. For u:pw@box:81 the authority is 11 long and info is 4, which
        // leaves 6 for box:81.
        authority -= info + 1;
        p = at + 1;
    }
    const char *colon = static_cast<const char *>(std::memchr(p, ':', authority));
    size_t hostLength = colon ? static_cast<size_t>(colon - p) : authority;
    // Copied before the port is read, so the log line below can name the host, and the caller has
    // it even when the port is refused.
    Socket_CopyPartInt(host, hostSize, p, hostLength);
    if (colon) {
        // Digits are summed with a ceiling, so a huge port is refused instead of
        // wrapping around onto some other port.
        uint64_t value = 0;
        // Stops at the first character that is not a digit or at the end of the authority. An
        // empty port gives 0.
        for (const char *d = colon + 1; d < p + authority && *d >= '0' && *d <= '9'; d++)
            if ((value = value * 10 + static_cast<uint64_t>(*d - '0')) > 65535) {
                Debug_Log("Socket_ParseURL port out of range [%s]\n", host);
                return 0;
            }
        *port = static_cast<uint32_t>(value);
    }
    // A port that is absent, empty or 0 takes the scheme's default. Without a scheme, or with one
    // not in the table, it stays 0 and the result is still 1, so the caller has to handle port 0.
    if (*port == 0 && scheme[0]) {
        static const struct {
            const char *scheme;
            uint32_t port;
        } defaults[] = {{"http", 80}, {"https", 443}, {"ftp", 21}, {"telnet", 23}, {"shout", 8000}};
        for (const auto &d : defaults)
            if (String_EqualNoCase(scheme, d.scheme))
                *port = d.port;
    }
    return 1;
}

// The private IPv4 ranges: 10/8, 172.16/12 and 192.168/16. For the middle one the second byte must
// be 16 to 31.
static bool Socket_IsPrivateInt(const uint8_t *a)
{
    return a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168);
}

// Gives the first private address in the system's order. A host that has only public addresses
// gets 0 and a zero address.
int Socket_GetLocalIP(uint8_t *address)
{
    OZUL_CHECK_POINTER(address);
    std::memset(address, 0, 4);
    uint32_t addresses[64];
    int32_t count = 0;
    if (!PlatformNet_GetLocalAddresses(addresses, 64, &count))
        return 0;
    for (int32_t i = 0; i < count; i++) {
        // The value is in network byte order, so its bytes in memory are the address from left to
        // right.
        const uint8_t *a = reinterpret_cast<const uint8_t *>(&addresses[i]);
        if (Socket_IsPrivateInt(a)) {
            std::memcpy(address, a, 4);
            return 1;
        }
    }
    return 0;
}

// Index into the same list that Socket_GetLocalIP searches, without its filter, so public
// addresses are found here too. Counting up from 0 until the result is 0 visits them, up to 64.
int Socket_GetLocalIPAt(int32_t index, uint8_t *address)
{
    OZUL_CHECK_POINTER(address);
    std::memset(address, 0, 4);
    uint32_t addresses[64];
    int32_t count = 0;
    if (index < 0 || !PlatformNet_GetLocalAddresses(addresses, 64, &count) || index >= count)
        return 0;
    std::memcpy(address, &addresses[index], 4);
    return 1;
}

// mac needs room for 6 bytes, which are all 0 after a failure. The index is that of the adapter
// list, not of the address list used by Socket_GetLocalIPAt.
int Socket_GetAdapterMAC(int32_t index, uint8_t *mac)
{
    OZUL_CHECK_POINTER(mac);
    std::memset(mac, 0, 6);
    PlatformAdapter adapter;
    if (!PlatformNet_GetAdapter(index, &adapter))
        return 0;
    std::memcpy(mac, adapter.mac, 6);
    return 1;
}

// name must have room for SOCKET_TEXT_SIZE bytes; it is empty after a failure.
int Socket_GetAdapterName(int32_t index, char *name)
{
    OZUL_CHECK_POINTER(name);
    name[0] = 0;
    PlatformAdapter adapter;
    if (!PlatformNet_GetAdapter(index, &adapter))
        return 0;
    String_Copy(name, SOCKET_TEXT_SIZE, adapter.name);
    return 1;
}

// Written as plain numbers, without the words that Socket_IPToText uses for the special values.
int Socket_GetAdapterGateway(int32_t index, char *text, int32_t size)
{
    OZUL_CHECK_POINTER(text);
    if (size > 0)
        text[0] = 0;
    PlatformAdapter adapter;
    if (!PlatformNet_GetAdapter(index, &adapter))
        return 0;
    const uint8_t *g = reinterpret_cast<const uint8_t *>(&adapter.gateway);
    String_Format(text, size, "%d.%d.%d.%d", g[0], g[1], g[2], g[3]);
    return 1;
}

// The result says whether the adapter exists and *connected whether it is up, so the two must be
// read separately.
int Socket_IsAdapterConnected(int32_t index, int32_t *connected)
{
    OZUL_CHECK_POINTER(connected);
    *connected = 0;
    PlatformAdapter adapter;
    if (!PlatformNet_GetAdapter(index, &adapter))
        return 0;
    *connected = adapter.connected;
    return 1;
}

// ---- Datagram errors ------------------------------------------------------

int Socket_EnableErrorReports(SocketStruct *socket)
{
    if (!Socket_OptionEntryInt(socket))
        return 0;
    if (!PlatformNet_EnableErrorReports(socket->handle))
        return Socket_FailInt(socket);
    return 1;
}

// Reads one report about an earlier send: the address and port it went to and its error code. All
// outputs except the buffer are zeroed first. A 0 leaves lastError alone, so polling for reports
// does not disturb the error of the last transfer.
int Socket_ReadErrorReport(SocketStruct *socket, void *buffer, int32_t length, int32_t *received,
                           uint8_t *address, uint32_t *port, int32_t *code)
{
    Socket_Check(socket);
    OZUL_CHECK_POINTER(buffer);
    OZUL_CHECK_POINTER(received);
    OZUL_CHECK_POINTER(address);
    OZUL_CHECK_POINTER(port);
    OZUL_CHECK_POINTER(code);
    *received = 0;
    *port = 0;
    *code = 0;
    std::memset(address, 0, 4);
    if (!Socket_IsOpenInt(socket))
        return 0;
    uint32_t to = 0;
    if (!PlatformNet_ReadErrorReport(socket->handle, buffer, length, received, &to, port, code))
        return 0;
    // The raw bytes are handed out without the mapping that Socket_ReadIP applies to a sender.
    std::memcpy(address, &to, 4);
    return 1;
}
