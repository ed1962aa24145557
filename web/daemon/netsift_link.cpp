#include "web/daemon/netsift_link.h"

#include <cstdint>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <unistd.h>

namespace tavrel::web {

NetsiftLink::NetsiftLink(RunLoop& loop, std::unique_ptr<NetsiftDriver> driver,
                         std::function<void()> hungUp)
    : loop_(loop.ref()), driver_(std::move(driver)), hungUp_(std::move(hungUp)),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!wakeFd_) {
        throw std::runtime_error("the web extension's link has no wake-up descriptor");
    }
    thread_ = std::thread([this] { serve(); });
}

NetsiftLink::~NetsiftLink() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    wake();
    thread_.join();
    // The thread is gone: the driver is this thread's now.
    driver_->close();
}

void NetsiftLink::enqueue(Job job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake();
}

void NetsiftLink::wake() {
    const std::uint64_t one = 1;
    // A full counter (never reached) still wakes the thread.
    static_cast<void>(::write(wakeFd_.get(), &one, sizeof one));
}

void NetsiftLink::serve() {
    int watched = -1;
    for (;;) {
        Job job = nextJob(watched);
        if (!job) {
            return;
        }
        job(*driver_);
        // A job may have opened, closed or lost the user client.
        watched = driver_->hangUpDescriptor();
    }
}

NetsiftLink::Job NetsiftLink::nextJob(int& watched) {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (ending_) {
                return {};
            }
            if (!jobs_.empty()) {
                Job job = std::move(jobs_.front());
                jobs_.pop_front();
                return job;
            }
        }
        // poll leaves a negative descriptor alone.
        pollfd watches[2] = {{wakeFd_.get(), POLLIN, 0}, {watched, POLLIN, 0}};
        if (::poll(watches, 2, -1) < 0) {
            continue; // EINTR; nothing else can fail with these arguments
        }
        if (watches[0].revents != 0) {
            std::uint64_t count = 0;
            static_cast<void>(::read(wakeFd_.get(), &count, sizeof count));
        }
        if (watches[1].revents == 0) {
            continue;
        }
        // Asked once per open client: a socket that stays readable is not watched again until
        // a job has run.
        watched = -1;
        if (!driver_->hasHungUp()) {
            continue;
        }
        std::weak_ptr<Answers> answers = answers_;
        loop_.post([this, answers] {
            if (answers.lock() != nullptr && hungUp_) {
                hungUp_();
            }
        });
    }
}

} // namespace tavrel::web
