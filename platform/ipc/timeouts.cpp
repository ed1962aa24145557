/*
 * Keeps the two process-wide defaults in separate atomics, so threads can read and set them
 * without a lock, though not both as one step.
 */
#include "platform/ipc/timeouts.h"

#include <atomic>

namespace tavrel::ipc {
namespace {

// Holds the bare millisecond count; the getters wrap it in Timeout again.
std::atomic<Timeout::rep> requestTimeout{kDefaultTimeout.count()};
std::atomic<Timeout::rep> replyTimeout{kDefaultTimeout.count()};

} // namespace

Timeout defaultRequestTimeout() {
    return Timeout(requestTimeout.load());
}

Timeout defaultReplyTimeout() {
    return Timeout(replyTimeout.load());
}

void setDefaultRequestTimeout(Timeout timeout) {
    requestTimeout.store(timeout.count());
}

void setDefaultReplyTimeout(Timeout timeout) {
    replyTimeout.store(timeout.count());
}

std::string timeoutText(Timeout timeout) {
    return std::to_string(timeout.count()) + " ms";
}

} // namespace tavrel::ipc
