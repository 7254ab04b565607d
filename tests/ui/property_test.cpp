// Typed cells: import from text by type, exact-type getters, string and object
// ownership through copy, free and store.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/fake_object.h"
#include "support/log_capture.h"
#include "ui/property.h"

namespace {

// Owns one property cell for a scope. The destructor skips a null pointer because Property_Free
// treats one as fatal.
struct Cell {
    PropertyStruct *p = nullptr;
    Cell() { Property_Create(&p); }
    ~Cell()
    {
        if (p)
            Property_Free(&p);
    }
};

// One import attempt. The bits field covers the whole 64-bit union, so a row also states what the
// bytes beyond a narrow type must hold: int8 -128 is 0x80 with no sign extension.
struct ImportCase {
    uint32_t type;
    const char *text;
    int accepted;
    uint64_t bits; // expected value bits (the value union's u64) when accepted
    const char *line; // refusal line when not accepted
};

// Signed values are stored with their width's bits only.
const ImportCase kImports[] = {
    {PROPERTY_TYPE_BOOLEAN, "yes", 1, 1, nullptr},
    {PROPERTY_TYPE_BOOLEAN, "Off", 1, 0, nullptr},
    {PROPERTY_TYPE_BOOLEAN, "TRUE", 1, 1, nullptr},
    {PROPERTY_TYPE_BOOLEAN, "", 1, 0, nullptr},
    {PROPERTY_TYPE_BOOLEAN, "2", 0, 0, "Wrong boolean value \"2\"\n"},
    {PROPERTY_TYPE_UINT8, "255", 1, 255, nullptr},
    {PROPERTY_TYPE_UINT8, "0xFF", 1, 255, nullptr},
    {PROPERTY_TYPE_UINT8, "256", 0, 0, "Wrong uint8 value \"256\"\n"},
    {PROPERTY_TYPE_UINT8, "+7", 1, 7, nullptr},
    {PROPERTY_TYPE_UINT16, "65535", 1, 65535, nullptr},
    {PROPERTY_TYPE_UINT16, "65536", 0, 0, "Wrong uint16 value \"65536\"\n"},
    {PROPERTY_TYPE_UINT32, "4294967295", 1, 4294967295u, nullptr},
    {PROPERTY_TYPE_UINT32, "0xffffffff", 1, 4294967295u, nullptr},
    {PROPERTY_TYPE_UINT32, "4294967296", 0, 0, "Wrong uint32 value \"4294967296\"\n"},
    {PROPERTY_TYPE_UINT32, "-1", 0, 0, "Wrong uint32 value \"-1\"\n"},
    {PROPERTY_TYPE_UINT64, "18446744073709551615", 1, UINT64_MAX, nullptr},
    {PROPERTY_TYPE_UINT64, "1 ", 0, 0, "Wrong uint64 value \"1 \"\n"},
    {PROPERTY_TYPE_INT8, "-128", 1, 0x80, nullptr},
    {PROPERTY_TYPE_INT8, "128", 0, 0, "Wrong int8 value \"128\"\n"},
    {PROPERTY_TYPE_INT16, "-32768", 1, 0x8000, nullptr},
    {PROPERTY_TYPE_INT16, "32768", 0, 0, "Wrong int16 value \"32768\"\n"},
    {PROPERTY_TYPE_INT32, "-2147483648", 1, 0x80000000u, nullptr},
    {PROPERTY_TYPE_INT32, "2147483648", 0, 0, "Wrong int32 value \"2147483648\"\n"},
    {PROPERTY_TYPE_INT32, "", 1, 0, nullptr},
    {PROPERTY_TYPE_INT32, " 5", 0, 0, "Wrong int32 value \" 5\"\n"},
    {PROPERTY_TYPE_INT32, "0x10", 1, 16, nullptr},
    {PROPERTY_TYPE_INT32, "12px", 0, 0, "Wrong int32 value \"12px\"\n"},
    {PROPERTY_TYPE_INT64, "-9223372036854775808", 1, 0x8000000000000000ull, nullptr},
    {PROPERTY_TYPE_INT64, "abc", 0, 0, "Wrong int64 value \"abc\"\n"},
    {PROPERTY_TYPE_FLOAT64, "1.5", 1, 0x3FF8000000000000ull, nullptr},
    {PROPERTY_TYPE_FLOAT64, "-2", 1, 0xC000000000000000ull, nullptr},
    {PROPERTY_TYPE_FLOAT64, "1e3", 0, 0, "Wrong float64 value \"1e3\"\n"},
    {PROPERTY_TYPE_FLOAT64, "+1", 0, 0, "Wrong float64 value \"+1\"\n"},
    {PROPERTY_TYPE_FLOAT32, "0.5", 1, 0x3F000000u, nullptr},
    {PROPERTY_TYPE_FLOAT32, "x", 0, 0, "Wrong float32 value \"x\"\n"},
    {PROPERTY_TYPE_OBJECT, "x", 0, 0, "Property of this type cannt be imported\n"},
    {PROPERTY_TYPE_HANDLE, "1", 0, 0, "Property of this type can't be imported\n"},
};

} // namespace

TEST(Property, ImportTableByType)
{
    for (const ImportCase &c : kImports) {
        SCOPED_TRACE(std::string("type ") + std::to_string(c.type) + " text \"" + c.text + "\"");
        Cell cell;
        Property_SetType(cell.p, c.type);
        uint64_t before = 0x5A5A5A5A;
        // The pattern is written after SetType, because changing the type resets the value. It
        // exposes stale bytes: a uint8 import of 255 that wrote a single byte would leave
        // 0x5A5A5AFF. Object and handle cells keep their 0, since an invented object pointer would
        // be released when the cell is freed.
        if (c.type != PROPERTY_TYPE_OBJECT && c.type != PROPERTY_TYPE_HANDLE)
            cell.p->value.u64 = before;
        else
            before = 0;
        LogCapture log;
        EXPECT_EQ(Property_Import(cell.p, c.text), c.accepted);
        // 99 is no expected type, so the check also proves that the getter wrote its result.
        // Neither acceptance nor refusal may change the type.
        uint32_t type = 99;
        Property_GetType(cell.p, &type);
        EXPECT_EQ(type, c.type);
        if (c.accepted) {
            EXPECT_EQ(cell.p->value.u64, c.bits);
            EXPECT_EQ(LogCapture::Text(), "");
        } else {
            EXPECT_EQ(cell.p->value.u64, before); // refused text leaves the value
            EXPECT_EQ(LogCapture::Text(), c.line);
        }
    }
}

TEST(Property, StringImportCopiesAnyText)
{
    Cell cell;
    Property_SetString(cell.p, "old");
    // Text goes into a string cell unparsed, so the outer spaces that make a number import fail
    // are kept here.
    EXPECT_EQ(Property_Import(cell.p, " any text 1e3 "), 1);
    const char *text = nullptr;
    Property_GetStringPtr(cell.p, &text);
    EXPECT_STREQ(text, " any text 1e3 ");
}

TEST(Property, NewCellIsInt32ZeroAndGettersDemandTheExactType)
{
    Cell cell;
    int32_t v = 5;
    EXPECT_EQ(Property_GetInt32(cell.p, &v), 1);
    EXPECT_EQ(v, 0);
    int32_t b = 0;
    // The call dies in a child process, so the cell stays usable in this one. In the message, 7 is
    // the int32 type of a new cell and 0 is the boolean type requested; no conversion is
    // attempted.
    EXPECT_DEATH(Property_GetBoolean(cell.p, &b), "Type=7, while 0 expected");
    uint32_t u = 0;
    EXPECT_DEATH(Property_GetUInt32(cell.p, &u), "Type=7, while 3 expected");
    EXPECT_DEATH(Property_GetInt32(cell.p, nullptr), "Pointer is NULL");
}

TEST(Property, InvalidTypesAndForeignCellsAreFatal)
{
    Cell cell;
    EXPECT_DEATH(Property_SetType(cell.p, 14), "Type 14 is invalid");
    // The expected text is a regular expression, so the literal brackets must be escaped.
    EXPECT_DEATH(Property_SetTypeInt(cell.p, 20), "Internal error, invalid type \\(20\\)");
    // A zeroed block stands in for memory that is not a property cell; the setter must reject it
    // before writing.
    int32_t other[8] = {};
    EXPECT_DEATH(Property_SetInt32(reinterpret_cast<PropertyStruct *>(other), 1), "Class mismatch pointer");
    EXPECT_DEATH(Property_SetInt32(nullptr, 1), "Pointer is NULL");
    PropertyStruct *none = nullptr;
    EXPECT_DEATH(Property_Free(&none), "Pointer is NULL");
}

TEST(Property, SetTypeToItsOwnTypeKeepsTheValue)
{
    Cell cell;
    Property_SetUInt32(cell.p, 77);
    // Setting the type a cell already has is a no-op, whereas the change to int64 below discards
    // 77 and leaves 0. The variable i starts at 1 so that the 0 must have been written.
    Property_SetType(cell.p, PROPERTY_TYPE_UINT32);
    uint32_t u = 0;
    Property_GetUInt32(cell.p, &u);
    EXPECT_EQ(u, 77u);
    Property_SetType(cell.p, PROPERTY_TYPE_INT64);
    int64_t i = 1;
    Property_GetInt64(cell.p, &i);
    EXPECT_EQ(i, 0);
}

TEST(Property, StringCellsOwnOneTextAndGiveCopies)
{
    MemoryStats before{}, after{};
    // Counts are compared with this starting figure, since other blocks may already be allocated
    // in the process.
    Memory_GetStats(&before);
    {
        Cell cell;
        Property_SetString(cell.p, "first");
        char *first = cell.p->value.string;
        Property_SetString(cell.p, "second text");
        MemoryStats mid{};
        Memory_GetStats(&mid);
        // Two blocks and not three: setting the second text must have freed the first.
        EXPECT_EQ(mid.blockCount, before.blockCount + 2); // the cell and one string
        (void)first;
        // A four-byte buffer receives three characters and the terminator, so long text is cut and
        // still terminated.
        char buffer[4];
        Property_GetString(cell.p, buffer, sizeof buffer);
        EXPECT_STREQ(buffer, "sec");
        Cell copy;
        Property_Copy(copy.p, cell.p);
        // The pointers must differ because each cell frees its own text; a shared one would be
        // freed twice.
        EXPECT_NE(copy.p->value.string, cell.p->value.string);
        EXPECT_STREQ(copy.p->value.string, "second text");
        Property_SetInt32(cell.p, 3); // drops the string
        Memory_GetStats(&mid);
        EXPECT_EQ(mid.blockCount, before.blockCount + 3); // two cells, one string
    }
    // Read after the inner scope has closed, when both destructors have run, so any remaining
    // block is a leak.
    Memory_GetStats(&after);
    EXPECT_EQ(after.blockCount, before.blockCount);
}

TEST(Property, ObjectReferencesThroughCopyFreeAndStore)
{
    // The object starts with one reference of its own and is declared outside the inner scope, so
    // it outlives the cells that refer to it.
    FakeObject object;
    {
        Cell a, b;
        Property_SetObject(a.p, object.Object());
        EXPECT_EQ(object.refs, 2);
        // Storing the object already held must leave the count at 2, with neither an extra
        // reference nor a lost one.
        Property_SetObject(a.p, object.Object()); // the object already held
        EXPECT_EQ(object.refs, 2);
        Property_Copy(b.p, a.p);
        EXPECT_EQ(object.refs, 3);
        // The getter hands the caller a reference of its own, raising the count from 3 to 4, so it
        // has to be released. Clearing b then takes the count from 3 to 2.
        IScriptingObject *got = nullptr;
        Property_GetObject(b.p, &got);
        EXPECT_EQ(got, object.Object());
        EXPECT_EQ(object.refs, 4);
        ScriptingObject_Release(got);
        Property_SetObject(b.p, nullptr);
        EXPECT_EQ(object.refs, 2);
        Property_GetObject(b.p, &got);
        EXPECT_EQ(got, nullptr);
        // The copy raises the count to 3 again, so the 2 after the string is stored shows a real
        // release.
        Property_Copy(b.p, a.p);
        Property_SetString(b.p, "text"); // leaving the object type releases it
        EXPECT_EQ(object.refs, 2);
    }
    EXPECT_EQ(object.refs, 1);
    EXPECT_EQ(object.disposeCalls, 0); // a cell never disposes
}

TEST(Property, ObjectWithoutCountingSlotsIsFatal)
{
    // The zeroed table has null entries for its slots, while the second object has no table at
    // all. Both must be caught when the object is stored.
    IScriptingObjectTable table{};
    IScriptingObject broken{&table};
    Cell cell;
    EXPECT_DEATH(Property_SetObject(cell.p, &broken), "Pointer is NULL");
    IScriptingObject noTable{nullptr};
    EXPECT_DEATH(Property_SetObject(cell.p, &noTable), "Pointer is NULL");
}

TEST(Property, CopyKeepsEveryWidth)
{
    Cell a, b;
    // -0.25 has an exact binary form, so it can be compared for equality.
    Property_SetFloat64(a.p, -0.25);
    Property_Copy(b.p, a.p);
    double d = 0;
    Property_GetFloat64(b.p, &d);
    EXPECT_EQ(d, -0.25);
    int marker = 0;
    Property_SetHandle(a.p, &marker);
    Property_Copy(b.p, a.p);
    void *h = nullptr;
    Property_GetHandle(b.p, &h);
    EXPECT_EQ(h, &marker); // all 64 bits of the pointer
    // INT64_MIN has only its top bit set, so a copy of just the lower 32 bits would arrive as 0.
    Property_SetInt64(a.p, INT64_MIN);
    Property_Copy(b.p, a.p);
    int64_t i = 0;
    Property_GetInt64(b.p, &i);
    EXPECT_EQ(i, INT64_MIN);
}
