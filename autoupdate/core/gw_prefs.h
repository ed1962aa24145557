// The update daemon's preferences: one record rebuilt at start and on every reload from the
// update domain's files (the managed copy, then the domain file, key by key, each read only when
// root wrote it) and from the configuration service, which alone knows the credentials.
// Each run gets a copy of the record, so a reload during a run leaves the run's settings alone.
//
// The main loop serves every client of the daemon, so the credentials are read without waiting:
// a reload applies the files at once with the credentials in force (the last ones read), and
// the answers of the configuration service when they have all come. Until then the credentials
// in force stay; a read that fails keeps them. Whoever starts a run waits for the read under way
// (gw_prefs_when_read), so that a run never starts without credentials that were set.
//
// Also the two helpers the run uses: the percent-decoding of a server URL into a status record
// field (without the URL's user and password, which would reach every user through the record,
// the status file and the log), and the reader of obscured credential strings.
//
// Not for: the settings service's own defaults, or the proxies of the system.
// Threads: main thread, inside its run loop, for the global record and the reads; the helpers
// anywhere.
#pragma once

#include "clients/autoupdate/update_message.h"
#include "platform/plist/value.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::autoupdate {

enum class GWServerKind : std::uint32_t { Vendor = 0, Http = 1, Share = 2 };
enum class GWProxyKind : std::uint32_t { System = 0, Manual = 1, None = 2 };

struct GWServerPrefs {
    GWServerKind kind = GWServerKind::Vendor;
    std::string url; // percent-escaped; kinds Http and Share only
    std::string userName;
    std::string password;

    bool operator==(const GWServerPrefs&) const = default;
};

struct GWProxyPrefs {
    GWProxyKind kind = GWProxyKind::System;
    std::string host; // kind Manual only, as are the credentials
    std::string userName;
    std::string password;
    std::uint32_t port = 8080;

    bool operator==(const GWProxyPrefs&) const = default;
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

    bool operator==(const GWPreferences&) const = default;
};

// The configuration service's answers to stringForKey: for credential keys (obscured credential
// strings), by key; nullopt or no entry: none.
using GWCredentialAnswers = std::map<std::string, std::optional<std::string>, std::less<>>;

// What gw_prefs asks outside itself. `credential`, for tests without a configuration service,
// answers a key at once; empty: the configuration service's update settings are read without
// waiting, and when nothing can be sent (the service is absent) sent again up to `proxyAttempts`
// times, `proxyRetryDelay` apart.
struct gw_prefs_hooks {
    std::function<std::optional<std::string>(std::string_view key)> credential;
    int proxyAttempts = 10;
    std::chrono::milliseconds proxyRetryDelay{1000};
};

void gw_prefs_set_hooks(gw_prefs_hooks hooks);

// Reads the preferences (gw_prefs_update). `credentialsChanged` runs on the main loop each time
// answers that came after gw_prefs_update returned changed the record.
void gw_prefs_init(std::function<void()> credentialsChanged = {});
void gw_prefs_default();
// The files' settings now, with the credentials in force; then the credentials are read.
void gw_prefs_update();
const GWPreferences& gw_prefs_get();
bool gw_prefs_active();
// Whether a read of the credentials is under way.
bool gw_prefs_reading();
// Runs `then` once no read of the credentials is under way: at once when none is.
void gw_prefs_when_read(std::function<void()> then);
// The snapshot a run gets.
GWPreferences AutoUpdateCopyPreferences();
void gw_prefs_destroy();

// The record built from a merged dictionary (what gw_prefs_update does after reading the files)
// and the credentials answered.
GWPreferences gw_prefs_from_dictionary(const pl::Dictionary& merged,
                                       const GWCredentialAnswers& credentials);
// The credential keys that record needs, in the order they are read.
std::vector<std::string> gw_prefs_credential_keys(const pl::Dictionary& merged);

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
