// URL decoding, list items and name/value pairs.
#include "net/cgi.h"
#include "net/cgi-cfg.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Cgi, DecodesPercentAndPlus)
{
    char out[CGI_DECODE_SIZE];
    CGI_Decode(out, "a%20b+c%zz");
    // An escape without two hex digits stays as it is, as do the cut-off ones below.
    EXPECT_STREQ(out, "a b c%zz");
    CGI_Decode(out, "%4a%4A%");
    EXPECT_STREQ(out, "JJ%");
    CGI_Decode(out, "%2");
    EXPECT_STREQ(out, "%2");
    std::string big(2000, 'x');
    CGI_Decode(out, big.c_str());
    // Output that is too long is cut, leaving the last byte for the NUL.
    EXPECT_EQ(std::string(out).size(), static_cast<size_t>(CGI_DECODE_SIZE - 1));
}

TEST(CgiConfig, ListItemsWithQuotes)
{
    const char *text = "a,\"b,c\",,d";
    char item[CGI_ITEM_SIZE];
    int32_t consumed = 0;
    ASSERT_EQ(CGI_NextListItem(text, item, &consumed), 1);
    EXPECT_STREQ(item, "a");
    // The comma counts as consumed, so text can simply be moved on to the next item.
    EXPECT_EQ(consumed, 2);
    text += consumed;
    ASSERT_EQ(CGI_NextListItem(text, item, &consumed), 1);
    EXPECT_STREQ(item, "b,c");
    // Five characters of quoted item and two commas: the empty item after it is skipped in the
    // same call, so the next result is d.
    EXPECT_EQ(consumed, 7);
    text += consumed;
    ASSERT_EQ(CGI_NextListItem(text, item, &consumed), 1);
    EXPECT_STREQ(item, "d");
    text += consumed;
    EXPECT_EQ(CGI_NextListItem(text, item, &consumed), 0);
    std::string longItem(1024, 'x');
    // 1024 characters are refused rather than cut; 1023 is the longest item taken.
    EXPECT_EQ(CGI_NextListItem(longItem.c_str(), item, &consumed), 0);
    longItem.pop_back();
    EXPECT_EQ(CGI_NextListItem(longItem.c_str(), item, &consumed), 1);
}

TEST(CgiConfig, SplitsPairs)
{
    char name[CGI_NAME_SIZE], value[CGI_VALUE_SIZE];
    ASSERT_EQ(CGI_SplitPair("key=va=lue", name, value, '='), 1);
    EXPECT_STREQ(name, "key");
    // Only the first separator splits, so the value may contain more of them.
    EXPECT_STREQ(value, "va=lue");
    EXPECT_EQ(CGI_SplitPair("novalue", name, value, '='), 0);
    EXPECT_EQ(CGI_SplitPair("", name, value, '='), 0);
    ASSERT_EQ(CGI_SplitPairTrim("a= +b", name, value, '='), 1);
    // The trim takes off a plus sign as well as the space.
    EXPECT_STREQ(value, "b");
    std::string longName(400, 'n');
    ASSERT_EQ(CGI_SplitPair((longName + "=v").c_str(), name, value, '='), 1);
    // Unlike a list item, a long name is cut: 319 of the 400 characters are kept.
    EXPECT_EQ(std::string(name).size(), 319u);
}

} // namespace
