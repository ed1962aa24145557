// The engine driven as the lookup service drives it: push a request, pull its packet, push a
// response or a time-out back, read the answer.

#include "livelookup/lib/nqx2/nqx2_requests.h"
#include "livelookup/lib/nqx2/tests/nqx2_engine_fixture.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t NOW = 1'800'000'000;

std::uint16_t fixed_query_id() {
    return 0x4242;
}

class Nqx2RequestsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Nqx2FakeClock::install(NOW);
        nqx2_oem_random_hook(fixed_query_id);
        ASSERT_EQ(engine_.start(Nqx2EngineOptions{}), NQX2_OK);
        ASSERT_EQ(nqx2_test_set_u32(NQX2_ENUM_ATTRIBUTE_U32_CONFIG_STATS_FEEDBACK_INTERVAL, 0),
                  NQX2_OK);
    }
    void TearDown() override {
        engine_.stop();
        nqx2_oem_random_hook(nullptr);
        Nqx2FakeClock::restore();
    }

    nqx2_params request(std::uint32_t type, const char* host, const char* path = nullptr) {
        nqx2_params params{};
        params.context_nqx = NQX2_CONSTANT_UNDEFINED_CONTEXT_NQX;
        params.context_dns = NQX2_CONSTANT_UNDEFINED_CONTEXT_DNS;
        params.request_type_extended = type;
        params.request_data = host;
        params.request_data_length = static_cast<std::uint32_t>(std::strlen(host));
        params.request_data_extra = path;
        params.request_data_extra_length =
            path != nullptr ? static_cast<std::uint32_t>(std::strlen(path)) : 0;
        params.description = description_;
        params.description_length = sizeof description_;
        return params;
    }
    std::uint32_t pull(nqx2_params& params) {
        params.context_dns = NQX2_CONSTANT_UNDEFINED_CONTEXT_DNS;
        return nqx2_pull_data_nqx_request(&params);
    }
    std::uint32_t time_out(nqx2_params& params) {
        params.description = description_;
        params.description_length = sizeof description_;
        return nqx2_push_data_nqx_timeout(&params);
    }
    std::string answer(const nqx2_params& params) const {
        return std::string(description_, params.description_length);
    }

    // A response echoing the pulled question, with one TXT answer.
    static std::vector<std::uint8_t> response(const nqx2_params& pulled, const std::string& text) {
        std::vector<std::uint8_t> packet(pulled.udp_data_out,
                                         pulled.udp_data_out + pulled.udp_data_out_length);
        packet[2] = 0x81;
        packet[3] = 0x80;
        packet[7] = 1;
        const std::uint8_t rest[] = {0xC0, 0x0C, 0, 16, 0, 1, 0, 0, 0, 60, 0};
        packet.insert(packet.end(), std::begin(rest), std::end(rest));
        packet.push_back(static_cast<std::uint8_t>(text.size() + 1));
        packet.push_back(static_cast<std::uint8_t>(text.size()));
        packet.insert(packet.end(), text.begin(), text.end());
        return packet;
    }
    std::uint32_t respond(nqx2_params& params, const std::vector<std::uint8_t>& packet) {
        params.udp_data_in = packet.data();
        params.udp_data_in_length = static_cast<std::uint32_t>(packet.size());
        params.description = description_;
        params.description_length = sizeof description_;
        return nqx2_push_data_nqx_response(&params);
    }

    Nqx2TestEngine engine_;
    char description_[64];
};

TEST_F(Nqx2RequestsTest, QueryAnswerAndItsCacheEntry) {
    auto ip = request(2, "1.2.3.4", "p");
    EXPECT_EQ(nqx2_push_data(&ip), NQX2_ENUM_RETURN_TYPE_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(ip.context_nqx, NQX2_CONSTANT_UNDEFINED_CONTEXT_NQX);

    auto params = request(0, "a.com");
    ASSERT_EQ(nqx2_push_data(&params), NQX2_ENUM_RETURN_TYPE_STATUS_NQX_REQUEST_READY);
    ASSERT_EQ(pull(params), NQX2_OK);
    const std::string name = "n.pbz.u.00.lookup.example";
    ASSERT_EQ(params.udp_data_out_length, name.size() + 18);
    EXPECT_EQ(params.dns_server_index, 0u);
    EXPECT_EQ(params.timeout_ms, 2000u);
    EXPECT_EQ(std::memcmp(params.udp_data_out + 13, "n\3pbz\1u\00200\6lookup\7example", 25), 0);

    // A response for the feedback context is ignored and changes nothing.
    nqx2_params feedback = params;
    feedback.context_dns = NQX2_CONSTANT_FEEDBACK_CONTEXT_DNS;
    EXPECT_EQ(respond(feedback, response(params, "w 1 s")),
              NQX2_ENUM_RETURN_TYPE_STATUS_IGNORE_NQX_RESPONSE);
    // Nor is an answer to another question taken.
    auto wrong = response(params, "w 1 s");
    wrong[1] ^= 1;
    EXPECT_EQ(respond(params, wrong), NQX2_ENUM_RETURN_TYPE_STATUS_IGNORE_NQX_RESPONSE);

    EXPECT_EQ(respond(params, response(params, "w 1 s\tlist")),
              NQX2_ENUM_RETURN_TYPE_STATUS_RESULT_DESCRIPTION);
    EXPECT_EQ(answer(params), "w 1 s");
    EXPECT_EQ(nqx2_close_context(&params), NQX2_ENUM_RETURN_TYPE_ERROR_CONTEXT_INVALID);

    auto again = request(0, "a.com");
    EXPECT_EQ(nqx2_push_data(&again), NQX2_ENUM_RETURN_TYPE_STATUS_RESULT_DESCRIPTION);
    EXPECT_EQ(answer(again), "w 1 s");
}

TEST_F(Nqx2RequestsTest, FeedbackQueryComesBeforeTheFirstQuery) {
    engine_.stop();
    ASSERT_EQ(engine_.start(Nqx2EngineOptions{}), NQX2_OK);
    auto params = request(0, "a.com");
    ASSERT_EQ(nqx2_push_data(&params), NQX2_ENUM_RETURN_TYPE_STATUS_NQX_REQUEST_READY);
    ASSERT_EQ(pull(params), NQX2_ENUM_RETURN_TYPE_STATUS_NQX_REQUEST_READY);
    EXPECT_EQ(params.context_dns, NQX2_CONSTANT_FEEDBACK_CONTEXT_DNS);
    const std::string packet(reinterpret_cast<const char*>(params.udp_data_out),
                             params.udp_data_out_length);
    EXPECT_NE(packet.find("hkb1Unknown-kvqmac\1g\00200\6lookup\7example"), std::string::npos);
    ASSERT_EQ(pull(params), NQX2_OK);
    EXPECT_EQ(params.context_dns, params.context_nqx);
}

TEST_F(Nqx2RequestsTest, TimeoutsRetryOnTheNextServerThenGiveUp) {
    ASSERT_EQ(nqx2_test_set_text(NQX2_ENUM_ATTRIBUTE_STR_CONFIG_LOCAL_DNS_IP_2, "127.0.0.54"),
              NQX2_OK);
    auto params = request(0, "a.com");
    ASSERT_EQ(nqx2_push_data(&params), NQX2_ENUM_RETURN_TYPE_STATUS_NQX_REQUEST_READY);
    ASSERT_EQ(pull(params), NQX2_OK);
    const auto timeouts =
        nqx2_test_get_u32(NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_REQUEST_FULL_URI_TIMEOUT);
    EXPECT_EQ(time_out(params), NQX2_ENUM_RETURN_TYPE_STATUS_NQX_REQUEST_READY);
    ASSERT_EQ(pull(params), NQX2_OK);
    EXPECT_EQ(params.dns_server_index, 1u);
    EXPECT_EQ(params.timeout_ms, 2000u);
    EXPECT_EQ(time_out(params), NQX2_ENUM_RETURN_TYPE_STATUS_RESULT_DESCRIPTION);
    EXPECT_EQ(answer(params), "e");
    EXPECT_EQ(nqx2_test_get_u32(NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_REQUEST_FULL_URI_TIMEOUT),
              timeouts + 2);
    EXPECT_EQ(nqx2_close_context(&params), NQX2_ENUM_RETURN_TYPE_ERROR_CONTEXT_INVALID);
    // A time-out without a pull before it is refused.
    auto fresh = request(0, "b.com");
    ASSERT_EQ(nqx2_push_data(&fresh), NQX2_ENUM_RETURN_TYPE_STATUS_NQX_REQUEST_READY);
    fresh.context_dns = fresh.context_nqx;
    EXPECT_EQ(time_out(fresh), NQX2_ENUM_RETURN_TYPE_ERROR_INVALID_PARAMETER);
}

TEST_F(Nqx2RequestsTest, OneServerDoublesTheTimeoutAndHttpWaitsForAllRetries) {
    auto params = request(0, "a.com");
    ASSERT_EQ(nqx2_push_data(&params), NQX2_ENUM_RETURN_TYPE_STATUS_NQX_REQUEST_READY);
    ASSERT_EQ(pull(params), NQX2_OK);
    EXPECT_EQ(time_out(params), NQX2_ENUM_RETURN_TYPE_STATUS_NQX_REQUEST_READY);
    ASSERT_EQ(pull(params), NQX2_OK);
    EXPECT_EQ(params.dns_server_index, 0u);
    EXPECT_EQ(params.timeout_ms, 4000u);

    // Over HTTP: 2000 * (2^(1+1) - 1), the query name as it stands, and no retry.
    auto http = request(0, "b.com");
    ASSERT_EQ(nqx2_create_context((http.transport_options = NQX2_TRANSPORT_OPTION_HTTP, &http)),
              NQX2_OK);
    http.request_type_extended = 7;
    http.request_type = 0;
    ASSERT_EQ(nqx2_push_data(&http), NQX2_ENUM_RETURN_TYPE_STATUS_NQX_REQUEST_READY);
    ASSERT_EQ(pull(http), NQX2_OK);
    EXPECT_EQ(http.timeout_ms, 6000u);
    EXPECT_EQ(
        std::string(reinterpret_cast<const char*>(http.udp_data_out), http.udp_data_out_length),
        "o.pbz.u");
    EXPECT_EQ(time_out(http), NQX2_ENUM_RETURN_TYPE_STATUS_RESULT_DESCRIPTION);
    EXPECT_EQ(answer(http), "e");
}

TEST_F(Nqx2RequestsTest, KeptContextWithoutANewPushIsInvalid) {
    auto params = request(0, "a.com");
    ASSERT_EQ(nqx2_push_data(&params), NQX2_ENUM_RETURN_TYPE_STATUS_NQX_REQUEST_READY);
    ASSERT_EQ(pull(params), NQX2_OK);
    params.keep_context = 1;
    ASSERT_EQ(respond(params, response(params, "r 1")),
              NQX2_ENUM_RETURN_TYPE_STATUS_RESULT_DESCRIPTION);
    EXPECT_EQ(pull(params), NQX2_ENUM_RETURN_TYPE_ERROR_CONTEXT_INVALID);
    EXPECT_EQ(nqx2_close_context(&params), NQX2_ENUM_RETURN_TYPE_ERROR_CONTEXT_INVALID);
}

TEST_F(Nqx2RequestsTest, FinalTimeoutServesTheStaleAnswerWhenAllowed) {
    ASSERT_EQ(nqx2_test_set_u32(NQX2_ENUM_ATTRIBUTE_U32_CONFIG_USE_CACHE_ON_TIMEOUT, 1), NQX2_OK);
    ASSERT_EQ(nqx2_test_set_u32(NQX2_ENUM_ATTRIBUTE_U32_CONFIG_MAXIMUM_RETRIES, 0), NQX2_OK);
    ASSERT_EQ(nqx2_cache_add_entry(0, "a.com", nullptr, "r stale\tx", NOW - 100, NOW - 10),
              NQX2_OK);
    auto params = request(0, "a.com");
    ASSERT_EQ(nqx2_push_data(&params), NQX2_ENUM_RETURN_TYPE_STATUS_NQX_REQUEST_READY);
    ASSERT_EQ(pull(params), NQX2_OK);
    const auto used = nqx2_test_get_u32(NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_USE_CACHE_ON_TIMEOUT);
    EXPECT_EQ(time_out(params), NQX2_ENUM_RETURN_TYPE_STATUS_RESULT_DESCRIPTION);
    EXPECT_EQ(answer(params), "r stale\tx");
    EXPECT_EQ(nqx2_test_get_u32(NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_USE_CACHE_ON_TIMEOUT), used + 1);
}

} // namespace
