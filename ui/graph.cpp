// graph.cpp — the line graph renderer (graph.h).
#include "ui/graph.h"

#include <algorithm>
#include <cmath>

#include "runtime/ozul-core.h"
#include "ui/interpolate.h"

static const char OzulModulePath[] = ".\\graph";

const char GraphTag[] = "GraphStruct:.\\graph";

// Line ends are clamped further out than points, so a step between clamped points
// is drawn whole, while a rectangle given far outside still bounds the work.
static const double GraphLineLimit = 4.0 * static_cast<double>(GRAPH_COORDINATE_LIMIT);

static void Graph_Check(GraphStruct *graph)
{
    OZUL_CHECK_OBJECT(graph, GraphTag);
}

int Graph_Create(GraphStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    auto *graph = static_cast<GraphStruct *>(Memory_Alloc(sizeof(GraphStruct), OZUL_HERE));
    graph->tag = GraphTag;
    Interpolate_Create(&graph->interpolator);
    Interpolate_SetMode(graph->interpolator, INTERPOLATE_LINEAR);
    graph->style = GRAPH_STYLE_LINE;
    graph->aggregation = GRAPH_AGGREGATE_MEAN;
    graph->groupSize = 1;
    graph->autoScale = 1;
    graph->maximum = 100;
    graph->step = 5;
    graph->minimumSpan = 10;
    graph->bytesPerPixel = 3;
    *handle = graph;
    return 1;
}

int Graph_Destroy(GraphStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    GraphStruct *graph = *handle;
    Graph_Check(graph);
    *handle = nullptr;
    Interpolate_Destroy(&graph->interpolator);
    graph->tag = nullptr;
    Memory_Free(graph, sizeof(GraphStruct), OZUL_HERE);
    return 1;
}

int Graph_SetSurface(GraphStruct *graph, uint8_t *surface, int32_t width, int32_t height, int32_t stride)
{
    Graph_Check(graph);
    OZUL_CHECK_POINTER(surface);
    graph->surface = surface;
    graph->width = width;
    graph->height = height;
    graph->stride = stride;
    return 1;
}

int Graph_SetScale(GraphStruct *graph, int32_t autoScale, int32_t maximum, int32_t minimumSpan, int32_t step)
{
    Graph_Check(graph);
    graph->autoScale = autoScale;
    graph->maximum = maximum;
    graph->minimumSpan = minimumSpan;
    graph->step = step;
    return 1;
}

int Graph_SetDrawStyle(GraphStruct *graph, int32_t style)
{
    Graph_Check(graph);
    graph->style = style;
    return 1;
}

int Graph_SetAggregation(GraphStruct *graph, int32_t aggregation)
{
    Graph_Check(graph);
    graph->aggregation = aggregation;
    return 1;
}

int Graph_ResetGroupSize(GraphStruct *graph)
{
    Graph_Check(graph);
    graph->groupSize = 1;
    return 1;
}

int Graph_GetInterpolator(GraphStruct *graph, InterpolateStruct **interpolator)
{
    Graph_Check(graph);
    OZUL_CHECK_POINTER(interpolator);
    *interpolator = graph->interpolator;
    return 1;
}

// ---- Pixels and lines ---------------------------------------------------------------

// Compared as doubles, so a coordinate that is not a number, or far outside, is
// never converted to an integer.
static int Graph_OnSurface(GraphStruct *graph, double x, double y)
{
    return x >= 0.0 && x < graph->width && y >= 0.0 && y < graph->height;
}

void Graph_SetPixel(GraphStruct *graph, double x, double y)
{
    if (!Graph_OnSurface(graph, x, y) || graph->transparency == 255)
        return;
    uint8_t *pixel = graph->surface + static_cast<int64_t>(std::floor(x)) * 3 +
                     static_cast<int64_t>(std::floor(y)) * graph->stride;
    if (graph->transparency == 0) {
        pixel[0] = graph->color[0];
        pixel[1] = graph->color[1];
        pixel[2] = graph->color[2];
        return;
    }
    double f = 1.0 - graph->transparency / 255.0;
    for (int k = 0; k < 3; k++)
        pixel[k] = static_cast<uint8_t>(std::trunc(pixel[k] * (1.0 - f) + graph->color[k] * f));
}

// Once the position has left the surface on a side it keeps moving away from, no
// later step can come back: the walk ends there, with every pixel it would have set.
static int Graph_GoneForGood(GraphStruct *graph, double x, double y, double stepX, double stepY)
{
    return (x < 0.0 && stepX <= 0.0) || (x >= graph->width && stepX >= 0.0) || (y < 0.0 && stepY <= 0.0) ||
           (y >= graph->height && stepY >= 0.0);
}

// Steps before a walk along one axis from p by step reaches [0, size): 0 when it is
// there already or never gets there.
static double Graph_StepsToEnter(double p, double step, double size)
{
    if (p < 0.0 && step > 0.0)
        return std::ceil(-p / step);
    if (p >= size && step < 0.0)
        return std::ceil((p - size) / -step);
    return 0.0;
}

// A line that starts far off the surface (a value far outside the range clamps to a
// million pixels away) would walk every step out there setting nothing: the walk
// starts a few steps before it can first touch the surface instead, at the position
// the steps add up to there (any difference to the added-up one lies far below a
// pixel). Lines starting on the surface or near it walk every step.
static double Graph_EntryStep(GraphStruct *graph, double x, double y, double stepX, double stepY)
{
    const double margin = 16.0;
    const double k = std::max(Graph_StepsToEnter(x, stepX, graph->width), Graph_StepsToEnter(y, stepY, graph->height));
    return k > margin ? k - margin : 0.0;
}

void Graph_DrawLine(GraphStruct *graph, double x1, double y1, double x2, double y2)
{
    if (!std::isfinite(x1) || !std::isfinite(y1) || !std::isfinite(x2) || !std::isfinite(y2))
        return;
    x1 = std::clamp(x1, -GraphLineLimit, GraphLineLimit);
    y1 = std::clamp(y1, -GraphLineLimit, GraphLineLimit);
    x2 = std::clamp(x2, -GraphLineLimit, GraphLineLimit);
    y2 = std::clamp(y2, -GraphLineLimit, GraphLineLimit);
    double dx = x2 - x1, dy = y2 - y1;
    double n = std::max(std::fabs(dx), std::fabs(dy));
    if (n == 0.0) {
        Graph_SetPixel(graph, x1, y1);
        return;
    }
    double stepX = dx / n, stepY = dy / n;
    double x = x1, y = y1;
    double k = Graph_EntryStep(graph, x1, y1, stepX, stepY);
    if (k > 0.0) {
        x = x1 + k * stepX;
        y = y1 + k * stepY;
    }
    for (; n - k >= 0.0; k += 1.0) {
        if (Graph_OnSurface(graph, x, y))
            Graph_SetPixel(graph, x, y);
        else if (Graph_GoneForGood(graph, x, y, stepX, stepY))
            return;
        x += stepX;
        y += stepY;
    }
}

// ---- Series ---------------------------------------------------------------------------

// A point coordinate as the integer it becomes: floored, and clamped when it lies
// beyond the limit (infinities included); not-a-number stays so and draws nothing.
static double Graph_Coordinate(double value)
{
    double floored = std::floor(value);
    if (std::isnan(floored))
        return floored;
    return std::clamp(floored, -static_cast<double>(GRAPH_COORDINATE_LIMIT),
                      static_cast<double>(GRAPH_COORDINATE_LIMIT));
}

static int32_t Graph_ToInt32(double value)
{
    return static_cast<int32_t>(std::clamp(value, static_cast<double>(INT32_MIN), static_cast<double>(INT32_MAX)));
}

static void Graph_ComputeRange(GraphStruct *graph, const double *samples, int32_t count)
{
    if (graph->autoScale != 1) {
        graph->low = 0;
        graph->high = graph->maximum;
        return;
    }
    // Samples are floored as doubles and taken only when finite, within a range
    // whose sums below cannot overflow.
    const double cap = static_cast<double>(1 << 30);
    double low = 268435455.0, high = 0.0;
    for (int32_t i = 0; i < count; i++) {
        double floored = std::floor(samples[i]);
        if (!std::isfinite(floored))
            continue;
        floored = std::clamp(floored, -cap, cap);
        low = std::min(low, floored);
        high = std::max(high, floored + 1.0);
    }
    double step = graph->step >= 1 ? graph->step : 1.0; // a step of 0 would divide by zero
    low = std::max(std::floor((low - 1.0) / step) * step, 0.0);
    high += 1.0;
    if (high - low < graph->minimumSpan)
        high = low + graph->minimumSpan;
    high = std::min(std::ceil(high / step) * step, static_cast<double>(graph->maximum));
    graph->low = Graph_ToInt32(low);
    graph->high = Graph_ToInt32(high);
}

struct GraphPoint {
    double x, y; // integral values (or not a number), already clamped
};

struct GraphFrame {
    double x0, y0, y1; // the target rectangle's origin and bottom edge
};

// One step from the previous point p to the new point q in the graph's style.
static void Graph_DrawStep(GraphStruct *graph, GraphPoint p, GraphPoint q, const GraphFrame &frame)
{
    // Column styles skip columns beside the surface: each draws one vertical line,
    // whose pixels would all be clipped.
    auto column = [&](double x, double y) {
        double at = x + frame.x0;
        if (at >= 0.0 && at < graph->width)
            Graph_DrawLine(graph, at, frame.y1, at, y + frame.y0);
    };
    switch (graph->style) {
    case GRAPH_STYLE_POINTS:
        Graph_SetPixel(graph, p.x + frame.x0, p.y);
        break;
    case GRAPH_STYLE_COLUMNS:
        for (double x = p.x; x < q.x; x += 1.0)
            column(x, p.y);
        break;
    case GRAPH_STYLE_BARS:
        for (double x = p.x + 1.0; x < q.x - 1.0; x += 1.0)
            column(x, p.y);
        break;
    case GRAPH_STYLE_STEPS:
        Graph_DrawLine(graph, p.x + frame.x0, p.y + frame.y0, q.x - 1.0 + frame.x0, p.y + frame.y0);
        Graph_DrawLine(graph, q.x - 1.0 + frame.x0, p.y + frame.y0, q.x - 1.0 + frame.x0, q.y + frame.y0);
        break;
    case GRAPH_STYLE_AREA: {
        double slope = (q.y - p.y) / (q.x - p.x);
        double y = p.y;
        for (double x = p.x; x < q.x; x += 1.0) {
            column(x, y);
            y += slope;
        }
        break;
    }
    case GRAPH_STYLE_LINE:
        Graph_DrawLine(graph, p.x + frame.x0, p.y + frame.y0, q.x + frame.x0, q.y + frame.y0);
        break;
    default:
        break;
    }
}

int Graph_Draw(GraphStruct *graph, uint8_t c0, uint8_t c1, uint8_t c2, uint8_t transparency, const double *samples,
               int32_t count, double x0, double y0, double x1, double y1)
{
    Graph_Check(graph);
    OZUL_CHECK_POINTER(samples);
    graph->color[0] = c0;
    graph->color[1] = c1;
    graph->color[2] = c2;
    graph->transparency = transparency;
    Interpolate_Clear(graph->interpolator);
    Graph_ComputeRange(graph, samples, count);
    const int32_t groupSize = graph->groupSize >= 1 ? graph->groupSize : 1;
    const double w = x1 - x0 + 1.0;
    const double xstep = w / static_cast<double>(count / groupSize - 1);
    const double span = static_cast<double>(graph->high) - graph->low;
    const GraphFrame frame = {x0, y0, y1};
    double x = 0.0, sum = 0.0;
    int32_t n = 0;
    GraphPoint previous = {0.0, 0.0};
    int havePrevious = 0;
    for (int32_t start = 0; start < count; start += groupSize) {
        int32_t end = count - start > groupSize ? start + groupSize : count;
        for (int32_t i = start; i < end; i++) {
            if (graph->aggregation == GRAPH_AGGREGATE_MAXIMUM) {
                sum = std::max(sum, samples[i]);
                n = 1;
            } else if (graph->aggregation == GRAPH_AGGREGATE_SUM) {
                sum += samples[i];
                n = 1;
            } else {
                sum += samples[i];
                n++;
            }
        }
        if (end == count)
            x = w;
        double value = sum / n;
        GraphPoint point = {Graph_Coordinate(x), Graph_Coordinate((1.0 - (value - graph->low) / span) * (y1 - y0))};
        if (!havePrevious) {
            previous = point;
            havePrevious = 1;
            sum = 0.0;
            n = 0;
        } else if (point.x != previous.x) {
            Graph_DrawStep(graph, previous, point, frame);
            previous = point;
            sum = 0.0;
            n = 0;
        }
        Interpolate_AddPoint(graph->interpolator, previous.x, previous.y);
        x += xstep;
    }
    Interpolate_Prepare(graph->interpolator);
    return 1;
}
