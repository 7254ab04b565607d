// The text list: exact duplicates refused, look-up without case, cut texts.
#include <gtest/gtest.h>

#include <string>

#include "base/alert.h"
#include "base/strlist.h"
#include "support/log_capture.h"

namespace {

std::string Walk(StringListStruct *list)
{
    std::string out;
    StringListMemberStruct *member;
    for (int more = StringList_GetFirst(list, &member); more; more = StringList_GetNext(list, &member)) {
        const char *text;
        StringList_GetMemberText(member, &text);
        out += std::string(text) + ";";
    }
    return out;
}

} // namespace

TEST(StringList, RefusesExactDuplicatesButFindsWithoutCase)
{
    StringListStruct *list;
    StringList_Create(&list);
    EXPECT_EQ(StringList_Add(list, "Alpha", 6), 1);
    EXPECT_EQ(StringList_Add(list, "Alpha", 6), 0);
    EXPECT_EQ(StringList_Add(list, "ALPHA", 6), 1);
    EXPECT_EQ(StringList_Add(list, "beta", 5), 1);
    EXPECT_EQ(Walk(list), "Alpha;ALPHA;beta;");
    StringListMemberStruct *found;
    ASSERT_EQ(StringList_Find(list, "alpha", &found), 1);
    const char *text;
    StringList_GetMemberText(found, &text);
    EXPECT_STREQ(text, "Alpha") << "the first of the two";
    EXPECT_EQ(StringList_Contains(list, "alpha"), 0);
    EXPECT_EQ(StringList_Contains(list, "ALPHA"), 1);
    int payload = 7;
    StringList_SetMemberData(found, &payload);
    void *data;
    StringList_GetMemberData(found, &data);
    EXPECT_EQ(data, &payload);
    EXPECT_DEATH(StringList_SetMemberData(found, nullptr), "Pointer is NULL");
    StringList_Clear(list);
    EXPECT_EQ(Walk(list), "");
    EXPECT_EQ(StringList_Find(list, "alpha", &found), 0);
    EXPECT_EQ(found, nullptr);
    StringList_Destroy(&list);
    EXPECT_EQ(list, nullptr);
}

TEST(StringList, ATextLongerThanItsFieldIsCutAndTerminated)
{
    LogCapture log;
    Alert_Create();
    StringListStruct *list;
    StringList_Create(&list);
    const struct {
        size_t length;
        size_t kept;
        bool alert;
    } cases[] = {{2046, 2046, false}, {2047, 2047, false}, {2048, 2047, true}, {5000, 2047, true}};
    for (auto c : cases) {
        std::string text(c.length, static_cast<char>('a' + c.length % 26));
        LogCapture::Text().clear();
        ASSERT_EQ(StringList_Add(list, text.c_str(), static_cast<int32_t>(text.size() + 1)), 1);
        const char *kept;
        StringList_GetMemberText(list->members.last, &kept);
        EXPECT_EQ(std::string(kept), text.substr(0, c.kept));
        EXPECT_EQ(LogCapture::Text().find("++++ String too long for string list.") != std::string::npos, c.alert)
            << c.length;
    }
    EXPECT_EQ(StringList_Add(list, "x", -1), 0);
    StringList_Destroy(&list);
    Alert_Destroy();
}

