/*
 * A single worker thread takes jobs from a mutex-guarded queue and runs them one at a time, in the
 * order they were queued. Producers only append under the lock, so a slow job delays later jobs
 * but not the callers. Destruction sets the stop flag, and the worker leaves only once the queue
 * is empty.
 */
#include "clients/serverlog/server_log_relay.h"

#include "clients/serverlog/server_log.h"

namespace tavrel::serverlog {

ServerLogRelay::ServerLogRelay(Sender sender) : sender_(std::move(sender)) {
    if (!sender_) {
        sender_ = [](const std::string& text, std::int32_t source) {
            tavrel_server_logmessage(text, source);
        };
    }
    // Started only after sender_ has its final value, because jobs read sender_ without the lock.
    thread_ = std::thread([this] { run(); });
}

ServerLogRelay::~ServerLogRelay() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        condition_.notify_all();
    }
    thread_.join();
}

void ServerLogRelay::send(std::string text, std::int32_t source) {
    post([this, text = std::move(text), source] { sender_(text, source); });
}

void ServerLogRelay::post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    if (waiting_.size() >= kMaxWaitingTexts) {
        waiting_.pop_front();
        ++dropped_;
    }
    waiting_.push_back(std::move(job));
    condition_.notify_all();
}

std::size_t ServerLogRelay::droppedCount() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

void ServerLogRelay::run() {
    for (;;) {
        std::function<void()> next;
        {
            std::unique_lock lock(mutex_);
            condition_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
            if (waiting_.empty()) {
                return; // stopping, nothing left
            }
            next = std::move(waiting_.front());
            waiting_.pop_front();
        }
        // Runs with the lock released, so send() and post() can queue more while a job blocks.
        next();
    }
}

} // namespace tavrel::serverlog
