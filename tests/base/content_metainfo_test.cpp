// Metainfo keys read by the content: URL lists, IDs, info keys, case, and a
// hostile table of wrong types and bad geometry, each refused with its alert.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/alert.h"
#include "base/content.h"
#include "base/metafile.h"
#include "base/urllist.h"
#include "support/log_capture.h"
#include "support/metainfo.h"

#include <openssl/sha.h>

namespace {

// Runs one metainfo through parsing and processing in its constructor; the tests then read result,
// log and content. The content stays alive until the destructor, so URLs and lengths can be
// queried after the alerts are shut down. result stays 0 both when the buffer does not load and
// when processing refuses it, so a refusal test must also look at the log to know which step said
// no.
struct Loaded {
    ContentStruct *content = nullptr;
    int result = 0;
    std::string log;
    // Taken by value because the loader is given a non-const byte pointer; the copy leaves the
    // caller's string, such as a table entry, untouched.
    explicit Loaded(std::string bencode)
    {
        LogCapture capture;
        Alert_Create();
        Content_Create(&content);
        MetaFileStruct *meta = nullptr;
        Content_GetMetaFile(content, &meta);
        if (MetaFile_LoadBuffer(meta, reinterpret_cast<uint8_t *>(bencode.data()), uint32_t(bencode.size())))
            result = Content_ProcessMetaInfo(content);
        Alert_Destroy();
        // Copied while capture is still in scope, so a failing test can print the alerts after the
        // constructor has returned.
        log = LogCapture::Text();
    }
    ~Loaded() { Content_Destroy(&content); }
    std::vector<std::string> Urls(int reliable, int ids = 0)
    {
        URLListStruct *list = nullptr;
        if (reliable)
            Content_GetReliableList(content, &list);
        else
            Content_GetAnnounceList(content, &list);
        std::vector<std::string> out;
        URLListMemberStruct *member = nullptr;
        // The member is both input and output of the step, so each call replaces it with its
        // successor; a 0 from either call ends the walk, and an empty list gives an empty vector.
        for (int more = URLList_GetFirst(list, &member); more; more = URLListMember_GetNext(member, &member)) {
            const char *text = nullptr;
            if (ids)
                URLListMember_GetID(member, &text);
            else
                URLListMember_GetURL(member, &text);
            out.push_back(text);
        }
        return out;
    }
};


// Gives a key and value to splice into a root dictionary, not a whole metainfo. 100 bytes at piece
// length 65536 make one piece, which is why pieces holds exactly one 20-byte hash. extra lands
// right after the opening "d", so it must consist of complete key and value pairs.
std::string Info(const std::string &extra = "")
{
    return "4:infod" + extra + "6:lengthi100e4:name1:a12:piece lengthi65536e6:pieces20:" + std::string(20, 'x') + "e";
}

} // namespace

TEST(ContentMetaInfo, ReadsUrlListsWithCaseInsensitiveKeys)
{
    Loaded l("d8:ANNOUNCE" + BencodeString("http://t1/a") + "13:announce-listll" + BencodeString("http://t2/a") + BencodeString("http://t3/a") +
             "el" + BencodeString("http://t4/a") + "ee8:reliable" + BencodeString("http://old/") + "13:reliable-listll" +
             BencodeString("http://r1/") + "el" + BencodeString("http://r2/") + BencodeString("http://r3/") + "ee16:reliable-list-idll" +
             BencodeString("id2") + BencodeString("id3") + BencodeString("extra") + "ee" + Info() + "e");
    ASSERT_EQ(l.result, 1) << l.log;
    // The single announce URL comes first, then the inner lists [t2, t3] and [t4] flattened in
    // order.
    EXPECT_EQ(l.Urls(0), (std::vector<std::string>{"http://t1/a", "http://t2/a", "http://t3/a", "http://t4/a"}));
    EXPECT_EQ(l.Urls(1), (std::vector<std::string>{"http://r2/", "http://r3/"}));
    // IDs are paired with URLs by position, r2 with id2 and r3 with id3; the third ID has no URL
    // and is dropped.
    EXPECT_EQ(l.Urls(1, 1), (std::vector<std::string>{"id2", "id3"}));
    int32_t length = 0;
    Content_GetPieceLength(l.content, &length);
    EXPECT_EQ(length, 65536);
    // The length counts bytes, not hashes: 20 bytes are the one piece named in the log.
    EXPECT_EQ(l.content->pieceHashLength, 20);
    EXPECT_NE(l.log.find("Hash (1 pieces)"), std::string::npos);
}

TEST(ContentMetaInfo, ReliableIdNamesTheLastReliableUrl)
{
    // A repeated reliable key adds a URL instead of replacing the earlier one, and the ID that
    // follows belongs to the URL added last.
    Loaded l("d8:reliable" + BencodeString("http://a/") + "8:reliable" + BencodeString("http://b/") + "11:reliable-id" + BencodeString("B") +
             Info("7:privatei1e") + "e");
    ASSERT_EQ(l.result, 1) << l.log;
    // A URL without an ID reads as an empty string, which keeps the two lists the same length.
    EXPECT_EQ(l.Urls(1, 1), (std::vector<std::string>{"", "B"}));
    int32_t flag = 0;
    Content_GetPrivate(l.content, &flag);
    EXPECT_EQ(flag, 1);
}

TEST(ContentMetaInfo, InfoHashIsTheDigestOfTheRawInfoDictionary)
{
    Loaded l("d" + Info() + "e");
    ASSERT_EQ(l.result, 1);
    char text[80];
    Content_GetInfoHashText(l.content, text, sizeof(text));
    // What is left runs from the opening "d" to its closing "e"; both delimiters are part of the
    // digest, so dropping either would change the hash.
    std::string raw = Info().substr(6); // without the key "4:info"
    unsigned char digest[20];
    SHA1(reinterpret_cast<const unsigned char *>(raw.data()), raw.size(), digest);
    char expected[80];
    Content_HashToHex(digest, expected, sizeof(expected));
    EXPECT_STREQ(text, expected);
}

TEST(ContentMetaInfo, HostileMetaInfoIsRefusedWithAClearAlert)
{
    // Each entry breaks one thing, and alert is a substring of the expected log. In the alerts
    // type 1 is a string, 2 an integer and 4 a list. The piece length 99999999999 does not fit 32
    // bits and must be reported in full, so it has to be checked before it is narrowed. 41 bytes
    // of pieces are two hashes and one byte over.
    struct Case {
        const char *name;
        std::string bencode;
        const char *alert;
    } cases[] = {
        {"root is a list", "l" + BencodeString("x") + "e", "Unexpected first member type [4]"},
        {"empty root", "de", "Unable to get child"},
        {"key without value", "d8:announcee", "Member does not have valid next"},
        {"announce is a list", "d8:announcel" + BencodeString("http://t/") + "ee", "Unexpected type for [announce] (4, not 1)"},
        {"reliable is an integer", "d8:reliablei5ee", "Unexpected type for [reliable] (2, not 1)"},
        {"announce-list element not a string", "d13:announce-listlli7eeee", "Unexpected type for [announce-list]"},
        {"announce-list inner not a list", "d13:announce-listl" + BencodeString("http://t/") + "ee",
         "Unexpected type for [announce-list]"},
        {"empty announce-list", "d13:announce-listlee", "Unable to get child for announce-list"},
        {"empty reliable-list inner", "d13:reliable-listlleee", "Unable to get child for reliable list"},
        {"creation date a string", "d13:creation date" + BencodeString("today") + "e", "Unexpected type for [creation date]"},
        {"empty info", "d4:infodee", "Unable to get child for peer list"},
        {"piece length 0", "d4:infod12:piece lengthi0eee", "Piece length refused (0)"},
        {"negative piece length", "d4:infod12:piece lengthi-5eee", "Piece length refused (-5)"},
        {"huge piece length", "d4:infod12:piece lengthi99999999999eee", "Piece length refused (99999999999)"},
        {"piece length a string", "d4:infod12:piece length" + BencodeString("65536") + "ee",
         "Unexpected type for [piece length]"},
        {"pieces of 41 bytes", "d4:infod6:pieces41:" + std::string(41, 'p') + "ee",
         "Hash lookup size invalid (41 mod 20)"},
        {"pieces a list", "d4:infod6:piecesleee", "Unexpected type for [pieces]"},
        {"private a list", "d4:infod7:privatelieeee", "Unexpected type for [private]"},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        Loaded l(c.bencode);
        EXPECT_EQ(l.result, 0);
        // A result of 0 could also come from a buffer that failed to load; the alert shows that
        // the intended check refused it.
        EXPECT_NE(l.log.find(c.alert), std::string::npos) << l.log;
    }
}

TEST(ContentMetaInfo, ValuesOfIgnoredKeysMayHaveAnyType)
{
    // An announce-list that is an integer is passed over, while the table above refuses one that
    // is a list with wrong contents. The unknown key is logged but does not fail the load.
    Loaded l("d7:commentli1ee10:created byde13:announce-listi3e3:fooi1e" + Info() + "e");
    EXPECT_EQ(l.result, 1) << l.log;
    EXPECT_NE(l.log.find("Unknown root field"), std::string::npos);
}
