// Snooze mode and the service's lock discipline.

#include "livelookup/lib/nqx3/tests/nqx3_fixture.h"
#include "livelookup/lib/pmv/log/pmv_mock.h"
#include "livelookup/lib/pmv/pool/pmv_spinlock.h"

namespace {

using testserver::DnsFault;
using testserver::Rule;

std::uint32_t snooze_now_seconds() {
    timeval now{};
    mock_gettimeofday(&now, nullptr);
    return static_cast<std::uint32_t>(now.tv_sec);
}

std::vector<int>* snooze_calls = nullptr;
void record_snooze(void*, std::uint32_t on) {
    snooze_calls->push_back(static_cast<int>(on));
}

class Nqx3SnoozeTest : public Nqx3Test {
  protected:
    // Counts time-outs until snooze mode starts.
    void enter_snooze() {
        for (int at = 0; at < 3; ++at) {
            EXPECT_FALSE(nqx3_get_snooze_status());
            nqx3_set_snooze_status(true);
        }
        EXPECT_FALSE(nqx3_get_snooze_status()) << "the third time-out starts the cool-off";
        advance(1.9);
        nqx3_set_snooze_status(true);
        EXPECT_FALSE(nqx3_get_snooze_status()) << "still cooling off";
        advance(0.2);
        nqx3_set_snooze_status(true);
        EXPECT_TRUE(nqx3_get_snooze_status());
    }
    // Enters snooze mode; the seconds it lasts.
    double snooze_once() {
        enter_snooze();
        const double started = clock();
        double lasted = 0;
        for (lasted = 0; lasted < 400 && nqx3_get_snooze_status(); lasted += 1) {
            advance(1);
        }
        set_clock(started + lasted);
        return lasted;
    }
};

TEST_F(Nqx3SnoozeTest, OneServerSnoozesAfterThreeTimeOutsAndTwoSecondsForGrowingTimes) {
    std::vector<int> calls;
    snooze_calls = &calls;
    start();
    nqx3_set_snooze_callback(record_snooze, nullptr);
    const double expected[] = {30, 60, 120, 180, 240, 300, 300};
    for (const double seconds : expected) {
        EXPECT_EQ(seconds, snooze_once());
    }
    nqx3_set_snooze_status(false); // an answer resets the level
    EXPECT_EQ(30, snooze_once());
    EXPECT_EQ(1, calls.front());
    nqx3_set_snooze_callback(nullptr, nullptr);
    snooze_calls = nullptr;
}

TEST_F(Nqx3SnoozeTest, WhileSnoozedOnlyTheCacheAnswers) {
    start();
    const std::uint32_t now = snooze_now_seconds();
    nqx2_cache_add_entry(0, "fresh.example", nullptr, "wfresh", now, now + 3600);
    nqx2_cache_add_entry(0, "old.example", nullptr, "wold", now - 700, now - 100);
    enter_snooze();
    ASSERT_TRUE(nqx3_get_snooze_status());

    EXPECT_EQ(PMV_RETURN_OK, lookup("fresh.example").code);
    std::uint32_t id = 0;
    ASSERT_EQ(PMV_RETURN_OK,
              nqx3_request_url(&id, "old.example", 11, nullptr, 0, nullptr, nullptr));
    const Nqx3Result old = wait_for(id, NQX3_RESPONSE_FLAG_SAVED_ANSWER);
    EXPECT_EQ(PMV_RETURN_ERROR_TIMED_OUT, old.code);
    EXPECT_EQ("wold", old.text);
    EXPECT_EQ(PMV_RETURN_ERROR_TIMED_OUT,
              nqx3_request_url(&id, "other.example", 13, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(0u, server_->queryCount());
    std::uint32_t hits = 0;
    std::uint32_t misses = 0;
    nqx3_get_attribute_unsigned(
        NQX3_ENUM_ATTRIBUTE_U32_STAT_COUNT_REQUESTS_HITTING_CACHE_WHILE_SNOOZED, &hits);
    nqx3_get_attribute_unsigned(
        NQX3_ENUM_ATTRIBUTE_U32_STAT_COUNT_REQUESTS_MISSING_CACHE_WHILE_SNOOZED, &misses);
    EXPECT_EQ(1u, hits);
    EXPECT_EQ(1u, misses);
}

TEST_F(Nqx3SnoozeTest, DnsTimeOutsAreCountedTowardsSnooze) {
    server_ = std::make_unique<testserver::ReferenceServer>(testserver::ServerOptions{});
    std::string error;
    ASSERT_TRUE(server_->start(&error));
    server_->setServerDnsFault(DnsFault::NoReply);
    start();
    std::uint32_t id = 0;
    ASSERT_EQ(PMV_RETURN_OK,
              nqx3_request_url(&id, "quiet.example", 13, nullptr, 0, nullptr, nullptr));
    ASSERT_TRUE(
        eventually([] { return nqx3_private_debug_count_requests_in_state_processing() == 1; }));
    wait_for_timer_passes(2);
    // The first time-out after one interval; the retry's engine time-out is doubled (one
    // server), so it is timed out only after its second interval.
    const int intervals_needed[] = {1, 2};
    for (const int needed : intervals_needed) {
        const std::uint32_t before = nqx3_private_debug_count_snooze_timeouts();
        for (int interval = 1; interval <= needed; ++interval) {
            EXPECT_EQ(before, nqx3_private_debug_count_snooze_timeouts());
            advance(2.05);
            wait_for_timer_passes(2);
        }
        ASSERT_TRUE(
            eventually([before] { return nqx3_private_debug_count_snooze_timeouts() > before; }));
    }
    EXPECT_EQ(PMV_RETURN_ERROR_TIMED_OUT, wait_for(id).code);
}

// The service never forces the request pool's lock open: a client thread that holds it past
// the spinlock's attempt limit keeps it, and the service takes it after it is given back.
TEST_F(Nqx3Test, ServiceWaitsForALockAClientHolds) {
    const std::uint32_t saved_limit = pmv_spinlock_count_max;
    pmv_spinlock_count_max = 200;
    start();
    server_->setRule(key_of("held.example"), Rule{"wheld"});
    nqx3_private_no_kick = 1;
    std::uint32_t id = 0;
    ASSERT_EQ(PMV_RETURN_OK,
              nqx3_request_url(&id, "held.example", 12, nullptr, 0, nullptr, nullptr));
    PMV_POOL_HEADER* base = pmv_pool_to_base(nqx3_service.requests);
    const std::uint32_t retries = nqx3_private_debug_count_lock_retries();
    ASSERT_EQ(0u, pmv_pool_lock(base));
    // The 0.1-s timer runs a processing pass meanwhile; it must keep retrying.
    ASSERT_TRUE(eventually([&] { return nqx3_private_debug_count_lock_retries() - retries >= 3; }));
    EXPECT_EQ(1u, nqx3_private_debug_count_requests_in_state(NQX3_REQUEST_STATE_CLIENT_WRITTEN));
    pmv_pool_unlock(base); // fatal if the service had cleared or taken the word meanwhile
    const Nqx3Result result = wait_for(id);
    pmv_spinlock_count_max = saved_limit;
    EXPECT_EQ(PMV_RETURN_OK, result.code);
    EXPECT_EQ("wheld", result.text);
}

} // namespace
