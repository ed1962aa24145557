/*
 * Keeps one map entry per refused user: the first refusal inserts it, later ones raise its count,
 * and a connection ending late enough erases it and hands the count back.
 */
#include "platform/runloop/refusal_episodes.h"

namespace tavrel {

bool RefusalEpisodes::refused(uid_t uid, TimePoint now) {
    const auto [episode, began] = episodes_.try_emplace(uid, Episode{now, 0});
    ++episode->second.refused;
    return began;
}

std::size_t RefusalEpisodes::connectionEnded(uid_t uid, TimePoint now) {
    const auto found = episodes_.find(uid);
    if (found == episodes_.end() || now - found->second.began < kShortestEpisode) {
        return 0;
    }
    const std::size_t refused = found->second.refused;
    episodes_.erase(found);
    return refused;
}

} // namespace tavrel
