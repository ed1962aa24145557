/*
 * Drives the HTTP client against an in-process reference server and checks the events it reports,
 * its header store and its helper functions. A test with traffic makes an instance, sends requests
 * tagged with a number, and turns the pmv main loop by hand until the expected final events are
 * there. The client's callback appends to the running test's event list through the `recorded`
 * pointer, and the assertions read that list and the server's query log. The header tests need no
 * traffic and fill a connection record directly.
 */
#include "livelookup/lib/http/tavrel_http.h"
#include "livelookup/lib/pmv/log/pmv_log.h"
#include "livelookup/lib/pmv/socket/pmv.h"
#include "livelookup/testserver/reference_server.h"
#include "platform/testsupport/eventually.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A copy of what one callback delivered. Body bytes and header facts are taken during the
// callback, because the connection may be serving another request by the time the assertions run.
struct Event {
    std::uint64_t user_data;
    std::uint32_t event;
    long code;
    std::string data;
    std::uint16_t header_count; // of the connection, for final events
    std::string content_length;
};

// Leads the callback, a plain function, to the `events_` of the running fixture. Set in SetUp and
// cleared in TearDown.
std::vector<Event>* recorded = nullptr;

void record_event(std::uint64_t user_data, void* request_or_connection, std::uint32_t event,
                  long code, const void* data, std::size_t length) {
    Event entry{user_data, event, code, std::string(static_cast<const char*>(data), length), 0, ""};
    // The second argument depends on the event: it is read as a connection for final events alone.
    // Body events keep a header count of 0 and an empty content length.
    if (event != TAVREL_HTTP_EVENT_RESPONSE_MORE) {
        const auto* connection = static_cast<TAVREL_HTTP_CONNECTION*>(request_or_connection);
        entry.header_count = connection->header_count;
        // Needs no initial value: for a missing header the lookup writes an empty string, which
        // the 256-line test relies on.
        char value[32];
        tavrel_http_get_header(connection, "content-length", value, sizeof value);
        entry.content_length = value;
    }
    recorded->push_back(entry);
}

class TavrelHttpTest : public ::testing::Test {
  protected:
    // Runs once for the whole suite, as the tests share the pmv loops; what differs between tests
    // is set up in SetUp and make_instance.
    static void SetUpTestSuite() {
        pmv_log_set_level(1);
        pmv_init_loops();
        tavrel_http_init();
    }

    void SetUp() override {
        testserver::ServerOptions options;
        // The reference server's DNS side knows this one name; the name-server test uses another
        // name to get a failed lookup.
        options.hosts["lookup.test"] = "127.0.0.1";
        server_ = std::make_unique<testserver::ReferenceServer>(options);
        server_->setRule("a.u", testserver::Rule{"wa"});
        server_->setRule("b.u", testserver::Rule{"wb"});
        const std::pair<const char*, testserver::HttpFault> faults[] = {
            {"s302.u", testserver::HttpFault::Status302},
            {"s401.u", testserver::HttpFault::Status401},
            {"s404.u", testserver::HttpFault::Status404},
            {"s407.u", testserver::HttpFault::Status407},
            {"s500.u", testserver::HttpFault::Status500},
            {"h300.u", testserver::HttpFault::ManyHeaderLines},
            {"stall.u", testserver::HttpFault::Stall},
            {"folded.u", testserver::HttpFault::FoldedFirstHeader},
        };
        // These names differ in their HTTP fault alone; the DNS side stays without one.
        for (const auto& [name, fault] : faults) {
            server_->setRule(name, testserver::Rule{"w", testserver::DnsFault::None, fault});
        }
        std::string error;
        ASSERT_TRUE(server_->start(&error)) << error;
        recorded = &events_;
        // Defaults come first, so that they cannot replace the callback set on the next line.
        tavrel_http_connection_default_settings(&settings_);
        settings_.event_callback = record_event;
    }

    void TearDown() override {
        // The instance goes while `recorded` is still set, so an event reported during deletion
        // would still find its list.
        tavrel_http_instance_delete(instance_);
        recorded = nullptr;
    }

    // `requests` covers running and waiting requests together: with (1, 2) one runs, one waits and
    // a third is refused.
    void make_instance(std::uint32_t connections, std::uint32_t requests) {
        instance_ = tavrel_http_instance_new(connections, requests);
        ASSERT_NE(nullptr, instance_);
    }

    int send(const std::string& url, std::uint64_t user_data) {
        // Each URL gets its own heap string, whose address stays fixed while `urls_` grows. The
        // text lives until the fixture is destroyed, after TearDown has deleted the instance, so
        // the client may keep the pointer for a queued request.
        urls_.push_back(std::make_unique<std::string>(url));
        return tavrel_http_send_request(instance_, &settings_, "GET", urls_.back()->c_str(),
                                        nullptr, 0, kHeaders, sizeof kHeaders - 1, user_data);
    }

    // A response can bring body events before its final one, so leaving those out gives the number
    // of finished requests.
    std::size_t final_events() const {
        std::size_t count = 0;
        for (const Event& event : events_) {
            count += event.event != TAVREL_HTTP_EVENT_RESPONSE_MORE ? 1 : 0;
        }
        return count;
    }

    // Runs the pmv main loop until `done` or the time is up.
    bool run_until(const std::function<bool()>& done, double seconds = 5) {
        return tavrel::testing::eventually(
            done, std::chrono::milliseconds(static_cast<int>(seconds * 1000)), [] {
                // One pass that does not block: with a stalled request a blocking pass could sleep
                // beyond the time limit. The 1 ms pause keeps the polling from using a full core.
                ev_run(pmv_get_main_loop(), EVRUN_ONCE | EVRUN_NOWAIT);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            });
    }

    // Null while the request has not ended. The pointer leads into `events_`, so a later event may
    // invalidate it when the vector grows; fetch it again after running the loop.
    const Event* final_event_of(std::uint64_t user_data) const {
        for (const Event& event : events_) {
            if (event.user_data == user_data && event.event != TAVREL_HTTP_EVENT_RESPONSE_MORE) {
                return &event;
            }
        }
        return nullptr;
    }

    // The lookup URL of one name on the reference server.
    std::string url(const std::string& name, const std::string& host = "127.0.0.1") const {
        return "http://" + host + ":" + std::to_string(server_->httpPort()) + "/V3/01/" + name +
               "/";
    }

    // The server logs DNS and HTTP queries in one list; this keeps the HTTP ones in their order.
    std::vector<testserver::QueryRecord> http_queries() const {
        std::vector<testserver::QueryRecord> http;
        for (const testserver::QueryRecord& query : server_->queries()) {
            if (query.transport == "http") {
                http.push_back(query);
            }
        }
        return http;
    }

    // Has no line end of its own; `send` passes the size less one to leave out the terminating
    // zero.
    static constexpr char kHeaders[] = "Connection: Keep-Alive";
    std::unique_ptr<testserver::ReferenceServer> server_;
    TAVREL_HTTP_INSTANCE* instance_ = nullptr;
    TAVREL_HTTP_CONNECTION_SETTINGS settings_{};
    std::vector<Event> events_;
    std::vector<std::unique_ptr<std::string>> urls_;
};

TEST_F(TavrelHttpTest, OneConnectionRunsQueuedRequestsInTurnOnOneSocket) {
    make_instance(1, 2);
    ASSERT_EQ(0, send(url("a.u"), 1));
    ASSERT_EQ(0, send(url("b.u"), 2));
    EXPECT_EQ(1u, tavrel_http_active_requests(instance_));
    EXPECT_EQ(1u, tavrel_http_queued_requests(instance_));
    // The pool is full: a third request is refused.
    EXPECT_EQ(TAVREL_HTTP_RESULT_OUT_OF_REQUESTS, send(url("a.u"), 3));
    EXPECT_STREQ("ERROR: Out of requests",
                 tavrel_http_result_to_string(TAVREL_HTTP_RESULT_OUT_OF_REQUESTS));

    // With a single connection the second request can start only once the first has ended, which
    // makes the order of events below predictable.
    ASSERT_TRUE(run_until([&] { return final_events() == 2; }));
    // Order: first's body and final event, then second's.
    ASSERT_EQ(4u, events_.size());
    EXPECT_EQ((std::vector<std::uint64_t>{1, 1, 2, 2}),
              (std::vector<std::uint64_t>{events_[0].user_data, events_[1].user_data,
                                          events_[2].user_data, events_[3].user_data}));
    EXPECT_EQ("wa", events_[0].data);
    EXPECT_EQ(TAVREL_HTTP_EVENT_RESPONSE_LAST, events_[1].event);
    EXPECT_EQ(200, events_[1].code);
    EXPECT_EQ("2", events_[1].content_length);
    EXPECT_EQ("wb", events_[2].data);
    const std::vector<testserver::QueryRecord> queries = http_queries();
    ASSERT_EQ(2u, queries.size());
    // Position 0 means the request begins with this line, so the path is sent without scheme and
    // host, unlike in the explicit proxy mode.
    EXPECT_EQ(0u, queries[0].request.find("GET /V3/01/a.u/ HTTP/1.1\r\n"));
    EXPECT_EQ(0u, queries[1].request.find("GET /V3/01/b.u/ HTTP/1.1\r\n"));
    EXPECT_NE(std::string::npos, queries[0].request.find("Connection: Keep-Alive"));
    EXPECT_EQ(queries[0].source, queries[1].source); // one TCP connection
    EXPECT_EQ(0u, tavrel_http_active_requests(instance_) + tavrel_http_queued_requests(instance_));
}

// A response whose first header line is folded (it starts with a space, so it would continue a
// header before it) on a connection that has read a response before: libcurl must not reach back
// into that earlier response, the request ends closed, and the connection serves the next one.
TEST_F(TavrelHttpTest, AFoldedFirstHeaderEndsClosedAndTheConnectionServesOn) {
    // A single connection makes the three requests share it: the first leaves an earlier response
    // behind, the second is the folded one, and the third shows that the connection still works.
    make_instance(1, 3);
    ASSERT_EQ(0, send(url("a.u"), 1));
    ASSERT_EQ(0, send(url("folded.u"), 2));
    ASSERT_EQ(0, send(url("b.u"), 3));
    ASSERT_TRUE(run_until([&] { return final_events() == 3; }));
    const Event* folded = final_event_of(2);
    ASSERT_NE(nullptr, folded);
    EXPECT_EQ(TAVREL_HTTP_EVENT_CLOSED, folded->event);
    const Event* next = final_event_of(3);
    ASSERT_NE(nullptr, next);
    EXPECT_EQ(TAVREL_HTTP_EVENT_RESPONSE_LAST, next->event);
    EXPECT_EQ(200, next->code);
}

TEST_F(TavrelHttpTest, StatusDecidesTheFinalEvent) {
    make_instance(2, 8);
    // 401 and 407 end closed yet keep their code, while error codes such as 404 and 500 count as
    // complete responses. A 302 is reported as it is, not followed.
    const struct {
        const char* name;
        long status;
        std::uint32_t event;
    } cases[] = {{"s401.u", 401, TAVREL_HTTP_EVENT_CLOSED},
                 {"s407.u", 407, TAVREL_HTTP_EVENT_CLOSED},
                 {"s404.u", 404, TAVREL_HTTP_EVENT_RESPONSE_LAST},
                 {"s500.u", 500, TAVREL_HTTP_EVENT_RESPONSE_LAST},
                 {"s302.u", 302, TAVREL_HTTP_EVENT_RESPONSE_LAST}};
    std::uint64_t user_data = 0;
    for (const auto& test : cases) {
        ASSERT_EQ(0, send(url(test.name), ++user_data));
    }
    ASSERT_TRUE(run_until([&] { return final_events() == std::size(cases); }));
    // Requests were tagged 1 to 5 in table order, so counting again from 0 pairs them up. Two
    // connections may finish out of order, hence the lookup by tag rather than by position.
    user_data = 0;
    for (const auto& test : cases) {
        const Event* event = final_event_of(++user_data);
        ASSERT_NE(nullptr, event) << test.status;
        EXPECT_EQ(test.event, event->event) << test.status;
        EXPECT_EQ(test.status, event->code);
    }
    // A refused connection ends closed with code 0.
    auto gone = std::make_unique<testserver::ReferenceServer>(testserver::ServerOptions{});
    std::string error;
    ASSERT_TRUE(gone->start(&error));
    const std::string dead_url = "http://127.0.0.1:" + std::to_string(gone->httpPort()) + "/";
    // The server ran just to obtain a port; once it is gone nothing listens there and the
    // connection is refused.
    gone.reset();
    ASSERT_EQ(0, send(dead_url, 99));
    ASSERT_TRUE(run_until([&] { return final_event_of(99) != nullptr; }));
    EXPECT_EQ(TAVREL_HTTP_EVENT_CLOSED, final_event_of(99)->event);
    EXPECT_EQ(0, final_event_of(99)->code);
}

TEST_F(TavrelHttpTest, KeepsTheFirst256HeaderLines) {
    make_instance(1, 1);
    ASSERT_EQ(0, send(url("h300.u"), 1));
    ASSERT_TRUE(run_until([&] { return final_events() == 1; }));
    const Event* event = final_event_of(1);
    // Header lines beyond the limit are dropped without failing the request.
    EXPECT_EQ(TAVREL_HTTP_EVENT_RESPONSE_LAST, event->event);
    EXPECT_EQ(256, event->header_count);
    EXPECT_EQ("", event->content_length); // it came after the 300 filler lines
}

TEST_F(TavrelHttpTest, ProxyModes) {
    // A second reference server stands in for the proxy. Its query log is separate from that of
    // `server_`, so it shows which requests went through it.
    testserver::ReferenceServer proxy{testserver::ServerOptions{}};
    std::string error;
    ASSERT_TRUE(proxy.start(&error)) << error;
    make_instance(2, 4);
    // Mode 0 ignores a proxy named in the environment (here one that refuses connections).
    setenv("http_proxy", "http://127.0.0.1:1", 1);
    settings_.proxy_mode = TAVREL_HTTP_PROXY_NONE;
    ASSERT_EQ(0, send(url("a.u"), 1));
    ASSERT_TRUE(run_until([&] { return final_events() == 1; }));
    // Removed after the request has ended, so that the setting covers the whole transfer but does
    // not reach later requests or tests.
    unsetenv("http_proxy");
    EXPECT_EQ(TAVREL_HTTP_EVENT_RESPONSE_LAST, final_event_of(1)->event);

    // Mode 3 sends the absolute form to the given proxy.
    const std::string proxy_address = "127.0.0.1:" + std::to_string(proxy.httpPort());
    settings_.proxy_mode = TAVREL_HTTP_PROXY_EXPLICIT;
    // The settings hold a bare pointer, so `proxy_address` must outlive the requests sent with it.
    settings_.proxy_address = proxy_address.c_str();
    // This host has no entry on the test's DNS side: the client connects to the proxy, which
    // receives the whole URL.
    ASSERT_EQ(0, send("http://http.00.nqx.test/V3/01/a.u/", 2));
    ASSERT_TRUE(run_until([&] { return final_events() == 2; }));
    EXPECT_EQ(TAVREL_HTTP_EVENT_RESPONSE_LAST, final_event_of(2)->event);
    ASSERT_EQ(1u, proxy.queries().size());
    EXPECT_EQ(
        0u, proxy.queries()[0].request.find("GET http://http.00.nqx.test/V3/01/a.u/ HTTP/1.1\r\n"));
}

TEST_F(TavrelHttpTest, EmergencyTimerCancelsStalledAndOverdueRequests) {
    make_instance(2, 4);
    // libcurl's transfer time-out 0 means none: only the emergency timer ends these, 1 s after
    // the larger time-out (0.2 s).
    settings_.connect_timeout = 0.2;
    settings_.transfer_timeout = 0;
    // The deadline is 0.2 s + 1 s = 1.2 s, well inside the 5 s that the loop is given.
    ASSERT_EQ(0, send(url("stall.u"), 1));
    ASSERT_TRUE(run_until([&] { return final_events() == 1; }, 5));
    EXPECT_EQ(TAVREL_HTTP_EVENT_CLOSED, final_event_of(1)->event);

    // The loop does not run until well past the deadline: the request is overdue when the timer
    // fires, and is cancelled all the same.
    ASSERT_EQ(0, send(url("stall.u"), 2));
    // Waits until the server has logged the second stalled request, so that the request is in
    // flight during the sleep. The sleep of 1.6 s then outlasts the 1.2 s deadline.
    ASSERT_TRUE(run_until([&] { return http_queries().size() == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    ASSERT_TRUE(run_until([&] { return final_events() == 2; }, 3));
    EXPECT_EQ(TAVREL_HTTP_EVENT_CLOSED, final_event_of(2)->event);
    EXPECT_EQ(0u, tavrel_http_active_requests(instance_));
}

TEST_F(TavrelHttpTest, ForcedTestTimeoutHoldsAndReleasesTheConnection) {
    make_instance(1, 2);
    // Switched on before the request is sent, so that the request's time-out is the one being
    // held.
    tavrel_http_private_enable_fake_test_timeout(instance_);
    ASSERT_EQ(0, send(url("stall.u"), 1));
    // libcurl gives up after 50 ms; the connection is held with no event.
    EXPECT_FALSE(run_until([&] { return !events_.empty(); }, 0.5));
    // Half a second is ten times the 50 ms time-out, so the request has timed out by now and still
    // counts as active.
    EXPECT_EQ(1u, tavrel_http_active_requests(instance_));
    ASSERT_EQ(0, send(url("a.u"), 2)); // waits: the only connection is held
    EXPECT_EQ(1u, tavrel_http_queued_requests(instance_));

    // Releases the held request within this call: its final event is checked before the loop runs
    // again. The loop is then needed for the waiting request, which takes over the connection.
    tavrel_http_private_invoke_fake_test_timeout(instance_);
    ASSERT_NE(nullptr, final_event_of(1));
    EXPECT_EQ(TAVREL_HTTP_EVENT_CLOSED, final_event_of(1)->event);
    ASSERT_TRUE(run_until([&] { return final_event_of(2) != nullptr; }));
    EXPECT_EQ(TAVREL_HTTP_EVENT_RESPONSE_LAST, final_event_of(2)->event);
}

// A connection record with the given lines stored as libcurl would deliver them.
std::unique_ptr<TAVREL_HTTP_CONNECTION> connection_with(const std::vector<std::string>& lines) {
    auto connection = std::make_unique<TAVREL_HTTP_CONNECTION>();
    // Starts from an all-zero record: no header lines stored and a null request header list, which
    // the request-header test appends to.
    std::memset(static_cast<void*>(connection.get()), 0, sizeof *connection);
    // Copies each line because the header callback takes a writable buffer. It gets item size and
    // item count, as libcurl passes them, so 1 and the line length.
    for (std::string line : lines) {
        on_http_header(line.data(), 1, line.size(), connection.get());
    }
    return connection;
}

TEST_F(TavrelHttpTest, GetHeaderMatchesWholeNamesInAnyCase) {
    const auto connection =
        connection_with({"HTTP/1.1 200 OK\r\n", "Content-Type: text/plain\r\n",
                         "Content-Length: 42\r\n", "X-Empty:\r\n", "X-Bare\r\n", "X-Last:  tail"});
    // The result is the full value length plus one, or 0 for a missing header, so an empty value
    // (1) differs from no header (0). A short buffer does not change it: "text/plain" in 4 bytes
    // still gives 11, with "text" stored and no terminator. "Content" must not match as a prefix,
    // and both spaces before "tail" are skipped.
    const struct {
        const char* name;
        std::size_t size;
        std::size_t result;
        const char* value;
    } cases[] = {
        {"content-length", 8, 3, "42"}, {"CONTENT-TYPE", 32, 11, "text/plain"},
        {"Content", 32, 0, ""},         {"Content-Length-X", 32, 0, ""},
        {"x-empty", 8, 1, ""},          {"X-Bare", 8, 1, ""},
        {"x-last", 8, 5, "tail"},       {"content-type", 4, 11, "text"},
    };
    for (const auto& test : cases) {
        // One byte more than the largest size in the table. The '#' filling proves that a zero
        // found below was written by the call.
        char buffer[33];
        std::memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(test.result,
                  tavrel_http_get_header(connection.get(), test.name, buffer, test.size))
            << test.name;
        EXPECT_EQ(test.value, std::string(buffer, std::strlen(test.value))) << test.name;
        // A value that fills the buffer has no room for a terminator, as with "text" in 4 bytes,
        // so the check applies to shorter values.
        if (std::strlen(test.value) < test.size) {
            EXPECT_EQ('\0', buffer[std::strlen(test.value)]) << test.name;
        }
    }
}

TEST_F(TavrelHttpTest, HeaderBlockLimits) {
    // With its line end this is 16,382 bytes; after the 6 bytes of "A: 1\r\n" the total would be
    // 16,388.
    const std::string long_line(16380, 'a');
    const auto connection = connection_with({"A: 1\r\n", long_line + "\r\n", "B: 2\r\n"});
    EXPECT_EQ(2, connection->header_count); // the long line would pass 16,384 bytes
    char buffer[8];
    // The line after the dropped one is still stored: a line that does not fit does not close the
    // block to shorter ones. "2" plus one gives the result 2.
    EXPECT_EQ(2u, tavrel_http_get_header(connection.get(), "b", buffer, sizeof buffer));
}

TEST_F(TavrelHttpTest, RequestHeadersSplitAtUnfoldedLineEnds) {
    auto connection = connection_with({});
    // The first line end is followed by a space, so it continues the header and stays inside the
    // entry; the second one separates. The last header needs no line end.
    const std::string block = "First: 1\r\n continued\r\nThird: 3";
    add_request_headers(connection.get(), block.data(), static_cast<std::uint32_t>(block.size()));
    std::vector<std::string> lines;
    for (curl_slist* entry = connection->request_header_list; entry != nullptr;
         entry = entry->next) {
        lines.emplace_back(entry->data);
    }
    EXPECT_EQ((std::vector<std::string>{"First: 1\r\n continued", "Third: 3"}), lines);
    // No instance owns this record, and deleting it would not free the list, so the test does.
    curl_slist_free_all(connection->request_header_list);
}

TEST_F(TavrelHttpTest, MemmemAndResultTexts) {
    const char haystack[] = "abcabd";
    // The "ab" at 0 goes on with "c", so the search has to move on to the match at 3.
    EXPECT_EQ(haystack + 3, tavrel_http_memmem(haystack, 6, "abd", 3));
    // An empty needle finds nothing here, whereas glibc's memmem would return the start of the
    // haystack.
    EXPECT_EQ(nullptr, tavrel_http_memmem(haystack, 6, "", 0));
    EXPECT_EQ(nullptr, tavrel_http_memmem(haystack, 2, "abc", 3));
    EXPECT_EQ(nullptr, tavrel_http_memmem(haystack, 5, "abd", 3)); // only the whole needle fits
    const struct {
        int code;
        const char* text;
    } texts[] = {{0, "OK"},
                 {-1, "ERROR: Out of connections"},
                 {-3, "ERROR: Out of memory"},
                 {-4, "ERROR: Invalid parameter"},
                 {-5, "ERROR: Internal"},
                 {-6, "ERROR: Can't resolve host"}};
    for (const auto& test : texts) {
        EXPECT_STREQ(test.text, tavrel_http_result_to_string(test.code));
    }
    // -7 and 1 lie just outside the known codes on either side and have no text.
    EXPECT_EQ(nullptr, tavrel_http_result_to_string(-7));
    EXPECT_EQ(nullptr, tavrel_http_result_to_string(1));
}

} // namespace

namespace {

TEST_F(TavrelHttpTest, HostNamesResolveThroughTheGivenNameServersOnly) {
    make_instance(2, 4);
    const std::string servers = "127.0.0.1:" + std::to_string(server_->dnsPort());
    ASSERT_EQ(0, tavrel_http_set_dns_servers(instance_, servers.c_str()));
    ASSERT_EQ(0, send(url("a.u", "lookup.test"), 1));
    ASSERT_EQ(0, send(url("b.u", "unknown.test"), 2));
    ASSERT_TRUE(run_until([&] { return final_events() == 2; }));
    EXPECT_EQ(TAVREL_HTTP_EVENT_RESPONSE_LAST, final_event_of(1)->event);
    EXPECT_EQ(TAVREL_HTTP_EVENT_CLOSED, final_event_of(2)->event);
    // No HTTP response was received, so there is no status to report, as with a refused
    // connection.
    EXPECT_EQ(0, final_event_of(2)->code);
    ASSERT_EQ(1u, http_queries().size());
    EXPECT_EQ("a.u", http_queries()[0].name);
    // The server's total covers DNS and HTTP; taking away the one HTTP request leaves the DNS
    // queries, at least one for each of the two names.
    const std::size_t dns_queries = server_->queryCount() - 1;
    EXPECT_GE(dns_queries, 2u);

    // No server at all: the name fails without asking anybody.
    ASSERT_EQ(0, tavrel_http_set_dns_servers(instance_, ""));
    ASSERT_EQ(0, send(url("a.u", "lookup.test"), 3));
    ASSERT_TRUE(run_until([&] { return final_events() == 3; }));
    EXPECT_EQ(TAVREL_HTTP_EVENT_CLOSED, final_event_of(3)->event);
    // The total was `dns_queries` + 1 before the third request, so an unchanged total shows that
    // it caused neither a DNS nor an HTTP query.
    EXPECT_EQ(dns_queries + 1, server_->queryCount());
    EXPECT_EQ(-4, tavrel_http_set_dns_servers(instance_, "not an address"));
}

TEST_F(TavrelHttpTest, DefaultNameServersComeFromTheRootsResolverConfiguration) {
    // A root without a resolver configuration: no server, so no query leaves the test.
    char root[] = "/tmp/tvh.XXXXXX";
    // mkdtemp replaces the X characters in place, so `root` has to be a writable array.
    ASSERT_NE(nullptr, mkdtemp(root));
    setenv("TAVREL_ROOT", root, 1);
    make_instance(1, 1);
    // The root matters while the instance is being made; the variable and the directory can go
    // before the first request is sent.
    unsetenv("TAVREL_ROOT");
    rmdir(root);
    ASSERT_EQ(0, send("http://lookup.test:1/", 1));
    ASSERT_TRUE(run_until([&] { return final_events() == 1; }));
    EXPECT_EQ(TAVREL_HTTP_EVENT_CLOSED, final_event_of(1)->event);
}

} // namespace
