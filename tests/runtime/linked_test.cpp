// Intrusive lists: operations against a std::list model, the merge sort against
// std::stable_sort, and the fatal checks of heads and members.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <random>
#include <string>
#include <vector>

#include "runtime/linked.h"

namespace {

// Links items owned by the tests into lists whose next and previous pointers live inside the
// items, so adding and removing allocates nothing. A list type is fixed by the link member it uses
// and by a tag kept in its head, which lets one item stand in two lists at once. Most checks
// rebuild the expected order in a standard container of item pointers and compare by address.
// Items must stay at their address for as long as they are linked.
struct Item {
    const char *tag;
    LinkedLinks<Item> links;
    LinkedLinks<Item> otherLinks;
    int key;
    std::string text;
};

// The tags are template arguments below, which must be named objects with a lasting address; a
// string literal is not allowed there.
extern const char ItemListTag[];
extern const char OtherListTag[];
// The head points to this text, and a mismatch message prints it to tell which kind of list was
// really passed.
const char ItemListTag[] = "ItemStructLinked:.\\linked_test";
const char OtherListTag[] = "OtherStructLinked:.\\linked_test";
using ItemList = LinkedList<LinkedBy<Item, &Item::links, ItemListTag>>;
using OtherList = LinkedList<LinkedBy<Item, &Item::otherLinks, OtherListTag>>;

// Checks the whole list against the model: forward and backward walks, first, last
// and count.
void ExpectSame(const ItemList &list, const std::list<Item *> &model)
{
    ASSERT_EQ(Linked_GetCount(&list), static_cast<int32_t>(model.size()));
    ASSERT_EQ(Linked_IsEmpty(&list), model.empty() ? 1 : 0);
    auto it = model.begin();
    for (Item *m = Linked_GetFirst(&list); m; m = Linked_GetNext(&list, m), ++it)
        ASSERT_EQ(m, *it);
    // Catches a list that ends before the model does.
    ASSERT_TRUE(it == model.end());
    // The backward walk uses the previous links and the last pointer, which the forward walk never
    // reads.
    auto back = model.rbegin();
    for (Item *m = Linked_GetLast(&list); m; m = Linked_GetPrevious(&list, m), ++back)
        ASSERT_EQ(m, *back);
    ASSERT_TRUE(back == model.rend());
}

} // namespace

TEST(Linked, EmptyHeadAndAppend)
{
    ItemList list;
    Linked_Init(&list);
    EXPECT_EQ(list.tag, ItemListTag);
    EXPECT_EQ(Linked_IsEmpty(&list), 1);
    Item a{}, b{};
    Linked_Append(&list, &a);
    EXPECT_EQ(list.first, &a);
    EXPECT_EQ(list.last, &a);
    // A single member is both first and last and has no neighbours.
    EXPECT_EQ(a.links.next, nullptr);
    EXPECT_EQ(a.links.previous, nullptr);
    Linked_Append(&list, &b);
    EXPECT_EQ(b.links.previous, &a);
    EXPECT_EQ(a.links.next, &b);
    // Removing the first member has to move the head to b, cut b's previous link and clear a's own
    // links, so that a can be linked again.
    Linked_Unlink(&list, &a);
    EXPECT_EQ(list.first, &b);
    EXPECT_EQ(a.links.next, nullptr);
    EXPECT_EQ(b.links.previous, nullptr);
    Linked_Unlink(&list, &b);
    // Removing the last remaining member must reset both ends, or the next append would hang on an
    // item that is gone.
    EXPECT_EQ(list.first, nullptr);
    EXPECT_EQ(list.last, nullptr);
    EXPECT_EQ(list.count, 0);
}

TEST(Linked, OneMemberInTwoListsThroughItsTwoLinks)
{
    ItemList one;
    OtherList two;
    Linked_Init(&one);
    Linked_Init(&two);
    Item a{}, b{};
    Linked_Append(&one, &a);
    Linked_Append(&one, &b);
    // The orders differ on purpose, a b in one list and b a in the other, so any mixing of the two
    // sets of links would show.
    Linked_Append(&two, &b);
    Linked_Append(&two, &a);
    EXPECT_EQ(Linked_GetFirst(&one), &a);
    EXPECT_EQ(Linked_GetFirst(&two), &b);
    Linked_Unlink(&two, &b);
    // Taking b out of the second list must leave its place in the first untouched.
    EXPECT_EQ(Linked_GetNext(&one, &a), &b);
    EXPECT_EQ(Linked_GetCount(&two), 1);
}

// Random appends, inserts before and after, and unlinks, checked after each step.
TEST(Linked, RandomOperationsMatchModel)
{
    // Sized once and never grown, because the list and the model hold addresses of its elements.
    std::vector<Item> items(64);
    std::vector<bool> linked(items.size());
    ItemList list;
    Linked_Init(&list);
    std::list<Item *> model;
    std::mt19937 random(7);
    for (int step = 0; step < 4000; step++) {
        size_t i = random() % items.size();
        Item *m = &items[i];
        // An item already linked is removed and a free one is added, which keeps the rule that an
        // item stands in the list at most once.
        if (linked[i]) {
            Linked_Unlink(&list, m);
            model.remove(m);
            linked[i] = false;
        } else {
            int how = static_cast<int>(random() % 3);
            // An empty list has no neighbour to insert beside, so it is appended to; this also
            // keeps the modulo below from dividing by zero.
            if (model.empty() || how == 0) {
                Linked_Append(&list, m);
                model.push_back(m);
            } else {
                auto at = model.begin();
                std::advance(at, static_cast<long>(random() % model.size()));
                if (how == 1) {
                    Linked_InsertBefore(&list, *at, m);
                    model.insert(at, m);
                } else {
                    Linked_InsertAfter(&list, *at, m);
                    // The model inserts before an iterator, so inserting after means moving one
                    // on; behind the last element that is the end, which is valid.
                    model.insert(std::next(at), m);
                }
            }
            linked[i] = true;
        }
        // An ASSERT inside the helper just leaves the helper, so this wrapper is needed to stop at
        // the first step that goes wrong.
        ASSERT_NO_FATAL_FAILURE(ExpectSame(list, model)) << "step " << step;
    }
}

namespace {

// The sort uses the sign of the result: negative puts a first, zero leaves the two in their old
// order.
int CompareText(Item *a, Item *b)
{
    return std::strcmp(a->text.c_str(), b->text.c_str());
}

// Follows the raw next pointers from the head, so it shows the forward order alone.
std::vector<std::string> Texts(const ItemList &list)
{
    std::vector<std::string> out;
    for (Item *m = list.first; m; m = m->links.next)
        out.push_back(m->text);
    return out;
}

} // namespace

TEST(LinkedSort, EmptyAndSingleLists)
{
    ItemList list;
    Linked_Init(&list);
    // Sorting returns 0 for an empty list and 1 when there is a member, even a single one that
    // needs no work.
    EXPECT_EQ(Linked_Sort(&list, CompareText), 0);
    EXPECT_EQ(list.first, nullptr);
    Item a{};
    a.text = "x";
    Linked_Append(&list, &a);
    EXPECT_EQ(Linked_Sort(&list, CompareText), 1);
    EXPECT_EQ(list.first, &a);
    EXPECT_EQ(list.last, &a);
    EXPECT_EQ(list.count, 1);
}

TEST(LinkedSort, BytewiseKeysShorterFirstOnCommonPrefix)
{
    std::vector<Item> items(4);
    const char *keys[] = {"b", "ab", "a", "ba"};
    ItemList list;
    Linked_Init(&list);
    for (size_t i = 0; i < 4; i++) {
        items[i].text = keys[i];
        Linked_Append(&list, &items[i]);
    }
    EXPECT_EQ(Linked_Sort(&list, CompareText), 1);
    // "a" comes before "ab" because it ends first, and "ab" before "b" because the first byte
    // decides.
    EXPECT_EQ(Texts(list), (std::vector<std::string>{"a", "ab", "b", "ba"}));
    // Sorting changes which items stand at the ends, so both end pointers must be set again while
    // the count stays.
    EXPECT_EQ(list.first->text, "a");
    EXPECT_EQ(list.last->text, "ba");
    EXPECT_EQ(list.count, 4);
}

// Every length up to 70 and some larger ones, with many equal keys: the result is
// std::stable_sort's, and the previous links and the head agree with it.
TEST(LinkedSort, MatchesStableSortOnRandomLists)
{
    std::mt19937 random(31);
    std::vector<int> lengths;
    for (int n = 1; n <= 70; n++)
        lengths.push_back(n);
    // Lengths around powers of two, such as 127 to 129 and 4097, leave a merge sort with uneven
    // remainders.
    lengths.insert(lengths.end(), {127, 128, 129, 1000, 4097});
    for (int n : lengths) {
        std::vector<Item> items(static_cast<size_t>(n));
        ItemList list;
        Linked_Init(&list);
        std::list<Item *> model;
        for (auto &item : items) {
            // Ten possible keys, so from eleven items on some are bound to be equal.
            item.key = static_cast<int>(random() % 10);
            Linked_Append(&list, &item);
            model.push_back(&item);
        }
        std::vector<Item *> expected(model.begin(), model.end());
        // The expected order holds addresses, so two equal items that changed places are noticed
        // although their keys look right.
        std::stable_sort(expected.begin(), expected.end(), [](Item *a, Item *b) { return a->key < b->key; });
        // Keys lie between 0 and 9, so the difference cannot overflow.
        ASSERT_EQ(Linked_Sort(&list, [](Item *a, Item *b) { return a->key - b->key; }), 1);
        ASSERT_NO_FATAL_FAILURE(ExpectSame(list, std::list<Item *>(expected.begin(), expected.end()))) << n;
    }
}

TEST(LinkedDeathTest, WrongOrNullHeadIsFatal)
{
    ItemList list;
    Linked_Init(&list);
    // The head really carries the tag of the other list type; the message must name the tag found
    // first and then the one expected.
    OtherList *wrong = reinterpret_cast<OtherList *>(&list);
    EXPECT_DEATH(Linked_GetCount(wrong), "Class mismatch pointer \\(0x[0-9A-Fa-f]+:ItemStructLinked:.\\\\linked_test != OtherStructLinked");
    EXPECT_DEATH(Linked_GetFirst(static_cast<ItemList *>(nullptr)), "Pointer is NULL");
}

TEST(LinkedDeathTest, MemberMisuseIsFatal)
{
    ItemList one, two;
    Linked_Init(&one);
    Linked_Init(&two);
    Item a{}, b{};
    Linked_Append(&one, &a);
    Linked_Append(&one, &b);
    // The item belongs to another list of the same type and uses the same links, so a second
    // append would break the first list.
    EXPECT_DEATH(Linked_Append(&two, &a), "already linked");
    EXPECT_DEATH(Linked_Unlink(&two, &b), "not in this list");
    Item loose{};
    // An item that was never linked has to be told apart from a member as well.
    EXPECT_DEATH(Linked_Unlink(&one, &loose), "not in this list");
}
