// Loading metainfo from a buffer into a download: the files, the pieces and the
// data folder; and a hostile table that each ends in a clear refusal.
#include <gtest/gtest.h>

#include <string>

#include "base/alert.h"
#include "base/base.h"
#include "base/content.h"
#include "base/filelist.h"
#include "support/log_capture.h"
#include "support/metainfo.h"

namespace {

// Builds small metainfo texts in memory, loads each into a new download and checks either the
// resulting files, pieces and paths or the refusal and its log lines. File makes one entry of the
// file list, MultiFile wraps such entries together with the piece hashes, and Load runs the whole
// load in its constructor, leaving the result, the content and the captured log for the test to
// read. Hashes supplies 20 filler bytes per piece, so only their number matters.
std::string Hashes(int pieces)
{
    return BencodeString(std::string(size_t(pieces) * 20, 'h'));
}

// Owns the base and destroys it at the end of the test, after a refused load as well. The content
// is obtained from the base and is not released separately.
struct Load {
    BaseStruct *base = nullptr;
    ContentStruct *content = nullptr;
    int result = 0;
    std::string log;
    // The text may be a temporary that dies with the declaration, so the buffer pointer is good
    // only while this constructor runs. Capturing starts before Alert_Create, and the log is read
    // after Alert_Destroy, so lines from either end are included.
    explicit Load(const std::string &bencode)
    {
        LogCapture capture;
        Alert_Create();
        Base_Create(&base);
        Base_GetContent(base, &content);
        Content_SetSourceBuffer(content, reinterpret_cast<const uint8_t *>(bencode.data()), int32_t(bencode.size()));
        result = Content_Load(content);
        Alert_Destroy();
        log = LogCapture::Text();
    }
    ~Load() { Base_Destroy(&base); }
};

// The files and pieces arguments go in as they are and must already be bencoded. The closing "ee"
// ends the info dictionary and the root.
std::string MultiFile(const std::string &files, int64_t pieceLength, const std::string &pieces)
{
    return "d8:announce" + BencodeString("http://127.0.0.1/announce") + "4:infod5:filesl" + files + "e4:name" + BencodeString("set") +
           "12:piece lengthi" + std::to_string(pieceLength) + "e6:pieces" + pieces + "ee";
}

// File(10, BencodeString("a")) gives d6:lengthi10e4:pathl1:aee. The length is not checked, which
// lets the table below pass negative and huge ones.
std::string File(int64_t length, const std::string &pathElements)
{
    return "d6:lengthi" + std::to_string(length) + "e4:pathl" + pathElements + "ee";
}

} // namespace

TEST(ContentLoad, MultiFileMetaInfoGivesFilesPiecesAndFolder)
{
    // Pieces run on across file boundaries: 300000 bytes at 65536 make 4 full pieces and a short
    // fifth, where counting per file would give 6.
    Load l(MultiFile(File(100000, BencodeString("a.bin")) + File(100000, BencodeString("sub") + BencodeString("b.bin")) + File(100000, BencodeString("c.bin")),
                     65536, Hashes(5)));
    ASSERT_EQ(l.result, 1) << l.log;
    int32_t pieces = 0, files = 0;
    Content_GetPieceCount(l.content, &pieces);
    EXPECT_EQ(pieces, 5);
    FileListStruct *list = nullptr;
    Content_GetFileList(l.content, &list);
    FileList_GetCount(list, &files);
    EXPECT_EQ(files, 3);
    char path[CONTENT_TEXT_SIZE];
    Content_GetTargetPath(l.content, path);
    EXPECT_STREQ(path, "");
    Content_GetDataPath(l.content, path);
    EXPECT_STREQ(path, "set\\");
    uint8_t zero[20] = {}, hash[20];
    Content_GetInfoHash(l.content, hash);
    EXPECT_NE(memcmp(hash, zero, 20), 0);
}

TEST(ContentLoad, SingleFileTakesItsPathAsTarget)
{
    Load l("d4:infod6:lengthi1000e4:name" + BencodeString("one.bin") + "12:piece lengthi16384e6:pieces" + Hashes(1) + "ee");
    ASSERT_EQ(l.result, 1) << l.log;
    char path[CONTENT_TEXT_SIZE];
    Content_GetTargetPath(l.content, path);
    EXPECT_STREQ(path, "one.bin");
}

TEST(ContentLoad, HostileMetaInfoTable)
{
    struct Case {
        const char *name;
        // A std::string, since one row carries a NUL byte inside a path element; that row passes
        // the length 3 explicitly, or the text would end at the NUL.
        std::string bencode;
        const char *alert;
    } cases[] = {
        {"piece length 0", MultiFile(File(10, BencodeString("a")), 0, Hashes(1)), "Piece length refused (0)"},
        {"too few hashes", MultiFile(File(100000, BencodeString("a")), 16384, Hashes(2)),
         "Mismatch on partial left [7 != 2]\n**** The metainfo has 2 piece hashes for 7 pieces"},
        {"huge length", MultiFile(File(int64_t(1) << 62, BencodeString("a")), 16384, Hashes(1)), ""},
        {"negative length", MultiFile(File(-5, BencodeString("a")), 16384, Hashes(1)), ""},
        // A refused path names the element that refused it.
        {"traversal", MultiFile(File(10, BencodeString("..") + BencodeString("x")), 16384, Hashes(1)), "Refused file path [..]"},
        {"traversal further in", MultiFile(File(10, BencodeString("dir") + BencodeString("..") + BencodeString("x")), 16384, Hashes(1)),
         "Refused file path [dir\\..]"},
        {"absolute-looking element", MultiFile(File(10, BencodeString("/etc/passwd")), 16384, Hashes(1)),
         "Refused file path [/etc/passwd]"},
        {"backslash element", MultiFile(File(10, BencodeString("a\\b")), 16384, Hashes(1)), "Refused file path [a\\b]"},
        {"NUL in an element", MultiFile(File(10, BencodeString(std::string("a\0b", 3))), 16384, Hashes(1)),
         "Refused file path [a\\x00b]"},
        {"name a list", "d4:infod6:lengthi10e4:namele12:piece lengthi16384e6:pieces" + Hashes(1) + "ee", ""},
        {"not bencode", "this is not a metainfo", "Unable to load meta file buffer"},
        {"root a list", "li1ee", "Unexpected first member type [4]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets a download and a log of its own, so an alert from one refusal cannot
        // satisfy the check of the next.
        Load l(c.bencode);
        EXPECT_EQ(l.result, 0);
        EXPECT_NE(l.log.find(c.alert), std::string::npos) << l.log;
        EXPECT_NE(l.log.find("****"), std::string::npos) << "no error line: " << l.log;
    }
}
