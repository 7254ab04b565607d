// Property sets: case-insensitive unique names, exact-type sets, read-only refusal.
#include <gtest/gtest.h>

#include "ui/property.h"
#include "ui/propertyset.h"

namespace {

// Stands for the object behind a property. The set passes it back as the context pointer, and sets
// counts the calls that reach SetWidth.
struct Target {
    int32_t width = 10;
    int sets = 0;
};
int GetWidth(void *context, PropertyStruct *out)
{
    return Property_SetInt32(out, static_cast<Target *>(context)->width);
}
int SetWidth(void *context, PropertyStruct *value)
{
    auto *t = static_cast<Target *>(context);
    // Counted before the value is read, so a call with a cell of the wrong type would be noticed
    // as well.
    t->sets++;
    return Property_GetInt32(value, &t->width);
}
// Ignores its arguments and leaves sets alone, so it can answer 0 without disturbing the count.
int Refuse(void *, PropertyStruct *) { return 0; }

class PropertySetTest : public ::testing::Test {
  protected:
    PropertySetStruct *set = nullptr;
    PropertyStruct *cell = nullptr;
    Target target;
    void SetUp() override
    {
        PropertySet_Create(&set);
        Property_Create(&cell);
    }
    void TearDown() override
    {
        Property_Free(&cell);
        PropertySet_Destroy(&set);
    }
};

} // namespace

TEST_F(PropertySetTest, NamesAreUniqueWithoutRegardToCase)
{
    EXPECT_EQ(PropertySet_Add(set, "Cursor", PROPERTY_TYPE_INT32, GetWidth, &target, nullptr, nullptr, 1), 1);
    // The refused entry differs in type, setter and serializable flag, so the checks below would
    // reveal a replacement or a partial overwrite.
    EXPECT_EQ(PropertySet_Add(set, "CURSOR", PROPERTY_TYPE_STRING, GetWidth, &target, SetWidth, &target, 0), 0);
    uint32_t type = 99;
    int32_t readOnly = 9, serializable = 9;
    EXPECT_EQ(PropertySet_GetInfo(set, "cursor", &type, &readOnly, &serializable), 1);
    EXPECT_EQ(type, PROPERTY_TYPE_INT32); // the first entry stays
    // No flag was passed for this: an entry added with a null setter reports itself read-only.
    EXPECT_EQ(readOnly, 1);
    EXPECT_EQ(serializable, 1);
}

TEST_F(PropertySetTest, GetAndSetFindNamesInAnyCase)
{
    PropertySet_Add(set, "Width", PROPERTY_TYPE_INT32, GetWidth, &target, SetWidth, &target, 1);
    // The getter fills the caller's cell, which can then be reused to carry the new value because
    // it already has the int32 type.
    EXPECT_EQ(PropertySet_Get(set, "width", cell), 1);
    int32_t w = 0;
    Property_GetInt32(cell, &w);
    EXPECT_EQ(w, 10);
    Property_SetInt32(cell, 42);
    EXPECT_EQ(PropertySet_Set(set, "WIDTH", cell), 1);
    EXPECT_EQ(target.width, 42);
}

TEST_F(PropertySetTest, RefusalsCallNoSetter)
{
    PropertySet_Add(set, "Width", PROPERTY_TYPE_INT32, GetWidth, &target, SetWidth, &target, 1);
    PropertySet_Add(set, "Name", PROPERTY_TYPE_STRING, GetWidth, &target, nullptr, nullptr, 1);
    PropertySet_Add(set, "Bad", PROPERTY_TYPE_INT32, GetWidth, &target, Refuse, nullptr, 1);
    // The value 5 would fit an int32, yet the set compares types exactly and does not convert.
    Property_SetUInt32(cell, 5);
    EXPECT_EQ(PropertySet_Set(set, "Width", cell), 0); // uint32 is not int32
    Property_SetString(cell, "x");
    EXPECT_EQ(PropertySet_Set(set, "Name", cell), 0); // read-only
    EXPECT_EQ(PropertySet_Set(set, "Missing", cell), 0);
    EXPECT_EQ(PropertySet_Get(set, "Missing", cell), 0);
    Property_SetInt32(cell, 1);
    EXPECT_EQ(PropertySet_Set(set, "Bad", cell), 0); // the setter's answer
    // The wrong-type call is the one that could have reached SetWidth, so 0 proves that the type
    // check comes before the setter.
    EXPECT_EQ(target.sets, 0);
}

TEST_F(PropertySetTest, UnknownInfoLeavesOutValues)
{
    // The starting values are ones the function would not report, so finding them unchanged proves
    // that a failed lookup writes nothing.
    uint32_t type = 99;
    int32_t readOnly = 9, serializable = 9;
    EXPECT_EQ(PropertySet_GetInfo(set, "Nothing", &type, &readOnly, &serializable), 0);
    EXPECT_EQ(type, 99u);
    EXPECT_EQ(readOnly, 9);
    EXPECT_EQ(serializable, 9);
}

TEST_F(PropertySetTest, BadEntriesAreFatal)
{
    // Each call has a single bad argument: a type out of range, a missing getter, a missing name.
    // The null setter and contexts are allowed, so they cannot be the cause of death.
    EXPECT_DEATH(PropertySet_Add(set, "X", 14, GetWidth, nullptr, nullptr, nullptr, 0), "Type 14 is invalid");
    EXPECT_DEATH(PropertySet_Add(set, "X", 0, nullptr, nullptr, nullptr, nullptr, 0), "Pointer is NULL");
    EXPECT_DEATH(PropertySet_Add(set, nullptr, 0, GetWidth, nullptr, nullptr, nullptr, 0), "Pointer is NULL");
}
