// Dirty rectangles: the merge cases and, over random invalidations, the list's
// invariants (inside the bounds, no overlap, at most 32, every added area covered).
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "ui/dirtyman.h"

namespace {

using Rect = std::tuple<int32_t, int32_t, int32_t, int32_t>;

// Each test gets its own manager with bounds of 300 by 200. The tests write through Add and read
// back through List, so every comparison also checks the reported count.
class DirtyManagerTest : public ::testing::Test {
  protected:
    DirtyRectangleManagerStruct *manager = nullptr;
    void SetUp() override
    {
        DirtyRectangleManager_Create(&manager);
        // The size must be set before the first Add, because a manager without a size stores
        // nothing.
        DirtyRectangleManager_SetSize(manager, 300, 200);
    }
    void TearDown() override { DirtyRectangleManager_Destroy(&manager); }

    void Add(int32_t x, int32_t y, int32_t w, int32_t h)
    {
        Rectangle r{x, y, w, h};
        // The call reports 1 even when the rectangle lies outside the bounds and nothing is
        // stored, so this says nothing about the list itself.
        EXPECT_EQ(DirtyRectangleManager_Add(manager, &r), 1);
    }
    // The list through the walk, as a set (slot order carries no meaning).
    std::set<Rect> List()
    {
        std::set<Rect> out;
        Rectangle r{};
        for (int more = DirtyRectangleManager_GetFirst(manager, &r); more;
             more = DirtyRectangleManager_GetNext(manager, &r))
            out.insert({r.X, r.Y, r.Width, r.Height});
        int32_t count = -1;
        DirtyRectangleManager_GetCount(manager, &count);
        // Equal rectangles would collapse in the set while the count still included them, so this
        // also catches duplicates. A count left at -1 converts to a huge size and fails too.
        EXPECT_EQ(static_cast<size_t>(count), out.size());
        return out;
    }
};

} // namespace

TEST_F(DirtyManagerTest, RectanglesSharingAnEdgeStayTwo)
{
    Add(0, 0, 10, 10);
    // The first rectangle covers x 0 to 9 and this one starts at 10, so they touch without sharing
    // a pixel.
    Add(10, 0, 10, 10);
    EXPECT_EQ(List(), (std::set<Rect>{{0, 0, 10, 10}, {10, 0, 10, 10}}));
}

TEST_F(DirtyManagerTest, InsideLeavesTheListAndContainingReplaces)
{
    Add(10, 10, 50, 50);
    Add(20, 20, 5, 5);
    EXPECT_EQ(List(), (std::set<Rect>{{10, 10, 50, 50}}));
    Add(0, 0, 100, 100);
    EXPECT_EQ(List(), (std::set<Rect>{{0, 0, 100, 100}}));
}

TEST_F(DirtyManagerTest, OverlappingTwoGivesTheirBoundingRectangle)
{
    Add(0, 0, 10, 10);
    Add(50, 50, 10, 10);
    // The union with the first is (0, 0, 55, 55), which reaches past 50 and so takes in the
    // second, ending at 60 by 60.
    Add(5, 5, 50, 50); // overlaps the first; their union then overlaps the second
    EXPECT_EQ(List(), (std::set<Rect>{{0, 0, 60, 60}}));
}

TEST_F(DirtyManagerTest, AThirtyThirdDisjointRectangleJoinsTheLastSlot)
{
    for (int i = 0; i < 32; i++)
        Add((i % 8) * 30, (i / 8) * 30, 10, 10);
    EXPECT_EQ(List().size(), 32u);
    // Copied before the next Add changes the slot, and read directly because the walk promises no
    // slot order.
    Rectangle last = manager->rectangles[31];
    Add(290, 190, 10, 10);
    auto list = List();
    // The joined rectangle may overlap others and absorb them, so the count can fall below 32.
    EXPECT_LE(list.size(), 32u);
    // The newcomer and the former slot 31 lie in one stored rectangle.
    bool covered = false;
    for (const auto &[x, y, w, h] : list)
        covered |= x <= last.X && y <= last.Y && x + w >= 300 && y + h >= 200;
    EXPECT_TRUE(covered);
}

TEST_F(DirtyManagerTest, OutsideTheBoundsOrBeforeASizeIsIgnored)
{
    Add(300, 0, 10, 10);
    // It spans -20 up to but not including 0 on both axes, so it ends exactly at the corner of the
    // bounds.
    Add(-20, -20, 20, 20);
    EXPECT_TRUE(List().empty());
    Add(-5, 190, 20, 20); // clipped to the bounds
    // X runs from -5 to 15 and loses 5 columns, and y runs from 190 to 210 and loses 10 rows,
    // which leaves 15 by 10.
    EXPECT_EQ(List(), (std::set<Rect>{{0, 190, 15, 10}}));

    DirtyRectangleManagerStruct *fresh = nullptr;
    DirtyRectangleManager_Create(&fresh);
    Rectangle r{0, 0, 10, 10};
    DirtyRectangleManager_Add(fresh, &r);
    int32_t count = -1;
    DirtyRectangleManager_GetCount(fresh, &count);
    EXPECT_EQ(count, 0);
    DirtyRectangleManager_Destroy(&fresh);
}

TEST_F(DirtyManagerTest, ShrinkingClipsAndDropsGrowingKeeps)
{
    Add(0, 0, 10, 10);
    Add(100, 100, 50, 50);
    Add(250, 150, 10, 10);
    // The second rectangle ends at 150 and is cut to 120, leaving 20 by 20. The third starts at x
    // 250 and disappears.
    DirtyRectangleManager_SetSize(manager, 120, 120);
    EXPECT_EQ(List(), (std::set<Rect>{{0, 0, 10, 10}, {100, 100, 20, 20}}));
    DirtyRectangleManager_SetSize(manager, 500, 500);
    EXPECT_EQ(List(), (std::set<Rect>{{0, 0, 10, 10}, {100, 100, 20, 20}}));
}

TEST_F(DirtyManagerTest, InvalidateAllAndClear)
{
    Add(1, 1, 5, 5);
    DirtyRectangleManager_InvalidateAll(manager);
    EXPECT_EQ(List(), (std::set<Rect>{{0, 0, 300, 200}}));
    DirtyRectangleManager_Clear(manager);
    EXPECT_TRUE(List().empty());
    Rectangle r{};
    EXPECT_EQ(DirtyRectangleManager_GetFirst(manager, &r), 0);
    EXPECT_EQ(DirtyRectangleManager_GetNext(manager, &r), 0);
    // With empty bounds, invalidating everything must add no rectangle, not one of size zero.
    DirtyRectangleManager_SetSize(manager, 0, 0);
    DirtyRectangleManager_InvalidateAll(manager);
    EXPECT_TRUE(List().empty());
}

TEST_F(DirtyManagerTest, RandomInvalidationsKeepTheInvariants)
{
    std::mt19937 random(16);
    for (int round = 0; round < 200; round++) {
        DirtyRectangleManager_Clear(manager);
        std::vector<Rectangle> added;
        // Up to 60 additions means that many rounds can go beyond the 32 slots and exercise the
        // forced join as well.
        int adds = 1 + static_cast<int>(random() % 60);
        for (int i = 0; i < adds; i++) {
            // The casts come before the subtraction so that positions can be negative. X runs from
            // -20 to 319 and sizes from 0 to 39, which gives empty, clipped and fully outside
            // rectangles too.
            Rectangle r{static_cast<int32_t>(random() % 340) - 20, static_cast<int32_t>(random() % 240) - 20,
                        static_cast<int32_t>(random() % 40), static_cast<int32_t>(random() % 40)};
            DirtyRectangleManager_Add(manager, &r);
            added.push_back(r);
        }
        const int32_t count = manager->count;
        ASSERT_LE(count, 32);
        // Paint every stored rectangle into a coverage map: each pixel at most once.
        std::vector<int> cover(300 * 200, 0);
        for (int32_t i = 0; i < count; i++) {
            const Rectangle &s = manager->rectangles[i];
            ASSERT_GT(s.Width, 0);
            ASSERT_GT(s.Height, 0);
            // This has to stop the test before painting, since a rectangle outside the bounds
            // would index past the coverage map.
            ASSERT_TRUE(s.X >= 0 && s.Y >= 0 && s.X + s.Width <= 300 && s.Y + s.Height <= 200);
            for (int32_t y = s.Y; y < s.Y + s.Height; y++)
                for (int32_t x = s.X; x < s.X + s.Width; x++)
                    ASSERT_EQ(++cover[y * 300 + x], 1) << "overlap at " << x << "," << y;
        }
        // The loops clamp each added rectangle to the bounds, and an empty one runs no iteration.
        // Extra covered area is allowed, because merging produces bounding rectangles.
        for (const Rectangle &r : added)
            for (int32_t y = std::max(r.Y, 0); y < std::min(r.Y + r.Height, 200); y++)
                for (int32_t x = std::max(r.X, 0); x < std::min(r.X + r.Width, 300); x++)
                    ASSERT_EQ(cover[y * 300 + x], 1) << "lost " << x << "," << y;
    }
}

TEST(DirtyManagerDeathTest, ForeignHandleIsFatal)
{
    // A zeroed structure that never went through Create stands for a handle of another class.
    // EXPECT_DEATH runs each call in a child process, so the second check still runs after the
    // first one dies.
    DirtyRectangleManagerStruct foreign{};
    int32_t count = 0;
    EXPECT_DEATH(DirtyRectangleManager_GetCount(&foreign, &count), "Class mismatch pointer");
    EXPECT_DEATH(DirtyRectangleManager_GetCount(nullptr, &count), "Pointer is NULL");
}
