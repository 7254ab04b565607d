// UPnP, NAT-PMP and STUN against real counterparts in network namespaces the test
// makes (see support/nat_world.h): miniupnpd as the gateway (discovery, nested
// device descriptions, SOAP actions and a SOAP fault, NAT-PMP), each result checked
// with upnpc and the gateway's nftables rules; stund behind the NAT types nftables
// can make.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <cstring>
#include <memory>

#include "net/natpmp.h"
#include "net/socket.h"
#include "net/stunc.h"
#include "net/upnp.h"
#include "runtime/xml.h"
#include "support/log_capture.h"
#include "support/nat_world.h"

namespace {

// All tests of the suite share one network world, built once. If it cannot be built, each test is
// skipped with the reason in why instead of failing.
struct NatInterop : ::testing::Test {
    static std::unique_ptr<NatWorld> world;
    static std::string why;
    static void SetUpTestSuite()
    {
        Socket_Startup();
        world = std::make_unique<NatWorld>();
        // A null world is the sign of failure that SetUp looks for, so a half-made one must not
        // stay behind.
        if (!world->Create(&why))
            world.reset();
    }
    static void TearDownTestSuite() { world.reset(); }
    void SetUp() override
    {
        // A skip in SetUp keeps the test body from running, so the bodies can use world without
        // checking it.
        if (!world)
            GTEST_SKIP() << why;
    }
};
std::unique_ptr<NatWorld> NatInterop::world;
std::string NatInterop::why;

// The UPnP client with one gateway discovered, run in the client namespace.
struct Gateway {
    UPNPStruct *upnp = nullptr;
    // This pointer and the two below are filled by Find and mean something only after it returned
    // true. Nothing here frees them.
    UPnPBaseRecord *base = nullptr;
    UPnPDeviceRecord *device = nullptr;
    UPnPServiceRecord *service = nullptr; // the one with the port mappings
    Gateway()
    {
        UPnP_Create(&upnp);
        upnp->searchWait = 1;
    }
    ~Gateway() { UPnP_Destroy(&upnp); }
    // Searches the first gateway only, through each of its devices and their services, and stops
    // at the first service that has AddPortMapping. The loops write straight into the members, so
    // device and service are left at the match, ready for Action, Out and Add.
    bool Find()
    {
        UPnP_Discover(upnp);
        if (!UPnP_GetFirstBase(upnp, &base))
            return false;
        for (int d = UPnP_GetFirstDevice(base, &device); d; d = UPnP_GetNextDevice(device, &device))
            for (int s = UPnP_GetFirstService(device, &service); s; s = UPnP_GetNextService(service, &service)) {
                UPnPActionRecord *action = nullptr;
                if (UPnP_FindAction(upnp, base, service, "AddPortMapping", &action))
                    return true;
            }
        return false;
    }
    // Gives null when the service has no such action. AddPortMapping is sure to be there once Find
    // succeeded; other names have to be checked by the caller if the gateway may lack them.
    UPnPActionRecord *Action(const char *name)
    {
        UPnPActionRecord *action = nullptr;
        UPnP_FindAction(upnp, base, service, name, &action);
        return action;
    }
    // Reads an out-argument of the last answer. An argument the action does not have gives an
    // empty string, because value starts out empty.
    std::string Out(UPnPActionRecord *action, const char *name)
    {
        UPnPArgumentRecord *argument = nullptr;
        char value[UPNP_TEXT_SIZE] = "";
        if (UPnP_FindArgument(upnp, base, service, action, name, &argument))
            UPnP_GetResponseArgument(upnp, base, device, service, action, argument, value);
        return value;
    }
    // Maps the same port outside and inside. The 8 is the number of name and value pairs that
    // follow and has to change with the list, since a variadic call cannot check it. For the same
    // reason each value is passed as a C string.
    int Add(const std::string &client, const char *port, const char *protocol)
    {
        return UPnP_CallAction(upnp, base, device, service, Action("AddPortMapping"), 8, "NewRemoteHost", "",
                               "NewExternalPort", port, "NewProtocol", protocol, "NewInternalPort", port,
                               "NewInternalClient", client.c_str(), "NewEnabled", "1", "NewPortMappingDescription",
                               "nat interop", "NewLeaseDuration", "0");
    }
};

TEST_F(NatInterop, MiniupnpdDescribesAndMapsThroughSOAP)
{
    MiniupnpdGateway miniupnpd;
    ASSERT_TRUE(miniupnpd.Start(*world, {}, &why)) << why;
    LogCapture log;
    // The lambda's code talks to the gateway from the client's side of the NAT. A failed ASSERT in
    // it returns from the lambda only, not from the test.
    world->InClient([&] {
        Gateway gateway;
        ASSERT_TRUE(gateway.Find()) << LogCapture::Text();
        UPnPBaseRecord *base = gateway.base, *next = nullptr;
        EXPECT_FALSE(UPnP_GetNextBase(base, &next)); // the answer came once
        EXPECT_EQ(std::string(base->location),
                  "http://" + world->gatewayLanAddress + ":" + std::to_string(miniupnpd.httpPort) + "/rootDesc.xml");
        // The record holds both ends of the path: the client's own address that reached the
        // gateway, and the gateway's LAN address.
        EXPECT_EQ(NatAddressText(base->localAddress), world->clientAddress);
        EXPECT_EQ(NatAddressText(base->gatewayAddress), world->gatewayLanAddress);
        EXPECT_STREQ(base->friendlyName, "Test Gateway");
        char model[UPNP_TEXT_SIZE];
        UPnP_GetBaseModelName(base, model, sizeof model);
        EXPECT_STREQ(model, "Debian router");
        // The root device, its WAN device and the WAN connection device inside that.
        std::vector<std::string> types;
        for (UPnPDeviceRecord *d = base->firstDevice; d; d = d->next)
            types.push_back(d->deviceType);
        // This has to stop the lambda on a mismatch, as the lines below index the vector and
        // follow two next pointers.
        ASSERT_EQ(types.size(), 3u);
        EXPECT_EQ(types[0], "urn:schemas-upnp-org:device:InternetGatewayDevice:2");
        EXPECT_EQ(types[1], "urn:schemas-upnp-org:device:WANDevice:2");
        EXPECT_EQ(types[2], "urn:schemas-upnp-org:device:WANConnectionDevice:2");
        // Nested devices are kept in one flat list, outer before inner, so the connection device
        // is the third entry. Find must have walked past the first two to reach the mapping
        // service.
        EXPECT_EQ(gateway.device, base->firstDevice->next->next);

        UPnPActionRecord *external = gateway.Action("GetExternalIPAddress");
        ASSERT_NE(external, nullptr);
        // The action takes no in-arguments, so the pair count is 0 and nothing follows it.
        ASSERT_EQ(UPnP_CallAction(gateway.upnp, base, gateway.device, gateway.service, external, 0), 1);
        EXPECT_EQ(gateway.Out(external, "NewExternalIPAddress"), world->gatewayWanAddress);

        ASSERT_EQ(gateway.Add(world->clientAddress, "6881", "TCP"), 1) << LogCapture::Text();
        std::string ours = "TCP 6881->" + world->clientAddress + ":6881 'nat interop'";
        // The mapping is checked twice, once as upnpc lists it and once in the nftables rules, so
        // a reply of success alone is not enough.
        EXPECT_TRUE(NatListed(miniupnpd.ListedMappings(*world), ours));
        EXPECT_TRUE(NatListed(miniupnpd.NatRules(*world), "dnat ip to " + world->clientAddress + ":6881"));

        // Secure mode: a mapping for another host is refused with a SOAP fault.
        EXPECT_EQ(gateway.Add(world->lanPrefix + "77", "6882", "TCP"), 0);
        EXPECT_TRUE(LogCapture::Contains("Failed to process soap command [AddPortMapping]"));
        XMLNodeStruct *code = nullptr;
        // The fault document is still held in response after the failed call, so a caller can read
        // the reason from it.
        ASSERT_TRUE(XML_FindByName(gateway.upnp->response, nullptr, XML_ANY_DEPTH, "errorCode", 0, &code));
        EXPECT_STREQ(code->value, "718");
        // Searching for the port alone would find the mapping under whatever address it had been
        // made.
        EXPECT_FALSE(NatListed(miniupnpd.ListedMappings(*world), ":6882"));

        UPnPActionRecord *remove = gateway.Action("DeletePortMapping");
        // Remote host, external port and protocol together name a mapping, so they repeat the
        // values Add sent.
        ASSERT_EQ(UPnP_CallAction(gateway.upnp, base, gateway.device, gateway.service, remove, 3, "NewRemoteHost", "",
                                  "NewExternalPort", "6881", "NewProtocol", "TCP"),
                  1);
        // Empty lists also show that the refused mapping left nothing behind.
        EXPECT_TRUE(miniupnpd.ListedMappings(*world).empty());
        EXPECT_TRUE(miniupnpd.NatRules(*world).empty());
    });
}

TEST_F(NatInterop, MiniupnpdMapsAndUnmapsByNATPMP)
{
    MiniupnpdGateway miniupnpd;
    ASSERT_TRUE(miniupnpd.Start(*world, {}, &why)) << why;
    world->InClient([&] {
        NATPMPStruct *client = nullptr;
        NATPMP_Create(&client);
        uint8_t gateway[4];
        // inet_pton writes the four address bytes in network order, the form NATPMP_SetGateway is
        // given.
        inet_pton(AF_INET, world->gatewayLanAddress.c_str(), gateway);
        NATPMP_SetGateway(client, gateway);
        ASSERT_EQ(NATPMP_GetExternalAddress(client), 1);
        EXPECT_EQ(NatAddressText(client->externalAddress), world->gatewayWanAddress);
        uint32_t mapped = 0, lifetime = 0;
        // One call asks for TCP and UDP. The gateway is free to grant another port or time, which
        // is why both come back through pointers.
        ASSERT_EQ(NATPMP_AddMapping(client, NATPMP_BOTH, 7000, 7000, 3600, &mapped, &lifetime), 1);
        EXPECT_EQ(mapped, 7000u);
        EXPECT_EQ(lifetime, 3600u);
        std::vector<std::string> rules = miniupnpd.NatRules(*world);
        // One rule for each protocol. The next check would be met by either of them, so the
        // listing after it looks for UDP by name.
        EXPECT_EQ(rules.size(), 2u);
        EXPECT_TRUE(NatListed(rules, "dnat ip to " + world->clientAddress + ":7000"));
        EXPECT_TRUE(NatListed(miniupnpd.ListedMappings(*world), "UDP 7000->" + world->clientAddress + ":7000"));
        ASSERT_EQ(NATPMP_RemoveMapping(client, NATPMP_BOTH, 7000, 7000), 1);
        EXPECT_TRUE(miniupnpd.NatRules(*world).empty());
        EXPECT_TRUE(miniupnpd.ListedMappings(*world).empty());
        NATPMP_Destroy(&client);
    });
}

// stund on the wan side, the gateway's rules making each NAT type nftables can make.
TEST_F(NatInterop, StundClassifiesTheGatewaysNAT)
{
    StundServer stund;
    ASSERT_TRUE(stund.Start(*world, &why)) << why;
    // Without translation the server sees the client's LAN address and needs a route back to it;
    // the first case depends on this.
    ASSERT_TRUE(world->RouteWanToLan(&why)) << why;
    const std::string lan = world->lanPrefix + "0/24", out = world->gatewayWan;
    // The text is left open inside the chain. Each case that uses it adds its own rule and then
    // the closing braces, so a new case has to close both the chain and the table.
    const std::string nat = "table ip nat {\n chain post { type nat hook postrouting priority 100; policy accept; ";
    // Unasked datagrams to the gateway are dropped before conntrack keeps them: a kept
    // one would take the port the next outgoing flow asks for.
    const std::string unasked = "table inet f {\n chain in { type filter hook input priority 0; policy accept; iifname " +
                                out + " ct state new drop; }\n}\n";
    // Static SNAT with DNAT lets anyone outside reach the client, a full cone. Plain masquerade
    // keeps one outside port for all servers, but connection tracking admits only the address and
    // port that were asked. With random the port is chosen anew for each flow, which makes it
    // symmetric. The blocked case drops both STUN ports, 3478 and 3479. The translated flag picks
    // the public address to expect.
    struct Case {
        const char *name;
        std::string rules;
        int32_t type;
        bool translated;
    } cases[] = {
        {"not translated", "", STUN_NAT_OPEN, false},
        {"full cone: static SNAT and DNAT",
         nat + "ip saddr " + world->clientAddress + " oifname " + out + " snat to " + world->gatewayWanAddress +
             "; }\n chain pre { type nat hook prerouting priority -100; policy accept; ip daddr " +
             world->gatewayWanAddress + " dnat to " + world->clientAddress + "; }\n}\n",
         STUN_NAT_FULL_CONE, true},
        {"port restricted: masquerade", nat + "ip saddr " + lan + " oifname " + out + " masquerade; }\n}\n" + unasked,
         STUN_NAT_PORT_RESTRICTED, true},
        {"symmetric: masquerade random",
         nat + "ip saddr " + lan + " oifname " + out + " masquerade random; }\n}\n" + unasked, STUN_NAT_SYMMETRIC, true},
        {"blocked", "table inet f {\n chain fw { type filter hook forward priority 0; policy accept; udp dport 3478-3479 drop; }\n}\n",
         STUN_NAT_UDP_BLOCKED, false},
    };
    for (const Case &c : cases) {
        // Rules that do not load end the whole test, since the result would then describe some
        // other NAT.
        ASSERT_TRUE(world->SetGatewayRules(c.rules, &why)) << c.name << ": " << why;
        world->InClient([&] {
            // A new client for each case, so no result or socket carries over from the NAT before
            // it.
            StunClientStruct *client = nullptr;
            StunClient_Create(&client);
            StunClient_SetServer(client, world->wanAddress.c_str());
            // A small wait and few attempts keep the test short, because some steps of the
            // classification end only by getting no answer.
            client->wait = 300;
            client->attempts = 2;
            // The test counts as done even when UDP is blocked: that is one of the types it can
            // find, not a failure.
            EXPECT_EQ(StunClient_Test(client), 1) << c.name;
            int32_t type = 0;
            StunClient_GetNATType(client, &type);
            EXPECT_EQ(type, c.type) << c.name;
            // With UDP blocked no server ever reported an address, so there is none to compare.
            if (c.type != STUN_NAT_UDP_BLOCKED) {
                uint8_t address[4];
                uint32_t port = 0;
                StunClient_GetPublicAddress(client, address, &port);
                // Untranslated, the public address is the client's own LAN address.
                EXPECT_EQ(NatAddressText(address), c.translated ? world->gatewayWanAddress : world->clientAddress) << c.name;
            }
            StunClient_Destroy(&client);
        });
    }
}

} // namespace

namespace {

// An empty location leaves the whole header out, which is not the same as sending it empty. The
// last line break is the blank line that ends the headers.
std::string SearchAnswer(const std::string &location)
{
    return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n" +
           (location.empty() ? std::string() : "LOCATION: " + location + "\r\n") + "\r\n";
}

// Both services and inner are finished XML and go in unescaped, so devices are nested by passing
// one result as the inner of the next. Empty ones leave out their list element.
std::string Device(const std::string &type, const std::string &services, const std::string &inner = "")
{
    return "<device><deviceType>" + type + "</deviceType>" +
           (services.empty() ? "" : "<serviceList>" + services + "</serviceList>") +
           (inner.empty() ? "" : "<deviceList>" + inner + "</deviceList>") + "</device>";
}

// The scpd may be a path on the gateway or a full URL. The control path is /ctl throughout, the
// key under which the SOAP test scripts its answers.
std::string Service(const std::string &scpd)
{
    return "<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType><SCPDURL>" + scpd +
           "</SCPDURL><controlURL>/ctl</controlURL></service>";
}

// One action with one out-argument. Its relatedStateVariable names the variable in the table
// below, and the gateway test checks that this name was resolved to a record.
const char kScpd[] = "<?xml version=\"1.0\"?><scpd><actionList><action><name>GetExternalIPAddress</name>"
                     "<argumentList><argument><name>NewExternalIPAddress</name><direction>out</direction>"
                     "<relatedStateVariable>ExternalIPAddress</relatedStateVariable></argument></argumentList>"
                     "</action></actionList><serviceStateTable><stateVariable><name>ExternalIPAddress</name>"
                     "<dataType>string</dataType></stateVariable></serviceStateTable></scpd>";

} // namespace

// What a real gateway never sends: answers without or with a foreign Location, the
// same answer twice, failing and foreign control descriptions, huge and deeply
// nested documents, and more gateways than are kept.
TEST_F(NatInterop, ScriptedGatewaysAnswersAreChecked)
{
    ScriptedUPnPGateway script;
    std::string root = "http://" + world->gatewayLanAddress + ":";
    // A second address in the client's LAN that is not the one answering the search.
    std::string foreign = "http://" + world->lanPrefix + "99:";
    // Three devices: the root with a service whose description is missing, a WAN device with two
    // services sharing one description, and one whose description lies on the foreign host.
    // FOREIGN is a placeholder, because the port is only known after Start.
    script.documents["/root.xml"] =
        "<?xml version=\"1.0\"?><root><device><deviceType>igd</deviceType><modelName>Scripted &amp; Co</modelName>"
        "<serviceList>" + Service("/missing.xml") + "</serviceList><deviceList>" +
        Device("wan", Service("/scpd.xml") + Service("/scpd.xml")) + Device("other", Service("FOREIGN/x.xml")) +
        "</deviceList></device></root>";
    script.documents["/scpd.xml"] = kScpd;
    // 300 KiB of blanks: well-formed, but more than a description may hold.
    script.documents["/huge.xml"] = "<root>" + std::string(300 * 1024, ' ') + "</root>";
    std::string deep;
    // Built from the inside out: the first pass makes level20 and the last wraps it all in level1.
    for (int i = 0; i < 20; i++)
        deep = Device("level" + std::to_string(20 - i), "", deep);
    script.documents["/deep.xml"] = "<root>" + deep + "</root>";
    ASSERT_TRUE(script.Start(*world));
    std::string port = std::to_string(script.httpPort);
    // Has to come after Start, which sets the port, and before the discovery that fetches the
    // document. The 7 is the length of FOREIGN.
    script.documents["/root.xml"].replace(script.documents["/root.xml"].find("FOREIGN"), 7, foreign + port);
    // In order: no Location, a foreign one, the good one twice, then huge and deep. Three gateways
    // are kept from these six, in the order root, huge, deep, and the checks below follow that
    // list.
    script.answers = {SearchAnswer(""), SearchAnswer(foreign + port + "/root.xml"), SearchAnswer(root + port + "/root.xml"),
                      SearchAnswer(root + port + "/root.xml"), SearchAnswer(root + port + "/huge.xml"),
                      SearchAnswer(root + port + "/deep.xml")};
    // None of these has a document, but each Location is new and so counts as another gateway.
    // Twenty of them push the list over its limit.
    for (int i = 0; i < 20; i++)
        script.answers.push_back(SearchAnswer(root + port + "/many" + std::to_string(i) + ".xml"));
    LogCapture log;
    world->InClient([&] {
        UPNPStruct *upnp = nullptr;
        UPnP_Create(&upnp);
        upnp->searchWait = 1;
        UPnP_Discover(upnp);
        EXPECT_EQ(upnp->baseCount, UPNP_BASE_LIMIT);
        EXPECT_TRUE(LogCapture::Contains("Location not on the answering host -- skipping [" + foreign + port));
        EXPECT_TRUE(LogCapture::Contains("Duplicate Base object -- skipping [" + root + port + "/root.xml]"));
        EXPECT_TRUE(LogCapture::Contains("Too many gateways -- skipping"));
        UPnPBaseRecord *base = upnp->firstBase;
        ASSERT_NE(base, nullptr);
        // One missing and one refused control description do not spoil the gateway itself.
        EXPECT_EQ(base->described, 1);
        char model[UPNP_TEXT_SIZE];
        UPnP_GetBaseModelName(base, model, sizeof model);
        EXPECT_STREQ(model, "Scripted & Co");
        // The root's service failed its SCPD; the WAN device's two services both
        // have their action; the foreign SCPD was never fetched.
        ASSERT_EQ(base->deviceCount, 3);
        // The flat list holds root, WAN and other in document order, so the WAN device is second.
        UPnPDeviceRecord *wan = base->firstDevice->next;
        ASSERT_EQ(wan->serviceCount, 2);
        UPnPActionRecord *action = nullptr;
        // The name is found whatever its case. The second service is asked, to show that sharing a
        // description does not leave it without actions.
        EXPECT_TRUE(UPnP_FindAction(upnp, base, wan->firstService->next, "getexternalipaddress", &action));
        EXPECT_NE(action->firstArgument->stateVariable, nullptr);
        // The service is kept although its description failed; it just has no actions.
        EXPECT_EQ(base->firstDevice->firstService->actionCount, 0);
        EXPECT_TRUE(LogCapture::Contains("Refused link [" + foreign + port + "/x.xml]"));
        UPnPBaseRecord *huge = base->next, *deepBase = huge->next;
        // A gateway whose document was not accepted stays in the list, marked as not described.
        EXPECT_EQ(huge->described, 0);
        // Of twenty nested levels the root and UPNP_DEVICE_DEPTH levels below it are kept; deeper
        // ones are dropped without failing the gateway.
        EXPECT_EQ(deepBase->deviceCount, UPNP_DEVICE_DEPTH + 1);
        UPnP_Destroy(&upnp);
    });
    // The repeated answer caused no second fetch, and the missing description was not tried again.
    EXPECT_EQ(script.Fetches("/root.xml"), 1);
    EXPECT_EQ(script.Fetches("/missing.xml"), 1);
    EXPECT_EQ(script.Fetches("/x.xml"), 0);
}

// One action against a scripted gateway: the body lists the in-arguments in the
// control description's order under the names the caller wrote, leaves out what the
// caller did not give, encodes values; the answer's out-argument is found behind a
// prefix and decoded; a fault fails and stays readable.
TEST_F(NatInterop, SOAPCallsAgainstAScriptedGateway)
{
    ScriptedUPnPGateway script;
    ASSERT_TRUE(script.Start(*world));
    // The port is part of the address, so this and the answer below can only be made after Start.
    std::string base = "http://" + world->gatewayLanAddress + ":" + std::to_string(script.httpPort);
    script.answers = {SearchAnswer(base + "/root.xml")};
    script.documents["/root.xml"] = "<root>" + Device("igd", Service("/act.xml")) + "</root>";
    // Three in-arguments and one out-argument. W is never given by the caller below, so it shows
    // what happens to a gap.
    script.documents["/act.xml"] =
        "<scpd><actionList><action><name>Act</name><argumentList>"
        "<argument><name>X</name><direction>in</direction></argument>"
        "<argument><name>Y</name><direction>in</direction></argument>"
        "<argument><name>W</name><direction>in</direction></argument>"
        "<argument><name>Z</name><direction>out</direction></argument>"
        "</argumentList></action></actionList></scpd>";
    script.documents["/ctl"] = "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"x\"><s:Body>"
                               "<u:ActResponse xmlns:u=\"t\"><Z>v&amp;w</Z></u:ActResponse></s:Body></s:Envelope>";
    LogCapture log;
    world->InClient([&] {
        UPNPStruct *upnp = nullptr;
        UPnP_Create(&upnp);
        upnp->searchWait = 1;
        UPnP_Discover(upnp);
        ASSERT_EQ(upnp->baseCount, 1);
        UPnPBaseRecord *gateway = upnp->firstBase;
        UPnPDeviceRecord *device = gateway->firstDevice;
        UPnPServiceRecord *service = device->firstService;
        UPnPActionRecord *action = nullptr;
        ASSERT_TRUE(UPnP_FindAction(upnp, gateway, service, "act", &action));
        // The pairs come in another order and case than the description has them, together with a
        // name the action does not know.
        ASSERT_EQ(UPnP_CallAction(upnp, gateway, device, service, action, 3, "y", "2 < 3", "x", "1", "unused", "9"), 1);
        // The missing argument is only logged; the call still goes out and succeeds.
        EXPECT_TRUE(LogCapture::Contains("Unable to find [W] in argument list for [Act]"));
        std::vector<std::string> requests = script.Requests();
        ASSERT_FALSE(requests.empty());
        // The requests before it fetched the descriptions, so the last one is the SOAP call.
        const std::string &post = requests.back();
        // Searching backwards from position 0 can only match at the very start, so this tests for
        // a prefix.
        EXPECT_EQ(post.rfind("POST /ctl HTTP/1.1\r\n", 0), 0u) << post;
        EXPECT_NE(post.find("SOAPAction: \"urn:schemas-upnp-org:service:WANIPConnection:1#Act\"\r\n"), std::string::npos);
        EXPECT_NE(post.find("Content-Type: text/xml; charset=\"utf-8\"\r\n"), std::string::npos);
        // The elements carry the caller's spelling, x and y, while their order is the
        // description's, X before Y.
        size_t x = post.find("<x>1</x>"), y = post.find("<y>2 &lt; 3</y>");
        EXPECT_NE(x, std::string::npos) << post;
        EXPECT_NE(y, std::string::npos) << post;
        EXPECT_LT(x, y);
        EXPECT_EQ(post.find("<Z>"), std::string::npos);
        EXPECT_EQ(post.find("unused"), std::string::npos);
        EXPECT_NE(post.find("<u:Act xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"), std::string::npos);

        UPnPArgumentRecord *z = nullptr, *w = nullptr;
        UPnP_FindArgument(upnp, gateway, service, action, "Z", &z);
        UPnP_FindArgument(upnp, gateway, service, action, "W", &w);
        char value[UPNP_TEXT_SIZE];
        EXPECT_EQ(UPnP_GetResponseArgument(upnp, gateway, device, service, action, z, value), 1);
        EXPECT_STREQ(value, "v&w");
        // The buffer still held the value of Z, so the empty string shows that a failed lookup
        // clears it.
        EXPECT_EQ(UPnP_GetResponseArgument(upnp, gateway, device, service, action, w, value), 0);
        EXPECT_STREQ(value, "");

        script.documents["/ctl"] = "<s:Envelope><s:Body><s:Fault><detail><UPnPError><errorCode>402</errorCode>"
                                   "</UPnPError></detail></s:Fault></s:Body></s:Envelope>";
        // SOAP over HTTP sends a fault with status 500, so the body has to be read and kept
        // although the request failed.
        script.statuses["/ctl"] = 500;
        // Even without in-arguments the request is sent; it is the fault that makes it fail, as
        // the log line and the error code show.
        EXPECT_EQ(UPnP_CallAction(upnp, gateway, device, service, action, 0), 0);
        EXPECT_TRUE(LogCapture::Contains("Failed to process soap command [Act] [" + base + "/ctl]"));
        XMLNodeStruct *code = nullptr;
        ASSERT_TRUE(XML_FindByName(upnp->response, nullptr, XML_ANY_DEPTH, "errorCode", 0, &code));
        EXPECT_STREQ(code->value, "402");
        UPnP_Destroy(&upnp);
    });
}
