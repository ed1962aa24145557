// The HTTP client and the reference lookup server, against their floors, in the same run:
// - kept-alive GET lookups, one at a time, through libtavrel-http on the pmv loop against the
//   same GETs through raw libcurl multi (one reused easy handle, curl_multi_poll), both to the
//   same in-process reference server;
// - the reference server's own UDP capacity: TXT queries answered per second with 32 in flight
//   from one client socket (the ceiling of the lookup benchmarks that use it).
//
//     build/bench/bench/livelookup/livelookup_http_bench
//     taskset -c 2 build/bench/bench/livelookup/livelookup_http_bench
#include "livelookup/lib/http/tavrel_http.h"
#include "livelookup/lib/pmv/log/pmv_log.h"
#include "livelookup/lib/pmv/socket/pmv.h"
#include "livelookup/lib/pmvdns/pmv_dns.h"
#include "livelookup/testserver/reference_server.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Times repeated lookups against one in-process server on loopback, twice over HTTP and once over
// UDP. The server starts on the first call to this accessor, and every benchmark then shares that
// instance and its single rule. The HTTP pair fetch the same URL one request at a time, one
// driving an event loop until a callback counts the end, the other driving a curl multi handle
// until nothing is running. The UDP benchmark instead keeps a window of queries outstanding and
// sends a new one for each reply. A server that fails to start aborts the process.
testserver::ReferenceServer& reference_server() {
    static std::unique_ptr<testserver::ReferenceServer> server = [] {
        auto started = std::make_unique<testserver::ReferenceServer>(testserver::ServerOptions{});
        started->setRule("n.pbz.u", testserver::Rule{"w\t#0123456789abcdef"});
        std::string error;
        if (!started->start(&error)) {
            std::abort();
        }
        return started;
    }();
    return *server;
}

// Asking for the port starts the server if needed, so the URL can be built before anything else
// touches it. The host part of the path is the name the rule was set for.
std::string lookup_url() {
    return "http://127.0.0.1:" + std::to_string(reference_server().httpPort()) + "/V3/01/n.pbz.u/";
}

// Only ever grows: the waiting loop compares it with an earlier snapshot, so no reset is needed
// between requests.
int finals = 0;

// Any event except a partial one ends the wait, failures included. Two partial events and then a
// last one add 0 + 0 + 1.
void count_final(std::uint64_t, void*, std::uint32_t event, long, const void*, std::size_t) {
    finals += event != TAVREL_HTTP_EVENT_RESPONSE_MORE ? 1 : 0;
}

void BM_TavrelHttpKeptAliveGet(benchmark::State& state) {
    pmv_log_set_level(1);
    pmv_init_loops();
    tavrel_http_init();
    TAVREL_HTTP_INSTANCE* instance = tavrel_http_instance_new(1, 2);
    TAVREL_HTTP_CONNECTION_SETTINGS settings;
    tavrel_http_connection_default_settings(&settings);
    settings.event_callback = count_final;
    const std::string url = lookup_url();
    static const char headers[] = "Connection: Keep-Alive";
    for (auto _ : state) {
        // Taken before the send, so a final event raised during that call would still end the
        // wait.
        const int before = finals;
        tavrel_http_send_request(instance, &settings, "GET", url.c_str(), nullptr, 0, headers,
                                 sizeof headers - 1, 0);
        // One pass of the event loop may handle only part of an exchange, hence the repeat until
        // the count moves.
        while (finals == before) {
            ev_run(pmv_get_main_loop(), EVRUN_ONCE);
        }
    }
    state.SetItemsProcessed(state.iterations());
    tavrel_http_instance_delete(instance);
}
// Wall time is the measure because time blocked waiting for a reply hardly shows as CPU time.
BENCHMARK(BM_TavrelHttpKeptAliveGet)->UseRealTime();

// libcurl treats a return value other than the number of bytes offered as a write error and fails
// the transfer, so the full amount is claimed.
std::size_t discard_body(char*, std::size_t size, std::size_t count, void*) {
    return size * count;
}

void BM_RawCurlMultiKeptAliveGet(benchmark::State& state) {
    curl_global_init(CURL_GLOBAL_ALL);
    CURLM* multi = curl_multi_init();
    CURL* easy = curl_easy_init();
    const std::string url = lookup_url();
    // libcurl keeps a pointer to this list rather than a copy, so it must outlive the last
    // transfer.
    curl_slist* headers = curl_slist_append(nullptr, "Connection: Keep-Alive");
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard_body);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    for (auto _ : state) {
        // A finished easy handle has to be removed and added again to run another transfer. The
        // connection stays in the multi handle's pool meanwhile, which lets the next GET reuse it.
        curl_multi_add_handle(multi, easy);
        int running = 1;
        while (running > 0) {
            curl_multi_perform(multi, &running);
            if (running > 0) {
                curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
            }
        }
        int left = 0;
        // Empties the queue of completion messages before the handle is removed.
        while (curl_multi_info_read(multi, &left) != nullptr) {
        }
        curl_multi_remove_handle(multi, easy);
    }
    state.SetItemsProcessed(state.iterations());
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
}
BENCHMARK(BM_RawCurlMultiKeptAliveGet)->UseRealTime();

void BM_ReferenceServerUdpCapacity(benchmark::State& state) {
    pmv_log_set_level(1);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<std::uint16_t>(reference_server().dnsPort()));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connecting a UDP socket sends no packet; it fixes the peer, so send and recv need no address
    // and datagrams from other sources are not delivered.
    connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server);
    std::uint8_t packet[512];
    std::size_t length = 0;
    // Encoded once, outside the timed loop, and resent unchanged; 7 and 11 are the lengths of the
    // two names.
    pmv_dns_create_query_of_type_txt(packet, sizeof packet, &length, 1, "n.pbz.u", 7, "00.nqx.test",
                                     11);
    constexpr int kInFlight = 32;
    // Fills the window before timing starts.
    for (int sent = 0; sent < kInFlight; ++sent) {
        send(fd, packet, length, 0);
    }
    std::uint8_t reply[512];
    for (auto _ : state) {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, 200) <= 0) { // a lost datagram: put another in flight
            send(fd, packet, length, 0);
            continue;
        }
        recv(fd, reply, sizeof reply, 0);
        // Replaces the query just answered: 32 - 1 + 1 keeps the window at 32.
        send(fd, packet, length, 0);
    }
    state.SetItemsProcessed(state.iterations());
    close(fd);
}
BENCHMARK(BM_ReferenceServerUdpCapacity)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
