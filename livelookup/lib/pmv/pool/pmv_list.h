// Intrusive doubly linked lists whose links are positions relative to the list header, so that
// a block holding a header and its nodes can be moved or mapped elsewhere without fixing links.
// The element pools are built on them, and so are the socket send queues and the registries of
// deferring and timed pools. Not a container: the caller owns every node's memory.
//
// Threads: no locking of their own; a list belongs to whoever guards it (a pool's spinlock, or
// the single thread that uses it).
#pragma once

#include <cstdint>

struct PMV_LIST_NODE {
    std::int64_t next; // relative to the list header; 0 is the header itself
    std::int64_t prev;
    std::uint32_t id; // id of the list the node was last put on
};

struct PMV_LIST {
    std::int64_t head; // the header's "next"
    std::int64_t tail; // the header's "prev"
    std::uint32_t id;
    std::uint32_t count;
    std::uint64_t node_offset; // where the PMV_LIST_NODE sits inside the linked objects
};

struct PMV_LIST_WALKER {
    PMV_LIST* list;
    PMV_LIST_NODE* back;    // node visited before current, or the header
    PMV_LIST_NODE* current; // current node, or the header
};

void pmv_list_construct_impl(PMV_LIST* list, std::uint32_t id, std::uint64_t node_offset);
void pmv_list_push(PMV_LIST* list, void* object);
void pmv_list_unshift(PMV_LIST* list, void* object);
void* pmv_list_remove(PMV_LIST* list, void* object);
void* pmv_list_shift(PMV_LIST* list);
void* pmv_list_pop(PMV_LIST* list);
void* pmv_list_peek_head(const PMV_LIST* list);
void* pmv_list_peek_tail(const PMV_LIST* list);

void pmv_list_walker_construct(PMV_LIST_WALKER* walker, PMV_LIST* list);
void* pmv_list_walker_step(PMV_LIST_WALKER* walker);
void* pmv_list_walker_find(const PMV_LIST_WALKER* walker);
void* pmv_list_walker_back(PMV_LIST_WALKER* walker);

// The node of an object on this list, and back.
PMV_LIST_NODE* pmv_list_node_of(const PMV_LIST* list, void* object);
void* pmv_list_object_of(const PMV_LIST* list, PMV_LIST_NODE* node);
// The header seen as a node (the walkers' sentinel position).
PMV_LIST_NODE* pmv_list_sentinel(PMV_LIST* list);
