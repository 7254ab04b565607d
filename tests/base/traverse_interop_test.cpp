// The NAT traversal thread in network namespaces the test makes: miniupnpd as the
// UPnP gateway (with mappings left by an earlier run and by another host), a
// scripted NAT-PMP gateway that grants another port, stund behind a full-cone NAT
// and opentracker on the wan side, the thread's intervals on the virtual clock.
#include "base/traverse.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/alert.h"
#include "base/manager.h"
#include "base/trnsport.h"
#include "net/socket.h"
#include "net/upnp.h"
#include "platform/kernel.h"
#include "runtime/thread.h"
#include "support/nat_world.h"
#include "support/udp_script.h"

namespace {

std::mutex alertsLock;
std::string alerts;
std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> alertTimes;

void CollectAlert(int32_t kind, int32_t, const char *text)
{
    std::lock_guard<std::mutex> hold(alertsLock);
    alerts += std::to_string(kind) + ":" + text + "\n";
    alertTimes.emplace_back(text, std::chrono::steady_clock::now());
}

// Real milliseconds from the first alert starting with from to the first one
// starting with to after it; -1 when either is missing.
double AlertGapMs(const std::string &from, const std::string &to)
{
    std::lock_guard<std::mutex> hold(alertsLock);
    for (size_t i = 0; i < alertTimes.size(); i++) {
        if (alertTimes[i].first.rfind(from, 0) != 0)
            continue;
        for (size_t j = i + 1; j < alertTimes.size(); j++)
            if (alertTimes[j].first.rfind(to, 0) == 0)
                return std::chrono::duration<double, std::milli>(alertTimes[j].second - alertTimes[i].second).count();
        break;
    }
    return -1;
}

std::string Alerts()
{
    std::lock_guard<std::mutex> hold(alertsLock);
    return alerts;
}

// Waits (real time, bounded) until done() holds.
bool WaitFor(const std::function<bool()> &done, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        usleep(10000);
    }
    return true;
}

bool InOrder(const std::string &text, const std::vector<std::string> &steps)
{
    size_t at = 0;
    for (const std::string &step : steps) {
        at = text.find(step, at);
        if (at == std::string::npos)
            return false;
    }
    return true;
}

// A NAT-PMP reply to request, granting public instead of the port asked for.
std::string NatpmpReply(const std::string &request, int public_)
{
    if (request.size() == 2)
        return UdpBytes({0, 128, 0, 0, 0, 0, 0, 9, 198, 51, 101, 1});
    std::string reply = UdpBytes({0, 128 + request[1], 0, 0, 0, 0, 0, 9}) + request.substr(4, 2) +
                        UdpBytes({public_ >> 8, public_ & 0xFF}) + request.substr(8, 4);
    return reply;
}

int Port(const std::string &request, int offset)
{
    return static_cast<uint8_t>(request[offset]) << 8 | static_cast<uint8_t>(request[offset + 1]);
}

struct TraverseInterop : ::testing::Test {
    NatWorld world;
    std::string why;
    void SetUp() override
    {
        ASSERT_EQ(Transport_Startup(), 1);
        alerts.clear();
        alertTimes.clear();
        if (AlertHandle == nullptr)
            Alert_Create();
        AlertHandle->printer = CollectAlert;
        if (!world.Create(&why))
            GTEST_SKIP() << why;
    }
    void TearDown() override
    {
        PlatformTest_ClockRemove();
        if (AlertHandle)
            Alert_Destroy();
        Transport_Cleanup();
    }
    // The virtual clock, past the first check and rescan of a thread started now.
    static void ClockPastFirstRescan()
    {
        PlatformTest_ClockInstall(-1);
        double now = Time_GetSeconds();
        if (now < 3700)
            PlatformTest_ClockAdvance(static_cast<int64_t>((3700 - now) * 1e9));
    }
};

TEST_F(TraverseInterop, MapsLearnsAndCleansUpAtTheGateway)
{
    const int port = 41000 + static_cast<int>(getpid() % 1000), granted = port + 1000;
    const std::string other = world.lanPrefix + "77";
    MiniupnpdGateway miniupnpd;
    miniupnpd.natpmp = false;
    // Full cone: the client's datagrams leave as the gateway's, and any datagram to
    // the gateway's wan address is let through to the client.
    miniupnpd.extraRules = "table ip cone {\n chain post { type nat hook postrouting priority 110; oifname " +
                           world.gatewayWan + " ip saddr " + world.clientAddress + " snat to " +
                           world.gatewayWanAddress + "; }\n chain pre { type nat hook prerouting priority -90; iifname " +
                           world.gatewayWan + " meta l4proto udp dnat to " + world.clientAddress + "; }\n}\n";
    ASSERT_TRUE(miniupnpd.Start(world,
                                {"TCP:5000:" + world.clientAddress + ":5000:0:ZVN-Dynamic",
                                 "TCP:5001:" + other + ":5001:0:ZVN-Dynamic"},
                                &why))
        << why;
    ASSERT_TRUE(NatListed(miniupnpd.ListedMappings(world), "5000->"));
    UdpScript natpmp;
    natpmp.script = [&](const UdpScript::Request &r) {
        int asked = r.bytes.size() == 12 ? Port(r.bytes, 6) : 0;
        return std::vector<UdpScript::Reply>{{0, NatpmpReply(r.bytes, asked == port && r.bytes[1] == 2 &&
                                                                          r.bytes[11] != 0 ? granted : asked)}};
    };
    ASSERT_TRUE(natpmp.Start({{world.gatewayLanAddress, 5351}}, world.gateway));
    StundServer stund;
    ASSERT_TRUE(stund.Start(world, &why)) << why;
    OpentrackerPeer tracker;
    tracker.netns = world.wan;
    tracker.address = world.wanAddress;
    const std::string hash(40, 'a');
    ASSERT_TRUE(tracker.Start({hash}));

    world.InClient([&] {
        ClockPastFirstRescan();
        ManagerStruct *manager = nullptr;
        Manager_Create(&manager);
        TraverseStruct *traverse = nullptr;
        Manager_GetTraversal(manager, &traverse);
        traverse->wakeMs = 50;
        traverse->upnp->searchWait = 1;
        ASSERT_EQ(Traverse_SetStunServer(traverse, world.wanAddress.c_str()), 1);
        uint8_t listenAddress[4];
        inet_pton(AF_INET, world.clientAddress.c_str(), listenAddress);
        Manager_SetListenIP(manager, listenAddress);
        Manager_SetListenPort(manager, port);
        Manager_SetupListeners(manager, 1);
        ASSERT_EQ(Manager_RefreshListeners(manager), 1) << Alerts();
        ASSERT_EQ(traverse->active, 1);

        // First wake-ups: the check and the rescan, then STUN, UPnP and NAT-PMP, one each.
        ASSERT_TRUE(WaitFor([&] { return traverse->natpmpMapped == 1; }, 15000)) << Alerts();
        EXPECT_TRUE(InOrder(Alerts(), {"Traverse thread running", "Traverse check interval triggered",
                                       "Traverse rescanning", "Traverse STUN discovery started (0)",
                                       "Traverse UPNP discovery started (0)",
                                       "Traverse clearing any previous UPNP entries", "Dangling member found - removing",
                                       "Traverse NATPMP discovery started (" + world.gatewayLanAddress + ":5351)",
                                       "Traverse clearing any previous NATPMP entries",
                                       "Traverse mapping NATPMP entries (" + std::to_string(port) + ")"}))
            << Alerts();
        // Each task came with a wake-up of its own, after the wait between them.
        for (auto [from, to] : {std::pair<const char *, const char *>{"Traverse rescanning", "Traverse STUN"},
                                {"Traverse STUN", "Traverse UPNP"},
                                {"Traverse clearing any previous UPNP", "Traverse NATPMP discovery"}})
            EXPECT_GE(AlertGapMs(from, to), 40.0) << from << " -> " << to;
        uint8_t external[4];
        Manager_GetExternalIP(manager, external);
        EXPECT_EQ(NatAddressText(external), world.gatewayWanAddress);
        int32_t type = 0, found = 0;
        Traverse_GetNATType(traverse, &type);
        Traverse_HasExternalAddress(traverse, &found);
        EXPECT_EQ(type, TRAVERSE_NAT_FULL_CONE);
        EXPECT_EQ(found, 1);
        // Our stale mapping went, the other host's one with our description stayed.
        std::vector<std::string> mappings = miniupnpd.ListedMappings(world);
        EXPECT_FALSE(NatListed(mappings, "5000->")) << mappings.size();
        EXPECT_TRUE(NatListed(mappings, "5001->" + other + ":5001"));
        char model[TRAVERSE_MODEL_SIZE];
        EXPECT_TRUE(Traverse_GetGatewayModel(traverse, model));
        EXPECT_STREQ(model, "Debian router");

        // The gateway granted another public port: the listening port follows it and
        // that port is mapped to itself at once.
        int32_t listenPort = 0;
        Manager_GetListenPort(manager, &listenPort);
        EXPECT_EQ(listenPort, granted);
        std::vector<std::string> asked;
        for (const UdpScript::Request &r : natpmp.Requests())
            if (r.bytes.size() == 12)
                asked.push_back(std::string(r.bytes[1] == 2 ? "TCP " : "UDP ") + std::to_string(Port(r.bytes, 4)) +
                                "->" + std::to_string(Port(r.bytes, 6)) + (r.bytes[11] ? "" : " remove"));
        std::string p = std::to_string(port), g = std::to_string(granted);
        EXPECT_EQ(asked, (std::vector<std::string>{"UDP " + p + "->" + p + " remove", "TCP " + p + "->" + p + " remove",
                                                   "UDP " + p + "->" + p, "TCP " + p + "->" + p, "UDP " + g + "->" + g,
                                                   "TCP " + g + "->" + g}));
        uint32_t bits = 0;
        Traverse_GetStatusBits(traverse, &bits);
        EXPECT_EQ(bits, TRAVERSE_FLAG_NATPMP_MAPPED | TRAVERSE_FLAG_EXTERNAL_ADDRESS | 0x100u);

        // Nothing more until the check interval has passed; then the UPnP mappings of
        // the listener's port come.
        usleep(300000);
        EXPECT_EQ(traverse->checks, 1);
        PlatformTest_ClockAdvance(601000000000LL);
        ASSERT_TRUE(WaitFor([&] { return traverse->checks == 2 && traverse->upnpMapped == 1; }, 10000)) << Alerts();
        mappings = miniupnpd.ListedMappings(world);
        std::string listing;
        for (const std::string &line : mappings)
            listing += line + "\n";
        EXPECT_TRUE(NatListed(mappings, "TCP " + p + "->" + world.clientAddress + ":" + p + " 'ZVN-Dynamic'")) << listing;
        EXPECT_TRUE(NatListed(mappings, "UDP " + p + "->" + world.clientAddress + ":" + p + " 'ZVN-Dynamic'"));
        EXPECT_TRUE(NatListed(miniupnpd.NatRules(world), "dnat ip to " + world.clientAddress + ":" + p));
        Traverse_GetStatusBits(traverse, &bits);
        EXPECT_EQ(bits, TRAVERSE_FLAG_UPNP_MAPPED | TRAVERSE_FLAG_NATPMP_MAPPED | TRAVERSE_FLAG_EXTERNAL_ADDRESS | 0x100u);

        // The tracker sees our announce come from the address STUN handed over.
        std::string answer;
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(tracker.port));
        inet_pton(AF_INET, world.wanAddress.c_str(), &to.sin_addr);
        if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0) {
            std::string hashQuery;
            for (int i = 0; i < 20; i++)
                hashQuery += "%aa";
            HttpSendAll(fd, "GET /announce?info_hash=" + hashQuery + "&peer_id=QY000000000000000000&port=" + p + "&left=0&compact=1&event=started HTTP/1.0\r\n\r\n");
            char buffer[4096];
            for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
                answer.append(buffer, static_cast<size_t>(n));
        }
        close(fd);
        std::string self(reinterpret_cast<const char *>(external), 4);
        self += UdpBytes({port >> 8, port & 0xFF});
        EXPECT_NE(answer.find(self), std::string::npos) << answer;

        // Stop: our UPnP mappings go, the other host's stays.
        auto start = std::chrono::steady_clock::now();
        Manager_SetupListeners(manager, 0);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LT(seconds, 10.0);
        EXPECT_EQ(traverse->active, 0);
        EXPECT_TRUE(Alerts().find("0:Traverse thread shut down successful") != std::string::npos);
        mappings = miniupnpd.ListedMappings(world);
        EXPECT_EQ(mappings.size(), 1u);
        EXPECT_TRUE(NatListed(mappings, "5001->" + other));
        EXPECT_EQ(miniupnpd.NatRules(world).size(), 1u);
        Traverse_GetStatusBits(traverse, &bits);
        EXPECT_EQ(bits & (TRAVERSE_FLAG_UPNP_MAPPED | TRAVERSE_FLAG_NATPMP_MAPPED | TRAVERSE_FLAG_EXTERNAL_ADDRESS), 0u);
        Manager_Destroy(&manager);
    });
}

// Every server silent (a STUN server that never answers, no gateway): the stop ends
// the STUN test in progress and joins the thread well within its time-out.
TEST_F(TraverseInterop, StopJoinsPromptlyWhenEveryServerIsSilent)
{
    ASSERT_TRUE(world.SetGatewayRules("table inet f {\n chain fw { type filter hook forward priority 0; policy drop; }\n}\n",
                                      &why))
        << why;
    world.InClient([&] {
        ClockPastFirstRescan();
        TraverseStruct *traverse = nullptr;
        Traverse_Create(&traverse);
        traverse->wakeMs = 50;
        Traverse_SetStunServer(traverse, world.wanAddress.c_str());
        ASSERT_EQ(Traverse_SetActive(traverse, 1), 1);
        ASSERT_TRUE(WaitFor([] { return Alerts().find("Traverse STUN discovery started") != std::string::npos; },
                            5000));
        usleep(200000);
        auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(Traverse_SetActive(traverse, 0), 1);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LT(seconds, 2.0);
        EXPECT_EQ(Traverse_IsStuck(traverse), 0);
        EXPECT_TRUE(Alerts().find("0:Traverse thread shut down successful") != std::string::npos) << Alerts();
        Traverse_Destroy(&traverse);
    });
}

// A stop that times out (the thread waits on a gateway that takes the description
// request and never answers) frees nothing; once the thread has ended, destroying
// frees it all.
TEST_F(TraverseInterop, AStopThatTimesOutFreesNothing)
{
    ScriptedUPnPGateway script;
    ASSERT_TRUE(script.Start(world));
    script.stall = true;
    script.answers = {"HTTP/1.1 200 OK\r\nLOCATION: http://" + world.gatewayLanAddress + ":" +
                      std::to_string(script.httpPort) + "/root.xml\r\n\r\n"};
    world.InClient([&] {
        ClockPastFirstRescan();
        TraverseStruct *traverse = nullptr;
        Traverse_Create(&traverse);
        traverse->wakeMs = 50;
        traverse->upnp->searchWait = 1;
        traverse->joinTimeoutMs = 300;
        ASSERT_EQ(Traverse_SetActive(traverse, 1), 1);
        ASSERT_TRUE(WaitFor([&] { return script.stalled > 0; }, 8000)) << Alerts();
        EXPECT_EQ(Traverse_SetActive(traverse, 0), 1);
        EXPECT_NE(Alerts().find("2:Timeout waiting on traverse thread shutdown"), std::string::npos) << Alerts();
        EXPECT_EQ(Traverse_IsStuck(traverse), 1);
        EXPECT_EQ(Traverse_SetActive(traverse, 1), 0); // no second thread beside it
        Traverse_Destroy(&traverse);
        ASSERT_NE(traverse, nullptr);
        EXPECT_NE(Alerts().find("Traverse thread still running, nothing freed"), std::string::npos);
        EXPECT_STREQ(traverse->tag, TraverseTag);
        script.stall = false;
        ASSERT_TRUE(WaitFor([&] { return !Traverse_IsStuck(traverse); }, 10000));
        Traverse_Destroy(&traverse);
        EXPECT_EQ(traverse, nullptr);
    });
}

// Port mapping switched off: setting up the listeners starts no traversal at all.
TEST(Traverse, SwitchedOffNothingRuns)
{
    ASSERT_EQ(Transport_Startup(), 1);
    ManagerStruct *manager = nullptr;
    Manager_Create(&manager);
    manager->portMapping = 0;
    Manager_SetupListeners(manager, 1);
    EXPECT_EQ(manager->traverse->active, 0);
    EXPECT_EQ(manager->traverse->thread, nullptr);
    Manager_Destroy(&manager);
    Transport_Cleanup();
}

} // namespace
