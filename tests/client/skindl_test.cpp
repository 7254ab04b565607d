// Application object: the skin's file loader in folder and archive mode, the memory
// writer's bound, the window icons from "logo.ico" (made by ImageMagick), and the
// handle the scripts reach the object by.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/skindl.h"
#include "client/trntcnfg.h"
#include "runtime/ozul-str.h"
#include "support/log_capture.h"
#include "ui/bitmap.h"
#include "ui/property.h"
#include "ui/skin.h"
#include "ui/xmlscript.h"
#include "unzipper.h"

namespace fs = std::filesystem;

namespace {

// Builds an application object over a temporary skin folder holding one small font file, then
// exercises it through its public calls and checks its fields. Skin files come through
// SkinDownload_LoadFile, the callback installed on the skin: a call without a buffer reports the
// size, a second call fills the buffer. A test starts in folder mode and changes to archive mode
// by creating object->archive and opening a zip in it, read through the functions in this table.
// Where a load is refused, the log text tells which step refused it.
const SkinArchiveTable ArchiveTable = {
    .Create = Unzipper_Create,
    .Destroy = Unzipper_Destroy,
    .SetPasswordKey = Unzipper_SetPasswordKey,
    .OpenBuffered = Unzipper_OpenBuffered,
    .Locate = Unzipper_Locate,
    .GetSize = Unzipper_GetSize,
    .SetCallback = Unzipper_SetCallback,
    .Step = Unzipper_Step,
};

class SkinDownloadTest : public ::testing::Test {
protected:
    fs::path dir;
    SkinDownloadStruct *object = nullptr;

    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/quenbry-skindl-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        fs::create_directories(dir / "Skin/Fonts");
        // The temporary stream closes at the end of the statement, so the nine bytes are on disk
        // before anything reads them.
        std::ofstream(dir / "Skin/Fonts/Big.INFO", std::ios::binary) << "font info";
        setenv("QUENBRY_DISPLAY", "headless", 1);
        SkinDownload_Create(&object);
        SkinDownload_SetArchiveReader(object, &ArchiveTable);
        UseFolder();
    }
    void TearDown() override
    {
        SkinDownload_Destroy(&object);
        fs::remove_all(dir);
    }
    void UseFolder()
    {
        String_Copy(object->skinSource, sizeof object->skinSource, ((dir / "Skin").string() + "/").c_str());
        Skin_SetLoadCallback(object->skin, SkinDownload_LoadFile, object);
    }
    // The file through the loader as the skin asks for it; "!" when refused.
    std::string Load(const char *name, int32_t capacity = -1)
    {
        // A null buffer asks for the size only. On the second call the same argument goes in as
        // the room available and comes back as the number of bytes delivered.
        int32_t size = 0;
        if (!SkinDownload_LoadFile(object->skin, object, name, nullptr, &size))
            return "!";
        // The extra byte keeps data() non-null for an empty file; a null pointer would turn the
        // second call into another size query.
        std::vector<char> buffer(static_cast<size_t>(capacity < 0 ? size : capacity) + 1);
        int32_t filled = capacity < 0 ? size : capacity;
        if (!SkinDownload_LoadFile(object->skin, object, name, buffer.data(), &filled))
            return "!";
        return std::string(buffer.data(), static_cast<size_t>(filled));
    }
};

TEST_F(SkinDownloadTest, FolderFilesMatchEitherSlashAndAnyCase)
{
    LogCapture log;
    for (const char *name : {"Fonts/Big.INFO", "fonts\\big.info", "FONTS/BIG.info"})
        EXPECT_EQ(Load(name), "font info") << name;
    EXPECT_EQ(Load("fonts/missing.info"), "!");
    EXPECT_TRUE(LogCapture::Contains("Failed to load (disk) [fonts/missing.info]\n"));
}

TEST_F(SkinDownloadTest, ArchiveEntryLargerThanTheBufferFailsWithoutWritingPastIt)
{
    // ctest runs the tests in <build>/tests; QUENBRY_BINARY_DIR names <build> elsewhere.
    const char *binary = std::getenv("QUENBRY_BINARY_DIR");
    std::string zip = (dir / "skin.zip").string();
    // The shell returns 0 only if the packer succeeded within 20 seconds, so a hung or absent tool
    // stops the test here.
    ASSERT_EQ(std::system(("timeout 20 " + std::string(binary ? binary : "..") + "/tests/skinpack zip " + zip +
                           " --folder " + (dir / "Skin").string() + " >/dev/null 2>&1")
                              .c_str()),
              0);
    Unzipper_Create(&object->archive);
    Unzipper_SetPasswordKey(object->archive, SkinDownload_GetKeys()->archiveKey);
    ASSERT_EQ(Unzipper_OpenBuffered(object->archive, zip.c_str()), 1);
    EXPECT_EQ(Load("fonts\\big.info"), "font info");
    LogCapture log;
    // The buffer really has 8 bytes but the loader is told 4, while the entry has 9. Bytes 4 to 7
    // must still be '#' afterwards, which shows that the stated size is obeyed.
    std::vector<char> buffer(8, '#');
    int32_t size = 0;
    ASSERT_EQ(SkinDownload_LoadFile(object->skin, object, "Fonts/Big.INFO", nullptr, &size), 1);
    int32_t small = 4;
    EXPECT_EQ(SkinDownload_LoadFile(object->skin, object, "Fonts/Big.INFO", buffer.data(), &small), 0);
    EXPECT_EQ(std::string(buffer.data() + 4, 4), "####");
    EXPECT_TRUE(LogCapture::Contains("Failed to load (unzip failed) [Fonts/Big.INFO]\n"));
}

TEST_F(SkinDownloadTest, WidestIconIsTheLargeOneNarrowestTheSmallOne)
{
    std::string ico = (dir / "Skin/logo.ico").string();
    // The sizes are requested as 32, 48, 16, so neither the widest nor the narrowest is named
    // first, and the choice has to rest on the widths.
    ASSERT_EQ(std::system(("timeout 20 /usr/bin/convert -size 64x64 xc:red -define icon:auto-resize=32,48,16 " + ico +
                           " >/dev/null 2>&1")
                              .c_str()),
              0);
    ASSERT_EQ(SkinDownload_LoadIcons(object), 1);
    ASSERT_NE(object->largeIcon, nullptr);
    ASSERT_NE(object->smallIcon, nullptr);
    EXPECT_EQ(object->largeIcon->width, 48);
    EXPECT_EQ(object->smallIcon->width, 16);
    // Straight-alpha B, G, R, A: an opaque red picture.
    EXPECT_EQ(object->largeIcon->pixels[2], 255);
    EXPECT_EQ(object->largeIcon->pixels[3], 255);
}

TEST_F(SkinDownloadTest, MissingOrBrokenIconLeavesNoIcon)
{
    LogCapture log;
    EXPECT_EQ(SkinDownload_LoadIcons(object), 0);
    EXPECT_TRUE(LogCapture::Contains("Unable to locate default icon\n"));
    // The length of 10 is explicit because the text begins with zero bytes and would otherwise be
    // empty. Its six-byte icon header announces 5 images, but only four bytes follow, less than
    // one 16-byte directory entry.
    std::ofstream(dir / "Skin/logo.ico", std::ios::binary) << std::string("\0\0\1\0\5\0junk", 10);
    EXPECT_EQ(SkinDownload_LoadIcons(object), 0);
    EXPECT_TRUE(LogCapture::Contains("Unable to load icon buffer\n"));
    EXPECT_EQ(object->largeIcon, nullptr);
}

TEST_F(SkinDownloadTest, ScriptsFindTheObjectUntilTheVariableIsOverwritten)
{
    XMLScriptStruct *script = nullptr;
    Skin_GetScript(object->skin, &script);
    SkinDownloadStruct *found = nullptr;
    EXPECT_EQ(SkinDownload_FromScript(script, &found), 1);
    EXPECT_EQ(found, object);
    PropertyStruct *other = nullptr;
    Property_Create(&other);
    Property_SetString(other, "not a handle");
    XMLScript_SetVar(script, "SkinDownloadHandle", other);
    Property_Free(&other);
    // found still holds the object from the lookup above, so the null check below proves that a
    // failed lookup clears the result.
    EXPECT_EQ(SkinDownload_FromScript(script, &found), 0);
    EXPECT_EQ(found, nullptr);
}

TEST_F(SkinDownloadTest, DefaultsAndCommandLineFillTheStoreAtCreation)
{
    ASSERT_NE(object->windowManager, nullptr); // the skin's run loops have a message pump
    EXPECT_EQ(object->skin->windowManager, object->windowManager);
    ConfigExStruct *options = nullptr;
    SkinDownload_GetOptions(object, &options);
    int32_t value = 0;
    EXPECT_EQ(ConfigEx_Get(options, CONFIGEX_TYPE_INTEGER, "Value", "CacheSize", 0, &value, 0), 1);
    EXPECT_EQ(value, 32000);
    EXPECT_EQ(ConfigEx_Get(options, CONFIGEX_TYPE_INTEGER, "Value", "PeerConnectTimeout", 0, &value, 0), 1);
    EXPECT_EQ(value, 15);
    EXPECT_EQ(object->stateChanged, 1);
}

} // namespace
