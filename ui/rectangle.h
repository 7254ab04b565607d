// rectangle.h — the integer rectangle of every clip, dirty, paint and glyph area of
// the UI, and its five operations. No allocation; a result may be written into one
// of its inputs. Any thread (no state).
//
// A rectangle covers columns X to X+Width-1 and rows Y to Y+Height-1 (rows grow
// downwards). Width and Height are never negative: a negative one handed to any
// operation is a programming error and fatal. Edges (X+Width, Y+Height) are
// computed in 64 bits, so positions and sizes set by scripts never overflow; a
// union whose extent leaves the 32-bit range is cut to the largest size that fits.
#pragma once

#include <cstdint>

struct Rectangle {
    int32_t X;
    int32_t Y;
    int32_t Width;
    int32_t Height;
};

// 1 when Width or Height is 0, else 0.
int Rectangle_IsEmpty(const Rectangle *rectangle);
// The common area of both sources into dest (Width and Height 0 when they do not
// overlap). 1 when dest is non-empty.
int Rectangle_Intersect(const Rectangle *source1, const Rectangle *source2, Rectangle *dest);
// The bounding rectangle of both sources into dest. An empty source is not skipped:
// its corner still widens the result. 1 when dest is non-empty.
int Rectangle_Union(const Rectangle *source1, const Rectangle *source2, Rectangle *dest);
// 1 when X <= x <= X+Width and Y <= y <= Y+Height: both far edges count as inside.
int Rectangle_Contains(const Rectangle *rectangle, int32_t x, int32_t y);
// Clips (x, y, width, height) to the area (0, 0, areaWidth, areaHeight) into the out
// values. 1 when the result is non-empty.
int Rectangle_ClipToArea(int32_t areaWidth, int32_t areaHeight, int32_t x, int32_t y, int32_t width,
                         int32_t height, int32_t *outX, int32_t *outY, int32_t *outWidth, int32_t *outHeight);
