// How much of a download has reached the disk: the blocks the files under a folder
// hold (allocated blocks, so a preallocated or sparse file counts only what was
// written). The benchmarks sample it to time every client from its first to its
// last payload byte the same way.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

inline int64_t BytesHeldUnder(const std::string &folder)
{
    int64_t held = 0;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        struct stat info {};
        if (it->is_regular_file(error) && stat(it->path().c_str(), &info) == 0)
            held += static_cast<int64_t>(info.st_blocks) * 512;
    }
    return held;
}
