// base/trnsport.h — the transport layer: every connection endpoint of the engine is
// a TransportStruct whose kind selects one row of a table of 51 operations (code 1
// "Normal": the TCP socket operations; code 4 "UTP": the uTP adapter's), and every
// readiness wait goes through a TransportSelectStruct of the same kind. A manual-
// reset ready event per transport tells whether the manager holds it in its wait
// set.
//
// Manager thread for everything but the ready event, which any thread may poll.
// Unknown codes, a set and a transport of different kinds, datagram operations on
// a uTP transport and null handles are programming errors and fatal.
#pragma once

#include <atomic>
#include <cstdint>

#include "net/socket.h"
#include "net/utpsocket.h"

struct EventStruct;

enum : int32_t {
    TRANSPORT_NORMAL = 1, // TCP
    TRANSPORT_UTP = 4,
};

// One row of the operation table. "socket" is the kind's socket object
// (SocketStruct or UTPSocketStruct), "set" the kind's set object (SocketSetStruct or
// UTPSocketSelectStruct). The slot order is fixed: 0 GetSetCapacity ... 50 Destroy.
struct TransportOperations {
    int (*GetSetCapacity)(void *set, int32_t *capacity);
    int (*CopySet)(void *destination, void *source);
    int (*ClearSet)(void *set);
    int (*AddToSet)(void *set, void *socket);
    int (*RemoveFromSet)(void *set, void *socket);
    int (*IsInSet)(void *set, void *socket);
    int (*Wait)(void *read, void *write, void *except, std::atomic<int32_t> *cancel, int32_t timeoutMs,
                int32_t *count);
    int (*CreateSet)(void **set);
    int (*DestroySet)(void **set);
    int (*Open)(void *socket, int32_t kind);
    int (*IsOpen)(void *socket);
    int (*IsIncoming)(void *socket);
    int (*Bind)(void *socket, const uint8_t *address, uint32_t port);
    int (*Connect)(void *socket, const uint8_t *address, uint32_t port);
    int (*Process)(void *socket);
    int (*Listen)(void *socket);
    int (*Accept)(void *listener, void **accepted);
    int (*Close)(void *socket);
    int (*Write)(void *socket, const void *data, int32_t length, int32_t *written);
    int (*Read)(void *socket, void *buffer, int32_t length, int32_t *read);
    int (*GetPeerName)(void *socket, uint8_t *address, uint32_t *port);
    int (*GetLocalAddress)(void *socket, uint8_t *address, uint32_t *port);
    int (*GetAddress)(void *socket, uint8_t *address, uint32_t *port);
    int (*FormatAddress)(void *socket, char *text, int32_t size);
    int (*SetBlocking)(void *socket, int32_t blocking);
    int (*SetReuseAddress)(void *socket, int32_t on);
    int (*SetLinger)(void *socket, int32_t on, int32_t seconds);
    int (*SetBacklog)(void *socket, int32_t backlog);
    int (*SetSendBuffer)(void *socket, int32_t bytes);
    int (*SetReceiveBuffer)(void *socket, int32_t bytes);
    int (*SetTimeouts)(void *socket, int32_t readMs, int32_t connectMs, int32_t acceptMs);
    int (*GetBacklog)(void *socket, int32_t *backlog);
    int (*GetSendBuffer)(void *socket, int32_t *bytes);
    int (*GetReceiveBuffer)(void *socket, int32_t *bytes);
    int (*GetTimeouts)(void *socket, int32_t *readMs, int32_t *connectMs, int32_t *acceptMs);
    int (*ResetStats)(void *socket);
    int (*GetTotals)(void *socket, uint64_t *received, uint64_t *sent);
    int (*GetAverageRates)(void *socket, double *receive, double *send);
    int (*GetPeakRates)(void *socket, double *receive, double *send);
    int (*GetCurrentRates)(void *socket, double *receive, double *send);
    int (*GetLimits)(void *socket, int32_t *receiveLimit, int32_t *sendLimit);
    int (*SetLimits)(void *socket, int32_t receiveLimit, int32_t sendLimit);
    int (*ReceiveQuotaWait)(void *socket, int32_t *ms);
    int (*SendQuotaWait)(void *socket, int32_t *ms);
    int (*SetReceiveHook)(void *socket, void *context, SocketSizeHook hook);
    int (*SetSendHook)(void *socket, void *context, SocketSizeHook hook);
    int32_t (*GetError)(void *socket);
    const char *(*GetErrorText)(int32_t code);
    const char *(*GetLastErrorText)(void *socket);
    int (*Create)(void **socket);
    int (*Destroy)(void **socket);
};

struct TransportStruct {
    const char *tag;
    EventStruct *ready; // set while the manager does not hold the transport in its wait set
    void *socket;       // the kind's socket object, null when none
    int32_t code;       // 1 or 4; 0 in a fresh transport (which uses the Normal row)
    int32_t row;
};

struct TransportSelectStruct {
    const char *tag;
    void *set; // the kind's set object, null until a kind is set
    int32_t code;
    int32_t row;
};

// The row of a transport code (fatal for an unknown code).
const TransportOperations *Transport_GetOperations(int32_t code);

// ---- Transports -----------------------------------------------------------
int Transport_Create(TransportStruct **transport);
int Transport_Destroy(TransportStruct **transport);
// Gives the transport a kind: with the same code and a socket object nothing
// changes; otherwise the old socket object is destroyed and, unless stayClosed, a
// new one of the kind created.
int Transport_SetType(TransportStruct *transport, int32_t code, int32_t stayClosed);
int Transport_GetType(TransportStruct *transport, int32_t *code);
int Transport_GetTypeName(TransportStruct *transport, char *text, int32_t size);
// Lends the transport a socket object owned elsewhere (null detaches it again).
int Transport_SetSocket(TransportStruct *transport, void *socket);
int Transport_Open(TransportStruct *transport);
int Transport_IsOpen(TransportStruct *transport);
int Transport_IsIncoming(TransportStruct *transport);
int Transport_Listen(TransportStruct *transport);
int Transport_Close(TransportStruct *transport);
int Transport_Bind(TransportStruct *transport, const uint8_t *address, uint32_t port);
int Transport_Connect(TransportStruct *transport, const uint8_t *address, uint32_t port);
// A new transport of the listener's kind around the accepted socket; *accepted
// stays null when none was waiting.
int Transport_Accept(TransportStruct *listener, TransportStruct **accepted);
// UTP: one pass over the shared uTP socket. Normal: nothing, 0.
int Transport_Process(TransportStruct *transport);
int Transport_Write(TransportStruct *transport, const void *data, int32_t length, int32_t *written);
int Transport_Read(TransportStruct *transport, void *buffer, int32_t length, int32_t *read);
// Datagrams: Normal transports only (port 0, as the layer has always passed it).
int Transport_SendTo(TransportStruct *transport, const void *data, const uint8_t *address, int32_t length,
                     int32_t *sent);
int Transport_ReadIP(TransportStruct *transport, uint8_t *address, uint32_t *port, void *buffer, int32_t length,
                     int32_t *read);
int Transport_GetLocalAddress(TransportStruct *transport, uint8_t *address, uint32_t *port);
// The recorded remote address.
int Transport_GetPeerAddress(TransportStruct *transport, uint8_t *address, uint32_t *port);
// "a.b.c.d:port" into a 320-byte text.
int Transport_FormatAddress(TransportStruct *transport, char *text);
int Transport_GetSocketKind(TransportStruct *transport, int32_t *kind);
int Transport_SetNonBlocking(TransportStruct *transport);
int Transport_SetOption(TransportStruct *transport);
// A TCP transport sends small writes at once (no Nagle delay); a uTP one has nothing
// to set. 1 unless setting it failed.
int Transport_SetNoDelay(TransportStruct *transport);
int Transport_SetBacklog(TransportStruct *transport);
int Transport_GetAverageRates(TransportStruct *transport, double *receive, double *send);
int Transport_GetPeakRates(TransportStruct *transport, double *receive, double *send);
int Transport_GetCurrentRates(TransportStruct *transport, double *receive, double *send);
const char *Transport_GetErrorText(TransportStruct *transport);
// Ready event protocol: the manager resets the event when it queues the transport
// in its wait set and sets it when it takes it out; a transport is freed only
// while Transport_IsWaiting reports 0.
int Transport_SetWaiting(TransportStruct *transport);
int Transport_SetReady(TransportStruct *transport);
int Transport_IsWaiting(TransportStruct *transport);
// Process-wide: the socket layer, then the uTP manager (clean-up in reverse).
int Transport_Startup();
int Transport_Cleanup();

// ---- Select sets ----------------------------------------------------------
int TransportSelect_Create(TransportSelectStruct **set);
int TransportSelect_Destroy(TransportSelectStruct **set);
int TransportSelect_SetType(TransportSelectStruct *set, int32_t code);
int TransportSelect_Clear(TransportSelectStruct *set);
int TransportSelect_Add(TransportStruct *transport, TransportSelectStruct *set);
int TransportSelect_IsSet(TransportStruct *transport, TransportSelectStruct *set);
// At least one set; two sets must be of one kind. No except set: a connection
// that has failed shows as ready for reading and writing.
int TransportSelect_Wait(TransportSelectStruct *read, TransportSelectStruct *write, std::atomic<int32_t> *cancel,
                         int32_t timeoutMs, int32_t *count);
