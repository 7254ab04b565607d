// Buffered transport I/O: flushing (one write on TCP, 2048-byte writes on uTP), growth steps and the
// maximum, fills, consumes, the send report and in-place RC4.
#include "base/bufferio.h"

#include <gtest/gtest.h>

#include <string>

#include "base/trnsport.h"
#include "runtime/rc4.h"
#include "support/memory_transport.h"

namespace {

struct Report {
    int calls = 0;
    int32_t asked = 0, sent = 0;
};

int RecordReport(BufferIOStruct *, void *owner, int32_t asked, int32_t sent)
{
    auto *report = static_cast<Report *>(owner);
    report->calls++;
    report->asked = asked;
    report->sent = sent;
    return 1;
}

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

TEST_F(BufferIO, SendIsOfferedInOneWriteOnTcpAndInWritesOfAtMost2048BytesOnUtp)
{
    struct Case {
        int32_t code;
        std::vector<int32_t> offered;
    };
    // The code only selects the cut here: the memory pair's operations stay those of TCP.
    for (const Case &c : {Case{TRANSPORT_NORMAL, {5000}}, Case{TRANSPORT_UTP, {2048, 2048, 904}}}) {
        SCOPED_TRACE(c.code);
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
    pair.a.sendCap = 0;
    std::string big = Bytes(BUFFERIO_MAX_SIZE - 10);
    ASSERT_EQ(BufferIO_Write(buffer, pair.a.transport, big.data(), static_cast<int32_t>(big.size())), 1);
    EXPECT_EQ(Size(), BUFFERIO_MAX_SIZE);
    std::string more = Bytes(11);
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
    pair.BreakFarSide(pair.a);
    EXPECT_EQ(BufferIO_Flush(buffer, pair.a.transport), 0);
    EXPECT_EQ(Used(), 50);
    EXPECT_EQ(report.sent, -1);
}

TEST_F(BufferIO, ConsumeTable)
{
    std::string data = Bytes(10);
    BufferIO_Write(buffer, pair.a.transport, data.data(), 10);
    EXPECT_EQ(BufferIO_Consume(buffer, 11), 0);
    EXPECT_EQ(BufferIO_Consume(buffer, -1), 0);
    EXPECT_EQ(Used(), 10);
    EXPECT_EQ(BufferIO_Consume(buffer, 4), 1);
    uint8_t *front = nullptr;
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
    EXPECT_EQ(BufferIO_Fill(buffer, pair.a.transport), 1); // nothing waiting
    pair.Inject(pair.a, "tail");
    pair.BreakFarSide(pair.a);
    EXPECT_EQ(BufferIO_Fill(buffer, pair.a.transport), 0);
    EXPECT_EQ(Used(), 30004); // what came before the close is kept
}

TEST_F(BufferIO, FillAtTheMaximumWithLittleRoomFailsWithoutReading)
{
    pair.a.sendCap = 0;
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
    for (BufferIOStruct *b : {buffer, whole}) {
        BufferIO_SetKey(b, key);
        BufferIO_SetCipher(b, 1);
    }
    BufferIO_Write(buffer, pair.a.transport, "abcde", 5);
    BufferIO_Write(buffer, pair.a.transport, "fgh", 3);
    BufferIO_Write(whole, pair.a.transport, "abcdefgh", 8);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer->data), 8),
              std::string(reinterpret_cast<char *>(whole->data), 8));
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

TEST(BufferIODeath, ForeignOrNullHandlesAreFatal)
{
    int32_t used = 0;
    EXPECT_DEATH(BufferIO_GetUsed(nullptr, &used), "Pointer is NULL");
    BufferIOStruct fake{};
    fake.tag = "OtherStruct:.\\other";
    EXPECT_DEATH(BufferIO_GetUsed(&fake, &used), "Class mismatch");
}

} // namespace
