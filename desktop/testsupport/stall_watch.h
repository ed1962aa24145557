// A watchdog on the GUI thread: a precise Qt timer ticks every period while the watch runs, and
// the longest gap between two ticks (or from the start to the first) is the longest the thread
// was kept from its event loop, plus one period. Header only, test and benchmark code.
#pragma once

#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

namespace tavrel::app::testing {

class StallWatch {
  public:
    explicit StallWatch(std::chrono::milliseconds period = std::chrono::milliseconds(5)) {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(period);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const auto now = std::chrono::steady_clock::now();
            longest_ = std::max(longest_, now - last_);
            last_ = now;
            ++ticks_;
        });
    }
    StallWatch(const StallWatch&) = delete;
    StallWatch& operator=(const StallWatch&) = delete;

    // Starts watching afresh.
    void start() {
        longest_ = {};
        ticks_ = 0;
        last_ = std::chrono::steady_clock::now();
        timer_.start();
    }
    // Stops watching; the time since the last tick counts as a gap.
    void stop() {
        timer_.stop();
        longest_ = std::max(longest_, std::chrono::steady_clock::now() - last_);
    }
    std::chrono::steady_clock::duration longestGap() const { return longest_; }
    // Safe to read from any thread.
    int ticks() const { return ticks_; }

  private:
    QTimer timer_;
    std::chrono::steady_clock::time_point last_;
    std::chrono::steady_clock::duration longest_{};
    std::atomic<int> ticks_ = 0;
};

// A person's action, by what it is called.
using ReplayedAction = std::pair<std::string, std::function<void()>>;

// Replays each action and lets `loop` turn for `settle` after it, under a watch; prints each
// action's longest gap ("<action>: <n> ms") and, last, "longest gap <n> ms" of them all, the
// lines the probes' tests read.
template <typename Loop>
std::chrono::milliseconds replayWatchingTheLoop(Loop& loop,
                                                const std::vector<ReplayedAction>& actions,
                                                std::chrono::milliseconds settle) {
    using std::chrono::duration_cast;
    std::chrono::steady_clock::duration longest{};
    for (const auto& [what, action] : actions) {
        StallWatch watch;
        watch.start();
        action();
        loop.runFor(settle);
        watch.stop();
        longest = std::max(longest, watch.longestGap());
        std::cout << what << ": "
                  << duration_cast<std::chrono::milliseconds>(watch.longestGap()).count() << " ms"
                  << std::endl;
    }
    const auto longestMs = duration_cast<std::chrono::milliseconds>(longest);
    std::cout << "longest gap " << longestMs.count() << " ms" << std::endl;
    return longestMs;
}

} // namespace tavrel::app::testing
