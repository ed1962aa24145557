#include "livelookup/lib/pmv/pool/pmv_list.h"

#include "livelookup/lib/pmv/log/pmv_log.h"

namespace {

// Links are differences of addresses taken as integers: no pointer arithmetic crosses objects.
std::intptr_t address_of(const void* pointer) {
    return reinterpret_cast<std::intptr_t>(pointer);
}

PMV_LIST_NODE* node_at(const PMV_LIST* list, std::int64_t position) {
    return reinterpret_cast<PMV_LIST_NODE*>(address_of(list) + position);
}

std::int64_t position_of(const PMV_LIST* list, const void* node) {
    return address_of(node) - address_of(list);
}

std::int64_t off_list_marker(const PMV_LIST* list) {
    return -address_of(list);
}

std::int64_t next_of(PMV_LIST* list, std::int64_t position) {
    return position == 0 ? list->head : node_at(list, position)->next;
}

void set_next(PMV_LIST* list, std::int64_t position, std::int64_t next) {
    (position == 0 ? list->head : node_at(list, position)->next) = next;
}

void set_prev(PMV_LIST* list, std::int64_t position, std::int64_t prev) {
    (position == 0 ? list->tail : node_at(list, position)->prev) = prev;
}

void check_ends(const PMV_LIST* list) {
    if (list->head == 0 && list->tail != 0) {
        PMV_FATAL(PMV_LOG_NO_ID, "List has no element at its head, but has %p at its tail",
                  static_cast<void*>(node_at(list, list->tail)));
    }
    if (list->tail == 0 && list->head != 0) {
        PMV_FATAL(PMV_LOG_NO_ID, "List has no element at its tail, but has %p at its head",
                  static_cast<void*>(node_at(list, list->head)));
    }
    if (list->head != 0 && node_at(list, list->head)->prev != 0) {
        PMV_FATAL(PMV_LOG_NO_ID, "List head %p does not point back to the list",
                  static_cast<void*>(node_at(list, list->head)));
    }
    if (list->tail != 0 && node_at(list, list->tail)->next != 0) {
        PMV_FATAL(PMV_LOG_NO_ID, "List tail %p does not point on to the list",
                  static_cast<void*>(node_at(list, list->tail)));
    }
}

} // namespace

PMV_LIST_NODE* pmv_list_node_of(const PMV_LIST* list, void* object) {
    return reinterpret_cast<PMV_LIST_NODE*>(address_of(object) +
                                            static_cast<std::intptr_t>(list->node_offset));
}

void* pmv_list_object_of(const PMV_LIST* list, PMV_LIST_NODE* node) {
    return reinterpret_cast<void*>(address_of(node) -
                                   static_cast<std::intptr_t>(list->node_offset));
}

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

void pmv_list_push(PMV_LIST* list, void* object) {
    check_ends(list);
    PMV_LIST_NODE* node = pmv_list_node_of(list, object);
    const std::int64_t position = position_of(list, node);
    node->prev = list->tail;
    node->next = 0;
    node->id = list->id;
    set_next(list, list->tail, position);
    list->tail = position;
    ++list->count;
}

void pmv_list_unshift(PMV_LIST* list, void* object) {
    check_ends(list);
    PMV_LIST_NODE* node = pmv_list_node_of(list, object);
    const std::int64_t position = position_of(list, node);
    node->next = list->head;
    node->prev = 0;
    node->id = list->id;
    set_prev(list, list->head, position);
    list->head = position;
    ++list->count;
}

void* pmv_list_remove(PMV_LIST* list, void* object) {
    if (list->head == 0 || list->count == 0) {
        PMV_FATAL(PMV_LOG_NO_ID,
                  "Can't remove an object from an empty list; list->HEAD %p, list->TAIL %p, "
                  "SENTINEL_PTR_REL(list) %p",
                  static_cast<void*>(node_at(list, list->head)),
                  static_cast<void*>(node_at(list, list->tail)), static_cast<void*>(list));
    }
    PMV_LIST_NODE* node = pmv_list_node_of(list, object);
    if (node->next == off_list_marker(list) || node->prev == off_list_marker(list)) {
        PMV_FATAL(PMV_LOG_NO_ID, "Node is not on a list");
    }
    set_next(list, node->prev, node->next);
    set_prev(list, node->next, node->prev);
    node->next = off_list_marker(list);
    node->prev = off_list_marker(list);
    --list->count;
    return object;
}

void* pmv_list_peek_head(const PMV_LIST* list) {
    return list->head == 0 ? nullptr : pmv_list_object_of(list, node_at(list, list->head));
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

void* pmv_list_walker_step(PMV_LIST_WALKER* walker) {
    PMV_LIST* list = walker->list;
    walker->back = walker->current;
    walker->current = node_at(list, next_of(list, position_of(list, walker->current)));
    return pmv_list_walker_find(walker);
}

void* pmv_list_walker_find(const PMV_LIST_WALKER* walker) {
    if (walker->current == pmv_list_sentinel(walker->list)) {
        return nullptr;
    }
    return pmv_list_object_of(walker->list, walker->current);
}

void* pmv_list_walker_back(PMV_LIST_WALKER* walker) {
    PMV_LIST_NODE* sentinel = pmv_list_sentinel(walker->list);
    if (walker->back == sentinel) {
        return nullptr;
    }
    walker->current = walker->back;
    walker->back = sentinel;
    return pmv_list_object_of(walker->list, walker->current);
}
