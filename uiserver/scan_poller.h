// The icon's scan poll off the GUI thread: on each request a thread of its own asks the scan
// server's service "TavrelScanServer" whether a scan animation should run for this user and
// whether the default scan ("Scan This Mac") runs, and posts both answers back. A service that
// is absent or fails answers NO to both. Requests made while one is being asked are merged into
// one more.
//
// The calls may take the proxies' whole time-out (10 s) when the scan server stalls; the GUI
// thread never waits for them.
//
// Threads: made, used and destroyed on the GUI thread; the asking thread inside.
#pragma once

#include "platform/runloop/thread_affinity.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace tavrel::uiserver {

struct ScanAnswers {
    bool shouldShowScanAnimation = false;
    bool scanLocalDrivesRunning = false;
};

// What is asked; the real one is a TavrelDistantObject made on the asking thread.
class ScanQueries {
  public:
    virtual ~ScanQueries() = default;
    virtual ScanAnswers ask(std::uint32_t uid) = 0;
};

class ScanPoller {
  public:
    using Post = std::function<bool(std::function<void()>)>;
    using MakeQueries = std::function<std::unique_ptr<ScanQueries>()>;

    // `answered` runs on the GUI thread (through `post`) with each pair of answers.
    ScanPoller(Post post, std::function<void(const ScanAnswers&)> answered, std::uint32_t uid,
               MakeQueries makeQueries = standardQueries());
    ~ScanPoller(); // ends the thread (an ask under way is waited for)
    ScanPoller(const ScanPoller&) = delete;
    ScanPoller& operator=(const ScanPoller&) = delete;

    void poll();

    static MakeQueries standardQueries();

  private:
    void run(std::stop_token stop, MakeQueries makeQueries);

    struct Shared;
    Post post_;
    std::shared_ptr<Shared> shared_;
    std::uint32_t uid_;
    std::jthread thread_;
    ThreadAffinity affinity_;
};

} // namespace tavrel::uiserver
