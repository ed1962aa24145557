// RefusalEpisodes: how a server that refuses a user's connections past its share tells of them
// without letting the user write its log. An episode of a user begins with the first refusal,
// which the server logs, and ends when one of that user's connections ends, so that the user is
// served again; the server then logs how many connections the episode refused. An episode lasts at
// least kShortestEpisode: a user who lets one connection go and takes another over and over, each
// time with one more refused, makes at most two lines in that time, not two a connection.
//
// A server short of descriptors keeps its failed accepts as one refuser's episodes
// (accept_shortage.h), so that it tells of them by the same rule.
//
// Not for: deciding whom to refuse (the server's share and limits).
// Threads: not synchronised; the owner guards it (a lock, or one loop's thread).
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <sys/types.h>

namespace tavrel {

class RefusalEpisodes {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;
    static constexpr std::chrono::seconds kShortestEpisode{1};

    // Counts one refused connection of `uid`; true when it begins an episode (the one to log).
    bool refused(uid_t uid, TimePoint now = std::chrono::steady_clock::now());
    // A connection of `uid` ended: the connections its episode refused, which ends it; 0 when
    // none is going on or it began less than kShortestEpisode ago (it goes on counting).
    std::size_t connectionEnded(uid_t uid, TimePoint now = std::chrono::steady_clock::now());

  private:
    struct Episode {
        TimePoint began;
        std::size_t refused = 0;
    };
    // One entry per local user being refused.
    std::map<uid_t, Episode> episodes_;
};

} // namespace tavrel
