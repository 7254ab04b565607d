/*
 * Builds a multi-file metainfo as bencoded text by joining strings. MetaInfo writes the source
 * list and the file entries, with PathList splitting each path, and PieceHashes supplies the
 * digests. The order of files matters, since both the entries and the hashed stream follow it.
 */
#include "support/metainfo.h"

#include <openssl/sha.h>

#include <algorithm>

std::string BencodeString(const std::string &text)
{
    return std::to_string(text.size()) + ":" + text;
}

static std::string PieceHashes(const std::vector<SourceFile> &files, int32_t pieceLength)
{
    std::string stream;
    for (const SourceFile &f : files)
        stream += f.data;
    std::string pieces;
    // Pieces run across file borders and the last may be short: 10 bytes in pieces of 4 hash as 4,
    // 4 and 2, giving 60 bytes. pieceLength must be above zero, or the loop never advances.
    for (size_t at = 0; at < stream.size(); at += size_t(pieceLength)) {
        unsigned char digest[20];
        SHA1(reinterpret_cast<const unsigned char *>(stream.data() + at),
             std::min(size_t(pieceLength), stream.size() - at), digest);
        pieces.append(reinterpret_cast<const char *>(digest), 20);
    }
    return pieces;
}

static std::string PathList(const std::string &path)
{
    std::string elements;
    // "a/b" becomes l1:a1:be. The <= lets an empty path, or one ending in a slash, yield an empty
    // element "0:".
    for (size_t start = 0; start <= path.size();) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            slash = path.size();
        elements += BencodeString(path.substr(start, slash - start));
        start = slash + 1;
    }
    return "l" + elements + "e";
}

std::string MetaInfo(const std::vector<SourceFile> &files, int32_t pieceLength, const std::vector<std::string> &urls)
{
    std::string list;
    for (const SourceFile &f : files)
        list += "d6:lengthi" + std::to_string(f.data.size()) + "e4:path" + PathList(f.path) + "e";
    std::string reliable = "13:reliable-listll";
    for (const std::string &u : urls)
        reliable += BencodeString(u);
    reliable += "ee";
    return "d" + reliable + "4:infod5:filesl" + list + "e4:name" + BencodeString("set") + "12:piece lengthi" +
           std::to_string(pieceLength) + "e6:pieces" + BencodeString(PieceHashes(files, pieceLength)) + "ee";
}
