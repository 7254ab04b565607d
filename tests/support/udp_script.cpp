// Scripted datagram server (udp_script.h).
#include "udp_script.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>

#include "swarm_peers.h"

// Zero values are kept as bytes, since the text grows by one char per value: {0, 4, 255} gives a
// string of length 3 whose last byte is 0xFF.
std::string UdpBytes(std::initializer_list<int> values)
{
    std::string bytes;
    for (int v : values)
        bytes += static_cast<char>(v);
    return bytes;
}

// Port 0 stays 0 here, which makes bind pick a free port.
static sockaddr_in UdpAddress(const std::string &address, int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    return a;
}

// Returns once the server thread has reported that the sockets are bound, or that they are not.
// Set script beforehand, because the thread reads it without a lock.
bool UdpScript::Start(const std::vector<Endpoint> &endpoints, const std::string &netns)
{
    std::mutex ready;
    std::condition_variable changed;
    int state = 0; // 1 bound, -1 failed
    thread = std::thread([&, endpoints, netns] {
        // The sockets are made inside this callback, on the server's thread, because a socket
        // belongs to the namespace of the thread that creates it.
        bool ok = SwarmInNetns(netns, [&] {
            for (const Endpoint &e : endpoints) {
                int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                sockaddr_in a = UdpAddress(e.address, e.port);
                socklen_t length = sizeof a;
                // getsockname overwrites a with the bound address, so ports records the real port
                // even where the endpoint asked for 0.
                if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
                    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length) != 0) {
                    if (fd >= 0)
                        close(fd);
                    break;
                }
                fds.push_back(fd);
                ports.push_back(ntohs(a.sin_port));
            }
            // A failed endpoint leaves the loop early, so the counts differ: if the second of
            // three cannot bind, fds holds 1 and the start fails.
            bool bound = fds.size() == endpoints.size();
            {
                std::lock_guard<std::mutex> lock(ready);
                state = bound ? 1 : -1;
                // Notified under the lock because changed is a local of Start, which could
                // otherwise return and destroy it during this call.
                changed.notify_all();
            }
            if (!bound)
                return;
            std::vector<pollfd> polls;
            for (int fd : fds)
                polls.push_back({fd, POLLIN, 0});
            while (!stopping) {
                // The 20 ms limit bounds how long an idle thread takes to notice stopping, and so
                // how long Stop waits.
                if (poll(polls.data(), polls.size(), 20) <= 0)
                    continue;
                for (size_t i = 0; i < polls.size(); i++) {
                    if (!(polls[i].revents & POLLIN))
                        continue;
                    // A longer datagram is cut to 2048 bytes.
                    char buffer[2048];
                    sockaddr_in from{};
                    socklen_t length = sizeof from;
                    ssize_t n = recvfrom(fds[i], buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from),
                                         &length);
                    if (n < 0)
                        continue;
                    char text[INET_ADDRSTRLEN];
                    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
                    Request request{static_cast<int>(i), std::string(buffer, static_cast<size_t>(n)), text,
                                    ntohs(from.sin_port)};
                    {
                        // Recorded before the script answers, so whoever sees a reply also finds
                        // its request. The lock is released before the script runs, which may
                        // therefore call Requests itself.
                        std::lock_guard<std::mutex> lock(mutex);
                        requests.push_back(request);
                    }
                    if (!script)
                        continue;
                    // Replies go to the sender; one that names a socket outside the endpoints is
                    // dropped.
                    for (const Reply &reply : script(request))
                        if (reply.socket >= 0 && reply.socket < static_cast<int>(fds.size()))
                            sendto(fds[static_cast<size_t>(reply.socket)], reply.bytes.data(), reply.bytes.size(), 0,
                                   reinterpret_cast<sockaddr *>(&from), sizeof from);
                }
            }
        });
        if (!ok) {
            std::lock_guard<std::mutex> lock(ready);
            state = -1;
            changed.notify_all();
        }
    });
    std::unique_lock<std::mutex> lock(ready);
    changed.wait(lock, [&] { return state != 0; });
    if (state < 0) {
        // Released first, since Stop joins a thread that may still need this mutex to report
        // failure.
        lock.unlock();
        Stop();
        return false;
    }
    return true;
}

// Joins before closing, so the thread does not poll or read a closed descriptor. A second call
// finds nothing to join or close.
void UdpScript::Stop()
{
    stopping = true;
    if (thread.joinable())
        thread.join();
    for (int fd : fds)
        close(fd);
    fds.clear();
}

// Gives a copy, as the server thread may be appending; the record outlives Stop.
std::vector<UdpScript::Request> UdpScript::Requests()
{
    std::lock_guard<std::mutex> lock(mutex);
    return requests;
}
