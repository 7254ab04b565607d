// Image decoding beside the reference libraries in the same process: JPEG pictures
// against libjpeg-turbo (accurate integer DCT, no fancy upsampling, its SIMD off
// unless QUENBRY_BENCH_JPEG_SIMD=1 is set, since it reads JSIMD_FORCENONE once at
// its first use), GIF files to palette indices against giflib's DGifSlurp, and a
// skin-sized set of pictures and fonts loaded through masked images and fonts.
// The reference libraries are linked into this benchmark only.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gif_lib.h>
#include <jpeglib.h>

#include "platform/kernel.h"
#include "tests/support/test_font.h"
#include "ui/bitmap.h"
#include "ui/bmpfont.h"
#include "ui/gif.h"
#include "ui/jpeg.h"
#include "ui/maskedimage.h"
#include "ui/property.h"
#include "ui/skin.h"

namespace {

// Before any libjpeg call: its SIMD choice is made once, at the first use.
const bool kSimdChoice = [] {
    // Runs before the benchmarks below are registered, since initialisers in one file run in order
    // of definition. Only the exact value "1" leaves SIMD alone: unset, "0" or "yes" all force it
    // off.
    const char *simd = std::getenv("QUENBRY_BENCH_JPEG_SIMD");
    if (!(simd && std::strcmp(simd, "1") == 0))
        setenv("JSIMD_FORCENONE", "1", 1);
    return true;
}();

// A photograph-like picture: gradients, soft shapes and fine noise.
std::vector<uint8_t> Picture(int width, int height)
{
    // Widening to size_t first keeps the product out of int, so large sizes do not overflow.
    std::vector<uint8_t> rgb(size_t(width) * height * 3);
    uint32_t seed = 99;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            // The seed is fixed and unsigned arithmetic wraps modulo 2^32, so each run encodes the
            // same picture and timings stay comparable.
            seed = seed * 1664525 + 1013904223;
            // The top four bits give 0 to 15, so the noise is -8 to 7. The low bits of such a
            // generator repeat after short periods and would show as a pattern.
            int noise = int(seed >> 28) - 8;
            int dx = x - width / 2, dy = y - height / 3;
            // A brighter disc a quarter of the height in radius: at 1024 x 768 it is centred on
            // (512, 256) with radius 192. Comparing squares avoids a root.
            int disc = dx * dx + dy * dy < (height / 4) * (height / 4) ? 60 : 0;
            uint8_t *p = &rgb[(size_t(y) * width + x) * 3];
            // Clamping has to come before the narrowing: at x = 0 with noise -8 the sum is -8,
            // which would wrap to 248 and put bright specks on the dark edge.
            p[0] = uint8_t(std::clamp(x * 200 / width + disc + noise, 0, 255));
            p[1] = uint8_t(std::clamp(y * 180 / height + 40 + noise, 0, 255));
            // Squares of 40 pixels alternate between 80 and 170, less 60 inside the disc, which
            // gives the encoder hard edges beside the smooth gradients.
            p[2] = uint8_t(std::clamp(((x / 40 + y / 40) & 1) * 90 + 80 - disc + noise, 0, 255));
        }
    return rgb;
}

// Compresses Picture() at quality 90 into memory. The sampling factors apply to luma against
// chroma at 1 x 1: 2, 2 halves the chroma both ways, 1, 1 keeps it at full size.
std::vector<uint8_t> EncodeJpeg(int width, int height, int hSampling, int vSampling)
{
    std::vector<uint8_t> rgb = Picture(width, height);
    jpeg_compress_struct c{};
    jpeg_error_mgr error{};
    // The standard handler ends the process on a fatal error, which is why no call below is
    // checked. It must be in place before the create call, which can already report through it.
    c.err = jpeg_std_error(&error);
    jpeg_create_compress(&c);
    // A null buffer with size 0 makes libjpeg allocate and grow its own; it then belongs to this
    // function.
    unsigned char *out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = JDIMENSION(width);
    c.image_height = JDIMENSION(height);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    // Set after jpeg_set_defaults, which needs the input colour space and writes its own sampling
    // factors over whatever was there.
    c.comp_info[0].h_samp_factor = hSampling;
    c.comp_info[0].v_samp_factor = vSampling;
    jpeg_start_compress(&c, TRUE);
    // jpeg_write_scanlines advances next_scanline, so the loop has no counter of its own.
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = &rgb[size_t(c.next_scanline) * width * 3];
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    // The pointer and size are final only once jpeg_finish_compress has flushed. Destroying the
    // compressor does not release this buffer, hence the separate free.
    std::vector<uint8_t> bytes(out, out + size);
    jpeg_destroy_compress(&c);
    std::free(out);
    return bytes;
}

const std::vector<uint8_t> &Jpeg420()
{
    // Encoded once, at the first call and outside the timed loops; both decoders then read the
    // same bytes.
    static const std::vector<uint8_t> bytes = EncodeJpeg(1024, 768, 2, 2);
    return bytes;
}

const std::vector<uint8_t> &Jpeg444()
{
    // Full-size chroma means 3 samples a pixel to decode, against 1.5 with 2 x 2 sampling.
    static const std::vector<uint8_t> bytes = EncodeJpeg(1024, 768, 1, 1);
    return bytes;
}

void JpegOurs(benchmark::State &state, const std::vector<uint8_t> &bytes)
{
    // One decoder object serves all the iterations, so its creation is not timed; the reference
    // below sets up and destroys its own in each.
    JPEGStruct *jpeg = nullptr;
    JPEG_Create(&jpeg);
    for (auto _ : state) {
        if (!JPEG_Decode(jpeg, bytes.data(), int32_t(bytes.size())))
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(jpeg->pixels);
    }
    // Items are pixels, 786,432 an iteration at 1024 x 768. The size is read from the decoder, so
    // this must precede the destroy.
    state.SetItemsProcessed(state.iterations() * jpeg->width * jpeg->height);
    JPEG_Destroy(&jpeg);
}

void JpegReference(benchmark::State &state, const std::vector<uint8_t> &bytes)
{
    // Kept outside the loop so that only the first iteration pays for the allocation.
    std::vector<uint8_t> out;
    int64_t pixels = 0;
    for (auto _ : state) {
        jpeg_decompress_struct d{};
        jpeg_error_mgr error{};
        d.err = jpeg_std_error(&error);
        jpeg_create_decompress(&d);
        jpeg_mem_src(&d, bytes.data(), static_cast<unsigned long>(bytes.size()));
        jpeg_read_header(&d, TRUE);
        // These choices belong between the header read, which fills in defaults, and the start,
        // which fixes them for the decode.
        d.dct_method = JDCT_ISLOW;
        d.do_fancy_upsampling = FALSE;
        d.out_color_space = JCS_EXT_BGR;
        jpeg_start_decompress(&d);
        out.resize(size_t(d.output_width) * d.output_height * 3);
        while (d.output_scanline < d.output_height) {
            // Rows are stored bottom up, blue first and unpadded: of 768 lines, scanline 0 lands
            // in row 767, at 3072 bytes a row for a width of 1024.
            JSAMPROW row = &out[size_t(d.output_height - 1 - d.output_scanline) * d.output_width * 3];
            jpeg_read_scanlines(&d, &row, 1);
        }
        pixels = int64_t(d.output_width) * d.output_height;
        // libjpeg treats finishing before all scanlines are read as a fatal error, so the loop
        // above must run to the full height.
        jpeg_finish_decompress(&d);
        jpeg_destroy_decompress(&d);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * pixels);
    state.SetLabel(std::getenv("JSIMD_FORCENONE") ? "libjpeg-turbo, SIMD off" : "libjpeg-turbo, SIMD on");
}

BENCHMARK_CAPTURE(JpegOurs, 1024x768_2x2, Jpeg420())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(JpegReference, 1024x768_2x2, Jpeg420())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(JpegOurs, 1024x768_1x1, Jpeg444())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(JpegReference, 1024x768_1x1, Jpeg444())->Unit(benchmark::kMillisecond);

// ---- GIF ------------------------------------------------------------------------------

int GifWrite(GifFileType *file, const GifByteType *data, int length)
{
    // UserData is the vector handed to EGifOpen. Returning the full length tells giflib that the
    // write succeeded.
    auto *out = static_cast<std::vector<uint8_t> *>(file->UserData);
    out->insert(out->end(), data, data + length);
    return length;
}

// 256 colours: a dithered picture (long runs and short ones), or pure noise.
std::vector<uint8_t> EncodeGif(int width, int height, bool noise)
{
    std::vector<uint8_t> out;
    int error = 0;
    GifFileType *file = EGifOpen(&out, GifWrite, &error);
    GifColorType colours[256];
    for (int i = 0; i < 256; i++)
        colours[i] = {GifByteType(i), GifByteType(255 - i), GifByteType(i * 7)};
    // giflib takes only palette sizes that are powers of two. The screen descriptor gets its own
    // copy of the map, so this one is freed separately at the end.
    ColorMapObject *map = GifMakeMapObject(256, colours);
    EGifPutScreenDesc(file, width, height, 8, 0, map);
    // With no local map the image uses the global palette. giflib wants this order: screen, image,
    // then exactly height lines.
    EGifPutImageDesc(file, 0, 0, width, height, false, nullptr);
    std::vector<GifPixelType> row(static_cast<size_t>(width));
    uint32_t seed = 5;
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            seed = seed * 1664525 + 1013904223;
            // Noise takes the top eight bits, which leaves LZW little to match. The picture steps
            // by 3 each 7 columns and by 1 each 5 rows, plus a random bit: at (799, 599) 342 + 119
            // = 461 wraps to index 205, or 206 with the bit set.
            row[size_t(x)] = noise ? GifPixelType(seed >> 24) : GifPixelType(((x / 7) * 3 + (y / 5) + ((seed >> 30) & 1)) & 0xFF);
        }
        EGifPutLine(file, row.data(), width);
    }
    // Closing writes the trailer, so the vector is a complete file only after this.
    EGifCloseFile(file, &error);
    GifFreeMapObject(map);
    return out;
}

const std::vector<uint8_t> &GifPicture()
{
    static const std::vector<uint8_t> bytes = EncodeGif(800, 600, false);
    return bytes;
}

const std::vector<uint8_t> &GifNoise()
{
    static const std::vector<uint8_t> bytes = EncodeGif(800, 600, true);
    return bytes;
}

void GifOurs(benchmark::State &state, const std::vector<uint8_t> &bytes)
{
    GIFStruct *gif = nullptr;
    GIF_Create(&gif);
    for (auto _ : state)
        if (!GIF_Load(gif, bytes.data(), int32_t(bytes.size())))
            state.SkipWithError("decode failed");
    state.SetItemsProcessed(state.iterations() * gif->screenWidth * gif->screenHeight);
    GIF_Destroy(&gif);
}

// A read cursor over bytes it does not own; the vector must outlive the decode.
struct GifInput {
    const std::vector<uint8_t> *bytes;
    size_t at;
};

int GifRead(GifFileType *file, GifByteType *data, int length)
{
    auto *in = static_cast<GifInput *>(file->UserData);
    // The position never passes the size, so the subtraction cannot wrap. At the end the count
    // falls short, down to 0, which giflib takes as a failed read.
    size_t n = std::min(size_t(length), in->bytes->size() - in->at);
    std::memcpy(data, in->bytes->data() + in->at, n);
    in->at += n;
    return int(n);
}

void GifReference(benchmark::State &state, const std::vector<uint8_t> &bytes)
{
    int64_t pixels = 0;
    for (auto _ : state) {
        // A fresh cursor for each iteration, or the second decode would start at the end of the
        // data.
        GifInput in{&bytes, 0};
        int error = 0;
        GifFileType *file = DGifOpen(&in, GifRead, &error);
        if (!file || DGifSlurp(file) != GIF_OK)
            state.SkipWithError("giflib failed");
        // Size and raster are used before the close, which frees them.
        pixels = int64_t(file->SWidth) * file->SHeight;
        benchmark::DoNotOptimize(file->SavedImages[0].RasterBits);
        DGifCloseFile(file, &error);
    }
    state.SetItemsProcessed(state.iterations() * pixels);
    state.SetLabel("giflib DGifSlurp");
}

BENCHMARK_CAPTURE(GifOurs, 800x600_picture, GifPicture())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(GifReference, 800x600_picture, GifPicture())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(GifOurs, 800x600_noise, GifNoise())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(GifReference, 800x600_noise, GifNoise())->Unit(benchmark::kMillisecond);

// ---- A skin's pictures and fonts ----------------------------------------------------------

struct SkinFiles {
    std::map<std::string, std::vector<uint8_t>> files;
    // Serves the skin's files from memory in two steps: a null buffer asks for the size, a second
    // call copies the bytes. The copy has no bound of its own, so the buffer must hold the size
    // reported. An unknown name returns 0.
    static int Load(SkinStruct *, void *handle, const char *name, void *buffer, int32_t *size)
    {
        auto &files = static_cast<SkinFiles *>(handle)->files;
        auto it = files.find(name);
        if (it == files.end())
            return 0;
        if (!buffer) {
            *size = int32_t(it->second.size());
            return 1;
        }
        std::memcpy(buffer, it->second.data(), it->second.size());
        return 1;
    }
};

// A demo-sized skin: a 800 x 600 JPEG background with a GIF mask, twelve 120 x 32
// BMP buttons, eight GIF icons of 32 x 32, and three fonts of 96 glyphs.
void SkinLoad(benchmark::State &state)
{
    PlatformTest_ClockInstall(-1);
    SkinFiles skinFiles;
    auto &files = skinFiles.files;
    files["back.jpg"] = EncodeJpeg(800, 600, 2, 2);
    files["back-mask.gif"] = EncodeGif(800, 600, false);
    // The factors keep each channel within its byte: x * 2 + i reaches 249 and y * 8 reaches 248,
    // so neither spills into the next.
    for (int i = 0; i < 12; i++)
        files["button" + std::to_string(i) + ".bmp"] =
            test_font::Bmp24(120, 32, [i](int x, int y) { return uint32_t((x * 2 + i) << 16 | (y * 8) << 8 | 0x40); });
    // Even icons are noise and odd ones the dithered picture, so both kinds of LZW data are
    // loaded.
    for (int i = 0; i < 8; i++)
        files["icon" + std::to_string(i) + ".gif"] = EncodeGif(32, 32, i % 2 == 0);
    std::string info = "12 4 7 96 0\n";
    // Lays codes 32 to 127 on a grid of 16 columns by 6 rows, cells of 8 x 16, which fills the 128
    // x 96 sheet. Code 65 goes to x = 8, y = 32.
    for (int c = 32; c < 128; c++)
        info += std::to_string(c) + " " + std::to_string((c % 16) * 8) + " " + std::to_string((c / 16 - 2) * 16) +
                " 7 15 0 12 8 0\n";
    std::vector<uint8_t> sheet = test_font::Bmp24(128, 96, [](int x, int y) { return (x + y) % 3 ? 0xFFFFFFu : 0u; });
    SkinStruct *skin = nullptr;
    Skin_Create(&skin);
    // The skin is given the address of skinFiles, which therefore has to stay alive as long as
    // loads can happen.
    Skin_SetLoadCallback(skin, SkinFiles::Load, &skinFiles);
    for (auto _ : state) {
        std::vector<MaskedImageStruct *> images;
        // One property carries both names in turn, so the image name must be handed over before
        // the string is replaced by the mask's.
        auto load = [&](const std::string &name, const char *mask) {
            MaskedImageStruct *image = nullptr;
            MaskedImage_Create(&image);
            PropertyStruct *value = nullptr;
            Property_Create(&value);
            Property_SetString(value, name.c_str());
            MaskedImage_SetImageName(image, value);
            Property_SetString(value, mask);
            MaskedImage_SetMaskName(image, value);
            Property_Free(&value);
            BitmapStruct *bitmap = nullptr;
            if (!MaskedImage_LoadFromSkin(image, skin, MASKEDIMAGE_PREMULTIPLY, &bitmap))
                state.SkipWithError("load failed");
            // All 21 images stay alive until the end of the iteration, as in a loaded skin; their
            // destruction is timed too.
            images.push_back(image);
        };
        load("back.jpg", "back-mask.gif");
        for (int i = 0; i < 12; i++)
            load("button" + std::to_string(i) + ".bmp", "");
        for (int i = 0; i < 8; i++)
            load("icon" + std::to_string(i) + ".gif", "");
        // The same sheet and description are parsed three times, each font being destroyed before
        // the next is made.
        for (int f = 0; f < 3; f++) {
            BitmapFontStruct *font = nullptr;
            BitmapFont_Create(&font);
            if (!BitmapFont_Load(font, sheet.data(), info.c_str(), int32_t(info.size()), int32_t(sheet.size())))
                state.SkipWithError("font failed");
            BitmapFont_Destroy(&font);
        }
        for (MaskedImageStruct *&image : images)
            MaskedImage_Destroy(&image);
    }
    Skin_Destroy(&skin);
    PlatformTest_ClockRemove();
}
BENCHMARK(SkinLoad)->Unit(benchmark::kMillisecond);

} // namespace
