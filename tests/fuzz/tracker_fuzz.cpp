// Fuzz target: tracker answers. The first byte picks the reader: even, an announce
// answer through the tracker source's parser into a candidate list behind an IP
// filter; odd, a scrape answer into the result document and records. Any crash,
// leak, sanitizer report or fatal stop is a fault.
#include <cstdint>
#include <cstring>
#include <memory>

#include "base/ipfilter.h"
#include "base/iplist.h"
#include "base/tracker.h"

namespace {

struct TrackerFuzzState {
    TrackerStruct *tracker = nullptr;
    TrackerMemberStruct *member = nullptr;
    IPListStruct *peers = nullptr;
    IPFilterStruct *filter = nullptr;
    TrackerScrapeStruct *scrape = nullptr;
    TrackerFuzzState()
    {
        Tracker_Create(&tracker);
        IPList_Create(&peers);
        IPFilter_Create(&filter);
        const uint8_t first[4] = {10, 0, 0, 0}, last[4] = {10, 255, 255, 255};
        IPFilter_AddRange(filter, first, last, "fuzz");
        TrackerHost host = {};
        host.peers = peers;
        host.filter = filter;
        Tracker_SetHost(tracker, &host);
        Tracker_AddMember(tracker, "http://127.0.0.1:1/announce", &member);
        TrackerScrape_Create(&scrape);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static TrackerFuzzState state;
    if (size < 1 || size > (1u << 20))
        return 0;
    // Exactly the input bytes (the readers may decipher in place).
    size_t length = size - 1;
    std::unique_ptr<uint8_t[]> copy(new uint8_t[length > 0 ? length : 1]);
    if (length > 0)
        memcpy(copy.get(), data + 1, length);
    if (data[0] & 1) {
        static const uint8_t hash[20] = {1, 2, 3};
        TrackerScrape_Reset(state.scrape);
        TrackerScrape_AddInfoHash(state.scrape, hash);
        TrackerScrape_ProcessResponse(state.scrape, copy.get(), static_cast<uint32_t>(length));
    } else {
        TrackerMember_ProcessResponse(state.tracker, state.member, copy.get(), static_cast<uint32_t>(length));
        // Keep the list from filling up over a long run.
        IPList_Clear(state.peers);
    }
    return 0;
}
