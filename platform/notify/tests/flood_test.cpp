// The flood: 100,000 posts to 40 observer processes, one of them a plain user's that reads
// slowly. Every live observer hears every post or is told what it missed. The observers read at
// the lowest priority, so that the poster outruns them as a flood does, rather than taking turns
// with each one post by post. Its own program, run alone: forty busy processes would starve the
// tests beside it of processor time.
#include "platform/notify/distributed_center.h"
#include "platform/notify/socket_dir.h"
#include "platform/notify/tests/helper_process.h"
#include "platform/runloop/run_loop.h"
#include "platform/testsupport/testsupport.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>
#include <vector>

namespace {

using namespace tavrel::notify;
using namespace tavrel::notify::testing;
using tavrel::RunLoop;
using tavrel::testing::ScopedRoot;

TEST(DistributedNotificationCenter, EveryLiveObserverHearsEveryPostOrIsToldWhatItMissed) {
    constexpr int kPosts = 100'000;
    constexpr int kObservers = 40;
    ScopedRoot root;
    // The slow observer is a plain user's, so it must reach the folder.
    ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);
    ASSERT_TRUE(prepareNotifyDirectory(notifyDirectory()));
    std::vector<std::unique_ptr<Helper>> observers;
    observers.push_back(std::make_unique<Helper>(std::vector<std::string>{
        "tally", "--uid", std::to_string(tavrel::testing::kPlainUserId), "--nice", "19", "--slow",
        "3000", std::to_string(kPosts), "com.tavrel.test.flood"}));
    while (observers.size() < kObservers) {
        observers.push_back(std::make_unique<Helper>(std::vector<std::string>{
            "tally", "--nice", "19", std::to_string(kPosts), "com.tavrel.test.flood"}));
    }
    for (auto& observer : observers) {
        ASSERT_EQ(observer->readLine(), "ready");
    }

    RunLoop loop;
    DistributedNotificationCenter center(loop);
    for (int index = 0; index < kPosts; ++index) {
        std::string error;
        ASSERT_TRUE(center.post("com.tavrel.test.flood", "", {{"index", pl::Value(index)}}, &error))
            << error;
    }

    for (std::size_t i = 0; i < observers.size(); ++i) {
        unsigned long long heard = 0;
        unsigned long long missed = 0;
        unsigned long long unexplained = 0;
        const std::string line = observers[i]->readLine(std::chrono::minutes(5));
        ASSERT_EQ(std::sscanf(line.c_str(), "heard %llu missed %llu unexplained %llu", &heard,
                              &missed, &unexplained),
                  3)
            << "observer " << i << ": " << line;
        EXPECT_EQ(unexplained, 0u) << "observer " << i << ": " << line;
        EXPECT_EQ(heard + missed, static_cast<unsigned long long>(kPosts))
            << "observer " << i << ": " << line;
        EXPECT_EQ(observers[i]->wait(), 0) << "observer " << i;
        std::printf("observer %zu: %s\n", i, line.c_str());
    }
}

} // namespace
