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
    int32_t serverNamed; // as its tracker's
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
    // The URL came from a server, not from the metainfo or the options: it is
    // requested as written, never with the application's values filled in.
    int32_t serverNamed;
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
// Conventions of this interface: results are 1 for success; a NULL or foreign
// handle, or a NULL text, buffer or out-parameter, is fatal. URLs are copied at most
// TRACKER_URL_SIZE - 1 characters; text buffers hold TRACKER_TEXT_SIZE bytes unless
// a function says otherwise.

// Creates an idle tracker client without sources (retry count and delay, event limit
// at their defaults) into *handle. 1.
int Tracker_Create(TrackerStruct **handle);
// Removes every source (their queued events unsent), frees the client and clears
// *handle. Takes the mutex. 1.
int Tracker_Destroy(TrackerStruct **handle);
// The owning download (not owned; NULL: none); its content gives the announce list
// and the info hash. 1.
int Tracker_SetBase(TrackerStruct *tracker, BaseStruct *download);
// Copies the host table (its user value is kept, not owned). 1.
int Tracker_SetHost(TrackerStruct *tracker, const TrackerHost *host);
// The folder of the per-source debug files. 1, or 0 when it was cut to fit.
int Tracker_SetLogFolder(TrackerStruct *tracker, const char *folder);
// Every source's messages also go to the alert channel. 1.
int Tracker_EnableVerbose(TrackerStruct *tracker);
// Every source's messages also go to its own file under the log folder; *flag := that
// switch. 1.
int Tracker_EnableDebugFiles(TrackerStruct *tracker);
int Tracker_GetDebugFiles(TrackerStruct *tracker, int32_t *flag);
// Non-zero: a scrape follows each successful announce. 1.
int Tracker_SetScrape(TrackerStruct *tracker, int32_t flag);
// Failures of a source before the client moves on; counts below 1 are taken as 1.
int Tracker_SetRetryCount(TrackerStruct *tracker, int32_t count);
// Seconds a failed source waits before its next attempt (below 0: 0). 1.
int Tracker_SetRetryDelay(TrackerStruct *tracker, int32_t seconds);
// Switching on takes the sources from the announce list and queues "started";
// switching off queues "stopped". Nothing when unchanged. 1.
int Tracker_SetActive(TrackerStruct *tracker, int32_t active);
// Queues an event of type (TRACKER_EVENT_*) on every source; periodic ones beyond
// the queue limit are dropped with a line. 1.
int Tracker_QueueEvent(TrackerStruct *tracker, int32_t type);
// Records an error (letter and code) on every source, reported with its next
// announce. 1.
int Tracker_AddError(TrackerStruct *tracker, char letter, int32_t code);
// One step of the current source (its request runs blocking within the step), then
// the rotation moves on when the source is done with. 1, or 0 when the mutex could
// not be taken. Manager thread.
int Tracker_Process(TrackerStruct *tracker);
// *busy := 1 while a source has an event to send and is not waiting for its retry. 1.
int Tracker_IsBusy(TrackerStruct *tracker, int32_t *busy);

// Makes the sources follow the content's announce list: new URLs are added, sources
// no longer listed removed. 1.
int Tracker_SyncSources(TrackerStruct *tracker);
// *member := the source of url (compared without regard to ASCII case), added at the
// end when there is none. 1.
int Tracker_AddMember(TrackerStruct *tracker, const char *url, TrackerMemberStruct **member);
// Frees the source with its unsent events and scrape, and clears *member. 1.
int Tracker_RemoveMember(TrackerStruct *tracker, TrackerMemberStruct **member);
// *member := the source of url (ASCII case ignored); 0 (and NULL) when none.
int Tracker_FindMember(TrackerStruct *tracker, const char *url, TrackerMemberStruct **member);
// *member := the first source; 0 (and NULL) when there is none.
int Tracker_GetFirstMember(TrackerStruct *tracker, TrackerMemberStruct **member);
// *next := the following source; 0 (and NULL) at the last one.
int TrackerMember_GetNext(TrackerMemberStruct *member, TrackerMemberStruct **next);
// Copies at most 511 characters of the announce URL into url (512 bytes).
int TrackerMember_GetURL(TrackerMemberStruct *member, char *url);
// Stores the announce URL (at most TRACKER_URL_SIZE - 1 characters). 1.
int TrackerMember_SetURL(TrackerMemberStruct *member, const char *url);
// The source's announce interval in seconds, logged when it changes. 1.
int TrackerMember_SetInterval(TrackerStruct *tracker, TrackerMemberStruct *member, int32_t seconds);
// The source's state changes only here, each change logged. 1.
int TrackerMember_SetState(TrackerStruct *tracker, TrackerMemberStruct *member, int32_t state);
// Queues an event on one source (limit as Tracker_QueueEvent). 1.
int TrackerMember_QueueEvent(TrackerStruct *tracker, TrackerMemberStruct *member, int32_t type);
// Records an error on one source (a repeated letter and code counts up); clears them
// all. 1.
int TrackerMember_AddError(TrackerMemberStruct *member, char letter, int32_t code);
int TrackerMember_ClearErrors(TrackerMemberStruct *member);
// Drops the event being sent, if any. 1.
int TrackerMember_FreeCurrentEvent(TrackerStruct *tracker, TrackerMemberStruct *member);
// 1: the client moves on to the next source; 0: it stays.
int TrackerMember_Process(TrackerStruct *tracker, TrackerMemberStruct *member);
// Builds and starts the announce of the source's current event. 1 when the request
// was started; 0 with an alert when the URL could not be built or started.
int TrackerMember_Setup(TrackerStruct *tracker, TrackerMemberStruct *member);
// Reads the finished request's answer (headers handed to the host, then the body).
// 1 when it was a valid announce answer; 0 for an empty or refused one.
int TrackerMember_Cleanup(TrackerStruct *tracker, TrackerMemberStruct *member);
// Parses an announce answer (the bytes may be deciphered in place): interval,
// tracker id, failure reason, peers to the candidate list. 1 for a valid answer.
int TrackerMember_ProcessResponse(TrackerStruct *tracker, TrackerMemberStruct *member, uint8_t *body,
                                  uint32_t length);

// Static names of an event type, an event as sent ("started", ...) and a source
// state; "Unknown" for values outside the enumerations.
const char *Tracker_GetStatusName(int32_t type);
const char *Tracker_GetEventName(int32_t type);
const char *TrackerMember_GetStateName(int32_t state);
// Copies the event type's name into text (TRACKER_TEXT_SIZE bytes). 1.
int Tracker_CopyEventName(int32_t type, char *text);
// The log file's name part of an announce URL: its host in lower case, only
// [a-z0-9.-] kept, "unknown" when nothing is left (TRACKER_TEXT_SIZE bytes).
int Tracker_GetLogName(const char *url, char *name);
// Copies url for a log line: user name and password masked, and the values of
// "key" and "passkey" parameters replaced by "***".
int Tracker_MaskURL(const char *url, char *output, int32_t size);

// Keeps text as the source's last message and logs it (alerts when verbose, the
// source's file with debug files on). Tracker_Print formats first (at most
// TRACKER_TEXT_SIZE - 1 characters). 1.
int Tracker_PrintText(TrackerStruct *tracker, TrackerMemberStruct *member, const char *text);
template <typename... A>
int Tracker_Print(TrackerStruct *tracker, TrackerMemberStruct *member, const char *format, A... args);

// ---- Scrape -------------------------------------------------------------------------
// Creates an idle scrape without hashes into *handle / frees it and clears *handle. 1.
int TrackerScrape_Create(TrackerScrapeStruct **handle);
int TrackerScrape_Destroy(TrackerScrapeStruct **handle);
// The scrape's base: the announce URL with its last "announce" cut off. 1.
int TrackerScrape_SetURL(TrackerScrapeStruct *scrape, const char *url);
// Adds an info hash (20 bytes) to ask for, or empties its record when asked already.
// 1, or 0 when the record could not be made.
int TrackerScrape_AddInfoHash(TrackerScrapeStruct *scrape, const uint8_t *hash);
// The scrape's state changes only here, each change traced in the debug log. 1.
int TrackerScrape_SetState(TrackerScrapeStruct *scrape, int32_t state);
// "Idle", "Setup", "Request", "Parse", or "Unknown".
const char *TrackerScrape_GetStateName(int32_t state);
// Back to Idle with no error and an empty document; the hashes stay. 1.
int TrackerScrape_Reset(TrackerScrapeStruct *scrape);
// TrackerScrape_Reset, and every hash and record dropped. 1.
int TrackerScrape_Clear(TrackerScrapeStruct *scrape);
// 1 while work is left, 0 when finished (with or without results).
int TrackerScrape_Process(TrackerScrapeStruct *scrape);
// Copies the text of the scrape's error ("" when none; the tracker's failure reason
// for a failure answer) into text (TRACKER_TEXT_SIZE bytes). 1, or 0 when cut.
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
