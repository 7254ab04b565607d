// bitpeer.h — one BitTorrent peer-wire connection of one download. This first part
// holds the connection's identity for its logs: the status text, the per-peer log
// and the message log that its stream writes to, and the send report that tells the
// connection when the transport did not take everything.
//
// Manager thread only.
#pragma once

#include <cstdint>

#include "runtime/ozul-format.h"

extern const char BitPeerTag[];

enum : int32_t {
    BITPEER_TEXT_SIZE = 320,
    BITPEER_DETAIL_SIZE = 1024,
};

struct BitPeerStruct {
    const char *tag;
    int32_t sendIncomplete;            // 1 when the last raw send did not take all bytes
    int32_t logLineCount;
    int32_t messageLog;                // 1: message lines go to the debug log as well
    char statusText[BITPEER_TEXT_SIZE]; // last log line
    char logPath[BITPEER_TEXT_SIZE];    // per-peer log file, empty when none
    double contactTime;                 // seconds, for the per-peer log's time column
};

struct BufferIOStruct;

int BitPeer_Create(BitPeerStruct **handle);
int BitPeer_Destroy(BitPeerStruct **handle);

// "Choke" ... "FastAllowed" for ids 0 to 9 and 13 to 17, "Unknown" for any other.
const char *BitPeer_GetMessageName(int32_t id);

// The stream's send report: *send incomplete* = 1 when asked > 0 and sent differs
// from asked (also after an error, sent -1), else 0. 1.
int BitPeer_OnBufferEvent(BufferIOStruct *buffer, void *peer, int32_t asked, int32_t sent);

// Writes the text as the status text, counts the line, and appends it to the
// per-peer log when one is set.
int BitPeer_LogText(BitPeerStruct *peer, const char *text);
// A message line: "[Read]  name (detail)" for direction 1, "[Write] name (detail)"
// otherwise.
int BitPeer_LogMessageText(BitPeerStruct *peer, int32_t id, int32_t direction, const char *detail);

int BitPeer_FormatText(char *buffer, int32_t size, const char *format, ...);

template <typename... A>
inline int BitPeer_Log(BitPeerStruct *peer, const char *format, A... args)
{
    char text[BITPEER_TEXT_SIZE];
    OzulFormat_Check<A...>(format);
    BitPeer_FormatText(text, sizeof text, format, OzulFormat_Pass(args)...);
    return BitPeer_LogText(peer, text);
}

template <typename... A>
inline int BitPeer_LogMessage(BitPeerStruct *peer, int32_t id, int32_t direction, const char *format, A... args)
{
    char detail[BITPEER_DETAIL_SIZE];
    OzulFormat_Check<A...>(format);
    BitPeer_FormatText(detail, sizeof detail, format, OzulFormat_Pass(args)...);
    return BitPeer_LogMessageText(peer, id, direction, detail);
}
