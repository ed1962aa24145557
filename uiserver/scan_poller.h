// The icon's scan poll off the GUI thread: on each request a thread of its own asks the scan
// server's service "TavrelScanServer" whether a scan animation should run for this user and
// whether the default scan ("Scan This Mac") runs, and posts both answers back. A service that
// is absent or fails answers NO to both. Requests made while one is being asked are merged into
// one more.
//
// The asking thread sends its questions without waiting and serves their answers on a run loop
// of its own: a stalled scan server may take the proxies' whole time-out (10 s) to fail them, and
// neither the GUI thread nor the poller's end waits for that.
//
// Threads: made, used and destroyed on the GUI thread; the asking thread inside.
#pragma once

#include "platform/runloop/run_loop.h"
#include "platform/runloop/thread_affinity.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace tavrel::uiserver {

struct ScanAnswers {
    bool shouldShowScanAnimation = false;
    bool scanLocalDrivesRunning = false;
};

// What is asked; the real one is a TavrelDistantObject made on the asking thread. ask() is called
// there and sends without waiting; `answered` runs once, later, on that thread's run loop, and
// never after the queries are gone.
class ScanQueries {
  public:
    virtual ~ScanQueries() = default;
    virtual void ask(std::uint32_t uid, std::function<void(const ScanAnswers&)> answered) = 0;
};

class ScanPoller {
  public:
    using Post = std::function<bool(std::function<void()>)>;
    using MakeQueries = std::function<std::unique_ptr<ScanQueries>()>;

    // `answered` runs on the GUI thread (through `post`) with each pair of answers.
    ScanPoller(Post post, std::function<void(const ScanAnswers&)> answered, std::uint32_t uid,
               MakeQueries makeQueries = standardQueries());
    // Ends the asking thread without waiting for an answer under way, which is dropped.
    ~ScanPoller();
    ScanPoller(const ScanPoller&) = delete;
    ScanPoller& operator=(const ScanPoller&) = delete;

    void poll();

    static MakeQueries standardQueries();

  private:
    struct Shared;
    class Asker;

    Post post_;
    std::shared_ptr<Shared> shared_;
    std::uint32_t uid_;
    Asker* asker_ = nullptr; // the asking thread's, used there only
    RunLoopRef askingLoop_;
    std::thread thread_;
    ThreadAffinity affinity_;
};

} // namespace tavrel::uiserver
