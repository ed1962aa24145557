#include "desktop/common/observed_notifications.h"
#include "platform/notify/tests/helper_process.h"
#include "platform/runloop/run_loop.h"
#include "platform/testsupport/testsupport.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <gtest/gtest.h>
#include <memory>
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
    // delivered or refused, and the socket's short queue never fills. Each poster is one process
    // that posts a name a line: a program started for each post made the test as slow as a busy
    // machine starts programs.
    std::atomic<int> marksHeard = 0;
    std::atomic<bool> postingEnded = false;
    std::string postingFault;
    std::mutex mutex;
    std::condition_variable markArrived;
    auto marks =
        center.addObserver("com.tavrel.test.mark", "", [&](const notify::DistributedNotification&) {
            std::lock_guard lock(mutex);
            ++marksHeard;
            markArrived.notify_all();
        });
    std::thread posting([&] {
        std::vector<std::unique_ptr<notify::testing::Helper>> helpers;
        for (const uid_t poster : posters) {
            helpers.push_back(std::make_unique<notify::testing::Helper>(
                std::vector<std::string>{"post-lines", "--uid", std::to_string(poster)}, true));
        }
        int marksSent = 0;
        for (const ObservedNotification& entry : observedNotifications()) {
            for (std::size_t index = 0; index < std::size(posters) && postingFault.empty();
                 ++index) {
                const std::string context =
                    std::string(entry.name) + " by uid " + std::to_string(posters[index]);
                if (!helpers[index]->writeLine(std::string(entry.name))) {
                    postingFault = "the poster has gone before " + context;
                } else if (const std::string said = helpers[index]->readLine(60s);
                           said != "posted") {
                    postingFault = "the poster said \"" + said + "\" to " + context;
                } else if (!center.post("com.tavrel.test.mark")) {
                    postingFault = "cannot post the mark after " + context;
                } else {
                    ++marksSent;
                    std::unique_lock lock(mutex);
                    if (!markArrived.wait_for(lock, 60s, [&] { return marksHeard >= marksSent; })) {
                        postingFault = "the mark after " + context + " was not heard";
                    }
                }
            }
        }
        postingEnded = true;
        // A task wakes the loop to look at the flag.
        loop.post([] {});
    });
    // Each step above is bounded on its own; the loop delivers until the last one has ended.
    loop.runUntil([&] { return postingEnded.load(); }, std::chrono::hours(1));
    posting.join();
    const int expectedMarks = static_cast<int>(observedNotifications().size() * std::size(posters));
    ASSERT_TRUE(postingFault.empty()) << postingFault;
    ASSERT_EQ(marksHeard, expectedMarks);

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
