// Bencode trees: parse tables (valid input and every refusal), nesting and length
// limits, truncation at every byte, search, paths, ordering and writing, the
// enciphered form, and the info hash against metainfo made by standard tools.
#include "base/metafile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/alert.h"
#include "runtime/ozul-str.h"
#include "runtime/rc4.h"
#include "runtime/sha1.h"
#include "support/log_capture.h"

namespace {

// Each test gets a fresh reader object, fills it from bytes through Load or by hand with the
// MetaFile_Add calls, then checks the resulting tree, the written bytes or the captured log. Root,
// Value, Shape and DigestHex turn the tree into plain strings, so expectations are text
// comparisons. Refusals are checked twice, by the returned 0 and by a fragment of the log line, so
// a LogCapture has to exist before the call it observes. Many tests load several inputs into one
// object, so a load must replace the earlier tree, and member pointers are fetched anew after it.
// The derived fixture adds a scratch folder and a shell helper for tests that go through real
// files.
class MetaFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The reader reports through the alert channel, which the application makes.
        if (AlertHandle == nullptr) {
            Alert_Create();
            // Remembers that this fixture made the channel, so TearDown leaves alone one that
            // already existed.
            ownsAlerts = true;
        }
        MetaFile_Create(&meta);
    }
    void TearDown() override
    {
        // The reader goes first, while the channel it reports through still exists.
        MetaFile_Destroy(&meta);
        if (ownsAlerts)
            Alert_Destroy();
    }

    // Loads a copy of text in a buffer of exactly its size, so that a read past the
    // end shows under the address sanitizer.
    int Load(const std::string &text)
    {
        std::unique_ptr<uint8_t[]> copy(new uint8_t[text.size() + 1]);
        memcpy(copy.get(), text.data(), text.size());
        // The copy is freed on return. A tree that kept pointers into its input would therefore
        // show as a use after free once a test reads a value.
        return MetaFile_LoadBuffer(meta, copy.get(), static_cast<uint32_t>(text.size()));
    }

    MetaFileMemberStruct *Root()
    {
        MetaFileMemberStruct *root = nullptr;
        MetaFile_GetRoot(meta, &root);
        return root;
    }

    static std::string Value(MetaFileMemberStruct *member)
    {
        const char *value = nullptr;
        int32_t length = 0;
        MetaFile_GetValue(member, &value, &length);
        // The string is built from the length and not up to a terminator, so values with zero
        // bytes come through whole. A member without a value gives an empty string.
        return value ? std::string(value, static_cast<size_t>(length)) : std::string();
    }

    static std::string Sha1Hex(const void *data, size_t length)
    {
        SHA1Struct *sha1 = nullptr;
        SHA1_Create(&sha1);
        SHA1_Update(sha1, data, static_cast<uint32_t>(length));
        SHA1_Final(sha1);
        char hex[64];
        // Forty digits and a terminator fit in hex. The digits must be lower case, because
        // DigestHex formats with %02x and the two are compared as text.
        SHA1_GetHex(sha1, 0, hex, sizeof(hex));
        SHA1_Destroy(&sha1);
        return hex;
    }

    // Formats the digest the reader stored for a container, for comparison with Sha1Hex over the
    // bytes that container should cover.
    static std::string DigestHex(MetaFileMemberStruct *member)
    {
        uint8_t digest[20];
        MetaFile_GetSha1(member, digest);
        std::string hex;
        char two[3];
        for (uint8_t byte : digest) {
            snprintf(two, sizeof(two), "%02x", byte);
            hex += two;
        }
        return hex;
    }

    // The tree in a compact text: strings as "s<value>", integers "i<text>", containers
    // "d(...)" and "l(...)".
    static std::string Shape(MetaFileMemberStruct *member)
    {
        std::string out;
        // Starts at the given member and follows its siblings, so passing the root shows all
        // top-level members: 3:abc4:defg gives "sabc sdefg". Containers recurse through their
        // first child, and a null member gives an empty string. Integers appear as their stored
        // text, which is why i0042e must give i0042 and not i42.
        for (; member; member = member->links.next) {
            if (!out.empty())
                out += ' ';
            switch (member->type) {
            case METAFILE_TYPE_STRING: out += "s" + Value(member); break;
            case METAFILE_TYPE_INTEGER: out += "i" + Value(member); break;
            case METAFILE_TYPE_DICTIONARY: out += "d(" + Shape(member->children.first) + ")"; break;
            case METAFILE_TYPE_LIST: out += "l(" + Shape(member->children.first) + ")"; break;
            default: out += "?"; break;
            }
        }
        return out;
    }

    MetaFileStruct *meta = nullptr;
    bool ownsAlerts = false;
};

// One row of the parse table. The input is a std::string because some rows contain zero bytes,
// which need an explicit length. The log line is matched as a fragment, so a row may stop in the
// middle of a message.
struct ParseCase {
    std::string input;
    int result;
    std::string shape;    // of the tree when the load succeeds
    std::string logLine;  // expected in the debug log ("" for none in particular)
};

TEST_F(MetaFileTest, ParseTable)
{
    // One digit more than the reader takes: sixteen nines are accepted as an integer, while
    // seventeen digits fail both as an integer and as a string length.
    const std::string digits17(17, '7');
    // In the "Failed on" lines the first number counts the digits read, so i1x gives [1:x]. An
    // unknown byte after a good start ends the reading but keeps the tree: in l1:a-3:abce the
    // minus at offset 4 (code 45) leaves l(sa). A zero byte also ends it. The literal with \0
    // before a 3 is split in two, or the compiler would read \03 as one octal escape.
    const std::vector<ParseCase> cases = {
        {"d8:announce3:abce", 1, "d(sannounce sabc)", ""},
        {"i-42e", 1, "i-42", ""},
        {"i0042e", 1, "i0042", ""},
        {"ie", 1, "i", ""},
        {"i-e", 1, "i-", ""},
        {"i9999999999999999e", 1, "i9999999999999999", ""},
        {"i" + digits17 + "e", 0, "", "Failed on integer read [17:"},
        {"i12", 0, "", "Failed on integer read [2:"},
        {"i1x", 0, "", "Failed on integer read [1:x]"},
        {"0:", 1, "s", ""},
        {"3:abc4:defg", 1, "sabc sdefg", ""},
        {digits17 + ":x", 0, "", "Failed on string read [17:"},
        {"12", 0, "", "Failed on string read [2:"},
        {"5:abc", 0, "", ""},
        {"d3:abci1e", 1, "d(sabc i1)", ""},
        {"l", 1, "l()", ""},
        {"le", 1, "l()", ""},
        {"ld", 1, "l(d())", ""},
        {"x", 0, "", "Metafile appears to be corrupt [120]"},
        {"", 0, "", "Metafile appears to be corrupt [0]"},
        {std::string("d1:ai1ee\0trailing", 17), 1, "d(sa i1)", ""},
        {"d1:ai1eexyz", 1, "d(sa i1)", "Unknown field type at 8 [120:x]"},
        {"l1:a-3:abce", 1, "l(sa)", "Unknown field type at 4 [45:-]"},
        {std::string("l1:a\0" "3:abc", 9), 1, "l(sa)", ""},
        // Lengths that wrap in 32 bits, or pass what remains, are refused.
        {"4294967297:a", 0, "", ""},
        {"2147483648:a", 0, "", ""},
        {"9999999999999999:a", 0, "", "Field length invalid [9999999999999999:9999999999999999]"},
        {"l18446744073709551617:ae", 0, "", "Failed on string read [17:"},
    };
    for (const auto &c : cases) {
        // A new capture for each row, so a line logged by an earlier row cannot satisfy this one.
        LogCapture log;
        EXPECT_EQ(Load(c.input), c.result) << c.input;
        // The tree is only compared after a successful load; a refused row promises nothing about
        // the root.
        if (c.result) {
            EXPECT_EQ(Shape(Root()), c.shape) << c.input;
        }
        if (!c.logLine.empty()) {
            EXPECT_TRUE(log.Contains(c.logLine)) << c.input << "\n" << log.Text();
        }
    }
}

// The same bytes load in ParseTable, where the x at offset 8 is only logged. Strict mode turns
// that into a refusal, while input without stray bytes still loads.
TEST_F(MetaFileTest, StrictModeRefusesUnknownBytes)
{
    MetaFile_SetStrict(meta, 1);
    EXPECT_EQ(Load("d1:ai1eexyz"), 0);
    EXPECT_EQ(Load("d1:ai1ee"), 1);
}

TEST_F(MetaFileTest, ContainerDigestsCoverTheirRawBytes)
{
    const std::string text = "d8:announce3:abce";
    ASSERT_EQ(Load(text), 1);
    // The digest runs from the opening d to its closing e, both included, here all 17 bytes.
    EXPECT_EQ(DigestHex(Root()), Sha1Hex(text.data(), text.size()));

    // A container cut off at the end is accepted; its digest covers what there is.
    ASSERT_EQ(Load("d3:abci1e"), 1);
    // The only e in this input closes the integer, so the dictionary itself is never closed and
    // its digest covers all 9 bytes.
    EXPECT_EQ(DigestHex(Root()), Sha1Hex("d3:abci1e", 9));

    const std::string nested = "d4:infod6:lengthi5eee";
    ASSERT_EQ(Load(nested), 1);
    MetaFileMemberStruct *info = nullptr;
    ASSERT_EQ(MetaFile_Find(meta, nullptr, "info", 1, &info), 1);
    // Find returns the key, and its value is the next sibling. The 13 bytes hashed are the inner
    // dictionary alone, without the 4:info key or the outer d and e. The info hash depends on
    // exactly this range.
    EXPECT_EQ(DigestHex(info->links.next), Sha1Hex("d6:lengthi5ee", 13));
}

TEST_F(MetaFileTest, NestingIsBoundedAndNeverCrashes)
{
    // Exactly the allowed depth, properly closed, must load; one more opening list is refused
    // below.
    std::string inside = std::string(METAFILE_MAX_DEPTH, 'l') + std::string(METAFILE_MAX_DEPTH, 'e');
    EXPECT_EQ(Load(inside), 1);
    {
        LogCapture log;
        EXPECT_EQ(Load(std::string(METAFILE_MAX_DEPTH + 1, 'l')), 0);
        EXPECT_TRUE(log.Contains("nested too deeply")) << log.Text();
    }
    // Input this deep would exhaust the stack of a reader that recursed without a limit, so the
    // refusal has to come at the limit and not after the descent.
    EXPECT_EQ(Load(std::string(1000000, 'l')), 0);
    EXPECT_EQ(Load(std::string(500000, 'd') + "1:a"), 0);
}

TEST_F(MetaFileTest, EveryTruncationFailsCleanlyOrParses)
{
    const std::string text =
        "d8:announce22:http://127.0.0.1/a/ann4:infod5:filesld6:lengthi12e4:pathl1:a1:beee"
        "4:name3:abc12:piece lengthi16384e6:pieces20:aaaaaaaaaaaaaaaaaaaaee";
    // The untouched text must load first, or the cuts and damaged copies below would exercise
    // little beyond an early refusal.
    ASSERT_EQ(Load(text), 1);
    // The results are not compared, since a cut may parse or fail. What counts is that every call
    // returns without a crash or a sanitizer report. The cuts begin with empty input.
    for (size_t cut = 0; cut < text.size(); cut++)
        Load(text.substr(0, cut));
    // Every byte of the input flipped in turn: clear answers only.
    for (size_t at = 0; at < text.size(); at++) {
        std::string damaged = text;
        // XOR with a nonzero value changes the byte every time. An i (0x69) becomes the digit 3
        // (0x33), for example, so an integer marker turns into part of a string length.
        damaged[at] = static_cast<char>(damaged[at] ^ 0x5A);
        Load(damaged);
    }
}

TEST_F(MetaFileTest, IntegersAndStringsReadBack)
{
    ASSERT_EQ(Load("l i-42e 5:hello20:abcdefghijklmnopqrst"), 1);
    // The blank is skipped with the rest of the data: only the list's start stays.
    ASSERT_EQ(Load("li-42e5:hello20:abcdefghijklmnopqrste"), 1);
    MetaFileMemberStruct *member = Root()->children.first;
    // Starts at a value other than 0, so that the 0 expected after the failed read below proves it
    // was written.
    int64_t number = 1;
    char text[16];
    // Reading with the wrong type returns 0 and still sets the output, here to an empty string and
    // further down to the number 0.
    EXPECT_EQ(MetaFile_GetString(member, text), 0);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(MetaFile_GetInteger(member, &number), 1);
    EXPECT_EQ(number, -42);
    member = member->links.next;
    EXPECT_EQ(MetaFile_GetInteger(member, &number), 0);
    EXPECT_EQ(number, 0);
    EXPECT_EQ(MetaFile_GetString(member, text), 1);
    EXPECT_STREQ(text, "hello");
    EXPECT_EQ(MetaFile_GetString(member->links.next, text), 1);
    // Of the 20 characters, 15 and the terminator fit in text[16]. The cut still counts as
    // success, so the result does not tell a caller that text was lost.
    EXPECT_STREQ(text, "abcdefghijklmno");
}

TEST_F(MetaFileTest, FindTakesTheShallowestMatchWithinTheDepth)
{
    ASSERT_EQ(Load("d8:announce3:url4:infod6:lengthi5e4:name1:xee"), 1);
    MetaFileMemberStruct *found = nullptr;
    // Names match without regard to case. The member returned is the key itself, and callers step
    // to links.next for the value.
    ASSERT_EQ(MetaFile_Find(meta, nullptr, "ANNOUNCE", 1, &found), 1);
    EXPECT_EQ(Value(found), "announce");
    EXPECT_EQ(Value(found->links.next), "url");
    // Depth 1 covers the root dictionary's own members but not those inside info. A failed search
    // also clears the output pointer, which still held the announce key.
    EXPECT_EQ(MetaFile_Find(meta, nullptr, "length", 1, &found), 0);
    EXPECT_EQ(found, nullptr);
    ASSERT_EQ(MetaFile_Find(meta, nullptr, "length", 3, &found), 1);
    EXPECT_EQ(Value(found->links.next), "5");
    // Values match as well as keys; the shallowest wins.
    ASSERT_EQ(MetaFile_Find(meta, nullptr, "x", METAFILE_ANY_DEPTH, &found), 1);
    // The x is the last member of the info dictionary, so having no next sibling shows that the
    // value was found and not a key.
    EXPECT_EQ(found->links.next, nullptr);
}

TEST_F(MetaFileTest, PathsJoinStringElements)
{
    // The outer list holds four lists: three strings, a single integer, nothing, and one string of
    // METAFILE_NAME_SIZE characters. The checks below take them in that order.
    ASSERT_EQ(Load("ll3:dir4:file4:nameeli1eelel" + std::to_string(METAFILE_NAME_SIZE) + ":" +
                   std::string(METAFILE_NAME_SIZE, 'a') + "ee"),
              1);
    MetaFileMemberStruct *list = Root()->children.first;
    char path[METAFILE_NAME_SIZE];
    ASSERT_EQ(MetaFile_GetPath(meta, list, path), 1);
    EXPECT_STREQ(path, "dir\\file\\name");
    LogCapture log;
    // The first child here is the string "dir", not a list.
    EXPECT_EQ(MetaFile_GetPath(meta, list->children.first, path), 0);
    EXPECT_TRUE(log.Contains("Member is not a list"));
    EXPECT_EQ(MetaFile_GetPath(meta, list->links.next, path), 0);
    EXPECT_TRUE(log.Contains("Invalid member type in path [2]"));
    // An empty list is a valid path and gives an empty string, unlike the lists refused on either
    // side of it.
    EXPECT_EQ(MetaFile_GetPath(meta, list->links.next->links.next, path), 1);
    EXPECT_STREQ(path, "");
    // The string alone fills the whole buffer and leaves no place for the terminator, so it is the
    // shortest single element that must be refused.
    EXPECT_EQ(MetaFile_GetPath(meta, list->links.next->links.next->links.next, path), 0);
    EXPECT_TRUE(log.Contains("Out of path space"));
}

TEST_F(MetaFileTest, WriteOrdersDictionaryKeys)
{
    MetaFileMemberStruct *dictionary = nullptr, *key = nullptr, *value = nullptr;
    MetaFile_AddContainer(meta, nullptr, nullptr, &dictionary, METAFILE_TYPE_DICTIONARY);
    // The keys go in out of order, and each value is the code of the key's first letter, so a
    // value parted from its key would show: y must keep 121 and t 116. The pair a and ab checks
    // that a prefix sorts first.
    for (const char *name : {"y", "a", "t", "ab", "b"}) {
        MetaFile_AddString(meta, dictionary, nullptr, &key, name);
        // Passing the key as the third argument ties the value to it.
        MetaFile_AddInteger(meta, dictionary, key, &value, name[0]);
    }
    MetaFileMemberStruct *list = nullptr, *inner = nullptr;
    MetaFile_AddString(meta, dictionary, nullptr, &key, "l");
    MetaFile_AddContainer(meta, dictionary, key, &list, METAFILE_TYPE_LIST);
    MetaFile_AddContainer(meta, list, nullptr, &inner, METAFILE_TYPE_DICTIONARY);
    MetaFile_AddString(meta, inner, nullptr, &key, "z");
    // The length is given because the value begins with a zero byte, which would end a C string at
    // once.
    MetaFile_AddBinary(meta, inner, key, &value, "\0\1", 2);
    MetaFile_AddString(meta, inner, nullptr, &key, "c");
    MetaFile_AddString(meta, inner, key, &value, "");
    uint8_t buffer[METAFILE_WRITE_SIZE];
    int32_t length = 0;
    ASSERT_EQ(MetaFile_WriteBuffer(meta, buffer, &length), 1);
    static const char expected[] = "d1:ai97e2:abi97e1:bi98e1:lld1:c0:1:z2:\0\1ee1:ti116e1:yi121ee";
    // sizeof less one is used for the expected text because strlen would stop at the zero byte
    // inside it.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), static_cast<size_t>(length)),
              std::string(expected, sizeof(expected) - 1));
    // Six keys and six values. The list was added last, yet the last member is now the integer
    // belonging to y, so the order holds in the tree as well as in the written bytes.
    EXPECT_EQ(dictionary->children.count, 12);
    EXPECT_EQ(dictionary->children.last->type, METAFILE_TYPE_INTEGER);
}

TEST_F(MetaFileTest, WriteLimits)
{
    uint8_t buffer[METAFILE_WRITE_SIZE];
    int32_t length = 0;
    {
        LogCapture log;
        EXPECT_EQ(MetaFile_WriteBuffer(meta, buffer, &length), 0);
        EXPECT_TRUE(log.Contains("MetaFile is empty"));
    }
    MetaFileMemberStruct *member = nullptr;
    // The prefix 507: takes 4 bytes and the string 507, which makes the 511 checked below. A
    // string as long as the space left is refused, so 508 characters fail with 508 <= 508.
    MetaFile_AddString(meta, nullptr, nullptr, &member, std::string(507, 'a').c_str());
    ASSERT_EQ(MetaFile_WriteBuffer(meta, buffer, &length), 1);
    EXPECT_EQ(length, 511);
    MetaFile_SetString(meta, member, std::string(508, 'a').c_str());
    {
        LogCapture log;
        EXPECT_EQ(MetaFile_WriteBuffer(meta, buffer, &length), 0);
        EXPECT_TRUE(log.Contains("Out of buffer space (508 <= 508)")) << log.Text();
    }
    // Without the reset the oversized string would still be in the tree and cause the next refusal
    // by itself.
    MetaFile_Reset(meta);
    MetaFileMemberStruct *list = nullptr;
    MetaFile_AddContainer(meta, nullptr, nullptr, &list, METAFILE_TYPE_LIST);
    // The l, 410:, the 410 letters, i1e and the closing e come to 419 bytes, fewer than the 511
    // written above, yet the write must fail. The room asked for a member can thus exceed the
    // bytes it takes.
    MetaFile_AddString(meta, list, nullptr, &member, std::string(410, 'b').c_str());
    MetaFile_AddInteger(meta, list, nullptr, &member, 1);
    LogCapture log;
    EXPECT_EQ(MetaFile_WriteBuffer(meta, buffer, &length), 0);
    EXPECT_TRUE(log.Contains("Out of buffer space (")) << log.Text();
}

TEST_F(MetaFileTest, DumpListsEveryMember)
{
    ASSERT_EQ(Load("d3:key5:valuee"), 1);
    MetaFile_SetFileName(meta, "listing.torrent");
    LogCapture log;
    MetaFile_Dump(meta);
    EXPECT_TRUE(log.Contains("Listing of [listing.torrent] ----")) << log.Text();
    // The dump prints digests in upper case while Sha1Hex gives lower case, so the lambda converts
    // the expected text. A container is listed with length 0 and its digest, a string with its
    // length and value.
    EXPECT_TRUE(log.Contains(" 3:      0 SHA1:" + [] {
        std::string hex = Sha1Hex("d3:key5:valuee", 14);
        for (auto &c : hex)
            c = static_cast<char>(toupper(c));
        return hex;
    }())) << log.Text();
    EXPECT_TRUE(log.Contains(" 1:      5[value]")) << log.Text();
    MetaFile_Reset(meta);
    log.Text().clear();
    MetaFile_Dump(meta);
    EXPECT_TRUE(log.Contains("MetaFile is empty"));
}

TEST_F(MetaFileTest, SetIntegerReusesStorageWhenItFits)
{
    MetaFileMemberStruct *member = nullptr;
    MetaFile_AddInteger(meta, nullptr, nullptr, &member, -1234567);
    // The address is kept to show that writing the 2 characters of 42 over the 8 of -1234567
    // allocates nothing new.
    char *storage = member->value;
    MetaFile_SetInteger(meta, member, 42);
    EXPECT_EQ(member->value, storage);
    EXPECT_EQ(Value(member), "42");
    // The longest 64-bit value, at 20 characters, and one whose negation overflows, so formatting
    // it by flipping the sign would fail. Only the text is checked, as the storage may move.
    MetaFile_SetInteger(meta, member, INT64_MIN);
    EXPECT_EQ(Value(member), "-9223372036854775808");
}

// The enciphered form, made here with the runtime's RC4 under the given key.
static std::string Encipher(const std::string &plain, const char *key, int version)
{
    std::string out = "ZORVAEMF";
    // The version follows the 8-byte mark in two bytes, low byte first, so version 1 is written as
    // 1, 0. These 10 bytes stay readable and only the body is enciphered.
    out += static_cast<char>(version & 0xFF);
    out += static_cast<char>(version >> 8);
    std::string body = plain;
    RC4Struct *rc4 = nullptr;
    // RC4 is its own inverse, so the same operation serves the reader. Its state advances with
    // each byte, hence a new object for every call.
    RC4_Create(&rc4);
    RC4_SetKey(rc4, key, static_cast<uint32_t>(strlen(key)));
    RC4_Crypt(rc4, body.data(), static_cast<uint32_t>(body.size()));
    RC4_Destroy(&rc4);
    return out + body;
}

TEST_F(MetaFileTest, EncipheredFormUsesTheKeySetting)
{
    const std::string plain = "d6:Option5:valuee";
    // The built-in key is whatever the object starts with; it is never logged.
    std::string builtinKey = meta->key;
    ASSERT_EQ(builtinKey.size(), 38u);
    {
        LogCapture log;
        ASSERT_EQ(Load(Encipher(plain, builtinKey.c_str(), 1)), 1);
        EXPECT_TRUE(log.Contains("Detected encrypted meta file version 1"));
        EXPECT_FALSE(log.Contains(builtinKey));
    }
    EXPECT_EQ(meta->enciphered, 1);
    EXPECT_EQ(Shape(Root()), "d(sOption svalue)");

    MetaFile_SetKey(meta, "another key");
    ASSERT_EQ(Load(Encipher(plain, "another key", 1)), 1);
    EXPECT_EQ(Shape(Root()), "d(sOption svalue)");
    // With the wrong key the body turns into noise, which might by chance still parse. So the
    // check is not that the load fails, only that it does not yield the original tree. Root is
    // looked at only after a successful load.
    EXPECT_EQ(Load(Encipher(plain, builtinKey.c_str(), 1)) && Shape(Root()) == "d(sOption svalue)", 0);

    LogCapture log;
    // The header is recognised and its version logged, but even with the right key version 2 must
    // be refused.
    EXPECT_EQ(Load(Encipher(plain, "another key", 2)), 0);
    EXPECT_TRUE(log.Contains("Detected encrypted meta file version 2"));
    EXPECT_TRUE(log.Contains("Metafile appears to be corrupt"));
    // A plain buffer resets the flag.
    ASSERT_EQ(Load(plain), 1);
    EXPECT_EQ(meta->enciphered, 0);
}

class MetaFileFiles : public MetaFileTest {
protected:
    void SetUp() override
    {
        MetaFileTest::SetUp();
        // The process id and test name keep tests that run at the same time out of each other's
        // folders.
        folder = std::filesystem::temp_directory_path() /
                 ("quenbry-metafile-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an interrupted run with the same process id may have left behind.
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
    }
    void TearDown() override
    {
        std::filesystem::remove_all(folder);
        MetaFileTest::TearDown();
    }
    // Returns the command's standard output without trailing line ends, or an empty string if the
    // pipe cannot be opened. The exit status is dropped, so callers must check the outcome
    // themselves, as the test below does with the file and the hash length. Error output is
    // included only if the command redirects it.
    static std::string Run(const std::string &command)
    {
        std::string output;
        FILE *pipe = popen(command.c_str(), "r");
        if (pipe == nullptr)
            return output;
        char chunk[256];
        while (fgets(chunk, sizeof(chunk), pipe))
            output += chunk;
        pclose(pipe);
        while (!output.empty() && (output.back() == '\n' || output.back() == '\r'))
            output.pop_back();
        return output;
    }
    std::filesystem::path folder;
};

TEST_F(MetaFileFiles, InfoHashMatchesStandardTools)
{
    if (system("command -v mktorrent >/dev/null 2>&1") != 0 ||
        system("/usr/bin/python3 -c 'import libtorrent' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "mktorrent or python3-libtorrent missing (tools/setup.sh installs them)";
    std::filesystem::path content = folder / "content";
    std::filesystem::create_directories(content / "sub");
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before mktorrent reads it.
    std::ofstream(content / "a.bin") << std::string(40000, 'a');
    std::ofstream(content / "sub" / "b.txt") << "hello\n";
    std::ofstream(content / "sub" / "c.dat") << std::string(70000, 'c');
    std::filesystem::path torrent = folder / "test.torrent";
    // With -l 15 a piece is 2^15 = 32768 bytes. The three files hold 40000 + 6 + 70000 = 110006
    // bytes, which makes 4 pieces and 80 bytes of raw digests, so the reader also meets binary
    // string data.
    Run("mktorrent -l 15 -a http://127.0.0.1:1/announce -c 'made for a test' -o '" + torrent.string() + "' '" +
        content.string() + "' 2>&1");
    ASSERT_TRUE(std::filesystem::exists(torrent));
    std::string reference = Run("/usr/bin/python3 -c \"import libtorrent as lt, sys; "
                                "print(lt.torrent_info(sys.argv[1]).info_hash())\" '" +
                                torrent.string() + "'");
    // A SHA-1 in hex has 40 digits. Any other length means the script failed, and its output is
    // shown.
    ASSERT_EQ(reference.size(), 40u) << reference;

    ASSERT_EQ(MetaFile_LoadFile(meta, torrent.string().c_str()), 1);
    MetaFileMemberStruct *info = nullptr;
    ASSERT_EQ(MetaFile_Find(meta, nullptr, "info", 1, &info), 1);
    ASSERT_NE(info->links.next, nullptr);
    ASSERT_EQ(info->links.next->type, METAFILE_TYPE_DICTIONARY);
    // A torrent's info hash is the SHA-1 of the info dictionary's raw bytes, so the digest taken
    // while loading must equal it without writing the tree out again.
    EXPECT_EQ(DigestHex(info->links.next), reference);
    char name[METAFILE_NAME_SIZE];
    MetaFile_GetFileName(meta, name);
    EXPECT_EQ(std::string(name), torrent.string());
}

TEST_F(MetaFileFiles, LoadFileRefusals)
{
    {
        LogCapture log;
        EXPECT_EQ(MetaFile_LoadFile(meta, (folder / "missing.torrent").string().c_str()), 0);
        EXPECT_TRUE(log.Contains("Unable to open datafile [")) << log.Text();
    }
    // A sparse file of 5 GB: its size does not fit one buffer and is refused before
    // anything is allocated.
    std::filesystem::path huge = folder / "huge.torrent";
    std::ofstream(huge) << "d";
    // The size, 5368709120, is above the 32-bit maximum of 4294967295. Cut to 32 bits it would
    // pass for 1073741824, so the check has to come before any narrowing.
    std::filesystem::resize_file(huge, 5ull << 30);
    LogCapture log;
    EXPECT_EQ(MetaFile_LoadFile(meta, huge.string().c_str()), 0);
    EXPECT_TRUE(log.Contains("too large")) << log.Text();
}

} // namespace
