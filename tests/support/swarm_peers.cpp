// BitTorrent counterparts for tests and benchmarks (see swarm_peers.h).
#include "swarm_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <sstream>

// One script for every libtorrent role: "make" writes the content and its metainfo,
// "run" seeds or leeches. Its configuration is one JSON argument.
static const char kLibtorrentScript[] = R"PY(
import sys, os, time, json, random, signal
import libtorrent as lt
c = json.loads(sys.argv[1])

def make():
    os.makedirs(c['folder'], exist_ok=True)
    path = os.path.join(c['folder'], c['name'])
    if not (c['reuse'] and os.path.exists(path) and os.path.getsize(path) == c['size']):
        generator = random.Random(c['seed'])
        with open(path, 'wb') as f:
            left = c['size']
            while left > 0:
                f.write(generator.randbytes(min(left, 1 << 20)))
                left -= 1 << 20
    fs = lt.file_storage()
    lt.add_files(fs, path)
    ct = lt.create_torrent(fs, c['piece'], flags=lt.create_torrent.v1_only)
    for url in c['trackers']:
        ct.add_tracker(url)
    lt.set_piece_hashes(ct, c['folder'])
    metainfo = ct.generate()
    # Our engine's own key for HTTP sources: a list of lists of base URLs.
    if c['reliable']:
        metainfo[b'reliable-list'] = [[url.encode() for url in c['reliable']]]
    with open(c['torrent'], 'wb') as f:
        f.write(lt.bencode(metainfo))
    print('HASH %s' % str(lt.torrent_info(c['torrent']).info_hash()), flush=True)

class Ended(Exception):
    pass

def ended(*_):
    raise Ended()

def run():
    policy = {'disabled': lt.enc_policy.disabled, 'enabled': lt.enc_policy.enabled,
              'forced': lt.enc_policy.forced}[c['encryption']]
    level = {'plaintext': lt.enc_level.plaintext, 'rc4': lt.enc_level.rc4, 'both': lt.enc_level.both}[c['level']]
    tcp, utp = c['transport'] in ('tcp', 'both'), c['transport'] in ('utp', 'both')
    ses = lt.session({'listen_interfaces': c['address'] + ':0', 'outgoing_interfaces': c['address'],
                      'enable_dht': False, 'enable_lsd': False, 'enable_upnp': False, 'enable_natpmp': False,
                      'out_enc_policy': policy, 'in_enc_policy': policy, 'allowed_enc_level': level,
                      'prefer_rc4': c['level'] == 'rc4', 'enable_outgoing_tcp': tcp, 'enable_incoming_tcp': tcp,
                      'enable_outgoing_utp': utp, 'enable_incoming_utp': utp,
                      'allow_multiple_connections_per_ip': True, 'announce_to_all_trackers': True,
                      'alert_mask': lt.alert.category_t.storage_notification,
                      # A corrupt peer serves what is on its disk: its own check is what it skips.
                      'disable_hash_checks': c['role'] == 'corrupt',
                      'upload_rate_limit': c['upload_limit']})
    # A checked seeder reads and hashes its data before it serves, not on each first request.
    if c['upload_limit']:
        # Peers on this machine are in a class without limits: put every address in the global one.
        everyone = lt.ip_filter()
        everyone.add_rule('0.0.0.0', '255.255.255.255', 1 << lt.session.global_peer_class_id)
        ses.set_peer_class_filter(everyone)
    flags = lt.torrent_flags.seed_mode if c['role'] != 'leech' and not c['check'] else 0
    h = ses.add_torrent({'ti': lt.torrent_info(c['torrent']), 'save_path': c['folder'], 'flags': flags})
    deadline = time.time() + c['seconds']
    # A connection that arrives before the torrent runs is dropped, and the dialler
    # then waits a long while before it tries again: report the port only then (a
    # checked seeder reports it while it hashes, and "SEEDING" once it serves).
    running = (lt.torrent_status.downloading, lt.torrent_status.finished, lt.torrent_status.seeding) + \
              ((lt.torrent_status.checking_files,) if c['check'] else ())
    while (ses.listen_port() == 0 or h.status().state not in running) and time.time() < deadline:
        time.sleep(0.01)
    print('PORT %d' % ses.listen_port(), flush=True)
    for target in c['connect']:
        address, port = target.rsplit(':', 1)
        h.connect_peer((address, int(port)))
    # Pieces pass their check before all of them reach the file: "DONE" means on disk.
    def flush_to_disk():
        h.flush_cache()
        end = time.time() + 10
        while time.time() < end:
            if any(isinstance(a, lt.cache_flushed_alert) for a in ses.pop_alerts()):
                return
            ses.wait_for_alert(100)
    # Every peer seen moving data, by how it is connected (bit 17 of the flags is uTP).
    peers, done, failed, seeding = set(), c['role'] != 'leech', False, False
    st = h.status()
    try:
        while time.time() < deadline:
            st = h.status()
            for p in h.get_peer_info():
                if p.total_download or p.total_upload:
                    peers.add('%s:%d/%s/%s' % (p.ip[0], p.ip[1], 'utp' if p.flags & (1 << 17) else 'tcp',
                                              'rc4' if p.flags & lt.peer_info.rc4_encrypted else 'plain'))
            if c['role'] == 'seed' and st.is_seeding and not seeding:
                seeding = True
                print('SEEDING', flush=True)
            if st.total_failed_bytes and not failed:
                failed = True
                print('FAILED %d' % st.total_failed_bytes, flush=True)
            if not done and st.is_seeding:
                done = True
                flush_to_disk()
                print('DONE down=%d failed=%d peers=%s' % (st.total_payload_download, st.total_failed_bytes,
                                                           ' '.join(sorted(peers))), flush=True)
                if c['exit_when_done']:
                    break
            time.sleep(0.02)
    except Ended:
        pass
    print('END up=%d down=%d failed=%d peers=%s' % (st.total_payload_upload, st.total_payload_download,
                                                    st.total_failed_bytes, ' '.join(sorted(peers))), flush=True)

signal.signal(signal.SIGTERM, ended)
make() if c['mode'] == 'make' else run()
)PY";

// A file that cannot be opened reads as "", the same as an empty one. Callers that print an error
// log can therefore use it without checking that the log exists.
static std::string SwarmReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Only quotes and backslashes are escaped, so a\"b\" style paths survive, but control characters
// pass through unchanged and the text must not contain them.
static std::string SwarmJsonText(const std::string &text)
{
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

// The comma goes before every item but the first: no items give [], and a and b give ["a","b"].
static std::string SwarmJsonList(const std::vector<std::string> &items)
{
    std::string list = "[";
    for (size_t i = 0; i < items.size(); i++)
        list.append(i ? "," : "").append(SwarmJsonText(items[i]));
    return list + "]";
}

// ---- SwarmChild --------------------------------------------------------------------

bool SwarmChild::Start(const std::vector<std::string> &args, const std::string &errorFile, const std::string &netns)
{
    // An earlier child must be gone and its reader joined before lines and ended are reset,
    // because that thread writes both.
    Stop();
    lines.clear();
    ended = false;
    exitCode = -1;
    std::vector<std::string> full;
    if (!netns.empty())
        full = {"ip", "netns", "exec", netns};
    full.insert(full.end(), args.begin(), args.end());
    errorLog = errorFile;
    int pipeFds[2];
    // Close-on-exec keeps the pipe ends out of programs started later. A write end held open by
    // another process would keep the reader from seeing the end of output. The copy that dup2
    // makes on descriptor 1 does not carry the flag, so it survives the exec.
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return false;
    pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], 1);
        int fd = open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0)
            dup2(fd, 2);
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0)
            dup2(null, 0);
        // argv points into the strings of full, which stays alive until execvp replaces the
        // process.
        std::vector<char *> argv;
        for (const std::string &a : full)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // _exit skips the exit handlers and the buffered output copied from the parent, which must
        // not run or be written twice.
        _exit(127);
    }
    // The parent drops its own write end; otherwise read would never return 0 and joining the
    // reader would hang.
    close(pipeFds[1]);
    out = pipeFds[0];
    // The read end is already stored in out at this point, so a later Stop closes it even though
    // no child was created.
    if (pid < 0)
        return false;
    reader = std::thread([this] {
        std::string line;
        char buffer[4096];
        for (ssize_t n; (n = read(out, buffer, sizeof buffer)) > 0;) {
            for (ssize_t i = 0; i < n; i++) {
                // A carriage return ends a line too, so progress text that is redrawn in place
                // arrives as separate lines. Empty lines are dropped, which also covers the gap
                // inside a CR LF pair.
                if (buffer[i] != '\n' && buffer[i] != '\r') {
                    line += buffer[i];
                    continue;
                }
                if (line.empty())
                    continue;
                // The lock is taken per finished line and not around read, so waiting callers can
                // look at lines while the child is silent.
                std::lock_guard<std::mutex> lock(mutex);
                lines.push_back(line);
                line.clear();
                changed.notify_all();
            }
        }
        std::lock_guard<std::mutex> lock(mutex);
        // Output that ends without a newline still counts as a line. Setting ended under the same
        // lock wakes waiters that would otherwise sleep until their timeout.
        if (!line.empty())
            lines.push_back(line);
        ended = true;
        changed.notify_all();
    });
    return true;
}

// Returns the first line with the prefix, searching from the start of the output each time, so a
// line printed before the call is found and a repeated call gives the same line. The result is ""
// on timeout or when the output ends without a match.
std::string SwarmChild::WaitForLine(const std::string &prefix, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex);
    std::string found;
    changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        for (const std::string &line : lines)
            if (line.rfind(prefix, 0) == 0) {
                found = line;
                return true;
            }
        return ended;
    });
    return found;
}

std::vector<std::string> SwarmChild::Lines()
{
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
}

// Collects the child if it has ended. With WNOHANG it returns false while the child still runs;
// with 0 it blocks. When there is no child it returns true and leaves exitCode as it was.
bool SwarmChild::Reap(int options)
{
    if (pid <= 0)
        return true;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, options, &usage) != pid)
        return false;
    // Death by a signal is reported as a shell does it, as 128 plus the signal number: SIGKILL,
    // which is 9, gives 137.
    exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // User and system time are added together: 1 s and 200000 µs of user time with 0 s and 300000
    // µs of system time give 1.5.
    cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    // Once reaped, the number may be given to another process, so it is forgotten before Stop
    // could send it a signal.
    pid = -1;
    return true;
}

// Checks every 10 ms, and at least once even with a timeout of 0. A timeout leaves the child
// running.
bool SwarmChild::WaitForExit(int timeoutMs)
{
    for (int waited = 0; waited <= timeoutMs; waited += 10) {
        if (Reap(WNOHANG))
            return true;
        // poll without descriptors is just a sleep of 10 ms.
        poll(nullptr, 0, 10);
    }
    return false;
}

// Asks with SIGTERM first, so that a program can print its last lines, and kills it if it is still
// there after about 3 s. It can be called again, or with nothing started.
void SwarmChild::Stop()
{
    if (pid > 0) {
        kill(pid, SIGTERM);
        if (!WaitForExit(3000)) {
            kill(pid, SIGKILL);
            Reap(0);
        }
    }
    // The reader ends when the last write end of the pipe closes, which is why the child is ended
    // first. The descriptor is closed only after the join, so the thread never reads from a closed
    // or reused number.
    if (reader.joinable())
        reader.join();
    if (out >= 0) {
        close(out);
        out = -1;
    }
}

// ---- SwarmContent ------------------------------------------------------------------

static bool SwarmRunScript(const HttpTempDir &dir, const std::string &config, SwarmChild &child,
                           const std::string &netns = "")
{
    // The script is written out anew for each run. Its configuration goes in as one argument with
    // no shell between, so the JSON needs no further quoting.
    dir.Write("peer.py", kLibtorrentScript);
    // The python3 first on PATH may be a build that cannot import libtorrent.
    return child.Start({"/usr/bin/python3", dir.path + "/peer.py", config}, dir.path + "/stderr.log", netns);
}

// Stores the size, piece length and seed before writing, because Retrack builds the metainfo again
// from these fields.
bool SwarmContent::Make(int64_t bytes, int32_t pieceLength, const std::vector<std::string> &trackers,
                        const std::vector<std::string> &reliable, int seed)
{
    size = bytes;
    piece = pieceLength;
    generator = seed;
    return Write(trackers, reliable, false);
}

// Keeps the data file when its size still matches and makes only the metainfo again. Trackers lie
// outside the info dictionary, so the info hash stays the same; reliable sources are left out of
// the new metainfo.
bool SwarmContent::Retrack(const std::vector<std::string> &trackers)
{
    return Write(trackers, {}, true);
}

bool SwarmContent::Write(const std::vector<std::string> &trackers, const std::vector<std::string> &reliable,
                         bool reuse)
{
    torrent = dir.path + "/content.torrent";
    // The script looks these keys up by name, and a missing one ends it with an exception, so a
    // key must be added or renamed on both sides.
    std::string config = "{\"mode\":\"make\",\"folder\":" + SwarmJsonText(Folder()) + ",\"name\":" +
                         SwarmJsonText(name) + ",\"size\":" + std::to_string(size) +
                         ",\"piece\":" + std::to_string(piece) + ",\"torrent\":" + SwarmJsonText(torrent) +
                         ",\"trackers\":" + SwarmJsonList(trackers) + ",\"reliable\":" + SwarmJsonList(reliable) +
                         ",\"seed\":" + std::to_string(generator) + ",\"reuse\":" + (reuse ? "true" : "false") +
                         "}";
    SwarmChild child;
    if (!SwarmRunScript(dir, config, child))
        return false;
    // Ten minutes leave room for generating and hashing large content. If the script dies, the
    // wait ends early, because the output ends with it.
    std::string line = child.WaitForLine("HASH ", 600000);
    // exitCode is -1 until the child is reaped, so this wait has to come before the check below.
    child.WaitForExit(5000);
    // The line is "HASH " and 40 hex digits, 5 + 40 = 45 characters.
    if (line.size() != 45 || child.exitCode != 0) {
        std::fprintf(stderr, "the content was not made: %s\n", SwarmReadFile(child.errorLog).c_str());
        return false;
    }
    infoHashHex = line.substr(5);
    infoHash.clear();
    // Two hex digits make one byte, so the 40 digits become the 20 raw bytes of the hash; "1f"
    // becomes 31.
    for (int i = 0; i < 20; i++)
        infoHash += static_cast<char>(std::stoi(infoHashHex.substr(2 * i, 2), nullptr, 16));
    return true;
}

// Copies the data with one byte changed per offset, for a peer that serves bad pieces. Every
// offset is checked before the file is written, so a bad one leaves no new copy, though the folder
// may have been created.
bool SwarmContent::WriteCorruptCopy(const std::string &folder, const std::vector<int64_t> &offsets) const
{
    mkdir(folder.c_str(), 0700);
    std::string data = SwarmReadFile(DataPath());
    if (static_cast<int64_t>(data.size()) != size)
        return false;
    for (int64_t offset : offsets) {
        if (offset < 0 || offset >= size)
            return false;
        // Inverting the bits changes any value, 0x00 to 0xFF for example. An offset listed twice
        // is inverted back, so offsets must differ.
        data[static_cast<size_t>(offset)] = static_cast<char>(~data[static_cast<size_t>(offset)]);
    }
    std::ofstream(folder + "/" + name, std::ios::binary) << data;
    return true;
}

// Compares in blocks of 1 MiB, so large files are never held in memory whole.
bool SwarmContent::Matches(const std::string &path) const
{
    std::ifstream a(DataPath(), std::ios::binary), b(path, std::ios::binary);
    if (!a || !b)
        return false;
    std::vector<char> x(1 << 20), y(1 << 20);
    while (a && b) {
        a.read(x.data(), static_cast<std::streamsize>(x.size()));
        b.read(y.data(), static_cast<std::streamsize>(y.size()));
        // gcount is compared first: files of different length differ here in the block where the
        // shorter one ends, and memcmp looks only at bytes that were really read.
        if (a.gcount() != b.gcount() || std::memcmp(x.data(), y.data(), static_cast<size_t>(a.gcount())) != 0)
            return false;
    }
    // A short read at the end of a file sets eof, whereas a read error ends the loop without it
    // and must not count as a match.
    return a.eof() && b.eof();
}

// ---- LibtorrentSwarmPeer -----------------------------------------------------------

bool LibtorrentSwarmPeer::Start(const SwarmContent &content, const LibtorrentOptions &options)
{
    // A folder given in the options wins. Otherwise a leech gets an empty one of its own, while
    // other roles serve straight from the content's folder and need no copy.
    folder = options.folder.empty() ? (options.role == "leech" ? dir.path + "/data" : content.Folder())
                                    : options.folder;
    mkdir(folder.c_str(), 0700);
    std::string config = "{\"mode\":\"run\",\"role\":" + SwarmJsonText(options.role) +
                         ",\"address\":" + SwarmJsonText(options.address) +
                         ",\"encryption\":" + SwarmJsonText(options.encryption) +
                         ",\"level\":" + SwarmJsonText(options.level) +
                         ",\"transport\":" + SwarmJsonText(options.transport) +
                         ",\"torrent\":" + SwarmJsonText(content.torrent) + ",\"folder\":" + SwarmJsonText(folder) +
                         ",\"connect\":" + SwarmJsonList(options.connect) +
                         ",\"seconds\":" + std::to_string(options.seconds) +
                         ",\"exit_when_done\":" + (options.exitWhenDone ? "true" : "false") +
                         ",\"check\":" + (options.check ? "true" : "false") +
                         ",\"upload_limit\":" + std::to_string(options.uploadLimit) + "}";
    if (!SwarmRunScript(dir, config, child, options.netns))
        return false;
    std::string line = child.WaitForLine("PORT ", 20000);
    // The number follows the 5 characters of "PORT ". Zero covers both a missing line and a script
    // that gave up before it was listening, and both count as a failed start.
    port = line.empty() ? 0 : std::atoi(line.c_str() + 5);
    if (port == 0) {
        std::fprintf(stderr, "libtorrent did not start: %s\n", SwarmReadFile(child.errorLog).c_str());
        child.Stop();
        return false;
    }
    return true;
}

// SIGTERM makes the script leave its loop and print its totals. Stop has joined the reader by
// then, so all lines are in and a timeout of 0 is enough. The result is "" if the script had to be
// killed first.
std::string LibtorrentSwarmPeer::Finish()
{
    child.Stop();
    return child.WaitForLine("END", 0);
}

// ---- TransmissionSeed --------------------------------------------------------------

bool TransmissionSeed::Start(const SwarmContent &content, const std::string &address, int encryption, bool utp)
{
    for (int attempt = 0; attempt < 3; attempt++) {
        port = HttpFreePort();
        // Each attempt has its own folder, so nothing saved by a failed attempt is picked up by
        // the next one.
        std::string config = dir.path + "/config" + std::to_string(attempt);
        mkdir(config.c_str(), 0700);
        std::ostringstream settings;
        settings << "{\"bind-address-ipv4\": \"" << address << "\", \"bind-address-ipv6\": \"::1\","
                 << " \"dht-enabled\": false, \"lpd-enabled\": false, \"pex-enabled\": false,"
                 << " \"port-forwarding-enabled\": false, \"utp-enabled\": " << (utp ? "true" : "false") << ","
                 << " \"encryption\": " << encryption << ", \"peer-port\": " << port << "}\n";
        std::ofstream(config + "/settings.json") << settings.str();
        // Its progress goes through stdio, which holds it back in a pipe.
        if (!child.Start({"stdbuf", "-o0", "transmission-cli", "-g", config, "-w", content.Folder(), "-p", std::to_string(port),
                          content.torrent},
                         dir.path + "/stderr.log"))
            return false;
        // It seeds on even when its peer port is taken (the free port is free on
        // 127.0.0.1 only): then nobody could reach it, so another port is tried.
        if (!child.WaitForLine("Seeding", 30000).empty() &&
            SwarmReadFile(child.errorLog).find("Couldn't bind port " + std::to_string(port) + " on " + address + ":") ==
                std::string::npos)
            return true;
        // A program that is missing also ends here: its output ends at once, so the 30 s wait
        // returns early with "".
        std::fprintf(stderr, "transmission did not seed: %s\n", SwarmReadFile(child.errorLog).c_str());
        child.Stop();
    }
    return false;
}

// ---- Aria2Leech --------------------------------------------------------------------

bool Aria2Leech::Start(const SwarmContent &content, const std::string &address, bool requireEncryption,
                       const std::string &netns)
{
    port = HttpFreePort();
    std::vector<std::string> args = {"aria2c", "--dir=" + dir.path + "/out", "--interface=" + address,
                                     "--listen-port=" + std::to_string(port), "--enable-dht=false",
                                     "--enable-dht6=false", "--bt-enable-lpd=false", "--enable-peer-exchange=false",
                                     "--disable-ipv6=true", "--seed-time=0", "--file-allocation=none",
                                     "--summary-interval=0", "--console-log-level=notice", "--bt-stop-timeout=120"};
    if (requireEncryption)
        args.push_back("--bt-force-encryption=true");
    args.push_back(content.torrent);
    return child.Start(args, dir.path + "/stderr.log", netns);
}

// False stands for both a timeout, where aria2 is still running, and a failed download; Log helps
// to tell them apart.
bool Aria2Leech::WaitForComplete(int timeoutMs)
{
    return child.WaitForExit(timeoutMs) && child.exitCode == 0;
}

std::string Aria2Leech::Log()
{
    std::vector<std::string> lines = child.Lines();
    std::string text;
    // Keeps the last 20 lines: with 25 lines it starts at index 5. The size is tested first
    // because the subtraction is unsigned and would wrap around for a shorter list.
    for (size_t i = lines.size() > 20 ? lines.size() - 20 : 0; i < lines.size(); i++)
        text += lines[i] + "\n";
    return text;
}

// ---- OpentrackerPeer ---------------------------------------------------------------

bool OpentrackerPeer::Start(const std::vector<std::string> &hexHashes, int wanted)
{
    port = wanted ? wanted : HttpFreePort();
    std::string list;
    for (std::string hash : hexHashes) {
        for (char &c : hash)
            c = static_cast<char>(tolower(c));
        list += hash + "\n";
    }
    dir.Write("whitelist", list);
    // opentracker reads its whitelist after giving up root.
    chmod(dir.path.c_str(), 0755);
    chmod((dir.path + "/whitelist").c_str(), 0644);
    std::string p = std::to_string(port);
    // The tracker uses the same port number for TCP and UDP. The whitelist is named relative to
    // the folder given with -d.
    std::vector<std::string> args = {"opentracker", "-i", address, "-p", p, "-P", p, "-d", dir.path, "-w", "whitelist"};
    // The namespace prefix must be in place before the fork, since argv is built from args in the
    // child.
    if (!netns.empty())
        args.insert(args.begin(), {"ip", "netns", "exec", netns});
    pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    if (pid <= 0)
        return false;
    // Any answer will do here, even an error page, as it proves that the port is open. Get returns
    // "" while connections are refused. On giving up, pid stays set, so Stop still ends the
    // process.
    for (int waited = 0; Get("/").empty(); waited += 10) {
        if (waited > 5000)
            return false;
        poll(nullptr, 0, 10);
    }
    return hexHashes.empty() || WaitForWhitelist(hexHashes[0]);
}

// Puts a percent sign before each pair of digits, so that the query carries raw bytes: "ab12"
// becomes "%ab%12", and a full hash of 40 digits takes 60 characters.
static std::string SwarmUrlHash(const std::string &hexHash)
{
    std::string form;
    for (size_t i = 0; i + 1 < hexHash.size(); i += 2)
        form.append("%").append(hexHash, i, 2);
    return form;
}

bool OpentrackerPeer::WaitForSeeders(const std::string &hexHash, int seeders, int timeoutMs) const
{
    std::string wanted = "completei" + std::to_string(seeders) + "e";
    // Only the pauses count towards the timeout, not the time the requests take. A timeout of 0
    // still asks once.
    for (int waited = 0; waited <= timeoutMs; waited += 20) {
        if (Get("/scrape?info_hash=" + SwarmUrlHash(hexHash)).find(wanted) != std::string::npos)
            return true;
        poll(nullptr, 0, 20);
    }
    return false;
}

// The whitelist is read by a thread of its own after the port opens: announce a
// throwaway peer until the hash is let in, then take that peer out again.
bool OpentrackerPeer::WaitForWhitelist(const std::string &hexHash) const
{
    // The peer announces with left=0 and so counts as a seeder until it is taken out; left behind,
    // it would add to the numbers that a later scrape returns.
    const std::string probe =
        "/announce?info_hash=" + SwarmUrlHash(hexHash) + "&peer_id=ZZZZZZZZZZZZZZZZZZZZ&port=1&left=0&compact=1&event=";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string answer = Get(probe + "started");
        // The status alone is not enough, because a tracker may refuse an announce in the body of
        // a 200 answer. An interval shows that the announce was accepted.
        if (answer.find(" 200 ") != std::string::npos && answer.find("interval") != std::string::npos &&
            answer.find("not authorized") == std::string::npos)
            return Get(probe + "stopped").find(" 200 ") != std::string::npos;
        poll(nullptr, 0, 20);
    }
    return false;
}

// Runs work inside a named network namespace, or directly when the name is empty. False means that
// the namespace could not be entered and work did not run.
bool SwarmInNetns(const std::string &netns, const std::function<void()> &work)
{
    if (netns.empty()) {
        work();
        return true;
    }
    bool entered = false;
    // setns moves only the calling thread, so a short-lived thread enters the namespace and the
    // caller stays where it is. Joining it at once keeps the captured references valid and makes
    // the call synchronous.
    std::thread([&] {
        int fd = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
        entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0)
            close(fd);
        if (entered)
            work();
    }).join();
    return entered;
}

// Returns the whole answer with status line and headers, which is where callers look for " 200 ".
// It is "" when the namespace could not be entered or the connection was refused.
std::string OpentrackerPeer::Get(const std::string &target) const
{
    std::string answer;
    SwarmInNetns(netns, [&] {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
            // With HTTP/1.0 the server closes the connection after its answer, so reading until 0
            // gets all of it without parsing a length.
            HttpSendAll(fd, "GET " + target + " HTTP/1.0\r\n\r\n");
            char buffer[4096];
            for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
                answer.append(buffer, static_cast<size_t>(n));
        }
        close(fd);
    });
    return answer;
}

// Waits until the process has really gone, so its port is free again on return; a second call does
// nothing.
void OpentrackerPeer::Stop()
{
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    pid = -1;
}

// ---- NetnsPair ---------------------------------------------------------------------

static bool SwarmRun(const std::vector<std::string> &args, std::string *why)
{
    SwarmChild child;
    HttpTempDir dir;
    if (!child.Start(args, dir.path + "/stderr.log") || !child.WaitForExit(10000) || child.exitCode != 0) {
        // Ends a command that timed out, so that its log is complete before it is read.
        child.Stop();
        *why = SwarmCommandText(args) + "failed: " + SwarmReadFile(child.errorLog);
        return false;
    }
    return true;
}

// Each word is followed by a space, the last one too, so callers append their text directly.
std::string SwarmCommandText(const std::vector<std::string> &args)
{
    std::string command;
    for (const std::string &a : args)
        command += a + " ";
    return command;
}

// Finds namespaces named prefix-pid-side whose process no longer exists. Without a /run/netns
// folder the iterator reports an error and the list stays empty.
std::vector<std::string> SwarmStaleNetns(const std::string &prefix)
{
    std::vector<std::string> stale;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/run/netns", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        std::string name = it->path().filename().string();
        int owner = 0;
        char side = 0;
        // sscanf ignores what follows the last field, so the name is rebuilt and compared:
        // prefix-12-ab parses, but does not equal prefix-12-a. Owners of 0 or below are dropped
        // before kill, which would take them for process groups. Only ESRCH proves that the owner
        // is gone; EPERM means that it exists under another user.
        if (std::sscanf(name.c_str(), (prefix + "-%d-%c").c_str(), &owner, &side) != 2 || owner <= 0 ||
            name != prefix + "-" + std::to_string(owner) + "-" + side || kill(owner, 0) == 0 || errno != ESRCH)
            continue;
        stale.push_back(name);
    }
    return stale;
}

// Failures are ignored, since a leftover that cannot be deleted does not stop a new pair, whose
// names carry this process's own pid.
static void NetnsPair_RemoveStale()
{
    for (const std::string &name : SwarmStaleNetns("quenbry")) {
        std::string ignored;
        SwarmRun({"ip", "netns", "del", name}, &ignored);
    }
}

// Builds two namespaces joined by a veth pair, with one address at each end. The prefix and the
// ending of the names must match what SwarmStaleNetns looks for, or leftovers would not be found.
bool NetnsPair::Create(std::string *why)
{
    if (geteuid() != 0) {
        *why = "network namespaces need root";
        return false;
    }
    NetnsPair_RemoveStale();
    int n = static_cast<int>(getpid() % 250) + 1;
    std::string tag = std::to_string(getpid());
    // Both links start out in the current namespace, so the pid keeps their names apart from those
    // of other runs. Linux allows 15 characters for such a name, so the prefix has to stay short.
    std::string links[2] = {"qba" + tag, "qbb" + tag};
    for (int i = 0; i < 2; i++) {
        names[i] = "quenbry-" + tag + (i ? "-b" : "-a");
        addresses[i] = "10.77." + std::to_string(n) + "." + std::to_string(i + 1);
    }
    if (!SwarmRun({"ip", "netns", "add", names[0]}, why) || !SwarmRun({"ip", "netns", "add", names[1]}, why) ||
        !SwarmRun({"ip", "link", "add", links[0], "type", "veth", "peer", "name", links[1]}, why)) {
        Destroy();
        return false;
    }
    for (int i = 0; i < 2; i++) {
        // The move comes first because the later commands look for the link inside the namespace,
        // and a link loses its addresses when it is moved.
        if (!SwarmRun({"ip", "link", "set", links[i], "netns", names[i]}, why) ||
            !SwarmRun({"ip", "-n", names[i], "addr", "add", addresses[i] + "/24", "dev", links[i]}, why) ||
            !SwarmRun({"ip", "-n", names[i], "link", "set", links[i], "up"}, why) ||
            !SwarmRun({"ip", "-n", names[i], "link", "set", "lo", "up"}, why)) {
            Destroy();
            return false;
        }
    }
    return true;
}

// Adds a further address to one end and returns it, or "" on failure. Create must have succeeded
// in this same process, because the link name is built again from the pid.
std::string NetnsPair::AddAddress(int side, int host)
{
    std::string address = addresses[side].substr(0, addresses[side].rfind('.') + 1) + std::to_string(host);
    std::string link = (side ? "qbb" : "qba") + std::to_string(getpid()), why;
    if (!SwarmRun({"ip", "-n", names[side], "addr", "add", address + "/24", "dev", link}, &why)) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return "";
    }
    return address;
}

void NetnsPair::Destroy()
{
    // Deleting a namespace takes its end of the veth pair, and so the pair, with it.
    std::string ignored;
    // names is filled before the first command runs, so this also serves a Create that failed
    // halfway; deleting a namespace that was never made just fails and is ignored.
    for (std::string &name : names)
        if (!name.empty()) {
            SwarmRun({"ip", "netns", "del", name}, &ignored);
            // An empty name marks the side as gone, so a second call skips it.
            name.clear();
        }
}
