// The event relays inside the real TavrelAntiVirus: an event announced by the device-control test
// service comes back as "KVQDeviceControlEvent" with its record, and neither an event whose
// settings a stopped settings daemon never gives nor a block event whose records a stopped
// web-protection service never hands out holds up another user's scan; nor does the event hold up
// the scan server's own stop.
#include "clients/web/block_event_protocol.h"
#include "configd/tests/daemon_fixture.h"
#include "platform/ipc/name_registry.h"
#include "platform/notify/distributed_center.h"
#include "platform/testsupport/process_stop.h"
#include "scanserver/app/tests/daemon_fixture.h"
#include "scanserver/relays/device_control_event_observer.h"
#include "scanserver/relays/tests/event_test_services.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sys/socket.h>

namespace tavrel::scanserver::testing {
namespace {

const pl::Dictionary& removableStick() {
    static const pl::Dictionary event = {
        {std::string(devicekeys::kDeviceType), pl::Value(1)},
        {std::string(devicekeys::kRight), pl::Value(2)},
        {std::string(devicekeys::kVendorId), pl::Value("05ac")},
        {std::string(devicekeys::kProductId), pl::Value("12a8")},
        {std::string(devicekeys::kSerialNumber), pl::Value("x1")},
        {std::string(devicekeys::kVendorName), pl::Value("Acme")},
        {std::string(devicekeys::kProductName), pl::Value("Stick")}};
    return event;
}

class DaemonRelayTest : public DaemonFixture {
  protected:
    void TearDown() override {
        // Continued before anything is told to end: a stopped process takes no SIGTERM.
        if (settingsDaemon_) {
            ::kill(settingsDaemon_->pid(), SIGCONT);
        }
        DaemonFixture::TearDown();
    }

    // The daemon started beside the settings daemon and the device-control test service; then the
    // settings daemon stopped (it takes connections and calls, and answers none) and a device
    // event announced until the daemon has fetched it, after which it asks the stopped settings
    // daemon for the settings the event is read with.
    void startWithADeviceEventWaitingForAStoppedSettingsDaemon() {
        std::filesystem::create_directories(paths::resolve(paths::kProductDir));
        notify::DistributedNotificationCenter center(loop_);
        bool settingsServed = false;
        auto started = center.addObserver(
            kKVQDeviceControlPreferencesDidStartNotification, {},
            [&](const notify::DistributedNotification&) { settingsServed = true; });
        settingsDaemon_.emplace();
        ASSERT_TRUE(settingsDaemon_->started());
        ASSERT_TRUE(waitFor([&] { return settingsServed; }, 30s));
        deviceService_.emplace();
        ASSERT_TRUE(deviceService_->isVending());
        startDaemon();

        ASSERT_TRUE(tavrel::testing::stopProcessForCertain(settingsDaemon_->pid()));
        // The daemon observes from its start; announce every 200 ms until it has fetched the
        // events.
        int polls = 0;
        ASSERT_TRUE(waitFor(
            [&] {
                if (polls++ % 10 == 0) {
                    deviceService_->announce({pl::Value(removableStick())});
                }
                return deviceService_->responder().fetches() > 0;
            },
            20s))
            << daemonLog();
    }

    // How long a plain user's scan start waits for its first answer. Bounded well past the calls'
    // time-out, so that a loop held by one shows its figure instead of failing without one.
    std::chrono::milliseconds plainScanStartAnsweredAfter(const char* meanwhile) {
        constexpr uid_t kPlain = tavrel::testing::kPlainUserId;
        Client& plain = connect(kPlain, kPlain);
        const auto asked = std::chrono::steady_clock::now();
        plain.send(startMessage("PLAIN", {scanFolder_}, kPlain));
        EXPECT_TRUE(waitFor([&] { return !plain.messages.empty() || plain.terminated; }, 60s))
            << daemonLog();
        const auto answeredAfter = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - asked);
        std::printf("a plain user's scan start answered after %lld ms while %s\n",
                    static_cast<long long>(answeredAfter.count()), meanwhile);
        EXPECT_FALSE(plain.terminated) << daemonLog();
        EXPECT_TRUE(plain.errors().empty()) << plain.errors().front();
        return answeredAfter;
    }

    std::optional<tavrel::testing::ConfigDaemonProcess> settingsDaemon_;
    std::optional<relays::testing::DeviceControlTestService> deviceService_;
};

// The web-protection service held still: its name is registered and its connections are taken,
// and no call on them is ever answered.
class StoppedBlockEventService {
  public:
    StoppedBlockEventService()
        : registration_(ipc::NameRegistration::claim(kWebBlockServiceName, &error_)) {}
    const std::string& error() const { return error_; }
    bool isRegistered() const { return registration_ != nullptr; }
    // Takes the connections waiting; true once a call has come on one of them.
    bool callCame() {
        for (;;) {
            UniqueFd taken(::accept4(registration_->listeningSocket(), nullptr, nullptr,
                                     SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (!taken) {
                break;
            }
            connections_.push_back(std::move(taken));
        }
        for (const UniqueFd& connection : connections_) {
            char byte = 0;
            if (::recv(connection.get(), &byte, 1, MSG_PEEK) == 1) {
                return true;
            }
        }
        return false;
    }

  private:
    std::string error_;
    std::unique_ptr<ipc::NameRegistration> registration_;
    std::vector<UniqueFd> connections_;
};

TEST_F(DaemonRelayTest, AnAnnouncedDeviceEventIsPostedAsARecord) {
    relays::testing::DeviceControlTestService service;
    ASSERT_TRUE(service.isVending());
    notify::DistributedNotificationCenter center(loop_);
    std::vector<pl::Dictionary> records;
    auto observation = center.addObserver(
        std::string(kKVQDeviceControlEventNotification), std::string(kKVQDeviceControlEventObject),
        [&](const notify::DistributedNotification& notification) {
            records.push_back(notification.userInfo);
        },
        notify::ObserverOptions{.acceptedUids = std::vector<uid_t>{0}});
    startDaemon();

    const pl::Dictionary& event = removableStick();
    // The daemon observes from its start; announce every 200 ms until it has heard one.
    int polls = 0;
    ASSERT_TRUE(waitFor(
        [&] {
            if (records.empty() && polls++ % 10 == 0) {
                service.announce({pl::Value(event)});
            }
            return !records.empty();
        },
        20s))
        << daemonLog();
    EXPECT_EQ(records[0], (pl::Dictionary{{"deviceType", pl::Value("removableStorage")},
                                          {"deviceID", pl::Value("VID_05AC\\PID_12A8")},
                                          {"instanceID", pl::Value("VID_05AC\\PID_12A8\\SER_X1")},
                                          {"description", pl::Value("Acme Stick")},
                                          {"action", pl::Value("blocked")}}));
    EXPECT_TRUE(stopDaemon()->exitedWith(0)) << daemonLog();
}

// The settings daemon stopped (it takes connections and calls, and answers none): the device
// event's settings wait for it until the calls' time-out, and a plain user's scan start meanwhile
// is answered at once.
TEST_F(DaemonRelayTest, ADeviceEventWaitingForAStoppedSettingsDaemonHoldsUpNoScan) {
    ASSERT_NO_FATAL_FAILURE(startWithADeviceEventWaitingForAStoppedSettingsDaemon());

    EXPECT_LT(plainScanStartAnsweredAfter("a device event waits for the stopped settings daemon"),
              1s);
}

// The same stopped settings daemon: SIGTERM ends the daemon long before the calls waiting for
// the settings daemon would time out (10 s each, several per event).
TEST_F(DaemonRelayTest, ADeviceEventWaitingForAStoppedSettingsDaemonHoldsUpNoStop) {
    ASSERT_NO_FATAL_FAILURE(startWithADeviceEventWaitingForAStoppedSettingsDaemon());

    const auto told = std::chrono::steady_clock::now();
    const std::optional<process::ExitStatus> status = stopDaemon();
    const auto exitedAfter = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - told);
    std::printf("the daemon exited %lld ms after SIGTERM while a device event waits for the "
                "stopped settings daemon\n",
                static_cast<long long>(exitedAfter.count()));
    ASSERT_TRUE(status) << daemonLog();
    EXPECT_TRUE(status->exitedWith(0)) << daemonLog();
    EXPECT_LT(exitedAfter, 10s) << daemonLog();
}

// The web-protection service stopped: the block event's records wait for it until the call's
// time-out, and a plain user's scan start meanwhile is answered at once.
TEST_F(DaemonRelayTest, ABlockEventWaitingForAStoppedWebServiceHoldsUpNoScan) {
    StoppedBlockEventService service;
    ASSERT_TRUE(service.isRegistered()) << service.error();
    notify::DistributedNotificationCenter center(loop_);
    startDaemon();

    // The daemon observes from its start; announce every 200 ms until it has asked for the
    // ticket's records.
    int polls = 0;
    ASSERT_TRUE(waitFor(
        [&] {
            if (polls++ % 10 == 0) {
                center.post(kWebBlockNotification, kWebBlockNotificationSender,
                            {{std::string(kWebBlockNotificationTicket), pl::Value("TICKET")}});
            }
            return service.callCame();
        },
        20s))
        << daemonLog();

    EXPECT_LT(plainScanStartAnsweredAfter("a block event waits for the stopped web service"), 1s);
}

} // namespace
} // namespace tavrel::scanserver::testing
