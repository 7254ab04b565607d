// bitmap.cpp — bitmaps and the BMP decoder (bitmap.h).
#include "ui/bitmap.h"

#include <cstring>

#include "runtime/ozul-core.h"

// Holds a 32-bit picture as bottom-up rows in blue, green, red, alpha byte order, and fills it
// either by resizing and painting or by decoding a BMP held in memory. Pixels, sizes, stride and
// allocated byte count change together, and one cleanup routine is the shared way to release the
// buffer. A load validates the header, picks a raw or run-length decoder, writes into a separate
// buffer and swaps it in only on success. Functions return 1 for success and 0 for refusal.
static const char OzulModulePath[] = ".\\bitmap";

// Create stores this pointer in each new bitmap, and Bitmap_Check compares against it on entry to
// the public calls.
const char BitmapTag[] = "BitmapStruct:.\\bitmap";

static void Bitmap_Check(BitmapStruct *bitmap)
{
    OZUL_CHECK_OBJECT(bitmap, BitmapTag);
}

int Bitmap_CheckSize(int64_t width, int64_t height)
{
    // The sides are tested before the product, and the product is taken in 64 bits, so it cannot
    // overflow. Negative sizes are refused here as well, and a size of zero passes.
    if (width >= 0 && height >= 0 && width <= BITMAP_MAX_SIDE && height <= BITMAP_MAX_SIDE &&
        width * height <= BITMAP_MAX_PIXELS)
        return 1;
    Debug_Log("Bitmap size %I64d x %I64d is above the limit (%d per side, %d pixels)\n",
              static_cast<long long>(width), static_cast<long long>(height), int32_t{BITMAP_MAX_SIDE},
              int32_t{BITMAP_MAX_PIXELS});
    return 0;
}

// Leaves an empty bitmap that can be filled again. It does no tag check, and its constant 1 lets
// the decoder return it directly as the result for an empty picture.
int Bitmap_Cleanup(BitmapStruct *bitmap)
{
    // The byte count, not the pointer, decides whether there is a buffer to free, so the two must
    // be set together.
    if (bitmap->allocatedBytes != 0)
        Memory_Free(bitmap->pixels, bitmap->allocatedBytes, OZUL_HERE);
    bitmap->pixels = nullptr;
    bitmap->width = bitmap->height = bitmap->stride = bitmap->allocatedBytes = 0;
    return 1;
}

int Bitmap_Reset(BitmapStruct *bitmap)
{
    Bitmap_Check(bitmap);
    return Bitmap_Cleanup(bitmap);
}

int Bitmap_Create(BitmapStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    auto *bitmap = static_cast<BitmapStruct *>(Memory_Alloc(sizeof(BitmapStruct), OZUL_HERE));
    bitmap->tag = BitmapTag;
    // Cleanup reads allocatedBytes before setting it, so this step relies on Memory_Alloc handing
    // back zeroed memory.
    Bitmap_Cleanup(bitmap);
    *handle = bitmap;
    return 1;
}

// Takes the handle's address so that the caller's pointer is already null by the time the object
// is freed.
int Bitmap_Destroy(BitmapStruct **handle)
{
    OZUL_CHECK_POINTER(handle);
    BitmapStruct *bitmap = *handle;
    *handle = nullptr;
    Bitmap_Check(bitmap);
    Bitmap_Cleanup(bitmap);
    bitmap->tag = nullptr;
    Memory_Free(bitmap, sizeof(BitmapStruct), OZUL_HERE);
    return 1;
}

static int32_t Bitmap_ByteCount(const BitmapStruct *bitmap)
{
    return bitmap->stride * bitmap->height; // within the caps: at most 2^28
}

// Sets the size and leaves all pixels zero. On a refused size the bitmap keeps its old size and
// contents.
int Bitmap_SetSize(BitmapStruct *bitmap, int32_t width, int32_t height)
{
    Bitmap_Check(bitmap);
    if (width < 0)
        OZUL_FATAL("Assertion failed (Width >= 0)\nInvalid Width %d\n", width);
    if (height < 0)
        OZUL_FATAL("Assertion failed (Height >= 0)\nInvalid Height %d\n", height);
    // The same size needs no new buffer, but the pixels are still cleared, so callers see the same
    // result as after a real resize.
    if (width == bitmap->width && height == bitmap->height)
        return Bitmap_Clear(bitmap);
    if (!Bitmap_CheckSize(width, height))
        return 0;
    // Cannot overflow, because CheckSize has already capped the pixel count.
    int32_t bytes = 4 * width * height;
    // An empty size skips this block and keeps any existing buffer, with allocatedBytes still
    // giving its true length for later reuse or freeing.
    if (width != 0 && height != 0) {
        // The buffer only grows. Going from 100 x 100 (40000 bytes) to 50 x 50 (10000 bytes)
        // reuses the old block and clears just the first 10000 bytes.
        if (bytes > bitmap->allocatedBytes) {
            Bitmap_Cleanup(bitmap);
            bitmap->pixels = static_cast<uint8_t *>(Memory_Alloc(bytes, OZUL_HERE));
            bitmap->allocatedBytes = bytes;
        } else {
            std::memset(bitmap->pixels, 0, static_cast<size_t>(bytes));
        }
    }
    bitmap->width = width;
    bitmap->height = height;
    bitmap->stride = 4 * width;
    return 1;
}

int Bitmap_Clear(BitmapStruct *bitmap)
{
    Bitmap_Check(bitmap);
    if (bitmap->pixels)
        std::memset(bitmap->pixels, 0, static_cast<size_t>(Bitmap_ByteCount(bitmap)));
    return 1;
}

// Makes every pixel opaque; the arguments come as red, green, blue but are stored in reverse.
int Bitmap_Fill(BitmapStruct *bitmap, uint8_t r, uint8_t g, uint8_t b)
{
    Bitmap_Check(bitmap);
    if (!bitmap->pixels)
        return 1;
    uint8_t *p = bitmap->pixels;
    for (int32_t i = Bitmap_ByteCount(bitmap) / 4; i > 0; i--, p += 4) {
        p[0] = b;
        p[1] = g;
        p[2] = r;
        p[3] = 255;
    }
    return 1;
}

// Scales the three colour bytes by alpha in place. Nothing records that this was done, so a second
// call would scale them again.
int Bitmap_PremultiplyAlpha(BitmapStruct *bitmap)
{
    Bitmap_Check(bitmap);
    if (!bitmap->pixels)
        return 1;
    uint8_t *p = bitmap->pixels;
    for (int32_t i = Bitmap_ByteCount(bitmap) / 4; i > 0; i--, p += 4) {
        uint32_t a = p[3];
        p[0] = static_cast<uint8_t>(Bitmap_Mul255(p[0], a));
        p[1] = static_cast<uint8_t>(Bitmap_Mul255(p[1], a));
        p[2] = static_cast<uint8_t>(Bitmap_Mul255(p[2], a));
    }
    return 1;
}

int Bitmap_GetPixels(BitmapStruct *bitmap, uint8_t **pixels)
{
    Bitmap_Check(bitmap);
    OZUL_CHECK_POINTER(pixels);
    *pixels = bitmap->pixels;
    // The pointer is written even when there is no buffer; the result then is 0.
    return bitmap->pixels != nullptr;
}

// Here y counts from the top while rows are stored from the bottom. In a bitmap 2 wide and 3 high
// the stride is 8, so x 1, y 0 lies at 2 * 8 + 4 = 20 bytes.
int Bitmap_GetPixelAddress(BitmapStruct *bitmap, int32_t x, int32_t y, uint8_t **address)
{
    Bitmap_Check(bitmap);
    OZUL_CHECK_POINTER(address);
    // Outside the picture the caller's address is left untouched. Passing this test also means
    // both sides are above zero.
    if (x < 0 || y < 0 || x >= bitmap->width || y >= bitmap->height)
        return 0;
    *address = bitmap->pixels + static_cast<ptrdiff_t>(bitmap->height - 1 - y) * bitmap->stride + 4 * x;
    return 1;
}

int Bitmap_GetStride(BitmapStruct *bitmap, int32_t *stride)
{
    Bitmap_Check(bitmap);
    OZUL_CHECK_POINTER(stride);
    *stride = bitmap->stride;
    return 1;
}

int Bitmap_GetSize(BitmapStruct *bitmap, int32_t *width, int32_t *height)
{
    Bitmap_Check(bitmap);
    OZUL_CHECK_POINTER(width);
    OZUL_CHECK_POINTER(height);
    *width = bitmap->width;
    *height = bitmap->height;
    return 1;
}

int Bitmap_GetInfo(BitmapStruct *bitmap, int32_t *width, int32_t *height, int32_t *stride, uint8_t **pixels)
{
    // GetSize does the tag check and the checks on width and height, leaving only the last two
    // pointers to check here.
    Bitmap_GetSize(bitmap, width, height);
    OZUL_CHECK_POINTER(stride);
    OZUL_CHECK_POINTER(pixels);
    *stride = bitmap->stride;
    *pixels = bitmap->pixels;
    return 1;
}

int64_t Bitmap_GetScanlineSize(int32_t bitsPerPixel, int32_t width)
{
    // Rounds a row up to whole 32-bit words. At 24 bits and width 3, 72 bits become 103 / 32 = 3
    // words, or 12 bytes.
    return (int64_t{bitsPerPixel} * width + 31) / 32 * 4;
}

// ---- BMP decoder ------------------------------------------------------------
// Everything is read from the caller's buffer with explicit little-endian loads
// after its length was checked; the picture is built in a buffer of its own and
// only handed to the bitmap once the whole file decoded.

namespace {

// The header fields as read, before the decoder interprets them; a negative height means that rows
// are stored from the top.
struct BmpHeader {
    uint32_t fileSize, offBits;
    uint32_t infoSize;
    int32_t width, height;
    uint16_t planes, bitCount;
    uint32_t compression, clrUsed, clrImportant;
};

// What the row and run decoders share. The input pointers borrow from the caller's buffer, while
// out belongs to Bitmap_DecodeBMP, which frees it or hands it on.
struct BmpDecode {
    const uint8_t *data;      // the pixel data: from offBits to the end of the buffer
    int64_t dataSize;
    const uint8_t *colors;    // the colour table at offset 54: B, G, R, reserved
    int64_t availableColors;  // entries the file holds
    int32_t tableSize;        // entries an index may name
    int32_t width, height;    // height positive
    int topDown;
    uint8_t *out;             // 4 * width * height bytes, bottom-up
};

enum { BMP_FILE_HEADER = 14, BMP_INFO_HEADER = 40, BMP_HEADERS = BMP_FILE_HEADER + BMP_INFO_HEADER };

} // namespace

static uint16_t Bitmap_Read16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

static uint32_t Bitmap_Read32(const uint8_t *p)
{
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Steps 1 to 9 of the header checks, in order; 1 when all pass.
static int Bitmap_ReadBMPHeader(const uint8_t *p, int32_t size, BmpHeader *h)
{
    // The size test must come first: it guarantees the 54 bytes that all the reads below rely on.
    if (size < BMP_HEADERS || p[0] != 'B' || p[1] != 'M')
        return 0;
    h->fileSize = Bitmap_Read32(p + 2);
    h->offBits = Bitmap_Read32(p + 10);
    h->infoSize = Bitmap_Read32(p + 14);
    h->width = static_cast<int32_t>(Bitmap_Read32(p + 18));
    h->height = static_cast<int32_t>(Bitmap_Read32(p + 22));
    h->planes = Bitmap_Read16(p + 26);
    h->bitCount = Bitmap_Read16(p + 28);
    h->compression = Bitmap_Read32(p + 30);
    h->clrUsed = Bitmap_Read32(p + 46);
    h->clrImportant = Bitmap_Read32(p + 50);
    // The stated file size may be smaller than the buffer, but never larger.
    if (h->fileSize > static_cast<uint32_t>(size))
        return 0;
    if (Bitmap_Read16(p + 6) != 0 || Bitmap_Read16(p + 8) != 0)
        return 0;
    // Keeps the pixel data start between the end of the headers and the stated file end, so the
    // data size and the colour table space computed from it cannot be negative.
    if (h->offBits < BMP_HEADERS || h->offBits > h->fileSize)
        return 0;
    if (h->infoSize != BMP_INFO_HEADER || h->width < 0 || h->planes != 1)
        return 0;
    if (h->clrImportant > h->clrUsed)
        return 0;
    return 1;
}

// The colour table of an indexed format: biClrUsed within maxEntries, the table
// maxEntries long when biClrUsed is 0, and the file holding that many entries.
static int Bitmap_SetColorTable(BmpDecode *d, const BmpHeader *h, int32_t maxEntries)
{
    if (h->clrUsed > static_cast<uint32_t>(maxEntries))
        return 0;
    // The test above keeps the count within maxEntries, so the cast is exact. The size is never 0,
    // which makes index 0 usable in every table.
    d->tableSize = h->clrUsed ? static_cast<int32_t>(h->clrUsed) : maxEntries;
    return d->availableColors >= d->tableSize;
}

// Does no range check; callers must first compare the index with tableSize. The fourth byte of an
// entry is ignored and the pixel is made opaque.
static void Bitmap_PutColor(const BmpDecode *d, uint8_t *pixel, uint32_t index)
{
    const uint8_t *entry = d->colors + 4 * index;
    pixel[0] = entry[0];
    pixel[1] = entry[1];
    pixel[2] = entry[2];
    pixel[3] = 255;
}

// 5 bits to 8: c * 255 / 31 rounded half up.
static const uint8_t *Bitmap_Expand5()
{
    static const uint8_t *table = [] {
        static uint8_t t[32];
        // Doubling both sides gives the rounding in integers: for c = 16, (8160 + 31) / 62 = 132,
        // where the exact value is 131.6.
        for (uint32_t c = 0; c < 32; c++)
            t[c] = static_cast<uint8_t>((c * 510 + 31) / 62);
        return t;
    }();
    return table;
}

// One source row of an uncompressed format into one bottom-up output row.
static int Bitmap_DecodeRow(const BmpDecode *d, int32_t bits, const uint8_t *src, uint8_t *dst)
{
    const uint8_t *expand = Bitmap_Expand5();
    for (int32_t x = 0; x < d->width; x++, dst += 4) {
        switch (bits) {
        case 32:
            // The only format whose fourth byte is kept as alpha; the others store 255.
            std::memcpy(dst, src + 4 * x, 4);
            break;
        case 24:
            dst[0] = src[3 * x];
            dst[1] = src[3 * x + 1];
            dst[2] = src[3 * x + 2];
            dst[3] = 255;
            break;
        case 16: {
            // Blue sits in the lowest five bits, then green, then red; the top bit is ignored.
            uint32_t v = Bitmap_Read16(src + 2 * x);
            dst[0] = expand[v & 31];
            dst[1] = expand[(v >> 5) & 31];
            dst[2] = expand[(v >> 10) & 31];
            dst[3] = 255;
            break;
        }
        default: {
            uint32_t index;
            // The leftmost pixel is in the highest bits of a byte. At 1 bit, x = 10 reads byte 1
            // shifted right by 5; at 4 bits, an even x takes the high half.
            if (bits == 8)
                index = src[x];
            else if (bits == 4)
                index = (src[x / 2] >> (x % 2 ? 0 : 4)) & 15;
            else
                index = (src[x / 8] >> (7 - x % 8)) & 1;
            // One index beyond the table fails the whole picture.
            if (index >= static_cast<uint32_t>(d->tableSize))
                return 0;
            Bitmap_PutColor(d, dst, index);
        }
        }
    }
    return 1;
}

static int Bitmap_DecodeUncompressed(const BmpDecode *d, int32_t bits)
{
    int64_t rowSize = Bitmap_GetScanlineSize(bits, d->width);
    for (int32_t row = 0; row < d->height; row++) {
        // Output row `row` counts from the bottom; so do a bottom-up file's rows.
        int32_t source = d->topDown ? d->height - 1 - row : row;
        // The caller has already checked that the data holds all rows, so no length is tested
        // here. For a top-down file 3 rows high, output row 0 reads source row 2.
        if (!Bitmap_DecodeRow(d, bits, d->data + source * rowSize, d->out + int64_t{row} * 4 * d->width))
            return 0;
    }
    return 1;
}

// The run-length formats. x and y count from the bottom-left (the first row in
// memory); nibbles is 1 for RLE4, 0 for RLE8.
static int Bitmap_DecodeRLE(const BmpDecode *d, int nibbles)
{
    // Pixels that the runs skip, through a delta, an early end of line or an early end of bitmap,
    // keep colour 0.
    for (int64_t i = 0; i < int64_t{d->width} * d->height; i++)
        Bitmap_PutColor(d, d->out + 4 * i, 0);
    const uint8_t *in = d->data;
    int64_t left = d->dataSize;
    // Deltas may move the position outside the picture. That is an error only when a later run
    // tries to draw there, which inside() catches.
    int64_t x = 0, y = 0;
    auto put = [&](uint32_t index) {
        Bitmap_PutColor(d, d->out + 4 * (y * d->width + x), index);
        x++;
    };
    auto inside = [&] { return x < d->width && y < d->height; };
    auto valid = [&](uint32_t index) { return index < static_cast<uint32_t>(d->tableSize); };
    for (;;) {
        // Only an end-of-bitmap code finishes with success; data that runs out first fails.
        if (left < 2)
            return 0;
        uint32_t first = in[0], second = in[1];
        in += 2;
        left -= 2;
        if (first > 0) { // encoded run
            // An RLE4 run alternates two colours: a count of 3 with byte 0x5A draws 5, 10, 5. For
            // RLE8 both are the same index. Both are checked even if the count is 1.
            uint32_t high = nibbles ? second >> 4 : second, low = nibbles ? second & 15 : second;
            if (!valid(high) || !valid(low) || !inside())
                return 0;
            int64_t count = first;
            if (x + count > d->width) {
                if (!nibbles)
                    return 0; // a run crossing the end of the row
                // RLE4 runs are clipped at the row end: width 10, x = 8 and a count of 5 draw 2
                // pixels. x then equals the width, so another run needs an end of line or a delta
                // first.
                count = d->width - x;
            }
            for (int64_t k = 0; k < count; k++)
                put(k % 2 ? low : high);
        } else if (second == 0) { // end of line
            x = 0;
            y++;
        } else if (second == 1) { // end of bitmap
            return 1;
        } else if (second == 2) { // delta
            if (left < 2)
                return 0;
            x += in[0];
            y += in[1];
            in += 2;
            left -= 2;
        } else { // absolute run of `second` indices
            int64_t n = second;
            int64_t needed = nibbles ? (n + 1) / 2 : n;
            // Covers the bytes that hold indices, before any is read; the padding is checked after
            // drawing.
            if (left < needed || !inside())
                return 0;
            int64_t count = n;
            if (x + count > d->width) {
                if (!nibbles)
                    return 0;
                count = d->width - x;
            }
            for (int64_t k = 0; k < count; k++) {
                uint32_t index = nibbles ? (in[k / 2] >> (k % 2 ? 0 : 4)) & 15 : in[k];
                // Failing midway leaves a partly drawn output, which the caller discards.
                if (!valid(index))
                    return 0;
                put(index);
            }
            // The run's own length, padded to 16 bits, whatever was drawn of it.
            int64_t consumed = nibbles ? (n + 3) / 4 * 2 : n + (n & 1);
            // The padding must be present too. For RLE4, 5 indices need 3 bytes but take up (5 +
            // 3) / 4 * 2 = 4.
            if (left < consumed)
                return 0;
            in += consumed;
            left -= consumed;
        }
    }
}

static int Bitmap_DecodeBMP(BitmapStruct *bitmap, const uint8_t *p, int32_t size)
{
    BmpHeader h{};
    if (!Bitmap_ReadBMPHeader(p, size, &h))
        return 0;
    if (h.height == INT32_MIN)
        return 0; // no positive height to read it as
    BmpDecode d{};
    d.topDown = h.height < 0;
    d.width = h.width;
    d.height = d.topDown ? -h.height : h.height;
    d.data = p + h.offBits;
    // Measured to the end of the buffer rather than to the file size in the header.
    d.dataSize = int64_t{size} - h.offBits;
    d.colors = p + BMP_HEADERS;
    // The colour table may use only the gap between the headers and the pixel data: offBits 1078
    // leaves 1024 bytes, or 256 entries.
    d.availableColors = (int64_t{h.offBits} - BMP_HEADERS) / 4;
    // A picture without pixels succeeds and empties the bitmap, before its format or compression
    // is looked at.
    if (int64_t{d.width} * d.height == 0)
        return Bitmap_Cleanup(bitmap);
    if (!Bitmap_CheckSize(d.width, d.height))
        return 0;
    int rle = 0;
    if (h.compression == 0) {
        switch (h.bitCount) {
        case 32:
        case 24:
        case 16:
            break;
        case 8:
        case 4:
        case 1:
            if (!Bitmap_SetColorTable(&d, &h, 1 << h.bitCount))
                return 0;
            break;
        default:
            return 0;
        }
        // Every row must be there before anything is allocated.
        if (Bitmap_GetScanlineSize(h.bitCount, d.width) * d.height > d.dataSize)
            return 0;
    } else if ((h.compression == 1 && h.bitCount == 8) || (h.compression == 2 && h.bitCount == 4)) {
        // Run-length data is accepted only bottom-up, since the decoder counts rows from the
        // bottom.
        if (d.topDown || !Bitmap_SetColorTable(&d, &h, 1 << h.bitCount))
            return 0;
        rle = 1;
    } else {
        return 0;
    }
    int32_t bytes = 4 * d.width * d.height;
    d.out = static_cast<uint8_t *>(Memory_Alloc(bytes, OZUL_HERE));
    int ok = rle ? Bitmap_DecodeRLE(&d, h.compression == 2) : Bitmap_DecodeUncompressed(&d, h.bitCount);
    // On failure only the new buffer is released; the bitmap still holds its previous picture.
    if (!ok) {
        Memory_Free(d.out, bytes, OZUL_HERE);
        return 0;
    }
    // The old pixels go only now that decoding has succeeded. The bitmap then owns d.out, and
    // allocatedBytes must match its allocation because Cleanup passes that size when freeing.
    Bitmap_Cleanup(bitmap);
    bitmap->width = d.width;
    bitmap->height = d.height;
    bitmap->stride = 4 * d.width;
    bitmap->pixels = d.out;
    bitmap->allocatedBytes = bytes;
    return 1;
}

// The buffer is only read during the call and no pointer into it is kept, so the caller may
// release it afterwards.
int Bitmap_LoadBMP(BitmapStruct *bitmap, const void *buffer, int32_t size)
{
    Bitmap_Check(bitmap);
    OZUL_CHECK_POINTER(buffer);
    return Bitmap_DecodeBMP(bitmap, static_cast<const uint8_t *>(buffer), size);
}
