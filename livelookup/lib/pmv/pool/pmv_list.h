// Intrusive doubly linked lists whose links are positions relative to the list header, so that
// a block holding a header and its nodes can be moved or mapped elsewhere without fixing links.
// The element pools are built on them, and so are the socket send queues and the registries of
// deferring and timed pools. Not a container: the caller owns every node's memory.
//
// Threads: no locking of their own; a list belongs to whoever guards it (a pool's spinlock, or
// the single thread that uses it).
#pragma once

#include <atomic>
#include <cstddef>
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
void pmv_list_unshift(PMV_LIST* list, void* object);
void* pmv_list_shift(PMV_LIST* list);
void* pmv_list_pop(PMV_LIST* list);
void* pmv_list_peek_tail(const PMV_LIST* list);

void pmv_list_walker_construct(PMV_LIST_WALKER* walker, PMV_LIST* list);
void* pmv_list_walker_step(PMV_LIST_WALKER* walker);
void* pmv_list_walker_find(const PMV_LIST_WALKER* walker);
void* pmv_list_walker_back(PMV_LIST_WALKER* walker);

// The header seen as a node (the walkers' sentinel position).
PMV_LIST_NODE* pmv_list_sentinel(PMV_LIST* list);

// The moves every pool operation makes are inline: they run under a pool's spinlock.
namespace pmv_list_detail {

// Links are differences of addresses taken as integers: no pointer arithmetic crosses objects.
inline std::intptr_t address_of(const void* pointer) {
    return reinterpret_cast<std::intptr_t>(pointer);
}

inline PMV_LIST_NODE* node_at(const PMV_LIST* list, std::int64_t position) {
    return reinterpret_cast<PMV_LIST_NODE*>(address_of(list) + position);
}

inline std::int64_t position_of(const PMV_LIST* list, const void* node) {
    return address_of(node) - address_of(list);
}

// A removed node's links: converted back to an address they give null.
inline std::int64_t off_list_marker(const PMV_LIST* list) {
    return -address_of(list);
}

inline std::int64_t& next_link(PMV_LIST* list, std::int64_t position) {
    return position == 0 ? list->head : node_at(list, position)->next;
}

inline std::int64_t& prev_link(PMV_LIST* list, std::int64_t position) {
    return position == 0 ? list->tail : node_at(list, position)->prev;
}

[[noreturn]] void fail_inconsistent_ends(const PMV_LIST* list);
[[noreturn]] void fail_remove_from_empty(const PMV_LIST* list);
[[noreturn]] void fail_remove_off_list();

// Before a node joins at the tail: head and tail agree about emptiness, and the tail node ends
// the list. (Joining at the head checks the head node instead.) Only the end being written is
// read, so the check costs no extra cache line.
inline void check_tail_end(const PMV_LIST* list) {
    if ((list->head == 0) != (list->tail == 0) ||
        (list->tail != 0 && node_at(list, list->tail)->next != 0)) {
        fail_inconsistent_ends(list);
    }
}

inline void check_head_end(const PMV_LIST* list) {
    if ((list->head == 0) != (list->tail == 0) ||
        (list->head != 0 && node_at(list, list->head)->prev != 0)) {
        fail_inconsistent_ends(list);
    }
}

// The count changes only under the list owner's lock, but pmv_pool_get_number_in_state reads it
// from any thread without one: an atomic store, so that such a read sees a whole value.
inline void add_to_count(PMV_LIST* list, int change) {
    std::atomic_ref<std::uint32_t>(list->count)
        .store(list->count + static_cast<std::uint32_t>(change), std::memory_order_relaxed);
}

} // namespace pmv_list_detail

// The node of an object on this list, and back.
inline PMV_LIST_NODE* pmv_list_node_of(const PMV_LIST* list, void* object) {
    return reinterpret_cast<PMV_LIST_NODE*>(pmv_list_detail::address_of(object) +
                                            static_cast<std::intptr_t>(list->node_offset));
}

inline void* pmv_list_object_of(const PMV_LIST* list, PMV_LIST_NODE* node) {
    return reinterpret_cast<void*>(pmv_list_detail::address_of(node) -
                                   static_cast<std::intptr_t>(list->node_offset));
}

// Appends at the tail and stamps the node with the list's id.
inline void pmv_list_push(PMV_LIST* list, void* object) {
    using namespace pmv_list_detail;
    check_tail_end(list);
    PMV_LIST_NODE* node = pmv_list_node_of(list, object);
    const std::int64_t position = position_of(list, node);
    node->prev = list->tail;
    node->next = 0;
    node->id = list->id;
    next_link(list, list->tail) = position;
    list->tail = position;
    pmv_list_detail::add_to_count(list, 1);
}

// Unlinks the object's node and marks it as on no list; returns the object.
inline void* pmv_list_remove(PMV_LIST* list, void* object) {
    using namespace pmv_list_detail;
    if (list->head == 0 || list->count == 0) {
        fail_remove_from_empty(list);
    }
    PMV_LIST_NODE* node = pmv_list_node_of(list, object);
    if (node->next == off_list_marker(list) || node->prev == off_list_marker(list)) {
        fail_remove_off_list();
    }
    next_link(list, node->prev) = node->next;
    prev_link(list, node->next) = node->prev;
    node->next = off_list_marker(list);
    node->prev = off_list_marker(list);
    pmv_list_detail::add_to_count(list, -1);
    return object;
}

inline void* pmv_list_peek_head(const PMV_LIST* list) {
    return list->head == 0 ? nullptr
                           : pmv_list_object_of(list, pmv_list_detail::node_at(list, list->head));
}
