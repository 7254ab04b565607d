// The uTP adapter over loopback against counterparts it did not write: a bare
// libutp peer in this process, a second copy of the adapter in another process, and
// libtorrent's uTP stack. Every wait is bounded by a deadline on the real clock.
#include "net/utpsocket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <openssl/evp.h>

#include "support/utp_peer.h"

namespace {

// Drives the uTP socket adapter through connecting, accepting, reading, writing, waiting and
// closing against live peers on loopback. Traffic advances in passes: a test repeats
// UTPSocket_Process, and Pump for a peer in this process, until a condition holds or a deadline
// passes, with a poll of about a millisecond in between. The manager is shared by the sockets of a
// process, so it starts before they are used and is cleaned up last, except in the test that
// cleans up early on purpose. Bulk data comes from a seeded generator, so the receiving side can
// be checked byte for byte or by SHA-1.
const uint8_t kLoopback[4] = {127, 0, 0, 1};
using Clock = std::chrono::steady_clock;

// Deterministic test bytes: position i of stream seed.
void Fill(uint8_t *out, size_t length, uint64_t seed, uint64_t from)
{
    // A byte depends only on the seed and its absolute position from + i. A stream can therefore
    // be produced in chunks of any size, and a sender whose write was cut short can regenerate the
    // rest from the new position.
    for (size_t i = 0; i < length; i++) {
        uint64_t x = (from + i) * 0x9E3779B97F4A7C15ull ^ seed;
        x ^= x >> 29;
        x *= 0xBF58476D1CE4E5B9ull;
        out[i] = static_cast<uint8_t>(x >> 56);
    }
}

std::string Sha1Hex(const std::vector<uint8_t> &data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha1(), nullptr);
    // Room for 40 hex digits and a terminator. Each snprintf writes two digits and a zero, and the
    // next pair overwrites that zero.
    char text[41];
    for (unsigned i = 0; i < length && i < 20; i++)
        std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
    return std::string(text, 40);
}

// Incremental SHA-1 for streams that are not kept.
struct Sha1 {
    // Owned by this struct and freed in the destructor, so a Sha1 must not be copied. It is
    // created before the constructor body runs and sets it up for SHA-1.
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    Sha1() { EVP_DigestInit_ex(context, EVP_sha1(), nullptr); }
    ~Sha1() { EVP_MD_CTX_free(context); }
    void Add(const uint8_t *data, size_t length) { EVP_DigestUpdate(context, data, length); }
    // Finishes the digest, so call it once, after the last Add.
    std::string Hex()
    {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context, digest, &length);
        char text[41];
        for (unsigned i = 0; i < 20; i++)
            std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
        return std::string(text, 40);
    }
};

// Waits a little for any of the sockets to have something (instead of spinning).
void Idle(std::initializer_list<int> fds)
{
    std::vector<pollfd> p;
    // A descriptor below zero means there is no such socket and is left out.
    for (int fd : fds)
        if (fd >= 0)
            p.push_back({fd, POLLIN, 0});
    // The wait ends after one millisecond even when nothing arrives, so the calling loop gets back
    // to its next pass and its deadline check.
    poll(p.data(), p.size(), 1);
}

// Fixture with a running manager, a listener on loopback and a started libutp peer. Both sides
// advance through PumpUntil, so a test that needs traffic has to wait there.
struct UTPSocketTest : ::testing::Test {
    UTPSocketStruct *listener = nullptr;
    // TearDown destroys what is listed here. A test must not destroy such a socket through its own
    // copy of the pointer, as the entry here would go stale.
    std::vector<UTPSocketStruct *> sockets;
    UtpPeer peer;

    void SetUp() override
    {
        ASSERT_EQ(Socket_Startup(), 1);
        ASSERT_EQ(UTPSocketManager_Startup(), 1);
        UTPSocket_Create(&listener);
        ASSERT_EQ(UTPSocket_Bind(listener, kLoopback, 0), 1);
        // Binding to port 0 lets the system choose a free port. The record must then show the real
        // number, because the peers dial it.
        ASSERT_NE(listener->port, 0u);
        // High enough that ordinary tests do not meet the limit; the test of pending connections
        // lowers it.
        UTPSocket_SetBacklog(listener, 1000);
        ASSERT_TRUE(peer.Start());
    }
    void TearDown() override
    {
        // Connections go first, then the listener, then the manager they depend on. The peer stops
        // last.
        for (UTPSocketStruct *&s : sockets)
            UTPSocket_Destroy(&s);
        UTPSocket_Destroy(&listener);
        UTPSocketManager_Cleanup();
        peer.Stop();
    }
    UTPSocketStruct *Make()
    {
        UTPSocketStruct *s = nullptr;
        UTPSocket_Create(&s);
        sockets.push_back(s);
        return s;
    }
    int SharedFd() { return static_cast<int>(UTPSocketManager_GetSharedHandle()); }
    // Runs passes of both sides until done() holds; false after the deadline.
    bool PumpUntil(const std::function<bool()> &done, double seconds = 10)
    {
        auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
        // done() is asked before the first pass, so a condition that already holds costs no
        // traffic. It runs once per pass and may itself read, write or accept; after its first
        // true it is not called again.
        while (!done()) {
            if (Clock::now() > deadline)
                return false;
            UTPSocket_Process();
            peer.Pump();
            Idle({SharedFd(), peer.fd});
        }
        return true;
    }
    UTPSocketStruct *ConnectToPeer()
    {
        UTPSocketStruct *s = Make();
        EXPECT_EQ(UTPSocket_Connect(s, kLoopback, peer.port), 1);
        // Connect only starts the handshake. The wait covers both ends, because a test may use
        // peer.connection straight after this returns.
        EXPECT_TRUE(PumpUntil([&] { return s->connected == 1 && peer.connection != nullptr; }));
        return s;
    }
    UTPSocketStruct *AcceptFromPeer()
    {
        EXPECT_TRUE(peer.Connect("127.0.0.1", static_cast<uint16_t>(listener->port)));
        UTPSocketStruct *s = nullptr;
        // The wait stops at the first successful Accept, so s is not overwritten by a later call.
        // On a time-out s stays null, which is why callers assert on it.
        EXPECT_TRUE(PumpUntil([&] { return UTPSocket_Accept(listener, &s) == 1; }));
        if (s)
            sockets.push_back(s);
        return s;
    }
    // Reads until length bytes came or the deadline passed.
    std::vector<uint8_t> ReadAll(UTPSocketStruct *s, size_t length)
    {
        std::vector<uint8_t> got;
        uint8_t buffer[16384];
        // Each pass drains what is held until Read fails or hands out nothing. The result of the
        // wait is ignored: after a time-out the caller gets a shorter vector, and its own
        // comparison fails. The vector may also be longer than asked for.
        PumpUntil([&] {
            int32_t n = 0;
            while (UTPSocket_Read(s, buffer, sizeof buffer, &n) && n > 0)
                got.insert(got.end(), buffer, buffer + n);
            return got.size() >= length;
        });
        return got;
    }
    // Writes everything, as room appears.
    bool WriteAll(UTPSocketStruct *s, const std::vector<uint8_t> &data)
    {
        size_t at = 0;
        // A write may take only part of the data, so at moves by the accepted count and the rest
        // is offered again in the next pass. Done also requires writeHeld to be 0, meaning the
        // adapter's own buffer is empty. That does not show that the peer has the bytes, so tests
        // wait for peer.received separately.
        return PumpUntil([&] {
            int32_t n = 0;
            while (at < data.size() &&
                   UTPSocket_Write(s, data.data() + at, static_cast<int32_t>(data.size() - at), &n) && n > 0)
                at += static_cast<size_t>(n);
            return at == data.size() && s->writeHeld == 0;
        });
    }
};

std::vector<uint8_t> Bytes(size_t length, uint64_t seed)
{
    std::vector<uint8_t> v(length);
    Fill(v.data(), length, seed, 0);
    return v;
}

TEST_F(UTPSocketTest, ConnectsToALibutpPeerAndMovesBytesBothWays)
{
    UTPSocketStruct *s = ConnectToPeer();
    EXPECT_EQ(UTPSocket_IsOpen(s), 1);
    EXPECT_EQ(UTPSocket_IsIncoming(s), 0);
    // More than the write buffer takes in one call, so WriteAll has to go round several times
    // while the other direction is under way too.
    std::vector<uint8_t> out = Bytes(300000, 1), in = Bytes(250000, 2);
    peer.Write(in.data(), in.size());
    ASSERT_TRUE(WriteAll(s, out));
    std::vector<uint8_t> got = ReadAll(s, in.size());

    EXPECT_EQ(got, in);
    ASSERT_TRUE(PumpUntil([&] { return peer.received.size() >= out.size(); }));
    EXPECT_EQ(peer.received, out);
    uint64_t received = 0, sent = 0;
    // The totals count payload only: they equal the lengths of the two streams, with no packet
    // headers or resent data in them.
    UTPSocket_GetTotals(s, &received, &sent);
    EXPECT_EQ(received, in.size());
    EXPECT_EQ(sent, out.size());
    uint8_t address[4];
    uint32_t port = 0;
    ASSERT_EQ(UTPSocket_GetPeerAddress(s, address, &port), 1);
    EXPECT_EQ(port, peer.port);
    char text[SOCKET_TEXT_SIZE];
    ASSERT_EQ(UTPSocket_FormatAddress(s, text, sizeof text), 1);
    EXPECT_EQ(std::string(text), "127.0.0.1:" + std::to_string(peer.port));
}

TEST_F(UTPSocketTest, AcceptsAConnectionAndItsBytesWaitForTheInitiatorsFirstData)
{
    UTPSocketStruct *s = AcceptFromPeer();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(UTPSocket_IsIncoming(s), 1);
    // The only waiting connection has been taken, so the listener no longer counts as readable.
    EXPECT_EQ(listener->readable, 0);
    // Written before the initiator has sent anything: held until it has.
    std::vector<uint8_t> out = Bytes(100000, 3);
    int32_t n = 0;
    ASSERT_EQ(UTPSocket_Write(s, out.data(), static_cast<int32_t>(out.size()), &n), 1);
    EXPECT_EQ(n, 100000);
    peer.Write("go", 2);
    EXPECT_EQ(ReadAll(s, 2).size(), 2u);
    ASSERT_TRUE(PumpUntil([&] { return peer.received.size() >= out.size(); }));
    EXPECT_EQ(peer.received, out);
    // Starts as a non-null pointer to show that an Accept with nothing waiting writes null over
    // it.
    UTPSocketStruct *none = reinterpret_cast<UTPSocketStruct *>(1);
    EXPECT_EQ(UTPSocket_Accept(listener, &none), 0);
    EXPECT_EQ(none, nullptr);
}

TEST_F(UTPSocketTest, EndOfStreamHandsOutHeldBytesBeforeReportingTheEnd)
{
    UTPSocketStruct *s = AcceptFromPeer();
    ASSERT_NE(s, nullptr);
    std::vector<uint8_t> in = Bytes(100000, 4);
    peer.Write(in.data(), in.size());
    // Waits until the peer has nothing left to send and the whole stream sits unread in the
    // adapter, so that the close below arrives behind held bytes.
    ASSERT_TRUE(PumpUntil([&] { return peer.Pending() == 0 && s->readHeld >= in.size(); }));
    peer.Close();
    ASSERT_TRUE(PumpUntil([&] { return s->ended == 1; }));
    EXPECT_EQ(s->connected, 0);
    UTPSocketSelectStruct *read = nullptr;
    UTPSocketSelect_Create(&read);
    UTPSocketSelect_Add(read, s);
    int32_t count = 0;
    // With a wait time of zero, the ended socket must count as readable at once, or a reader would
    // not come back for the bytes still held.
    ASSERT_EQ(UTPSocketSelect_Wait(read, nullptr, nullptr, nullptr, 0, &count), 1);
    EXPECT_EQ(count, 1);
    UTPSocketSelect_Destroy(&read);
    // Ten bytes larger than the stream, so n shows that the read stopped at the end of the held
    // data and not at the end of the buffer.
    std::vector<uint8_t> got(in.size() + 10);
    int32_t n = 0;
    ASSERT_EQ(UTPSocket_Read(s, got.data(), static_cast<int32_t>(got.size()), &n), 1);
    got.resize(static_cast<size_t>(n));
    EXPECT_EQ(got, in);
    // Only now, with the buffer empty, does Read fail to report the end.
    EXPECT_EQ(UTPSocket_Read(s, got.data(), 10, &n), 0);
}

TEST_F(UTPSocketTest, AResetConnectionReachesTheExceptSetAndFailsReadAndWrite)
{
    UTPSocketStruct *s = ConnectToPeer();
    peer.Forget(); // the peer loses every connection without a word
    UTPSocketSelectStruct *except = nullptr, *write = nullptr;
    UTPSocketSelect_Create(&except);
    UTPSocketSelect_Create(&write);
    std::vector<uint8_t> out = Bytes(5000, 5);
    int32_t n = 0;
    // The adapter does not know of the loss yet, so the write succeeds. Its data then reaches a
    // peer that no longer knows the connection, and the reset that comes back sets s->error.
    ASSERT_EQ(UTPSocket_Write(s, out.data(), static_cast<int32_t>(out.size()), &n), 1);
    ASSERT_TRUE(PumpUntil([&] { return s->error != 0; }));
    EXPECT_EQ(s->error, SOCKET_ERROR_CONNRESET);
    UTPSocketSelect_Add(except, s);
    UTPSocketSelect_Add(write, s);
    int32_t count = 0;
    ASSERT_EQ(UTPSocketSelect_Wait(nullptr, write, except, nullptr, 0, &count), 1);
    // One socket in two sets counts twice. The failed socket is ready in the write set as well, so
    // a waiting writer wakes and sees its write fail.
    EXPECT_EQ(count, 2);
    EXPECT_EQ(UTPSocketSelect_IsSet(except, s), 1);
    EXPECT_EQ(UTPSocket_Write(s, out.data(), 10, &n), 0);
    uint8_t b[4];
    EXPECT_EQ(UTPSocket_Read(s, b, 4, &n), 0);
    UTPSocketSelect_Destroy(&except);
    UTPSocketSelect_Destroy(&write);
}

TEST_F(UTPSocketTest, ARefusedConnectReachesTheExceptSetWith10061)
{
    // A datagram port that nobody uses: the network's report refuses the connect.
    UtpPeer gone;
    // Starting and stopping a peer yields the number of a port that was free a moment ago.
    ASSERT_TRUE(gone.Start());
    uint16_t deadPort = gone.port;
    gone.Stop();
    UTPSocketStruct *s = Make();
    // Connect answers 1 although nobody listens, because the refusal arrives only in a later pass.
    ASSERT_EQ(UTPSocket_Connect(s, kLoopback, deadPort), 1);
    UTPSocketSelectStruct *except = nullptr;
    UTPSocketSelect_Create(&except);
    ASSERT_TRUE(PumpUntil([&] {
        // The set is emptied and refilled for each wait, so the outcome does not depend on what
        // the last wait left in it, and repeated Adds cannot pile up entries for the same socket.
        UTPSocketSelect_Clear(except);
        UTPSocketSelect_Add(except, s);
        int32_t count = 0;
        UTPSocketSelect_Wait(nullptr, nullptr, except, nullptr, 0, &count);
        return count == 1;
    }, 5));
    EXPECT_EQ(s->error, SOCKET_ERROR_CONNREFUSED);
    EXPECT_EQ(s->connected, 0);
    UTPSocketSelect_Destroy(&except);
}

TEST_F(UTPSocketTest, WriteTakesAtMostTheWriteBuffer)
{
    UTPSocketStruct *s = Make();
    // Not yet connected: nothing leaves the buffer.
    ASSERT_EQ(UTPSocket_Connect(s, kLoopback, peer.port), 1);
    std::vector<uint8_t> out = Bytes(300000, 6);
    int32_t n = 0;
    ASSERT_EQ(UTPSocket_Write(s, out.data(), 300000, &n), 1);
    EXPECT_EQ(n, UTP_WRITE_BUFFER_SIZE);
    // Pointer and length are worked out from the old n before the call overwrites it. A full
    // buffer is no error: Write answers 1 and takes 0 bytes, which callers must read as a request
    // to try later.
    ASSERT_EQ(UTPSocket_Write(s, out.data() + n, 300000 - n, &n), 1);
    EXPECT_EQ(n, 0);
    // Once connected, the buffer drains into libutp and takes the rest.
    ASSERT_TRUE(PumpUntil([&] { return s->connected == 1 && s->writeHeld < UTP_WRITE_BUFFER_SIZE; }));
    // The first call took exactly one buffer and the second nothing, so the stream goes on from
    // here.
    size_t at = UTP_WRITE_BUFFER_SIZE;
    ASSERT_TRUE(PumpUntil([&] {
        if (at < out.size() && UTPSocket_Write(s, out.data() + at, static_cast<int32_t>(out.size() - at), &n))
            at += static_cast<size_t>(n);
        return peer.received.size() == out.size();
    }));
    EXPECT_EQ(peer.received, out);
}

TEST_F(UTPSocketTest, PendingLimitRefusesConnectionsBeyondIt)
{
    UTPSocket_SetBacklog(listener, 0);
    ASSERT_TRUE(peer.Connect("127.0.0.1", static_cast<uint16_t>(listener->port)));
    auto until = Clock::now() + std::chrono::milliseconds(300);
    // The condition looks only at the clock. Pumping for 300 ms gives a wrongly accepted
    // connection time to show itself before its absence is checked.
    PumpUntil([&] { return Clock::now() > until; });
    UTPSocketStruct *s = nullptr;
    EXPECT_EQ(UTPSocket_Accept(listener, &s), 0);
    EXPECT_FALSE(peer.connected);
    // With room for one, the first waits and the second is refused.
    UTPSocket_SetBacklog(listener, 1);
    UtpPeer second;
    ASSERT_TRUE(second.Start());
    // The peer starts afresh, so that its earlier attempt cannot take the single place ahead of
    // the new one.
    peer.Stop();
    ASSERT_TRUE(peer.Start());
    ASSERT_TRUE(peer.Connect("127.0.0.1", static_cast<uint16_t>(listener->port)));
    // The first connection must be waiting before the second dials, otherwise either could get the
    // place.
    ASSERT_TRUE(PumpUntil([&] { return listener->readable == 1; }));
    ASSERT_TRUE(second.Connect("127.0.0.1", static_cast<uint16_t>(listener->port)));
    until = Clock::now() + std::chrono::milliseconds(300);
    PumpUntil([&] {
        // PumpUntil knows only the fixture's peer, so the second one is pumped from inside the
        // condition.
        second.Pump();
        return Clock::now() > until;
    });
    EXPECT_FALSE(second.connected);
    ASSERT_EQ(UTPSocket_Accept(listener, &s), 1);
    sockets.push_back(s);
    // The queue is empty after one Accept, which shows that the second connection was not put in
    // it.
    EXPECT_EQ(UTPSocket_Accept(listener, &s), 0);
    second.Stop();
}

TEST_F(UTPSocketTest, ReadBufferGrowsInSteps)
{
    UTPSocketStruct *s = AcceptFromPeer();
    ASSERT_NE(s, nullptr);
    std::vector<uint8_t> in = Bytes(70000, 7);
    peer.Write(in.data(), in.size());
    ASSERT_TRUE(PumpUntil([&] { return s->readHeld == in.size(); }));
    // 70000 bytes do not fit in 65536 but do fit in 131072, so the capacity is a step above the
    // need and not the exact size.
    EXPECT_EQ(s->readCapacity, 131072u);
    // Held bytes make a zero-time wait count the socket at once.
    UTPSocketSelectStruct *read = nullptr;
    UTPSocketSelect_Create(&read);
    UTPSocketSelect_Add(read, s);
    int32_t count = 0;
    auto start = Clock::now();
    ASSERT_EQ(UTPSocketSelect_Wait(read, nullptr, nullptr, nullptr, 0, &count), 1);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_EQ(count, 1);
    UTPSocketSelect_Destroy(&read);
}

TEST_F(UTPSocketTest, APeerThatOverrunsTheReadBufferCapFailsTheConnection)
{
    UTPSocketStruct *s = AcceptFromPeer();
    ASSERT_NE(s, nullptr);
    // Announce a window far past the cap, as a peer ignoring ours would behave.
    ASSERT_EQ(UTPSocket_SetReceiveBuffer(s, 16 << 20), 1);
    // 4 MiB lies within the announced window of 16 MiB, so the window does not hold the peer back.
    // The test reads nothing and needs UTP_READ_BUFFER_CAP to be below this size.
    std::vector<uint8_t> in = Bytes(4 << 20, 8);
    peer.Write(in.data(), in.size());
    ASSERT_TRUE(PumpUntil([&] { return s->error != 0; }));
    EXPECT_EQ(s->error, SOCKET_ERROR_NOBUFS);
    EXPECT_LE(s->readHeld, static_cast<uint32_t>(UTP_READ_BUFFER_CAP));
    // The connection pointer may be cleared some passes after the error is set, hence a second
    // wait.
    ASSERT_TRUE(PumpUntil([&] { return s->connection == nullptr; }));
    uint8_t b[16];
    int32_t n = 0;
    // Unlike the plain end of a stream, an error makes Read fail straight away, whatever was held
    // before.
    EXPECT_EQ(UTPSocket_Read(s, b, sizeof b, &n), 0);
    EXPECT_EQ(UTPSocket_IsOpen(s), 0);
}

TEST_F(UTPSocketTest, DatagramsTheSocketRefusesQueueUpTo32AndGoInTheNextPass)
{
    // "None" maps to the broadcast address, which a socket without the broadcast
    // option may not send to: every connect's first datagram is refused at once.
    const uint8_t none[4] = {0, 0, 0, 1};
    // 40 connects are more than the queue takes. Those beyond it still answer 1, although their
    // datagrams find no place.
    for (int i = 0; i < 40; i++)
        ASSERT_EQ(UTPSocket_Connect(Make(), none, 9), 1);
    EXPECT_EQ(UTPSocketManager_GetQueued(), UTP_QUEUE_SIZE);
    UTPSocket_Process();
    // One pass leaves the queue empty, even though the address is no easier to reach than before.
    EXPECT_EQ(UTPSocketManager_GetQueued(), 0);
}

TEST_F(UTPSocketTest, CloseEndsThePeersStream)
{
    UTPSocketStruct *s = ConnectToPeer();
    std::vector<uint8_t> out = Bytes(1000, 9);
    ASSERT_TRUE(WriteAll(s, out));
    peer.Write("unread", 6); // bytes we never read do not keep the close back
    // Both halves matter: our bytes have arrived, so nothing unsent can delay the close, and the
    // peer's six bytes are held here unread.
    ASSERT_TRUE(PumpUntil([&] { return peer.received.size() == out.size() && s->readHeld == 6; }));
    ASSERT_EQ(UTPSocket_Close(s), 1);
    // The socket stops being open at once, while the peer learns of the end only after further
    // passes.
    EXPECT_EQ(UTPSocket_IsOpen(s), 0);
    EXPECT_TRUE(PumpUntil([&] { return peer.ended; }, 3));
}

TEST_F(UTPSocketTest, SecondBindChangesNothingAndSetsAreCapped)
{
    UTPSocketStruct *other = Make();
    // The listener's bind in SetUp already settled the shared socket. A later bind reports success
    // but records no port.
    EXPECT_EQ(UTPSocket_Bind(other, kLoopback, 1), 1);
    EXPECT_EQ(other->port, 0u);
    UTPSocketSelectStruct *set = nullptr;
    UTPSocketSelect_Create(&set);
    // Adding does not look for duplicates, so one socket is enough to fill the set. The 65th Add
    // is dropped without an error.
    for (int i = 0; i < 65; i++)
        UTPSocketSelect_Add(set, other);
    EXPECT_EQ(set->count, 64);
    // Takes out a single entry and not all the copies: 64 becomes 63.
    UTPSocketSelect_Remove(set, other);
    EXPECT_EQ(set->count, 63);
    int32_t count = 0;
    auto start = Clock::now();
    ASSERT_EQ(UTPSocketSelect_Wait(set, nullptr, nullptr, nullptr, 20, &count), 1);
    // The wait is asked to last 20 ms. The check accepts 15 to leave room for timer rounding.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(15));
    EXPECT_EQ(count, 0);
    UTPSocketSelect_Destroy(&set);
}

TEST_F(UTPSocketTest, RecordsTheManagerOutlivesLearnTheirConnectionIsGone)
{
    UTPSocketStruct *s = ConnectToPeer();
    // Only the listener is destroyed first. The connected socket is left alive on purpose, so that
    // the cleanup has to deal with it.
    UTPSocket_Destroy(&listener);
    UTPSocketManager_Cleanup();
    // The cleanup marks the surviving record and clears its connection, so later calls on it fail
    // instead of reaching for a connection that no longer exists.
    EXPECT_EQ(s->destroyed, 1);
    EXPECT_EQ(s->connection, nullptr);
    int32_t n = 0;
    uint8_t b[4] = {};
    EXPECT_EQ(UTPSocket_Write(s, b, 4, &n), 0);
    EXPECT_EQ(UTPSocket_Read(s, b, 4, &n), 0);
    // TearDown will destroy a listener and clean up a manager, so both are made again. A new
    // manager does not bring the old socket back to life.
    ASSERT_EQ(UTPSocketManager_Startup(), 1);
    EXPECT_EQ(UTPSocket_IsOpen(s), 0);
    UTPSocket_Create(&listener);
}

// ---- A second copy of the adapter in another process ----------------------

const size_t kTenMegabytes = 10u << 20;

// The child: listens, accepts one connection, hashes what it receives and sends its
// own stream; reports its port and then the hash through the pipe.
[[noreturn]] void EchoChild(int report)
{
    Socket_Startup();
    UTPSocketManager_Startup();
    UTPSocketStruct *l = nullptr, *s = nullptr;
    UTPSocket_Create(&l);
    // The child leaves through _exit, because a normal exit would run the handlers and flush the
    // buffers it inherited from the test program. The codes 2 to 5 tell the failing steps apart in
    // the parent's message.
    if (!UTPSocket_Bind(l, kLoopback, 0))
        _exit(2);
    UTPSocket_SetBacklog(l, 4);
    uint32_t port = l->port;
    if (write(report, &port, sizeof port) != sizeof port)
        _exit(3);
    Sha1 hash;
    size_t received = 0, sent = 0;
    std::vector<uint8_t> chunk(65536), buffer(65536);
    auto deadline = Clock::now() + std::chrono::seconds(60);
    bool reported = false;
    while (Clock::now() < deadline) {
        UTPSocket_Process();
        if (!s)
            UTPSocket_Accept(l, &s);
        if (s) {
            int32_t n = 0;
            while (UTPSocket_Read(s, buffer.data(), static_cast<int32_t>(buffer.size()), &n) && n > 0) {
                hash.Add(buffer.data(), static_cast<size_t>(n));
                received += static_cast<size_t>(n);
            }
            while (sent < kTenMegabytes) {
                size_t want = std::min(chunk.size(), kTenMegabytes - sent);
                // Regenerates the stream from the exact count accepted so far, so a short write
                // loses and repeats nothing. Seed 22 is the child's stream and 11 the parent's.
                Fill(chunk.data(), want, 22, sent);
                if (!UTPSocket_Write(s, chunk.data(), static_cast<int32_t>(want), &n) || n == 0)
                    break;
                sent += static_cast<size_t>(n);
            }
            // Hex finishes the digest, so the flag keeps this to one call. The loop goes on
            // afterwards, because the child's own data may still be on its way out.
            if (!reported && received >= kTenMegabytes) {
                std::string hex = hash.Hex();
                if (write(report, hex.data(), 40) != 40)
                    _exit(4);
                reported = true;
            }
            // The parent's close ends the loop. Leaving sooner could cut off data the parent has
            // not received yet.
            if (s->ended)
                break;
        }
        Idle({static_cast<int>(UTPSocketManager_GetSharedHandle())});
    }
    _exit(reported ? 0 : 5);
}

TEST(UTPSocketProcesses, TenMegabytesEachWayWithASecondAdapterInAnotherProcess)
{
    int pipes[2];
    ASSERT_EQ(pipe(pipes), 0);
    // The fork comes before the manager is started here, so each process starts its own and they
    // share no socket.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipes[0]);
        EchoChild(pipes[1]);
    }
    // With this copy closed, the child holds the only write end. If it dies early, the read below
    // returns 0 instead of blocking.
    close(pipes[1]);
    uint32_t port = 0;
    ASSERT_EQ(read(pipes[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    // The first read was meant to block until the child had bound its port. From here on the pipe
    // is looked at once per pass and must not stop the traffic.
    fcntl(pipes[0], F_SETFL, O_NONBLOCK);

    ASSERT_EQ(Socket_Startup(), 1);
    ASSERT_EQ(UTPSocketManager_Startup(), 1);
    UTPSocketStruct *l = nullptr, *s = nullptr;
    UTPSocket_Create(&l);
    ASSERT_EQ(UTPSocket_Bind(l, kLoopback, 0), 1);
    UTPSocket_Create(&s);
    ASSERT_EQ(UTPSocket_Connect(s, kLoopback, port), 1);
    Sha1 got, sentHash;
    size_t received = 0, sent = 0;
    std::vector<uint8_t> chunk(65536), buffer(65536);
    std::string childHash;
    auto deadline = Clock::now() + std::chrono::seconds(60);
    // The hash comes only after the child has received everything, which may be later than our
    // last byte, so the loop waits for both.
    while (Clock::now() < deadline && (received < kTenMegabytes || childHash.size() < 40)) {
        UTPSocket_Process();
        int32_t n = 0;
        while (UTPSocket_Read(s, buffer.data(), static_cast<int32_t>(buffer.size()), &n) && n > 0) {
            got.Add(buffer.data(), static_cast<size_t>(n));
            received += static_cast<size_t>(n);
        }
        while (s->connected && sent < kTenMegabytes) {
            size_t want = std::min(chunk.size(), kTenMegabytes - sent);
            Fill(chunk.data(), want, 11, sent);
            if (!UTPSocket_Write(s, chunk.data(), static_cast<int32_t>(want), &n) || n == 0)
                break;
            // Only the accepted part of the chunk is hashed. The rest is generated again and
            // hashed when it is taken.
            sentHash.Add(chunk.data(), static_cast<size_t>(n));
            sent += static_cast<size_t>(n);
        }
        char hex[40];
        // Asks just for the digits still missing, so childHash cannot grow past 40. An empty pipe
        // gives -1, which is skipped.
        ssize_t r = read(pipes[0], hex, sizeof hex - childHash.size());
        if (r > 0)
            childHash.append(hex, static_cast<size_t>(r));
        Idle({static_cast<int>(UTPSocketManager_GetSharedHandle()), pipes[0]});
    }
    EXPECT_EQ(received, kTenMegabytes);
    std::vector<uint8_t> expected(kTenMegabytes);
    Fill(expected.data(), expected.size(), 22, 0);
    EXPECT_EQ(got.Hex(), Sha1Hex(expected));
    EXPECT_EQ(childHash, sentHash.Hex());
    UTPSocket_Close(s);
    auto closing = Clock::now() + std::chrono::milliseconds(200);
    // The passes go on for 200 ms after the close, so that its packets get out and the child can
    // see the end of the stream.
    while (Clock::now() < closing)
        UTPSocket_Process();
    int status = 0;
    // A result of 0 means the child is still running; it is killed and that is no failure. Only a
    // child that ended by itself is judged by its exit status.
    if (waitpid(child, &status, WNOHANG) == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child ended early, status " << status;
    }
    UTPSocket_Destroy(&s);
    UTPSocket_Destroy(&l);
    UTPSocketManager_Cleanup();
    close(pipes[0]);
}

// ---- libtorrent's uTP stack ---------------------------------------------------

const char kLibtorrentPeer[] = R"(
import libtorrent as lt, os, sys, time
d, encryption = sys.argv[1], sys.argv[2]
policy = {'enabled': lt.enc_policy.enabled, 'forced': lt.enc_policy.forced}[encryption]
path = os.path.join(d, 'data.bin')
open(path, 'wb').write(bytes(range(256)) * 256)
fs = lt.file_storage(); lt.add_files(fs, path)
t = lt.create_torrent(fs, 16384); lt.set_piece_hashes(t, d)
info = lt.torrent_info(t.generate())
s = lt.session({'listen_interfaces': '127.0.0.1:0', 'enable_incoming_tcp': False, 'enable_outgoing_tcp': False,
                'enable_incoming_utp': True, 'enable_outgoing_utp': True, 'enable_dht': False,
                'enable_lsd': False, 'enable_upnp': False, 'enable_natpmp': False,
                'min_reconnect_time': 0, 'allow_multiple_connections_per_ip': True,
                'out_enc_policy': policy, 'in_enc_policy': policy})
h = s.add_torrent({'ti': info, 'save_path': d})
# Connections for a torrent that is still being checked are refused: wait for seeding.
for i in range(200):
    if s.is_listening() and h.status().state == lt.torrent_status.seeding: break
    time.sleep(0.05)
print(str(info.info_hashes().v1), s.listen_port(), flush=True)
# Then dial the port we are given, over uTP (its TCP is off).
line = sys.stdin.readline()
if line.strip():
    h.connect_peer(('127.0.0.1', int(line)), 0)
sys.stdin.read()
)";

// The script above as a child process in its own temporary folder, ended by its pid.
struct LibtorrentUtpChild {
    // mkdtemp replaces the X characters in place, so after Start this holds the real folder name.
    char folder[32] = "/tmp/quenbry-lt-XXXXXX";
    pid_t pid = -1;
    int input = -1; // the child ends when this closes
    FILE *output = nullptr;
    std::string hash; // 40 hex digits
    uint32_t port = 0;

    static bool Available()
    {
        // Runs a short import to learn whether the module is there. The tests skip themselves when
        // it is not.
        return access("/usr/bin/python3", X_OK) == 0 &&
               std::system("/usr/bin/python3 -c 'import libtorrent' 2>/dev/null") == 0;
    }
    bool Start(const char *encryption)
    {
        if (!mkdtemp(folder))
            return false;
        std::string script = std::string(folder) + "/peer.py";
        FILE *f = std::fopen(script.c_str(), "w");
        if (!f)
            return false;
        std::fputs(kLibtorrentPeer, f);
        std::fclose(f);
        int toChild[2], fromChild[2];
        if (pipe(toChild) != 0 || pipe(fromChild) != 0)
            return false;
        pid = fork();
        if (pid == 0) {
            // The script talks through its standard streams: it prints the info hash and port to
            // one pipe and reads a port to dial from the other.
            dup2(toChild[0], 0);
            dup2(fromChild[1], 1);
            // Needed for a clean end: if the child kept this write end of its own input, the
            // script's last read would not finish when Stop closes the parent's end.
            close(toChild[1]);
            close(fromChild[0]);
            execl("/usr/bin/python3", "python3", script.c_str(), folder, encryption, static_cast<char *>(nullptr));
            // Reached only if execl fails. The parent then finds the pipe closed without a line,
            // and Start returns false.
            _exit(127);
        }
        close(toChild[0]);
        close(fromChild[1]);
        input = toChild[1];
        output = fdopen(fromChild[0], "r");
        char text[64] = "";
        unsigned listening = 0;
        // Blocks until the script prints its line, which can take about ten seconds: 200 rounds of
        // 0.05 s while it waits to be seeding. After a false return the child and pipes are still
        // there for Stop to clear up.
        if (pid < 0 || std::fscanf(output, "%63s %u", text, &listening) != 2 || std::strlen(text) != 40 ||
            listening == 0)
            return false;
        hash = text;
        port = listening;
        return true;
    }
    // The handshake's first 48 bytes: protocol, reserved bits and the info hash.
    void HandshakeStart(uint8_t *out) const
    {
        // The parts are 1 + 19 + 8 + 20 = 48 bytes, so the info hash begins at offset 28.
        out[0] = 19;
        std::memcpy(out + 1, "BitTorrent protocol", 19);
        std::memset(out + 20, 0, 8);
        // Digits 2i and 2i + 1 make byte 28 + i. This needs the 40 digits that Start has checked
        // for.
        for (int i = 0; i < 20; i++)
            std::sscanf(hash.c_str() + 2 * i, "%2hhx", &out[28 + i]);
    }
    void Stop()
    {
        // Must come before the wait below: closing the input ends the script's last read, and the
        // child can then exit by itself. The kill is for one that has not done so after ten
        // seconds.
        if (input >= 0)
            close(input);
        input = -1;
        if (output)
            std::fclose(output);
        output = nullptr;
        auto deadline = Clock::now() + std::chrono::seconds(10);
        int status = 0;
        while (pid > 0 && waitpid(pid, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                break;
            }
            usleep(10000);
        }
        pid = -1;
        if (folder[std::strlen(folder) - 1] != 'X')
            std::system((std::string("rm -rf ") + folder).c_str());
        // An empty name tells the destructor that Stop has already run. That matters because Stop
        // looks at the name's last character.
        folder[0] = 0;
    }
    ~LibtorrentUtpChild()
    {
        // Covers a test that leaves early through a failed assertion, so the child does not
        // outlive it.
        if (folder[0])
            Stop();
    }
};

TEST(UTPSocketLibtorrent, BitTorrentHandshakesOverUtpBothWays)
{
    if (!LibtorrentUtpChild::Available())
        GTEST_SKIP() << "python3-libtorrent is not installed";
    LibtorrentUtpChild child;
    // The outcome is kept and asserted only after child.Stop(). For the same reason the block
    // below uses EXPECT, so that a failure does not skip its cleanup.
    bool ok = child.Start("enabled");

    std::string reply, incoming;
    uint8_t handshake[68] = {};
    if (ok) {
        Socket_Startup();
        UTPSocketManager_Startup();
        UTPSocketStruct *l = nullptr, *s = nullptr;
        UTPSocket_Create(&l);
        EXPECT_EQ(UTPSocket_Bind(l, kLoopback, 0), 1);
        UTPSocket_Create(&s);
        EXPECT_EQ(UTPSocket_Connect(s, kLoopback, child.port), 1);
        child.HandshakeStart(handshake);
        // The 20 bytes of the peer id complete the handshake: 48 + 20 = 68.
        std::memcpy(handshake + 48, "-QY0001-abcdefghijkl", 20);
        int32_t n = 0;
        // The connect is still under way here. All 68 bytes are taken into the write buffer and
        // leave once the connection stands.
        EXPECT_EQ(UTPSocket_Write(s, handshake, sizeof handshake, &n), 1);
        EXPECT_EQ(n, 68);
        uint8_t buffer[1024];
        auto deadline = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < deadline && reply.size() < 68) {
            UTPSocket_Process();
            while (UTPSocket_Read(s, buffer, sizeof buffer, &n) && n > 0)
                reply.append(reinterpret_cast<char *>(buffer), static_cast<size_t>(n));
            // Gives up early when the connection has failed or ended, so that the full 20 seconds
            // are not spent on it.
            if (s->error != 0 || (!s->connected && s->ended))
                break;
            Idle({static_cast<int>(UTPSocketManager_GetSharedHandle())});
        }
        EXPECT_EQ(s->error, 0);
        // The accept loop below tests s for null, so it relies on Destroy clearing the pointer.
        UTPSocket_Destroy(&s);

        // The other way round: libtorrent dials our listener and speaks first.
        UTPSocket_SetBacklog(l, 4);
        // The newline completes the line that the script's readline is waiting for; it then dials
        // this port.
        std::string portLine = std::to_string(l->port) + "\n";
        EXPECT_EQ(write(child.input, portLine.data(), portLine.size()), static_cast<ssize_t>(portLine.size()));
        deadline = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < deadline && incoming.size() < 68) {
            UTPSocket_Process();
            if (!s)
                UTPSocket_Accept(l, &s);
            while (s && UTPSocket_Read(s, buffer, sizeof buffer, &n) && n > 0)
                incoming.append(reinterpret_cast<char *>(buffer), static_cast<size_t>(n));
            Idle({static_cast<int>(UTPSocketManager_GetSharedHandle())});
        }
        if (s) {
            EXPECT_EQ(UTPSocket_IsIncoming(s), 1);
            UTPSocket_Destroy(&s);
        }
        UTPSocket_Destroy(&l);
        UTPSocketManager_Cleanup();
        if (reply.size() >= 68) {
            // The literal is split because the B after \x13 would otherwise be read as another hex
            // digit of the escape.
            EXPECT_EQ(reply.substr(0, 20), std::string("\x13" "BitTorrent protocol"));
            EXPECT_EQ(reply.substr(28, 20), std::string(reinterpret_cast<char *>(handshake + 28), 20));
        }
    }
    child.Stop();
    ASSERT_TRUE(ok) << "the libtorrent peer did not start";
    EXPECT_GE(reply.size(), 68u);
    ASSERT_GE(incoming.size(), 68u);
    EXPECT_EQ(incoming.substr(0, 20), std::string("\x13" "BitTorrent protocol"));
    EXPECT_EQ(incoming.substr(28, 20), reply.substr(28, 20)); // the same info hash
}

// A peer that insists on encryption closes at once on a plain handshake; its FIN
// leads with a close-reason extension. The close must reach the reader as the end
// of the stream (a failing read), not leave the connection open until a time-out.
TEST(UTPSocketLibtorrent, ARemoteCloseDuringTheHandshakeEndsTheStream)
{
    if (!LibtorrentUtpChild::Available())
        GTEST_SKIP() << "python3-libtorrent is not installed";
    LibtorrentUtpChild child;
    // With forced encryption the peer turns down the plain handshake sent below.
    ASSERT_TRUE(child.Start("forced")) << "the libtorrent peer did not start";
    Socket_Startup();
    UTPSocketManager_Startup();
    UTPSocketStruct *l = nullptr, *s = nullptr;
    UTPSocket_Create(&l);
    EXPECT_EQ(UTPSocket_Bind(l, kLoopback, 0), 1);
    UTPSocket_Create(&s);
    EXPECT_EQ(UTPSocket_Connect(s, kLoopback, child.port), 1);
    uint8_t handshake[48];
    child.HandshakeStart(handshake);
    int32_t n = 0;
    EXPECT_EQ(UTPSocket_Write(s, handshake, sizeof handshake, &n), 1);
    uint8_t buffer[256];
    int readOk = 1;
    // Far below the engine's handshake time-out; the close comes within milliseconds.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline && s->error == 0 && !s->destroyed) {
        UTPSocket_Process();
        // Read is tried only once the connect has finished or ended, so a failure cannot stem from
        // a connect still under way.
        if (s->connected || s->ended) {
            readOk = UTPSocket_Read(s, buffer, sizeof buffer, &n);
            if (!readOk)
                break;
        }
        Idle({static_cast<int>(UTPSocketManager_GetSharedHandle())});
    }
    // Ended without an error marks an orderly close, in contrast to a reset, which would set
    // s->error.
    EXPECT_EQ(s->ended, 1);
    EXPECT_EQ(s->error, 0);
    EXPECT_EQ(readOk, 0);
    UTPSocketSelectStruct *read = nullptr;
    UTPSocketSelect_Create(&read);
    UTPSocketSelect_Add(read, s);
    int32_t count = 0;
    EXPECT_EQ(UTPSocketSelect_Wait(read, nullptr, nullptr, nullptr, 0, &count), 1);
    EXPECT_EQ(count, 1); // readable, so a waiting reader wakes for the end
    UTPSocketSelect_Destroy(&read);
    UTPSocket_Destroy(&s);
    UTPSocket_Destroy(&l);
    UTPSocketManager_Cleanup();
    child.Stop();
}

} // namespace
