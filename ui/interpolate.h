// interpolate.h — a curve through a set of points (x, y) in double precision,
// evaluated at any x in one of four modes: step, linear, Lagrange polynomial and the
// natural cubic spline (second derivative 0 at both ends, through its slopes). The
// points are expected in ascending order of x; nothing sorts them. UI thread only.
#pragma once

#include <cstdint>

extern const char InterpolateTag[];

enum InterpolateMode : int32_t {
    INTERPOLATE_STEP = 0,
    INTERPOLATE_LINEAR = 1,
    INTERPOLATE_LAGRANGE = 2,
    INTERPOLATE_SPLINE = 3,
};

struct InterpolatePoint {
    double x;
    double y;
};

// All storage is owned and zero-filled when allocated. Only the points survive a
// growth of the capacity; the spline's system and slopes are remade.
struct InterpolateStruct {
    const char *tag;          // InterpolateTag
    int32_t mode;             // InterpolateMode; another value evaluates nothing
    double **matrix;          // spline mode only: capacity rows of capacity + 1 values, or NULL
    double *slopes;           // capacity values: the spline's first derivative at each point
    InterpolatePoint *points; // capacity points, count of them in use
    int32_t count;
    int32_t capacity;         // 0, 10, 21, 33, 46 ...: grows by a tenth plus 10
};

// A new object in *handle: Lagrange mode, no storage. 1.
int Interpolate_Create(InterpolateStruct **handle);
// Frees all storage and the object; clears *handle. 1.
int Interpolate_Destroy(InterpolateStruct **handle);
// Stores the mode unchecked (a value outside 0..3 makes Prepare and Evaluate fail). 1.
int Interpolate_SetMode(InterpolateStruct *interpolate, int32_t mode);
// Forgets the points (zeroed), keeping the storage. 1.
int Interpolate_Clear(InterpolateStruct *interpolate);
// Appends a point, growing the storage first when it is full. 1.
int Interpolate_AddPoint(InterpolateStruct *interpolate, double x, double y);
// Spline mode: builds and solves the system over the current points (with fewer
// than two points every slope is 0). Other known modes: nothing to do. 1; 0 for an
// unknown mode.
int Interpolate_Prepare(InterpolateStruct *interpolate);
// The curve at x into *result. 0 without points (result untouched). Step, linear and
// spline: x outside the points gives the last point's y and 0. Lagrange always
// succeeds (outside the points it extrapolates). An unknown mode gives 0.
int Interpolate_Evaluate(InterpolateStruct *interpolate, double *result, double x);

// Internal: reallocates the storage for capacity points (0 frees everything). 1.
int Interpolate_SetCapacity(InterpolateStruct *interpolate, int32_t capacity);
