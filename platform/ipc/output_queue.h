// The bytes a connection has still to write, in order, with a bound: a peer that stops reading
// costs at most one full frame beyond kMaxFramePayload before its connection is given up.
//
// Any thread; several threads may write at once (the mutex keeps frames whole and in order).
// Never waits while holding its mutex, so a thread waiting for room never blocks another
// thread's queuing.
//
// Not for: reading, framing (frame.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace tavrel::ipc {

class OutputQueue {
  public:
    enum class Status {
        Written,  // everything up to the frame is on the socket
        Pending,  // some of it still waits for room
        Overflow, // the peer left too much unread: give the connection up
        Failed,   // the socket failed (peer gone); error() says how
        TimedOut, // flushUntil: the deadline passed first
    };
    using Deadline = std::chrono::steady_clock::time_point;

    // Queues one frame and writes what the socket takes now. *ticket receives the position
    // flushUntil() waits for. An empty queue takes over a frame larger than the room it keeps
    // (up to 128 KiB once written) instead of copying it, and copies a smaller one into that room.
    // Either way `frame` is left empty; a copied one keeps its room, for the sender's next frame.
    Status push(int socket, std::vector<std::uint8_t>& frame, std::uint64_t* ticket);
    // Queues one frame and writes only once at least writeFrom bytes wait, so that frames queued
    // close together go out in one write: Pending while they wait for it (a later flush()
    // writes them), else as push().
    Status queue(int socket, std::vector<std::uint8_t>& frame, std::uint64_t* ticket,
                 std::size_t writeFrom);
    // Writes what the socket takes now.
    Status flush(int socket);
    // Writes until every byte up to ticket is on the socket, waiting for room until deadline.
    Status flushUntil(int socket, std::uint64_t ticket, Deadline deadline);
    // Writes everything queued so far, waiting for room until deadline.
    Status flushAll(int socket, Deadline deadline);

    bool hasPending() const;
    std::string error() const;

  private:
    // Caller holds mutex_.
    Status writeLocked(int socket);

    mutable std::mutex mutex_; // guards every member below
    std::vector<std::uint8_t> buffer_;
    std::size_t offset_ = 0;    // bytes of buffer_ already written
    std::uint64_t queued_ = 0;  // bytes ever queued
    std::uint64_t written_ = 0; // bytes ever written
    std::string error_;
};

} // namespace tavrel::ipc
