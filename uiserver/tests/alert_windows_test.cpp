// The alert windows on the offscreen platform: the body and window height follow the text with
// the top edge fixed, the threat alert's reset follows the timer on the
// loop's clock, and the shell's invocations run from the buttons.
#include "uiserver/alert_windows.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <gtest/gtest.h>

namespace tavrel::uiserver {
namespace {

using namespace std::chrono_literals;

// Drives both alert windows through their calls and button clicks, then reads back labels, size,
// position and visibility. The fixture ties the panel to a run loop on a manual clock and counts
// the invocations; a test advances the clock and then runs the loop to let the timer act. The
// panel keeps one window and one set of seen ids, so later alerts in a test build on earlier ones.
// The device alert has a window of its own and takes neither loop nor invocations.
pl::Dictionary threat(std::uint64_t id, const std::string& name) {
    pl::Dictionary component{{"FilePath", pl::Value("/nonexistent/" + name)}};
    return pl::Dictionary{{"ThreatId", pl::Value(id)},
                          {"ThreatName", pl::Value(name)},
                          {"Actions", pl::Value(pl::Array{pl::Value(std::int64_t{2})})},
                          {"ThreatComponents", pl::Value(pl::Array{pl::Value(component)})}};
}

class AlertWindowsTest : public ::testing::Test {
  protected:
    // The order of these members matters: the panel uses the loop and the loop uses the clock, so
    // each is built before its user and destroyed after it.
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    RunLoop loop_{clock_};
    OnAccessAlertPanel panel_{loop_, [](const std::string&) { return false; }};
    int resets_ = 0;
    int quarantines_ = 0;
    void SetUp() override {
        panel_.setResetIconInvocation([this] { ++resets_; });
        panel_.setQuarantineInvocation([this] { ++quarantines_; });
    }
};

TEST_F(AlertWindowsTest, HeightFollowsTheTextTopEdgeFixed) {
    AlertWindow& window = panel_.window();
    panel_.displayAlertForThreat(threat(1, "Short"), std::nullopt);
    ASSERT_TRUE(window.isVisible());
    EXPECT_FALSE(window.windowIcon().isNull()) << "the application's icon in the frame";
    // A known position, so that a window growing or shrinking from the wrong edge shows up as a y
    // other than 80.
    window.move(100, 80);
    const int shortHeight = window.height();
    EXPECT_GE(shortHeight, window.windowOrigHeight());
    std::string longMessage;
    for (int line = 0; line < 12; ++line) {
        longMessage += "Please call the help desk on extension 1234 before opening anything.\n";
    }
    panel_.displayAlertForThreat(threat(2, "Long"), longMessage);
    EXPECT_GT(window.height(), shortHeight + 100);
    // The body takes all of the growth: a window 150 pixels above its original height must have a
    // body 150 pixels above its own.
    EXPECT_EQ(window.messageBody()->height(),
              window.height() - window.windowOrigHeight() + window.textFieldOrigHeight());
    EXPECT_EQ(window.y(), 80);
    panel_.displayAlertForThreat(threat(3, "Short again"), std::nullopt);
    // The third alert has the several-threats wording, so its height may differ a little from the
    // first; 20 pixels allow for that.
    EXPECT_LT(window.height(), shortHeight + 20);
    EXPECT_EQ(window.y(), 80);
    EXPECT_EQ(window.x(), 100);
}

// The reset comes from the 300-s timer on the loop's clock only; closing the window keeps the
// count.
TEST_F(AlertWindowsTest, ResetOnTheTimerOnly) {
    AlertWindow& window = panel_.window();
    panel_.displayAlertForThreat(threat(1, "First"), std::nullopt);
    QTest::mouseClick(window.closeButton(), Qt::LeftButton);
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(resets_, 1);
    // One second short of the period. Running the loop for 0 s lets a due timer fire without more
    // time passing, and none may be due yet.
    clock_->advance(299s);
    loop_.runFor(0s);
    panel_.displayAlertForThreat(threat(1, "First"), std::nullopt);
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(resets_, 2); // the repeat clears the icon's threat look again
    panel_.displayAlertForThreat(threat(2, "Second"), std::nullopt);
    EXPECT_EQ(window.messageBody()->text().contains(QStringLiteral("2 threats have been detected")),
              true);
    // This makes 300 s since the first alert. The repeat and the second threat, both at 299 s,
    // must not have restarted the timer, or it would fire only at 599 s.
    clock_->advance(1s);
    loop_.runFor(0s);
    EXPECT_EQ(panel_.state().threatCount(), 0u);
    // With the ids forgotten, the same threat opens a new period and is named again instead of
    // being counted as a third.
    panel_.displayAlertForThreat(threat(1, "First"), std::nullopt);
    EXPECT_TRUE(window.messageBody()->text().contains(QStringLiteral("First has been detected")));
}

TEST_F(AlertWindowsTest, QuarantineButtonAndLiteralNames) {
    AlertWindow& window = panel_.window();
    // Both the name and the administrator's message carry markup, and both must reach the label
    // escaped, or it would draw them in bold.
    panel_.displayAlertForThreat(threat(1, "<b>x</b>"), std::string("<b>admin</b>"));
    EXPECT_EQ(window.messageTitle()->text(), QStringLiteral("Threat detected by Tavrel"));
    EXPECT_TRUE(window.messageBody()->text().contains(QStringLiteral("&lt;b&gt;x&lt;/b&gt;")));
    EXPECT_TRUE(window.messageBody()->text().contains(QStringLiteral("&lt;b&gt;admin")));
    EXPECT_FALSE(window.messageBody()->text().contains(QStringLiteral("<b>")));
    // One click does three things: it runs the quarantine invocation, runs the icon reset as the
    // close button does, and hides the window.
    QTest::mouseClick(window.quarantineButton(), Qt::LeftButton);
    EXPECT_EQ(quarantines_, 1);
    EXPECT_EQ(resets_, 1);
    EXPECT_FALSE(window.isVisible());
}

TEST_F(AlertWindowsTest, DeviceAlertShowsLinksOnlyForWebAddresses) {
    KVQDeviceControlAlertController alert;
    const pl::Array events{pl::Value(
        pl::Dictionary{{"com.tavrel.devctrl.device.right", pl::Value(std::int64_t{2})},
                       {"com.tavrel.devctrl.device.devicetype", pl::Value(std::int64_t{1})}})};
    alert.displayAlertForEvents(events, std::string("Ask <a href=\"https://it.example/\">IT</a> "
                                                    "or <a href=\"file:///etc\">here</a>."));
    ASSERT_TRUE(alert.window().isVisible());
    EXPECT_EQ(alert.window().messageTitle()->text(), QStringLiteral("Devices blocked"));
    const QString body = alert.window().messageBody()->text();
    EXPECT_TRUE(body.contains(QStringLiteral("<a href=\"https://it.example/\">IT</a>")));
    EXPECT_TRUE(body.contains(QStringLiteral("&lt;a href=&quot;file:///etc&quot;&gt;here")));
    // With this flag QLabel opens a clicked link itself, so addresses have to be filtered when the
    // text is built.
    EXPECT_TRUE(alert.window().messageBody()->openExternalLinks());
    QTest::mouseClick(alert.window().closeButton(), Qt::LeftButton);
    EXPECT_FALSE(alert.window().isVisible());
    // Without events there is nothing to say, so the window closed above must not come back with
    // its old text.
    alert.displayAlertForEvents({}, std::nullopt);
    EXPECT_FALSE(alert.window().isVisible());
}

} // namespace
} // namespace tavrel::uiserver
