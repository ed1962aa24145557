// The lookup jobs of the daemon: how one job runs its lookup (submit, then check until the answer
// is there, waking at the service's response or every 0.5 s at the latest), the job table that
// keeps results until they are fetched (at most kNqxResultLifetime), and the runner that gives
// each job a thread of its own (at most kMaxNqxJobs at once).
//
// For: ZTKNQXDaemon. Not for: who may start jobs (the daemon), or the lookups themselves (the
// facade).
//
// Threads: runNqxLookup runs on a job's thread. NqxResponseSignals is process-wide: the lookup
// service's thread signals it, job threads wait on it. NqxJobTable and NqxJobRunner take calls
// from the main thread and from job threads; each guards itself with its own mutex and calls
// nothing outside while holding it.
#pragma once

#include "platform/plist/value.h"
#include "platform/runloop/clock.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tavrel {

// Jobs running at once; a request beyond is refused.
inline constexpr std::size_t kMaxNqxJobs = 40;
// A result nobody fetched is dropped this long after it was stored.
inline constexpr std::chrono::seconds kNqxResultLifetime{120};
// A job checks its lookup at most this many times, waiting up to kNqxPollInterval between.
inline constexpr int kNqxMaxChecks = 10;
inline constexpr std::chrono::milliseconds kNqxPollInterval{500};

// The two calls a job makes into the lookup facade.
class NqxLookups {
  public:
    virtual ~NqxLookups() = default;
    virtual int submitQuery(bool isUrlLookup, const std::string& address,
                            std::uint32_t* queryId) = 0;
    virtual int checkQueryResultFor(std::uint32_t queryId, std::string* answer) = 0;
};

// Waits until the service signals `queryId` or kNqxPollInterval passes.
using NqxResponseWait = std::function<void(std::uint32_t queryId)>;

// executeNqxLookup: the result dictionary of one job of a valid type (NQXQueryType included).
// Checking stops at the first code other than "in progress"; that code is the job's.
pl::Dictionary runNqxLookup(NqxLookups& lookups, std::int32_t type, const std::string& address,
                            const NqxResponseWait& wait);

// Wakes job threads when the lookup service has finished their request.
class NqxResponseSignals {
  public:
    static NqxResponseSignals& shared();
    // The lookup service's response callback (any user data is ignored).
    static void responseCallback(std::uint32_t requestId, void* userData);

    // A job expects its request's signal from now on; forget() when it no longer waits.
    void expect(std::uint32_t requestId);
    void forget(std::uint32_t requestId);
    // True when the request was signalled (once per signal), false after `timeout`.
    bool waitFor(std::uint32_t requestId, std::chrono::milliseconds timeout);
    void signal(std::uint32_t requestId);

  private:
    std::mutex mutex_; // guards signalled_
    std::condition_variable changed_;
    std::map<std::uint32_t, bool> signalled_; // expected requests -> signal pending
};

// The job table: job id -> result dictionary, each taken at most once.
class NqxJobTable {
  public:
    explicit NqxJobTable(std::shared_ptr<Clock> clock,
                         Clock::Duration lifetime = kNqxResultLifetime);

    void store(const std::string& jobId, pl::Dictionary result);
    // The result, removed from the table; nullopt when none is (or is no longer) there.
    std::optional<pl::Dictionary> take(const std::string& jobId);
    // Drops results stored more than the lifetime ago; how many were dropped.
    std::size_t dropExpired();
    std::size_t size() const;

  private:
    struct Entry {
        pl::Dictionary result;
        Clock::TimePoint storedAt;
    };
    std::shared_ptr<Clock> clock_;
    Clock::Duration lifetime_;
    mutable std::mutex mutex_; // guards entries_
    std::map<std::string, Entry> entries_;
};

// Threads of the running jobs.
class NqxJobRunner {
  public:
    explicit NqxJobRunner(std::size_t maxJobs = kMaxNqxJobs) : maxJobs_(maxJobs) {}
    ~NqxJobRunner() { stopAndWait(); }
    NqxJobRunner(const NqxJobRunner&) = delete;
    NqxJobRunner& operator=(const NqxJobRunner&) = delete;

    // Runs `job` on a new thread; false when maxJobs are running or the runner has stopped.
    bool start(std::function<void()> job);
    std::size_t running() const;
    // Refuses new jobs and waits for every running one to end.
    void stopAndWait();

  private:
    struct Job {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    void joinFinished(); // with mutex_ held

    std::size_t maxJobs_;
    mutable std::mutex mutex_; // guards jobs_ and stopped_
    std::list<Job> jobs_;
    bool stopped_ = false;
};

} // namespace tavrel
