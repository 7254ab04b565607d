// A skin's files held by a test: the answer of a skin load callback (first asked
// for the size with no buffer, then for the bytes), with every name asked for
// recorded in the order the skin asked.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

// Bytes is a contiguous container of bytes (std::string, std::vector<uint8_t>).
template <typename Bytes>
int SkinFiles_Load(const std::map<std::string, Bytes> &files, std::vector<std::string> *asked, const char *name,
                   void *buffer, int32_t *size)
{
    auto it = files.find(name);
    if (it == files.end())
        return 0;
    if (!buffer) {
        asked->push_back(name);
        *size = static_cast<int32_t>(it->second.size());
        return 1;
    }
    if (*size < static_cast<int32_t>(it->second.size()))
        return 0;
    std::memcpy(buffer, it->second.data(), it->second.size());
    return 1;
}
