// Distributed notification latency: one post heard by 10 observers, each a centre with its own
// socket on its own thread and run loop (as 10 observing processes would be). Reports the
// percentiles of post -> delivery to the last observer ("all_p50"...) and to each observer
// ("each_p50"...), and the time spent inside post ("post_p50"...), in microseconds.
#include "platform/notify/distributed_center.h"
#include "platform/runloop/run_loop.h"
#include "platform/testsupport/testsupport.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using tavrel::RunLoop;
using tavrel::notify::DistributedNotification;
using tavrel::notify::DistributedNotificationCenter;
using Clock = std::chrono::steady_clock;

// Sets the thread count, the array sizes and the deliveries expected per round, which have to
// agree.
constexpr int kObservers = 10;
constexpr const char* kName = "com.tavrel.bench.ping";

// Runs the observer threads. The constructor returns once all of them are registered, so no post
// can come too early, and the destructor stops every loop before joining. The threads write into
// the members, which therefore have to outlive the joins.
class Observers {
  public:
    Observers() {
        for (int i = 0; i < kObservers; ++i) {
            // The index is captured by value because the loop variable changes while the thread
            // starts.
            threads_.emplace_back([this, i] { serve(i); });
        }
        while (ready_.load() < kObservers) {
            ready_.wait(ready_.load());
        }
    }
    ~Observers() {
        for (const auto& loop : loops_) {
            loop.stop();
        }
        for (auto& thread : threads_) {
            thread.join();
        }
    }

    // Waits until every observer heard `round` posts; answers each observer's time of hearing
    // the last one.
    const std::array<Clock::time_point, kObservers>& waitForRound(int round) {
        // deliveries_ counts across rounds and is not reset: round 3 waits for 30. This relies on
        // one post per round, with the next one made after this returns.
        int target = round * kObservers;
        for (int seen = deliveries_.load(); seen < target; seen = deliveries_.load()) {
            // wait sleeps only while the counter still equals `seen`, so a delivery between the
            // load and this call is not missed.
            deliveries_.wait(seen);
        }
        return heardAt_;
    }

  private:
    void serve(int index) {
        RunLoop loop;
        DistributedNotificationCenter center(loop);
        auto registration =
            center.addObserver(kName, "", [this, index](const DistributedNotification&) {
                // The time is stored before the counter goes up. That increment publishes it, so
                // the poster can read the array without a lock until its next post.
                heardAt_[index] = Clock::now();
                deliveries_.fetch_add(1);
                deliveries_.notify_one();
            });
        // Stored before ready_ is raised, so the destructor finds a filled entry for each thread.
        loops_[index] = loop.ref();
        ready_.fetch_add(1);
        ready_.notify_one();
        // Blocks until stop; the centre and the registration live on this stack frame and stay
        // alive that long.
        loop.run();
    }

    std::array<Clock::time_point, kObservers> heardAt_{};
    std::array<tavrel::RunLoopRef, kObservers> loops_{};
    std::vector<std::thread> threads_;
    std::atomic<int> ready_{0};
    std::atomic<int> deliveries_{0};
};

// Takes a copy because nth_element reorders it. The position is rounded down: for 100 samples and
// 0.99, 0.99 * 99 = 98.01 picks index 98 of the sorted order.
double percentile(std::vector<double> samples, double fraction) {
    if (samples.empty()) {
        return 0;
    }
    auto at = samples.begin() + static_cast<std::ptrdiff_t>(fraction * (samples.size() - 1));
    std::nth_element(samples.begin(), at, samples.end());
    return *at;
}

void BM_PostToTenObservers(benchmark::State& state) {
    tavrel::testing::ScopedRoot root;
    Observers observers;
    auto& poster = DistributedNotificationCenter::defaultCenter();
    std::vector<double> toAll;
    std::vector<double> toEach;
    std::vector<double> inPost;
    int round = 0;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        if (!poster.post(kName)) {
            state.SkipWithError("post failed");
            return;
        }
        // Taken when post returns. Observers run on other threads and may already have heard it by
        // then, so this is no lower bound for the delivery times.
        inPost.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        const auto& heardAt = observers.waitForRound(++round);
        Clock::time_point last = start;
        for (const Clock::time_point& at : heardAt) {
            toEach.push_back(std::chrono::duration<double, std::micro>(at - start).count());
            last = std::max(last, at);
        }
        const double elapsed = std::chrono::duration<double>(last - start).count();
        toAll.push_back(elapsed * 1e6);
        // Manual time is given in seconds, while the sample vectors hold microseconds. The
        // iteration counts as the time to the last observer.
        state.SetIterationTime(elapsed);
    }
    for (double fraction : {0.5, 0.9, 0.99}) {
        const std::string suffix = "_p" + std::to_string(static_cast<int>(fraction * 100));
        state.counters["all" + suffix + "_us"] = percentile(toAll, fraction);
        state.counters["each" + suffix + "_us"] = percentile(toEach, fraction);
        state.counters["post" + suffix + "_us"] = percentile(inPost, fraction);
    }
}
BENCHMARK(BM_PostToTenObservers)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
