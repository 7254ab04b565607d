// metainfo.h — metainfo texts for tests: bencoded strings, and a multi-file
// metainfo with real piece hashes (taken by the reference SHA-1) and reliable
// sources.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A file of a content set: its '/'-separated relative path and its bytes.
struct SourceFile {
    std::string path;
    std::string data;
};

// "<length>:<text>".
std::string BencodeString(const std::string &text);

// A metainfo of the files laid end to end in pieces of pieceLength, named "set",
// with every URL in one inner list of "reliable-list" (a later inner list would
// replace the earlier ones).
std::string MetaInfo(const std::vector<SourceFile> &files, int32_t pieceLength, const std::vector<std::string> &urls);
