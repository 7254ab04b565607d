// Buffered transport I/O: flushing (one write on TCP, 2048-byte writes on uTP), growth steps and the
// maximum, fills, consumes, the send report and in-place RC4.
#include "base/bufferio.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/trnsport.h"
#include "runtime/rc4.h"
#include "support/memory_transport.h"

namespace {

// Drives a transport buffer through one end of an in-memory transport pair and checks what reaches
// the other end. Bytes go in with BufferIO_Write, leave through pair.a with BufferIO_Flush, and
// are read back either raw with Drain or by a second buffer that fills from pair.b. The tests
// steer the pair with sendCap, Inject and BreakFarSide, and read its list of offered sizes to see
// how a flush was cut. The fixture registers one shared Report, which shows the figures of the
// latest flush while its call count adds up over the whole test.
struct Report {
    int calls = 0;
    int32_t asked = 0, sent = 0;
};

// The owner pointer is the one handed to BufferIO_SetCallback, so the cast holds only while the
// fixture registers a Report there. A flush that hits a transport error arrives here too, with
// sent = -1.
int RecordReport(BufferIOStruct *, void *owner, int32_t asked, int32_t sent)
{
    auto *report = static_cast<Report *>(owner);
    report->calls++;
    report->asked = asked;
    report->sent = sent;
    return 1;
}

// The pair and the report are members, so they exist before SetUp runs and outlast TearDown. The
// buffer is destroyed while the report it calls back into is still alive, and before
// Transport_Cleanup.
class BufferIO : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_EQ(Transport_Startup(), 1);
        BufferIO_Create(&buffer);
        BufferIO_SetCallback(buffer, &report, RecordReport);
    }
    void TearDown() override
    {
        BufferIO_Destroy(&buffer);
        Transport_Cleanup();
    }
    int32_t Used()
    {
        int32_t used = 0;
        BufferIO_GetUsed(buffer, &used);
        return used;
    }
    int32_t Size()
    {
        int32_t size = 0;
        BufferIO_GetSize(buffer, &size);
        return size;
    }
    MemoryTransportPair pair;
    BufferIOStruct *buffer = nullptr;
    Report report;
};

// The pattern repeats every 23 bytes, which divides neither 2048 nor 4096, so data shifted by one
// uTP write or one growth step no longer compares equal: 4096 leaves 2 over, turning an expected
// 'a' into 'c'.
std::string Bytes(int32_t n, char seed = 'a')
{
    std::string s(static_cast<size_t>(n), 0);
    for (int32_t i = 0; i < n; i++)
        s[static_cast<size_t>(i)] = static_cast<char>(seed + i % 23);
    return s;
}

TEST_F(BufferIO, FlushOfEmptyBufferTouchesNeitherTransportNorReport)
{
    EXPECT_EQ(BufferIO_Flush(buffer, pair.a.transport), 1);
    EXPECT_TRUE(pair.a.offered.empty());
    EXPECT_EQ(report.calls, 0);
}

// Cutting 5000 bytes at 2048 gives 2048 + 2048 + 904. Three writes still make one report, for the
// full 5000, which is why two cases end with two calls.
TEST_F(BufferIO, SendIsOfferedInOneWriteOnTcpAndInWritesOfAtMost2048BytesOnUtp)
{
    struct Case {
        int32_t code;
        std::vector<int32_t> offered;
    };
    // The code only selects the cut here: the memory pair's operations stay those of TCP.
    for (const Case &c : {Case{TRANSPORT_NORMAL, {5000}}, Case{TRANSPORT_UTP, {2048, 2048, 904}}}) {
        SCOPED_TRACE(c.code);
        // The list of offered sizes grows with each write, so the sizes of the previous case have
        // to go first.
        pair.a.offered.clear();
        int32_t code = pair.a.transport->code;
        pair.a.transport->code = c.code;
        std::string data = Bytes(5000);
        ASSERT_EQ(BufferIO_Write(buffer, pair.a.transport, data.data(), 5000), 1);
        ASSERT_EQ(BufferIO_Flush(buffer, pair.a.transport), 1);
        pair.a.transport->code = code;
        EXPECT_EQ(pair.a.offered, c.offered);
        EXPECT_EQ(pair.Drain(pair.b), data);
        EXPECT_EQ(Used(), 0);
        EXPECT_EQ(report.asked, 5000);
        EXPECT_EQ(report.sent, 5000);
    }
    EXPECT_EQ(report.calls, 2);
}

// A flush result of 1 means that no error occurred, not that the buffer is empty; callers have to
// look at the used count or the report to learn what is left.
TEST_F(BufferIO, TransportTakingNothingKeepsEverythingAndReportsZeroSent)
{
    pair.a.sendCap = 0;
    std::string data = Bytes(100);
    BufferIO_Write(buffer, pair.a.transport, data.data(), 100);
    EXPECT_EQ(BufferIO_Flush(buffer, pair.a.transport), 1);
    EXPECT_EQ(Used(), 100);
    EXPECT_EQ(report.asked, 100);
    EXPECT_EQ(report.sent, 0);
}

// The pair records what it was offered, not what it took. With 30 bytes accepted at a time, 100 is
// offered, then the remaining 70, 40 and 10, all within one flush.
TEST_F(BufferIO, ShortWritesAreFollowedWithTheRest)
{
    pair.a.sendCap = 30;
    std::string data = Bytes(100);
    BufferIO_Write(buffer, pair.a.transport, data.data(), 100);
    BufferIO_Flush(buffer, pair.a.transport);
    EXPECT_EQ(pair.a.offered, (std::vector<int32_t>{100, 70, 40, 10}));
    EXPECT_EQ(Used(), 0);
    EXPECT_EQ(pair.Drain(pair.b), data);
}

TEST_F(BufferIO, WriteThatDoesNotFitFlushesFirstAndGrowsOnlyWhenNeeded)
{
    // Only 1000 bytes stay free, so the 3000 that follow cannot fit until the old content has been
    // sent. Draining fill + more at the end proves that this early flush kept the order.
    std::string fill = Bytes(BUFFERIO_INITIAL_SIZE - 1000);
    BufferIO_Write(buffer, pair.a.transport, fill.data(), static_cast<int32_t>(fill.size()));
    std::string more = Bytes(3000, 'A');
    ASSERT_EQ(BufferIO_Write(buffer, pair.a.transport, more.data(), 3000), 1);
    EXPECT_EQ(Size(), BUFFERIO_INITIAL_SIZE); // the flush made room
    EXPECT_EQ(Used(), 3000);
    BufferIO_Flush(buffer, pair.a.transport);
    EXPECT_EQ(pair.Drain(pair.b), fill + more);
}

TEST_F(BufferIO, GrowsInStepsTo167936AndRefusesBeyond)
{
    // With the transport taking nothing, a flush cannot make room and growing is the only way
    // left.
    pair.a.sendCap = 0;
    std::string big = Bytes(BUFFERIO_MAX_SIZE - 10);
    ASSERT_EQ(BufferIO_Write(buffer, pair.a.transport, big.data(), static_cast<int32_t>(big.size())), 1);
    EXPECT_EQ(Size(), BUFFERIO_MAX_SIZE);
    std::string more = Bytes(11);
    // Ten bytes are free at the maximum size. Eleven are refused as a whole rather than stored in
    // part, ten fit exactly, and after that not even one more byte can be reserved.
    EXPECT_EQ(BufferIO_Write(buffer, pair.a.transport, more.data(), 11), 0);
    EXPECT_EQ(Used(), BUFFERIO_MAX_SIZE - 10); // nothing appended, nothing lost
    EXPECT_EQ(BufferIO_Write(buffer, pair.a.transport, more.data(), 10), 1);
    EXPECT_EQ(BufferIO_Reserve(buffer, pair.a.transport, 1), 0);
    // A reset keeps the grown block, with the cipher off.
    BufferIO_Reset(buffer);
    EXPECT_EQ(Size(), BUFFERIO_MAX_SIZE);
    EXPECT_EQ(Used(), 0);
}

TEST_F(BufferIO, TransportErrorFailsTheFlushAndKeepsTheBytes)
{
    std::string data = Bytes(50);
    BufferIO_Write(buffer, pair.a.transport, data.data(), 50);
    // Unlike a transport that merely takes nothing, a broken one makes the flush return 0 and
    // report -1 instead of 0; in both cases the unsent bytes stay in the buffer.
    pair.BreakFarSide(pair.a);
    EXPECT_EQ(BufferIO_Flush(buffer, pair.a.transport), 0);
    EXPECT_EQ(Used(), 50);
    EXPECT_EQ(report.sent, -1);
}

TEST_F(BufferIO, ConsumeTable)
{
    std::string data = Bytes(10);
    BufferIO_Write(buffer, pair.a.transport, data.data(), 10);
    // A count above the used bytes or below zero is refused and changes nothing; it is not cut
    // down to what is there.
    EXPECT_EQ(BufferIO_Consume(buffer, 11), 0);
    EXPECT_EQ(BufferIO_Consume(buffer, -1), 0);
    EXPECT_EQ(Used(), 10);
    EXPECT_EQ(BufferIO_Consume(buffer, 4), 1);
    uint8_t *front = nullptr;
    // After 4 of 10 bytes are consumed, the data pointer leads to the fifth, so 6 remain to
    // compare.
    BufferIO_GetData(buffer, &front);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(front), 6), data.substr(4));
    EXPECT_EQ(BufferIO_Consume(buffer, 6), 1);
    EXPECT_EQ(Used(), 0);
}

TEST_F(BufferIO, FillTakesEverythingWaitingAndSeesTheRemoteClose)
{
    std::string data = Bytes(30000);
    pair.Inject(pair.a, data);
    ASSERT_EQ(BufferIO_Fill(buffer, pair.a.transport), 1);
    // 20480 fit at first; the next fill grows once (less than 4096 free) and goes on.
    while (Used() < 30000)
        ASSERT_EQ(BufferIO_Fill(buffer, pair.a.transport), 1);
    uint8_t *front = nullptr;
    BufferIO_GetData(buffer, &front);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(front), 30000), data);
    // An idle transport also gives 1, so a successful fill does not prove that bytes arrived.
    EXPECT_EQ(BufferIO_Fill(buffer, pair.a.transport), 1); // nothing waiting
    pair.Inject(pair.a, "tail");
    pair.BreakFarSide(pair.a);
    // One fill can both add data and fail: the 4 bytes of "tail" are stored before the close is
    // reported. A caller that drops the buffer on 0 without looking loses them.
    EXPECT_EQ(BufferIO_Fill(buffer, pair.a.transport), 0);
    EXPECT_EQ(Used(), 30004); // what came before the close is kept
}

TEST_F(BufferIO, FillAtTheMaximumWithLittleRoomFailsWithoutReading)
{
    pair.a.sendCap = 0;
    // This leaves 100 bytes free, less than the 4096 that make a fill grow first, and at the
    // maximum no growth is possible. The waiting byte is therefore not read.
    std::string big = Bytes(BUFFERIO_MAX_SIZE - 100);
    BufferIO_Write(buffer, pair.a.transport, big.data(), static_cast<int32_t>(big.size()));
    pair.Inject(pair.a, "x");
    EXPECT_EQ(BufferIO_Fill(buffer, pair.a.transport), 0);
    EXPECT_EQ(Used(), BUFFERIO_MAX_SIZE - 100);
}

TEST_F(BufferIO, CipheredWritesInPartsEqualOneWholeWriteAndFillDeciphers)
{
    const uint8_t key[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    BufferIOStruct *whole = nullptr;
    BufferIO_Create(&whole);
    // Both buffers start from the same key, so their cipher streams begin at the same position.
    for (BufferIOStruct *b : {buffer, whole}) {
        BufferIO_SetKey(b, key);
        BufferIO_SetCipher(b, 1);
    }
    // Writing 5 and then 3 bytes matches one write of 8 only if the key stream goes on where the
    // last write stopped; restarting it per write would spoil "fgh".
    BufferIO_Write(buffer, pair.a.transport, "abcde", 5);
    BufferIO_Write(buffer, pair.a.transport, "fgh", 3);
    BufferIO_Write(whole, pair.a.transport, "abcdefgh", 8);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer->data), 8),
              std::string(reinterpret_cast<char *>(whole->data), 8));
    // Without this check the comparison above would also pass if the cipher did nothing at all.
    // The data is already enciphered here, before any flush.
    EXPECT_NE(std::string(reinterpret_cast<char *>(buffer->data), 8), "abcdefgh");
    BufferIO_Flush(buffer, pair.a.transport);

    // The far side deciphers on arrival with the same key.
    BufferIOStruct *in = nullptr;
    BufferIO_Create(&in);
    BufferIO_SetKey(in, key);
    BufferIO_SetCipher(in, 1);
    ASSERT_EQ(BufferIO_Fill(in, pair.b.transport), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(in->data), 8), "abcdefgh");

    // After a reset the cipher is off and unkeyed: bytes pass unchanged.
    BufferIO_Reset(buffer);
    EXPECT_EQ(buffer->cipher, 0);
    BufferIO_Write(buffer, pair.a.transport, "plain", 5);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer->data), 5), "plain");
    BufferIO_Destroy(&in);
    BufferIO_Destroy(&whole);
}

// A stream of length-prefixed messages (blocks and small ones) arriving in uneven
// parts, taken message by message from the front between fills, as the peer wire
// does: every message comes out whole and unchanged, in the clear or deciphered, the
// buffer grows only in steps and only while receives fill it, and never past the
// maximum.
TEST_F(BufferIO, MessagesTakenFromTheFrontBetweenFillsComeOutWhole)
{
    const uint8_t key[20] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
    for (int ciphered = 0; ciphered < 2; ciphered++) {
        SCOPED_TRACE(ciphered);
        BufferIOStruct *out = nullptr, *in = nullptr;
        BufferIO_Create(&out);
        BufferIO_Create(&in);
        if (ciphered)
            for (BufferIOStruct *b : {out, in}) {
                BufferIO_SetKey(b, key);
                BufferIO_SetCipher(b, 1);
            }
        std::vector<std::string> sent;
        // The 70000-byte body is larger than the buffer's first size, so the receiver has to grow
        // over several fills before that message can be taken.
        const int32_t lengths[] = {16393, 13, 16393, 16393, 5, 1, 16393, 70000, 13, 16393};
        for (int round = 0; round < 30; round++)
            for (int32_t length : lengths) {
                // The seed changes with the message number, so two neighbouring messages of equal
                // length differ and a swapped or repeated one is noticed.
                std::string body = Bytes(length, static_cast<char>('a' + sent.size() % 7));
                // The prefix is big-endian and does not count its own 4 bytes: 16393 becomes 00 00
                // 40 09, followed by 16393 bytes of body.
                std::string message = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                                       static_cast<char>(length >> 8), static_cast<char>(length)};
                sent.push_back(message + body);
            }
        // The sender flushes after every few messages, so fills end inside messages.
        size_t next = 0, taken = 0;
        int32_t parts[] = {1, 3, 2, 5, 1, 8};
        for (int part = 0; next < sent.size(); part++) {
            for (int32_t n = 0; n < parts[part % 6] && next < sent.size(); n++, next++)
                ASSERT_EQ(BufferIO_Write(out, pair.a.transport, sent[next].data(), static_cast<int32_t>(sent[next].size())), 1);
            ASSERT_EQ(BufferIO_Flush(out, pair.a.transport), 1);
            int32_t before = 0, after = 0, usedBefore = 0, usedAfter = 0, took = 0;
            BufferIO_GetSize(in, &before);
            BufferIO_GetUsed(in, &usedBefore);
            ASSERT_EQ(BufferIO_Fill(in, pair.b.transport), 1);
            BufferIO_GetSize(in, &after);
            BufferIO_GetUsed(in, &usedAfter);
            BufferIO_GetLastReceived(in, &took);
            EXPECT_EQ(took, usedAfter - usedBefore);
            // It grows a step when the receive took every free byte, or when less
            // than a step was free before it.
            bool stepDue = usedAfter == before || before - usedBefore < 4096;
            // Growth is allowed when a step is due but not demanded, and one fill may add a single
            // step of 4096 at most.
            EXPECT_TRUE(after == before || (after == before + 4096 && stepDue)) << before << " " << after;
            EXPECT_LE(after, BUFFERIO_MAX_SIZE);
            for (;;) {
                uint8_t *front = nullptr;
                int32_t used = 0;
                // The front is fetched anew on every pass, because the next prefix begins where
                // the last consume ended.
                BufferIO_GetData(in, &front);
                BufferIO_GetUsed(in, &used);
                if (used < 4)
                    break;
                int32_t length = front[0] << 24 | front[1] << 16 | front[2] << 8 | front[3];
                // An incomplete message is left in place, prefix included, and is looked at again
                // after the next fill.
                if (used < 4 + length)
                    break;
                ASSERT_LT(taken, sent.size());
                ASSERT_EQ(std::string(reinterpret_cast<char *>(front), static_cast<size_t>(4 + length)), sent[taken]) << taken;
                taken++;
                ASSERT_EQ(BufferIO_Consume(in, 4 + length), 1);
            }
        }
        // Whatever the last flush left on the wire.
        while (taken < sent.size()) {
            ASSERT_EQ(BufferIO_Flush(out, pair.a.transport), 1);
            ASSERT_EQ(BufferIO_Fill(in, pair.b.transport), 1);
            uint8_t *front = nullptr;
            int32_t used = 0;
            BufferIO_GetData(in, &front);
            BufferIO_GetUsed(in, &used);
            // With fewer than 4 bytes there is no prefix to read, so a length of 1 << 30 stands
            // in. It is more than the buffer can hold, which sends the loop on to another fill,
            // and adding 4 does not overflow.
            int32_t length = used >= 4 ? front[0] << 24 | front[1] << 16 | front[2] << 8 | front[3] : 1 << 30;
            if (used < 4 + length)
                continue;
            ASSERT_EQ(std::string(reinterpret_cast<char *>(front), static_cast<size_t>(4 + length)), sent[taken]);
            taken++;
            BufferIO_Consume(in, 4 + length);
        }
        EXPECT_EQ(taken, sent.size());
        BufferIO_Destroy(&in);
        BufferIO_Destroy(&out);
    }
}

TEST(BufferIODeath, ForeignOrNullHandlesAreFatal)
{
    int32_t used = 0;
    // EXPECT_DEATH runs the call in a child process and matches its error output, so the test
    // itself survives both fatal handles.
    EXPECT_DEATH(BufferIO_GetUsed(nullptr, &used), "Pointer is NULL");
    BufferIOStruct fake{};
    fake.tag = "OtherStruct:.\\other";
    EXPECT_DEATH(BufferIO_GetUsed(&fake, &used), "Class mismatch");
}

} // namespace
