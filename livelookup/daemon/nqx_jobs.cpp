#include "livelookup/daemon/nqx_jobs.h"

#include "livelookup/daemon/nqx_answer.h"
#include "livelookup/daemon/nqx_protocol.h"
#include "livelookup/lib/pmv/log/pmv_return.h"

#include <atomic>

namespace tavrel {

pl::Dictionary runNqxLookup(NqxLookups& lookups, std::int32_t type, const std::string& address,
                            const NqxResponseWait& wait) {
    std::uint32_t queryId = 0;
    int code = lookups.submitQuery(type == kNqxQueryTypeUrl, address, &queryId);
    if (code != PMV_RETURN_OK && code != PMV_RETURN_IN_PROGRESS) {
        return {{kNqxResultString, pl::Value(convertErrorCode(code))},
                {kNqxReturnCode, pl::Value(std::to_string(static_cast<unsigned>(code)))},
                {kNQXQueryType, pl::Value(std::int64_t{type})}};
    }
    std::optional<std::string> answer;
    for (int check = 0; check < kNqxMaxChecks; ++check) {
        std::string text;
        code = lookups.checkQueryResultFor(queryId, &text);
        if (code == PMV_RETURN_OK) {
            answer = std::move(text);
        }
        // Any code but "in progress" is final: the check that gave it has released the
        // service's slot, and checking again could only read whatever uses it next.
        if (code != PMV_RETURN_IN_PROGRESS) {
            break;
        }
        if (check + 1 < kNqxMaxChecks) {
            wait(queryId);
        }
    }
    return lookupResultDictionary(type, answer, code);
}

// ---- NqxResponseSignals ----

NqxResponseSignals& NqxResponseSignals::shared() {
    static NqxResponseSignals signals;
    return signals;
}

void NqxResponseSignals::responseCallback(std::uint32_t requestId, void* /*userData*/) {
    shared().signal(requestId);
}

void NqxResponseSignals::expect(std::uint32_t requestId) {
    std::lock_guard lock(mutex_);
    signalled_[requestId] = false;
}

void NqxResponseSignals::forget(std::uint32_t requestId) {
    std::lock_guard lock(mutex_);
    signalled_.erase(requestId);
}

bool NqxResponseSignals::waitFor(std::uint32_t requestId, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    const auto pending = [&] {
        const auto entry = signalled_.find(requestId);
        return entry != signalled_.end() && entry->second;
    };
    const bool signalled = changed_.wait_for(lock, timeout, pending);
    if (signalled) {
        signalled_[requestId] = false;
    }
    return signalled;
}

void NqxResponseSignals::signal(std::uint32_t requestId) {
    {
        std::lock_guard lock(mutex_);
        const auto entry = signalled_.find(requestId);
        if (entry == signalled_.end()) {
            return; // nobody waits for it: a cached answer checked at once, or a job gone
        }
        entry->second = true;
    }
    changed_.notify_all();
}

// ---- NqxJobTable ----

NqxJobTable::NqxJobTable(std::shared_ptr<Clock> clock, Clock::Duration lifetime)
    : clock_(std::move(clock)), lifetime_(lifetime) {}

void NqxJobTable::store(const std::string& jobId, pl::Dictionary result) {
    const Clock::TimePoint now = clock_->now();
    std::lock_guard lock(mutex_);
    entries_[jobId] = Entry{std::move(result), now};
}

std::optional<pl::Dictionary> NqxJobTable::take(const std::string& jobId) {
    const Clock::TimePoint now = clock_->now();
    std::lock_guard lock(mutex_);
    const auto entry = entries_.find(jobId);
    if (entry == entries_.end()) {
        return std::nullopt;
    }
    const bool expired = now - entry->second.storedAt > lifetime_;
    std::optional<pl::Dictionary> result;
    if (!expired) {
        result = std::move(entry->second.result);
    }
    entries_.erase(entry);
    return result;
}

std::size_t NqxJobTable::dropExpired() {
    const Clock::TimePoint now = clock_->now();
    std::lock_guard lock(mutex_);
    return std::erase_if(
        entries_, [&](const auto& entry) { return now - entry.second.storedAt > lifetime_; });
}

std::size_t NqxJobTable::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

// ---- NqxJobRunner ----

bool NqxJobRunner::start(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    joinFinished();
    if (stopped_ || jobs_.size() >= maxJobs_) {
        return false;
    }
    auto finished = std::make_shared<std::atomic<bool>>(false);
    jobs_.push_back(Job{std::thread([job = std::move(job), finished] {
                            job();
                            finished->store(true);
                        }),
                        finished});
    return true;
}

std::size_t NqxJobRunner::running() const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const Job& job : jobs_) {
        count += job.finished->load() ? 0 : 1;
    }
    return count;
}

void NqxJobRunner::joinFinished() {
    for (auto job = jobs_.begin(); job != jobs_.end();) {
        if (job->finished->load()) {
            job->thread.join();
            job = jobs_.erase(job);
        } else {
            ++job;
        }
    }
}

void NqxJobRunner::stopAndWait() {
    std::list<Job> jobs;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        jobs.swap(jobs_);
    }
    for (Job& job : jobs) {
        job.thread.join();
    }
}

} // namespace tavrel
