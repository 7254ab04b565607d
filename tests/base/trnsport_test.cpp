// The transport layer: one test body, run over TCP and over uTP through the
// operation table, against a counterpart of each kind written without our code
// (plain POSIX sockets, a bare libutp peer); then the layer's own rules.
#include "base/trnsport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "support/utp_peer.h"

namespace {

// Runs the same transport scenario over TCP and over uTP on loopback, then checks the layer's
// rules for handles, select sets and operation rows. A Counterpart plays the far end, and the
// fixture creates the kind that matches the test parameter. The far end echoes only when it is
// pumped, so tests wait through Until, which repeats Pass under a deadline instead of blocking.
// Transport_Startup runs before a test body and Transport_Cleanup after it, so a test destroys its
// own handles before it ends.
const uint8_t kLoopback[4] = {127, 0, 0, 1};
using Clock = std::chrono::steady_clock;

// The far end: echoes on the connection we open, and opens one to us.
struct Counterpart {
    // Virtual because the fixture deletes the far end through a unique_ptr to this base.
    virtual ~Counterpart() = default;
    virtual uint16_t Port() = 0;
    // One turn of the far end's work. Pass calls it over and over, so an implementation does what
    // is possible now and returns instead of waiting for data.
    virtual void Pump() = 0;
    virtual void ConnectTo(uint16_t port) = 0;
    // May be called straight after ConnectTo, before the connection stands.
    virtual void Send(const std::string &text) = 0;
    virtual std::string Received() = 0;
    // The descriptor Pass sleeps on between turns.
    virtual int Fd() = 0;
};

// TCP with plain POSIX calls: a listener that echoes, and one outgoing connection.
struct TcpCounterpart : Counterpart {
    int listener = -1, echo = -1, out = -1;
    uint16_t port = 0;
    // received holds only what arrived on the outgoing connection, never echoed bytes; pending
    // holds text not yet taken by the socket.
    std::string received, pending;
    TcpCounterpart()
    {
        // Non-blocking, so that the accept in Pump returns at once while nobody has connected.
        listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = inet_addr("127.0.0.1");
        // The port is still zero here, so the kernel picks a free one; getsockname below reads it
        // back.
        bind(listener, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        listen(listener, 4);
        socklen_t length = sizeof sa;
        getsockname(listener, reinterpret_cast<sockaddr *>(&sa), &length);
        port = ntohs(sa.sin_port);
    }
    ~TcpCounterpart() override
    {
        for (int fd : {listener, echo, out})
            if (fd >= 0)
                close(fd);
    }
    uint16_t Port() override { return port; }
    // Until a connection is accepted the listener is the one to watch, afterwards the accepted
    // socket. The outgoing connection is not polled, so its data is picked up when Pass times out
    // after a millisecond.
    int Fd() override { return echo >= 0 ? echo : listener; }
    void Pump() override
    {
        // A failed accept leaves echo at -1, and the next turn tries again. Once one connection is
        // held, no further one is accepted.
        if (echo < 0)
            echo = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
        char buffer[4096];
        ssize_t n;
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; a SIGPIPE would
        // end the whole test process.
        if (echo >= 0 && (n = recv(echo, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
            send(echo, buffer, static_cast<size_t>(n), MSG_NOSIGNAL);
        if (out >= 0) {
            if ((n = recv(out, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
                received.append(buffer, static_cast<size_t>(n));
            // While the connect is still under way the send fails and pending stays whole. After a
            // partial send only the bytes taken are erased, so the rest goes out on a later turn
            // in order.
            if (!pending.empty() && (n = send(out, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT)) > 0)
                pending.erase(0, static_cast<size_t>(n));
        }
    }
    void ConnectTo(uint16_t to) override
    {
        out = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = inet_addr("127.0.0.1");
        sa.sin_port = htons(to);
        // The socket is non-blocking, so this returns before the handshake is over; Pump finds out
        // by retrying the send.
        connect(out, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    }
    void Send(const std::string &text) override { pending += text; }
    std::string Received() override { return received; }
};

// uTP with a bare libutp peer: echoes whatever arrives.
struct UtpCounterpart : Counterpart {
    UtpPeer peer;
    // One peer serves both directions and has one receive buffer, so this flag decides whether
    // arriving bytes are sent back or kept for Received.
    bool echo = true;
    UtpCounterpart() { peer.Start(); }
    ~UtpCounterpart() override { peer.Stop(); }
    uint16_t Port() override { return peer.port; }
    int Fd() override { return peer.fd; }
    void Pump() override
    {
        peer.Pump();
        if (echo && !peer.received.empty()) {
            peer.Write(peer.received.data(), peer.received.size());
            // Without the clear, the next turn would echo the same bytes again.
            peer.received.clear();
        }
    }
    void ConnectTo(uint16_t to) override
    {
        // Must be off before replies arrive: an echoing Pump would send them back and empty the
        // buffer, and Received would not show them.
        echo = false;
        peer.Connect("127.0.0.1", to);
    }
    void Send(const std::string &text) override { peer.Write(text.data(), text.size()); }
    std::string Received() override { return std::string(peer.received.begin(), peer.received.end()); }
};

struct TransportKinds : ::testing::TestWithParam<int32_t> {
    std::unique_ptr<Counterpart> far;
    void SetUp() override
    {
        ASSERT_EQ(Transport_Startup(), 1);
        if (GetParam() == TRANSPORT_NORMAL)
            far = std::make_unique<TcpCounterpart>();
        else
            far = std::make_unique<UtpCounterpart>();
    }
    void TearDown() override
    {
        // Resetting here, not in the fixture's destructor, makes sure the counterpart is gone
        // before the cleanup.
        far.reset();
        Transport_Cleanup();
    }
    // One manager pass: the uTP pass through the listener, the counterpart's turn.
    void Pass(TransportStruct *listener)
    {
        // The result is ignored because a TCP transport has no pass of its own and answers 0.
        Transport_Process(listener);
        far->Pump();
        pollfd p[2] = {{far->Fd(), POLLIN, 0},
                       {static_cast<int>(UTPSocketManager_GetSharedHandle()), POLLIN, 0}};
        // Sleeps for at most a millisecond to keep the loop from spinning; the result does not
        // matter. A negative shared handle, as when no uTP socket exists, is left out by passing a
        // count of 1.
        poll(p, p[1].fd >= 0 ? 2 : 1, 1);
    }
    bool Until(TransportStruct *listener, const std::function<bool()> &done)
    {
        // done is asked before the first pass, so a condition that already holds costs nothing. It
        // is called once per round, which lets callers put a write or a read inside it.
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (Clock::now() > deadline)
                return false;
            Pass(listener);
        }
        return true;
    }
    // Waits through a select set of the transport's kind until it is readable.
    bool WaitReadable(TransportStruct *listener, TransportStruct *t, TransportSelectStruct *set)
    {
        return Until(listener, [&] {
            // The wait's outcome is read from the set itself, so each round starts from an empty
            // set holding just this transport.
            TransportSelect_Clear(set);
            TransportSelect_Add(t, set);
            int32_t count = 0;
            // Success and readiness are separate: the call must return 1 in every round, while
            // count tells whether anything is ready.
            EXPECT_EQ(TransportSelect_Wait(set, nullptr, nullptr, 0, &count), 1);
            return count == 1 && TransportSelect_IsSet(t, set) == 1;
        });
    }
    std::string ReadSome(TransportStruct *t)
    {
        char buffer[256];
        int32_t n = 0;
        // Must return 1 even in a later round that finds nothing to read; n is then not positive
        // and the result is an empty string.
        EXPECT_EQ(Transport_Read(t, buffer, sizeof buffer, &n), 1);
        return std::string(buffer, static_cast<size_t>(n > 0 ? n : 0));
    }
};

TEST_P(TransportKinds, ConnectAcceptWriteReadAndCloseThroughTheTable)
{
    const int32_t code = GetParam();
    TransportStruct *listener = nullptr, *client = nullptr, *incoming = nullptr;
    TransportSelectStruct *set = nullptr;
    Transport_Create(&listener);
    ASSERT_EQ(Transport_SetType(listener, code, 0), 1);
    ASSERT_EQ(Transport_Open(listener), 1);
    // Address reuse goes to the socket before its bind; uTP's shared socket exists
    // only from the bind on.
    EXPECT_EQ(Transport_SetOption(listener), code == TRANSPORT_NORMAL ? 1 : 0);
    ASSERT_EQ(Transport_Bind(listener, kLoopback, 0), 1);
    ASSERT_EQ(Transport_Listen(listener), 1);
    ASSERT_EQ(Transport_SetBacklog(listener), 1);
    uint8_t address[4];
    uint32_t listenPort = 0;
    // The bind asked for port 0, so the real port is known only from here on. The far end dials it
    // later.
    ASSERT_EQ(Transport_GetLocalAddress(listener, address, &listenPort), 1);
    TransportSelect_Create(&set);
    ASSERT_EQ(TransportSelect_SetType(set, code), 1);

    // Outgoing: connect, write, wait, read the echo.
    Transport_Create(&client);
    ASSERT_EQ(Transport_SetType(client, code, 0), 1);
    ASSERT_EQ(Transport_Open(client), 1);
    ASSERT_EQ(Transport_SetNonBlocking(client), 1);
    // Returns 1 although the connection may still be in progress, which is why the first write is
    // retried.
    ASSERT_EQ(Transport_Connect(client, kLoopback, far->Port()), 1);
    std::string message = "ping through the table";
    size_t at = 0;
    // A failed write leaves the position alone, and a partial one moves it by the bytes taken. If
    // 10 of the 22 bytes go out, the next round offers the remaining 12.
    ASSERT_TRUE(Until(listener, [&] {
        int32_t n = 0;
        if (Transport_Write(client, message.data() + at, static_cast<int32_t>(message.size() - at), &n))
            at += static_cast<size_t>(n);
        return at == message.size();
    }));
    ASSERT_TRUE(WaitReadable(listener, client, set));
    std::string echoed;
    // A stream may deliver the echo in pieces, so they are joined until the full length is there.
    ASSERT_TRUE(Until(listener, [&] {
        echoed += ReadSome(client);
        return echoed.size() >= message.size();
    }));
    EXPECT_EQ(echoed, message);
    char text[SOCKET_TEXT_SIZE];
    ASSERT_EQ(Transport_FormatAddress(client, text), 1);
    EXPECT_EQ(std::string(text), "127.0.0.1:" + std::to_string(far->Port()));
    uint32_t port = 0;
    ASSERT_EQ(Transport_GetPeerAddress(client, address, &port), 1);
    EXPECT_EQ(port, far->Port());
    // Starting at -1 lets the check below show that the call really stored a send rate.
    double receive = -1, send = -1;
    EXPECT_EQ(Transport_GetAverageRates(client, &receive, &send), 1);
    EXPECT_GE(send, 0);
    EXPECT_EQ(Transport_IsIncoming(client), 0);

    // Incoming: the far end dials us; accept through the listener.
    far->ConnectTo(static_cast<uint16_t>(listenPort));
    far->Send("hello");
    // The far end has dialled before this loop starts. This listener was never set non-blocking,
    // so a TCP accept with no peer on its way could hold up the thread that also pumps the far
    // end.
    ASSERT_TRUE(Until(listener, [&] { return Transport_Accept(listener, &incoming) == 1; }));
    int32_t kind = 0;
    ASSERT_EQ(Transport_GetType(incoming, &kind), 1);
    EXPECT_EQ(kind, code);
    EXPECT_EQ(Transport_IsIncoming(incoming), 1);
    Transport_SetNonBlocking(incoming);
    ASSERT_TRUE(WaitReadable(listener, incoming, set));
    std::string hello;
    ASSERT_TRUE(Until(listener, [&] {
        hello += ReadSome(incoming);
        return hello.size() >= 5;
    }));
    EXPECT_EQ(hello, "hello");
    int32_t n = 0;
    ASSERT_EQ(Transport_Write(incoming, "bye", 3, &n), 1);
    EXPECT_EQ(n, 3);
    // The far end does not echo on the connection it opened, so it holds exactly these three
    // bytes.
    ASSERT_TRUE(Until(listener, [&] { return far->Received() == "bye"; }));

    // Close ends the connection but keeps the handle valid: it can still be queried and must still
    // be destroyed.
    EXPECT_EQ(Transport_Close(client), 1);
    EXPECT_EQ(Transport_IsOpen(client), 0);
    Transport_Destroy(&incoming);
    Transport_Destroy(&client);
    TransportSelect_Destroy(&set);
    Transport_Destroy(&listener);
    EXPECT_EQ(listener, nullptr);
}

TEST_P(TransportKinds, AcceptWithNothingWaitingLeavesTheHandleNull)
{
    TransportStruct *listener = nullptr, *accepted = nullptr;
    Transport_Create(&listener);
    Transport_SetType(listener, GetParam(), 0);
    Transport_Open(listener);
    ASSERT_EQ(Transport_Bind(listener, kLoopback, 0), 1);
    Transport_Listen(listener);
    Transport_SetNonBlocking(listener);
    if (GetParam() == TRANSPORT_NORMAL) {
        // A socket accept would wait for a peer: give it a limit of its own.
        Socket_SetTimeouts(static_cast<SocketStruct *>(listener->socket), 0, 0, 20);
    }
    // Zero is the ordinary answer for "nothing yet", which accept loops rely on; the null output
    // keeps a caller from using a connection that does not exist.
    EXPECT_EQ(Transport_Accept(listener, &accepted), 0);
    EXPECT_EQ(accepted, nullptr);
    Transport_Destroy(&listener);
}

// The two parameterised bodies become four tests, with names such as
// BothKinds/TransportKinds.AcceptWithNothingWaitingLeavesTheHandleNull/UTP.
INSTANTIATE_TEST_SUITE_P(BothKinds, TransportKinds, ::testing::Values(TRANSPORT_NORMAL, TRANSPORT_UTP),
                         [](const ::testing::TestParamInfo<int32_t> &kind) {
                             return kind.param == TRANSPORT_NORMAL ? std::string("Normal") : std::string("UTP");
                         });

struct TransportRules : ::testing::Test {
    void SetUp() override { ASSERT_EQ(Transport_Startup(), 1); }
    void TearDown() override { Transport_Cleanup(); }
};

TEST_F(TransportRules, SetTypeKeepsOrReplacesTheSocketObject)
{
    TransportStruct *t = nullptr;
    Transport_Create(&t);
    ASSERT_EQ(Transport_SetType(t, TRANSPORT_UTP, 0), 1);
    void *first = t->socket;
    ASSERT_EQ(Transport_SetType(t, TRANSPORT_UTP, 0), 1);
    // Setting the same type again keeps the existing object, so pointers to it stay good.
    EXPECT_EQ(t->socket, first);
    char name[16];
    Transport_GetTypeName(t, name, sizeof name);
    EXPECT_STREQ(name, "UTP");
    // Falling back to TCP: a new object of the other kind.
    ASSERT_EQ(Transport_SetType(t, TRANSPORT_NORMAL, 0), 1);
    // The tag is checked, not the pointer, because an allocator may hand out a freed address
    // again.
    EXPECT_STREQ(static_cast<SocketStruct *>(t->socket)->tag, "SocketStruct:.\\socket");
    Transport_GetTypeName(t, name, sizeof name);
    EXPECT_STREQ(name, "Normal");
    EXPECT_EQ(Transport_Process(t), 0);
    int32_t kind = 0;
    ASSERT_EQ(Transport_Open(t), 1);
    ASSERT_EQ(Transport_GetSocketKind(t, &kind), 1);
    EXPECT_EQ(kind, SOCKET_KIND_TCP);
    // Stay closed: no object until one is lent.
    ASSERT_EQ(Transport_SetType(t, TRANSPORT_UTP, 1), 1);
    EXPECT_EQ(t->socket, nullptr);
    EXPECT_EQ(Transport_SetType(t, TRANSPORT_NORMAL, 1), 1);
    SocketStruct *lent = nullptr;
    Socket_Create(&lent);
    Transport_SetSocket(t, lent);
    EXPECT_EQ(Transport_IsOpen(t), 0);
    // Taken back before it is destroyed, so that Transport_Destroy does not meet a pointer to a
    // dead object.
    Transport_SetSocket(t, nullptr);
    Socket_Destroy(&lent);
    Transport_Destroy(&t);
}

TEST_F(TransportRules, UtpOpenAndListenDoNothingButSucceed)
{
    TransportStruct *t = nullptr;
    Transport_Create(&t);
    Transport_SetType(t, TRANSPORT_UTP, 0);
    // Callers run the same open and listen steps for both kinds, so uTP has to report success, yet
    // the transport still counts as not open.
    EXPECT_EQ(Transport_Open(t), 1);
    EXPECT_EQ(Transport_Listen(t), 1);
    EXPECT_EQ(Transport_IsOpen(t), 0);
    int32_t kind = 0;
    EXPECT_EQ(Transport_GetSocketKind(t, &kind), 1);
    // uTP reports the TCP kind too, so this call cannot tell the two transports apart;
    // Transport_GetType can.
    EXPECT_EQ(kind, SOCKET_KIND_TCP);
    Transport_Destroy(&t);
}

TEST_F(TransportRules, ReadyEventProtocol)
{
    TransportStruct *t = nullptr;
    Transport_Create(&t);
    EXPECT_EQ(Transport_IsWaiting(t), 0);
    EXPECT_EQ(Transport_SetReady(t), 0);
    EXPECT_EQ(Transport_SetWaiting(t), 1);
    EXPECT_EQ(Transport_IsWaiting(t), 1);
    // SetReady uses up the waiting mark: it returns 1 once for a SetWaiting, and the repeat below
    // gets 0.
    EXPECT_EQ(Transport_SetReady(t), 1);
    EXPECT_EQ(Transport_SetReady(t), 0);
    EXPECT_EQ(Transport_IsWaiting(t), 0);
    Transport_Destroy(&t);
}

TEST_F(TransportRules, TheTableHas51SlotsInBothRows)
{
    for (int32_t code : {TRANSPORT_NORMAL, TRANSPORT_UTP}) {
        const TransportOperations *row = Transport_GetOperations(code);
        // Reads the row as a plain array of pointers, which holds only while the structure
        // consists of nothing but pointer-sized function slots.
        const void *const *slots = reinterpret_cast<const void *const *>(row);
        for (int i = 0; i < 51; i++)
            EXPECT_NE(slots[i], nullptr) << "slot " << i << " of code " << code;
        int32_t capacity = 0;
        void *set = nullptr;
        ASSERT_EQ(row->CreateSet(&set), 1);
        EXPECT_EQ(row->GetSetCapacity(set, &capacity), 1);
        EXPECT_EQ(capacity, 64);
        EXPECT_EQ(row->DestroySet(&set), 1);
        EXPECT_EQ(set, nullptr);
        // Both rows must give the same text for the same number, so a caller need not know which
        // transport failed.
        EXPECT_STREQ(row->GetErrorText(10061), "Connection refused");
    }
}

TEST_F(TransportRules, ARefusedConnectReachesTheExceptSetOfBothRows)
{
    // TCP: a bound port that does not listen.
    int dead = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = inet_addr("127.0.0.1");
    bind(dead, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    socklen_t length = sizeof sa;
    getsockname(dead, reinterpret_cast<sockaddr *>(&sa), &length);
    uint16_t tcpPort = ntohs(sa.sin_port);
    // uTP: a datagram port nobody uses.
    int gone = socket(AF_INET, SOCK_DGRAM, 0);
    // The address still holds the TCP port from getsockname; zero asks for a fresh one.
    sa.sin_port = 0;
    bind(gone, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    getsockname(gone, reinterpret_cast<sockaddr *>(&sa), &length);
    uint16_t udpPort = ntohs(sa.sin_port);
    // Closed once its number is known, so nothing answers there. The TCP socket stays open to the
    // end, which keeps others from taking its port and listening on it.
    close(gone);

    TransportStruct *listener = nullptr;
    Transport_Create(&listener);
    Transport_SetType(listener, TRANSPORT_UTP, 0);
    // The uTP shared socket exists only after a bind, and passes through this listener are what
    // bring in the refusal.
    ASSERT_EQ(Transport_Bind(listener, kLoopback, 0), 1);
    for (int32_t code : {TRANSPORT_NORMAL, TRANSPORT_UTP}) {
        const TransportOperations *row = Transport_GetOperations(code);
        TransportStruct *t = nullptr;
        Transport_Create(&t);
        Transport_SetType(t, code, 0);
        Transport_Open(t);
        Transport_SetNonBlocking(t);
        // Starting the connect succeeds even though the port will refuse; the failure shows up
        // later in the except set.
        ASSERT_EQ(Transport_Connect(t, kLoopback, code == TRANSPORT_NORMAL ? tcpPort : udpPort), 1);
        void *except = nullptr;
        row->CreateSet(&except);
        auto deadline = Clock::now() + std::chrono::seconds(5);
        int32_t count = 0;
        while (count == 0 && Clock::now() < deadline) {
            Transport_Process(listener);
            row->ClearSet(except);
            row->AddToSet(except, t->socket);
            row->Wait(nullptr, nullptr, except, nullptr, 1, &count);
        }
        EXPECT_EQ(count, 1) << "code " << code;
        // Still valid after the loop, since the set is not cleared again once count is nonzero.
        EXPECT_EQ(row->IsInSet(except, t->socket), 1);
        if (code == TRANSPORT_UTP) {
            EXPECT_EQ(static_cast<UTPSocketStruct *>(t->socket)->error, SOCKET_ERROR_CONNREFUSED);
        }
        row->DestroySet(&except);
        Transport_Destroy(&t);
    }
    Transport_Destroy(&listener);
    close(dead);
}

// Each EXPECT_DEATH statement runs in a child process, so the handles here survive and are
// destroyed normally at the end. The text is matched against what the dying child prints to
// stderr.
TEST_F(TransportRules, ProgrammingErrorsAreFatal)
{
    TransportStruct *normal = nullptr, *utp = nullptr;
    Transport_Create(&normal);
    Transport_Create(&utp);
    Transport_SetType(normal, TRANSPORT_NORMAL, 0);
    Transport_SetType(utp, TRANSPORT_UTP, 0);
    TransportSelectStruct *set = nullptr, *other = nullptr;
    TransportSelect_Create(&set);
    TransportSelect_Create(&other);
    TransportSelect_SetType(set, TRANSPORT_NORMAL);
    TransportSelect_SetType(other, TRANSPORT_UTP);
    int32_t count = 0;
    EXPECT_DEATH(Transport_SetType(normal, 2, 0), "Pointer is NULL");
    EXPECT_DEATH(TransportSelect_Add(utp, set), "mismatch");
    // Sets given to one wait must share a type, just as a transport must match the set it is added
    // to.
    EXPECT_DEATH(TransportSelect_Wait(set, other, nullptr, 0, &count), "mismatch");
    EXPECT_DEATH(TransportSelect_Wait(nullptr, nullptr, nullptr, 0, &count), "Pointer is NULL");
    // Every pointer passed is valid, so the fatal null arises inside the call: a datagram send is
    // not something a uTP transport accepts.
    EXPECT_DEATH(Transport_SendTo(utp, "x", kLoopback, 1, &count), "Pointer is NULL");
    TransportStruct *none = nullptr;
    // Destroy nulls the handle it is given, so destroying the same handle twice ends here as well.
    EXPECT_DEATH(Transport_Destroy(&none), "Pointer is NULL");
    TransportSelect_Destroy(&set);
    TransportSelect_Destroy(&other);
    Transport_Destroy(&normal);
    Transport_Destroy(&utp);
}

} // namespace
