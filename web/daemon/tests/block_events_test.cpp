// The block-event service on a manual clock: batches, tickets, the cache, who may read, the
// records, and a fetch by the scan server's real client over the Distributed Objects layer.
#include "clients/web/block_event_client.h"
#include "clients/web/block_event_protocol.h"
#include "platform/ipc/exception.h"
#include "platform/log/capture.h"
#include "platform/notify/distributed_center.h"
#include "platform/runloop/clock.h"
#include "platform/runloop/run_loop.h"
#include "platform/testsupport/eventually.h"
#include "platform/testsupport/testsupport.h"
#include "web/daemon/block_page_notification_handler.h"
#include "web/daemon/tests/block_event_fetch.h"

#include <algorithm>
#include <future>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tavrel::web {
namespace {

using namespace std::chrono_literals;

// The two callers differ only in the second and third numbers, so when one is answered and the
// other refused, the user is the reason.
constexpr ipc::PeerCredentials kRoot{1, 0, 0};
constexpr ipc::PeerCredentials kPlainUser{1, testing::kPlainUserId, testing::kPlainUserId};

pl::Dictionary recordFor(int n) {
    const ScanResults results{1, false, "Phishing", 31, "h", "", ""};
    return blockEventRecord(results, "http://site" + std::to_string(n) + ".example/", "");
}

// Takes a record that has the blocked-site key, since the found value is dereferenced as it is. A
// value that isn't text reads as empty.
std::string site(const pl::Value& record) {
    return record.find(std::string(kBlockEventBlockedSiteKey))->stringOr("");
}

// Counts lines, not occurrences: a line that holds the text twice counts once.
std::size_t countContaining(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](auto& line) {
        return line.find(text) != std::string::npos;
    }));
}

// Time here moves only when a test advances the clock, and timers fire only when it then runs the
// loop. Member order matters: the clock comes before the loop that takes it, and the loop before
// the handler that takes it, so the handler is also destroyed while its loop still exists.
class BlockEventsTest : public ::testing::Test {
  protected:
    // Closes the open batch: five seconds on, then the loop fires the timer.
    void closeBatch() {
        clock->advance(kBlockEventCoalesceInterval);
        // Advancing the clock runs nothing by itself; this zero-length run gives the due timer its
        // turn.
        loop.runFor(0s);
    }
    // Leaves no batch open, so the next call starts a ticket of its own. The newest ticket stands
    // at the back of the list.
    std::string announceOne(int n) {
        handler.blockEventDidOccur(recordFor(n));
        closeBatch();
        return handler.tickets().back();
    }

    testing::ScopedRoot root;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    RunLoop loop{clock};
    log::ScopedLogCapture capture;
    HKBBlockPageNotificationHandler handler{loop};
};

TEST_F(BlockEventsTest, TwentyFiveInFiveSecondsMakeOneTicketOfTheFirstTwenty) {
    std::vector<std::string> announced;
    notify::DistributedNotificationCenter center(loop);
    auto observation = center.addObserver(
        std::string(kWebBlockNotification), std::string(kWebBlockNotificationSender),
        [&](const notify::DistributedNotification& notification) {
            announced.push_back(
                notification.userInfo.at(std::string(kWebBlockNotificationTicket)).stringOr(""));
        });
    // The events fall at 0, 100, ... 2400 ms, all inside one batch, and the clock ends at 2500 ms.
    for (int n = 0; n < 25; ++n) {
        handler.blockEventDidOccur(recordFor(n));
        clock->advance(100ms);
        loop.runFor(0s);
    }
    EXPECT_TRUE(handler.tickets().empty()) << "the batch closes five seconds after its first";
    // 5000 - 2500 leaves 2500 ms, which brings the clock to exactly five seconds after the first
    // event. A batch timed from its last event, at 2400 ms, would still be open here.
    clock->advance(kBlockEventCoalesceInterval - 2500ms);
    loop.runFor(0s);
    ASSERT_EQ(handler.tickets().size(), 1u);
    const std::string ticket = handler.tickets().front();
    EXPECT_EQ(ticket.size(), 36u);
    const std::optional<pl::Array> events = handler.blockEventsForTicket(ticket, kRoot);
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), 20u);
    EXPECT_EQ(site(events->front()), "http://site0.example/");
    EXPECT_EQ(site(events->back()), "http://site19.example/");
    // Events 20 to 24 found the batch full, and each logs its own line: 25 - 20 = 5. The text must
    // match the log letter for letter.
    EXPECT_EQ(countContaining(capture.messages(),
                              "More than 20 events occured withing 5.000000 seconds, ignoring "
                              "this event"),
              5u);
    // The announcement arrives through the loop, so the loop is run between looks.
    ASSERT_TRUE(
        testing::eventually([&] { return !announced.empty(); }, 10s, [&] { loop.runFor(10ms); }));
    EXPECT_EQ(announced, std::vector<std::string>{ticket});
}

TEST_F(BlockEventsTest, ABlockSixSecondsLaterStartsANewTicket) {
    const std::string first = announceOne(1);
    clock->advance(6s);
    loop.runFor(0s);
    // Six seconds with no batch open add no ticket: the count is still that of the first event.
    EXPECT_EQ(handler.tickets().size(), 1u);
    const std::string second = announceOne(2);
    EXPECT_NE(first, second);
    EXPECT_EQ(site(handler.blockEventsForTicket(second, kRoot)->front()), "http://site2.example/");
}

TEST_F(BlockEventsTest, TheTwentiethTicketEvictsTheOldest) {
    std::vector<std::string> tickets;
    for (int n = 0; n < 20; ++n) {
        tickets.push_back(announceOne(n));
    }
    const std::deque<std::string> held = handler.tickets();
    // Tickets 0 to 19 were made. Announcing the twentieth removed ticket 0, so 1 to 19 remain and
    // the cache holds 19 at rest, not 20.
    ASSERT_EQ(held.size(), 19u);
    EXPECT_EQ(std::vector<std::string>(held.begin(), held.end()),
              std::vector<std::string>(tickets.begin() + 1, tickets.end()));
    EXPECT_FALSE(handler.blockEventsForTicket(tickets.front(), kRoot));
    EXPECT_TRUE(handler.blockEventsForTicket(tickets.back(), kRoot)) << "just announced";
    EXPECT_EQ(
        countContaining(capture.messages(), "Event Cache full. Removing ticket " + tickets[0]), 1u);
}

TEST_F(BlockEventsTest, ReadsAnswerRootAloneAndOnlyForKnownTickets) {
    const std::string ticket = announceOne(7);
    const std::optional<pl::Array> first = handler.blockEventsForTicket(ticket, kRoot);
    // Reading doesn't use a ticket up: the second read must equal the first.
    const std::optional<pl::Array> second = handler.blockEventsForTicket(ticket, kRoot);
    ASSERT_TRUE(first);
    EXPECT_EQ(first, second);
    EXPECT_FALSE(handler.blockEventsForTicket("no-such-ticket", kRoot));
    EXPECT_EQ(countContaining(capture.messages(), "There are no events for ticket no-such-ticket"),
              1u);
    // The ticket is known and was just read as root, so this nullopt comes from the uid. An
    // unknown ticket gives the same answer, and only the log line tells the two apart.
    EXPECT_FALSE(handler.blockEventsForTicket(ticket, kPlainUser));
    EXPECT_EQ(countContaining(capture.messages(), "block events refused to uid 65534"), 1u);
}

TEST(BlockEventRecordTest, KindsGiveTheirDetectionTypeAndRuleId) {
    struct Case {
        ScanResults results;
        const char* detectionType;
        const char* ruleId;
        const char* threat;
    };
    // The first case carries 99 as its fourth value yet expects rule "0": a content block doesn't
    // pass that number on, while kinds 1 and 2 do. The last case has a null name, which must
    // become an empty threat name.
    const Case cases[] = {
        {{0, false, "Test-File/Standard", 99, nullptr, nullptr, nullptr},
         "content",
         "0",
         "Test-File/Standard"},
        {{1, false, "Phishing", 31, "h", "", ""}, "url", "31", "Phishing"},
        {{2, false, nullptr, 7, "h", "", ""}, "url", "7", ""},
    };
    for (const Case& c : cases) {
        const pl::Dictionary record = blockEventRecord(c.results, "http://b/", "http://r/");
        // The eight fields are the ones read below, so a field added to the record fails here. Of
        // the ID only the length is checked.
        EXPECT_EQ(record.size(), 8u);
        EXPECT_EQ(record.at("detectionType").stringOr(""), c.detectionType);
        EXPECT_EQ(record.at("ruleID").stringOr(""), c.ruleId);
        EXPECT_EQ(record.at("threatName").stringOr(""), c.threat);
        EXPECT_EQ(record.at("blockedSite").stringOr(""), "http://b/");
        EXPECT_EQ(record.at("referringURL").stringOr(""), "http://r/");
        EXPECT_EQ(record.at("action").stringOr(""), "blocked");
        EXPECT_EQ(record.at("idSource").stringOr(""), "KVQMWOSX");
        EXPECT_EQ(record.at("ID").stringOr("").size(), 25u);
    }
}

TEST_F(BlockEventsTest, AnUndeclaredSelectorIsRefused) {
    EXPECT_THROW(handler.eventRequestService()->invoke("deleteTicket:", {pl::Value("x")},
                                                       ipc::CallContext::local()),
                 ns::Exception);
}

// The scan server's client as root fetches over the wire; the same call as uid 65534 gets nil.
TEST_F(BlockEventsTest, TheRealClientFetchesATicketAndAPlainUserGetsNil) {
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0) << "the plain user must reach the sockets";
    handler.vendService();
    ASSERT_TRUE(handler.isVended());
    const std::string ticket = announceOne(3);

    // The client blocks its thread until the answer comes, so it gets a thread and loop of its own
    // while this thread runs the loop that serves it.
    auto fetched = std::async(std::launch::async, [&] {
        RunLoop clientLoop;
        notify::DistributedNotificationCenter center(clientLoop);
        HKBBlockEventClient client(&center);
        return testing::fetchBlockEvents(client, clientLoop, ticket);
    });
    ASSERT_TRUE(
        testing::eventually([&] { return fetched.wait_for(0s) == std::future_status::ready; }, 20s,
                            [&] { loop.runFor(10ms); }));
    const std::optional<pl::Array> events = fetched.get();
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), 1u);
    EXPECT_EQ(site(events->front()), "http://site3.example/");

    // Dropping root can't be undone, so it happens in a child process and the tests that follow
    // keep their rights.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The uid goes last: once it is dropped, the process may no longer change its groups.
        if (::setgroups(0, nullptr) != 0 || ::setgid(testing::kPlainUserId) != 0 ||
            ::setuid(testing::kPlainUserId) != 0) {
            ::_exit(3);
        }
        // The fork copied this thread's run loop; the client gets a thread of its own.
        int code = 4;
        std::thread([&] {
            try {
                RunLoop clientLoop;
                notify::DistributedNotificationCenter center(clientLoop);
                HKBBlockEventClient client(&center);
                // A nullopt gives 0, but so would a failed or absent service. The log line checked
                // at the end shows that the service was reached and refused.
                code = testing::fetchBlockEvents(client, clientLoop, ticket) ? 5 : 0;
            } catch (...) {
            }
        }).join();
        ::_exit(code);
    }
    int status = -1;
    // WNOHANG keeps this thread free to run the loop. A blocking wait would leave the child's call
    // unanswered, and the child would not end.
    ASSERT_TRUE(testing::eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; },
                                    20s, [&] { loop.runFor(10ms); }));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "5: the plain user read the records";
    EXPECT_TRUE(testing::eventually(
        [&] { return countContaining(capture.messages(), "block events refused to uid 65534"); },
        10s, [&] { loop.runFor(10ms); }));
}

} // namespace
} // namespace tavrel::web
