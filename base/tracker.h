// base/tracker.h — a download's tracker client: one source per announce URL, a queue
// of announce events per source, one HTTP GET at a time stepped from the manager
// thread, the peers of each answer handed to the download's candidate list, and
// optionally a scrape after each successful announce (TrackerScrape_*).
//
// What an announce reports about the download and the engine (peer id, ports,
// transfer totals, the tracker key, the agent text, the proxy, the status flags)
// comes from the download's host table; without one, only what the download's
// content knows is sent. Answers are outside input: every member is type-checked
// and anything else is ignored with a log line.
//
// Threads: Tracker_Process and Tracker_Destroy take the tracker's mutex; the other
// entry points take none and are called on the manager thread, as the step is.
#pragma once

#include <cstdint>

struct AssociativeListStruct;
struct BaseStruct;
struct IPFilterStruct;
struct IPListStruct;
struct MetaFileStruct;
struct MutexStruct;
struct PoolStruct;
struct StringListStruct;
struct TraverseStruct;
struct WebGetStruct;
struct XMLStruct;

enum : int32_t {
    TRACKER_EVENT_STARTING = 1,
    TRACKER_EVENT_LEECHING = 2,
    TRACKER_EVENT_COMPLETED = 3,
    TRACKER_EVENT_SEEDING = 4,
    TRACKER_EVENT_STOPPING = 5,
    TRACKER_EVENT_UPDATE = 6,
};

enum : int32_t {
    TRACKER_STATE_IDLE = 0,
    TRACKER_STATE_SETUP = 1,
    TRACKER_STATE_PROCESSING = 2,
    TRACKER_STATE_SCRAPE = 3,
    TRACKER_STATE_CLEANUP = 4,
};

enum : int32_t {
    TRACKER_TEXT_SIZE = 320,
    TRACKER_URL_SIZE = 1024,
    TRACKER_QUERY_URL_SIZE = 2048,
    TRACKER_AGENT_SIZE = 80,
    TRACKER_KEY_SIZE = 1024,
    TRACKER_MAX_EVENTS = 10,
    TRACKER_MIN_INTERVAL = 30,
    // Intervals beyond a day are taken as a day: a source is never silenced for good.
    TRACKER_MAX_INTERVAL = 86400,
    // Peers taken from one answer; the rest are counted and dropped.
    TRACKER_MAX_PEERS_PER_ANSWER = 500,
    TRACKER_IO_TIMEOUT = 10,
};

// Scrape error codes (TrackerScrape_GetError).
enum : int32_t {
    TRACKER_SCRAPE_OK = 0,
    TRACKER_SCRAPE_PARSE = 1,
    TRACKER_SCRAPE_RETRIEVE = 2,
    TRACKER_SCRAPE_FAILURE = 4,
};

enum : int32_t {
    TRACKER_SCRAPE_STATE_IDLE = 0,
    TRACKER_SCRAPE_STATE_SETUP = 1,
    TRACKER_SCRAPE_STATE_REQUEST = 2,
    TRACKER_SCRAPE_STATE_PARSE = 4,
};

extern const char TrackerTag[];
extern const char TrackerMemberTag[];
extern const char TrackerEventTag[];
extern const char TrackerScrapeTag[];

// One scrape result: what the tracker knows of one info hash.
struct TrackerScrapeResult {
    char name[TRACKER_URL_SIZE];
    uint8_t infoHash[20];
    int64_t complete, downloaded, incomplete;
    int64_t inboundConnections, outboundConnections;
    int64_t bytesLeft, bytesRead, bytesSent, bytesConfirmed, bytesDiscarded, bytesCorrupt;
    int64_t webBytesRead, webBytesConfirmed, webBytesDiscarded, webBytesCorrupt;
    int64_t startTime;
    char version[16];
};

struct TrackerScrapeStruct {
    const char *tag; // TrackerScrapeTag
    XMLStruct *document;
    MetaFileStruct *reader;
    WebGetStruct *web;
    StringListStruct *hashes; // 40 upper-case hex digits; data: the TrackerScrapeResult
    int32_t state;
    int32_t error;
    int32_t extended;
    char failure[TRACKER_TEXT_SIZE];
    char baseURL[TRACKER_URL_SIZE];
};

struct TrackerErrorStruct {
    int32_t code;
    char letter;
    int32_t count;
    TrackerErrorStruct *next, *previous;
};

struct TrackerEventStruct {
    const char *tag; // TrackerEventTag
    AssociativeListStruct *parameters;
    int32_t type;
    int32_t attempts;
    TrackerEventStruct *next, *previous;
};

struct TrackerMemberStruct {
    const char *tag; // TrackerMemberTag
    TrackerScrapeStruct *scrape;
    int32_t state;
    int32_t interval; // seconds
    double lastRequest;
    double startingTime;
    double firstEventTime;
    char trackerParams[TRACKER_TEXT_SIZE]; // "X-TrackerParam" of the last answer with a body
    char lastError[TRACKER_TEXT_SIZE];
    int32_t failures; // consecutive
    int32_t upnpSent;
    int32_t peersReceived;
    int32_t successes;
    char url[TRACKER_URL_SIZE];
    char message[TRACKER_TEXT_SIZE];
    uint8_t trackerId[TRACKER_TEXT_SIZE];
    int32_t trackerIdLength;
    TrackerErrorStruct *errors; // newest first
    TrackerEventStruct *queueHead, *queueTail;
    int32_t queued;
    TrackerEventStruct *current; // in flight
    TrackerMemberStruct *next, *previous;
};

// What an announce reports, gathered when an event is queued.
struct TrackerAnnounceFacts {
    uint8_t peerId[20];
    int32_t listenerPort;   // the manager's first listener; 0 when none
    int32_t configuredPort; // the listen port setting
    uint8_t listenAddress[4];   // the listen address setting (0.0.0.0 by default)
    uint8_t boundAddress[4];    // the first listener's local address
    uint8_t externalAddress[4]; // found by the NAT traversal; zero when unknown
    int32_t bitSwarmActive;
    int32_t complete;
    int64_t uploaded, downloaded;
    int64_t inConn, outConn, bitConfirm, bitCorrupt, bitDiscard;
    int64_t reliableRead, reliableConfirm, reliableCorrupt, reliableDiscard;
    uint32_t statusFlags;
    char key[TRACKER_KEY_SIZE];
    char agent[TRACKER_AGENT_SIZE];
    char proxy[TRACKER_QUERY_URL_SIZE]; // empty: the system proxy
};

// The download's side of the client. Every member may be null.
struct TrackerHost {
    void *user;
    // Fills what the engine knows (the structure arrives zeroed, with the
    // download's content already read into complete). 0 leaves it as it is.
    int (*facts)(void *user, TrackerAnnounceFacts *facts);
    // The download's server-header handling for "X-TrackerParam"; null: the
    // download's own (Base_ProcessHeaders).
    int (*header)(void *user, const char *name, const char *value);
    // The engine clock in seconds; null: Time_GetSeconds.
    double (*clock)(void *user);
    IPListStruct *peers;
    IPFilterStruct *filter;
    TraverseStruct *traverse;
};

struct TrackerStruct {
    const char *tag; // TrackerTag
    int32_t active;
    int32_t verbose;
    int32_t debugFiles;
    int32_t scrape;
    int32_t retryCount;
    int32_t retryDelay;
    int32_t sendLocalAddress;
    int32_t maxEvents;
    char agent[TRACKER_AGENT_SIZE];
    MutexStruct *mutex;
    BaseStruct *download;
    WebGetStruct *web;
    MetaFileStruct *reader;
    PoolStruct *eventPool;
    TrackerMemberStruct *first, *last;
    TrackerMemberStruct *current;
    TrackerHost host;
    char logFolder[TRACKER_URL_SIZE]; // where "trackers" is made; empty: the working folder
};

// ---- The client ---------------------------------------------------------------------
int Tracker_Create(TrackerStruct **handle);
int Tracker_Destroy(TrackerStruct **handle);
int Tracker_SetBase(TrackerStruct *tracker, BaseStruct *download);
int Tracker_SetHost(TrackerStruct *tracker, const TrackerHost *host);
int Tracker_SetLogFolder(TrackerStruct *tracker, const char *folder);
int Tracker_EnableVerbose(TrackerStruct *tracker);
int Tracker_EnableDebugFiles(TrackerStruct *tracker);
int Tracker_GetDebugFiles(TrackerStruct *tracker, int32_t *flag);
int Tracker_SetScrape(TrackerStruct *tracker, int32_t flag);
// Counts below 1 are taken as 1.
int Tracker_SetRetryCount(TrackerStruct *tracker, int32_t count);
int Tracker_SetRetryDelay(TrackerStruct *tracker, int32_t seconds);
int Tracker_SetActive(TrackerStruct *tracker, int32_t active);
int Tracker_QueueEvent(TrackerStruct *tracker, int32_t type);
int Tracker_AddError(TrackerStruct *tracker, char letter, int32_t code);
int Tracker_Process(TrackerStruct *tracker);
int Tracker_IsBusy(TrackerStruct *tracker, int32_t *busy);

int Tracker_SyncSources(TrackerStruct *tracker);
int Tracker_AddMember(TrackerStruct *tracker, const char *url, TrackerMemberStruct **member);
int Tracker_RemoveMember(TrackerStruct *tracker, TrackerMemberStruct **member);
int Tracker_FindMember(TrackerStruct *tracker, const char *url, TrackerMemberStruct **member);
int Tracker_GetFirstMember(TrackerStruct *tracker, TrackerMemberStruct **member);
int TrackerMember_GetNext(TrackerMemberStruct *member, TrackerMemberStruct **next);
// Copies at most 511 characters of the announce URL into url (512 bytes).
int TrackerMember_GetURL(TrackerMemberStruct *member, char *url);
int TrackerMember_SetURL(TrackerMemberStruct *member, const char *url);
int TrackerMember_SetInterval(TrackerStruct *tracker, TrackerMemberStruct *member, int32_t seconds);
int TrackerMember_SetState(TrackerStruct *tracker, TrackerMemberStruct *member, int32_t state);
int TrackerMember_QueueEvent(TrackerStruct *tracker, TrackerMemberStruct *member, int32_t type);
int TrackerMember_AddError(TrackerMemberStruct *member, char letter, int32_t code);
int TrackerMember_ClearErrors(TrackerMemberStruct *member);
int TrackerMember_FreeCurrentEvent(TrackerStruct *tracker, TrackerMemberStruct *member);
// 1: the client moves on to the next source; 0: it stays.
int TrackerMember_Process(TrackerStruct *tracker, TrackerMemberStruct *member);
int TrackerMember_Setup(TrackerStruct *tracker, TrackerMemberStruct *member);
int TrackerMember_Cleanup(TrackerStruct *tracker, TrackerMemberStruct *member);
// Parses an announce answer (the bytes may be deciphered in place).
int TrackerMember_ProcessResponse(TrackerStruct *tracker, TrackerMemberStruct *member, uint8_t *body,
                                  uint32_t length);

const char *Tracker_GetStatusName(int32_t type);
const char *Tracker_GetEventName(int32_t type);
const char *TrackerMember_GetStateName(int32_t state);
int Tracker_CopyEventName(int32_t type, char *text);
// The log file's name part of an announce URL: its host in lower case, only
// [a-z0-9.-] kept, "unknown" when nothing is left (TRACKER_TEXT_SIZE bytes).
int Tracker_GetLogName(const char *url, char *name);
// Copies url for a log line: user name and password masked, and the values of
// "key" and "passkey" parameters replaced by "***".
int Tracker_MaskURL(const char *url, char *output, int32_t size);

int Tracker_PrintText(TrackerStruct *tracker, TrackerMemberStruct *member, const char *text);
template <typename... A>
int Tracker_Print(TrackerStruct *tracker, TrackerMemberStruct *member, const char *format, A... args);

// ---- Scrape -------------------------------------------------------------------------
int TrackerScrape_Create(TrackerScrapeStruct **handle);
int TrackerScrape_Destroy(TrackerScrapeStruct **handle);
int TrackerScrape_SetURL(TrackerScrapeStruct *scrape, const char *url);
int TrackerScrape_AddInfoHash(TrackerScrapeStruct *scrape, const uint8_t *hash);
// The scrape's state changes only here, each change traced in the debug log. 1.
int TrackerScrape_SetState(TrackerScrapeStruct *scrape, int32_t state);
// "Idle", "Setup", "Request", "Parse", or "Unknown".
const char *TrackerScrape_GetStateName(int32_t state);
int TrackerScrape_Reset(TrackerScrapeStruct *scrape);
int TrackerScrape_Clear(TrackerScrapeStruct *scrape);
// 1 while work is left, 0 when finished (with or without results).
int TrackerScrape_Process(TrackerScrapeStruct *scrape);
int TrackerScrape_GetError(TrackerScrapeStruct *scrape, char *text);
// The scrape URL a Setup step would request (TRACKER_SCRAPE_URL_SIZE bytes).
int TrackerScrape_BuildURL(TrackerScrapeStruct *scrape, char *url, int32_t size);
// Parses a scrape answer into the document and the result records.
int TrackerScrape_ProcessResponse(TrackerScrapeStruct *scrape, uint8_t *body, uint32_t length);
// The result record of a requested hash; 0 when it was not requested.
int TrackerScrape_GetResult(TrackerScrapeStruct *scrape, const uint8_t *hash, TrackerScrapeResult **result);

#include "runtime/ozul-str.h"
template <typename... A>
inline int Tracker_Print(TrackerStruct *tracker, TrackerMemberStruct *member, const char *format, A... args)
{
    char text[TRACKER_TEXT_SIZE];
    String_Format(text, sizeof(text), format, args...);
    return Tracker_PrintText(tracker, member, text);
}
