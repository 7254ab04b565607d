// libtorrent_dht.cpp — python3-libtorrent DHT nodes for tests (libtorrent_dht.h).
#include "support/libtorrent_dht.h"

#include <fstream>
#include <sstream>

// Runs libtorrent DHT nodes against ours from a Python script that Start writes to the temporary
// folder and launches as a child. The script opens one session per address, points each at our
// node, sends three raw queries one by one, then polls the sessions' alerts until its deadline.
// Results come back only as printed lines, which the test waits for by prefix. PROBE lines come
// before any LEARNED, GETPEERS or ANNOUNCED line, because the alert loop starts after the probe.
// The deadline counts from the script's start, so up to 15 seconds of unanswered probes shorten
// that loop.
static const char kDhtScript[] = R"PY(
import sys, os, time, socket
import libtorrent as lt
our_port, nodes, seed_address, torrent, folder, seconds = sys.argv[1:7]
our = ('127.0.0.1', int(our_port))
deadline = time.time() + int(seconds)

def settings(address):
    return {'listen_interfaces': address + ':0', 'outgoing_interfaces': address, 'enable_dht': True,
            'enable_lsd': False, 'enable_upnp': False, 'enable_natpmp': False, 'dht_bootstrap_nodes': '',
            'dht_restrict_routing_ips': False, 'dht_restrict_search_ips': False,
            'dht_ignore_dark_internet': False, 'dht_enforce_node_id': False,
            'dht_prefer_verified_node_ids': False,
            'allow_multiple_connections_per_ip': True,
            'alert_mask': lt.alert.category_t.dht_notification | lt.alert.category_t.status_notification}

sessions = {}
for address in [a for a in nodes.split(',') if a]:
    sessions[address] = lt.session(settings(address))
seed = None
if seed_address != '-':
    plain = settings(seed_address)
    # Our first handshake is an obfuscated one that a peer accepting encryption holds
    # until a time-out; a plain seed refuses it at once and the plain one follows.
    plain.update({'in_enc_policy': lt.enc_policy.disabled, 'out_enc_policy': lt.enc_policy.disabled})
    seed = lt.session(plain)
    info = lt.torrent_info(torrent)
    handle = seed.add_torrent({'ti': info, 'save_path': folder, 'flags': lt.torrent_flags.seed_mode})
    sessions[seed_address] = seed
for address, s in sessions.items():
    while s.listen_port() == 0 and time.time() < deadline:
        time.sleep(0.01)
    print('NODE %s %d' % (address, s.listen_port()), flush=True)
    s.add_dht_node(our)
if seed:
    print('SEED %d' % seed.listen_port(), flush=True)

def probe():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(('127.0.0.9', 0))
    sock.settimeout(0.2)
    me = os.urandom(20)
    queries = {
        'ping': {b'y': b'q', b'q': b'ping', b't': b'p1', b'a': {b'id': me}},
        'find_node': {b'y': b'q', b'q': b'find_node', b't': b'f1', b'a': {b'id': me, b'target': os.urandom(20)}},
        'get_peers': {b'y': b'q', b'q': b'get_peers', b't': b'g1', b'a': {b'id': me, b'info_hash': os.urandom(20)}},
    }
    for name, query in queries.items():
        sock.sendto(lt.bencode(query), our)
        answer, until = None, time.time() + 5
        while answer is None and time.time() < until:
            try:
                data, _ = sock.recvfrom(1500)
            except socket.timeout:
                continue
            message = lt.bdecode(data)
            if isinstance(message, dict) and message.get(b'y') != b'q':
                answer = message
        why = ''
        if answer is None:
            why = 'no answer'
        elif answer.get(b'y') != b'r' or answer.get(b't') != query[b't']:
            why = 'not a response to it: %r' % answer
        elif not isinstance(answer.get(b'r'), dict) or len(answer[b'r'].get(b'id', b'')) != 20:
            why = 'no 20-byte id: %r' % answer
        elif name == 'find_node' and len(answer[b'r'].get(b'nodes', b'x')) % 26 != 0:
            why = 'nodes not compact: %r' % answer
        elif name == 'get_peers' and (b'token' not in answer[b'r'] or
                                      (b'nodes' not in answer[b'r'] and b'values' not in answer[b'r'])):
            why = 'no token with nodes or values: %r' % answer
        print('PROBE %s %s' % (name, 'BAD ' + why if why else 'OK'), flush=True)
    sock.close()

probe()
learned, announced = set(), set()
ids = {}
last_announce = 0
while time.time() < deadline:
    for address, s in sessions.items():
        if address not in ids:
            try:
                ids[address] = lt.sha1_hash(s.dht_state()[b'node-id'][0][:20])
            except Exception:
                pass
        if address in ids and address not in learned:
            s.dht_live_nodes(ids[address])
        for alert in s.pop_alerts():
            if isinstance(alert, lt.dht_live_nodes_alert):
                if any(tuple(n['endpoint']) == our for n in alert.nodes) and address not in learned:
                    learned.add(address)
                    print('LEARNED %s' % address, flush=True)
            elif isinstance(alert, lt.dht_get_peers_alert):
                print('GETPEERS %s %s' % (address, alert.info_hash), flush=True)
            elif isinstance(alert, lt.dht_announce_alert):
                if seed and str(alert.info_hash) == str(info.info_hash()) and address not in announced:
                    announced.add(address)
                    print('ANNOUNCED %s' % address, flush=True)
    if seed and not announced and time.time() - last_announce > 1.0:
        last_announce = time.time()
        handle.force_dht_announce()
    time.sleep(0.05)
)PY";

// Returns once the sessions are up, before the probes have finished, so their outcome has to be
// waited for separately. seedAddress should not also be in nodes: the script keeps sessions by
// address, and the seed would replace the plain node there. The seed's files must be complete in
// its folder, since seed mode takes them as present without checking them first.
bool LibtorrentDht::Start(int ourPort, const std::vector<std::string> &nodes, const SwarmContent *seed,
                          const std::string &seedAddress, int seconds)
{
    dir.Write("dht.py", kDhtScript);
    std::string list;
    for (const std::string &node : nodes)
        list += (list.empty() ? "" : ",") + node;
    // The order must match the script's unpacking of sys.argv[1:7], which fails unless there are
    // exactly six values after the script path. The "-" entries keep that count without a seed,
    // and "-" as the seed address is what turns seeding off.
    std::vector<std::string> args = {"/usr/bin/python3",
                                      dir.path + "/dht.py",
                                      std::to_string(ourPort),
                                      list,
                                      seed ? seedAddress : "-",
                                      seed ? seed->torrent : "-",
                                      seed ? seed->Folder() : "-",
                                      std::to_string(seconds)};
    if (!child.Start(args, dir.path + "/stderr.log"))
        return false;
    // SEED is printed after every NODE line and after each session was told of our node, so with a
    // seed all of them are ready. Without one, the first NODE line is enough and further sessions
    // may still be starting. With neither nodes nor seed no such line comes, and the result is
    // false.
    return !child.WaitForLine(seed ? "SEED" : "NODE", 20000).empty();
}

std::string LibtorrentDht::Log() const
{
    // Holds what the child wrote to its error stream, such as a Python traceback; a file that is
    // not there reads as empty text.
    std::ifstream in(dir.path + "/stderr.log");
    std::stringstream text;
    text << in.rdbuf();
    // Keeps the first 4000 characters, so in a long log the earliest errors stay and later ones
    // are cut.
    return text.str().substr(0, 4000);
}
