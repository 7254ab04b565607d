// banim.h — the Animation control type: every frame of a GIF of the skin composed
// on load, shown one after the other by the runtime clock, looping for ever. UI
// thread only.
#pragma once

#include <cstdint>

struct BitmapStruct;
struct ControlStruct;
struct SkinStruct;

extern const char AnimationTag[];

struct AnimationFrameStruct {
    BitmapStruct *bitmap; // owned, premultiplied, of the GIF's screen size
    double delay;         // seconds, above 0
};

struct AnimationStruct {
    const char *tag;        // AnimationTag
    ControlStruct *control; // owner, not owned
    int32_t autoSize;
    char *gifFile;          // GifFile, managed
    AnimationFrameStruct *frames; // owned; NULL when none
    int32_t frameCount;
    int32_t width, height;  // the GIF's screen size
    int32_t currentFrame;   // below frameCount when there are frames
    double frameStart;      // clock seconds at which the current frame began
};

int32_t Animation_Callback(void *data, int32_t code, ...);
// Registers the type "Animation" with the skin: the skin's answer.
int Animation_Register(SkinStruct *skin);

// Moves the current frame on to the one the clock reached at now: whole loops are
// skipped first, then the frames stepped through one delay at a time. 1 when the
// current frame changed.
int Animation_Advance(AnimationStruct *animation, double now);
