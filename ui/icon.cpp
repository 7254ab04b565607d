// icon.cpp — the icon file reader and the icon picture builder (icon.h).
#include "ui/icon.h"

#include <cstring>

#include "runtime/ozul-core.h"
#include "ui/bitmap.h"

// Reads an icon file held in memory into a linked list of entries and turns a chosen entry into a
// 32-bit bitmap. Icon_LoadBuffer first appends one entry per directory record, then decodes each
// new one through the icon's shared scratch buffer into one block holding unpacked pixels followed
// by a byte-per-pixel mask. Icon_CreateImage later combines pixels, palette and mask, and refuses
// an entry that has no pixels. Entries belong to the icon, so pointers from the two iteration
// calls die with Icon_Clear or Icon_Destroy.
static const char OzulModulePath[] = ".\\icon";

const char IconTag[] = "IconStruct:.\\icon";

static void Icon_Check(IconStruct *icon)
{
    OZUL_CHECK_OBJECT(icon, IconTag);
}

static uint32_t Icon_Le16(const uint8_t *p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8);
}

// Icon_Le16 returns an unsigned 32-bit value, so the upper half can be shifted by 16 without
// touching a sign bit. Reading byte by byte also works at unaligned offsets.
static uint32_t Icon_Le32(const uint8_t *p)
{
    return Icon_Le16(p) | (Icon_Le16(p + 2) << 16);
}

int Icon_Create(IconStruct **icon)
{
    OZUL_CHECK_POINTER(icon);
    auto *created = static_cast<IconStruct *>(Memory_Alloc(sizeof(IconStruct), OZUL_HERE));
    // The list head is not set here, so an empty list depends on Memory_Alloc returning zeroed
    // memory.
    created->tag = IconTag;
    created->scratchSize = ICON_SCRATCH_BYTES;
    created->scratch = static_cast<uint8_t *>(Memory_Alloc(created->scratchSize, OZUL_HERE));
    *icon = created;
    return 1;
}

// The mask points into the pixels' allocation, so one free releases both and neither pointer may
// outlive the other.
static void Icon_FreeBuffers(IconEntryStruct *entry)
{
    if (entry->pixels)
        Memory_Free(entry->pixels, entry->allocatedBytes, OZUL_HERE);
    entry->pixels = nullptr;
    entry->mask = nullptr;
    entry->allocatedBytes = 0;
}

static void Icon_RemoveEntry(IconStruct *icon, IconEntryStruct *entry)
{
    // Walking the links rather than the entries lets the head be unlinked like any other entry. An
    // entry that is not in the list ends the walk on a null link and fails the check before
    // anything is freed.
    IconEntryStruct **link = &icon->first;
    while (*link && *link != entry)
        link = &(*link)->next;
    OZUL_CHECK_POINTER(*link);
    *link = entry->next;
    Icon_FreeBuffers(entry);
    Memory_Free(entry, sizeof(IconEntryStruct), OZUL_HERE);
}

int Icon_Clear(IconStruct *icon)
{
    Icon_Check(icon);
    while (icon->first)
        Icon_RemoveEntry(icon, icon->first);
    return 1;
}

int Icon_Destroy(IconStruct **icon)
{
    OZUL_CHECK_POINTER(icon);
    IconStruct *victim = *icon;
    Icon_Check(victim);
    *icon = nullptr;
    // Clearing runs the tag check again, so the tag must stay valid until the entries are gone.
    Icon_Clear(victim);
    Memory_Free(victim->scratch, victim->scratchSize, OZUL_HERE);
    victim->tag = nullptr;
    Memory_Free(victim, sizeof(IconStruct), OZUL_HERE);
    return 1;
}

// Appends at the tail, which keeps entries in directory order. The end of the list and the later
// test for existing pixels both rely on the new entry being zero-filled.
static IconEntryStruct *Icon_AddEntry(IconStruct *icon)
{
    auto *entry = static_cast<IconEntryStruct *>(Memory_Alloc(sizeof(IconEntryStruct), OZUL_HERE));
    IconEntryStruct **link = &icon->first;
    while (*link)
        link = &(*link)->next;
    *link = entry;
    return entry;
}

// Depths up to 8 take a whole byte per pixel once unpacked, holding a palette index; 24 gives 3
// bytes and 32 gives 4.
static int32_t Icon_BytesPerPixel(int32_t depth)
{
    return depth <= 8 ? 1 : depth / 8;
}

// Keeps the buffers when nothing changed, else (bytes per pixel + 1) x width x
// height bytes, the mask after the pixels. Sizes are at most 256 x 256.
static void Icon_SizeEntry(IconEntryStruct *entry, int32_t width, int32_t height, int32_t depth)
{
    if (entry->pixels && entry->width == width && entry->height == height && entry->depth == depth)
        return;
    Icon_FreeBuffers(entry);
    entry->width = width;
    entry->height = height;
    entry->depth = depth;
    // The extra byte per pixel is the mask. A 32 x 32 entry of depth 32 takes (4 + 1) x 1024 =
    // 5120 bytes, with the mask at byte 4096; the largest, 256 x 256, takes 327680, well within
    // int32_t.
    entry->allocatedBytes = (Icon_BytesPerPixel(depth) + 1) * width * height;
    entry->pixels = static_cast<uint8_t *>(Memory_Alloc(entry->allocatedBytes, OZUL_HERE));
    entry->mask = entry->pixels + Icon_BytesPerPixel(depth) * width * height;
}

// Rows of the bitmap in file order (bottom-up) into a top-down destination; each row
// starts on a 4-byte boundary. *at advances past the bitmap.
static void Icon_DecodeBitmap(const uint8_t *data, int64_t *at, int32_t rows, int32_t width, int32_t depth,
                              uint8_t *destination)
{
    const int64_t rowBytes = Bitmap_GetScanlineSize(depth, width);
    const int32_t bytesPerPixel = Icon_BytesPerPixel(depth);
    for (int32_t r = 0; r < rows; r++) {
        const uint8_t *row = data + *at + r * rowBytes;
        // File row 0 is the bottom of the picture: with 32 rows it lands in destination row 31.
        uint8_t *out = destination + int64_t(rows - 1 - r) * width * bytesPerPixel;
        if (depth <= 8) {
            const uint32_t mask = (1u << depth) - 1;
            for (int32_t x = 0; x < width; x++) {
                int64_t bit = int64_t(x) * depth;
                uint32_t byte = row[bit >> 3];
                // The leftmost pixel sits in the highest bits. At depth 4, x = 3 starts at bit 12:
                // byte 1, shifted by 8 - 4 - 4 = 0, which gives the low half.
                out[x] = static_cast<uint8_t>((byte >> (8 - depth - (bit & 7))) & mask);
            }
        } else {
            // Copies only the pixel bytes and leaves the row padding behind: 9 of 12 bytes for a
            // width of 3 at depth 24.
            std::memcpy(out, row, size_t(width) * size_t(bytesPerPixel));
        }
    }
    *at += rows * rowBytes;
}

// One image at its offset: header, palette, colour bitmap, mask.
static int Icon_DecodeEntry(IconStruct *icon, IconEntryStruct *entry, const uint8_t *file, int32_t size)
{
    // Must precede the next test, whose unsigned size - offset would wrap for an offset beyond the
    // file.
    if (entry->offset >= uint32_t(size)) {
        Debug_Log("Icon member past boundary (%d > %d)\n", int32_t(entry->offset), size);
        return 0;
    }
    // By subtraction: offset + byte count can wrap.
    if (entry->byteCount > uint32_t(size) - entry->offset) {
        Debug_Log("Icon member runs past boundary (%u bytes at %d, file of %d)\n", entry->byteCount,
                  int32_t(entry->offset), size);
        return 0;
    }
    // Fits, because the byte count was just shown to be no larger than the int32_t file size.
    auto bytes = static_cast<int32_t>(entry->byteCount);
    // The scratch buffer only grows and is reused by later entries. Its old contents are not
    // needed, so it is freed before the larger one is allocated; the image pointer is taken after
    // this because the buffer may have moved.
    if (bytes > icon->scratchSize) {
        Memory_Free(icon->scratch, icon->scratchSize, OZUL_HERE);
        icon->scratchSize = bytes;
        icon->scratch = static_cast<uint8_t *>(Memory_Alloc(bytes, OZUL_HERE));
    }
    const uint8_t *image = icon->scratch;
    std::memcpy(icon->scratch, file + entry->offset, size_t(bytes));
    if (bytes < 40) {
        // The size field is read for the log only if its four bytes are present.
        uint32_t biSize = bytes >= 4 ? Icon_Le32(image) : 0;
        Debug_Log("File bitmap field appears corrupt [%d != %d]\n", int32_t(biSize), 40);
        return 0;
    }
    uint32_t biSize = Icon_Le32(image);
    if (biSize != 40) {
        Debug_Log("File bitmap field appears corrupt [%d != %d]\n", int32_t(biSize), 40);
        return 0;
    }
    auto depth = static_cast<int32_t>(Icon_Le16(image + 14));
    uint32_t colorsUsed = Icon_Le32(image + 32);
    // Depths whose pixels would straddle bytes (3, 5, 6, 7) are no icon format.
    if (depth != 1 && depth != 2 && depth != 4 && depth != 8 && depth != 24 && depth != 32) {
        Debug_Log("Icon bit count not supported (%d)\n", depth);
        return 0;
    }
    int64_t paletteCount = 0;
    if (depth <= 8) {
        // A colour count of 0 means the full palette for the depth, such as 16 entries at depth 4.
        // The 64-bit type keeps a huge count from turning negative and passing the limit below.
        paletteCount = colorsUsed ? int64_t(colorsUsed) : int64_t(1) << depth;
        if (paletteCount > 256) {
            Debug_Log("Icon palette too large (%u)\n", colorsUsed);
            return 0;
        }
    }
    // Dimensions come from the directory record, not from the bitmap header, whose height
    // conventionally counts colour and mask rows together.
    const int32_t width = entry->width;
    const int32_t height = entry->height;
    // Everything the decoding below reads is covered here, before any buffer is sized. For 32 x 32
    // at depth 4 with 16 colours: 40 + 64 + (16 + 4) x 32 = 744 bytes.
    int64_t needed = 40 + 4 * paletteCount + (Bitmap_GetScanlineSize(depth, width) + Bitmap_GetScanlineSize(1, width)) *
                                                 int64_t(height);
    if (needed > bytes) {
        Debug_Log("Icon member too short (%d < %d)\n", bytes, int32_t(needed));
        return 0;
    }
    Icon_SizeEntry(entry, width, height, depth);
    entry->paletteCount = static_cast<int32_t>(paletteCount);
    // Pixels may hold indices beyond a short palette; cleared entries make those black.
    std::memset(entry->palette, 0, sizeof(entry->palette));
    for (int32_t i = 0; i < entry->paletteCount; i++) {
        const uint8_t *bgr = image + 40 + 4 * i;
        entry->palette[3 * i] = bgr[2];
        entry->palette[3 * i + 1] = bgr[1];
        entry->palette[3 * i + 2] = bgr[0];
    }
    int64_t at = 40 + 4 * paletteCount;
    // The mask rows directly follow the colour rows, and the first call leaves the position there,
    // so the two calls cannot be swapped. At depth 1 the mask unpacks to 0 or 1 per pixel.
    Icon_DecodeBitmap(image, &at, height, width, depth, entry->pixels);
    Icon_DecodeBitmap(image, &at, height, width, 1, entry->mask);
    return 1;
}

// Adds to the entries already loaded instead of replacing them. Refusal of the directory adds
// nothing, but refusal of an image leaves all the new entries in the list.
int Icon_LoadBuffer(IconStruct *icon, const void *buffer, int32_t size)
{
    Icon_Check(icon);
    OZUL_CHECK_POINTER(buffer);
    const auto *file = static_cast<const uint8_t *>(buffer);
    if (size < 6) {
        Debug_Log("Icon directory past boundary (%d > %d)\n", 6, size);
        return 0;
    }
    uint32_t type = Icon_Le16(file + 2);
    auto count = static_cast<int32_t>(Icon_Le16(file + 4));
    // The count is at most 65535, so the sum peaks at 1048566 and cannot overflow.
    if (6 + 16 * count > size) {
        Debug_Log("Icon directory past boundary (%d > %d)\n", 6 + 16 * count, size);
        return 0;
    }
    if (type != 1) {
        Debug_Log("File does not appear to be an icon file [%d != 1]\n", int32_t(type));
        return 0;
    }
    IconEntryStruct *firstNew = nullptr;
    for (int32_t i = 0; i < count; i++) {
        const uint8_t *d = file + 6 + 16 * i;
        IconEntryStruct *entry = Icon_AddEntry(icon);
        if (!firstNew)
            firstNew = entry;
        // One byte cannot hold 256, so the directory stores that size as 0.
        entry->width = d[0] ? d[0] : 256;
        entry->height = d[1] ? d[1] : 256;
        entry->directoryDepth = static_cast<int32_t>(Icon_Le16(d + 6));
        entry->byteCount = Icon_Le32(d + 8);
        entry->offset = Icon_Le32(d + 12);
    }
    // Only entries from this call are decoded. The first failure ends the loop, leaving that entry
    // and those after it without pixels.
    for (IconEntryStruct *entry = firstNew; entry; entry = entry->next)
        if (!Icon_DecodeEntry(icon, entry, file, size))
            return 0;
    return 1;
}

int Icon_GetFirstEntry(IconStruct *icon, IconEntryStruct **entry)
{
    Icon_Check(icon);
    OZUL_CHECK_POINTER(entry);
    *entry = icon->first;
    return *entry != nullptr;
}

// The argument is both cursor and result: it becomes NULL with a return of 0 after the last entry,
// and must not be passed in again then.
int Icon_GetNextEntry(IconStruct *icon, IconEntryStruct **entry)
{
    Icon_Check(icon);
    OZUL_CHECK_POINTER(entry);
    OZUL_CHECK_POINTER(*entry);
    *entry = (*entry)->next;
    return *entry != nullptr;
}

int Icon_GetEntrySize(IconStruct *icon, IconEntryStruct *entry, int32_t *width, int32_t *height, int32_t *depth)
{
    Icon_Check(icon);
    OZUL_CHECK_POINTER(entry);
    OZUL_CHECK_POINTER(width);
    OZUL_CHECK_POINTER(height);
    OZUL_CHECK_POINTER(depth);
    *width = entry->width;
    *height = entry->height;
    *depth = entry->depth;
    return 1;
}

int Icon_CreateImage(IconStruct *icon, IconEntryStruct *entry, BitmapStruct *bitmap)
{
    Icon_Check(icon);
    OZUL_CHECK_POINTER(entry);
    const int32_t depth = entry->depth;
    if (!entry->pixels || (depth > 8 && depth != 24 && depth != 32))
        return 0;
    if (!Bitmap_SetSize(bitmap, entry->width, entry->height))
        return 0;
    const int32_t bytesPerPixel = Icon_BytesPerPixel(depth);
    for (int32_t y = 0; y < entry->height; y++) {
        uint8_t *out = nullptr;
        // The address is fetched anew for each row, so the bitmap's row order and stride do not
        // matter here.
        Bitmap_GetPixelAddress(bitmap, 0, y, &out);
        for (int32_t x = 0; x < entry->width; x++, out += 4) {
            int64_t at = int64_t(y) * entry->width + x;
            const uint8_t *p = entry->pixels + at * bytesPerPixel;
            // A set mask bit wins over the colour, even at depth 32, and gives a fully transparent
            // pixel with zero colour.
            if (entry->mask[at]) {
                std::memset(out, 0, 4);
            } else if (depth <= 8) {
                // The palette is stored red first while the bitmap takes blue first, hence the
                // reversed order; 24- and 32-bit pixels already start with blue.
                const uint8_t *rgb = entry->palette + 3 * p[0];
                out[0] = rgb[2];
                out[1] = rgb[1];
                out[2] = rgb[0];
                out[3] = 255;
            } else {
                out[0] = p[0];
                out[1] = p[1];
                out[2] = p[2];
                // Only 32-bit images carry their own alpha; the others are opaque wherever the
                // mask is clear.
                out[3] = depth == 32 ? p[3] : 255;
            }
        }
    }
    return 1;
}
