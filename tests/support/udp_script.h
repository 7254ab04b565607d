// A scripted datagram server for tests: sockets bound on the given addresses (each
// on a port of its own, or the given one), one thread that hands every datagram to
// the script and sends what it answers, each reply from the socket it names. Every
// datagram received is recorded. Runs inside a network namespace when given one.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct UdpScript {
    struct Endpoint {
        std::string address;
        int port = 0; // 0: the system picks one
    };
    struct Reply {
        int socket = 0; // index into the endpoints
        std::string bytes;
    };
    struct Request {
        int socket = 0;
        std::string bytes;
        std::string fromAddress;
        int fromPort = 0;
    };
    // Called on the server's thread for every datagram.
    std::function<std::vector<Reply>(const Request &)> script;
    std::vector<int> ports; // bound ports, by endpoint

    bool Start(const std::vector<Endpoint> &endpoints, const std::string &netns = "");
    void Stop();
    ~UdpScript() { Stop(); }
    std::vector<Request> Requests();

  private:
    std::vector<int> fds;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::vector<Request> requests;
};

// Bytes from a list of values 0..255.
std::string UdpBytes(std::initializer_list<int> values);
