// speedgraph.h — the SpeedGraph control type: a download's transfer speed over time,
// sampled on a timer of its own (run once per control tick), four histories
// (BitTorrent, web, total, average) drawn by the line graph renderer with the newest
// sample at the right edge, inside a frame. UI thread only.
#pragma once

#include <cstdint>

struct BaseStruct;
struct BitmapStruct;
struct ControlStruct;
struct GraphStruct;
struct SkinStruct;
struct TimerQueueStruct;
struct TimerStruct;

extern const char SpeedGraphTag[];

enum : int32_t {
    SPEEDGRAPH_DEFAULT_HISTORY = 20,
    SPEEDGRAPH_MAX_HISTORY = 65536, // ArraySize is clamped to 0 .. this
};
constexpr float SpeedGraphMinimumInterval = 0.04f; // one control tick

struct SpeedGraphStruct {
    const char *tag;
    ControlStruct *control;
    TimerQueueStruct *queue;
    TimerStruct *timer;
    GraphStruct *graph;
    BitmapStruct *picture;
    BaseStruct *download; // BaseHandle: not owned, checked before every use
    int32_t workWidth, workHeight;
    uint8_t *work;        // 3 bytes per pixel, red first
    int32_t workBytes;
    double *bitHistory, *webHistory, *totalHistory, *averageHistory;
    int32_t historyLength;
    uint32_t borderWidth, borderColour, backgroundColour;
    uint32_t webColour, bitColour, totalColour, averageColour;
    int32_t inbound, rescale;
    float updateInterval;
    double maximum, average, current;
};

int32_t SpeedGraph_Callback(void *data, int32_t code, ...);
int SpeedGraph_Register(SkinStruct *skin);
// One sample (what the timer runs): the histories, the values and the picture. 1.
int SpeedGraph_Sample(SpeedGraphStruct *graph);
// Speeds of the sample, for tests: BitTorrent and web current and average.
struct SpeedGraphSpeeds {
    double bitCurrent, bitAverage, webCurrent, webAverage;
};
int SpeedGraph_AddSample(SpeedGraphStruct *graph, const SpeedGraphSpeeds &speeds);
