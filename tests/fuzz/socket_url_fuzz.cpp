// URLs from trackers, servers and metainfo through the socket layer's splitter:
// every output stays within its buffer and ends, and a port is 0..65535.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "net/socket.h"

static void SocketUrlFuzz_Check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 4096)
        return 0;
    // The first byte picks the output sizes, tight ones as often as roomy ones.
    const int32_t room = data[0] % 2 ? 1 + data[0] % 8 : 120;
    std::string url(reinterpret_cast<const char *>(data + 1), size - 1);
    url = url.c_str();
    const char guard = '\x5A';
    std::vector<char> host(room + 8, guard), user(room + 8, guard), password(room + 8, guard);
    uint32_t port = 0;
    int result = Socket_ParseURL(url.c_str(), host.data(), room, &port, user.data(), room, password.data(), room);
    SocketUrlFuzz_Check(result == 0 || result == 1);
    SocketUrlFuzz_Check(port <= 65535);
    for (std::vector<char> *out : {&host, &user, &password}) {
        SocketUrlFuzz_Check(std::memchr(out->data(), 0, room) != nullptr);
        for (size_t k = static_cast<size_t>(room); k < out->size(); k++)
            SocketUrlFuzz_Check((*out)[k] == guard);
    }
    return 0;
}
