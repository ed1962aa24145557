// The pane base: which change notifications reach a pane, the check-box conversions, and a hung
// configuration service that is counted gone after one bounded wait.
#include "app/preferences/nimbrel_settings.h"
#include "app/preferences/tests/preferences_fixture.h"

namespace tavrel::app {
namespace {

using namespace std::chrono_literals;
using testing::PreferencesTest;

class RecordingPane final : public KVQPreferenceSettings {
  public:
    RecordingPane() { setView(new QWidget); }
    // Only records the key, in order of arrival, so a test sees exactly what the base class let
    // through.
    void globalSettingModified(const std::string& key) override { keys.push_back(key); }
    std::vector<std::string> keys;
};

class PaneBaseTest : public PreferencesTest {
  protected:
    // Sends what a settings change would announce, with a sender of the test's choice and without
    // any daemon or stored value.
    void post(const std::string& key, const std::string& source) {
        pl::Dictionary info{{KVQGlobalSettingsKeyModified, pl::Value(key)},
                            {KVQGlobalSettingsModifiedSource, pl::Value(source)}};
        ASSERT_TRUE(notify::DistributedNotificationCenter::defaultCenter().post(
            KVQGlobalSettingsDidChangeNotification, {}, info));
    }
};

TEST_F(PaneBaseTest, OnlyOtherSendersChangesReachThePanesOfEveryInstance) {
    RecordingPane first;
    RecordingPane second;
    post("InArchives", std::string(kGuiSender));
    post("NetworkVolumes", std::string(kDefaultsSender));
    post("AutoLaunch", "com.tavrel.preconfig");
    ASSERT_TRUE(waitFor([&] { return first.keys.size() == 2 && second.keys.size() == 2; }));
    // Both panes already have their two keys; running on gives an unwanted third one the chance to
    // arrive and fail the comparisons below.
    loop.runFor(50ms);
    const std::vector<std::string> expected{"NetworkVolumes", "AutoLaunch"};
    EXPECT_EQ(first.keys, expected);
    EXPECT_EQ(second.keys, expected);
}

TEST(PaneBaseCellStates, ConvertBothWays) {
    EXPECT_EQ(KVQPreferenceSettings::cellStateValueForBool(true), Qt::Checked);
    EXPECT_EQ(KVQPreferenceSettings::cellStateValueForBool(false), Qt::Unchecked);
    EXPECT_TRUE(KVQPreferenceSettings::boolValueForCellState(Qt::Checked));
    // A partly ticked box counts as true, so the conversion does not round-trip: PartiallyChecked
    // becomes true, and true becomes Checked.
    EXPECT_TRUE(KVQPreferenceSettings::boolValueForCellState(Qt::PartiallyChecked));
    EXPECT_FALSE(KVQPreferenceSettings::boolValueForCellState(Qt::Unchecked));
}

TEST_F(PaneBaseTest, AHungServiceIsWaitedForOnceThenCountedGoneUntilItStartsAgain) {
    startConfigDaemon();
    KVQNimbrelSettings pane;
    // Ticked before the daemon is frozen, so that a box cleared by the failed read would be
    // noticed below.
    ASSERT_EQ(pane.checkbox()->checkState(), Qt::Checked);
    // SIGSTOP leaves the process and its connections in place, so a call meets silence and not a
    // refused or closed connection.
    ASSERT_EQ(::kill(configDaemonPid(), SIGSTOP), 0);

    pane.globalSettingModified("NimbrelEnabled"); // one read: the bounded wait
    EXPECT_TRUE(SettingsReach::shared().isGone(SettingsDomain::Common));
    EXPECT_EQ(pane.checkbox()->checkState(), Qt::Checked) << "the control keeps its state";
    std::shared_ptr<KVQGlobalSettingsClient> probe = KVQPreferenceSettings::commonSettingsProxy();
    EXPECT_EQ(probe->timeout(), std::optional<double>(kGuiSettingsTimeoutSeconds));

    ::kill(configDaemonPid(), SIGCONT);
    stopConfigDaemon();
    startConfigDaemon(); // its start-up notification
    // Needs no wait of its own: startConfigDaemon() returns only after the fixture has heard all
    // four start-up notifications.
    EXPECT_FALSE(SettingsReach::shared().isGone(SettingsDomain::Common));
}

// A daemon that was stopped and goes on (no restart, no start-up notification) is found again by
// the read that watches it, and the listeners hear both changes.
TEST_F(PaneBaseTest, AStoppedServiceThatGoesOnIsReachableAgainAndListenersHearIt) {
    startConfigDaemon();
    KVQNimbrelSettings pane;
    // Declared before the listener that writes to it, so it outlives the registration.
    std::vector<bool> heard;
    const auto listener =
        SettingsReach::shared().addListener([&](bool reachable) { heard.push_back(reachable); });
    ASSERT_EQ(::kill(configDaemonPid(), SIGSTOP), 0);
    pane.globalSettingModified("NimbrelEnabled");
    EXPECT_TRUE(SettingsReach::shared().isGone(SettingsDomain::Update))
        << "one daemon serves every settings service";
    // A single entry: listeners hear of the loss once, although more than one settings domain is
    // now counted gone.
    EXPECT_EQ(heard, std::vector<bool>{false});

    ASSERT_EQ(::kill(configDaemonPid(), SIGCONT), 0);
    // The test makes no read itself here; it only turns the loop so that the watching read can get
    // its answer.
    ASSERT_TRUE(waitFor([] { return !SettingsReach::shared().anyGone(); }));
    // The outer parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(heard, (std::vector<bool>{false, true}));
}

} // namespace
} // namespace tavrel::app
