// Text lists: lines and fields with quotes, escapes and trimming, case handling,
// buffer reservation, loading files (missing, empty, short read).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/kernel.h"
#include "runtime/textlist.h"
#include "support/log_capture.h"

namespace {

// Owns one text list for a test and collects its output into vectors, which the tests compare with
// the expected text. Text goes in through Load or a file. NextLine then makes a line current and
// NextField takes that line apart, so a line must be read before Fields can return anything.
// Lines, Fields and All continue from the current position until a call returns 0; a second pass
// needs TextList_Rewind for the text or TextList_RewindLine for the line. The file tests work on
// real files in a TempFolder, and one replaces the system's read call.
struct List {
    TextListStruct *t = nullptr;
    List() { TextList_Create(&t); }
    ~List() { TextList_Destroy(&t); }
    void Load(const std::string &text) { TextList_LoadBuffer(t, static_cast<int32_t>(text.size()), text.c_str()); }
    // size is the whole output buffer including its terminator, so a small value makes the list
    // cut its lines.
    std::vector<std::string> Lines(int32_t size = 256)
    {
        std::vector<std::string> out;
        std::vector<char> line(static_cast<size_t>(size));
        while (TextList_NextLine(t, line.data(), size))
            out.emplace_back(line.data());
        return out;
    }
    std::vector<std::string> Fields(int32_t size = 256)
    {
        std::vector<std::string> out;
        std::vector<char> field(static_cast<size_t>(size));
        while (TextList_NextField(t, field.data(), size))
            out.emplace_back(field.data());
        return out;
    }
    std::vector<std::vector<std::string>> All()
    {
        std::vector<std::vector<std::string>> out;
        char line[256];
        while (TextList_NextLine(t, line, sizeof line))
            out.push_back(Fields());
        return out;
    }
};

// A, comma, blank, quote, b, blank, comma, c, quote, blank, comma, d, backslash,
// comma, e; an empty line; two blanks and F.
const std::string Sample = "A, \"b ,c\" ,d\\,e\r\n\r\n  F\r\n";

struct TempFolder {
    std::string path;
    TempFolder()
    {
        // mkdtemp replaces the six X characters in place, so this has to be a writable array and
        // not a pointer to a literal.
        char name[] = "/tmp/textlist-XXXXXX";
        path = mkdtemp(name);
    }
    ~TempFolder() { std::system(("rm -rf " + path).c_str()); }
    std::string Write(const std::string &name, const std::string &content)
    {
        std::string file = path + "/" + name;
        // Binary mode keeps \r\n as given. The stream is a temporary that closes at the end of the
        // statement, so the content is in the file before the path is returned.
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }
};

} // namespace

TEST(TextList, SampleLinesAndFieldsLowerCased)
{
    List x;
    x.Load(Sample);
    // The empty line is skipped and the blanks before F are trimmed, but quotes and the backslash
    // are still there: only the split into fields resolves them.
    EXPECT_EQ(x.Lines(), (std::vector<std::string>{"a, \"b ,c\" ,d\\,e", "f"}));
    TextList_Rewind(x.t);
    auto all = x.All();
    ASSERT_EQ(all.size(), 2u);
    // The comma inside the quotes and the one after the backslash do not split, which leaves three
    // fields.
    EXPECT_EQ(all[0], (std::vector<std::string>{"a", "b ,c", "d,e"}));
    EXPECT_EQ(all[1], (std::vector<std::string>{"f"}));
}

TEST(TextList, KeepCaseSetBeforeLoading)
{
    List x;
    TextList_SetKeepCase(x.t);
    x.Load(Sample);
    auto all = x.All();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0][0], "A");
    EXPECT_EQ(all[1][0], "F");
}

// Blanks are trimmed at a field's ends but kept inside quotes, and a tab within a field stays. An
// empty field between commas counts, while a comma at the end of the line adds none. Quotes may
// open and close in mid-field, so "a,b"c gives a,bc. A backslash takes the next character
// literally and is dropped when nothing follows it.
TEST(TextList, FieldTable)
{
    struct Case {
        const char *line;
        std::vector<std::string> fields;
    } cases[] = {
        {"a,,b", {"a", "", "b"}},
        {"x,   ,y", {"x", "", "y"}},
        {"\"  padded  \"  ,z", {"  padded  ", "z"}},
        {"q\"uo\"ted ", {"quoted"}},
        {"trail,", {"trail"}},
        {"a\\\"b,c", {"a\"b", "c"}},
        {"end\\", {"end"}},
        {"one\ttab\t,two", {"one\ttab", "two"}},
        {"\"a,b\"c,d", {"a,bc", "d"}},
    };
    for (const auto &c : cases) {
        List x;
        x.Load(c.line);
        char line[256];
        // The cases have no line end, so this also shows that an unfinished last line is returned.
        ASSERT_EQ(TextList_NextLine(x.t, line, sizeof line), 1) << c.line;
        EXPECT_EQ(x.Fields(), c.fields) << c.line;
    }
}

TEST(TextList, EscapeBeforeLineEndDoesNotReachTheNextLine)
{
    List x;
    // The text is a, a backslash and a line end. The escape must not join the lines or consume the
    // b.
    x.Load("a\\\nb,c\n");
    auto all = x.All();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], (std::vector<std::string>{"a"}));
    EXPECT_EQ(all[1], (std::vector<std::string>{"b", "c"}));
}

TEST(TextList, RewindLineAndOtherDelimiters)
{
    List x;
    // The arguments are the field separator, the escape and the quote, in that order.
    TextList_SetDelimiters(x.t, ';', '^', '\'');
    x.Load("a;'b;c';d^;e\n");
    char line[64];
    TextList_NextLine(x.t, line, sizeof line);
    EXPECT_EQ(x.Fields(), (std::vector<std::string>{"a", "b;c", "d;e"}));
    // Goes back to the first field of the current line, so the same three fields come out again.
    TextList_RewindLine(x.t);
    EXPECT_EQ(x.Fields(), (std::vector<std::string>{"a", "b;c", "d;e"}));
}

TEST(TextList, LongLinesAndFieldsAreCutToTheirOutput)
{
    List x;
    x.Load("abcdefgh,ijklmnop\nnext\n");
    // A 6-byte buffer gives four characters of a line. The rest of the cut line is dropped and not
    // returned as a line of its own.
    EXPECT_EQ(x.Lines(6), (std::vector<std::string>{"abcd", "next"}));
    TextList_Rewind(x.t);
    char line[64];
    TextList_NextLine(x.t, line, sizeof line);
    // A 4-byte buffer gives three characters of a field, and the next field still starts after the
    // comma.
    EXPECT_EQ(x.Fields(4), (std::vector<std::string>{"abc", "ijk"}));
}

TEST(TextList, ReserveRoundsUpAndAddsAKilobyte)
{
    struct {
        // The size is rounded up to a multiple of 1024 and another 1024 added: 1025 becomes 2048 +
        // 1024 = 3072, and 0 becomes 1024.
        int32_t size, capacity;
    } cases[] = {{1, 2048}, {1024, 2048}, {1025, 3072}, {0, 1024}};
    for (auto c : cases) {
        List x;
        TextList_Reserve(x.t, c.size);
        EXPECT_EQ(x.t->capacity, c.capacity) << c.size;
    }
    List keep;
    keep.Load("kept,text");
    // 5000 rounds up to 5120, and 1024 more make 6144. Growing the buffer must carry over the text
    // already loaded.
    TextList_Reserve(keep.t, 5000);
    EXPECT_EQ(keep.t->capacity, 6144);
    EXPECT_EQ(keep.Lines(), (std::vector<std::string>{"kept,text"}));
}

TEST(TextList, CloseEmptiesTheText)
{
    List x;
    x.Load("a\nb\n");
    TextList_Close(x.t);
    EXPECT_TRUE(x.Lines().empty());
    // A list that never had text behaves like a closed one: no lines, and no field without a
    // current line.
    List never;
    EXPECT_TRUE(never.Lines().empty());
    char field[8];
    EXPECT_EQ(TextList_NextField(never.t, field, sizeof field), 0);
}

TEST(TextList, LoadsFileAndRefusesMissingAndEmptyFiles)
{
    TempFolder folder;
    List x;
    std::string file = folder.Write("main.lst", "Skin.XML\r\nImages.xml,1\r\n");
    ASSERT_EQ(TextList_LoadFile(x.t, file.c_str()), 1);
    // The size counts the bytes on disk with both line ends: 10 + 14 = 24.
    EXPECT_EQ(x.t->fileSize, 24);
    EXPECT_EQ(x.Lines(), (std::vector<std::string>{"skin.xml", "images.xml,1"}));

    LogCapture log;
    std::string missing = folder.path + "/none.lst";
    EXPECT_EQ(TextList_LoadFile(x.t, missing.c_str()), 0);
    EXPECT_NE(LogCapture::Text().find("Unable to open textlist file [" + missing + "]\n"), std::string::npos);
    EXPECT_TRUE(x.Lines().empty());
    std::string empty = folder.Write("empty.lst", "");
    // The file exists and opens, but a size of 0 is refused like a missing file, with a log line
    // of its own.
    EXPECT_EQ(TextList_LoadFile(x.t, empty.c_str()), 0);
    EXPECT_NE(LogCapture::Text().find("Invalid file size on [" + empty + "] [0]\n"), std::string::npos);
    EXPECT_TRUE(x.Lines().empty());
}

namespace {
// Gives at most 4 bytes per call and then reports the end of the file early.
int ShortReadCalls = 0;
ssize_t ShortRead(int fd, void *buffer, size_t n)
{
    // Two calls of 4 bytes go through, so 8 bytes arrive before the end is reported.
    if (ShortReadCalls++ >= 2)
        return 0;
    return PlatformTest_SystemCall<ssize_t(int, void *, size_t)>("read")(fd, buffer, n < 4 ? n : 4);
}
} // namespace

TEST(TextList, ShortReadIsLoggedAndWhatWasReadKept)
{
    TempFolder folder;
    std::string file = folder.Write("short.lst", "abcdefgh\nijkl\n");
    List x;
    LogCapture log;
    // The counter is shared by every use of the replacement, so it has to be back at 0 before the
    // load.
    ShortReadCalls = 0;
    ASSERT_EQ(PlatformTest_Override("read", ShortRead), 1);
    int loaded = TextList_LoadFile(x.t, file.c_str());
    // Put back right after the load, before the checks, so that nothing else reads through the
    // replacement.
    PlatformTest_Restore("read");
    EXPECT_EQ(loaded, 1);
    // The file has 9 + 5 = 14 bytes, of which 8 were read. This is logged, yet the load still
    // returns 1.
    EXPECT_NE(LogCapture::Text().find("File size read mismatch in TextList on [" + file + "] [8 != 14]\n"),
              std::string::npos)
        << LogCapture::Text();
    // The 8 bytes stop just before the first line end, so one line is left and nothing of the
    // second.
    EXPECT_EQ(x.Lines(), (std::vector<std::string>{"abcdefgh"}));
}
