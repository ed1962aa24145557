// The lookup jobs of the daemon: how one job runs its lookup (submit, then check until the answer
// is there, checking again at the service's response or every 0.5 s at the latest), one check
// at a time (NqxLookup) so that a job costs no thread of its own, and the job table that keeps
// results until they are fetched (at most kNqxResultLifetime).
//
// For: ZTKNQXDaemon. Not for: who may start jobs (the daemon), or the lookups themselves (the
// facade).
//
// Threads: NqxLookup lives on one thread (the daemon's main thread). NqxResponseSignals is
// process-wide: the lookup service's thread signals it, and its listener or a waiter hears it.
// NqxJobTable takes calls from any thread; it guards itself with its own mutex and calls nothing
// outside while holding it.
#pragma once

#include "platform/plist/value.h"
#include "platform/runloop/clock.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tavrel {

// Jobs waiting for their lookup at once; a request beyond is refused.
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

// One job's lookup of a valid type, a step at a time: the result dictionary (NQXQueryType
// included) once it is final. Checking stops at the first code other than "in progress", which
// is the job's, or after kNqxMaxChecks checks.
class NqxLookup {
  public:
    NqxLookup(std::int32_t type, std::string address) : type_(type), address_(std::move(address)) {}

    // Submits the query and checks it once.
    std::optional<pl::Dictionary> start(NqxLookups& lookups);
    // Checks once more, after a wait.
    std::optional<pl::Dictionary> check(NqxLookups& lookups);
    std::uint32_t queryId() const { return queryId_; }

  private:
    std::int32_t type_;
    std::string address_;
    std::uint32_t queryId_ = 0;
    int checks_ = 0;
};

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
    // Called, on the signalling thread and outside the lock, for each signal of an expected
    // request; empty: none. Set it before the service starts.
    void setListener(std::function<void(std::uint32_t requestId)> listener);

  private:
    std::mutex mutex_; // guards signalled_ and listener_
    std::condition_variable changed_;
    std::map<std::uint32_t, bool> signalled_; // expected requests -> signal pending
    std::function<void(std::uint32_t)> listener_;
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

} // namespace tavrel
