// Options store: the precedence of its sources and the source masks, the
// command-line tokens, skin options with children, option blocks and defaults.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/alert.h"
#include "base/metafile.h"
#include "client/trntcnfg.h"
#include "runtime/xml.h"
#include "support/log_capture.h"

namespace {

// Wraps an options store so that a test can fill it from several sources in a chosen order and
// read it back as a particular reader would. Skin parses markup and Block builds a dictionary;
// both import the result and destroy it, so later reads depend on what the store kept. An import
// marks each option with its source, and the mask passed to a lookup decides which sources are
// accepted. A later import replaces both value and source, which makes the order of the calls the
// precedence. The fixture brings up the alert object before any store exists.
struct Store {
    ConfigExStruct *store = nullptr;
    Store() { ConfigEx_Create(&store); }
    ~Store() { ConfigEx_Destroy(&store); }

    // The value a reader with that mask sees; "-" when the lookup fails.
    std::string Get(const char *name, int32_t mask = CONFIGEX_MASK_ANY)
    {
        char value[CONFIGEX_TEXT_SIZE];
        if (!ConfigEx_Get(store, CONFIGEX_TYPE_TEXT, "Value", name, mask, value, sizeof value))
            return "-";
        return value;
    }
    int32_t Flags(const char *name)
    {
        XMLNodeStruct *node = nullptr;
        int32_t flags = -1;
        if (ConfigEx_FindOption(store, name, &node))
            ConfigEx_GetAttribute(store, node, "Flags", CONFIGEX_TYPE_INTEGER, &flags, 0);
        return flags;
    }
    void Skin(const std::string &options)
    {
        XMLStruct *xml = nullptr;
        XML_Create(&xml);
        XML_Parse(xml, ("<?xml version=\"1.0\"?><Application><Options>" + options + "</Options></Application>").c_str());
        EXPECT_EQ(ConfigEx_ImportXml(store, xml), 1);
        XML_Destroy(&xml);
    }
    void Block(std::vector<std::pair<const char *, const char *>> pairs)
    {
        MetaFileStruct *meta = nullptr;
        MetaFile_Create(&meta);
        MetaFileMemberStruct *root = nullptr, *member = nullptr;
        MetaFile_AddContainer(meta, nullptr, nullptr, &root, METAFILE_TYPE_DICTIONARY);
        for (auto &[name, value] : pairs) {
            MetaFile_AddString(meta, root, nullptr, &member, name);
            MetaFile_AddString(meta, root, nullptr, &member, value);
        }
        EXPECT_EQ(ConfigEx_ImportDictionary(store, meta), 1);
        MetaFile_Destroy(&meta);
    }
};

class ConfigExTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Stores are locals of the test bodies, so they are destroyed before TearDown takes the
        // alert object away.
        Alert_Create();
        AlertHandle->printer = Alert_DefaultPrint;
    }
    void TearDown() override { Alert_Destroy(); }
};

TEST_F(ConfigExTest, SourcesFillInTheApplicationsOrderAndTheLastWriterWins)
{
    Store s;
    ConfigEx_SetDefaults(s.store, ConfigEx_EngineDefaults, ConfigEx_EngineDefaultCount);
    ConfigEx_ImportCommandLine("quenbry /Language German /ListenPort 7000 /UpThrottle 10", s.store);
    s.Skin("<Language>French</Language><ListenPort>6000</ListenPort><Torrent>http://a/t</Torrent>"
           "<UpThrottle>99</UpThrottle><URL>http://a/u</URL><PieceOrder>Random</PieceOrder>");
    // The same line is imported before and after the skin, so it ends up over the skin's values.
    // ListenPort goes 7000, 6000, 7000 and finally 8000 from the block; Language goes German,
    // French, German and stays there, because the block does not name it.
    ConfigEx_ImportCommandLine("quenbry /Language German /ListenPort 7000 /UpThrottle 10", s.store);
    s.Block({{"ListenPort", "8000"}, {"URL", "http://b/u"}});

    struct Row {
        const char *name;
        int32_t mask;
        const char *value;
        int32_t flags;
    } rows[] = {
        {"DebugLevel", CONFIGEX_MASK_ANY, "0", 0},                        // default only
        {"DebugLevel", CONFIGEX_MASK_DOWNLOAD_SOURCE, "0", 0},            // a default passes every mask
        {"Language", CONFIGEX_MASK_ANY, "German", CONFIGEX_SOURCE_COMMAND_LINE}, // second command line over the skin
        {"PieceOrder", CONFIGEX_MASK_ANY, "Random", CONFIGEX_SOURCE_SKIN},
        {"ListenPort", CONFIGEX_MASK_ANY, "8000", CONFIGEX_SOURCE_BLOCK}, // the block comes last
        {"Torrent", CONFIGEX_MASK_DOWNLOAD_SOURCE, "http://a/t", CONFIGEX_SOURCE_SKIN},
        {"URL", CONFIGEX_MASK_DOWNLOAD_SOURCE, "http://b/u", CONFIGEX_SOURCE_BLOCK},
        {"UpThrottle", CONFIGEX_MASK_START_THROTTLE, "10", CONFIGEX_SOURCE_COMMAND_LINE},
        {"Missing", CONFIGEX_MASK_ANY, "-", -1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The value is read through the row's mask but the source without one, so a wrong value
        // can be told from a wrong source. A missing option gives "-" and -1, while an untouched
        // default has source 0.
        EXPECT_EQ(s.Get(row.name, row.mask), row.value);
        EXPECT_EQ(s.Flags(row.name), row.flags);
    }
}

TEST_F(ConfigExTest, DynamicXmlTakesTheBlocksPlaceAsASkinSource)
{
    Store s;
    ConfigEx_ImportCommandLine("quenbry /Language German /URL http://cmd/u", s.store);
    s.Skin("<Language>French</Language>");
    ConfigEx_ImportCommandLine("quenbry /Language German /URL http://cmd/u", s.store);
    s.Skin("<Language>Dutch</Language><URL>http://dynamic/u</URL>"); // "dynamic.xml"
    EXPECT_EQ(s.Get("Language"), "Dutch");
    EXPECT_EQ(s.Flags("Language"), CONFIGEX_SOURCE_SKIN);
    // The command line wrote this option first. It passes the download mask because the later skin
    // import replaced the source along with the value.
    EXPECT_EQ(s.Get("URL", CONFIGEX_MASK_DOWNLOAD_SOURCE), "http://dynamic/u");
}

TEST_F(ConfigExTest, MasksRefuseSourcesTheReaderDoesNotTrust)
{
    LogCapture log;
    Store s;
    s.Skin("<Torrent>http://skin/t</Torrent><UpThrottle>50</UpThrottle>");
    ConfigEx_ImportCommandLine("quenbry /Torrent http://cmd/t", s.store);
    EXPECT_EQ(s.Get("Torrent", CONFIGEX_MASK_DOWNLOAD_SOURCE), "-");
    // The first number is the option's flags, the second the reader's mask; the option is refused
    // when they share no bit. 0x06 and 0x38 have none in common, whereas the skin's 0x12 shares
    // 0x10 with 0x38. In the message further down, 0x12 fails against 0x04, which 0x06 would pass.
    EXPECT_TRUE(LogCapture::Contains("Option skipped due to flag 0x06 vs 0x38\n"));
    EXPECT_EQ(s.Get("Torrent"), "http://cmd/t"); // an unmasked reader still sees it
    EXPECT_EQ(s.Get("UpThrottle", CONFIGEX_MASK_START_THROTTLE), "-");
    EXPECT_TRUE(LogCapture::Contains("Option skipped due to flag 0x12 vs 0x04\n"));
    // Writing the option again from the command line changes its source, and that alone makes it
    // acceptable to the same masked reader.
    ConfigEx_ImportCommandLine("quenbry /UpThrottle 20", s.store);
    EXPECT_EQ(s.Get("UpThrottle", CONFIGEX_MASK_START_THROTTLE), "20");
}

TEST_F(ConfigExTest, CommandLineTokens)
{
    // A name after a slash takes the next plain token as its value, or stays empty if there is
    // none. A name after a dash is TRUE at once and takes no value, so in "-Flag bare" the second
    // word becomes an option of its own, also TRUE; with no dash option before it, it is empty.
    // Quotes keep spaces within names and values, a repeated name keeps its last value, and a lone
    // dash or slash creates no option.
    struct Row {
        const char *line;
        std::vector<std::pair<const char *, const char *>> expected; // name, value ("-": missing)
    } rows[] = {
        {"quenbry -AllowKickStart", {{"AllowKickStart", "TRUE"}}},
        {"quenbry /ListenPort 6881 -Seed", {{"ListenPort", "6881"}, {"Seed", "TRUE"}, {"6881", "-"}}},
        {"quenbry /Language", {{"Language", ""}}},
        {"quenbry \"/Output Path\" \"C:\\My Files\"", {{"Output Path", "C:\\My Files"}}},
        {"quenbry -Flag bare", {{"Flag", "TRUE"}, {"bare", "TRUE"}}},
        {"quenbry bare", {{"bare", ""}}},
        {"quenbry /A 1 /B 2 /A 3", {{"A", "3"}, {"B", "2"}}},
        {"quenbry - /", {{"", "-"}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.line);
        // A new store for each row, so that options from an earlier line cannot satisfy the
        // expectations of a later one.
        Store s;
        EXPECT_EQ(ConfigEx_ImportCommandLine(row.line, s.store), 1);
        for (auto &[name, value] : row.expected) {
            EXPECT_EQ(s.Get(name), value) << name;
            // "-" marks an option that must be absent and so has no source to check. An empty
            // expected value starts with the terminator and is still checked.
            if (value[0] != '-') {
                EXPECT_EQ(s.Flags(name), CONFIGEX_SOURCE_COMMAND_LINE);
            }
        }
    }
}

TEST_F(ConfigExTest, OverLongCommandLineTextsAreRefusedNotCut)
{
    LogCapture log;
    Store s;
    std::string longValue(400, 'x');
    // The result 0 reports that something was refused, not that the import stopped: the option
    // after the long value is still stored.
    EXPECT_EQ(ConfigEx_ImportCommandLine(("quenbry /OutputPath " + longValue + " -Ok").c_str(), s.store), 0);
    EXPECT_EQ(s.Get("OutputPath"), "-");
    EXPECT_EQ(s.Get("Ok"), "TRUE");
    EXPECT_TRUE(LogCapture::Contains("too long"));
}

TEST_F(ConfigExTest, ValueFallsBackToDefaultOtherChildrenDoNot)
{
    Store s;
    ConfigEx_SetDefaults(s.store, ConfigEx_EngineDefaults, ConfigEx_EngineDefaultCount);
    int32_t number = -1;
    EXPECT_EQ(ConfigEx_Get(s.store, CONFIGEX_TYPE_INTEGER, "Value", "SeedRatio", 0, &number, 0), 1);
    EXPECT_EQ(number, 100);
    int flag = -1;
    EXPECT_EQ(ConfigEx_Get(s.store, CONFIGEX_TYPE_BOOLEAN, "Value", "AllowLocalIP", 0, &flag, 0), 1);
    EXPECT_EQ(flag, 1);
    char text[16];
    // Only "Value" is answered from the defaults table. SeedRatio was never written by a source,
    // so asking for its "Flags" fails.
    EXPECT_EQ(ConfigEx_Get(s.store, CONFIGEX_TYPE_TEXT, "Flags", "SeedRatio", 0, text, sizeof text), 0);
    // A value that does not fit the reader's buffer is refused, never cut.
    EXPECT_EQ(ConfigEx_Get(s.store, CONFIGEX_TYPE_TEXT, "Value", "OutputPath", 0, text, sizeof text), 0);
    // The number of entries is fixed here, so adding or removing an engine default means changing
    // this line too.
    EXPECT_EQ(ConfigEx_EngineDefaultCount, 43);
}

TEST_F(ConfigExTest, SkinElementsWithChildrenBecomeListsAndALaterWriterChangesTheFirst)
{
    Store s;
    // Each Item becomes a separate option under the parent's name, giving two options called
    // ReliableURL. Names are compared without regard to case, as the lower-case lookup below
    // shows.
    s.Skin("<ReliableURL><Item>http://one/</Item><Item>http://two/</Item></ReliableURL>"
           "<Name>a&amp;b</Name>");
    std::vector<std::string> urls;
    XMLNodeStruct *node = nullptr;
    for (int found = ConfigEx_FindOption(s.store, "reliableurl", &node); found;
         found = ConfigEx_FindNextOption(s.store, "ReliableURL", node, &node)) {
        const char *value = nullptr;
        // The pointer type hands out the address of the text instead of filling a buffer, hence
        // the size of 0; push_back then makes a copy.
        ConfigEx_GetAttribute(s.store, node, "Value", CONFIGEX_TYPE_POINTER, &value, 0);
        urls.push_back(value);
    }
    EXPECT_EQ(urls, (std::vector<std::string>{"http://one/", "http://two/"}));
    EXPECT_EQ(s.Get("Name"), "a&b");
    ConfigEx_ImportCommandLine("quenbry /ReliableURL http://cmd/", s.store);
    EXPECT_EQ(s.Get("ReliableURL"), "http://cmd/");
    ASSERT_EQ(ConfigEx_FindOption(s.store, "ReliableURL", &node), 1);
    // The command line changed only the first entry of the list. The second keeps its skin value,
    // so a reader walking all entries sees both sources.
    ASSERT_EQ(ConfigEx_FindNextOption(s.store, "ReliableURL", node, &node), 1);
    const char *second = nullptr;
    ConfigEx_GetAttribute(s.store, node, "Value", CONFIGEX_TYPE_POINTER, &second, 0);
    EXPECT_STREQ(second, "http://two/");
}

TEST_F(ConfigExTest, BlockKeysWithZeroBytesOrContainerValuesAreSkipped)
{
    Store s;
    MetaFileStruct *meta = nullptr;
    MetaFile_Create(&meta);
    MetaFileMemberStruct *root = nullptr, *member = nullptr, *list = nullptr;
    MetaFile_AddContainer(meta, nullptr, nullptr, &root, METAFILE_TYPE_DICTIONARY);
    // The nine bytes are the seven of "Torrent", a zero and an "x". Read as a C string the key
    // would end at the zero and pass for the real option name, so the whole pair has to be
    // dropped.
    MetaFile_AddBinary(meta, root, nullptr, &member, "Torrent\0x", 9);
    MetaFile_AddString(meta, root, nullptr, &member, "http://evil/");
    MetaFile_AddString(meta, root, nullptr, &member, "Trackers");
    // Skipping this value must not upset the alternation of keys and values: "Port" after it still
    // has to be read as a key.
    MetaFile_AddContainer(meta, root, nullptr, &list, METAFILE_TYPE_LIST);
    MetaFile_AddString(meta, root, nullptr, &member, "Port");
    MetaFile_AddInteger(meta, root, nullptr, &member, 6881);
    EXPECT_EQ(ConfigEx_ImportDictionary(s.store, meta), 1);
    MetaFile_Destroy(&meta);
    EXPECT_EQ(s.Get("Torrent"), "-");
    EXPECT_EQ(s.Get("Trackers"), "-");
    // The number was stored as an integer in the dictionary and is read back as text, after the
    // dictionary itself has been destroyed.
    EXPECT_EQ(s.Get("Port"), "6881");
    EXPECT_EQ(s.Flags("Port"), CONFIGEX_SOURCE_BLOCK);
}

} // namespace
