/*
 * Turns each accepted host name into one system look-up on a worker thread. lookUp() queues names
 * under the mutex and wakes work(), which takes them out in order and resolves each with the mutex
 * released, so a slow look-up does not block lookUp(). The destructor sets the stop flag, wakes
 * the worker and joins it.
 */
#include "configd/feedback/name_resolver.h"

#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>
#include <utility>

namespace tavrel {

void SystemNameResolver::resolveHostName(const std::string& hostName) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* answer = nullptr;
    if (::getaddrinfo(hostName.c_str(), nullptr, &hints, &answer) == 0) {
        ::freeaddrinfo(answer);
    }
}

NameLookupThread::NameLookupThread(std::shared_ptr<NameResolver> resolver)
    : resolver_(std::move(resolver)), thread_([this] { work(); }) {}

NameLookupThread::~NameLookupThread() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

bool NameLookupThread::lookUp(std::string hostName) {
    {
        std::lock_guard lock(mutex_);
        // The name being looked up has already left the queue, so with a limit of 8 as many as
        // nine names can be held.
        if (waiting_.size() >= kMaxWaiting) {
            return false;
        }
        waiting_.push_back(std::move(hostName));
    }
    wake_.notify_one();
    return true;
}

void NameLookupThread::work() {
    ::pthread_setname_np(::pthread_self(), "name look-up");
    for (;;) {
        std::string hostName;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
            if (stopping_) {
                return;
            }
            hostName = std::move(waiting_.front());
            waiting_.pop_front();
        }
        // An exception must not end the process from this thread; the answer is unused anyway.
        try {
            resolver_->resolveHostName(hostName);
        } catch (...) {
        }
    }
}

} // namespace tavrel
