/*
 * Runs a lookup as single steps that the caller repeats, passes the service's responses on to a
 * waiter or listener, and keeps finished results by job id. While start() or check() returns
 * nullopt, the caller waits and then calls check() again. Signals are kept as a flag for each
 * expected request, so one that comes between expect() and waitFor() is not lost.
 */
#include "livelookup/daemon/nqx_jobs.h"

#include "clients/livelookup/nqx_protocol.h"
#include "livelookup/daemon/nqx_answer.h"
#include "livelookup/lib/pmv/log/pmv_return.h"

namespace tavrel {

std::optional<pl::Dictionary> NqxLookup::start(NqxLookups& lookups) {
    const int code = lookups.submitQuery(type_ == kNqxQueryTypeUrl, address_, &queryId_);
    // A refused submit is final and is never checked. The code is written as unsigned, so -1 would
    // read "4294967295".
    if (code != PMV_RETURN_OK && code != PMV_RETURN_IN_PROGRESS) {
        return pl::Dictionary{
            {kNqxResultString, pl::Value(convertErrorCode(code))},
            {kNqxReturnCode, pl::Value(std::to_string(static_cast<unsigned>(code)))},
            {kNQXQueryType, pl::Value(std::int64_t{type_})}};
    }
    // This counts as the first of the kNqxMaxChecks checks, which leaves nine for later calls.
    return check(lookups);
}

std::optional<pl::Dictionary> NqxLookup::check(NqxLookups& lookups) {
    std::string text;
    const int code = lookups.checkQueryResultFor(queryId_, &text);
    ++checks_;
    // Any code but "in progress" is final: the check that gave it has released the service's
    // slot, and checking again could only read whatever uses it next.
    if (code != PMV_RETURN_IN_PROGRESS || checks_ >= kNqxMaxChecks) {
        // The answer stays empty for every code but OK, also when the tenth check is still in
        // progress and ends the job with that code.
        std::optional<std::string> answer;
        if (code == PMV_RETURN_OK) {
            answer = std::move(text);
        }
        return lookupResultDictionary(type_, answer, code);
    }
    return std::nullopt;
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
    // Expecting a request again clears a signal still pending for it.
    signalled_[requestId] = false;
}

void NqxResponseSignals::forget(std::uint32_t requestId) {
    std::lock_guard lock(mutex_);
    signalled_.erase(requestId);
}

bool NqxResponseSignals::waitFor(std::uint32_t requestId, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // A request that is not expected, or was forgotten during the wait, counts as not signalled,
    // so its wait lasts the whole timeout.
    const auto pending = [&] {
        const auto entry = signalled_.find(requestId);
        return entry != signalled_.end() && entry->second;
    };
    const bool signalled = changed_.wait_for(lock, timeout, pending);
    if (signalled) {
        // The lock is held again after the wait, so seeing the flag and clearing it is one step
        // and a signal wakes one wait only.
        signalled_[requestId] = false;
    }
    return signalled;
}

void NqxResponseSignals::signal(std::uint32_t requestId) {
    std::function<void(std::uint32_t)> listener;
    {
        std::lock_guard lock(mutex_);
        const auto entry = signalled_.find(requestId);
        if (entry == signalled_.end()) {
            return; // nobody waits for it: a cached answer checked at once, or a job gone
        }
        entry->second = true;
        // Copied under the lock and called after it is released, so the listener may call back
        // into this object without a deadlock.
        listener = listener_;
    }
    // Waiters for different requests share this condition variable; waking just one could wake the
    // wrong one.
    changed_.notify_all();
    if (listener) {
        listener(requestId);
    }
}

void NqxResponseSignals::setListener(std::function<void(std::uint32_t requestId)> listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
}

// ---- NqxJobTable ----

NqxJobTable::NqxJobTable(std::shared_ptr<Clock> clock, Clock::Duration lifetime)
    : clock_(std::move(clock)), lifetime_(lifetime) {}

void NqxJobTable::store(const std::string& jobId, pl::Dictionary result) {
    const Clock::TimePoint now = clock_->now();
    std::lock_guard lock(mutex_);
    // Storing under an id already present replaces its result and starts its lifetime anew.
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
    // An expired entry is erased too, though the caller gets nullopt for it.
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

} // namespace tavrel
