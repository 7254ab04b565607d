// The URL list: duplicates kept, case-blind matches, IDs, cut URLs.
#include <gtest/gtest.h>

#include <string>

#include "base/urllist.h"

// Fills one URL list and checks its rules in turn: equal URLs stay separate members, URLs and IDs
// match without regard to case, and an overlong URL is cut, not refused. The steps build on each
// other, so the expected count and joined text depend on the adds before them.
TEST(URLList, KeepsDuplicatesAndMatchesWithoutCase)
{
    URLListStruct *list;
    URLList_Create(&list);
    URLList_Add(list, "http://a.example/announce");
    URLList_Add(list, "http://a.example/announce");
    URLList_Add(list, "http://b.example/");
    int32_t count;
    URLList_GetCount(list, &count);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(URLList_Contains(list, "HTTP://B.EXAMPLE/"), 1);
    EXPECT_EQ(URLList_Contains(list, "http://c.example/"), 0);
    URLListMemberStruct *last;
    URLList_GetLast(list, &last);
    URLListMember_SetID(last, "Mirror-1");
    EXPECT_EQ(URLList_ContainsWithID(list, "http://b.example/", "mirror-1"), 1);
    // URL and ID must match on the same member; mirror-1 belongs to the last one only.
    EXPECT_EQ(URLList_ContainsWithID(list, "http://a.example/announce", "mirror-1"), 0);
    std::string urls;
    URLListMemberStruct *member;
    for (int more = URLList_GetFirst(list, &member); more; more = URLListMember_GetNext(member, &member)) {
        const char *url, *id;
        URLListMember_GetURL(member, &url);
        URLListMember_GetID(member, &id);
        urls += std::string(url) + "|" + id + ";";
    }
    EXPECT_EQ(urls, "http://a.example/announce|;http://a.example/announce|;http://b.example/|Mirror-1;");
    std::string longURL = "http://x/" + std::string(400, 'p');
    URLList_Add(list, longURL.c_str());
    URLList_GetLast(list, &last);
    const char *kept;
    URLListMember_GetURL(last, &kept);
    // The last byte of the buffer is kept for the terminator, hence the minus one.
    EXPECT_EQ(std::string(kept), longURL.substr(0, URLLIST_TEXT_SIZE - 1));
    URLList_Clear(list);
    EXPECT_EQ(URLList_GetFirst(list, &member), 0);
    URLList_Destroy(&list);
}
