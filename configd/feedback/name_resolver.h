// Host-name look-ups whose answer nobody reads: the feature-usage feedback travels as the query
// itself. NameResolver is the blocking look-up (the system resolver in the daemon, a fake in
// tests, so that tests see the names and send no DNS); NameLookupThread runs it on a thread of
// its own, so that a slow or unreachable name server never stalls the caller.
//
// Not for: look-ups whose addresses matter (nothing here reports them), nor retries.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tavrel {

class NameResolver {
  public:
    virtual ~NameResolver() = default;
    // Asks for the host name and waits for the answer, which is dropped; a failure (no network,
    // no such name) is not an error for the caller. Called on the look-up thread only.
    virtual void resolveHostName(const std::string& hostName) = 0;
};

// The system resolver (getaddrinfo, IPv4 addresses: one query per name).
class SystemNameResolver final : public NameResolver {
  public:
    void resolveHostName(const std::string& hostName) override;
};

// One worker thread that looks names up one at a time.
//
// Threads: lookUp() from any thread; the resolver runs on the worker only. Destruction waits
// for a look-up in progress (bounded by the resolver's own time-outs) and drops those waiting.
class NameLookupThread {
  public:
    explicit NameLookupThread(std::shared_ptr<NameResolver> resolver);
    ~NameLookupThread();
    NameLookupThread(const NameLookupThread&) = delete;
    NameLookupThread& operator=(const NameLookupThread&) = delete;

    // Names are looked up in the order they came; at most this many wait, so that a resolver
    // that hangs cannot make the queue grow.
    static constexpr std::size_t kMaxWaiting = 8;

    // Queues the name and returns at once; false, and the name is dropped, when kMaxWaiting
    // names wait already.
    bool lookUp(std::string hostName);

  private:
    void work();

    const std::shared_ptr<NameResolver> resolver_;
    std::mutex mutex_; // guards waiting_ and stopping_
    std::condition_variable wake_;
    std::deque<std::string> waiting_;
    bool stopping_ = false;
    // Last, so that it starts once everything it uses exists.
    std::thread thread_;
};

} // namespace tavrel
