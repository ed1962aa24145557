// The preferences window as a user's program beside the real daemons: real_daemons_test.cpp runs
// one of these tests as root, the administrators' group user or the plain user. Each prints what
// it found.
#include "app/preferences/logging_settings.h"
#include "app/preferences/onaccess_settings.h"
#include "app/preferences/preferences_window.h"
#include "app/testsupport/scripted_dialogs.h"
#include "foundation/distantobject/distant_object.h"
#include "platform/security/polkit_authorization.h"
#include "scanserver/service/scan_server_service.h"

#include <QSettings>
#include <gtest/gtest.h>
#include <iostream>

using namespace std::chrono_literals;

namespace tavrel::app {
namespace {

class RealDaemonsGui : public ::testing::Test {
  protected:
    void SetUp() override {
        QSettings().clear();
        DialogService::setShared(std::make_unique<testing::ScriptedDialogs>());
        dialogs = static_cast<testing::ScriptedDialogs*>(&DialogService::shared());
        window =
            std::make_unique<KVQPreferencesWindow>(loop, security::chooseAuthorizationBackend());
        logging = static_cast<KVQLoggingSettings*>(window->pane("com.tavrel.Logging"));
        onAccess = static_cast<KVQOnAccessSettings*>(window->pane("com.tavrel.OnAccess"));
    }
    void TearDown() override { window.reset(); }

    // Conditions on the daemons are looked at every 20 ms.
    bool waitFor(const std::function<bool()>& done, std::chrono::seconds timeout = 60s) {
        Timer poll = loop.addRepeatingTimer(20ms, [] {});
        return loop.runUntil(done, timeout);
    }
    static void say(const std::string& what) { std::cout << what << std::endl; }

    RunLoop loop;
    testing::ScriptedDialogs* dialogs = nullptr;
    std::unique_ptr<KVQPreferencesWindow> window;
    KVQLoggingSettings* logging = nullptr;
    KVQOnAccessSettings* onAccess = nullptr;
};

TEST_F(RealDaemonsGui, AdminClearsTheLog) {
    ASSERT_TRUE(waitFor([&] { return window->isAuthorized(); }));
    ASSERT_TRUE(logging->clearButton()->isEnabled());
    dialogs->script({AlertReturn::Alternate, false}); // "Yes"
    logging->clearButton()->click();
    ASSERT_TRUE(waitFor([&] { return !dialogs->shown().empty(); }));
    loop.runFor(0s);
    EXPECT_EQ(dialogs->shown().size(), 1u) << "no error alert";
    say("admin cleared the log");
}

TEST_F(RealDaemonsGui, PlainUserStaysLockedAndCannotClear) {
    ASSERT_TRUE(waitFor([&] { return window->authorizationView()->hasReported(); }));
    EXPECT_FALSE(window->isAuthorized());
    EXPECT_FALSE(logging->clearButton()->isEnabled());
    EXPECT_FALSE(onAccess->statusButton()->isEnabled());
    say("plain user locked");
    // Past the lock: the call itself, then a question on the same connection, which the server
    // answers only after it has dealt with the call.
    ScanServerProtocol();
    TavrelDistantObject server(std::string(kScanServerDOName), std::string(kScanServerProtocolName),
                               std::nullopt);
    server.forward("purgeLogFile", {});
    ASSERT_TRUE(server.forwardIfAnswered("shouldDisplayActiveScanAnimationForUID:",
                                         {std::int64_t{::getuid()}}));
    say("direct call made");
}

TEST_F(RealDaemonsGui, RootStopsAndStartsScanning) {
    ASSERT_TRUE(waitFor([&] { return window->isAuthorized(); }));
    ASSERT_TRUE(waitFor([&] { return onAccess->isActive(); }));
    EXPECT_EQ(onAccess->statusButton()->text(), "Stop Scanning");
    onAccess->statusButton()->click();
    ASSERT_TRUE(waitFor([&] { return !onAccess->isActive(); }));
    EXPECT_EQ(onAccess->statusLabel()->text(), "Off");
    say("stopped: Off");
    onAccess->statusButton()->click();
    ASSERT_TRUE(waitFor([&] { return onAccess->isActive(); }));
    EXPECT_EQ(onAccess->statusLabel()->text(), "On");
    say("started: On");
}

} // namespace
} // namespace tavrel::app
