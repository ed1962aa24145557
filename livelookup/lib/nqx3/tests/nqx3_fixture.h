// Test fixture of the lookup service: a fake wall clock behind mock_gettimeofday, a sendto that
// can be made to fail for DNS datagrams, the reference server on loopback, and the service
// started on a thread of its own (or driven on the test's thread without threads).
#pragma once

#include "livelookup/lib/nqx3/nqx3_internal.h"
#include "livelookup/testserver/reference_server.h"
#include "platform/testsupport/eventually.h"

#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct Nqx3Options {
    std::vector<std::string> dns_servers = {"127.0.0.1"};
    std::uint32_t sessions = 16;
    std::uint32_t use_http = 0;
    std::uint32_t batching = 0;
    std::uint32_t using_threads = 1;
    std::uint32_t retries = 1;
    std::uint32_t disk_size = 0;
    std::string directory;
    bool start_thread = true;
};

struct Nqx3Result {
    int code;
    std::string text;
};

using tavrel::testing::eventually;

class Nqx3Test : public ::testing::Test {
  protected:
    static constexpr std::uint32_t kStartSeconds = 1800000000;

    void SetUp() override;
    void TearDown() override;

    // Starts the reference server (unless `server_` is given) and the service.
    void start(const Nqx3Options& options = {});
    void stop_service();

    static void set_clock(double seconds);
    static double clock();
    static void advance(double seconds) { set_clock(clock() + seconds); }

    // The reference server's rule key of a request.
    std::string key_of(const std::string& host, const std::string& path = "",
                       std::uint32_t type = 0);
    // Polls until the request is done (not 3) or 5 s pass; `on_poll` runs between polls.
    Nqx3Result wait_for(std::uint32_t id, std::uint32_t flags = 0,
                        const std::function<void()>& on_poll = {});
    Nqx3Result lookup(const std::string& host, const std::string& path = "");
    // Waits until the service's timer has begun `count` more passes, so that a pass has seen
    // the mock clock as it is now.
    static void wait_for_timer_passes(std::uint32_t count);
    std::size_t dns_queries_for(const std::string& key) const;
    std::size_t http_queries() const;

    std::unique_ptr<testserver::ReferenceServer> server_;
    std::thread service_thread_;
    bool running_ = false;
    Nqx3Options options_;
};

extern std::atomic<int> nqx3_test_failing_sendto_port;
// Answers the service handed over, by request id, recorded by its response callback.
extern std::mutex nqx3_test_answers_mutex;
extern std::map<std::uint32_t, std::string> nqx3_test_answers;
