// The download's state changes: names, the rules out of Stopping and Paused,
// activation, and the state callback.
#include "base/base.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/bitbase.h"
#include "base/content.h"
#include "base/urllist.h"
#include "base/webbase.h"
#include "base/webpeer.h"
#include "support/test_download.h"

namespace {
// The (from, to) pairs of the state changes, appended by Record. A refused change adds no pair, so
// the list also shows what did not happen. It is shared by the whole file and must be cleared
// before use.
std::vector<std::pair<int32_t, int32_t>> changes;
void Record(BaseStruct *, void *, int32_t from, int32_t to)
{
    changes.emplace_back(from, to);
}
} // namespace

TEST(Base, StateNames)
{
    const char *names[] = {"Idle",     "Failure",  "Paused",   "Stopping", "Resuming",
                           "Starting", "Creating", "Checking", "Downloading/Checking",
                           "Downloading", "Downloading Stalled", "Complete", "Seeding"};
    char text[80];
    // The state's number is the index into the names, so the table must follow the order of the
    // states. Seeding is 12, which makes 13 the first number refused, with the text emptied.
    for (int32_t s = 0; s <= BASE_STATE_SEEDING; s++) {
        EXPECT_EQ(Base_GetStateName(s, text), 1);
        EXPECT_STREQ(text, names[s]);
    }
    EXPECT_EQ(Base_GetStateName(13, text), 0);
    EXPECT_STREQ(text, "");
}

TEST(Base, StoppingAndPausedAcceptOnlyTheirNextState)
{
    // The arguments are the piece length and the total size, so this download has a single piece.
    TestDownload d{16384, 16384};
    changes.clear();
    Base_SetStateCallback(d.download, nullptr, Record);
    EXPECT_EQ(Base_SetActive(d.download, 1), 1);
    EXPECT_EQ(d.download->state, BASE_STATE_STARTING);
    Base_SetActive(d.download, 0);
    EXPECT_EQ(d.download->state, BASE_STATE_STOPPING);
    // Activation while still stopping is refused, and the download stays active.
    Base_SetActive(d.download, 1);
    EXPECT_EQ(d.download->state, BASE_STATE_STOPPING);
    EXPECT_EQ(Base_SetState(d.download, BASE_STATE_STARTING), 0);
    // Set by hand, as no step runs in this test. Stopping lets this state through after refusing
    // Starting just before.
    EXPECT_EQ(Base_SetState(d.download, BASE_STATE_PAUSED), 1);
    EXPECT_EQ(Base_SetState(d.download, BASE_STATE_STARTING), 0);
    EXPECT_EQ(d.download->state, BASE_STATE_PAUSED);
    // Adds no pair, since Paused does not accept Stopping. The activation after it leads to
    // Resuming, not to Starting as the first one did from Idle.
    Base_SetActive(d.download, 0);
    Base_SetActive(d.download, 1);
    EXPECT_EQ(d.download->state, BASE_STATE_RESUMING);
    EXPECT_EQ(Base_SetState(d.download, BASE_STATE_FAILURE), 1);
    // Read with the names above: Idle to Starting, to Stopping, to Paused, to Resuming, to
    // Failure.
    std::vector<std::pair<int32_t, int32_t>> expected{
        {0, 5}, {5, 3}, {3, 2}, {2, 4}, {4, 1},
    };
    // Stopping from Paused was refused, so Paused -> Resuming follows directly.
    EXPECT_EQ(changes, expected);
    char text[80];
    Base_GetCurrentStateName(d.download, text);
    EXPECT_STREQ(text, "Failure");
}

TEST(Base, EventAndFileCallbacksKeepTheirOwnUserValues)
{
    TestDownload d{16384, 16384};
    int events = 0, files = 0;
    // A lambda without captures converts to a plain function pointer, so the counter has to travel
    // as the user value.
    Base_SetEventCallback(d.download, &events, [](BaseStruct *, void *user, int32_t) { ++*static_cast<int *>(user); });
    // Set in either order: the second never changes the first's context.
    Base_SetFileCallback(d.download, &files, [](BaseStruct *, void *user, const char *) { ++*static_cast<int *>(user); });
    Base_Notify(d.download, 2);
    Base_CallFileCallback(d.download, "a.bin");
    // Registering the event callback again must leave the file callback with its own counter: the
    // file call after it still counts in files, and events stays at 1.
    Base_SetEventCallback(d.download, &events, [](BaseStruct *, void *user, int32_t) { ++*static_cast<int *>(user); });
    Base_CallFileCallback(d.download, "b.bin");
    EXPECT_EQ(events, 1);
    EXPECT_EQ(files, 2);
}

TEST(Base, AvailabilitySourcesAddUpToTheCap)
{
    TestDownload d{16384, 3 * 16384};
    // A source adds to what the counts already hold, so several sources sum up.
    auto two = [](void *, uint8_t *counts, int32_t count) {
        for (int32_t i = 0; i < count; i++)
            counts[i] = uint8_t(counts[i] + 2);
    };
    // Stores its number outright and touches entry 1 alone, so entry 0 shows the other source by
    // itself.
    auto many = [](void *, uint8_t *counts, int32_t) { counts[1] = 249; };
    int a = 0, b = 0;
    EXPECT_EQ(Base_AddAvailabilitySource(d.download, two, &a), 1);
    EXPECT_EQ(Base_AddAvailabilitySource(d.download, many, &b), 1);
    // Left unset on purpose of the check: entry 0 can be 2 only if the call zeroes the array
    // before the sources add to it.
    uint8_t counts[3];
    Base_GetAvailability(d.download, counts, 3);
    EXPECT_EQ(counts[0], 2);
    EXPECT_EQ(counts[1], 249);
    // The user value alone names the source to remove, so two sources need different ones. The
    // second removal finds none and answers 0.
    EXPECT_EQ(Base_RemoveAvailabilitySource(d.download, &b), 1);
    EXPECT_EQ(Base_RemoveAvailabilitySource(d.download, &b), 0);
    Base_GetAvailability(d.download, counts, 3);
    // Back to 2 after the removal: the counts are made anew for each call.
    EXPECT_EQ(counts[1], 2);
}

namespace {
std::vector<std::string> items;
void RecordItem(BaseStruct *, void *, const char *header, const char *name, const char *value)
{
    items.push_back(std::string(header) + "|" + name + "|" + value);
}
// Copies the addresses in list order, so the result stays valid when the list changes afterwards.
std::vector<std::string> ReliableUrls(BaseStruct *download)
{
    ContentStruct *content = nullptr;
    Base_GetContent(download, &content);
    URLListStruct *list = nullptr;
    Content_GetReliableList(content, &list);
    std::vector<std::string> out;
    URLListMemberStruct *member = nullptr;
    for (int more = URLList_GetFirst(list, &member); more; more = URLListMember_GetNext(member, &member)) {
        const char *url = nullptr;
        URLListMember_GetURL(member, &url);
        out.push_back(url);
    }
    return out;
}
} // namespace

TEST(BaseHeaders, ItemsAreSplitAndHandedToTheCallback)
{
    TestDownload d{16384, 16384};
    items.clear();
    Base_SetHeaderCallback(d.download, nullptr, RecordItem);
    // Commas outside quotes separate the items, and the quotes are dropped, so "b,c" stays one
    // item. "k=+ v" loses the plus and the blank before its value. "CO-x-y" becomes name x with
    // value y, and an item without a name gets an empty one.
    EXPECT_EQ(Base_ProcessHeaders(d.download, "X-Test", "a,\"b,c\",d,k=+ v,CO-x-y"), 1);
    std::vector<std::string> expected{"X-Test||a", "X-Test||b,c", "X-Test||d", "X-Test|k|v", "X-Test|x|y"};
    EXPECT_EQ(items, expected);
    EXPECT_EQ(Base_ProcessHeaders(d.download, "X-Test", nullptr), 0);
}

// A source a server names is kept as the server's, down to its connection; a
// configured one (the options') is not.
TEST(BaseHeaders, ServerNamedSourcesRememberTheirOrigin)
{
    TestDownload d{16384, 16384};
    ContentStruct *content = nullptr;
    Base_GetContent(d.download, &content);
    URLListStruct *list = nullptr;
    Content_GetReliableList(content, &list);
    URLList_Add(list, "http://127.0.0.1/configured/");
    // Makes the connection for the configured entry before the header adds its own source, which
    // gets its connection without a call from here.
    WebBase_ScanReliableSources(d.download->webBase);
    Base_ProcessHeaders(d.download, "X-ReliableSource", "http://127.0.0.1/named/");
    std::map<std::string, std::pair<int32_t, int32_t>> origins; // URL -> (list entry, connection)
    URLListMemberStruct *entry = nullptr;
    for (int more = URLList_GetFirst(list, &entry); more; more = URLListMember_GetNext(entry, &entry)) {
        const char *url = nullptr;
        URLListMember_GetURL(entry, &url);
        // The -1 stands for "no connection seen". It fails the comparison below unless the next
        // loop finds a connection with this address and replaces it.
        origins[url] = {URLListMember_GetOrigin(entry), -1};
    }
    WebPeerStruct *peer = nullptr;
    for (int32_t i = 0; WebBase_GetMember(d.download->webBase, i, &peer); i++)
        origins[peer->url].second = peer->serverNamed;
    using Origins = std::map<std::string, std::pair<int32_t, int32_t>>;
    EXPECT_EQ(origins, (Origins{{"http://127.0.0.1/configured/", {URLLIST_ORIGIN_CONFIGURED, 0}},
                                {"http://127.0.0.1/named/", {URLLIST_ORIGIN_SERVER, 1}}}));
}

TEST(BaseHeaders, OutboundConnectionsAndReliableSources)
{
    TestDownload d{16384, 16384};
    int32_t peers = -1;
    // A negative count reads back as 0, not as a negative limit.
    Base_ProcessHeaders(d.download, "X-TrackerParam", "OutboundConnections=-5");
    BitBase_GetMaxPeers(d.download->bitBase, &peers);
    EXPECT_EQ(peers, 0);
    // The blank after the equals sign is skipped before the number.
    Base_ProcessHeaders(d.download, "X-TrackerParam", "OutboundConnections= 12");
    BitBase_GetMaxPeers(d.download->bitBase, &peers);
    EXPECT_EQ(peers, 12);
    // The two http addresses are taken, quoted or not. The file, https and javascript ones are
    // dropped, and the repeated first address is stored once.
    Base_ProcessHeaders(d.download, "X-ReliableSource",
                        "http://127.0.0.1/a/,\"http://127.0.0.1/b/\",file:///etc/,https://127.0.0.1/c/,"
                        "javascript:x,http://127.0.0.1/a/");
    EXPECT_EQ(ReliableUrls(d.download), (std::vector<std::string>{"http://127.0.0.1/a/", "http://127.0.0.1/b/"}));
    // Capped: a flood of sources stops at the limit.
    std::string many;
    // Forty more on top of the two already stored. The header is cut off at the limit for the
    // whole list, not at a limit per header.
    for (int i = 0; i < 40; i++)
        many += "http://127.0.0.1/m" + std::to_string(i) + "/,";
    Base_ProcessHeaders(d.download, "X-ReliableSource", many.c_str());
    EXPECT_EQ(ReliableUrls(d.download).size(), size_t(BASE_MAX_RELIABLE_SOURCES));
}
