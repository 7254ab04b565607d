// net/utpsocket.cpp — the uTP adapter over libutp's context interface (see utpsocket.h).
static const char OzulModulePath[] = ".\\utpsocket";

#include "net/utpsocket.h"

#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

#include <utp.h>

#include "runtime/ozul-core.h"
#include "platform/kernel.h"
#include "runtime/ozul-str.h"
#include "runtime/thread.h"

static const char UTPSocketTag[] = "UTPSocketStruct:.\\utpsocket";
static const char UTPSocketSelectTag[] = "UTPSocketSelectStruct:.\\utpsocket";
static const char UTPSocketManagerTag[] = "UTPSocketManagerStruct:.\\utpsocket";
static const char UTPSocketLinkedTag[] = "UTPSocketStructLinked:.\\utpsocket";

enum { UTPDatagramMax = 16384, UTPDestinationMax = 128 };
// Windows below about one packet are announced as closed (see UTPSocket_WindowInt).
enum { UTPWindowFloor = 2048 };
// Offset of the receive window in a uTP (version 1) header, and the header size.
enum { UTPHeaderWindowAt = 12, UTPHeaderSize = 20 };

// A datagram the shared socket did not take at once, sent again in the next pass.
struct UTPQueuedDatagram {
    uint8_t destination[UTPDestinationMax];
    uint32_t destinationLength;
    uint32_t length;
    uint8_t bytes[1]; // length bytes
};

struct UTPSocketList {
    const char *tag;
    UTPSocketStruct *first, *last;
    int32_t count;
};

struct UTPSocketManagerStruct {
    const char *tag;
    UTPQueuedDatagram *queue[UTP_QUEUE_SIZE];
    int32_t queued;
    int32_t nextSlot; // the oldest record is at (nextSlot - queued) mod 32
    SocketStruct *shared;
    UTPSocketList pending; // arrived, not yet accepted
    int32_t pendingLimit;
    UTPSocketStruct *listener;
    SocketSetStruct *readSet;
    SocketSetStruct *exceptSet;
    utp_context *context;
    UTPSocketStruct *live; // every record with a libutp connection (liveNext links)
    uint8_t *datagram;     // UTPDatagramMax bytes of receive scratch
    uint8_t *outgoing;     // UTPDatagramMax bytes of send scratch (sends happen inside receives)
};

static UTPSocketManagerStruct *UTPManager = nullptr;
static MutexStruct *UTPManagerMutex = nullptr;

static UTPSocketManagerStruct *UTPSocketManager_Get()
{
    OZUL_CHECK_OBJECT(UTPManager, UTPSocketManagerTag);
    return UTPManager;
}

static void UTPSocket_Check(UTPSocketStruct *socket)
{
    OZUL_CHECK_OBJECT(socket, UTPSocketTag);
}

// libutp reports its errors from 0 up (refused is 0): the records keep the socket
// library's codes, so that 0 still means "no error" and the texts apply.
static int32_t UTPSocket_MapError(int code)
{
    switch (code) {
    case UTP_ECONNREFUSED: return SOCKET_ERROR_CONNREFUSED;
    case UTP_ECONNRESET: return SOCKET_ERROR_CONNRESET;
    case UTP_ETIMEDOUT: return SOCKET_ERROR_TIMEDOUT;
    default: return SOCKET_ERROR_CONNRESET;
    }
}

static sockaddr_in UTPSocket_MakeAddress(const uint8_t *address, uint32_t port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    uint32_t mapped = 0;
    Socket_MapAddress(address, &mapped);
    sa.sin_addr.s_addr = mapped;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    return sa;
}

static int UTPSocket_SplitAddress(const sockaddr *sa, socklen_t length, uint32_t *address, uint32_t *port)
{
    if (!sa || length < static_cast<socklen_t>(sizeof(sockaddr_in)) || sa->sa_family != AF_INET)
        return 0;
    sockaddr_in in;
    std::memcpy(&in, sa, sizeof in);
    *address = in.sin_addr.s_addr;
    *port = ntohs(in.sin_port);
    return 1;
}

// ---- Lists ----------------------------------------------------------------

static void UTPSocketList_Append(UTPSocketList *list, UTPSocketStruct *s)
{
    OZUL_CHECK_OBJECT(list, UTPSocketLinkedTag);
    s->next = nullptr;
    s->previous = list->last;
    if (list->last)
        list->last->next = s;
    else
        list->first = s;
    list->last = s;
    list->count++;
}

static void UTPSocketList_Unlink(UTPSocketList *list, UTPSocketStruct *s)
{
    OZUL_CHECK_OBJECT(list, UTPSocketLinkedTag);
    if (s->previous)
        s->previous->next = s->next;
    else
        list->first = s->next;
    if (s->next)
        s->next->previous = s->previous;
    else
        list->last = s->previous;
    s->next = s->previous = nullptr;
    list->count--;
}

static bool UTPSocketList_Contains(const UTPSocketList *list, const UTPSocketStruct *s)
{
    for (UTPSocketStruct *p = list->first; p; p = p->next)
        if (p == s)
            return true;
    return false;
}

static void UTPSocket_LinkLiveInt(UTPSocketStruct *s)
{
    UTPSocketManagerStruct *m = UTPSocketManager_Get();
    s->livePrevious = nullptr;
    s->liveNext = m->live;
    if (m->live)
        m->live->livePrevious = s;
    m->live = s;
}

static void UTPSocket_UnlinkLiveInt(UTPSocketStruct *s)
{
    UTPSocketManagerStruct *m = UTPSocketManager_Get();
    if (s->livePrevious)
        s->livePrevious->liveNext = s->liveNext;
    else if (m->live == s)
        m->live = s->liveNext;
    if (s->liveNext)
        s->liveNext->livePrevious = s->livePrevious;
    s->liveNext = s->livePrevious = nullptr;
}

// Gives up the record's libutp connection: libutp no longer calls into the record
// (a closed connection lives on to finish its close and may still report), and the
// record no longer refers to the connection. Closes it unless libutp is already
// destroying it.
static void UTPSocket_ForgetConnectionInt(UTPSocketStruct *s, bool close)
{
    if (!s->connection)
        return;
    UTPSocket *c = s->connection;
    s->connection = nullptr;
    utp_set_userdata(c, nullptr);
    UTPSocket_UnlinkLiveInt(s);
    if (close)
        utp_close(c);
}

// ---- Buffers --------------------------------------------------------------

// Offers every held byte to libutp; clears writable when it cannot take them all.
static void UTPSocket_OfferInt(UTPSocketStruct *s)
{
    if (!s->connection || s->writeHeld == 0)
        return;
    ssize_t taken = utp_write(s->connection, s->writeBuffer + s->writeStart, s->writeHeld);
    if (taken < 0)
        taken = 0;
    if (static_cast<uint32_t>(taken) > s->writeHeld)
        OZUL_FATAL("Assertion failed (Count <= BytesToWrite)\nUTPSocket_Offer [(%d) > (%d)]",
                   static_cast<int32_t>(taken), static_cast<int32_t>(s->writeHeld));
    s->writeStart += static_cast<uint32_t>(taken);
    s->writeHeld -= static_cast<uint32_t>(taken);
    if (s->writeHeld == 0)
        s->writeStart = 0;
    else
        s->writable = 0;
}

// Appends received bytes, growing the buffer in 64 KiB steps up to the cap. Over
// the cap the connection has failed: a peer that ignores our window is dropped.
static int UTPSocket_AppendReadInt(UTPSocketStruct *s, const uint8_t *data, size_t count)
{
    uint64_t need = static_cast<uint64_t>(s->readHeld) + count;
    if (need > static_cast<uint64_t>(UTP_READ_BUFFER_CAP))
        return 0;
    if (s->readStart + need > s->readCapacity) {
        if (need > s->readCapacity) {
            uint32_t capacity = static_cast<uint32_t>((need + UTP_READ_BUFFER_STEP - 1) / UTP_READ_BUFFER_STEP *
                                                      UTP_READ_BUFFER_STEP);
            uint8_t *grown = static_cast<uint8_t *>(Memory_Alloc(static_cast<int32_t>(capacity), OZUL_HERE));
            std::memcpy(grown, s->readBuffer + s->readStart, s->readHeld);
            Memory_Free(s->readBuffer, static_cast<int32_t>(s->readCapacity), OZUL_HERE);
            s->readBuffer = grown;
            s->readCapacity = capacity;
        } else
            std::memmove(s->readBuffer, s->readBuffer + s->readStart, s->readHeld);
        s->readStart = 0;
    }
    std::memcpy(s->readBuffer + s->readStart + s->readHeld, data, count);
    s->readHeld += static_cast<uint32_t>(count);
    s->readable = s->readHeld > 0;
    return 1;
}

// ---- libutp callbacks -----------------------------------------------------

static UTPSocketStruct *UTPSocket_FromArguments(utp_callback_arguments *a)
{
    if (!a->socket)
        return nullptr;
    UTPSocketStruct *s = static_cast<UTPSocketStruct *>(utp_get_userdata(a->socket));
    if (s)
        UTPSocket_Check(s);
    return s;
}

static void UTPSocketManager_Enqueue(UTPSocketManagerStruct *m, const uint8_t *data, size_t length,
                                     const sockaddr *to, socklen_t toLength)
{
    // Beyond 32 waiting datagrams this one is dropped; uTP resends what is lost.
    if (m->queued >= UTP_QUEUE_SIZE || length > UTPDatagramMax || toLength > UTPDestinationMax)
        return;
    int32_t size = static_cast<int32_t>(sizeof(UTPQueuedDatagram) + length);
    UTPQueuedDatagram *d = static_cast<UTPQueuedDatagram *>(Memory_Alloc(size, OZUL_HERE));
    std::memcpy(d->destination, to, toLength);
    d->destinationLength = static_cast<uint32_t>(toLength);
    d->length = static_cast<uint32_t>(length);
    std::memcpy(d->bytes, data, length);
    m->queue[m->nextSlot] = d;
    m->nextSlot = (m->nextSlot + 1) % UTP_QUEUE_SIZE;
    m->queued++;
}

static int UTPSocketManager_SendNow(UTPSocketManagerStruct *m, const uint8_t *data, size_t length,
                                    const sockaddr *to, socklen_t toLength)
{
    uint32_t address = 0, port = 0;
    if (!UTPSocket_SplitAddress(to, toLength, &address, &port))
        return 1; // not IPv4: nowhere this socket can send it
    int32_t sent = 0;
    return PlatformNet_SendTo(m->shared->handle, data, static_cast<int32_t>(length), address, port, &sent);
}

// The receive window a connection has now: its buffer option less the bytes held.
// Less than about a packet counts as closed: a peer told of a window it cannot fill
// with one packet waits for a larger one, and has no time-out that would ask again
// (it probes only a window of exactly 0).
static uint32_t UTPSocket_WindowInt(const UTPSocketStruct *s)
{
    uint32_t window = s->receiveWindow > s->readHeld ? s->receiveWindow - s->readHeld : 0;
    return window < UTPWindowFloor ? 0 : window;
}

static uint64 UTPSocketManager_SendTo(utp_callback_arguments *a)
{
    UTPSocketManagerStruct *m = UTPSocketManager_Get();
    if (!m->listener || !Socket_IsOpen(m->shared))
        return 0;
    const uint8_t *data = a->buf;
    UTPSocketStruct *s = UTPSocket_FromArguments(a);
    // libutp writes the window into a packet when it makes it, and sends resent and
    // held-back packets with that old value: a peer then believes a window we no
    // longer have (and may wait for ever). Every datagram of a connection we know
    // carries the window of the moment it leaves.
    if (s && a->len >= UTPHeaderSize && a->len <= UTPDatagramMax && (a->buf[0] & 0x0F) == 1) {
        std::memcpy(m->outgoing, a->buf, a->len);
        uint32_t window = UTPSocket_WindowInt(s);
        for (int i = 0; i < 4; i++)
            m->outgoing[UTPHeaderWindowAt + i] = static_cast<uint8_t>(window >> (24 - 8 * i));
        s->announcedWindow = window;
        data = m->outgoing;
    }
    // Once something waits, later datagrams queue behind it to keep their order.
    if (m->queued == 0 && UTPSocketManager_SendNow(m, data, a->len, a->address, a->address_len))
        return 0;
    UTPSocketManager_Enqueue(m, data, a->len, a->address, a->address_len);
    return 0;
}

static uint64 UTPSocketManager_OnFirewall(utp_callback_arguments *)
{
    // Refused before libutp makes a connection of it: over the pending limit
    // (0 refuses everything) or without a listener to hand it out.
    UTPSocketManagerStruct *m = UTPSocketManager_Get();
    return (!m->listener || m->pending.count + 1 > m->pendingLimit) ? 1 : 0;
}

static void UTPSocket_SetCallbacksInt(UTPSocketStruct *s, UTPSocket *connection);

static uint64 UTPSocketManager_OnIncomingConnection(utp_callback_arguments *a)
{
    UTPSocketManagerStruct *m = UTPSocketManager_Get();
    if (m->pending.count + 1 > m->pendingLimit || !m->listener) {
        utp_close(a->socket);
        return 0;
    }
    UTPSocketStruct *s = nullptr;
    UTPSocket_Create(&s);
    UTPSocket_SetCallbacksInt(s, a->socket);
    uint32_t address = 0, port = 0;
    if (UTPSocket_SplitAddress(a->address, a->address_len, &address, &port)) {
        std::memcpy(s->address, &address, 4);
        s->port = port;
    }
    s->incoming = 1;
    s->connected = 1;
    s->writable = 1;
    UTPSocketList_Append(&m->pending, s);
    m->listener->readable = 1;
    return 0;
}

static uint64 UTPSocket_OnReadCallback(utp_callback_arguments *a)
{
    UTPSocketStruct *s = UTPSocket_FromArguments(a);
    if (!s || s->error != 0)
        return 0;
    if (!UTPSocket_AppendReadInt(s, a->buf, a->len)) {
        Debug_Log("UTPSocket_OnReadCallback read buffer over its cap [%p: %d + %d]\n", static_cast<void *>(s),
                  static_cast<int32_t>(s->readHeld), static_cast<int32_t>(a->len));
        s->error = SOCKET_ERROR_NOBUFS;
    }
    return 0;
}

static uint64 UTPSocket_OnGetReadBufferSizeCallback(utp_callback_arguments *a)
{
    UTPSocketStruct *s = UTPSocket_FromArguments(a);
    if (!s)
        return 0;
    // libutp's receive window is its buffer option less this: the window closes
    // while the engine has not read.
    return s->readHeld < static_cast<uint32_t>(UTP_WRITE_BUFFER_SIZE) ? s->readHeld : UTP_WRITE_BUFFER_SIZE;
}

static uint64 UTPSocket_OnStateChangeCallback(utp_callback_arguments *a)
{
    UTPSocketStruct *s = UTPSocket_FromArguments(a);
    if (!s)
        return 0;
    s->state = a->state;
    switch (a->state) {
    case UTP_STATE_CONNECT:
        s->connected = 1;
        [[fallthrough]];
    case UTP_STATE_WRITABLE:
        s->writable = 1;
        UTPSocket_OfferInt(s);
        break;
    case UTP_STATE_EOF:
        // Bytes still held are handed out before the end is reported.
        s->connected = 0;
        s->ended = 1;
        break;
    case UTP_STATE_DESTROYING:
        s->connected = 0;
        s->readable = 0;
        s->writable = 0;
        s->destroyed = 1;
        // libutp frees the connection after this call: never close it again.
        UTPSocket_ForgetConnectionInt(s, false);
        break;
    default: break;
    }
    return 0;
}

static uint64 UTPSocket_OnErrorCallback(utp_callback_arguments *a)
{
    UTPSocketStruct *s = UTPSocket_FromArguments(a);
    if (s)
        s->error = UTPSocket_MapError(a->error_code);
    return 0;
}

static void UTPSocket_SetCallbacksInt(UTPSocketStruct *s, UTPSocket *connection)
{
    s->connected = s->readable = s->writable = s->destroyed = s->incoming = s->ended = 0;
    s->state = 0;
    s->error = 0;
    s->writeHeld = s->writeStart = 0;
    s->readHeld = s->readStart = 0;
    s->connection = connection;
    utp_setsockopt(connection, UTP_SNDBUF, UTP_WRITE_BUFFER_SIZE);
    utp_setsockopt(connection, UTP_RCVBUF, UTP_WRITE_BUFFER_SIZE);
    s->receiveWindow = UTP_WRITE_BUFFER_SIZE;
    s->announcedWindow = UTP_WRITE_BUFFER_SIZE;
    SocketRates_Reset(&s->rates);
    utp_set_userdata(connection, s);
    UTPSocket_LinkLiveInt(s);
}

// ---- Connections ----------------------------------------------------------

int UTPSocket_Create(UTPSocketStruct **socket)
{
    OZUL_CHECK_POINTER(socket);
    UTPSocketStruct *s = static_cast<UTPSocketStruct *>(Memory_Alloc(sizeof(UTPSocketStruct), OZUL_HERE));
    s->tag = UTPSocketTag;
    s->writeBuffer = static_cast<uint8_t *>(Memory_Alloc(UTP_WRITE_BUFFER_SIZE, OZUL_HERE));
    s->readBuffer = static_cast<uint8_t *>(Memory_Alloc(UTP_READ_BUFFER_STEP, OZUL_HERE));
    s->readCapacity = UTP_READ_BUFFER_STEP;
    s->blocking = 1;
    SocketRates_Init(&s->rates, UTPSocket_LimitReceive, UTPSocket_LimitSend);
    *socket = s;
    return 1;
}

int UTPSocket_Destroy(UTPSocketStruct **socket)
{
    OZUL_CHECK_POINTER(socket);
    UTPSocketStruct *s = *socket;
    UTPSocket_Check(s);
    UTPSocket_Close(s);
    UTPSocketManagerStruct *m = UTPSocketManager_Get();
    if (UTPSocketList_Contains(&m->pending, s))
        UTPSocketList_Unlink(&m->pending, s);
    Memory_Free(s->readBuffer, static_cast<int32_t>(s->readCapacity), OZUL_HERE);
    Memory_Free(s->writeBuffer, UTP_WRITE_BUFFER_SIZE, OZUL_HERE);
    s->tag = nullptr;
    Memory_Free(s, sizeof(UTPSocketStruct), OZUL_HERE);
    *socket = nullptr;
    return 1;
}

int UTPSocket_Bind(UTPSocketStruct *socket, const uint8_t *address, uint32_t port)
{
    UTPSocket_Check(socket);
    OZUL_CHECK_POINTER(address);
    UTPSocketManagerStruct *m = UTPSocketManager_Get();
    // Every uTP connection shares the one datagram socket of the first bind.
    if (m->listener)
        return 1;
    if (Socket_IsOpen(m->shared))
        Socket_Close(m->shared);
    if (!Socket_Open(m->shared, SOCKET_KIND_UTP) || !Socket_Bind(m->shared, address, port))
        return 0;
    Socket_SetBlocking(m->shared, 0);
    Socket_SetSendBuffer(m->shared, UTP_WRITE_BUFFER_SIZE);
    Socket_SetReceiveBuffer(m->shared, UTP_WRITE_BUFFER_SIZE);
    // A refused connect is learnt from the network's error report about its first
    // datagram; without reports it shows as a time-out instead.
    if (!Socket_EnableErrorReports(m->shared))
        Debug_Log("UTPSocket_Bind no error reports on the shared socket (%s)\n", Socket_GetLastErrorText(m->shared));
    Socket_GetAddress(m->shared, socket->address, &socket->port);
    if (port == 0) {
        uint8_t bound[4];
        Socket_GetLocalAddress(m->shared, bound, &socket->port);
    }
    m->listener = socket;
    return 1;
}

int UTPSocket_Connect(UTPSocketStruct *socket, const uint8_t *address, uint32_t port)
{
    UTPSocket_Check(socket);
    OZUL_CHECK_POINTER(address);
    UTPSocketManagerStruct *m = UTPSocketManager_Get();
    if (socket->connection || socket == m->listener)
        return 0;
    // Every datagram, ours and the answers, goes through the listener's shared
    // socket: without it the connect could only wait for its time-out.
    if (!m->listener || !Socket_IsOpen(m->shared))
        return 0;
    UTPSocket *c = utp_create_socket(m->context);
    if (!c)
        return 0;
    UTPSocket_SetCallbacksInt(socket, c);
    sockaddr_in sa = UTPSocket_MakeAddress(address, port);
    std::memcpy(socket->address, &sa.sin_addr.s_addr, 4);
    socket->port = port;
    if (utp_connect(c, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        UTPSocket_ForgetConnectionInt(socket, true);
        return 0;
    }
    return 1;
}

int UTPSocket_Accept(UTPSocketStruct *listener, UTPSocketStruct **accepted)
{
    UTPSocket_Check(listener);
    OZUL_CHECK_POINTER(accepted);
    *accepted = nullptr;
    UTPSocketManagerStruct *m = UTPSocketManager_Get();
    for (UTPSocketStruct *p = m->pending.first; p; p = p->next)
        if (p->writable == 1) {
            UTPSocketList_Unlink(&m->pending, p);
            *accepted = p;
            break;
        }
    if (m->pending.count == 0)
        listener->readable = 0;
    return *accepted ? 1 : 0;
}

int UTPSocket_Close(UTPSocketStruct *socket)
{
    UTPSocket_Check(socket);
    UTPSocketManagerStruct *m = UTPSocketManager_Get();
    UTPSocket_ForgetConnectionInt(socket, true);
    std::memset(socket->address, 0, 4);
    socket->port = 0;
    if (socket == m->listener) {
        m->listener = nullptr;
        if (!Socket_Close(m->shared))
            return 0;
    }
    return 1;
}

int UTPSocket_IsOpen(UTPSocketStruct *socket)
{
    UTPSocket_Check(socket);
    UTPSocketManagerStruct *m = UTPSocketManager_Get();
    return Socket_IsOpen(m->shared) && (socket == m->listener || socket->connection != nullptr);
}

int UTPSocket_IsIncoming(UTPSocketStruct *socket)
{
    UTPSocket_Check(socket);
    return socket->incoming;
}

int UTPSocket_Write(UTPSocketStruct *socket, const void *data, int32_t length, int32_t *written)
{
    UTPSocket_Check(socket);
    OZUL_CHECK_POINTER(written);
    *written = 0;
    if (SocketRates_ApplyHook(socket->rates.sendHook, socket, socket->rates.sendHookContext, &length))
        return 1;
    // A connection with an error is dead even before libutp destroys it.
    if (socket->destroyed || socket->error != 0 || !socket->connection)
        return 0;
    OZUL_CHECK_POINTER(data);
    if (length <= 0)
        return 1;
    uint32_t room = UTP_WRITE_BUFFER_SIZE - socket->writeHeld;
    uint32_t n = static_cast<uint32_t>(length) < room ? static_cast<uint32_t>(length) : room;
    if (n == 0)
        return 1;
    if (socket->writeStart + socket->writeHeld + n > static_cast<uint32_t>(UTP_WRITE_BUFFER_SIZE)) {
        std::memmove(socket->writeBuffer, socket->writeBuffer + socket->writeStart, socket->writeHeld);
        socket->writeStart = 0;
    }
    std::memcpy(socket->writeBuffer + socket->writeStart + socket->writeHeld, data, n);
    socket->writeHeld += n;
    // Bytes written before the connection completes wait for the connect state.
    if (socket->connected)
        UTPSocket_OfferInt(socket);
    *written = static_cast<int32_t>(n);
    SocketRates_Count(&socket->rates.send, static_cast<int32_t>(n));
    return 1;
}

int UTPSocket_Read(UTPSocketStruct *socket, void *buffer, int32_t length, int32_t *read)
{
    UTPSocket_Check(socket);
    OZUL_CHECK_POINTER(read);
    *read = 0;
    if (SocketRates_ApplyHook(socket->rates.receiveHook, socket, socket->rates.receiveHookContext, &length))
        return 1;
    if (socket->error != 0)
        return 0;
    OZUL_CHECK_POINTER(buffer);
    uint32_t n = length > 0 ? static_cast<uint32_t>(length) : 0;
    if (n > socket->readHeld)
        n = socket->readHeld;
    if (n > 0) {
        std::memcpy(buffer, socket->readBuffer + socket->readStart, n);
        socket->readStart += n;
        socket->readHeld -= n;
        if (socket->readHeld == 0)
            socket->readStart = 0;
        socket->readable = socket->readHeld > 0;
        SocketRates_Count(&socket->rates.receive, static_cast<int32_t>(n));
        if (socket->connection)
            utp_read_drained(socket->connection);
        *read = static_cast<int32_t>(n);
        return 1;
    }
    if (socket->destroyed)
        return 0;
    return socket->connected ? 1 : 0;
}

int UTPSocket_ProcessAll(UTPSocketStruct *socket)
{
    UTPSocket_Check(socket);
    UTPSocket_Process();
    return 1;
}

int UTPSocket_Wait(UTPSocketSelectStruct *read, UTPSocketSelectStruct *write, UTPSocketSelectStruct *except,
                   std::atomic<int32_t> *cancel, int32_t timeoutMs, int32_t *count)
{
    return UTPSocketSelect_Wait(read, write, except, cancel, timeoutMs, count);
}

int UTPSocket_GetPeerAddress(UTPSocketStruct *socket, uint8_t *address, uint32_t *port)
{
    UTPSocket_Check(socket);
    OZUL_CHECK_POINTER(address);
    OZUL_CHECK_POINTER(port);
    std::memset(address, 0, 4);
    *port = 0;
    if (!socket->connection)
        return 0;
    sockaddr_storage sa{};
    socklen_t length = sizeof sa;
    if (utp_getpeername(socket->connection, reinterpret_cast<sockaddr *>(&sa), &length) != 0)
        return 0;
    uint32_t value = 0;
    if (!UTPSocket_SplitAddress(reinterpret_cast<sockaddr *>(&sa), length, &value, port))
        return 0;
    std::memcpy(address, &value, 4);
    return 1;
}

int UTPSocket_GetLocalAddress(UTPSocketStruct *socket, uint8_t *address, uint32_t *port)
{
    UTPSocket_Check(socket);
    return Socket_GetLocalAddress(UTPSocketManager_Get()->shared, address, port);
}

int UTPSocket_GetAddress(UTPSocketStruct *socket, uint8_t *address, uint32_t *port)
{
    UTPSocket_Check(socket);
    OZUL_CHECK_POINTER(address);
    OZUL_CHECK_POINTER(port);
    std::memcpy(address, socket->address, 4);
    *port = socket->port;
    return 1;
}

int UTPSocket_FormatAddress(UTPSocketStruct *socket, char *text, int32_t size)
{
    UTPSocket_Check(socket);
    OZUL_CHECK_POINTER(text);
    if (!socket->connection)
        return 0;
    String_Format(text, size, "%ipv4:%d", static_cast<const void *>(socket->address), socket->port);
    return 1;
}

int UTPSocket_SetBlocking(UTPSocketStruct *socket, int32_t blocking)
{
    UTPSocket_Check(socket);
    socket->blocking = blocking;
    return 1;
}

int UTPSocket_SetReuseAddress(UTPSocketStruct *socket, int32_t on)
{
    UTPSocket_Check(socket);
    return Socket_SetReuseAddress(UTPSocketManager_Get()->shared, on);
}

int UTPSocket_SetLinger(UTPSocketStruct *socket, int32_t on, int32_t seconds)
{
    UTPSocket_Check(socket);
    return Socket_SetLinger(UTPSocketManager_Get()->shared, on, seconds);
}

int UTPSocket_SetTimeouts(UTPSocketStruct *socket, int32_t readMs, int32_t connectMs, int32_t acceptMs)
{
    UTPSocket_Check(socket);
    return Socket_SetTimeouts(UTPSocketManager_Get()->shared, readMs, connectMs, acceptMs);
}

int UTPSocket_GetBacklog(UTPSocketStruct *socket, int32_t *backlog)
{
    UTPSocket_Check(socket);
    return Socket_GetBacklog(UTPSocketManager_Get()->shared, backlog);
}

int UTPSocket_GetSendBuffer(UTPSocketStruct *socket, int32_t *bytes)
{
    UTPSocket_Check(socket);
    return Socket_GetSendBuffer(UTPSocketManager_Get()->shared, bytes);
}

int UTPSocket_GetReceiveBuffer(UTPSocketStruct *socket, int32_t *bytes)
{
    UTPSocket_Check(socket);
    return Socket_GetReceiveBuffer(UTPSocketManager_Get()->shared, bytes);
}

int UTPSocket_GetTimeouts(UTPSocketStruct *socket, int32_t *readMs, int32_t *connectMs, int32_t *acceptMs)
{
    UTPSocket_Check(socket);
    return Socket_GetTimeouts(UTPSocketManager_Get()->shared, readMs, connectMs, acceptMs);
}

int UTPSocket_SetBacklog(UTPSocketStruct *socket, int32_t backlog)
{
    UTPSocket_Check(socket);
    UTPSocketManager_Get()->pendingLimit = backlog;
    return 1;
}

static int UTPSocket_SetBufferInt(UTPSocketStruct *socket, int option, int32_t bytes)
{
    UTPSocket_Check(socket);
    if (!socket->connection)
        return 0;
    return utp_setsockopt(socket->connection, option, bytes) == 0;
}

int UTPSocket_SetSendBuffer(UTPSocketStruct *socket, int32_t bytes)
{
    return UTPSocket_SetBufferInt(socket, UTP_SNDBUF, bytes);
}

int UTPSocket_SetReceiveBuffer(UTPSocketStruct *socket, int32_t bytes)
{
    if (!UTPSocket_SetBufferInt(socket, UTP_RCVBUF, bytes))
        return 0;
    socket->receiveWindow = bytes > 0 ? static_cast<uint32_t>(bytes) : 0;
    return 1;
}

// ---- Statistics and limits: the socket rules on the connection's own record ----

int UTPSocket_ResetStats(UTPSocketStruct *socket)
{
    UTPSocket_Check(socket);
    SocketRates_Reset(&socket->rates);
    return 1;
}

int UTPSocket_CountReceived(UTPSocketStruct *socket, int32_t bytes)
{
    UTPSocket_Check(socket);
    SocketRates_Count(&socket->rates.receive, bytes);
    return 1;
}

int UTPSocket_CountSent(UTPSocketStruct *socket, int32_t bytes)
{
    UTPSocket_Check(socket);
    SocketRates_Count(&socket->rates.send, bytes);
    return 1;
}

int UTPSocket_GetTotals(UTPSocketStruct *socket, uint64_t *received, uint64_t *sent)
{
    UTPSocket_Check(socket);
    OZUL_CHECK_POINTER(received);
    OZUL_CHECK_POINTER(sent);
    SocketRates_GetTotals(&socket->rates, received, sent);
    return 1;
}

int UTPSocket_GetAverageRates(UTPSocketStruct *socket, double *receive, double *send)
{
    UTPSocket_Check(socket);
    OZUL_CHECK_POINTER(receive);
    OZUL_CHECK_POINTER(send);
    return SocketRates_GetAverage(&socket->rates, receive, send);
}

int UTPSocket_GetPeakRates(UTPSocketStruct *socket, double *receive, double *send)
{
    UTPSocket_Check(socket);
    OZUL_CHECK_POINTER(receive);
    OZUL_CHECK_POINTER(send);
    SocketRates_GetPeak(&socket->rates, receive, send);
    return 1;
}

int UTPSocket_GetCurrentRates(UTPSocketStruct *socket, double *receive, double *send)
{
    UTPSocket_Check(socket);
    OZUL_CHECK_POINTER(receive);
    OZUL_CHECK_POINTER(send);
    SocketRates_GetCurrent(&socket->rates, receive, send);
    return 1;
}

int UTPSocket_GetLimits(UTPSocketStruct *socket, int32_t *receiveLimit, int32_t *sendLimit)
{
    UTPSocket_Check(socket);
    OZUL_CHECK_POINTER(receiveLimit);
    OZUL_CHECK_POINTER(sendLimit);
    SocketRates_GetLimits(&socket->rates, receiveLimit, sendLimit);
    return 1;
}

int UTPSocket_SetLimits(UTPSocketStruct *socket, int32_t receiveLimit, int32_t sendLimit)
{
    UTPSocket_Check(socket);
    SocketRates_SetLimits(&socket->rates, receiveLimit, sendLimit);
    return 1;
}

int UTPSocket_ReceiveQuotaWait(UTPSocketStruct *socket, int32_t *ms)
{
    UTPSocket_Check(socket);
    OZUL_CHECK_POINTER(ms);
    return SocketRates_QuotaWait(&socket->rates.receive, ms);
}

int UTPSocket_SendQuotaWait(UTPSocketStruct *socket, int32_t *ms)
{
    UTPSocket_Check(socket);
    OZUL_CHECK_POINTER(ms);
    return SocketRates_QuotaWait(&socket->rates.send, ms);
}

int UTPSocket_SetReceiveHook(UTPSocketStruct *socket, void *context, SocketSizeHook hook)
{
    UTPSocket_Check(socket);
    socket->rates.receiveHookContext = context;
    socket->rates.receiveHook = hook;
    return 1;
}

int UTPSocket_SetSendHook(UTPSocketStruct *socket, void *context, SocketSizeHook hook)
{
    UTPSocket_Check(socket);
    socket->rates.sendHookContext = context;
    socket->rates.sendHook = hook;
    return 1;
}

int UTPSocket_LimitReceive(void *socket, void *, int32_t *length)
{
    UTPSocketStruct *s = static_cast<UTPSocketStruct *>(socket);
    UTPSocket_Check(s);
    OZUL_CHECK_POINTER(length);
    return SocketRates_Limit(&s->rates.receive, length);
}

int UTPSocket_LimitSend(void *socket, void *, int32_t *length)
{
    UTPSocketStruct *s = static_cast<UTPSocketStruct *>(socket);
    UTPSocket_Check(s);
    OZUL_CHECK_POINTER(length);
    return SocketRates_Limit(&s->rates.send, length);
}

int32_t UTPSocket_GetError(UTPSocketStruct *socket)
{
    UTPSocket_Check(socket);
    return Socket_GetError(UTPSocketManager_Get()->shared);
}

const char *UTPSocket_GetLastErrorText(UTPSocketStruct *socket)
{
    UTPSocket_Check(socket);
    return Socket_GetLastErrorText(UTPSocketManager_Get()->shared);
}

const char *UTPSocket_GetErrorText(int32_t code)
{
    return Socket_GetErrorText(code);
}

// ---- Select sets ----------------------------------------------------------

static void UTPSocketSelect_Check(UTPSocketSelectStruct *set)
{
    OZUL_CHECK_OBJECT(set, UTPSocketSelectTag);
}

int UTPSocketSelect_Create(UTPSocketSelectStruct **set)
{
    OZUL_CHECK_POINTER(set);
    UTPSocketSelectStruct *s =
        static_cast<UTPSocketSelectStruct *>(Memory_Alloc(sizeof(UTPSocketSelectStruct), OZUL_HERE));
    s->tag = UTPSocketSelectTag;
    *set = s;
    return 1;
}

int UTPSocketSelect_Destroy(UTPSocketSelectStruct **set)
{
    OZUL_CHECK_POINTER(set);
    UTPSocketSelect_Check(*set);
    (*set)->tag = nullptr;
    Memory_Free(*set, sizeof(UTPSocketSelectStruct), OZUL_HERE);
    *set = nullptr;
    return 1;
}

int UTPSocketSelect_GetCapacity(UTPSocketSelectStruct *set, int32_t *capacity)
{
    UTPSocketSelect_Check(set);
    OZUL_CHECK_POINTER(capacity);
    *capacity = SOCKET_SET_CAPACITY;
    return 1;
}

int UTPSocketSelect_Copy(UTPSocketSelectStruct *destination, UTPSocketSelectStruct *source)
{
    UTPSocketSelect_Check(destination);
    UTPSocketSelect_Check(source);
    *destination = *source;
    return 1;
}

int UTPSocketSelect_Clear(UTPSocketSelectStruct *set)
{
    UTPSocketSelect_Check(set);
    set->count = 0;
    return 1;
}

int UTPSocketSelect_Add(UTPSocketSelectStruct *set, UTPSocketStruct *socket)
{
    UTPSocketSelect_Check(set);
    if (!socket)
        return 0;
    UTPSocket_Check(socket);
    if (set->count >= SOCKET_SET_CAPACITY)
        return 1;
    set->sockets[set->count++] = socket;
    return 1;
}

int UTPSocketSelect_Remove(UTPSocketSelectStruct *set, UTPSocketStruct *socket)
{
    UTPSocketSelect_Check(set);
    if (!socket)
        return 0;
    for (int32_t i = 0; i < set->count; i++)
        if (set->sockets[i] == socket) {
            std::memmove(&set->sockets[i], &set->sockets[i + 1],
                         static_cast<size_t>(set->count - i - 1) * sizeof(UTPSocketStruct *));
            set->count--;
            break;
        }
    return 1;
}

int UTPSocketSelect_IsSet(UTPSocketSelectStruct *set, UTPSocketStruct *socket)
{
    UTPSocketSelect_Check(set);
    for (int32_t i = 0; i < set->count; i++)
        if (set->sockets[i] == socket)
            return 1;
    return 0;
}

enum UTPReadiness { UTPReadyRead, UTPReadyWrite, UTPReadyExcept };

// A dead connection (an error, or destroyed) wakes readers and writers too: their
// next call is what reports it, as with a socket.
static bool UTPSocket_IsReadyInt(const UTPSocketStruct *s, UTPReadiness kind)
{
    bool dead = s->error != 0 || s->destroyed;
    switch (kind) {
    case UTPReadyRead: return s->readable || s->ended || dead;
    case UTPReadyWrite: return s->writable || dead;
    case UTPReadyExcept: return s->error != 0;
    }
    return false;
}

static int32_t UTPSocketSelect_ScanInt(const UTPSocketSelectStruct *copy, UTPSocketSelectStruct *out,
                                       UTPReadiness kind)
{
    if (!out)
        return 0;
    int32_t found = 0;
    for (int32_t i = 0; i < copy->count; i++)
        if (UTPSocket_IsReadyInt(copy->sockets[i], kind)) {
            out->sockets[out->count++] = copy->sockets[i];
            found++;
        }
    return found;
}

int UTPSocketSelect_Wait(UTPSocketSelectStruct *read, UTPSocketSelectStruct *write, UTPSocketSelectStruct *except,
                         std::atomic<int32_t> *cancel, int32_t timeoutMs, int32_t *count)
{
    OZUL_CHECK_POINTER(count);
    *count = 0;
    UTPSocketSelectStruct *sets[3] = {read, write, except};
    int32_t total = 0;
    for (UTPSocketSelectStruct *set : sets)
        if (set) {
            UTPSocketSelect_Check(set);
            total += set->count;
        }
    if (total == 0)
        return 1;
    UTPSocketSelectStruct copies[3];
    for (int k = 0; k < 3; k++) {
        copies[k].count = 0;
        if (sets[k]) {
            copies[k] = *sets[k];
            sets[k]->count = 0;
        }
    }
    int64_t remaining = timeoutMs;
    double previous = Time_GetSeconds();
    for (bool first = true;; first = false) {
        if (cancel && cancel->load() == 1)
            return 1;
        if (!first) {
            Kernel_Sleep(1);
            double now = Time_GetSeconds();
            // At least a millisecond per scan, so a wait ends even on a clock that
            // stands still (a virtual clock in tests).
            int64_t passed = static_cast<int64_t>((now - previous) * 1000.0);
            remaining -= passed > 1 ? passed : 1;
            previous = now;
        }
        int32_t found = 0;
        for (int k = 0; k < 3; k++)
            if (sets[k]) {
                sets[k]->count = 0;
                found += UTPSocketSelect_ScanInt(&copies[k], sets[k], static_cast<UTPReadiness>(k));
            }
        if (found > 0 || remaining <= 0) {
            *count = found;
            return 1;
        }
    }
}

// ---- Process-wide ---------------------------------------------------------

int UTPSocketManager_Startup()
{
    if (UTPManager)
        OZUL_FATAL("UTPSocketManager_Startup called twice\n");
    UTPSocketManagerStruct *m =
        static_cast<UTPSocketManagerStruct *>(Memory_Alloc(sizeof(UTPSocketManagerStruct), OZUL_HERE));
    m->tag = UTPSocketManagerTag;
    m->pending.tag = UTPSocketLinkedTag;
    SocketSet_Create(&m->readSet);
    SocketSet_Create(&m->exceptSet);
    Socket_Create(&m->shared);
    m->datagram = static_cast<uint8_t *>(Memory_Alloc(UTPDatagramMax, OZUL_HERE));
    m->outgoing = static_cast<uint8_t *>(Memory_Alloc(UTPDatagramMax, OZUL_HERE));
    Mutex_Create(&UTPManagerMutex);
    m->context = utp_init(2);
    utp_context_set_userdata(m->context, m);
    utp_context_set_option(m->context, UTP_SNDBUF, UTP_WRITE_BUFFER_SIZE);
    utp_context_set_option(m->context, UTP_RCVBUF, UTP_WRITE_BUFFER_SIZE);
    utp_set_callback(m->context, UTP_SENDTO, UTPSocketManager_SendTo);
    utp_set_callback(m->context, UTP_ON_FIREWALL, UTPSocketManager_OnFirewall);
    utp_set_callback(m->context, UTP_ON_ACCEPT, UTPSocketManager_OnIncomingConnection);
    utp_set_callback(m->context, UTP_ON_READ, UTPSocket_OnReadCallback);
    utp_set_callback(m->context, UTP_GET_READ_BUFFER_SIZE, UTPSocket_OnGetReadBufferSizeCallback);
    utp_set_callback(m->context, UTP_ON_STATE_CHANGE, UTPSocket_OnStateChangeCallback);
    utp_set_callback(m->context, UTP_ON_ERROR, UTPSocket_OnErrorCallback);
    UTPManager = m;
    return 1;
}

static void UTPSocketManager_FreeQueuedInt(UTPSocketManagerStruct *m, int32_t slot)
{
    UTPQueuedDatagram *d = m->queue[slot];
    m->queue[slot] = nullptr;
    Memory_Free(d, static_cast<int32_t>(sizeof(UTPQueuedDatagram) + d->length), OZUL_HERE);
    m->queued--;
}

int UTPSocketManager_Cleanup()
{
    UTPSocketManagerStruct *m = UTPSocketManager_Get();
    while (m->pending.first) {
        UTPSocketStruct *s = m->pending.first;
        UTPSocketList_Unlink(&m->pending, s);
        UTPSocket_Destroy(&s);
    }
    m->listener = nullptr;
    // Frees libutp's remaining connections; records the engine still holds learn
    // through the destroying state that theirs are gone.
    utp_destroy(m->context);
    m->context = nullptr;
    while (m->queued > 0)
        UTPSocketManager_FreeQueuedInt(m, ((m->nextSlot - m->queued) % UTP_QUEUE_SIZE + UTP_QUEUE_SIZE) % UTP_QUEUE_SIZE);
    Socket_Destroy(&m->shared);
    SocketSet_Destroy(&m->readSet);
    SocketSet_Destroy(&m->exceptSet);
    Memory_Free(m->datagram, UTPDatagramMax, OZUL_HERE);
    Memory_Free(m->outgoing, UTPDatagramMax, OZUL_HERE);
    Mutex_Destroy(&UTPManagerMutex);
    m->tag = nullptr;
    Memory_Free(m, sizeof(UTPSocketManagerStruct), OZUL_HERE);
    UTPManager = nullptr;
    return 1;
}

int32_t UTPSocketManager_GetQueued()
{
    return UTPSocketManager_Get()->queued;
}

PlatformSocket UTPSocketManager_GetSharedHandle()
{
    return UTPSocketManager_Get()->shared->handle;
}

// libutp takes a packet whose first extension it does not know (type 3 and up) for
// another protocol version and drops it unseen, although it skips such extensions
// further down the chain. Standard peers put a close reason (type 3) first on their
// FIN and reset, so their close would never be seen. The leading unknown extensions
// are cut out in place; a chain that runs past the datagram is left for libutp to
// reject. Returns the datagram's new length.
static int32_t UTPSocket_DropLeadingExtensionsInt(uint8_t *datagram, int32_t length)
{
    if (length < UTPHeaderSize || (datagram[0] & 0x0F) != 1)
        return length;
    uint8_t extension = datagram[1];
    int32_t at = UTPHeaderSize;
    while (extension >= 3) {
        if (length - at < 2 || length - at - 2 < datagram[at + 1])
            return length;
        extension = datagram[at];
        at += 2 + datagram[at + 1];
    }
    if (at == UTPHeaderSize)
        return length;
    datagram[1] = extension;
    std::memmove(datagram + UTPHeaderSize, datagram + at, static_cast<size_t>(length - at));
    return length - (at - UTPHeaderSize);
}

// Feeds up to the per-pass cap of waiting datagrams to libutp.
static void UTPSocketManager_DrainInt(UTPSocketManagerStruct *m)
{
    for (int32_t i = 0; i < UTP_DATAGRAMS_PER_PASS; i++) {
        int32_t n = 0;
        uint32_t address = 0, port = 0;
        if (!PlatformNet_ReceiveFrom(m->shared->handle, m->datagram, UTPDatagramMax, &n, &address, &port)) {
            int32_t code = PlatformNet_GetLastError();
            // A reset reports an earlier datagram that found no listener; an
            // oversized datagram is no uTP packet. Both are skipped.
            if (code == SOCKET_ERROR_CONNRESET || code == SOCKET_ERROR_MSGSIZE)
                continue;
            break;
        }
        uint8_t from[4];
        std::memcpy(from, &address, 4);
        sockaddr_in sa = UTPSocket_MakeAddress(from, port);
        n = UTPSocket_DropLeadingExtensionsInt(m->datagram, n);
        utp_process_udp(m->context, m->datagram, static_cast<size_t>(n), reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    }
}

// Hands the network's reports about our datagrams (a port nobody listens on) to
// libutp, which fails the connection they belong to. 1 when any report was read.
static int UTPSocketManager_ReadReportsInt(UTPSocketManagerStruct *m)
{
    int any = 0;
    for (int32_t i = 0; i < UTP_QUEUE_SIZE; i++) {
        int32_t n = 0, code = 0;
        uint8_t to[4];
        uint32_t port = 0;
        if (!Socket_ReadErrorReport(m->shared, m->datagram, UTPDatagramMax, &n, to, &port, &code))
            break;
        any = 1;
        if (code != SOCKET_ERROR_CONNREFUSED && code != 10065 && code != 10051)
            continue;
        sockaddr_in sa = UTPSocket_MakeAddress(to, port);
        utp_process_icmp_error(m->context, m->datagram, static_cast<size_t>(n), reinterpret_cast<sockaddr *>(&sa),
                               sizeof sa);
    }
    return any;
}

static void UTPSocketManager_FlushQueueInt(UTPSocketManagerStruct *m)
{
    while (m->queued > 0) {
        int32_t slot = ((m->nextSlot - m->queued) % UTP_QUEUE_SIZE + UTP_QUEUE_SIZE) % UTP_QUEUE_SIZE;
        UTPQueuedDatagram *d = m->queue[slot];
        // Sent once more; a failure now is left to uTP's own resending.
        if (Socket_IsOpen(m->shared))
            UTPSocketManager_SendNow(m, d->bytes, d->length, reinterpret_cast<const sockaddr *>(d->destination),
                                     static_cast<socklen_t>(d->destinationLength));
        UTPSocketManager_FreeQueuedInt(m, slot);
    }
}

// A data packet carries the receive window of the moment it was made, and sending
// it cancels the acknowledgement that would have told the peer of the room made
// since; a peer left with a window below one packet then never sends again. Asking
// libutp again each pass re-schedules that acknowledgement whenever the window it
// last announced is smaller than the room we have now.
static void UTPSocketManager_AnnounceWindowsInt(UTPSocketManagerStruct *m)
{
    for (UTPSocketStruct *s = m->live; s; s = s->liveNext) {
        if (!s->connection || !s->connected)
            continue;
        utp_read_drained(s->connection);
        // The peer was last told the window is closed and it has opened since, but
        // libutp's own record of what it announced may be larger (our datagrams
        // carry the window of the moment they leave). With its buffer option raised
        // for the one call, libutp sees a larger window than it ever announced and
        // acknowledges; the acknowledgement leaves with the true window.
        if (s->announcedWindow == 0 && UTPSocket_WindowInt(s) > 0) {
            utp_setsockopt(s->connection, UTP_RCVBUF, static_cast<int>(s->receiveWindow * 2));
            utp_read_drained(s->connection);
            utp_setsockopt(s->connection, UTP_RCVBUF, static_cast<int>(s->receiveWindow));
        }
    }
}

// After each pass: held bytes are offered again (an accepted connection takes none
// until the initiator's first data has arrived, and libutp does not say when), and
// connections that overflowed their read buffer are closed.
static void UTPSocketManager_AfterPassInt(UTPSocketManagerStruct *m)
{
    UTPSocketStruct *next = nullptr;
    for (UTPSocketStruct *s = m->live; s; s = next) {
        next = s->liveNext;
        if (s->error == SOCKET_ERROR_NOBUFS) {
            s->connected = 0;
            UTPSocket_ForgetConnectionInt(s, true);
            continue;
        }
        if (s->connected && s->writeHeld > 0) {
            UTPSocket_OfferInt(s);
            if (s->writeHeld == 0)
                s->writable = 1;
        }
    }
}

int UTPSocket_Process()
{
    UTPSocketManagerStruct *m = UTPSocketManager_Get();
    Mutex_Lock(UTPManagerMutex, OZUL_HERE);
    if (Socket_IsOpen(m->shared)) {
        SocketSet_Clear(m->readSet);
        SocketSet_Clear(m->exceptSet);
        SocketSet_Add(m->readSet, m->shared);
        SocketSet_Add(m->exceptSet, m->shared);
        int32_t ready = 0;
        Socket_Wait(m->readSet, nullptr, m->exceptSet, nullptr, 0, &ready);
        if (SocketSet_IsSet(m->readSet, m->shared))
            UTPSocketManager_DrainInt(m);
        if (SocketSet_IsSet(m->exceptSet, m->shared) && !UTPSocketManager_ReadReportsInt(m))
            Debug_Log("UTPSocket_Process Socket Error [Handle: %p]\n", static_cast<void *>(m->shared));
    }
    UTPSocketManager_AnnounceWindowsInt(m);
    // Acknowledgements libutp held back while the datagrams came in: without them a
    // connection that only receives stalls.
    utp_issue_deferred_acks(m->context);
    UTPSocketManager_FlushQueueInt(m);
    utp_check_timeouts(m->context);
    UTPSocketManager_AfterPassInt(m);
    Mutex_Unlock(UTPManagerMutex, OZUL_HERE);
    return 1;
}
