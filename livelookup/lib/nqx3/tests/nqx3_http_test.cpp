// The HTTP transport and the race of DNS and HTTP against the reference server.

#include "livelookup/lib/nqx3/tests/nqx3_fixture.h"

namespace {

using testserver::DnsFault;
using testserver::HttpFault;
using testserver::Rule;

// A failed read is reported here and yields 0, and the calling test carries on.
std::uint32_t statistic(std::uint32_t id) {
    std::uint32_t value = 0;
    EXPECT_EQ(PMV_RETURN_OK, nqx3_get_attribute_unsigned(id, &value));
    return value;
}

// Queues a lookup and returns at once with its id. The service picks the transport, so despite the
// name the lookup may also go by DNS.
std::uint32_t http_request(const std::string& host) {
    std::uint32_t id = 0;
    EXPECT_EQ(PMV_RETURN_OK,
              nqx3_request_url(&id, host.c_str(), static_cast<std::uint32_t>(host.size()), nullptr,
                               0, nullptr, nullptr));
    return id;
}

// A test calls start_http(), then often win_race_over_http() to settle the transport, and
// afterwards reads the server's query log to see which way each lookup went.
class Nqx3HttpTest : public Nqx3Test {
  protected:
    void start_http(std::uint32_t sessions = 16) {
        // The server is made here because start() leaves an existing server_ alone, and this one
        // must resolve nqx.test to loopback for the HTTP requests to reach it.
        server_ = std::make_unique<testserver::ReferenceServer>([] {
            testserver::ServerOptions options;
            options.hosts["nqx.test"] = "127.0.0.1";
            return options;
        }());
        std::string error;
        ASSERT_TRUE(server_->start(&error)) << error;
        Nqx3Options options;
        options.use_http = 1;
        options.sessions = sessions;
        start(options);
    }

    // The DNS horse of a running race times out (two intervals for its retry).
    void finish_dns_horse() {
        // Each step moves the mock clock by 2.05 s and lets the timer see it before the next move.
        // Six steps allow 12.3 s of mock time, and the loop stops early once the race is over.
        for (int step = 0; step < 6 && nqx3_private_debug_is_horserace_in_progress(); ++step) {
            advance(2.05);
            wait_for_timer_passes(2);
        }
        ASSERT_TRUE(eventually([] { return !nqx3_private_debug_is_horserace_in_progress(); }));
    }

    // Wins a race over HTTP while DNS stays silent; later requests then go over HTTP alone.
    void win_race_over_http() {
        // DNS has to be silenced before the lookup starts, or it could answer first and win.
        server_->setServerDnsFault(DnsFault::NoReply);
        server_->setRule(key_of("warm.example"), Rule{"wwarm"});
        const Nqx3Result warm = lookup("warm.example");
        ASSERT_EQ(PMV_RETURN_OK, warm.code);
        ASSERT_EQ("wwarm", warm.text);
        // The HTTP answer arrives while the DNS horse is still running. Until that horse times out
        // the race counts as in progress, and a request made then would go by DNS.
        finish_dns_horse();
    }

    // One record per HTTP request (the server records each name of a batch).
    std::vector<testserver::QueryRecord> http_records() const {
        std::vector<testserver::QueryRecord> records;
        // A batch of 20 names leaves 20 records with the same request text, of which the first is
        // kept. Two equal requests in a row would merge as well, so tests that count requests need
        // different hosts.
        for (const auto& query : server_->queries()) {
            if (query.transport == "http" &&
                (records.empty() || records.back().request != query.request)) {
                records.push_back(query);
            }
        }
        return records;
    }

    // Counts names rather than requests, so a lookup carried inside a batch is found as well.
    std::size_t queries_for(const std::string& transport, const std::string& key) const {
        std::size_t count = 0;
        for (const auto& query : server_->queries()) {
            count += query.transport == transport && query.name == key ? 1 : 0;
        }
        return count;
    }
};

TEST_F(Nqx3HttpTest, FirstRequestRacesAndDnsAnswersWhenHttpFails) {
    start_http();
    server_->setServerHttpFault(HttpFault::Status500);
    const std::string key = key_of("race.example");
    server_->setRule(key, Rule{"wrace"});
    const Nqx3Result result = lookup("race.example");
    EXPECT_EQ(PMV_RETURN_OK, result.code);
    EXPECT_EQ("wrace", result.text);
    // lookup() can return with the DNS answer before the HTTP horse has ended, so the end of the
    // race is awaited before the counters are read.
    ASSERT_TRUE(eventually([] { return !nqx3_private_debug_is_horserace_in_progress(); }));
    EXPECT_EQ(1u, queries_for("http", key));
    EXPECT_EQ(1u, queries_for("dns", key));
    EXPECT_EQ(1u, statistic(NQX3_ENUM_ATTRIBUTE_U32_STAT_COUNT_HORSERACE_RESULT_USE_DNS));
    EXPECT_EQ(1u, statistic(NQX3_ENUM_ATTRIBUTE_U32_STAT_COUNT_HTTP_5XX_ERRORS));
    // DNS winning over a failed HTTP leaves a race due for a later request, whereas after an HTTP
    // win lookups go over HTTP alone.
    EXPECT_TRUE(nqx3_private_debug_is_horserace_required());
}

TEST_F(Nqx3HttpTest, AfterAnHttpWinRequestsUseHttpAloneWithTheLookupUrl) {
    start_http();
    win_race_over_http();
    EXPECT_EQ(1u, statistic(NQX3_ENUM_ATTRIBUTE_U32_STAT_COUNT_HORSERACE_RESULT_USE_HTTP));
    const std::string key = key_of("alone.example");
    server_->setRule(key, Rule{"walone"});
    EXPECT_EQ("walone", lookup("alone.example").text);
    EXPECT_EQ(1u, queries_for("http", key));
    EXPECT_EQ(0u, queries_for("dns", key));
    const std::string http_request = http_records().back().request;
    // A find() result of 0 pins the text to the start of the request. The 01 is the number of
    // lookups in it, as two digits; a full batch has 20 there.
    EXPECT_EQ(0u, http_request.find("GET /V3/01/" + key + "/ HTTP/1.1\r\n")) << http_request;
    EXPECT_NE(std::string::npos, http_request.find("User-Agent: NQX/3.1")) << http_request;
    EXPECT_NE(std::string::npos, http_request.find("Connection: Keep-Alive")) << http_request;
}

TEST_F(Nqx3HttpTest, RequestDuringARaceGoesByDns) {
    start_http();
    const std::string racing = key_of("slow.example");
    // The stalled HTTP horse keeps the race open after DNS has answered, which gives the second
    // lookup a race to fall into.
    server_->setRule(racing, Rule{"wslow", DnsFault::None, HttpFault::Stall});
    const std::string during = key_of("during.example");
    server_->setRule(during, Rule{"wduring"});
    EXPECT_EQ("wslow", lookup("slow.example").text) << "the DNS horse answers first";
    ASSERT_TRUE(nqx3_private_debug_is_horserace_in_progress());
    // The service thread marks the first horse done just after handing its answer over.
    EXPECT_TRUE(eventually([] { return nqx3_private_debug_is_1st_horse_done(); }));
    EXPECT_EQ("wduring", lookup("during.example").text);
    // No fault is set for this host, so the right answer alone would not tell the transports
    // apart; the query counts do.
    EXPECT_EQ(1u, queries_for("dns", during));
    EXPECT_EQ(0u, queries_for("http", during));
}

TEST_F(Nqx3HttpTest, WhenBothHorsesFailTheSecondHorsesResultStands) {
    start_http();
    server_->setServerDnsFault(DnsFault::NoReply);
    server_->setServerHttpFault(HttpFault::Status404);
    // Queued without waiting, so that the request can be checked between the two failures. The 404
    // comes first, because the silent DNS horse times out by the mock clock, which stands still
    // until finish_dns_horse() moves it.
    const std::uint32_t id = http_request("lost.example");
    ASSERT_TRUE(eventually([] { return nqx3_private_debug_is_1st_horse_done(); }));
    char text[NQX3_DESCRIPTION_LENGTH];
    std::uint32_t length = sizeof text;
    EXPECT_EQ(PMV_RETURN_IN_PROGRESS, nqx3_response_check(id, text, &length, 0))
        << "the failed first horse does not answer";
    finish_dns_horse();
    // The 404 alone would end as PMV_RETURN_ERROR_BAD_MESSAGE, so a time-out here shows that the
    // second horse's result was used.
    EXPECT_EQ(PMV_RETURN_ERROR_TIMED_OUT, wait_for(id).code) << "the DNS horse's time-out";
    EXPECT_EQ(1u, statistic(NQX3_ENUM_ATTRIBUTE_U32_STAT_COUNT_HORSERACE_RESULT_FAILED));
    EXPECT_EQ(1u, statistic(NQX3_ENUM_ATTRIBUTE_U32_STAT_COUNT_HTTP_4XX_ERRORS));
}

// One row of the failure table: the fault the server plays, the code the lookup must end with, and
// the statistic that must then read 1.
struct FaultCase {
    HttpFault fault;
    int code;
    std::uint32_t counter;
};

TEST_F(Nqx3HttpTest, HttpFailuresGiveTheirCodesAndCounts) {
    const FaultCase cases[] = {
        {HttpFault::Status404, PMV_RETURN_ERROR_BAD_MESSAGE,
         NQX3_ENUM_ATTRIBUTE_U32_STAT_COUNT_HTTP_4XX_ERRORS},
        {HttpFault::Status302, PMV_RETURN_ERROR_BAD_MESSAGE,
         NQX3_ENUM_ATTRIBUTE_U32_STAT_COUNT_HTTP_3XX_ERRORS},
        {HttpFault::FewerLines, PMV_RETURN_ERROR_BAD_MESSAGE,
         NQX3_ENUM_ATTRIBUTE_U32_STAT_COUNT_HTTP_BAD_RESPONSES},
        {HttpFault::CloseMidResponse, PMV_RETURN_ERROR_TIMED_OUT,
         NQX3_ENUM_ATTRIBUTE_U32_STAT_COUNT_HTTP_DISCONNECTS},
    };
    for (const FaultCase& fault : cases) {
        SCOPED_TRACE(static_cast<int>(fault.fault));
        // Every case gets a new server and service and wins its own race, so one failure does not
        // decide the transport of the next case. The host is the same in each, and the new
        // server's empty query log keeps the DNS count to this case.
        start_http();
        win_race_over_http();
        const std::string key = key_of("fault.example");
        server_->setRule(key, Rule{"wfault", DnsFault::None, fault.fault});
        EXPECT_EQ(fault.code, lookup("fault.example").code);
        EXPECT_EQ(1u, statistic(fault.counter));
        EXPECT_EQ(0u, queries_for("dns", key)) << "no race after an HTTP success";
        // The service stops first, while the server it talks to is still running.
        stop_service();
        server_->stop();
        server_.reset();
    }
}

TEST_F(Nqx3HttpTest, BatchesHoldTwentyLookupsAndTheTwentyFirstGoesInTheNext) {
    // The 21 lookups are outstanding together, more than the default of 16 sessions would hold.
    start_http(32);
    win_race_over_http();
    // Batching is switched on after the warm-up, which therefore stays a request of its own and is
    // records[0] below.
    ASSERT_EQ(PMV_RETURN_OK,
              nqx3_set_attribute_unsigned(NQX3_ENUM_ATTRIBUTE_U32_CONFIG_USE_HTTP_BATCHING, 1));
    std::vector<std::uint32_t> ids;
    std::vector<std::string> keys;
    for (int at = 0; at < 21; ++at) {
        const std::string host = "batch" + std::to_string(at) + ".example";
        keys.push_back(key_of(host));
        server_->setRule(keys.back(), Rule{"w" + std::to_string(at)});
    }
    nqx3_private_no_kick = 1; // queued together, taken by one pass of the timer
    for (int at = 0; at < 21; ++at) {
        ids.push_back(http_request("batch" + std::to_string(at) + ".example"));
    }
    for (int at = 0; at < 21; ++at) {
        const Nqx3Result result = wait_for(ids[at]);
        EXPECT_EQ(PMV_RETURN_OK, result.code) << at;
        // The answers w0 to w20 all differ, so a line handed to the wrong lookup of a batch fails
        // here.
        EXPECT_EQ("w" + std::to_string(at), result.text) << at;
    }
    const auto records = http_records();
    ASSERT_EQ(3u, records.size()); // the warm-up, then two batches
    std::string first = "GET /V3/20/";
    for (int at = 0; at < 20; ++at) {
        first += keys[at] + "/";
    }
    // The space before HTTP/1.1 must follow the twentieth key directly, so a 21st lookup in the
    // same request would not match.
    EXPECT_EQ(0u, records[1].request.find(first + " HTTP/1.1")) << records[1].request;
    EXPECT_EQ(0u, records[2].request.find("GET /V3/01/" + keys[20] + "/ HTTP/1.1"))
        << records[2].request;
}

TEST_F(Nqx3HttpTest, ExplicitProxyReceivesTheAbsoluteUrl) {
    start_http();
    server_->setServerHttpFault(HttpFault::Status500); // DNS settles the race
    // The reference server plays the proxy as well, so its log shows the request line just as a
    // proxy would receive it.
    const std::string proxy = "127.0.0.1:" + std::to_string(server_->httpPort());
    ASSERT_EQ(PMV_RETURN_OK,
              nqx3_set_attribute_string(NQX3_ENUM_ATTRIBUTE_STR_CONFIG_USE_HTTP_PROXY_ADDRESS,
                                        proxy.c_str()));
    ASSERT_EQ(PMV_RETURN_OK, nqx3_set_attribute_unsigned(
                                 NQX3_ENUM_ATTRIBUTE_U32_CONFIG_USE_HTTP_PROXY_AUTO_DETECT, 0));
    ASSERT_EQ(PMV_RETURN_OK,
              nqx3_set_attribute_unsigned(NQX3_ENUM_ATTRIBUTE_U32_CONFIG_USE_HTTP_PROXY, 1));
    const std::string key = key_of("proxied.example");
    server_->setRule(key, Rule{"wproxied"});
    EXPECT_EQ(PMV_RETURN_OK, lookup("proxied.example").code);
    // DNS may have answered the lookup before the server has logged the HTTP horse's request.
    ASSERT_TRUE(eventually([this] { return !http_records().empty(); }));
    const std::string http_request = http_records().back().request;
    // The engine's statistics feedback may ride in front of the lookup in the same batch.
    const std::string absolute =
        "GET http://nqx.test:" + std::to_string(server_->httpPort()) + "/V3/";
    // The number of lookups after /V3/ is left out of the comparison, since it depends on whether
    // the feedback shares the batch; the key is looked for separately.
    EXPECT_EQ(0u, http_request.find(absolute)) << http_request;
    EXPECT_NE(std::string::npos, http_request.find("/" + key + "/ HTTP/1.1\r\n")) << http_request;
}

} // namespace
