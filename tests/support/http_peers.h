// HTTP counterparts for tests and benchmarks, all on 127.0.0.1: nginx and tinyproxy
// started as child processes with their configuration in a temporary folder (each
// ended by its pid), and a small scripted server in a thread for the answers real
// servers never give.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>

// A temporary folder, removed with everything in it.
struct HttpTempDir {
    std::string path;
    HttpTempDir();
    ~HttpTempDir();
    void Write(const std::string &relative, const std::string &content) const;
};

// A loopback port nobody listens on right now.
int HttpFreePort();
// Waits (bounded) until something accepts connections on 127.0.0.1:port.
bool HttpWaitForPort(int port, int timeoutMs);

// nginx serving root() on its own port.
struct NginxPeer {
    HttpTempDir dir;
    int port = 0;
    pid_t pid = -1;
    // extra: more directives inside the server block.
    bool Start(const std::string &extra = "");
    bool StartOnce(const std::string &extra);
    void Stop();
    std::string Root() const { return dir.path + "/www"; }
    std::string AccessLog() const;
    // nginx writes a request's line just after its answer went out: the log once it
    // holds text (waited for up to timeoutMs), else as it is then.
    std::string AccessLogWith(const std::string &text, int timeoutMs = 10000) const;
    ~NginxPeer() { Stop(); }
};

// tinyproxy on its own port; with a user, it asks for basic proxy credentials.
struct TinyproxyPeer {
    HttpTempDir dir;
    int port = 0;
    pid_t pid = -1;
    bool Start(const std::string &user = "", const std::string &password = "");
    bool StartOnce(const std::string &user, const std::string &password);
    void Stop();
    std::string Log() const;
    ~TinyproxyPeer() { Stop(); }
};

// Accepts connections one after another; for each, reads the request header and
// hands the connected descriptor and the request text to the handler, then closes
// the connection (unless the handler took it by setting fd to -1).
struct ScriptedServer {
    using Handler = std::function<void(int &fd, const std::string &request)>;
    int listener = -1;
    int port = 0;
    std::atomic<bool> stopping{false};
    std::atomic<int> connections{0};
    std::thread thread;
    bool Start(Handler handler);
    void Stop();
    ~ScriptedServer() { Stop(); }
};

// Writes all of text to fd (ignores errors: the client may have gone).
void HttpSendAll(int fd, const std::string &text);

// A scripted server holding files (URL path -> bytes, put in at any time): a GET
// gets the whole file (200) or the range it asks for ("Range: bytes=first-last",
// 206), an unknown path 404, one answer per connection. spoil, when given, may
// change a body before it goes out (its path and the offset of its first byte);
// delayMs holds each answer back that long, so a source can be slower than a peer;
// headers (whole lines, each ending in CR LF, set before Start) go into every answer.
struct RangeSource {
    using Spoil = std::function<void(const std::string &path, size_t first, std::string &body)>;
    ScriptedServer server;
    std::atomic<int> answers{0};
    std::string headers;
    bool Start(Spoil spoil = nullptr, int delayMs = 0);
    void Put(const std::string &path, const std::string &data);
    std::string Url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(server.port) + path; }
    ~RangeSource() { server.Stop(); }

  private:
    std::mutex lock;
    std::map<std::string, std::string> files;
    bool Find(const std::string &path, std::string *data);
};
