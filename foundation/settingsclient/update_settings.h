// Keys and defaults of the update settings (domain "com.tavrel.dzr") that more than one program
// reads: the configuration daemon registers the defaults and keeps the credentials, the update
// daemon reads the values, and the scan server tells the update daemon when one changed.
//
// Not for: where credentials are stored (the configuration daemon's settings keys), reading rules
// (each reader keeps its own).
// Threads: constants; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tavrel::updatesettings {

// When updates run.
inline constexpr std::string_view kUpdateIntervalKey = "UpdateInterval";
inline constexpr std::int64_t kDefaultUpdateInterval = 60;
inline constexpr std::string_view kUpdateFrequencyKey = "UpdateFrequency";
inline constexpr std::int64_t kDefaultUpdateFrequency = 1;
inline constexpr std::string_view kUpdateUnitsKey = "UpdateUnits";
inline constexpr std::int64_t kDefaultUpdateUnits = 1;
inline constexpr std::string_view kUpdateOnConnectionKey = "UpdateOnConnection";
inline constexpr bool kDefaultUpdateOnConnection = false;

inline constexpr std::string_view kUpdateLogIntoSyslogKey = "UpdateLogIntoSyslog";
inline constexpr bool kDefaultUpdateLogIntoSyslog = false;

// The keys of one update location: its server and the proxy in front of it. The user names and
// passwords are read keys only; no preference file holds them.
struct LocationKeys {
    std::string_view serverType;
    std::string_view serverURL;
    std::string_view serverUserName;
    std::string_view serverPassword;
    std::string_view proxy;
    std::string_view proxyURL;
    std::string_view proxyPort;
    std::string_view proxyUserName;
    std::string_view proxyPassword;

    constexpr std::array<std::string_view, 9> all() const {
        return {serverType, serverURL, serverUserName, serverPassword, proxy,
                proxyURL,   proxyPort, proxyUserName,  proxyPassword};
    }
};

inline constexpr LocationKeys kPrimaryLocation = {
    "PrimaryServerType",      "PrimaryServerURL",           "PrimaryServerUserName",
    "PrimaryServerPassword",  "PrimaryServerProxy",         "PrimaryServerProxyURL",
    "PrimaryServerProxyPort", "PrimaryServerProxyUserName", "PrimaryServerProxyPassword"};
inline constexpr LocationKeys kSecondaryLocation = {
    "SecondaryServerType",      "SecondaryServerURL",           "SecondaryServerUserName",
    "SecondaryServerPassword",  "SecondaryServerProxy",         "SecondaryServerProxyURL",
    "SecondaryServerProxyPort", "SecondaryServerProxyUserName", "SecondaryServerProxyPassword"};
inline constexpr std::array<LocationKeys, 2> kLocations = {kPrimaryLocation, kSecondaryLocation};

// Whether the secondary location is in use.
inline constexpr std::string_view kSecondaryServerKey = "SecondaryServer";
inline constexpr bool kDefaultSecondaryServer = false;

// 0: the maker's update servers, 1: an HTTP server, 2: a file share.
inline constexpr std::int64_t kDefaultServerType = 0;
// An integer, not a boolean: 0 is no proxy.
inline constexpr std::int64_t kDefaultProxy = 0;
inline constexpr std::int64_t kDefaultProxyPort = 8080;

} // namespace tavrel::updatesettings
