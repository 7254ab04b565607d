// jpeg.h — JPEG pictures read from memory: Huffman-coded baseline or extended
// sequential DCT, 8-bit samples, three components (Y, Cb, Cr) in one interleaved
// scan, luma sampled 1x1, 2x1, 1x2 or 2x2 over 1x1 chroma. Everything else is
// refused with one log line. UI thread only.
#pragma once

#include <cstdint>

struct BitmapStruct;

extern const char JPEGTag[];

constexpr int32_t JPEG_MAX_SIDE = 4096;
constexpr int32_t JPEG_MAX_BLOCKS_PER_ROW = 1572;

struct JPEGHuffmanTable {
    int32_t present;
    uint8_t counts[17]; // codes per length 1-16
    uint8_t symbols[256];
    // Decoding: codes up to 8 bits in one look-up (length << 8 | symbol, 0 for
    // longer codes); longer ones by their canonical ranges.
    uint16_t lookup[256];
    int32_t maxCode[18]; // largest code of each length, -1 when none
    int32_t valueOffset[17];
};

struct JPEGFrameComponent {
    int32_t id;
    int32_t h, v; // sampling factors
    int32_t quantTable;
};

struct JPEGScanComponent {
    int32_t frameIndex;
    int32_t dcSlot, acSlot;
    int16_t prediction; // kept to 16 bits, like the products it feeds
};

struct JPEGStruct {
    const char *tag; // JPEGTag
    const uint8_t *input;
    int32_t inputSize;
    int32_t position;
    int32_t fillerToggle; // past the end the input reads FF D9 FF D9 ...
    uint64_t bits;
    int32_t bitCount;

    int32_t width, height;
    int32_t componentCount;
    JPEGFrameComponent components[4];
    int32_t quantPresent[4];
    uint16_t quant[4][64]; // zig-zag order, as read
    JPEGHuffmanTable huffman[8];
    int32_t scanCount;
    JPEGScanComponent scan[4];
    int32_t restartInterval, restartsLeft, nextRestart;

    int32_t mcuWidth, mcuHeight, blocksPerMcu;
    int32_t mcusPerRow, mcuRows, blocksPerRow;
    int16_t *coefficients; // 64 per block of one MCU row
    int32_t coefficientBytes;
    uint8_t *samples; // Y, Cb and Cr planes of one MCU row
    int32_t sampleBytes;

    float crR[256], cbB[256], crG[256], cbG[256];
    int32_t lumaOnly; // test hook: B = G = R = Y, no colour conversion

    uint8_t *pixels; // width x height x 3 bytes, B G R, rows bottom-up
    int32_t pixelBytes;
};

int JPEG_Create(JPEGStruct **jpeg);
int JPEG_Destroy(JPEGStruct **jpeg);

// Decodes the whole file into the decoder's output image, after releasing the
// previous one. 1 on success; 0 after one log line on refusal (the output is then
// empty). A NULL buffer is fatal.
int JPEG_Decode(JPEGStruct *jpeg, const void *buffer, int32_t size);

// Sizes the bitmap to the picture and copies it as (B, G, R, 255). 1, or 0 when the
// bitmap refused the size.
int JPEG_CopyToBitmap(JPEGStruct *jpeg, BitmapStruct *bitmap);

// 1 and the output image (rows bottom-up, B G R) and its size; 0 when empty.
int JPEG_GetImage(JPEGStruct *jpeg, const uint8_t **pixels, int32_t *width, int32_t *height);

// Test hook: with the flag set, decodes write the luma plane into all three bytes.
int JPEG_SetLumaOnly(JPEGStruct *jpeg, int32_t flag);
