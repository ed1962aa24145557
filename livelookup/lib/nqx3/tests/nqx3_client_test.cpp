// The client side and the DNS road of the lookup service against the reference server.

#include "livelookup/lib/nqx2/nqx2.h"
#include "livelookup/lib/nqx3/tests/nqx3_fixture.h"
#include "livelookup/lib/pmv/log/pmv_mock.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <filesystem>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using testserver::DnsFault;
using testserver::Rule;

// Reads the clock through the hook that the fixture replaces, so cache entries are dated on the
// same fake time that the service sees.
std::uint32_t now_seconds() {
    timeval now{};
    mock_gettimeofday(&now, nullptr);
    return static_cast<std::uint32_t>(now.tv_sec);
}

// Starts a lookup and returns its id without waiting. A failure is recorded with EXPECT because
// the ASSERT macros need a function that returns void, so the test runs on after it.
std::uint32_t request(const std::string& host, const std::string& path = "") {
    std::uint32_t id = 0;
    EXPECT_EQ(PMV_RETURN_OK,
              nqx3_request_url(&id, host.c_str(), static_cast<std::uint32_t>(host.size()),
                               path.c_str(), static_cast<std::uint32_t>(path.size()), nullptr,
                               nullptr));
    return id;
}

// The entry is valid for another 600 seconds. A single check without polling must already find the
// answer, and the server's query count shows that nothing went out.
TEST_F(Nqx3Test, FreshCacheHitAnswersTheFirstCheck) {
    start();
    nqx2_cache_add_entry(0, "cached.example", nullptr, "wcached", now_seconds(),
                         now_seconds() + 600);
    const std::uint32_t id = request("cached.example");
    char text[NQX3_DESCRIPTION_LENGTH];
    std::uint32_t length = sizeof text;
    EXPECT_EQ(PMV_RETURN_OK, nqx3_response_check(id, text, &length, 0));
    EXPECT_EQ("wcached", std::string(text, length));
    EXPECT_EQ(0u, server_->queryCount());
}

// The entry dates from 700 seconds ago and ran out 100 seconds ago. With the saved-answer flag the
// check hands out the old text while still reporting progress; wait_for then polls without the
// flag until the fresh answer is in.
TEST_F(Nqx3Test, ExpiredHitGivesTheSavedAnswerThenTheFreshOne) {
    start();
    server_->setRule(key_of("stale.example"), Rule{"wfresh", DnsFault::None, {}, 300});
    nqx2_cache_add_entry(0, "stale.example", nullptr, "wold", now_seconds() - 700,
                         now_seconds() - 100);
    const std::uint32_t id = request("stale.example");
    char text[NQX3_DESCRIPTION_LENGTH];
    std::uint32_t length = sizeof text;
    EXPECT_EQ(PMV_RETURN_IN_PROGRESS,
              nqx3_response_check(id, text, &length, NQX3_RESPONSE_FLAG_SAVED_ANSWER));
    EXPECT_EQ("wold", std::string(text, length));
    const Nqx3Result fresh = wait_for(id);
    EXPECT_EQ(PMV_RETURN_OK, fresh.code);
    EXPECT_EQ("wfresh", fresh.text);
}

TEST_F(Nqx3Test, AnswersOverDnsIncludingEmptyAndInvalidNames) {
    start();
    server_->setRule(key_of("a.example"), Rule{"wa"});
    EXPECT_EQ(PMV_RETURN_OK, lookup("a.example").code);
    // No rule: the name does not exist, an empty answer, which comes back as length 1.
    const std::uint32_t id = request("none.example");
    // Waits on the counter and not through wait_for, which would consume the result and hide the
    // length of 1. The count can be 1 because lookup() has already read the result for a.example.
    ASSERT_TRUE(
        eventually([] { return nqx3_private_debug_count_requests_in_state_complete() == 1; }));
    // Starts as "x", so the NUL found below must have been written by the check.
    char text[NQX3_DESCRIPTION_LENGTH] = "x";
    std::uint32_t length = sizeof text;
    EXPECT_EQ(PMV_RETURN_OK, nqx3_response_check(id, text, &length, 0));
    EXPECT_EQ(1u, length);
    EXPECT_EQ('\0', text[0]);
    EXPECT_EQ(PMV_RETURN_ERROR_INVALID_URI, lookup("localhost").code);
}

// A silent server keeps the four requests unfinished, so all four slots stay taken when the fifth
// request comes. The server is made before start(), which keeps an existing one, so that it is
// silent from the first query on.
TEST_F(Nqx3Test, EverySlotTakenGivesNoUnusedElements) {
    server_ = std::make_unique<testserver::ReferenceServer>(testserver::ServerOptions{});
    std::string error;
    ASSERT_TRUE(server_->start(&error)) << error;
    server_->setServerDnsFault(DnsFault::NoReply);
    Nqx3Options options;
    options.sessions = 4;
    start(options);
    for (int at = 0; at < 4; ++at) {
        request("slot" + std::to_string(at) + ".example");
    }
    std::uint32_t id = 0;
    EXPECT_EQ(PMV_RETURN_NO_UNUSED_ELEMENTS,
              nqx3_request_url(&id, "full.example", 12, nullptr, 0, nullptr, nullptr));
    // The variable began as 0, so this value shows that the failed call itself overwrites the id.
    EXPECT_EQ(0xFFFFFFFFu, id);
}

// The low 16 bits of an id select the slot and the rest tells one use of that slot from the next.
// Reading a final result gives the slot back, after which the old id must be refused, both while
// the slot is free and once another request holds it.
TEST_F(Nqx3Test, StaleIdGivesIncorrectStateNeverAnotherRequestsAnswer) {
    start();
    const std::uint32_t now = now_seconds();
    nqx2_cache_add_entry(0, "first.example", nullptr, "wfirst", now, now + 600);
    const std::uint32_t first = request("first.example");
    EXPECT_EQ(PMV_RETURN_OK, wait_for(first).code);
    EXPECT_EQ(PMV_RETURN_ERROR_INCORRECT_STATE, wait_for(first).code) << "a re-check";

    // Take slots until one reuses the first request's slot; the old id must not read it.
    std::uint32_t reused = NQX3_NO_REQUEST;
    std::vector<std::uint32_t> taken;
    // The results are left unread, so each request keeps its slot and the next has to take
    // another, until the first one comes round again.
    for (int at = 0; at < 20 && reused == NQX3_NO_REQUEST; ++at) {
        const std::string host = "other" + std::to_string(at) + ".example";
        nqx2_cache_add_entry(0, host.c_str(), nullptr, "wother", now, now + 600);
        const std::uint32_t id = request(host);
        // Compares the slots alone: ids 0x00010003 and 0x00020003, for example, would both mean
        // slot 3.
        if ((id & 0xFFFF) == (first & 0xFFFF)) {
            reused = id;
        }
    }
    ASSERT_NE(NQX3_NO_REQUEST, reused);
    EXPECT_NE(first, reused);
    const Nqx3Result stale = wait_for(first);
    EXPECT_EQ(PMV_RETURN_ERROR_INCORRECT_STATE, stale.code);
    EXPECT_EQ("", stale.text);
    // The refused check must not have used up the new owner's result.
    EXPECT_EQ(PMV_RETURN_OK, wait_for(reused).code);
}

// The result is ready but never read. At 119 seconds it has to be there still, and at 121, just
// past the limit, the service has to drop it.
TEST_F(Nqx3Test, UnreadResultIsCleanedUpAfter120Seconds) {
    start();
    server_->setRule(key_of("late.example"), Rule{"wlate"});
    const std::uint32_t id = request("late.example");
    ASSERT_TRUE(
        eventually([] { return nqx3_private_debug_count_requests_in_state_complete() == 1; }));
    advance(119);
    // Nothing visible happens when a result is kept, so the test waits for passes instead. Two are
    // needed because the first one counted may have begun before the clock was moved.
    wait_for_timer_passes(2);
    EXPECT_EQ(1u, nqx3_private_debug_count_requests_in_state_complete());
    advance(2);
    ASSERT_TRUE(
        eventually([] { return nqx3_private_debug_count_requests_in_state_complete() == 0; }));
    EXPECT_EQ(PMV_RETURN_ERROR_INCORRECT_STATE, wait_for(id).code);
}

using Nqx3DeathTest = Nqx3Test;

// The threadsafe style runs the test again in a fresh child process, which is the dependable way
// when the parent may have threads. The service is started inside the statement, so it exists only
// in that child, and without its own thread. Id 0 was never requested; the buffer length is
// rejected first.
TEST_F(Nqx3DeathTest, CheckWithA63ByteBufferIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Nqx3Options options;
            options.start_thread = false;
            start(options);
            char text[63];
            std::uint32_t length = sizeof text;
            nqx3_response_check(0, text, &length, 0);
        },
        "description buffer length 63 is less than the minimum 64");
}

// Three servers on 127.0.0.1, .2 and .3 sharing one port.
class Nqx3ThreeServersTest : public Nqx3Test {
  protected:
    // The service has one port setting for all its DNS servers. The first server therefore lets
    // the system choose a port, and the other two bind that same port on their own loopback
    // addresses.
    void start_three() {
        for (const char* address : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
            testserver::ServerOptions options;
            options.address = address;
            options.dns_port = servers_.empty() ? 0 : servers_[0]->dnsPort();
            servers_.push_back(std::make_unique<testserver::ReferenceServer>(options));
            std::string error;
            ASSERT_TRUE(servers_.back()->start(&error)) << error;
            servers_.back()->setServerDnsFault(DnsFault::NoReply);
        }
        // A fourth server for the fixture, whose start() takes the HTTP and DNS ports from
        // server_.
        server_ = std::make_unique<testserver::ReferenceServer>(testserver::ServerOptions{});
        std::string error;
        ASSERT_TRUE(server_->start(&error));
        Nqx3Options options;
        options.dns_servers = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
        options.retries = 2;
        start(options);
        // Must come after start(), which points the DNS port at server_.
        nqx3_private_dns_server_port = static_cast<std::uint16_t>(servers_[0]->dnsPort());
    }
    // The service goes first, so it sends no more queries by the time the three servers stop.
    void TearDown() override {
        Nqx3Test::TearDown();
        for (auto& server : servers_) {
            server->stop();
        }
    }
    std::vector<std::unique_ptr<testserver::ReferenceServer>> servers_;
};

TEST_F(Nqx3ThreeServersTest, RetriesRotateAndTheLastTimeOutGivesE) {
    start_three();
    const std::string key = key_of("rotate.example");
    const std::uint32_t id = request("rotate.example");
    for (std::size_t server = 0; server < 3; ++server) {
        ASSERT_TRUE(eventually([&] {
            // Counts by name, because other queries, such as the statistics feedback, reach the
            // same servers.
            std::size_t count = 0;
            for (const auto& query : servers_[server]->queries()) {
                count += query.name == key ? 1 : 0;
            }
            return count == 1;
        })) << "server "
            << server;
        char text[NQX3_DESCRIPTION_LENGTH];
        std::uint32_t length = sizeof text;
        EXPECT_EQ(PMV_RETURN_IN_PROGRESS, nqx3_response_check(id, text, &length, 0));
        advance(2.05);
    }
    // Asks with the saved-answer flag to show that even then a failed request gives the client no
    // text. The "e" that the slot held is visible only through the fixture's record.
    const Nqx3Result result = wait_for(id, NQX3_RESPONSE_FLAG_SAVED_ANSWER);
    EXPECT_EQ(PMV_RETURN_ERROR_TIMED_OUT, result.code);
    EXPECT_EQ("", result.text) << "a failed request hands out no answer text";
    // The service thread writes this map, so reading it needs the mutex.
    std::lock_guard<std::mutex> lock(nqx3_test_answers_mutex);
    EXPECT_EQ("e", nqx3_test_answers[id]);
}

// A DNS server played by the test: it sees the query and answers as it likes.
class Nqx3ScriptedDnsTest : public Nqx3Test {
  protected:
    // Three sockets play the senders: dns_ is the server the service asks, other_ shares its
    // address but not its port, and elsewhere_ differs in address as well. The port is set after
    // start(), which would otherwise put the reference server's port back.
    void SetUp() override {
        Nqx3Test::SetUp();
        dns_ = bound_udp("127.0.0.1", &dns_port_);
        other_ = bound_udp("127.0.0.1", nullptr);
        elsewhere_ = bound_udp("127.0.0.7", nullptr);
        server_ = std::make_unique<testserver::ReferenceServer>(testserver::ServerOptions{});
        std::string error;
        ASSERT_TRUE(server_->start(&error));
        start();
        nqx3_private_dns_server_port = dns_port_;
    }
    void TearDown() override {
        Nqx3Test::TearDown();
        for (int fd : {dns_, other_, elsewhere_}) {
            close(fd);
        }
    }
    // Binding to port 0 lets the system choose a free port, which is read back through getsockname
    // when the caller wants it. The 2 second receive limit keeps a query that never comes from
    // hanging the test.
    static int bound_udp(const char* address, std::uint16_t* port) {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        inet_pton(AF_INET, address, &bound.sin_addr);
        bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound);
        timeval wait{2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        if (port != nullptr) {
            socklen_t length = sizeof bound;
            getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
            *port = ntohs(bound.sin_port);
        }
        return fd;
    }
    // The lookup's query and where it came from; the statistics feedback ("g" label) that
    // goes first is left unanswered.
    std::vector<std::uint8_t> receive_query(sockaddr_in* from) {
        // Names travel as labels, each behind its length byte, so these bytes match a one-letter
        // label "g" followed by a label of two bytes.
        static const std::uint8_t feedback_label[] = {1, 'g', 2};
        for (;;) {
            std::vector<std::uint8_t> packet(512);
            socklen_t length = sizeof *from;
            const ssize_t got = recvfrom(dns_, packet.data(), packet.size(), 0,
                                         reinterpret_cast<sockaddr*>(from), &length);
            packet.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
            // On a time-out the packet has been cut to zero length and is returned as it is, so
            // the caller's size check fails instead of this loop waiting on.
            if (got <= 0 || std::search(packet.begin(), packet.end(), std::begin(feedback_label),
                                        std::end(feedback_label)) == packet.end()) {
                return packet;
            }
        }
    }
    // The query turned into an answer with one TXT record.
    static std::vector<std::uint8_t> answer(std::vector<std::uint8_t> packet,
                                            const std::string& text) {
        // The question name starts behind the 12 byte header. Each step skips a length byte and
        // its label: for labels of 1 and 2 bytes the offset goes 12, 14, 17, where the closing
        // zero stands. Five more bytes keep that zero, the type and the class, giving 22 in all.
        std::size_t end = 12;
        while (end < packet.size() && packet[end] != 0) {
            end += packet[end] + 1u;
        }
        packet.resize(std::min(packet.size(), end + 5)); // the question alone
        // Sets the flags to a response without error, the answer count to 1 and the additional
        // count to 0, since the cut above removed any additional record. The id in bytes 0 and 1
        // stays, so the answer matches its query.
        packet[2] = 0x81;
        packet[3] = 0x80;
        packet[6] = 0;
        packet[7] = 1;
        packet[10] = 0;
        packet[11] = 0;
        // The name is a compression pointer to offset 12, the question's own name. Then come type
        // 16 (TXT), class 1, a TTL of 60 seconds and the data length, which counts the string's
        // length byte too: "wreal" gives 6 and then 5. Both lengths are single bytes, so the text
        // may have at most 254 characters.
        const std::uint8_t record[] = {0xC0,
                                       0x0C,
                                       0,
                                       16,
                                       0,
                                       1,
                                       0,
                                       0,
                                       0,
                                       60,
                                       0,
                                       static_cast<std::uint8_t>(text.size() + 1),
                                       static_cast<std::uint8_t>(text.size())};
        packet.insert(packet.end(), std::begin(record), std::end(record));
        packet.insert(packet.end(), text.begin(), text.end());
        return packet;
    }
    static void send_to(int fd, const std::vector<std::uint8_t>& packet, const sockaddr_in& to) {
        sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to);
    }
    int dns_ = -1;
    int other_ = -1;
    int elsewhere_ = -1;
    std::uint16_t dns_port_ = 0;
};

// Four bad datagrams reach the service before the real answer. The forged ones carry the right id
// and question, so only their source address or port gives them away.
TEST_F(Nqx3ScriptedDnsTest, ForgedShortAndUnknownDatagramsAreIgnored) {
    const std::uint32_t id = request("forged.example");
    sockaddr_in service{};
    std::vector<std::uint8_t> query = receive_query(&service);
    ASSERT_GE(query.size(), 12u);

    std::vector<std::uint8_t> unknown = answer(query, "wunknown");
    // Flipping bits in the first byte changes the id, while the rest remains a well-formed answer.
    unknown[0] ^= 0x55;
    const std::vector<std::uint8_t> forged = answer(query, "wforged");
    const std::vector<std::uint8_t> shorter(query.begin(), query.begin() + 5);
    // Read before sending, so that the wait below covers these four datagrams. Without that wait
    // the check could run before the service had looked at them and prove nothing.
    const std::uint32_t handled = nqx3_private_debug_count_dns_datagrams_handled();
    send_to(dns_, unknown, service);      // an id not in use
    send_to(other_, forged, service);     // the right id from another port
    send_to(elsewhere_, forged, service); // and from another address
    send_to(dns_, shorter, service);      // shorter than a DNS header
    ASSERT_TRUE(eventually(
        [&] { return nqx3_private_debug_count_dns_datagrams_handled() - handled >= 4; }));
    char text[NQX3_DESCRIPTION_LENGTH];
    std::uint32_t length = sizeof text;
    EXPECT_EQ(PMV_RETURN_IN_PROGRESS, nqx3_response_check(id, text, &length, 0));

    // The true answer must still be accepted, which shows that the bad datagrams did not end or
    // damage the query.
    send_to(dns_, answer(query, "wreal"), service);
    const Nqx3Result result = wait_for(id);
    EXPECT_EQ(PMV_RETURN_OK, result.code);
    EXPECT_EQ("wreal", result.text);
}

// The fixture's sendto hook refuses packets to this port, so the lookup must end with the write
// error and not wait for an answer. The hook is turned off again before the result is compared.
TEST_F(Nqx3ScriptedDnsTest, FailedSendGivesWriteFailed) {
    nqx3_test_failing_sendto_port = dns_port_;
    const Nqx3Result result = lookup("unsent.example");
    nqx3_test_failing_sendto_port = 0;
    EXPECT_EQ(PMV_RETURN_ERROR_WRITE_FAILED, result.code);
}

TEST_F(Nqx3Test, UnusableServerSlotGivesWriteFailed) {
    // An IPv6 server while IPv6 is off, and an empty first slot (the engine starts there).
    const std::vector<std::string> configurations[] = {{"::1"}, {"", "127.0.0.1"}};
    for (const auto& servers : configurations) {
        SCOPED_TRACE(servers.front());
        Nqx3Options options;
        options.dns_servers = servers;
        start(options);
        EXPECT_EQ(PMV_RETURN_ERROR_WRITE_FAILED, lookup("six.example").code);
        // Needed before the next round: start() assigns a new service thread, and assigning over a
        // std::thread that is still joinable ends the process.
        stop_service();
    }
}

// The server's query count tells where an answer came from: it rises to 1 on the first lookup and
// must stay there. Restarting with the same directory drops the memory cache but keeps the files,
// so the third answer can only come from disk.
TEST_F(Nqx3Test, MainRoadDnsThenMemoryThenDiskCache) {
    // The process id in the name keeps test processes running side by side out of each other's
    // cache.
    const std::filesystem::path directory =
        std::filesystem::temp_directory_path() / ("nqx3-cache-" + std::to_string(getpid()));
    std::filesystem::create_directories(directory);
    Nqx3Options options;
    options.disk_size = 1u << 20;
    options.directory = directory.string();
    start(options);
    const std::string key = key_of("road.example");
    server_->setRule(key, Rule{"wroad"});
    EXPECT_EQ("wroad", lookup("road.example").text);
    EXPECT_EQ(1u, dns_queries_for(key));
    EXPECT_EQ("wroad", lookup("road.example").text);
    EXPECT_EQ(1u, dns_queries_for(key)) << "answered from memory";

    stop_service();
    start(options);
    const Nqx3Result from_disk = lookup("road.example");
    EXPECT_EQ(PMV_RETURN_OK, from_disk.code);
    EXPECT_EQ("wroad", from_disk.text);
    EXPECT_EQ(1u, dns_queries_for(key)) << "answered from the disk cache";
    // The service is shut down before its directory is deleted, so it no longer has the cache in
    // use.
    stop_service();
    std::filesystem::remove_all(directory);
}

// With threads off, the fixture starts no service thread and nqx3_stop must return without effect.
// The test drives the service itself: between checks, wait_for runs one pass of the main loop that
// does not block.
TEST_F(Nqx3Test, StopWithoutThreadsDoesNothingAndTheLoopKeepsServing) {
    Nqx3Options options;
    options.using_threads = 0;
    start(options);
    server_->setRule(key_of("loop.example"), Rule{"wloop"});
    EXPECT_EQ(PMV_RETURN_OK, nqx3_stop());
    const std::uint32_t id = request("loop.example");
    const Nqx3Result result = wait_for(id, 0, [] { ev_run(pmv_get_main_loop(), EVRUN_NOWAIT); });
    EXPECT_EQ(PMV_RETURN_OK, result.code);
    EXPECT_EQ("wloop", result.text);
}

} // namespace
