// The engine manager: settings, members with use counts and reaping, the thread's
// states, the shared buffer, listeners on real loopback sockets, accepting, the
// pending peers and the traffic wait.
#include "base/manager.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/alert.h"
#include "base/base.h"
#include "base/content.h"
#include "base/ipfilter.h"
#include "base/iplist.h"
#include "base/traverse.h"
#include "base/trnsport.h"
#include "platform/kernel.h"
#include "runtime/thread.h"
#include "support/log_capture.h"
#include "support/memory_transport.h"
#include "support/wait_until.h"

namespace {

// Tests the manager mostly without its thread: a test sets the state by hand and runs single
// passes itself, so it decides when listeners bind, connections are accepted and members are
// freed. Two tests start the real thread to follow its states through start, stop and restart.
// Alerts are gathered into one string, shared with that thread under a lock, and many checks read
// the outcome from it. Timeouts are reached by moving an installed clock and not by waiting. The
// teardown closes the client sockets, then destroys the manager, and takes down alerts and
// transport after it.
std::mutex alertsLock;
std::string alerts;

// One line is stored for each alert, as the kind, a colon and the text. The lock is needed because
// the manager thread raises alerts while a test reads them.
void CollectAlert(int32_t kind, int32_t, const char *text)
{
    std::lock_guard<std::mutex> hold(alertsLock);
    alerts += std::to_string(kind) + ":" + text + "\n";
}

// A copy is returned, so the caller can search it without holding the lock while more alerts
// arrive.
std::string Alerts()
{
    std::lock_guard<std::mutex> hold(alertsLock);
    return alerts;
}

// The search resumes one character after a match, so overlapping matches count too: aa is found
// twice in aaa. An empty part is not meant to be passed.
int Count(const std::string &text, const std::string &part)
{
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

const uint8_t kLoopback[4] = {127, 0, 0, 1};

class ManagerTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_EQ(Transport_Startup(), 1);
        alerts.clear();
        if (AlertHandle == nullptr)
            Alert_Create();
        // The collector is installed before the manager is created, so alerts from its creation
        // are gathered as well.
        AlertHandle->printer = CollectAlert;
        Manager_Create(&manager);
        manager->portMapping = 0; // no port mapping at the host's own gateways
    }
    void TearDown() override
    {
        // The sockets stay open until here, so a connection is not seen as closed by the remote
        // while a test still looks at it.
        for (int fd : clients)
            close(fd);
        if (manager)
            Manager_Destroy(&manager);
        // The clock goes after the manager, which may read it while being destroyed. Tests that
        // installed no clock come through here too.
        PlatformTest_ClockRemove();
        Alert_Destroy();
        Transport_Cleanup();
    }

    // A member whose download is stopping: active until its next step.
    ManagerMemberStruct *StoppingMember()
    {
        ManagerMemberStruct *member = nullptr;
        EXPECT_EQ(Manager_AddMember(manager, &member), 1);
        BaseStruct *download = nullptr;
        ManagerMember_GetBase(member, &download);
        // Switching on and off again with no pass between leaves the download on its way to
        // stopping, which gives an active member without a thread or a network.
        Base_SetActive(download, 1);
        Base_SetActive(download, 0);
        return member;
    }
    int32_t Active(ManagerMemberStruct *member)
    {
        BaseStruct *download = nullptr;
        ManagerMember_GetBase(member, &download);
        int32_t active = 0;
        Base_IsActive(download, &active);
        return active;
    }
    // Listeners on 127.0.0.1, bound by one upkeep.
    void Listen()
    {
        Manager_SetListenIP(manager, kLoopback);
        // The set-up creates the listeners and the refresh binds them. Until the refresh has run
        // there is no port to connect to.
        Manager_SetupListeners(manager, 1);
        ASSERT_EQ(Manager_RefreshListeners(manager), 1) << Alerts();
    }
    ListenStruct *Listener(int32_t kind)
    {
        // The first listener of the kind is returned, or null when there is none, as before Listen
        // has been called.
        for (ListenStruct *l = manager->listeners.first; l; l = l->links.next)
            if (l->kind == kind)
                return l;
        return nullptr;
    }
    // A TCP connection from 127.0.0.1 to our TCP listener (the backlog takes it).
    void Connect()
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        // The port is read from the listener, since most tests let the manager choose it.
        to.sin_port = htons(static_cast<uint16_t>(Listener(TRANSPORT_NORMAL)->boundPort));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
        clients.push_back(fd);
    }
    // One pass of the running manager thread: the connections were made before, so
    // the kernel holds them in the listener's queue already.
    void AcceptPass()
    {
        // No thread is running, so the state is set by hand to make Manager_Process do the work of
        // a normal pass on the test's own thread.
        manager->state = MANAGER_STATE_PROCESS;
        Manager_Process(manager);
    }

    ManagerStruct *manager = nullptr;
    std::vector<int> clients;
};

// Pins the defaults of a new manager, and with them what the getters do at their limits: text too
// long for the buffer, a counter at zero, a missing listener and an unknown state.
TEST_F(ManagerTest, SettingsStartAsTheEngineDefinesThem)
{
    struct Getter {
        int (*get)(ManagerStruct *, int32_t *);
        int32_t expected;
    } table[] = {
        {Manager_GetConnectingLimit, 10},  {Manager_GetHandshakeCountLimit, 20}, {Manager_GetHandshakeLimit, 0},
        {Manager_GetAcceptedFlows, -1},    {Manager_GetOutgoingFlows, 11},       {Manager_GetOutgoingTransports, 5},
        {Manager_GetFastExtension, 1},     {Manager_GetAllowLocalIP, 1},         {Manager_GetListenPort, 0},
        {Manager_GetHandshakeCount, 0},
    };
    for (const Getter &row : table) {
        // The odd starting value shows that the getter writes its result, which a start at 0 would
        // hide for the settings that are 0.
        int32_t value = 12345;
        EXPECT_EQ(row.get(manager, &value), 1);
        EXPECT_EQ(value, row.expected);
    }
    char text[80];
    Manager_GetAgent(manager, text, sizeof text);
    EXPECT_STREQ(text, "Zorva Core/0.82");
    Manager_GetProxy(manager, text, sizeof text);
    EXPECT_STREQ(text, "");
    std::string long_agent(200, 'a');
    Manager_SetAgent(manager, long_agent.c_str());
    Manager_GetAgent(manager, text, sizeof text);
    // The buffer has 80 bytes, so 200 characters are cut to 79 and a terminating zero.
    EXPECT_EQ(std::string(text), std::string(79, 'a'));
    // The handshake counter never goes below 0.
    Manager_RemoveHandshake(manager);
    Manager_AddHandshake(manager);
    Manager_AddHandshake(manager);
    Manager_RemoveHandshake(manager);
    int32_t count = 0;
    Manager_GetHandshakeCount(manager, &count);
    EXPECT_EQ(count, 1);
    uint32_t port = 7;
    // With no listener the call reports failure and still overwrites the 7 with 0, so the caller
    // does not keep an old port.
    EXPECT_EQ(Manager_GetLocalAddress(manager, &port), 0);
    EXPECT_EQ(port, 0u);
    const char *names[] = {"Idle", "Start", "Process", "Stop", "Stopping", "Shutdown", "Failure", ""};
    // States 0 to 6 have names. State 7 is unknown, so the call returns 0 and replaces the x with
    // an empty string.
    for (int32_t state = 0; state < 8; state++) {
        char name[16] = "x";
        EXPECT_EQ(Manager_GetStateName(state, name), state < 7 ? 1 : 0);
        EXPECT_STREQ(name, names[state]);
    }
}

// The prefix is a dash, two letters, four digits and a dash, which fills the 8 bytes in front of
// the zero byte. The id built from it must still pass the check.
TEST_F(ManagerTest, PeerIdPrefixComesFromTheProgramVersion)
{
    ASSERT_EQ(Manager_SetPeerIdPrefixFromVersion(manager), 1);
    EXPECT_STREQ(manager->identity.peerIdPrefix, "-QY1919-");
    uint8_t id[20];
    Manager_GetPeerId(manager, id);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(id), 8), "-QY1919-");
    EXPECT_EQ(Manager_VerifyPeerId(id), 1);
}

// Limits are clamped to 1024 and 65535 and put in order, and a pick stays two below the upper one
// unless the range is too narrow. From 70000 and 10 the range is 1024 to 65535 and picks end at
// 65533. For 1024 to 1025 the upper end would be 1023, below the lower limit, so 1024 is the one
// result.
TEST_F(ManagerTest, RandomPortRangeIsClampedOrderedAndNeverPicksTheTwoHighestPorts)
{
    struct Row {
        int32_t min, max;        // given
        int32_t low, high;       // range kept
        int32_t pickLow, pickHigh; // ports picked
    } table[] = {
        {70000, 10, 1024, 65535, 1024, 65533},
        {5000, 2000, 2000, 5000, 2000, 4998},
        {1024, 1025, 1024, 1025, 1024, 1024},
        {1024, 1026, 1024, 1026, 1024, 1024},
        {3000, 3000, 3000, 3000, 3000, 3000},
    };
    for (const Row &row : table) {
        Manager_SetRandomPortRange(manager, row.min, row.max);
        EXPECT_EQ(manager->randomPortMin, row.low);
        EXPECT_EQ(manager->randomPortMax, row.high);
        // The pick is random, so 200 draws are checked against the bounds. For the narrow ranges
        // both bounds are equal and the result is certain.
        for (int i = 0; i < 200; i++) {
            int32_t port = 0;
            Manager_PickRandomPort(manager, &port);
            EXPECT_GE(port, row.pickLow);
            EXPECT_LE(port, row.pickHigh);
        }
    }
}

// The buffer is shared and grows to the largest size asked for. A pointer from one lock may become
// invalid when a later lock needs more room, so it is to be used between lock and unlock.
TEST_F(ManagerTest, SharedBufferGrowsOnceAndNeverShrinks)
{
    uint8_t *first = nullptr, *second = nullptr;
    ASSERT_EQ(Manager_LockSharedBuffer(manager, &first, 0x40000), 1);
    // Writing the last of the 0x40000 bytes shows that the whole length can be used.
    first[0x3FFFF] = 1;
    Manager_UnlockSharedBuffer(manager);
    ASSERT_EQ(Manager_LockSharedBuffer(manager, &second, 0x10000), 1);
    Manager_UnlockSharedBuffer(manager);
    // The request for 64k fits into the 256k already held, so the same memory comes back and no
    // second resize is reported.
    EXPECT_EQ(first, second);
    EXPECT_EQ(manager->sharedBufferSize, 0x40000);
    EXPECT_EQ(Count(Alerts(), "Resizing shared buffer from 0k to 256k"), 1) << Alerts();
    EXPECT_EQ(Count(Alerts(), "Resizing"), 1);
}

// A step of the iteration adds a use to the member it returns and gives back the use of the one
// before. A loop that runs to the end therefore leaves the counts as they were, while one that
// stops early still has a use to release.
TEST_F(ManagerTest, IterationSkipsClosingMembersAndKeepsUseCounts)
{
    ManagerMemberStruct *a = nullptr, *b = nullptr, *found = nullptr;
    Manager_AddMember(manager, &a);
    Manager_CloseMember(a, manager);
    // Only a closing member: nothing.
    EXPECT_EQ(Manager_FirstMember(manager, &found), 0);
    EXPECT_EQ(found, nullptr);
    Manager_AddMember(manager, &b);
    ASSERT_EQ(Manager_FirstMember(manager, &found), 1);
    EXPECT_EQ(found, b);
    // One use belongs to whoever added the member and the second to the iteration that has just
    // returned it.
    EXPECT_EQ(b->useCount, 2);
    ManagerMemberStruct *next = nullptr;
    // There is no further member, so the step returns 0 and clears the output, but it still
    // releases b, whose count goes back to 1.
    EXPECT_EQ(Manager_NextMember(manager, found, &next), 0);
    EXPECT_EQ(next, nullptr);
    EXPECT_EQ(b->useCount, 1);
    // The download knows its manager.
    BaseStruct *download = nullptr;
    ManagerStruct *parent = nullptr;
    ManagerMember_GetBase(b, &download);
    Base_GetManager(download, &parent);
    EXPECT_EQ(parent, manager);
    Manager_ReleaseMember(manager, &a);
    Manager_ReleaseMember(manager, &b);
    // Releasing also clears the caller's pointer, so it cannot be used by mistake afterwards.
    EXPECT_EQ(b, nullptr);
}

// The setting is copied into the candidate list of each member, so a change has to be passed on to
// existing members and taken up by members added later.
TEST_F(ManagerTest, AllowLocalAddressesReachesEveryCandidateList)
{
    auto matchPort = [](ManagerMemberStruct *member) {
        BaseStruct *download = nullptr;
        IPListStruct *candidates = nullptr;
        ManagerMember_GetBase(member, &download);
        Base_GetIpList(download, &candidates);
        return candidates->matchPort;
    };
    ManagerMemberStruct *first = nullptr, *closing = nullptr, *later = nullptr;
    Manager_AddMember(manager, &first);
    Manager_AddMember(manager, &closing);
    EXPECT_EQ(matchPort(first), 1); // on by default: two peers behind one address stay two
    Manager_CloseMember(closing, manager);
    Manager_SetAllowLocalIP(manager, 0);
    EXPECT_EQ(matchPort(first), 0);
    // A closing member is skipped by the iteration, so its list keeps the old value.
    EXPECT_EQ(matchPort(closing), 1);
    Manager_AddMember(manager, &later);
    // This member was added while the setting was 0 and takes that value when it is created.
    EXPECT_EQ(matchPort(later), 0);
    Manager_SetAllowLocalIP(manager, 1);
    EXPECT_EQ(matchPort(first), 1);
    EXPECT_EQ(matchPort(later), 1);
    for (ManagerMemberStruct *member : {first, closing, later})
        Manager_ReleaseMember(manager, &member);
}

// Three conditions must hold before a member is freed: it is closed, nobody holds it and its
// download is inactive. One member has been released and the other is kept, so each condition is
// seen to block on its own.
TEST_F(ManagerTest, ClosedMemberIsFreedOnlyOnceReleasedAndInactive)
{
    ManagerMemberStruct *released = StoppingMember();
    ManagerMemberStruct *kept = StoppingMember();
    ASSERT_EQ(Active(released), 1);
    Manager_CloseMember(released, manager);
    Manager_CloseMember(kept, manager);
    // The use is given back, but the download is still stopping, so that alone keeps the member in
    // the list.
    Manager_ReleaseMember(manager, &released);
    // Still stopping: no reap frees it, not even a forced one while it is held.
    Manager_ReapMembers(manager, 0);
    EXPECT_EQ(manager->memberCount, 2);
    // The pass in which the download reports itself inactive frees it.
    int32_t active = -1;
    // The pass moves both downloads on to inactive and then frees the released one. The active
    // count is therefore 0, while one member is left.
    Manager_ProcessMembers(manager, &active, 0);
    EXPECT_EQ(active, 0);
    EXPECT_EQ(manager->memberCount, 1);
    EXPECT_EQ(manager->firstMember, kept);
    // Closed but held: forced reaping leaves it too.
    Manager_ReapMembers(manager, 1);
    // Forcing does not override a use that is still held, so the pointer kept by the test remains
    // valid.
    EXPECT_EQ(manager->memberCount, 1);
    Manager_ReleaseMember(manager, &kept);
}

// An idle download produces no report. One that is stopping still counts as active, so the report
// appears, with zeros since nothing was connected.
TEST_F(ManagerTest, StatisticsReportCountsOnlyActiveDownloads)
{
    ManagerMemberStruct *idle = nullptr;
    Manager_AddMember(manager, &idle);
    {
        // The block ends this capture before the second one begins, so the text checked later
        // comes from the second report.
        LogCapture log;
        Manager_ReportStatistics(manager);
        EXPECT_FALSE(LogCapture::Contains("Active connections")) << LogCapture::Text();
    }
    ManagerMemberStruct *stopping = StoppingMember();
    int32_t slots = -1;
    Manager_CountPeerSlots(manager, &slots);
    EXPECT_EQ(slots, 0);
    LogCapture log;
    Manager_ReportStatistics(manager);
    EXPECT_TRUE(LogCapture::Contains("Active connections [In: 0] [Out: 0]\n")) << LogCapture::Text();
    EXPECT_TRUE(LogCapture::Contains("Bandwidth Incoming [Cur: 0] [Avg: 0] [Max: 0]\n"));
    EXPECT_TRUE(LogCapture::Contains("Bandwidth Outgoing [Cur: 0] [Avg: 0] [Max: 0]\n"));
    Manager_ReleaseMember(manager, &idle);
    Manager_ReleaseMember(manager, &stopping);
}

// Starting twice must keep the same thread, and stopping must pass through each state in order.
// The stopping member gives the manager a download to finish on the way down.
TEST_F(ManagerTest, SetActiveTwiceStartsOneThreadAndAStopPassesEveryState)
{
    ManagerMemberStruct *member = StoppingMember();
    // Before any thread: nothing to stop, the state stays Idle.
    EXPECT_EQ(Manager_SetActive(manager, 0), 1);
    EXPECT_EQ(manager->state, MANAGER_STATE_IDLE);
    ASSERT_EQ(Manager_SetActive(manager, 1), 1);
    ThreadStruct *thread = manager->thread;
    EXPECT_EQ(Manager_SetActive(manager, 1), 1);
    // An unchanged pointer shows that the second start did not replace the running thread.
    EXPECT_EQ(manager->thread, thread);
    WaitUntil(20000, [&] { return manager->state == MANAGER_STATE_PROCESS; }, [] { Thread_Yield(); });
    ASSERT_EQ(manager->state, MANAGER_STATE_PROCESS);
    // This call returns after the thread has ended, which is why the checks below need no waiting.
    ASSERT_EQ(Manager_SetActive(manager, 0), 1);
    EXPECT_EQ(manager->thread, nullptr);
    EXPECT_EQ(manager->state, MANAGER_STATE_IDLE);
    EXPECT_TRUE(Linked_IsEmpty(&manager->listeners));
    EXPECT_EQ(manager->traverse->active, 0);
    std::string text = Alerts();
    std::vector<std::string> order = {"(Idle) to (Start)",      "(Start) to (Process)", "(Process) to (Stop)",
                                      "(Stop) to (Stopping)",   "(Stopping) to (Shutdown)", "(Shutdown) to (Idle)",
                                      "Manager thread shut down successful"};
    // Each search begins where the previous step was found, so the right alerts in the wrong order
    // fail the test.
    size_t at = 0;
    for (const std::string &step : order) {
        size_t found = text.find(step, at);
        ASSERT_NE(found, std::string::npos) << step << "\n" << text;
        at = found;
    }
    EXPECT_EQ(Active(member), 0);
    Manager_ReleaseMember(manager, &member);
}

// A stop asked of one thread is not seen by the next: after a restart the passes run
// again until the next stop.
TEST_F(ManagerTest, RestartAfterAStopRunsPassesUntilTheNextStop)
{
    for (int round = 0; round < 2; round++) {
        ASSERT_EQ(Manager_SetActive(manager, 1), 1);
        WaitUntil(20000, [&] { return manager->state == MANAGER_STATE_PROCESS; }, [] { Thread_Yield(); });
        ASSERT_EQ(manager->state, MANAGER_STATE_PROCESS) << round;
        // Still running a moment later: no stop is left over from the last round.
        Kernel_Sleep(20);
        EXPECT_EQ(manager->state, MANAGER_STATE_PROCESS) << round;
        ASSERT_EQ(Manager_SetActive(manager, 0), 1);
        EXPECT_EQ(manager->thread, nullptr);
        EXPECT_EQ(manager->state, MANAGER_STATE_IDLE) << round;
    }
}

// With no fixed port the manager picks one, and TCP and uTP must share it. The clock is installed
// before the first upkeep, so the later advance is measured from that upkeep.
TEST_F(ManagerTest, RandomListenPortBindsTcpAndUtpToOnePortAndKeepsIt)
{
    PlatformTest_ClockInstall(-1);
    Listen();
    ListenStruct *tcp = Listener(TRANSPORT_NORMAL), *utp = Listener(TRANSPORT_UTP);
    ASSERT_NE(tcp, nullptr);
    ASSERT_NE(utp, nullptr);
    EXPECT_GE(tcp->boundPort, 1024);
    EXPECT_LE(tcp->boundPort, 65533);
    EXPECT_EQ(utp->boundPort, tcp->boundPort);
    uint32_t local = 0;
    EXPECT_EQ(Manager_GetLocalAddress(manager, &local), 1);
    EXPECT_EQ(int32_t(local), tcp->boundPort);
    int32_t port = tcp->boundPort;
    // There is one alert for TCP and one for uTP. The count must still be 2 after the next upkeep,
    // since binding again would raise more alerts.
    EXPECT_EQ(Count(Alerts(), "Manager Listening on"), 2) << Alerts();
    // The next upkeep, 15 s on, keeps both bindings.
    PlatformTest_ClockAdvance(16'000'000'000);
    EXPECT_EQ(Manager_RefreshListeners(manager), 1);
    EXPECT_EQ(tcp->boundPort, port);
    EXPECT_EQ(utp->boundPort, port);
    EXPECT_EQ(Count(Alerts(), "Manager Listening on"), 2);
}

// A fixed port that is taken must not leave the manager without a listener. The failed bind is
// reported once, without repeated attempts, and a port from the system is used for both kinds.
TEST_F(ManagerTest, FixedListenPortInUseFallsBackToThePortTheSystemChooses)
{
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is 0 here, so the system gives the holder a free one, and getsockname reads back
    // which. This makes a port that is certain to be busy without fixing a number.
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    socklen_t size = sizeof at;
    getsockname(holder, reinterpret_cast<sockaddr *>(&at), &size);
    // The holder joins the client sockets so that it stays bound through the test and is closed by
    // the teardown.
    clients.push_back(holder);
    int32_t busy = ntohs(at.sin_port);
    Manager_SetListenPort(manager, busy);
    Listen();
    ListenStruct *tcp = Listener(TRANSPORT_NORMAL), *utp = Listener(TRANSPORT_UTP);
    std::string expected = "Unable to Normal bind for listen (127.0.0.1:" + std::to_string(busy) + ")";
    EXPECT_EQ(Count(Alerts(), expected), 1) << Alerts();
    EXPECT_EQ(Count(Alerts(), "attempt"), 0);
    EXPECT_NE(tcp->boundPort, 0);
    EXPECT_NE(tcp->boundPort, busy);
    // The uTP listener takes the port the TCP one got.
    EXPECT_EQ(utp->boundPort, tcp->boundPort);
}

// Follows connections through the cases in turn: no download, denied by the filter, accepted, and
// past the handshake limit. The alerts are cleared before each pass, which needs no lock because
// no thread is running.
TEST_F(ManagerTest, AcceptingFiltersByAddressAndCountsTheQueue)
{
    Listen();
    // Without any download an accepted connection has nowhere to go.
    Connect();
    AcceptPass();
    EXPECT_EQ(Count(Alerts(), "No base object set"), 1) << Alerts();
    ManagerMemberStruct *member = nullptr;
    Manager_AddMember(manager, &member);
    // Denied by the IP filter: closed right after the Accept alert.
    IPFilter_AddRange(manager->ipFilter, kLoopback, kLoopback, "test");
    Connect();
    alerts.clear();
    AcceptPass();
    std::string text = Alerts();
    // The position of the Accept alert is the start of the next search, so the filter's alert has
    // to come after it.
    size_t accept = text.find(": Accept [127.0.0.1:");
    ASSERT_NE(accept, std::string::npos) << text;
    EXPECT_NE(text.find("Socket filtered by IP rule", accept), std::string::npos) << text;
    EXPECT_EQ(manager->pending.count, 0);
    // The refused connection does not become a pending peer, and an empty queue is not reported.
    EXPECT_EQ(Count(text, "Accept queue size"), 0);
    // Allowed: three in one pass wait as pending peers, and the queue is reported.
    IPFilter_Clear(manager->ipFilter);
    for (int i = 0; i < 3; i++)
        Connect();
    alerts.clear();
    AcceptPass();
    EXPECT_EQ(manager->pending.count, 3);
    EXPECT_EQ(Count(Alerts(), "Accept queue size of (3)"), 1) << Alerts();
    // Past the incoming-handshake limit a connection is refused, and accepting goes on.
    manager->handshakeLimit = 1;
    // The count of 2 is above the limit of 1, so the new connection is closed and the three
    // pending peers are left as they were.
    manager->handshakes = 2;
    Connect();
    alerts.clear();
    AcceptPass();
    EXPECT_EQ(manager->pending.count, 3);
    EXPECT_EQ(Count(Alerts(), "Incoming Handshake connects limit hit (2 > 1)"), 1) << Alerts();
    // The counter was set by hand and has no real handshakes behind it, so it is put back before
    // the member and the manager go.
    manager->handshakes = 0;
    Manager_ReleaseMember(manager, &member);
}

// The listeners belong to the manager thread while it is wanted. A change from another thread is
// therefore noted and carried out by the next pass, so the list is not altered while that thread
// walks it.
TEST_F(ManagerTest, ListenActiveChangeWhileTheThreadIsWantedWaitsForItsPass)
{
    Listen();
    // As while the thread runs: the change is only noted ...
    manager->threadWanted = 1;
    Manager_SetListenActive(manager, 0);
    EXPECT_FALSE(Linked_IsEmpty(&manager->listeners));
    // ... and the thread's next pass applies it.
    manager->state = MANAGER_STATE_PROCESS;
    Manager_Process(manager);
    EXPECT_TRUE(Linked_IsEmpty(&manager->listeners));
    Manager_SetListenActive(manager, 1);
    Manager_Process(manager);
    // Turning listening on again creates both listeners, TCP and uTP.
    EXPECT_EQ(manager->listeners.count, 2);
    // There is no thread behind this flag, so it is cleared before the teardown destroys the
    // manager.
    manager->threadWanted = 0;
}

// The clock is installed before the connection is accepted, so the age of the pending peer counts
// from a time the test controls.
TEST_F(ManagerTest, PendingPeerThatSendsNothingIsDroppedAfterThirtySeconds)
{
    PlatformTest_ClockInstall(-1);
    ManagerMemberStruct *member = nullptr;
    Manager_AddMember(manager, &member);
    Listen();
    Connect();
    AcceptPass();
    ASSERT_EQ(manager->pending.count, 1) << Alerts();
    PlatformTest_ClockAdvance(29'900'000'000);
    Manager_ProcessPending(manager);
    EXPECT_EQ(manager->pending.count, 1);
    // The two advances add up to 29.9 + 0.1 = 30 seconds, and the peer is gone, so reaching the
    // limit exactly is enough.
    PlatformTest_ClockAdvance(100'000'000);
    Manager_ProcessPending(manager);
    EXPECT_EQ(manager->pending.count, 0);
    Manager_ReleaseMember(manager, &member);
}

// Sends a complete handshake over a real socket and runs passes until the pending peer has been
// decided. The two rows differ in one byte of the hash, which separates a handover to the download
// from a close.
TEST_F(ManagerTest, IdentifiedPeerGoesToItsDownloadAndAStrangerIsClosed)
{
    ManagerMemberStruct *member = nullptr;
    Manager_AddMember(manager, &member);
    BaseStruct *download = nullptr;
    ContentStruct *content = nullptr;
    ManagerMember_GetBase(member, &download);
    Base_GetContent(download, &content);
    Content_SetPieceLength(content, 16384);
    // The content has 65536 / 16384 = 4 pieces, so the download has something a peer can be
    // checked against.
    Content_SizePieces(content, 65536);
    uint8_t hash[20];
    for (int i = 0; i < 20; i++)
        hash[i] = uint8_t(0xA0 + i);
    Content_SetInfoHash(content, hash);
    Listen();
    // A handshake of another download falls through to stream encryption, which
    // fails once the remote hangs up.
    struct Row {
        uint8_t firstHashByte;
        bool hangUp;
        const char *alerted;
        bool handedOver; // the swarm counts an incoming connection
    } table[] = {
        {0xA0, false, "Inheriting peer [", true},
        {0x00, true, ": Tagged to close/remove [", false},
    };
    for (const Row &row : table) {
        alerts.clear();
        Connect();
        std::string handshake(1, char(19));
        handshake += "BitTorrent protocol";
        handshake += std::string(8, '\0');
        handshake += std::string(reinterpret_cast<const char *>(hash), 20);
        // The hash begins after 1 length byte, 19 bytes of protocol name and 8 reserved bytes, at
        // offset 28. Writing 0xA0 leaves it unchanged, while 0x00 makes it the hash of an unknown
        // download.
        handshake[28] = char(row.firstHashByte);
        // The peer id completes the handshake at 1 + 19 + 8 + 20 + 20 = 68 bytes.
        handshake += std::string(20, 'p');
        ASSERT_EQ(send(clients.back(), handshake.data(), handshake.size(), 0), ssize_t(handshake.size()));
        if (row.hangUp)
            shutdown(clients.back(), SHUT_RDWR);
        // At least one pass runs even though nothing is pending yet, as the connection is still in
        // the listener's queue. The limit of 2000 passes ends the loop if the peer is never
        // decided.
        for (int pass = 0; pass < 2000 && (manager->pending.count > 0 || pass == 0); pass++)
            AcceptPass();
        EXPECT_EQ(manager->pending.count, 0);
        EXPECT_EQ(Count(Alerts(), row.alerted), 1) << Alerts();
        if (row.handedOver) {
            uint64_t in = 0, out = 0;
            // The swarm must count the peer as incoming, which shows that it was handed over and
            // not just dropped from the pending list.
            Base_GetConnectionCounts(download, &in, &out);
            EXPECT_EQ(in, 1u);
        }
    }
    Manager_ReleaseMember(manager, &member);
}

// Waiting for 70 connections takes two polls. Only the last may sleep, so a long list does not add
// a delay for each batch.
TEST_F(ManagerTest, TrafficWaitPollsFullBatchesAtOnceAndTheLastForOneMillisecond)
{
    // 70 idle TCP connections: 64 polled for 0 ms, the remaining 6 for 1 ms.
    std::vector<std::unique_ptr<MemoryTransportPair>> pairs;
    for (int i = 0; i < 70; i++) {
        pairs.push_back(std::make_unique<MemoryTransportPair>());
        Manager_AddTrafficPeer(manager, pairs.back()->a.transport, 0);
        // A connection is marked as waiting from the moment it is added until the wait or a
        // removal releases it.
        EXPECT_EQ(Transport_IsWaiting(pairs.back()->a.transport), 1);
    }
    Manager_WaitTraffic(manager);
    EXPECT_EQ(manager->lastWait.batches, 2);
    EXPECT_EQ(manager->lastWait.timeouts[0], 0);
    EXPECT_EQ(manager->lastWait.timeouts[1], 1);
    EXPECT_EQ(manager->lastWait.lastBatchTcp, 6);
    // The 1 ms was spent polling the second batch, so no separate sleep took place.
    EXPECT_EQ(manager->lastWait.slept, 0);
    EXPECT_TRUE(Linked_IsEmpty(&manager->trafficPeers));
    for (auto &pair : pairs)
        EXPECT_EQ(Transport_IsWaiting(pair->a.transport), 0);
    // One ready connection ends the wait in its batch and releases everyone.
    for (auto &pair : pairs)
        Manager_AddTrafficPeer(manager, pair->a.transport, 0);
    // Connection 3 is in the first batch, so its data ends the wait after one poll, and the 6
    // connections of the second batch are released without being polled.
    pairs[3]->Inject(pairs[3]->a, "x");
    Manager_WaitTraffic(manager);
    EXPECT_EQ(manager->lastWait.batches, 1);
    EXPECT_TRUE(Linked_IsEmpty(&manager->trafficPeers));
    for (auto &pair : pairs)
        EXPECT_EQ(Transport_IsWaiting(pair->a.transport), 0);
    // Nobody asked for traffic: a 1 ms sleep, no select set touched.
    Manager_WaitTraffic(manager);
    EXPECT_EQ(manager->lastWait.batches, 0);
    // The value -1 marks a batch that did not take place.
    EXPECT_EQ(manager->lastWait.timeouts[0], -1);
    EXPECT_EQ(manager->lastWait.slept, 1);
}

// A connection that goes away must leave the list, or the next wait would poll a transport that no
// longer exists. Removal clears the waiting mark, and the result tells whether the transport was
// in the list.
TEST_F(ManagerTest, RemovingATrafficPeerSetsItsReadyEvent)
{
    MemoryTransportPair pair;
    Manager_AddTrafficPeer(manager, pair.a.transport, 1);
    EXPECT_EQ(Transport_IsWaiting(pair.a.transport), 1);
    // The other end of the pair was not added, so the call returns 0 and leaves the list alone.
    EXPECT_EQ(Manager_RemoveTrafficPeer(manager, pair.b.transport), 0);
    EXPECT_EQ(Manager_RemoveTrafficPeer(manager, pair.a.transport), 1);
    EXPECT_EQ(Transport_IsWaiting(pair.a.transport), 0);
    EXPECT_TRUE(Linked_IsEmpty(&manager->trafficPeers));
    // A second removal finds nothing and returns 0, so removing twice does no harm.
    EXPECT_EQ(Manager_RemoveTrafficPeer(manager, pair.a.transport), 0);
}

TEST(ManagerDeathTest, NullTrafficTransportIsFatal)
{
    // The threadsafe style runs the program again for the child process instead of continuing from
    // a bare fork, which matters in a program whose other tests start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ManagerStruct *manager = nullptr;
    // This test stands outside the fixture and so creates and destroys its own manager. The fatal
    // call happens in the child, and the parent's manager is still there to be destroyed.
    Manager_Create(&manager);
    manager->portMapping = 0; // no port mapping at the host's own gateways
    EXPECT_DEATH(Manager_AddTrafficPeer(manager, nullptr, 0), "");
    Manager_Destroy(&manager);
}

} // namespace
