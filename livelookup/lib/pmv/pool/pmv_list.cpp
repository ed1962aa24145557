/*
 * Sets up list headers, adds and takes objects at the ends, walks lists, and words the fatal
 * reports behind the inline checks. The header doubles as the node at position 0, so linking at an
 * end needs no special case for an empty list. Taking from either end peeks first and leaves the
 * unlinking to pmv_list_remove. A list must be constructed before use, since node_offset turns
 * objects into nodes.
 */
#include "livelookup/lib/pmv/pool/pmv_list.h"

#include "livelookup/lib/pmv/log/pmv_log.h"

using namespace pmv_list_detail;

namespace pmv_list_detail {

// Reports the first mismatch found; the last message is reached by elimination, when both ends are
// set and the head is in order.
void fail_inconsistent_ends(const PMV_LIST* list) {
    if (list->head == 0) {
        PMV_FATAL(PMV_LOG_NO_ID, "List has no element at its head, but has %p at its tail",
                  static_cast<void*>(node_at(list, list->tail)));
    }
    if (list->tail == 0) {
        PMV_FATAL(PMV_LOG_NO_ID, "List has no element at its tail, but has %p at its head",
                  static_cast<void*>(node_at(list, list->head)));
    }
    if (node_at(list, list->head)->prev != 0) {
        PMV_FATAL(PMV_LOG_NO_ID, "List head %p does not point back to the list",
                  static_cast<void*>(node_at(list, list->head)));
    }
    PMV_FATAL(PMV_LOG_NO_ID, "List tail %p does not end the list",
              static_cast<void*>(node_at(list, list->tail)));
}

void fail_remove_from_empty(const PMV_LIST* list) {
    PMV_FATAL(PMV_LOG_NO_ID,
              "Can't remove an object from an empty list; list->HEAD %p, list->TAIL %p, "
              "SENTINEL_PTR_REL(list) %p",
              static_cast<void*>(node_at(list, list->head)),
              static_cast<void*>(node_at(list, list->tail)), static_cast<const void*>(list));
}

void fail_remove_off_list() {
    PMV_FATAL(PMV_LOG_NO_ID, "Node is not on a list");
}

} // namespace pmv_list_detail

// This works because head and tail lie where next and prev lie in a node, so the leading fields of
// the two structs must stay in step.
PMV_LIST_NODE* pmv_list_sentinel(PMV_LIST* list) {
    return reinterpret_cast<PMV_LIST_NODE*>(list);
}

void pmv_list_construct_impl(PMV_LIST* list, std::uint32_t id, std::uint64_t node_offset) {
    list->head = 0;
    list->tail = 0;
    list->id = id;
    list->count = 0;
    list->node_offset = node_offset;
}

void pmv_list_unshift(PMV_LIST* list, void* object) {
    check_head_end(list);
    PMV_LIST_NODE* node = pmv_list_node_of(list, object);
    const std::int64_t position = position_of(list, node);
    node->next = list->head;
    node->prev = 0;
    node->id = list->id;
    // On an empty list the old head is 0 and this sets the tail. It must precede the change of
    // list->head, or the node would be linked to itself.
    prev_link(list, list->head) = position;
    list->head = position;
    ++list->count;
}

void* pmv_list_peek_tail(const PMV_LIST* list) {
    return list->tail == 0 ? nullptr : pmv_list_object_of(list, node_at(list, list->tail));
}

void* pmv_list_shift(PMV_LIST* list) {
    void* object = pmv_list_peek_head(list);
    return object == nullptr ? nullptr : pmv_list_remove(list, object);
}

void* pmv_list_pop(PMV_LIST* list) {
    void* object = pmv_list_peek_tail(list);
    return object == nullptr ? nullptr : pmv_list_remove(list, object);
}

void pmv_list_walker_construct(PMV_LIST_WALKER* walker, PMV_LIST* list) {
    walker->list = list;
    walker->back = pmv_list_sentinel(list);
    walker->current = pmv_list_sentinel(list);
}

// From the header the step leads to the head, so a step taken after the final null starts over.
// The current node must still be on the list, since removal overwrites its links.
void* pmv_list_walker_step(PMV_LIST_WALKER* walker) {
    PMV_LIST* list = walker->list;
    walker->back = walker->current;
    walker->current = node_at(list, next_link(list, position_of(list, walker->current)));
    return pmv_list_walker_find(walker);
}

void* pmv_list_walker_find(const PMV_LIST_WALKER* walker) {
    if (walker->current == pmv_list_sentinel(walker->list)) {
        return nullptr;
    }
    return pmv_list_object_of(walker->list, walker->current);
}

// Only one step back is remembered: a second call in a row returns null and leaves current alone.
void* pmv_list_walker_back(PMV_LIST_WALKER* walker) {
    PMV_LIST_NODE* sentinel = pmv_list_sentinel(walker->list);
    if (walker->back == sentinel) {
        return nullptr;
    }
    walker->current = walker->back;
    walker->back = sentinel;
    return pmv_list_object_of(walker->list, walker->current);
}
