/*
 * Keeps one network change source in gNetworkWatcher, whose callback wakes the mail-settings
 * thread until destroy or another init replaces it.
 */
#include "scanserver/notifysocket/ss_auto.h"

#include "platform/log/client.h"
#include "scanserver/notifysocket/ss_exit.h"
#include "scanserver/notifysocket/ss_worker.h"

#include <string>

namespace tavrel {
namespace {

std::unique_ptr<netconfig::NetworkChangeSource> gNetworkWatcher;

} // namespace

void ss_auto_network() {
    ss_worker_trigger();
}

void ss_auto_init(RunLoop& loop) {
    std::string error;
    auto source = netconfig::watchIPv4Changes(loop, ss_auto_network, &error);
    if (!source) {
        // Logged first, as the exit text does not carry the reason; ss_exit throws, so a null
        // source is never stored.
        log::log(nullptr, log::Level::Error, "ss_auto_init: " + error);
        ss_exit(kStartFailureStatus, "ss_auto_init SCDynamicStoreCreate");
    }
    gNetworkWatcher = std::move(source);
}

void ss_auto_init_with(std::unique_ptr<netconfig::NetworkChangeSource> source) {
    gNetworkWatcher = std::move(source);
}

void ss_auto_destroy() {
    gNetworkWatcher.reset();
}

} // namespace tavrel
