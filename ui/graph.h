// graph.h — draws one series of samples as a line graph into a caller's 24-bit pixel
// surface: values scaled into a target rectangle (a range from the samples or a
// fixed one), samples spread evenly across it and combined per pixel column (mean,
// maximum or sum), each step drawn in one of six styles in one colour with a
// transparency. The placed points also go into the graph's interpolator. UI thread
// only.
#pragma once

#include <cstdint>

struct InterpolateStruct;

extern const char GraphTag[];

enum GraphStyle : int32_t {
    GRAPH_STYLE_POINTS = 1,
    GRAPH_STYLE_COLUMNS = 2,
    GRAPH_STYLE_BARS = 3, // columns with one free column on each side
    GRAPH_STYLE_STEPS = 4,
    GRAPH_STYLE_AREA = 5,
    GRAPH_STYLE_LINE = 6,
};

enum GraphAggregation : int32_t {
    GRAPH_AGGREGATE_MEAN = 1, // also any value other than the two below
    GRAPH_AGGREGATE_MAXIMUM = 2,
    GRAPH_AGGREGATE_SUM = 4,
};

enum {
    // Pixel coordinates are clamped to +-GRAPH_COORDINATE_LIMIT before they become
    // integers: a value far outside the range (or infinite) still draws its line up
    // to the surface's edge, and a line never takes more than about 2^21 steps.
    GRAPH_COORDINATE_LIMIT = 1 << 20,
};

struct GraphStruct {
    const char *tag;                 // GraphTag
    InterpolateStruct *interpolator; // owned; receives the placed points of every draw
    int32_t width, height;           // points outside [0, width) x [0, height) are not drawn
    int32_t stride;                  // bytes from one row to the next
    uint8_t *surface;                // 3 bytes per pixel, row y at surface + y * stride
    int32_t style;                   // GraphStyle; another value draws nothing
    int32_t aggregation;             // GraphAggregation
    int32_t groupSize;               // samples per step (1)
    int32_t autoScale;               // 1: the range comes from the samples; else 0 .. maximum
    int32_t maximum;                 // top of the range, cap of a computed one
    int32_t low, high;               // the range of the last draw
    int32_t step;                    // rounding step of a computed range
    int32_t minimumSpan;             // smallest computed high - low
    int32_t bytesPerPixel;           // 3
    // The colour and transparency of the current draw.
    uint8_t color[3];
    uint8_t transparency;
};

// A new graph: linear interpolation, line style, mean, auto scale up to 100 with
// step 5 and span 10, no surface. 1.
int Graph_Create(GraphStruct **handle);
int Graph_Destroy(GraphStruct **handle);
// The target pixels (NULL is fatal). 1.
int Graph_SetSurface(GraphStruct *graph, uint8_t *surface, int32_t width, int32_t height, int32_t stride);
int Graph_SetScale(GraphStruct *graph, int32_t autoScale, int32_t maximum, int32_t minimumSpan, int32_t step);
int Graph_SetDrawStyle(GraphStruct *graph, int32_t style);
int Graph_SetAggregation(GraphStruct *graph, int32_t aggregation);
int Graph_ResetGroupSize(GraphStruct *graph);
// The graph's interpolator (still owned by the graph), so its mode can be chosen. 1.
int Graph_GetInterpolator(GraphStruct *graph, InterpolateStruct **interpolator);
// Draws count samples (NULL is fatal) into the rectangle (x0, y0)-(x1, y1) in the
// colour bytes c0, c1, c2 (written in that order) with a transparency (0 opaque,
// 255 invisible). Samples that are not numbers place no point a line could reach;
// rows and columns are clamped as GRAPH_COORDINATE_LIMIT says. 1.
int Graph_Draw(GraphStruct *graph, uint8_t c0, uint8_t c1, uint8_t c2, uint8_t transparency, const double *samples,
               int32_t count, double x0, double y0, double x1, double y1);

// Internal: one pixel at (floor x, floor y) when it lies on the surface.
void Graph_SetPixel(GraphStruct *graph, double x, double y);
// Pixels from (x1, y1) towards (x2, y2) by repeated addition of the unit step.
void Graph_DrawLine(GraphStruct *graph, double x1, double y1, double x2, double y2);
