// Peer message stream: the exact wire bytes of every message, the message log, the
// completeness test and its length limit, block sends without room, and close.
#include "base/stream.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/alert.h"
#include "base/bitpeer.h"
#include "base/bufferio.h"
#include "base/trnsport.h"
#include "support/memory_transport.h"

namespace {

std::string Hex(const std::string &bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty())
            out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

class Stream : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_EQ(Transport_Startup(), 1);
        BitPeer_Create(&peer);
        peer->messageLog = 0;
        Stream_Create(&stream);
        Stream_SetLog(stream, BitPeer_OnStreamLog, peer);
        Stream_SetTransport(stream, pair.a.transport);
    }
    void TearDown() override
    {
        Stream_SetTransport(stream, nullptr);
        Stream_Destroy(&stream);
        BitPeer_Destroy(&peer);
        Transport_Cleanup();
    }
    // Wire bytes of what the writer appended, after a flush.
    std::string Sent()
    {
        EXPECT_EQ(Stream_Flush(stream), 1);
        return Hex(pair.Drain(pair.b));
    }
    MemoryTransportPair pair;
    BitPeerStruct *peer = nullptr;
    StreamStruct *stream = nullptr;
};

TEST_F(Stream, EveryWriterFramesItsMessageExactly)
{
    const uint8_t bits[3] = {0xFF, 0x80, 0x01};
    struct Case {
        const char *name;
        std::function<int(StreamStruct *)> write;
        const char *wire;
        const char *logged;
    } cases[] = {
        {"keep-alive", Stream_SendKeepAlive, "00 00 00 00", "[Write] Unknown (Keep alive)"},
        {"choke", [](StreamStruct *s) { return Stream_SendSimple(s, STREAM_CHOKE); }, "00 00 00 01 00",
         "[Write] Choke ()"},
        {"unchoke", [](StreamStruct *s) { return Stream_SendSimple(s, STREAM_UNCHOKE); }, "00 00 00 01 01",
         "[Write] Unchoke ()"},
        {"interested", [](StreamStruct *s) { return Stream_SendSimple(s, STREAM_INTERESTED); },
         "00 00 00 01 02", "[Write] Interested ()"},
        {"not interested", [](StreamStruct *s) { return Stream_SendSimple(s, STREAM_NOT_INTERESTED); },
         "00 00 00 01 03", "[Write] NotInterested ()"},
        {"have 258", [](StreamStruct *s) { return Stream_SendHave(s, 258); }, "00 00 00 05 04 00 00 01 02",
         "[Write] Have (Index 258)"},
        {"bitfield", [&](StreamStruct *s) { return Stream_SendBitField(s, bits, 3); },
         "00 00 00 04 05 FF 80 01", "[Write] BitField (3)"},
        {"request", [](StreamStruct *s) { return Stream_SendRequest(s, 1, 16384, 16384); },
         "00 00 00 0D 06 00 00 00 01 00 00 40 00 00 00 40 00", "[Write] Request (1:16384:16384)"},
        {"cancel", [](StreamStruct *s) { return Stream_SendCancel(s, 2, 0, 5); },
         "00 00 00 0D 08 00 00 00 02 00 00 00 00 00 00 00 05", "[Write] Cancel (2:0:5)"},
        {"suggest", [](StreamStruct *s) { return Stream_SendSuggest(s, 7); }, "00 00 00 05 0D 00 00 00 07",
         "[Write] FastSuggest (Index 7)"},
        {"have all", Stream_SendHaveAll, "00 00 00 01 0E", "[Write] FastHaveAll ()"},
        {"have none", Stream_SendHaveNone, "00 00 00 01 0F", "[Write] FastHaveNone ()"},
        {"reject", [](StreamStruct *s) { return Stream_SendReject(s, 3, 16384, 100); },
         "00 00 00 0D 10 00 00 00 03 00 00 40 00 00 00 00 64", "[Write] FastReject (3:16384:100)"},
        {"allowed fast", [](StreamStruct *s) { return Stream_SendAllowedFast(s, 0x01020304); },
         "00 00 00 05 11 01 02 03 04", "[Write] FastAllowed (Index 16909060)"},
        {"raw", [](StreamStruct *s) { return Stream_SendBuffer(s, reinterpret_cast<const uint8_t *>("\x13" "Bit"), 4); },
         "13 42 69 74", "[Write] Unknown (Buffer [4])"},
    };
    peer->messageLog = 1;
    peer->logPath[0] = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.write(stream), 1);
        EXPECT_EQ(Sent(), c.wire);
        EXPECT_STREQ(peer->statusText, c.logged);
    }
}

TEST_F(Stream, PieceOf16384BytesIs16397BytesWithLength16393)
{
    std::string block(16384, '\x5A');
    int32_t queued = -1;
    ASSERT_EQ(Stream_SendPiece(stream, &queued, 4, 32768, reinterpret_cast<const uint8_t *>(block.data()), 16384),
              1);
    EXPECT_EQ(queued, 16384);
    Stream_Flush(stream);
    std::string wire = pair.Drain(pair.b);
    ASSERT_EQ(wire.size(), 16397u);
    EXPECT_EQ(Hex(wire.substr(0, 13)), "00 00 40 09 07 00 00 00 04 00 00 80 00");
    EXPECT_EQ(wire.substr(13), block);
}

TEST_F(Stream, PieceWithoutRoomQueuesNothingAndSucceeds)
{
    pair.a.sendCap = 0;
    std::string filler(BUFFERIO_MAX_SIZE - 10000, 'f');
    ASSERT_EQ(Stream_SendBuffer(stream, reinterpret_cast<const uint8_t *>(filler.data()),
                                static_cast<int32_t>(filler.size())),
              1);
    std::string block(16384, 'b');
    int32_t queued = -1;
    EXPECT_EQ(Stream_SendPiece(stream, &queued, 0, 0, reinterpret_cast<const uint8_t *>(block.data()), 16384), 1);
    EXPECT_EQ(queued, 0);
    int32_t free = 0;
    Stream_GetOutputFree(stream, &free);
    EXPECT_EQ(free, 10000); // nothing half-appended
    // Other writers answer 0 when the buffer cannot take the message.
    std::string more(9999, 'm');
    EXPECT_EQ(Stream_SendBuffer(stream, reinterpret_cast<const uint8_t *>(more.data()), 9999), 1);
    EXPECT_EQ(Stream_SendHave(stream, 1), 0);
}

TEST_F(Stream, CompletenessTestAndLengthLimit)
{
    struct Case {
        std::string held;
        int ok;
        int complete;
    };
    auto frame = [](uint32_t length, size_t body) {
        std::string s;
        for (int shift = 24; shift >= 0; shift -= 8)
            s += static_cast<char>((length >> shift) & 0xFF);
        return s + std::string(body, 'x');
    };
    const Case cases[] = {
        {"", 1, 0},
        {std::string("\0\0\0", 3), 1, 0},
        {frame(0, 0), 1, 1},
        {frame(5, 4), 1, 0},
        {frame(5, 5), 1, 1},
        {frame(131085, 131084), 1, 0},
        {frame(131085, 131085), 1, 1},
        {frame(131086, 0), 0, 0},
        {frame(0x80000001u, 0), 0, 0},
        {frame(0xFFFFFFFFu, 0), 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.held.size());
        BufferIO_Reset(stream->input);
        if (!c.held.empty())
            pair.Inject(pair.a, c.held);
        while (stream->input->used < static_cast<int32_t>(c.held.size()))
            ASSERT_EQ(Stream_Receive(stream), 1);
        int32_t complete = -1;
        EXPECT_EQ(Stream_IsMessageComplete(stream, &complete), c.ok);
        EXPECT_EQ(complete, c.complete);
    }
}

TEST_F(Stream, MessagesSplitAtEveryByteAreReassembledAndDropped)
{
    // Have, keep-alive, request: fed one byte at a time, each completes exactly
    // when its last byte arrives and is dropped with its own length.
    std::string wire = std::string("\0\0\0\x05\x04\0\0\x01\x02", 9) + std::string(4, '\0') +
                       std::string("\0\0\0\x0D\x06\0\0\0\x01\0\0\x40\0\0\0\x40\0", 17);
    const size_t ends[] = {9, 13, 30};
    size_t next = 0;
    for (size_t i = 0; i < wire.size(); i++) {
        pair.Inject(pair.a, wire.substr(i, 1));
        ASSERT_EQ(Stream_Receive(stream), 1);
        int32_t complete = 0;
        ASSERT_EQ(Stream_IsMessageComplete(stream, &complete), 1);
        EXPECT_EQ(complete, i + 1 == ends[next] ? 1 : 0) << i;
        if (complete) {
            const uint8_t *data = nullptr;
            int32_t count = 0;
            Stream_GetInput(stream, &data, &count);
            EXPECT_EQ(count, static_cast<int32_t>(ends[next] - (next ? ends[next - 1] : 0)));
            ASSERT_EQ(Stream_DropMessage(stream), 1);
            next++;
        }
    }
    EXPECT_EQ(next, 3u);
    EXPECT_EQ(stream->input->used, 0);
}

TEST_F(Stream, CloseEmptiesBothBuffersAndTurnsTheirCiphersOff)
{
    const uint8_t key[20] = {9};
    BufferIO_SetKey(stream->output, key);
    BufferIO_SetCipher(stream->output, 1);
    BufferIO_SetCipher(stream->input, 1);
    pair.a.sendCap = 0;
    Stream_SendHave(stream, 1);
    pair.Inject(pair.a, "abc");
    Stream_Receive(stream);
    EXPECT_EQ(Stream_HasOutput(stream), 1);
    Stream_Close(stream);
    EXPECT_EQ(Stream_HasOutput(stream), 0);
    EXPECT_EQ(stream->input->used, 0);
    EXPECT_EQ(stream->output->cipher, 0);
    EXPECT_EQ(stream->input->cipher, 0);
    EXPECT_EQ(Transport_IsOpen(pair.a.transport), 0);
}

TEST_F(Stream, ReceiveFailsOnRemoteCloseButKeepsWhatArrived)
{
    pair.Inject(pair.a, std::string("\0\0\0\x01\x01", 5));
    pair.BreakFarSide(pair.a);
    EXPECT_EQ(Stream_Receive(stream), 0);
    int32_t complete = 0;
    EXPECT_EQ(Stream_IsMessageComplete(stream, &complete), 1);
    EXPECT_EQ(complete, 1);
}

TEST_F(Stream, SendReportMarksTheConnectionWaitingForTheTransport)
{
    BufferIO_SetCallback(stream->output, peer, BitPeer_OnBufferEvent);
    pair.a.sendCap = 0;
    Stream_SendHave(stream, 1);
    Stream_Flush(stream);
    EXPECT_EQ(peer->sendIncomplete, 1);
    pair.a.sendCap = -1;
    Stream_Flush(stream);
    EXPECT_EQ(peer->sendIncomplete, 0);
}

} // namespace

TEST_F(Stream, WritersNeedNoLog)
{
    // The stream knows only its owner's callback: without one nothing is logged and
    // the messages go out all the same.
    Stream_SetLog(stream, nullptr, nullptr);
    ASSERT_EQ(Stream_SendHave(stream, 7), 1);
    EXPECT_EQ(Sent(), "00 00 00 05 04 00 00 00 07");
}
