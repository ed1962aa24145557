// The icon's scan poll against the real TavrelAntiVirus: a default scan ("Scan This Mac",
// group 1) started for another user disables the item and runs the scanning animation for this
// user too; the poll never runs on the GUI thread.
#include "scanserver/app/tests/daemon_fixture.h"
#include "uiserver/menu_icon.h"
#include "uiserver/scan_poller.h"
#include "uiserver/tests/fake_status_item_view.h"

#include <QAction>
#include <gtest/gtest.h>
#include <thread>

namespace tavrel::uiserver {
namespace {

using ScanPollTest = scanserver::testing::DaemonFixture;

TEST_F(ScanPollTest, ScanThisMacDisabledWhileAnotherUsersDefaultScanRuns) {
    startDaemon();
    testing::FakeStatusItemView view;
    AgentPreferences preferences(QString::fromStdString(root_.path() + "/ui.conf"));
    testing::SilentShell shell;
    std::unique_ptr<ScanPoller> poller;
    MenuIconEnvironment environment = testing::quietEnvironment(view, preferences, shell);
    environment.requestScanPoll = [&] { poller->poll(); };
    HandleMenuIcon icon(environment);
    int answers = 0;
    const std::thread::id gui = std::this_thread::get_id();
    std::thread::id asked;
    poller = std::make_unique<ScanPoller>(
        [this](std::function<void()> task) { return loop_.post(std::move(task)); },
        [&](const ScanAnswers& got) {
            ++answers;
            icon.scanAnswers(got);
        },
        tavrel::testing::kPlainUserId,
        [&asked] {
            struct Recording : ScanQueries {
                Recording(std::unique_ptr<ScanQueries> real, std::thread::id* asked)
                    : real_(std::move(real)), asked_(asked) {}
                void ask(std::uint32_t uid,
                         std::function<void(const ScanAnswers&)> answered) override {
                    *asked_ = std::this_thread::get_id();
                    real_->ask(uid, std::move(answered));
                }
                std::unique_ptr<ScanQueries> real_;
                std::thread::id* asked_;
            };
            return std::make_unique<Recording>(ScanPoller::standardQueries()(), &asked);
        });
    icon.checkForRunningScans();
    ASSERT_TRUE(waitFor([&] { return answers > 0; }));
    EXPECT_NE(asked, gui);
    icon.validateMenuItems();
    EXPECT_TRUE(icon.scanThisMacItem()->isEnabled());
    EXPECT_FALSE(icon.isAnimating());

    // The administrator's default scan, of a file that keeps the engine busy.
    scanserver::testing::Client& client = connect();
    client.send(startMessage("SCAN-THIS-MAC", {longScanFolder()}, 1, 1));
    ASSERT_TRUE(waitFor([&] {
        icon.checkForRunningScans();
        // The two questions are asked one after the other: the scan may start between them.
        return !icon.scanThisMacItem()->isEnabled() && icon.isAnimating();
    })) << daemonLog();
    icon.validateMenuItems();
    EXPECT_FALSE(icon.scanThisMacItem()->isEnabled());
    EXPECT_TRUE(icon.isAnimating());
    EXPECT_TRUE(view.image.startsWith(QStringLiteral("scanning")));
    client.send({{"MessageType", "ScanCancel"}, {"ScanIdentifier", "SCAN-THIS-MAC"}});
    ASSERT_TRUE(waitFor([&] {
        icon.checkForRunningScans();
        return icon.scanThisMacItem()->isEnabled();
    }));
    poller.reset();
}

} // namespace
} // namespace tavrel::uiserver
