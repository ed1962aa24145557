// The update daemon's preferences: one record rebuilt at start and on every reload from the
// update domain's files (the managed copy, then the domain file, key by key, each read only when
// root wrote it) and from the configuration service, which alone knows the credentials.
// Each run gets a copy of the record, so a reload during a run leaves the run's settings alone.
//
// Also the two helpers the run uses: the percent-decoding of a server URL into a status record
// field (without the URL's user and password, which would reach every user through the record,
// the status file and the log), and the reader of obscured credential strings.
//
// Not for: the settings service's own defaults, or the proxies of the system.
// Threads: main thread for the global record; the helpers anywhere.
#pragma once

#include "clients/autoupdate/update_message.h"
#include "platform/plist/value.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::autoupdate {

enum class GWServerKind : std::uint32_t { Vendor = 0, Http = 1, Share = 2 };
enum class GWProxyKind : std::uint32_t { System = 0, Manual = 1, None = 2 };

struct GWServerPrefs {
    GWServerKind kind = GWServerKind::Vendor;
    std::string url; // percent-escaped; kinds Http and Share only
    std::string userName;
    std::string password;
};

struct GWProxyPrefs {
    GWProxyKind kind = GWProxyKind::System;
    std::string host; // kind Manual only, as are the credentials
    std::string userName;
    std::string password;
    std::uint32_t port = 8080;
};

struct GWPreferences {
    std::string logFileName = "Tavrel AutoUpdate Log.txt";
    std::string logFolder = "/Library/Logs";
    bool logIntoFile = true;
    bool logIntoSyslog = false;
    double updateInterval = 60; // minutes; 0: no interval runs
    bool updateOnConnection = false;
    bool secondaryEnabled = false;
    GWServerPrefs primary;
    GWProxyPrefs primaryProxy;
    GWServerPrefs secondary;
    GWProxyPrefs secondaryProxy;
    bool active = false; // at least one usable server
};

// What gw_prefs asks outside itself. `credentials` answers the update settings service's
// stringForKey: for a user-name key and a password key (obscured credential strings), each
// nullopt when the service could not be reached; empty: ask the configuration service, trying
// its root proxy `proxyAttempts` times, `proxyRetryDelay` apart.
struct gw_prefs_hooks {
    // Both answers of one server or proxy at once: {user name, password}.
    std::function<std::pair<std::optional<std::string>, std::optional<std::string>>(
        std::string_view userKey, std::string_view passwordKey)>
        credentials;
    int proxyAttempts = 10;
    std::chrono::milliseconds proxyRetryDelay{1000};
};

void gw_prefs_set_hooks(gw_prefs_hooks hooks);

void gw_prefs_init();
void gw_prefs_default();
void gw_prefs_update();
const GWPreferences& gw_prefs_get();
bool gw_prefs_active();
// The snapshot a run gets.
GWPreferences AutoUpdateCopyPreferences();
void gw_prefs_destroy();

// The record built from a merged dictionary (what gw_prefs_update does after reading the files).
GWPreferences gw_prefs_from_dictionary(const pl::Dictionary& merged);

// The value when it is a string.
const std::string* QDMCFDictionaryGetStringValue(const pl::Dictionary& dictionary,
                                                 std::string_view key);

// The URL's text, percent-decoded and without its user and password, into `buffer`: 1, or -1
// when the URL is empty, an escape is malformed or the text does not fit with its terminator.
int decodeAndSetUrl(std::string_view url, char (&buffer)[kGWTextSize]);

// The plain text of an obscured credential string; "" for one longer than 1022 bytes, one whose
// enciphered area would reach 1024 bytes, or one that does not decode.
std::string CreateDecryptedString(std::string_view obscured);

// URL helpers of the preferences, exposed for tests.
std::string gw_prefs_escape_url(std::string_view text);
// The share URL and user name after the rewriting of a UNC name ("\\server\share").
std::pair<std::string, std::string> gw_prefs_share_url(std::string_view url,
                                                       std::string_view userName);
std::string gw_prefs_proxy_host(std::string_view url);

} // namespace tavrel::autoupdate
