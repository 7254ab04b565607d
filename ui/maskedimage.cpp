// maskedimage.cpp — masked pictures of the skin (maskedimage.h).
#include "ui/maskedimage.h"

#include "runtime/mstring.h"
#include "runtime/ozul-core.h"
#include "runtime/ozul-str.h"
#include "ui/bcontrol.h"
#include "ui/bitmap.h"
#include "ui/gif.h"
#include "ui/jpeg.h"
#include "ui/property.h"
#include "ui/skin.h"

// Loads a named picture from a skin, decodes it as JPEG, GIF or BMP, and can fold a second, mask
// picture into its alpha channel. The name setters only store strings; the work happens at load
// time, where the skin supplies the file's bytes, a decoder fills a bitmap, and the mask and flag
// steps then rework that bitmap in place. The object keeps the finished bitmap and lends it to
// callers, so a pointer obtained from it lasts only until the next load or the object's
// destruction.
static const char OzulModulePath[] = ".\\maskedimage";

const char MaskedImageTag[] = "MaskedImageStruct:.\\maskedimage";

static void MaskedImage_Check(MaskedImageStruct *image)
{
    OZUL_CHECK_OBJECT(image, MaskedImageTag);
}

int MaskedImage_Create(MaskedImageStruct **image)
{
    OZUL_CHECK_POINTER(image);
    auto *created = static_cast<MaskedImageStruct *>(Memory_Alloc(sizeof(MaskedImageStruct), OZUL_HERE));
    created->tag = MaskedImageTag;
    ManagedString_Create(OZUL_HERE, &created->imageName);
    ManagedString_Create(OZUL_HERE, &created->maskName);
    *image = created;
    return 1;
}

int MaskedImage_Destroy(MaskedImageStruct **image)
{
    OZUL_CHECK_POINTER(image);
    MaskedImageStruct *victim = *image;
    MaskedImage_Check(victim);
    *image = nullptr;
    ManagedString_Destroy(OZUL_HERE, &victim->imageName);
    ManagedString_Destroy(OZUL_HERE, &victim->maskName);
    if (victim->bitmap)
        Bitmap_Destroy(&victim->bitmap);
    victim->tag = nullptr;
    Memory_Free(victim, sizeof(MaskedImageStruct), OZUL_HERE);
    return 1;
}

// Shared by both setters; name is the address of the field to replace. A property that yields no
// string returns 0 and leaves the old name. The bitmap already loaded is not touched, so a new
// name takes effect at the next load.
static int MaskedImage_SetName(MaskedImageStruct *image, char **name, PropertyStruct *value)
{
    MaskedImage_Check(image);
    const char *text = nullptr;
    if (!Property_GetStringPtr(value, &text))
        return 0;
    return ManagedString_Set(name, OZUL_HERE, text);
}

int MaskedImage_SetImageName(MaskedImageStruct *image, PropertyStruct *value)
{
    return MaskedImage_SetName(image, &image->imageName, value);
}

int MaskedImage_SetMaskName(MaskedImageStruct *image, PropertyStruct *value)
{
    return MaskedImage_SetName(image, &image->maskName, value);
}

int MaskedImage_GetImageName(MaskedImageStruct *image, PropertyStruct *value)
{
    MaskedImage_Check(image);
    return Property_SetString(value, image->imageName);
}

int MaskedImage_GetMaskName(MaskedImageStruct *image, PropertyStruct *value)
{
    MaskedImage_Check(image);
    return Property_SetString(value, image->maskName);
}

// Lends the object's own string rather than a copy, so the caller must not free it or hold it
// across a name change or destruction.
int MaskedImage_GetImageNamePtr(MaskedImageStruct *image, const char **name)
{
    MaskedImage_Check(image);
    OZUL_CHECK_POINTER(name);
    *name = image->imageName;
    return 1;
}

int MaskedImage_GetBitmap(MaskedImageStruct *image, BitmapStruct **bitmap)
{
    MaskedImage_Check(image);
    OZUL_CHECK_POINTER(bitmap);
    *bitmap = image->bitmap;
    return 1;
}

// ---- Decoding one file ----------------------------------------------------------------

static int MaskedImage_DecodeJpeg(const char *name, const char *data, int32_t size, BitmapStruct *bitmap)
{
    JPEGStruct *jpeg = nullptr;
    JPEG_Create(&jpeg);
    int ok = JPEG_Decode(jpeg, data, size);
    if (!ok)
        Debug_Log("Failed to decode jpg [%s]:%d\n", name, size);
    else
        ok = JPEG_CopyToBitmap(jpeg, bitmap);
    // The decoder owns its output image, so the copy into the bitmap has to come before this.
    JPEG_Destroy(&jpeg);
    return ok;
}

static int MaskedImage_DecodeGif(const char *name, const char *data, int32_t size, BitmapStruct *bitmap)
{
    GIFStruct *gif = nullptr;
    GIF_Create(&gif);
    int ok = 0;
    GIFMemberStruct *member = nullptr;
    if (!GIF_Load(gif, data, size)) {
        Debug_Log("Failed to decode gif [%s]:%d\n", name, size);
    } else if (!GIF_GetFirstMember(gif, &member)) {
        Debug_Log("Unable to get first GIF member\n");
    } else {
        // Members that are not images are skipped and the first image ends the walk, so later
        // frames of an animation are ignored. If no image turns up, ok stays 0 and the load fails.
        for (; member; GIF_GetNextMember(gif, member, &member)) {
            int32_t type = 0;
            GIF_GetMemberType(gif, member, &type);
            if (type == GIF_TYPEIMAGE) {
                // What a stopped composition drew is kept: the picture still loads.
                GIF_RenderImage(gif, member, bitmap);
                ok = 1;
                break;
            }
        }
    }
    GIF_Destroy(&gif);
    return ok;
}

// The decoder is picked by the end of the name, ignoring case, and not by the content: "A.JPG"
// goes to the JPEG decoder, while "a.jpeg" matches nothing and is refused.
static int MaskedImage_Decode(const char *name, const char *data, int32_t size, BitmapStruct *bitmap)
{
    if (String_EndsWithNoCase(name, ".jpg"))
        return MaskedImage_DecodeJpeg(name, data, size, bitmap);
    if (String_EndsWithNoCase(name, ".gif"))
        return MaskedImage_DecodeGif(name, data, size, bitmap);
    if (String_EndsWithNoCase(name, ".bmp")) {
        if (Bitmap_LoadBMP(bitmap, data, size))
            return 1;
        Debug_Log("Failed to decode bitmap [%s]:%d\n", name, size);
        return 0;
    }
    Debug_Log("Unknown graphic file format [%s]\n", name);
    return 0;
}

// On success the caller owns the new bitmap and must destroy it; on failure it is destroyed here.
// Whatever *bitmap held before is overwritten, so it must not be the last pointer to a live
// bitmap.
int MaskedImage_LoadFile(SkinStruct *skin, const char *fileName, BitmapStruct **bitmap)
{
    OZUL_CHECK_POINTER(fileName);
    OZUL_CHECK_POINTER(bitmap);
    Bitmap_Create(bitmap);
    char *data = nullptr;
    int32_t size = 0;
    int ok = 0;
    if (!Skin_LoadData(skin, fileName, &data, &size)) {
        Debug_Log("Unable to get size [%s]\n", fileName);
    } else {
        ok = MaskedImage_Decode(fileName, data, size, *bitmap);
        Skin_FreeData(&data, &size);
    }
    if (!ok) {
        Debug_Log("Failed to load (%s)\n", fileName);
        Bitmap_Destroy(bitmap);
    }
    return ok;
}

// ---- Masks ------------------------------------------------------------------------------

static uint32_t MaskedImage_Grey(const uint8_t *p)
{
    // Unweighted average, rounded down: 255, 255, 254 sum to 764 and give 254. The sum can reach
    // 765, hence the 32-bit type.
    return (uint32_t(p[0]) + p[1] + p[2]) / 3;
}

// Multiplies the picture's alpha by the mask's grey and by the mask's own alpha, leaving colours
// alone. White opaque mask pixels keep the picture, black ones make it transparent. Nothing is
// scaled: differing sizes return 0 before a pixel is changed.
int MaskedImage_ApplyMask(BitmapStruct *picture, BitmapStruct *mask)
{
    int32_t w = 0, h = 0, stride = 0, mw = 0, mh = 0, mstride = 0;
    uint8_t *pixels = nullptr, *maskPixels = nullptr;
    Bitmap_GetInfo(picture, &w, &h, &stride, &pixels);
    Bitmap_GetInfo(mask, &mw, &mh, &mstride, &maskPixels);
    if (w != mw || h != mh)
        return 0;
    for (int32_t y = 0; y < h; y++) {
        // Each bitmap is stepped by its own stride, and the 64-bit product keeps the row offset
        // from overflowing.
        uint8_t *p = pixels + int64_t(y) * stride;
        const uint8_t *m = maskPixels + int64_t(y) * mstride;
        for (int32_t x = 0; x < w; x++, p += 4, m += 4)
            p[3] = static_cast<uint8_t>(Bitmap_Mul255(Bitmap_Mul255(MaskedImage_Grey(m), m[3]), p[3]));
    }
    return 1;
}

int MaskedImage_LuminanceToAlpha(BitmapStruct *bitmap)
{
    int32_t w = 0, h = 0, stride = 0;
    uint8_t *pixels = nullptr;
    Bitmap_GetInfo(bitmap, &w, &h, &stride, &pixels);
    for (int32_t y = 0; y < h; y++) {
        uint8_t *p = pixels + int64_t(y) * stride;
        for (int32_t x = 0; x < w; x++, p += 4)
            p[3] = static_cast<uint8_t>(Bitmap_Mul255(MaskedImage_Grey(p), p[3]));
    }
    return 1;
}

// ---- Loading ------------------------------------------------------------------------------

int MaskedImage_LoadFromSkin(MaskedImageStruct *image, SkinStruct *skin, int32_t flags, BitmapStruct **bitmap)
{
    MaskedImage_Check(image);
    OZUL_CHECK_POINTER(bitmap);
    *bitmap = nullptr;
    // The old bitmap goes first, so even a load that fails ends the life of pointers lent earlier.
    if (image->bitmap)
        Bitmap_Destroy(&image->bitmap);
    if (image->imageName[0] == 0)
        return 0;
    if (!MaskedImage_LoadFile(skin, image->imageName, &image->bitmap))
        return 0;
    // The mask is optional, but once named and not disabled by the flag it must load and fit, or
    // the whole load fails.
    if (!(flags & MASKEDIMAGE_NOMASK) && image->maskName[0]) {
        BitmapStruct *mask = nullptr;
        if (!MaskedImage_LoadFile(skin, image->maskName, &mask)) {
            Bitmap_Destroy(&image->bitmap);
            return 0;
        }
        int applied = MaskedImage_ApplyMask(image->bitmap, mask);
        // Destroyed before the result is tested, so both outcomes release the mask.
        Bitmap_Destroy(&mask);
        if (!applied) {
            Bitmap_Destroy(&image->bitmap);
            return 0;
        }
    }
    if (flags & MASKEDIMAGE_LUMINANCETOALPHA)
        MaskedImage_LuminanceToAlpha(image->bitmap);
    // Has to come last, once alpha is final. For grey 200 with alpha 128, taking luminance first
    // gives alpha 100; premultiplying first would darken the grey to about 100 and leave alpha
    // near 50.
    if (flags & MASKEDIMAGE_PREMULTIPLY)
        Bitmap_PremultiplyAlpha(image->bitmap);
    *bitmap = image->bitmap;
    return 1;
}

// Finds the skin through the control: the owner of its manager is taken to be a SkinStruct, so use
// this only with controls whose manager belongs to a skin.
int MaskedImage_Load(MaskedImageStruct *image, ControlStruct *control, int32_t flags, BitmapStruct **bitmap)
{
    MaskedImage_Check(image);
    ControlManagerStruct *manager = nullptr;
    void *owner = nullptr;
    Control_GetManager(control, &manager);
    ControlManager_GetOwner(manager, &owner);
    return MaskedImage_LoadFromSkin(image, static_cast<SkinStruct *>(owner), flags, bitmap);
}
