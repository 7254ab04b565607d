// jpeg.cpp — the JPEG decoder (jpeg.h): markers and segments, Huffman decoding one
// MCU row at a time, the accurate separable inverse DCT, colour conversion.
#include "ui/jpeg.h"

#include <cmath>
#include <cstring>

#include "runtime/ozul-core.h"
#include "ui/bitmap.h"

// Decodes a sequential, Huffman-coded JPEG of three components into B, G, R rows, bottom row
// first. JPEG_Decode resets the object, JPEG_Begin reads markers up to the scan and derives the
// block layout, and JPEG_DecodeScan alternates between decoding one MCU row into coefficients and
// turning it into pixels. The stages share the input position, bit buffer, tables and buffers in
// JPEGStruct. Markers are read as bytes and picture data as bits, so the bit buffer is emptied
// wherever one gives way to the other. The picture stays in the object until the next decode or
// its destruction.
static const char OzulModulePath[] = ".\\jpeg";

const char JPEGTag[] = "JPEGStruct:.\\jpeg";

namespace {
enum : int32_t {
    JPEG_SOF0 = 0xC0,
    JPEG_SOF1 = 0xC1,
    JPEG_SOF2 = 0xC2,
    JPEG_DHT = 0xC4,
    JPEG_JPG = 0xC8,
    JPEG_SOF9 = 0xC9,
    JPEG_DAC = 0xCC,
    JPEG_RST0 = 0xD0,
    JPEG_RST7 = 0xD7,
    JPEG_SOI = 0xD8,
    JPEG_EOI = 0xD9,
    JPEG_SOS = 0xDA,
    JPEG_DQT = 0xDB,
    JPEG_DRI = 0xDD,
    JPEG_TEM = 0x01,
};

// Natural (row-major) position of each zig-zag index.
const uint8_t JPEG_ZigZag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                 12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
} // namespace

static void JPEG_Check(JPEGStruct *jpeg)
{
    OZUL_CHECK_OBJECT(jpeg, JPEGTag);
}

// Tests each buffer by itself, so it also serves a decode that failed before allocating, and a
// repeated call does nothing.
static void JPEG_FreeBuffers(JPEGStruct *jpeg)
{
    if (jpeg->coefficients)
        Memory_Free(jpeg->coefficients, jpeg->coefficientBytes, OZUL_HERE);
    if (jpeg->samples)
        Memory_Free(jpeg->samples, jpeg->sampleBytes, OZUL_HERE);
    if (jpeg->pixels)
        Memory_Free(jpeg->pixels, jpeg->pixelBytes, OZUL_HERE);
    jpeg->coefficients = nullptr;
    jpeg->samples = nullptr;
    jpeg->pixels = nullptr;
    jpeg->coefficientBytes = jpeg->sampleBytes = jpeg->pixelBytes = 0;
}

int JPEG_Create(JPEGStruct **jpeg)
{
    OZUL_CHECK_POINTER(jpeg);
    auto *created = static_cast<JPEGStruct *>(Memory_Alloc(sizeof(JPEGStruct), OZUL_HERE));
    created->tag = JPEGTag;
    *jpeg = created;
    return 1;
}

int JPEG_Destroy(JPEGStruct **jpeg)
{
    OZUL_CHECK_POINTER(jpeg);
    JPEGStruct *victim = *jpeg;
    JPEG_Check(victim);
    *jpeg = nullptr;
    JPEG_FreeBuffers(victim);
    victim->tag = nullptr;
    Memory_Free(victim, sizeof(JPEGStruct), OZUL_HERE);
    return 1;
}

int JPEG_SetLumaOnly(JPEGStruct *jpeg, int32_t flag)
{
    JPEG_Check(jpeg);
    // Takes effect at the next decode; JPEG_Reset carries the flag over while clearing the rest.
    jpeg->lumaOnly = flag;
    return 1;
}

// ---- Input ------------------------------------------------------------------------------

// The next input byte; past the end an endless end-of-image marker.
static int32_t JPEG_Byte(JPEGStruct *jpeg)
{
    if (jpeg->position < jpeg->inputSize)
        return jpeg->input[jpeg->position++];
    // Flips between FF and D9, so marker reading on a truncated file arrives at an end-of-image
    // marker and stops.
    jpeg->fillerToggle ^= 1;
    return jpeg->fillerToggle ? 0xFF : JPEG_EOI;
}

static int32_t JPEG_Word(JPEGStruct *jpeg)
{
    // Read in a statement of its own because C++ does not fix the order of two calls within one
    // expression, and the high byte must come first.
    int32_t high = JPEG_Byte(jpeg);
    return (high << 8) | JPEG_Byte(jpeg);
}

static void JPEG_ResetBits(JPEGStruct *jpeg)
{
    jpeg->bits = 0;
    jpeg->bitCount = 0;
}

// Entropy-coded bytes into the bit buffer: FF 00 is a data FF; a marker stays in
// the input and FF bytes are fed in its place.
static void JPEG_FillBits(JPEGStruct *jpeg)
{
    // The next unread bit is the top bit of the 64. A byte goes directly below the bits held, so
    // with 10 bits held it is shifted by 46; at 56 held the shift is 0 and the buffer is full.
    while (jpeg->bitCount <= 56) {
        uint32_t b = 0xFF;
        int32_t p = jpeg->position;
        if (p < jpeg->inputSize) {
            b = jpeg->input[p];
            if (b != 0xFF)
                jpeg->position = p + 1;
            else if (p + 1 < jpeg->inputSize && jpeg->input[p + 1] == 0)
                jpeg->position = p + 2;
        }
        jpeg->bits |= uint64_t(b) << (56 - jpeg->bitCount);
        jpeg->bitCount += 8;
    }
}

// Looks at the next n bits without consuming them. n must be at least 1, since a shift by 64 is
// undefined; callers ask for at most 16.
static inline uint32_t JPEG_PeekBits(JPEGStruct *jpeg, int32_t n)
{
    if (jpeg->bitCount < n)
        JPEG_FillBits(jpeg);
    return static_cast<uint32_t>(jpeg->bits >> (64 - n));
}

// The bits must have been peeked before, so that bitCount cannot fall below 0. Zeros move in from
// below, which the OR in JPEG_FillBits relies on.
static inline void JPEG_SkipBits(JPEGStruct *jpeg, int32_t n)
{
    jpeg->bits <<= n;
    jpeg->bitCount -= n;
}

// Reads a signed value of the given bit size. A leading 1 bit means positive, a leading 0
// negative: with size 3, bits 101 give 5, while 010 is 2, below 4, and becomes 2 - 7 = -5. Size 0
// carries no bits and means 0.
static inline int32_t JPEG_Extend(JPEGStruct *jpeg, int32_t size)
{
    if (size == 0)
        return 0;
    auto value = static_cast<int32_t>(JPEG_PeekBits(jpeg, size));
    JPEG_SkipBits(jpeg, size);
    if (value < (1 << (size - 1)))
        value -= (1 << size) - 1;
    return value;
}

static inline int32_t JPEG_DecodeSymbol(JPEGStruct *jpeg, const JPEGHuffmanTable *table)
{
    uint32_t peek = JPEG_PeekBits(jpeg, 16);
    // The first 8 bits find any code of up to 8 bits in one step: the entry has the code length in
    // its high byte and the symbol in its low byte. As a length is at least 1, entry 0 means that
    // no short code matches.
    uint32_t entry = table->lookup[peek >> 8];
    if (entry) {
        JPEG_SkipBits(jpeg, static_cast<int32_t>(entry >> 8));
        return static_cast<int32_t>(entry & 0xFF);
    }
    for (int32_t length = 9; length <= 16; length++) {
        auto code = static_cast<int32_t>(peek >> (16 - length));
        // Codes of one length are consecutive, so comparing with the largest is enough. A length
        // without codes has -1 there, which no code is below or equal to.
        if (code <= table->maxCode[length]) {
            JPEG_SkipBits(jpeg, length);
            return table->symbols[table->valueOffset[length] + code];
        }
    }
    // No symbol within 16 bits: the bits are spent and read as symbol 0.
    JPEG_SkipBits(jpeg, 16);
    return 0;
}

// ---- Markers and segments ---------------------------------------------------------------

static int JPEG_FindStartOfImage(JPEGStruct *jpeg)
{
    if (jpeg->inputSize >= 2 && jpeg->input[0] == 0xFF && jpeg->input[1] == JPEG_SOI) {
        jpeg->position = 2;
        return 1;
    }
    // A file with leading bytes is searched too, but the marker has to start within its first 512
    // bytes.
    int32_t limit = jpeg->inputSize < 2 + 511 ? jpeg->inputSize : 2 + 511;
    for (int32_t i = 0; i + 1 < limit; i++) {
        if (jpeg->input[i] == 0xFF && jpeg->input[i + 1] == JPEG_SOI) {
            jpeg->position = i + 2;
            // Away from the start, FF D8 could be chance data, so another marker's FF must follow.
            // That byte is then given back for JPEG_ReadMarkers.
            int32_t next = JPEG_Byte(jpeg);
            if (next != 0xFF) {
                Debug_Log("Unable to locate StartOfImage (%d)\n", next);
                return 0;
            }
            jpeg->position--;
            return 1;
        }
    }
    Debug_Log("Unable to locate StartOfImage\n");
    return 0;
}

// Assigns codes in counting order, doubling the code when the length grows by one. With one code
// of 2 bits and two of 3 bits they are 00, 010 and 011. Length 3 then has valueOffset 1 - 2 = -1
// and maxCode 3, so code 011 finds symbol -1 + 3 = 2.
static void JPEG_BuildHuffman(JPEGHuffmanTable *table)
{
    std::memset(table->lookup, 0, sizeof(table->lookup));
    int32_t code = 0;
    int32_t k = 0;
    for (int32_t length = 1; length <= 16; length++) {
        table->valueOffset[length] = k - code;
        for (int32_t i = 0; i < table->counts[length]; i++, k++, code++) {
            if (length <= 8) {
                int32_t shift = 8 - length;
                // A short code owns every look-up index that begins with it: the 2-bit code 01
                // fills the 64 entries from 64 to 127.
                for (int32_t fill = 0; fill < (1 << shift); fill++)
                    table->lookup[(code << shift) | fill] = static_cast<uint16_t>((length << 8) | table->symbols[k]);
            }
        }
        table->maxCode[length] = table->counts[length] ? code - 1 : -1;
        code <<= 1;
    }
}

// 1 when the code counts assign no more codes than each length holds.
static int JPEG_CountsFit(const uint8_t *counts)
{
    int64_t available = 1;
    for (int32_t length = 1; length <= 16; length++) {
        // Each further bit doubles the codes still free, and those used are taken off. Two 1-bit
        // codes leave 0, so one more code of a greater length makes the value negative and the
        // table is refused.
        available = available * 2 - counts[length];
        if (available < 0)
            return 0;
    }
    return 1;
}

static int JPEG_ReadHuffmanTables(JPEGStruct *jpeg)
{
    int32_t length = JPEG_Word(jpeg);
    if (length < 2) {
        Debug_Log("DHT marker was incorrect (%d)\n", length);
        return 0;
    }
    // The stored length includes its own two bytes. One segment may hold several tables, hence the
    // loop.
    int32_t left = length - 2;
    while (left > 0) {
        int32_t classAndNumber = JPEG_Byte(jpeg);
        uint8_t counts[17] = {};
        int32_t total = 0;
        for (int32_t i = 1; i <= 16; i++) {
            counts[i] = static_cast<uint8_t>(JPEG_Byte(jpeg));
            total += counts[i];
        }
        if (total > 255) {
            Debug_Log("DHT Count was too high (%d)\n", total);
            return 0;
        }
        // A table takes one byte for class and number, 16 counts and its symbols.
        if (left < 17 + total) {
            Debug_Log("DHT marker was incorrect (%d < %d)\n", left, 17 + total);
            return 0;
        }
        // DC tables are numbered from slot 0 and AC tables from slot 4, as JPEG_ReadScan expects:
        // byte 0x11 is AC table 1, in slot 5.
        int32_t slot = (classAndNumber & 0x0F) + ((classAndNumber >> 4) ? 4 : 0);
        if (slot >= 8) {
            Debug_Log("DHT Index is too large (%d >= %d)\n", slot, 8);
            return 0;
        }
        // More codes than the lengths hold would overrun the look-up.
        if (!JPEG_CountsFit(counts)) {
            Debug_Log("DHT table %d is over-subscribed\n", slot);
            return 0;
        }
        // The slot is touched after all checks have passed; a later table for the same slot
        // replaces the earlier one.
        JPEGHuffmanTable *table = &jpeg->huffman[slot];
        std::memcpy(table->counts, counts, sizeof(counts));
        std::memset(table->symbols, 0, sizeof(table->symbols));
        for (int32_t i = 0; i < total; i++)
            table->symbols[i] = static_cast<uint8_t>(JPEG_Byte(jpeg));
        JPEG_BuildHuffman(table);
        table->present = 1;
        left -= 17 + total;
    }
    return 1;
}

static int JPEG_ReadQuantizationTables(JPEGStruct *jpeg)
{
    int32_t length = JPEG_Word(jpeg);
    if (length < 2) {
        Debug_Log("Quantization marker was incorrect (%d)\n", length);
        return 0;
    }
    int32_t left = length - 2;
    while (left > 0) {
        int32_t precisionAndNumber = JPEG_Byte(jpeg);
        int32_t number = precisionAndNumber & 0x0F;
        int32_t wide = (precisionAndNumber >> 4) != 0;
        if (number >= 4) {
            Debug_Log("Quantization table too large (%d >= %d)\n", number, 4);
            return 0;
        }
        // One byte for precision and number, then 64 values of two bytes or one.
        int32_t needed = wide ? 129 : 65;
        if (left < needed) {
            Debug_Log("Quantization length is invalid (%d < %d)\n", left, needed);
            return 0;
        }
        // Values stay in the zig-zag order of the file, and JPEG_DecodeBlock indexes them that
        // way.
        for (int32_t i = 0; i < 64; i++)
            jpeg->quant[number][i] = static_cast<uint16_t>(wide ? JPEG_Word(jpeg) : JPEG_Byte(jpeg));
        jpeg->quantPresent[number] = 1;
        left -= needed;
    }
    return 1;
}

static int JPEG_ReadRestartInterval(JPEGStruct *jpeg)
{
    if (JPEG_Word(jpeg) != 4) {
        Debug_Log("Restart length was invalid\n");
        return 0;
    }
    // The number of MCUs between restart markers; 0 turns restarts off.
    jpeg->restartInterval = JPEG_Word(jpeg);
    return 1;
}

static int JPEG_SkipSegment(JPEGStruct *jpeg)
{
    int32_t length = JPEG_Word(jpeg);
    if (length < 2) {
        Debug_Log("Unknown marker was incorrect (%d)\n", length);
        return 0;
    }
    // Summed in 64 bits and held at the end of the input, from where JPEG_Byte supplies its end
    // marker.
    int64_t target = int64_t(jpeg->position) + length - 2;
    jpeg->position = target > jpeg->inputSize ? jpeg->inputSize : static_cast<int32_t>(target);
    return 1;
}

// Reads markers, handling table segments, until one the caller must act on. 1 and
// the marker, or 0 after a log line.
static int JPEG_ReadMarkers(JPEGStruct *jpeg, int32_t *marker)
{
    for (;;) {
        // Bytes that are not part of a marker are passed over. Repeated FF bytes are padding
        // before the marker code, and FF 00 is a data byte, not a marker.
        int32_t b = JPEG_Byte(jpeg);
        if (b != 0xFF)
            continue;
        do
            b = JPEG_Byte(jpeg);
        while (b == 0xFF);
        if (b == 0)
            continue;
        int ok = 1;
        switch (b) {
        case 0xC0: case 0xC1: case 0xC2: case 0xC3: case 0xC5: case 0xC6: case 0xC7:
        case 0xC9: case 0xCA: case 0xCB: case 0xCD: case 0xCE: case 0xCF:
        // Handed back with the position just behind the marker code, so the caller reads the
        // segment's length itself.
        case JPEG_SOI: case JPEG_EOI: case JPEG_SOS:
            *marker = b;
            return 1;
        case JPEG_DHT:
            ok = JPEG_ReadHuffmanTables(jpeg);
            break;
        case JPEG_DQT:
            ok = JPEG_ReadQuantizationTables(jpeg);
            break;
        case JPEG_DRI:
            ok = JPEG_ReadRestartInterval(jpeg);
            break;
        case JPEG_DAC:
            Debug_Log("Arithmetic is not supported\n");
            return 0;
        case JPEG_TEM: case JPEG_JPG:
        case 0xD0: case 0xD1: case 0xD2: case 0xD3: case 0xD4: case 0xD5: case 0xD6: case 0xD7:
            Debug_Log("Unexpected marker (%d)\n", b);
            return 0;
        default:
            ok = JPEG_SkipSegment(jpeg);
            break;
        }
        if (!ok)
            return 0;
    }
}

static int JPEG_ReadFrame(JPEGStruct *jpeg)
{
    int32_t length = JPEG_Word(jpeg);
    int32_t precision = JPEG_Byte(jpeg);
    if (precision != 8) {
        Debug_Log("StartOfFrame precision invalid (%d)\n", precision);
        return 0;
    }
    jpeg->height = JPEG_Word(jpeg);
    if (jpeg->height < 1 || jpeg->height > JPEG_MAX_SIDE) {
        Debug_Log("StartOfFrame height invalid (%d)\n", jpeg->height);
        return 0;
    }
    jpeg->width = JPEG_Word(jpeg);
    if (jpeg->width < 1 || jpeg->width > JPEG_MAX_SIDE) {
        Debug_Log("StartOfFrame width invalid (%d)\n", jpeg->width);
        return 0;
    }
    jpeg->componentCount = JPEG_Byte(jpeg);
    if (jpeg->componentCount > 4) {
        Debug_Log("StartOfFrame count too large (%d)\n", jpeg->componentCount);
        return 0;
    }
    // The fixed part is 8 bytes including the length field, and each component adds 3: a picture
    // with three components has 17.
    if (length != 8 + 3 * jpeg->componentCount) {
        Debug_Log("StartOfFrame length invalid (%d != %d)\n", length, 8 + 3 * jpeg->componentCount);
        return 0;
    }
    for (int32_t i = 0; i < jpeg->componentCount; i++) {
        JPEGFrameComponent *c = &jpeg->components[i];
        c->id = JPEG_Byte(jpeg);
        int32_t sampling = JPEG_Byte(jpeg);
        // The upper four bits are the horizontal factor and the lower four the vertical: 0x21 is 2
        // across and 1 down.
        c->h = sampling >> 4;
        c->v = sampling & 0x0F;
        c->quantTable = JPEG_Byte(jpeg);
    }
    return 1;
}

static int JPEG_ReadHeader(JPEGStruct *jpeg)
{
    int32_t marker = 0;
    // Tables that precede the frame header are stored on the way, inside JPEG_ReadMarkers.
    if (!JPEG_ReadMarkers(jpeg, &marker))
        return 0;
    switch (marker) {
    case JPEG_SOF0:
    case JPEG_SOF1:
        return JPEG_ReadFrame(jpeg);
    case JPEG_SOF2:
        Debug_Log("Progressive is not supported\n");
        return 0;
    case JPEG_SOF9:
        Debug_Log("Arithmetic is not supported\n");
        return 0;
    default:
        Debug_Log("Unsupported marker (%d)\n", marker);
        return 0;
    }
}

static int JPEG_SetupDecoder(JPEGStruct *jpeg)
{
    if (jpeg->componentCount != 3) {
        Debug_Log("Invalid colorspace (%d)\n", jpeg->componentCount);
        return 0;
    }
    const JPEGFrameComponent *c = jpeg->components;
    // Chroma must have one block per MCU and luma one or two in each direction. JPEG_EmitMcuRow
    // depends on this when it maps pixels to chroma samples by halving or not at all.
    int chromaPlain = c[1].h == 1 && c[1].v == 1 && c[2].h == 1 && c[2].v == 1;
    int lumaKnown = (c[0].h == 1 || c[0].h == 2) && (c[0].v == 1 || c[0].v == 2);
    if (!chromaPlain || !lumaKnown) {
        Debug_Log("Invalid sample factor (%d:%d / %d:%d)\n", c[1].h, c[1].v, c[2].h, c[2].v);
        return 0;
    }
    jpeg->mcuWidth = 8 * c[0].h;
    jpeg->mcuHeight = 8 * c[0].v;
    // The luma blocks plus one block each for Cb and Cr: 6 when luma is 2 by 2.
    jpeg->blocksPerMcu = c[0].h * c[0].v + 2;
    // Rounded up, since the file codes whole MCUs even where the picture ends inside one. A width
    // of 100 with MCUs 16 wide needs 115 / 16 = 7 of them, or 42 blocks at 6 per MCU.
    jpeg->mcusPerRow = (jpeg->width + jpeg->mcuWidth - 1) / jpeg->mcuWidth;
    jpeg->mcuRows = (jpeg->height + jpeg->mcuHeight - 1) / jpeg->mcuHeight;
    jpeg->blocksPerRow = jpeg->mcusPerRow * jpeg->blocksPerMcu;
    if (jpeg->blocksPerRow > JPEG_MAX_BLOCKS_PER_ROW) {
        Debug_Log("Too many blocks per MCU row (%d > %d)\n", jpeg->blocksPerRow, JPEG_MAX_BLOCKS_PER_ROW);
        return 0;
    }
    return 1;
}

static int JPEG_ReadScan(JPEGStruct *jpeg)
{
    int32_t length = JPEG_Word(jpeg);
    int32_t count = JPEG_Byte(jpeg);
    // Two length bytes, the count, two bytes per component and three closing bytes: 12 for three
    // components.
    if (count < 1 || count > 4 || length != 6 + 2 * count) {
        Debug_Log("StartOfScan length invalid (%d / %d)\n", length - 3, count);
        return 0;
    }
    int32_t seen = 0;
    for (int32_t i = 0; i < count; i++) {
        int32_t selector = JPEG_Byte(jpeg);
        int32_t tables = JPEG_Byte(jpeg);
        int32_t index = 0;
        // The scan names components by id, while the rest of the decoder uses their index in the
        // frame.
        while (index < jpeg->componentCount && jpeg->components[index].id != selector)
            index++;
        if (index >= jpeg->componentCount) {
            Debug_Log("StartOfScan component frame count bad (%d >= %d)\n", index, jpeg->componentCount);
            return 0;
        }
        JPEGScanComponent *s = &jpeg->scan[i];
        s->frameIndex = index;
        s->dcSlot = tables >> 4;
        s->acSlot = (tables & 0x0F) + 4;
        // The DC value of a component's first block is coded as a difference from 0.
        s->prediction = 0;
        if (s->dcSlot >= 8 || s->acSlot >= 8) {
            Debug_Log("StartOfScan table slot out of range (%d / %d)\n", s->dcSlot, s->acSlot);
            return 0;
        }
        // Together with the count of three demanded below, this ensures that each component occurs
        // once. The coefficient buffer is sized for that: luma listed three times at 2 by 2 would
        // bring 12 blocks per MCU where 6 are allocated.
        if (seen & (1 << index)) {
            Debug_Log("StartOfScan lists component %d twice\n", selector);
            return 0;
        }
        seen |= 1 << index;
    }
    jpeg->scanCount = count;
    // Spectral selection and successive approximation: always 0-63 here.
    JPEG_Byte(jpeg);
    JPEG_Byte(jpeg);
    JPEG_Byte(jpeg);
    // One interleaved scan carries the whole picture; anything else is not ours.
    if (count != 3) {
        Debug_Log("StartOfScan must list the three components once (%d)\n", count);
        return 0;
    }
    // Checked once before decoding, because JPEG_DecodeBlock uses the tables without testing for
    // them. The quantization number is a whole byte from the frame header, so its range is tested
    // before it indexes the array.
    for (int32_t i = 0; i < count; i++) {
        const JPEGScanComponent *s = &jpeg->scan[i];
        if (!jpeg->huffman[s->dcSlot].present) {
            Debug_Log("No huffman table available 1 (%d)\n", s->dcSlot);
            return 0;
        }
        if (!jpeg->huffman[s->acSlot].present) {
            Debug_Log("No huffman table available 2 (%d)\n", s->acSlot);
            return 0;
        }
        int32_t q = jpeg->components[s->frameIndex].quantTable;
        if (q >= 4 || !jpeg->quantPresent[q]) {
            Debug_Log("No quantization table available (%d / %d)\n", q, i);
            return 0;
        }
    }
    jpeg->restartsLeft = jpeg->restartInterval;
    jpeg->nextRestart = 0;
    return 1;
}

static int JPEG_Begin(JPEGStruct *jpeg)
{
    if (!JPEG_FindStartOfImage(jpeg) || !JPEG_ReadHeader(jpeg) || !JPEG_SetupDecoder(jpeg))
        return 0;
    int32_t marker = 0;
    // Tables between the frame header and the scan are stored during this call, so they are in
    // place when JPEG_ReadScan looks for them.
    if (!JPEG_ReadMarkers(jpeg, &marker))
        return 0;
    if (marker == JPEG_EOI) {
        Debug_Log("No scan before the end of the image\n");
        return 0;
    }
    if (marker != JPEG_SOS) {
        Debug_Log("Unexpected marker (%d)\n", marker);
        return 0;
    }
    return JPEG_ReadScan(jpeg);
}

// ---- Entropy decoding ---------------------------------------------------------------

static int JPEG_ProcessRestart(JPEGStruct *jpeg)
{
    // What is left in the buffer is the padding of the finished interval. The marker is still in
    // the input, because JPEG_FillBits does not step over it.
    JPEG_ResetBits(jpeg);
    // One allowance of 1536 bytes for both loops, so damaged data cannot send the search through
    // the rest of the file.
    int32_t budget = 1536;
    int32_t b = 0;
    do {
        if (budget-- <= 0) {
            Debug_Log("Bad restart marker 1\n");
            return 0;
        }
        b = JPEG_Byte(jpeg);
    } while (b != 0xFF);
    do {
        if (budget-- <= 0) {
            Debug_Log("Bad restart marker 2\n");
            return 0;
        }
        b = JPEG_Byte(jpeg);
    } while (b == 0xFF);
    // Restart markers count from D0 to D7 and begin again; a marker out of turn means that data
    // was lost, and decoding stops.
    int32_t expected = JPEG_RST0 + jpeg->nextRestart;
    if (b != expected) {
        Debug_Log("Invalid restart marker (%d != %d)\n", b, expected);
        return 0;
    }
    // Intervals are coded independently, so DC differences start from 0 again.
    for (int32_t i = 0; i < jpeg->scanCount; i++)
        jpeg->scan[i].prediction = 0;
    jpeg->restartsLeft = jpeg->restartInterval;
    jpeg->nextRestart = (jpeg->nextRestart + 1) & 7;
    return 1;
}

// Decodes one block and multiplies it by its quantization values, storing it in row-major order.
// Coefficients that the file leaves out are not written, so the caller must have zeroed the block.
static int JPEG_DecodeBlock(JPEGStruct *jpeg, JPEGScanComponent *s, const uint16_t *q, int16_t *block)
{
    int32_t size = JPEG_DecodeSymbol(jpeg, &jpeg->huffman[s->dcSlot]);
    if (size > 15) {
        Debug_Log("DC coefficient size too large (%d)\n", size);
        return 0;
    }
    // The file holds the difference from the same component's previous block: a prediction of 10
    // and a difference of -3 give 7, and with q[0] = 16 the block stores 112. The prediction is
    // kept before multiplication, as the next difference refers to that value.
    s->prediction = static_cast<int16_t>(s->prediction + JPEG_Extend(jpeg, size));
    block[0] = static_cast<int16_t>(s->prediction * q[0]);
    const JPEGHuffmanTable *ac = &jpeg->huffman[s->acSlot];
    for (int32_t k = 1; k < 64;) {
        int32_t rs = JPEG_DecodeSymbol(jpeg, ac);
        // The upper four bits count the zeros to skip and the lower four give the size of the
        // value that follows. At k = 1, symbol 0x23 skips two places and reads 3 bits for k = 3,
        // which is position 16 of the block.
        int32_t r = rs >> 4;
        int32_t sz = rs & 0x0F;
        if (sz) {
            if (k + r > 63) {
                Debug_Log("Decoder failed 1 (%d / %d)\n", k, r);
                return 0;
            }
            k += r;
            block[JPEG_ZigZag[k]] = static_cast<int16_t>(JPEG_Extend(jpeg, sz) * q[k]);
            k++;
        } else if (r == 15) {
            // This symbol stands for sixteen zeros and no value. Reaching k = 64 exactly is
            // allowed and ends the loop.
            if (k + 15 > 63) {
                Debug_Log("Decoder failed 2 (%d)\n", k);
                return 0;
            }
            k += 16;
        } else {
            // End of block: the remaining coefficients keep the zeros they were cleared to.
            break;
        }
    }
    return 1;
}

static int JPEG_DecodeMcuRow(JPEGStruct *jpeg)
{
    // Clears the previous row's coefficients, since decoding writes just those present in the
    // data.
    std::memset(jpeg->coefficients, 0, static_cast<size_t>(jpeg->coefficientBytes));
    int16_t *block = jpeg->coefficients;
    for (int32_t m = 0; m < jpeg->mcusPerRow; m++) {
        if (jpeg->restartInterval) {
            // Tested before an MCU, not after one, so no restart marker is demanded behind the
            // last MCU of the picture. The countdown runs on from row to row.
            if (jpeg->restartsLeft == 0 && !JPEG_ProcessRestart(jpeg))
                return 0;
            jpeg->restartsLeft--;
        }
        for (int32_t i = 0; i < jpeg->scanCount; i++) {
            JPEGScanComponent *s = &jpeg->scan[i];
            const JPEGFrameComponent *c = &jpeg->components[s->frameIndex];
            const uint16_t *q = jpeg->quant[c->quantTable];
            // Blocks lie one after another in the order of the scan, and JPEG_EmitMcuRow walks
            // them in the same order.
            for (int32_t n = c->h * c->v; n > 0; n--, block += 64)
                if (!JPEG_DecodeBlock(jpeg, s, q, block))
                    return 0;
        }
    }
    return 1;
}

// ---- Inverse DCT ------------------------------------------------------------------------

static inline int16_t JPEG_Saturate16(double value)
{
    // Truncation toward zero, kept within 16 bits.
    if (value >= 32767.0)
        return 32767;
    if (value <= -32768.0)
        return -32768;
    return static_cast<int16_t>(value);
}

// One 8-point pass of the factorisation, unscaled: in[k * step] -> out[0..7].
static inline void JPEG_Idct8(double i0, double i1, double i2, double i3, double i4, double i5, double i6, double i7,
                              double *out)
{
    // The even inputs are combined first, into four sums. The odd ones make four offsets further
    // down, and each sum gives two mirrored outputs, once with its offset added and once
    // subtracted, such as out[0] and out[7].
    double z1 = (i2 + i6) * 0.541196100;
    double tmp2 = z1 + i6 * -1.847759065;
    double tmp3 = z1 + i2 * 0.765366865;
    double tmp0 = i0 + i4;
    double tmp1 = i0 - i4;
    double tmp10 = tmp0 + tmp3;
    double tmp13 = tmp0 - tmp3;
    double tmp11 = tmp1 + tmp2;
    double tmp12 = tmp1 - tmp2;

    // The temporaries are reused for the odd inputs; the even part lives on in tmp10 to tmp13.
    tmp0 = i7;
    tmp1 = i5;
    tmp2 = i3;
    tmp3 = i1;
    z1 = tmp0 + tmp3;
    double z2 = tmp1 + tmp2;
    double z3 = tmp0 + tmp2;
    double z4 = tmp1 + tmp3;
    double z5 = (z3 + z4) * 1.175875602;
    tmp0 *= 0.298631336;
    tmp1 *= 2.053119869;
    tmp2 *= 3.072711026;
    tmp3 *= 1.501321110;
    z1 *= -0.899976223;
    z2 *= -2.562915447;
    z3 = z3 * -1.961570560 + z5;
    z4 = z4 * -0.390180644 + z5;
    tmp0 += z1 + z3;
    tmp1 += z2 + z4;
    tmp2 += z2 + z3;
    tmp3 += z1 + z4;
    out[0] = tmp10 + tmp3;
    out[7] = tmp10 - tmp3;
    out[1] = tmp11 + tmp2;
    out[6] = tmp11 - tmp2;
    out[2] = tmp12 + tmp1;
    out[5] = tmp12 - tmp1;
    out[3] = tmp13 + tmp0;
    out[4] = tmp13 - tmp0;
}

// Rows first (results truncated to 16 bits, saturating), then columns: divided by
// 8, rounded to nearest, plus 128, clamped. Writes the 8 x 8 samples at out,
// stride bytes apart. A row whose coefficients 1-7 are 0 gives its coefficient 0
// in all eight places, exactly what the factorisation gives, so it is taken
// directly. The column pass runs on all eight columns at once (the loops over x
// vectorise); clamping before the conversion makes truncation a floor.
static void JPEG_InverseDct(const int16_t *block, uint8_t *out, int32_t stride)
{
    double rows[8][8];
    double r[8];
    for (int32_t y = 0; y < 8; y++) {
        const int16_t *in = block + 8 * y;
        if ((in[1] | in[2] | in[3] | in[4] | in[5] | in[6] | in[7]) == 0) {
            for (int32_t x = 0; x < 8; x++)
                rows[y][x] = in[0];
            continue;
        }
        JPEG_Idct8(in[0], in[1], in[2], in[3], in[4], in[5], in[6], in[7], r);
        for (int32_t x = 0; x < 8; x++)
            rows[y][x] = JPEG_Saturate16(r[x]);
    }
    double columns[8][8];
    for (int32_t x = 0; x < 8; x++) {
        double c[8];
        JPEG_Idct8(rows[0][x], rows[1][x], rows[2][x], rows[3][x], rows[4][x], rows[5][x], rows[6][x], rows[7][x], c);
        for (int32_t y = 0; y < 8; y++)
            columns[y][x] = c[y];
    }
    for (int32_t y = 0; y < 8; y++)
        for (int32_t x = 0; x < 8; x++) {
            // The two unscaled passes leave the result 8 times too large, hence 0.125. The 128
            // moves the signed range to that of a sample, and 0.5 rounds. A block with just
            // coefficient 0 set to 80 gives 10 + 128.5, stored as 138.
            double v = columns[y][x] * 0.125 + 128.5;
            v = v < 0.0 ? 0.0 : v > 255.0 ? 255.0 : v;
            out[y * stride + x] = static_cast<uint8_t>(static_cast<int32_t>(v));
        }
}

// ---- Output -----------------------------------------------------------------------------

static void JPEG_BuildColorTables(JPEGStruct *jpeg)
{
    for (int32_t i = 0; i < 256; i++) {
        // Chroma is stored around 128, which means no colour.
        float k = static_cast<float>(i - 128);
        jpeg->crR[i] = 1.402f * k + 0.5f;
        jpeg->cbB[i] = 1.772f * k + 0.5f;
        jpeg->crG[i] = -0.71414f * k;
        // Of the two green tables this one alone has the 0.5, because their entries are added and
        // the sum is rounded once.
        jpeg->cbG[i] = -0.34414f * k + 0.5f;
    }
}

// The tables carry +0.5, so rounding down makes them round to the nearest value on
// both sides of zero (truncation would round negative offsets up).
static inline int32_t JPEG_Floor(float value)
{
    auto truncated = static_cast<int32_t>(value);
    // Conversion cuts toward zero, so a negative fraction needs one less: -3.4 becomes -3, which
    // is greater, and then -4. For 3.4 the result stays 3.
    return truncated - (static_cast<float>(truncated) > value);
}

static inline uint8_t JPEG_Clamp255(int32_t v)
{
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// The green offset of every (Cb, Cr) pair, from the same single-precision tables:
// a sum and a rounding per pixel become one look-up. The same for every decode, so
// built once.
static const int16_t *JPEG_GreenTable(const JPEGStruct *jpeg)
{
    // Shared by all decoders. The first call reads cbG and crG, so JPEG_BuildColorTables must have
    // run; JPEG_Decode calls it before any scan.
    static int16_t table[65536];
    static bool built = false;
    if (!built) {
        for (int32_t cb = 0; cb < 256; cb++)
            for (int32_t cr = 0; cr < 256; cr++)
                table[cb << 8 | cr] = static_cast<int16_t>(JPEG_Floor(jpeg->cbG[cb] + jpeg->crG[cr]));
        built = true;
    }
    return table;
}

namespace {
// Rounded amounts to add to luma: red is indexed by Cr, blue by Cb, and green by both as cb * 256
// + cr. The green pointer refers to the shared static table and is not freed.
struct JPEGColorOffsets {
    int16_t red[256], blue[256];
    const int16_t *green;
};
} // namespace

static void JPEG_BuildOffsets(const JPEGStruct *jpeg, JPEGColorOffsets *offsets)
{
    for (int32_t i = 0; i < 256; i++) {
        offsets->red[i] = static_cast<int16_t>(JPEG_Floor(jpeg->crR[i]));
        offsets->blue[i] = static_cast<int16_t>(JPEG_Floor(jpeg->cbB[i]));
    }
    offsets->green = JPEG_GreenTable(jpeg);
}

// Writes B, G, R. With luma 100, Cb 128 and Cr 255 the offsets are 0, -91 and 178, giving 100, 9
// and 278, which is clamped to 255.
static inline void JPEG_ConvertPixel(const JPEGColorOffsets &o, int32_t luma, int32_t cb, int32_t cr, uint8_t *out)
{
    out[0] = JPEG_Clamp255(luma + o.blue[cb]);
    out[1] = JPEG_Clamp255(luma + o.green[cb << 8 | cr]);
    out[2] = JPEG_Clamp255(luma + o.red[cr]);
}

// The MCU row's blocks through the inverse DCT into the planes, then its picture
// rows through colour conversion into the output image.
static void JPEG_EmitMcuRow(JPEGStruct *jpeg, int32_t mcuRow)
{
    // The sample buffer holds the luma plane, then Cb, then Cr, for one MCU row. Strides cover
    // whole MCUs and can exceed the picture: a width of 100 with MCUs 16 wide gives 112 for luma
    // and 56 for chroma. The sizes must agree with sampleBytes in JPEG_DecodeScan.
    const int32_t lumaStride = jpeg->mcusPerRow * jpeg->mcuWidth;
    const int32_t chromaStride = jpeg->mcusPerRow * 8;
    uint8_t *luma = jpeg->samples;
    uint8_t *cb = luma + lumaStride * jpeg->mcuHeight;
    uint8_t *cr = cb + chromaStride * 8;
    const int16_t *block = jpeg->coefficients;
    const int32_t h = jpeg->components[0].h;
    const int32_t v = jpeg->components[0].v;
    for (int32_t m = 0; m < jpeg->mcusPerRow; m++) {
        for (int32_t i = 0; i < jpeg->scanCount; i++) {
            int32_t component = jpeg->scan[i].frameIndex;
            if (component == 0) {
                // An MCU's luma blocks come left to right, then top to bottom.
                for (int32_t by = 0; by < v; by++)
                    for (int32_t bx = 0; bx < h; bx++, block += 64)
                        JPEG_InverseDct(block, luma + (by * 8) * lumaStride + m * jpeg->mcuWidth + bx * 8, lumaStride);
            } else {
                JPEG_InverseDct(block, (component == 1 ? cb : cr) + m * 8, chromaStride);
                block += 64;
            }
        }
    }
    JPEGColorOffsets offsets;
    JPEG_BuildOffsets(jpeg, &offsets);
    // The last MCU row can reach below the picture: at height 100 with MCUs 16 high, row 6 has 100
    // - 96 = 4 rows to write.
    int32_t rows = jpeg->height - mcuRow * jpeg->mcuHeight;
    if (rows > jpeg->mcuHeight)
        rows = jpeg->mcuHeight;
    for (int32_t y = 0; y < rows; y++) {
        int32_t pictureRow = mcuRow * jpeg->mcuHeight + y;
        // Stored upside down: picture row 0 goes to the end of the buffer.
        uint8_t *out = jpeg->pixels + int64_t(jpeg->height - 1 - pictureRow) * jpeg->width * 3;
        const uint8_t *yRow = luma + y * lumaStride;
        // With two luma rows per chroma row, the division uses each chroma row twice.
        const uint8_t *cbRow = cb + (y / v) * chromaStride;
        const uint8_t *crRow = cr + (y / v) * chromaStride;
        // Chroma has been decoded all the same, as its bits lie between the luma blocks; here it
        // is ignored and the result is grey.
        if (jpeg->lumaOnly) {
            for (int32_t x = 0; x < jpeg->width; x++, out += 3)
                out[0] = out[1] = out[2] = yRow[x];
            continue;
        }
        if (h == 1) {
            for (int32_t x = 0; x < jpeg->width; x++, out += 3)
                JPEG_ConvertPixel(offsets, yRow[x], cbRow[x], crRow[x], out);
        } else {
            // Two neighbouring pixels share one chroma sample, without blending.
            for (int32_t x = 0; x < jpeg->width; x++, out += 3)
                JPEG_ConvertPixel(offsets, yRow[x], cbRow[x >> 1], crRow[x >> 1], out);
        }
    }
}

static int JPEG_DecodeScan(JPEGStruct *jpeg)
{
    jpeg->coefficientBytes = jpeg->blocksPerRow * 64 * 2;
    jpeg->coefficients = static_cast<int16_t *>(Memory_Alloc(jpeg->coefficientBytes, OZUL_HERE));
    jpeg->sampleBytes = jpeg->mcusPerRow * (jpeg->mcuWidth * jpeg->mcuHeight + 2 * 64);
    jpeg->samples = static_cast<uint8_t *>(Memory_Alloc(jpeg->sampleBytes, OZUL_HERE));
    jpeg->pixelBytes = jpeg->width * jpeg->height * 3;
    jpeg->pixels = static_cast<uint8_t *>(Memory_Alloc(jpeg->pixelBytes, OZUL_HERE));
    JPEG_ResetBits(jpeg);
    for (int32_t row = 0; row < jpeg->mcuRows; row++) {
        // Buffers are left as they are on failure; JPEG_Decode frees them.
        if (!JPEG_DecodeMcuRow(jpeg))
            return 0;
        JPEG_EmitMcuRow(jpeg, row);
    }
    JPEG_ResetBits(jpeg);
    // Reads on to the next marker that JPEG_ReadMarkers returns. Which one it is does not matter,
    // but a bad segment before it fails the whole decode. If the input has ended, the supplied end
    // marker satisfies it.
    int32_t marker = 0;
    return JPEG_ReadMarkers(jpeg, &marker);
}

static void JPEG_Reset(JPEGStruct *jpeg)
{
    // Must precede the clearing below, which wipes the pointers and sizes needed for the frees.
    JPEG_FreeBuffers(jpeg);
    int32_t lumaOnly = jpeg->lumaOnly;
    std::memset(static_cast<void *>(jpeg), 0, sizeof(JPEGStruct));
    jpeg->tag = JPEGTag;
    jpeg->lumaOnly = lumaOnly;
}

int JPEG_Decode(JPEGStruct *jpeg, const void *buffer, int32_t size)
{
    JPEG_Check(jpeg);
    OZUL_CHECK_POINTER(buffer);
    JPEG_Reset(jpeg);
    // The colour tables are part of the object and were just cleared, so they are rebuilt for each
    // decode.
    JPEG_BuildColorTables(jpeg);
    jpeg->input = static_cast<const uint8_t *>(buffer);
    // A negative size counts as empty input, which fails at the search for the start of the image.
    jpeg->inputSize = size < 0 ? 0 : size;
    if (JPEG_Begin(jpeg) && JPEG_DecodeScan(jpeg)) {
        // The input belongs to the caller and is not kept past the call.
        jpeg->input = nullptr;
        jpeg->inputSize = 0;
        return 1;
    }
    // Rows decoded before the failure are discarded, so JPEG_GetImage then answers 0 with a NULL
    // picture.
    JPEG_FreeBuffers(jpeg);
    jpeg->width = jpeg->height = 0;
    jpeg->input = nullptr;
    jpeg->inputSize = 0;
    return 0;
}

// Lends the decoder's own buffer: rows of width * 3 bytes without padding, bottom row first. The
// pointer is invalid after the next decode or JPEG_Destroy.
int JPEG_GetImage(JPEGStruct *jpeg, const uint8_t **pixels, int32_t *width, int32_t *height)
{
    JPEG_Check(jpeg);
    OZUL_CHECK_POINTER(pixels);
    OZUL_CHECK_POINTER(width);
    OZUL_CHECK_POINTER(height);
    *pixels = jpeg->pixels;
    *width = jpeg->pixels ? jpeg->width : 0;
    *height = jpeg->pixels ? jpeg->height : 0;
    return jpeg->pixels != nullptr;
}

int JPEG_CopyToBitmap(JPEGStruct *jpeg, BitmapStruct *bitmap)
{
    JPEG_Check(jpeg);
    // Without a decoded picture the bitmap is set to 0 x 0, and that counts as success if the
    // bitmap accepts it.
    int32_t width = jpeg->pixels ? jpeg->width : 0;
    int32_t height = jpeg->pixels ? jpeg->height : 0;
    if (!Bitmap_SetSize(bitmap, width, height))
        return 0;
    if (width == 0 || height == 0)
        return 1;
    int32_t w = 0, h = 0, stride = 0;
    uint8_t *pixels = nullptr;
    Bitmap_GetInfo(bitmap, &w, &h, &stride, &pixels);
    for (int32_t y = 0; y < height; y++) {
        // Rows keep their bottom-first order. The source is tightly packed, while the bitmap is
        // stepped by its own stride.
        const uint8_t *in = jpeg->pixels + int64_t(y) * width * 3;
        uint8_t *out = pixels + int64_t(y) * stride;
        for (int32_t x = 0; x < width; x++, in += 3, out += 4) {
            out[0] = in[0];
            out[1] = in[1];
            out[2] = in[2];
            out[3] = 255;
        }
    }
    return 1;
}
