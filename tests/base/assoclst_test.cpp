// The name/value list: names without case in first-set order, values in place.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/assoclst.h"

namespace {

// Joins the pairs as "name=value;" in list order, so one string comparison checks spelling, order
// and values together. The next-call reads the current pair and overwrites the same variable; an
// empty list ends the loop before the pair is read and gives "".
std::string Walk(AssociativeListStruct *list)
{
    std::string out;
    AssociativeListMemberStruct *pair;
    for (int more = AssociativeList_GetFirst(list, &pair); more; more = AssociativeListMember_GetNext(pair, &pair)) {
        const char *name, *value;
        AssociativeListMember_GetName(pair, &name);
        AssociativeListMember_GetValue(pair, &value);
        out += std::string(name) + "=" + value + ";";
    }
    return out;
}

} // namespace

TEST(AssociativeList, NamesKeepTheirFirstSpellingAndPlace)
{
    AssociativeListStruct *list;
    AssociativeList_Create(&list);
    AssociativeList_Set(list, "Port", "6881");
    AssociativeList_Set(list, "event", "started");
    // Matches "Port" without case: the value changes, the first spelling and place stay. That is
    // why six sets up to the count below leave three pairs.
    AssociativeList_Set(list, "PORT", "6882");
    EXPECT_EQ(Walk(list), "Port=6882;event=started;");
    AssociativeList_Set(list, "port", "a much longer value than before");
    EXPECT_EQ(Walk(list), "Port=a much longer value than before;event=started;");
    AssociativeListMemberStruct *pair;
    ASSERT_EQ(AssociativeList_Find(list, "pOrT", &pair), 1);
    // Taken while the block holds the long value, so the short one is sure to fit.
    char *block = pair->value;
    AssociativeList_Set(list, "port", "short");
    EXPECT_EQ(pair->value, block) << "a shorter value reuses the block";
    // 2^40 has zeros in its low 32 bits, so a conversion that dropped the upper half would print
    // 0.
    AssociativeList_SetFormat(list, "uploaded", "%I64d-%s", int64_t{1} << 40, "x");
    EXPECT_EQ(Walk(list), "Port=short;event=started;uploaded=1099511627776-x;");
    int32_t count;
    AssociativeList_GetCount(list, &count);
    EXPECT_EQ(count, 3);
    // Takes the pointer's address and nulls it, so the caller keeps no pointer to the removed
    // pair.
    AssociativeList_Remove(list, &pair);
    EXPECT_EQ(pair, nullptr);
    EXPECT_EQ(Walk(list), "event=started;uploaded=1099511627776-x;");
    AssociativeList_Clear(list);
    EXPECT_EQ(Walk(list), "");
    AssociativeList_Set(list, "again", "1");
    EXPECT_EQ(Walk(list), "again=1;");
    AssociativeList_Destroy(&list);
}

TEST(AssociativeList, CopiesAreCutAndTerminated)
{
    AssociativeListStruct *list;
    AssociativeList_Create(&list);
    std::string big(30000, 'v'); // larger than one text chunk
    AssociativeList_Set(list, "big", big.c_str());
    char small[5] = "....";
    EXPECT_EQ(AssociativeList_Get(list, "BIG", small, sizeof small), 1);
    // Five bytes hold four characters and the terminator.
    EXPECT_STREQ(small, "vvvv");
    EXPECT_EQ(AssociativeList_Get(list, "missing", small, sizeof small), 0);
    EXPECT_STREQ(small, "") << "emptied even when not found";
    char copy[ASSOCIATIVELIST_COPY_SIZE + 8];
    // The filler exposes a write past the end: the copy call gets no size, so its caller must
    // supply ASSOCIATIVELIST_COPY_SIZE bytes.
    std::memset(copy, 'x', sizeof copy);
    AssociativeListMemberStruct *pair;
    AssociativeList_Find(list, "big", &pair);
    AssociativeListMember_CopyValue(pair, copy);
    EXPECT_EQ(std::string(copy), std::string(ASSOCIATIVELIST_COPY_SIZE - 1, 'v'));
    EXPECT_EQ(copy[ASSOCIATIVELIST_COPY_SIZE], 'x') << "nothing past the 80-byte buffer";
    AssociativeList_Destroy(&list);
}

