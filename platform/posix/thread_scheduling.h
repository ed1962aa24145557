// The calling thread's scheduling class, for two threads that hand each other runs of messages.
// A woken thread in the ordinary class preempts the one that woke it, so on a shared processor
// a sender of several messages is stopped after the first and the two take turns for every
// message. In the batch class a woken thread waits for the running one to block or use up its
// turn, so the sender finishes its run and the receiver takes it whole at one wake-up. The nice
// value stays.
// Not for: anything that must answer quickly to a lone wake-up (a thread in the batch class can
// wait a scheduler slice behind a busy neighbour): switch back once the run of messages is over.
#pragma once

namespace tavrel {

enum class ThreadScheduling { Ordinary, Batch };

// Answers whether the calling thread now runs in that class; a failure leaves it as it was.
bool setThreadScheduling(ThreadScheduling scheduling);

// The calling thread in the batch class from batch() until the guard ends, when it goes back to
// the ordinary class. Used by its own thread only.
class BatchScheduling {
  public:
    BatchScheduling() = default;
    BatchScheduling(const BatchScheduling&) = delete;
    BatchScheduling& operator=(const BatchScheduling&) = delete;
    ~BatchScheduling() { end(); }

    void batch() {
        if (!batched_) {
            batched_ = setThreadScheduling(ThreadScheduling::Batch);
        }
    }
    void end() {
        if (batched_) {
            setThreadScheduling(ThreadScheduling::Ordinary);
            batched_ = false;
        }
    }

  private:
    bool batched_ = false;
};

} // namespace tavrel
