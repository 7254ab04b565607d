// Fuzz target: datagrams from remote DHT nodes. The input is up to four datagrams
// split at "\n--\n", handled in order by a fresh node that has a node in its tree,
// a search object and three queries waiting for answers; "@@@@", "$$$$" and "####"
// in the input become the transaction ids of the waiting ping, find_node and
// get_peers, so answers reach the answer handlers. A first byte with its low bit
// set sends from the address the queries went to. After each datagram the send
// loop builds the answers (the socket stays closed). Any crash, leak, sanitizer
// report or fatal stop is a fault.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/dht.h"

namespace {

const uint8_t kQueried[4] = {127, 0, 0, 9};
const uint8_t kStranger[4] = {127, 0, 0, 10};

void Substitute(std::string *text, const char *marker, const TransactionStruct *t)
{
    if (!t)
        return;
    for (size_t at = text->find(marker); at != std::string::npos; at = text->find(marker, at + 4))
        text->replace(at, 4, reinterpret_cast<const char *>(t->id), 4);
}

TransactionStruct *Last(DHTStruct *dht)
{
    TransactionStruct *t = dht->transactions;
    while (t && t->next)
        t = t->next;
    return t;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    bool fromQueried = data[0] & 1;
    std::string input(reinterpret_cast<const char *>(data) + 1, size - 1);
    DHTStruct *dht = nullptr;
    DHT_Create(&dht);
    std::string known(DHT_ID_SIZE, 'N');
    NodeStruct *node = DHT_NodeAdd(dht, reinterpret_cast<const uint8_t *>(known.data()), kQueried, 6881);
    ObjectStruct *object = nullptr;
    DHT_ObjectCreate(dht, &object);
    std::string hash(DHT_ID_SIZE, 'H');
    DHT_ObjectSetInfoHash(object, reinterpret_cast<const uint8_t *>(hash.data()));
    DHT_ObjectAddPeer(dht, object, kStranger, 7000);
    DHT_SendPing(dht, kQueried, 6881, nullptr);
    TransactionStruct *ping = Last(dht);
    DHT_SendFindNode(dht, kQueried, 6881, node, reinterpret_cast<const uint8_t *>(hash.data()));
    TransactionStruct *findNode = Last(dht);
    DHT_SendGetPeers(dht, kQueried, 6881, nullptr, object);
    TransactionStruct *getPeers = Last(dht);
    Substitute(&input, "@@@@", ping);
    Substitute(&input, "$$$$", findNode);
    Substitute(&input, "####", getPeers);

    std::vector<std::string> datagrams;
    for (size_t start = 0; datagrams.size() < 4;) {
        size_t end = input.find("\n--\n", start);
        datagrams.push_back(input.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = end + 4;
    }
    for (const std::string &d : datagrams) {
        if (d.empty() || d.size() > DHT_RECEIVE_SIZE)
            continue;
        DHT_ProcessPacket(dht, reinterpret_cast<const uint8_t *>(d.data()), static_cast<int32_t>(d.size()),
                          fromQueried ? kQueried : kStranger, fromQueried ? 6881 : 7000);
        DHT_ProcessTransactions(dht);
    }
    DHT_ObjectRelease(dht, object);
    DHT_ObjectDestroy(dht, &object);
    DHT_Destroy(&dht);
    return 0;
}
