// Line graph: the placed points of the worked examples, the value range, pixels of
// small graphs drawn as ASCII art, transparency, clipping, and samples that are not
// numbers, infinite or outside the range.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ui/graph.h"
#include "ui/interpolate.h"

namespace {

class GraphTest : public ::testing::Test {
  protected:
    GraphStruct *graph = nullptr;
    int32_t width = 0, height = 0;
    std::vector<uint8_t> pixels;

    void SetUp() override { Graph_Create(&graph); }
    void TearDown() override { Graph_Destroy(&graph); }
    void Surface(int32_t w, int32_t h, uint8_t fill = 0)
    {
        width = w;
        height = h;
        pixels.assign(static_cast<size_t>(w) * h * 3, fill);
        Graph_SetSurface(graph, pixels.data(), w, h, w * 3);
    }
    // '#' where the first colour byte is 255, '.' elsewhere, rows top first.
    std::string Picture()
    {
        std::string text;
        for (int32_t y = 0; y < height; y++) {
            for (int32_t x = 0; x < width; x++)
                text += pixels[(y * width + x) * 3] == 255 ? '#' : '.';
            text += '\n';
        }
        return text;
    }
    std::vector<double> PlacedColumns()
    {
        InterpolateStruct *curve = nullptr;
        Graph_GetInterpolator(graph, &curve);
        std::vector<double> xs;
        for (int32_t i = 0; i < curve->count; i++)
            xs.push_back(curve->points[i].x);
        return xs;
    }
};

} // namespace

TEST_F(GraphTest, TwentySamplesAcross190ColumnsLandEveryTenAndTheLastPastTheEdge)
{
    Surface(190, 20);
    std::vector<double> samples(20, 50.0);
    ASSERT_EQ(Graph_Draw(graph, 255, 0, 0, 0, samples.data(), 20, 0, 0, 189, 19), 1);
    std::vector<double> expected;
    for (int i = 0; i < 19; i++)
        expected.push_back(i * 10);
    expected.push_back(190);
    EXPECT_EQ(PlacedColumns(), expected);
    EXPECT_EQ(pixels[(9 * 190 + 189) * 3], 255); // the last step clipped at the edge
}

TEST_F(GraphTest, OneSampleAndNoSamplesDrawNothing)
{
    Surface(10, 10);
    double one = 5;
    Graph_Draw(graph, 255, 255, 255, 0, &one, 1, 0, 0, 9, 9);
    EXPECT_EQ(PlacedColumns(), std::vector<double>{10});
    Graph_Draw(graph, 255, 255, 255, 0, &one, 0, 0, 0, 9, 9);
    EXPECT_TRUE(PlacedColumns().empty());
    EXPECT_EQ(Picture().find('#'), std::string::npos);
}

TEST_F(GraphTest, AutoScaleRoundsTheRangeToItsStep)
{
    Surface(10, 10);
    const double samples[] = {3.2, 7.9, 12.5};
    Graph_Draw(graph, 1, 1, 1, 0, samples, 3, 0, 0, 9, 9);
    EXPECT_EQ(graph->low, 0);
    EXPECT_EQ(graph->high, 15);
    Graph_SetScale(graph, 0, 40, 10, 5);
    Graph_Draw(graph, 1, 1, 1, 0, samples, 3, 0, 0, 9, 9);
    EXPECT_EQ(graph->high, 40);
}

TEST_F(GraphTest, LineAndColumnsAsPictures)
{
    Graph_SetScale(graph, 0, 10, 10, 5);
    Surface(5, 5);
    const double rising[] = {0, 10};
    Graph_Draw(graph, 255, 0, 0, 0, rising, 2, 0, 0, 3, 4);
    EXPECT_EQ(Picture(), "....#\n"
                         "...#.\n"
                         "..#..\n"
                         ".#...\n"
                         "#....\n");
    Graph_SetDrawStyle(graph, GRAPH_STYLE_COLUMNS);
    Surface(6, 5);
    const double bars[] = {5, 10, 0};
    Graph_Draw(graph, 255, 0, 0, 0, bars, 3, 0, 0, 5, 4);
    EXPECT_EQ(Picture(), "...###\n"
                         "...###\n"
                         "######\n"
                         "######\n"
                         "######\n");
}

TEST_F(GraphTest, TransparencyBlendsTruncating)
{
    Graph_SetScale(graph, 0, 10, 10, 5);
    const double flat[] = {10, 10};
    struct Case {
        uint8_t transparency;
        uint8_t expected[3];
    };
    const Case cases[] = {{0, {9, 0, 255}}, {255, {200, 100, 50}}, {128, {104, 50, 152}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.transparency));
        Surface(3, 1);
        for (size_t i = 0; i < pixels.size(); i += 3) {
            pixels[i] = 200;
            pixels[i + 1] = 100;
            pixels[i + 2] = 50;
        }
        Graph_Draw(graph, 9, 0, 255, c.transparency, flat, 2, 0, 0, 1, 0);
        // 200 * 128/255 + 9 * 127/255 = 104.88; 100 * 128/255 = 50.19; 50 * 128/255 + 127 = 152.09
        EXPECT_EQ(std::vector<uint8_t>(pixels.begin(), pixels.begin() + 3),
                  std::vector<uint8_t>(c.expected, c.expected + 3));
    }
}

TEST_F(GraphTest, SamplesSharingAColumnCombine)
{
    Graph_SetScale(graph, 0, 10, 10, 5);
    Graph_SetAggregation(graph, GRAPH_AGGREGATE_MAXIMUM);
    Surface(4, 11);
    // Five samples over 3 columns, 0.75 apart: the second (-4, counted as 0) falls into
    // the first point's column and is combined with the third (6), which decides.
    const double samples[] = {0, -4, 6, 0, 10};
    Graph_Draw(graph, 255, 0, 0, 0, samples, 5, 0, 0, 2, 10);
    InterpolateStruct *curve = nullptr;
    Graph_GetInterpolator(graph, &curve);
    ASSERT_GE(curve->count, 3);
    EXPECT_EQ(curve->points[0].x, 0);
    EXPECT_EQ(curve->points[1].x, 0);     // -4 stays in column 0: no new point
    EXPECT_EQ(curve->points[2].x, 1);     // 6 (the maximum) reaches column 1
    EXPECT_EQ(curve->points[2].y, 4);     // (1 - 6 / 10) * 10
}

TEST_F(GraphTest, ValuesOutsideTheRangeAndNotNumbersStayOnTheSurface)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Graph_SetScale(graph, 0, 10, 10, 5);
    for (int32_t style = 1; style <= 6; style++) {
        SCOPED_TRACE(style);
        Graph_SetDrawStyle(graph, style);
        Surface(8, 8);
        const double wild[] = {5, 1e300, -inf, nan, inf, 5, -1e300, 5};
        ASSERT_EQ(Graph_Draw(graph, 255, 0, 0, 0, wild, 8, 0, 0, 7, 7), 1);
    }
    // A spike far above the range still draws its line up to the top edge.
    Graph_SetDrawStyle(graph, GRAPH_STYLE_LINE);
    Surface(3, 4);
    const double spike[] = {0, 1e12};
    Graph_Draw(graph, 255, 0, 0, 0, spike, 2, 0, 0, 1, 3);
    EXPECT_EQ(Picture(), "#..\n#..\n#..\n#..\n");
    // A drop from far above to far below (two million rows, half a column per
    // million) crosses the surface in column 1: four pixels there, nothing else.
    Graph_SetScale(graph, 0, 10, 10, 5);
    Surface(3, 4);
    const double drop[] = {1e12, -1e12};
    Graph_Draw(graph, 255, 0, 0, 0, drop, 2, 0, 0, 1, 3);
    EXPECT_EQ(Picture(), ".#.\n.#.\n.#.\n.#.\n");
    // high = low: every row divides by zero.
    Graph_SetScale(graph, 1, 0, 0, 0);
    Surface(4, 4);
    const double flat[] = {0, 3, 0};
    EXPECT_EQ(Graph_Draw(graph, 255, 0, 0, 0, flat, 3, 0, 0, 3, 3), 1);
}
