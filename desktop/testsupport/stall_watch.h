// A watchdog on the GUI thread: a precise Qt timer ticks every period while the watch runs, and
// the longest gap between two ticks (or from the start to the first) is the longest the thread
// was kept from its event loop, plus one period. Header only, test and benchmark code.
//
// A gap is the sum of the time the thread ran, the time it waited for a processor and the time it
// waited on something else (a peer's answer, a lock, a disk). Only the last is what a stopped
// daemon can add; the first two are the machine's: on a busy machine they stretch every gap by
// hundreds of milliseconds. So the watch also keeps the longest wait: a gap less the time the
// kernel counts the thread as running or waiting for a processor in it. Tests judge waits;
// benchmarks report gaps.
//
// While a watch lives, its thread is marked as one that serves others, as each desktop program
// marks its GUI thread in its main: in a debug build a blocking call to a peer that the design
// does not bound then aborts the program under test, whatever the wait it would have measured.
#pragma once

#include "desktop/testsupport/stall_bound.h"
#include "platform/runloop/serving_thread.h"

#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

namespace tavrel::app::testing {

// The time the calling thread has run plus the time it waited for a processor, as the kernel
// counts them (/proc/thread-self/schedstat); zero where the kernel keeps no such count, which
// makes every wait its whole gap.
inline std::chrono::nanoseconds timeRunningOrRunnable() {
    std::ifstream schedstat("/proc/thread-self/schedstat");
    unsigned long long running = 0;
    unsigned long long runnable = 0;
    if (!(schedstat >> running >> runnable)) {
        return {};
    }
    return std::chrono::nanoseconds(running + runnable);
}

class StallWatch {
  public:
    explicit StallWatch(std::chrono::milliseconds period = std::chrono::milliseconds(5)) {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(period);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            noteGap();
            ++ticks_;
        });
    }
    StallWatch(const StallWatch&) = delete;
    StallWatch& operator=(const StallWatch&) = delete;

    // Starts watching afresh.
    void start() {
        longest_ = {};
        longestWait_ = {};
        ticks_ = 0;
        last_ = std::chrono::steady_clock::now();
        lastBusy_ = timeRunningOrRunnable();
        timer_.start();
    }
    // Stops watching; the time since the last tick counts as a gap.
    void stop() {
        timer_.stop();
        noteGap();
    }
    std::chrono::steady_clock::duration longestGap() const { return longest_; }
    // The longest time the thread was kept from its loop while it neither ran nor waited for a
    // processor.
    std::chrono::steady_clock::duration longestWait() const { return longestWait_; }
    // Safe to read from any thread.
    int ticks() const { return ticks_; }

  private:
    void noteGap() {
        const auto now = std::chrono::steady_clock::now();
        const std::chrono::nanoseconds busy = timeRunningOrRunnable();
        const auto gap = now - last_;
        longest_ = std::max(longest_, gap);
        longestWait_ =
            std::max(longestWait_,
                     gap - std::min<std::chrono::steady_clock::duration>(gap, busy - lastBusy_));
        last_ = now;
        lastBusy_ = busy;
    }

    const ServingThreadMark serving_{"GUI thread under a stall watch"};
    QTimer timer_;
    std::chrono::steady_clock::time_point last_;
    std::chrono::nanoseconds lastBusy_{};
    std::chrono::steady_clock::duration longest_{};
    std::chrono::steady_clock::duration longestWait_{};
    std::atomic<int> ticks_ = 0;
};

// A person's action, by what it is called.
using ReplayedAction = std::pair<std::string, std::function<void()>>;

// Replays each action and lets `loop` turn for `settle` after it, under a watch; prints each
// action's longest gap and wait ("<action>: <n> ms, waiting <n> ms") and, last, "longest gap <n>
// ms" and "longest wait <n> ms" of them all, the lines the probes' tests read. Answers the longest
// wait.
template <typename Loop>
std::chrono::milliseconds replayWatchingTheLoop(Loop& loop,
                                                const std::vector<ReplayedAction>& actions,
                                                std::chrono::milliseconds settle) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    std::chrono::steady_clock::duration longest{};
    std::chrono::steady_clock::duration longestWait{};
    for (const auto& [what, action] : actions) {
        StallWatch watch;
        watch.start();
        action();
        loop.runFor(settle);
        watch.stop();
        longest = std::max(longest, watch.longestGap());
        longestWait = std::max(longestWait, watch.longestWait());
        std::cout << what << ": " << duration_cast<milliseconds>(watch.longestGap()).count()
                  << " ms, waiting " << duration_cast<milliseconds>(watch.longestWait()).count()
                  << " ms" << std::endl;
    }
    const auto longestWaitMs = duration_cast<milliseconds>(longestWait);
    std::cout << "longest gap " << duration_cast<milliseconds>(longest).count() << " ms"
              << std::endl;
    std::cout << "longest wait " << longestWaitMs.count() << " ms" << std::endl;
    return longestWaitMs;
}

} // namespace tavrel::app::testing
