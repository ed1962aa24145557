// AcceptShortage: the rule a server follows when accept fails on its listening socket for want of
// a descriptor (or kernel memory): whether to try again at once, wait for the next caller, or
// rest; how long to rest; and which failure begins a shortage, the one to tell of. Both the run
// loop's AcceptWatch and servers that poll on a thread of their own keep it, so that each says
// one line a shortage and rests instead of spinning.
//
// Out of descriptors, accept fails and the connection stays in the backlog, so the socket stays
// readable and a plain retry would spin. The server rests instead, for a pause that starts at
// kAcceptPauseFirst and doubles up to kAcceptPauseLongest, and starts again from the first at the
// next accepted connection.
//
// A shortage lasts until nobody waits and the server has a descriptor to spare. Accepting a
// connection with the one a closed connection gave back does not end it: the next caller would
// fail again, and a user who closes one connection and opens another over and over would begin a
// shortage, and a line, each time. Nor does a failure while nobody waits begin one: the kernel
// takes the descriptor before it looks at the queue, so a server that has just used its last one
// fails its next accept though it holds nobody up.
//
// A shortage is told of as a refusal episode is (refusal_episodes.h): one line when it begins,
// one with the count of failed accepts when it ends, and it lasts at least the shortest episode.
// A user who takes the last descriptors, makes the next caller wait and lets go, over and over,
// makes at most two lines in that time, not one a round.
//
// Not for: accepting itself, watching the socket or timing the rest (the owner's).
// Threads: not synchronised; kept on the owner's accepting thread.
#pragma once

#include "platform/runloop/clock.h"
#include "platform/runloop/refusal_episodes.h"

#include <chrono>
#include <cstddef>

namespace tavrel {

// A short first pause lets a daemon that freed a descriptor a moment later serve again soon; the
// longest keeps a daemon out of descriptors for minutes at one attempt a second.
inline constexpr Clock::Duration kAcceptPauseFirst = std::chrono::milliseconds(100);
inline constexpr Clock::Duration kAcceptPauseLongest = std::chrono::seconds(1);

class AcceptShortage {
  public:
    // What the owner does after a failed accept.
    enum class Next {
        AcceptAgain,    // a caller left while waiting, or a signal came: the next may be there
        WaitForCallers, // nobody waits (or nobody could be served now, and nobody waits)
        Rest,           // stop watching the socket for restPause()
        ReportAndRest,  // a shortage begins: tell of it once, then rest
    };

    explicit AcceptShortage(int listeningSocket) : listeningSocket_(listeningSocket) {}

    // An accept gave a connection: the failed accepts of the shortage that ends with it (the
    // count to tell of), else 0.
    std::size_t accepted(Clock::TimePoint now = std::chrono::steady_clock::now());
    // An accept failed with `error` (its errno).
    Next failed(int error, Clock::TimePoint now = std::chrono::steady_clock::now());
    // How long to rest now; each call doubles the next, up to the longest.
    Clock::Duration restPause();
    // A rest is over: the shortage may be too; as accepted().
    std::size_t restOver(Clock::TimePoint now = std::chrono::steady_clock::now());

  private:
    std::size_t endIfOver(Clock::TimePoint now);

    int listeningSocket_;
    Clock::Duration nextPause_ = kAcceptPauseFirst;
    bool short_ = false;
    // The shortage going on: nobody's in particular, so kept under one key.
    RefusalEpisodes failures_;
};

} // namespace tavrel
