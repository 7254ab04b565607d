// linked.cpp — the out-of-line checks of the intrusive lists (linked.h).
#include "runtime/linked.h"

#include "runtime/ozul-core.h"

// Raises the fatal errors with which the list templates in linked.h stop on a wrong head or
// member.
static const char OzulModulePath[] = ".\\linked";

void Linked_CheckHead(const void *head, const char *tag, const char *expected)
{
    if (head == nullptr)
        OZUL_FATAL("Pointer is NULL\n");
    if (tag != expected)
        OZUL_FATAL("Class mismatch pointer (0x%p:%s != %s)\n", head, tag ? tag : "(null)", expected);
}

// Must not return: Linked_Unlink uses member right after its NULL test.
void Linked_BadMember(const void *head, const void *member, const char *what)
{
    OZUL_FATAL("Linked list member 0x%p %s (list 0x%p)\n", member, what, head);
}
