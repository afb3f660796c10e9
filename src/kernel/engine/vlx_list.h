// Intrusive circular doubly linked lists of the request engine. A list is
// named by a head node; an empty head points at itself. The engine keeps its
// requests on such lists (free lists, queues, request groups), so no list
// operation allocates.
#pragma once

#include <stddef.h>

struct vlx_list_node {
    vlx_list_node *next;
    vlx_list_node *prev;
};

inline void vlx_list_init(vlx_list_node *head)
{
    head->next = head;
    head->prev = head;
}

inline bool vlx_list_empty(const vlx_list_node *head) { return head->next == head; }

// A node that is on no list points at itself (after vlx_list_init or
// vlx_list_del_init).
inline bool vlx_list_unlinked(const vlx_list_node *node) { return node->next == node || node->next == nullptr; }

inline void vlx_list_insert_between(vlx_list_node *node, vlx_list_node *prev, vlx_list_node *next)
{
    node->prev = prev;
    node->next = next;
    prev->next = node;
    next->prev = node;
}

inline void vlx_list_add_tail(vlx_list_node *node, vlx_list_node *head)
{
    vlx_list_insert_between(node, head->prev, head);
}

inline void vlx_list_add_head(vlx_list_node *node, vlx_list_node *head)
{
    vlx_list_insert_between(node, head, head->next);
}

// Inserts node right after pos.
inline void vlx_list_add_after(vlx_list_node *node, vlx_list_node *pos)
{
    vlx_list_insert_between(node, pos, pos->next);
}

inline void vlx_list_del_init(vlx_list_node *node)
{
    node->prev->next = node->next;
    node->next->prev = node->prev;
    vlx_list_init(node);
}

// Moves every node of `from` to the tail of `to`; `from` is left empty.
inline void vlx_list_splice_tail(vlx_list_node *from, vlx_list_node *to)
{
    if (vlx_list_empty(from))
        return;
    vlx_list_node *first = from->next;
    vlx_list_node *last = from->prev;
    first->prev = to->prev;
    to->prev->next = first;
    last->next = to;
    to->prev = last;
    vlx_list_init(from);
}

#define VLX_CONTAINER_OF(ptr, type, member) \
    reinterpret_cast<type *>(reinterpret_cast<char *>(ptr) - offsetof(type, member))
