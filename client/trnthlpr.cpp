// trnthlpr.cpp — options to engine settings, the IP filter, and the creation of the
// download with its source checks and output folder.
#include "client/trnthlpr.h"

#include <atomic>

#include "base/alert.h"
#include "base/base.h"
#include "base/bitbase.h"
#include "base/cache.h"
#include "base/content.h"
#include "base/dht.h"
#include "base/filelist.h"
#include "base/iplist.h"
#include "base/ipfilter.h"
#include "base/kickstrt.h"
#include "base/manager.h"
#include "base/metafile.h"
#include "base/piece.h"
#include "base/storage.h"
#include "base/tracker.h"
#include "base/urllist.h"
#include "base/webbase.h"
#include "client/trntcnfg.h"
#include "net/url.h"
#include "runtime/file.h"
#include "runtime/ozul-core.h"
#include "runtime/ozul-str.h"
#include "runtime/ozul-strw.h"
#include "runtime/textlist.h"
#include "runtime/winfw.h"

// Turns options from the store into settings of the torrent engine and creates downloads from a
// source text. As a rule an engine setter is called only when its option can be read, so an absent
// option leaves the engine's own value. TorrentHelper_StartDownload adds an inactive member, lets
// TorrentHelper_Prepare check the source and load the content, and has TorrentHelper_ChooseFolder
// find a folder with enough space; failures after the member exists end in TorrentHelper_Fail,
// which closes it. The steps share one error code and one cancel flag, so the code describes the
// latest start and two starts at once would mix their results.
static const char OzulModulePath[] = ".\\client\\trnthlpr";

// ---- Reading options (any source) ---------------------------------------------------

static int TorrentHelper_Bool(ConfigExStruct *options, const char *name, int *value)
{
    // When no option has the name, *value keeps what the caller put there; when the option exists
    // without a readable text, it becomes 0. Callers therefore test the result or set the variable
    // beforehand.
    return ConfigEx_Get(options, CONFIGEX_TYPE_BOOLEAN, "Value", name, CONFIGEX_MASK_ANY, value, sizeof(int));
}

static int TorrentHelper_Int(ConfigExStruct *options, const char *name, int32_t *value)
{
    return ConfigEx_Get(options, CONFIGEX_TYPE_INTEGER, "Value", name, CONFIGEX_MASK_ANY, value, sizeof(int32_t));
}

// Text of at most size - 1 characters; a longer one reads as absent (never cut).
static int TorrentHelper_Text(ConfigExStruct *options, const char *name, char *text, int32_t size)
{
    // ConfigEx_Get leaves a text buffer untouched on failure, so it is emptied here and callers
    // may ignore the result.
    text[0] = 0;
    return ConfigEx_Get(options, CONFIGEX_TYPE_TEXT, "Value", name, CONFIGEX_MASK_ANY, text, size);
}

int TorrentHelper_SetDefaultOptions(ConfigExStruct *options)
{
    // Until this has run, an option that no source has set reads as absent instead of giving its
    // built-in value.
    return ConfigEx_SetDefaults(options, ConfigEx_EngineDefaults, ConfigEx_EngineDefaultCount);
}

// ---- Engine-wide settings ---------------------------------------------------------------

static void TorrentHelper_ApplyKickStart(ManagerStruct *manager, ConfigExStruct *options)
{
    int allow = 0;
    if (!TorrentHelper_Bool(options, "AllowKickStart", &allow) || !allow)
        return;
    KickStartStruct *kick = nullptr;
    Manager_GetKickStart(manager, &kick);
    // The per-user private folder, never the program's folder or a shared one.
    char folder[TORRENTHELPER_TEXT_SIZE];
    // Without the kick-start object or a private folder the feature is left as it was, although
    // the option allows it.
    if (kick == nullptr || !Path_GetTempDir(folder))
        return;
    // The folder is given before the switch is turned on, so the feature is not enabled without
    // the path chosen here.
    KickStart_SetPath(kick, folder);
    KickStart_SetEnabled(kick, 1);
    KickStart_SetBaseOnly(kick);
}

static void TorrentHelper_ApplyListenOptions(ManagerStruct *manager, ConfigExStruct *options)
{
    int flag = 0;
    int32_t number = 0, other = 0;
    if (TorrentHelper_Bool(options, "ListenActive", &flag))
        Manager_SetListenActive(manager, flag);
    // Both names are tried in this order and the later one wins: "ListenPort" 6000 with "Port"
    // 7000 ends at 7000.
    for (const char *name : {"ListenPort", "Port"})
        if (TorrentHelper_Int(options, name, &number))
            Manager_SetListenPort(manager, number);
    // The range needs both ends; one end alone is ignored.
    if (TorrentHelper_Int(options, "RandomPortMin", &number) && TorrentHelper_Int(options, "RandomPortMax", &other))
        Manager_SetRandomPortRange(manager, number, other);
    char text[20];
    uint8_t address[4];
    // An address that does not parse is passed over, so a bad "IP" leaves a good "ListenIP" in
    // force.
    for (const char *name : {"ListenIP", "IP"})
        if (TorrentHelper_Text(options, name, text, sizeof text) && String_ParseIPv4(text, address))
            Manager_SetListenIP(manager, address);
}

static void TorrentHelper_ApplyStorageOptions(ManagerStruct *manager, ConfigExStruct *options)
{
    StorageStruct *storage = nullptr;
    Manager_GetStorage(manager, &storage);
    if (storage == nullptr)
        return;
    int flag = 0;
    int32_t number = 0;
    if (TorrentHelper_Int(options, "StorageMaxOpenFiles", &number))
        Storage_SetMaxOpenFiles(storage, number);
    if (TorrentHelper_Bool(options, "StorageSparseModeEnabled", &flag))
        Storage_SetSparseMode(storage, flag);
    char extension[TORRENTHELPER_TEXT_SIZE] = "";
    if (TorrentHelper_Bool(options, "StoragePartialExtensionEnabled", &flag) && flag)
        TorrentHelper_Text(options, "StoragePartialExtension", extension, sizeof extension);
    // Called in every case: with the switch off or unreadable the extension is still empty here,
    // and that replaces an earlier one.
    Storage_SetPartialExtension(storage, extension);
}

int TorrentHelper_ApplyManagerOptions(ManagerStruct *manager, ConfigExStruct *options)
{
    OZUL_CHECK_POINTER(manager);
    OZUL_CHECK_OBJECT(options, ConfigExTag);
    // A part the manager does not hand out stays null, and its options are skipped.
    IPFilterStruct *filter = nullptr;
    Manager_GetIpFilter(manager, &filter);
    if (filter)
        TorrentHelper_SetupIpFilter(options, filter);
    int flag = 0;
    int32_t number = 0;
    if (TorrentHelper_Bool(options, "AllowLocalIP", &flag))
        Manager_SetAllowLocalIP(manager, flag);
    TorrentHelper_ApplyKickStart(manager, options);
    TorrentHelper_ApplyListenOptions(manager, options);
    CacheManagerStruct *cache = nullptr;
    Manager_GetCache(manager, &cache);
    // The option counts units of 1024 bytes: 512 gives 524288. A negative number is taken as 0
    // before the cast, and widening to 64 bits before the multiplication keeps large sizes from
    // overflowing.
    if (cache && TorrentHelper_Int(options, "CacheSize", &number)) {
        CacheManager_SetLimit(cache, static_cast<uint64_t>(number < 0 ? 0 : number) * 1024u);
        CacheManager_SetEnabled(cache, number != 0);
    }
    DHTStruct *dht = nullptr;
    Manager_GetDht(manager, &dht);
    if (dht && TorrentHelper_Bool(options, "NetworkDHTEnabled", &flag))
        DHT_SetActive(dht, flag);
    TorrentHelper_ApplyStorageOptions(manager, options);
    char agent[TORRENTHELPER_TEXT_SIZE];
    // "TorrentAgent" has no row in the defaults table, so the peer id prefix changes only when a
    // source sets the option.
    if (TorrentHelper_Text(options, "TorrentAgent", agent, sizeof agent))
        Manager_SetPeerIdPrefix(manager, agent);
    return 1;
}

// ---- Download settings ---------------------------------------------------------------------

struct TorrentHelperParts {
    // The root of the set: TorrentHelper_Parts reaches the other pointers from this one.
    BaseStruct *download;
    BitBaseStruct *bitBase;
    WebBaseStruct *webBase;
    TrackerStruct *tracker;
    IPListStruct *addresses;
    ContentStruct *content;
    // Stays null while there is no content, so it is tested before use.
    MetaFileStruct *meta;
};

static TorrentHelperParts TorrentHelper_Parts(BaseStruct *download)
{
    TorrentHelperParts parts = {};
    parts.download = download;
    Base_GetBitBase(download, &parts.bitBase);
    Base_GetWebBase(download, &parts.webBase);
    Base_GetTracker(download, &parts.tracker);
    Base_GetIpList(download, &parts.addresses);
    Base_GetContent(download, &parts.content);
    if (parts.content)
        Content_GetMetaFile(parts.content, &parts.meta);
    return parts;
}

// A flag read under its name, then under a second name meaning its inverse.
static int TorrentHelper_FlagWithInverse(ConfigExStruct *options, const char *name, const char *inverse, int *value)
{
    // When both names are set, the inverse one is read last and wins: name "TRUE" with inverse
    // "TRUE" gives 0. *value is written only when one of them was found.
    int found = 0, flag = 0;
    if (TorrentHelper_Bool(options, name, &flag)) {
        *value = flag;
        found = 1;
    }
    if (TorrentHelper_Bool(options, inverse, &flag)) {
        *value = !flag;
        found = 1;
    }
    return found;
}

static int32_t TorrentHelper_SeedingMode(ConfigExStruct *options)
{
    char text[TORRENTHELPER_TEXT_SIZE];
    // A missing, empty or unknown mode gives 0, so the caller can set the result without a test of
    // its own.
    if (!TorrentHelper_Text(options, "PeerSeedMode", text, sizeof text))
        return 0;
    if (String_EqualNoCase(text, "Super"))
        return 1;
    if (String_EqualNoCase(text, "Stealth"))
        return 2;
    return 0;
}

static void TorrentHelper_ApplySwarmOptions(const TorrentHelperParts &parts, ConfigExStruct *options)
{
    BitBaseStruct *swarm = parts.bitBase;
    int flag = 0;
    int32_t number = 0;
    if (TorrentHelper_FlagWithInverse(options, "AllowSeeding", "NotPureSource", &flag))
        BitBase_SetSeedMode(swarm, flag);
    // The option has the opposite sense of the setter: "TRUE" switches strictness off.
    if (parts.meta && TorrentHelper_Bool(options, "NoStrictEnforcement", &flag))
        MetaFile_SetStrict(parts.meta, !flag);
    if (TorrentHelper_Bool(options, "TrackerScrape", &flag))
        Tracker_SetScrape(parts.tracker, flag);
    if (TorrentHelper_Int(options, "TrackerRetryDelay", &number))
        Tracker_SetRetryDelay(parts.tracker, number);
    if (TorrentHelper_Int(options, "TrackerRetryCount", &number))
        Tracker_SetRetryCount(parts.tracker, number);
    if (TorrentHelper_Int(options, "PeerSeedDelay", &number))
        BitBase_SetSeedDelay(swarm, number);
    // Set on every call, so without a known "PeerSeedMode" the mode goes to 0 and does not keep an
    // earlier value.
    BitBase_SetSeedingMode(swarm, TorrentHelper_SeedingMode(options));
    if (TorrentHelper_Int(options, "PeerRetryCount", &number))
        IPList_SetRetryCount(parts.addresses, number);
    if (TorrentHelper_Int(options, "PeerRetryDelay", &number))
        IPList_SetRetryDelay(parts.addresses, number);
    if (TorrentHelper_Int(options, "PeerKeepAliveInterval", &number))
        BitBase_SetKeepAliveInterval(swarm, number);
    // The second name wins again: "PeerConnectMax" 50 with "MaxPeers" 80 gives 80.
    for (const char *name : {"PeerConnectMax", "MaxPeers"})
        if (TorrentHelper_Int(options, name, &number))
            BitBase_SetMaxPeers(swarm, number);
    if (TorrentHelper_Int(options, "PeerConnectTimeout", &number))
        BitBase_SetConnectTimeout(swarm, number);
    if (TorrentHelper_Int(options, "PeerConnectDelay", &number))
        BitBase_SetConnectInterval(swarm, number);
    if (TorrentHelper_Int(options, "PeerHaveQueueSize", &number))
        BitBase_SetHaveQueueSize(swarm, number);
    for (const char *name : {"PeerHaveSuppression", "HaveSuppression"})
        if (TorrentHelper_Bool(options, name, &flag))
            BitBase_SetHaveSuppression(swarm, flag);
    if (TorrentHelper_Bool(options, "PeerChokeHandoff", &flag))
        BitBase_SetChokeHandoff(swarm, flag);
}

static void TorrentHelper_ApplyWebOptions(const TorrentHelperParts &parts, ConfigExStruct *options)
{
    URLListStruct *reliable = nullptr;
    if (parts.content)
        Content_GetReliableList(parts.content, &reliable);
    char text[TORRENTHELPER_TEXT_SIZE];
    if (reliable && TorrentHelper_Text(options, "ReliableURL", text, sizeof text) && text[0])
        URLList_Add(reliable, text);
    XMLNodeStruct *node = nullptr;
    // The list is a series of options with the same name, one for each URL, as ConfigEx_ImportXml
    // adds them. An entry that is empty or does not fit the buffer is skipped and the walk goes
    // on.
    for (int found = ConfigEx_FindOption(options, "ReliableURLList", &node); found && node;
         found = ConfigEx_FindNextOption(options, "ReliableURLList", node, &node)) {
        // Reads the node itself, because ConfigEx_Get would start again at the first option of
        // that name in each round.
        if (reliable && ConfigEx_GetAttribute(options, node, "Value", CONFIGEX_TYPE_TEXT, text, sizeof text) &&
            text[0])
            URLList_Add(reliable, text);
    }
    WebBaseStruct *web = parts.webBase;
    int flag = 0;
    int32_t number = 0;
    if (TorrentHelper_Int(options, "ReliableSource_ConnectionLimit", &number))
        WebBase_SetConnectionLimit(web, number);
    if (TorrentHelper_Int(options, "ReliableSource_ConnectionLimitMax", &number))
        WebBase_SetConnectionLimitMax(web, number);
    if (TorrentHelper_Bool(options, "ReliableSource_Stagger", &flag))
        WebBase_SetStaggered(web, flag);
    if (TorrentHelper_Int(options, "ReliableSource_ReserveMaxPieces", &number))
        WebBase_SetReserveMaxPieces(web, number);
    // An empty text is passed on here, unlike the URLs above, so the parameters can be set to
    // nothing.
    if (TorrentHelper_Text(options, "ReliableSource_URLParameters", text, sizeof text))
        WebBase_SetURLParameters(web, text);
}

int TorrentHelper_ApplyBaseOptions(ManagerMemberStruct *member, ConfigExStruct *options)
{
    OZUL_CHECK_POINTER(member);
    OZUL_CHECK_OBJECT(options, ConfigExTag);
    BaseStruct *download = nullptr;
    // A member without a download is not an error; there is just nothing to set.
    if (!ManagerMember_GetBase(member, &download) || download == nullptr)
        return 1;
    const TorrentHelperParts parts = TorrentHelper_Parts(download);
    Base_SetDebug(download);
    int flag = 0;
    int32_t number = 0;
    // Debug output of the parts starts at level 2. The built-in level is 0, so a source has to
    // raise it.
    if (TorrentHelper_Int(options, "DebugLevel", &number) && number >= 2) {
        BitBase_SetDebug(parts.bitBase, 1);
        WebBase_SetDebug(parts.webBase, 1);
        Tracker_EnableDebugFiles(parts.tracker);
    }
    char text[TORRENTHELPER_TEXT_SIZE];
    int32_t mode = 0;
    // A name that Piece_ParseOrderName does not know leaves the chunk selection unchanged.
    if (TorrentHelper_Text(options, "PieceOrder", text, sizeof text) && Piece_ParseOrderName(text, &mode))
        Base_SetChunkSelection(download, mode);
    if (TorrentHelper_FlagWithInverse(options, "AllowWebBase", "NoReliable", &flag))
        Base_SetAllowWebBase(download, flag);
    if (TorrentHelper_FlagWithInverse(options, "AllowBitBase", "NoPeer", &flag))
        Base_SetAllowBitBase(download, flag);
    if (TorrentHelper_Bool(options, "AllowEndGame", &flag))
        Base_SetAllowEndGame(download, flag);
    TorrentHelper_ApplySwarmOptions(parts, options);
    TorrentHelper_ApplyWebOptions(parts, options);
    return 1;
}

// ---- IP filter ------------------------------------------------------------------------------

int TorrentHelper_AddFilterRange(IPFilterStruct *filter, const char *first, const char *last,
                                 const char *description)
{
    uint8_t low[4], high[4];
    // Both ends must parse before the filter is touched, so a bad address adds nothing.
    if (!String_ParseIPv4(first, low) || !String_ParseIPv4(last, high))
        return 0;
    return IPFilter_AddRange(filter, low, high, description);
}

static const char *const TorrentHelperLanRanges[][3] = {
    {"0.0.0.0", "0.255.255.255", "0.0.0.0/8 broadcast"},
    {"10.0.0.0", "10.255.255.255", "10.0.0.0/8 RFC 1918 private"},
    {"127.0.0.0", "127.255.255.255", "127.0.0.0/8 loopback"},
    {"172.16.0.0", "172.31.255.255", "172.16.0.0/12 RFC 1918 private"},
    {"192.0.2.0", "192.0.2.255", "192.0.2.0/24 TEST-NET"},
    {"192.168.0.0", "192.168.255.255", "192.168.0.0/16 RFC 1918 private"},
    {"169.254.0.0", "169.254.255.255", "169.254.0.0/16 RFC 3330 link local"},
};

enum : int32_t {
    // The size of the sample, not counting lines that start with '#', and also the number of hits
    // a column needs in a longer file.
    TORRENTHELPER_SNIFF_LINES = 20,
    // Columns that can be chosen; fields beyond them count for the average alone.
    TORRENTHELPER_SNIFF_FIELDS = 10,
    TORRENTHELPER_LINE_SIZE = 2048,
    // A range field and each of its two addresses must fit in here with the terminating zero, so
    // 79 characters is the limit.
    TORRENTHELPER_FIELD_SIZE = 80,
};

// Tests the character set and nothing more, so an empty field or "12" passes as well. The real
// parsing is left to TorrentHelper_AddFieldRange.
static int TorrentHelper_LooksLikeRange(const char *field)
{
    for (const char *c = field; *c; c++)
        if (!((*c >= '0' && *c <= '9') || *c == ' ' || *c == '-' || *c == '.'))
            return 0;
    return 1;
}

int TorrentHelper_SniffFilterFile(TextListStruct *list, int32_t *averageFields, int32_t *fieldIndex)
{
    OZUL_CHECK_POINTER(list);
    OZUL_CHECK_POINTER(averageFields);
    OZUL_CHECK_POINTER(fieldIndex);
    *averageFields = 0;
    *fieldIndex = 0;
    // The list may have been read before with another delimiter, so each attempt starts at the
    // top.
    TextList_Rewind(list);
    int32_t hits[TORRENTHELPER_SNIFF_FIELDS] = {};
    int32_t lines = 0, fields = 0, moreLeft = 0;
    char line[TORRENTHELPER_LINE_SIZE], field[TORRENTHELPER_LINE_SIZE];
    while (TextList_NextLine(list, line, sizeof line)) {
        if (line[0] == '#')
            continue;
        // Reached at the 21st data line: the sample is full and moreLeft records that the file
        // goes on.
        if (lines >= TORRENTHELPER_SNIFF_LINES) {
            moreLeft = 1;
            break;
        }
        lines++;
        for (int32_t index = 0; TextList_NextField(list, field, sizeof field); index++) {
            fields++;
            if (index < TORRENTHELPER_SNIFF_FIELDS && TorrentHelper_LooksLikeRange(field))
                hits[index]++;
        }
    }
    // A file of nothing but comments is no match, and leaving here keeps the division below from
    // dividing by zero.
    if (lines == 0)
        return 0;
    int32_t best = 0;
    // The strict comparison keeps the leftmost column when two have equally many hits.
    for (int32_t index = 1; index < TORRENTHELPER_SNIFF_FIELDS; index++)
        if (hits[index] > hits[best])
            best = index;
    *averageFields = fields / lines;
    *fieldIndex = best;
    // Every sampled line must fit in the chosen column. A file of 5 lines needs 5 hits and a
    // longer file 20; 19 hits in 20 lines are not enough.
    if (hits[best] >= TORRENTHELPER_SNIFF_LINES || (!moreLeft && hits[best] >= lines))
        return 1;
    Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Hits failure (%d < %d : %d : %d)", hits[best],
                TORRENTHELPER_SNIFF_LINES, lines, moreLeft);
    return 0;
}

// The range in one field: the first address up to the last digit before the '-',
// the second from the first digit after it.
static void TorrentHelper_AddFieldRange(IPFilterStruct *filter, const char *field)
{
    const char *dash = nullptr;
    // A field without a dash is dropped without an alert; a dash between texts that do not parse
    // gets the alert below.
    if (!String_FindChar(field, &dash, '-') || dash == nullptr)
        return;
    char first[TORRENTHELPER_FIELD_SIZE] = "", last[TORRENTHELPER_FIELD_SIZE] = "";
    const char *end = dash;
    while (end > field && !(end[-1] >= '0' && end[-1] <= '9'))
        end--;
    const int32_t length = static_cast<int32_t>(end - field);
    // TorrentHelper_LoadFilterRanges passes at most 79 characters, so this holds for its fields;
    // for a longer text first would stay empty.
    if (length < static_cast<int32_t>(sizeof first)) {
        for (int32_t i = 0; i < length; i++)
            first[i] = field[i];
        first[length] = 0;
    }
    const char *start = dash + 1;
    // Skips to the first digit after the dash. What follows the second address in the field is
    // kept and goes to the parser with it.
    while (*start && !(*start >= '0' && *start <= '9'))
        start++;
    String_Copy(last, sizeof last, start);
    if (!TorrentHelper_AddFilterRange(filter, first, last, ""))
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Failed to decode IP range [%s] [%s]", first, last);
}

static void TorrentHelper_LoadFilterRanges(TextListStruct *list, IPFilterStruct *filter, int32_t fieldIndex)
{
    // Sniffing has already used up the first lines, so loading starts over and takes them too.
    TextList_Rewind(list);
    char line[TORRENTHELPER_LINE_SIZE], field[TORRENTHELPER_LINE_SIZE];
    while (TextList_NextLine(list, line, sizeof line)) {
        if (line[0] == '#')
            continue;
        int found = 0;
        // Fields come one after another, so the ones before the wanted column are read and
        // overwritten. found keeps the result of the last read and is 0 for a line with too few
        // fields.
        for (int32_t index = 0; index <= fieldIndex; index++)
            found = TextList_NextField(list, field, sizeof field);
        // Such a line is skipped and the rest of the file still loads.
        if (!found || field[0] == 0 || String_Length(field) >= TORRENTHELPER_FIELD_SIZE)
            continue;
        TorrentHelper_AddFieldRange(filter, field);
    }
}

// Tries ':' (the antip2p form), then ',' (the ipfilter form). 1 with the column.
static int TorrentHelper_IdentifyFilterFile(TextListStruct *list, int32_t *fieldIndex)
{
    struct Format {
        char delimiter;
        const char *name;
    } formats[] = {{':', "antip2p"}, {',', "ipfilter"}};
    for (const Format &format : formats) {
        TextList_SetDelimiters(list, format.delimiter, '\\', '"');
        int32_t average = 0;
        if (TorrentHelper_SniffFilterFile(list, &average, fieldIndex)) {
            Alert_Print(ALERT_WARNING, ALERT_LEVEL_NORMAL, "IP filter file type identified as '%s', %d / %d",
                        format.name, average, *fieldIndex);
            return 1;
        }
    }
    Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Failed to ID type");
    return 0;
}

int TorrentHelper_SetupIpFilter(ConfigExStruct *options, IPFilterStruct *filter)
{
    OZUL_CHECK_OBJECT(options, ConfigExTag);
    OZUL_CHECK_POINTER(filter);
    char fileName[TORRENTHELPER_TEXT_SIZE] = "";
    int lan = 0, enabled = 0;
    TorrentHelper_Text(options, "FilterFilename", fileName, sizeof fileName);
    TorrentHelper_Bool(options, "FilterLAN", &lan);
    TorrentHelper_Bool(options, "FilterEnabled", &enabled);
    // The built-in ranges do not depend on "FilterEnabled", which governs the file alone.
    if (lan)
        for (const auto &range : TorrentHelperLanRanges)
            TorrentHelper_AddFilterRange(filter, range[0], range[1], range[2]);
    // "FilterEnabled" has no built-in default, so a file name alone loads nothing until a source
    // also sets this flag.
    if (!enabled || fileName[0] == 0)
        return 1;
    TextListStruct *list = nullptr;
    TextList_Create(&list);
    TextList_SetKeepCase(list);
    int32_t fieldIndex = 0;
    // A file that cannot be loaded or identified gives an alert, but the result stays 1 and ranges
    // added so far remain.
    if (!TextList_LoadFile(list, fileName))
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unable to load filter list (%s)", fileName);
    else if (TorrentHelper_IdentifyFilterFile(list, &fieldIndex))
        TorrentHelper_LoadFilterRanges(list, filter, fieldIndex);
    TextList_Destroy(&list);
    return 1;
}

// ---- Texts and questions ------------------------------------------------------------------

static struct {
    // Null until TorrentHelper_SetTextCallback is called; TorrentHelper_LookupText then copies the
    // default text.
    TorrentHelperTextCallback callback;
    void *context;
} TorrentHelperTexts;

// An index into the table of TorrentHelper_GetErrorText. It is atomic so that another thread can
// read it while a start is running.
static std::atomic<int32_t> TorrentHelperLastError{0};
// TorrentHelper_StartDownload does not reset this, so a cancel also stops later starts until
// TorrentHelper_SetCancel(0).
static std::atomic<int32_t> TorrentHelperCancel{0};

// The two fields are plain and are written one after the other, so this belongs before any other
// thread can look up a text.
int TorrentHelper_SetTextCallback(TorrentHelperTextCallback callback, void *context)
{
    TorrentHelperTexts.callback = callback;
    TorrentHelperTexts.context = context;
    return 1;
}

int TorrentHelper_LookupText(const char *defaultText, const char *name, char *text)
{
    OZUL_CHECK_POINTER(defaultText);
    OZUL_CHECK_POINTER(text);
    // The callback replaces the default lookup completely and is told no buffer size; it has to
    // keep within the TORRENTHELPER_TEXT_SIZE bytes that callers provide.
    if (TorrentHelperTexts.callback)
        return TorrentHelperTexts.callback(TorrentHelperTexts.context, defaultText, name, text);
    return String_Copy(text, TORRENTHELPER_TEXT_SIZE, defaultText);
}

int32_t TorrentHelper_ShowMessage(const char *text, const char *caption, uint32_t flags)
{
    OZUL_CHECK_POINTER(text);
    return Os_MessageBox(caption ? caption : "", text, flags);
}

int TorrentHelper_BrowseFolder(char *folder, const char *title, const char *startFolder, int32_t size)
{
    OZUL_CHECK_POINTER(folder);
    // Os_BrowseForFolder takes no size, so it writes into a full-size local buffer. folder is
    // changed only after a choice, and within the caller's size.
    char chosen[TORRENTHELPER_TEXT_SIZE] = "";
    if (!Os_BrowseForFolder(chosen, title, startFolder))
        return 0;
    return String_Copy(folder, size, chosen);
}

int TorrentHelper_RemovePath(const char *path)
{
    if (path == nullptr || path[0] == 0)
        return 0;
    FileStruct *file = nullptr;
    File_Create(&file);
    // Nothing is erased unless the path was found. The result is kept in a variable so that the
    // file object is destroyed in both cases.
    int removed = File_Stat(file, path) && File_Erase(path, file);
    File_Destroy(&file);
    return removed;
}

int TorrentHelper_GetLastError(int32_t *code)
{
    OZUL_CHECK_POINTER(code);
    *code = TorrentHelperLastError.load();
    return 1;
}

int TorrentHelper_GetErrorText(char *text)
{
    OZUL_CHECK_POINTER(text);
    // The position is the error code: 3 gives "User abort", 4 the disk space text. Codes 0 and 5
    // have an empty text, so a new code must keep the order.
    static const char *const texts[] = {"",
                                        "Unable to initialize content from meta file",
                                        "Already downloading",
                                        "User abort",
                                        "Not enough disk space",
                                        "",
                                        "Unacceptable source",
                                        "Unable to initialize content from url"};
    // Loaded once, so the range test and the index use the same value even if another thread
    // stores a new code in between.
    const int32_t code = TorrentHelperLastError.load();
    const int32_t count = static_cast<int32_t>(sizeof texts / sizeof texts[0]);
    return String_Copy(text, TORRENTHELPER_TEXT_SIZE, code >= 0 && code < count ? texts[code] : "");
}

int TorrentHelper_SetCancel(int32_t cancel)
{
    // Takes effect where the flag is tested: in TorrentHelper_Prepare before and after the load,
    // and at the start of each round of TorrentHelper_ChooseFolder.
    TorrentHelperCancel.store(cancel);
    return 1;
}

// ---- Acceptable sources ---------------------------------------------------------------------

int TorrentHelper_SourceAccepted(ConfigExStruct *options, const char *source)
{
    OZUL_CHECK_OBJECT(options, ConfigExTag);
    OZUL_CHECK_POINTER(source);
    XMLNodeStruct *node = nullptr;
    // Without any list entry every source is accepted; one entry is enough to demand a match.
    if (!ConfigEx_FindOption(options, "AcceptableSourceList", &node) || node == nullptr)
        return 1;
    char pattern[TORRENTHELPER_SOURCE_SIZE];
    // When the search finds no further entry, the right side sets node to null and ends the loop.
    for (; node; ConfigEx_FindNextOption(options, "AcceptableSourceList", node, &node) || (node = nullptr)) {
        // An entry that cannot be read whole ends the search, and the source is refused even if a
        // later pattern would match.
        if (!ConfigEx_GetAttribute(options, node, "Value", CONFIGEX_TYPE_TEXT, pattern, sizeof pattern))
            break;
        if (URL_MatchesSourcePattern(pattern, source))
            return 1;
    }
    return 0;
}

// The download checks the sources a server names against the same patterns.
static void TorrentHelper_PassAcceptableSources(ManagerMemberStruct *member, ConfigExStruct *options)
{
    BaseStruct *download = nullptr;
    XMLNodeStruct *node = nullptr;
    if (!ManagerMember_GetBase(member, &download) || !download ||
        !ConfigEx_FindOption(options, "AcceptableSourceList", &node))
        return;
    char pattern[TORRENTHELPER_SOURCE_SIZE];
    for (; node; ConfigEx_FindNextOption(options, "AcceptableSourceList", node, &node) || (node = nullptr)) {
        // Stops at the same entry as TorrentHelper_SourceAccepted, so the download gets no pattern
        // that the check here would not reach.
        if (!ConfigEx_GetAttribute(options, node, "Value", CONFIGEX_TYPE_TEXT, pattern, sizeof pattern))
            break;
        Base_AddAcceptableSource(download, pattern);
    }
}

// ---- The download ----------------------------------------------------------------------------

// The source text with "TorrentBase" before a metainfo URL. "TorrentBase" comes from
// the same sources as "Torrent": a command line must not redirect it.
static int TorrentHelper_SourceText(const char *source, int32_t type, ConfigExStruct *options, char *text)
{
    char base[TORRENTHELPER_SOURCE_SIZE] = "";
    // A "TorrentBase" from the command line has flags 0x06, which share no bit with the mask 0x38,
    // so base stays empty.
    if (type == TORRENTHELPER_SOURCE_METAINFO_URL)
        ConfigEx_Get(options, CONFIGEX_TYPE_TEXT, "Value", "TorrentBase", CONFIGEX_MASK_DOWNLOAD_SOURCE, base,
                     sizeof base);
    // The joined text must leave room for the zero. A longer one is refused here, as String_Format
    // could otherwise store only a part of it.
    if (String_Length(base) + String_Length(source) >= TORRENTHELPER_SOURCE_SIZE)
        return 0;
    String_Format(text, TORRENTHELPER_SOURCE_SIZE, "%s%s", base, source);
    return 1;
}

static void TorrentHelper_AddTrackers(ContentStruct *content, ConfigExStruct *options)
{
    URLListStruct *announce = nullptr;
    Content_GetAnnounceList(content, &announce);
    char text[TORRENTHELPER_SOURCE_SIZE];
    XMLNodeStruct *node = nullptr;
    // Walks the options of that name one by one; an entry that is empty or too long is skipped and
    // the next is tried.
    for (int found = ConfigEx_FindOption(options, "TrackerList", &node); found && node;
         found = ConfigEx_FindNextOption(options, "TrackerList", node, &node))
        if (announce && ConfigEx_GetAttribute(options, node, "Value", CONFIGEX_TYPE_TEXT, text, sizeof text) &&
            text[0])
            URLList_Add(announce, text);
}

// 1 when another member's download has the same info hash.
static int TorrentHelper_IsDuplicate(ManagerStruct *manager, ManagerMemberStruct *self, ContentStruct *content)
{
    uint8_t hash[CONTENT_HASH_SIZE], other[CONTENT_HASH_SIZE];
    static const uint8_t none[CONTENT_HASH_SIZE] = {};
    // A plain file has no info hash: nothing to compare.
    if (!Content_GetInfoHash(content, hash) || Memory_Compare(hash, none, CONTENT_HASH_SIZE))
        return 0;
    ManagerMemberStruct *member = nullptr;
    int duplicate = 0;
    for (int more = Manager_FirstMember(manager, &member); more && member;
         more = Manager_NextMember(manager, member, &member)) {
        BaseStruct *download = nullptr;
        ContentStruct *theirs = nullptr;
        // The new member is in the manager's list as well and would match its own hash, so it is
        // passed over, as are members without a usable hash.
        if (member == self || !ManagerMember_GetBase(member, &download) || !download ||
            !Base_GetContent(download, &theirs) || !theirs || !Content_GetInfoHash(theirs, other))
            continue;
        // Memory_Compare is non-zero when the bytes are equal, the reverse of the C library's
        // memcmp.
        if (Memory_Compare(hash, other, CONTENT_HASH_SIZE)) {
            duplicate = 1;
            // The walk is left before its end, so the member it has just handed out is given back
            // here.
            Manager_ReleaseMember(manager, &member);
            break;
        }
    }
    return duplicate;
}

int TorrentHelper_OnBrowseFolder(void *suggestedFolder, const char *name, char *text, int32_t size)
{
    // String_Expand asks for variables by name, and 0 leaves all others unanswered.
    if (!String_EqualNoCase(name, "BrowseForFolder"))
        return 0;
    const char *suggested = static_cast<const char *>(suggestedFolder);
    // Made so that the dialog can start in it. created is true only when the folder did not exist
    // before, which protects an existing folder from the removal below.
    const int created = suggested && suggested[0] && !Path_Exists(suggested) && Path_CreateDirectories(suggested, 0);
    char title[TORRENTHELPER_TEXT_SIZE];
    TorrentHelper_LookupText("Please select the path downloads should be placed in:", "MessageSelectPath", title);
    char chosen[TORRENTHELPER_TEXT_SIZE] = "";
    const int picked = TorrentHelper_BrowseFolder(chosen, title, suggested ? suggested : "", sizeof chosen);
    // TorrentHelper_AskFolder normalises the suggested folder in the same way, so the comparison
    // below sees both in one form.
    if (picked)
        Path_Normalize(chosen, 1);
    if (created && (!picked || !String_EqualNoCase(chosen, suggested))) {
        Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "Removing temp directory [%s]", suggested);
        TorrentHelper_RemovePath(suggested);
    }
    if (!picked) {
        // The code is how the abort reaches TorrentHelper_AskFolder, which does not look at the
        // result of the expansion.
        TorrentHelperLastError.store(TORRENTHELPER_ERROR_USER_ABORT);
        return 0;
    }
    return String_Copy(text, size, chosen);
}

int TorrentHelper_SelectFolder(char *outputPath, const char *suggestedFolder)
{
    OZUL_CHECK_POINTER(outputPath);
    // The cast only fits the callback's void pointer; TorrentHelper_OnBrowseFolder turns it back
    // into a const text and does not write to it.
    int expanded = String_Expand(outputPath, TORRENTHELPER_TEXT_SIZE, const_cast<char *>(suggestedFolder),
                                 TorrentHelper_OnBrowseFolder);
    // Path_Normalize is told no buffer size, so it runs only when at least one byte is free beyond
    // the terminating zero.
    if (outputPath[0] && String_Length(outputPath) < TORRENTHELPER_TEXT_SIZE - 1)
        Path_Normalize(outputPath, 1);
    return expanded;
}

static void TorrentHelper_Tell(const char *defaultText, const char *name, uint32_t flags)
{
    char text[TORRENTHELPER_TEXT_SIZE];
    TorrentHelper_LookupText(defaultText, name, text);
    TorrentHelper_ShowMessage(text, nullptr, flags);
}

int TorrentHelper_CheckTarget(ContentStruct *content, const char *folder, int32_t *answeredNo)
{
    OZUL_CHECK_POINTER(content);
    OZUL_CHECK_POINTER(folder);
    if (answeredNo)
        *answeredNo = 0;
    // existing is the length of the files found and serves the overwrite question; allocated is
    // the space they really take and serves the space check.
    uint64_t total = 0, existing = 0, allocated = 0, freeSpace = 0;
    Content_GetTotalSize(content, &total);
    FileListStruct *files = nullptr;
    if (Content_GetFileList(content, &files) && files) {
        FileList_GetBytesOnDisk(files, &existing, folder);
        // The holes of sparse files (a resumed download's) still need the space.
        FileList_GetBytesAllocated(files, &allocated, folder);
    }
    // Nothing on disk means nothing to overwrite, and exactly the full size is taken for the same
    // download. Any other amount asks the user.
    if (existing != 0 && existing != total) {
        char question[TORRENTHELPER_TEXT_SIZE];
        TorrentHelper_LookupText("You are about to overwrite files\nthat do not appear to be the\nsame file you are "
                                 "downloading.\n\nAre you sure?",
                                 "MessageOverwrite", question);
        // Just the answer No stops the check; every other answer goes on. answeredNo lets the
        // caller tell this 0 from one for lack of space.
        if (TorrentHelper_ShowMessage(question, nullptr, 0x1034) == OS_ID_NO) {
            if (answeredNo)
                *answeredNo = 1;
            return 0;
        }
    }
    // The folder is made before its free space is read, and created remembers that so it can be
    // removed again if the check fails.
    const int created = !Path_Exists(folder) && Path_CreateDirectories(folder, 0);
    const int freeRead = Disk_GetFreeSpace(folder, &freeSpace);
    char totalText[32], existingText[32], freeText[32];
    String_FormatBytes(totalText, sizeof totalText, total, 0, STRING_BYTES_SIZE);
    String_FormatBytes(existingText, sizeof existingText, allocated, 0, STRING_BYTES_SIZE);
    String_FormatBytes(freeText, sizeof freeText, freeSpace, 0, STRING_BYTES_SIZE);
    Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL,
                "Target disk space report (%d) [Required: %s Existing: %s Free: %s Path %s]", freeRead, totalText,
                existingText, freeText, folder);
    // Free space that could not be read counts as too little.
    if (freeRead && TorrentHelper_SpaceSuffices(total, allocated, freeSpace))
        return 1;
    // A folder made only for this check goes again (an empty one, whatever failed).
    if (created)
        TorrentHelper_RemovePath(folder);
    TorrentHelper_Tell("The selected drive does not have enough free space.", "MessageDiskSpace", 0x1030);
    return 0;
}

int TorrentHelper_SpaceSuffices(uint64_t total, uint64_t existing, uint64_t freeSpace)
{
    // The first test keeps the unsigned subtraction from wrapping when more is there than needed.
    // Total 1000 with 200 present needs 800: 801 free bytes suffice, exactly 800 do not.
    return existing > total || total - existing < freeSpace;
}

// The folder from the resume data when bytes of this download lie under it.
static int TorrentHelper_ResumeFolder(ManagerStruct *manager, BaseStruct *download, ContentStruct *content,
                                      char *folder)
{
    KickStartStruct *kick = nullptr;
    int32_t enabled = 0;
    // Without enabled resume data there is no recorded folder, and the caller goes on to the
    // options.
    if (!Manager_GetKickStart(manager, &kick) || !kick || !KickStart_GetEnabled(kick, &enabled) || !enabled)
        return 0;
    char recorded[KICKSTART_OUTPUT_PATH_SIZE] = "";
    FileListStruct *files = nullptr;
    uint64_t onDisk = 0;
    // The recorded path has a buffer size of its own, so its length is checked before the copy. A
    // folder that holds no bytes of this download is not used, and folder is written only once all
    // tests pass.
    if (!KickStart_GetBaseOutputPath(kick, download, recorded) || recorded[0] == 0 ||
        String_Length(recorded) >= TORRENTHELPER_TEXT_SIZE || !Content_GetFileList(content, &files) || !files ||
        !FileList_GetBytesOnDisk(files, &onDisk, recorded) || onDisk == 0)
        return 0;
    return String_Copy(folder, TORRENTHELPER_TEXT_SIZE, recorded);
}

// "OutputPath" (the folder dialog by default) and "SuggestedOutputPath" expanded;
// *fromDialog 1 when the path asked for the dialog.
static int TorrentHelper_AskFolder(ConfigExStruct *options, BaseStruct *download, char *output, int *fromDialog)
{
    char suggested[TORRENTHELPER_TEXT_SIZE];
    // Reached for an "OutputPath" that is too long or missing and has no default; the user is then
    // asked.
    if (!TorrentHelper_Text(options, "OutputPath", output, TORRENTHELPER_TEXT_SIZE))
        String_Copy(output, TORRENTHELPER_TEXT_SIZE, "{BrowseForFolder}");
    // Runs without a callback, so "{BrowseForFolder}" has to survive it: the placeholder is
    // searched for below and answered in TorrentHelper_SelectFolder.
    String_Expand(output, TORRENTHELPER_TEXT_SIZE, nullptr, nullptr);
    if (!TorrentHelper_Text(options, "SuggestedOutputPath", suggested, sizeof suggested) || suggested[0] == 0)
        String_Copy(suggested, sizeof suggested, "{UserDesktop}");
    // An empty "OutputPath" means the suggested folder without a dialog. Placeholders copied
    // along, such as "{UserDesktop}", are expanded later in TorrentHelper_SelectFolder.
    if (output[0] == 0)
        String_Copy(output, TORRENTHELPER_TEXT_SIZE, suggested);
    Base_ExpandVariables(download, output, TORRENTHELPER_TEXT_SIZE);
    Base_ExpandVariables(download, suggested, sizeof suggested);
    String_Expand(suggested, sizeof suggested, nullptr, nullptr);
    if (suggested[0] && String_Length(suggested) < TORRENTHELPER_TEXT_SIZE - 1)
        Path_Normalize(suggested, 1);
    // Has to be found out before TorrentHelper_SelectFolder puts the chosen path in place of the
    // placeholder.
    const char *at = nullptr;
    *fromDialog = String_FindNoCase(output, "{BrowseForFolder}", &at) && at != nullptr;
    TorrentHelper_SelectFolder(output, suggested);
    // An empty or unchanged path does not show a cancelled dialog reliably, so the stored error
    // code decides.
    return TorrentHelperLastError.load() != TORRENTHELPER_ERROR_USER_ABORT;
}

// The output folder loop. 1 with folder; 0 with the error code set. A path that did
// not come from the dialog is not asked for again: a fixed path with too little
// space ends with code 4, a No to overwriting it with code 3.
static int TorrentHelper_ChooseFolder(ManagerStruct *manager, ConfigExStruct *options, BaseStruct *download,
                                      ContentStruct *content, char *folder)
{
    int askOptions = 1, fromDialog = 0;
    folder[0] = 0;
    // A usable resume folder is tried first, without asking the options or the user.
    if (TorrentHelper_ResumeFolder(manager, download, content, folder) && folder[0])
        askOptions = 0;
    for (;;) {
        // Tested at the start of each round, so a cancel set while a dialog was open stops the
        // next one. This return stores no code; TorrentHelper_StartDownload supplies it for a
        // cancel.
        if (TorrentHelperCancel.load() || TorrentHelperLastError.load() == TORRENTHELPER_ERROR_USER_ABORT)
            return 0;
        // Kept before askOptions is set to 1 again: the resume folder gets one round, and if it
        // fails the check the next round uses the options.
        const int fromResume = !askOptions;
        if (askOptions && !TorrentHelper_AskFolder(options, download, folder, &fromDialog))
            return 0;
        if (String_Length(folder) < TORRENTHELPER_TEXT_SIZE - 1)
            Path_Normalize(folder, 1);
        askOptions = 1;
        int32_t answeredNo = 0;
        if (TorrentHelper_CheckTarget(content, folder, &answeredNo))
            return 1;
        // After a dialog or a resume folder the loop may go round again, since the next round can
        // bring another path. A fixed path would fail in the same way for ever.
        if (!fromDialog && !fromResume) {
            TorrentHelperLastError.store(answeredNo ? TORRENTHELPER_ERROR_USER_ABORT : TORRENTHELPER_ERROR_DISK_SPACE);
            return 0;
        }
    }
}

static int TorrentHelper_Fail(ManagerStruct *manager, ManagerMemberStruct **member, int32_t code)
{
    // Code 0 keeps the code that a step has already stored, as TorrentHelper_ChooseFolder does.
    if (code != 0)
        TorrentHelperLastError.store(code);
    char text[TORRENTHELPER_TEXT_SIZE];
    TorrentHelper_GetErrorText(text);
    Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "%s", text);
    // Closing needs the member pointer, which the release takes by address, so the order must
    // stay.
    Manager_CloseMember(*member, manager);
    Manager_ReleaseMember(manager, member);
    return 0;
}

// Steps 2 to 8 of the creation: the source, its checks, the load. The error code on
// failure (0: already set).
static int32_t TorrentHelper_Prepare(const char *source, int32_t type, ConfigExStruct *options,
                                     ManagerStruct *manager, ManagerMemberStruct *member, ContentStruct *content)
{
    char text[TORRENTHELPER_SOURCE_SIZE];
    int32_t kind = 0;
    // The source is read back from the content, so the checks below judge the text that the
    // content holds and not the one passed in.
    if (!TorrentHelper_SourceText(source, type, options, text) || !Content_SetSource(content, type, text) ||
        !Content_GetSource(content, &kind, text) || text[0] == 0)
        return TORRENTHELPER_ERROR_SOURCE;
    if (!TorrentHelper_SourceAccepted(options, text)) {
        Alert_Print(ALERT_WARNING, ALERT_LEVEL_NORMAL, "Failed authentication check on source [%s]", text);
        return TORRENTHELPER_ERROR_UNACCEPTABLE;
    }
    // Trackers, source patterns and options are set before the load, so they are in place while it
    // runs.
    TorrentHelper_AddTrackers(content, options);
    TorrentHelper_PassAcceptableSources(member, options);
    TorrentHelper_ApplyBaseOptions(member, options);
    if (TorrentHelperCancel.load())
        return TORRENTHELPER_ERROR_USER_ABORT;
    if (type == TORRENTHELPER_SOURCE_FILE_URL) {
        if (!Content_LoadFromURL(content))
            return TORRENTHELPER_ERROR_URL_FILE;
    } else if (!Content_Load(content)) {
        return TORRENTHELPER_ERROR_METAINFO;
    }
    // Applied a second time because the load can bring parts that were not there before, such as
    // the metafile that "NoStrictEnforcement" needs. Setters reached from here must bear being
    // called twice.
    TorrentHelper_ApplyBaseOptions(member, options);
    // The info hash comes from the loaded content, so duplicates can be looked for only now.
    if (TorrentHelper_IsDuplicate(manager, member, content))
        return TORRENTHELPER_ERROR_DUPLICATE;
    // Catches a cancel that arrived during the load.
    if (TorrentHelperCancel.load())
        return TORRENTHELPER_ERROR_USER_ABORT;
    return TORRENTHELPER_ERROR_NONE;
}

int TorrentHelper_StartDownload(const char *source, int32_t type, ConfigExStruct *options, ManagerStruct *manager,
                                ManagerMemberStruct **out)
{
    OZUL_CHECK_POINTER(source);
    OZUL_CHECK_OBJECT(options, ConfigExTag);
    OZUL_CHECK_POINTER(manager);
    if (out)
        *out = nullptr;
    // A user abort left from an earlier start would otherwise end TorrentHelper_ChooseFolder in
    // its first round.
    TorrentHelperLastError.store(TORRENTHELPER_ERROR_NONE);
    ManagerMemberStruct *member = nullptr;
    BaseStruct *download = nullptr;
    ContentStruct *content = nullptr;
    // There is no member to close yet, so this returns directly, and the error code stays at none.
    if (!Manager_AddMember(manager, &member) || !member)
        return 0;
    ManagerMember_GetBase(member, &download);
    // Kept inactive while the source is checked and the folder chosen;
    // TorrentHelper_StartAndActivate switches it on after success.
    Base_SetActive(download, 0);
    Base_GetContent(download, &content);
    const int32_t code = TorrentHelper_Prepare(source, type, options, manager, member, content);
    if (code != TORRENTHELPER_ERROR_NONE)
        return TorrentHelper_Fail(manager, &member, code);
    char folder[TORRENTHELPER_TEXT_SIZE];
    // TorrentHelper_ChooseFolder stores its own codes, so 0 keeps them. The cancel flag is the
    // exception and is turned into a user abort here.
    if (!TorrentHelper_ChooseFolder(manager, options, download, content, folder))
        return TorrentHelper_Fail(manager, &member,
                                  TorrentHelperCancel.load() ? TORRENTHELPER_ERROR_USER_ABORT : 0);
    Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "Save path [%s]", folder);
    Content_SetDataPath(content, folder);
    char fileName[TORRENTHELPER_TEXT_SIZE];
    // Optional: an absent, empty or too long name leaves the target path to the content.
    if (TorrentHelper_Text(options, "Filename", fileName, sizeof fileName) && fileName[0]) {
        Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "Save filename [%s]", fileName);
        Content_SetTargetPath(content, fileName);
    }
    // With out, the caller takes over the member and has to release it. Without it the hold is
    // given up here, but the member is not closed and stays with the manager.
    if (out)
        *out = member;
    else
        Manager_ReleaseMember(manager, &member);
    return 1;
}

int TorrentHelper_StartAndActivate(ManagerMemberStruct **member, const char *source, int32_t type,
                                   ConfigExStruct *options, ManagerStruct *manager)
{
    // Required here, unlike out in TorrentHelper_StartDownload, because the member is needed to
    // activate the download.
    OZUL_CHECK_POINTER(member);
    // On failure *member is null, since TorrentHelper_StartDownload clears it first and fills it
    // only at the end.
    if (!TorrentHelper_StartDownload(source, type, options, manager, member))
        return 0;
    BaseStruct *download = nullptr;
    ManagerMember_GetBase(*member, &download);
    Base_SetActive(download, 1);
    return 1;
}

int TorrentHelper_ApplyAutoDelete(ManagerMemberStruct **member, ConfigExStruct *options, ManagerStruct *manager)
{
    OZUL_CHECK_POINTER(member);
    BaseStruct *download = nullptr;
    // The settings must reach the download before the member is closed and released below; after
    // that the download pointer must not be used.
    if (*member && ManagerMember_GetBase(*member, &download) && download) {
        int flag = 0;
        int32_t percent = 0;
        if (TorrentHelper_Bool(options, "AutoDelete", &flag))
            Base_SetAutoDelete(download, flag);
        if (TorrentHelper_Int(options, "AutoDeletePercent", &percent))
            Base_SetAutoDeletePercent(download, static_cast<double>(percent));
        Base_SetActive(download, 0);
    }
    // A null *member is allowed and leaves nothing to do. A member without a download skips the
    // settings but is still closed and released.
    if (*member) {
        Manager_CloseMember(*member, manager);
        Manager_ReleaseMember(manager, member);
    }
    return 1;
}
