// A small writer of BMP files for tests: file header, 40-byte information header,
// colour table and the pixel data as given (rows padded to 4 bytes when built from
// rows). Fields can be patched afterwards at their file offsets (BMP_OFFSET_*).
#pragma once

#include <cstdint>
#include <vector>

enum : size_t {
    BMP_OFFSET_FILE_SIZE = 2,
    BMP_OFFSET_RESERVED1 = 6,
    BMP_OFFSET_RESERVED2 = 8,
    BMP_OFFSET_OFF_BITS = 10,
    BMP_OFFSET_INFO_SIZE = 14,
    BMP_OFFSET_WIDTH = 18,
    BMP_OFFSET_HEIGHT = 22,
    BMP_OFFSET_PLANES = 26,
    BMP_OFFSET_BIT_COUNT = 28,
    BMP_OFFSET_COMPRESSION = 30,
    BMP_OFFSET_CLR_USED = 46,
    BMP_OFFSET_CLR_IMPORTANT = 50,
};

inline void Bmp_Put16(std::vector<uint8_t> &file, size_t offset, uint32_t value)
{
    file[offset] = static_cast<uint8_t>(value);
    file[offset + 1] = static_cast<uint8_t>(value >> 8);
}

inline void Bmp_Put32(std::vector<uint8_t> &file, size_t offset, uint32_t value)
{
    for (int i = 0; i < 4; i++)
        file[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

struct BmpFile {
    int32_t width = 0;
    int32_t height = 0; // negative: rows stored top-down
    uint16_t bits = 24;
    uint32_t compression = 0;
    uint32_t clrUsed = 0;
    std::vector<uint32_t> palette; // 0x00RRGGBB, written as B, G, R, 0
    std::vector<uint8_t> data;     // the pixel data, as stored

    // Appends one stored row, padded to a multiple of 4 bytes.
    BmpFile &Row(std::vector<uint8_t> row)
    {
        while (row.size() % 4)
            row.push_back(0);
        data.insert(data.end(), row.begin(), row.end());
        return *this;
    }

    std::vector<uint8_t> Build() const
    {
        size_t offBits = 54 + 4 * palette.size();
        std::vector<uint8_t> file(offBits, 0);
        file[0] = 'B';
        file[1] = 'M';
        Bmp_Put32(file, BMP_OFFSET_OFF_BITS, static_cast<uint32_t>(offBits));
        Bmp_Put32(file, BMP_OFFSET_INFO_SIZE, 40);
        Bmp_Put32(file, BMP_OFFSET_WIDTH, static_cast<uint32_t>(width));
        Bmp_Put32(file, BMP_OFFSET_HEIGHT, static_cast<uint32_t>(height));
        Bmp_Put16(file, BMP_OFFSET_PLANES, 1);
        Bmp_Put16(file, BMP_OFFSET_BIT_COUNT, bits);
        Bmp_Put32(file, BMP_OFFSET_COMPRESSION, compression);
        Bmp_Put32(file, 34, static_cast<uint32_t>(data.size()));
        Bmp_Put32(file, BMP_OFFSET_CLR_USED, clrUsed);
        for (size_t i = 0; i < palette.size(); i++)
            Bmp_Put32(file, 54 + 4 * i, palette[i] & 0xFFFFFF);
        file.insert(file.end(), data.begin(), data.end());
        Bmp_Put32(file, BMP_OFFSET_FILE_SIZE, static_cast<uint32_t>(file.size()));
        return file;
    }
};
