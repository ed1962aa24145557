// The application-control and device-control panes against a real TavrelConfigD.
#include "app/preferences/control_settings.h"
#include "app/preferences/tests/preferences_fixture.h"

namespace tavrel::app {
namespace {

using namespace std::chrono_literals;
using testing::PreferencesTest;

// Checks both directions between two check boxes and the daemon's settings. A test sets a box and
// calls the pane's handler, then reads the key back; next it writes the key through another client
// and expects the box to follow. Each test starts from a running daemon, and the two helpers build
// a new client for the service in question, so reads do not go through the pane's own state.
class ControlPanesTest : public PreferencesTest {
  protected:
    void SetUp() override {
        PreferencesTest::SetUp();
        startConfigDaemon();
    }
    static std::shared_ptr<KVQGlobalSettingsClient> deviceControl() {
        return std::make_shared<KVQGlobalSettingsClient>(kKVQDeviceControlServiceName);
    }
    static std::shared_ptr<KVQGlobalSettingsClient> appControl() {
        return std::make_shared<KVQGlobalSettingsClient>(kKVQAppControlServiceName);
    }
};

// Two conditions have to hold before the box can be used: authorization and ZRCScanningEnabled.
// The test drops each in turn and expects a disabled box. ScanningEnabled is the separate on/off
// value behind the tick.
TEST_F(ControlPanesTest, DeviceControlIsLiveOnlyWhileTheConsoleSwitchedItOn) {
    KVQDeviceControlSettings pane;
    pane.setAuthorization(true);
    EXPECT_FALSE(pane.checkbox()->isEnabled()) << "ZRCScanningEnabled NO, though authorized";

    writeElsewhere(deviceControl(), pl::Value(true), "ZRCScanningEnabled");
    EXPECT_TRUE(pane.checkbox()->isEnabled()) << "enabled at once by the change from elsewhere";
    pane.setAuthorization(false);
    EXPECT_FALSE(pane.checkbox()->isEnabled());
    pane.setAuthorization(true);

    const std::size_t from = changes.size();
    // setCheckState does not emit clicked, so the test calls the pane's handler itself.
    pane.checkbox()->setCheckState(Qt::Checked);
    pane.setDeviceControlState();
    ASSERT_TRUE(stored("ScanningEnabled", from));
    EXPECT_EQ(deviceControl()->boolForKeyIfAnswered("ScanningEnabled"), std::optional<bool>(true));
    writeElsewhere(deviceControl(), pl::Value(false), "ScanningEnabled");
    EXPECT_EQ(pane.checkbox()->checkState(), Qt::Unchecked);
}

TEST_F(ControlPanesTest, ApplicationControlWritesAndFollowsItsKey) {
    KVQAppControlSettings pane;
    pane.setAuthorization(true);
    ASSERT_EQ(pane.checkbox()->checkState(), Qt::Unchecked);
    const std::size_t from = changes.size();
    pane.checkbox()->setCheckState(Qt::Checked);
    pane.setAppControlState();
    ASSERT_TRUE(stored("ac:onAccess", from));
    EXPECT_EQ(appControl()->boolForKeyIfAnswered("ac:onAccess"), std::optional<bool>(true));
    writeElsewhere(appControl(), pl::Value(false), "ac:onAccess");
    EXPECT_EQ(pane.checkbox()->checkState(), Qt::Unchecked);
}

TEST_F(ControlPanesTest, AnUnreachableServiceShowsBothOffAndDeviceControlDisabled) {
    stopConfigDaemon();
    KVQAppControlSettings app;
    KVQDeviceControlSettings device;
    // Authorization is granted so that a disabled box here can come from the unanswered service
    // alone.
    device.setAuthorization(true);
    EXPECT_EQ(app.checkbox()->checkState(), Qt::Unchecked);
    EXPECT_EQ(device.checkbox()->checkState(), Qt::Unchecked);
    EXPECT_FALSE(device.checkbox()->isEnabled());
}

} // namespace
} // namespace tavrel::app
