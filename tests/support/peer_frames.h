// Peer-wire messages as a remote peer puts them on the wire: a 4-byte big-endian
// length, the id, the 4-byte big-endian fields, then any further payload.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

inline std::string Frame(uint8_t id, std::initializer_list<uint32_t> fields, const std::string &extra = "")
{
    std::string body(1, static_cast<char>(id));
    for (uint32_t f : fields)
        for (int shift = 24; shift >= 0; shift -= 8)
            body += static_cast<char>((f >> shift) & 0xFF);
    body += extra;
    std::string out;
    uint32_t length = static_cast<uint32_t>(body.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((length >> shift) & 0xFF);
    return out + body;
}
