// availbar.h — the AvailabilityBar control type: for every piece of a download, how
// many of its Good peers hold it, as a colour between the background (the rarest)
// and the block colour (the most common); Value is the mean number of copies. The
// counts are taken once per tick and drawn by every paint of that tick. UI thread.
#pragma once

#include <cstdint>

struct BaseStruct;
struct ControlStruct;
struct SkinStruct;

extern const char AvailabilityBarTag[];

struct AvailabilityBarStruct {
    const char *tag;
    ControlStruct *control;
    uint32_t borderColour;
    uint32_t borderWidth;
    uint32_t backgroundColour;
    uint32_t blockColour;
    double value;          // Value: mean holders per piece at the last count with a Good peer
    BaseStruct *download;  // BaseHandle: not owned, checked before every use
    int32_t pieceCount;    // entries of the two arrays
    int32_t *holders;      // per piece: Good peers that have it
    int32_t *fetching;     // per piece: Good peers we fetch it from
    int32_t goodPeers;     // at the last count; 0: nothing to draw
    int32_t memberCount;
};

int32_t AvailabilityBar_Callback(void *data, int32_t code, ...);
int AvailabilityBar_Register(SkinStruct *skin);
// The counts of this tick: the Good peers, the arrays (re-sized to the download's
// piece count first) and Value. 1.
int AvailabilityBar_Count(AvailabilityBarStruct *bar);
// The colour of a piece with h holders between min and max (0xAARRGGBB).
uint32_t AvailabilityBar_Colour(const AvailabilityBarStruct *bar, int32_t h, int32_t minimum, int32_t maximum);
