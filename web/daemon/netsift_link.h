// NetsiftLink: the web extension's user client, driven on a thread of its own so that the
// daemon's run loop never waits on the extension's host. Every call of the driver (opening,
// loading, the selectors, closing) is a job; jobs run one after another in the order they were
// sent, and each one's answer comes back to the loop as a task. A host that is stopped, swapped
// out or slow then holds the jobs behind it (a new connection waits for its question), never
// the connections the loop already carries.
//
// While no job runs, the thread watches the open user client's socket: the host sends nothing
// unasked, so a socket turning readable then is the host hanging up, which is told to the loop
// once per open client.
//
// Threads: made, used and destroyed on its loop's thread; the driver lives on the link's own
// thread from construction on. Destroying the link waits for the running job (each is bounded
// by the kernel client's own time-outs) and drops the jobs not yet run and the answers not yet
// delivered.
#pragma once

#include "platform/posix/unique_fd.h"
#include "platform/runloop/run_loop.h"
#include "web/daemon/netsift_driver.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace tavrel::web {

class NetsiftLink {
  public:
    // `hungUp` runs on the loop when the open user client's host hangs up.
    NetsiftLink(RunLoop& loop, std::unique_ptr<NetsiftDriver> driver, std::function<void()> hungUp);
    ~NetsiftLink();
    NetsiftLink(const NetsiftLink&) = delete;
    NetsiftLink& operator=(const NetsiftLink&) = delete;

    // Runs `job` with the driver on the link's thread after every job sent before it; its
    // result goes to `answered` on the loop.
    template <typename Result>
    void send(std::function<Result(NetsiftDriver&)> job, std::function<void(Result)> answered);

    // No job sent is still running or waiting for its answer to be delivered (for tests: the
    // driver is then left alone until the next job).
    bool idle() const { return answers_->outstanding == 0; }

  private:
    using Job = std::function<void(NetsiftDriver&)>;
    // The count of answers the loop still awaits; it outlives the link in the answers' tasks.
    struct Answers {
        std::size_t outstanding = 0;
    };

    void enqueue(Job job);
    void serve();
    // Waits for a job, watching `watched` (when not -1) for the host hanging up meanwhile.
    Job nextJob(int& watched);
    void wake();

    // Taken on the loop's thread: the link's thread posts through it, and never touches the loop
    // itself, which may be gone at the process's exit while the thread still runs.
    RunLoopRef loop_;
    std::unique_ptr<NetsiftDriver> driver_;
    std::function<void()> hungUp_;
    std::shared_ptr<Answers> answers_ = std::make_shared<Answers>();
    UniqueFd wakeFd_; // eventfd: a job came, or the link is ending

    std::mutex mutex_; // guards jobs_ and ending_
    std::deque<Job> jobs_;
    bool ending_ = false;
    std::thread thread_;
};

template <typename Result>
void NetsiftLink::send(std::function<Result(NetsiftDriver&)> job,
                       std::function<void(Result)> answered) {
    ++answers_->outstanding;
    std::weak_ptr<Answers> answers = answers_;
    enqueue([job = std::move(job), answered = std::move(answered), loop = loop_,
             answers](NetsiftDriver& driver) mutable {
        auto result = std::make_shared<Result>(job(driver));
        loop.post([answered = std::move(answered), result, answers] {
            if (const auto alive = answers.lock()) {
                --alive->outstanding;
                answered(std::move(*result));
            }
        });
    });
}

} // namespace tavrel::web
