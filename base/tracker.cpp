// base/tracker.cpp — the tracker client and its sources (tracker.h). The scrape
// client lives in the same module (scrape part below).
#include "base/tracker.h"

#include <cstring>

#include "base/alert.h"
#include "base/assoclst.h"
#include "base/base.h"
#include "base/content.h"
#include "base/ipfilter.h"
#include "base/iplist.h"
#include "base/metafile.h"
#include "base/strlist.h"
#include "base/traverse.h"
#include "base/urllist.h"
#include "net/socket.h"
#include "net/webget.h"
#include "runtime/file.h"
#include "runtime/ozul-core.h"
#include "runtime/pool.h"
#include "runtime/thread.h"
#include "runtime/xml.h"

// Announces a download to its trackers and reads back peers, interval and messages, one small step
// per Tracker_Process call. Events are queued per source with their parameters fixed at that
// moment; the source then goes from idle through setup, processing, an optional scrape and
// cleanup, and a failed event stays current for a retry. The sources share one web client and one
// answer reader, so the turn passes on only when a source's step says so. The scrape half is a
// second state machine with its own web client, which fills a record per info hash and an XML
// document.
static const char OzulModulePath[] = ".\\base\\tracker";

const char TrackerTag[] = "TrackerStruct:.\\base\\tracker";
const char TrackerMemberTag[] = "TrackerMemberStruct:.\\base\\tracker";
const char TrackerEventTag[] = "TrackerEventStruct:.\\base\\tracker";
const char TrackerScrapeTag[] = "TrackerScrapeStruct:.\\base\\tracker";

// Answers larger than this are not tracker answers.
static const int64_t TrackerAnswerLimit = 2 * 1024 * 1024;
// Longest decimal text taken as a number (beyond it, the value would not fit).
static const int32_t TrackerNumberDigits = 18;

static void Tracker_Check(TrackerStruct *tracker)
{
    OZUL_CHECK_OBJECT(tracker, TrackerTag);
}

static void TrackerMember_Check(TrackerMemberStruct *member)
{
    OZUL_CHECK_OBJECT(member, TrackerMemberTag);
}

// Times that are compared with one another, such as lastRequest and now, come from here. A host
// clock therefore has to be set before the first event and kept, since mixing two clocks would
// spoil the waits.
static double Tracker_Now(TrackerStruct *tracker)
{
    return tracker->host.clock ? tracker->host.clock(tracker->host.user) : Time_GetSeconds();
}

// Null without a download, or when the download has no content to give; callers have to test for
// it.
static ContentStruct *Tracker_GetContent(TrackerStruct *tracker)
{
    ContentStruct *content = nullptr;
    if (tracker->download)
        Base_GetContent(tracker->download, &content);
    return content;
}

// ---- Names --------------------------------------------------------------------------

const char *Tracker_GetStatusName(int32_t type)
{
    // Slot 0 is a placeholder, since the types run from 1 to 6. A type outside that range gives an
    // empty text instead of a read past the table.
    static const char *const names[] = {"", "Starting", "Leeching", "Completed", "Seeding", "Stopping", "Update"};
    return type >= 1 && type <= 6 ? names[type] : "";
}

// Gives the value of the "event" parameter. The empty text for the other types makes QueueEvent
// leave the parameter out, which is how a tracker tells a regular announce from a change of state.
const char *Tracker_GetEventName(int32_t type)
{
    switch (type) {
    case TRACKER_EVENT_STARTING: return "started";
    case TRACKER_EVENT_COMPLETED: return "completed";
    case TRACKER_EVENT_STOPPING: return "stopped";
    default: return "";
    }
}

const char *TrackerMember_GetStateName(int32_t state)
{
    // Indexed by the state value, so the names have to stay in the numeric order of the states.
    static const char *const names[] = {"Idle", "Setup", "Processing", "Scrape", "Cleanup"};
    return state >= 0 && state <= 4 ? names[state] : "";
}

// The caller's text must hold TRACKER_TEXT_SIZE bytes.
int Tracker_CopyEventName(int32_t type, char *text)
{
    OZUL_CHECK_POINTER(text);
    return String_Copy(text, TRACKER_TEXT_SIZE, Tracker_GetStatusName(type));
}

int Tracker_GetLogName(const char *url, char *name)
{
    OZUL_CHECK_POINTER(url);
    OZUL_CHECK_POINTER(name);
    name[0] = '\0';
    const char *host = std::strstr(url, "://");
    if (host && std::strchr(url, ':')) {
        host += 3;
        // Without a slash strcspn counts the whole rest, so at is then the end of the text.
        const char *at = host + std::strcspn(host, "/");
        // A user name before the host never reaches a file name.
        const char *user = static_cast<const char *>(std::memchr(host, '@', static_cast<size_t>(at - host)));
        if (user)
            host = user + 1;
        int32_t out = 0;
        for (const char *c = host; c < at && *c != ':' && out < TRACKER_TEXT_SIZE - 1; c++) {
            char lower = (*c >= 'A' && *c <= 'Z') ? static_cast<char>(*c - 'A' + 'a') : *c;
            if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9') || lower == '.' || lower == '-')
                name[out++] = lower;
        }
        name[out] = '\0';
    }
    // Dots alone would name the folder above.
    if (std::strspn(name, ".") == std::strlen(name))
        String_Copy(name, TRACKER_TEXT_SIZE, "unknown");
    return 1;
}

int Tracker_MaskURL(const char *url, char *output, int32_t size)
{
    return WebGet_MaskURL(url, output, size);
}

// ---- Messages -----------------------------------------------------------------------

static void Tracker_AppendLogFile(TrackerStruct *tracker, TrackerMemberStruct *member, const char *text)
{
    char name[TRACKER_TEXT_SIZE];
    Tracker_GetLogName(member->url, name);
    char path[FILE_PATH_SIZE];
    if (tracker->logFolder[0])
        String_Format(path, sizeof path, "%s/trackers/%s.log", tracker->logFolder, name);
    else
        String_Format(path, sizeof path, "trackers/%s.log", name);
    FileStruct *file = nullptr;
    File_Create(&file);
    File_SetCreateDirectories(file, 1);
    // Opened and closed for each message, so no file stays open between steps and sources with the
    // same host name can append to one file. If it cannot be opened, the line is dropped and the
    // announce goes on.
    if (File_Open(file, path, FILE_MODE_WRITE | FILE_MODE_APPEND | FILE_MODE_TEXT)) {
        File_Print(file, "%10.3f : %s\n", Tracker_Now(tracker), text);
        File_Close(file);
    }
    File_Destroy(&file);
}

int Tracker_PrintText(TrackerStruct *tracker, TrackerMemberStruct *member, const char *text)
{
    Tracker_Check(tracker);
    TrackerMember_Check(member);
    // Stored first, since both outputs below print the stored copy: a text longer than the field
    // is logged as it was cut.
    String_Copy(member->message, sizeof member->message, text);
    // The low 32 bits of the source's address tell the sources apart in the log.
    if (tracker->verbose)
        Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "%.8X: %s",
                    static_cast<uint32_t>(reinterpret_cast<uintptr_t>(member)), member->message);
    if (tracker->debugFiles)
        Tracker_AppendLogFile(tracker, member, member->message);
    return 1;
}

// ---- The client ---------------------------------------------------------------------

int Tracker_Create(TrackerStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    auto *tracker = static_cast<TrackerStruct *>(Memory_Alloc(sizeof(TrackerStruct), OZUL_HERE));
    tracker->tag = TrackerTag;
    // Defaults until the setters are called: a source waits 60 seconds after a failure, and each
    // third failure passes the turn on.
    tracker->retryCount = 3;
    tracker->retryDelay = 60;
    tracker->sendLocalAddress = 1;
    tracker->maxEvents = TRACKER_MAX_EVENTS;
    Mutex_Create(&tracker->mutex);
    WebGet_Create(&tracker->web);
    WebGet_SetSingleAttempt(tracker->web);
    // Not blocking, so that a step of Tracker_Process moves the request on a little and returns.
    WebGet_SetBlocking(tracker->web, 0);
    tracker->web->ioTimeout = TRACKER_IO_TIMEOUT;
    MetaFile_Create(&tracker->reader);
    Pool_Create(&tracker->eventPool, OZUL_HERE);
    Pool_SetMemberSize(tracker->eventPool, sizeof(TrackerEventStruct));
    Pool_SetChunkCount(tracker->eventPool, 10);
    *handle = tracker;
    return 1;
}

int Tracker_Destroy(TrackerStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    TrackerStruct *tracker = *handle;
    Tracker_Check(tracker);
    // A lock that cannot be had is reported and the teardown goes on. The flag pairs the unlock
    // below with a lock that was really taken.
    int locked = Mutex_Lock(tracker->mutex, OZUL_HERE);
    if (!locked)
        Alert_Print(ALERT_WARNING, ALERT_LEVEL_NORMAL, "Unable to lock tracker mutex");
    // Each removal moves first on, which ends the loop. The sources go before the event pool,
    // because their events are given back to it.
    while (TrackerMemberStruct *member = tracker->first)
        Tracker_RemoveMember(tracker, &member);
    if (locked)
        Mutex_Unlock(tracker->mutex, OZUL_HERE);
    *handle = nullptr;
    Pool_Destroy(&tracker->eventPool);
    Mutex_Destroy(&tracker->mutex);
    MetaFile_Destroy(&tracker->reader);
    WebGet_Destroy(&tracker->web);
    tracker->tag = nullptr;
    Memory_Free(tracker, sizeof(TrackerStruct), OZUL_HERE);
    return 1;
}

int Tracker_SetBase(TrackerStruct *tracker, BaseStruct *download)
{
    Tracker_Check(tracker);
    tracker->download = download;
    return 1;
}

int Tracker_SetHost(TrackerStruct *tracker, const TrackerHost *host)
{
    Tracker_Check(tracker);
    OZUL_CHECK_POINTER(host);
    // The whole struct is copied, so the caller's own may go; the objects and the user value it
    // points to must live as long as they are used here.
    tracker->host = *host;
    return 1;
}

int Tracker_SetLogFolder(TrackerStruct *tracker, const char *folder)
{
    Tracker_Check(tracker);
    OZUL_CHECK_POINTER(folder);
    return String_Copy(tracker->logFolder, sizeof tracker->logFolder, folder);
}

int Tracker_EnableVerbose(TrackerStruct *tracker)
{
    Tracker_Check(tracker);
    tracker->verbose = 1;
    return 1;
}

int Tracker_EnableDebugFiles(TrackerStruct *tracker)
{
    Tracker_Check(tracker);
    tracker->debugFiles = 1;
    return 1;
}

int Tracker_GetDebugFiles(TrackerStruct *tracker, int32_t *flag)
{
    Tracker_Check(tracker);
    OZUL_CHECK_POINTER(flag);
    *flag = tracker->debugFiles;
    return 1;
}

int Tracker_SetScrape(TrackerStruct *tracker, int32_t flag)
{
    Tracker_Check(tracker);
    tracker->scrape = flag != 0;
    return 1;
}

int Tracker_SetRetryCount(TrackerStruct *tracker, int32_t count)
{
    Tracker_Check(tracker);
    // The rotation takes the failure count modulo this: zero or less would divide by zero.
    tracker->retryCount = count < 1 ? 1 : count;
    return 1;
}

int Tracker_SetRetryDelay(TrackerStruct *tracker, int32_t seconds)
{
    Tracker_Check(tracker);
    tracker->retryDelay = seconds < 0 ? 0 : seconds;
    return 1;
}

// Switches announcing on or off. Repeating the present value does nothing, so no second started or
// stopped event is queued. The sources are synced with the announce list before the started event
// is queued, or new ones would miss it.
int Tracker_SetActive(TrackerStruct *tracker, int32_t active)
{
    Tracker_Check(tracker);
    active = active != 0;
    if (active == tracker->active)
        return 1;
    if (active) {
        Tracker_SyncSources(tracker);
        Tracker_QueueEvent(tracker, TRACKER_EVENT_STARTING);
    } else {
        // These are still sent after active is cleared: Tracker_Process goes on draining the
        // queues and just adds no periodic events.
        Tracker_QueueEvent(tracker, TRACKER_EVENT_STOPPING);
    }
    tracker->active = active;
    return 1;
}

int Tracker_QueueEvent(TrackerStruct *tracker, int32_t type)
{
    Tracker_Check(tracker);
    for (TrackerMemberStruct *member = tracker->first; member; member = member->next)
        TrackerMember_QueueEvent(tracker, member, type);
    return 1;
}

// Recorded with every source, because each tracker gets its own report and a source's counts are
// cleared when its next event is built.
int Tracker_AddError(TrackerStruct *tracker, char letter, int32_t code)
{
    Tracker_Check(tracker);
    for (TrackerMemberStruct *member = tracker->first; member; member = member->next)
        TrackerMember_AddError(member, letter, code);
    return 1;
}

// Busy means that some source has a current or queued event and is not merely waiting out a
// failure. A source that failed and sits idle is left out, so an unreachable tracker does not hold
// up a caller that waits for the queues to empty. The answer is in *busy; the return value is 1
// either way.
int Tracker_IsBusy(TrackerStruct *tracker, int32_t *busy)
{
    Tracker_Check(tracker);
    OZUL_CHECK_POINTER(busy);
    *busy = 0;
    for (TrackerMemberStruct *member = tracker->first; member; member = member->next) {
        if (!member->current && !member->queueHead)
            continue;
        if (member->failures > 0 && member->state == TRACKER_STATE_IDLE)
            continue; // waits for its retry
        *busy = 1;
    }
    return 1;
}

// Runs one step of one source. The source keeps its turn while the step returns 0, which keeps the
// shared web client on one request from setup to cleanup. At 1 the turn passes on, and after the
// last source the null next makes the coming call start at the first.
int Tracker_Process(TrackerStruct *tracker)
{
    Tracker_Check(tracker);
    if (!Mutex_Lock(tracker->mutex, OZUL_HERE))
        return 0;
    if (tracker->first) {
        TrackerMemberStruct *member = tracker->current ? tracker->current : tracker->first;
        // next is read after the step, so nothing the step calls may free this source.
        if (TrackerMember_Process(tracker, member))
            tracker->current = member->next;
        else
            tracker->current = member;
    }
    Mutex_Unlock(tracker->mutex, OZUL_HERE);
    return 1;
}

// ---- Sources ------------------------------------------------------------------------

int Tracker_GetFirstMember(TrackerStruct *tracker, TrackerMemberStruct **member)
{
    Tracker_Check(tracker);
    OZUL_CHECK_POINTER(member);
    *member = tracker->first;
    return *member != nullptr;
}

int TrackerMember_GetNext(TrackerMemberStruct *member, TrackerMemberStruct **next)
{
    TrackerMember_Check(member);
    OZUL_CHECK_POINTER(next);
    *next = member->next;
    return *next != nullptr;
}

// The caller's url must hold 512 bytes.
int TrackerMember_GetURL(TrackerMemberStruct *member, char *url)
{
    TrackerMember_Check(member);
    OZUL_CHECK_POINTER(url);
    return String_Copy(url, 512, member->url);
}

// The scrape client gets the same text, so that both address the same tracker. It has to exist
// already, which is why AddMember creates it before calling here.
int TrackerMember_SetURL(TrackerMemberStruct *member, const char *url)
{
    TrackerMember_Check(member);
    OZUL_CHECK_POINTER(url);
    String_Copy(member->url, sizeof member->url, url);
    return TrackerScrape_SetURL(member->scrape, member->url);
}

// The caller's pointer itself does the walking, so it is null when no source matches. Case is
// ignored in the whole address, path included.
int Tracker_FindMember(TrackerStruct *tracker, const char *url, TrackerMemberStruct **member)
{
    Tracker_Check(tracker);
    OZUL_CHECK_POINTER(url);
    OZUL_CHECK_POINTER(member);
    for (*member = tracker->first; *member; *member = (*member)->next)
        if (String_EqualNoCase((*member)->url, url))
            return 1;
    return 0;
}

// An address that is already known gives back the existing source unchanged, so callers can add
// without asking first. New ones go to the tail, which keeps the rotation in the order of adding.
int Tracker_AddMember(TrackerStruct *tracker, const char *url, TrackerMemberStruct **member)
{
    Tracker_Check(tracker);
    OZUL_CHECK_POINTER(member);
    if (Tracker_FindMember(tracker, url, member))
        return 1;
    auto *added = static_cast<TrackerMemberStruct *>(Memory_Alloc(sizeof(TrackerMemberStruct), OZUL_HERE));
    added->tag = TrackerMemberTag;
    TrackerScrape_Create(&added->scrape);
    added->interval = TRACKER_MIN_INTERVAL;
    TrackerMember_SetURL(added, url);
    added->previous = tracker->last;
    if (tracker->last)
        tracker->last->next = added;
    else
        tracker->first = added;
    tracker->last = added;
    *member = added;
    return 1;
}

// The event owns its parameter list, so the list is destroyed before the event goes back to the
// pool.
static void TrackerEvent_Free(TrackerStruct *tracker, TrackerEventStruct *event)
{
    AssociativeList_Destroy(&event->parameters);
    event->tag = nullptr;
    Pool_FreeOf(tracker->eventPool, &event, OZUL_HERE);
}

// Ends the current event, delivered or given up. A later step can then take the head of the queue.
int TrackerMember_FreeCurrentEvent(TrackerStruct *tracker, TrackerMemberStruct *member)
{
    Tracker_Check(tracker);
    TrackerMember_Check(member);
    if (member->current)
        TrackerEvent_Free(tracker, member->current);
    member->current = nullptr;
    return 1;
}

// Detaches the oldest event. With the last one the tail is cleared too, so that the next append
// starts a fresh chain. The event no longer counts in queued, and the caller has to free it or
// make it current.
static TrackerEventStruct *TrackerMember_TakeEvent(TrackerMemberStruct *member)
{
    TrackerEventStruct *event = member->queueHead;
    if (!event)
        return nullptr;
    member->queueHead = event->next;
    if (member->queueHead)
        member->queueHead->previous = nullptr;
    else
        member->queueTail = nullptr;
    event->next = event->previous = nullptr;
    member->queued--;
    return event;
}

int TrackerMember_ClearErrors(TrackerMemberStruct *member)
{
    TrackerMember_Check(member);
    while (TrackerErrorStruct *error = member->errors) {
        member->errors = error->next;
        Memory_Free(error, sizeof(TrackerErrorStruct), OZUL_HERE);
    }
    return 1;
}

int Tracker_RemoveMember(TrackerStruct *tracker, TrackerMemberStruct **handle)
{
    Tracker_Check(tracker);
    OZUL_CHECK_POINTER(handle);
    TrackerMemberStruct *member = *handle;
    TrackerMember_Check(member);
    TrackerMember_ClearErrors(member);
    // The current event was already taken out of queued, hence the one added for it: two waiting
    // and one in progress print 3.
    if (member->queued > 0)
        Tracker_Print(tracker, member, "Removing %d unsent tracker events", member->queued + (member->current ? 1 : 0));
    TrackerMember_FreeCurrentEvent(tracker, member);
    // Events left in the queue go back to the shared pool; otherwise they would stay taken until
    // the tracker itself is destroyed.
    while (TrackerEventStruct *event = TrackerMember_TakeEvent(member))
        TrackerEvent_Free(tracker, event);
    TrackerScrape_Destroy(&member->scrape);
    if (member->previous)
        member->previous->next = member->next;
    else
        tracker->first = member->next;
    if (member->next)
        member->next->previous = member->previous;
    else
        tracker->last = member->previous;
    // The rotation must not keep a pointer to freed memory. It goes on with the next source, or
    // from the first when there is none.
    if (tracker->current == member)
        tracker->current = member->next;
    member->tag = nullptr;
    Memory_Free(member, sizeof(TrackerMemberStruct), OZUL_HERE);
    *handle = nullptr;
    return 1;
}

// Makes the sources match the content's announce list: drops those no longer listed, then adds the
// new ones. Sources that stay keep their queue, counters and tracker id. Without a list every
// source is removed.
int Tracker_SyncSources(TrackerStruct *tracker)
{
    Tracker_Check(tracker);
    URLListStruct *list = nullptr;
    ContentStruct *content = Tracker_GetContent(tracker);
    if (content)
        Content_GetAnnounceList(content, &list);
    int32_t count = 0;
    if (list)
        URLList_GetCount(list, &count);
    Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "Scanning tracker sources (%d)", count);
    char masked[TRACKER_QUERY_URL_SIZE];
    for (TrackerMemberStruct *member = tracker->first, *next = nullptr; member; member = next) {
        // Read ahead, since the removal below frees the source and nulls member.
        next = member->next;
        if (list && URLList_Contains(list, member->url))
            continue;
        // Masked for the log, as an announce address can carry a user's private key in its path or
        // query.
        Tracker_MaskURL(member->url, masked, sizeof masked);
        Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "Removing tracker source [%s]", masked);
        Tracker_RemoveMember(tracker, &member);
    }
    URLListMemberStruct *entry = nullptr;
    for (int more = list && URLList_GetFirst(list, &entry); more; more = URLListMember_GetNext(entry, &entry)) {
        const char *url = nullptr;
        URLListMember_GetURL(entry, &url);
        TrackerMemberStruct *member = nullptr;
        // FindMember ignores case, so an address listed twice, even in another case, gives one
        // source.
        if (!url || !url[0] || Tracker_FindMember(tracker, url, &member))
            continue;
        Tracker_MaskURL(url, masked, sizeof masked);
        Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "Adding tracker source [%s]", masked);
        Tracker_AddMember(tracker, url, &member);
        // Set after the add, because AddMember does not know the origin. The scrape client gets
        // the same mark, so that both requests start the same way in Tracker_StartRequest.
        member->serverNamed = URLListMember_GetOrigin(entry) == URLLIST_ORIGIN_SERVER;
        member->scrape->serverNamed = member->serverNamed;
    }
    return 1;
}

// Logged on a change only, so a tracker that repeats its interval in each answer adds no line.
int TrackerMember_SetInterval(TrackerStruct *tracker, TrackerMemberStruct *member, int32_t seconds)
{
    TrackerMember_Check(member);
    if (member->interval != seconds) {
        Tracker_Print(tracker, member, "Contact interval changed from %d secs to %d secs", member->interval, seconds);
        member->interval = seconds;
    }
    return 1;
}

int TrackerMember_SetState(TrackerStruct *tracker, TrackerMemberStruct *member, int32_t state)
{
    TrackerMember_Check(member);
    if (member->state != state) {
        Tracker_Print(tracker, member, "State changed from (%s to %s)", TrackerMember_GetStateName(member->state),
                      TrackerMember_GetStateName(state));
        member->state = state;
    }
    return 1;
}

// Counts an error under its code and letter: a third 'C' 1 raises the existing record to 3 and
// allocates nothing. A new pair goes to the front, so a report lists the newest kind first.
int TrackerMember_AddError(TrackerMemberStruct *member, char letter, int32_t code)
{
    TrackerMember_Check(member);
    for (TrackerErrorStruct *error = member->errors; error; error = error->next) {
        if (error->code == code && error->letter == letter) {
            error->count++;
            return 1;
        }
    }
    auto *error = static_cast<TrackerErrorStruct *>(Memory_Alloc(sizeof(TrackerErrorStruct), OZUL_HERE));
    error->code = code;
    error->letter = letter;
    error->count = 1;
    error->next = member->errors;
    if (member->errors)
        member->errors->previous = error;
    member->errors = error;
    return 1;
}

// ---- Queueing an event --------------------------------------------------------------

static void Tracker_GatherFacts(TrackerStruct *tracker, TrackerAnnounceFacts *facts, uint8_t *infoHash,
                                int64_t *left)
{
    // Everything starts at zero, so that a missing content, traverse client or host still leaves a
    // full set of values to announce.
    std::memset(facts, 0, sizeof *facts);
    std::memset(infoHash, 0, 20);
    *left = 0;
    ContentStruct *content = Tracker_GetContent(tracker);
    int32_t pieces = 0;
    if (content) {
        Content_GetInfoHash(content, infoHash);
        Content_GetPieceCount(content, &pieces);
        // The bytes left are asked for only when pieces are known. With none, left stays 0, and
        // the test on pieces below keeps that from counting as complete.
        if (pieces > 0)
            Content_GetBytesLeft(content, left);
    }
    facts->complete = pieces > 0 && *left == 0;
    // Bits 0 and 1 are the download's two swarm permissions; the traverse client's bits are merged
    // into the same word below.
    if (tracker->download)
        facts->statusFlags = (tracker->download->allowBitSwarm ? 0x1u : 0u) |
                             (tracker->download->allowWebSwarm ? 0x2u : 0u);
    if (tracker->host.traverse) {
        uint32_t bits = 0;
        Traverse_GetStatusBits(tracker->host.traverse, &bits);
        facts->statusFlags |= bits;
    }
    // The host comes last, so what it writes wins over the fields set above.
    if (tracker->host.facts)
        tracker->host.facts(tracker->host.user, facts);
}

// The mask keeps the top four bits of the second byte, so after 172 the values 16 to 31 match: 20
// is 0x14 and masks to 16, while 32 stays 32.
static int Tracker_IsPrivateAddress(const uint8_t *a)
{
    return a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168);
}

// Stops at the first private address, at the end of the local ones, or after 64. On 0 the buffer
// may hold another address from the last try, so it is to be used only on 1.
static int Tracker_FindPrivateAddress(uint8_t *address)
{
    for (int32_t index = 0; index < 64 && Socket_GetLocalIPAt(index, address); index++)
        if (Tracker_IsPrivateAddress(address))
            return 1;
    return 0;
}

// Text values are form-encoded; binary ones (hashes, ids) escape a blank as "%20",
// since a tracker that keeps "+" as it is would otherwise not find the content.
static void Tracker_SetEncoded(AssociativeListStruct *list, const char *name, const void *bytes, int32_t count,
                               bool binary = true)
{
    // An encoded byte takes up to three characters, so this holds TRACKER_TEXT_SIZE bytes and a
    // terminator. The tracker id is cut to that size when it is read.
    char encoded[TRACKER_TEXT_SIZE * 3 + 1];
    (binary ? WebGet_PercentEncode : WebGet_FormEncode)(bytes, count, encoded, sizeof encoded);
    AssociativeList_Set(list, name, encoded);
}

static void TrackerMember_SetErrorsParameter(TrackerMemberStruct *member, AssociativeListStruct *list)
{
    // Without errors the parameter is left out. Otherwise the records are written as code, letter
    // and count: 'C' 1 seen twice becomes 1C2, and further kinds follow after a comma. They are
    // cleared at the end, so an error goes into one event and counting starts over.
    if (!member->errors)
        return;
    char text[ASSOCIATIVELIST_FORMAT_SIZE] = "";
    for (TrackerErrorStruct *error = member->errors; error; error = error->next) {
        char one[48];
        String_Format(one, sizeof one, "%s%d%c%d", error == member->errors ? "" : ",", error->code, error->letter,
                      error->count);
        String_Append(sizeof text, text, one);
    }
    AssociativeList_Set(list, "errors", text);
    TrackerMember_ClearErrors(member);
}

static void TrackerMember_SetUPnPParameter(TrackerStruct *tracker, TrackerMemberStruct *member,
                                           AssociativeListStruct *list)
{
    char model[TRAVERSE_MODEL_SIZE];
    // Sent once per source: the mark below is set as soon as the parameter is queued. Until a
    // gateway model is known, each new event asks again.
    if (member->upnpSent || !tracker->host.traverse || !Traverse_GetGatewayModel(tracker->host.traverse, model))
        return;
    String_CollapseBlanks(model);
    Tracker_SetEncoded(list, "upnpdevices", model, String_Length(model), false);
    member->upnpSent = 1;
}

// Builds an event with its whole parameter list from the facts of this moment and appends it to
// the source's queue. The first try and each retry send these figures and not newer ones.
int TrackerMember_QueueEvent(TrackerStruct *tracker, TrackerMemberStruct *member, int32_t type)
{
    Tracker_Check(tracker);
    TrackerMember_Check(member);
    // At the limit only the two periodic events are dropped, since a later one brings newer
    // figures. Started, completed and stopped events are queued however long the queue is.
    // Dropping still answers 1.
    if (member->queued >= tracker->maxEvents &&
        (type == TRACKER_EVENT_LEECHING || type == TRACKER_EVENT_SEEDING)) {
        Tracker_Print(tracker, member, "Max number of events queued, throwing away '%s' event",
                      Tracker_GetStatusName(type));
        return 1;
    }
    auto *event = Pool_AllocOf<TrackerEventStruct>(tracker->eventPool, OZUL_HERE);
    std::memset(event, 0, sizeof *event);
    event->tag = TrackerEventTag;
    event->type = type;
    AssociativeList_Create(&event->parameters);
    double now = Tracker_Now(tracker);
    // Zero marks the first event, from which the total duration runs. startingTime below is set
    // anew by each started event, so the duration in that event itself is 0.
    if (member->firstEventTime == 0)
        member->firstEventTime = now;
    if (type == TRACKER_EVENT_STARTING)
        member->startingTime = now;

    TrackerAnnounceFacts facts;
    uint8_t infoHash[20];
    int64_t left = 0;
    Tracker_GatherFacts(tracker, &facts, infoHash, &left);
    AssociativeListStruct *list = event->parameters;
    Tracker_SetEncoded(list, "info_hash", infoHash, 20);
    Tracker_SetEncoded(list, "peer_id", facts.peerId, 20);
    // Names the port really listened on. When there is none the configured port is used instead,
    // and if the bit swarm is active this is recorded as error 'C' 1 with every source.
    int32_t port = facts.listenerPort;
    if (port == 0) {
        port = facts.configuredPort;
        if (facts.bitSwarmActive)
            Tracker_AddError(tracker, 'C', 1);
    }
    AssociativeList_SetFormat(list, "port", "%d", port);
    AssociativeList_SetFormat(list, "uploaded", "%I64d", facts.uploaded);
    AssociativeList_SetFormat(list, "downloaded", "%I64d", facts.downloaded);
    AssociativeList_SetFormat(list, "left", "%I64d", left);
    AssociativeList_Set(list, "key", facts.key);
    // Asks for the packed form of six bytes per peer; the reader accepts a list of dictionaries as
    // well.
    AssociativeList_Set(list, "compact", "1");
    uint8_t address[4];
    // A private address of this machine is named when there is one. Otherwise the parameter is
    // left out and the tracker goes by the address it sees.
    if (tracker->sendLocalAddress && Tracker_FindPrivateAddress(address)) {
        char text[16];
        Socket_IPToText(address, text);
        AssociativeList_Set(list, "ip", text);
    }
    // The id from an earlier answer is sent back with a started event and with no other.
    if (member->trackerIdLength > 0 && type == TRACKER_EVENT_STARTING)
        Tracker_SetEncoded(list, "trackerid", member->trackerId, member->trackerIdLength);
    if (Tracker_GetEventName(type)[0])
        AssociativeList_Set(list, "event", Tracker_GetEventName(type));
    // The statistics from here to the connectivity are put into the list without asking;
    // TrackerMember_WantsParameter holds them back at sending time unless the tracker named them.
    AssociativeList_SetFormat(list, "inconn", "%I64d", facts.inConn);
    AssociativeList_SetFormat(list, "outconn", "%I64d", facts.outConn);
    AssociativeList_SetFormat(list, "bitconfirm", "%I64d", facts.bitConfirm);
    AssociativeList_SetFormat(list, "bitcorrupt", "%I64d", facts.bitCorrupt);
    AssociativeList_SetFormat(list, "bitdiscard", "%I64d", facts.bitDiscard);
    // The format has no decimals, so the seconds are rounded to a whole number.
    AssociativeList_SetFormat(list, "duration", "%.00f", now - member->startingTime);
    AssociativeList_SetFormat(list, "totalduration", "%.00f", now - member->firstEventTime);
    AssociativeList_SetFormat(list, "reliableread", "%I64d", facts.reliableRead);
    AssociativeList_SetFormat(list, "reliableconfirm", "%I64d", facts.reliableConfirm);
    AssociativeList_SetFormat(list, "reliablecorrupt", "%I64d", facts.reliableCorrupt);
    AssociativeList_SetFormat(list, "reliablediscard", "%I64d", facts.reliableDiscard);
    AssociativeList_SetFormat(list, "connectivity", "%d", static_cast<int32_t>(facts.statusFlags));
    TrackerMember_SetUPnPParameter(tracker, member, list);
    // Comes after the port check, so that an error recorded while this event was built still goes
    // out with it.
    TrackerMember_SetErrorsParameter(member, list);

    // Appended at the tail, so events are sent in the order they were queued.
    event->previous = member->queueTail;
    if (member->queueTail)
        member->queueTail->next = event;
    else
        member->queueHead = event;
    member->queueTail = event;
    member->queued++;
    return 1;
}

// ---- The announce request -----------------------------------------------------------

static const char *const TrackerStatisticsNames[] = {
    "InConn",       "OutConn",         "BitConfirm",      "BitCorrupt",      "BitDiscard",
    "ReliableRead", "ReliableConfirm", "ReliableCorrupt", "ReliableDiscard", "Duration",
    "TotalDuration", "Connectivity",   "ExtraParams",
};

// Statistics go out only when the tracker asked for them by name.
static int TrackerMember_WantsParameter(TrackerMemberStruct *member, const char *name)
{
    // Names outside the table, such as info_hash or errors, are wanted without asking. Case is
    // ignored because the events use lower case: inconn matches InConn and goes out if
    // trackerParams holds that word.
    for (const char *statistic : TrackerStatisticsNames)
        if (String_EqualNoCase(name, statistic))
            return String_HasWord(member->trackerParams, statistic);
    return 1;
}

// Writes the source's address and the wanted pairs of the current event, which must be set. 0
// means that the query did not fit.
static int TrackerMember_BuildQuery(TrackerMemberStruct *member, char *url, int32_t size)
{
    String_Copy(url, size, member->url);
    // An address that brings its own query keeps it, and the pairs follow after an ampersand. One
    // without a query gets its question mark here, and the first pair then needs no ampersand.
    if (!std::strchr(url, '?') && !String_Append(size, url, "?"))
        return 0;
    AssociativeListMemberStruct *pair = nullptr;
    for (int more = AssociativeList_GetFirst(member->current->parameters, &pair); more;
         more = AssociativeListMember_GetNext(pair, &pair)) {
        const char *name = nullptr, *value = nullptr;
        AssociativeListMember_GetName(pair, &name);
        AssociativeListMember_GetValue(pair, &value);
        // A pair without a value is left out altogether, so an empty key does not go out as a bare
        // name.
        if (!name || !name[0] || !value || !value[0] || !TrackerMember_WantsParameter(member, name))
            continue;
        int32_t length = String_Length(url);
        int fits = (length > 0 && url[length - 1] == '?') || String_Append(size, url, "&");
        fits = fits && String_Append(size, url, name) && String_Append(size, url, "=") &&
               String_Append(size, url, value);
        // A cut query would announce something else than was queued.
        if (!fits || String_Length(url) >= size - 1)
            return 0;
    }
    return 1;
}

// An address named by a server goes through the outside variant; a configured one takes the path
// on which the application's values are filled in.
static int Tracker_StartRequest(WebGetStruct *web, const char *url, int32_t serverNamed)
{
    return serverNamed ? WebGet_StartOutside(web, url, "") : WebGet_Start(web, url, "");
}

// Prepares the shared web client for this source's current event. The client was last used for
// another request, perhaps of another source, so headers, proxy, limits and attempts are all set
// afresh. 0 means that no request was started.
int TrackerMember_Setup(TrackerStruct *tracker, TrackerMemberStruct *member)
{
    Tracker_Check(tracker);
    TrackerMember_Check(member);
    // Stamped before anything can fail, so that a request that never starts also waits out its
    // delay.
    member->lastRequest = Tracker_Now(tracker);
    member->lastError[0] = '\0';
    WebGet_Reset(tracker->web);
    WebGet_ClearHeaders(tracker->web);
    // Puts the scrape machine back to idle with the content's hash listed, ready for the scrape
    // step that may follow. Adding a known hash again also clears its old result.
    TrackerScrape_Reset(member->scrape);
    uint8_t infoHash[20] = {};
    if (ContentStruct *content = Tracker_GetContent(tracker))
        Content_GetInfoHash(content, infoHash);
    TrackerScrape_AddInfoHash(member->scrape, infoHash);

    char url[TRACKER_QUERY_URL_SIZE];
    char masked[TRACKER_QUERY_URL_SIZE];
    int built = TrackerMember_BuildQuery(member, url, sizeof url);
    TrackerAnnounceFacts facts = {};
    if (tracker->host.facts)
        tracker->host.facts(tracker->host.user, &facts);
    // The agent text is taken from the first facts that have one and then kept, so later announces
    // send the same text even if the host's value changes.
    if (!tracker->agent[0])
        String_Copy(tracker->agent, sizeof tracker->agent, facts.agent);
    if (tracker->agent[0])
        WebGet_AddHeader(tracker->web, "User-Agent", tracker->agent);
    // The host's proxy wins over the system's. One of the two is set on each request, so the
    // choice does not depend on what the previous source left behind.
    if (facts.proxy[0])
        WebGet_SetProxy(tracker->web, facts.proxy);
    else
        WebGet_UseSystemProxy(tracker->web);
    WebGet_SetMethod(tracker->web, WEBGET_METHOD_GET);
    WebGet_SetBlocking(tracker->web, 0);
    WebGet_SetSingleAttempt(tracker->web);
    // One attempt: nothing to wait for between attempts.
    tracker->web->retryDelay = 0;
    tracker->web->ioTimeout = TRACKER_IO_TIMEOUT;
    WebGet_SetMemoryLimit(tracker->web, TrackerAnswerLimit);
    WebGet_SetVerbose(tracker->web, tracker->verbose);
    // A configured announce URL passes the URL filter to have the application's
    // values filled in; the parameters added to it are percent-encoded, braces too.
    if (!built || !Tracker_StartRequest(tracker->web, url, member->serverNamed)) {
        Tracker_MaskURL(url, masked, sizeof masked);
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unable to construct tracker url (%s).", masked);
        return 0;
    }
    Tracker_Print(tracker, member, "Notify of status '%s'...", Tracker_GetStatusName(member->current->type));
    return 1;
}

// A counted failure: the source waits its retry delay; 1 when the client moves on.
static int TrackerMember_CountFailure(TrackerStruct *tracker, TrackerMemberStruct *member)
{
    member->failures++;
    // The retry delay takes the place of the tracker's own interval until it is set again, usually
    // by the next good answer.
    TrackerMember_SetInterval(tracker, member, tracker->retryDelay);
    // With a retryCount of 3, failures 1 and 2 give 0 and failure 3 gives 1, as do 6 and 9. The
    // count goes back to 0 only with an accepted answer.
    return member->failures % tracker->retryCount == 0;
}

// Whole seconds since the last request are still short of the interval.
static int TrackerMember_MustWait(TrackerStruct *tracker, TrackerMemberStruct *member, double now)
{
    (void)tracker;
    // The cast drops the fraction: 59.9 seconds count as 59, which is still short of an interval
    // of 60.
    return static_cast<int64_t>(now - member->lastRequest) < member->interval;
}

static void TrackerMember_QueuePeriodic(TrackerStruct *tracker, TrackerMemberStruct *member)
{
    TrackerAnnounceFacts facts;
    uint8_t infoHash[20];
    int64_t left = 0;
    // Gathered here just to choose between seeding and leeching; QueueEvent gathers its own facts
    // for the parameters.
    Tracker_GatherFacts(tracker, &facts, infoHash, &left);
    TrackerMember_QueueEvent(tracker, member, facts.complete ? TRACKER_EVENT_SEEDING : TRACKER_EVENT_LEECHING);
}

// Moves one source on by one step. 0 asks for another step of the same source, 1 lets the turn
// pass on. A failure sends the source back to idle with the event still current, so the same
// figures are tried again; a stopped event is the exception once its tries are used up.
int TrackerMember_Process(TrackerStruct *tracker, TrackerMemberStruct *member)
{
    Tracker_Check(tracker);
    TrackerMember_Check(member);
    double now = Tracker_Now(tracker);
    // A failure count in the idle state means that a retry is pending. In another state a request
    // is already under way and must not be held back.
    int waitingRetry = member->failures > 0 && member->state == TRACKER_STATE_IDLE;
    if (tracker->active) {
        int nothing = !member->current && !member->queueHead;
        // An active source with nothing to send, or with a failed event to repeat, waits out its
        // interval and then queues a periodic event. In the retry case the new event lines up
        // behind the failed one, which goes first. A queued event with no current one before it is
        // sent without waiting.
        if (nothing || (member->current && waitingRetry)) {
            if (TrackerMember_MustWait(tracker, member, now))
                return 1;
            TrackerMember_QueuePeriodic(tracker, member);
        }
    } else if (waitingRetry && TrackerMember_MustWait(tracker, member, now)) {
        // While inactive the queue is drained and nothing periodic is added, but a retry still
        // keeps its delay.
        return 1;
    }
    // A failed event stays current and is repeated; the next one is taken from the queue only when
    // that place is free.
    if (!member->current)
        member->current = TrackerMember_TakeEvent(member);
    if (!member->current)
        return 1;

    switch (member->state) {
    case TRACKER_STATE_IDLE:
        TrackerMember_SetState(tracker, member, TRACKER_STATE_SETUP);
        return 0;
    case TRACKER_STATE_SETUP:
        if (TrackerMember_Setup(tracker, member)) {
            TrackerMember_SetState(tracker, member, TRACKER_STATE_PROCESSING);
            return 0;
        }
        // A request that could not be built counts as a failure like a lost connection.
        TrackerMember_SetState(tracker, member, TRACKER_STATE_IDLE);
        return TrackerMember_CountFailure(tracker, member);
    case TRACKER_STATE_PROCESSING: {
        int32_t success = 0;
        // Nonzero while the request is running. The source keeps its turn until then, because the
        // web client is busy with its request.
        if (WebGet_Process(tracker->web, &success))
            return 0;
        member->current->attempts++;
        if (success) {
            member->successes++;
            // The announce answer stays in tracker->web during the scrape, which has a web client
            // of its own; cleanup reads it afterwards.
            TrackerMember_SetState(tracker, member, tracker->scrape ? TRACKER_STATE_SCRAPE : TRACKER_STATE_CLEANUP);
            return 0;
        }
        TrackerMember_SetState(tracker, member, TRACKER_STATE_IDLE);
        String_Copy(member->lastError, sizeof member->lastError, "unable to contact");
        // A stopped event is repeated without a counted failure, and so without a delay unless
        // earlier failures already hold the source back. With a retryCount of 3, attempts 1 and 2
        // return here; the third falls through, is counted and gives the event up.
        if (member->current->type == TRACKER_EVENT_STOPPING && member->current->attempts < tracker->retryCount) {
            Tracker_Print(tracker, member, "Forced to idle");
            return 0;
        }
        int moveOn = TrackerMember_CountFailure(tracker, member);
        Tracker_Print(tracker, member, "Contact failure (%d time%s)", member->failures,
                      member->failures == 1 ? "" : "s");
        if (member->current->type == TRACKER_EVENT_STOPPING) {
            // Undeliverable: an unreachable tracker is not sent it every pass.
            Tracker_Print(tracker, member, "Giving up '%s' event", Tracker_GetStatusName(member->current->type));
            TrackerMember_FreeCurrentEvent(tracker, member);
        }
        return moveOn;
    }
    case TRACKER_STATE_SCRAPE:
        // The outcome of the scrape is not looked at: a tracker that cannot be scraped still gets
        // its announce answer read.
        if (TrackerScrape_Process(member->scrape))
            return 0;
        TrackerMember_SetState(tracker, member, TRACKER_STATE_CLEANUP);
        return 0;
    case TRACKER_STATE_CLEANUP:
    default:
        // Set before the answer is read, so that both outcomes below leave the source ready for
        // its next event.
        TrackerMember_SetState(tracker, member, TRACKER_STATE_IDLE);
        if (TrackerMember_Cleanup(tracker, member)) {
            // An accepted answer ends the retry wait along with the count. The 0 gives the source
            // one more step, in which a queued event can follow at once.
            member->failures = 0;
            TrackerMember_FreeCurrentEvent(tracker, member);
            return 0;
        }
        {
            // The event stays current and is repeated after the delay, just as after a lost
            // connection.
            int moveOn = TrackerMember_CountFailure(tracker, member);
            Tracker_Print(tracker, member, "Returned failure (%d time%s) ", member->failures,
                          member->failures == 1 ? "" : "s");
            return moveOn;
        }
    }
}

// Reads the finished request in tracker->web. 1 means that the event counts as delivered, 0 that
// it has to be repeated.
int TrackerMember_Cleanup(TrackerStruct *tracker, TrackerMemberStruct *member)
{
    Tracker_Check(tracker);
    TrackerMember_Check(member);
    const char *data = nullptr;
    int64_t length = 0;
    WebGet_GetData(tracker->web, &data, &length);
    if (!data || length <= 0 || length > TrackerAnswerLimit) {
        Tracker_Print(tracker, member, "Empty tracker answer");
        return 0;
    }
    char params[TRACKER_TEXT_SIZE] = "";
    WebGet_GetHeader(tracker->web, "X-TrackerParam", params);
    // Replaced by each answer, also with an empty text, so a tracker that no longer sends the
    // header gets no more statistics.
    String_Copy(member->trackerParams, sizeof member->trackerParams, params);
    if (params[0]) {
        // The host's handler takes precedence; the download gets the header only when there is no
        // handler.
        if (tracker->host.header)
            tracker->host.header(tracker->host.user, "X-TrackerParam", params);
        else if (tracker->download)
            Base_ProcessHeaders(tracker->download, "X-TrackerParam", params);
        Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL, "Tracker params set to [%s]", params);
    }
    // A stopped event counts as delivered with any answer that has content, and its body is not
    // parsed. The header above is still taken.
    if (member->current && member->current->type == TRACKER_EVENT_STOPPING)
        return 1;
    // The reader may decipher in place: it gets its own copy of the answer.
    auto size = static_cast<int32_t>(length);
    auto *body = static_cast<uint8_t *>(Memory_Alloc(size + 1, OZUL_HERE));
    std::memcpy(body, data, static_cast<size_t>(size));
    int parsed = TrackerMember_ProcessResponse(tracker, member, body, static_cast<uint32_t>(size));
    Memory_Free(body, size + 1, OZUL_HERE);
    if (parsed)
        return 1;
    Tracker_Print(tracker, member, "Unable to decode data");
    if (member->interval < TRACKER_MIN_INTERVAL)
        TrackerMember_SetInterval(tracker, member, TRACKER_MIN_INTERVAL);
    if (member->lastError[0])
        Tracker_Print(tracker, member, "Forced to idle");
    return 0;
}

// ---- Reading an answer --------------------------------------------------------------

// A number from an integer member, or from a string of at most 18 decimal digits
// (a sign allowed). 0 for anything else.
static int Tracker_ReadNumber(MetaFileMemberStruct *value, int64_t *number)
{
    *number = 0;
    int32_t type = 0;
    MetaFile_GetType(value, &type);
    const char *text = nullptr;
    int32_t length = 0;
    MetaFile_GetValue(value, &text, &length);
    if ((type != METAFILE_TYPE_INTEGER && type != METAFILE_TYPE_STRING) || !text || length <= 0)
        return 0;
    // The sign does not count as a digit: "-15" has two digits and gives -15. A sign alone has
    // none and is refused.
    int32_t at = (text[0] == '-' || text[0] == '+') ? 1 : 0;
    if (length - at < 1 || length - at > TrackerNumberDigits)
        return 0;
    int64_t result = 0;
    for (int32_t i = at; i < length; i++) {
        if (text[i] < '0' || text[i] > '9')
            return 0;
        // At most 18 digits get here, so the value stays below 10 to the 18th, which a signed
        // 64-bit number holds.
        result = result * 10 + (text[i] - '0');
    }
    *number = text[0] == '-' ? -result : result;
    return 1;
}

static int Tracker_IsType(MetaFileMemberStruct *member, int32_t wanted)
{
    int32_t type = 0;
    MetaFile_GetType(member, &type);
    return type == wanted;
}

// A string member's bytes and length; 0 for any other type.
static int Tracker_ReadString(MetaFileMemberStruct *value, const char **text, int32_t *length)
{
    *text = nullptr;
    *length = 0;
    if (!Tracker_IsType(value, METAFILE_TYPE_STRING))
        return 0;
    // Callers use the length along with the pointer, since a binary string can hold zero bytes.
    MetaFile_GetValue(value, text, length);
    return *text != nullptr && *length >= 0;
}

// The tally of one answer, with the facts needed to recognise ourselves in it, fetched once so
// that the host is not asked again for each peer. read counts the peers seen, skipped ones
// included; taken counts those that entered the peer list.
struct TrackerPeerRun {
    TrackerAnnounceFacts facts;
    uint8_t connectionAddress[4]; // our side of the connection to the tracker
    int32_t read;
    int32_t taken;
};

static int Tracker_SameAddress(const uint8_t *a, const uint8_t *b)
{
    return std::memcmp(a, b, 4) == 0;
}

// Our own entry has both our port and one of our addresses. A peer with the same address and
// another port is kept, as several clients behind one router look like that.
static int Tracker_IsSelf(const TrackerPeerRun *run, const uint8_t *address, int32_t port)
{
    const TrackerAnnounceFacts &f = run->facts;
    int32_t ownPort = f.listenerPort ? f.listenerPort : f.configuredPort;
    if (port != ownPort)
        return 0;
    static const uint8_t none[4] = {};
    // An address that is not known is all zero and is passed over; otherwise a peer whose address
    // could not be read might be taken for ourselves.
    for (const uint8_t *own : {f.listenAddress, f.boundAddress, f.externalAddress, run->connectionAddress})
        if (!Tracker_SameAddress(own, none) && Tracker_SameAddress(own, address))
            return 1;
    return 0;
}

static void Tracker_TakePeer(TrackerStruct *tracker, TrackerMemberStruct *member, TrackerPeerRun *run,
                             const uint8_t *address, int32_t port)
{
    // Counted before the tests, so the number reported is what the tracker sent and not what was
    // used.
    run->read++;
    if (Tracker_IsSelf(run, address, port)) {
        Tracker_Print(tracker, member, "Local IP - skipping...");
        return;
    }
    // Beyond the limit peers are still read and counted but no longer added, which bounds what one
    // answer puts into the list.
    if (run->taken >= TRACKER_MAX_PEERS_PER_ANSWER || !tracker->host.peers)
        return;
    IPListMemberStruct *entry = nullptr;
    // An entry that the list does not take leaves the count of taken peers alone.
    if (!IPList_Add(tracker->host.peers, &entry, address, port) || !entry)
        return;
    run->taken++;
    IPList_SetMemberSource(entry, IPLIST_SOURCE_TRACKER);
    // A peer refused by the filter stays in the list, marked as filtered, and counts as taken.
    if (tracker->host.filter && !IPFilter_Check(tracker->host.filter, address, static_cast<uint32_t>(port)))
        IPList_SetMemberState(tracker->host.peers, entry, IPLIST_STATE_FILTERED);
}

// Reads the packed form: four bytes of address and two of port for each peer. A value of another
// type is noted and passed over with 1, so the rest of the answer still counts.
static int Tracker_ReadCompactPeers(TrackerStruct *tracker, TrackerMemberStruct *member, TrackerPeerRun *run,
                                    MetaFileMemberStruct *value)
{
    const char *bytes = nullptr;
    int32_t length = 0;
    if (!Tracker_ReadString(value, &bytes, &length)) {
        Tracker_Print(tracker, member, "Peers of an unexpected type ignored");
        return 1;
    }
    const auto *data = reinterpret_cast<const uint8_t *>(bytes);
    // A rest shorter than six bytes is ignored: 20 bytes give peers at 0, 6 and 12, and the last
    // two bytes are left.
    for (int32_t at = 0; at + 6 <= length; at += 6) {
        // The port comes high byte first: 26 and 225 give 26 * 256 + 225 = 6881.
        int32_t port = (data[at + 4] << 8) | data[at + 5];
        Tracker_Print(tracker, member, "Type2 [%ipv4:%d] [%s]", data + at, port, "");
        Tracker_TakePeer(tracker, member, run, data + at, port);
    }
    return 1;
}

// Dotted text to 4 bytes; a text that is not one leaves 0.0.0.0.
static void Tracker_ParseDotted(const char *text, int32_t length, uint8_t *address)
{
    std::memset(address, 0, 4);
    // Room for the longest dotted text, 15 characters, and its terminator; a longer text cannot be
    // one.
    char copy[16];
    if (length <= 0 || length >= static_cast<int32_t>(sizeof copy))
        return;
    std::memcpy(copy, text, static_cast<size_t>(length));
    copy[length] = '\0';
    // Parsed aside, so that a text that fails halfway leaves the zeros in address.
    uint8_t parsed[4] = {};
    if (String_ParseIPv4(copy, parsed))
        std::memcpy(address, parsed, 4);
}

// Keys and values are siblings in turn, so the loop takes the value after each key and then steps
// over it. The keys may come in any order, because the peer is taken after the loop with whatever
// was found.
static int Tracker_ReadPeerDictionary(TrackerStruct *tracker, TrackerMemberStruct *member, TrackerPeerRun *run,
                                      MetaFileMemberStruct *peer)
{
    MetaFileMemberStruct *key = nullptr;
    // A peer without keys ends the whole answer as failed, unlike an entry of the wrong type,
    // which Tracker_ReadPeers skips.
    if (!MetaFile_GetChild(peer, &key)) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unable to get child for peer list");
        return 0;
    }
    uint8_t address[4] = {};
    int64_t port = 0;
    for (; key; MetaFile_GetNext(key, &key)) {
        const char *name = nullptr;
        int32_t nameLength = 0;
        MetaFile_GetValue(key, &name, &nameLength);
        // A container where a key belongs has no text: it matches no name.
        if (!name)
            name = "";
        MetaFileMemberStruct *value = nullptr;
        if (!MetaFile_GetNext(key, &value)) {
            Alert_Print(ALERT_WARNING, ALERT_LEVEL_NORMAL, "No enum content member for [%s]", name);
            break;
        }
        const char *text = nullptr;
        int32_t length = 0;
        if (String_EqualNoCase(name, "ip")) {
            if (Tracker_ReadString(value, &text, &length))
                Tracker_ParseDotted(text, length, address);
        } else if (String_EqualNoCase(name, "port")) {
            // Checked as 64 bits before it is narrowed for the peer list; a value outside the port
            // range becomes 0.
            if (!Tracker_ReadNumber(value, &port) || port < 0 || port > 65535)
                port = 0;
        } else if (!String_EqualNoCase(name, "peer id")) {
            int32_t type = 0;
            MetaFile_GetType(key, &type);
            Alert_Print(ALERT_WARNING, ALERT_LEVEL_NORMAL, "Unknown peer list field [T:%d] %d:[%.64s]", type,
                        nameLength, name);
        }
        // Stands on the value now, so that the loop's own step reaches the next key.
        key = value;
    }
    Tracker_TakePeer(tracker, member, run, address, static_cast<int32_t>(port));
    return 1;
}

// Tells the two forms apart by type: a list is read as one dictionary per peer, and any other
// value goes to the packed reader, which checks for a string itself.
static int Tracker_ReadPeers(TrackerStruct *tracker, TrackerMemberStruct *member, TrackerPeerRun *run,
                             MetaFileMemberStruct *value)
{
    if (!Tracker_IsType(value, METAFILE_TYPE_LIST))
        return Tracker_ReadCompactPeers(tracker, member, run, value);
    MetaFileMemberStruct *peer = nullptr;
    for (int more = MetaFile_GetChild(value, &peer); more; more = MetaFile_GetNext(peer, &peer)) {
        if (!Tracker_IsType(peer, METAFILE_TYPE_DICTIONARY)) {
            Tracker_Print(tracker, member, "Peer entry of an unexpected type ignored");
            continue;
        }
        if (!Tracker_ReadPeerDictionary(tracker, member, run, peer))
            return 0;
    }
    return 1;
}

// One key of the answer; 0 ends the parse as failed, 2 ends it as read.
static int TrackerMember_ReadKey(TrackerStruct *tracker, TrackerMemberStruct *member, TrackerPeerRun *run,
                                 MetaFileMemberStruct *key, MetaFileMemberStruct *value)
{
    const char *name = nullptr;
    int32_t nameLength = 0;
    MetaFile_GetValue(key, &name, &nameLength);
    if (!name)
        name = "";
    // A key without a value is the last item. What was read before it is kept, hence 2 and not 0.
    if (!value) {
        Alert_Print(ALERT_WARNING, ALERT_LEVEL_NORMAL, "No content member for [%s]", name);
        return 2;
    }
    const char *text = nullptr;
    int32_t length = 0;
    int64_t number = 0;
    // The tracker refused the announce. Its words are kept in lastError, and the 0 makes the event
    // be repeated after the delay. Keys that came before this one have already taken effect.
    if (String_EqualNoCase(name, "failure reason")) {
        if (!Tracker_ReadString(value, &text, &length))
            text = "(not a text)", length = 12;
        String_Format(member->lastError, sizeof member->lastError, "%.*s", length, text);
        Tracker_Print(tracker, member, "Request failed %d:[%s]", length, member->lastError);
        return 0;
    }
    if (String_EqualNoCase(name, "warning message")) {
        if (Tracker_ReadString(value, &text, &length))
            Tracker_Print(tracker, member, "Reported a warning %d:[%.300s]", length, text);
    } else if (String_EqualNoCase(name, "interval")) {
        if (Tracker_ReadNumber(value, &number)) {
            // Limited while still 64 bits wide, so a huge number cannot wrap in the cast below.
            // Zero and negative values end up at the minimum.
            number = number <= TRACKER_MIN_INTERVAL ? int64_t{TRACKER_MIN_INTERVAL} : number;
            number = number > TRACKER_MAX_INTERVAL ? int64_t{TRACKER_MAX_INTERVAL} : number;
            TrackerMember_SetInterval(tracker, member, static_cast<int32_t>(number));
        } else {
            Tracker_Print(tracker, member, "Interval of an unexpected type ignored");
        }
    } else if (String_EqualNoCase(name, "tracker id")) {
        if (Tracker_ReadString(value, &text, &length)) {
            // Kept as raw bytes with a length and no terminator, cut to the field's size. The next
            // started event sends it back.
            member->trackerIdLength = length > TRACKER_TEXT_SIZE ? TRACKER_TEXT_SIZE : length;
            std::memcpy(member->trackerId, text, static_cast<size_t>(member->trackerIdLength));
            Tracker_Print(tracker, member, "ID set to (%d)[%.*s]", member->trackerIdLength, member->trackerIdLength,
                          text);
        }
    } else if (String_EqualNoCase(name, "complete") || String_EqualNoCase(name, "incomplete")) {
        // The counts are logged and not stored. The two names differ in their first letter, which
        // picks the text.
        if (Tracker_ReadNumber(value, &number))
            Alert_Print(ALERT_INFO, ALERT_LEVEL_NORMAL,
                        name[0] == 'c' || name[0] == 'C' ? "Number of seed peers [%I64d]" : "Number of leechers peers [%I64d]",
                        number);
    } else if (String_EqualNoCase(name, "peers")) {
        if (!Tracker_ReadPeers(tracker, member, run, value))
            return 0;
    } else if (!String_EqualNoCase(name, "traverse server") && !String_EqualNoCase(name, "private")) {
        // An unfamiliar key is noted and passed over, so a tracker's own extensions do not fail
        // the answer.
        int32_t type = 0;
        MetaFile_GetType(key, &type);
        Tracker_Print(tracker, member, "Unknown tracker field [T:%d] %d:[%.64s]", type, nameLength, name);
    }
    return 1;
}

// Parses one answer and applies it key by key. The reader may change the bytes, so body has to be
// a writable copy. 1 when it was read, also when it broke off at a key without a value; 0 for a
// refusal or a malformed structure.
int TrackerMember_ProcessResponse(TrackerStruct *tracker, TrackerMemberStruct *member, uint8_t *body,
                                  uint32_t length)
{
    Tracker_Check(tracker);
    TrackerMember_Check(member);
    OZUL_CHECK_POINTER(body);
    Tracker_Print(tracker, member, "Processing tracker data...");
    if (!MetaFile_LoadBuffer(tracker->reader, body, length)) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unable to get load buffer");
        Debug_Log("Metafile contents (%d) --\n", static_cast<int32_t>(length));
        // At most 512 bytes, so that a large page sent in place of an answer does not flood the
        // log.
        Debug_LogDump(body, length > 512 ? 512 : static_cast<int32_t>(length));
        Debug_Log("\n\n");
        return 0;
    }
    MetaFileMemberStruct *root = nullptr, *key = nullptr;
    if (!MetaFile_GetRoot(tracker->reader, &root)) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unable to get first member from buffer");
        return 0;
    }
    int32_t type = 0;
    MetaFile_GetType(root, &type);
    if (type != METAFILE_TYPE_DICTIONARY) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unexpected first member type [%d]", type);
        return 0;
    }
    if (!MetaFile_GetChild(root, &key)) {
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unable to get child");
        return 0;
    }
    TrackerPeerRun run = {};
    if (tracker->host.facts)
        tracker->host.facts(tracker->host.user, &run.facts);
    // The local end of this connection is one more address by which our own entry can be
    // recognised.
    WebGet_GetLocalIP(tracker->web, run.connectionAddress);
    int result = 1;
    while (key) {
        MetaFileMemberStruct *value = nullptr;
        MetaFile_GetNext(key, &value);
        int read = TrackerMember_ReadKey(tracker, member, &run, key, value);
        // 2 becomes success and 0 failure. Leaving the loop here also matters for a key without a
        // value, as the step below needs a real one to start from.
        if (read != 1) {
            result = read != 0;
            break;
        }
        MetaFile_GetNext(value, &key);
    }
    // Added on failure too, because peers read before it may be in the list already.
    member->peersReceived += run.read;
    if (run.read > run.taken + 0 && run.taken >= TRACKER_MAX_PEERS_PER_ANSWER)
        Tracker_Print(tracker, member, "Peers beyond %d dropped", static_cast<int32_t>(TRACKER_MAX_PEERS_PER_ANSWER));
    if (result)
        Tracker_Print(tracker, member, "Received %d peer%s.", run.read, run.read == 1 ? "" : "s");
    return result;
}

// ---- Scrape -------------------------------------------------------------------------

enum { TRACKER_SCRAPE_URL_SIZE = 4096 };

static void TrackerScrape_Check(TrackerScrapeStruct *scrape)
{
    OZUL_CHECK_OBJECT(scrape, TrackerScrapeTag);
}

int TrackerScrape_Create(TrackerScrapeStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    auto *scrape = static_cast<TrackerScrapeStruct *>(Memory_Alloc(sizeof(TrackerScrapeStruct), OZUL_HERE));
    scrape->tag = TrackerScrapeTag;
    // The extended fields are asked for by default; BuildURL adds the parameter for them.
    scrape->extended = 1;
    XML_Create(&scrape->document);
    MetaFile_Create(&scrape->reader);
    WebGet_Create(&scrape->web);
    StringList_Create(&scrape->hashes);
    // Comes last, since the reset works on the document and the web client created above.
    TrackerScrape_Reset(scrape);
    *handle = scrape;
    return 1;
}

int TrackerScrape_Destroy(TrackerScrapeStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    TrackerScrapeStruct *scrape = *handle;
    TrackerScrape_Check(scrape);
    // The string list does not free its callers' pointers, so the result records have to go while
    // the list can still be walked.
    TrackerScrape_Clear(scrape);
    *handle = nullptr;
    StringList_Destroy(&scrape->hashes);
    MetaFile_Destroy(&scrape->reader);
    XML_Destroy(&scrape->document);
    WebGet_Destroy(&scrape->web);
    scrape->tag = nullptr;
    Memory_Free(scrape, sizeof(TrackerScrapeStruct), OZUL_HERE);
    return 1;
}

// Derives the scrape base: when the text ends in "announce", that word is cut off and BuildURL
// puts "scrape" in its place. A text with another ending is kept whole.
int TrackerScrape_SetURL(TrackerScrapeStruct *scrape, const char *url)
{
    TrackerScrape_Check(scrape);
    OZUL_CHECK_POINTER(url);
    String_Copy(scrape->baseURL, sizeof scrape->baseURL, url);
    const char *last = nullptr;
    if (String_EndsWithNoCase(scrape->baseURL, "announce") && String_Length(scrape->baseURL) >= 8 &&
        String_FindLastAnnounce(scrape->baseURL, &last) && last)
        scrape->baseURL[last - scrape->baseURL] = '\0';
    return 1;
}

// Makes sure that the hash has an entry with an empty record. The key in the list is the hash as
// hex text, so adding the same hash again finds its entry and clears the old results without a
// second allocation.
int TrackerScrape_AddInfoHash(TrackerScrapeStruct *scrape, const uint8_t *hash)
{
    TrackerScrape_Check(scrape);
    OZUL_CHECK_POINTER(hash);
    // Twenty bytes make 40 hex characters, and the terminator follows.
    char text[48];
    Content_HashToHex(hash, text, sizeof text);
    StringListMemberStruct *entry = nullptr;
    if (!StringList_Find(scrape->hashes, text, &entry)) {
        // The length counts the terminator. The entry is looked up again afterwards because
        // StringList_Add does not hand it out.
        StringList_Add(scrape->hashes, text, String_Length(text) + 1);
        StringList_Find(scrape->hashes, text, &entry);
    }
    if (!entry)
        return 0;
    void *data = nullptr;
    StringList_GetMemberData(entry, &data);
    if (!data) {
        data = Memory_Alloc(sizeof(TrackerScrapeResult), OZUL_HERE);
        StringList_SetMemberData(entry, data);
    }
    std::memset(data, 0, sizeof(TrackerScrapeResult));
    // The record keeps the hash's bytes for the request.
    std::memcpy(static_cast<TrackerScrapeResult *>(data)->infoHash, hash, 20);
    return 1;
}

const char *TrackerScrape_GetStateName(int32_t state)
{
    switch (state) {
    case TRACKER_SCRAPE_STATE_IDLE: return "Idle";
    case TRACKER_SCRAPE_STATE_SETUP: return "Setup";
    case TRACKER_SCRAPE_STATE_REQUEST: return "Request";
    case TRACKER_SCRAPE_STATE_PARSE: return "Parse";
    default: return "Unknown";
    }
}

int TrackerScrape_SetState(TrackerScrapeStruct *scrape, int32_t state)
{
    TrackerScrape_Check(scrape);
    if (scrape->state != state) {
        Debug_Log("Scrape state changed from (%s to %s)\n", TrackerScrape_GetStateName(scrape->state),
                  TrackerScrape_GetStateName(state));
        scrape->state = state;
    }
    return 1;
}

// Drops the outcome of the last run but keeps the hashes and their records; TrackerScrape_Clear
// drops those as well.
int TrackerScrape_Reset(TrackerScrapeStruct *scrape)
{
    TrackerScrape_Check(scrape);
    TrackerScrape_SetState(scrape, TRACKER_SCRAPE_STATE_IDLE);
    scrape->error = TRACKER_SCRAPE_OK;
    scrape->failure[0] = '\0';
    XML_Clear(scrape->document);
    WebGet_Reset(scrape->web);
    return 1;
}

int TrackerScrape_Clear(TrackerScrapeStruct *scrape)
{
    TrackerScrape_Check(scrape);
    TrackerScrape_Reset(scrape);
    StringListMemberStruct *entry = nullptr;
    for (int more = StringList_GetFirst(scrape->hashes, &entry); more;
         more = StringList_GetNext(scrape->hashes, &entry)) {
        void *data = nullptr;
        StringList_GetMemberData(entry, &data);
        if (data)
            Memory_Free(data, sizeof(TrackerScrapeResult), OZUL_HERE);
    }
    // The entries still hold the pointers freed above, so they have to go before anything can look
    // them up.
    StringList_Clear(scrape->hashes);
    return 1;
}

// The caller's text must hold TRACKER_TEXT_SIZE bytes. A refusal by the tracker gives the
// tracker's own words, the other codes a fixed text.
int TrackerScrape_GetError(TrackerScrapeStruct *scrape, char *text)
{
    TrackerScrape_Check(scrape);
    OZUL_CHECK_POINTER(text);
    switch (scrape->error) {
    case TRACKER_SCRAPE_OK: return String_Copy(text, TRACKER_TEXT_SIZE, "");
    case TRACKER_SCRAPE_PARSE: return String_Copy(text, TRACKER_TEXT_SIZE, "Error parsing scrape");
    case TRACKER_SCRAPE_RETRIEVE: return String_Copy(text, TRACKER_TEXT_SIZE, "Error retrieving scrape");
    case TRACKER_SCRAPE_FAILURE: return String_Copy(text, TRACKER_TEXT_SIZE, scrape->failure);
    default: return String_Copy(text, TRACKER_TEXT_SIZE, "Unknown error");
    }
}

// The record still belongs to the scrape client and is freed together with the hashes. A hash that
// was added but not yet answered has a record that is zero apart from the hash; one that was not
// added gives 0 and null.
int TrackerScrape_GetResult(TrackerScrapeStruct *scrape, const uint8_t *hash, TrackerScrapeResult **result)
{
    TrackerScrape_Check(scrape);
    OZUL_CHECK_POINTER(result);
    *result = nullptr;
    char text[48];
    Content_HashToHex(hash, text, sizeof text);
    StringListMemberStruct *entry = nullptr;
    void *data = nullptr;
    if (StringList_Find(scrape->hashes, text, &entry) && entry)
        StringList_GetMemberData(entry, &data);
    *result = static_cast<TrackerScrapeResult *>(data);
    return *result != nullptr;
}

// The first parameter gets the question mark and clears the flag; later ones get an ampersand. A
// text that fills the buffer to the end is taken as cut and refused.
static int TrackerScrape_AppendParameter(char *url, int32_t size, int *first, const char *text)
{
    int fits = String_Append(size, url, *first ? "?" : "&") && String_Append(size, url, text);
    *first = 0;
    return fits && String_Length(url) < size - 1;
}

// Builds the request from the base, the word "scrape" unless the text already has it, one
// info_hash per record and the extended flag. A base that ends in /x/ with one hash gives
// /x/scrape?info_hash=... followed by &extended_information=true. 0 means that it did not fit.
int TrackerScrape_BuildURL(TrackerScrapeStruct *scrape, char *url, int32_t size)
{
    TrackerScrape_Check(scrape);
    OZUL_CHECK_POINTER(url);
    String_Copy(url, size, scrape->baseURL);
    const char *found = nullptr;
    int fits = 1;
    if (!String_Find(url, "scrape", &found)) {
        int32_t length = String_Length(url);
        if (length > 0 && url[length - 1] != '/')
            fits = String_Append(size, url, "/");
        fits = fits && String_Append(size, url, "scrape");
    }
    int first = 1;
    StringListMemberStruct *entry = nullptr;
    for (int more = StringList_GetFirst(scrape->hashes, &entry); more && fits;
         more = StringList_GetNext(scrape->hashes, &entry)) {
        void *data = nullptr;
        StringList_GetMemberData(entry, &data);
        if (!data)
            continue;
        // Ten characters of name, at most 60 for the encoded hash and the terminator make 71.
        char parameter[80];
        String_Copy(parameter, sizeof parameter, "info_hash=");
        WebGet_PercentEncode(static_cast<TrackerScrapeResult *>(data)->infoHash, 20, parameter + 10,
                             sizeof parameter - 10);
        fits = TrackerScrape_AppendParameter(url, size, &first, parameter);
    }
    if (fits && scrape->extended)
        fits = TrackerScrape_AppendParameter(url, size, &first, "extended_information=true");
    return fits;
}

static int TrackerScrape_Setup(TrackerScrapeStruct *scrape)
{
    scrape->error = TRACKER_SCRAPE_OK;
    scrape->failure[0] = '\0';
    XML_Clear(scrape->document);
    XMLNodeStruct *root = nullptr;
    // The root is made before the request, so that a failed scrape still leaves a document with an
    // empty files element.
    XML_AddElement(scrape->document, nullptr, &root, nullptr, "files");
    char url[TRACKER_SCRAPE_URL_SIZE];
    int built = TrackerScrape_BuildURL(scrape, url, sizeof url);
    WebGet_Reset(scrape->web);
    WebGet_ClearHeaders(scrape->web);
    WebGet_SetMethod(scrape->web, WEBGET_METHOD_GET);
    // Blocking, unlike the announce: the request step runs to its end within one call and holds
    // its caller until then.
    WebGet_SetBlocking(scrape->web, 1);
    scrape->web->ioTimeout = TRACKER_IO_TIMEOUT;
    WebGet_SetMemoryLimit(scrape->web, TrackerAnswerLimit);
    WebGet_UseSystemProxy(scrape->web);
    if (!built || !Tracker_StartRequest(scrape->web, url, scrape->serverNamed)) {
        char masked[TRACKER_SCRAPE_URL_SIZE];
        Tracker_MaskURL(url, masked, sizeof masked);
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unable to construct tracker scrape url (%s).", masked);
        // The error stays set while the state goes back to idle, and the 0 tells the caller that
        // this scrape is over.
        scrape->error = TRACKER_SCRAPE_RETRIEVE;
        TrackerScrape_SetState(scrape, TRACKER_SCRAPE_STATE_IDLE);
        return 0;
    }
    TrackerScrape_SetState(scrape, TRACKER_SCRAPE_STATE_REQUEST);
    return 1;
}

// Runs one step: 1 while there is more to do, 0 at the end, with the outcome in error. A good run
// answers 1 for idle, setup and request and 0 for parse. Another call after the end starts a new
// scrape, as idle goes straight on to setup.
int TrackerScrape_Process(TrackerScrapeStruct *scrape)
{
    TrackerScrape_Check(scrape);
    switch (scrape->state) {
    case TRACKER_SCRAPE_STATE_IDLE:
        TrackerScrape_SetState(scrape, TRACKER_SCRAPE_STATE_SETUP);
        return 1;
    case TRACKER_SCRAPE_STATE_SETUP:
        return TrackerScrape_Setup(scrape);
    case TRACKER_SCRAPE_STATE_REQUEST: {
        int32_t success = 0;
        // Runs until the web client reports the end; a good answer is then parsed in the next
        // call.
        while (WebGet_Process(scrape->web, &success)) {
        }
        if (success) {
            TrackerScrape_SetState(scrape, TRACKER_SCRAPE_STATE_PARSE);
            return 1;
        }
        int32_t result = 0;
        WebGet_GetResult(scrape->web, &result);
        scrape->error = TRACKER_SCRAPE_RETRIEVE;
        Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Error retrieving scrape %d", result);
        TrackerScrape_SetState(scrape, TRACKER_SCRAPE_STATE_IDLE);
        return 0;
    }
    case TRACKER_SCRAPE_STATE_PARSE:
    default: {
        const char *data = nullptr;
        int64_t length = 0;
        WebGet_GetData(scrape->web, &data, &length);
        int parsed = 0;
        // Checked before the length is narrowed to 32 bits. An empty or oversized answer counts as
        // a parse error.
        if (data && length > 0 && length <= TrackerAnswerLimit) {
            auto size = static_cast<int32_t>(length);
            auto *body = static_cast<uint8_t *>(Memory_Alloc(size + 1, OZUL_HERE));
            std::memcpy(body, data, static_cast<size_t>(size));
            parsed = TrackerScrape_ProcessResponse(scrape, body, static_cast<uint32_t>(size));
            Memory_Free(body, size + 1, OZUL_HERE);
        } else {
            scrape->error = TRACKER_SCRAPE_PARSE;
        }
        if (!parsed) {
            char text[TRACKER_TEXT_SIZE];
            TrackerScrape_GetError(scrape, text);
            Alert_Print(ALERT_ERROR, ALERT_LEVEL_NORMAL, "Unable to scrape tracker [%s (%d) / %s]", text,
                        scrape->error, scrape->failure);
        }
        // Back to idle whatever the parse gave; error still tells the outcome until the next setup
        // or reset clears it.
        TrackerScrape_SetState(scrape, TRACKER_SCRAPE_STATE_IDLE);
        return 0;
    }
    }
}

// Looks a name up among the keys alone: each round steps over the value, so a value that reads
// like the name is not mistaken for the key. Case is ignored and the first match wins. Null when
// there is none.
static MetaFileMemberStruct *TrackerScrape_FindValue(MetaFileMemberStruct *dictionary, const char *name)
{
    MetaFileMemberStruct *key = nullptr;
    for (int more = MetaFile_GetChild(dictionary, &key); more; more = MetaFile_GetNext(key, &key)) {
        MetaFileMemberStruct *value = nullptr;
        if (!MetaFile_GetNext(key, &value))
            return nullptr;
        const char *text = nullptr;
        int32_t length = 0;
        MetaFile_GetValue(key, &text, &length);
        if (text && Tracker_IsType(key, METAFILE_TYPE_STRING) && String_EqualNoCase(text, name))
            return value;
        key = value;
    }
    return nullptr;
}

// A missing field gives 0 silently and one of the wrong type gives 0 with a debug line, so a
// caller cannot tell either from a real zero.
static int64_t TrackerScrape_GetNumber(MetaFileMemberStruct *dictionary, const char *name)
{
    int64_t number = 0;
    MetaFileMemberStruct *value = TrackerScrape_FindValue(dictionary, name);
    if (value && !Tracker_ReadNumber(value, &number))
        Debug_Log("Scrape field %s of an unexpected type ignored\n", name);
    return number;
}

// version must hold 16 bytes. Up to 15 characters are taken, and it is left empty when the field
// is missing or not a string.
static void TrackerScrape_GetVersion(MetaFileMemberStruct *dictionary, char *version)
{
    version[0] = '\0';
    const char *text = nullptr;
    int32_t length = 0;
    MetaFileMemberStruct *value = TrackerScrape_FindValue(dictionary, "version");
    if (value && Tracker_ReadString(value, &text, &length))
        String_Format(version, 16, "%.*s", length > 15 ? 15 : length, text);
}

// A row ties a key of the answer to its XML element and to a field of the record, so reading and
// writing run over the same table and a new 64-bit field needs just its row here.
struct TrackerScrapeNumberField {
    const char *key;
    const char *element;
    int64_t TrackerScrapeResult::*field;
    int narrow; // written with "%d" (low 32 bits)
};

// The order matters: TrackerScrape_WriteFile reaches the three narrow rows by their indexes 0 to
// 2, and the others appear in the document as they stand here.
static const TrackerScrapeNumberField TrackerScrapeFields[] = {
    {"complete", "complete", &TrackerScrapeResult::complete, 1},
    {"incomplete", "incomplete", &TrackerScrapeResult::incomplete, 1},
    {"downloaded", "downloaded", &TrackerScrapeResult::downloaded, 1},
    {"bytesleft", "bytesLeft", &TrackerScrapeResult::bytesLeft, 0},
    {"bytesread", "bytesRead", &TrackerScrapeResult::bytesRead, 0},
    {"bytessent", "bytesSent", &TrackerScrapeResult::bytesSent, 0},
    {"inboundconnections", "inboundConnections", &TrackerScrapeResult::inboundConnections, 0},
    {"outboundconnections", "outboundConnections", &TrackerScrapeResult::outboundConnections, 0},
    {"bytesconfirmed", "bytesConfirmed", &TrackerScrapeResult::bytesConfirmed, 0},
    {"bytesdiscarded", "bytesDiscarded", &TrackerScrapeResult::bytesDiscarded, 0},
    {"bytescorrupt", "bytesCorrupt", &TrackerScrapeResult::bytesCorrupt, 0},
    {"webbytesread", "webBytesRead", &TrackerScrapeResult::webBytesRead, 0},
    {"webbytesconfirmed", "webBytesConfirmed", &TrackerScrapeResult::webBytesConfirmed, 0},
    {"webbytesdiscarded", "webBytesDiscarded", &TrackerScrapeResult::webBytesDiscarded, 0},
    {"webbytescorrupt", "webBytesCorrupt", &TrackerScrapeResult::webBytesCorrupt, 0},
    {"startTime", "startTime", &TrackerScrapeResult::startTime, 0},
};

static void TrackerScrape_AddText(XMLStruct *document, XMLNodeStruct *file, const char *name, const char *text)
{
    XMLNodeStruct *node = nullptr;
    XML_AddElement(document, file, &node, nullptr, name);
    XML_SetValue(node, document, text);
}

static void TrackerScrape_WriteFile(TrackerScrapeStruct *scrape, const TrackerScrapeResult *record)
{
    XMLNodeStruct *root = nullptr, *file = nullptr;
    // TrackerScrape_ProcessResponse makes sure that there is a root before a file is written under
    // it.
    XML_GetRoot(scrape->document, &root);
    XML_AddElement(scrape->document, root, &file, nullptr, "file");
    char text[TRACKER_URL_SIZE];
    Content_HashToHex(record->infoHash, text, sizeof text);
    TrackerScrape_AddText(scrape->document, file, "infohash", text);
    TrackerScrape_AddText(scrape->document, file, "name", record->name);
    // The three counts come first in the document, in this order.
    static const int order[] = {0, 1, 2};
    for (int index : order) {
        const TrackerScrapeNumberField &field = TrackerScrapeFields[index];
        // The cast keeps the low 32 bits: 4294967301 would be written as 5.
        String_Format(text, sizeof text, "%d", static_cast<int32_t>(record->*field.field));
        TrackerScrape_AddText(scrape->document, file, field.element, text);
    }
    for (const TrackerScrapeNumberField &field : TrackerScrapeFields) {
        // The narrow rows were written above. One placed outside the first three would be missed
        // by both loops.
        if (field.narrow)
            continue;
        String_Format(text, sizeof text, "%I64d", record->*field.field);
        TrackerScrape_AddText(scrape->document, file, field.element, text);
    }
    TrackerScrape_AddText(scrape->document, file, "version", record->version);
}

// Turns one entry of the files dictionary into a record, writes it to the document and stores it
// if its hash was asked for. 0, for an entry that is no dictionary or has no fields, ends the
// whole parse.
static int TrackerScrape_ProcessFile(TrackerScrapeStruct *scrape, MetaFileMemberStruct *key,
                                     MetaFileMemberStruct *value)
{
    MetaFileMemberStruct *child = nullptr;
    if (!value || !Tracker_IsType(value, METAFILE_TYPE_DICTIONARY) || !MetaFile_GetChild(value, &child))
        return 0;
    TrackerScrapeResult record = {};
    const char *hash = nullptr;
    int32_t hashLength = 0;
    MetaFile_GetValue(key, &hash, &hashLength);
    // A short key is taken as far as it goes; the rest of the hash stays zero.
    if (hash && hashLength > 0)
        std::memcpy(record.infoHash, hash, static_cast<size_t>(hashLength < 20 ? hashLength : 20));
    // Stands until the entry brings a name of its own.
    String_Copy(record.name, sizeof record.name, "unspecified");
    const char *name = nullptr;
    int32_t nameLength = 0;
    MetaFileMemberStruct *nameValue = TrackerScrape_FindValue(value, "name");
    if (nameValue && Tracker_ReadString(nameValue, &name, &nameLength))
        String_Format(record.name, sizeof record.name, "%.*s",
                      nameLength > TRACKER_URL_SIZE - 1 ? TRACKER_URL_SIZE - 1 : nameLength, name);
    // Fills the number fields through the table; those the tracker left out become 0.
    for (const TrackerScrapeNumberField &field : TrackerScrapeFields)
        record.*field.field = TrackerScrape_GetNumber(value, field.key);
    TrackerScrape_GetVersion(value, record.version);
    TrackerScrape_WriteFile(scrape, &record);
    TrackerScrapeResult *stored = nullptr;
    // An entry for a hash that was not added is in the document but has no record to fill.
    if (TrackerScrape_GetResult(scrape, record.infoHash, &stored))
        *stored = record;
    return 1;
}

// Reads a scrape answer, which has to begin with either a failure reason or the files dictionary;
// keys after that one are not read. Entries handled before a broken one stay in the document and
// in their records, although the result is then 0.
int TrackerScrape_ProcessResponse(TrackerScrapeStruct *scrape, uint8_t *body, uint32_t length)
{
    TrackerScrape_Check(scrape);
    OZUL_CHECK_POINTER(body);
    // Assumed from the start, so that the early returns below report a parse error unless they set
    // another code.
    scrape->error = TRACKER_SCRAPE_PARSE;
    MetaFileMemberStruct *root = nullptr, *key = nullptr, *value = nullptr;
    if (!MetaFile_LoadBuffer(scrape->reader, body, length) || !MetaFile_GetRoot(scrape->reader, &root) ||
        !Tracker_IsType(root, METAFILE_TYPE_DICTIONARY) || !MetaFile_GetChild(root, &key))
        return 0;
    XMLNodeStruct *files = nullptr;
    // The setup step has normally made the root already; an answer handed in without it gets one
    // here.
    if (!XML_GetRoot(scrape->document, &files))
        XML_AddElement(scrape->document, nullptr, &files, nullptr, "files");
    const char *name = nullptr;
    int32_t nameLength = 0;
    MetaFile_GetValue(key, &name, &nameLength);
    MetaFile_GetNext(key, &value);
    if (name && String_Equal(name, "failure reason")) {
        const char *text = nullptr;
        int32_t textLength = 0;
        if (!value || !Tracker_ReadString(value, &text, &textLength))
            return 0;
        String_Format(scrape->failure, sizeof scrape->failure, "%.*s", textLength, text);
        scrape->error = TRACKER_SCRAPE_FAILURE;
        return 0;
    }
    if (!name || !String_EqualNoCase(name, "files") || !value || !Tracker_IsType(value, METAFILE_TYPE_DICTIONARY))
        return 0;
    MetaFileMemberStruct *hash = nullptr;
    if (!MetaFile_GetChild(value, &hash))
        return 0;
    while (hash) {
        MetaFileMemberStruct *file = nullptr;
        MetaFile_GetNext(hash, &file);
        // A hash without an entry leaves file null, which is refused here, so the step below
        // starts from a real one.
        if (!TrackerScrape_ProcessFile(scrape, hash, file))
            return 0;
        MetaFile_GetNext(file, &hash);
    }
    scrape->error = TRACKER_SCRAPE_OK;
    return 1;
}
