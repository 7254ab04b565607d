// availbar.cpp — the AvailabilityBar control type (availbar.h).
#include "client/availbar.h"

#include "base/base.h"
#include "base/bitbase.h"
#include "base/bitpeer.h"
#include "base/content.h"
#include "client/bitbar.h"
#include "ui/canvas.h"
#include "ui/controlkit.h"
#include "ui/rectangle.h"
#include "ui/skin.h"

// Counts how many peers hold each piece of one download and draws the counts as coloured columns.
// A tick message runs AvailabilityBar_Count, which fills the record, and then invalidates the
// control; the paint that follows reads what the tick left and counts nothing itself. The download
// pointer is borrowed and comes from the BaseHandle property, so it is put to Bar_IsLiveHandle
// before it is used. holders, fetching and pieceCount change together, and a goodPeers of 0 tells
// the paint that there is nothing to show.
static const char OzulModulePath[] = ".\\client\\availbar";

const char AvailabilityBarTag[] = "AvailabilityBarStruct:.\\client\\availbar";

static void AvailabilityBar_FreeArrays(AvailabilityBarStruct *bar)
{
    // Memory_Free is given the byte size of the allocation, so pieceCount must keep the old count
    // until both arrays are gone.
    if (bar->pieceCount > 0) {
        Memory_Free(bar->holders, static_cast<int32_t>(sizeof(int32_t)) * bar->pieceCount, OZUL_HERE);
        Memory_Free(bar->fetching, static_cast<int32_t>(sizeof(int32_t)) * bar->pieceCount, OZUL_HERE);
    }
    bar->holders = bar->fetching = nullptr;
    bar->pieceCount = 0;
}

// Arrays of the download's piece count; none for a download without pieces (or one
// too large to count).
static void AvailabilityBar_SizeArrays(AvailabilityBarStruct *bar, int32_t pieces)
{
    // An unchanged count keeps the arrays, so the call made on every tick normally allocates
    // nothing.
    if (pieces == bar->pieceCount)
        return;
    AvailabilityBar_FreeArrays(bar);
    // The upper bound keeps the byte size within int32_t: 1 << 26 pieces need 268435456 bytes,
    // while 1 << 29 would already overflow. A refused count leaves pieceCount at 0, which the
    // count and the paint both test.
    if (pieces <= 0 || pieces > (1 << 26))
        return;
    const int32_t bytes = static_cast<int32_t>(sizeof(int32_t)) * pieces;
    bar->holders = static_cast<int32_t *>(Memory_Alloc(bytes, OZUL_HERE));
    bar->fetching = static_cast<int32_t *>(Memory_Alloc(bytes, OZUL_HERE));
    bar->pieceCount = pieces;
}

static int32_t AvailabilityBar_PieceCount(BaseStruct *download)
{
    ContentStruct *content = nullptr;
    int32_t pieces = 0;
    if (Base_GetContent(download, &content) && content)
        Content_GetPieceCount(content, &pieces);
    return pieces;
}

int AvailabilityBar_Count(AvailabilityBarStruct *bar)
{
    OZUL_CHECK_OBJECT(bar, AvailabilityBarTag);
    // Cleared before the early returns, so a dead handle or a download without pieces draws
    // nothing. The value is left alone and keeps the last mean.
    bar->goodPeers = 0;
    if (!Bar_IsLiveHandle(bar->download))
        return 1;
    AvailabilityBar_SizeArrays(bar, AvailabilityBar_PieceCount(bar->download));
    BitBaseStruct *swarm = nullptr;
    if (bar->pieceCount == 0 || !Base_GetBitBase(bar->download, &swarm) || !swarm)
        return 1;
    BitBase_GetMemberCount(swarm, &bar->memberCount);
    BitBaseMemberStruct *member = nullptr;
    for (int more = BitBase_GetFirstMember(swarm, &member); more && member;
         more = BitBase_GetNextMember(swarm, &member)) {
        BitPeerStruct *peer = nullptr;
        if (BitBaseMember_GetPeer(member, &peer) && peer && BitPeer_GetState(peer) == BITPEER_STATE_GOOD)
            bar->goodPeers++;
    }
    // The arrays hold this tick's numbers only when BitBase_Density succeeds. Otherwise goodPeers
    // goes back to 0, which stops the paint from showing older numbers.
    if (bar->goodPeers == 0 || !BitBase_Density(swarm, bar->pieceCount, bar->holders, bar->fetching)) {
        bar->goodPeers = 0;
        return 1;
    }
    double sum = 0.0;
    // Dividing each term gives the mean directly: holders of 1, 2, 2 and 3 over four pieces add up
    // as 0.25 + 0.5 + 0.5 + 0.75 = 2.0.
    for (int32_t i = 0; i < bar->pieceCount; i++)
        sum += static_cast<double>(bar->holders[i]) / static_cast<double>(bar->pieceCount);
    bar->value = sum;
    return 1;
}

uint32_t AvailabilityBar_Colour(const AvailabilityBarStruct *bar, int32_t h, int32_t minimum, int32_t maximum)
{
    // Equal bounds would make the spread 0 and the division below meaningless. Pieces that are all
    // held by 3 peers get the block colour, pieces held by nobody the background.
    if (minimum == maximum)
        return maximum > 0 ? bar->blockColour : bar->backgroundColour;
    int32_t spread = maximum - minimum;
    if (bar->goodPeers > 0 && bar->goodPeers < spread)
        spread = bar->goodPeers;
    // With fewer Good peers than the spread, t passes 1: held at the block colour
    // instead of running past it.
    float t = static_cast<float>(h - minimum) / static_cast<float>(spread);
    t = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
    uint32_t colour = 0xFF000000u;
    // Blue, green and red are blended one byte at a time, and alpha stays 0xFF. With the default
    // colours and t = 0.5, each byte is 230 + (60 - 230) * 0.5 = 145, which gives 0xFF919191.
    for (int32_t shift = 0; shift < 24; shift += 8) {
        const float background = static_cast<float>((bar->backgroundColour >> shift) & 0xFF);
        const float block = static_cast<float>((bar->blockColour >> shift) & 0xFF);
        float byte = background + (block - background) * t;
        byte = byte < 0.0f ? 0.0f : (byte > 255.0f ? 255.0f : byte);
        colour |= static_cast<uint32_t>(byte) << shift;
    }
    return colour;
}

namespace {

// What one paint hands to its column callback. innerX is the left edge before clipping, from which
// columns are counted; area is the clipped rectangle that bounds the writes.
struct ColourPainter {
    const AvailabilityBarStruct *bar;
    uint8_t *pixels;
    int32_t bufferHeight, scanline;
    Rectangle area;
    int32_t innerX, minimum, maximum;
};

void ColourPainter_Column(void *context, int32_t piece, int32_t first, int32_t count)
{
    auto *painter = static_cast<ColourPainter *>(context);
    const int32_t h = painter->bar->holders[piece];
    // A piece without holders keeps the background that Bar_PaintFrame has filled in.
    if (h <= 0)
        return;
    const uint32_t colour = AvailabilityBar_Colour(painter->bar, h, painter->minimum, painter->maximum);
    const uint8_t bytes[4] = {static_cast<uint8_t>(colour), static_cast<uint8_t>(colour >> 8),
                              static_cast<uint8_t>(colour >> 16), static_cast<uint8_t>(colour >> 24)};
    for (int32_t c = 0; c < count; c++) {
        const int32_t x = painter->innerX + first + c;
        if (x < painter->area.X || x >= painter->area.X + painter->area.Width)
            continue;
        for (int32_t y = painter->area.Y; y < painter->area.Y + painter->area.Height; y++) {
            // The buffer's rows run from the bottom up: y = 0 in a buffer 20 high is row 19. The
            // product is taken in 64 bits.
            uint8_t *pixel = painter->pixels + static_cast<int64_t>(painter->bufferHeight - 1 - y) * painter->scanline +
                             4 * static_cast<int64_t>(x);
            for (int32_t b = 0; b < 4; b++)
                pixel[b] = bytes[b];
        }
    }
}

} // namespace

static void AvailabilityBar_Paint(AvailabilityBarStruct *bar, CanvasStruct *canvas)
{
    Rectangle inner = {}, paint = {};
    if (!Bar_PaintFrame(bar->control, canvas, bar->backgroundColour, bar->borderColour, bar->borderWidth, &inner) ||
        bar->goodPeers == 0 || bar->pieceCount == 0)
        return;
    ColourPainter painter = {};
    painter.bar = bar;
    int32_t bufferWidth = 0;
    if (!Canvas_GetBuffer(canvas, &painter.pixels, &bufferWidth, &painter.bufferHeight, &painter.scanline) ||
        !painter.pixels)
        return;
    const Rectangle buffer = {0, 0, bufferWidth, painter.bufferHeight};
    if (!Rectangle_Intersect(&inner, &buffer, &painter.area) || painter.area.Width <= 0 || painter.area.Height <= 0)
        return;
    painter.innerX = inner.X;
    // The minimum starts at the member count and is lowered by the loop, the maximum rises from 0.
    // With 8 members and holders of 2, 5 and 3 they end at 2 and 5.
    painter.minimum = bar->memberCount;
    painter.maximum = 0;
    for (int32_t i = 0; i < bar->pieceCount; i++) {
        painter.minimum = bar->holders[i] < painter.minimum ? bar->holders[i] : painter.minimum;
        painter.maximum = bar->holders[i] > painter.maximum ? bar->holders[i] : painter.maximum;
    }
    (void)paint;
    // The columns are laid out over the full inner width, not the clipped area, so a buffer that
    // cuts the bar does not squeeze its scale.
    Bar_WalkColumns(inner.Width, bar->pieceCount, ColourPainter_Column, &painter);
}

// ---- Properties ----

static int AvailabilityBar_GetHandle(void *context, PropertyStruct *out)
{
    return Property_SetHandle(out, static_cast<AvailabilityBarStruct *>(context)->download);
}

static int AvailabilityBar_SetHandle(void *context, PropertyStruct *value)
{
    auto *bar = static_cast<AvailabilityBarStruct *>(context);
    void *handle = nullptr;
    Property_GetHandle(value, &handle);
    bar->download = static_cast<BaseStruct *>(handle);
    if (Bar_IsLiveHandle(bar->download))
        AvailabilityBar_SizeArrays(bar, AvailabilityBar_PieceCount(bar->download));
    return 1;
}

static int AvailabilityBar_GetValue(void *context, PropertyStruct *out)
{
    return Property_SetFloat64(out, static_cast<AvailabilityBarStruct *>(context)->value);
}

static void AvailabilityBar_AddProperties(AvailabilityBarStruct *bar)
{
    ControlStruct *control = bar->control;
    Control_AddProperty(control, "BorderColor", PROPERTY_TYPE_UINT32,
                        Bar_GetField<AvailabilityBarStruct, &AvailabilityBarStruct::borderColour>, bar,
                        Bar_SetField<AvailabilityBarStruct, &AvailabilityBarStruct::borderColour>, bar, 1);
    Control_AddProperty(control, "BorderWidth", PROPERTY_TYPE_UINT32,
                        Bar_GetField<AvailabilityBarStruct, &AvailabilityBarStruct::borderWidth>, bar,
                        Bar_SetField<AvailabilityBarStruct, &AvailabilityBarStruct::borderWidth>, bar, 1);
    Control_AddProperty(control, "BackgroundColor", PROPERTY_TYPE_UINT32,
                        Bar_GetField<AvailabilityBarStruct, &AvailabilityBarStruct::backgroundColour>, bar,
                        Bar_SetField<AvailabilityBarStruct, &AvailabilityBarStruct::backgroundColour>, bar, 1);
    Control_AddProperty(control, "BlockColor", PROPERTY_TYPE_UINT32,
                        Bar_GetField<AvailabilityBarStruct, &AvailabilityBarStruct::blockColour>, bar,
                        Bar_SetField<AvailabilityBarStruct, &AvailabilityBarStruct::blockColour>, bar, 1);
    Control_AddProperty(control, "BaseHandle", PROPERTY_TYPE_HANDLE, AvailabilityBar_GetHandle, bar,
                        AvailabilityBar_SetHandle, bar, 1);
    Control_AddProperty(control, "Value", PROPERTY_TYPE_FLOAT64, AvailabilityBar_GetValue, bar, nullptr, nullptr, 1);
}

static int32_t AvailabilityBar_Handle(AvailabilityBarStruct *bar, int32_t code, va_list &args)
{
    // The create message comes before there is a record, so it must be handled ahead of the tag
    // check, which needs one.
    if (code == CONTROL_MESSAGECREATE) {
        bar = ControlKit_CreateRecord<AvailabilityBarStruct>(args, AvailabilityBarTag, OZUL_HERE);
        bar->borderColour = 0xFF808080u;
        bar->backgroundColour = 0xFFE6E6E6u;
        bar->blockColour = 0xFF3C3C3Cu;
        AvailabilityBar_AddProperties(bar);
        return 1;
    }
    OZUL_CHECK_OBJECT(bar, AvailabilityBarTag);
    switch (code) {
    case CONTROL_MESSAGEDESTROY:
        // The arrays go first, because their pointers and their size are stored in the record
        // freed next.
        AvailabilityBar_FreeArrays(bar);
        ControlKit_FreeRecord(args, bar, OZUL_HERE);
        return 1;
    case CONTROL_MESSAGETICK:
        AvailabilityBar_Count(bar);
        Control_Invalidate(bar->control, nullptr);
        return 1;
    case CONTROL_MESSAGEPAINT:
        AvailabilityBar_Paint(bar, ControlArg_Pointer<CanvasStruct>(args));
        return 1;
    default:
        return 0;
    }
}

int32_t AvailabilityBar_Callback(void *data, int32_t code, ...)
{
    va_list args;
    va_start(args, code);
    int32_t answer = AvailabilityBar_Handle(static_cast<AvailabilityBarStruct *>(data), code, args);
    va_end(args);
    return answer;
}

int AvailabilityBar_Register(SkinStruct *skin)
{
    return Skin_RegisterControlType(skin, "AvailabilityBar", AvailabilityBar_Callback);
}
