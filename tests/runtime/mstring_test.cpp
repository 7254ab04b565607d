// Managed strings: block sizes and growth, set/append/length/print, and the
// checks that catch foreign pointers and overruns.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "runtime/mstring.h"
#include "runtime/ozul-core.h"

// Exercises the managed-string calls on a caller's char pointer and compares text, length and
// capacity after the edits. The calls take the address of the pointer because growth can move the
// block; Text below owns one such pointer for a test. A module name and a line go with the calls,
// and some fatal messages quote them: OZUL_HERE supplies both, while the death tests pass a caller
// name and line of their own to recognise them.
static const char OzulModulePath[] = ".\\mstring_test";

namespace {

// Creates a string on entry and destroys it on exit. Hand it on by reference only, since a copy
// would hold the same pointer and destroy the string a second time.
struct Text {
    char *s = nullptr;
    Text() { ManagedString_Create(OZUL_HERE, &s); }
    ~Text()
    {
        if (s)
            ManagedString_Destroy(OZUL_HERE, &s);
    }
    ManagedStringHeader *Header() { return ManagedString_Validate(&s, OZUL_HERE); }
    int32_t Length()
    {
        int32_t n = -1;
        ManagedString_GetLength(&s, OZUL_HERE, &n);
        return n;
    }
};

} // namespace

TEST(ManagedString, NewStringIsEmptyWithCapacity47)
{
    Text t;
    EXPECT_STREQ(t.s, "");
    EXPECT_EQ(t.Length(), 0);
    EXPECT_EQ(t.Header()->capacity, 47);
}

TEST(ManagedString, GrowthKeepsBlockUntilCapacityThenAddsTenPercent)
{
    Text t;
    char *before = t.s;
    std::string fortySeven(47, 'a');
    ManagedString_Set(&t.s, OZUL_HERE, fortySeven.c_str());
    EXPECT_EQ(t.s, before);
    EXPECT_EQ(t.Header()->capacity, 47);
    // One character over 47 forces growth: 48 plus a tenth is 52, and 52 with 17 bytes of overhead
    // (128 - 111) is 69, which takes the 128-byte block. The same overhead puts the first block at
    // 47 + 17 = 64.
    std::string fortyEight(48, 'b');
    ManagedString_Set(&t.s, OZUL_HERE, fortyEight.c_str());
    EXPECT_EQ(t.Header()->capacity, 111); // a block for 52 characters: 128 bytes
    EXPECT_EQ(std::string(t.s), fortyEight);
    EXPECT_EQ(t.Length(), 48);
}

TEST(ManagedString, AppendSetBufferAndSetLength)
{
    Text t;
    ManagedString_Set(&t.s, OZUL_HERE, "abc");
    ManagedString_SetLength(&t.s, OZUL_HERE, 6);
    EXPECT_STREQ(t.s, "abc   ");
    ManagedString_SetLength(&t.s, OZUL_HERE, 2);
    EXPECT_STREQ(t.s, "ab");
    ManagedString_Append(&t.s, OZUL_HERE, "cd");
    ManagedString_AppendBuffer(&t.s, OZUL_HERE, "efgh", 2);
    EXPECT_STREQ(t.s, "abcdef");
    // The length is the byte count given, not the distance to the first zero; comparing 6 bytes
    // also covers the terminator behind the w.
    ManagedString_SetBuffer(&t.s, OZUL_HERE, "xyz\0w", 5);
    EXPECT_EQ(t.Length(), 5);
    EXPECT_EQ(std::memcmp(t.s, "xyz\0w", 6), 0);
    ManagedString_Clear(&t.s, OZUL_HERE);
    EXPECT_EQ(t.Length(), 0);
}

TEST(ManagedString, AppendOfItsOwnTextWhileGrowing)
{
    Text t;
    ManagedString_Set(&t.s, OZUL_HERE, "0123456789");
    // The source lies inside the block being grown. Lengths run 20, 40, 80, 160, 320, so the third
    // append outgrows the 47-character block and must still copy the old text.
    for (int i = 0; i < 5; i++)
        ManagedString_Append(&t.s, OZUL_HERE, t.s);
    EXPECT_EQ(t.Length(), 320);
    EXPECT_EQ(std::string(t.s, 20), "01234567890123456789");
    ManagedString_Set(&t.s, OZUL_HERE, t.s + 300);
    EXPECT_STREQ(t.s, "01234567890123456789");
}

TEST(ManagedString, PrintMeasuresReservesAndFormats)
{
    Text t;
    EXPECT_EQ(ManagedString_Print(OZUL_HERE, &t.s, "%s-%d", "value", 42), 8);
    EXPECT_STREQ(t.s, "value-42");
    std::string longText(500, 'z');
    EXPECT_EQ(ManagedString_Print(OZUL_HERE, &t.s, "[%s]", longText.c_str()), 502);
    EXPECT_EQ(t.Length(), 502);
    EXPECT_EQ(std::string(t.s), "[" + longText + "]");
}

// Random edits against std::string; validation runs inside every call.
TEST(ManagedString, RandomEditsMatchStdString)
{
    Text t;
    std::string model;
    std::mt19937 random(3);
    for (int step = 0; step < 3000; step++) {
        std::string piece(random() % 90, static_cast<char>('a' + random() % 26));
        switch (random() % 4) {
        case 0:
            ManagedString_Set(&t.s, OZUL_HERE, piece.c_str());
            model = piece;
            break;
        case 1:
        case 2:
            // The limit keeps the text at 5088 characters at most: 4999 plus a piece of 89.
            if (model.size() < 5000) {
                ManagedString_Append(&t.s, OZUL_HERE, piece.c_str());
                model += piece;
            }
            break;
        case 3: {
            auto n = static_cast<int32_t>(random() % 200);
            ManagedString_SetLength(&t.s, OZUL_HERE, n);
            model.resize(static_cast<size_t>(n), ' ');
            break;
        }
        }
        ASSERT_EQ(t.Length(), static_cast<int32_t>(model.size()));
        ASSERT_EQ(std::string(t.s), model);
        ASSERT_GE(t.Header()->capacity, t.Length());
    }
}

TEST(ManagedString, DestroyClearsTheCallersPointer)
{
    char *s = nullptr;
    ManagedString_Create(OZUL_HERE, &s);
    ManagedString_Destroy(OZUL_HERE, &s);
    EXPECT_EQ(s, nullptr);
}

TEST(ManagedStringDeathTest, OverrunsAndForeignPointersAreFatal)
{
    Text t;
    ManagedString_Set(&t.s, OZUL_HERE, "abc");
    // Index 3 holds the terminating zero of "abc" and index 4 the guard right behind it, so the
    // guard moves with the length instead of marking the end of the capacity. The damage is done
    // in a child process and leaves t whole.
    EXPECT_DEATH(
        {
            t.s[3] = 'x';
            ManagedString_Append(&t.s, ".\\caller", 12, "d");
        },
        "Terminating zero was corrupted at .\\\\caller:12");
    EXPECT_DEATH(
        {
            t.s[4] ^= 0x55;
            ManagedString_Append(&t.s, ".\\caller", 13, "d");
        },
        "Managed string guard corrupted at .\\\\caller:13");
    // Sixteen zero bytes lie in front of the pointer, so looking for a header there reads local
    // memory and finds none.
    alignas(16) char plain[64] = {};
    char *foreign = plain + 16;
    EXPECT_DEATH(ManagedString_Append(&foreign, ".\\caller", 14, "d"), "Invalid pointer to ManagedString at .\\\\caller:14");
    EXPECT_DEATH(ManagedString_SetBuffer(&t.s, OZUL_HERE, "x", -1), "String length should not be negative");
    EXPECT_DEATH(ManagedString_SetLength(&t.s, OZUL_HERE, -1), "String length should not be negative");
    EXPECT_DEATH(ManagedString_Set(&t.s, OZUL_HERE, nullptr), "Pointer is NULL");
}
