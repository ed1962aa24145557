#include "platform/netconfig/network_change.h"
#include "platform/runloop/run_loop.h"
#include "platform/testsupport/eventually.h"
#include "scanserver/mailprefs/ss_prefs.h"
#include "scanserver/notifysocket/ss_auto.h"
#include "scanserver/notifysocket/ss_worker.h"

#include <gtest/gtest.h>
#include <thread>

namespace tavrel {
namespace {

using namespace std::chrono_literals;

bool waitForReloads(std::uint64_t count) {
    for (int i = 0; i < 300 && ss_prefs_reload_count() < count; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    return ss_prefs_reload_count() >= count;
}

TEST(MailSettingsThreadTest, ANetworkChangeReloadsTheMailSettingsAndTriggersCoalesce) {
    ss_worker_init();
    auto source = std::make_unique<netconfig::ManualNetworkChangeSource>(ss_auto_network);
    auto* manual = source.get();
    ss_auto_init_with(std::move(source));
    std::uint64_t before = ss_prefs_reload_count();
    manual->fire();
    EXPECT_TRUE(waitForReloads(before + 1));
    // Triggers that arrive while the thread sleeps or reads add up to one more reload each time
    // it wakes, so a burst gives far fewer reloads than triggers.
    before = ss_prefs_reload_count();
    for (int i = 0; i < 1000; ++i) {
        ss_worker_trigger();
    }
    EXPECT_TRUE(waitForReloads(before + 1));
    tavrel::testing::waitToShowNothingHappens(100ms);
    EXPECT_LT(ss_prefs_reload_count() - before, 500u);
    ss_auto_destroy();
    ss_worker_destroy();
}

} // namespace
} // namespace tavrel
