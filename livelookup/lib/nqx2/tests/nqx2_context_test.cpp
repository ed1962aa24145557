// Arena, request contexts, server selection passes, callers and clocks of the engine.

#include "livelookup/lib/nqx2/tests/nqx2_engine_fixture.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Calls the engine's internals directly, under a fake clock that stands still until a test sets
// it. Requests start as nqx2_params with both contexts undefined, and nqx2_create_context gives
// them an index. The selection tests follow a pass: its owner pulls one ping per server, the
// answers go through nqx2_internal_server_analyse, and the time each ping took decides the best
// server. The arena and caller tests work on their parts alone, without starting an engine.
constexpr std::uint32_t START_SECONDS = 1'800'000'000;

class Nqx2ContextTest : public ::testing::Test {
  protected:
    void SetUp() override { Nqx2FakeClock::install(START_SECONDS); }
    // Also runs after tests that never started the engine, so stop and shutdown must accept that.
    void TearDown() override {
        engine.stop();
        nqx2_shutdown();
        Nqx2FakeClock::restore();
    }

    // Both contexts have to be marked undefined, because nqx2_create_context refuses a request
    // that already names one.
    static nqx2_params fresh_params() {
        nqx2_params params{};
        params.context_nqx = NQX2_CONSTANT_UNDEFINED_CONTEXT_NQX;
        params.context_dns = NQX2_CONSTANT_UNDEFINED_CONTEXT_DNS;
        return params;
    }

    Nqx2TestEngine engine;
};

TEST_F(Nqx2ContextTest, FourThousandContextsTakeTheirExactShareOfTheArena) {
    EXPECT_EQ(nqx2_internal_context_get_memory_size(4096), 3'515'208u);
    // Elements of 64 bits give the arena 8-byte alignment; 3,515,208 divides by 8 exactly, so the
    // last element is spare.
    std::vector<std::uint64_t> arena(3'515'208 / 8 + 1);
    nqx2_internal_memory_initialize(arena.data(), 3'515'208);
    ASSERT_EQ(nqx2_internal_context_nqx_init(4096), NQX2_OK);
    // Nothing may be left over, and one byte less must fail. The size function and the allocations
    // made by the init call therefore have to be changed together.
    EXPECT_EQ(nqx2_internal_memory_remaining(), 0u);
    nqx2_internal_memory_initialize(arena.data(), 3'515'207);
    EXPECT_EQ(nqx2_internal_context_nqx_init(4096), NQX2_ENUM_RETURN_TYPE_ERROR_OUT_OF_MEMORY);
}

TEST_F(Nqx2ContextTest, ExhaustedContextsCountBusyAndAFreedIndexIsReusedFirst) {
    Nqx2EngineOptions options;
    options.request_contexts = 4096;
    ASSERT_EQ(engine.start(options), NQX2_OK);
    std::vector<nqx2_params> requests(4096, fresh_params());
    for (nqx2_params& request : requests) {
        ASSERT_EQ(nqx2_create_context(&request), NQX2_OK);
    }
    nqx2_params extra = fresh_params();
    // The failed call leaves the context undefined, so the same request can be tried again once an
    // index is free.
    EXPECT_EQ(nqx2_create_context(&extra), NQX2_ENUM_RETURN_TYPE_STATUS_NO_CONTEXT_AVAILABLE);
    EXPECT_EQ(nqx2_test_get_u32(NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_RETURN_BUSY), 1u);
    EXPECT_EQ(extra.context_nqx, NQX2_CONSTANT_UNDEFINED_CONTEXT_NQX);

    ASSERT_EQ(nqx2_close_context(&requests[1234]), NQX2_OK);
    // The second close is refused, so an index cannot be given back twice and then handed to two
    // requests.
    EXPECT_EQ(nqx2_close_context(&requests[1234]), NQX2_ENUM_RETURN_TYPE_ERROR_CONTEXT_INVALID);
    EXPECT_EQ(nqx2_create_context(&extra), NQX2_OK);
    EXPECT_EQ(extra.context_nqx, 1234u);
    nqx2_params defined = fresh_params();
    defined.context_nqx = 3;
    EXPECT_EQ(nqx2_create_context(&defined), NQX2_ENUM_RETURN_TYPE_ERROR_INVALID_PARAMETER);
}

TEST_F(Nqx2ContextTest, OneServerNeverPings) {
    ASSERT_EQ(engine.start({}), NQX2_OK);
    nqx2_params request = fresh_params();
    ASSERT_EQ(nqx2_create_context(&request), NQX2_OK);
    for (int pull = 0; pull < 3; ++pull) {
        // The ping field starts at 9, so the 0 expected below must have been written by the call.
        NQX2_SELECT_SERVER_RECORD record{request.context_nqx, 9, {}, 0};
        nqx2_internal_select_server(&record);
        EXPECT_EQ(record.ping, 0u);
        EXPECT_EQ(std::string(record.server_id, 2), "00");
        EXPECT_EQ(nqx2_internal_get_selection_state(), NQX2_SELECTION_IDLE);
        Nqx2FakeClock::set(START_SECONDS + 700 * (pull + 1)); // past the rescan deadline
    }
}

// Pulls one ping of the pass and stamps it as sent now (what a pull does).
std::uint32_t pull_ping(std::uint32_t owner, std::string* server_id) {
    NQX2_SELECT_SERVER_RECORD record{owner, 0, {}, 0};
    nqx2_internal_select_server(&record);
    // No ping was due: the caller's server_id is left alone and the undefined context is returned.
    if (record.ping == 0) {
        return NQX2_CONSTANT_UNDEFINED_CONTEXT_DNS;
    }
    NQX2_QUERY_CONTEXT* query = nqx2_internal_context_dns_get(record.ping_context);
    // The ping's answer is timed from this stamp.
    query->sent_at_ms = nqx2_internal_get_uptime_ms();
    *server_id = std::string(record.server_id, 2);
    return record.ping_context;
}

TEST_F(Nqx2ContextTest, SelectionPassPingsEveryServerAndHoldsTheOwnersEarlyAnswer) {
    Nqx2EngineOptions options;
    options.server_list = "000102";
    ASSERT_EQ(engine.start(options), NQX2_OK);
    nqx2_params owner = fresh_params();
    ASSERT_EQ(nqx2_create_context(&owner), NQX2_OK);

    std::vector<std::uint32_t> pings;
    // Pings go out in the order of the server list, each with a query name of 40 hexadecimal
    // digits followed by ".p".
    for (const char* expected : {"00", "01", "02"}) {
        std::string id;
        const std::uint32_t ping = pull_ping(owner.context_nqx, &id);
        ASSERT_NE(ping, NQX2_CONSTANT_UNDEFINED_CONTEXT_DNS);
        EXPECT_EQ(id, expected);
        const NQX2_QUERY_CONTEXT* query = nqx2_internal_context_dns_get(ping);
        const std::string name(query->query_name, query->query_name_length);
        EXPECT_EQ(name.size(), 42u);
        EXPECT_EQ(name.substr(40), ".p");
        EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), 40u);
        pings.push_back(ping);
    }
    // Ping contexts lie behind the 16 request contexts and are handed out from the highest index
    // down: 65, 64, 63.
    EXPECT_EQ(pings, (std::vector<std::uint32_t>{16 + 49, 16 + 48, 16 + 47}));
    EXPECT_EQ(nqx2_internal_get_selection_state(), NQX2_SELECTION_PINGS_SENT);
    // With every server pinged, a fourth pull gives the owner its own query instead of a ping.
    NQX2_SELECT_SERVER_RECORD own{owner.context_nqx, 0, {}, 0};
    nqx2_internal_select_server(&own);
    EXPECT_EQ(own.ping, 0u);
    NQX2_QUERY_CONTEXT* own_query = nqx2_internal_context_dns_get(owner.context_nqx);
    own_query->sent_at_ms = nqx2_internal_get_uptime_ms();
    std::memcpy(own_query->server_id, own.server_id, 2);

    // The owner's answer comes before the pings settle: it is held.
    Nqx2FakeClock::set(START_SECONDS, 20'000);
    char answer[80] = "w\tcategory";
    owner.description = answer;
    owner.description_length = static_cast<std::uint32_t>(std::strlen(answer));
    // A request's own query uses the same index as the request, which tells this answer apart from
    // a ping's.
    owner.context_dns = owner.context_nqx;
    EXPECT_EQ(nqx2_internal_server_analyse(&owner, own_query, sizeof answer, false),
              NQX2_ENUM_RETURN_TYPE_STATUS_IGNORE_NQX_RESPONSE);
    EXPECT_EQ(nqx2_internal_get_selection_state(), NQX2_SELECTION_ANSWER_SAVED);

    // Server 02 answers fastest, 00 slowest; the third settlement delivers the saved answer.
    const std::uint32_t settle_order[] = {2, 1, 0};
    const std::uint32_t settle_at_us[] = {30'000, 60'000, 90'000};
    char delivered[80] = {};
    for (int step = 0; step < 3; ++step) {
        Nqx2FakeClock::set(START_SECONDS, settle_at_us[step]);
        nqx2_params ping = owner;
        ping.context_dns = pings[settle_order[step]];
        // The last ping to settle delivers the owner's saved answer, so each ping passes an output
        // buffer and its capacity.
        ping.description = delivered;
        ping.description_length = sizeof delivered;
        const std::uint32_t result = nqx2_internal_server_analyse(
            &ping, nqx2_internal_context_dns_get(ping.context_dns), sizeof delivered, false);
        if (step < 2) {
            EXPECT_EQ(result, NQX2_ENUM_RETURN_TYPE_STATUS_IGNORE_NQX_RESPONSE);
        } else {
            EXPECT_EQ(result, NQX2_ENUM_RETURN_TYPE_STATUS_RESULT_DESCRIPTION);
            EXPECT_STREQ(delivered, "w\tcategory");
            EXPECT_EQ(ping.description_length, 10u);
        }
    }
    EXPECT_EQ(nqx2_internal_get_selection_state(), NQX2_SELECTION_IDLE);
    char best[2];
    nqx2_internal_get_best_server_id(best);
    EXPECT_EQ(std::string(best, 2), "02");
}

TEST_F(Nqx2ContextTest, ClosingTheOwnerCancelsThePass) {
    Nqx2EngineOptions options;
    options.server_list = "000102";
    ASSERT_EQ(engine.start(options), NQX2_OK);
    nqx2_params owner = fresh_params();
    nqx2_params other = fresh_params();
    ASSERT_EQ(nqx2_create_context(&owner), NQX2_OK);
    ASSERT_EQ(nqx2_create_context(&other), NQX2_OK);
    std::string id;
    ASSERT_NE(pull_ping(owner.context_nqx, &id), NQX2_CONSTANT_UNDEFINED_CONTEXT_DNS);
    // While the first request owns the pass, another request is given no pings.
    EXPECT_EQ(pull_ping(other.context_nqx, &id), NQX2_CONSTANT_UNDEFINED_CONTEXT_DNS);
    ASSERT_EQ(nqx2_close_context(&owner), NQX2_OK);
    EXPECT_EQ(nqx2_internal_get_selection_state(), NQX2_SELECTION_IDLE);
    // Closing the owner ended the pass, so the other request can start a new one, again from the
    // first server.
    EXPECT_NE(pull_ping(other.context_nqx, &id), NQX2_CONSTANT_UNDEFINED_CONTEXT_DNS);
    EXPECT_EQ(id, "00");
}

TEST_F(Nqx2ContextTest, ClockSetBackCountsOncePerCallThatSeesIt) {
    ASSERT_EQ(engine.start({}), NQX2_OK);
    EXPECT_EQ(nqx2_internal_get_time(), START_SECONDS);
    Nqx2FakeClock::set(START_SECONDS - 1);
    EXPECT_EQ(nqx2_internal_get_time(), START_SECONDS - 1);
    EXPECT_EQ(nqx2_test_get_u32(NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_CLOCK_SET_BACK), 1u);
    // The time is compared with the last one seen, not with the highest, so staying at the earlier
    // time is not counted again.
    nqx2_internal_get_time();
    EXPECT_EQ(nqx2_test_get_u32(NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_CLOCK_SET_BACK), 1u);
    // Uptime in milliseconds wraps at 32 bits: 1,800,000,005,250 becomes 408,708,226. The ull
    // suffix keeps the product in 64 bits until the cast.
    Nqx2FakeClock::set(START_SECONDS + 5, 250'000);
    EXPECT_EQ(nqx2_internal_get_uptime_ms(),
              static_cast<std::uint32_t>((START_SECONDS + 5ull) * 1000 + 250));
}

TEST_F(Nqx2ContextTest, NextLocalDnsServerSkipsUnsetOnes) {
    ASSERT_EQ(engine.start({}), NQX2_OK);
    EXPECT_EQ(nqx2_internal_get_next_local_dns_server_index(0), 0u);
    ASSERT_EQ(nqx2_test_set_text(NQX2_ENUM_ATTRIBUTE_STR_CONFIG_LOCAL_DNS_IP_3, "10.0.0.3"),
              NQX2_OK);
    // Server 3 has index 2, so the search from 0 passes over the unset index 1; from 2 it wraps
    // round to 0.
    EXPECT_EQ(nqx2_internal_get_next_local_dns_server_index(0), 2u);
    EXPECT_EQ(nqx2_internal_get_next_local_dns_server_index(2), 0u);
}

TEST_F(Nqx2ContextTest, ThirtyThirdCallerIdIsRefused) {
    // The table of callers outlives a test, so it is emptied before and after; left full, it would
    // refuse new ids to later tests.
    nqx2_internal_callers_reset();
    std::uint32_t index = 0;
    for (std::uint32_t id = 1; id <= NQX2_CONSTANT_CALLER_CORES_MAXIMUM; ++id) {
        ASSERT_EQ(nqx2_internal_cpu_id_as_cpu_index(id, &index), NQX2_OK);
        EXPECT_EQ(index, id - 1);
    }
    EXPECT_EQ(nqx2_internal_cpu_id_as_cpu_index(1000, &index),
              NQX2_ENUM_RETURN_TYPE_ERROR_TOO_MANY_UNIQUE_CORE_IDS);
    // A refused id sets the index to 0 and does not leave the previous caller's value there.
    EXPECT_EQ(index, 0u);
    nqx2_internal_callers_reset();
}

} // namespace
