// The relay that keeps the main thread off its own notification socket: texts go out in order
// on another thread, a sender that blocks holds nobody up, and the waiting texts are bounded.
#include "clients/serverlog/server_log_relay.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using tavrel::serverlog::ServerLogRelay;
using namespace std::chrono_literals;

TEST(ServerLogRelayTest, SendsInOrderOffTheCallingThreadAndBoundsTheWaiting) {
    std::mutex mutex;
    std::vector<std::string> sent;
    std::atomic<bool> blocked{true};
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> offThread{true};
    {
        ServerLogRelay relay([&](const std::string& text, std::int32_t source) {
            offThread = offThread && std::this_thread::get_id() != caller;
            while (blocked) {
                std::this_thread::sleep_for(1ms);
            }
            std::lock_guard lock(mutex);
            sent.push_back(text + "/" + std::to_string(source));
        });
        // The sender is stuck: sends still return at once, and only the newest texts wait.
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 3000; ++i) {
            relay.send("t" + std::to_string(i), 4);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        EXPECT_GE(relay.droppedCount(), 3000u - ServerLogRelay::kMaxWaitingTexts - 1);
        blocked = false;
    } // destruction sends what is waiting
    EXPECT_TRUE(offThread);
    ASSERT_GE(sent.size(), ServerLogRelay::kMaxWaitingTexts);
    EXPECT_EQ(sent.back(), "t2999/4");
    for (std::size_t i = 1; i < sent.size(); ++i) {
        EXPECT_LT(std::stoi(sent[i - 1].substr(1)), std::stoi(sent[i].substr(1)));
    }
}

} // namespace
