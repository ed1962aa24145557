// AutoUpdateUtility: the proxy dictionary of the transfers, GUID trimming and time-stamped lines
// of the update log; and the reachability of a manual proxy.
#include "autoupdate/run/gw_update_run.h"
#include "autoupdate/url/gw_url.h"
#include "platform/netconfig/network_configuration.h"

#include <ctime>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavrel::autoupdate {

namespace AutoUpdateUtility {

pl::Dictionary proxyDictionary(GWProxyKind kind, const std::string& host, std::uint32_t port,
                               const std::string& userName, const std::string& password) {
    if (kind != GWProxyKind::Manual) {
        return netconfig::proxiesFromEnvironment();
    }
    const pl::Value hostValue(host);
    const pl::Value portValue(static_cast<std::int64_t>(port));
    pl::Dictionary proxy;
    for (const char* scheme : {"HTTP", "HTTPS", "FTP"}) {
        proxy.insert_or_assign(std::string(scheme) + "Enable", pl::Value(std::int64_t{1}));
        proxy.insert_or_assign(std::string(scheme) + "Proxy", hostValue);
        proxy.insert_or_assign(std::string(scheme) + "Port", portValue);
    }
    proxy.insert_or_assign(std::string(kGWProxyUser), pl::Value(userName));
    proxy.insert_or_assign(std::string(kGWProxyPassword), pl::Value(password));
    return proxy;
}

std::string sanitizeGuid(std::string_view guid) {
    const std::size_t first = guid.find_first_not_of("{}");
    if (first == std::string_view::npos) {
        return {};
    }
    const std::size_t last = guid.find_last_not_of("{}");
    return std::string(guid.substr(first, last - first + 1));
}

std::string timestamp(const std::tm& when) {
    // %Y, the calendar year: %G (the week-based year) names the next year in the last days of
    // December.
    char text[96];
    const std::size_t length = std::strftime(text, sizeof text, "%H:%M:%S %d %B %Y", &when);
    return std::string(text, length);
}

void logWithTimestamp(std::string_view message) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    gw_update_log(std::string(message) + " at " + timestamp(local));
}

} // namespace AutoUpdateUtility

bool gw_update_reachable(const std::string& host) {
    if (host.empty()) {
        return false;
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), "9", &hints, &found) != 0) {
        return false;
    }
    bool routed = false;
    for (const addrinfo* address = found; address != nullptr && !routed;
         address = address->ai_next) {
        const int descriptor =
            ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
        if (descriptor < 0) {
            continue;
        }
        // A UDP connect only looks up the route: nothing is sent.
        routed = ::connect(descriptor, address->ai_addr, address->ai_addrlen) == 0;
        ::close(descriptor);
    }
    ::freeaddrinfo(found);
    return routed;
}

} // namespace tavrel::autoupdate
