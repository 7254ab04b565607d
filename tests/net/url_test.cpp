// Links resolved against a base the way device descriptions need it.
#include "net/url.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Checks how links become absolute URLs against the address of a base document. SetUp gives each
// test a fresh URLStruct, and TearDown destroys it. A test first sets a base, because relative
// links borrow its host, folder and file name, and then compares either the split fields or the
// text that URL_Resolve leaves in a buffer of URL_OUTPUT_SIZE.
struct UrlFixture : ::testing::Test {
    URLStruct *url = nullptr;
    void SetUp() override { ASSERT_EQ(URL_Create(&url), 1); }
    void TearDown() override { URL_Destroy(&url); }
};

TEST_F(UrlFixture, BaseSplitsIntoFolderFileAndHost)
{
    URL_SetBase(url, "http://h:49152/desc/root.xml?x=1");
    EXPECT_STREQ(url->baseURL, "http://h:49152/desc/");
    EXPECT_STREQ(url->baseFile, "root.xml");
    EXPECT_STREQ(url->host, "h:49152");
    URL_SetBase(url, "http://h:5000");
    EXPECT_STREQ(url->baseURL, "http://h:5000/");
    EXPECT_STREQ(url->baseFile, "");
    URL_SetBase(url, "h:7/a/b.xml");
    EXPECT_STREQ(url->baseURL, "http://h:7/a/");
}

TEST_F(UrlFixture, ResolvesLinks)
{
    URL_SetBase(url, "http://h:49152/desc/root.xml");
    struct Row {
        const char *link;
        int answer;
        const char *expected;
    } rows[] = {
        {"/ctl/IPConn", 1, "http://h:49152/ctl/IPConn"},
        {"ctl.xml", 1, "http://h:49152/desc/ctl.xml"},
        {"../x", 1, "http://h:49152/x"},
        {"../../../x", 1, "http://h:49152/x"},
        {"http://other:80/a", 1, "http://other:80/a"},
        {"http://other:80", 1, "http://other:80/"},
        {"//other/a", 1, "http://other/a"},
        {"?q=1", 1, "http://h:49152/desc/root.xml?q=1"},
        {"#top", 1, "http://h:49152/desc/root.xml"},
        {"h:49152/a", 1, "http://h:49152/a"},
        {"javascript:void(0)", 0, ""},
        {"JavaScript:x", 0, ""},
        {"mailto:x", 1, "mailto:x"},
        {"", 0, ""},
        {"a b.xml  ", 1, "http://h:49152/desc/a%20b.xml"},
        {"sub.xml\">", 1, "http://h:49152/desc/sub.xml"},
        {"sub.xml'", 1, "http://h:49152/desc/sub.xml"},
        {"sub.xml</a>", 1, "http://h:49152/desc/sub.xml"},
        {"<sub.xml>", 0, ""},
        {"sub\\\\x.xml", 1, "http://h:49152/desc/sub/x.xml"},
        {"a//b///c.xml", 1, "http://h:49152/desc/a/b/c.xml"},
        {"x;p=1?q=./..", 1, "http://h:49152/desc/x?q=./.."},
        {"sub/.", 1, "http://h:49152/desc/sub/"},
        {"sub/..", 1, "http://h:49152/desc/"},
    };
    for (const Row &row : rows) {
        // Starts as junk so that an output left untouched cannot pass for a result. Where the
        // answer is 0 the text is not compared, so the third column has no effect there.
        char out[URL_OUTPUT_SIZE] = "junk";
        EXPECT_EQ(URL_Resolve(url, row.link, out), row.answer) << row.link;
        if (row.answer) {
            EXPECT_STREQ(out, row.expected) << row.link;
        }
    }
    // The space that became %20 in the table now becomes a plus sign.
    url->plusForSpace = 1;
    char out[URL_OUTPUT_SIZE];
    URL_Resolve(url, "a b", out);
    EXPECT_STREQ(out, "http://h:49152/desc/a+b");
}

TEST_F(UrlFixture, LongResultsAreCut)
{
    URL_SetBase(url, "http://h/");
    std::string link(1000, 'a');
    char out[URL_OUTPUT_SIZE];
    ASSERT_EQ(URL_Resolve(url, link.c_str(), out), 1);
    // The full URL would have 9 + 1000 characters. The cut keeps URL_OUTPUT_SIZE - 1 of them and
    // leaves one place for the terminating zero.
    EXPECT_EQ(std::strlen(out), static_cast<size_t>(URL_OUTPUT_SIZE - 1));
    // An absolute link whose "//" lies beyond what the output holds.
    std::string absolute = std::string(400, 'a') + "//b";
    ASSERT_EQ(URL_Resolve(url, absolute.c_str(), out), 1);
    EXPECT_EQ(std::strlen(out), static_cast<size_t>(URL_OUTPUT_SIZE - 1));
}

} // namespace
