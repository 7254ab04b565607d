// Interpolation: the four modes on hand-checked points, segment ends, growth of the
// storage, the spline system only in spline mode, and a spline over one point.
#include <gtest/gtest.h>

#include <cmath>

#include "ui/interpolate.h"

namespace {

class InterpolateTest : public ::testing::Test {
  protected:
    InterpolateStruct *curve = nullptr;
    void SetUp() override { Interpolate_Create(&curve); }
    void TearDown() override { Interpolate_Destroy(&curve); }
    // Appends to the points already there; a test that wants a new curve calls Interpolate_Clear
    // first.
    void Add(std::initializer_list<InterpolatePoint> points)
    {
        for (const InterpolatePoint &p : points)
            Interpolate_AddPoint(curve, p.x, p.y);
    }
};

// expectedResult is the return value, 0 where x lies in no segment; expected is compared in that
// case too.
struct EvaluateCase {
    int32_t mode;
    double x;
    int expectedResult;
    double expected;
};

} // namespace

TEST_F(InterpolateTest, StepAndLinearOnAPeak)
{
    Add({{0, 0}, {10, 10}, {20, 0}});
    // Step holds the left point's value, so 15 gives 10. Linear at 15 is halfway from 10 down to
    // 0, hence 5.
    const EvaluateCase cases[] = {
        {INTERPOLATE_STEP, 5, 1, 0},    {INTERPOLATE_STEP, 15, 1, 10},  {INTERPOLATE_LINEAR, 15, 1, 5},
        {INTERPOLATE_STEP, 25, 0, 0},   {INTERPOLATE_LINEAR, 25, 0, 0}, {INTERPOLATE_LINEAR, 10, 1, 10},
        {INTERPOLATE_LINEAR, -1, 0, 0}, {INTERPOLATE_STEP, 10, 1, 0}, // 10 ends segment 0
        {INTERPOLATE_LINEAR, NAN, 0, 0},
    };
    for (const EvaluateCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " at " << c.x);
        Interpolate_SetMode(curve, c.mode);
        ASSERT_EQ(Interpolate_Prepare(curve), 1);
        // Starts at a value no case expects, so a result that was not written is noticed even when
        // the call returns 0.
        double result = 99;
        EXPECT_EQ(Interpolate_Evaluate(curve, &result, c.x), c.expectedResult);
        EXPECT_EQ(result, c.expected);
    }
}

TEST_F(InterpolateTest, LagrangeExtrapolatesThroughThreePoints)
{
    Add({{0, 1}, {1, 3}, {2, 7}});
    double result = 0;
    // Works without Interpolate_Prepare and beyond the last point. At 3 the weights are 1, -3 and
    // 3: 1 * 1 - 3 * 3 + 3 * 7 = 13.
    EXPECT_EQ(Interpolate_Evaluate(curve, &result, 3), 1); // Lagrange from creation
    EXPECT_DOUBLE_EQ(result, 13);
}

TEST_F(InterpolateTest, SplinesThroughTwoAndThreePoints)
{
    Interpolate_SetMode(curve, INTERPOLATE_SPLINE);
    Add({{0, 1}, {4, 9}});
    ASSERT_EQ(Interpolate_Prepare(curve), 1);
    double result = 0;
    EXPECT_EQ(Interpolate_Evaluate(curve, &result, 1), 1);
    EXPECT_EQ(result, 3); // the straight line: both slopes 2
    EXPECT_EQ(curve->slopes[0], 2);
    EXPECT_EQ(curve->slopes[1], 2);
    // (0, 0), (1, 1), (2, 0): slopes 1.5, 0, -1.5; at 0.5, 0.75 - 0.0625.
    Interpolate_Clear(curve);
    // The spline mode outlasts the clearing, but the slopes belong to the old points, so Prepare
    // has to run again.
    Add({{0, 0}, {1, 1}, {2, 0}});
    ASSERT_EQ(Interpolate_Prepare(curve), 1);
    EXPECT_DOUBLE_EQ(curve->slopes[0], 1.5);
    EXPECT_DOUBLE_EQ(curve->slopes[1], 0);
    EXPECT_DOUBLE_EQ(curve->slopes[2], -1.5);
    EXPECT_EQ(Interpolate_Evaluate(curve, &result, 0.5), 1);
    EXPECT_DOUBLE_EQ(result, 0.6875);
    // Past the last x of 2 a spline does not extrapolate, unlike Lagrange.
    EXPECT_EQ(Interpolate_Evaluate(curve, &result, 3), 0);
    EXPECT_EQ(result, 0);
}

TEST_F(InterpolateTest, ASplineOverOnePointHasNoSegment)
{
    Interpolate_SetMode(curve, INTERPOLATE_SPLINE);
    double result = 99;
    EXPECT_EQ(Interpolate_Prepare(curve), 1); // no points at all
    EXPECT_EQ(Interpolate_Evaluate(curve, &result, 0), 0);
    // Without points the result stays untouched; with one point, below, it receives that point's y
    // although the call still returns 0.
    EXPECT_EQ(result, 99);
    Add({{5, 7}});
    EXPECT_EQ(Interpolate_Prepare(curve), 1);
    EXPECT_EQ(curve->slopes[0], 0);
    EXPECT_EQ(Interpolate_Evaluate(curve, &result, 5), 0);
    EXPECT_EQ(result, 7);
}

TEST_F(InterpolateTest, GrowthKeepsThePointsAndTheSystemExistsOnlyForSplines)
{
    Interpolate_SetMode(curve, INTERPOLATE_LINEAR);
    for (int i = 0; i < 10; i++)
        Interpolate_AddPoint(curve, i, i * i);
    EXPECT_EQ(curve->capacity, 10);
    // The eleventh point exceeds the capacity; the loop below checks that the first ten survive
    // the growth.
    Interpolate_AddPoint(curve, 10, 100);
    EXPECT_EQ(curve->capacity, 21);
    for (int i = 0; i <= 10; i++)
        EXPECT_EQ(curve->points[i].y, i * i);
    ASSERT_EQ(Interpolate_Prepare(curve), 1);
    // Linear mode needs no equations, so preparing it leaves the matrix unallocated until spline
    // mode is prepared.
    EXPECT_EQ(curve->matrix, nullptr);
    Interpolate_SetMode(curve, INTERPOLATE_SPLINE);
    ASSERT_EQ(Interpolate_Prepare(curve), 1);
    EXPECT_NE(curve->matrix, nullptr);
    Interpolate_Clear(curve);
    EXPECT_EQ(curve->count, 0);
    EXPECT_EQ(curve->capacity, 21);
    // Clearing keeps the storage, so index 3 can still be read; its y was 9 and has been zeroed.
    EXPECT_EQ(curve->points[3].y, 0);
}

TEST_F(InterpolateTest, UnknownModesFail)
{
    Add({{0, 0}, {1, 1}});
    // Setting the mode reports nothing here; the failure shows in Prepare and Evaluate. 0.5 lies
    // inside the segment, so the mode alone is the cause, and the result is left as it was.
    Interpolate_SetMode(curve, 7);
    double result = 99;
    EXPECT_EQ(Interpolate_Prepare(curve), 0);
    EXPECT_EQ(Interpolate_Evaluate(curve, &result, 0.5), 0);
    EXPECT_EQ(result, 99);
}
