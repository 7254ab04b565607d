// Fuzz target: text laid out and drawn with the in-test font on a canvas whose
// buffer sits inside a guard border; the fitting operations run on the same text.
// Four leading bytes choose the layout flags, the box size and the origin.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/test_font.h"
#include "ui/bmpfont.h"
#include "ui/canvas.h"

namespace {
// Draws the input text into a 24 by 16 pixel window inside a 32 by 24 buffer, then aborts if a
// byte outside the window has changed. Font and canvas are built once and kept between runs, while
// the buffer is new each run and has to be attached before drawing. The fitting and measuring
// results are not checked.
constexpr int kWidth = 24, kHeight = 16, kGuard = 4;
constexpr int kOuterWidth = kWidth + 2 * kGuard, kOuterHeight = kHeight + 2 * kGuard;
constexpr uint8_t kGuardByte = 0x5A;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static BitmapFontStruct *font = [] {
        BitmapFontStruct *created = nullptr;
        BitmapFont_Create(&created);
        std::vector<uint8_t> sheet = test_font::WhiteSheet(4, 4);
        std::string info = test_font::TextFontInfo();
        BitmapFont_Load(created, sheet.data(), info.c_str(), int32_t(info.size()), int32_t(sheet.size()));
        return created;
    }();
    static CanvasStruct *canvas = [] {
        CanvasStruct *created = nullptr;
        Canvas_Create(&created);
        return created;
    }();
    if (size < 4 || size > 4096)
        return 0;
    std::vector<uint8_t> buffer(size_t(kOuterWidth) * kOuterHeight * 4, kGuardByte);
    // Skips 4 rows of 32 pixels and 4 pixels more: the window starts at byte (4 * 32 + 4) * 4 =
    // 528.
    uint8_t *inner = buffer.data() + (size_t(kGuard) * kOuterWidth + kGuard) * 4;
    for (int y = 0; y < kHeight; y++)
        std::memset(inner + size_t(y) * kOuterWidth * 4, 0, size_t(kWidth) * 4);
    // The stride is the outer row's 128 bytes, so a write just past the window's right edge lands
    // in the guard columns, not in its next row.
    Canvas_SetBuffer(canvas, inner, kWidth, kHeight, kOuterWidth * 4);
    // Signed bytes divided by 4 give -32 to 31, enough to push the origin outside the window on
    // either side.
    Canvas_SetOrigin(canvas, int8_t(data[2]) / 4, int8_t(data[3]) / 4);
    std::string text(reinterpret_cast<const char *>(data + 4), size - 4);
    // Both sizes run from 0 to 31 and share two bits of the byte: 0x08 gives 8 by 1, 0xFF gives 31
    // by 31.
    int32_t width = data[1] & 0x1F, height = data[1] >> 3;
    Canvas_DrawText(canvas, text.c_str(), font, 0xC0FFFFFF, width, height, data[0]);
    int32_t bytes = 0, extent = 0, dots = 0;
    Canvas_FitTextWordBreak(font, text.c_str(), -1, width, 3, 12, 3, &bytes, &extent);
    Canvas_FitTextEllipsis(font, text.c_str(), width, 3, 12, 3, &bytes, &extent, &dots);
    Canvas_MeasureText(font, text.c_str(), int32_t(text.size() / 2), 3, 12, 3, &extent, nullptr);
    for (int y = 0; y < kOuterHeight; y++)
        for (int x = 0; x < kOuterWidth; x++) {
            bool guard = x < kGuard || y < kGuard || x >= kGuard + kWidth || y >= kGuard + kHeight;
            const uint8_t *p = buffer.data() + (size_t(y) * kOuterWidth + size_t(x)) * 4;
            if (guard && (p[0] != kGuardByte || p[1] != kGuardByte || p[2] != kGuardByte || p[3] != kGuardByte))
                std::abort();
        }
    return 0;
}
