// A small BMP writer and an in-test bitmap font whose glyphs are solid boxes, for
// the font, text and canvas tests and the text fuzz target.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test_font {

inline void Put16(std::vector<uint8_t> &out, uint32_t v)
{
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

inline void Put32(std::vector<uint8_t> &out, uint32_t v)
{
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

// A 24-bit BMP; pixel(x, y) gives B, G, R with y from the top.
template <typename Pixel>
std::vector<uint8_t> Bmp24(int width, int height, Pixel pixel)
{
    const int row = (width * 3 + 3) / 4 * 4;
    std::vector<uint8_t> out{'B', 'M'};
    Put32(out, uint32_t(54 + row * height));
    Put32(out, 0);
    Put32(out, 54);
    Put32(out, 40);
    Put32(out, uint32_t(width));
    Put32(out, uint32_t(height));
    Put16(out, 1);
    Put16(out, 24);
    for (int i = 0; i < 6; i++)
        Put32(out, 0);
    for (int y = height - 1; y >= 0; y--) {
        size_t start = out.size();
        for (int x = 0; x < width; x++) {
            uint32_t bgr = pixel(x, y);
            out.push_back(uint8_t(bgr >> 16));
            out.push_back(uint8_t(bgr >> 8));
            out.push_back(uint8_t(bgr));
        }
        out.resize(start + size_t(row));
    }
    return out;
}

// A white sheet of width x height.
inline std::vector<uint8_t> WhiteSheet(int width, int height)
{
    return Bmp24(width, height, [](int, int) { return 0xFFFFFFu; });
}

// The text font: ascent 4, descent 1, average width 3. 'A' and 'V' are 2 x 4
// boxes advancing 3, kerned -1 as "AV"; 'a' to 'z' are 1 x 3 boxes advancing 2;
// '.' is 1 x 1 advancing 1. 'Z' and the space have no glyph. All glyphs share the
// sheet's white corner.
inline std::string TextFontInfo()
{
    std::string glyphs;
    int count = 0;
    auto glyph = [&](int code, int w, int h, int yOffset, int advance) {
        glyphs += std::to_string(code) + " 0 0 " + std::to_string(w) + " " + std::to_string(h) + " 0 " +
                  std::to_string(yOffset) + " " + std::to_string(advance) + " 0\n";
        count++;
    };
    glyph('A', 2, 4, 4, 3);
    glyph('V', 2, 4, 4, 3);
    glyph('.', 1, 1, 1, 1);
    for (int c = 'a'; c <= 'z'; c++)
        glyph(c, 1, 3, 3, 2);
    return "4 1 3 " + std::to_string(count) + " 1\n" + glyphs + "65 86 -1\n";
}

} // namespace test_font
