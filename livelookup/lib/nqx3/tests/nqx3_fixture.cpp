/*
 * Runs the lookup service in the test process against a local reference server, on a fake clock
 * and with a sendto that can be made to fail. SetUp installs these hooks; start() then creates the
 * server if there is none, sets the service's attributes, initialises it and, unless told
 * otherwise, runs it on a thread of its own. Tests request lookups and poll for results, while a
 * completion callback records the answer held in each finished slot. Shutdown goes the other way:
 * the service stops before its server and before the real functions are put back, because it uses
 * both.
 */
#include "livelookup/lib/nqx3/tests/nqx3_fixture.h"

#include "livelookup/lib/nqx2/nqx2_encode.h"
#include "livelookup/lib/pmv/log/pmv_log.h"
#include "livelookup/lib/pmv/log/pmv_mock.h"
#include "livelookup/testserver/rule_keys.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>

// IPv4 sends to this port fail while it is set; 0 turns the failure off. It is atomic because the
// test sets it while the service may be sending.
std::atomic<int> nqx3_test_failing_sendto_port{0};
std::mutex nqx3_test_answers_mutex;
// Answers by full request id, guarded by the mutex above. An entry outlives its slot, so a test
// can look at it after the result has been read.
std::map<std::uint32_t, std::string> nqx3_test_answers;

namespace {

// The answer text a finished request holds as the service hands it over (service thread; the
// slot is not the client's until it checks).
void record_answer(std::uint32_t id, void*) {
    // The low 16 bits of the id are the slot's index.
    const NQX3_REQUEST& slot = nqx3_service.requests[id & 0xFFFF];
    std::lock_guard<std::mutex> lock(nqx3_test_answers_mutex);
    nqx3_test_answers[id] = std::string(
        slot.answer, std::min<std::uint32_t>(slot.answer_length, NQX3_DESCRIPTION_LENGTH));
}

} // namespace

namespace {

// Microseconds. Tests move it while the service thread reads it, hence the atomic; time stands
// still between moves.
std::atomic<std::uint64_t> fake_now{0};

int fake_gettimeofday(timeval* now, void*) {
    const std::uint64_t micros = fake_now.load();
    now->tv_sec = static_cast<time_t>(micros / 1000000);
    now->tv_usec = static_cast<suseconds_t>(micros % 1000000);
    return 0;
}

// Compares the port in host byte order and reports an unreachable network on a match. Everything
// else goes to the real sendto.
ssize_t maybe_failing_sendto(int socket, const void* buffer, std::size_t length, int flags,
                             const sockaddr* address, socklen_t address_length) {
    const int port = nqx3_test_failing_sendto_port.load();
    if (port != 0 && address != nullptr && address->sa_family == AF_INET &&
        ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port) == port) {
        errno = ENETUNREACH;
        return -1;
    }
    return ::sendto(socket, buffer, length, flags, address, address_length);
}

const std::string kTtlList =
    "40258402584A8C040258402584025840258402584025840258402584025840258402584025840258";

} // namespace

// Rounds to the nearest microsecond, since plain truncation could lose one to floating-point
// error.
void Nqx3Test::set_clock(double seconds) {
    fake_now = static_cast<std::uint64_t>(std::llround(seconds * 1e6));
}

double Nqx3Test::clock() {
    return static_cast<double>(fake_now.load()) / 1e6;
}

// The clock is set before its hook goes in, so the service cannot read time 0. Answers left by an
// earlier test are dropped, as ids may come up again.
void Nqx3Test::SetUp() {
    pmv_log_set_level(1);
    set_clock(kStartSeconds);
    mock_gettimeofday = fake_gettimeofday;
    mock_sendto = maybe_failing_sendto;
    nqx3_test_failing_sendto_port = 0;
    std::lock_guard<std::mutex> lock(nqx3_test_answers_mutex);
    nqx3_test_answers.clear();
}

void Nqx3Test::TearDown() {
    stop_service();
    if (server_ != nullptr) {
        server_->stop();
    }
    // These are globals of the service, so they are put back for the next test; 53 is the standard
    // DNS port.
    nqx3_private_http_port_string = nullptr;
    nqx3_private_dns_server_port = 53;
    nqx3_private_no_kick = 0;
    mock_gettimeofday = ::gettimeofday;
    mock_sendto = ::sendto;
}

// Can be called again after stop_service(); the server and its query records are then kept. The
// attributes are set before nqx3_init. A failed ASSERT leaves only this function, with running_
// still false, so the later stop does nothing.
void Nqx3Test::start(const Nqx3Options& options) {
    options_ = options;
    if (server_ == nullptr) {
        testserver::ServerOptions server_options;
        server_options.hosts["nqx.test"] = "127.0.0.1";
        server_ = std::make_unique<testserver::ReferenceServer>(server_options);
        std::string error;
        ASSERT_TRUE(server_->start(&error)) << error;
    }
    nqx3_private_dns_server_port = static_cast<std::uint16_t>(server_->dnsPort());
    // Static because the service is given only a pointer to the characters, which must stay valid
    // after this function returns. The pointer is taken after the new text is assigned, since that
    // may move the buffer.
    static std::string port_string;
    port_string = ":" + std::to_string(server_->httpPort());
    nqx3_private_http_port_string = port_string.c_str();

    ASSERT_EQ(PMV_RETURN_OK,
              nqx3_set_attribute_unsigned(NQX2_ENUM_ATTRIBUTE_U32_CONFIG_LOGGING_LEVEL, 1));
    const std::pair<std::uint32_t, std::string> texts[] = {
        {NQX2_ENUM_ATTRIBUTE_STR_CONFIG_UNIQUE_ID, "hkb1Unknown-kvqmac"},
        {NQX2_ENUM_ATTRIBUTE_STR_CONFIG_NQX_SERVER_LIST, "00"},
        {NQX2_ENUM_ATTRIBUTE_STR_CONFIG_CACHE_TTL_LIST, kTtlList},
        {NQX2_ENUM_ATTRIBUTE_STR_CONFIG_NQX_TOP_LEVEL_DOMAIN, "nqx.test"},
    };
    for (const auto& [id, text] : texts) {
        ASSERT_EQ(PMV_RETURN_OK, nqx3_set_attribute_string(id, text.c_str())) << id;
    }
    const std::uint32_t servers[] = {NQX2_ENUM_ATTRIBUTE_STR_CONFIG_LOCAL_DNS_IP_1,
                                     NQX2_ENUM_ATTRIBUTE_STR_CONFIG_LOCAL_DNS_IP_2,
                                     NQX2_ENUM_ATTRIBUTE_STR_CONFIG_LOCAL_DNS_IP_3};
    // The position in the list chooses the attribute, so there may be at most three entries.
    for (std::size_t at = 0; at < options.dns_servers.size(); ++at) {
        if (options.dns_servers[at].empty()) {
            continue; // the slot stays unset
        }
        ASSERT_EQ(PMV_RETURN_OK,
                  nqx3_set_attribute_string(servers[at], options.dns_servers[at].c_str()));
    }
    if (!options.directory.empty()) {
        ASSERT_EQ(PMV_RETURN_OK,
                  nqx3_set_attribute_string(NQX3_ENUM_ATTRIBUTE_STR_CONFIG_APP_DATA_DIRECTORY,
                                            options.directory.c_str()));
    }
    const std::pair<std::uint32_t, std::uint32_t> numbers[] = {
        {NQX2_ENUM_ATTRIBUTE_U32_CONFIG_MAX_NQX_SESSIONS, options.sessions},
        {NQX2_ENUM_ATTRIBUTE_U32_CONFIG_CACHE_SIZE_ON_DISK, options.disk_size},
        {NQX2_ENUM_ATTRIBUTE_U32_CONFIG_MAXIMUM_RETRIES, options.retries},
        {NQX3_ENUM_ATTRIBUTE_U32_CONFIG_USE_HTTP, options.use_http},
        {NQX3_ENUM_ATTRIBUTE_U32_CONFIG_USE_HTTP_BATCHING, options.batching},
        {NQX3_ENUM_ATTRIBUTE_U32_CONFIG_USE_HTTP_PROXY, 0},
        {NQX3_ENUM_ATTRIBUTE_U32_CONFIG_USING_THREADS, options.using_threads},
    };
    for (const auto& [id, value] : numbers) {
        ASSERT_EQ(PMV_RETURN_OK, nqx3_set_attribute_unsigned(id, value)) << id;
    }
    ASSERT_EQ(PMV_RETURN_OK, nqx3_init(nqx2_get_memory_size(options.sessions, 256), record_answer));
    running_ = true;
    if (const char* level = std::getenv("NQX3_TEST_LOG_LEVEL")) {
        pmv_log_set_level(static_cast<std::uint32_t>(std::atoi(level)));
    }
    // When no thread is started, nothing serves requests until the test runs the main loop itself.
    if (options.using_threads != 0 && options.start_thread) {
        service_thread_ = std::thread([] { nqx3_start(); });
    }
}

// May be called twice, as TearDown does after a test's own stop. The thread is joined before
// nqx3_fini, so the service loop has ended by the time its state is torn down.
void Nqx3Test::stop_service() {
    if (!running_) {
        return;
    }
    if (service_thread_.joinable()) {
        nqx3_stop();
        service_thread_.join();
    }
    nqx3_fini();
    running_ = false;
}

std::string Nqx3Test::key_of(const std::string& host, const std::string& path, std::uint32_t type) {
    std::string key = testserver::ruleKeyOf(host, path, type);
    EXPECT_FALSE(key.empty());
    return key;
}

// Compares a difference of unsigned counts, which stays right if the counter wraps. It needs a
// running service, as passes do not happen otherwise.
void Nqx3Test::wait_for_timer_passes(std::uint32_t count) {
    const std::uint32_t before = nqx3_private_debug_count_timer_passes();
    ASSERT_TRUE(tavrel::testing::eventually(
        [&] { return nqx3_private_debug_count_timer_passes() - before >= count; }));
}

// Polls every 2 milliseconds until the code is final, for at most 5 seconds; on running out it
// returns the last answer, still marked in progress. The limit uses the steady clock, because the
// fake one does not advance by itself. A final result is consumed here, so waiting again for the
// same id gives the incorrect-state error.
Nqx3Result Nqx3Test::wait_for(std::uint32_t id, std::uint32_t flags,
                              const std::function<void()>& on_poll) {
    Nqx3Result result{PMV_RETURN_IN_PROGRESS, ""};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        char text[NQX3_DESCRIPTION_LENGTH];
        std::uint32_t length = sizeof text;
        result.code = nqx3_response_check(id, text, &length, flags);
        // Turns the lone NUL of an empty answer into an empty string.
        result.text.assign(text, length > 0 && text[0] == '\0' ? 0 : length);
        if (result.code != PMV_RETURN_IN_PROGRESS) {
            return result;
        }
        if (on_poll) {
            on_poll();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return result;
}

// A request that is refused at once returns its own code with no text, so callers see early and
// late failures in the same way.
Nqx3Result Nqx3Test::lookup(const std::string& host, const std::string& path) {
    std::uint32_t id = 0;
    const int made =
        nqx3_request_url(&id, host.c_str(), static_cast<std::uint32_t>(host.size()), path.c_str(),
                         static_cast<std::uint32_t>(path.size()), nullptr, nullptr);
    if (made != PMV_RETURN_OK) {
        return {made, ""};
    }
    return wait_for(id);
}

// Counts only DNS queries for this exact key, so statistics feedback and HTTP traffic do not
// disturb a test's numbers.
std::size_t Nqx3Test::dns_queries_for(const std::string& key) const {
    std::size_t count = 0;
    for (const testserver::QueryRecord& query : server_->queries()) {
        count += query.transport == "dns" && query.name == key ? 1 : 0;
    }
    return count;
}

std::size_t Nqx3Test::http_queries() const {
    std::size_t count = 0;
    for (const testserver::QueryRecord& query : server_->queries()) {
        count += query.transport == "http" ? 1 : 0;
    }
    return count;
}
