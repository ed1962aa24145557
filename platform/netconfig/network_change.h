// Network changes of the machine: a source that calls back on a run loop whenever an IPv4
// address or IPv4 route is added or removed (what the suite watches as the global IPv4 state).
// The Linux source listens to rtnetlink (RTMGRP_IPV4_IFADDR and RTMGRP_IPV4_ROUTE); a burst of
// kernel messages read in one pass gives one callback. Tests use ManualNetworkChangeSource.
//
// Not for: reading the configuration itself (name_servers.h), or other address families.
// Threads: create, use and destroy a source on its loop's thread; callbacks run there.
#pragma once

#include "platform/runloop/run_loop.h"

#include <functional>
#include <memory>
#include <string>

namespace tavrel::netconfig {

class NetworkChangeSource {
  public:
    using Callback = std::function<void()>;
    virtual ~NetworkChangeSource() = default;
};

// The kernel's changes. nullptr with *error when the netlink socket cannot be opened or bound.
std::unique_ptr<NetworkChangeSource> watchIPv4Changes(tavrel::RunLoop& loop,
                                                      NetworkChangeSource::Callback callback,
                                                      std::string* error = nullptr);

// A source a test fires by hand.
class ManualNetworkChangeSource final : public NetworkChangeSource {
  public:
    explicit ManualNetworkChangeSource(Callback callback) : callback_(std::move(callback)) {}
    void fire() { callback_(); }

  private:
    Callback callback_;
};

} // namespace tavrel::netconfig

// Callers written before the module moved into namespace tavrel.
namespace netconfig = tavrel::netconfig;
