/*
 * Keeps pools of a fixed number of elements, each in a numbered state, where a state is a list
 * running from the element unchanged longest to the one changed last. One block holds the header,
 * the elements, the state lists and a node record per element; callers hold the address of the
 * elements, and the header lies just before it. State changes go through move_element, which moves
 * the record to another list and stamps it. Walkers, time-outs and deferred functions all rely on
 * the resulting order. Time-outs and deferred functions find their pools through two global
 * registries.
 */
#include "livelookup/lib/pmv/pool/pmv_pool.h"

#include "livelookup/lib/pmv/log/pmv_log.h"
#include "livelookup/lib/pmv/log/pmv_mock.h"
#include "livelookup/lib/pmv/pool/pmv_spinlock.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ev.h>

// Pools with a time-out callback, linked through timeout_node in their headers, so that
// registering one allocates nothing. It is usable once pmv_pool_timeout_count is above 0.
PMV_LIST pmv_pool_timeout_list;
std::uint32_t pmv_pool_timeout_count = 0;
PMV_LIST pmv_pool_defer_list;

namespace {

// The defer list gets its node_offset when it is constructed, so it must not be pushed to or
// walked while this is false.
bool pmv_pool_defer_list_ready = false;

// The element array is rounded up so that the state lists and node records after it stay
// aligned whatever the element size.
constexpr std::uint64_t kElementArrayAlignment = 16;

// The product is taken in 64 bits, so a big pool does not wrap at 32. Three elements of 10 bytes
// need 30 bytes, and (30 + 15) / 16 * 16 gives 32; a size of 32 stays 32.
std::uint64_t element_array_size(std::uint32_t number, std::uint64_t size) {
    const std::uint64_t bytes = static_cast<std::uint64_t>(number) * size;
    return (bytes + kElementArrayAlignment - 1) / kElementArrayAlignment * kElementArrayAlignment;
}

std::intptr_t pool_address_of(const void* pointer) {
    return reinterpret_cast<std::intptr_t>(pointer);
}

template <typename T> T* at_offset(const void* base, std::uint64_t offset) {
    return reinterpret_cast<T*>(pool_address_of(base) + static_cast<std::intptr_t>(offset));
}

// Does not check the state: a number out of range would give an address beyond the state lists, so
// callers check first.
PMV_LIST* state_list(PMV_POOL_HEADER* base, std::uint32_t state) {
    return at_offset<PMV_LIST>(base, base->state_offset + state * sizeof(PMV_LIST));
}

PMV_POOL_NODE* node_record(PMV_POOL_HEADER* base, std::uint32_t id) {
    return at_offset<PMV_POOL_NODE>(base, base->node_offset + id * sizeof(PMV_POOL_NODE));
}

// The inverse of node_record. It can take what a state list returns, because those lists have
// node_offset 0 and so hand back the address of the record itself.
std::uint32_t index_of(PMV_POOL_HEADER* base, const void* node) {
    const std::intptr_t first = pool_address_of(node_record(base, 0));
    return static_cast<std::uint32_t>((pool_address_of(node) - first) /
                                      static_cast<std::intptr_t>(sizeof(PMV_POOL_NODE)));
}

bool is_locked_pool(const PMV_POOL_HEADER* base) {
    return (base->options & PMV_POOL_OPTION_LOCKED) != 0;
}

bool is_timed_pool(const PMV_POOL_HEADER* base) {
    return (base->options & PMV_POOL_OPTION_TIMED) != 0;
}

// The fatal ends of the checks stay out of line, so that the moves around them inline.
[[gnu::cold, gnu::noinline]] void fail_index(PMV_POOL_HEADER* base, std::uint32_t id) {
    PMV_FATAL(id,
              "pmv_pool_index_to_state(pool=%s,id=%u): Index is too big for pool (max index=%u)",
              base->name, id, base->number - 1);
}

[[gnu::cold, gnu::noinline]] void fail_state(PMV_POOL_HEADER* base, std::uint32_t state) {
    PMV_FATAL(PMV_LOG_NO_ID, "pmv_pool(pool=%s): State %u is out of range (states=%u)", base->name,
              state, base->states);
}

[[gnu::cold, gnu::noinline]] void fail_wrong_state(PMV_POOL_HEADER* base, std::uint32_t id,
                                                   std::uint32_t old_state, std::uint32_t new_state,
                                                   std::uint32_t current) {
    // A caller's state names may not cover every number.
    const auto name = [base](std::uint32_t state) {
        const char* text = base->state_to_string(state);
        return text != nullptr ? text : pmv_pool_state_to_string(state);
    };
    // Three names can be in use in this one call, which is why pmv_pool_state_to_string must not
    // return the same buffer each time.
    PMV_FATAL(id,
              "pmv_pool_set_indexed_element_state_unlocked(pool=%s,id=%ld,old_state=%s,"
              "new_state=%s): Object is in state %s",
              base->name, static_cast<long>(id), name(old_state), name(new_state), name(current));
}

void check_index(PMV_POOL_HEADER* base, std::uint32_t id) {
    if (id >= base->number) [[unlikely]] {
        fail_index(base, id);
    }
}

void check_state(PMV_POOL_HEADER* base, std::uint32_t state) {
    if (state >= base->states) [[unlikely]] {
        fail_state(base, state);
    }
}

// Untimed pools number their changes, so a later change has a higher stamp. Timed pools use the
// clock, where changes close together may share a stamp.
std::uint64_t next_stamp(PMV_POOL_HEADER* base) {
    return is_timed_pool(base) ? pmv_time_get() : ++base->change_count;
}

// Moves append at the tail, so the head is the element that has been in the state longest without
// being touched.
std::uint32_t oldest_index_unlocked(PMV_POOL_HEADER* base, std::uint32_t state) {
    void* head = pmv_list_peek_head(state_list(base, state));
    return head == nullptr ? PMV_POOL_NO_INDEX : index_of(base, head);
}

// Holds a pool's spinlock for one scope; `taken()` is false when it could not be had.
class PoolLock {
  public:
    // A pool without the lock option counts as taken, so callers need no separate path for it.
    explicit PoolLock(PMV_POOL_HEADER* base) : base_(base) { taken_ = pmv_pool_lock(base) == 0; }
    ~PoolLock() {
        // After a failed take the lock may belong to another thread, and giving it back here would
        // let a third one in.
        if (taken_) {
            pmv_pool_unlock(base_);
        }
    }
    // A copy would give the same lock back twice.
    PoolLock(const PoolLock&) = delete;
    PoolLock& operator=(const PoolLock&) = delete;
    bool taken() const { return taken_; }

  private:
    PMV_POOL_HEADER* base_;
    bool taken_;
};

} // namespace

// Must add up the same parts as the offsets set in pmv_pool_construct, in whose block the node
// records come last. A caller that provides its own block needs at least this many bytes.
std::size_t pmv_pool_size(std::uint32_t number, std::uint64_t size, std::uint32_t states) {
    return sizeof(PMV_POOL_HEADER) + element_array_size(number, size) + states * sizeof(PMV_LIST) +
           static_cast<std::uint64_t>(number) * sizeof(PMV_POOL_NODE);
}

void* pmv_pool_from_base(void* base) {
    return at_offset<void>(base, sizeof(PMV_POOL_HEADER));
}

PMV_POOL_HEADER* pmv_pool_to_base(void* pool) {
    return reinterpret_cast<PMV_POOL_HEADER*>(pool_address_of(pool) -
                                              static_cast<std::intptr_t>(sizeof(PMV_POOL_HEADER)));
}

// Hands out ten buffers per thread in turn, so a text stays valid until the tenth following call
// on that thread. Twelve bytes are enough for the ten digits of 4294967295 and the NUL.
const char* pmv_pool_state_to_string(std::uint32_t state) {
    thread_local char texts[10][12];
    thread_local unsigned next = 0;
    char* text = texts[next++ % 10];
    std::snprintf(text, sizeof texts[0], "%u", state);
    return text;
}

// Builds a pool in memory the caller provides and returns the address of the elements, not of the
// block. The elements' own bytes are not initialised. There must be at least one state, because
// every element starts on the list of state 0.
void* pmv_pool_construct(void* block, const char* name, std::uint32_t number, std::uint64_t size,
                         std::uint32_t states, std::uint32_t options) {
    auto* base = static_cast<PMV_POOL_HEADER*>(block);
    base->state_offset = sizeof(PMV_POOL_HEADER) + element_array_size(number, size);
    base->node_offset = base->state_offset + states * sizeof(PMV_LIST);
    base->number = number;
    base->size = size;
    base->states = states;
    base->options = options;
    base->state_to_string = pmv_pool_state_to_string;
    base->defer = nullptr;
    base->lock = 0;
    // Names longer than the field are cut; the field always ends in a NUL.
    const std::size_t length = strnlen(name, sizeof base->name - 1);
    std::memcpy(base->name, name, length);
    base->name[length] = '\0';
    base->timeout_callback = nullptr;
    base->caller_info = 0;
    base->state_timeouts = nullptr;
    base->timeout_node = PMV_LIST_NODE{};
    // Each list's id is its state number. A push copies that id into the node, and this is how an
    // element's state is recorded.
    for (std::uint32_t state = states; state > 0; --state) {
        pmv_list_construct_impl(state_list(base, state - 1), state - 1, 0);
    }

    // Building thousands of nodes is not worth tracing.
    const std::uint32_t previous_level = pmv_log_decrease_level(5);
    // The clock is read once, so in a timed pool all elements start with the same stamp.
    const PMV_TIME now = is_timed_pool(base) ? pmv_time_get() : 0;
    base->change_count = 0;
    PMV_LIST* free_list = state_list(base, 0);
    // Going down from the last index makes the highest one the oldest. With four elements the list
    // runs 3, 2, 1, 0 with counts 1, 2, 3, 4, so element 3 is the first to be handed out.
    for (std::uint32_t id = number; id > 0; --id) {
        PMV_POOL_NODE* node = node_record(base, id - 1);
        node->deferred = nullptr;
        node->stamp = is_timed_pool(base) ? now : ++base->change_count;
        pmv_list_push(free_list, node);
    }
    if (previous_level != pmv_log_get_level()) {
        pmv_log_set_level(previous_level);
    }
    return pmv_pool_from_base(base);
}

void* pmv_pool_new(const char* name, std::uint32_t number, std::uint64_t size, std::uint32_t states,
                   std::uint32_t options) {
    void* block = mock_malloc(pmv_pool_size(number, size, states));
    if (block == nullptr) {
        PMV_FATAL(PMV_LOG_NO_ID, "Error allocating PMV pool %s", name);
    }
    return pmv_pool_construct(block, name, number, size, states, options);
}

// Makes a timed pool without a lock and registers it for pmv_pool_check_timeouts. The timeouts
// array needs one entry in seconds for each state; it is converted into the pool's own array, so
// the caller's copy need not outlive the call.
void* pmv_pool_new_with_timeouts(const char* name, std::uint32_t number, std::uint64_t size,
                                 std::uint32_t states, const double* timeouts,
                                 PMV_POOL_TIMEOUT_CALLBACK callback, std::uint64_t caller_info) {
    PMV_ASSERT(callback != nullptr, PMV_LOG_NO_ID, "pmv_pool_new_with_timeouts(%s): no callback",
               name);
    // Has to happen before the first push and not again while pools are registered, since
    // constructing the list anew would drop them.
    if (pmv_pool_timeout_count == 0) {
        pmv_list_construct_impl(&pmv_pool_timeout_list, 0, offsetof(PMV_POOL_HEADER, timeout_node));
    }
    void* pool = pmv_pool_new(name, number, size, states, PMV_POOL_OPTION_TIMED);
    PMV_POOL_HEADER* base = pmv_pool_to_base(pool);
    base->timeout_callback = callback;
    base->caller_info = caller_info;
    base->state_timeouts = static_cast<PMV_TIME*>(mock_malloc(states * sizeof(PMV_TIME)));
    if (base->state_timeouts == nullptr) {
        PMV_FATAL(PMV_LOG_NO_ID, "Error allocating PMV pool %s; state timeout array", name);
    }
    for (std::uint32_t state = 0; state < states; ++state) {
        // A negative time-out has no meaning; it is taken as "never", like 0.
        base->state_timeouts[state] =
            timeouts[state] > 0 ? pmv_time_from_seconds(timeouts[state]) : 0;
    }
    pmv_list_push(&pmv_pool_timeout_list, base);
    ++pmv_pool_timeout_count;
    return pool;
}

// For pools whose block came from pmv_pool_new, as the block itself is freed; one built with
// pmv_pool_construct in other memory must not come here.
void pmv_pool_delete(void* pool) {
    PMV_POOL_HEADER* base = pmv_pool_to_base(pool);
    // A timed pool made directly with pmv_pool_new has no callback and was never registered, so
    // the callback decides, not the option. The unlinking must come before the free, because the
    // list node lies inside the header.
    if (base->timeout_callback != nullptr) {
        pmv_list_remove(&pmv_pool_timeout_list, base);
    }
    std::free(base->state_timeouts);
    std::free(base);
}

const char* pmv_pool_get_name(void* pool) {
    return pmv_pool_to_base(pool)->name;
}
std::uint32_t pmv_pool_get_number(void* pool) {
    return pmv_pool_to_base(pool)->number;
}
std::uint64_t pmv_pool_get_element_size(void* pool) {
    return pmv_pool_to_base(pool)->size;
}

// Takes no lock, so in a shared pool the number may be out of date by the time the caller uses it.
std::uint32_t pmv_pool_get_number_in_state(void* pool, std::uint32_t state) {
    PMV_POOL_HEADER* base = pmv_pool_to_base(pool);
    check_state(base, state);
    return std::atomic_ref<std::uint32_t>(state_list(base, state)->count)
        .load(std::memory_order_relaxed);
}

// Removal from a list leaves the node's id alone, so in the middle of a move this still gives the
// old state, until the push onto the new list. The answer can be out of date at once in a shared
// pool.
std::uint32_t pmv_pool_index_to_state(void* pool, std::uint32_t id) {
    PMV_POOL_HEADER* base = pmv_pool_to_base(pool);
    check_index(base, id);
    return std::atomic_ref<std::uint32_t>(node_record(base, id)->node.id)
        .load(std::memory_order_relaxed);
}

void pmv_pool_set_state_to_string(void* pool, PMV_POOL_STATE_TO_STRING state_to_string) {
    pmv_pool_to_base(pool)->state_to_string = state_to_string;
}

// Returns 0 when the caller may go on, which includes pools that have no lock.
std::uint32_t pmv_pool_lock(PMV_POOL_HEADER* base) {
    if (!is_locked_pool(base)) {
        return 0;
    }
    return pmv_spinlock_take(&base->lock) == PMV_SPINLOCK_TAKEN ? 0 : PMV_POOL_LOCK_NOT_TAKEN;
}

void pmv_pool_unlock(PMV_POOL_HEADER* base) {
    if (is_locked_pool(base)) {
        pmv_spinlock_give(&base->lock);
    }
}

// Forces the lock open whoever holds it, and returns the value it had, or 0 for a pool without a
// lock. If the holder is still at work, another thread can then enter the lists beside it.
std::uint64_t pmv_pool_override_locked(void* pool) {
    PMV_POOL_HEADER* base = pmv_pool_to_base(pool);
    if (!is_locked_pool(base)) {
        return 0;
    }
    return std::atomic_ref<std::uint64_t>(base->lock).exchange(0, std::memory_order_acq_rel);
}

namespace {

// The move every state change makes; the caller holds the lock when the pool has one.
inline bool move_element(PMV_POOL_HEADER* base, std::uint32_t id, std::uint32_t old_state,
                         std::uint32_t new_state, PMV_POOL_ON_INCORRECT_STATE on_incorrect_state) {
    // The new state is checked because it picks the list to push to. The old one needs no check:
    // it is used as an index only after it has matched the node's id, which came from a state
    // list.
    check_index(base, id);
    check_state(base, new_state);
    PMV_POOL_NODE* node = node_record(base, id);
    const std::uint32_t current = node->node.id;
    if (current == old_state) [[likely]] {
        // Removing, stamping and pushing at the tail, in that order, keeps each list sorted by
        // stamp. When both states are the same, the element simply goes to the young end of its
        // list.
        pmv_list_remove(state_list(base, old_state), node);
        node->stamp = next_stamp(base);
        pmv_list_push(state_list(base, new_state), node); // the node's id becomes new_state
        return true;
    }
    if (on_incorrect_state == PMV_POOL_ON_INCORRECT_STATE_ABORT) {
        fail_wrong_state(base, id, old_state, new_state, current);
    }
    return false;
}

} // namespace

// Takes no lock: in a shared pool the caller must already hold it, through pmv_pool_lock. False is
// returned only when the element was in another state and the caller asked not to abort.
bool pmv_pool_set_indexed_element_state_unlocked(void* pool, std::uint32_t id,
                                                 std::uint32_t old_state, std::uint32_t new_state,
                                                 PMV_POOL_ON_INCORRECT_STATE on_incorrect_state) {
    return move_element(pmv_pool_to_base(pool), id, old_state, new_state, on_incorrect_state);
}

// Returns 0 once the element has moved. Finding it in a state other than old_state is fatal,
// whereas a lock that could not be taken is reported to the caller.
std::uint32_t pmv_pool_set_indexed_element_state(void* pool, std::uint32_t id,
                                                 std::uint32_t old_state, std::uint32_t new_state) {
    PoolLock lock(pmv_pool_to_base(pool));
    if (!lock.taken()) {
        return PMV_POOL_LOCK_NOT_TAKEN;
    }
    move_element(pmv_pool_to_base(pool), id, old_state, new_state,
                 PMV_POOL_ON_INCORRECT_STATE_ABORT);
    return 0;
}

// Returns the index on success. On a wrong state, new_state is overwritten with the state the
// element is really in, read under the same lock as the attempt, so the caller can decide again
// from it. It is left alone when the lock was not taken.
std::uint32_t pmv_pool_try_to_set_indexed_element_state(void* pool, std::uint32_t id,
                                                        std::uint32_t old_state,
                                                        std::uint32_t* new_state) {
    PMV_POOL_HEADER* base = pmv_pool_to_base(pool);
    PoolLock lock(base);
    if (!lock.taken()) {
        return PMV_POOL_LOCK_NOT_TAKEN;
    }
    if (move_element(pmv_pool_to_base(pool), id, old_state, *new_state,
                     PMV_POOL_ON_INCORRECT_STATE_RETURN)) {
        return id;
    }
    *new_state = node_record(base, id)->node.id;
    return PMV_POOL_WRONG_STATE;
}

// Takes count old states as std::uint32_t arguments and moves the element if it is in one of them.
// PMV_POOL_NO_INDEX means that it was in none of them and has stayed where it was.
std::uint32_t pmv_pool_set_indexed_element_state_from_any_of(void* pool, std::uint32_t id,
                                                             std::uint32_t new_state,
                                                             std::uint32_t count, ...) {
    PMV_POOL_HEADER* base = pmv_pool_to_base(pool);
    check_index(base, id);
    PoolLock lock(base);
    if (!lock.taken()) {
        return PMV_POOL_LOCK_NOT_TAKEN;
    }
    const std::uint32_t current = node_record(base, id)->node.id;
    // An element already in the wanted state counts as a success but keeps its stamp and its
    // place; pmv_pool_touch_indexed_element is the call that renews them.
    if (current == new_state) {
        return id;
    }
    va_list old_states;
    va_start(old_states, count);
    std::uint32_t result = PMV_POOL_NO_INDEX;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (va_arg(old_states, std::uint32_t) == current) {
            move_element(pmv_pool_to_base(pool), id, current, new_state,
                         PMV_POOL_ON_INCORRECT_STATE_ABORT);
            result = id;
            // Leaves the loop rather than the function, so that va_end is reached on this path
            // too.
            break;
        }
    }
    va_end(old_states);
    return result;
}

// Finds and moves the element under one hold of the lock, so two threads cannot be given the same
// one. An empty state gives PMV_POOL_NO_INDEX, and new_state is not looked at then.
std::uint32_t pmv_pool_set_oldest_element_state(void* pool, std::uint32_t old_state,
                                                std::uint32_t new_state) {
    PMV_POOL_HEADER* base = pmv_pool_to_base(pool);
    check_state(base, old_state);
    PoolLock lock(base);
    if (!lock.taken()) {
        return PMV_POOL_LOCK_NOT_TAKEN;
    }
    const std::uint32_t id = oldest_index_unlocked(base, old_state);
    if (id != PMV_POOL_NO_INDEX) {
        move_element(pmv_pool_to_base(pool), id, old_state, new_state,
                     PMV_POOL_ON_INCORRECT_STATE_ABORT);
    }
    return id;
}

// Makes the element the youngest of its state by moving it from that state to itself: with the
// order 3, 2, 1, touching 3 gives 2, 1, 3. In a timed pool this also restarts its time-out.
std::uint32_t pmv_pool_touch_indexed_element(void* pool, std::uint32_t id) {
    PMV_POOL_HEADER* base = pmv_pool_to_base(pool);
    check_index(base, id);
    PoolLock lock(base);
    if (!lock.taken()) {
        return PMV_POOL_LOCK_NOT_TAKEN;
    }
    const std::uint32_t state = node_record(base, id)->node.id;
    move_element(pmv_pool_to_base(pool), id, state, state, PMV_POOL_ON_INCORRECT_STATE_ABORT);
    return 0;
}

// PMV_POOL_NO_INDEX stands both for an empty state and for a lock that could not be taken. The
// lock is released on return, so in a shared pool the element may have moved on before the caller
// uses the index.
std::uint32_t pmv_pool_get_oldest_element_index(void* pool, std::uint32_t state) {
    PMV_POOL_HEADER* base = pmv_pool_to_base(pool);
    check_state(base, state);
    PoolLock lock(base);
    if (!lock.taken()) {
        return PMV_POOL_NO_INDEX;
    }
    return oldest_index_unlocked(base, state);
}

namespace {

// Shared by the time and count getters, which first make sure that the pool keeps that kind of
// stamp. An empty state and a lock not taken both give 0.
std::uint64_t oldest_stamp(void* pool, std::uint32_t state) {
    PMV_POOL_HEADER* base = pmv_pool_to_base(pool);
    check_state(base, state);
    PoolLock lock(base);
    if (!lock.taken()) {
        return 0;
    }
    const std::uint32_t id = oldest_index_unlocked(base, state);
    return id == PMV_POOL_NO_INDEX ? 0 : node_record(base, id)->stamp;
}

} // namespace

PMV_TIME pmv_pool_get_oldest_element_time(void* pool, std::uint32_t state) {
    PMV_POOL_HEADER* base = pmv_pool_to_base(pool);
    if (!is_timed_pool(base)) {
        PMV_FATAL(PMV_LOG_NO_ID, "%s: pool %s is not a timed pool",
                  "pmv_pool_get_oldest_element_time", base->name);
    }
    return oldest_stamp(pool, state);
}

std::uint64_t pmv_pool_get_oldest_element_count(void* pool, std::uint32_t state) {
    PMV_POOL_HEADER* base = pmv_pool_to_base(pool);
    if (is_timed_pool(base)) {
        PMV_FATAL(PMV_LOG_NO_ID, "%s: pool %s is a timed pool", "pmv_pool_get_oldest_element_count",
                  base->name);
    }
    return oldest_stamp(pool, state);
}

PMV_TIME pmv_pool_get_element_time_by_index(void* pool, std::uint32_t id) {
    PMV_POOL_HEADER* base = pmv_pool_to_base(pool);
    if (!is_timed_pool(base)) {
        PMV_FATAL(id, "pmv_pool_get_element_time_by_index: pool %s is not a timed pool",
                  base->name);
    }
    check_index(base, id);
    return node_record(base, id)->stamp;
}

// Only records the start position and takes no lock; each step locks for itself. The caller may
// therefore change the state of the element it was just given before asking for the next.
void pmv_pool_walker_construct(PMV_POOL_WALKER* walker, void* pool, std::uint32_t state) {
    PMV_POOL_HEADER* base = pmv_pool_to_base(pool);
    if (is_locked_pool(base) && is_timed_pool(base)) {
        PMV_FATAL(PMV_LOG_NO_ID,
                  "pmv_pool_walker_construct: Can't walk thread safe timed pool %s safely",
                  base->name);
    }
    check_state(base, state);
    pmv_list_walker_construct(&walker->list_walker, state_list(base, state));
    walker->base = base;
    walker->state = state;
    walker->last_stamp = 0;
}

// Returns the next index, PMV_POOL_NO_INDEX at the end, or PMV_POOL_LOCK_NOT_TAKEN, in which case
// the walker has not moved and the step can be repeated.
std::uint32_t pmv_pool_walker_step(PMV_POOL_WALKER* walker) {
    PMV_POOL_HEADER* base = walker->base;
    PoolLock lock(base);
    if (!lock.taken()) {
        return PMV_POOL_LOCK_NOT_TAKEN;
    }
    PMV_LIST_WALKER* list_walker = &walker->list_walker;
    const auto in_walked_state = [walker](void* node) {
        return static_cast<PMV_POOL_NODE*>(node)->node.id == walker->state;
    };
    void* current = pmv_list_walker_find(list_walker);
    void* found = nullptr;
    if (current != nullptr && !in_walked_state(current)) {
        // The element just returned has moved on: its links now belong to another list.
        void* previous = pmv_list_walker_back(list_walker);
        // The element before it is still in the walked state, so its next link leads to whatever
        // now follows the gap.
        if (previous != nullptr && in_walked_state(previous)) {
            found = pmv_list_walker_step(list_walker);
        } else {
            // Neither remembered element can be used, so the walk restarts at the head and skips
            // what is older than the last one returned. If counts 5 and 8 were returned and have
            // both left, a list now holding 9 and 12 continues with 9.
            pmv_list_walker_construct(list_walker, list_walker->list);
            do {
                found = pmv_list_walker_step(list_walker);
            } while (found != nullptr &&
                     static_cast<PMV_POOL_NODE*>(found)->stamp < walker->last_stamp);
        }
    } else {
        found = pmv_list_walker_step(list_walker);
    }
    if (found == nullptr) {
        return PMV_POOL_NO_INDEX;
    }
    // The stamp is kept in the walker because the element gets a new one when it changes state,
    // and the old value is needed to find the place again.
    walker->last_stamp = static_cast<PMV_POOL_NODE*>(found)->stamp;
    return index_of(base, found);
}

// Lets a pool put off work until just before the given event loop waits for events. The defer
// record is linked, not copied, so the caller must keep it in place while the pool may defer. A
// pool can have only one.
void pmv_pool_defer_allow(void* pool, PMV_POOL_DEFER* defer, struct ev_loop* loop,
                          std::uint32_t defer_state) {
    PMV_POOL_HEADER* base = pmv_pool_to_base(pool);
    if (base->defer != nullptr) {
        PMV_FATAL(PMV_LOG_NO_ID, "Pool %s is already allowed to defer events", base->name);
    }
    check_state(base, defer_state);
    if (!pmv_pool_defer_list_ready) {
        pmv_list_construct_impl(&pmv_pool_defer_list, 0, offsetof(PMV_POOL_DEFER, node));
        pmv_pool_defer_list_ready = true;
    }
    // The search runs before the new record is pushed, so it finds only pools registered earlier.
    // The release callback is set for the first pool on a loop, and that one callback serves the
    // others as well.
    bool loop_known = false;
    PMV_LIST_WALKER walker;
    pmv_list_walker_construct(&walker, &pmv_pool_defer_list);
    while (void* record = pmv_list_walker_step(&walker)) {
        loop_known = loop_known || static_cast<PMV_POOL_DEFER*>(record)->loop == loop;
    }
    if (!loop_known) {
        ev_set_loop_release_cb(loop, pmv_pool_defer_notify, nullptr);
    }
    defer->loop = loop;
    defer->pool = pool;
    defer->state = defer_state;
    base->defer = defer;
    pmv_list_push(&pmv_pool_defer_list, defer);
}

namespace {

// The test for a defer record comes first, since both callers go on to read the defer state from
// it.
void check_deferring(const char* operation, PMV_POOL_HEADER* base, std::uint32_t id) {
    if (base->defer == nullptr) {
        PMV_FATAL(id, "%s(): Pool %s is not allowed to defer events", operation, base->name);
    }
    if (id >= base->number) {
        PMV_FATAL(id, "%s(): Index %u is too big for pool %s (max index=%u)", operation, id,
                  base->name, base->number - 1);
    }
}

} // namespace

// Moves the element to the defer state from whatever state it is in. Deferring it again replaces
// the function and sends it to the young end, so only the latest function is kept. A lock that
// cannot be taken is fatal here, so a return always means the event was recorded.
std::uint32_t pmv_pool_defer_event(void* pool, std::uint32_t id,
                                   PMV_POOL_DEFERRED_FUNCTION function) {
    PMV_POOL_HEADER* base = pmv_pool_to_base(pool);
    check_deferring("pmv_pool_defer_event", base, id);
    PoolLock lock(base);
    if (!lock.taken()) {
        PMV_FATAL(id, "pmv_pool_defer_event(): Failed to take the lock of pool %s", base->name);
    }
    PMV_POOL_NODE* node = node_record(base, id);
    node->deferred = function;
    // The current state is read under the lock and passed as the old one, so the move cannot fail
    // for a wrong state.
    move_element(pmv_pool_to_base(pool), id, node->node.id, base->defer->state,
                 PMV_POOL_ON_INCORRECT_STATE_ABORT);
    return 0;
}

bool pmv_pool_deferred(void* pool, std::uint32_t id) {
    PMV_POOL_HEADER* base = pmv_pool_to_base(pool);
    check_deferring("pmv_pool_deferred", base, id);
    return pmv_pool_index_to_state(pool, id) == base->defer->state;
}

// Runs as the loop's release callback and serves the registered pools of that loop alone, each
// from its oldest deferred element on.
void pmv_pool_defer_notify(struct ev_loop* loop) noexcept {
    if (!pmv_pool_defer_list_ready) {
        return;
    }
    PMV_LIST_WALKER walker;
    pmv_list_walker_construct(&walker, &pmv_pool_defer_list);
    while (void* item = pmv_list_walker_step(&walker)) {
        auto* record = static_cast<PMV_POOL_DEFER*>(item);
        if (record->loop != loop) {
            continue;
        }
        PMV_POOL_HEADER* base = pmv_pool_to_base(record->pool);
        // A function that leaves its element deferred is called again only at the loop's next
        // iteration. Such an element goes to the young end of the defer state, so the elements
        // behind it are still delivered now; delivery stops when the first of them comes round.
        std::uint32_t first_kept = PMV_POOL_NO_INDEX;
        // Say 4, 7 and 2 are deferred, and only 7 moves on when called. After 4 the order is 7, 2,
        // 4 and first_kept is 4; then 7 leaves, 2 is called and goes behind 4, and finding 4 at
        // the head again ends the loop.
        for (;;) {
            const std::uint32_t id = pmv_pool_get_oldest_element_index(record->pool, record->state);
            // The first comparison is also what stops the loop on an empty state, through
            // PMV_POOL_NO_INDEX.
            if (id >= base->number || id == first_kept) {
                break;
            }
            // No lock is held during the call, so the function can use the locking calls to move
            // its element on.
            node_record(base, id)->deferred(record->pool, id);
            // The touch is needed only while the element still stands at the old end; one that was
            // deferred anew during the call is already at the young end.
            if (pmv_pool_index_to_state(record->pool, id) == record->state &&
                pmv_pool_get_oldest_element_index(record->pool, record->state) == id) {
                pmv_pool_touch_indexed_element(record->pool, id);
                if (first_kept == PMV_POOL_NO_INDEX) {
                    first_kept = id;
                }
            }
        }
    }
}

// Clearing the flag makes pmv_pool_defer_notify return at once, and the next pmv_pool_defer_allow
// starts with an empty list. The records themselves are not touched.
void pmv_pool_defer_private_fini() {
    pmv_pool_defer_list_ready = false;
}

// Calls the callback for each element that has outstayed its state's time-out, oldest first. It
// runs only when called, so elements expire no sooner than the next call. The callback must not
// delete the pool, whose header is read again afterwards.
void pmv_pool_check_timeouts() {
    if (pmv_pool_timeout_count == 0) {
        return;
    }
    PMV_LIST_WALKER walker;
    pmv_list_walker_construct(&walker, &pmv_pool_timeout_list);
    while (void* item = pmv_list_walker_step(&walker)) {
        auto* base = static_cast<PMV_POOL_HEADER*>(item);
        void* pool = pmv_pool_from_base(base);
        for (std::uint32_t state = 0; state < base->states; ++state) {
            const PMV_TIME timeout = base->state_timeouts[state];
            if (timeout == 0) {
                continue;
            }
            std::uint32_t last_id = PMV_POOL_NO_INDEX;
            PMV_TIME last_stamp = 0;
            for (;;) {
                const std::uint32_t id = pmv_pool_get_oldest_element_index(pool, state);
                if (id == PMV_POOL_NO_INDEX) {
                    break;
                }
                PMV_TIME stamp = 0;
                {
                    PoolLock lock(base);
                    if (lock.taken()) {
                        stamp = node_record(base, id)->stamp;
                    }
                }
                // The callback has to move or touch its element. The same element at the head with
                // the same stamp shows that it did neither, and the loop would otherwise call it
                // forever.
                if (id == last_id && stamp == last_stamp) {
                    PMV_FATAL(id, "Internal: callback failed to update state on pool element with "
                                  "timed out");
                }
                // The elements behind are no older, so the first one still within its time ends
                // the state. With a time-out of 50 and the clock at 160, stamp 100 is due as 60 is
                // not below 50, while stamp 120 at 40 stops the loop.
                if (pmv_time_get() - stamp < timeout) {
                    break;
                }
                last_id = id;
                last_stamp = stamp;
                // Called after the scope above has released the lock, so the callback can change
                // states through the ordinary calls.
                base->timeout_callback(pool, id, base->caller_info);
            }
        }
    }
}
