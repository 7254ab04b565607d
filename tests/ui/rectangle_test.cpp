// Rectangles: the operations' edge cases (far edges inside, empty sources widen a
// union, 64-bit edges) and the fatal size checks.
#include <gtest/gtest.h>

#include <climits>

#include "ui/rectangle.h"

namespace {

// Compares position as well as size, so two empty rectangles at different corners count as
// different. The tables need this, because a result without area still has a defined corner.
bool Same(const Rectangle &a, const Rectangle &b)
{
    return a.X == b.X && a.Y == b.Y && a.Width == b.Width && a.Height == b.Height;
}

// One row holds two sources, then the expected rectangle and return value of the intersection,
// then those of the union. The rectangles are checked even where the return value is 0.
struct PairCase {
    Rectangle a, b;
    Rectangle intersection;
    int intersects;
    Rectangle bounding;
    int unionNonEmpty;
};

} // namespace

TEST(Rectangle, IntersectionAndUnionTable)
{
    // In the first row the intersection runs from max(0, 5) = 5 to min(10, 15) = 10, so its width
    // is 5, and the union runs from 0 to 15. In the last row the union would be wider than an
    // int32 can hold, so its width and height are expected to stop at INT_MAX.
    const PairCase cases[] = {
        // overlapping
        {{0, 0, 10, 10}, {5, 5, 10, 10}, {5, 5, 5, 5}, 1, {0, 0, 15, 15}, 1},
        // sharing only an edge: no common area
        {{0, 0, 10, 10}, {10, 0, 10, 10}, {10, 0, 0, 10}, 0, {0, 0, 20, 10}, 1},
        // disjoint: the size is raised to 0
        {{0, 0, 5, 5}, {20, 30, 5, 5}, {20, 30, 0, 0}, 0, {0, 0, 25, 35}, 1},
        // one inside the other
        {{-10, -10, 100, 100}, {3, 4, 5, 6}, {3, 4, 5, 6}, 1, {-10, -10, 100, 100}, 1},
        // an empty source still widens the union by its corner
        {{0, 0, 0, 0}, {10, 10, 5, 5}, {10, 10, 0, 0}, 0, {0, 0, 15, 15}, 1},
        {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, 0, {0, 0, 0, 0}, 0},
        // edges beyond 32 bits: no wrap-around
        {{INT_MAX - 5, 0, 100, 10}, {INT_MAX - 10, 0, 8, 10}, {INT_MAX - 5, 0, 3, 10}, 1,
         {INT_MAX - 10, 0, 105, 10}, 1},
        {{INT_MIN, INT_MIN, INT_MAX, INT_MAX}, {INT_MAX - 1, INT_MAX - 1, INT_MAX, INT_MAX},
         {INT_MAX - 1, INT_MAX - 1, 0, 0}, 0, {INT_MIN, INT_MIN, INT_MAX, INT_MAX}, 1},
    };
    for (const auto &c : cases) {
        Rectangle out{};
        EXPECT_EQ(Rectangle_Intersect(&c.a, &c.b, &out), c.intersects);
        EXPECT_TRUE(Same(out, c.intersection)) << out.X << "," << out.Y << "," << out.Width << "," << out.Height;
        EXPECT_EQ(Rectangle_Union(&c.a, &c.b, &out), c.unionNonEmpty);
        EXPECT_TRUE(Same(out, c.bounding)) << out.X << "," << out.Y << "," << out.Width << "," << out.Height;
    }
}

TEST(Rectangle, ResultMayOverwriteAnInput)
{
    // The output aliases the first source. If X = 5 were stored before the right edge was
    // computed, that edge would become 5 + 10 = 15 and the width 10 instead of 5.
    Rectangle a{0, 0, 10, 10}, b{5, 5, 10, 10};
    EXPECT_EQ(Rectangle_Intersect(&a, &b, &a), 1);
    EXPECT_TRUE(Same(a, {5, 5, 5, 5}));
    // The first call overwrote a, so it is restored before the output aliases the second source.
    a = {0, 0, 10, 10};
    EXPECT_EQ(Rectangle_Union(&a, &b, &b), 1);
    EXPECT_TRUE(Same(b, {0, 0, 15, 15}));
}

TEST(Rectangle, ContainsCountsBothFarEdges)
{
    // A width of 10 from 0 covers 0 to 10, which is eleven positions, so a rectangle of size 0
    // still contains its own corner. In the INT_MAX row the far edge lies past 32 bits; wrapped to
    // a negative number it would reject the point.
    const struct {
        Rectangle r;
        int32_t x, y;
        int inside;
    } cases[] = {
        {{0, 0, 10, 10}, 10, 10, 1}, {{0, 0, 10, 10}, 0, 0, 1},          {{0, 0, 10, 10}, 11, 10, 0},
        {{0, 0, 10, 10}, -1, 0, 0},  {{0, 0, 10, 10}, 5, 11, 0},         {{3, 4, 0, 0}, 3, 4, 1},
        {{INT_MAX - 1, 0, 10, 1}, INT_MAX, 1, 1}, {{INT_MIN, 0, 1, 1}, INT_MIN + 2, 0, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Rectangle_Contains(&c.r, c.x, c.y), c.inside) << c.x << "," << c.y;
}

TEST(Rectangle, IsEmptyWhenEitherSideIsZero)
{
    Rectangle a{5, 5, 0, 3}, b{5, 5, 3, 0}, c{5, 5, 1, 1};
    EXPECT_EQ(Rectangle_IsEmpty(&a), 1);
    EXPECT_EQ(Rectangle_IsEmpty(&b), 1);
    EXPECT_EQ(Rectangle_IsEmpty(&c), 0);
}

TEST(Rectangle, ClipToAreaTable)
{
    // The area starts at 0,0. Row one spans -5 to 5 and keeps 0 to 5. Row four spans -20 to -10,
    // so its width is raised to 0 while its height stays 10.
    const struct {
        int32_t areaW, areaH, x, y, w, h;
        int32_t ox, oy, ow, oh;
        int nonEmpty;
    } cases[] = {
        {100, 100, -5, -5, 10, 10, 0, 0, 5, 5, 1},
        {100, 100, 95, 0, 10, 10, 95, 0, 5, 10, 1},
        {100, 100, 100, 0, 10, 10, 100, 0, 0, 10, 0},
        {100, 100, -20, 0, 10, 10, 0, 0, 0, 10, 0},
        {0, 0, 0, 0, 10, 10, 0, 0, 0, 0, 0},
        {100, 100, INT_MAX - 1, 0, INT_MAX, 10, INT_MAX - 1, 0, 0, 10, 0},
        {100, 100, INT_MIN, INT_MIN, INT_MAX, INT_MAX, 0, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        // No row expects 7, so an output left unwritten fails the comparison, also when the result
        // is empty.
        int32_t ox = 7, oy = 7, ow = 7, oh = 7;
        EXPECT_EQ(Rectangle_ClipToArea(c.areaW, c.areaH, c.x, c.y, c.w, c.h, &ox, &oy, &ow, &oh), c.nonEmpty);
        EXPECT_EQ(ox, c.ox);
        EXPECT_EQ(oy, c.oy);
        EXPECT_EQ(ow, c.ow);
        EXPECT_EQ(oh, c.oh);
    }
}

TEST(RectangleDeathTest, NegativeSizesAndNullAreFatal)
{
    // Each call below gets one bad argument beside valid ones, so the message can be tied to that
    // argument.
    Rectangle good{0, 0, 1, 1}, wide{0, 0, -1, 1}, tall{0, 0, 1, -2}, out{};
    int32_t v = 0;
    EXPECT_DEATH(Rectangle_IsEmpty(nullptr), "Pointer is NULL");
    // The pattern is a regular expression, hence the escaped parentheses. It covers the failed
    // condition and, on the next line, the offending value.
    EXPECT_DEATH(Rectangle_IsEmpty(&wide), "Rectangle->Width >= 0\\)\nInvalid Width value \\(-1\\)");
    EXPECT_DEATH(Rectangle_Contains(&tall, 0, 0), "Rectangle->Height >= 0\\)\nInvalid Height value \\(-2\\)");
    // The parameter name in the message shows which of the two sources was rejected.
    EXPECT_DEATH(Rectangle_Intersect(&wide, &good, &out), "Source1->Width >= 0");
    EXPECT_DEATH(Rectangle_Union(&good, &tall, &out), "Source2->Height >= 0");
    EXPECT_DEATH(Rectangle_Intersect(&good, &good, nullptr), "Pointer is NULL");
    EXPECT_DEATH(Rectangle_ClipToArea(-1, 1, 0, 0, 1, 1, &v, &v, &v, &v), "Source1Width >= 0");
    EXPECT_DEATH(Rectangle_ClipToArea(1, 1, 0, 0, 1, -1, &v, &v, &v, &v), "Source2Height >= 0");
}
