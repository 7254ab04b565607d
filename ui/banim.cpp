// banim.cpp — the Animation control type (banim.h).
#include "ui/banim.h"

#include <cmath>

#include "runtime/thread.h"
#include "ui/bitmap.h"
#include "ui/canvas.h"
#include "ui/controlkit.h"
#include "ui/gif.h"
#include "ui/skin.h"

// Turns a GIF from the skin into a list of bitmaps and draws the one that the clock has reached.
// Setting GifFile loads, decodes and composes the frames in one go, so ticks and paints have just
// an index to move. Both go through Animation_Advance, which changes currentFrame and frameStart
// together; those two fields hold the playback position. Messages enter through
// Animation_Callback, and the create message has to come first because it makes the record that
// the others check.
static const char OzulModulePath[] = ".\\banim";

const char AnimationTag[] = "AnimationStruct";

// ---- Frames ------------------------------------------------------------------------------

static void Animation_ClearFrames(AnimationStruct *animation)
{
    for (int32_t i = 0; i < animation->frameCount; i++)
        Bitmap_Destroy(&animation->frames[i].bitmap);
    // Memory_Free is given the block's size, so frameCount must still hold the allocated count
    // here and is reset afterwards.
    if (animation->frames)
        Memory_Free(animation->frames, static_cast<int32_t>(sizeof(AnimationFrameStruct)) * animation->frameCount,
                    OZUL_HERE);
    animation->frames = nullptr;
    // A count of 0 makes Animation_Advance and the paint message return early. currentFrame is
    // left as it was; Animation_Load corrects it.
    animation->frameCount = 0;
    animation->width = animation->height = 0;
}

static int32_t Animation_CountImages(GIFStruct *gif)
{
    int32_t count = 0, type = 0;
    GIFMemberStruct *member = nullptr;
    // The walk begins at a null member and feeds each member found back in as the position to go
    // on from. Members of other types are passed over.
    while (GIF_GetNextMember(gif, member, &member))
        if (GIF_GetMemberType(gif, member, &type) && type == GIF_TYPEIMAGE)
            count++;
    return count;
}

// Replaces the frames with count newly rendered ones. The count must come from
// Animation_CountImages on the same GIF and be above 0, because it sizes the array before the
// second walk fills it.
static void Animation_Compose(AnimationStruct *animation, GIFStruct *gif, int32_t count)
{
    Animation_ClearFrames(animation);
    animation->frames = static_cast<AnimationFrameStruct *>(
        Memory_Alloc(static_cast<int32_t>(sizeof(AnimationFrameStruct)) * count, OZUL_HERE));
    animation->frameCount = count;
    GIFMemberStruct *member = nullptr;
    int32_t i = 0, type = 0;
    // This repeats the walk and type test of Animation_CountImages, so i reaches count. The bound
    // on i keeps writes inside the array, and a member that is no image uses up no slot.
    while (i < count && GIF_GetNextMember(gif, member, &member)) {
        if (!GIF_GetMemberType(gif, member, &type) || type != GIF_TYPEIMAGE)
            continue;
        AnimationFrameStruct &frame = animation->frames[i++];
        Bitmap_Create(&frame.bitmap);
        GIF_RenderImage(gif, member, frame.bitmap);
        // Premultiplying once here, after rendering, lets the paint message hand the bitmap
        // straight to the canvas.
        Bitmap_PremultiplyAlpha(frame.bitmap);
        int32_t delay = 0;
        GIF_GetDelay(gif, member, &delay);
        // GIF delays count hundredths of a second, so 5 becomes 0.05. A delay of 0 becomes 0.01,
        // which keeps the loop length that Animation_Advance divides by above 0.
        frame.delay = delay > 0 ? delay / 100.0 : 0.01;
    }
    GIF_GetScreenSize(gif, &animation->width, &animation->height);
}

// Leaves the record with the frames of the new GIF or with none: an empty name, a failed load, a
// failed decode and a GIF without images all clear the old frames instead of keeping the previous
// picture.
static void Animation_Load(AnimationStruct *animation)
{
    ControlStruct *control = animation->control;
    if (animation->gifFile[0] == 0) {
        Animation_ClearFrames(animation);
        return;
    }
    char *data = nullptr;
    int32_t size = 0;
    if (!Skin_LoadData(ControlKit_Skin(control), animation->gifFile, &data, &size)) {
        Control_LogRefusal(control, OZUL_HERE);
        Debug_Log("Unable to load [%s]\n", animation->gifFile);
        Animation_ClearFrames(animation);
        return;
    }
    GIFStruct *gif = nullptr;
    GIF_Create(&gif);
    int32_t verbose = 0;
    Control_GetVerbose(control, &verbose);
    GIF_SetVerbose(gif, verbose);
    int loaded = GIF_Load(gif, data, size);
    Skin_FreeData(&data, &size);
    GIFMemberStruct *first = nullptr;
    int32_t count = 0;
    if (!loaded) {
        Control_LogRefusal(control, OZUL_HERE);
        Debug_Log("Failed to decode gif [%s]\n", animation->gifFile);
    } else if (!GIF_GetFirstMember(gif, &first)) {
        Control_LogRefusal(control, OZUL_HERE);
        Debug_Log("Unable to get first GIF member\n");
    } else
        count = Animation_CountImages(gif);
    if (count > 0)
        Animation_Compose(animation, gif, count);
    else
        Animation_ClearFrames(animation);
    GIF_Destroy(&gif);
    // A shorter animation than the frame shown starts over.
    if (animation->currentFrame >= animation->frameCount) {
        // With frame 7 showing, a new GIF of 4 frames restarts at 0, while one of 10 frames
        // carries on from frame 7 and its old start time. Without frames the test is 0 >= 0 at the
        // least, so the index becomes 0 too.
        animation->currentFrame = 0;
        animation->frameStart = Time_GetSeconds();
    }
}

int Animation_Advance(AnimationStruct *animation, double now)
{
    OZUL_CHECK_OBJECT(animation, AnimationTag);
    if (animation->frameCount <= 0)
        return 0;
    int32_t before = animation->currentFrame;
    double elapsed = now - animation->frameStart;
    // A whole loop brings the same frame back: skipping them keeps the first paint
    // after a long time from stepping through millions of frames.
    double loop = 0;
    for (int32_t i = 0; i < animation->frameCount; i++)
        loop += animation->frames[i].delay;
    // Three frames of 0.1 s with frameStart 10 and now 10.75 give elapsed 0.75 and loop 0.3. Two
    // loops are skipped, leaving frameStart 10.6 and elapsed 0.15; one step then moves on a frame
    // and leaves 0.05.
    if (elapsed >= loop) {
        double loops = std::floor(elapsed / loop);
        animation->frameStart += loops * loop;
        elapsed -= loops * loop;
    }
    // Rounding may leave up to a loop's worth; the stepping below is then bounded
    // by one pass over the frames.
    for (int32_t steps = 0; steps <= animation->frameCount; steps++) {
        double delay = animation->frames[animation->currentFrame].delay;
        if (elapsed < delay)
            break;
        // frameStart moves by the delay and is not set to now, so late ticks add no drift. It must
        // change by the same amount as elapsed.
        animation->frameStart += delay;
        elapsed -= delay;
        animation->currentFrame = (animation->currentFrame + 1) % animation->frameCount;
    }
    // Only the index is compared, so skipping whole loops, or playing a single frame, asks for no
    // repaint.
    return animation->currentFrame != before;
}

// ---- Properties ----------------------------------------------------------------------------

static int Animation_SetAutoSize(void *context, PropertyStruct *value)
{
    auto *animation = static_cast<AnimationStruct *>(context);
    ControlKit_SetBooleanField<AnimationStruct, &AnimationStruct::autoSize>(context, value);
    if (animation->autoSize)
        ControlKit_RequestAutoSize(animation->control);
    return 1;
}

// The name is stored first because Animation_Load reads it from the record, and the size request
// follows the load because that sets width and height. The answer is 1 even when the load failed,
// which is just logged.
static int Animation_SetGifFile(void *context, PropertyStruct *value)
{
    auto *animation = static_cast<AnimationStruct *>(context);
    ControlKit_SetManagedString(&animation->gifFile, value);
    Animation_Load(animation);
    if (animation->autoSize)
        ControlKit_RequestAutoSize(animation->control);
    Control_Invalidate(animation->control, nullptr);
    return 1;
}

// ---- Procedure -------------------------------------------------------------------------------

static int32_t Animation_Handle(AnimationStruct *animation, int32_t code, va_list &args)
{
    // Creation replaces the incoming pointer with a new record, so it has to run ahead of the tag
    // check below.
    if (code == CONTROL_MESSAGECREATE) {
        animation = ControlKit_CreateRecord<AnimationStruct>(args, AnimationTag, OZUL_HERE);
        ManagedString_Create(OZUL_HERE, &animation->gifFile);
        Control_AddProperty(animation->control, "AutoSize", PROPERTY_TYPE_BOOLEAN,
                            ControlKit_GetBoolean<AnimationStruct, &AnimationStruct::autoSize>, animation,
                            Animation_SetAutoSize, animation, 1);
        Control_AddProperty(animation->control, "GifFile", PROPERTY_TYPE_STRING,
                            ControlKit_GetString<AnimationStruct, &AnimationStruct::gifFile>, animation,
                            Animation_SetGifFile, animation, 1);
        return 1;
    }
    OZUL_CHECK_OBJECT(animation, AnimationTag);
    switch (code) {
    case CONTROL_MESSAGEDESTROY:
        Animation_ClearFrames(animation);
        ManagedString_Destroy(OZUL_HERE, &animation->gifFile);
        ControlKit_FreeRecord(args, animation, OZUL_HERE);
        return 1;
    case CONTROL_MESSAGETICK:
        if (Animation_Advance(animation, Time_GetSeconds()))
            Control_Invalidate(animation->control, nullptr);
        return 1;
    case CONTROL_MESSAGEPAINT:
        if (animation->frameCount <= 0)
            return 0;
        // Advancing here as well shows the right frame when a paint arrives between ticks. The
        // result can be ignored, as the frame is being drawn anyway.
        Animation_Advance(animation, Time_GetSeconds());
        Canvas_DrawBitmap(ControlArg_Pointer<CanvasStruct>(args), animation->frames[animation->currentFrame].bitmap,
                          0, 0, nullptr);
        return 1;
    case CONTROL_MESSAGESIZE:
        // Without AutoSize the proposed size is left alone and the arguments stay unread.
        if (!animation->autoSize)
            return 1;
        return ControlKit_ProposeSize(args, animation->width, animation->height);
    default:
        return 0;
    }
}

int32_t Animation_Callback(void *data, int32_t code, ...)
{
    va_list args;
    va_start(args, code);
    int32_t answer = Animation_Handle(static_cast<AnimationStruct *>(data), code, args);
    va_end(args);
    return answer;
}

int Animation_Register(SkinStruct *skin)
{
    return Skin_RegisterControlType(skin, "Animation", Animation_Callback);
}
