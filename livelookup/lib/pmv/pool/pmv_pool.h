// Element pools: every long-lived object of the live-lookup service (sockets, HTTP connections
// and requests, lookup requests, TLS sessions, batches) lives in a pool made at start, one
// allocation of a fixed number of equal-sized elements. Each element is always in exactly one
// caller-defined state (0 is the free state by convention), and each state keeps its elements
// in a list ordered by their last state change, oldest first: allocating is "move the oldest
// free element to a busy state", timing out is "look at the oldest busy element", visiting is
// "walk one state". The handle is the element array itself, so `static_cast<T*>(pool)[id]` is
// element id; the bookkeeping lies before (header) and after (state lists, node records) it.
// Pools may defer events to a libev loop (run just before the loop blocks) and may have state
// time-outs. Not for objects whose number is not known at start.
//
// Threads: a pool without PMV_POOL_OPTION_LOCKED belongs to one thread (the event loop's). With
// it, every move, oldest query and walker step takes the pool's spinlock; a thread that already
// holds it gets PMV_POOL_LOCK_NOT_TAKEN. The registries of deferring and timed pools are not
// locked: create, register and delete pools from one thread.
#pragma once

#include "livelookup/lib/pmv/buffer/pmv_time.h"
#include "livelookup/lib/pmv/pool/pmv_list.h"

#include <cstddef>
#include <cstdint>

struct ev_loop;

inline constexpr std::uint32_t PMV_POOL_OPTION_LOCKED = 1;
inline constexpr std::uint32_t PMV_POOL_OPTION_TIMED = 2;

inline constexpr std::uint32_t PMV_POOL_NO_INDEX = 0xFFFFFFFF;
inline constexpr std::uint32_t PMV_POOL_WRONG_STATE = 0xFFFFFFFE;
inline constexpr std::uint32_t PMV_POOL_LOCK_NOT_TAKEN = 0xFFFFFFFD;

enum PMV_POOL_ON_INCORRECT_STATE : int {
    PMV_POOL_ON_INCORRECT_STATE_RETURN = 0,
    PMV_POOL_ON_INCORRECT_STATE_ABORT = 1,
};

using PMV_POOL_TIMEOUT_CALLBACK = void (*)(void* pool, std::uint32_t id, std::uint64_t caller_info);
using PMV_POOL_STATE_TO_STRING = const char* (*)(std::uint32_t state);
using PMV_POOL_DEFERRED_FUNCTION = void (*)(void* pool, std::uint32_t id);

struct PMV_POOL_DEFER {
    struct ev_loop* loop;
    void* pool;
    std::uint32_t state;
    PMV_LIST_NODE node;
};

// The header before the element array. Aligned so that the elements after it are.
struct alignas(16) PMV_POOL_HEADER {
    std::uint64_t lock; // owner's thread id, 0 when free; locked pools only
    char name[32];
    std::uint32_t options;
    std::uint32_t number;
    std::uint64_t size;
    std::uint32_t states;
    std::uint64_t node_offset;  // from the block's start to the node records
    std::uint64_t state_offset; // from the block's start to the state lists
    PMV_POOL_TIMEOUT_CALLBACK timeout_callback;
    std::uint64_t caller_info;
    PMV_TIME* state_timeouts;
    PMV_LIST_NODE timeout_node; // links the pool into pmv_pool_timeout_list
    std::uint64_t change_count; // the ordering stamp of untimed pools
    PMV_POOL_STATE_TO_STRING state_to_string;
    PMV_POOL_DEFER* defer;
};

struct PMV_POOL_NODE {
    PMV_LIST_NODE node; // id = the element's current state
    PMV_POOL_DEFERRED_FUNCTION deferred;
    std::uint64_t stamp; // PMV_TIME of the last change (timed), else the change count after it
};

struct PMV_POOL_WALKER {
    PMV_LIST_WALKER list_walker;
    PMV_POOL_HEADER* base;
    std::uint32_t state;
    std::uint64_t last_stamp;
};

extern PMV_LIST pmv_pool_timeout_list;
extern std::uint32_t pmv_pool_timeout_count;
extern PMV_LIST pmv_pool_defer_list;

// Block layout and handles.
std::size_t pmv_pool_size(std::uint32_t number, std::uint64_t size, std::uint32_t states);
void* pmv_pool_from_base(void* base);
PMV_POOL_HEADER* pmv_pool_to_base(void* pool);

void* pmv_pool_new(const char* name, std::uint32_t number, std::uint64_t size, std::uint32_t states,
                   std::uint32_t options);
// Timed pool whose elements time out after timeouts[state] seconds in that state (0: never;
// a negative entry also means never); callback runs from pmv_pool_check_timeouts.
void* pmv_pool_new_with_timeouts(const char* name, std::uint32_t number, std::uint64_t size,
                                 std::uint32_t states, const double* timeouts,
                                 PMV_POOL_TIMEOUT_CALLBACK callback, std::uint64_t caller_info);
void* pmv_pool_construct(void* block, const char* name, std::uint32_t number, std::uint64_t size,
                         std::uint32_t states, std::uint32_t options);
void pmv_pool_delete(void* pool);

const char* pmv_pool_get_name(void* pool);
std::uint32_t pmv_pool_get_number(void* pool);
std::uint64_t pmv_pool_get_element_size(void* pool);
std::uint32_t pmv_pool_get_number_in_state(void* pool, std::uint32_t state);
std::uint32_t pmv_pool_index_to_state(void* pool, std::uint32_t id);
void pmv_pool_set_state_to_string(void* pool, PMV_POOL_STATE_TO_STRING state_to_string);
const char* pmv_pool_state_to_string(std::uint32_t state);

// Moves. Each returns as documented for the pool operations: 0 or the id on success, or one of
// PMV_POOL_NO_INDEX, PMV_POOL_WRONG_STATE, PMV_POOL_LOCK_NOT_TAKEN.
std::uint32_t pmv_pool_set_indexed_element_state(void* pool, std::uint32_t id,
                                                 std::uint32_t old_state, std::uint32_t new_state);
std::uint32_t pmv_pool_try_to_set_indexed_element_state(void* pool, std::uint32_t id,
                                                        std::uint32_t old_state,
                                                        std::uint32_t* new_state);
std::uint32_t pmv_pool_set_indexed_element_state_from_any_of(void* pool, std::uint32_t id,
                                                             std::uint32_t new_state,
                                                             std::uint32_t count, ...);
std::uint32_t pmv_pool_set_oldest_element_state(void* pool, std::uint32_t old_state,
                                                std::uint32_t new_state);
std::uint32_t pmv_pool_touch_indexed_element(void* pool, std::uint32_t id);
bool pmv_pool_set_indexed_element_state_unlocked(void* pool, std::uint32_t id,
                                                 std::uint32_t old_state, std::uint32_t new_state,
                                                 PMV_POOL_ON_INCORRECT_STATE on_incorrect_state);

// Oldest queries and stamps.
std::uint32_t pmv_pool_get_oldest_element_index(void* pool, std::uint32_t state);
PMV_TIME pmv_pool_get_oldest_element_time(void* pool, std::uint32_t state);
std::uint64_t pmv_pool_get_oldest_element_count(void* pool, std::uint32_t state);
PMV_TIME pmv_pool_get_element_time_by_index(void* pool, std::uint32_t id);

// Locking (no-ops on unlocked pools). Take returns 0 or PMV_POOL_LOCK_NOT_TAKEN.
std::uint32_t pmv_pool_lock(PMV_POOL_HEADER* base);
void pmv_pool_unlock(PMV_POOL_HEADER* base);
// Clears a lock that the caller knows to be stale, whoever holds it; returns the old word.
std::uint64_t pmv_pool_override_locked(void* pool);

// Walks one state oldest first, tolerating moves between steps (also of the element just
// returned). Not on pools that are both locked and timed.
void pmv_pool_walker_construct(PMV_POOL_WALKER* walker, void* pool, std::uint32_t state);
std::uint32_t pmv_pool_walker_step(PMV_POOL_WALKER* walker);

// Deferred events: a function to run on an element soon, on the loop's thread, without a timer.
void pmv_pool_defer_allow(void* pool, PMV_POOL_DEFER* defer, struct ev_loop* loop,
                          std::uint32_t defer_state);
std::uint32_t pmv_pool_defer_event(void* pool, std::uint32_t id,
                                   PMV_POOL_DEFERRED_FUNCTION function);
bool pmv_pool_deferred(void* pool, std::uint32_t id);
void pmv_pool_defer_notify(struct ev_loop* loop) noexcept;
void pmv_pool_defer_private_fini();

void pmv_pool_check_timeouts();
