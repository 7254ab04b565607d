// net/utpsocket.h — the uTP adapter: libutp's connections offered with the same
// operations as TCP sockets (bind, connect, accept, write, read, select), so that
// the transport layer can make them its second row.
//
// All uTP traffic of the process runs over one shared UDP socket, created by the
// first bind, which is also the listener. One process-wide manager owns libutp's
// context, the shared socket, a queue of datagrams the socket did not take at once
// and the list of arrived connections not yet accepted.
//
// Thread: everything runs on the engine's manager thread (libutp is not
// thread-safe). The manager's mutex is held for each process pass; accept, read,
// write, connect and close take no lock and must not run beside a pass.
#pragma once

#include <atomic>
#include <cstdint>

#include "net/socket.h"

struct UTPSocket; // libutp's connection

inline constexpr int32_t UTP_WRITE_BUFFER_SIZE = 204800;
inline constexpr int32_t UTP_READ_BUFFER_STEP = 65536;
// Past this many unread bytes a peer is ignoring the receive window we announce:
// the connection fails (10055) instead of growing without end. Beyond the window,
// libutp may legitimately hand over what it held out of order once a gap fills: up
// to 1024 packets (it drops anything further ahead), so the cap leaves room for them.
inline constexpr int32_t UTP_READ_BUFFER_CAP = UTP_WRITE_BUFFER_SIZE + 1024 * 1536;
inline constexpr int32_t UTP_QUEUE_SIZE = 32;
// Datagrams taken from the shared socket in one pass at most, so that a flood
// cannot hold the manager thread.
inline constexpr int32_t UTP_DATAGRAMS_PER_PASS = 2048;

struct UTPSocketStruct {
    const char *tag;
    UTPSocket *connection; // null for the listener and after close or destruction
    uint8_t *writeBuffer;  // UTP_WRITE_BUFFER_SIZE bytes: accepted, not yet taken by libutp
    uint32_t writeStart;   // held bytes are [writeStart, writeStart + writeHeld)
    uint32_t writeHeld;
    uint8_t *readBuffer; // received, not yet read
    uint32_t readCapacity; // a multiple of UTP_READ_BUFFER_STEP
    uint32_t readStart;
    uint32_t readHeld;
    SocketRates rates;
    int32_t incoming;
    int32_t state; // last libutp state reported (1 connect, 2 writable, 3 end of stream, 4 destroying)
    int32_t connected;
    int32_t blocking; // stored only
    int32_t readable; // listener: arrivals wait; connection: bytes are held
    int32_t writable; // libutp can take more
    int32_t ended;    // the peer ended its stream
    int32_t destroyed;
    int32_t error; // 10061 refused, 10054 reset, 10060 timed out, 10055 overflow; 0 = none
    uint32_t receiveWindow;   // libutp's receive buffer option of the connection
    uint32_t announcedWindow; // the window our last datagram of the connection carried
    uint8_t address[4];
    uint32_t port;
    UTPSocketStruct *next, *previous;         // pending list
    UTPSocketStruct *liveNext, *livePrevious; // every record that has a connection
};

struct UTPSocketSelectStruct {
    const char *tag;
    UTPSocketStruct *sockets[SOCKET_SET_CAPACITY];
    int32_t count;
};

// ---- Connections ----------------------------------------------------------
int UTPSocket_Create(UTPSocketStruct **socket);
int UTPSocket_Destroy(UTPSocketStruct **socket);
// Creates and binds the shared socket and makes this socket the listener; with a
// listener already there, 1 and nothing changes.
int UTPSocket_Bind(UTPSocketStruct *socket, const uint8_t *address, uint32_t port);
// Starts a connection; 1 at once, the state callbacks report how it ends. Needs
// the listener (the shared socket carries every datagram).
int UTPSocket_Connect(UTPSocketStruct *socket, const uint8_t *address, uint32_t port);
// Hands out the first arrived connection that can be written; *accepted null and
// 0 when there is none.
int UTPSocket_Accept(UTPSocketStruct *listener, UTPSocketStruct **accepted);
int UTPSocket_Close(UTPSocketStruct *socket);
int UTPSocket_IsOpen(UTPSocketStruct *socket);
int UTPSocket_IsIncoming(UTPSocketStruct *socket);
// Takes up to the room left in the 204800-byte write buffer (1 with 0 bytes when it
// is full). Fails once the connection is gone or has an error.
int UTPSocket_Write(UTPSocketStruct *socket, const void *data, int32_t length, int32_t *written);
// Hands out held bytes (also after the peer ended its stream); 1 with 0 bytes while
// connected with nothing held; 0 at the end of the stream, after an error, or
// before a connection exists.
int UTPSocket_Read(UTPSocketStruct *socket, void *buffer, int32_t length, int32_t *read);
int UTPSocket_ProcessAll(UTPSocketStruct *socket);
int UTPSocket_Wait(UTPSocketSelectStruct *read, UTPSocketSelectStruct *write, UTPSocketSelectStruct *except,
                   std::atomic<int32_t> *cancel, int32_t timeoutMs, int32_t *count);
int UTPSocket_GetPeerAddress(UTPSocketStruct *socket, uint8_t *address, uint32_t *port);
int UTPSocket_GetLocalAddress(UTPSocketStruct *socket, uint8_t *address, uint32_t *port);
int UTPSocket_GetAddress(UTPSocketStruct *socket, uint8_t *address, uint32_t *port);
int UTPSocket_FormatAddress(UTPSocketStruct *socket, char *text, int32_t size);
int UTPSocket_SetBlocking(UTPSocketStruct *socket, int32_t blocking);
int UTPSocket_SetReuseAddress(UTPSocketStruct *socket, int32_t on);
int UTPSocket_SetLinger(UTPSocketStruct *socket, int32_t on, int32_t seconds);
int UTPSocket_SetTimeouts(UTPSocketStruct *socket, int32_t readMs, int32_t connectMs, int32_t acceptMs);
int UTPSocket_GetBacklog(UTPSocketStruct *socket, int32_t *backlog);
int UTPSocket_GetSendBuffer(UTPSocketStruct *socket, int32_t *bytes);
int UTPSocket_GetReceiveBuffer(UTPSocketStruct *socket, int32_t *bytes);
int UTPSocket_GetTimeouts(UTPSocketStruct *socket, int32_t *readMs, int32_t *connectMs, int32_t *acceptMs);
// The most arrived connections that may wait for accept (the engine passes 1000).
int UTPSocket_SetBacklog(UTPSocketStruct *socket, int32_t backlog);
int UTPSocket_SetSendBuffer(UTPSocketStruct *socket, int32_t bytes);
int UTPSocket_SetReceiveBuffer(UTPSocketStruct *socket, int32_t bytes);
int UTPSocket_ResetStats(UTPSocketStruct *socket);
int UTPSocket_CountReceived(UTPSocketStruct *socket, int32_t bytes);
int UTPSocket_CountSent(UTPSocketStruct *socket, int32_t bytes);
int UTPSocket_GetTotals(UTPSocketStruct *socket, uint64_t *received, uint64_t *sent);
int UTPSocket_GetAverageRates(UTPSocketStruct *socket, double *receive, double *send);
int UTPSocket_GetPeakRates(UTPSocketStruct *socket, double *receive, double *send);
int UTPSocket_GetCurrentRates(UTPSocketStruct *socket, double *receive, double *send);
int UTPSocket_GetLimits(UTPSocketStruct *socket, int32_t *receiveLimit, int32_t *sendLimit);
int UTPSocket_SetLimits(UTPSocketStruct *socket, int32_t receiveLimit, int32_t sendLimit);
int UTPSocket_ReceiveQuotaWait(UTPSocketStruct *socket, int32_t *ms);
int UTPSocket_SendQuotaWait(UTPSocketStruct *socket, int32_t *ms);
int UTPSocket_SetReceiveHook(UTPSocketStruct *socket, void *context, SocketSizeHook hook);
int UTPSocket_SetSendHook(UTPSocketStruct *socket, void *context, SocketSizeHook hook);
int UTPSocket_LimitReceive(void *socket, void *context, int32_t *length);
int UTPSocket_LimitSend(void *socket, void *context, int32_t *length);
// The shared socket's last error and its text.
int32_t UTPSocket_GetError(UTPSocketStruct *socket);
const char *UTPSocket_GetLastErrorText(UTPSocketStruct *socket);
const char *UTPSocket_GetErrorText(int32_t code);

// ---- Select sets ----------------------------------------------------------
int UTPSocketSelect_Create(UTPSocketSelectStruct **set);
int UTPSocketSelect_Destroy(UTPSocketSelectStruct **set);
int UTPSocketSelect_GetCapacity(UTPSocketSelectStruct *set, int32_t *capacity);
int UTPSocketSelect_Copy(UTPSocketSelectStruct *destination, UTPSocketSelectStruct *source);
int UTPSocketSelect_Clear(UTPSocketSelectStruct *set);
int UTPSocketSelect_Add(UTPSocketSelectStruct *set, UTPSocketStruct *socket);
int UTPSocketSelect_Remove(UTPSocketSelectStruct *set, UTPSocketStruct *socket);
int UTPSocketSelect_IsSet(UTPSocketSelectStruct *set, UTPSocketStruct *socket);
// Scans the sets' flags (held bytes, the end of a stream or an error make a
// socket readable; room, or an error, writable; an error exceptional) until one is
// ready or the time-out has passed, sleeping 1 ms between scans. A 0 ms time-out
// scans once.
int UTPSocketSelect_Wait(UTPSocketSelectStruct *read, UTPSocketSelectStruct *write, UTPSocketSelectStruct *except,
                         std::atomic<int32_t> *cancel, int32_t timeoutMs, int32_t *count);

// ---- Process-wide ---------------------------------------------------------
// Main thread, once each, before and after every other call.
int UTPSocketManager_Startup();
int UTPSocketManager_Cleanup();
// One pass: drains the shared socket (at most UTP_DATAGRAMS_PER_PASS datagrams)
// and the network's error reports, acknowledges, sends the queued datagrams, runs
// libutp's time-outs and offers held bytes again. Manager thread.
int UTPSocket_Process();
// Number of datagrams waiting in the send queue (0..32).
int32_t UTPSocketManager_GetQueued();
// The shared socket's handle (PLATFORM_SOCKET_INVALID while unbound), for a caller
// that waits on it beside its other sockets.
PlatformSocket UTPSocketManager_GetSharedHandle();
