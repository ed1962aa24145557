// Fuzz target: the lookup service's HTTP answers as a server (or whoever sits on the path) can
// write them, through libcurl and the service's own header and body handling. The service runs
// as TavrelNQXD runs it (its own thread, lookups over HTTP); the reference server answers its
// name lookups, and a raw server of this file answers every HTTP request with the input's bytes
// and closes. Each input is one lookup of a fresh host, which must finish (with an answer or a
// failure code) within seconds.
#include "livelookup/lib/nqx2/nqx2.h"
#include "livelookup/lib/nqx3/nqx3.h"
#include "livelookup/lib/pmv/log/pmv_log.h"
#include "livelookup/lib/pmv/log/pmv_mock.h"
#include "livelookup/lib/pmv/log/pmv_return.h"
#include "livelookup/testserver/reference_server.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Answers each connection with the current answer bytes once its request has come in whole.
class RawHttpServer {
  public:
    RawHttpServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        require(listener_ >= 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        require(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
        require(::listen(listener_, 16) == 0);
        socklen_t length = sizeof address;
        require(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0);
        port_ = ntohs(address.sin_port);
        std::thread([this] { serve(); }).detach();
    }

    int port() const { return port_; }
    void setAnswer(std::vector<std::uint8_t> answer) {
        std::lock_guard<std::mutex> lock(mutex_);
        answer_ = std::move(answer);
    }

  private:
    void serve() {
        for (;;) {
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) {
                continue;
            }
            if (readRequest(connection)) {
                std::vector<std::uint8_t> answer;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    answer = answer_;
                }
                std::size_t written = 0;
                while (written < answer.size()) {
                    const ssize_t count = ::send(connection, answer.data() + written,
                                                 answer.size() - written, MSG_NOSIGNAL);
                    if (count <= 0) {
                        break;
                    }
                    written += static_cast<std::size_t>(count);
                }
            }
            ::shutdown(connection, SHUT_RDWR);
            ::close(connection);
        }
    }

    // Reads up to the blank line that ends the request's headers (the service sends no body).
    static bool readRequest(int connection) {
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
            pollfd ready{connection, POLLIN, 0};
            if (::poll(&ready, 1, 2000) <= 0) {
                return false;
            }
            const ssize_t count = ::recv(connection, buffer, sizeof buffer, 0);
            if (count <= 0) {
                return false;
            }
            request.append(buffer, static_cast<std::size_t>(count));
        }
        return true;
    }

    int listener_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    std::vector<std::uint8_t> answer_;
};

void ignore_answer(std::uint32_t, void*) {}

// The service's clock (its time-outs), moved on by the lookups below instead of waited for.
std::atomic<std::uint64_t> fake_microseconds{1'800'000'000ULL * 1'000'000};

int fake_gettimeofday(timeval* now, void*) {
    const std::uint64_t micros = fake_microseconds.load();
    now->tv_sec = static_cast<time_t>(micros / 1'000'000);
    now->tv_usec = static_cast<suseconds_t>(micros % 1'000'000);
    return 0;
}

struct Service {
    Service() {
        pmv_log_set_level(1);
        mock_gettimeofday = fake_gettimeofday;
        // Failed answers in a row would put the service to sleep (snooze mode), and then no
        // lookup would reach the answers at all.
        nqx3_private_snooze_mode_enabled = 0;
        testserver::ServerOptions options;
        options.hosts["nqx.test"] = "127.0.0.1";
        names = std::make_unique<testserver::ReferenceServer>(options);
        std::string error;
        require(names->start(&error));
        // Lookups go unanswered over DNS, so that HTTP wins the service's race and carries the
        // lookups from then on; host names are still answered.
        names->setServerDnsFault(testserver::DnsFault::NoReply);
        nqx3_private_dns_server_port = static_cast<std::uint16_t>(names->dnsPort());
        port_string = ":" + std::to_string(http.port());
        nqx3_private_http_port_string = port_string.c_str();
        const std::pair<std::uint32_t, const char*> texts[] = {
            {NQX2_ENUM_ATTRIBUTE_STR_CONFIG_UNIQUE_ID, "hkb1Unknown-kvqmac"},
            {NQX2_ENUM_ATTRIBUTE_STR_CONFIG_NQX_SERVER_LIST, "00"},
            {NQX2_ENUM_ATTRIBUTE_STR_CONFIG_NQX_TOP_LEVEL_DOMAIN, "nqx.test"},
            {NQX2_ENUM_ATTRIBUTE_STR_CONFIG_CACHE_TTL_LIST,
             "40258402584A8C040258402584025840258402584025840258402584025840258402584025840258"},
            {NQX2_ENUM_ATTRIBUTE_STR_CONFIG_LOCAL_DNS_IP_1, "127.0.0.1"},
        };
        for (const auto& [id, text] : texts) {
            require(nqx3_set_attribute_string(id, text) == PMV_RETURN_OK);
        }
        const std::pair<std::uint32_t, std::uint32_t> numbers[] = {
            {NQX2_ENUM_ATTRIBUTE_U32_CONFIG_LOGGING_LEVEL, 1},
            {NQX2_ENUM_ATTRIBUTE_U32_CONFIG_MAX_NQX_SESSIONS, 16},
            {NQX2_ENUM_ATTRIBUTE_U32_CONFIG_MAXIMUM_RETRIES, 0},
            {NQX3_ENUM_ATTRIBUTE_U32_CONFIG_USE_HTTP, 1},
            {NQX3_ENUM_ATTRIBUTE_U32_CONFIG_USE_HTTP_BATCHING, 0},
            {NQX3_ENUM_ATTRIBUTE_U32_CONFIG_USE_HTTP_PROXY, 0},
            {NQX3_ENUM_ATTRIBUTE_U32_CONFIG_USING_THREADS, 1},
        };
        for (const auto& [id, value] : numbers) {
            require(nqx3_set_attribute_unsigned(id, value) == PMV_RETURN_OK);
        }
        require(nqx3_init(nqx2_get_memory_size(16, 256), ignore_answer) == PMV_RETURN_OK);
        std::thread([] { nqx3_start(); }).detach();
    }
    // One lookup of a fresh host, which must finish within seconds; its result code. A failed
    // answer leaves the lookup to the DNS horse of a new race, which nobody answers: while the
    // lookup runs on, the service's clock is moved past that horse's time-out.
    int lookup() {
        const std::string host = "h" + std::to_string(hosts++) + ".example";
        std::uint32_t id = 0;
        // The pool's lock is only tried, so a client asks again while the service holds it.
        int made = PMV_RETURN_ERROR_LOCK_NOT_TAKEN;
        for (int attempt = 0; made == PMV_RETURN_ERROR_LOCK_NOT_TAKEN && attempt < 1000;
             ++attempt) {
            made = nqx3_request_url(&id, host.data(), static_cast<std::uint32_t>(host.size()), "",
                                    0, nullptr, nullptr);
        }
        require(made == PMV_RETURN_OK);
        const auto start = std::chrono::steady_clock::now();
        for (int poll = 1;; ++poll) {
            char text[NQX3_DESCRIPTION_LENGTH];
            std::uint32_t length = sizeof text;
            const int code = nqx3_response_check(id, text, &length, 0);
            if (code != PMV_RETURN_IN_PROGRESS && code != PMV_RETURN_ERROR_LOCK_NOT_TAKEN) {
                require(length <= sizeof text);
                return code;
            }
            require(std::chrono::steady_clock::now() - start < std::chrono::seconds(10));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (poll % 20 == 0) {
                fake_microseconds += 2'050'000;
            }
        }
    }

    // The first lookup races DNS against HTTP (and asks for the feedback name too): HTTP wins it
    // with a good answer, and the lookups of the inputs then go over HTTP alone, so that each
    // answer is judged at once. The silent DNS horse ends at its time-out.
    void warmUp() {
        const std::string good = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                                 "Content-Length: 11\r\n\r\nwwarm\r\nwwarm";
        http.setAnswer(std::vector<std::uint8_t>(good.begin(), good.end()));
        require(lookup() == PMV_RETURN_OK);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (nqx3_private_debug_is_horserace_in_progress()) {
            require(std::chrono::steady_clock::now() < deadline);
            fake_microseconds += 2'050'000;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    RawHttpServer http;
    std::unique_ptr<testserver::ReferenceServer> names;
    std::string port_string;
    std::uint64_t hosts = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Service* service = [] {
        auto* started = new Service;
        started->warmUp();
        return started;
    }();
    service->http.setAnswer(std::vector<std::uint8_t>(data, data + size));
    service->lookup();
    return 0;
}
