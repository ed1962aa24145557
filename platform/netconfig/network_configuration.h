// The network configuration store as a daemon reads and watches it: the machine's DNS servers
// (the first three "nameserver" entries of "/etc/resolv.conf" under the root prefix) and its HTTP
// proxy (from `http_proxy`, else `HTTP_PROXY`, as {HTTPEnable, HTTPProxy, HTTPPort}), with a
// callback on the owner's run loop when either changes. Daemons hold it through the interface,
// so that tests drive changes by hand (FakeNetworkConfiguration).
//
// The resolver configuration is watched through its folder (FileWatch), so a file replaced by
// rename is followed; when it is a symbolic link, the folder of the file it leads to is watched
// as well (and again whenever the link is pointed elsewhere), so a rewrite of the target is seen.
// A change is reported only when the first three servers differ from the ones last reported.
// The environment does not change under a running process, so the proxy never reports one.
//
// Not for: resolving names, other settings of the resolver, proxies of other schemes or the
// proxy exclusion list (no_proxy).
// Threads: made, used and destroyed on the thread of the run loop it is given (the main run
// loop in the daemons); the callback runs there.
#pragma once

#include "platform/plist/value.h"
#include "platform/runloop/file_watch.h"
#include "platform/runloop/run_loop.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::netconfig {

// At most this many DNS servers are handed on, as the store lists them.
inline constexpr std::size_t kMaxDnsServerAddresses = 3;

// Keys of the proxy dictionary, as the store names them.
inline constexpr std::string_view kProxyHTTPEnable = "HTTPEnable";
inline constexpr std::string_view kProxyHTTPProxy = "HTTPProxy";
inline constexpr std::string_view kProxyHTTPPort = "HTTPPort";
inline constexpr std::string_view kProxyHTTPSEnable = "HTTPSEnable";
inline constexpr std::string_view kProxyHTTPSProxy = "HTTPSProxy";
inline constexpr std::string_view kProxyHTTPSPort = "HTTPSPort";

// A proxy named without a port listens here (the port the usual clients of these variables take).
inline constexpr std::int64_t kDefaultProxyPort = 1080;

enum class ConfigurationKey { DNS, Proxies };

class NetworkConfiguration {
  public:
    using ChangeCallback = std::function<void(const std::vector<ConfigurationKey>& changed)>;
    virtual ~NetworkConfiguration() = default;

    // The first kMaxDnsServerAddresses DNS servers; empty when none is configured.
    virtual std::vector<std::string> dnsServerAddresses() = 0;
    // {HTTPEnable: 1, HTTPProxy: host, HTTPPort: port} when an HTTP proxy is set, and
    // {HTTPSEnable: 1, HTTPSProxy: host, HTTPSPort: port} when an HTTPS proxy is; empty when
    // neither is.
    virtual pl::Dictionary httpProxies() = 0;
    // Starts reporting changes to `callback`; false with *error when they cannot be watched.
    // Once only.
    virtual bool watchChanges(ChangeCallback callback, std::string* error) = 0;
};

// The machine's store on `loop`.
std::unique_ptr<NetworkConfiguration> systemNetworkConfiguration(RunLoop& loop);

// The proxy dictionary of one proxy variable's value ("http://user:secret@host:3128/",
// "host:3128", "[::1]:8080"); empty when it names no host or an unusable port. Credentials in
// the value are never kept: the store has no place for them.
pl::Dictionary proxiesFromProxyVariable(std::string_view value);

// The proxy dictionary of this process's environment: `http_proxy` (else `HTTP_PROXY`) gives the
// HTTP keys, `https_proxy` (else `HTTPS_PROXY`) the HTTPS keys.
pl::Dictionary proxiesFromEnvironment();

// A store a test sets by hand; each set reports the change at once, like the real store would
// on its loop.
class FakeNetworkConfiguration final : public NetworkConfiguration {
  public:
    std::vector<std::string> dnsServerAddresses() override { return dns_; }
    pl::Dictionary httpProxies() override { return proxies_; }
    bool watchChanges(ChangeCallback callback, std::string* /*error*/) override {
        callback_ = std::move(callback);
        return true;
    }

    void setDnsServerAddresses(std::vector<std::string> dns);
    void setHttpProxies(pl::Dictionary proxies);
    bool isWatched() const { return static_cast<bool>(callback_); }

  private:
    std::vector<std::string> dns_;
    pl::Dictionary proxies_;
    ChangeCallback callback_;
};

} // namespace tavrel::netconfig
