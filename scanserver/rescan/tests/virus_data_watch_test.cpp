// The virus-data watch sees what an update does to the data folders, also after a folder was
// swapped for another, and the quiet period acts once, 10 to 11 s after the last change.
#include "platform/runloop/clock.h"
#include "platform/testsupport/testsupport.h"
#include "scanserver/rescan/virus_data_watch.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace tavrel::rescan {
namespace {

// Checks the folder watch on real folders and the quiet period on a manual clock. The fixture
// watches JDF as index 0 and VDB as index 1, and its callback appends the index of each reported
// folder to a shared list. A test changes the disk first and then calls seen(), which empties the
// list, runs the loop and compares the distinct indexes. The delay test uses no files: it moves
// the clock by hand and records when the action runs.
class VirusDataWatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        product_ = root_.path() + "/product";
        // Only JDF is made; VDB stays missing, so the watch also has to start for a folder that
        // does not exist yet.
        std::filesystem::create_directories(product_ + "/JDF");
        std::string error;
        watch_ = VirusDataWatch::start(
            loop_, {product_ + "/JDF", product_ + "/VDB"},
            [this](std::size_t index) { changes_.push_back(index); }, &error);
        ASSERT_TRUE(watch_) << error;
    }
    // Whether the next events report exactly these folders.
    bool seen(std::vector<std::size_t> expected) {
        changes_.clear();
        loop_.runUntil([&] { return changes_.size() >= expected.size(); }, 30s);
        // One change can cause several reports. The extra 50 ms collects the rest, so that they do
        // not count for the next step, and lets a report of a wrong folder show up.
        loop_.runFor(50ms);
        std::sort(changes_.begin(), changes_.end());
        // unique() drops only neighbouring duplicates, hence the sort before it: 0, 0, 0 becomes
        // 0. The expected indexes must therefore be sorted and distinct.
        changes_.erase(std::unique(changes_.begin(), changes_.end()), changes_.end());
        return changes_ == expected;
    }

    tavrel::testing::ScopedRoot root_;
    RunLoop loop_;
    std::string product_;
    std::vector<std::size_t> changes_;
    std::unique_ptr<VirusDataWatch> watch_;
};

TEST_F(VirusDataWatchTest, SeesEveryKindOfChangeAndFollowsAReplacedFolder) {
    const std::string jdf = product_ + "/JDF";
    // The steps depend on their order: each starts from the folder as the one before left it.
    const std::vector<std::pair<std::string, std::function<void()>>> steps = {
        {"file created", [&] { std::ofstream(jdf + "/main.jdf") << "one"; }},
        {"file written", [&] { std::ofstream(jdf + "/main.jdf", std::ios::app) << "two"; }},
        {"attributes",
         [&] { std::filesystem::permissions(jdf + "/main.jdf", std::filesystem::perms(0600)); }},
        {"file moved in",
         [&] {
             // The file is written outside JDF first, so the move is the only change inside the
             // watched folder.
             std::ofstream(product_ + "/new.jdf") << "x";
             std::filesystem::rename(product_ + "/new.jdf", jdf + "/new.jdf");
         }},
        {"file deleted", [&] { std::filesystem::remove(jdf + "/new.jdf"); }},
        {"folder replaced by a rename",
         [&] {
             // Between the two renames the watched path does not exist for a moment, and
             // afterwards it names a different directory.
             std::filesystem::create_directories(product_ + "/JDF.new");
             std::filesystem::rename(jdf, product_ + "/JDF.old");
             std::filesystem::rename(product_ + "/JDF.new", jdf);
         }},
        {"write in the new folder", [&] { std::ofstream(jdf + "/after.jdf") << "y"; }},
        {"old folder no longer watched",
         [&] {
             std::ofstream(product_ + "/JDF.old/ignored") << "z";
             std::ofstream(jdf + "/marker") << "m";
         }},
        {"folder deleted", [&] { std::filesystem::remove_all(jdf); }},
        {"folder made again", [&] { std::filesystem::create_directories(jdf); }},
        {"write after it came back", [&] { std::ofstream(jdf + "/back.jdf") << "b"; }},
    };
    // The trace names the failing step, and the later steps still run.
    for (const auto& [name, step] : steps) {
        SCOPED_TRACE(name);
        step();
        EXPECT_TRUE(seen({0}));
    }
    // The other folder, missing at start, is picked up when it appears.
    std::filesystem::create_directories(product_ + "/VDB");
    // Index 0 must not appear here, although JDF lies in the same parent folder.
    EXPECT_TRUE(seen({1}));
    std::ofstream(product_ + "/VDB/data.vdb") << "v";
    EXPECT_TRUE(seen({1}));
}

TEST(VirusDataRescanDelayTest, ABurstActsOnceTenToElevenSecondsAfterTheLastChange) {
    auto clock = std::make_shared<ManualClock>();
    RunLoop loop(clock);
    std::vector<Clock::TimePoint> actions;
    VirusDataRescanDelay delay(loop, 10s, [&] { actions.push_back(clock->now()); });
    const auto advance = [&](Clock::Duration by) {
        clock->advance(by);
        loop.runFor(0s);
    };
    // The changes come at 0 to 5 s, and the last step leaves the clock at 6 s, so the last change
    // was one second before that.
    for (int change = 0; change < 6; ++change) {
        delay.changed();
        advance(1s);
    }
    const Clock::TimePoint last = clock->now() - 1s;
    // The clock runs on to 36 s. The action is due between 15 and 16 s, which leaves about 20 s in
    // which a second one would show.
    for (int second = 0; second < 30; ++second) {
        advance(1s);
    }
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_GE(actions[0] - last, 10s);
    EXPECT_LE(actions[0] - last, 11s);
    EXPECT_FALSE(delay.isPending());

    // A later change starts a new quiet period.
    delay.changed();
    // A single step of exactly 10 s is enough here, so the count, which includes the first action,
    // becomes 2.
    advance(10s);
    EXPECT_EQ(actions.size(), 2u);
}

} // namespace
} // namespace tavrel::rescan
