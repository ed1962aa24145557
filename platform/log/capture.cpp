/*
 * Installs itself as the process-wide log sink on construction and puts the displaced one back on
 * destruction, so nested captures must end in reverse order.
 */
#include "platform/log/capture.h"

namespace tavrel::log {

ScopedLogCapture::ScopedLogCapture() : previous_(setSinkForTesting(this)) {}

ScopedLogCapture::~ScopedLogCapture() {
    setSinkForTesting(previous_);
}

std::vector<Entry> ScopedLogCapture::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::vector<std::string> ScopedLogCapture::messages() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> messages;
    messages.reserve(records_.size());
    for (const Entry& entry : records_) {
        messages.push_back(entry.message);
    }
    return messages;
}

void ScopedLogCapture::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

// The log client calls this while holding its transport lock, so logging from here would deadlock.
void ScopedLogCapture::receive(const Entry& entry) {
    std::lock_guard lock(mutex_);
    records_.push_back(entry);
}

} // namespace tavrel::log
