// speedgraph.cpp — the SpeedGraph control type (speedgraph.h).
#include "client/speedgraph.h"

#include <initializer_list>

#include "base/base.h"
#include "base/bitbase.h"
#include "base/webbase.h"
#include "client/bitbar.h"
#include "runtime/timerqueue.h"
#include "ui/bitmap.h"
#include "ui/canvas.h"
#include "ui/controlkit.h"
#include "ui/graph.h"
#include "ui/interpolate.h"
#include "ui/rectangle.h"
#include "ui/skin.h"

// Keeps four rolling speed histories of a download (bit, web, their sum, and the averages) and
// renders them as a line graph inside a skin control. A tick message runs the timer queue, whose
// timer reads the download's speeds, pushes one sample into each history, updates the figures that
// scripts read, and redraws an off-screen picture. Painting draws the frame and copies that
// picture, so it takes no sample itself. The histories share one length and must be allocated and
// freed together. The create message has to come first, because the other messages work on the
// record it makes.
static const char OzulModulePath[] = ".\\client\\speedgraph";

// Given to the record at creation and checked wherever a record comes in from outside, so a
// foreign pointer is noticed before its fields are used.
const char SpeedGraphTag[] = "SpeedGraphStruct:.\\client\\speedgraph";

// The byte count is worked out from historyLength, so this must run before that field changes. A
// length of 0 means no arrays exist, which makes a second call harmless.
static void SpeedGraph_FreeHistories(SpeedGraphStruct *graph)
{
    if (graph->historyLength > 0) {
        const int32_t bytes = static_cast<int32_t>(sizeof(double)) * graph->historyLength;
        for (double **history : {&graph->bitHistory, &graph->webHistory, &graph->totalHistory, &graph->averageHistory}) {
            Memory_Free(*history, bytes, OZUL_HERE);
            *history = nullptr;
        }
    }
    graph->historyLength = 0;
}

// Replaces all four arrays, so existing samples are lost. The length is clamped to
// 0..SPEEDGRAPH_MAX_HISTORY; 0 leaves no arrays, and sampling then does nothing.
static void SpeedGraph_SetHistoryLength(SpeedGraphStruct *graph, int32_t length)
{
    length = length < 0 ? 0 : (length > SPEEDGRAPH_MAX_HISTORY ? SPEEDGRAPH_MAX_HISTORY : length);
    // Frees with the old length, so it has to come before the new one is stored.
    SpeedGraph_FreeHistories(graph);
    graph->historyLength = length;
    if (length > 0) {
        const int32_t bytes = static_cast<int32_t>(sizeof(double)) * length;
        for (double **history : {&graph->bitHistory, &graph->webHistory, &graph->totalHistory, &graph->averageHistory})
            *history = static_cast<double *>(Memory_Alloc(bytes, OZUL_HERE));
    }
    // The peak belonged to the discarded samples; the scale starts again from nothing.
    graph->maximum = 0.0;
}

// Index 0 is the newest sample and the one at length - 1 drops out. Needs length of at least 1,
// since history[0] is written regardless.
static void SpeedGraph_Push(double *history, int32_t length, double value)
{
    // Runs from the end down so each value is moved before it is overwritten: 5, 4, 3 with a new 9
    // becomes 9, 5, 4. Counting upwards would copy the first value into every slot.
    for (int32_t i = length - 1; i > 0; i--)
        history[i] = history[i - 1];
    history[0] = value;
}

// The work buffer and the picture follow the control's size; a control too small
// for its frame keeps no picture.
static void SpeedGraph_Resize(SpeedGraphStruct *graph, int32_t width, int32_t height)
{
    if (width == graph->workWidth && height == graph->workHeight)
        return;
    // Memory_Free needs the size of the allocation, so the buffer goes before workBytes is reset.
    if (graph->work)
        Memory_Free(graph->work, graph->workBytes, OZUL_HERE);
    graph->work = nullptr;
    graph->workBytes = 0;
    // Stored before the checks below, so a size that gives no picture is not tried again on every
    // sample, only when the size changes.
    graph->workWidth = width;
    graph->workHeight = height;
    const int64_t border = 2 * static_cast<int64_t>(graph->borderWidth);
    const int64_t pictureWidth = width - border, pictureHeight = height - border;
    // The buffer is sized for the whole control, at 3 bytes a pixel, though only the inner picture
    // is drawn in it. A control of 200 by 100 with a border of 1 gets 60000 bytes, while its
    // picture of 198 by 98 uses 58212. The 64-bit arithmetic keeps the product from overflowing
    // before the limit is tested.
    const int64_t bytes = static_cast<int64_t>(width) * height * 3;
    if (pictureWidth <= 0 || pictureHeight <= 0 || bytes <= 0 || bytes > (1 << 28)) {
        Bitmap_SetSize(graph->picture, 0, 0);
        Bitmap_Reset(graph->picture);
        return;
    }
    // On failure work stays null, which makes SpeedGraph_Draw return at once.
    if (!Bitmap_SetSize(graph->picture, static_cast<int32_t>(pictureWidth), static_cast<int32_t>(pictureHeight)))
        return;
    graph->workBytes = static_cast<int32_t>(bytes);
    graph->work = static_cast<uint8_t *>(Memory_Alloc(graph->workBytes, OZUL_HERE));
}

static void SpeedGraph_DrawSeries(SpeedGraphStruct *graph, int32_t style, uint32_t colour, const double *history,
                                  int32_t w, int32_t h)
{
    Graph_SetDrawStyle(graph->graph, style);
    // One sample per picture column at most: a history of 300 in a picture 198 wide hands over the
    // 198 newest.
    const int32_t count = graph->historyLength < w ? graph->historyLength : w;
    // Colours are 0xAARRGGBB, but the top byte is passed on inverted: 0xFF becomes 0 and 0x00
    // becomes 255.
    Graph_Draw(graph->graph, static_cast<uint8_t>(colour >> 16), static_cast<uint8_t>(colour >> 8),
               static_cast<uint8_t>(colour), static_cast<uint8_t>(255 - (colour >> 24)), history, count, 0.0, 0.0,
               static_cast<double>(w), static_cast<double>(h));
}

// Renders the histories into the RGB work buffer, then copies that into the 32-bit picture. top is
// the speed the scale has to reach.
static void SpeedGraph_Draw(SpeedGraphStruct *graph, double top)
{
    int32_t w = 0, h = 0, stride = 0;
    uint8_t *pixels = nullptr;
    // Besides missing buffers this rejects a picture that needs more than the work buffer holds.
    // It also bounds w * h, so the 32-bit products in the fill loop cannot overflow.
    if (!graph->work || !Bitmap_GetInfo(graph->picture, &w, &h, &stride, &pixels) || !pixels || w <= 0 || h <= 0 ||
        static_cast<int64_t>(w) * h * 3 > graph->workBytes)
        return;
    for (int32_t i = 0; i < w * h; i++) {
        graph->work[3 * i] = static_cast<uint8_t>(graph->backgroundColour >> 16);
        graph->work[3 * i + 1] = static_cast<uint8_t>(graph->backgroundColour >> 8);
        graph->work[3 * i + 2] = static_cast<uint8_t>(graph->backgroundColour);
    }
    Graph_ResetGroupSize(graph->graph);
    // The cap keeps the conversion to int32_t and the added 1 within range: at most 2000000001.
    // The 1 also gives an all-zero history a scale of 0 to 1 instead of an empty one.
    const double capped = top > 2.0e9 ? 2.0e9 : top;
    Graph_SetScale(graph->graph, 0, static_cast<int32_t>(capped) + 1, 1, 1);
    Graph_SetSurface(graph->graph, graph->work, w, h, 3 * w);
    Graph_SetAggregation(graph->graph, 2);
    InterpolateStruct *interpolator = nullptr;
    if (Graph_GetInterpolator(graph->graph, &interpolator) && interpolator)
        Interpolate_SetMode(interpolator, 0);
    // The total is drawn first and the three lines after it, so their order here decides which
    // series is drawn over which.
    SpeedGraph_DrawSeries(graph, 5, graph->totalColour, graph->totalHistory, w, h);
    SpeedGraph_DrawSeries(graph, 6, graph->averageColour, graph->averageHistory, w, h);
    SpeedGraph_DrawSeries(graph, 6, graph->bitColour, graph->bitHistory, w, h);
    SpeedGraph_DrawSeries(graph, 6, graph->webColour, graph->webHistory, w, h);
    // Mirrored: the newest sample (work column 0) shows at the right edge.
    for (int32_t y = 0; y < h; y++)
        for (int32_t x = 0; x < w; x++) {
            // Source rows are packed at 3 bytes a pixel, while picture rows advance by the
            // bitmap's own stride. The byte order turns round as well: work bytes 11 22 33 become
            // 33 22 11 FF in the picture.
            const uint8_t *from = graph->work + 3 * (static_cast<int64_t>(y) * w + x);
            uint8_t *to = pixels + static_cast<int64_t>(y) * stride + 4 * static_cast<int64_t>(w - 1 - x);
            to[0] = from[2];
            to[1] = from[1];
            to[2] = from[0];
            to[3] = 255;
        }
}

// Takes one reading, recomputes current, average and maximum, and redraws. With a history length
// of 0 nothing changes and the answer is still 1.
int SpeedGraph_AddSample(SpeedGraphStruct *graph, const SpeedGraphSpeeds &speeds)
{
    OZUL_CHECK_OBJECT(graph, SpeedGraphTag);
    const int32_t length = graph->historyLength;
    if (length == 0)
        return 1;
    SpeedGraph_Push(graph->bitHistory, length, speeds.bitCurrent);
    SpeedGraph_Push(graph->webHistory, length, speeds.webCurrent);
    SpeedGraph_Push(graph->totalHistory, length, speeds.webCurrent + speeds.bitCurrent);
    // This series holds the averages reported by the two sources; graph->average below is a
    // different figure, computed from the total history.
    SpeedGraph_Push(graph->averageHistory, length, speeds.webAverage + speeds.bitAverage);
    graph->current = graph->totalHistory[0];
    double sum = 0.0, highest = 0.0;
    for (int32_t i = 0; i < length; i++) {
        sum += graph->totalHistory[i];
        highest = graph->totalHistory[i] > highest ? graph->totalHistory[i] : highest;
    }
    // Divides by the full history length, not by the number of samples taken so far.
    graph->average = sum / length;
    if (graph->maximum < highest)
        graph->maximum = highest;
    // With rescale the top follows the highest sample still in the history, so the graph grows
    // again once a peak has moved out. Otherwise it stays at the highest total since the history
    // was last replaced. After a peak of 500000 has left a history whose highest is now 200000,
    // the tops are 200000 and 500000.
    const double top = graph->rescale ? highest : graph->maximum;
    int32_t visible = 0, width = 0, height = 0;
    Control_IsVisible(graph->control, &visible);
    Control_GetSize(graph->control, &width, &height);
    // Done for a hidden control too, so the buffers already fit when it is shown; only the drawing
    // is skipped.
    SpeedGraph_Resize(graph, width, height);
    if (visible)
        SpeedGraph_Draw(graph, top);
    return 1;
}

int SpeedGraph_Sample(SpeedGraphStruct *graph)
{
    OZUL_CHECK_OBJECT(graph, SpeedGraphTag);
    // The handle comes from a script and may outlive its download, so it is tested before each
    // use. While it is not live no sample is added, and the graph and its figures stand still.
    if (graph->historyLength == 0 || !Bar_IsLiveHandle(graph->download))
        return 1;
    WebBaseStruct *web = nullptr;
    BitBaseStruct *swarm = nullptr;
    Base_GetWebBase(graph->download, &web);
    Base_GetBitBase(graph->download, &swarm);
    // Starts at zero, so a download without a web or bit part counts 0 for that part.
    SpeedGraphSpeeds speeds = {};
    // Only there to receive the third result of the speed calls; the graph keeps its own maximum.
    double peak = 0;
    if (web)
        (graph->inbound ? WebBase_GetDownloadSpeeds : WebBase_GetUploadSpeeds)(web, &speeds.webCurrent,
                                                                               &speeds.webAverage, &peak);
    if (swarm)
        (graph->inbound ? BitBase_GetDownloadSpeeds : BitBase_GetUploadSpeeds)(swarm, &speeds.bitCurrent,
                                                                               &speeds.bitAverage, &peak);
    return SpeedGraph_AddSample(graph, speeds);
}

// Adapts the timer's callback signature; user is the graph passed when the timer was added.
static void SpeedGraph_OnTimer(TimerStruct *, void *user)
{
    SpeedGraph_Sample(static_cast<SpeedGraphStruct *>(user));
}

// ---- Properties ----

template <int32_t SpeedGraphStruct::*Field>
static int SpeedGraph_SetFlag(void *context, PropertyStruct *value)
{
    // Preset to 0, so the flag is off if the property yields no value. Nothing is redrawn here;
    // the next sample reads the new flag.
    int32_t flag = 0;
    Property_GetBoolean(value, &flag);
    static_cast<SpeedGraphStruct *>(context)->*Field = flag;
    return 1;
}

template <int32_t SpeedGraphStruct::*Field>
static int SpeedGraph_GetFlag(void *context, PropertyStruct *out)
{
    return Property_SetBoolean(out, static_cast<SpeedGraphStruct *>(context)->*Field);
}

static int SpeedGraph_GetArraySize(void *context, PropertyStruct *out)
{
    return Property_SetInt32(out, static_cast<SpeedGraphStruct *>(context)->historyLength);
}

static int SpeedGraph_SetArraySize(void *context, PropertyStruct *value)
{
    auto *graph = static_cast<SpeedGraphStruct *>(context);
    int32_t length = 0;
    Property_GetInt32(value, &length);
    // Assigning the current length keeps the samples; a different one replaces the arrays and
    // restarts the maximum. The getter reports the clamped length, which may differ from the one
    // assigned.
    if (length != graph->historyLength)
        SpeedGraph_SetHistoryLength(graph, length);
    return 1;
}

static int SpeedGraph_GetInterval(void *context, PropertyStruct *out)
{
    return Property_SetFloat32(out, static_cast<SpeedGraphStruct *>(context)->updateInterval);
}

// At least one tick: the timer runs once per tick anyway, and needs a positive time.
static int SpeedGraph_SetInterval(void *context, PropertyStruct *value)
{
    auto *graph = static_cast<SpeedGraphStruct *>(context);
    float interval = 1.0f;
    Property_GetFloat32(value, &interval);
    // Written as a negated comparison so that a NaN, which fails every comparison, also ends up at
    // the minimum.
    if (!(interval >= SpeedGraphMinimumInterval))
        interval = SpeedGraphMinimumInterval;
    graph->updateInterval = interval;
    Timer_SetInterval(interval, graph->timer);
    return 1;
}

static int SpeedGraph_GetHandle(void *context, PropertyStruct *out)
{
    return Property_SetHandle(out, static_cast<SpeedGraphStruct *>(context)->download);
}

// Only stores the pointer. The graph does not own the download and does not release it;
// SpeedGraph_Sample tests the handle before using it.
static int SpeedGraph_SetHandle(void *context, PropertyStruct *value)
{
    void *handle = nullptr;
    Property_GetHandle(value, &handle);
    static_cast<SpeedGraphStruct *>(context)->download = static_cast<BaseStruct *>(handle);
    return 1;
}

// One body for the three figures, chosen by member pointer. The fields stay unscaled and only the
// script sees the division: 153600 reads as 150.
template <double SpeedGraphStruct::*Field>
static int SpeedGraph_GetKilo(void *context, PropertyStruct *out)
{
    return Property_SetFloat64(out, static_cast<SpeedGraphStruct *>(context)->*Field / 1024.0);
}

static void SpeedGraph_AddProperties(SpeedGraphStruct *graph)
{
    ControlStruct *c = graph->control;
    using S = SpeedGraphStruct;
    Control_AddProperty(c, "ArraySize", PROPERTY_TYPE_INT32, SpeedGraph_GetArraySize, graph, SpeedGraph_SetArraySize,
                        graph, 1);
    Control_AddProperty(c, "BorderWidth", PROPERTY_TYPE_UINT32, Bar_GetField<S, &S::borderWidth>, graph,
                        Bar_SetField<S, &S::borderWidth, 1>, graph, 1);
    Control_AddProperty(c, "BorderColor", PROPERTY_TYPE_UINT32, Bar_GetField<S, &S::borderColour>, graph,
                        Bar_SetField<S, &S::borderColour, 1>, graph, 1);
    Control_AddProperty(c, "BackgroundColor", PROPERTY_TYPE_UINT32, Bar_GetField<S, &S::backgroundColour>, graph,
                        Bar_SetField<S, &S::backgroundColour, 1>, graph, 1);
    Control_AddProperty(c, "CurrentBitColor", PROPERTY_TYPE_UINT32, Bar_GetField<S, &S::bitColour>, graph,
                        Bar_SetField<S, &S::bitColour, 0>, graph, 1);
    Control_AddProperty(c, "CurrentWebColor", PROPERTY_TYPE_UINT32, Bar_GetField<S, &S::webColour>, graph,
                        Bar_SetField<S, &S::webColour, 0>, graph, 1);
    Control_AddProperty(c, "CurrentColor", PROPERTY_TYPE_UINT32, Bar_GetField<S, &S::totalColour>, graph,
                        Bar_SetField<S, &S::totalColour, 0>, graph, 1);
    Control_AddProperty(c, "AverageColor", PROPERTY_TYPE_UINT32, Bar_GetField<S, &S::averageColour>, graph,
                        Bar_SetField<S, &S::averageColour, 0>, graph, 1);
    Control_AddProperty(c, "IsInbound", PROPERTY_TYPE_BOOLEAN, SpeedGraph_GetFlag<&S::inbound>, graph,
                        SpeedGraph_SetFlag<&S::inbound>, graph, 1);
    Control_AddProperty(c, "RescaleGraph", PROPERTY_TYPE_BOOLEAN, SpeedGraph_GetFlag<&S::rescale>, graph,
                        SpeedGraph_SetFlag<&S::rescale>, graph, 1);
    Control_AddProperty(c, "UpdateSpeed", PROPERTY_TYPE_FLOAT32, SpeedGraph_GetInterval, graph, SpeedGraph_SetInterval,
                        graph, 1);
    Control_AddProperty(c, "BaseHandle", PROPERTY_TYPE_HANDLE, SpeedGraph_GetHandle, graph, SpeedGraph_SetHandle,
                        graph, 1);
    // The three figures have no setter, so scripts can only read them.
    Control_AddProperty(c, "Value", PROPERTY_TYPE_FLOAT64, SpeedGraph_GetKilo<&S::current>, graph, nullptr, nullptr, 1);
    Control_AddProperty(c, "ValueMaximum", PROPERTY_TYPE_FLOAT64, SpeedGraph_GetKilo<&S::maximum>, graph, nullptr,
                        nullptr, 1);
    Control_AddProperty(c, "ValueAverage", PROPERTY_TYPE_FLOAT64, SpeedGraph_GetKilo<&S::average>, graph, nullptr,
                        nullptr, 1);
}

// The order matters: the interval is set before the timer that takes it, the queue exists before
// its timer, and the properties come last because their setters reach the timer and the histories.
static void SpeedGraph_Create(SpeedGraphStruct *graph)
{
    graph->borderColour = 0xFF808080u;
    graph->backgroundColour = 0xFF3F3F3Fu;
    graph->webColour = 0xFFC8C8C8u;
    graph->bitColour = 0xFFF7F7F7u;
    graph->totalColour = 0x00000000u;
    graph->averageColour = 0xFFFFFFFFu;
    graph->updateInterval = 1.0f;
    SpeedGraph_SetHistoryLength(graph, SPEEDGRAPH_DEFAULT_HISTORY);
    Bitmap_Create(&graph->picture);
    Graph_Create(&graph->graph);
    TimerQueue_Create(&graph->queue);
    TimerQueue_AddTimer(graph->queue, SpeedGraph_OnTimer, graph, 1, 1, &graph->timer, graph->updateInterval);
    SpeedGraph_AddProperties(graph);
}

// Takes the timer down before the queue it was added to. The record itself is left to the caller,
// which frees it afterwards.
static void SpeedGraph_Destroy(SpeedGraphStruct *graph)
{
    Timer_Destroy(&graph->timer);
    TimerQueue_Destroy(&graph->queue);
    SpeedGraph_FreeHistories(graph);
    Graph_Destroy(&graph->graph);
    Bitmap_Destroy(&graph->picture);
    if (graph->work)
        Memory_Free(graph->work, graph->workBytes, OZUL_HERE);
    graph->work = nullptr;
}

static void SpeedGraph_Paint(SpeedGraphStruct *graph, CanvasStruct *canvas)
{
    Rectangle paint = {};
    Control_GetPaintRect(graph->control, &paint);
    // The width is unsigned; the cap keeps a huge value from turning negative in the conversion.
    const int32_t border = graph->borderWidth > 0x7FFF ? 0x7FFF : static_cast<int32_t>(graph->borderWidth);
    Canvas_DrawBorder(canvas, &paint, graph->borderColour, border);
    uint8_t *pixels = nullptr;
    // Offset by the border on both axes, matching the two border widths SpeedGraph_Resize takes
    // off the picture. Without pixels only the frame is drawn.
    if (Bitmap_GetPixels(graph->picture, &pixels) && pixels)
        Canvas_DrawBitmap(canvas, graph->picture, border, border, nullptr);
}

// Answers 1 for a message it handled and 0 for the rest. args is a reference, so the helpers read
// from the caller's own list.
static int32_t SpeedGraph_Handle(SpeedGraphStruct *graph, int32_t code, va_list &args)
{
    // Handled before the tag check because no record exists yet; graph is replaced by the one just
    // made.
    if (code == CONTROL_MESSAGECREATE) {
        graph = ControlKit_CreateRecord<SpeedGraphStruct>(args, SpeedGraphTag, OZUL_HERE);
        SpeedGraph_Create(graph);
        return 1;
    }
    OZUL_CHECK_OBJECT(graph, SpeedGraphTag);
    switch (code) {
    case CONTROL_MESSAGEDESTROY:
        SpeedGraph_Destroy(graph);
        ControlKit_FreeRecord(args, graph, OZUL_HERE);
        return 1;
    case CONTROL_MESSAGETICK: {
        double wait = 0;
        // Repaints only when the queue answers 1, so ticks between two samples cost no painting.
        if (TimerQueue_Process(graph->queue, &wait) == 1)
            Control_Invalidate(graph->control, nullptr);
        return 1;
    }
    case CONTROL_MESSAGEPAINT:
        SpeedGraph_Paint(graph, ControlArg_Pointer<CanvasStruct>(args));
        return 1;
    default:
        return 0;
    }
}

// Entry point for the control's messages. The switch lives in SpeedGraph_Handle so that its many
// returns all come back through va_end here.
int32_t SpeedGraph_Callback(void *data, int32_t code, ...)
{
    va_list args;
    va_start(args, code);
    int32_t answer = SpeedGraph_Handle(static_cast<SpeedGraphStruct *>(data), code, args);
    va_end(args);
    return answer;
}

// Makes the type known to the skin under the name "SpeedGraph"; each control then arrives through
// the callback's create message.
int SpeedGraph_Register(SkinStruct *skin)
{
    return Skin_RegisterControlType(skin, "SpeedGraph", SpeedGraph_Callback);
}
