// The daemon's attach loop against a scripted extension on a manual clock: the first pass, the
// cadence of failed loads, another counterpart in place, and the extension going away.
#include "platform/log/capture.h"
#include "platform/paths/paths.h"
#include "platform/runloop/clock.h"
#include "platform/runloop/run_loop.h"
#include "platform/testsupport/testsupport.h"
#include "web/daemon/tests/fake_netsift.h"
#include "web/daemon/ztk_netsift_daemon.h"
#include "web/engine/contenttype/magic.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>

namespace tavrel::web {
namespace {

using namespace std::chrono_literals;
using testing::FakeNetsift;

// Counts lines, not occurrences: a line holding the text twice adds one.
std::size_t countContaining(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](auto& line) {
        return line.find(text) != std::string::npos;
    }));
}

class AttachTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ZTKNetsiftDaemon::Dependencies dependencies;
        dependencies.driver = std::make_unique<testing::FakeNetsiftDriver>(extension);
        dependencies.blockEvents = &blockEvents;
        daemon = ZTKNetsiftDaemon::init(loop, std::move(dependencies));
    }
    // Moves the manual clock, lets the loop run what has become due, then waits for the calls this
    // sent to the extension's thread, so expectations that follow see their results.
    void after(Clock::Duration by) {
        clock->advance(by);
        loop.runFor(0s);
        settle();
    }
    // Until the calls to the extension sent so far have answered (on the extension's thread).
    void settle() {
        ASSERT_TRUE(loop.runUntil([&] { return daemon->extensionIdle(); }, 10s));
    }
    // Counts from the fixture's start, lines logged while the daemon was made included, so
    // expectations later in a test are running totals.
    std::size_t logged(const std::string& text) const {
        return countContaining(capture.messages(), text);
    }

    // The order of these members matters: the capture exists before SetUp makes the daemon, so it
    // holds the lines of that step, and the daemon is declared last so that its pointer is
    // released before the loop and the block-event handler it was given.
    tavrel::testing::ScopedRoot root;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    RunLoop loop{clock};
    log::ScopedLogCapture capture;
    std::shared_ptr<FakeNetsift> extension = std::make_shared<FakeNetsift>();
    HKBBlockPageNotificationHandler blockEvents{loop};
    std::shared_ptr<ZTKNetsiftDaemon> daemon;
};

TEST_F(AttachTest, TheFirstPassIsSilentLoadsAndAttachesAtOnce) {
    // Only the first open is scripted to fail: open 1 finds no service, the load runs, and open 2
    // succeeds without another clock step, which gives one load and two opens.
    extension->openResults = {ENOENT};
    daemon->scheduleConfigure();
    after(kConfigureDelay);
    EXPECT_TRUE(daemon->isAttached());
    EXPECT_EQ(extension->loads, 1);
    EXPECT_EQ(extension->opens, 2);
    EXPECT_EQ(extension->registrations, (std::vector<std::vector<std::uint64_t>>{{4, 0}}));
    EXPECT_EQ(logged("Unable to find matching service from Netsift NKE"), 0u);
    // Attached: the settings (absent here) were read and the block events are served.
    EXPECT_EQ(extension->trustedCalls.size(), 1u);
    EXPECT_TRUE(blockEvents.isVended());
}

TEST_F(AttachTest, FailedLoadsAreLoggedAtTheFirstSixtyFirstAndHundredTwentyFirst) {
    extension->openDefault = ENOENT;
    extension->loadDefault = ENOENT;
    const std::string line = "ERROR! Unable to load TavrelNetsift.";
    daemon->configure();
    settle();
    EXPECT_EQ(logged(line), 1u);
    // Checked on both sides of the wait: nothing new after 59 s, the second load at 60 s.
    after(kFailedLoadWait - 1s);
    EXPECT_EQ(extension->loads, 1) << "a failed load waits 60 s";
    after(1s);
    EXPECT_EQ(extension->loads, 2);
    // Two passes have missed the service by now, but the first one is silent, so one line is
    // expected.
    EXPECT_EQ(logged("Unable to find matching service from Netsift NKE"), 1u);
    struct Step {
        int loads;
        std::size_t lines;
    };
    // The state carries over from step to step, and the line comes with failures 1, 61 and 121.
    // Each pair checks the last silent load and the next logged one: 60 loads still give 1 line,
    // 61 give 2.
    for (const Step step : {Step{60, 1}, Step{61, 2}, Step{120, 2}, Step{121, 3}}) {
        while (extension->loads < step.loads) {
            after(kFailedLoadWait);
        }
        EXPECT_EQ(logged(line), step.lines) << "after " << step.loads << " loads";
    }
    EXPECT_FALSE(daemon->isAttached());
}

TEST_F(AttachTest, ALoadThatSucceedsWhileOpeningFailsIsRetriedAfterASecond) {
    extension->openDefault = EACCES;
    daemon->configure();
    settle();
    // Open 1 is refused, the load succeeds, and open 2 follows at once and is refused too; only
    // then does the one-second wait begin.
    EXPECT_EQ(extension->opens, 2) << "the first successful load is followed at once";
    after(kLoadedButClosedWait - 1ms);
    EXPECT_EQ(extension->opens, 2);
    after(1ms);
    EXPECT_EQ(extension->opens, 3);
    // Unlike a missing service on the first pass, a refused open is logged each time: three opens,
    // three lines.
    EXPECT_EQ(logged("Unable to open connection to Netsift NKE"), 3u);
}

// Registering succeeds while another root process is the counterpart; the selectors fail.
TEST_F(AttachTest, AnotherCounterpartInPlaceIsLoggedClosedAndRetried) {
    // The open and the registration go through, so the refusal shows only when the trusted
    // addresses are sent; the daemon must then close the client it had opened.
    extension->trustedResult = kernel::kIOReturnError;
    daemon->configure();
    settle();
    EXPECT_EQ(logged("Netsift NKE refused setTrustedIPAddresses"), 1u);
    EXPECT_FALSE(daemon->isAttached());
    EXPECT_EQ(extension->closes, 1);
    // This refusal takes the long wait of a failed load, not the short one: still one open after
    // 59 s, the second at 60 s.
    after(kFailedLoadWait - 1s);
    EXPECT_EQ(extension->opens, 1);
    extension->trustedResult = kernel::kIOReturnSuccess;
    after(1s);
    EXPECT_EQ(extension->opens, 2);
    EXPECT_TRUE(daemon->isAttached());
    // One refused call and one accepted call.
    EXPECT_EQ(extension->trustedCalls.size(), 2u);
}

// A user client given up on (its host did not answer in time) stays the stopped host's
// counterpart until the host runs again: the refusal that follows is tried again after a second.
TEST_F(AttachTest, ARefusalRightAfterGivingUpItsOwnClientIsTriedAgainAfterASecond) {
    daemon->configure();
    settle();
    ASSERT_TRUE(daemon->isAttached());
    // Two answers in a row: the IPC error makes the daemon give up its client and open another,
    // whose first call is then refused. The retry after that finds the script used up and
    // succeeds.
    extension->trustedResults = {kernel::kIOReturnIPCError, kernel::kIOReturnError};
    daemon->nkeSetTrustedIPAddresses();
    // Waiting for the log line ties the end of the wait to the second answer, not merely to the
    // loss of the first client.
    ASSERT_TRUE(loop.runUntil(
        [&] {
            return logged("Netsift NKE refused setTrustedIPAddresses") == 1 &&
                   daemon->extensionIdle() && !daemon->isAttached();
        },
        10s));
    const int opens = extension->opens;
    // The short wait is enough here, where a refusal with no client given up before it waits the
    // full 60 s.
    after(kLoadedButClosedWait);
    EXPECT_EQ(extension->opens, opens + 1);
    EXPECT_TRUE(daemon->isAttached());
}

TEST_F(AttachTest, TheExtensionGoingAwayStartsTheAttachAgain) {
    struct Case {
        const char* name;
        std::function<void()> goAway;
    };
    // The loss is noticed in two ways: in the first case the link's thread sees the socket close
    // with no call under way, in the second the answer to a call reports it.
    const Case cases[] = {
        {"the user client hangs up", [&] { extension->hostEnd.reset(); }},
        {"a selector answers kIOReturnIPCError",
         [&] {
             extension->trustedResults = {kernel::kIOReturnIPCError};
             daemon->nkeSetTrustedIPAddresses();
         }},
    };
    daemon->configure();
    settle();
    ASSERT_TRUE(daemon->isAttached());
    for (const Case& c : cases) {
        // Taken anew for each case, because the second starts from the attach that the first one
        // brought about.
        const int opens = extension->opens;
        const std::size_t trusted = extension->trustedCalls.size();
        c.goAway();
        ASSERT_TRUE(loop.runUntil(
            [&] {
                // The daemon may still look attached and idle right after the loss, so without the
                // higher open count the wait could end before the loss was noticed.
                return daemon->extensionIdle() && daemon->isAttached() && extension->opens > opens;
            },
            10s))
            << c.name;
        EXPECT_TRUE(daemon->isAttached()) << c.name;
        EXPECT_GT(extension->trustedCalls.size(), trusted) << c.name << ": subnets sent again";
        // Totals over the whole test: a newly opened client has to be registered again, one
        // registration for each open.
        EXPECT_EQ(extension->registrations.size(), static_cast<std::size_t>(extension->opens))
            << c.name;
    }
}

// The daemon reads its bundle's magic file when it is made; the fixture's root has no bundle.
TEST_F(AttachTest, ContentTypesComeFromTheBundleOrTheLogSaysWhyNot) {
    const std::string missing =
        "Unable to access magic.mime.  Expect some impairment to streaming functionality.";
    // This line comes from the daemon made in SetUp, before the bundle exists.
    EXPECT_EQ(logged(missing), 1u);

    const std::string resources = paths::resolve(paths::kTavrelWebDBundle) + "/Contents/Resources";
    std::filesystem::create_directories(resources);
    std::filesystem::copy_file(TAVREL_WEBD_MAGIC_FILE, resources + "/magic.mime");
    const auto withBundle = ZTKNetsiftDaemon::init(loop, {});
    // Still one line: making a second daemon with the file in place adds none.
    EXPECT_EQ(logged(missing), 1u);
    // The length of 9 covers the eight visible characters and the newline, without the terminating
    // zero.
    EXPECT_EQ(ZTK::Statics::getStatics().magic().type(nullptr, "%PDF-1.7\n", 9), "application/pdf");
}

} // namespace
} // namespace tavrel::web
