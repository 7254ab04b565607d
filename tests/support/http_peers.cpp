// HTTP counterparts for tests and benchmarks (see http_peers.h).
#include "http_peers.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Provides the other end of HTTP tests: real servers as child processes and a scripted one in a
// thread. A peer's Start picks a port, writes a configuration into its temporary folder, spawns
// the program and waits until the port accepts; a failed try is stopped and repeated on a new
// port. RangeSource answers through the scripted server from a map that a mutex guards between
// test and server thread. A pid returns to -1 once its child is reaped, so stopping twice does no
// harm.
HttpTempDir::HttpTempDir()
{
    char pattern[] = "/tmp/quenbry-http-XXXXXX";
    char *made = mkdtemp(pattern);
    path = made ? made : "";
}

HttpTempDir::~HttpTempDir()
{
    // Limits rm -rf to names of the constructor's pattern, even if path was changed; it is empty
    // when mkdtemp failed.
    if (!path.empty() && path.rfind("/tmp/quenbry-http-", 0) == 0) {
        std::string command = "rm -rf '" + path + "'";
        if (std::system(command.c_str()) != 0)
            std::fprintf(stderr, "could not remove %s\n", path.c_str());
    }
}

void HttpTempDir::Write(const std::string &relative, const std::string &content) const
{
    std::string full = path + "/" + relative;
    // The search starts just past the slash after the folder, so only folders inside it are made:
    // www/a/b.txt makes www, then www/a. Those that exist already just make mkdir fail.
    for (size_t slash = full.find('/', path.size() + 1); slash != std::string::npos;
         slash = full.find('/', slash + 1))
        mkdir(full.substr(0, slash).c_str(), 0700);
    std::ofstream(full, std::ios::binary) << content;
}

static std::string HttpReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Binds to port 0 so that the kernel picks a free port, reads it back and lets it go. Nothing
// reserves it after close, hence the retries in the peers' Start. Returns 0 when binding fails.
int HttpFreePort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

bool HttpWaitForPort(int port, int timeoutMs)
{
    // Counts the pauses, not the time connect takes. A timeout of 10 gives exactly one try, which
    // HttpWaitForChild uses as its step; 0 gives none.
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        int rc = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        close(fd);
        if (rc == 0)
            return true;
        poll(nullptr, 0, 10);
    }
    return false;
}

static pid_t HttpSpawn(const std::vector<std::string> &args, const std::string &output)
{
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached only when exec fails; _exit skips the exit handlers and buffered output copied
        // from the test process.
        _exit(127);
    }
    return pid;
}

// Waits until the child listens on port; false at once when it has exited.
static bool HttpWaitForChild(pid_t &pid, int port)
{
    for (int waited = 0; waited < 5000; waited += 10) {
        if (HttpWaitForPort(port, 10))
            return true;
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return false;
        }
    }
    return false;
}

static void HttpEnd(pid_t &pid)
{
    // To kill, 0 means the whole process group and -1 every process it may signal, so only a real
    // pid may pass.
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    // 200 pauses of 10 ms give the child about two seconds to end by itself before SIGKILL.
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        poll(nullptr, 0, 10);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

// Another test process may take the free port first: a few tries, each on a new one.
static bool HttpStartRetrying(const std::function<bool()> &once)
{
    for (int attempt = 0; attempt < 3; ++attempt)
        if (once())
            return true;
    return false;
}

bool NginxPeer::Start(const std::string &extra)
{
    return HttpStartRetrying([&] { return StartOnce(extra); });
}

bool NginxPeer::StartOnce(const std::string &extra)
{
    port = HttpFreePort();
    const std::string &d = dir.path;
    // nginx makes the last folder of each temp path but not its parent, so tmp must exist first.
    mkdir((d + "/www").c_str(), 0700);
    mkdir((d + "/tmp").c_str(), 0700);
    // With master_process off here and daemon off on the command line, nginx stays in the spawned
    // process, so one pid is enough to end it. The log's connection number and request count tell
    // reused connections from new ones.
    std::ostringstream conf;
    conf << "worker_processes 1;\n"
         << "master_process off;\n"
         << "pid " << d << "/nginx.pid;\n"
         << "error_log " << d << "/error.log info;\n"
         << "events { worker_connections 64; }\n"
         << "http {\n"
         << "  log_format ranges '$status $body_bytes_sent \"$http_range\" $connection $connection_requests';\n"
         << "  access_log " << d << "/access.log ranges;\n"
         << "  client_body_temp_path " << d << "/tmp/body;\n"
         << "  proxy_temp_path " << d << "/tmp/proxy;\n"
         << "  fastcgi_temp_path " << d << "/tmp/fastcgi;\n"
         << "  uwsgi_temp_path " << d << "/tmp/uwsgi;\n"
         << "  scgi_temp_path " << d << "/tmp/scgi;\n"
         << "  default_type application/octet-stream;\n"
         << "  keepalive_timeout 30;\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << port << ";\n"
         << "    root " << d << "/www;\n"
         << "    absolute_redirect off;\n"
         << extra << "  }\n"
         << "}\n";
    dir.Write("nginx.conf", conf.str());
    pid = HttpSpawn({"nginx", "-p", d, "-c", d + "/nginx.conf", "-g", "daemon off;"}, d + "/stderr.log");
    if (!HttpWaitForChild(pid, port)) {
        std::fprintf(stderr, "nginx did not start: %s\n", HttpReadFile(d + "/stderr.log").c_str());
        // Ends a child that runs but never listened, before the next try overwrites pid.
        Stop();
        return false;
    }
    return true;
}

void NginxPeer::Stop()
{
    HttpEnd(pid);
}

std::string NginxPeer::AccessLog() const
{
    return HttpReadFile(dir.path + "/access.log");
}

std::string NginxPeer::AccessLogWith(const std::string &text, int timeoutMs) const
{
    std::string log = AccessLog();
    for (int waited = 0; log.find(text) == std::string::npos && waited < timeoutMs; waited += 10) {
        poll(nullptr, 0, 10);
        log = AccessLog();
    }
    return log;
}

bool TinyproxyPeer::Start(const std::string &user, const std::string &password)
{
    return HttpStartRetrying([&] { return StartOnce(user, password); });
}

bool TinyproxyPeer::StartOnce(const std::string &user, const std::string &password)
{
    port = HttpFreePort();
    const std::string &d = dir.path;
    std::ostringstream conf;
    conf << "Port " << port << "\n"
         << "Listen 127.0.0.1\n"
         << "Timeout 30\n"
         << "LogFile \"" << d << "/tinyproxy.log\"\n"
         << "LogLevel Info\n"
         << "MaxClients 16\n"
         << "Allow 127.0.0.1\n"
         << "ViaProxyName \"testproxy\"\n";
    if (!user.empty())
        conf << "BasicAuth " << user << " " << password << "\n";
    dir.Write("tinyproxy.conf", conf.str());
    // -d keeps tinyproxy in the foreground; otherwise it would detach and pid would name a process
    // already gone.
    pid = HttpSpawn({"tinyproxy", "-d", "-c", d + "/tinyproxy.conf"}, d + "/stderr.log");
    if (!HttpWaitForChild(pid, port)) {
        std::fprintf(stderr, "tinyproxy did not start: %s\n", HttpReadFile(d + "/stderr.log").c_str());
        Stop();
        return false;
    }
    return true;
}

void TinyproxyPeer::Stop()
{
    HttpEnd(pid);
}

std::string TinyproxyPeer::Log() const
{
    return HttpReadFile(dir.path + "/tinyproxy.log");
}

void HttpSendAll(int fd, const std::string &text)
{
    size_t at = 0;
    while (at < text.size()) {
        // send may take only part of the text, so at advances by what went out. MSG_NOSIGNAL makes
        // a closed connection an error return instead of a SIGPIPE that would end the test.
        ssize_t n = send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        at += static_cast<size_t>(n);
    }
}

static std::string HttpReadRequest(int fd)
{
    std::string request;
    char buffer[4096];
    // Ends at the blank line after the header, at 64 KiB, after five silent seconds or when the
    // client closes, and returns what came so far, perhaps with the start of a body.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0)
            break;
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        request.append(buffer, static_cast<size_t>(n));
    }
    return request;
}

bool ScriptedServer::Start(Handler handler)
{
    listener = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listener, 16) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&a), &length) != 0)
        return false;
    port = ntohs(a.sin_port);
    // The thread holds a copy of handler but only a pointer to this object, which must stay in
    // place until Stop has joined it.
    thread = std::thread([this, handler] {
        while (!stopping) {
            pollfd p{listener, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            int fd = accept(listener, nullptr, nullptr);
            if (fd < 0)
                continue;
            int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            ++connections;
            std::string request = HttpReadRequest(fd);
            handler(fd, request);
            if (fd >= 0)
                close(fd);
        }
    });
    return true;
}

void RangeSource::Put(const std::string &path, const std::string &data)
{
    std::lock_guard<std::mutex> guard(lock);
    files[path] = data;
}

bool RangeSource::Find(const std::string &path, std::string *data)
{
    std::lock_guard<std::mutex> guard(lock);
    auto file = files.find(path);
    if (file == files.end())
        return false;
    *data = file->second;
    return true;
}

bool RangeSource::Start(Spoil spoil, int delayMs)
{
    return server.Start([this, spoil, delayMs](int &fd, const std::string &request) {
        // In "GET /a.bin HTTP/1.1" the spaces are at 3 and 10, so the path is the 6 characters
        // from 4. An empty request wraps npos to 0 and gives an empty path.
        const size_t space = request.find(' ');
        const std::string path = request.substr(space + 1, request.find(' ', space + 1) - space - 1);
        std::string data;
        // Empty files get a 404 too, as size() - 1 below would wrap around.
        if (!Find(path, &data) || data.empty()) {
            HttpSendAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        size_t first = 0, last = data.size() - 1;
        // The prefix is 13 characters long. For a 10-byte file, 2-5 gives a four-byte body and
        // "bytes 2-5/10"; an open range such as 2- or an end past the file gets the whole file
        // with 200.
        const size_t range = request.find("Range: bytes=");
        const bool ranged = range != std::string::npos &&
                            std::sscanf(request.c_str() + range + 13, "%zu-%zu", &first, &last) == 2 &&
                            first <= last && last < data.size();
        if (!ranged)
            first = 0, last = data.size() - 1;
        std::string body = data.substr(first, last - first + 1);
        // May change the length: Content-Length follows the changed body, Content-Range the range
        // asked for.
        if (spoil)
            spoil(path, first, body);
        if (delayMs > 0)
            usleep(static_cast<useconds_t>(delayMs) * 1000);
        // Counted before sending, so a client that has its answer finds it in the count; a 404 is
        // not counted.
        answers++;
        std::string head = ranged ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) +
                                        "-" + std::to_string(last) + "/" + std::to_string(data.size()) + "\r\n"
                                  : "HTTP/1.1 200 OK\r\n";
        HttpSendAll(fd, head + headers + "Content-Length: " + std::to_string(body.size()) +
                            "\r\nConnection: close\r\n\r\n" + body);
    });
}

void ScriptedServer::Stop()
{
    // The order matters: the thread is joined before the listener closes, or it could poll a
    // descriptor number already reused. A handler still running is waited for. stopping stays set,
    // so the object serves one Start only.
    stopping = true;
    if (thread.joinable())
        thread.join();
    if (listener >= 0)
        close(listener);
    listener = -1;
}
