// Skin archive reader: archives made by Debian's zip (plain entries) and by the
// skinpack tool (enciphered entries with the password field), checked against
// Info-ZIP's unzip; names that would leave the output folder; broken fields.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "client/skindl.h"
#include "support/log_capture.h"
#include "unzipper.h"

namespace fs = std::filesystem;

namespace {

// The result is put into shell command lines without quotes, so the build folder's path must be
// free of spaces and shell characters.
std::string Tool(const char *name)
{
    // ctest runs the tests in <build>/tests; QUENBRY_BINARY_DIR names <build> elsewhere.
    const char *binary = std::getenv("QUENBRY_BINARY_DIR");
    return std::string(binary ? binary : "..") + "/tests/" + name;
}

// Runs a shell command line, each program in it bounded by timeout.
int Shell(const std::string &command)
{
    // The redirection belongs to the last command of a chain joined by &&. The result is the raw
    // status of std::system, so callers compare it just with 0, which means success.
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// Each test gets its own temporary folder with a small skin tree and a reader that already has the
// archive key. The tests build an archive from the tree and open it themselves.
class UnzipperTest : public ::testing::Test {
protected:
    fs::path dir;
    UnzipperStruct *reader = nullptr;

    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/quenbry-unzipper-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        fs::create_directories(dir / "skin/Images");
        Write("skin/main.lst", "skin.xml\n");
        // 5000 letters plus the 6 of the end tag make the 5006 bytes that the tests expect back.
        Write("skin/skin.xml", std::string(5000, 'k') + "<end/>");
        Write("skin/Images/Logo.bmp", "BMdata");
        Unzipper_Create(&reader);
        Unzipper_SetPasswordKey(reader, SkinDownload_GetKeys()->archiveKey);
    }
    void TearDown() override
    {
        // The reader goes first, as it may still hold an archive from the folder that is removed
        // next.
        Unzipper_Destroy(&reader);
        fs::remove_all(dir);
    }
    // The parent folder must exist already: the stream makes none, and a failed open would pass
    // without notice.
    void Write(const std::string &name, const std::string &text)
    {
        std::ofstream(dir / name, std::ios::binary) << text;
    }
    // The arguments go through the shell, so a caller has to quote names with special characters.
    // The archive has the same path each time, and the old one is removed first so that nothing
    // from it remains.
    std::string Pack(const std::string &arguments)
    {
        std::string zip = (dir / "test.zip").string();
        fs::remove(zip);
        EXPECT_EQ(Shell("timeout 20 " + Tool("skinpack") + " zip " + zip + " " + arguments), 0) << arguments;
        return zip;
    }
    // The entry's bytes through the memory writer; "!" when it fails.
    std::string Extract(const char *name, int32_t capacity = 1 << 20)
    {
        if (!Unzipper_Locate(reader, name))
            return "!";
        std::vector<uint8_t> buffer(static_cast<size_t>(capacity));
        // The writer knows the buffer's capacity and counts what it has written. A capacity below
        // the entry's size is how a test makes the writer refuse.
        SkinDownloadWriter writer = {buffer.data(), capacity, 0};
        Unzipper_SetCallback(reader, SkinDownload_WriteMemory, &writer);
        int success = 0;
        Unzipper_Extract(reader, &success);
        // The writer and its buffer are local, so the reader must let go of them before this
        // method returns, on failure as well as on success.
        Unzipper_SetCallback(reader, nullptr, nullptr);
        if (!success)
            return "!";
        return std::string(buffer.begin(), buffer.begin() + writer.written);
    }
};

TEST_F(UnzipperTest, EncipheredEntriesReadAndUnzipAgreesOnTheirPasswords)
{
    std::string zip = Pack("--folder " + (dir / "skin").string());
    ASSERT_EQ(Unzipper_OpenBuffered(reader, zip.c_str()), 1);
    EXPECT_EQ(Extract("main.lst"), "skin.xml\n");
    EXPECT_EQ(Extract("SKIN.XML").size(), 5006u);
    EXPECT_EQ(Extract("images\\logo.bmp"), "BMdata"); // '\' and case as skins write them
    // The reference unzip opens the entry with the password the reader derived.
    ASSERT_EQ(Unzipper_Locate(reader, "main.lst"), 1);
    // The wrong password must fail first; otherwise the success below would also be possible with
    // an entry that is not enciphered. The password used there belongs to the entry located just
    // above.
    EXPECT_NE(Shell("timeout 20 unzip -P wrong -t " + zip + " main.lst"), 0);
    EXPECT_EQ(Shell("timeout 20 unzip -P " + std::string(reader->password) + " -t " + zip + " main.lst"), 0);
}

TEST_F(UnzipperTest, PlainEntriesFromDebiansZip)
{
    std::string zip = (dir / "plain.zip").string();
    // Changing into the folder first makes the entry names relative to the skin, as the lookups
    // below expect.
    ASSERT_EQ(Shell("cd " + (dir / "skin").string() + " && timeout 20 zip -q -r " + zip + " ."), 0);
    ASSERT_EQ(Unzipper_OpenBuffered(reader, zip.c_str()), 1);
    EXPECT_EQ(Extract("main.lst"), "skin.xml\n");
    EXPECT_EQ(Extract("Images/Logo.bmp"), "BMdata");
    EXPECT_EQ(Extract("missing.xml"), "!");
    // The walk stops after the last entry.
    int entries = Unzipper_GoToFirst(reader);
    // The count begins at 1 from a successful GoToFirst, and each further step adds one. zip also
    // stores the Images folder as an entry, so the sum is compared with the reader's own count and
    // not with the three files.
    while (Unzipper_GoToNext(reader))
        entries++;
    EXPECT_EQ(static_cast<uint64_t>(entries), reader->entryCount);
}

TEST_F(UnzipperTest, WrongKeyOrRefusingWriterFailsTheEntry)
{
    std::string zip = Pack("--folder " + (dir / "skin").string());
    Unzipper_SetPasswordKey(reader, "another key");
    ASSERT_EQ(Unzipper_OpenBuffered(reader, zip.c_str()), 1);
    EXPECT_EQ(Extract("main.lst"), "!");
    EXPECT_EQ(reader->error, UNZIPPER_ERROR_ENTRY);
    // The archive stays open while the key changes, so the key must take effect for the next entry
    // and not just at opening.
    Unzipper_SetPasswordKey(reader, SkinDownload_GetKeys()->archiveKey);
    EXPECT_EQ(Extract("skin.xml", 100), "!"); // a buffer smaller than the entry
    EXPECT_EQ(reader->error, UNZIPPER_ERROR_WRITE);
    // The same entry reads in full after the refusal, so a failed write must not leave the reader
    // unusable.
    EXPECT_EQ(Extract("skin.xml").size(), 5006u);
}

TEST_F(UnzipperTest, PasswordFields)
{
    struct Row {
        const char *arguments;
        const char *expected;
        const char *logged;
    } rows[] = {
        {"--field-length 120", "skin.xml\n", ""},
        {"--field-length 200", "skin.xml\n", ""}, // the first 120 bytes make the password
        {"--field-length 1", "skin.xml\n", ""},
        // minizip walks the extra fields itself and refuses the entry first
        {"--field-length 10 --field-claim 60", "!", "Unable to read the information of entry 0"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.arguments);
        LogCapture log;
        std::string zip = Pack(std::string(row.arguments) + " main.lst=" + (dir / "skin/main.lst").string());
        // Opening succeeds even for the row whose field claims more than its length; the trouble
        // comes out just when the entry is read.
        ASSERT_EQ(Unzipper_OpenBuffered(reader, zip.c_str()), 1);
        EXPECT_EQ(Extract("main.lst"), row.expected);
        EXPECT_TRUE(LogCapture::Contains(row.logged)) << LogCapture::Text();
    }
}

TEST_F(UnzipperTest, NamesLeavingTheOutputFolderAreRefusedAndNoFolderIsMade)
{
    // Closes the quote that each name opens: '../evil.txt followed by this text gives one quoted
    // argument of the form name=path. The single quotes also keep the shell from touching the
    // backslashes.
    std::string file = "=" + (dir / "skin/main.lst").string() + "' ";
    std::string zip = Pack("--plain '../evil.txt" + file + "'/tmp/abs.txt" + file + "'a\\..\\..\\b.txt" + file +
                           "'C:/drive.txt" + file + "'\\rooted.txt" + file + "'ok/good.txt" + file);
    fs::path out = dir / "out";
    ASSERT_EQ(Unzipper_OpenBuffered(reader, zip.c_str()), 1);
    ASSERT_EQ(Unzipper_SetOutputFolder(reader, out.string().c_str()), 1);
    std::vector<std::string> extracted;
    // A refused entry does not end the walk, so the one good entry, placed last, is still reached.
    for (int more = Unzipper_GoToFirst(reader); more; more = Unzipper_GoToNext(reader)) {
        int success = 0;
        Unzipper_Extract(reader, &success);
        if (success)
            extracted.push_back(reader->entryName);
        else
            EXPECT_EQ(reader->error, UNZIPPER_ERROR_OUTPUT) << reader->entryName;
        // This is the first entry, so no accepted one can have made the output folder yet, and its
        // existence here could be due just to the refused name.
        if (std::string(reader->entryName) == "../evil.txt") {
            EXPECT_FALSE(fs::exists(out)) << "a refused name made the output folder";
        }
    }
    EXPECT_EQ(extracted, (std::vector<std::string>{"ok/good.txt"}));
    EXPECT_TRUE(fs::exists(out / "ok/good.txt"));
    EXPECT_FALSE(fs::exists(dir / "evil.txt"));
    EXPECT_FALSE(fs::exists("/tmp/abs.txt"));
    // With backslashes as separators, a\..\..\b.txt enters a, returns to the output folder and
    // then leaves it, which would place the file here.
    EXPECT_FALSE(fs::exists(dir / "b.txt"));
}

TEST_F(UnzipperTest, AnnouncedSizeTheStoredBytesCannotGiveIsRefused)
{
    std::string zip = Pack("--plain main.lst=" + (dir / "skin/main.lst").string());
    std::string bytes;
    {
        // The inner block closes the input stream before the same file is written anew.
        std::ifstream in(zip, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The central directory's uncompressed size (offset 24 of its record) becomes 256 MiB.
    size_t central = bytes.find("PK\x01\x02");
    ASSERT_NE(central, std::string::npos);
    // The size is little-endian, so these bytes read as 0x10000000, or 268435456. The explicit
    // length of 4 is needed because the text begins with a zero byte, which would otherwise end it
    // at once.
    bytes.replace(central + 24, 4, std::string("\x00\x00\x00\x10", 4));
    std::ofstream(zip, std::ios::binary | std::ios::trunc) << bytes;
    LogCapture log;
    ASSERT_EQ(Unzipper_OpenBuffered(reader, zip.c_str()), 1);
    // The archive still opens, and the entry is turned away when it is located, before extraction
    // is tried. Deflate yields at most about 1032 bytes for each stored byte, so 11 bytes could
    // give around 11 KB.
    EXPECT_EQ(Unzipper_Locate(reader, "main.lst"), 0);
    EXPECT_TRUE(LogCapture::Contains("announces 268435456 bytes from 11 stored: refused")) << LogCapture::Text();
}

TEST_F(UnzipperTest, NotAnArchiveLeavesTheReaderClosed)
{
    LogCapture log;
    // The text begins with the signature of a zip's end record, but its 15 bytes are fewer than
    // the 22 such a record takes. Finding the signature must not be enough to open the file.
    Write("junk.zip", "PK\x05\x06 not really");
    EXPECT_EQ(Unzipper_OpenBuffered(reader, (dir / "junk.zip").string().c_str()), 0);
    EXPECT_EQ(Unzipper_IsOpen(reader), 0);
    EXPECT_EQ(Unzipper_OpenBuffered(reader, (dir / "none.zip").string().c_str()), 0);
    EXPECT_TRUE(LogCapture::Contains("Unable to open zip for buffered read"));
    // After two failed openings the reader has no archive, and a lookup must then simply report
    // that nothing was found.
    EXPECT_EQ(Unzipper_Locate(reader, "main.lst"), 0);
}

} // namespace
