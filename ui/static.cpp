// static.cpp — the Static control type and the shared fonts of a skin (static.h).
#include "ui/static.h"

#include <cstring>

#include "ui/bmpfont.h"
#include "ui/canvas.h"
#include "ui/controlkit.h"
#include "ui/skin.h"

// Implements the Static label as a control procedure driven by messages. Create allocates the
// label record, joins the font share of its skin and registers the properties; from then on the
// property setters change the record and invalidate the control, and paint draws from whatever the
// record holds. Labels do not own parsed fonts: a list with one counted share per skin holds a
// font cache, and each label keeps one reference to a font from it. Destroy has to release that
// reference before it leaves the share, because the last control to leave destroys the cache.
static const char OzulModulePath[] = ".\\static";

const char StaticTag[] = "StaticStruct";
static const char StaticFontShareTag[] = "StaticFontShareStruct";

// ---- Shared fonts ----------------------------------------------------------------------------

struct StaticFontShareStruct {
    const char *tag; // StaticFontShareTag
    SkinStruct *skin;
    BitmapFontCacheStruct *cache;
    // Controls joined at present; the share is unlinked and freed when this drops to 0.
    int32_t holders;
    StaticFontShareStruct *next;
};

// The shares of the live skins that have text controls (UI thread only).
static StaticFontShareStruct *StaticFontShares = nullptr;

// Shares are found by comparing skin pointers, so three labels of one skin give one list entry
// with holders at 3. Each successful join needs one matching Static_LeaveFontShare.
int Static_JoinFontShare(ControlStruct *control, StaticFontShareStruct **share)
{
    OZUL_CHECK_POINTER(share);
    *share = nullptr;
    SkinStruct *skin = ControlKit_Skin(control);
    // Without a skin the caller keeps a NULL share, which Static_LeaveFontShare accepts and
    // Static_AcquireFont answers with a logged failure.
    if (!skin)
        return 1;
    StaticFontShareStruct *found = StaticFontShares;
    while (found && found->skin != skin)
        found = found->next;
    if (!found) {
        found = static_cast<StaticFontShareStruct *>(Memory_Alloc(sizeof(StaticFontShareStruct), OZUL_HERE));
        found->tag = StaticFontShareTag;
        found->skin = skin;
        BitmapFontCache_Create(&found->cache);
        found->next = StaticFontShares;
        StaticFontShares = found;
    }
    // Counts new and found shares alike. No start value is assigned above, so the count relies on
    // Memory_Alloc handing out zeroed memory.
    found->holders++;
    *share = found;
    return 1;
}

// The caller's pointer is cleared first, so leaving a second time through the same variable does
// nothing and still answers 1.
int Static_LeaveFontShare(StaticFontShareStruct **share)
{
    OZUL_CHECK_POINTER(share);
    StaticFontShareStruct *leaving = *share;
    *share = nullptr;
    if (!leaving)
        return 1;
    OZUL_CHECK_OBJECT(leaving, StaticFontShareTag);
    if (--leaving->holders > 0)
        return 1;
    StaticFontShareStruct **link = &StaticFontShares;
    // Walks the links rather than the shares, so removing the head needs no special case. There is
    // no test for the end of the list: the share must be in it, which holds because
    // Static_JoinFontShare links every share it creates.
    while (*link != leaving)
        link = &(*link)->next;
    *link = leaving->next;
    BitmapFontCache_Destroy(&leaving->cache);
    leaving->tag = nullptr;
    Memory_Free(leaving, sizeof(StaticFontShareStruct), OZUL_HERE);
    return 1;
}

// Works in two stages: the skin supplies the raw font files, then the share's cache turns them
// into a font. The raw blocks stay with the skin, so nothing is freed here.
int Static_AcquireFont(StaticFontShareStruct *share, ControlStruct *control, const char *fontName,
                       BitmapFontStruct **font)
{
    OZUL_CHECK_POINTER(font);
    *font = nullptr;
    const char *info = nullptr, *image = nullptr;
    int32_t infoSize = 0, imageSize = 0;
    // The order of the tests matters: a NULL share stops the chain before share->skin is read.
    if (share && Skin_GetFont(share->skin, fontName, &info, &infoSize, &image, &imageSize) &&
        BitmapFontCache_Get(share->cache, fontName, image, imageSize, info, infoSize, font))
        return 1;
    Control_LogRefusal(control, OZUL_HERE);
    Debug_Log("Failed to load font (%s)\n", fontName);
    return 0;
}

// ---- FontAlign ------------------------------------------------------------------------------

static const char *const StaticAlignNames[] = {"Left",    "Down",    "Right",     "Top",
                                               "CenterX", "CenterY", "Multiline", "Wordbreak"};

// Bit i stands for entry i of StaticAlignNames, so the table must keep the order of the
// STATIC_ALIGN_ values. "Left,CenterY" matches entries 0 and 5 and gives 0x01 | 0x20 = 0x21.
// Unknown words are ignored.
uint32_t Static_ParseAlignment(const char *text)
{
    uint32_t flags = 0;
    for (uint32_t i = 0; i < 8; i++)
        if (String_HasWord(text, StaticAlignNames[i]))
            flags |= 1u << i;
    return flags;
}

// The reverse of Static_ParseAlignment: 0x21 becomes "Left,CenterY". A buffer that is too short
// gets only the leading names that fit whole, and the answer is still 1.
int Static_FormatAlignment(uint32_t flags, char *buffer, int32_t size)
{
    OZUL_CHECK_POINTER(buffer);
    if (size <= 0)
        return 0;
    buffer[0] = 0;
    int32_t used = 0;
    for (uint32_t i = 0; i < 8; i++) {
        if (!(flags & (1u << i)))
            continue;
        int32_t length = static_cast<int32_t>(strlen(StaticAlignNames[i]));
        int32_t needed = length + (used ? 1 : 0);
        // Equality also stops, which keeps a byte for the final zero. With size 12 and "Left"
        // written, ",CenterY" needs 8 more: 4 + 8 >= 12, so the result stays "Left".
        if (used + needed >= size)
            break;
        if (used)
            buffer[used++] = ',';
        // The extra byte copies the name's zero, so the buffer is a complete string after each
        // round; the next comma overwrites that zero.
        memcpy(buffer + used, StaticAlignNames[i], static_cast<size_t>(length) + 1);
        used += length;
    }
    return 1;
}

// ---- Properties ---------------------------------------------------------------------------------

static StaticStruct *Static_Of(void *context)
{
    auto *label = static_cast<StaticStruct *>(context);
    OZUL_CHECK_OBJECT(label, StaticTag);
    return label;
}

static int Static_SetText(void *context, PropertyStruct *value)
{
    StaticStruct *label = Static_Of(context);
    const char *text = ControlKit_StringOf(value);
    // Setting the same text again costs no repaint; the comparison is case-sensitive.
    if (strcmp(text, label->text) != 0) {
        ManagedString_Set(&label->text, OZUL_HERE, text);
        Control_Invalidate(label->control, nullptr);
    }
    return 1;
}

static int Static_SetFontName(void *context, PropertyStruct *value)
{
    StaticStruct *label = Static_Of(context);
    const char *name = ControlKit_StringOf(value);
    if (strcmp(name, label->fontName) == 0)
        return 1;
    // The name is stored before the load, so after a failed load FontName reads back the new name
    // while the old font is still drawn.
    ManagedString_Set(&label->fontName, OZUL_HERE, name);
    BitmapFontStruct *font = nullptr;
    // A failed load keeps the glyphs the label had.
    if (Static_AcquireFont(label->fonts, label->control, label->fontName, &font)) {
        // The old reference is dropped only once the new font is in hand.
        if (label->font)
            BitmapFont_Release(&label->font);
        label->font = font;
    }
    Control_Invalidate(label->control, nullptr);
    return 1;
}

static int Static_GetFontAlign(void *context, PropertyStruct *out)
{
    // All eight names take 48 characters, plus 7 commas and the zero: 56 bytes, so 96 never cuts
    // the list.
    char names[96];
    Static_FormatAlignment(Static_Of(context)->alignment, names, sizeof names);
    return Property_SetString(out, names);
}

static int Static_SetFontAlign(void *context, PropertyStruct *value)
{
    StaticStruct *label = Static_Of(context);
    uint32_t flags = Static_ParseAlignment(ControlKit_StringOf(value));
    // Flags are compared, not the text: changing "Left,Down" to "Down,Left" gives 0x03 both times
    // and repaints nothing.
    if (flags != label->alignment) {
        label->alignment = flags;
        Control_Invalidate(label->control, nullptr);
    }
    return 1;
}

// Colours and the border width; Changed: store and repaint only on a change.
template <uint32_t StaticStruct::*Field, bool OnlyChanged>
static int Static_SetNumber(void *context, PropertyStruct *value)
{
    StaticStruct *label = Static_Of(context);
    uint32_t number = 0;
    Property_GetUInt32(value, &number);
    // ForegroundColor and BackgroundColor use this shortcut; BorderColor and BorderWidth are
    // registered with false and repaint on every assignment.
    if (OnlyChanged && number == label->*Field)
        return 1;
    label->*Field = number;
    Control_Invalidate(label->control, nullptr);
    return 1;
}
template <uint32_t StaticStruct::*Field>
static int Static_GetNumber(void *context, PropertyStruct *out)
{
    return Property_SetUInt32(out, Static_Of(context)->*Field);
}

// The label is passed as context for getter and setter alike, and Static_Of checks its tag on the
// way back in.
static void Static_RegisterProperties(StaticStruct *label)
{
    struct Entry {
        const char *name;
        uint32_t type;
        PropertyGetter getter;
        PropertySetter setter;
    };
    static const Entry entries[] = {
        {"Text", PROPERTY_TYPE_STRING, ControlKit_GetString<StaticStruct, &StaticStruct::text>, Static_SetText},
        {"FontName", PROPERTY_TYPE_STRING, ControlKit_GetString<StaticStruct, &StaticStruct::fontName>,
         Static_SetFontName},
        {"FontAlign", PROPERTY_TYPE_STRING, Static_GetFontAlign, Static_SetFontAlign},
        {"ForegroundColor", PROPERTY_TYPE_UINT32, Static_GetNumber<&StaticStruct::foreground>,
         Static_SetNumber<&StaticStruct::foreground, true>},
        {"BackgroundColor", PROPERTY_TYPE_UINT32, Static_GetNumber<&StaticStruct::background>,
         Static_SetNumber<&StaticStruct::background, true>},
        {"BorderColor", PROPERTY_TYPE_UINT32, Static_GetNumber<&StaticStruct::borderColour>,
         Static_SetNumber<&StaticStruct::borderColour, false>},
        {"BorderWidth", PROPERTY_TYPE_UINT32, Static_GetNumber<&StaticStruct::borderWidth>,
         Static_SetNumber<&StaticStruct::borderWidth, false>},
    };
    for (const Entry &e : entries)
        Control_AddProperty(label->control, e.name, e.type, e.getter, label, e.setter, label, 1);
}

// ---- Procedure ------------------------------------------------------------------------------------

static void Static_Paint(StaticStruct *label, CanvasStruct *canvas)
{
    // The background goes first because the border and the text are drawn over it.
    Canvas_FillRect(canvas, nullptr, label->background);
    Rectangle frame{};
    Control_GetPaintRect(label->control, &frame);
    // The width is unsigned in the record but signed for the canvas: 0xFFFFFFFF would turn into
    // -1, so it is capped at 0x7FFFFFFF.
    int32_t width = static_cast<int32_t>(label->borderWidth > 0x7FFFFFFFu ? 0x7FFFFFFF : label->borderWidth);
    Canvas_DrawBorder(canvas, &frame, label->borderColour, width);
    // A label without a loaded font still shows its background and border. Text is given 2 pixels
    // less than the control each way, 98 by 18 for a control of 100 by 20.
    if (label->font && BitmapFont_IsLoaded(label->font))
        Canvas_DrawText(canvas, label->text, label->font, label->foreground, label->control->width - 2,
                        label->control->height - 2, static_cast<int32_t>(label->alignment));
}

static int32_t Static_Handle(StaticStruct *label, int32_t code, va_list &args)
{
    // Create comes before the tag check because the record does not exist yet; the incoming label
    // is replaced by the new one.
    if (code == CONTROL_MESSAGECREATE) {
        label = ControlKit_CreateRecord<StaticStruct>(args, StaticTag, OZUL_HERE);
        ManagedString_Create(OZUL_HERE, &label->fontName);
        ManagedString_Create(OZUL_HERE, &label->text);
        label->borderColour = 0xFF808080u;
        label->foreground = 0xFF000000u;
        label->alignment = STATIC_ALIGN_LEFT | STATIC_ALIGN_DOWN;
        // Joined before the properties are registered, so that the FontName setter finds the share
        // in place.
        Static_JoinFontShare(label->control, &label->fonts);
        Static_RegisterProperties(label);
        return 1;
    }
    OZUL_CHECK_OBJECT(label, StaticTag);
    switch (code) {
    case CONTROL_MESSAGEDESTROY:
        ManagedString_Destroy(OZUL_HERE, &label->fontName);
        ManagedString_Destroy(OZUL_HERE, &label->text);
        // Must happen before Static_LeaveFontShare, which may destroy the cache the font came
        // from.
        if (label->font)
            BitmapFont_Release(&label->font);
        Static_LeaveFontShare(&label->fonts);
        // Last, since the steps above still read the record.
        ControlKit_FreeRecord(args, label, OZUL_HERE);
        return 1;
    case CONTROL_MESSAGEPAINT:
        Static_Paint(label, ControlArg_Pointer<CanvasStruct>(args));
        return 1;
    case CONTROL_MESSAGEHITTEST: {
        // Arguments can only be read in order, so the first two are read and dropped to reach the
        // third, the result pointer.
        ControlArg_Int32(args);
        ControlArg_Int32(args);
        if (int32_t *transparent = ControlArg_Pointer<int32_t>(args))
            *transparent = 1;
        return 1;
    }
    default:
        return 0;
    }
}

// Static_Handle returns from many places, so va_start and va_end are paired here around it. It
// takes the list by reference, and its helpers advance this same list.
int32_t Static_Callback(void *data, int32_t code, ...)
{
    va_list args;
    va_start(args, code);
    int32_t answer = Static_Handle(static_cast<StaticStruct *>(data), code, args);
    va_end(args);
    return answer;
}

// Answers 0 when the skin already knows the type.
int Static_Register(SkinStruct *skin)
{
    return Skin_RegisterControlType(skin, "Static", Static_Callback);
}
