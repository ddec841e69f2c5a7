// A singly linked list of opaque elements.
#include "kxpart_internal.h"

#include "kx/export.h"

#include <cstdlib>

// Implements a singly linked list whose empty state is a null head, so functions that may change
// the head return it for the caller to keep. Nodes hold bare pointers, and an element is freed
// only by a callback such as the one given to list_destroy.
KX_EXPORT list_node *list_init(void) {
    return nullptr;
}

KX_EXPORT size_t list_size(const list_node *list) {
    size_t n = 0;
    for (; list; list = list->next)
        ++n;
    return n;
}

KX_EXPORT void list_foreach(list_node *list, void (*fn)(void *data)) {
    if (!fn)
        return;
    for (; list; list = list->next)
        fn(list->data);
}

KX_EXPORT void *list_find(list_node *list, int (*pred)(void *data, void *user), void *user) {
    if (!pred)
        return nullptr;
    for (; list; list = list->next)
        if (pred(list->data, user))
            return list->data;
    return nullptr;
}

KX_EXPORT void list_destroy(list_node *list, void (*fn)(void *data)) {
    while (list) {
        list_node *next = list->next;
        if (fn)
            fn(list->data);
        std::free(list);
        list = next;
    }
}

KX_EXPORT list_node *list_remove(list_node *list, void *data) {
    // LINK addresses the pointer that leads to the current node, so the head needs no special
    // case. Every node holding DATA goes, not just the first.
    list_node **link = &list;
    while (*link) {
        if ((*link)->data == data) {
            list_node *gone = *link;
            *link = gone->next;
            std::free(gone);
        } else {
            link = &(*link)->next;
        }
    }
    return list;
}

KX_EXPORT list_node *list_insert_begin(list_node *list, void *data) {
    auto *node = static_cast<list_node *>(std::malloc(sizeof(list_node)));
    if (!node)
        return nullptr;
    node->data = data;
    node->next = list;
    return node;
}

KX_EXPORT list_node *list_insert_after(list_node *list, void *data) {
    auto *node = static_cast<list_node *>(std::malloc(sizeof(list_node)));
    // For an empty list this returns null, which is how sync_append notices the failure.
    if (!node)
        return list;
    node->data = data;
    node->next = nullptr;
    if (!list)
        return node;
    list_node *tail = list;
    while (tail->next)
        tail = tail->next;
    tail->next = node;
    return list;
}
