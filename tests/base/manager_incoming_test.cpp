// Incoming BitTorrent connections on the manager thread, against python3-libtorrent:
// a seeder that dials our listener (TCP or uTP, plain or with stream encryption) is
// accepted, identified, handed to its download's swarm and serves the whole
// content, checked byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/alert.h"
#include "base/base.h"
#include "base/cache.h"
#include "base/content.h"
#include "base/manager.h"
#include "base/storage.h"
#include "base/trnsport.h"
#include "support/http_peers.h"
#include "support/swarm_peers.h"
#include "support/wait_until.h"

namespace {

// Runs a whole download through the manager's own thread, with the remote side making the
// connection. The fixture prepares transport, alerts, manager and cache; the test loads a torrent,
// starts the thread and waits for the listener and the downloading state before it starts the
// seeder. Each case pairs the seeder's settings with the link text it must report, so a run that
// fell back to another transport or to plain traffic fails although the data arrived.
struct IncomingCase {
    const char *name;
    const char *transport;
    const char *encryption;
    const char *level;
    const char *link; // how the seeder reports its connection to us
};

class ManagerIncoming : public ::testing::TestWithParam<IncomingCase> {
  protected:
    void SetUp() override
    {
        ASSERT_EQ(Transport_Startup(), 1);
        // The alert handle is global, so it is created only when none exists yet.
        if (AlertHandle == nullptr)
            Alert_Create();
        Manager_Create(&manager);
        manager->portMapping = 0; // no port mapping at the host's own gateways
        StorageStruct *storage = nullptr;
        CacheManagerStruct *cacheManager = nullptr;
        Manager_GetStorage(manager, &storage);
        Manager_GetCache(manager, &cacheManager);
        // Unfinished files carry this extension, while the test looks for the result under its
        // plain name, so the extension must be gone by completion.
        Storage_SetPartialExtension(storage, ".partial");
        CacheManager_SetLimit(cacheManager, 16 * 1024 * 1024ull);
        CacheManager_SetEnabled(cacheManager, 1);
    }
    void TearDown() override
    {
        // The member is missing when a test stops before adding it. Otherwise it is closed and
        // released while its manager still exists, and alerts and transport go last because the
        // manager may use them until it is destroyed.
        if (member) {
            Manager_CloseMember(member, manager);
            Manager_ReleaseMember(manager, &member);
        }
        Manager_Destroy(&manager);
        Alert_Destroy();
        Transport_Cleanup();
    }
    int32_t State()
    {
        int32_t state = 0;
        Base_GetState(download, &state);
        return state;
    }

    ManagerStruct *manager = nullptr;
    ManagerMemberStruct *member = nullptr;
    BaseStruct *download = nullptr;
};

TEST_P(ManagerIncoming, SeederDialsUsAndTheDownloadCompletes)
{
    const IncomingCase &c = GetParam();
    SwarmContent content;
    // The length is 16 times 65536 plus 777 bytes, so the content does not end on a 64 KiB
    // boundary and its short tail is transferred too.
    ASSERT_TRUE(content.Make(1024 * 1024 + 777, 64 * 1024));
    HttpTempDir out;

    static const uint8_t loopback[4] = {127, 0, 0, 1};
    int port = HttpFreePort();
    // Address and port are set before the thread starts, so its first binding already uses them.
    Manager_SetListenIP(manager, loopback);
    Manager_SetListenPort(manager, port);
    Manager_AddMember(manager, &member);
    ManagerMember_GetBase(member, &download);
    ContentStruct *loaded = nullptr;
    Base_GetContent(download, &loaded);
    std::string torrent = content.torrent;
    // The torrent is loaded before the data path is set and the download activated, so the
    // manager's thread starts with complete content.
    Content_SetSource(loaded, CONTENT_SOURCE_FILE, torrent.c_str());
    ASSERT_EQ(Content_Load(loaded), 1);
    ASSERT_EQ(Content_SetDataPath(loaded, (out.path + "/").c_str()), 1);
    Base_SetActive(download, 1);
    ASSERT_EQ(Manager_SetActive(manager, 1), 1);
    // Our listeners are bound by the thread's first upkeep.
    ASSERT_TRUE(HttpWaitForPort(port, 20000));
    // The seeder starts once the download can take peers. The comparison counts on later states
    // having higher numbers, so a download that has already moved on passes as well.
    WaitUntil(30000, [&] { return State() >= BASE_STATE_DOWNLOADING; });
    ASSERT_GE(State(), BASE_STATE_DOWNLOADING);

    LibtorrentOptions seed;
    seed.transport = c.transport;
    seed.encryption = c.encryption;
    seed.level = c.level;
    seed.folder = content.Folder();
    // The seeder is given our address to dial, which makes the connection an incoming one for the
    // manager.
    seed.connect = {"127.0.0.1:" + std::to_string(port)};
    LibtorrentSwarmPeer seeder;
    ASSERT_TRUE(seeder.Start(content, seed));
    // Both states mean that the data is complete, and the download may pass from one to the other
    // between two polls.
    WaitUntil(60000, [&] { return State() == BASE_STATE_COMPLETE || State() == BASE_STATE_SEEDING; }, 10);
    // The state is read once, so the check and the value printed on failure are the same even if
    // the download moves on meanwhile.
    int32_t state = State();
    EXPECT_TRUE(state == BASE_STATE_COMPLETE || state == BASE_STATE_SEEDING) << state;
    std::string end = seeder.Finish();
    EXPECT_TRUE(content.Matches(out.path + "/" + content.name)) << end;
    // The seeder dialled our listener, and that connection carried the data.
    std::string link = "127.0.0.1:" + std::to_string(port) + "/" + c.link;
    // For the encrypted case the report must contain the loopback address, our port and /tcp/rc4,
    // which proves the direction, the transport and the encryption together.
    EXPECT_NE(end.find(link), std::string::npos) << end;
}

// Forced encryption with the rc4 level rules out a plain connection, and the disabled rows rule
// out an encrypted one, so each case has one possible link text.
const IncomingCase kIncomingCases[] = {
    {"TcpPlain", "tcp", "disabled", "both", "tcp/plain"},
    {"TcpEncrypted", "tcp", "forced", "rc4", "tcp/rc4"},
    {"UtpPlain", "utp", "disabled", "both", "utp/plain"},
};

// The case name becomes the end of the test name, so it must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Libtorrent, ManagerIncoming, ::testing::ValuesIn(kIncomingCases),
                         [](const ::testing::TestParamInfo<IncomingCase> &row) { return row.param.name; });

} // namespace
