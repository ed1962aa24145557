// An episode of refusals: begun by the first refusal of a user, counted, and ended by a
// connection of that user's end once it has lasted long enough; users apart.
#include "platform/runloop/refusal_episodes.h"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

using namespace std::chrono_literals;

TEST(RefusalEpisodesTest, AnEpisodeIsToldOnceAndEndsWithItsCount) {
    const RefusalEpisodes::TimePoint start{};
    struct Step {
        const char* what;
        bool refusal; // a refusal, else a connection's end
        uid_t uid;
        std::chrono::milliseconds at;
        std::size_t expected; // a refusal: 1 when it begins an episode; an end: the count
    };
    const Step steps[] = {
        {"an end with no episode", false, 1000, 0ms, 0},
        {"the first refusal begins an episode", true, 1000, 0ms, 1},
        {"later refusals are only counted", true, 1000, 10ms, 0},
        {"", true, 1000, 20ms, 0},
        {"another user's first refusal begins its own", true, 1001, 30ms, 1},
        {"an end within the shortest episode goes on counting", false, 1000, 500ms, 0},
        {"", true, 1000, 600ms, 0},
        {"an end after it tells the count", false, 1000, 1000ms, 4},
        {"which ended the episode", false, 1000, 1100ms, 0},
        {"the next refusal begins a new one", true, 1000, 1200ms, 1},
        {"the other user's, a second old, ends with its own count", false, 1001, 1030ms, 1},
    };
    RefusalEpisodes episodes;
    for (const Step& step : steps) {
        const std::size_t answer = step.refusal
                                       ? (episodes.refused(step.uid, start + step.at) ? 1 : 0)
                                       : episodes.connectionEnded(step.uid, start + step.at);
        EXPECT_EQ(answer, step.expected)
            << step.what << " (uid " << step.uid << ", " << step.at.count() << " ms)";
    }
}

} // namespace
} // namespace tavrel
