// The POSIX socket layer over loopback: error codes in the socket library's
// numbering, waits over the caller's array, datagram truncation and ICMP reports,
// the replaceable resolver, and adapters inside a network namespace of our own.
#include "platform/net.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <thread>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Addresses are handled as inet_addr returns them, in network byte order, and tests compare them
// in that form without converting.
uint32_t Ip(const char *text)
{
    return inet_addr(text);
}

const uint32_t kLoopback = Ip("127.0.0.1");

// Holds the sockets a test opens so that TearDown can close them. A test that closes a socket
// itself must either take it out of opened, or get it from PlatformNet_Open directly so that it
// was not put there.
struct NetPlatform : ::testing::Test {
    std::vector<PlatformSocket> opened;
    // Platform calls in this layer report success as 1 and failure as 0. A fatal failure here
    // makes the test framework skip the test body.
    void SetUp() override { ASSERT_EQ(PlatformNet_Startup(), 1); }
    void TearDown() override
    {
        for (PlatformSocket s : opened)
            PlatformNet_Close(s);
    }
    PlatformSocket Open(int32_t type)
    {
        PlatformSocket s = PLATFORM_SOCKET_INVALID;
        // The protocol has to agree with the type: 6 is TCP for a stream, 17 is UDP for a
        // datagram. The check is an EXPECT because ASSERT needs a function returning void, and
        // this one returns the socket.
        EXPECT_EQ(PlatformNet_Open(type, type == PLATFORM_SOCKET_STREAM ? 6 : 17, &s), 1);
        opened.push_back(s);
        return s;
    }
    // A listener on an ephemeral loopback port.
    PlatformSocket Listen(uint32_t *port)
    {
        PlatformSocket s = Open(PLATFORM_SOCKET_STREAM);
        // Port 0 lets the kernel pick a free port, so parallel runs do not collide. The chosen
        // port is read back through PlatformNet_GetLocalAddress.
        EXPECT_EQ(PlatformNet_Bind(s, kLoopback, 0), 1);
        EXPECT_EQ(PlatformNet_Listen(s, 16), 1);
        uint32_t address = 0;
        EXPECT_EQ(PlatformNet_GetLocalAddress(s, &address, port), 1);
        return s;
    }
    // A loopback port that nobody listens on (bound, never listened).
    uint32_t DeadPort()
    {
        // The socket stays open in the opened list until TearDown. That keeps the port reserved,
        // so no other program can start listening on it while the test expects a refusal.
        PlatformSocket s = Open(PLATFORM_SOCKET_STREAM);
        EXPECT_EQ(PlatformNet_Bind(s, kLoopback, 0), 1);
        uint32_t address = 0, port = 0;
        EXPECT_EQ(PlatformNet_GetLocalAddress(s, &address, &port), 1);
        return port;
    }
    // Builds a connected TCP pair on one thread. The connect can finish before accept is called
    // because the kernel completes the handshake into the listener's backlog.
    void Pair(PlatformSocket *client, PlatformSocket *server)
    {
        uint32_t port = 0;
        PlatformSocket listener = Listen(&port);
        *client = Open(PLATFORM_SOCKET_STREAM);
        ASSERT_EQ(PlatformNet_Connect(*client, kLoopback, port), 1);
        uint32_t address = 0, peerPort = 0;
        ASSERT_EQ(PlatformNet_Accept(listener, server, &address, &peerPort), 1);
        // The accepted socket goes in last, after the listener and the client.
        // SendToAPeerThatHasGoneFailsWithoutSigpipe relies on this position when it removes the
        // server from the list.
        opened.push_back(*server);
        EXPECT_EQ(address, kLoopback);
    }
};

TEST(NetPlatformErrors, MapsErrnoOntoTheSocketLibraryCodes)
{
    // On Linux EAGAIN and EWOULDBLOCK are one number, and EINPROGRESS joins them at 10035. EINTR,
    // EBADF, EACCES, EINVAL and EMFILE keep their Linux values, while ENAMETOOLONG moves from 36
    // to 38 and ENOTEMPTY from 39 to 41.
    struct {
        int err;
        int32_t code;
    } rows[] = {{0, 0},
                {EAGAIN, 10035},
                {EWOULDBLOCK, 10035},
                {EINPROGRESS, 10035},
                {EALREADY, 10037},
                {EMSGSIZE, 10040},
                {EADDRINUSE, 10048},
                {ECONNABORTED, 10053},
                {ECONNRESET, 10054},
                {ENOBUFS, 10055},
                {ENOTCONN, 10057},
                {ETIMEDOUT, 10060},
                {ECONNREFUSED, 10061},
                {EHOSTUNREACH, 10065},
                {EINTR, 4},
                {EBADF, 9},
                {EACCES, 13},
                {EINVAL, 22},
                {EMFILE, 24},
                {ENAMETOOLONG, 38},
                {ENOTEMPTY, 41},
                {EPIPE, 10058}};
    for (const auto &row : rows)
        EXPECT_EQ(PlatformNet_MapErrno(row.err), row.code) << "errno " << row.err;
    // An errno with no code of its own comes back unchanged.
    EXPECT_EQ(PlatformNet_MapErrno(ENOEXEC), ENOEXEC);
}

TEST_F(NetPlatform, NonBlockingConnectIsWouldBlockThenConnects)
{
    uint32_t port = 0;
    PlatformSocket listener = Listen(&port);
    PlatformSocket c = Open(PLATFORM_SOCKET_STREAM);
    ASSERT_EQ(PlatformNet_SetNonBlocking(c, 1), 1);
    int rc = PlatformNet_Connect(c, kLoopback, port);
    // Loopback may finish the handshake inside the call, so a return of 1 is accepted too. When
    // the call returns 0, the reason must be that the connect is still under way.
    if (rc == 0) {
        EXPECT_EQ(PlatformNet_GetLastError(), PLATFORM_NET_WOULDBLOCK);
    }
    // The entry holds the socket, the events asked for and the events found. Asking for both write
    // and except lets one wait tell a finished connect from a failed one.
    PlatformPollEntry e{c, PLATFORM_POLL_WRITE | PLATFORM_POLL_EXCEPT, 0};
    int32_t ready = 0;
    ASSERT_EQ(PlatformNet_Poll(&e, 1, 2000, &ready), 1);
    // Equality, not a bit test: the except bit must be clear as well, or the connect would count
    // as failed.
    EXPECT_EQ(e.ready, PLATFORM_POLL_WRITE);
    // Starts at -1, so the 0 checked below must have been written by the call.
    int32_t code = -1;
    ASSERT_EQ(PlatformNet_GetConnectResult(c, &code), 1);
    EXPECT_EQ(code, 0);
    (void)listener;
}

TEST_F(NetPlatform, RefusedConnectReachesTheExceptSetWith10061)
{
    uint32_t port = DeadPort();
    PlatformSocket c = Open(PLATFORM_SOCKET_STREAM);
    ASSERT_EQ(PlatformNet_SetNonBlocking(c, 1), 1);
    // The last error is read after a failed call, which the order of the && ensures. A refusal on
    // loopback can arrive before connect returns, and then there is nothing left to wait for.
    if (PlatformNet_Connect(c, kLoopback, port) == 0 && PlatformNet_GetLastError() == 10061)
        return; // refused before the call returned: reported at once either way
    ASSERT_EQ(PlatformNet_GetLastError(), PLATFORM_NET_WOULDBLOCK);
    PlatformPollEntry e{c, PLATFORM_POLL_WRITE | PLATFORM_POLL_EXCEPT, 0};
    int32_t ready = 0;
    ASSERT_EQ(PlatformNet_Poll(&e, 1, 2000, &ready), 1);
    // A bit test, because the write bit may be reported along with the failure.
    EXPECT_TRUE(e.ready & PLATFORM_POLL_EXCEPT);
    int32_t code = 0;
    ASSERT_EQ(PlatformNet_GetConnectResult(c, &code), 1);
    EXPECT_EQ(code, PLATFORM_NET_CONNREFUSED);
}

TEST_F(NetPlatform, ReceiveOnEmptySocketIsWouldBlockAndCloseIsZeroBytes)
{
    PlatformSocket c, s;
    Pair(&c, &s);
    ASSERT_EQ(PlatformNet_SetNonBlocking(s, 1), 1);
    char buffer[16];
    int32_t n = -1;
    // An open connection with no data is a failure with WOULDBLOCK. The end of the stream, further
    // down, is a success with zero bytes, and callers tell the two apart by the return value.
    EXPECT_EQ(PlatformNet_Receive(s, buffer, sizeof buffer, &n), 0);
    EXPECT_EQ(PlatformNet_GetLastError(), PLATFORM_NET_WOULDBLOCK);
    ASSERT_EQ(PlatformNet_Send(c, "abc", 3, &n), 1);
    EXPECT_EQ(n, 3);
    PlatformPollEntry e{s, PLATFORM_POLL_READ, 0};
    int32_t ready = 0;
    ASSERT_EQ(PlatformNet_Poll(&e, 1, 2000, &ready), 1);
    EXPECT_EQ(ready, 1);
    ASSERT_EQ(PlatformNet_Receive(s, buffer, sizeof buffer, &n), 1);
    // The received bytes carry no terminator, so the string is built from the count.
    EXPECT_EQ(std::string(buffer, n), "abc");
    ASSERT_EQ(PlatformNet_Shutdown(c), 1);
    // The same entry is used again. The events asked for are still in it, and the end of the
    // stream counts as readable, so the wait returns without data.
    ASSERT_EQ(PlatformNet_Poll(&e, 1, 2000, &ready), 1);
    ASSERT_EQ(PlatformNet_Receive(s, buffer, sizeof buffer, &n), 1);
    EXPECT_EQ(n, 0);
}

TEST_F(NetPlatform, SendToAPeerThatHasGoneFailsWithoutSigpipe)
{
    PlatformSocket c, s;
    Pair(&c, &s);
    // A reset close: linger on with 0 seconds.
    ASSERT_EQ(PlatformNet_SetLinger(s, 1, 0), 1);
    // With linger on and 0 seconds, closing sends a reset instead of the normal end of stream,
    // which is what makes the client's later sends fail.
    ASSERT_EQ(PlatformNet_Close(s), 1);
    // Pair put the server last, so this drops exactly that handle. Left in the list, it would be
    // closed a second time in TearDown, when its number might belong to another socket.
    opened.erase(opened.end() - 1);
    std::vector<char> data(65536, 'x');
    int32_t n = 0, code = 0;
    // Some sends may succeed before the reset is noticed, hence up to 100 tries of 65536 bytes.
    // Were SIGPIPE raised, its default action would end the whole test program here.
    for (int i = 0; i < 100; i++) {
        if (!PlatformNet_Send(c, data.data(), static_cast<int32_t>(data.size()), &n)) {
            code = PlatformNet_GetLastError();
            break;
        }
    }
    // ECONNRESET and EPIPE are both possible, depending on whether the reset was already reported;
    // EPIPE maps to 10058. If no send failed, code is still 0 and the check fails.
    EXPECT_TRUE(code == PLATFORM_NET_CONNRESET || code == 10058) << code;
}

TEST_F(NetPlatform, BufferSizesReadBackAsSet)
{
    PlatformSocket u = Open(PLATFORM_SOCKET_DATAGRAM);
    ASSERT_EQ(PlatformNet_SetOption(u, PLATFORM_SO_SNDBUF, 65536), 1);
    int32_t v = 0;
    ASSERT_EQ(PlatformNet_GetOption(u, PLATFORM_SO_SNDBUF, &v), 1);
    // Linux doubles the size it is given and reports the doubled figure, so a plain pass-through
    // would read 131072 here. Callers must get back the 65536 they set.
    EXPECT_EQ(v, 65536);
    ASSERT_EQ(PlatformNet_GetOption(u, PLATFORM_SO_TYPE, &v), 1);
    EXPECT_EQ(v, PLATFORM_SOCKET_DATAGRAM);
    // An option number the layer does not know is refused with NOPROTOOPT.
    EXPECT_EQ(PlatformNet_SetOption(u, 0x7777, 1), 0);
    EXPECT_EQ(PlatformNet_GetLastError(), PLATFORM_NET_NOPROTOOPT);
}

TEST_F(NetPlatform, DatagramLongerThanTheBufferIs10040)
{
    PlatformSocket a = Open(PLATFORM_SOCKET_DATAGRAM), b = Open(PLATFORM_SOCKET_DATAGRAM);
    ASSERT_EQ(PlatformNet_Bind(b, kLoopback, 0), 1);
    uint32_t address = 0, port = 0;
    ASSERT_EQ(PlatformNet_GetLocalAddress(b, &address, &port), 1);
    int32_t n = 0;
    // Two datagrams are queued, of 10 and 4 bytes, both meant for a 4-byte buffer. Socket a was
    // not bound; the kernel gives it a port on its first send.
    ASSERT_EQ(PlatformNet_SendTo(a, "0123456789", 10, kLoopback, port, &n), 1);
    ASSERT_EQ(PlatformNet_SendTo(a, "0123", 4, kLoopback, port, &n), 1);
    PlatformPollEntry e{b, PLATFORM_POLL_READ, 0};
    int32_t ready = 0;
    ASSERT_EQ(PlatformNet_Poll(&e, 1, 2000, &ready), 1);
    char buffer[4];
    uint32_t from = 0, fromPort = 0;
    // The call fails yet delivers: the first 4 of 10 bytes are in the buffer and n says 4. The
    // other 6 are lost with the datagram, so the next receive gets the second one.
    EXPECT_EQ(PlatformNet_ReceiveFrom(b, buffer, sizeof buffer, &n, &from, &fromPort), 0);
    EXPECT_EQ(PlatformNet_GetLastError(), PLATFORM_NET_MSGSIZE);
    EXPECT_EQ(n, 4);
    // A datagram that fits exactly is no error.
    ASSERT_EQ(PlatformNet_ReceiveFrom(b, buffer, sizeof buffer, &n, &from, &fromPort), 1);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(from, kLoopback);
}

TEST_F(NetPlatform, UnreachablePortIsReportedWithTheDatagramThatCausedIt)
{
    PlatformSocket u = Open(PLATFORM_SOCKET_DATAGRAM);
    ASSERT_EQ(PlatformNet_Bind(u, kLoopback, 0), 1);
    ASSERT_EQ(PlatformNet_SetNonBlocking(u, 1), 1);
    // Must come before the send, because the report is queued only for a socket that has asked for
    // it.
    ASSERT_EQ(PlatformNet_EnableErrorReports(u), 1);
    // A datagram port nobody uses: bind one, note it, close it.
    PlatformSocket gone = PLATFORM_SOCKET_INVALID;
    // Opened without the fixture's Open, since the test closes it itself a few lines on and
    // TearDown must not close it again.
    ASSERT_EQ(PlatformNet_Open(PLATFORM_SOCKET_DATAGRAM, 17, &gone), 1);
    ASSERT_EQ(PlatformNet_Bind(gone, kLoopback, 0), 1);
    uint32_t a = 0, deadPort = 0;
    ASSERT_EQ(PlatformNet_GetLocalAddress(gone, &a, &deadPort), 1);
    ASSERT_EQ(PlatformNet_Close(gone), 1);
    int32_t n = 0;
    // Sending succeeds although nobody is there. UDP learns of the closed port later, from the
    // ICMP message that comes back.
    ASSERT_EQ(PlatformNet_SendTo(u, "hello", 5, kLoopback, deadPort, &n), 1);
    PlatformPollEntry e{u, PLATFORM_POLL_EXCEPT | PLATFORM_POLL_READ, 0};
    int32_t ready = 0;
    ASSERT_EQ(PlatformNet_Poll(&e, 1, 2000, &ready), 1);
    EXPECT_TRUE(e.ready & PLATFORM_POLL_EXCEPT);
    char buffer[64];
    uint32_t to = 0, toPort = 0;
    int32_t code = 0;
    // The report returns the payload that was sent and the address it was sent to, so a caller can
    // tell which of its datagrams failed.
    ASSERT_EQ(PlatformNet_ReadErrorReport(u, buffer, sizeof buffer, &n, &to, &toPort, &code), 1);
    EXPECT_EQ(std::string(buffer, n), "hello");
    EXPECT_EQ(to, kLoopback);
    EXPECT_EQ(toPort, deadPort);
    EXPECT_EQ(code, PLATFORM_NET_CONNREFUSED);
    // One bad datagram makes one report. Reading the emptied queue fails with WOULDBLOCK, as an
    // empty receive does.
    EXPECT_EQ(PlatformNet_ReadErrorReport(u, buffer, sizeof buffer, &n, &to, &toPort, &code), 0);
    EXPECT_EQ(PlatformNet_GetLastError(), PLATFORM_NET_WOULDBLOCK);
    // The reset the socket library would report on the next receive.
    EXPECT_EQ(PlatformNet_ReceiveFrom(u, buffer, sizeof buffer, &n, &to, &toPort), 0);
    // Both codes are accepted, because the pending error may already have been used up by the wait
    // or the report. The socket is non-blocking, so the receive cannot hang.
    EXPECT_TRUE(PlatformNet_GetLastError() == PLATFORM_NET_CONNRESET ||
                PlatformNet_GetLastError() == PLATFORM_NET_WOULDBLOCK);
}

TEST_F(NetPlatform, PollOverManyIdleSocketsTimesOutAndFindsTheReadyOne)
{
    std::vector<PlatformSocket> clients, servers;
    std::vector<PlatformPollEntry> entries;
    for (int i = 0; i < 64; i++) {
        PlatformSocket c, s;
        // Each round opens three sockets, listener, client and server, so 192 are open by the end
        // of the loop. TearDown closes them.
        Pair(&c, &s);
        clients.push_back(c);
        servers.push_back(s);
        entries.push_back({s, PLATFORM_POLL_READ | PLATFORM_POLL_EXCEPT, 0});
    }
    int32_t ready = -1;
    // A timeout of 0 looks once and returns. Finding nothing is still a success, with ready set to
    // 0.
    ASSERT_EQ(PlatformNet_Poll(entries.data(), 64, 0, &ready), 1);
    EXPECT_EQ(ready, 0);
    int32_t n = 0;
    ASSERT_EQ(PlatformNet_Send(clients[37], "x", 1, &n), 1);
    ASSERT_EQ(PlatformNet_Poll(entries.data(), 64, 2000, &ready), 1);
    EXPECT_EQ(ready, 1);
    // Entry 37 alone may carry a result. The others must read 0, so callers can scan the whole
    // array without clearing it first.
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(entries[i].ready, i == 37 ? PLATFORM_POLL_READ : 0) << i;
}

// A signal in the middle of a wait neither ends it early nor starts it over: the wait
// goes on for what is left of its time (to the millisecond the clock is read in).
TEST_F(NetPlatform, PollInterruptedBySignalsWaitsOutItsTime)
{
    struct sigaction action {}, previous{};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no restart: the system's wait comes back interrupted
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    PlatformSocket client, server;
    Pair(&client, &server);
    PlatformPollEntry entry{server, PLATFORM_POLL_READ, 0};
    // The signals are aimed at this thread with pthread_kill. Sent to the process, they could land
    // on another thread and leave the wait undisturbed.
    pthread_t waiter = pthread_self();
    std::atomic<bool> done{false};
    std::thread interrupter([&] {
        // Five signals 20 ms apart are over after about 100 ms, well inside the 300 ms wait. The
        // done flag stops the rest if the wait has ended sooner.
        for (int i = 0; i < 5 && !done; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            pthread_kill(waiter, SIGUSR1);
        }
    });
    auto start = std::chrono::steady_clock::now();
    int32_t ready = -1;
    EXPECT_EQ(PlatformNet_Poll(&entry, 1, 300, &ready), 1);
    auto waited = std::chrono::steady_clock::now() - start;
    done = true;
    // Join before the old handler is put back: a late SIGUSR1 under the default action would kill
    // the test program.
    interrupter.join();
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(ready, 0);
    // The margin of 2 ms under the 300 asked for allows for a clock read in whole milliseconds.
    EXPECT_GE(waited, std::chrono::milliseconds(298));
    EXPECT_LT(waited, std::chrono::milliseconds(2000));
}

TEST_F(NetPlatform, PollOfAClosedHandleFailsWith10038)
{
    PlatformSocket s = PLATFORM_SOCKET_INVALID;
    ASSERT_EQ(PlatformNet_Open(PLATFORM_SOCKET_STREAM, 6, &s), 1);
    ASSERT_EQ(PlatformNet_Close(s), 1);
    PlatformPollEntry e{s, PLATFORM_POLL_READ, 0};
    int32_t ready = 0;
    // The system's poll succeeds on a closed descriptor and flags it in the entry. This layer has
    // to turn that into a failed call with its own error code.
    EXPECT_EQ(PlatformNet_Poll(&e, 1, 0, &ready), 0);
    EXPECT_EQ(PlatformNet_GetLastError(), PLATFORM_NET_ENOTSOCK);
}

int FakeResolver(const char *host, uint32_t *addresses, int32_t capacity, int32_t *count)
{
    *count = 0;
    // Both answers must fit, so a capacity below 2 is refused like an unknown host. The error is
    // set by hand because callers look for it in PlatformNet_GetLastError.
    if (std::strcmp(host, "tracker.test") != 0 || capacity < 2) {
        PlatformNet_SetLastError(PLATFORM_NET_HOST_NOT_FOUND);
        return 0;
    }
    addresses[0] = inet_addr("127.0.0.5");
    addresses[1] = inet_addr("127.0.0.6");
    *count = 2;
    return 1;
}

TEST(NetPlatformResolver, ReplaceableResolverAnswersAndTheSystemOneComesBack)
{
    // The call hands back the resolver it replaces, and nullptr stands for the system's. The check
    // therefore also needs earlier tests to have left none installed.
    EXPECT_EQ(PlatformNet_SetResolver(FakeResolver), nullptr);
    uint32_t addresses[4];
    int32_t count = 0;
    ASSERT_EQ(PlatformNet_Resolve("tracker.test", addresses, 4, &count), 1);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(addresses[1], inet_addr("127.0.0.6"));
    EXPECT_EQ(PlatformNet_Resolve("other.test", addresses, 4, &count), 0);
    EXPECT_EQ(PlatformNet_GetLastError(), PLATFORM_NET_HOST_NOT_FOUND);
    // Putting the system resolver back matters beyond this test, since later ones in the same
    // process would otherwise ask the fake.
    EXPECT_EQ(PlatformNet_SetResolver(nullptr), FakeResolver);
    // A dotted address needs no lookup at all: nothing leaves the machine.
    ASSERT_EQ(PlatformNet_Resolve("127.0.0.9", addresses, 4, &count), 1);
    EXPECT_EQ(addresses[0], inet_addr("127.0.0.9"));
    EXPECT_EQ(PlatformNet_Resolve("", addresses, 4, &count), 0);
}

// Runs body in a child inside new network and mount namespaces (with /sys mounted
// afresh so /sys/class/net shows the namespace's links); the child's exit code is
// the number of failed checks, 77 when namespaces cannot be made here.
int InNamespace(int (*body)())
{
    pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
            _exit(77);
        // The mounts are made private first, so that the new /sys stays in this namespace and does
        // not spread to the host's mount tree.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0)
            _exit(77);
        // _exit ends the child without running the exit handlers or flushing the buffers it copied
        // from the test program.
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // 99 means the child was killed by a signal, which the caller then sees as a failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

// Returns 1 for failure, so that results can be added to the count of failed checks.
int Run(const char *command)
{
    return std::system(command) == 0 ? 0 : 1;
}

// Runs in the forked child, where a failed EXPECT would not reach the parent's results. Checks are
// therefore counted, and the count becomes the exit code.
int AdapterBody()
{
    int failed = 0;
    // The && chain stops at the first command that fails. A machine without the ip tool or veth
    // support then gives 77, which the test treats as a skip.
    failed += Run("ip link add qa0 type veth peer name qa1 && ip link set qa0 address 02:11:22:33:44:55 && "
                  "ip addr add 10.9.8.7/24 dev qa0 && ip link set qa0 up && ip route add default via 10.9.8.1");
    if (failed)
        return 77;
    PlatformAdapter a{};
    int found = -1;
    // The order of the two ends is not assumed. The adapter is found by name and its index is kept
    // to read it again later.
    for (int i = 0; i < 4 && PlatformNet_GetAdapter(i, &a); i++)
        if (std::strcmp(a.name, "qa0") == 0) {
            found = i;
            break;
        }
    if (found < 0)
        return 50;
    const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    failed += std::memcmp(a.mac, mac, 6) != 0;
    failed += a.address != inet_addr("10.9.8.7");
    failed += a.gateway != inet_addr("10.9.8.1");
    failed += a.connected != 0; // the other end is down: no carrier
    // Raising the far end gives qa0 its carrier. Nothing else about qa0 changes, so its gateway
    // must still be there on the second read.
    Run("ip link set qa1 up");
    PlatformNet_GetAdapter(found, &a);
    failed += a.connected != 1;
    failed += a.gateway != inet_addr("10.9.8.1");
    // The other end carries no gateway.
    PlatformAdapter b{};
    for (int i = 0; PlatformNet_GetAdapter(i, &b); i++)
        if (std::strcmp(b.name, "qa1") == 0)
            failed += b.gateway != 0 || b.address != 0;
    // The veth ends take indexes 0 and 1, so index 2 must fail.
    failed += PlatformNet_GetAdapter(2, &b) != 0; // loopback is no adapter: two in all
    uint32_t addresses[8];
    int32_t count = 0;
    failed += PlatformNet_GetLocalAddresses(addresses, 8, &count) != 1;
    // The one address given to qa0 must be the whole list.
    failed += count != 1 || addresses[0] != inet_addr("10.9.8.7");
    return failed;
}

TEST(NetPlatformAdapters, AdaptersAndLocalAddressesInANamespace)
{
    int failed = InNamespace(AdapterBody);
    if (failed == 77)
        GTEST_SKIP() << "network namespaces are not available here";
    EXPECT_EQ(failed, 0);
}

} // namespace
