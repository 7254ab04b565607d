// Sockets over loopback (would-block against close, refused connects, waits and
// their cancel, datagrams), select sets, the rate windows and limits on the virtual
// clock, and the address vocabulary.
#include "net/socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/kernel.h"

namespace {

// Exercises the socket layer on real loopback connections, then its rate accounting on a clock
// moved by hand, then address conversion, URL parsing and name lookup. SocketTest keeps its
// sockets in one vector, so a test may close or abandon them and TearDown still destroys them.
// SocketRatesTest has a single unopened socket and feeds byte counts straight into the counters,
// so its figures do not depend on real traffic. The adapter test runs in a forked child, whose
// exit status carries the result back.
const uint8_t kLoopback[4] = {127, 0, 0, 1};

struct SocketTest : ::testing::Test {
    std::vector<SocketStruct *> sockets;
    void SetUp() override { ASSERT_EQ(Socket_Startup(), 1); }
    void TearDown() override
    {
        // Taken by reference because Socket_Destroy needs the address of the pointer itself.
        for (SocketStruct *&s : sockets)
            Socket_Destroy(&s);
    }
    SocketStruct *Make()
    {
        SocketStruct *s = nullptr;
        Socket_Create(&s);
        sockets.push_back(s);
        return s;
    }
    SocketStruct *Opened(int32_t kind)
    {
        SocketStruct *s = Make();
        EXPECT_EQ(Socket_Open(s, kind), 1);
        return s;
    }
    // Binding to port 0 lets the system choose a free port, which is then read back for the
    // caller. A fixed number could collide with another process or a parallel run.
    SocketStruct *Listener(uint32_t *port)
    {
        SocketStruct *s = Opened(SOCKET_KIND_TCP);
        EXPECT_EQ(Socket_Bind(s, kLoopback, 0), 1);
        EXPECT_EQ(Socket_Listen(s), 1);
        uint8_t a[4];
        EXPECT_EQ(Socket_GetLocalAddress(s, a, port), 1);
        return s;
    }
    // A loopback port that is bound but never listens: connects to it are refused.
    uint32_t DeadPort()
    {
        // The socket stays open until TearDown, which keeps the port reserved so that no other
        // program can start listening on it during the test.
        SocketStruct *s = Opened(SOCKET_KIND_TCP);
        EXPECT_EQ(Socket_Bind(s, kLoopback, 0), 1);
        uint8_t a[4];
        uint32_t port = 0;
        EXPECT_EQ(Socket_GetLocalAddress(s, a, &port), 1);
        return port;
    }
    void Pair(SocketStruct **client, SocketStruct **server)
    {
        uint32_t port = 0;
        // Connect and accept can run one after the other on a single thread because the kernel
        // completes the handshake for a listening socket before anyone accepts. The listener must
        // therefore exist before the connect.
        SocketStruct *listener = Listener(&port);
        *client = Opened(SOCKET_KIND_TCP);
        ASSERT_EQ(Socket_Connect(*client, kLoopback, port), 1);
        ASSERT_EQ(Socket_Accept(listener, server), 1);
        // The accepted socket comes from Socket_Accept and not from Make, so it has to be added by
        // hand for TearDown to destroy it.
        sockets.push_back(*server);
        EXPECT_EQ(Socket_IsIncoming(*server), 1);
        EXPECT_EQ(Socket_IsIncoming(*client), 0);
    }
};

TEST_F(SocketTest, BlockingConnectAcceptSendAndRead)
{
    SocketStruct *c, *s;
    Pair(&c, &s);
    uint8_t a[4];
    uint32_t port = 0;
    ASSERT_EQ(Socket_GetAddress(s, a, &port), 1);
    EXPECT_EQ(Socket_IPEquals(a, kLoopback), 1);
    char text[SOCKET_TEXT_SIZE];
    ASSERT_EQ(Socket_FormatAddress(c, text, sizeof text), 1);
    // The port varies from run to run, so only the prefix is compared; rfind with position 0
    // matches at the start or not at all.
    EXPECT_EQ(std::string(text).rfind("127.0.0.1:", 0), 0u);
    int32_t n = 0;
    ASSERT_EQ(Socket_Send(c, "hello", 5, &n), 1);
    EXPECT_EQ(n, 5);
    char buffer[16];
    ASSERT_EQ(Socket_Read(s, buffer, sizeof buffer, &n), 1);
    // The five bytes were sent without a terminator, so the string has to be built from the
    // returned count.
    EXPECT_EQ(std::string(buffer, n), "hello");
    uint64_t received = 0, sent = 0;
    Socket_GetTotals(c, &received, &sent);
    EXPECT_EQ(sent, 5u);
    Socket_GetTotals(s, &received, &sent);
    EXPECT_EQ(received, 5u);
}

// A caller tells the two cases apart by the return value: 1 with a count of 0 means nothing has
// arrived yet, while 0 with error 0 means the peer has finished sending.
TEST_F(SocketTest, WouldBlockIsZeroBytesAndOrderlyCloseIsFailureWithNoError)
{
    SocketStruct *c, *s;
    Pair(&c, &s);
    ASSERT_EQ(Socket_SetBlocking(s, 0), 1);
    char buffer[16];
    int32_t n = -1;
    EXPECT_EQ(Socket_Read(s, buffer, sizeof buffer, &n), 1);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(Socket_GetError(s), 0);
    ASSERT_EQ(Socket_Close(c), 1);
    SocketSetStruct *read = nullptr;
    SocketSet_Create(&read);
    SocketSet_Add(read, s);
    int32_t count = 0;
    // Waits until the close has reached this end. Without it the non-blocking read could still
    // find nothing there and return 1 with zero bytes.
    ASSERT_EQ(Socket_Wait(read, nullptr, nullptr, nullptr, 2000, &count), 1);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(Socket_Read(s, buffer, sizeof buffer, &n), 0);
    EXPECT_EQ(Socket_GetError(s), 0);
    EXPECT_STREQ(Socket_GetLastErrorText(s), "No Error");
    SocketSet_Destroy(&read);
}

TEST_F(SocketTest, BlockingConnectToARefusingPortFailsAtOnceWith10061)
{
    uint32_t port = DeadPort();
    SocketStruct *c = Opened(SOCKET_KIND_TCP);
    // The two-second bound separates an immediate refusal from a connect that sits until some
    // timeout expires.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Socket_Connect(c, kLoopback, port), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(Socket_GetError(c), SOCKET_ERROR_CONNREFUSED);
    EXPECT_STREQ(Socket_GetLastErrorText(c), "Connection refused");
}

// Starting the connect succeeds because its outcome is not known yet. The refusal first shows as
// membership in the except set, and the following read fails with the actual error code.
TEST_F(SocketTest, NonBlockingRefusedConnectReachesTheExceptSet)
{
    uint32_t port = DeadPort();
    SocketStruct *c = Opened(SOCKET_KIND_TCP);
    ASSERT_EQ(Socket_SetBlocking(c, 0), 1);
    ASSERT_EQ(Socket_Connect(c, kLoopback, port), 1);
    SocketSetStruct *write = nullptr, *except = nullptr;
    SocketSet_Create(&write);
    SocketSet_Create(&except);
    SocketSet_Add(write, c);
    SocketSet_Add(except, c);
    int32_t count = 0;
    ASSERT_EQ(Socket_Wait(nullptr, write, except, nullptr, 2000, &count), 1);
    // The same socket sits in both sets, so one or two entries are accepted here; the except set
    // is what decides.
    EXPECT_GE(count, 1);
    EXPECT_EQ(SocketSet_IsSet(except, c), 1);
    char buffer[4];
    int32_t n = 0;
    EXPECT_EQ(Socket_Read(c, buffer, sizeof buffer, &n), 0);
    EXPECT_EQ(Socket_GetError(c), SOCKET_ERROR_CONNREFUSED);
    SocketSet_Destroy(&write);
    SocketSet_Destroy(&except);
}

TEST_F(SocketTest, SendToAResetPeerFailsWithoutSigpipe)
{
    SocketStruct *c, *s;
    Pair(&c, &s);
    // Lingering for zero seconds makes the close send a reset instead of an orderly end of stream.
    ASSERT_EQ(Socket_SetLinger(s, 1, 0), 1);
    ASSERT_EQ(Socket_Close(s), 1);
    std::vector<char> data(65536, 'x');
    int32_t n = 0;
    int failed = 0;
    // A send can succeed by merely filling the local buffer before the reset is noticed, so up to
    // 100 blocks of 65536 bytes are tried. A SIGPIPE left at its default action would end the
    // whole test process here.
    for (int i = 0; i < 100 && !failed; i++)
        failed = !Socket_Send(c, data.data(), static_cast<int32_t>(data.size()), &n);
    ASSERT_TRUE(failed);
    // Which of the two failures the send meets first depends on timing, so both codes pass.
    EXPECT_TRUE(Socket_GetError(c) == SOCKET_ERROR_CONNRESET || Socket_GetError(c) == 10058);
}

TEST_F(SocketTest, BlockingReadTimesOutWith1460AndClearsCancel)
{
    SocketStruct *c, *s;
    Pair(&c, &s);
    ASSERT_EQ(Socket_SetTimeouts(s, 150, 300000, 0), 1);
    char buffer[4];
    int32_t n = 0;
    EXPECT_EQ(Socket_Read(s, buffer, sizeof buffer, &n), 0);
    EXPECT_EQ(Socket_GetError(s), SOCKET_ERROR_TIMEOUT);
    EXPECT_STREQ(Socket_GetLastErrorText(s), "Timeout");
    // The flag must be zero after a timeout as well, so that no cancel request carries over to a
    // later read.
    EXPECT_EQ(s->cancel.load(), 0);
}

TEST_F(SocketTest, CancelFromAnotherThreadEndsABlockingReadWithinASecond)
{
    SocketStruct *c, *s;
    Pair(&c, &s);
    std::atomic<int64_t> cancelledAt{0};
    std::thread canceller([s, &cancelledAt] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The time is stored before the flag is set, so the measured span covers the reader's
        // whole reaction. It is atomic because two threads touch it.
        cancelledAt = std::chrono::steady_clock::now().time_since_epoch().count();
        s->cancel = 1;
    });
    char buffer[4];
    int32_t n = 0;
    EXPECT_EQ(Socket_Read(s, buffer, sizeof buffer, &n), 0);
    auto ended = std::chrono::steady_clock::now().time_since_epoch();
    canceller.join();
    // The wait looks at the flag between slices of at most a second (slack for a
    // loaded machine).
    EXPECT_LT(ended - std::chrono::steady_clock::duration(cancelledAt.load()), std::chrono::milliseconds(1400));
    // A cancelled read fails with error 0, unlike a timeout with its own code; on these two
    // results alone it looks the same as an orderly close.
    EXPECT_EQ(Socket_GetError(s), 0);
    EXPECT_EQ(s->cancel.load(), 0);
}

TEST_F(SocketTest, SelectSetsHoldAtMost64DistinctSockets)
{
    SocketSetStruct *set = nullptr;
    SocketSet_Create(&set);
    std::vector<SocketStruct *> many;
    for (int i = 0; i < 65; i++)
        many.push_back(Opened(SOCKET_KIND_UDP));
    // Adding to a full set still returns 1, although the 65th socket is left out. The return value
    // therefore does not prove membership; the count and SocketSet_IsSet do.
    for (SocketStruct *s : many)
        EXPECT_EQ(SocketSet_Add(set, s), 1);
    EXPECT_EQ(set->count, 64u);
    EXPECT_EQ(SocketSet_IsSet(set, many[64]), 0);
    // This socket is already a member, so the call succeeds and the count stays at 64.
    EXPECT_EQ(SocketSet_Add(set, many[3]), 1);
    EXPECT_EQ(set->count, 64u);
    EXPECT_EQ(SocketSet_Remove(set, many[0]), 1);
    EXPECT_EQ(set->count, 63u);
    EXPECT_EQ(set->handles[0], many[1]->handle); // order kept
    EXPECT_EQ(SocketSet_Add(set, nullptr), 0);
    // A socket that was never opened has no handle to store, so it is refused just like a null
    // pointer.
    SocketStruct *closed = Make();
    EXPECT_EQ(SocketSet_Add(set, closed), 0);
    int32_t capacity = 0;
    SocketSet_GetCapacity(set, &capacity);
    EXPECT_EQ(capacity, 64);
    SocketSet_Destroy(&set);
    EXPECT_EQ(set, nullptr);
    // Destroying through a pointer that is already null counts as success.
    EXPECT_EQ(SocketSet_Destroy(&set), 1);
}

// Waiting rewrites the sets so that they hold only the ready sockets, which means a caller has to
// fill them again before the next wait.
TEST_F(SocketTest, WaitOverEmptySetsReturnsAtOnceAndAZeroTimeoutPolls)
{
    SocketSetStruct *read = nullptr;
    SocketSet_Create(&read);
    int32_t count = -1;
    // With nothing to watch, the long timeout must be ignored; honouring it would stall the test.
    EXPECT_EQ(Socket_Wait(read, nullptr, nullptr, nullptr, 100000, &count), 1);
    EXPECT_EQ(count, 0);
    SocketStruct *u = Opened(SOCKET_KIND_UDP);
    ASSERT_EQ(Socket_Bind(u, kLoopback, 0), 1);
    SocketSet_Add(read, u);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Socket_Wait(read, nullptr, nullptr, nullptr, 0, &count), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_EQ(count, 0);
    EXPECT_EQ(read->count, 0u); // the idle socket dropped out
    SocketSet_Destroy(&read);
}

TEST_F(SocketTest, WaitOver64IdleSocketsFindsTheOneThatIsReady)
{
    SocketSetStruct *read = nullptr;
    SocketSet_Create(&read);
    std::vector<SocketStruct *> servers, clients;
    // Each round opens a listener, a client and a server, so 192 sockets are open by the end of
    // the loop. The set is then exactly full with the 64 server ends.
    for (int i = 0; i < 64; i++) {
        SocketStruct *c, *s;
        Pair(&c, &s);
        clients.push_back(c);
        servers.push_back(s);
        SocketSet_Add(read, s);
    }
    int32_t n = 0, count = 0;
    ASSERT_EQ(Socket_Send(clients[50], "x", 1, &n), 1);
    ASSERT_EQ(Socket_Wait(read, nullptr, nullptr, nullptr, 2000, &count), 1);
    EXPECT_EQ(count, 1);
    // Of the 64 entries only number 50 had a byte sent to it, so it alone remains in the set.
    ASSERT_EQ(read->count, 1u);
    EXPECT_EQ(SocketSet_IsSet(read, servers[50]), 1);
    SocketSet_Destroy(&read);
}

TEST_F(SocketTest, DatagramsTruncationAndUnreachablePorts)
{
    SocketStruct *a = Opened(SOCKET_KIND_UDP), *b = Opened(SOCKET_KIND_UDP);
    ASSERT_EQ(Socket_Bind(a, kLoopback, 0), 1);
    ASSERT_EQ(Socket_Bind(b, kLoopback, 0), 1);
    uint8_t address[4];
    uint32_t port = 0;
    ASSERT_EQ(Socket_GetLocalAddress(b, address, &port), 1);
    int32_t n = 0;
    ASSERT_EQ(Socket_SendTo(a, "0123456789", kLoopback, port, 10, &n), 1);
    char small[4];
    uint8_t from[4];
    uint32_t fromPort = 0;
    // Ten bytes do not fit into four: the datagram is reported as an error instead of being handed
    // over cut short.
    EXPECT_EQ(Socket_ReadIP(b, from, &fromPort, small, sizeof small, &n), 0);
    EXPECT_EQ(Socket_GetError(b), SOCKET_ERROR_MSGSIZE);
    // A datagram to a port nobody uses, then a read: the reset is forgiven.
    uint32_t deadPort = 0;
    {
        // Binding and closing a socket gives a port number that was free a moment ago. The
        // variable port still holds b's port, which the sender check at the end relies on.
        SocketStruct *gone = Opened(SOCKET_KIND_UDP);
        ASSERT_EQ(Socket_Bind(gone, kLoopback, 0), 1);
        Socket_GetLocalAddress(gone, address, &deadPort);
        Socket_Close(gone);
    }
    ASSERT_EQ(Socket_SendTo(a, "x", kLoopback, deadPort, 1, &n), 1);
    // A blocking read would wait here, as no datagram is on its way to a. The expected outcome is
    // the same as for an ordinary would-block: 1, zero bytes and no error.
    ASSERT_EQ(Socket_SetBlocking(a, 0), 1);
    char buffer[16];
    EXPECT_EQ(Socket_ReadIP(a, from, &fromPort, buffer, sizeof buffer, &n), 1);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(Socket_GetError(a), 0);
    // A plain round trip records the sender.
    ASSERT_EQ(Socket_SendTo(b, "pong", kLoopback, [&] {
                  uint8_t x[4];
                  uint32_t p = 0;
                  Socket_GetLocalAddress(a, x, &p);
                  return p;
              }(), 4, &n),
              1);
    // Back to blocking, so the read waits for the reply if it has not arrived yet.
    ASSERT_EQ(Socket_SetBlocking(a, 1), 1);
    ASSERT_EQ(Socket_ReadIP(a, from, &fromPort, buffer, sizeof buffer, &n), 1);
    EXPECT_EQ(std::string(buffer, n), "pong");
    EXPECT_EQ(fromPort, port);
    EXPECT_EQ(Socket_IPEquals(from, kLoopback), 1);
}

// Follows one socket from never opened through open to closed and checks which calls each state
// accepts.
TEST_F(SocketTest, StateRulesOfOpenBacklogAndClosedSockets)
{
    SocketStruct *s = Make();
    PlatformSocket handle = 0;
    EXPECT_EQ(Socket_GetHandle(s, &handle), 0);
    EXPECT_EQ(handle, PLATFORM_SOCKET_INVALID);
    // The odd starting value shows that a failed query leaves the kind untouched, whereas the
    // handle query above does write its output, setting the invalid handle.
    int32_t kind = 99;
    EXPECT_EQ(Socket_GetKind(s, &kind), 0);
    EXPECT_EQ(kind, 99);
    EXPECT_EQ(Socket_Open(s, 3), 0);
    EXPECT_EQ(Socket_IsOpen(s), 0);
    ASSERT_EQ(Socket_Open(s, SOCKET_KIND_TCP), 1);
    // A second open is refused without disturbing the first, so the socket is still open
    // afterwards.
    EXPECT_EQ(Socket_Open(s, SOCKET_KIND_TCP), 0);
    EXPECT_EQ(Socket_IsOpen(s), 1);
    // Zero asks for the largest backlog: the field then holds SOCKET_BACKLOG_MAX, and the getter
    // turns that back into 0.
    ASSERT_EQ(Socket_SetBacklog(s, 0), 1);
    EXPECT_EQ(s->backlog, SOCKET_BACKLOG_MAX);
    int32_t backlog = -1;
    ASSERT_EQ(Socket_GetBacklog(s, &backlog), 1);
    EXPECT_EQ(backlog, 0);
    ASSERT_EQ(Socket_SetSendBuffer(s, 65536), 1);
    int32_t bytes = 0;
    ASSERT_EQ(Socket_GetSendBuffer(s, &bytes), 1);
    // Linux doubles a requested SO_SNDBUF size and reports the doubled figure. Callers of this
    // getter are expected to see the 65536 they asked for.
    EXPECT_EQ(bytes, 65536);
    EXPECT_EQ(Socket_SetNoDelay(s, 1), 1);
    ASSERT_EQ(Socket_Close(s), 1);
    // Closing twice is harmless and returns 1, but sending or setting an option on the closed
    // socket fails.
    EXPECT_EQ(Socket_Close(s), 1);
    int32_t n = 0;
    EXPECT_EQ(Socket_Send(s, "x", 1, &n), 0);
    EXPECT_EQ(Socket_SetNoDelay(s, 1), 0);
}

// Codes 10060 and 1460 have different texts, which keeps a connection that timed out apart from a
// wait that ran out locally. A code without a row of its own gets the generic text.
TEST(SocketErrors, TextsComeFromTheTable)
{
    struct {
        int32_t code;
        const char *text;
    } rows[] = {{0, "No Error"},          {10035, "Resource temporarily unavailable"},
                {10054, "Connection reset by peer"}, {10061, "Connection refused"},
                {10060, "Connection timed out"},     {1460, "Timeout"},
                {11001, "Host not found"},           {10040, "Message too long"},
                {12345, "Unknown error code"}};
    for (const auto &row : rows)
        EXPECT_STREQ(Socket_GetErrorText(row.code), row.text) << row.code;
}

TEST(SocketDeathTest, NullAndForeignObjectsAreFatal)
{
    EXPECT_DEATH(Socket_IsOpen(nullptr), "Pointer is NULL");
    // Only the leading tag pointer of this object resembles a real socket, so the check has to
    // reject it by its tag. EXPECT_DEATH runs the statement in a child process, which lets the
    // test program survive the abort.
    struct {
        const char *tag;
    } foreign{"OtherStruct:.\\other"};
    EXPECT_DEATH(Socket_IsOpen(reinterpret_cast<SocketStruct *>(&foreign)), "Class mismatch");
}

// ---- Rates on the virtual clock -------------------------------------------

struct SocketRatesTest : ::testing::Test {
    SocketStruct *s = nullptr;
    // Virtual time of the statistics reset, in seconds. At counts from here, so a test can speak
    // of second 10 regardless of where the clock started.
    double base = 0;
    void SetUp() override
    {
        ASSERT_EQ(PlatformTest_ClockInstall(-1), 1);
        Socket_Create(&s);
        // Whole seconds are what the windows count: start on one.
        uint64_t ms = Kernel_TickMs();
        // At 12345 ms this moves 655 ms ahead to 13000. If the clock already stands on a whole
        // second it moves one full second, which is a boundary too. The factor turns milliseconds
        // into nanoseconds.
        PlatformTest_ClockAdvance(static_cast<int64_t>(1000 - ms % 1000) * 1000000);
        base = static_cast<double>(Kernel_TickMs()) / 1000.0;
        // Has to follow the advance, so that the reset falls on base and averages run from the
        // same instant as At.
        Socket_ResetStats(s);
    }
    void TearDown() override
    {
        Socket_Destroy(&s);
        PlatformTest_ClockRemove();
    }
    // Moves the engine clock to base + seconds.
    void At(double seconds)
    {
        // Advances by the difference between target and present, so At(3.25) after At(3.0) adds
        // 250 million nanoseconds. Adding 0.5 rounds to the nearest nanosecond instead of cutting
        // off. The clock only moves forward, so a test must call this with times that do not
        // decrease.
        double now = static_cast<double>(Kernel_TickMs()) / 1000.0;
        int64_t ns = static_cast<int64_t>((base + seconds - now) * 1e9 + 0.5);
        ASSERT_GE(ns, 0);
        PlatformTest_ClockAdvance(ns);
    }
};

TEST_F(SocketRatesTest, CurrentRateIsTheLastCompletedSecondAndIdleGapsReadZero)
{
    At(10.2);
    Socket_CountReceived(s, 1000);
    At(11.1);
    // This count falls into second 11, which closes second 10 with its 1000 bytes. The 500 belong
    // to a second still running and do not show in the rate yet.
    Socket_CountReceived(s, 500);
    double receive = 0, send = 0;
    Socket_GetCurrentRates(s, &receive, &send);
    EXPECT_EQ(receive, 1000);
    Socket_GetPeakRates(s, &receive, &send);
    EXPECT_EQ(receive, 1000);
    At(16.5);
    // Adds nothing to the total of 1500 but is a count in second 16. The last completed second was
    // idle, so the current rate is 0 while the peak keeps its 1000.
    Socket_CountReceived(s, 0);
    Socket_GetCurrentRates(s, &receive, &send);
    EXPECT_EQ(receive, 0);
    Socket_GetPeakRates(s, &receive, &send);
    EXPECT_EQ(receive, 1000);
    uint64_t received = 0, sent = 0;
    Socket_GetTotals(s, &received, &sent);
    EXPECT_EQ(received, 1500u);
}

TEST_F(SocketRatesTest, ReadingTheCurrentRateAppliesTheFourSecondRule)
{
    At(2.3);
    Socket_CountSent(s, 700);
    At(3.2);
    Socket_CountSent(s, 10);
    double receive = 0, send = 0;
    Socket_GetCurrentRates(s, &receive, &send);
    EXPECT_EQ(send, 700);
    At(7.5); // 4.5 s after the last counted second
    Socket_GetCurrentRates(s, &receive, &send);
    EXPECT_EQ(send, 0);
    // The getter also stores the zero, so reading the rate changes the socket's state.
    EXPECT_EQ(s->rates.send.currentRate, 0);
}

TEST_F(SocketRatesTest, LimitsClipToTheQuotaLeftInTheSecond)
{
    Socket_SetLimits(s, 1000, 0);
    At(5.0);
    // 800 of the 1000 bytes allowed in this second are used, so a request for 4096 is cut to 200.
    // At 6.1 a new second has begun and the full 1000 is available again.
    Socket_CountReceived(s, 800);
    int32_t length = 4096;
    EXPECT_EQ(Socket_LimitReceive(s, nullptr, &length), 1);
    EXPECT_EQ(length, 200);
    length = 4096;
    EXPECT_EQ(Socket_LimitSend(s, nullptr, &length), 0); // no send limit
    EXPECT_EQ(length, 4096);
    At(6.1);
    length = 4096;
    EXPECT_EQ(Socket_LimitReceive(s, nullptr, &length), 1);
    EXPECT_EQ(length, 1000);
}

TEST_F(SocketRatesTest, QuotaWaitIsTheRestOfTheSecond)
{
    Socket_SetLimits(s, 1000, 1000);
    At(3.0);
    // Uses up the whole receive quota at the start of second 3. A quarter of a second later 750 ms
    // remain until it renews, while the untouched send quota needs no wait.
    Socket_CountReceived(s, 1000);
    At(3.25);
    int32_t ms = 0;
    EXPECT_EQ(Socket_ReceiveQuotaWait(s, &ms), 1);
    EXPECT_EQ(ms, 750);
    EXPECT_EQ(Socket_SendQuotaWait(s, &ms), 0);
    EXPECT_EQ(ms, 0);
}

TEST_F(SocketRatesTest, AverageIsTotalOverTheTimeSinceTheReset)
{
    double receive = -1, send = -1;
    // With no time elapsed the rate is reported as 0, and the call still succeeds. Later, 2000
    // bytes over 4 seconds give 500.
    EXPECT_EQ(Socket_GetAverageRates(s, &receive, &send), 1);
    EXPECT_EQ(receive, 0); // no time has passed
    At(4.0);
    Socket_CountSent(s, 2000);
    ASSERT_EQ(Socket_GetAverageRates(s, &receive, &send), 1);
    EXPECT_DOUBLE_EQ(send, 500);
    SocketStruct *fresh = nullptr;
    // This socket never had its statistics reset, so there is no starting point to average from.
    // The call fails but still writes zero to the output.
    Socket_Create(&fresh);
    EXPECT_EQ(Socket_GetAverageRates(fresh, &receive, &send), 0);
    EXPECT_EQ(receive, 0);
    Socket_Destroy(&fresh);
}

// Acts as a limiter with no quota left: it counts its calls through the context pointer and cuts
// the permitted length to zero.
int SpentHook(void *, void *context, int32_t *length)
{
    ++*static_cast<int *>(context);
    *length = 0;
    return 1;
}

TEST_F(SocketRatesTest, AHookThatLeavesNothingMakesSendAndReadReportZeroBytes)
{
    // The rates fixture never starts the socket layer, since its other tests open no socket.
    Socket_Startup();
    SocketStruct *u = nullptr;
    Socket_Create(&u);
    ASSERT_EQ(Socket_Open(u, SOCKET_KIND_UDP), 1);
    int calls = 0;
    Socket_SetSendHook(u, &calls, SpentHook);
    Socket_SetReceiveHook(u, &calls, SpentHook);
    int32_t n = -1;
    EXPECT_EQ(Socket_SendTo(u, "x", kLoopback, 9, 1, &n), 1);
    EXPECT_EQ(n, 0);
    char b[4];
    uint8_t from[4];
    uint32_t port = 0;
    // Nothing was ever sent to this socket, so a read that reached the system would wait. The
    // shared counter then shows that both calls asked their hook exactly once.
    EXPECT_EQ(Socket_ReadIP(u, from, &port, b, sizeof b, &n), 1);
    EXPECT_EQ(calls, 2);
    Socket_Destroy(&u);
}

// ---- Addresses ------------------------------------------------------------

TEST(SocketAddresses, PseudoAddressesMapAndPrint)
{
    struct {
        uint8_t address[4];
        const char *text;
        uint32_t mapped; // network order bytes
    } rows[] = {{{0, 0, 0, 1}, "None", 0xFFFFFFFFu},
                {{0, 0, 0, 2}, "Any", 0},
                {{0, 0, 0, 3}, "Broadcast", 0xFFFFFFFFu},
                {{127, 0, 0, 1}, "Localhost", inet_addr("127.0.0.1")},
                {{10, 1, 2, 3}, "10.1.2.3", inet_addr("10.1.2.3")},
                {{0, 0, 0, 0}, "0.0.0.0", 0},
                {{255, 255, 255, 255}, "255.255.255.255", 0xFFFFFFFFu}};
    for (const auto &row : rows) {
        char text[SOCKET_TEXT_SIZE];
        Socket_IPToText(row.address, text);
        EXPECT_STREQ(text, row.text);
        // No row maps to 1, so a mapping that failed to write its output would be noticed.
        uint32_t mapped = 1;
        Socket_MapAddress(row.address, &mapped);
        EXPECT_EQ(mapped, row.mapped) << row.text;
    }
    const uint8_t a[4] = {192, 168, 0, 1};
    uint32_t value = 0;
    Socket_IPToInteger(a, &value);
    EXPECT_EQ(value, 0xC0A80001u);
    // The swapped values hold on a little-endian machine, where host and network order differ.
    uint32_t net = 0x01020304, host = 0;
    Socket_NetToHostLong(&net, &host);
    EXPECT_EQ(host, 0x04030201u);
    uint16_t s = 0x1234, t = 0;
    Socket_HostToNetShort(&s, &t);
    EXPECT_EQ(t, 0x3412);
}

// A missing port, or an explicit 0, falls back to the scheme's default, so ftp with port 0 gives
// 21; an unknown scheme gives 0. Digits are read up to the first other character, so 80x is 80. A
// number above 65535 fails with port 0, yet the host is still filled in.
TEST(SocketAddresses, ParseURLTable)
{
    struct {
        const char *url;
        int result;
        const char *host;
        uint32_t port;
        const char *user, *password;
    } rows[] = {
        {"http://joe:secret@h:8080/path?x=1", 1, "h", 8080, "joe", "secret"},
        {"http://h/announce", 1, "h", 80, "", ""},
        {"HTTPS://h", 1, "h", 443, "", ""},
        {"shout://radio", 1, "radio", 8000, "", ""},
        {"ftp://h:0/", 1, "h", 21, "", ""},
        {"telnet://h", 1, "h", 23, "", ""},
        {"h:21", 1, "h", 21, "", ""},
        {"gopher://h/", 1, "h", 0, "", ""},
        {"http://user@h:81", 1, "h", 81, "user", ""},
        {"http://h:65535/", 1, "h", 65535, "", ""},
        {"http://h:65536/", 0, "h", 0, "", ""},
        {"http://h:99999999999999999999/", 0, "h", 0, "", ""},
        {"http://h:80x/", 1, "h", 80, "", ""},
        {"verylongscheme://h/", 1, "verylongscheme", 0, "", ""},
    };
    for (const auto &row : rows) {
        char host[120], user[80], password[80];
        uint32_t port = 7;
        EXPECT_EQ(Socket_ParseURL(row.url, host, sizeof host, &port, user, sizeof user, password, sizeof password),
                  row.result)
            << row.url;
        EXPECT_STREQ(host, row.host) << row.url;
        EXPECT_EQ(port, row.port) << row.url;
        EXPECT_STREQ(user, row.user) << row.url;
        EXPECT_STREQ(password, row.password) << row.url;
    }
}

// Knows a single name and fails for others with 11001, the code for a host that was not found, so
// the lookup tests need no real name server.
int TestResolver(const char *host, uint32_t *addresses, int32_t capacity, int32_t *count)
{
    *count = 0;
    if (std::strcmp(host, "tracker.test") != 0 || capacity < 1) {
        PlatformNet_SetLastError(11001);
        return 0;
    }
    addresses[0] = inet_addr("127.0.0.8");
    *count = 1;
    return 1;
}

TEST(SocketAddresses, ResolveHostAndURLThroughTheResolver)
{
    PlatformNet_SetResolver(TestResolver);
    HostEntryStruct e;
    ASSERT_EQ(Socket_ResolveURL("http://tracker.test:6969/announce", &e), 1);
    EXPECT_STREQ(e.name, "tracker.test");
    EXPECT_EQ(e.port, 6969u);
    const uint8_t want[4] = {127, 0, 0, 8};
    EXPECT_EQ(Socket_IPEquals(e.address, want), 1);
    // Each part keeps its low eight bits, so 300 becomes 300 - 256 = 44.
    ASSERT_EQ(Socket_ResolveHost("10.0.0.300", &e), 1); // dotted: no lookup
    const uint8_t dotted[4] = {10, 0, 0, 44};
    EXPECT_EQ(Socket_IPEquals(e.address, dotted), 1);
    EXPECT_EQ(Socket_ResolveHost("nowhere.test", &e), 0);
    EXPECT_EQ(e.address[0], 0);
    // Removed again so that later tests in this process do not resolve names through it.
    PlatformNet_SetResolver(nullptr);
}

// The private-address rule and the adapter queries inside a namespace of our own.
int LocalAddressBody()
{
    if (std::system("ip link add qb0 type veth peer name qb1 && ip addr add 192.0.2.7/24 dev qb0 && "
                    "ip addr add 172.32.0.1/24 dev qb0 && ip addr add 172.20.1.5/24 dev qb0 && "
                    "ip link set qb0 address 02:aa:bb:cc:dd:ee && ip link set qb0 up && ip link set qb1 up && "
                    "ip route add default via 192.0.2.1") != 0)
        return 77;
    // Counts failed checks and becomes the child's exit status. There are seven checks, so the sum
    // cannot reach 50 (adapter not found) or 77 (skip).
    int failed = 0;
    uint8_t a[4];
    const uint8_t want[4] = {172, 20, 1, 5};
    failed += Socket_GetLocalIP(a) != 1 || !Socket_IPEquals(a, want);
    const uint8_t first[4] = {192, 0, 2, 7};
    failed += Socket_GetLocalIPAt(0, a) != 1 || !Socket_IPEquals(a, first);
    failed += Socket_GetLocalIPAt(3, a) != 0;
    int32_t index = -1;
    char name[SOCKET_TEXT_SIZE];
    for (int32_t i = 0; i < 4 && Socket_GetAdapterName(i, name); i++)
        if (std::strcmp(name, "qb0") == 0)
            index = i;
    if (index < 0)
        return 50;
    uint8_t mac[6];
    const uint8_t wantMac[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
    failed += Socket_GetAdapterMAC(index, mac) != 1 || std::memcmp(mac, wantMac, 6) != 0;
    char gateway[32];
    failed += Socket_GetAdapterGateway(index, gateway, sizeof gateway) != 1 || std::strcmp(gateway, "192.0.2.1") != 0;
    int32_t connected = 0;
    // One end of a veth pair has a carrier only while the other is up, which is why the setup
    // raises qb1 too.
    failed += Socket_IsAdapterConnected(index, &connected) != 1 || connected != 1;
    failed += Socket_GetAdapterName(7, name) != 0;
    return failed;
}

TEST(SocketAddresses, LocalAddressesAndAdaptersInANamespace)
{
    // The namespaces are changed in a child only, so the test process keeps its own network and
    // mounts.
    pid_t pid = fork();
    if (pid == 0) {
        // Mounts are made private before the new sysfs goes over /sys, so the change cannot spread
        // to the host. The fresh mount is needed because sysfs shows the network devices of the
        // namespace it was mounted from.
        if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0)
            _exit(77);
        _exit(LocalAddressBody());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "network namespaces are not available here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
