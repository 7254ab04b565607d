// gif.cpp — the GIF reader and frame composer (gif.h).
#include "ui/gif.h"

#include <cstring>

#include "runtime/ozul-core.h"
#include "ui/bitmap.h"

// Turns a GIF held in memory into a linked list of members (images, plain text, comments,
// application blocks) and composes the images into 32-bit frames. GIF_Load empties the object,
// then GIF_Parse walks the blocks with a bounds-checked cursor; images are unpacked by
// GIF_DecodeLZW to one colour index per pixel, and colours are looked up only when a frame is
// drawn. Graphic control values wait in a GIFPending until the next image or plain-text member
// takes them. A load either succeeds as a whole or leaves no members and a zeroed screen.
// Rendering paints the background and draws the images in file order up to the requested one;
// GIF_RenderNextImage adds a single image to a frame already composed.
static const char OzulModulePath[] = ".\\gif";

const char GIFTag[] = "GIFStruct:.\\gif";
const char GIFMemberTag[] = "GIFMemberStruct:.\\gif";
const char GIFMemberListTag[] = "GIFMemberStructLinked:.\\gif";

static void GIF_Check(GIFStruct *gif)
{
    OZUL_CHECK_OBJECT(gif, GIFTag);
}

// Guards the calls that take a member from the caller: the owner test catches a live member of
// another GIF, which the tag test alone would let through.
static void GIF_CheckMember(GIFStruct *gif, GIFMemberStruct *member)
{
    OZUL_CHECK_OBJECT(member, GIFMemberTag);
    if (member->owner != gif)
        OZUL_FATAL("Assertion failed ((GIFMember)->Owner == (GIF))\nMember (%p) belongs to GIF(%p), not to GIF (%p)\n",
                   static_cast<const void *>(member), static_cast<const void *>(member->owner),
                   static_cast<const void *>(gif));
}

// ---- Members ------------------------------------------------------------------------------

static void GIF_FreeMember(GIFMemberStruct *member)
{
    if (member->data)
        Memory_Free(member->data, member->dataSize, OZUL_HERE);
    if (member->pixels)
        Memory_Free(member->pixels, int32_t(member->width) * member->height, OZUL_HERE);
    member->tag = nullptr;
    Memory_Free(member, sizeof(GIFMemberStruct), OZUL_HERE);
}

static void GIF_RemoveMembers(GIFStruct *gif)
{
    // The first member is fetched afresh each time round, so no pointer into a freed member is
    // followed. An empty list is fine.
    while (GIFMemberStruct *member = Linked_GetFirst(&gif->members)) {
        Linked_Unlink(&gif->members, member);
        GIF_FreeMember(member);
    }
}

// Clears what the stream's header filled in. The verbose flag is the caller's setting and is left
// alone, so it survives a reload.
static void GIF_ResetScreen(GIFStruct *gif)
{
    gif->screenWidth = 0;
    gif->screenHeight = 0;
    gif->colorResolution = 0;
    gif->sortFlag = 0;
    gif->globalColorTableSize = 0;
    std::memset(gif->globalColorTable, 0, sizeof(gif->globalColorTable));
    gif->backgroundIndex = 0;
    gif->aspectRatio = 0;
}

int GIF_Create(GIFStruct **gif)
{
    OZUL_CHECK_POINTER(gif);
    auto *created = static_cast<GIFStruct *>(Memory_Alloc(sizeof(GIFStruct), OZUL_HERE));
    created->tag = GIFTag;
    Linked_Init(&created->members);
    *gif = created;
    return 1;
}

int GIF_Destroy(GIFStruct **gif)
{
    OZUL_CHECK_POINTER(gif);
    GIFStruct *victim = *gif;
    // The object is checked before the caller's pointer is cleared, and the pointer is cleared
    // before anything is freed, so the caller is not left holding a destroyed GIF.
    GIF_Check(victim);
    *gif = nullptr;
    GIF_RemoveMembers(victim);
    victim->tag = nullptr;
    Memory_Free(victim, sizeof(GIFStruct), OZUL_HERE);
    return 1;
}

// ---- Reading the stream -----------------------------------------------------------------

namespace {

// A cursor over the caller's buffer, which it does not own. The rule is 0 <= position <= size;
// code that advances position compares the step with size - position first, which cannot overflow
// as position + count could.
struct GIFReader {
    const uint8_t *data;
    int32_t size;
    int32_t position;
};

// The graphic control values waiting for the next image or plain-text member.
struct GIFPending {
    int32_t transparentIndex = -1;
    int32_t userInput = 0;
    uint16_t delay = 0;
    int32_t disposal = 0;
};

} // namespace

// All or nothing: when fewer than count bytes remain, neither out nor the position changes.
static int GIF_Read(GIFReader *reader, void *out, int32_t count)
{
    if (count > reader->size - reader->position) {
        Debug_Log("Unexpected end of stream");
        return 0;
    }
    std::memcpy(out, reader->data + reader->position, static_cast<size_t>(count));
    reader->position += count;
    return 1;
}

static int GIF_ReadByte(GIFReader *reader, uint8_t *value)
{
    return GIF_Read(reader, value, 1);
}

static uint16_t GIF_Le16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// The low three bits of packed give the entry count as a power of two: 0 gives 2 entries (6
// bytes), 7 gives 256 entries (768 bytes), the largest table possible. The size is stored even
// when the read fails; GIF_Load then discards it with everything else.
static int GIF_ReadColorTable(GIFReader *reader, uint8_t packed, int32_t *size, uint8_t *table)
{
    *size = 1 << ((packed & 7) + 1);
    return GIF_Read(reader, table, *size * 3);
}

// A sub-block that must have exactly the expected length.
static int GIF_ReadFixedBlock(GIFReader *reader, uint8_t *out, int32_t expected)
{
    uint8_t length = 0;
    if (!GIF_ReadByte(reader, &length))
        return 0;
    if (length != expected) {
        Debug_Log("Block of %d bytes appear, while expecting (%d)\n", int32_t(length), expected);
        return 0;
    }
    return GIF_Read(reader, out, expected);
}

// Data sub-blocks up to the zero-length one, appended to the member's data. The
// buffer grows geometrically (never past the file, which is bounded) and ends at
// its exact size, so the member always frees what it records; a failure drops it.
static int GIF_ReadDataBlocks(GIFReader *reader, GIFMemberStruct *member)
{
    uint8_t *data = nullptr;
    int32_t capacity = 0;
    int32_t used = 0;
    int ok = 1;
    for (;;) {
        uint8_t length = 0;
        if (!GIF_ReadByte(reader, &length)) {
            ok = 0;
            break;
        }
        if (length == 0)
            break;
        // Checked before the buffer grows, so the GIF_Read below cannot fail and its result needs
        // no test.
        if (length > reader->size - reader->position) {
            Debug_Log("Unexpected end of stream");
            ok = 0;
            break;
        }
        // One growth step is enough, because a sub-block has at most 255 bytes and each step adds
        // at least 256. Three blocks of 255 bytes take the capacity to 256, then 512 (for 510
        // bytes), then 1024 (for 765).
        if (used + length > capacity) {
            int32_t grown = capacity < 256 ? 256 : capacity * 2;
            auto *bigger = static_cast<uint8_t *>(Memory_Alloc(grown, OZUL_HERE));
            if (data) {
                std::memcpy(bigger, data, static_cast<size_t>(used));
                Memory_Free(data, capacity, OZUL_HERE);
            }
            data = bigger;
            capacity = grown;
        }
        GIF_Read(reader, data + used, length);
        used += length;
    }
    // A block with no data bytes succeeds without a buffer: data and dataSize are not touched.
    if (ok && used > 0) {
        member->data = static_cast<uint8_t *>(Memory_Alloc(used, OZUL_HERE));
        std::memcpy(member->data, data, static_cast<size_t>(used));
        member->dataSize = used;
    }
    if (data)
        Memory_Free(data, capacity, OZUL_HERE);
    return ok;
}

// The member is linked at once and belongs to the GIF from then on, so a reader that fails later
// just returns 0 and GIF_Load frees the half-filled member with the rest.
static GIFMemberStruct *GIF_AddMember(GIFStruct *gif, int32_t type, const GIFPending &pending)
{
    auto *member = static_cast<GIFMemberStruct *>(Memory_Alloc(sizeof(GIFMemberStruct), OZUL_HERE));
    member->tag = GIFMemberTag;
    // Taken before the append, so positions count from 0 in file order.
    member->position = Linked_GetCount(&gif->members);
    member->type = type;
    member->owner = gif;
    member->transparentIndex = -1;
    // Comments and application blocks take no graphic control values; these stay pending for a
    // later image or text.
    if (type == GIF_TYPEIMAGE || type == GIF_TYPETEXT) {
        member->transparentIndex = pending.transparentIndex;
        member->userInput = pending.userInput;
        member->delay = pending.delay;
        member->disposal = pending.disposal;
    }
    Linked_Append(&gif->members, member);
    return member;
}

// ---- LZW ------------------------------------------------------------------------------------

namespace {

// Bits of the image data, least significant first, across sub-block boundaries.
struct GIFBits {
    GIFReader *reader;
    int32_t blockLeft;   // bytes left in the current sub-block
    int32_t terminated;  // the zero-length sub-block was read
    uint32_t buffer;
    int32_t count;
};

enum GIFCode : int32_t { GIF_CODE_TERMINATOR = -1, GIF_CODE_FAILED = -2 };

constexpr int32_t GIF_TABLE_SIZE = 4096;

} // namespace

// Next code of size bits; GIF_CODE_TERMINATOR when the sub-blocks end first.
static int32_t GIF_NextCode(GIFBits *bits, int32_t size)
{
    while (bits->count < size) {
        if (bits->blockLeft == 0) {
            uint8_t length = 0;
            if (!GIF_ReadByte(bits->reader, &length))
                return GIF_CODE_FAILED;
            if (length == 0) {
                bits->terminated = 1;
                return GIF_CODE_TERMINATOR;
            }
            bits->blockLeft = length;
            // The whole sub-block is checked once here, which is why the byte fetch below needs no
            // test of its own.
            if (length > bits->reader->size - bits->reader->position) {
                Debug_Log("Unexpected end of stream");
                return GIF_CODE_FAILED;
            }
        }
        bits->buffer |= uint32_t(bits->reader->data[bits->reader->position++]) << bits->count;
        bits->count += 8;
        bits->blockLeft--;
    }
    auto code = static_cast<int32_t>(bits->buffer & ((1u << size) - 1));
    bits->buffer >>= size;
    bits->count -= size;
    return code;
}

namespace {

// Where decoded indices go: rows in order or in the four interlace passes.
struct GIFRaster {
    uint8_t *pixels;
    int32_t width, height;
    int32_t interlaced;
    int32_t x, row, pass;
    int64_t left; // pixels still to place
};

} // namespace

// Moves to the next row to fill. An interlaced image takes rows 0, 8, 16..., then 4, 12..., then
// 2, 6..., then 1, 3.... It must be called only while pixels are left, since after the last row it
// yields one outside the image.
static void GIF_NextRow(GIFRaster *raster)
{
    static const int32_t start[4] = {0, 4, 2, 1};
    static const int32_t step[4] = {8, 8, 4, 2};
    if (!raster->interlaced) {
        raster->row++;
        return;
    }
    raster->row += step[raster->pass];
    // A loop, because a low image has no rows in some passes. With height 3, row 0 steps to 8,
    // pass 1 would start at 4, which is also outside, and pass 2 gives row 2.
    while (raster->row >= raster->height && raster->pass < 3) {
        raster->pass++;
        raster->row = start[raster->pass];
    }
}

// Places a run that may cross row ends. It is split at each one, because the next row in an
// interlaced image is not the next in memory. Bytes beyond the last pixel are dropped.
static void GIF_Put(GIFRaster *raster, const uint8_t *run, int32_t length)
{
    while (length > 0 && raster->left > 0) {
        int32_t room = raster->width - raster->x;
        int32_t n = length < room ? length : room;
        std::memcpy(raster->pixels + int64_t(raster->row) * raster->width + raster->x, run, static_cast<size_t>(n));
        run += n;
        length -= n;
        raster->left -= n;
        raster->x += n;
        // x goes back to 0 as soon as a row is full, so there is always room for at least one byte
        // on the next turn.
        if (raster->x == raster->width) {
            raster->x = 0;
            if (raster->left > 0)
                GIF_NextRow(raster);
        }
    }
}

// Decodes the image data after the minimum code size into raster. 1 when accepted.
static int GIF_DecodeLZW(GIFReader *reader, int32_t minimumSize, GIFRaster *raster)
{
    // A code from clear + 2 up stands for the string of prefix[code] followed by the byte
    // suffix[code]; codes below clear are single bytes. Walking the prefixes therefore gives a
    // string from its last byte to its first.
    uint16_t prefix[GIF_TABLE_SIZE];
    uint8_t suffix[GIF_TABLE_SIZE];
    uint16_t lengths[GIF_TABLE_SIZE]; // bytes of each code's string
    uint8_t stack[GIF_TABLE_SIZE];
    // With a minimum size of 2, clear is 4, end is 5, the first free entry is 6 and codes start 3
    // bits wide.
    const int32_t clear = 1 << minimumSize;
    const int32_t end = clear + 1;
    for (int32_t i = 0; i < clear; i++) {
        prefix[i] = 0;
        suffix[i] = static_cast<uint8_t>(i);
        lengths[i] = 1;
    }
    GIFBits bits{reader, 0, 0, 0, 0};
    int32_t codeSize = minimumSize + 1;
    int32_t nextCode = clear + 2;
    int32_t previous = -1;
    uint8_t firstOfPrevious = 0;
    for (;;) {
        int32_t code = GIF_NextCode(&bits, codeSize);
        if (code == GIF_CODE_FAILED)
            return 0;
        // Sub-blocks that end without an end code are accepted. The zero-length block has been
        // read by then, so the closing steps after the loop must not run.
        if (code == GIF_CODE_TERMINATOR)
            return 1;
        // Old entries stay in the arrays but are out of reach, because codes above nextCode are
        // refused. With previous at -1 the next data code must be a single byte, and it adds no
        // entry.
        if (code == clear) {
            codeSize = minimumSize + 1;
            nextCode = clear + 2;
            previous = -1;
            continue;
        }
        if (code == end)
            break;
        // Once entry 4095 is filled there is no slot for another, so only a clear or end code may
        // follow. This test also keeps the writes below inside the tables.
        if (nextCode >= GIF_TABLE_SIZE && previous >= 0) {
            Debug_Log("No clear code afer CodeSize overrun\n");
            return 0;
        }
        // A code equal to nextCode is legal only with a previous string to build it from. Together
        // with the clear and end tests above, this means only codes whose entry exists, or is
        // about to be made, get past here.
        if (code > nextCode || (code == nextCode && previous < 0)) {
            Debug_Log("Unexpected code (%d)\n", code);
            return 0;
        }
        // The string's length is known, so when it fits in the current row it is
        // unwound straight into place, last byte first; otherwise onto the stack.
        const int32_t length = code == nextCode ? lengths[previous] + 1 : lengths[code];
        // The string is put at the end of the stack, so out[0] is its first byte. The longest
        // possible string is 4091 bytes (minimum size 2), which fits.
        uint8_t *out = stack + GIF_TABLE_SIZE - length;
        const bool direct = raster->left >= length && raster->width - raster->x >= length;
        if (direct)
            out = raster->pixels + int64_t(raster->row) * raster->width + raster->x;
        int32_t at = length;
        int32_t walk = code;
        // The code names the entry about to be added: the previous string plus its own first byte.
        // For example, with minimum size 2 the codes 4, 1, 6 give 1 and then 1 1, since 6 is
        // nextCode and is defined here as code 1 followed by byte 1.
        if (code == nextCode) {
            out[--at] = firstOfPrevious;
            walk = previous;
        }
        while (walk >= clear) {
            out[--at] = suffix[walk];
            walk = prefix[walk];
        }
        out[0] = static_cast<uint8_t>(walk);
        uint8_t first = out[0];
        // The new entry is the previous string plus the first byte of the current one, so it can
        // only be made after the current string is unwound.
        if (previous >= 0) {
            prefix[nextCode] = static_cast<uint16_t>(previous);
            suffix[nextCode] = first;
            lengths[nextCode] = static_cast<uint16_t>(lengths[previous] + 1);
            nextCode++;
            // Codes widen as soon as the next entry number needs another bit: with minimum size 2,
            // adding entry 7 makes nextCode 8 and the width goes from 3 to 4. The width stays at
            // 12 even when nextCode reaches 4096.
            if (nextCode == (1 << codeSize) && codeSize < 12)
                codeSize++;
        }
        previous = code;
        firstOfPrevious = first;
        if (direct) {
            raster->x += length;
            raster->left -= length;
            if (raster->x == raster->width) {
                raster->x = 0;
                if (raster->left > 0)
                    GIF_NextRow(raster);
            }
        } else if (raster->left > 0) {
            GIF_Put(raster, out, length);
        }
    }
    // After the end code: the rest of this sub-block, then the terminator.
    if (bits.blockLeft > reader->size - reader->position) {
        Debug_Log("Unexpected end of stream");
        return 0;
    }
    reader->position += bits.blockLeft;
    uint8_t length = 0;
    if (!GIF_ReadByte(reader, &length))
        return 0;
    if (length != 0) {
        Debug_Log("Block of %d bytes appear, while expecting (%d)\n", int32_t(length), 0);
        return 0;
    }
    return 1;
}

// ---- Blocks --------------------------------------------------------------------------------

static int GIF_ReadImage(GIFStruct *gif, GIFReader *reader, const GIFPending &pending, int64_t *budget)
{
    uint8_t d[9];
    if (!GIF_Read(reader, d, 9))
        return 0;
    GIFMemberStruct *image = GIF_AddMember(gif, GIF_TYPEIMAGE, pending);
    image->left = GIF_Le16(d);
    image->top = GIF_Le16(d + 2);
    uint16_t width = GIF_Le16(d + 4);
    uint16_t height = GIF_Le16(d + 6);
    uint8_t packed = d[8];
    if (int32_t(image->left) + width > gif->screenWidth || int32_t(image->top) + height > gif->screenHeight) {
        Debug_Log("GIF Image (%d, %d, %d, %d) not fits to logical screen boundary (%d, %d)\n", int32_t(image->left),
                  int32_t(image->top), int32_t(width), int32_t(height), int32_t(gif->screenWidth),
                  int32_t(gif->screenHeight));
        return 0;
    }
    if (width == 0 || height == 0) {
        Debug_Log("GIF Image has invalid size (%d, %d)\n", int32_t(width), int32_t(height));
        return 0;
    }
    // The image lies within the screen, which is within the bitmap cap; what is
    // left to bound is the sum over all images.
    int64_t charge = int64_t(width) * height + 4 * int64_t(gif->screenWidth) * gif->screenHeight;
    if (charge > *budget) {
        Debug_Log("GIF images exceed the memory budget of %d bytes\n", int32_t(GIF_MEMORY_BUDGET));
        return 0;
    }
    *budget -= charge;
    image->interlaced = (packed >> 6) & 1;
    image->sorted = (packed >> 5) & 1;
    if ((packed & 0x80) && !GIF_ReadColorTable(reader, packed, &image->localColorTableSize, image->localColorTable))
        return 0;
    uint8_t minimumSize = 0;
    if (reader->position >= reader->size) {
        Debug_Log("Unable to read image data\n");
        return 0;
    }
    GIF_ReadByte(reader, &minimumSize);
    // The upper limit of 8 keeps single-byte codes within a uint8_t suffix and the starting code
    // width at 9 bits or less.
    if (minimumSize < 2 || minimumSize > 8) {
        Debug_Log("Invalid Start Code (%d)\n", int32_t(minimumSize));
        return 0;
    }
    image->pixels = static_cast<uint8_t *>(Memory_Alloc(int32_t(width) * height, OZUL_HERE));
    // Set only now, next to the allocation they describe, because GIF_FreeMember works out the
    // size of pixels from them.
    image->width = width;
    image->height = height;
    GIFRaster raster{image->pixels, width, height, image->interlaced, 0, 0, 0, int64_t(width) * height};
    return GIF_DecodeLZW(reader, minimumSize, &raster);
}

// Reads one extension after its 0x21 introducer. A graphic control block adds no member and only
// fills pending; the other three kinds add one. An unknown label fails the load.
static int GIF_ReadExtension(GIFStruct *gif, GIFReader *reader, GIFPending *pending)
{
    int32_t at = reader->position;
    uint8_t label = 0;
    if (!GIF_ReadByte(reader, &label))
        return 0;
    switch (label) {
    case 0xF9: {
        uint8_t b[4];
        uint8_t terminator = 0;
        if (!GIF_ReadFixedBlock(reader, b, 4) || !GIF_ReadByte(reader, &terminator))
            return 0;
        if (terminator != 0) {
            Debug_Log("Block of %d bytes appear, while expecting (%d)\n", int32_t(terminator), 0);
            return 0;
        }
        // The flag byte holds the transparency flag in bit 0, user input in bit 1 and disposal in
        // bits 2 to 4: 0x09 gives disposal 2, no user input and a valid transparent index in b[3].
        pending->disposal = (b[0] >> 2) & 7;
        pending->userInput = (b[0] >> 1) & 1;
        pending->delay = GIF_Le16(b + 1);
        pending->transparentIndex = (b[0] & 1) ? b[3] : -1;
        return 1;
    }
    case 0xFE: {
        GIFMemberStruct *comment = GIF_AddMember(gif, GIF_TYPECOMMENT, *pending);
        return GIF_ReadDataBlocks(reader, comment);
    }
    case 0x01: {
        uint8_t b[12];
        if (!GIF_ReadFixedBlock(reader, b, 12))
            return 0;
        GIFMemberStruct *text = GIF_AddMember(gif, GIF_TYPETEXT, *pending);
        text->left = GIF_Le16(b);
        text->top = GIF_Le16(b + 2);
        text->gridWidth = GIF_Le16(b + 4);
        text->gridHeight = GIF_Le16(b + 6);
        text->cellWidth = b[8];
        text->cellHeight = b[9];
        text->foregroundIndex = b[10];
        text->backgroundIndex = b[11];
        return GIF_ReadDataBlocks(reader, text);
    }
    case 0xFF: {
        uint8_t b[11];
        if (!GIF_ReadFixedBlock(reader, b, 11))
            return 0;
        GIFMemberStruct *application = GIF_AddMember(gif, GIF_TYPEAPPLICATION, *pending);
        std::memcpy(application->identifier, b, 8);
        std::memcpy(application->authentication, b + 8, 3);
        return GIF_ReadDataBlocks(reader, application);
    }
    default:
        Debug_Log("Unknown secondary operator 0x%.2X (%d)\n", uint32_t(label), at);
        return 0;
    }
}

// Reads the header, the screen descriptor and then blocks until the 0x3B trailer. Bytes after the
// trailer are ignored, but a stream that ends without one fails. It leaves partial results behind
// on failure; GIF_Load clears them.
static int GIF_Parse(GIFStruct *gif, GIFReader *reader)
{
    uint8_t header[6];
    if (!GIF_Read(reader, header, 6))
        return 0;
    if (std::memcmp(header, "GIF", 3) != 0) {
        Debug_Log("Invalid GIF Signature [%c%c%c]\n", char(header[0]), char(header[1]), char(header[2]));
        return 0;
    }
    if (std::memcmp(header + 3, "87a", 3) != 0 && std::memcmp(header + 3, "89a", 3) != 0) {
        Debug_Log("GIF Version not supported [%c%c%c]\n", char(header[3]), char(header[4]), char(header[5]));
        return 0;
    }
    uint8_t s[7];
    if (!GIF_Read(reader, s, 7))
        return 0;
    gif->screenWidth = GIF_Le16(s);
    gif->screenHeight = GIF_Le16(s + 2);
    gif->colorResolution = ((s[4] >> 4) & 7) + 1;
    gif->sortFlag = (s[4] >> 3) & 1;
    gif->backgroundIndex = s[5];
    gif->aspectRatio = s[6];
    // This must come before any image is read, because the image checks measure against the screen
    // and rely on its size having been accepted.
    if (!Bitmap_CheckSize(gif->screenWidth, gif->screenHeight))
        return 0;
    if ((s[4] & 0x80) && !GIF_ReadColorTable(reader, s[4], &gif->globalColorTableSize, gif->globalColorTable))
        return 0;
    GIFPending pending;
    int64_t budget = GIF_MEMORY_BUDGET;
    for (;;) {
        int32_t at = reader->position;
        uint8_t introducer = 0;
        if (!GIF_ReadByte(reader, &introducer))
            return 0;
        int ok = 1;
        switch (introducer) {
        case 0x3B:
            return 1;
        case 0x2C:
            ok = GIF_ReadImage(gif, reader, pending, &budget);
            // Graphic control values serve one image only; without the reset the next image would
            // inherit this one's delay and transparent index.
            pending = GIFPending{};
            break;
        case 0x21: {
            int32_t before = Linked_GetCount(&gif->members);
            ok = GIF_ReadExtension(gif, reader, &pending);
            GIFMemberStruct *last = Linked_GetLast(&gif->members);
            // The count shows whether this extension added a member. The type alone is not enough:
            // a graphic control block that follows a text member adds nothing, and its fresh
            // values would be wiped because the last member is still that text.
            if (Linked_GetCount(&gif->members) != before && last->type == GIF_TYPETEXT)
                pending = GIFPending{};
            break;
        }
        default:
            Debug_Log("Unknown primary operator 0x%.2X (%d)\n", uint32_t(introducer), at);
            return 0;
        }
        if (!ok)
            return 0;
    }
}

// Replaces the whole content, so member pointers obtained earlier are invalid after the call, even
// when it fails. The buffer is only read during the call; what is kept is copied.
int GIF_Load(GIFStruct *gif, const void *buffer, int32_t size)
{
    GIF_Check(gif);
    OZUL_CHECK_POINTER(buffer);
    GIF_RemoveMembers(gif);
    GIF_ResetScreen(gif);
    // A negative size counts as empty and fails at the header.
    GIFReader reader{static_cast<const uint8_t *>(buffer), size < 0 ? 0 : size, 0};
    if (GIF_Parse(gif, &reader))
        return 1;
    GIF_RemoveMembers(gif);
    GIF_ResetScreen(gif);
    return 0;
}

// ---- Queries --------------------------------------------------------------------------------

int GIF_GetScreenSize(GIFStruct *gif, int32_t *width, int32_t *height)
{
    GIF_Check(gif);
    OZUL_CHECK_POINTER(width);
    OZUL_CHECK_POINTER(height);
    *width = gif->screenWidth;
    *height = gif->screenHeight;
    return 1;
}

int GIF_GetFirstMember(GIFStruct *gif, GIFMemberStruct **member)
{
    GIF_Check(gif);
    OZUL_CHECK_POINTER(member);
    *member = Linked_GetFirst(&gif->members);
    return *member != nullptr;
}

// Passing NULL as member starts the walk, so a caller can loop with one variable. At the end it
// stores NULL and returns 0.
int GIF_GetNextMember(GIFStruct *gif, GIFMemberStruct *member, GIFMemberStruct **next)
{
    GIF_Check(gif);
    OZUL_CHECK_POINTER(next);
    if (member == nullptr)
        return GIF_GetFirstMember(gif, next);
    GIF_CheckMember(gif, member);
    *next = Linked_GetNext(&gif->members, member);
    return *next != nullptr;
}

int GIF_GetMemberType(GIFStruct *gif, GIFMemberStruct *member, int32_t *type)
{
    GIF_Check(gif);
    GIF_CheckMember(gif, member);
    OZUL_CHECK_POINTER(type);
    *type = member->type;
    return 1;
}

// Only images and plain text carry a delay; another type is a caller's error, not a 0 result. The
// value is the number from the file, not converted.
int GIF_GetDelay(GIFStruct *gif, GIFMemberStruct *member, int32_t *delay)
{
    GIF_Check(gif);
    GIF_CheckMember(gif, member);
    OZUL_CHECK_POINTER(delay);
    if (member->type != GIF_TYPEIMAGE && member->type != GIF_TYPETEXT)
        OZUL_FATAL("Assertion failed ((GIFMember->Type == GIF_TYPEIMAGE) || (GIFMember->Type == GIF_TYPETEXT))\n"
                   "Invalid GIF member type (%d)\n",
                   member->type);
    *delay = member->delay;
    return 1;
}

int GIF_SetVerbose(GIFStruct *gif, int32_t verbose)
{
    GIF_Check(gif);
    gif->verbose = verbose;
    return 1;
}

// ---- Composing -----------------------------------------------------------------------------

static int GIF_DrawImage(GIFStruct *gif, GIFMemberStruct *image, int isFirstMember, uint8_t *pixels, int32_t stride)
{
    const uint8_t *table = image->localColorTableSize ? image->localColorTable : gif->globalColorTable;
    int32_t tableSize = image->localColorTableSize ? image->localColorTableSize : gif->globalColorTableSize;
    if (tableSize == 0) {
        Debug_Log("GIF file does not contain Global Color Table\n");
        return 0;
    }
    // Images always lie within the screen (checked at load), so no clipping is left.
    const int32_t transparent = image->transparentIndex;
    for (int32_t y = 0; y < image->height; y++) {
        const uint8_t *source = image->pixels + int64_t(y) * image->width;
        // Rows are stored bottom up: on a screen 10 high, the first row of an image with top 2
        // goes to row 7.
        uint8_t *row = pixels + int64_t(gif->screenHeight - 1 - (image->top + y)) * stride + 4 * int64_t(image->left);
        for (int32_t x = 0; x < image->width; x++, row += 4) {
            int32_t index = source[x];
            // Tested before the range check, so a transparent index may lie beyond the colour
            // table. The pixel keeps its colour; only for the file's first member is its alpha
            // cleared, so the background there shows as see-through.
            if (index == transparent) {
                if (isFirstMember)
                    row[3] = 0;
                continue;
            }
            if (index >= tableSize) {
                Debug_Log("Invalid Color Index (%d), Color Table Size (%d)\n", index, tableSize);
                return 0;
            }
            const uint8_t *rgb = table + 3 * index;
            // The table holds red, green, blue; the pixel is stored as blue, green, red, alpha.
            row[0] = rgb[2];
            row[1] = rgb[1];
            row[2] = rgb[0];
            row[3] = 255;
        }
    }
    return 1;
}

static void GIF_CheckImage(GIFStruct *gif, GIFMemberStruct *image)
{
    GIF_CheckMember(gif, image);
    if (image->type != GIF_TYPEIMAGE)
        OZUL_FATAL("Assertion failed (GIFMember->Type == GIF_TYPEIMAGE)\nUnexpected GIF Member type (%d)\n",
                   image->type);
}

// Composes the frame from scratch by drawing every image up to and including the requested one, so
// the cost grows with its place in the file. The caller provides screenHeight rows of stride
// bytes, each with room for 4 * screenWidth.
int GIF_RenderImageToPixels(GIFStruct *gif, GIFMemberStruct *image, uint8_t *pixels, int32_t stride)
{
    GIF_Check(gif);
    GIF_CheckImage(gif, image);
    // An empty screen succeeds before pixels is checked, so no buffer is needed for it.
    if (gif->screenWidth == 0 || gif->screenHeight == 0)
        return 1;
    OZUL_CHECK_POINTER(pixels);
    if (gif->globalColorTableSize) {
        if (gif->backgroundIndex >= gif->globalColorTableSize) {
            Debug_Log("Invalid BackgroundColorIndex (%d), GlobalColorTableSize (%d)\n", int32_t(gif->backgroundIndex),
                      gif->globalColorTableSize);
            return 0;
        }
        const uint8_t *rgb = gif->globalColorTable + 3 * gif->backgroundIndex;
        for (int32_t y = 0; y < gif->screenHeight; y++) {
            uint8_t *row = pixels + int64_t(y) * stride;
            for (int32_t x = 0; x < gif->screenWidth; x++) {
                row[4 * x] = rgb[2];
                row[4 * x + 1] = rgb[1];
                row[4 * x + 2] = rgb[0];
                row[4 * x + 3] = 255;
            }
        }
    } else {
        // Without a global colour table there is no background colour, so the frame starts fully
        // transparent.
        for (int32_t y = 0; y < gif->screenHeight; y++)
            std::memset(pixels + int64_t(y) * stride, 0, 4 * size_t(gif->screenWidth));
    }
    GIFMemberStruct *first = Linked_GetFirst(&gif->members);
    for (GIFMemberStruct *member = first; member; member = Linked_GetNext(&gif->members, member)) {
        if (member->type != GIF_TYPEIMAGE)
            continue;
        // Compared with the first member of any kind, not the first image: after a leading
        // comment, no image clears alpha.
        if (!GIF_DrawImage(gif, member, member == first, pixels, stride))
            return 0;
        if (member == image)
            break;
    }
    return 1;
}

// Sizes the bitmap to the screen, then composes straight into its pixels.
int GIF_RenderImage(GIFStruct *gif, GIFMemberStruct *image, BitmapStruct *bitmap)
{
    GIF_Check(gif);
    GIF_CheckImage(gif, image);
    if (!Bitmap_SetSize(bitmap, gif->screenWidth, gif->screenHeight))
        return 0;
    if (gif->screenWidth == 0 || gif->screenHeight == 0)
        return 1;
    int32_t width = 0, height = 0, stride = 0;
    uint8_t *pixels = nullptr;
    Bitmap_GetInfo(bitmap, &width, &height, &stride, &pixels);
    return GIF_RenderImageToPixels(gif, image, pixels, stride);
}

// Saves redrawing the earlier images when frames are played in order. The bitmap must still hold
// the frame of the image just before this one; only its size is checked here, so the order is up
// to the caller. The first image, or a bitmap of another size, gets a full render, which also
// makes looping back to the start work.
int GIF_RenderNextImage(GIFStruct *gif, GIFMemberStruct *image, BitmapStruct *bitmap)
{
    GIF_Check(gif);
    GIF_CheckImage(gif, image);
    GIFMemberStruct *firstImage = nullptr;
    for (GIFMemberStruct *m = Linked_GetFirst(&gif->members); m && !firstImage; m = Linked_GetNext(&gif->members, m))
        if (m->type == GIF_TYPEIMAGE)
            firstImage = m;
    int32_t width = 0, height = 0, stride = 0;
    uint8_t *pixels = nullptr;
    Bitmap_GetInfo(bitmap, &width, &height, &stride, &pixels);
    if (image == firstImage || width != gif->screenWidth || height != gif->screenHeight || !pixels)
        return GIF_RenderImage(gif, image, bitmap);
    // Not the first image, so never the file's first member: no alpha is cleared.
    return GIF_DrawImage(gif, image, 0, pixels, stride);
}
