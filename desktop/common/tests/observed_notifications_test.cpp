#include "desktop/common/observed_notifications.h"
#include "platform/runloop/run_loop.h"
#include "platform/testsupport/program_run.h"
#include "platform/testsupport/testsupport.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>

namespace tavrel::app {
namespace {

using namespace std::chrono_literals;

// The programs' own user in this test: neither root nor the plain user, so that the three
// posters below are three different rules' cases.
constexpr uid_t kOwnUid = 65533;

const char* nameOf(Posters posters) {
    switch (posters) {
    case Posters::RootOnly:
        return "root only";
    case Posters::OwnUser:
        return "own user";
    case Posters::Anyone:
        return "anyone";
    }
    return "?";
}

bool accepts(Posters posters, uid_t poster) {
    switch (posters) {
    case Posters::RootOnly:
        return poster == 0;
    case Posters::OwnUser:
        return poster == kOwnUid;
    case Posters::Anyone:
        return true;
    }
    return false;
}

// Every observed name, posted by root, by the programs' own user and by another user from
// processes of their own: each observer hears exactly the posters its rule names.
TEST(ObservedNotifications, EachNameHearsExactlyItsPosters) {
    testing::ScopedRoot root;
    RunLoop loop;
    notify::DistributedNotificationCenter center(loop);
    std::set<std::pair<std::string, uid_t>> heard;
    std::vector<notify::DistributedNotificationCenter::Registration> registrations;
    for (const ObservedNotification& entry : observedNotifications()) {
        std::string error;
        registrations.push_back(observeNotification(
            center, entry.name,
            [&heard](const notify::DistributedNotification& notification) {
                heard.insert({notification.name, notification.senderUid});
            },
            kOwnUid, &error));
        ASSERT_TRUE(registrations.back()) << error;
    }
    // An observer without the table, as the programs' observers were: it hears every post.
    std::size_t unfiltered = 0;
    auto everyone =
        center.addObserver("", "", [&unfiltered](const notify::DistributedNotification& n) {
            if (postersOf(n.name)) {
                ++unfiltered;
            }
        });
    const uid_t posters[] = {0, kOwnUid, testing::kPlainUserId};
    // The posters reach the notify folder under the temporary root.
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);

    // One post at a time, each followed by a mark of ours: datagrams to one socket arrive in the
    // order they were sent, so once the loop hears the mark the post before it has been
    // delivered or refused, and the socket's short queue never fills.
    std::atomic<int> marksHeard = 0;
    std::atomic<bool> postsFailed = false;
    std::mutex mutex;
    std::condition_variable markArrived;
    auto marks =
        center.addObserver("com.tavrel.test.mark", "", [&](const notify::DistributedNotification&) {
            std::lock_guard lock(mutex);
            ++marksHeard;
            markArrived.notify_all();
        });
    int marksSent = 0;
    std::thread posting([&] {
        for (const ObservedNotification& entry : observedNotifications()) {
            for (const uid_t poster : posters) {
                const testing::ProgramRun run =
                    testing::runProgram({TAVREL_NOTIFY_HELPER, "post", "--uid",
                                         std::to_string(poster), std::string(entry.name)});
                if (run.status != 0 || !center.post("com.tavrel.test.mark")) {
                    postsFailed = true;
                    return;
                }
                ++marksSent;
                std::unique_lock lock(mutex);
                if (!markArrived.wait_for(lock, 30s, [&] { return marksHeard >= marksSent; })) {
                    postsFailed = true;
                    return;
                }
            }
        }
    });
    const int expectedMarks = static_cast<int>(observedNotifications().size() * std::size(posters));
    const bool allHeard =
        loop.runUntil([&] { return postsFailed || marksHeard == expectedMarks; }, 120s);
    posting.join();
    ASSERT_TRUE(allHeard && !postsFailed);

    // 22 names posted by three users: all 66 reach an observer without the table, 24 with it.
    EXPECT_EQ(unfiltered, static_cast<std::size_t>(expectedMarks));
    std::size_t accepted = 0;
    for (const ObservedNotification& entry : observedNotifications()) {
        for (const uid_t poster : posters) {
            accepted += accepts(entry.posters, poster) ? 1 : 0;
        }
    }
    EXPECT_EQ(heard.size(), accepted);
    std::printf("posts heard without the table: %zu, with it: %zu\n", unfiltered, heard.size());
    for (const ObservedNotification& entry : observedNotifications()) {
        for (const uid_t poster : posters) {
            EXPECT_EQ(heard.contains({std::string(entry.name), poster}),
                      accepts(entry.posters, poster))
                << entry.name << " (" << nameOf(entry.posters) << ") posted by uid " << poster;
        }
    }
}

TEST(ObservedNotifications, NamesOutsideTheTableAreRefused) {
    EXPECT_FALSE(postersOf("com.tavrel.test.unknown"));
    EXPECT_THROW(observerOptionsFor("com.tavrel.test.unknown", kOwnUid), std::logic_error);
    EXPECT_EQ(observerOptionsFor("com.tavrel.gui.quit", kOwnUid).acceptedUids,
              std::vector<uid_t>{0});
    EXPECT_EQ(observerOptionsFor("com.tavrel.ui.menuicon.query", kOwnUid).acceptedUids,
              std::vector<uid_t>{kOwnUid});
    EXPECT_FALSE(observerOptionsFor("QDMScanExecutionStateChange", kOwnUid).acceptedUids);
}

} // namespace
} // namespace tavrel::app
