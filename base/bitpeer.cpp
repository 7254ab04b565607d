// bitpeer.cpp — the peer-wire connection (bitpeer.h).
#include "base/bitpeer.h"

#include <cstdarg>

#include "runtime/file.h"
#include "runtime/ozul-core.h"
#include "runtime/ozul-str.h"
#include "runtime/thread.h"

static const char OzulModulePath[] = ".\\base\\bitpeer";

const char BitPeerTag[] = "BitPeerStruct:.\\base\\bitpeer";

static BitPeerStruct *BitPeer_Check(BitPeerStruct *peer)
{
    OZUL_CHECK_OBJECT(peer, BitPeerTag);
    return peer;
}

int BitPeer_Create(BitPeerStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    auto *peer = static_cast<BitPeerStruct *>(Memory_Alloc(sizeof(BitPeerStruct), OZUL_HERE));
    peer->tag = BitPeerTag;
    String_Copy(peer->statusText, sizeof peer->statusText, "Initialized");
    peer->contactTime = Time_GetSeconds();
    *handle = peer;
    return 1;
}

int BitPeer_Destroy(BitPeerStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    BitPeerStruct *peer = BitPeer_Check(*handle);
    peer->tag = nullptr;
    Memory_Free(peer, sizeof(BitPeerStruct), OZUL_HERE);
    *handle = nullptr;
    return 1;
}

const char *BitPeer_GetMessageName(int32_t id)
{
    static const char *const names[] = {"Choke", "Unchoke", "Interested", "NotInterested", "Have",
                                        "BitField", "Request", "Piece", "Cancel", "Port"};
    static const char *const fastNames[] = {"FastSuggest", "FastHaveAll", "FastHaveNone", "FastReject",
                                            "FastAllowed"};
    if (id >= 0 && id <= 9)
        return names[id];
    if (id >= 13 && id <= 17)
        return fastNames[id - 13];
    return "Unknown";
}

int BitPeer_OnBufferEvent(BufferIOStruct *, void *context, int32_t asked, int32_t sent)
{
    BitPeerStruct *peer = BitPeer_Check(static_cast<BitPeerStruct *>(context));
    peer->sendIncomplete = asked > 0 && sent != asked ? 1 : 0;
    return 1;
}

int BitPeer_FormatText(char *buffer, int32_t size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    String_VFormat(buffer, size, format, args);
    va_end(args);
    return 1;
}

// The per-peer file is opened and closed for each line, so a crash loses nothing
// and no handle stays open per connection.
static void BitPeer_AppendToFile(BitPeerStruct *peer, const char *text)
{
    FileStruct *file = nullptr;
    File_Create(&file);
    if (File_Open(file, peer->logPath, FILE_MODE_WRITE | FILE_MODE_APPEND | FILE_MODE_TEXT)) {
        char line[BITPEER_TEXT_SIZE + 32];
        String_Format(line, sizeof line, "%10.3f : %s\n", Time_GetSeconds() - peer->contactTime, text);
        int32_t written = 0;
        File_Write(file, line, String_Length(line), &written);
        File_Close(file);
    }
    File_Destroy(&file);
}

int BitPeer_LogText(BitPeerStruct *peer, const char *text)
{
    BitPeer_Check(peer);
    OZUL_CHECK_POINTER(text);
    String_Copy(peer->statusText, sizeof peer->statusText, text);
    peer->logLineCount++;
    if (peer->logPath[0])
        BitPeer_AppendToFile(peer, peer->statusText);
    return 1;
}

int BitPeer_LogMessageText(BitPeerStruct *peer, int32_t id, int32_t direction, const char *detail)
{
    BitPeer_Check(peer);
    OZUL_CHECK_POINTER(detail);
    if (!peer->messageLog && !peer->logPath[0])
        return 1;
    char line[BITPEER_TEXT_SIZE];
    String_Format(line, sizeof line, "%s %s (%s)", direction == 1 ? "[Read] " : "[Write]",
                  BitPeer_GetMessageName(id), detail);
    if (peer->messageLog)
        Debug_Log("%s\n", line);
    return BitPeer_LogText(peer, line);
}
