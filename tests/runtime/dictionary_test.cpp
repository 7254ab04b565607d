// Dictionary: case modes, duplicates, values, removal, clearing, random
// operations against std::map, and the fatal misuse paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "runtime/dictionary.h"

namespace {

// Checks the dictionary through an owner that creates it and destroys it at the end of the scope.
// Short cases fix what add, look-up, removal and clearing return and what they write to their
// output arguments. A longer run repeats random operations on the dictionary and on a std::map,
// once per case mode, and compares results and entry counts. The death tests cover calls that must
// end the process.
struct Dict {
    DictionaryStruct *d = nullptr;
    Dict() { Dictionary_Create(&d); }
    ~Dict() { Dictionary_Destroy(&d); }
};

// Turns a small number into a pointer value. The tests only compare these pointers and never
// follow them, so nothing has to be allocated.
void *V(intptr_t n)
{
    return reinterpret_cast<void *>(n);
}

} // namespace

TEST(Dictionary, DuplicateKeysAreRefusedAndKeepTheirValue)
{
    Dict x;
    EXPECT_EQ(Dictionary_Add(x.d, "Button", V(1)), 1);
    EXPECT_EQ(Dictionary_Add(x.d, "Button", V(2)), 0);
    // Case counts by default, so "button" is a new key beside "Button".
    EXPECT_EQ(Dictionary_Add(x.d, "button", V(3)), 1);
    void *value = nullptr;
    EXPECT_EQ(Dictionary_Get(x.d, &value, "Button"), 1);
    EXPECT_EQ(value, V(1));
    // A failed look-up writes null, so the V(1) from the call before does not linger in value.
    EXPECT_EQ(Dictionary_Get(x.d, &value, "BUTTON"), 0);
    EXPECT_EQ(value, nullptr);
}

TEST(Dictionary, CaseInsensitiveKeysMatchInAnyCase)
{
    Dict x;
    // The mode has to be chosen before the first Add; changing it with entries present is fatal.
    EXPECT_EQ(Dictionary_SetCaseInsensitive(x.d), 1);
    EXPECT_EQ(Dictionary_Add(x.d, "ImageBox", V(7)), 1);
    EXPECT_EQ(Dictionary_Add(x.d, "IMAGEBOX", V(8)), 0);
    EXPECT_EQ(Dictionary_Contains(x.d, "imagebox"), 1);
    void *value = nullptr;
    EXPECT_EQ(Dictionary_Get(x.d, &value, "iMaGeBoX"), 1);
    EXPECT_EQ(value, V(7));
    DictionaryNodeStruct *node = nullptr;
    ASSERT_EQ(Dictionary_FindNode(x.d, &node, "IMAGEbox"), 1);
    EXPECT_STREQ(node->key, "ImageBox"); // the key as first given
}

TEST(Dictionary, NodeValuesAndRemoval)
{
    Dict x;
    Dictionary_Add(x.d, "a", V(1));
    Dictionary_Add(x.d, "b", V(2));
    DictionaryNodeStruct *node = nullptr;
    ASSERT_EQ(Dictionary_FindNode(x.d, &node, "a"), 1);
    Dictionary_SetNodeValue(x.d, node, V(10));
    void *value = nullptr;
    Dictionary_GetNodeValue(x.d, node, &value);
    EXPECT_EQ(value, V(10));
    // Removal hands back the value stored last, V(10), not the one given to Add.
    EXPECT_EQ(Dictionary_RemoveNode(x.d, node, &value), 1);
    EXPECT_EQ(value, V(10));
    EXPECT_EQ(Dictionary_Contains(x.d, "a"), 0);
    // A miss also resets node to null, replacing the pointer to the node just removed.
    EXPECT_EQ(Dictionary_FindNode(x.d, &node, "a"), 0);
    EXPECT_EQ(node, nullptr);
    ASSERT_EQ(Dictionary_FindNode(x.d, &node, "b"), 1);
    // The output argument may be null when the old value is not wanted.
    EXPECT_EQ(Dictionary_RemoveNode(x.d, node, nullptr), 1);
    EXPECT_EQ(x.d->nodes.count, 0);
}

namespace {
// The callback receives only the value slot, so it has to report through a variable outside the
// test, which empties it before use.
std::vector<intptr_t> Cleared;
// Gets the address of the stored value, which lets it both record the value and null the slot.
void CollectAndZero(void **value)
{
    Cleared.push_back(reinterpret_cast<intptr_t>(*value));
    *value = nullptr;
}
} // namespace

TEST(Dictionary, ClearCallsBackInInsertionOrderAndStaysUsable)
{
    Dict x;
    // The keys are out of alphabetical order, so 1, 2, 3, 4 can only come from insertion order,
    // not from sorting.
    const char *keys[] = {"zeta", "alpha", "mid", "beta"};
    for (intptr_t i = 0; i < 4; i++)
        Dictionary_Add(x.d, keys[i], V(i + 1));
    Cleared.clear();
    EXPECT_EQ(Dictionary_Clear(x.d, CollectAndZero), 1);
    EXPECT_EQ(Cleared, (std::vector<intptr_t>{1, 2, 3, 4}));
    EXPECT_EQ(x.d->nodes.count, 0);
    // Entries are reachable through the node list and through the buckets; both must be empty, or
    // a look-up could still meet an old node.
    for (int b = 0; b < DICTIONARY_BUCKET_COUNT; b++)
        EXPECT_EQ(x.d->buckets[b].count, 0);
    EXPECT_EQ(Dictionary_Add(x.d, "zeta", V(9)), 1);
    EXPECT_EQ(Dictionary_Clear(x.d, nullptr), 1);
}

// Random adds, removals and look-ups in both case modes against std::map over the
// folded key; many keys share buckets.
TEST(Dictionary, RandomOperationsMatchModel)
{
    for (int caseSensitive : {1, 0}) {
        Dict x;
        if (!caseSensitive)
            Dictionary_SetCaseInsensitive(x.d);
        // Gives the key under which the model files an entry: "aB" becomes "AB" when case is
        // ignored and stays as it is otherwise. The key is taken by value, so the caller's string
        // is unchanged.
        auto fold = [&](std::string k) {
            if (!caseSensitive)
                for (auto &c : k)
                    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            return k;
        };
        std::map<std::string, intptr_t> model;
        std::mt19937 random(11);
        for (int step = 0; step < 6000; step++) {
            std::string key;
            // One to three letters out of six give at most 258 keys, or 39 once folded, so 6000
            // steps meet many duplicates and hits.
            for (size_t n = 1 + random() % 3; n > 0; n--)
                key += "aAbBcC"[random() % 6];
            // Starts at 1, so a stored value is never null and cannot be mistaken for a miss.
            auto value = static_cast<intptr_t>(step + 1);
            switch (random() % 3) {
            case 0: {
                int added = Dictionary_Add(x.d, key.c_str(), V(value));
                // The model is asked before it is updated, and it changes only after a successful
                // add, so a refused duplicate keeps its old value there too.
                ASSERT_EQ(added, model.count(fold(key)) ? 0 : 1);
                if (added)
                    model[fold(key)] = value;
                break;
            }
            case 1: {
                DictionaryNodeStruct *node = nullptr;
                int found = Dictionary_FindNode(x.d, &node, key.c_str());
                ASSERT_EQ(found, model.count(fold(key)) ? 1 : 0);
                if (found) {
                    void *old = nullptr;
                    Dictionary_RemoveNode(x.d, node, &old);
                    // Compare before erasing: afterwards model[...] would insert a fresh 0.
                    ASSERT_EQ(old, V(model[fold(key)]));
                    model.erase(fold(key));
                }
                break;
            }
            case 2: {
                void *got = nullptr;
                int found = Dictionary_Get(x.d, &got, key.c_str());
                auto it = model.find(fold(key));
                ASSERT_EQ(found, it != model.end() ? 1 : 0);
                ASSERT_EQ(got, it != model.end() ? V(it->second) : nullptr);
                break;
            }
            }
            ASSERT_EQ(x.d->nodes.count, static_cast<int32_t>(model.size()));
        }
    }
}

TEST(DictionaryDeathTest, CaseModeOnlyWhileEmpty)
{
    Dict x;
    Dictionary_Add(x.d, "one", V(1));
    EXPECT_DEATH(Dictionary_SetCaseInsensitive(x.d), "You cann't do this while dictionary is not empty");
}

TEST(DictionaryDeathTest, NodeOfAnotherDictionaryIsFatal)
{
    Dict a, b;
    Dictionary_Add(a.d, "k", V(1));
    DictionaryNodeStruct *node = nullptr;
    Dictionary_FindNode(a.d, &node, "k");
    // The addresses differ from run to run, so the pattern accepts any hexadecimal digits.
    EXPECT_DEATH(Dictionary_RemoveNode(b.d, node, nullptr),
                 "Node \\([0-9A-Fa-f]+\\) belongs to Dictionary \\([0-9A-Fa-f]+\\), not to Dictionary");
    EXPECT_DEATH(Dictionary_Add(a.d, nullptr, V(1)), "Pointer is NULL");
    EXPECT_DEATH(Dictionary_Contains(reinterpret_cast<DictionaryStruct *>(node), "k"), "Class mismatch pointer");
}
