// interpolate.cpp — step, linear, Lagrange and natural cubic spline curves through
// points (interpolate.h).
#include "ui/interpolate.h"

#include "runtime/ozul-core.h"

// Keeps a growing array of points and evaluates a curve through them. Points are appended first;
// in spline mode Interpolate_Prepare must then run after the last change and before
// Interpolate_Evaluate, because it computes the slopes that the evaluation reads. The other modes
// work from the points directly. The matrix is working space for the spline solve and is sized by
// the capacity, so a change of capacity releases it and replaces the slopes.
static const char OzulModulePath[] = ".\\interpolate";

const char InterpolateTag[] = "InterpolateStruct:.\\interpolate";

static void Interpolate_Check(InterpolateStruct *interpolate)
{
    OZUL_CHECK_OBJECT(interpolate, InterpolateTag);
}

// Sizes of the blocks of a capacity, in bytes (checked by the allocator's limit).
static int32_t Interpolate_Bytes(int32_t count, int32_t size)
{
    // Multiplied in 64 bits so that the test sees the true size. A product of 0 becomes 1 byte.
    // Frees compute their size here too, from the same count, so it matches the allocation.
    int64_t bytes = static_cast<int64_t>(count) * size;
    if (bytes > INT32_MAX)
        OZUL_FATAL("Interpolation capacity (%d) too large\n", count);
    return bytes > 0 ? static_cast<int32_t>(bytes) : 1;
}

// Must run while capacity still has the value the matrix was allocated with: the number of rows
// and their size are derived from it.
static void Interpolate_FreeSystem(InterpolateStruct *interpolate)
{
    if (!interpolate->matrix)
        return;
    int32_t rowBytes = Interpolate_Bytes(interpolate->capacity + 1, sizeof(double));
    for (int32_t i = 0; i < interpolate->capacity; i++)
        Memory_Free(interpolate->matrix[i], rowBytes, OZUL_HERE);
    Memory_Free(interpolate->matrix, Interpolate_Bytes(interpolate->capacity, sizeof(double *)), OZUL_HERE);
    interpolate->matrix = nullptr;
}

// The capacity-squared system exists only while it is needed: spline mode.
static void Interpolate_AllocateSystem(InterpolateStruct *interpolate)
{
    // A matrix that exists already fits, since changing the capacity frees it.
    if (interpolate->matrix || interpolate->capacity == 0)
        return;
    // The extra column holds the right-hand side of the equations.
    int32_t rowBytes = Interpolate_Bytes(interpolate->capacity + 1, sizeof(double));
    interpolate->matrix = static_cast<double **>(
        Memory_Alloc(Interpolate_Bytes(interpolate->capacity, sizeof(double *)), OZUL_HERE));
    for (int32_t i = 0; i < interpolate->capacity; i++)
        interpolate->matrix[i] = static_cast<double *>(Memory_Alloc(rowBytes, OZUL_HERE));
}

// Copies the points that fit before releasing the old blocks, and stores the new capacity after
// the frees that depend on the old one. Slopes are not carried over, so a spline must be prepared
// again. When shrinking, the points past the end are dropped: 5 points at capacity 3 leave the
// first three.
int Interpolate_SetCapacity(InterpolateStruct *interpolate, int32_t capacity)
{
    Interpolate_Check(interpolate);
    InterpolatePoint *points = nullptr;
    if (capacity > 0) {
        points = static_cast<InterpolatePoint *>(
            Memory_Alloc(Interpolate_Bytes(capacity, sizeof(InterpolatePoint)), OZUL_HERE));
        int32_t kept = interpolate->count < capacity ? interpolate->count : capacity;
        for (int32_t i = 0; i < kept; i++)
            points[i] = interpolate->points[i];
    }
    Interpolate_FreeSystem(interpolate);
    if (interpolate->points) {
        Memory_Free(interpolate->points, Interpolate_Bytes(interpolate->capacity, sizeof(InterpolatePoint)),
                    OZUL_HERE);
        Memory_Free(interpolate->slopes, Interpolate_Bytes(interpolate->capacity, sizeof(double)), OZUL_HERE);
    }
    interpolate->points = points;
    interpolate->slopes = nullptr;
    if (capacity > 0)
        interpolate->slopes = static_cast<double *>(Memory_Alloc(Interpolate_Bytes(capacity, sizeof(double)), OZUL_HERE));
    interpolate->capacity = capacity > 0 ? capacity : 0;
    if (interpolate->count > interpolate->capacity)
        interpolate->count = interpolate->capacity;
    return 1;
}

int Interpolate_Create(InterpolateStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    auto *interpolate = static_cast<InterpolateStruct *>(Memory_Alloc(sizeof(InterpolateStruct), OZUL_HERE));
    interpolate->tag = InterpolateTag;
    interpolate->mode = INTERPOLATE_LAGRANGE;
    *handle = interpolate;
    return 1;
}

int Interpolate_Destroy(InterpolateStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    InterpolateStruct *interpolate = *handle;
    Interpolate_Check(interpolate);
    *handle = nullptr;
    Interpolate_SetCapacity(interpolate, 0);
    interpolate->tag = nullptr;
    Memory_Free(interpolate, sizeof(InterpolateStruct), OZUL_HERE);
    return 1;
}

int Interpolate_SetMode(InterpolateStruct *interpolate, int32_t mode)
{
    Interpolate_Check(interpolate);
    // Nothing is computed here; after a switch to spline mode the slopes are not valid until
    // Interpolate_Prepare runs.
    interpolate->mode = mode;
    return 1;
}

int Interpolate_Clear(InterpolateStruct *interpolate)
{
    Interpolate_Check(interpolate);
    for (int32_t i = 0; i < interpolate->capacity; i++)
        interpolate->points[i] = {0.0, 0.0};
    interpolate->count = 0;
    return 1;
}

int Interpolate_AddPoint(InterpolateStruct *interpolate, double x, double y)
{
    Interpolate_Check(interpolate);
    if (interpolate->count >= interpolate->capacity) {
        // Held in 64 bits so that the limit is tested before the value is narrowed. The constant
        // 10 lets the growth start from capacity 0, where a tenth would add nothing.
        int64_t grown = static_cast<int64_t>(interpolate->capacity) + interpolate->capacity / 10 + 10;
        if (grown > INT32_MAX / static_cast<int64_t>(sizeof(InterpolatePoint)))
            OZUL_FATAL("Interpolation capacity (%d) too large\n", interpolate->capacity);
        Interpolate_SetCapacity(interpolate, static_cast<int32_t>(grown));
    }
    interpolate->points[interpolate->count++] = {x, y};
    return 1;
}

// The natural spline's slopes: a tridiagonal system in dense rows, eliminated
// forward without pivoting and solved back.
static void Interpolate_SolveSpline(InterpolateStruct *interpolate)
{
    // Needs at least two points, an allocated matrix and neighbouring x values that differ,
    // because h, the width of a segment, divides in s, its straight-line slope.
    const int32_t n = interpolate->count;
    const InterpolatePoint *p = interpolate->points;
    double **m = interpolate->matrix;
    auto h = [&](int32_t i) { return p[i + 1].x - p[i].x; };
    auto s = [&](int32_t i) { return (p[i + 1].y - p[i].y) / h(i); };
    for (int32_t i = 0; i < n; i++) {
        for (int32_t c = 0; c <= n; c++)
            m[i][c] = 0.0;
        if (i == 0) {
            // The end condition, second derivative 0 at the first point, written in slopes: 2 * m0
            // + m1 = 3 * s(0). The last row mirrors it.
            m[i][0] = 2.0;
            m[i][1] = 1.0;
            m[i][n] = 3.0 * s(0);
        } else if (i == n - 1) {
            m[i][n - 2] = 1.0;
            m[i][n - 1] = 2.0;
            m[i][n] = 3.0 * s(n - 2);
        } else {
            // Inner rows make the second derivatives of the two adjoining segments equal at point
            // i. The widths are crossed: the left slope is weighted by the right width and the
            // reverse. Points (0,0), (1,1), (2,0) give the rows 2 1 0 | 3, then 1 4 1 | 0, then 0
            // 1 2 | -3.
            m[i][i - 1] = h(i);
            m[i][i] = 2.0 * (p[i + 1].x - p[i - 1].x);
            m[i][i + 1] = h(i - 1);
            m[i][n] = (3.0 * s(i)) * h(i - 1) + (3.0 * s(i - 1)) * h(i);
        }
    }
    for (int32_t pivot = 0; pivot < n - 1; pivot++) {
        for (int32_t r = pivot + 1; r < n; r++) {
            // Nothing to eliminate here, and the factor below divides by this entry.
            if (m[r][pivot] == 0.0)
                continue;
            // Scales row r until its pivot entry equals the pivot row's, then subtracts. In the
            // example row 1 becomes 0 7 2 | -3 and row 2 becomes 0 0 12 | -18.
            double f = m[pivot][pivot] / m[r][pivot];
            for (int32_t c = pivot; c <= n; c++)
                m[r][c] = m[r][c] * f - m[pivot][c];
        }
    }
    // Runs from the last row up, since a row needs the slopes to its right: the example yields
    // -1.5, then 0, then 1.5.
    for (int32_t i = n - 1; i >= 0; i--) {
        double sum = 0.0;
        for (int32_t c = i + 1; c < n; c++)
            sum += m[i][c] * interpolate->slopes[c];
        interpolate->slopes[i] = (m[i][n] - sum) / m[i][i];
    }
}

int Interpolate_Prepare(InterpolateStruct *interpolate)
{
    Interpolate_Check(interpolate);
    switch (interpolate->mode) {
    case INTERPOLATE_STEP:
    case INTERPOLATE_LINEAR:
    case INTERPOLATE_LAGRANGE:
        return 1;
    case INTERPOLATE_SPLINE:
        // With fewer than two points there is no segment and no system: rows 0 and
        // n - 1 would name a second point that does not exist.
        for (int32_t i = 0; i < interpolate->capacity; i++)
            interpolate->slopes[i] = 0.0;
        if (interpolate->count >= 2) {
            Interpolate_AllocateSystem(interpolate);
            Interpolate_SolveSpline(interpolate);
        }
        return 1;
    default:
        return 0;
    }
}

// The first segment i with x_i <= x <= x_(i+1); 0 when there is none (x outside,
// fewer than two points, or not a number).
static int Interpolate_FindSegment(InterpolateStruct *interpolate, double x, int32_t *segment)
{
    for (int32_t i = 0; i + 1 < interpolate->count; i++) {
        // An x exactly on an inner point matches the segment that ends there first. In step mode,
        // points (0,5) and (1,7) therefore give 5 at x = 1.
        if (interpolate->points[i].x <= x && x <= interpolate->points[i + 1].x) {
            *segment = i;
            return 1;
        }
    }
    return 0;
}

// Sums the y values, each weighted by a product that is 1 at its own point and 0 at the others, so
// the x values must differ. For (0,1) and (2,5) at x = 1 the terms are 0.5 and 2.5, giving 3. The
// work grows with the square of the count.
static double Interpolate_Lagrange(InterpolateStruct *interpolate, double x)
{
    const InterpolatePoint *p = interpolate->points;
    double result = 0.0;
    for (int32_t j = 0; j < interpolate->count; j++) {
        double term = p[j].y;
        for (int32_t k = 0; k < interpolate->count; k++)
            if (k != j)
                term *= (x - p[k].x) / (p[j].x - p[k].x);
        result += term;
    }
    return result;
}

static double Interpolate_SplineAt(InterpolateStruct *interpolate, int32_t i, double x)
{
    const InterpolatePoint *p = interpolate->points;
    double t = x - p[i].x;
    double h = p[i + 1].x - p[i].x;
    double s = (p[i + 1].y - p[i].y) / h;
    double m0 = interpolate->slopes[i];
    double m1 = interpolate->slopes[i + 1];
    // Coefficients of the cubic that meets both end values and both end slopes. With h = 1, s = 1,
    // m0 = 1.5 and m1 = 0 they are 0 and -0.5, so t = 1 gives 1.5 - 0.5 = 1, the next point's y.
    double c2 = (3.0 * s - 2.0 * m0 - m1) / h;
    double c3 = (m0 + m1 - 2.0 * s) / (h * h);
    return (c2 * t * t + (m0 * t + p[i].y)) + t * (c3 * t * t);
}

int Interpolate_Evaluate(InterpolateStruct *interpolate, double *result, double x)
{
    Interpolate_Check(interpolate);
    OZUL_CHECK_POINTER(result);
    if (interpolate->count < 1)
        return 0;
    const InterpolatePoint *p = interpolate->points;
    int32_t mode = interpolate->mode;
    if (mode == INTERPOLATE_LAGRANGE) {
        *result = Interpolate_Lagrange(interpolate, x);
        return 1;
    }
    // Tested before the search so that an unknown mode leaves the result untouched.
    if (mode != INTERPOLATE_STEP && mode != INTERPOLATE_LINEAR && mode != INTERPOLATE_SPLINE)
        return 0;
    int32_t i = 0;
    // A single point also ends here, as it forms no segment: its y is stored and the answer is 0.
    if (!Interpolate_FindSegment(interpolate, x, &i)) {
        *result = p[interpolate->count - 1].y;
        return 0;
    }
    if (mode == INTERPOLATE_STEP)
        *result = p[i].y;
    else if (mode == INTERPOLATE_LINEAR)
        *result = p[i].y + ((p[i + 1].y - p[i].y) / (p[i + 1].x - p[i].x)) * (x - p[i].x);
    else
        *result = Interpolate_SplineAt(interpolate, i, x);
    return 1;
}
