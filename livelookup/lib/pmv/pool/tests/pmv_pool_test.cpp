/*
 * Exercises the element pools and their spinlock through the public functions: order of hand-out,
 * stamps, conditional moves, walking, locking, deferred events, state time-outs and fatal misuse.
 * Most tests make a small pool, move elements between states, compare the returned ids with the
 * list order worked out by hand, and finish by walking the states to check the bookkeeping.
 * Deferred and timed tests use plain functions as callbacks, which report through globals that
 * each test resets before use. Tests that change a process-wide setting, such as the clock or the
 * spinlock's attempt limit, save it and put it back.
 */
#include "livelookup/lib/pmv/log/pmv_log.h"
#include "livelookup/lib/pmv/log/pmv_mock.h"
#include "livelookup/lib/pmv/pool/pmv_pool.h"
#include "livelookup/lib/pmv/pool/pmv_spinlock.h"

#include <ev.h>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Element {
    int value;
};

// Ties a pool to its scope, so that it is also deleted when a failed ASSERT returns early from a
// test.
struct PoolDeleter {
    void operator()(void* pool) const { pmv_pool_delete(pool); }
};
using PoolPtr = std::unique_ptr<void, PoolDeleter>;

PoolPtr make_pool(std::uint32_t number, std::uint32_t states, std::uint32_t options = 0,
                  const char* name = "test-pool") {
    return PoolPtr(pmv_pool_new(name, number, sizeof(Element), states, options));
}

class PmvPoolTest : public ::testing::Test {
  protected:
    void SetUp() override { pmv_log_set_level(2); }
};

// Every element on exactly one list, matching its state, and the counts summing to the number.
void expect_consistent(void* pool, std::uint32_t states) {
    // Ids met so far in any state; a second insert of the same id means that it is linked into two
    // lists.
    std::set<std::uint32_t> seen;
    std::uint32_t total = 0;
    for (std::uint32_t state = 0; state < states; ++state) {
        PMV_POOL_WALKER walker;
        pmv_pool_walker_construct(&walker, pool, state);
        std::uint32_t walked = 0;
        for (std::uint32_t id; (id = pmv_pool_walker_step(&walker)) != PMV_POOL_NO_INDEX;) {
            // Must be an ASSERT: pmv_pool_index_to_state ends the process on an id that is out of
            // range, so the walk has to stop here first.
            ASSERT_LT(id, pmv_pool_get_number(pool));
            EXPECT_EQ(pmv_pool_index_to_state(pool, id), state);
            EXPECT_TRUE(seen.insert(id).second) << "element " << id << " on two lists";
            ++walked;
        }
        EXPECT_EQ(walked, pmv_pool_get_number_in_state(pool, state));
        total += walked;
    }
    // Catches an element that is on no list at all, which the checks inside the loop would not
    // meet.
    EXPECT_EQ(total, pmv_pool_get_number(pool));
}

TEST_F(PmvPoolTest, FreshPoolHandsOutItsHighestIndexFirst) {
    const std::string long_name(40, 'p');
    PoolPtr pool = make_pool(5, 3, 0, long_name.c_str());
    // The header keeps the name in 32 bytes, terminator included, so 31 of the 40 characters
    // remain.
    EXPECT_EQ(std::string(pmv_pool_get_name(pool.get())), std::string(31, 'p'));
    EXPECT_EQ(pmv_pool_get_number_in_state(pool.get(), 0), 5u);
    EXPECT_EQ(pmv_pool_set_oldest_element_state(pool.get(), 0, 1), 4u);
    EXPECT_EQ(pmv_pool_set_oldest_element_state(pool.get(), 0, 1), 3u);
    // Nothing has entered state 2, and an empty state gives PMV_POOL_NO_INDEX.
    EXPECT_EQ(pmv_pool_set_oldest_element_state(pool.get(), 2, 1), PMV_POOL_NO_INDEX);
    EXPECT_EQ(pmv_pool_get_number_in_state(pool.get(), 1), 2u);
    // The handle is the element array.
    static_cast<Element*>(pool.get())[4].value = 44;
    EXPECT_EQ(static_cast<Element*>(pool.get())[4].value, 44);
    expect_consistent(pool.get(), 3);

    // Odd element sizes keep the bookkeeping after the array aligned.
    PoolPtr bytes(pmv_pool_new("kick", 3, 3, 2, 0));
    EXPECT_EQ(pmv_pool_set_oldest_element_state(bytes.get(), 0, 1), 2u);
    expect_consistent(bytes.get(), 2);
}

TEST_F(PmvPoolTest, TouchAndOldestQueriesFollowTheLastChange) {
    PoolPtr pool = make_pool(4, 2);
    for (int i = 0; i < 3; ++i) {
        pmv_pool_set_oldest_element_state(pool.get(), 0, 1); // 3, 2, 1 in that order
    }
    EXPECT_EQ(pmv_pool_get_oldest_element_index(pool.get(), 1), 3u);
    const std::uint64_t stamp_of_3 = pmv_pool_get_oldest_element_count(pool.get(), 1);
    EXPECT_EQ(pmv_pool_touch_indexed_element(pool.get(), 3), 0u);
    EXPECT_EQ(pmv_pool_get_oldest_element_index(pool.get(), 1), 2u);
    // An untimed pool stamps with its change count. If 3 got stamp n, then 2 got n+1 and 1 got
    // n+2; the touch moved 3 to the tail with n+3, so the oldest is now 2 with n+1.
    EXPECT_EQ(pmv_pool_get_oldest_element_count(pool.get(), 1), stamp_of_3 + 1);
    EXPECT_EQ(pmv_pool_get_oldest_element_index(pool.get(), 0), 0u);
    pmv_pool_set_indexed_element_state(pool.get(), 2, 1, 0);
    pmv_pool_set_indexed_element_state(pool.get(), 1, 1, 0);
    EXPECT_EQ(pmv_pool_get_oldest_element_index(pool.get(), 1), 3u);
    expect_consistent(pool.get(), 2);
}

TEST_F(PmvPoolTest, ConditionalMovesReportTheRealState) {
    PoolPtr pool = make_pool(3, 4);
    const std::uint32_t id = pmv_pool_set_oldest_element_state(pool.get(), 0, 2);
    struct Case {
        std::uint32_t old_state;
        std::uint32_t new_state;
        std::uint32_t result;
        std::uint32_t written;
        std::uint32_t state_after;
    };
    // The rows run in order on one element, which starts in state 2. A refused move writes the
    // real state into the in-out argument: asking for 1 to 3 leaves 2 there. The second row does
    // move it to 3, so the third, again expecting 2, is refused and reports 3.
    const Case cases[] = {
        {1, 3, PMV_POOL_WRONG_STATE, 2, 2},
        {2, 3, id, 3, 3},
        {2, 1, PMV_POOL_WRONG_STATE, 3, 3},
    };
    for (const Case& c : cases) {
        std::uint32_t in_out = c.new_state;
        EXPECT_EQ(pmv_pool_try_to_set_indexed_element_state(pool.get(), id, c.old_state, &in_out),
                  c.result);
        EXPECT_EQ(in_out, c.written);
        EXPECT_EQ(pmv_pool_index_to_state(pool.get(), id), c.state_after);
    }
    // The arguments after the id are the new state, the count of accepted old states, and those
    // states. The element is already in state 3, which succeeds although 3 is not among the
    // accepted 0 and 1.
    EXPECT_EQ(pmv_pool_set_indexed_element_state_from_any_of(pool.get(), id, 3, 2, 0u, 1u), id);
    // Here state 3 is neither the target nor accepted, and the refusal is PMV_POOL_NO_INDEX, not
    // PMV_POOL_WRONG_STATE as in the rows above.
    EXPECT_EQ(pmv_pool_set_indexed_element_state_from_any_of(pool.get(), id, 1, 2, 0u, 2u),
              PMV_POOL_NO_INDEX);
    EXPECT_EQ(pmv_pool_set_indexed_element_state_from_any_of(pool.get(), id, 1, 2, 0u, 3u), id);
    EXPECT_EQ(pmv_pool_index_to_state(pool.get(), id), 1u);
    expect_consistent(pool.get(), 4);
}

TEST_F(PmvPoolTest, WalkerSurvivesTheMoveOfTheElementItJustReturned) {
    PoolPtr pool = make_pool(6, 2);
    for (int i = 0; i < 6; ++i) {
        pmv_pool_set_oldest_element_state(pool.get(), 0, 1); // state 1 holds 5 4 3 2 1 0
    }
    struct Case {
        std::vector<std::uint32_t> moved_after_return; // ids moved away right after returned
        std::vector<std::uint32_t> expected;
    };
    const Case cases[] = {
        {{}, {5, 4, 3, 2, 1, 0}},
        {{5, 3, 0}, {5, 4, 3, 2, 1, 0}},
        {{5, 4, 3, 2, 1, 0}, {5, 4, 3, 2, 1, 0}}, // each time the head itself moves
    };
    for (const Case& c : cases) {
        PMV_POOL_WALKER walker;
        pmv_pool_walker_construct(&walker, pool.get(), 1);
        std::vector<std::uint32_t> walked;
        for (std::uint32_t id; (id = pmv_pool_walker_step(&walker)) != PMV_POOL_NO_INDEX;) {
            walked.push_back(id);
            for (std::uint32_t moved : c.moved_after_return) {
                if (moved == id) {
                    // Takes the element the walker stands on out of the walked list, so the next
                    // step can't simply follow that element's link.
                    pmv_pool_set_indexed_element_state(pool.get(), id, 1, 0);
                }
            }
        }
        EXPECT_EQ(walked, c.expected);
        // Put the walked state back in its original order for the next case.
        while (pmv_pool_set_oldest_element_state(pool.get(), 1, 0) != PMV_POOL_NO_INDEX) {
        }
        // State 1 is empty by now. Moving 5 first and 0 last rebuilds the order 5 4 3 2 1 0, since
        // each move appends at the tail.
        for (std::uint32_t id = 6; id > 0; --id) {
            pmv_pool_set_indexed_element_state(pool.get(), id - 1, 0, 1);
        }
    }
    // After the end, the next step starts over at the head.
    PMV_POOL_WALKER walker;
    pmv_pool_walker_construct(&walker, pool.get(), 0);
    // The last case left all six elements in state 1, so state 0 is empty and the walk ends at
    // once.
    EXPECT_EQ(pmv_pool_walker_step(&walker), PMV_POOL_NO_INDEX);
    pmv_pool_set_indexed_element_state(pool.get(), 2, 1, 0);
    EXPECT_EQ(pmv_pool_walker_step(&walker), 2u);
}

TEST_F(PmvPoolTest, LockHeldByTheCallerFailsAtOnce) {
    PoolPtr pool = make_pool(2, 2, PMV_POOL_OPTION_LOCKED);
    PMV_POOL_HEADER* base = pmv_pool_to_base(pool.get());
    ASSERT_EQ(pmv_pool_lock(base), 0u);
    EXPECT_EQ(pmv_pool_set_oldest_element_state(pool.get(), 0, 1), PMV_POOL_LOCK_NOT_TAKEN);
    EXPECT_EQ(pmv_pool_set_indexed_element_state(pool.get(), 0, 0, 1), PMV_POOL_LOCK_NOT_TAKEN);
    // This query has no separate result for a lock not taken: it looks the same as an empty state.
    // The count below still answers while the lock is held.
    EXPECT_EQ(pmv_pool_get_oldest_element_index(pool.get(), 0), PMV_POOL_NO_INDEX);
    EXPECT_EQ(pmv_pool_get_number_in_state(pool.get(), 0), 2u);
    pmv_pool_unlock(base);

    // Held by another thread beyond the attempts allowed: not taken, no hang.
    const std::uint32_t saved_max = pmv_spinlock_count_max;
    pmv_spinlock_count_max = 50;
    // The thread ends without unlocking, so the word keeps the id of a thread that no longer
    // exists and only the override can clear it.
    std::thread holder([base] { pmv_pool_lock(base); });
    holder.join();
    EXPECT_EQ(pmv_pool_set_oldest_element_state(pool.get(), 0, 1), PMV_POOL_LOCK_NOT_TAKEN);
    EXPECT_NE(pmv_pool_override_locked(pool.get()), 0u);
    // Handing out 1, the highest index, also shows that the refused moves above changed nothing.
    EXPECT_EQ(pmv_pool_set_oldest_element_state(pool.get(), 0, 1), 1u);
    pmv_spinlock_count_max = saved_max;
}

TEST_F(PmvPoolTest, EightThreadsMovingOnOneLockedPoolLoseNothing) {
    constexpr std::uint32_t kNumber = 64;
    constexpr std::uint32_t kStates = 4;
    PoolPtr pool = make_pool(kNumber, kStates, PMV_POOL_OPTION_LOCKED);
    std::vector<std::thread> threads;
    for (std::uint32_t t = 0; t < 8; ++t) {
        threads.emplace_back([&pool, t] {
            // Threads 0, 3 and 6 use state 1, threads 1, 4 and 7 state 2, threads 2 and 5 state 3,
            // so busy lists are shared as well as the free one. Each thread holds at most one
            // element, so at most 8 of the 64 are out at a time.
            const std::uint32_t busy = 1 + t % (kStates - 1);
            for (int move = 0; move < 2000; ++move) {
                std::uint32_t id;
                // Under contention the spinlock may give up after its maximum of attempts; that is
                // a retry here, not a failure.
                do {
                    id = pmv_pool_set_oldest_element_state(pool.get(), 0, busy);
                } while (id == PMV_POOL_LOCK_NOT_TAKEN);
                if (id == PMV_POOL_NO_INDEX) {
                    continue;
                }
                // Only this thread moves an element it took out of the free state.
                while (pmv_pool_touch_indexed_element(pool.get(), id) == PMV_POOL_LOCK_NOT_TAKEN) {
                }
                while (pmv_pool_set_indexed_element_state(pool.get(), id, busy, 0) ==
                       PMV_POOL_LOCK_NOT_TAKEN) {
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(pmv_pool_get_number_in_state(pool.get(), 0), kNumber);
    expect_consistent(pool.get(), kStates);
}

int kept_calls = 0;
int released_calls = 0;
// Leaves the element in the deferring state, so it is called again on the next loop iteration.
void keep_element(void*, std::uint32_t) {
    ++kept_calls;
}
// Moves the element out of state 2, the deferring state of the test below, which ends its calls
// after the first.
void release_element(void* pool, std::uint32_t id) {
    ++released_calls;
    pmv_pool_set_indexed_element_state(pool, id, 2, 1);
}

TEST_F(PmvPoolTest, DeferredFunctionsRunBeforeTheLoopBlocks) {
    struct ev_loop* loop = ev_loop_new(EVFLAG_AUTO | EVFLAG_NOENV);
    ASSERT_NE(loop, nullptr);
    {
        PoolPtr pool = make_pool(4, 3);
        PMV_POOL_DEFER defer;
        // State 2 becomes the deferring state: pmv_pool_defer_event moves an element there, and it
        // stays pending until something moves it out.
        pmv_pool_defer_allow(pool.get(), &defer, loop, 2);
        const std::uint32_t kept = pmv_pool_set_oldest_element_state(pool.get(), 0, 1);
        const std::uint32_t released = pmv_pool_set_oldest_element_state(pool.get(), 0, 1);
        pmv_pool_defer_event(pool.get(), kept, keep_element);
        pmv_pool_defer_event(pool.get(), released, release_element);
        EXPECT_TRUE(pmv_pool_deferred(pool.get(), kept));
        kept_calls = released_calls = 0;
        for (int iteration = 0; iteration < 3; ++iteration) {
            // One pass that doesn't wait for events. Three passes call the kept element three
            // times and the released one once.
            ev_run(loop, EVRUN_NOWAIT);
        }
        EXPECT_EQ(kept_calls, 3);
        EXPECT_EQ(released_calls, 1);
        EXPECT_FALSE(pmv_pool_deferred(pool.get(), released));
        pmv_pool_set_indexed_element_state(pool.get(), kept, 2, 1);
        // The global list links to a node inside defer, a local of this block, so it must be
        // unlinked before the block ends.
        pmv_list_remove(&pmv_pool_defer_list, &defer);
    }
    pmv_pool_defer_private_fini();
    ev_loop_destroy(loop);
}

// The time the mocked clock reports, as 32.32 fixed point: whole seconds in the upper half, the
// fraction in the lower.
PMV_TIME fake_now = 0;
int fake_clock(timeval* now, void*) {
    now->tv_sec = static_cast<time_t>(fake_now >> 32);
    // Scales the fraction to microseconds: 0x80000000 gives 500000, and 0x7FFFFFFF rounds down to
    // 499999.
    now->tv_usec = static_cast<suseconds_t>(((fake_now & 0xFFFFFFFFu) * 1000000) >> 32);
    return 0;
}
std::vector<std::uint32_t> timed_out;
void on_timeout(void* pool, std::uint32_t id, std::uint64_t caller_info) {
    EXPECT_EQ(caller_info, 77u);
    timed_out.push_back(id);
    // State 1 is the only state with a time-out in this test, so it can be given as the old state.
    // Once the element is freed, the next one becomes the oldest.
    pmv_pool_set_indexed_element_state(pool, id, 1, 0);
}

TEST_F(PmvPoolTest, StateTimeoutsCallBackForElementsOlderThanTheirState) {
    auto* previous = mock_gettimeofday;
    mock_gettimeofday = fake_clock;
    // Set before the pool exists, so that every stamp in it comes from the fake clock.
    fake_now = PMV_TIME{1000} << 32;
    const double timeouts[] = {0.0, 2.5, -1.0};
    void* pool =
        pmv_pool_new_with_timeouts("timed", 3, sizeof(Element), 3, timeouts, on_timeout, 77);
    pmv_pool_set_oldest_element_state(pool, 0, 1); // 2 at t=1000
    fake_now += PMV_TIME{1} << 32;
    pmv_pool_set_oldest_element_state(pool, 0, 1); // 1 at t=1001
    pmv_pool_set_oldest_element_state(pool, 0, 2); // 0 in a state that never times out
    EXPECT_EQ(pmv_pool_get_element_time_by_index(pool, 1), PMV_TIME{1001} << 32);
    EXPECT_EQ(pmv_pool_get_oldest_element_time(pool, 1), PMV_TIME{1000} << 32);

    timed_out.clear();
    fake_now = (PMV_TIME{1002} << 32) + 0x7FFFFFFF; // 2.4999... s after the first
    pmv_pool_check_timeouts();
    EXPECT_TRUE(timed_out.empty());
    fake_now = (PMV_TIME{1003} << 32) + 0x80000000; // 2.5 s after the second
    // The time is now 1103.5, which makes element 2 103.5 s old and element 1 102.5 s old. Both
    // exceed 2.5 s and are reported oldest first; element 0 is as old as 1 but sits in state 2,
    // whose negative entry means never.
    fake_now += PMV_TIME{100} << 32;
    pmv_pool_check_timeouts();
    EXPECT_EQ(timed_out, (std::vector<std::uint32_t>{2, 1}));
    pmv_pool_delete(pool);
    mock_gettimeofday = previous;
}

using PmvPoolDeathTest = PmvPoolTest;

TEST_F(PmvPoolDeathTest, MisuseIsFatal) {
    PoolPtr pool = make_pool(2, 2);
    // EXPECT_DEATH runs the statement in a child process, so the pool here stays unchanged for the
    // checks that follow. Both elements are free, hence the mismatch with old state 1.
    EXPECT_DEATH(pmv_pool_set_indexed_element_state(pool.get(), 1, 1, 0),
                 "pmv_pool_set_indexed_element_state_unlocked\\(pool=test-pool,id=1,old_state=1,"
                 "new_state=0\\): Object is in state 0");
    EXPECT_DEATH(pmv_pool_index_to_state(pool.get(), 2),
                 "Index is too big for pool \\(max index=1\\)");
    EXPECT_DEATH(pmv_pool_set_indexed_element_state(pool.get(), 7, 0, 1), "Index is too big");
    // Stamps of an untimed pool are change counts, so reading one as a time is refused.
    EXPECT_DEATH(pmv_pool_get_element_time_by_index(pool.get(), 0), "is not a timed pool");
    EXPECT_DEATH(pmv_pool_defer_event(pool.get(), 0, keep_element),
                 "is not allowed to defer events");
    // Creating a pool with both options is allowed; it is the walker that refuses it.
    PoolPtr locked_timed = make_pool(2, 2, PMV_POOL_OPTION_LOCKED | PMV_POOL_OPTION_TIMED);
    PMV_POOL_WALKER walker;
    EXPECT_DEATH(pmv_pool_walker_construct(&walker, locked_timed.get(), 0),
                 "Can't walk thread safe timed pool");
    std::uint64_t word = 12345;
    EXPECT_DEATH(pmv_spinlock_give(&word), "is held by thread 12345, not our tid");
}

} // namespace
