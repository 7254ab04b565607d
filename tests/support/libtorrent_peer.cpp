// libtorrent_peer.cpp — python3-libtorrent as a test peer (libtorrent_peer.h).
#include "support/libtorrent_peer.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

// Runs a libtorrent seed as a child process and learns its port and info hash from one line on a
// pipe. The script builds its own content, 5 * 65536 + 1234 bytes by a fixed formula, so a test
// can compute the same bytes; that makes six pieces, the last of 1234 bytes. StartSeed returns
// after the line is parsed, and Stop ends the child and closes the pipe. The script also ends by
// itself, 30 seconds after its session is set up.
static const char kSeedScript[] = R"PY(
import sys, os, time, hashlib
import libtorrent as lt
folder, address, encryption, level, connect = sys.argv[1:6]
data = bytes((i * 7 + (i >> 8)) & 0xFF for i in range(5 * 65536 + 1234))
os.makedirs(os.path.join(folder, 'seed'), exist_ok=True)
with open(os.path.join(folder, 'seed', 'file.bin'), 'wb') as f:
    f.write(data)
fs = lt.file_storage()
lt.add_files(fs, os.path.join(folder, 'seed', 'file.bin'))
ct = lt.create_torrent(fs, 65536, flags=lt.create_torrent.v1_only)
lt.set_piece_hashes(ct, os.path.join(folder, 'seed'))
info = lt.torrent_info(ct.generate())
policy = {'disabled': lt.enc_policy.disabled, 'enabled': lt.enc_policy.enabled, 'forced': lt.enc_policy.forced}[encryption]
levels = {'plaintext': lt.enc_level.plaintext, 'rc4': lt.enc_level.rc4, 'both': lt.enc_level.both}[level]
ses = lt.session({'listen_interfaces': address + ':0', 'enable_dht': False, 'enable_lsd': False,
                  'enable_upnp': False, 'enable_natpmp': False, 'out_enc_policy': policy,
                  'in_enc_policy': policy, 'allowed_enc_level': levels, 'prefer_rc4': level == 'rc4',
                  'enable_outgoing_utp': False, 'enable_incoming_utp': False, 'outgoing_interfaces': address,
                  'allow_multiple_connections_per_ip': True})
h = ses.add_torrent({'ti': info, 'save_path': os.path.join(folder, 'seed'), 'flags': lt.torrent_flags.seed_mode})
deadline = time.time() + 30
# Connections that arrive before the torrent runs are dropped: report only then.
while (ses.listen_port() == 0 or h.status().state != lt.torrent_status.seeding) and time.time() < deadline:
    time.sleep(0.01)
print('PORT %d HASH %s' % (ses.listen_port(), str(info.info_hash())), flush=True)
if int(connect):
    h.connect_peer(('127.0.0.1', int(connect)))
while time.time() < deadline:
    time.sleep(0.05)
)PY";

static bool LibtorrentPeer_ReadLine(int fd, std::string *line, int timeoutMs)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        // Short waits bring the loop back to its deadline check while the child is silent.
        if (poll(&p, 1, 50) <= 0)
            continue;
        char c;
        // One byte at a time, so nothing after the newline is taken from the pipe. End of file, as
        // when the script dies early, returns false at once.
        if (read(fd, &c, 1) != 1)
            return false;
        if (c == '\n')
            return true;
        *line += c;
    }
    return false;
}

// encryption must be disabled, enabled or forced, and level plaintext, rc4 or both; another word
// stops the script with an error and the result is false. A connectPort of 0 leaves the seed
// waiting for connections, any other makes it connect to that port on 127.0.0.1.
bool LibtorrentPeer::StartSeed(const std::string &address, const std::string &encryption, const std::string &level,
                               int connectPort)
{
    dir.Write("seed.py", kSeedScript);
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return false;
    std::string script = dir.path + "/seed.py", connect = std::to_string(connectPort);
    pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], 1);
        close(pipeFds[0]);
        std::vector<const char *> argv = {"/usr/bin/python3", script.c_str(), dir.path.c_str(), address.c_str(),
                                          encryption.c_str(), level.c_str(), connect.c_str(), nullptr};
        execv(argv[0], const_cast<char **>(argv.data()));
        _exit(127);
    }
    // While the parent held this write end, the read could not see end of file after the child's
    // death.
    close(pipeFds[1]);
    out = pipeFds[0];
    std::string line;
    if (!LibtorrentPeer_ReadLine(out, &line, 20000))
        return false;
    char hex[41] = {};
    // Port 0 means the session was still not listening when the script gave up waiting.
    if (sscanf(line.c_str(), "PORT %d HASH %40s", &port, hex) != 2 || port == 0)
        return false;
    infoHash.clear();
    // Each pair of hex digits becomes one raw byte, "1f" giving 31, so 40 digits make the 20-byte
    // hash.
    for (int i = 0; i < 20; i++)
        infoHash += static_cast<char>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
    return true;
}

void LibtorrentPeer::Stop()
{
    if (pid > 0) {
        kill(pid, SIGTERM);
        // Allows about two seconds, 100 pauses of 20 ms, before SIGKILL.
        for (int i = 0; i < 100; i++) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                break;
            }
            usleep(20000);
        }
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    if (out >= 0) {
        close(out);
        out = -1;
    }
}
