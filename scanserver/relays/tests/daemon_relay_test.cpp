// The device-control observer inside the real TavrelAntiVirus: an event announced by the
// device-control test service comes back as "KVQDeviceControlEvent" with its record.
#include "platform/notify/distributed_center.h"
#include "scanserver/app/tests/daemon_fixture.h"
#include "scanserver/relays/device_control_event_observer.h"
#include "scanserver/relays/tests/event_test_services.h"

namespace tavrel::scanserver::testing {
namespace {

using DaemonRelayTest = DaemonFixture;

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

    const pl::Dictionary event = {{std::string(devicekeys::kDeviceType), pl::Value(1)},
                                  {std::string(devicekeys::kRight), pl::Value(2)},
                                  {std::string(devicekeys::kVendorId), pl::Value("05ac")},
                                  {std::string(devicekeys::kProductId), pl::Value("12a8")},
                                  {std::string(devicekeys::kSerialNumber), pl::Value("x1")},
                                  {std::string(devicekeys::kVendorName), pl::Value("Acme")},
                                  {std::string(devicekeys::kProductName), pl::Value("Stick")}};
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

} // namespace
} // namespace tavrel::scanserver::testing
