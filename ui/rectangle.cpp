// rectangle.cpp — integer rectangles (rectangle.h).
#include "ui/rectangle.h"

#include <algorithm>

#include "runtime/ozul-core.h"

// Computes edges as 64-bit sums of position and size, then turns them back into a 32-bit size that
// is never below 0. Operations on Rectangle pointers first check each input for null and negative
// sizes, while the clip does the same checks on plain numbers. Intersect and Union differ only in
// which edge they pick, and both share one helper for the final size.
static const char OzulModulePath[] = ".\\rectangle";

// The which text only names the argument in the message, so a failure tells which source was bad.
static void Rectangle_Check(const Rectangle *rectangle, const char *which)
{
    OZUL_CHECK_POINTER(rectangle);
    if (rectangle->Width < 0)
        OZUL_FATAL("Assertion failed (%s->Width >= 0)\nInvalid Width value (%d)\n", which, rectangle->Width);
    if (rectangle->Height < 0)
        OZUL_FATAL("Assertion failed (%s->Height >= 0)\nInvalid Height value (%d)\n", which, rectangle->Height);
}

// A size computed in 64 bits, raised to 0 when negative and cut to what an
// int32_t holds.
static int32_t Rectangle_Extent(int64_t from, int64_t to)
{
    return static_cast<int32_t>(std::clamp<int64_t>(to - from, 0, INT32_MAX));
}

int Rectangle_IsEmpty(const Rectangle *rectangle)
{
    Rectangle_Check(rectangle, "Rectangle");
    return rectangle->Width == 0 || rectangle->Height == 0;
}

// Takes the larger near edge and the smaller far edge on each axis. {0,0,10,10} with {6,4,10,10}
// gives {6,4,4,6}.
int Rectangle_Intersect(const Rectangle *source1, const Rectangle *source2, Rectangle *dest)
{
    Rectangle_Check(source1, "Source1");
    Rectangle_Check(source2, "Source2");
    OZUL_CHECK_POINTER(dest);
    int64_t right = std::min<int64_t>(int64_t{source1->X} + source1->Width, int64_t{source2->X} + source2->Width);
    int64_t bottom =
        std::min<int64_t>(int64_t{source1->Y} + source1->Height, int64_t{source2->Y} + source2->Height);
    // Every source field is read into locals before dest is written; this is what lets dest be one
    // of the sources.
    int32_t x = std::max(source1->X, source2->X);
    int32_t y = std::max(source1->Y, source2->Y);
    *dest = {x, y, Rectangle_Extent(x, right), Rectangle_Extent(y, bottom)};
    return dest->Width != 0 && dest->Height != 0;
}

// {0,0,4,4} with {10,0,4,4} gives {0,0,14,4}, gap included.
int Rectangle_Union(const Rectangle *source1, const Rectangle *source2, Rectangle *dest)
{
    Rectangle_Check(source1, "Source1");
    Rectangle_Check(source2, "Source2");
    OZUL_CHECK_POINTER(dest);
    int64_t right = std::max<int64_t>(int64_t{source1->X} + source1->Width, int64_t{source2->X} + source2->Width);
    int64_t bottom =
        std::max<int64_t>(int64_t{source1->Y} + source1->Height, int64_t{source2->Y} + source2->Height);
    int32_t x = std::min(source1->X, source2->X);
    int32_t y = std::min(source1->Y, source2->Y);
    *dest = {x, y, Rectangle_Extent(x, right), Rectangle_Extent(y, bottom)};
    return dest->Width != 0 && dest->Height != 0;
}

int Rectangle_Contains(const Rectangle *rectangle, int32_t x, int32_t y)
{
    Rectangle_Check(rectangle, "Rectangle");
    // The sum is widened first, so a far edge beyond INT32_MAX still compares correctly.
    return rectangle->X <= x && x <= int64_t{rectangle->X} + rectangle->Width && rectangle->Y <= y &&
           y <= int64_t{rectangle->Y} + rectangle->Height;
}

int Rectangle_ClipToArea(int32_t areaWidth, int32_t areaHeight, int32_t x, int32_t y, int32_t width,
                         int32_t height, int32_t *outX, int32_t *outY, int32_t *outWidth, int32_t *outHeight)
{
    if (areaWidth < 0)
        OZUL_FATAL("Assertion failed (Source1Width >= 0)\nInvalid Width value (%d)\n", areaWidth);
    if (areaHeight < 0)
        OZUL_FATAL("Assertion failed (Source1Height >= 0)\nInvalid Height value (%d)\n", areaHeight);
    if (width < 0)
        OZUL_FATAL("Assertion failed (Source2Width >= 0)\nInvalid Width value (%d)\n", width);
    if (height < 0)
        OZUL_FATAL("Assertion failed (Source2Height >= 0)\nInvalid Height value (%d)\n", height);
    OZUL_CHECK_POINTER(outX);
    OZUL_CHECK_POINTER(outY);
    OZUL_CHECK_POINTER(outWidth);
    OZUL_CHECK_POINTER(outHeight);
    // Clipping x = -10, width = 30 to an area 100 wide gives left 0 and width 20. At x = 120 left
    // stays 120 and the width becomes 0.
    int32_t left = std::max(x, 0);
    int32_t top = std::max(y, 0);
    *outX = left;
    *outY = top;
    *outWidth = Rectangle_Extent(left, std::min<int64_t>(areaWidth, int64_t{x} + width));
    *outHeight = Rectangle_Extent(top, std::min<int64_t>(areaHeight, int64_t{y} + height));
    return *outWidth != 0 && *outHeight != 0;
}
