// The candidate peer list: order, refreshes, port matching, hand-out with retries
// and delays, expiry, states, refused addresses and the cap; virtual clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/alert.h"
#include "base/iplist.h"
#include "platform/kernel.h"
#include "runtime/ozul-core.h"
#include "support/log_capture.h"

namespace {

// A struct around the bytes, so that an address can be returned by value and kept in the tables
// below.
struct Address {
    uint8_t b[4];
};

Address A(int a, int b, int c, int d)
{
    return Address{{static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c), static_cast<uint8_t>(d)}};
}

class IPList : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // The clock is replaced before the list is created and given back after it is destroyed,
        // so the list sees only virtual time during its whole life.
        PlatformTest_ClockInstall(-1);
        Memory_GetStats(&before);
        IPList_Create(&list);
    }
    void TearDown() override
    {
        IPList_Destroy(&list);
        // Only a test that created the alerts has them to destroy. It must happen before the
        // blocks are counted, or they would look like a leak.
        if (AlertHandle)
            Alert_Destroy();
        PlatformTest_ClockRemove();
        MemoryStats after;
        Memory_GetStats(&after);
        EXPECT_EQ(after.blockCount, before.blockCount) << "every tracked block is given back";
    }
    MemoryStats before;
    // Turns seconds into the clock's nanoseconds. Time moves only through this call, which lets
    // the tests hit a delay exactly.
    static void Advance(double seconds) { PlatformTest_ClockAdvance(static_cast<int64_t>(seconds * 1e9)); }
    // Gives the new or refreshed entry, or null when the list refused the address. The entry
    // pointer is read only after IPList_Add reported success.
    IPListMemberStruct *Add(Address a, int32_t port)
    {
        IPListMemberStruct *entry;
        return IPList_Add(list, &entry, a.b, port) ? entry : nullptr;
    }
    // Addresses in list order as "a.b.c.d:port" texts.
    std::string Order()
    {
        std::string out;
        for (IPListMemberStruct *e = list->first; e; e = e->next)
            out += std::to_string(e->address[0]) + "." + std::to_string(e->address[1]) + "." +
                   std::to_string(e->address[2]) + "." + std::to_string(e->address[3]) + ":" +
                   std::to_string(e->port) + " ";
        return out;
    }
    // Not a plain query: handing an entry out sets it to PENDING and raises its retries, so
    // calling this again gives the next entry or null.
    IPListMemberStruct *Pending()
    {
        IPListMemberStruct *entry;
        return IPList_GetPending(list, &entry) ? entry : nullptr;
    }
    IPListStruct *list = nullptr;
};

} // namespace

TEST_F(IPList, KeepsAddressOrderAndRefreshesRepeats)
{
    IPListMemberStruct *five = Add(A(10, 0, 0, 5), 6881);
    Add(A(10, 0, 0, 2), 6881);
    // Set by hand so that the refresh below has something to put back to 0.
    five->retries = 2;
    EXPECT_EQ(Add(A(10, 0, 0, 5), 7000), five);
    EXPECT_EQ(Order(), "10.0.0.2:6881 10.0.0.5:7000 ");
    EXPECT_EQ(five->timesSeen, 2);
    EXPECT_EQ(five->retries, 0);
    Add(A(9, 255, 255, 255), 1);
    Add(A(10, 0, 0, 3), 1);
    Add(A(200, 0, 0, 1), 1);
    EXPECT_EQ(Order(), "9.255.255.255:1 10.0.0.2:6881 10.0.0.3:1 10.0.0.5:7000 200.0.0.1:1 ");
    IPListMemberStruct *found;
    EXPECT_EQ(IPList_Find(list, &found, IPLIST_KIND_PEER, A(10, 0, 0, 3).b, 0), 1);
    EXPECT_EQ(found->port, 1);
    EXPECT_EQ(IPList_Find(list, &found, 2, A(10, 0, 0, 3).b, 0), 0) << "another kind";
    EXPECT_EQ(IPList_Find(list, &found, IPLIST_KIND_PEER, A(10, 0, 0, 4).b, 0), 0);
}

TEST_F(IPList, MatchByPortTellsPortsApart)
{
    IPList_SetMatchPort(list, 1);
    IPListMemberStruct *first = Add(A(10, 0, 0, 5), 1000);
    IPListMemberStruct *second = Add(A(10, 0, 0, 5), 2000);
    EXPECT_NE(first, second);
    // Port 0 stands for an unknown port: it matches the first entry of the address and leaves that
    // entry's port as it was.
    EXPECT_EQ(Add(A(10, 0, 0, 5), 0), first) << "port 0 refreshes the first";
    EXPECT_EQ(first->port, 1000);
    IPListMemberStruct *found;
    IPList_Find(list, &found, IPLIST_KIND_PEER, A(10, 0, 0, 5).b, 2000);
    EXPECT_EQ(found, second);
    // A miss also sets the result to null, so the pointer of the previous search doesn't linger.
    IPList_Find(list, &found, IPLIST_KIND_PEER, A(10, 0, 0, 5).b, 3000);
    EXPECT_EQ(found, nullptr);
    // Both entries stay in the list when port matching goes off; a search then ignores the port
    // and gives the first one.
    IPList_SetMatchPort(list, 0);
    IPList_Find(list, &found, IPLIST_KIND_PEER, A(10, 0, 0, 5).b, 3000);
    EXPECT_EQ(found, first);
    EXPECT_EQ(Add(A(10, 0, 0, 5), 3000), first) << "without matching the port is replaced";
    EXPECT_EQ(first->port, 3000);
}

TEST_F(IPList, RetriesAreLimitedAndDelayed)
{
    IPList_SetRetryCount(list, 1);
    IPList_SetRetryDelay(list, 120);
    IPListMemberStruct *entry = Add(A(10, 0, 0, 5), 6881);
    // At 0 s the entry is handed out, then held back until 120 s have passed: refused at 119,
    // given at 121. One retry allows two hand-outs in all, so 321 and 1321 s give nothing, however
    // long the wait.
    const struct {
        double wait;
        bool handedOut;
    } steps[] = {{0, true}, {0, false}, {119, false}, {2, true}, {200, false}, {1000, false}};
    for (auto step : steps) {
        Advance(step.wait);
        IPListMemberStruct *got = Pending();
        EXPECT_EQ(got == entry, step.handedOut) << "after " << step.wait;
        // Puts the entry back in a state that may be handed out, so that only the delay and the
        // retry limit can hold it back in the next step.
        if (got)
            IPList_SetMemberState(list, got, IPLIST_STATE_IDLE); // the connect failed at once
    }
    Add(A(10, 0, 0, 5), 6881);
    EXPECT_EQ(Pending(), entry) << "added again: retries start over";
}

TEST_F(IPList, ARetryAddedAgainIsDueAtOnce)
{
    IPListMemberStruct *entry = Add(A(10, 0, 0, 5), 6881);
    ASSERT_EQ(Pending(), entry);
    // The state alone would allow a hand-out, but the attempt made a moment ago still has to wait
    // out its delay. The repeated Add lifts that wait.
    IPList_SetMemberState(list, entry, IPLIST_STATE_RETRY);
    EXPECT_EQ(Pending(), nullptr);
    Add(A(10, 0, 0, 5), 6881);
    EXPECT_EQ(Pending(), entry);
}

TEST_F(IPList, FewestRetriesFirstThenLowerAddress)
{
    IPListMemberStruct *high = Add(A(10, 0, 0, 9), 1);
    IPListMemberStruct *low = Add(A(10, 0, 0, 1), 1);
    IPListMemberStruct *mid = Add(A(10, 0, 0, 5), 1);
    // One retry puts the lowest address behind both others, so the order becomes .5, .9, .1. The
    // hand-out then adds one more, which gives the 2 checked at the end.
    low->retries = 1;
    EXPECT_EQ(Pending(), mid);
    EXPECT_EQ(Pending(), high);
    EXPECT_EQ(Pending(), low);
    EXPECT_EQ(Pending(), nullptr);
    EXPECT_EQ(low->state, IPLIST_STATE_PENDING);
    EXPECT_EQ(low->retries, 2);
}

TEST_F(IPList, OnlyIdleAndRetryStatesAreHandedOut)
{
    const struct {
        int32_t state;
        bool handedOut;
    } cases[] = {{IPLIST_STATE_PENDING, false},  {IPLIST_STATE_CONNECTED, false}, {IPLIST_STATE_CLOSED, false},
                 {IPLIST_STATE_FILTERED, false}, {IPLIST_STATE_REFUSED, false},   {IPLIST_STATE_IDLE, true},
                 {IPLIST_STATE_RETRY, true}};
    for (auto c : cases) {
        // Each state starts with a new entry that was never attempted, so no delay or retry count
        // can affect the answer.
        IPList_Clear(list);
        IPListMemberStruct *entry = Add(A(10, 0, 0, 5), 6881);
        IPList_SetMemberState(list, entry, c.state);
        EXPECT_EQ(Pending() == entry, c.handedOut) << c.state;
    }
}

TEST_F(IPList, AddressesNoPeerHasAreRefusedAndPortlessEntriesWait)
{
    LogCapture log;
    const Address refused[] = {A(0, 0, 0, 0), A(0, 0, 0, 2), A(0, 9, 9, 9), A(224, 0, 0, 1), A(239, 255, 255, 250),
                               A(255, 255, 255, 255)};
    for (const Address &a : refused)
        EXPECT_EQ(Add(a, 6881), nullptr) << int(a.b[0]) << "." << int(a.b[3]);
    EXPECT_NE(LogCapture::Text().find("0.0.0.0:6881 is no peer address"), std::string::npos);
    EXPECT_EQ(Add(A(10, 0, 0, 1), -1), nullptr);
    EXPECT_EQ(Add(A(10, 0, 0, 1), 65536), nullptr);
    EXPECT_EQ(list->count, 0);
    // The outermost values still accepted: the first and last address between the refused blocks,
    // with the highest and lowest usable port.
    EXPECT_NE(Add(A(1, 0, 0, 0), 65535), nullptr);
    EXPECT_NE(Add(A(223, 255, 255, 255), 1), nullptr);
    IPList_Clear(list);
    IPListMemberStruct *portless = Add(A(10, 0, 0, 1), 0);
    ASSERT_NE(portless, nullptr);
    EXPECT_EQ(Pending(), nullptr) << "no port, nothing to connect to";
    // The refresh fills in the missing port on the same entry, which can then be handed out.
    Add(A(10, 0, 0, 1), 6881);
    EXPECT_EQ(Pending(), portless);
}

TEST_F(IPList, TheListIsCappedButMakesRoomFromSpentEntries)
{
    for (int i = 0; i < IPLIST_CAPACITY; i++)
        ASSERT_NE(Add(A(10, (i >> 16) & 255, (i >> 8) & 255, i & 255), 6881), nullptr);
    // None of the entries is spent yet, so there is nothing to drop and the new address is
    // refused.
    EXPECT_EQ(Add(A(11, 0, 0, 1), 6881), nullptr);
    EXPECT_NE(Add(A(10, 0, 0, 7), 1234), nullptr) << "refreshing is no growth";
    IPListMemberStruct *closed;
    IPList_Find(list, &closed, IPLIST_KIND_PEER, A(10, 0, 1, 0).b, 0);
    // A closed entry is one the list may give up. The next Add takes its place, so the count stays
    // at the cap.
    IPList_SetMemberState(list, closed, IPLIST_STATE_CLOSED);
    IPListMemberStruct *added = Add(A(11, 0, 0, 1), 6881);
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(list->count, IPLIST_CAPACITY);
    IPListMemberStruct *found;
    EXPECT_EQ(IPList_Find(list, &found, IPLIST_KIND_PEER, A(10, 0, 1, 0).b, 0), 0);
    EXPECT_EQ(list->first->next->key, 0x0A000001u) << "order kept";
    IPListMemberStruct *last = list->first;
    while (last->next)
        last = last->next;
    EXPECT_EQ(last, added);
}

TEST_F(IPList, OnlyLongUnusedConnectedAddressesExpire)
{
    LogCapture log;
    Alert_Create();
    IPListMemberStruct *never = Add(A(10, 0, 0, 1), 1);
    IPListMemberStruct *used = Add(A(10, 0, 0, 2), 2);
    IPListMemberStruct *current = Add(A(10, 0, 0, 3), 3);
    // The literal is split because a hex escape takes every hex digit that follows: "\x02abc"
    // would be read as one number. The two bytes 1 and 2 are unprintable and are missing from the
    // id in the log text below.
    IPList_SetMemberPeerId(used, reinterpret_cast<const uint8_t *>("-QY0100-\x01\x02" "abcdefghij"));
    // Three hand-outs at time 0 give all three entries an attempt. Two of them then connect, while
    // the first stays pending.
    Pending();
    Pending();
    Pending();
    IPList_MarkConnected(list, used);
    IPList_MarkConnected(list, current);
    Advance(10);
    // Closing adds the 10 s of this connection to connectedTime. Expiry still counts from the
    // start of the connection, not from its end.
    IPList_SetMemberState(list, used, IPLIST_STATE_CLOSED);
    EXPECT_DOUBLE_EQ(used->connectedTime, 10.0);
    Advance(3580);
    IPList_Expire(list);
    EXPECT_EQ(list->count, 3) << "3590 s is not more than the expiry";
    // Now 3610 s after the connection, past the limit of 3600, so in the next check only the
    // switched-off expiry keeps the entry.
    Advance(20);
    list->expiry = 0;
    IPList_Expire(list);
    EXPECT_EQ(list->count, 3) << "expiry off";
    list->expiry = 3600;
    IPList_Expire(list);
    // Only the closed entry goes. The first was never connected and the third still is, and age
    // alone removes neither.
    EXPECT_EQ(Order(), "10.0.0.1:1 10.0.0.3:3 ");
    EXPECT_EQ(never->state, IPLIST_STATE_PENDING);
    // Whole seconds since the attempt and the connection: 3610, or 3609 where the
    // engine clock's division rounds just below.
    const std::string &text = LogCapture::Text();
    EXPECT_TRUE(text.find("Expire (3610/3610) [10.0.0.2:2 (2)] (H:1 U:1 S:03) [-QY0100-abcdefghij]") !=
                    std::string::npos ||
                text.find("Expire (3609/3609) [10.0.0.2:2 (2)] (H:1 U:1 S:03) [-QY0100-abcdefghij]") !=
                    std::string::npos)
        << text;
}

TEST_F(IPList, PeerIdsCountersAndResets)
{
    IPListMemberStruct *a = Add(A(10, 0, 0, 1), 1);
    IPListMemberStruct *b = Add(A(10, 0, 0, 2), 2);
    uint8_t id[IPLIST_PEER_ID_SIZE];
    for (int i = 0; i < IPLIST_PEER_ID_SIZE; i++)
        id[i] = static_cast<uint8_t>(i + 1);
    IPList_SetMemberPeerId(b, id);
    IPListMemberStruct *found;
    EXPECT_EQ(IPList_FindByPeerId(list, &found, id), 1);
    EXPECT_EQ(found, b);
    const uint8_t unknown[IPLIST_PEER_ID_SIZE] = {};
    EXPECT_EQ(IPList_FindByPeerId(list, &found, unknown), 0) << "zeros mean not yet known";
    // 5 * 2^40 is beyond 32 bits, so a counter cut short anywhere on the way would come back as 0.
    IPList_SetMemberCounters(a, int64_t{5} << 40, 7);
    int64_t received, sent;
    IPList_GetMemberCounters(a, &received, &sent);
    EXPECT_EQ(received, int64_t{5} << 40);
    EXPECT_EQ(sent, 7);
    uint8_t address[4];
    int32_t port;
    IPList_GetMemberAddress(b, address, &port);
    EXPECT_EQ(address[3], 2);
    EXPECT_EQ(port, 2);
    // Both entries are equal in retries, so the lower address, a, is handed out, and it is the one
    // connected next.
    Pending();
    IPList_MarkConnected(list, a);
    Advance(5);
    // Resetting a live connection first credits its 5 s. The counts and the last attempt go back
    // to 0, but connectedTime is kept as a running total.
    IPList_ResetStates(list);
    EXPECT_EQ(a->state, IPLIST_STATE_IDLE);
    EXPECT_EQ(a->retries, 0);
    EXPECT_EQ(a->timesSeen, 0);
    EXPECT_EQ(a->connections, 0);
    EXPECT_EQ(a->lastAttempt, 0.0);
    EXPECT_DOUBLE_EQ(a->connectedTime, 5.0);
    // With the last attempt cleared there is no delay left, and with equal retries the lower
    // address comes first again.
    EXPECT_EQ(Pending(), a);
}
