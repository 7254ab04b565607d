// linked.h — intrusive doubly linked lists with a class-tagged head.
//
// Members embed their own links (a LinkedLinks<T> per list they can be in); a list
// head names its member type and which links it uses through a links policy:
//
//     struct TimerStruct { const char *tag; LinkedLinks<TimerStruct> links; ... };
//     extern const char TimerListTag[];  // "TimerStructLinked:.\\timerqueue"
//     using TimerList = LinkedList<LinkedBy<TimerStruct, &TimerStruct::links, TimerListTag>>;
//
// A policy written by hand (Member, TagText(), Of()) serves member types that must
// name their own list type before they are complete. Every operation checks the
// head's tag first: a NULL head or one with another tag is fatal, like an object.
// No lock: lists are used under the lock of their owner.
#pragma once

#include <cstdint>

template <typename T>
struct LinkedLinks {
    T *next;
    T *previous;
};

template <typename T, LinkedLinks<T> T::*Field, const char *Tag>
struct LinkedBy {
    using Member = T;
    static const char *TagText() { return Tag; }
    static LinkedLinks<T> &Of(T *member) { return member->*Field; }
};

template <typename Links>
struct LinkedList {
    const char *tag; // Links::TagText()
    typename Links::Member *first;
    typename Links::Member *last;
    int32_t count;
};

// Fatal unless head is non-NULL and carries expected (compared by address).
void Linked_CheckHead(const void *head, const char *tag, const char *expected);
// Fatal: member cannot be linked as asked (still linked elsewhere, or not a member).
[[noreturn]] void Linked_BadMember(const void *head, const void *member, const char *what);

template <typename L>
inline void Linked_Check(const LinkedList<L> *list)
{
    Linked_CheckHead(list, list ? list->tag : nullptr, L::TagText());
}

// Makes an empty head carrying the policy's tag. 1.
template <typename L>
inline int Linked_Init(LinkedList<L> *list)
{
    if (list == nullptr)
        Linked_CheckHead(nullptr, nullptr, L::TagText());
    list->tag = L::TagText();
    list->first = nullptr;
    list->last = nullptr;
    list->count = 0;
    return 1;
}

template <typename L>
inline void Linked_CheckFree(LinkedList<L> *list, typename L::Member *member)
{
    if (member == nullptr)
        Linked_CheckHead(nullptr, nullptr, L::TagText());
    LinkedLinks<typename L::Member> &links = L::Of(member);
    if (links.next || links.previous || list->first == member)
        Linked_BadMember(list, member, "already linked");
}

// Appends member (which must not be linked). 1.
template <typename L>
inline int Linked_Append(LinkedList<L> *list, typename L::Member *member)
{
    Linked_Check(list);
    Linked_CheckFree(list, member);
    LinkedLinks<typename L::Member> &links = L::Of(member);
    links.previous = list->last;
    if (list->last)
        L::Of(list->last).next = member;
    else
        list->first = member;
    list->last = member;
    list->count++;
    return 1;
}

// Links member right before position (a member of this list). 1.
template <typename L>
inline int Linked_InsertBefore(LinkedList<L> *list, typename L::Member *position, typename L::Member *member)
{
    Linked_Check(list);
    if (position == nullptr)
        Linked_BadMember(list, position, "insert before nothing");
    Linked_CheckFree(list, member);
    LinkedLinks<typename L::Member> &links = L::Of(member);
    LinkedLinks<typename L::Member> &at = L::Of(position);
    links.next = position;
    links.previous = at.previous;
    if (at.previous)
        L::Of(at.previous).next = member;
    else
        list->first = member;
    at.previous = member;
    list->count++;
    return 1;
}

// Links member right after position (a member of this list). 1.
template <typename L>
inline int Linked_InsertAfter(LinkedList<L> *list, typename L::Member *position, typename L::Member *member)
{
    Linked_Check(list);
    if (position == nullptr)
        Linked_BadMember(list, position, "insert after nothing");
    Linked_CheckFree(list, member);
    LinkedLinks<typename L::Member> &links = L::Of(member);
    LinkedLinks<typename L::Member> &at = L::Of(position);
    links.previous = position;
    links.next = at.next;
    if (at.next)
        L::Of(at.next).previous = member;
    else
        list->last = member;
    at.next = member;
    list->count++;
    return 1;
}

// Unlinks member (fatal when it is not linked in this list) and clears its links. 1.
template <typename L>
inline int Linked_Unlink(LinkedList<L> *list, typename L::Member *member)
{
    Linked_Check(list);
    if (member == nullptr)
        Linked_BadMember(list, member, "unlink of nothing");
    LinkedLinks<typename L::Member> &links = L::Of(member);
    // A member's neighbours must point back at it; anything else means it sits in
    // another list (or none), and unlinking would corrupt both.
    if ((links.previous ? L::Of(links.previous).next != member : list->first != member) ||
        (links.next ? L::Of(links.next).previous != member : list->last != member))
        Linked_BadMember(list, member, "not in this list");
    if (links.previous)
        L::Of(links.previous).next = links.next;
    else
        list->first = links.next;
    if (links.next)
        L::Of(links.next).previous = links.previous;
    else
        list->last = links.previous;
    links.next = nullptr;
    links.previous = nullptr;
    list->count--;
    return 1;
}

template <typename L>
inline typename L::Member *Linked_GetFirst(const LinkedList<L> *list)
{
    Linked_Check(list);
    return list->first;
}

template <typename L>
inline typename L::Member *Linked_GetLast(const LinkedList<L> *list)
{
    Linked_Check(list);
    return list->last;
}

template <typename L>
inline typename L::Member *Linked_GetNext(const LinkedList<L> *list, typename L::Member *member)
{
    Linked_Check(list);
    return L::Of(member).next;
}

template <typename L>
inline typename L::Member *Linked_GetPrevious(const LinkedList<L> *list, typename L::Member *member)
{
    Linked_Check(list);
    return L::Of(member).previous;
}

template <typename L>
inline int32_t Linked_GetCount(const LinkedList<L> *list)
{
    Linked_Check(list);
    return list->count;
}

template <typename L>
inline int Linked_IsEmpty(const LinkedList<L> *list)
{
    Linked_Check(list);
    return list->count == 0 ? 1 : 0;
}

// Orders the members ascending by compare(a, b) (negative: a sorts first); members
// that compare equal keep their order. 0 for an empty list, else 1.
//
// Bottom-up merge over the next links: runs of 1, 2, 4 ... are merged in place with
// no recursion and no allocation, then the previous links and the head are laid
// again from the merged chain.
template <typename L, typename Compare>
int Linked_Sort(LinkedList<L> *list, Compare compare)
{
    using T = typename L::Member;
    Linked_Check(list);
    if (list->first == nullptr)
        return 0;
    T *head = list->first;
    for (int64_t width = 1;; width *= 2) {
        T *p = head;
        T *tail = nullptr;
        head = nullptr;
        int merges = 0;
        while (p) {
            merges++;
            T *q = p;
            int64_t pSize = 0;
            while (pSize < width && q) {
                pSize++;
                q = L::Of(q).next;
            }
            int64_t qSize = width;
            while (pSize > 0 || (qSize > 0 && q)) {
                T *take;
                if (pSize == 0) {
                    take = q;
                    q = L::Of(q).next;
                    qSize--;
                } else if (qSize == 0 || q == nullptr || compare(p, q) <= 0) {
                    take = p;
                    p = L::Of(p).next;
                    pSize--;
                } else {
                    take = q;
                    q = L::Of(q).next;
                    qSize--;
                }
                if (tail)
                    L::Of(tail).next = take;
                else
                    head = take;
                tail = take;
            }
            p = q;
        }
        L::Of(tail).next = nullptr;
        if (merges <= 1)
            break;
    }
    T *previous = nullptr;
    for (T *m = head; m; m = L::Of(m).next) {
        L::Of(m).previous = previous;
        previous = m;
    }
    list->first = head;
    list->last = previous;
    return 1;
}
