// The engine driven as the lookup service drives it: push a request, pull its packet, push a
// response or a time-out back, read the answer.

#include "livelookup/lib/nqx2/nqx2_requests.h"
#include "livelookup/lib/nqx2/tests/nqx2_engine_fixture.h"
#include "livelookup/lib/pmv/log/pmv_log.h"

#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Start of the fake clock. Times in the tests are offsets from this second, so feedback intervals,
// cache expiry and time-outs are reached by moving the clock, not by waiting.
constexpr std::uint32_t REQUESTS_NOW = 1'800'000'000;

// Installed as the engine's random source, so a value drawn there is the same in each run.
std::uint16_t requests_fixed_query_id() {
    return 0x4242;
}

// Guards the captured text below, which the log hook appends to while the tests read and clear it.
std::mutex requests_captured_mutex;
std::string requests_captured_log;

// The first argument is ignored. The added newline keeps neighbouring messages apart, so a search
// for one message can't match across two.
void requests_capture_line(std::uint32_t, const char* line) {
    std::lock_guard<std::mutex> lock(requests_captured_mutex);
    requests_captured_log += line;
    requests_captured_log += '\n';
}

class Nqx2RequestsTest : public ::testing::Test {
  protected:
    // The clock, random and log hooks go in before the engine starts, so its start already runs on
    // them. The captured text is cleared without the lock because the capture hook is installed
    // only on the next line.
    void SetUp() override {
        Nqx2FakeClock::install(REQUESTS_NOW);
        nqx2_oem_random_hook(requests_fixed_query_id);
        requests_captured_log.clear();
        previous_line_out_ = pmv_log_hook_line_out(requests_capture_line);
        previous_level_ = pmv_log_set_level(7);
        ASSERT_EQ(engine_.start(Nqx2EngineOptions{}), NQX2_OK);
        // With interval 0 no feedback query is put before a request's own, so a first pull gives
        // the request's query. A test that starts the engine again has to set this again, unless
        // it wants the feedback query.
        ASSERT_EQ(nqx2_test_set_u32(NQX2_ENUM_ATTRIBUTE_U32_CONFIG_STATS_FEEDBACK_INTERVAL, 0),
                  NQX2_OK);
    }
    // The engine stops first, while the fake clock and the hooks are still in place. Only then are
    // the saved log hook and level put back and the random hook and clock restored, so nothing
    // leaks into the next test.
    void TearDown() override {
        engine_.stop();
        pmv_log_hook_line_out(previous_line_out_);
        pmv_log_set_level(previous_level_);
        nqx2_oem_random_hook(nullptr);
        Nqx2FakeClock::restore();
    }
    // Returns a copy made under the lock, so the caller can search it while further lines arrive.
    static std::string log() {
        std::lock_guard<std::mutex> lock(requests_captured_mutex);
        return requests_captured_log;
    }
    static void clear_log() {
        std::lock_guard<std::mutex> lock(requests_captured_mutex);
        requests_captured_log.clear();
    }
    // Splits an offset in milliseconds into whole seconds and microseconds: 10999 becomes
    // REQUESTS_NOW + 10 and 999000.
    static void set_clock_ms(std::uint64_t milliseconds_after_now) {
        Nqx2FakeClock::set(REQUESTS_NOW + static_cast<std::uint32_t>(milliseconds_after_now / 1000),
                           static_cast<std::uint32_t>(milliseconds_after_now % 1000) * 1000);
    }
    // Built from pointer and length because a DNS packet holds zero bytes, at which a plain C
    // string would end. Over HTTP the same field holds just the query name.
    static std::string packet_text(const nqx2_params& pulled) {
        return std::string(reinterpret_cast<const char*>(pulled.udp_data_out),
                           pulled.udp_data_out_length);
    }
    // Prepares a request whose context already exists when it is pushed: the HTTP option is set
    // before nqx2_create_context, and type 7 is filled in afterwards for the push. EXPECT is used
    // because ASSERT needs a function that returns void.
    nqx2_params http_request(const char* host) {
        auto params = request(0, host);
        params.transport_options = NQX2_TRANSPORT_OPTION_HTTP;
        EXPECT_EQ(nqx2_create_context(&params), NQX2_OK);
        params.request_type_extended = 7;
        params.request_type = 0;
        return params;
    }

    // Both contexts start undefined, so the first push allocates one. The structure keeps the host
    // and path pointers, so the strings must outlive the calls made with it; string literals do.
    nqx2_params request(std::uint32_t type, const char* host, const char* path = nullptr) {
        nqx2_params params{};
        params.context_nqx = NQX2_CONSTANT_UNDEFINED_CONTEXT_NQX;
        params.context_dns = NQX2_CONSTANT_UNDEFINED_CONTEXT_DNS;
        params.request_type_extended = type;
        params.request_data = host;
        params.request_data_length = static_cast<std::uint32_t>(std::strlen(host));
        params.request_data_extra = path;
        // A null path gives length 0, and strlen is not called on it.
        params.request_data_extra_length =
            path != nullptr ? static_cast<std::uint32_t>(std::strlen(path)) : 0;
        params.description = description_;
        params.description_length = sizeof description_;
        return params;
    }
    // An earlier pull leaves the context of a ping, a feedback query or the own query in
    // context_dns, so it is reset before each pull. In these tests STATUS_NQX_REQUEST_READY means
    // that another query is still to be pulled, and NQX2_OK comes with the request's own query.
    std::uint32_t pull(nqx2_params& params) {
        params.context_dns = NQX2_CONSTANT_UNDEFINED_CONTEXT_DNS;
        return nqx2_pull_data_nqx_request(&params);
    }
    // description_length is the buffer size going in and the text length coming out, so it has to
    // be set back to the full size before each call that may give an answer. respond() does the
    // same.
    std::uint32_t time_out(nqx2_params& params) {
        params.description = description_;
        params.description_length = sizeof description_;
        return nqx2_push_data_nqx_timeout(&params);
    }
    // The text is in the fixture's one buffer and only its length is in params, so read an answer
    // before another request writes its own.
    std::string answer(const nqx2_params& params) const {
        return std::string(description_, params.description_length);
    }

    // A response echoing the pulled question, with one TXT answer.
    static std::vector<std::uint8_t> response(const nqx2_params& pulled, const std::string& text) {
        // Copying the query keeps its id and question, by which the engine matches a response to
        // its query. This needs a pulled DNS packet; the bare name pulled over HTTP has no header
        // to patch.
        std::vector<std::uint8_t> packet(pulled.udp_data_out,
                                         pulled.udp_data_out + pulled.udp_data_out_length);
        // The two flag bytes of the DNS header: 0x81 marks a response with recursion desired, 0x80
        // says recursion is available and leaves the response code at 0, no error.
        packet[2] = 0x81;
        packet[3] = 0x80;
        // Low byte of the answer count.
        packet[7] = 1;
        // The answer record: 0xC00C is a compression pointer to offset 12, where the question's
        // name starts right after the header. Then come type 16 (TXT), class 1 (IN), a TTL of 60
        // seconds and the high byte of the data length, which is 0.
        const std::uint8_t rest[] = {0xC0, 0x0C, 0, 16, 0, 1, 0, 0, 0, 60, 0};
        packet.insert(packet.end(), std::begin(rest), std::end(rest));
        // The data is one length byte and the text, so "w 1 s" gives a data length of 6 and a
        // string length of 5. Both must fit in one byte, which limits the text to 254 characters.
        packet.push_back(static_cast<std::uint8_t>(text.size() + 1));
        packet.push_back(static_cast<std::uint8_t>(text.size()));
        packet.insert(packet.end(), text.begin(), text.end());
        return packet;
    }
    // params keeps a pointer into the packet. Tests often pass a temporary, which lives only until
    // the end of the calling statement, so udp_data_in must not be used after that.
    std::uint32_t respond(nqx2_params& params, const std::vector<std::uint8_t>& packet) {
        params.udp_data_in = packet.data();
        params.udp_data_in_length = static_cast<std::uint32_t>(packet.size());
        params.description = description_;
        params.description_length = sizeof description_;
        return nqx2_push_data_nqx_response(&params);
    }

    Nqx2TestEngine engine_;
    // One buffer shared by all requests of a test; request(), respond() and time_out() point at it
    // and pass its size.
    char description_[64];
    PMV_LOG_LINE_OUT previous_line_out_ = nullptr;
    std::uint32_t previous_level_ = 0;
};

TEST_F(Nqx2RequestsTest, QueryAnswerAndItsCacheEntry) {
    auto ip = request(2, "1.2.3.4", "p");
    // This type 2 request carries a path as well as its address. It is refused as an invalid
    // parameter, and its context stays undefined.
    EXPECT_EQ(nqx2_push_data(&ip), NQX2_ENUM_RETURN_TYPE_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(ip.context_nqx, NQX2_CONSTANT_UNDEFINED_CONTEXT_NQX);

    auto params = request(0, "a.com");
    ASSERT_EQ(nqx2_push_data(&params), NQX2_ENUM_RETURN_TYPE_STATUS_NQX_REQUEST_READY);
    ASSERT_EQ(pull(params), NQX2_OK);
    const std::string name = "n.pbz.u.00.lookup.example";
    // 18 bytes more than the dotted name: 12 for the header, 1 for the first label's length, 1 for
    // the closing zero and 4 for type and class. The name has 25 characters, so the packet has 43
    // bytes.
    ASSERT_EQ(params.udp_data_out_length, name.size() + 18);
    EXPECT_EQ(params.dns_server_index, 0u);
    EXPECT_EQ(params.timeout_ms, 2000u);
    // Offset 13 skips the header and the first length byte; from there each dot of the name is
    // replaced by the next label's length. An octal escape takes at most three digits, so \00200
    // is the byte 2 followed by the text "00".
    EXPECT_EQ(std::memcmp(params.udp_data_out + 13, "n\3pbz\1u\00200\6lookup\7example", 25), 0);

    // A response for the feedback context is ignored and changes nothing.
    nqx2_params feedback = params;
    feedback.context_dns = NQX2_CONSTANT_FEEDBACK_CONTEXT_DNS;
    EXPECT_EQ(respond(feedback, response(params, "w 1 s")),
              NQX2_ENUM_RETURN_TYPE_STATUS_IGNORE_NQX_RESPONSE);
    // Nor is an answer to another question taken.
    auto wrong = response(params, "w 1 s");
    // Flips one bit of the DNS id, which fills the first two bytes, and leaves the question itself
    // as it was.
    wrong[1] ^= 1;
    EXPECT_EQ(respond(params, wrong), NQX2_ENUM_RETURN_TYPE_STATUS_IGNORE_NQX_RESPONSE);

    // The two ignored responses above left the query open, so the right one is still accepted. The
    // caller gets the text only up to the tab.
    EXPECT_EQ(respond(params, response(params, "w 1 s\tlist")),
              NQX2_ENUM_RETURN_TYPE_STATUS_RESULT_DESCRIPTION);
    EXPECT_EQ(answer(params), "w 1 s");
    // keep_context is 0, so giving the answer also ended the request, and its context can't be
    // closed a second time.
    EXPECT_EQ(nqx2_close_context(&params), NQX2_ENUM_RETURN_TYPE_ERROR_CONTEXT_INVALID);

    auto again = request(0, "a.com");
    // The answer now comes from the push itself, so there is no query to pull and no response to
    // wait for.
    EXPECT_EQ(nqx2_push_data(&again), NQX2_ENUM_RETURN_TYPE_STATUS_RESULT_DESCRIPTION);
    EXPECT_EQ(answer(again), "w 1 s");
}

TEST_F(Nqx2RequestsTest, FeedbackQueryComesBeforeTheFirstQuery) {
    // The restart drops the interval of 0 that SetUp set, so the engine's default feedback
    // interval applies and a feedback query is due at once.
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
    // The request's own query carries the request's context as its DNS context; feedback and ping
    // queries carry other values.
    EXPECT_EQ(params.context_dns, params.context_nqx);
}

TEST_F(Nqx2RequestsTest, TimeoutsRetryOnTheNextServerThenGiveUp) {
    // A second server changes how a retry works: it goes to server 1 with the same 2000 ms, where
    // a single server would be asked again with twice the time.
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
    // Both servers have now been tried, so this time-out is final and gives the answer "e". The
    // statistic checked below counts both time-outs, not just the final one.
    EXPECT_EQ(time_out(params), NQX2_ENUM_RETURN_TYPE_STATUS_RESULT_DESCRIPTION);
    EXPECT_EQ(answer(params), "e");
    EXPECT_EQ(nqx2_test_get_u32(NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_REQUEST_FULL_URI_TIMEOUT),
              timeouts + 2);
    EXPECT_EQ(nqx2_close_context(&params), NQX2_ENUM_RETURN_TYPE_ERROR_CONTEXT_INVALID);
    // A time-out without a pull before it is refused.
    auto fresh = request(0, "b.com");
    ASSERT_EQ(nqx2_push_data(&fresh), NQX2_ENUM_RETURN_TYPE_STATUS_NQX_REQUEST_READY);
    // Puts in the value that a pull would have left, so the refusal comes from the missing pull
    // and not from an undefined DNS context.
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
    // There is no other server to turn to, so the retry waits 2 * 2000 ms.
    EXPECT_EQ(params.timeout_ms, 4000u);

    // Over HTTP: 2000 * (2^(1+1) - 1), the query name as it stands, and no retry.
    auto http = request(0, "b.com");
    // The comma expression sets the HTTP option before the address is passed, so the context is
    // created with it.
    ASSERT_EQ(nqx2_create_context((http.transport_options = NQX2_TRANSPORT_OPTION_HTTP, &http)),
              NQX2_OK);
    http.request_type_extended = 7;
    http.request_type = 0;
    ASSERT_EQ(nqx2_push_data(&http), NQX2_ENUM_RETURN_TYPE_STATUS_NQX_REQUEST_READY);
    ASSERT_EQ(pull(http), NQX2_OK);
    // 2000 + 4000 ms: the one HTTP wait is as long as the first DNS try and its doubled retry
    // together. That is why the first time-out below is already final.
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
    // Keeps the context from being released with the answer. It still has to be given a new
    // request by a push before the next pull.
    params.keep_context = 1;
    ASSERT_EQ(respond(params, response(params, "r 1")),
              NQX2_ENUM_RETURN_TYPE_STATUS_RESULT_DESCRIPTION);
    EXPECT_EQ(pull(params), NQX2_ENUM_RETURN_TYPE_ERROR_CONTEXT_INVALID);
    // After the refused pull the context can't be closed either, so a caller must not count on
    // still holding it.
    EXPECT_EQ(nqx2_close_context(&params), NQX2_ENUM_RETURN_TYPE_ERROR_CONTEXT_INVALID);
}

TEST_F(Nqx2RequestsTest, FinalTimeoutServesTheStaleAnswerWhenAllowed) {
    ASSERT_EQ(nqx2_test_set_u32(NQX2_ENUM_ATTRIBUTE_U32_CONFIG_USE_CACHE_ON_TIMEOUT, 1), NQX2_OK);
    // With no retries the first time-out is the final one, and only a final time-out falls back to
    // the cache.
    ASSERT_EQ(nqx2_test_set_u32(NQX2_ENUM_ATTRIBUTE_U32_CONFIG_MAXIMUM_RETRIES, 0), NQX2_OK);
    // The entry expired 10 seconds before the clock's present time. The push therefore passes it
    // over and asks for a query, yet it is still there when the time-out looks for it.
    ASSERT_EQ(nqx2_cache_add_entry(0, "a.com", nullptr, "r stale\tx", REQUESTS_NOW - 100,
                                   REQUESTS_NOW - 10),
              NQX2_OK);
    auto params = request(0, "a.com");
    ASSERT_EQ(nqx2_push_data(&params), NQX2_ENUM_RETURN_TYPE_STATUS_NQX_REQUEST_READY);
    ASSERT_EQ(pull(params), NQX2_OK);
    const auto used = nqx2_test_get_u32(NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_USE_CACHE_ON_TIMEOUT);
    EXPECT_EQ(time_out(params), NQX2_ENUM_RETURN_TYPE_STATUS_RESULT_DESCRIPTION);
    // The stored text comes back with its tab and the part after it, unlike an answer taken from a
    // response, which ends before the tab.
    EXPECT_EQ(answer(params), "r stale\tx");
    EXPECT_EQ(nqx2_test_get_u32(NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_USE_CACHE_ON_TIMEOUT), used + 1);
}

TEST_F(Nqx2RequestsTest, PingsComeFirstAndTheAnswerWaitsForTheLastOne) {
    Nqx2EngineOptions options;
    // Two characters for each server: "0001" names servers 00 and 01.
    options.server_list = "0001";
    ASSERT_EQ(engine_.start(options), NQX2_OK);
    ASSERT_EQ(nqx2_test_set_u32(NQX2_ENUM_ATTRIBUTE_U32_CONFIG_STATS_FEEDBACK_INTERVAL, 0),
              NQX2_OK);
    auto params = request(0, "a.com");
    ASSERT_EQ(nqx2_push_data(&params), NQX2_ENUM_RETURN_TYPE_STATUS_NQX_REQUEST_READY);

    // One ping per server, each its own query context, before the request's own query.
    ASSERT_EQ(pull(params), NQX2_ENUM_RETURN_TYPE_STATUS_NQX_REQUEST_READY);
    // A copy is kept because the next pull overwrites params, and the ping's DNS context is needed
    // later to push its answer.
    const nqx2_params ping_00 = params;
    ASSERT_EQ(pull(params), NQX2_ENUM_RETURN_TYPE_STATUS_NQX_REQUEST_READY);
    const nqx2_params ping_01 = params;
    ASSERT_EQ(pull(params), NQX2_OK);
    EXPECT_EQ(params.context_dns, params.context_nqx);
    EXPECT_NE(ping_00.context_dns, ping_01.context_dns);
    EXPECT_NE(ping_00.context_dns, params.context_nqx);
    EXPECT_NE(packet_text(ping_00).find("\1p\00200\6lookup\7example"), std::string::npos);
    EXPECT_NE(packet_text(ping_01).find("\1p\00201\6lookup\7example"), std::string::npos);
    EXPECT_EQ(ping_00.udp_data_out[12], 40) << "the cache-buster label";
    EXPECT_NE(packet_text(params).find("\1u\00200\6lookup"), std::string::npos);

    // The request's answer (from server 00 after 20 ms) is held while a ping is outstanding.
    set_clock_ms(10);
    auto answered = ping_01;
    EXPECT_EQ(respond(answered, response(ping_01, "w 1 s")),
              NQX2_ENUM_RETURN_TYPE_STATUS_IGNORE_NQX_RESPONSE);
    EXPECT_EQ(answered.description_length, 0u);
    set_clock_ms(20);
    EXPECT_EQ(respond(params, response(params, "w 1 s\tlist")),
              NQX2_ENUM_RETURN_TYPE_STATUS_IGNORE_NQX_RESPONSE);
    EXPECT_EQ(params.description_length, 0u);
    // The last ping hands the held answer over, whole even when the ping's own answer is
    // empty, and ends the request.
    set_clock_ms(40);
    answered = ping_00;
    // The request's answer arrives through the ping's params, so a caller has to look at the
    // result of each response, not only that of the request's own query. The empty text makes a
    // TXT record with data length 1 and string length 0.
    EXPECT_EQ(respond(answered, response(ping_00, "")),
              NQX2_ENUM_RETURN_TYPE_STATUS_RESULT_DESCRIPTION);
    EXPECT_EQ(answer(answered), "w 1 s");
    EXPECT_EQ(nqx2_close_context(&params), NQX2_ENUM_RETURN_TYPE_ERROR_CONTEXT_INVALID);

    // Server 01 answered in 10 ms, 00 in 20 and 40: later queries go to 01, without pings.
    auto next = request(0, "b.com");
    ASSERT_EQ(nqx2_push_data(&next), NQX2_ENUM_RETURN_TYPE_STATUS_NQX_REQUEST_READY);
    ASSERT_EQ(pull(next), NQX2_OK);
    EXPECT_NE(packet_text(next).find("\1u\00201\6lookup"), std::string::npos);
}

TEST_F(Nqx2RequestsTest, AnswerAfterThePingsSettleIsGivenAtOnce) {
    Nqx2EngineOptions options;
    options.server_list = "0001";
    ASSERT_EQ(engine_.start(options), NQX2_OK);
    ASSERT_EQ(nqx2_test_set_u32(NQX2_ENUM_ATTRIBUTE_U32_CONFIG_STATS_FEEDBACK_INTERVAL, 0),
              NQX2_OK);
    auto params = request(0, "a.com");
    ASSERT_EQ(nqx2_push_data(&params), NQX2_ENUM_RETURN_TYPE_STATUS_NQX_REQUEST_READY);
    ASSERT_EQ(pull(params), NQX2_ENUM_RETURN_TYPE_STATUS_NQX_REQUEST_READY);
    auto ping_00 = params;
    ASSERT_EQ(pull(params), NQX2_ENUM_RETURN_TYPE_STATUS_NQX_REQUEST_READY);
    auto ping_01 = params;
    ASSERT_EQ(pull(params), NQX2_OK);

    // Here the pings are settled before the request's own answer arrives, so nothing is left to
    // hold it back.
    set_clock_ms(5);
    EXPECT_EQ(respond(ping_00, response(ping_00, "w 1 s")),
              NQX2_ENUM_RETURN_TYPE_STATUS_IGNORE_NQX_RESPONSE);
    // A ping that times out counts 16 and settles the pass like an answer.
    const auto ping_timeouts = nqx2_test_get_u32(NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_PING_TIMEOUT);
    set_clock_ms(2000);
    // The result is an ignored response and not a description, because the request's own query is
    // still waiting for its answer.
    EXPECT_EQ(time_out(ping_01), NQX2_ENUM_RETURN_TYPE_STATUS_IGNORE_NQX_RESPONSE);
    EXPECT_EQ(ping_01.description_length, 0u);
    EXPECT_EQ(nqx2_test_get_u32(NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_PING_TIMEOUT),
              ping_timeouts + 1);
    EXPECT_EQ(respond(params, response(params, "r 1")),
              NQX2_ENUM_RETURN_TYPE_STATUS_RESULT_DESCRIPTION);
    EXPECT_EQ(answer(params), "r 1");
}

TEST_F(Nqx2RequestsTest, EarlyAndLateTimeoutsAreLogged) {
    // Five retries let all four rows below end in another retry; a final time-out would release
    // the context in the middle of the table.
    ASSERT_EQ(nqx2_test_set_u32(NQX2_ENUM_ATTRIBUTE_U32_CONFIG_MAXIMUM_RETRIES, 5), NQX2_OK);
    auto params = request(0, "a.com");
    ASSERT_EQ(nqx2_push_data(&params), NQX2_ENUM_RETURN_TYPE_STATUS_NQX_REQUEST_READY);
    // The log names the DNS context in decimal. For the request's own query it equals context_nqx,
    // so the text can be made before the first pull.
    const std::string context = std::to_string(params.context_nqx);
    // With one server every retry doubles the timeout: 2000, 4000, 8000, 16000 ms.
    const struct {
        // Time from pull to time-out. A warning needs a difference of more than a quarter of the
        // timeout: 5999 of 8000 ms is 2001 early, over the limit of 2000, and 20001 of 16000 ms is
        // 4001 late, over the limit of 4000.
        std::uint64_t waited_ms;
        const char* logged; // null: neither warning
    } rows[] = {
        {2000, nullptr},
        {4000 - 1000, nullptr}, // early by exactly a quarter
        {8000 - 2001, "Warning: EARLY TIMEOUT: dns context %s has 2001 ms before it should time "
                      "out"},
        {16000 + 4001, "Warning: LATE TIMEOUT: dns context %s should have timed out 4001 ms ago"},
    };
    // Runs on through the rows, since each retry is pulled at the moment the one before timed out:
    // 0, 2000, 5000 and 10999 ms, ending at 31000.
    std::uint64_t clock_ms = 0;
    for (const auto& row : rows) {
        set_clock_ms(clock_ms);
        ASSERT_EQ(pull(params), NQX2_OK);
        clock_ms += row.waited_ms;
        set_clock_ms(clock_ms);
        // Cleared just before the call, so a warning from an earlier row can't satisfy or spoil
        // this row's check.
        clear_log();
        EXPECT_EQ(time_out(params), NQX2_ENUM_RETURN_TYPE_STATUS_NQX_REQUEST_READY);
        if (row.logged == nullptr) {
            EXPECT_EQ(log().find("TIMEOUT: dns context"), std::string::npos) << log();
            continue;
        }
        char expected[128];
        std::snprintf(expected, sizeof expected, row.logged, context.c_str());
        EXPECT_NE(log().find(expected), std::string::npos) << expected << "\n" << log();
    }
}

TEST_F(Nqx2RequestsTest, CallsBeforeSetUpAreRefusedWithTheirCodes) {
    // Takes away the set-up made by SetUp. The calls are then tried in two stages: with nothing
    // initialized, and with the attributes but not the memory.
    engine_.stop();
    using Call = std::uint32_t (*)(nqx2_params*);
    const struct {
        const char* name;
        Call call;
    } calls[] = {
        {"nqx2_push_data", nqx2_push_data},
        {"nqx2_push_encoded_data",
         [](nqx2_params* params) {
             // Gives the two-argument function the same signature as the others; a lambda without
             // captures converts to a plain function pointer.
             nqx2_encoded_query query{};
             return nqx2_push_encoded_data(params, &query);
         }},
        {"nqx2_pull_data_nqx_request", nqx2_pull_data_nqx_request},
        {"nqx2_push_data_nqx_response", nqx2_push_data_nqx_response},
        {"nqx2_push_data_nqx_timeout", nqx2_push_data_nqx_timeout},
    };
    for (const auto& call : calls) {
        auto params = request(0, "a.com");
        EXPECT_EQ(call.call(&params), NQX2_ENUM_RETURN_TYPE_ERROR_UNINITIALIZED_ATTRIBUTES)
            << call.name;
    }
    ASSERT_EQ(nqx2_initialize_attributes(), NQX2_OK);
    for (const auto& call : calls) {
        auto params = request(0, "a.com");
        params.context_nqx = 0;
        params.context_dns = 0;
        // The statistics are attributes themselves, so the error count can be checked only in this
        // second stage.
        const auto errors = nqx2_test_get_u32(NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_INTERNAL_ERRORS);
        clear_log();
        EXPECT_EQ(call.call(&params), NQX2_ENUM_RETURN_TYPE_ERROR_UNINITIALIZED_MEMORY)
            << call.name;
        // nqx2_push_data reports the error under the name of nqx2_push_encoded_data; the others
        // use their own. One side is made a std::string so that the texts are compared and not the
        // pointers.
        const std::string expected =
            "ERROR: nqx2_initialize_memory() needs to be called before " +
            std::string(call.name == std::string("nqx2_push_data") ? "nqx2_push_encoded_data"
                                                                   : call.name) +
            "()";
        EXPECT_NE(log().find(expected), std::string::npos) << expected << "\n" << log();
        EXPECT_EQ(nqx2_test_get_u32(NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_INTERNAL_ERRORS), errors + 1)
            << call.name;
    }
}

TEST_F(Nqx2RequestsTest, NoFreeContextGivesTwo) {
    Nqx2EngineOptions options;
    // A pool of one context, which the first request holds from its push until it is closed.
    options.request_contexts = 1;
    ASSERT_EQ(engine_.start(options), NQX2_OK);
    auto first = request(0, "a.com");
    ASSERT_EQ(nqx2_push_data(&first), NQX2_ENUM_RETURN_TYPE_STATUS_NQX_REQUEST_READY);
    auto second = request(0, "b.com");
    const auto errors = nqx2_test_get_u32(NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_INTERNAL_ERRORS);
    clear_log();
    EXPECT_EQ(nqx2_push_data(&second), NQX2_ENUM_RETURN_TYPE_STATUS_NO_CONTEXT_AVAILABLE);
    // The failed push leaves the context undefined, so the same params can simply be pushed again
    // once a context is free. The 0x7fffffff in the message is that undefined value.
    EXPECT_EQ(second.context_nqx, NQX2_CONSTANT_UNDEFINED_CONTEXT_NQX);
    EXPECT_NE(
        log().find("Unable to allocate context, or context provided (0x7fffffff) was invalid"),
        std::string::npos)
        << log();
    EXPECT_EQ(nqx2_test_get_u32(NQX2_ENUM_ATTRIBUTE_U32_STAT_COUNT_INTERNAL_ERRORS), errors + 1);
    // Freeing the first makes room again.
    ASSERT_EQ(nqx2_close_context(&first), NQX2_OK);
    EXPECT_EQ(nqx2_push_data(&second), NQX2_ENUM_RETURN_TYPE_STATUS_NQX_REQUEST_READY);
}

TEST_F(Nqx2RequestsTest, HttpFeedbackNameHasNoServerOrDomain) {
    // Any earlier feedback is unknown to the freshly started engine, so with a non-zero interval
    // the first pull gives a feedback query straight away.
    ASSERT_EQ(nqx2_test_set_u32(NQX2_ENUM_ATTRIBUTE_U32_CONFIG_STATS_FEEDBACK_INTERVAL, 3600),
              NQX2_OK);
    auto params = http_request("a.com");
    ASSERT_EQ(nqx2_push_data(&params), NQX2_ENUM_RETURN_TYPE_STATUS_NQX_REQUEST_READY);
    ASSERT_EQ(pull(params), NQX2_ENUM_RETURN_TYPE_STATUS_NQX_REQUEST_READY);
    EXPECT_EQ(params.context_dns, NQX2_CONSTANT_FEEDBACK_CONTEXT_DNS);
    // The statistics, then the unique id and ".g", as a plain name: no packet around it.
    const std::string name = packet_text(params);
    const std::string ending = "hkb1Unknown-kvqmac.g";
    ASSERT_GE(name.size(), ending.size());
    EXPECT_EQ(name.substr(name.size() - ending.size()), ending) << name;
    EXPECT_EQ(name.find("lookup.example"), std::string::npos) << name;
    // The feedback query gets the same 6000 ms as a lookup over HTTP, again because there is no
    // retry.
    EXPECT_EQ(params.timeout_ms, 2000u * 3);
    ASSERT_EQ(pull(params), NQX2_OK);
    EXPECT_EQ(packet_text(params), "n.pbz.u");
}

TEST_F(Nqx2RequestsTest, FeedbackThatDidNotFitFollowsAMinuteLater) {
    ASSERT_EQ(nqx2_test_set_u32(NQX2_ENUM_ATTRIBUTE_U32_CONFIG_STATS_FEEDBACK_INTERVAL, 3600),
              NQX2_OK);
    // Every statistic non-zero: far more than one query name holds.
    for (std::uint32_t id = 0; id < NQX2_CLASS0_STATISTICS_COUNT; ++id) {
        nqx2_internal_statistic_increment(id);
    }
    // Sets the clock, pushes a new request and returns the code of its first pull:
    // STATUS_NQX_REQUEST_READY when a feedback query came first, NQX2_OK when none was due. The
    // context is closed unanswered, so nothing is cached and no context stays in use.
    const auto pull_at = [&](std::uint32_t seconds_after_now, const char* host) {
        Nqx2FakeClock::set(REQUESTS_NOW + seconds_after_now);
        auto params = request(0, host);
        EXPECT_EQ(nqx2_push_data(&params), NQX2_ENUM_RETURN_TYPE_STATUS_NQX_REQUEST_READY);
        const std::uint32_t result = pull(params);
        nqx2_close_context(&params);
        return result;
    };
    EXPECT_EQ(pull_at(0, "a.com"), NQX2_ENUM_RETURN_TYPE_STATUS_NQX_REQUEST_READY);
    // At exactly 60 seconds the rest is not yet due; at 61 it is, long before the interval of 3600
    // has passed.
    EXPECT_EQ(pull_at(60, "b.com"), NQX2_OK);
    EXPECT_EQ(pull_at(61, "c.com"), NQX2_ENUM_RETURN_TYPE_STATUS_NQX_REQUEST_READY);
}

TEST_F(Nqx2RequestsTest, FeedbackThatFitWaitsTheWholeInterval) {
    ASSERT_EQ(nqx2_test_set_u32(NQX2_ENUM_ATTRIBUTE_U32_CONFIG_STATS_FEEDBACK_INTERVAL, 3600),
              NQX2_OK);
    const auto pull_at = [&](std::uint32_t seconds_after_now, const char* host) {
        Nqx2FakeClock::set(REQUESTS_NOW + seconds_after_now);
        auto params = request(0, host);
        EXPECT_EQ(nqx2_push_data(&params), NQX2_ENUM_RETURN_TYPE_STATUS_NQX_REQUEST_READY);
        const std::uint32_t result = pull(params);
        nqx2_close_context(&params);
        return result;
    };
    EXPECT_EQ(pull_at(0, "a.com"), NQX2_ENUM_RETURN_TYPE_STATUS_NQX_REQUEST_READY);
    EXPECT_EQ(pull_at(61, "b.com"), NQX2_OK);
    // The limit is exclusive here too: nothing at 3600 seconds, the next feedback at 3601. The
    // check at 61 shows that the short wait applies only when statistics were left over.
    EXPECT_EQ(pull_at(3600, "c.com"), NQX2_OK);
    EXPECT_EQ(pull_at(3601, "d.com"), NQX2_ENUM_RETURN_TYPE_STATUS_NQX_REQUEST_READY);
}

} // namespace
