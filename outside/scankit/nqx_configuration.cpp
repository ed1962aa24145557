/*
 * Loads the live-lookup settings from the configuration file, or generates them, and writes them
 * into an engine as text options. ConfigureNQX picks the dictionary first, then sets the DNS
 * servers, then the four required options, and stores the outcome in one process-wide flag. That
 * flag reflects the most recent call, whichever engine it was for. Refused DNS servers do not
 * affect the outcome; a refused required option does.
 */
#include "outside/scankit/nqx_configuration.h"

#include "outside/scankit/dns_servers.h"
#include "platform/log/client.h"
#include "platform/paths/paths.h"
#include "platform/plist/atomic_file.h"
#include "platform/sysinfo/sysinfo.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <sys/utsname.h>
#include <uuid/uuid.h>

namespace scankit {

namespace {

// Written by every ConfigureNQX, read by the engine bindings on their worker threads.
std::atomic<bool> nqxConfigured{false};

void logError(std::string_view text) {
    tavrel::log::log(nullptr, tavrel::log::Level::Error, text);
}

// Removes every '-' and lower-cases the rest.
std::string compactLowerCase(std::string_view text) {
    std::string compact;
    compact.reserve(text.size());
    for (const char character : text) {
        if (character != '-') {
            // tolower is undefined for negative values other than EOF, hence the cast to unsigned
            // char first.
            compact += static_cast<char>(std::tolower(static_cast<unsigned char>(character)));
        }
    }
    return compact;
}

// The digit a machine id starts with: the minor system version; on 10.6, which ran on 32- and
// 64-bit kernels, 3 for a 32-bit kernel.
int machineIDDigit() {
    const std::optional<std::int32_t> minor =
        tavrel::sysinfo::gestalt(tavrel::sysinfo::GestaltSelector::SystemVersionMinor);
    // An unknown version yields the digit 0, so an id can still be made.
    if (!minor) {
        return 0;
    }
    if (*minor != 6) {
        return *minor;
    }
    struct utsname machine {};
    if (uname(&machine) != 0) {
        return 6;
    }
    // Only the exact machine name "i386" selects 3; any other name, like a failing uname, gives 6.
    return std::string_view(machine.machine) == "i386" ? 3 : 6;
}

struct Setting {
    std::string_view key;
    std::string_view fallback;
};

// The order here is the order in which the engine receives the options, and writeSettings stops at
// the first refusal, so it also decides which options are already set by then.
constexpr std::array<Setting, 4> kSettings{{
    {kNQXHexIDCustomer, kFallbackCustomerID},
    {kNQXHexIDMachine, kFallbackMachineID},
    {kNQXServerList, kFallbackServerList},
    {kNQXTopLevelDomain, kFallbackTopLevelDomain},
}};

pl::Dictionary liveLookupDictionary(ProductEdition edition) {
    pl::DecodeResult file =
        pl::readFile(tavrel::paths::resolve(tavrel::paths::kLiveLookupConfiguration));
    if (file && file.value->isDictionary()) {
        // Moves the dictionary out of the decode result, which is local and not used again.
        return std::move(*file.value->ifDictionary());
    }
    logError("cant locate NQX plist, reverting to defaults");
    // The defaults include a freshly drawn machine id, so each call that ends here works with a
    // different one; nothing in this function stores it.
    return defaultNQXDictionary(edition);
}

ORVEX_RESULT setText(OrvexEngine* engine, std::string_view name, const std::string& value) {
    // A string_view need not end in a null character, but the engine takes C strings, so the name
    // is copied. The copy lives until the call returns.
    const std::string option(name);
    return engine->slots->SetConfigValue(engine, option.c_str(), ORVEX_CONFIG_TEXT, value.c_str());
}

// The text under key; a missing value, or one that is not a text (which the engine could not
// take), gives the fallback.
std::string settingValue(const pl::Dictionary& settings, const Setting& setting) {
    // Both an absent key and a value of another type fall through to the same log line and
    // fallback. An empty text counts as present and is returned as it is.
    const auto found = settings.find(setting.key);
    if (found != settings.end()) {
        if (const std::string* text = found->second.ifString()) {
            return *text;
        }
    }
    logError("missing setting " + std::string(setting.key));
    return std::string(setting.fallback);
}

bool writeSettings(OrvexEngine* engine, const pl::Dictionary& settings) {
    for (const Setting& setting : kSettings) {
        const std::string value = settingValue(settings, setting);
        // Only negative results are refusals here; a warning result, which configureNqxDnsServers
        // logs, lets this loop go on.
        if (setText(engine, setting.key, value) >= 0) {
            continue;
        }
        if (setting.key == kNQXHexIDCustomer) {
            logError("invalid parameter: " + std::string(setting.key) + " : " + value);
        } else {
            logError("invalid parameter: " + std::string(setting.key));
        }
        return false;
    }
    return true;
}

} // namespace

void configureNqxDnsServers(OrvexEngine* engine) {
    const std::vector<std::string> servers = machineNameServers();
    // Servers beyond the limit are left out, and with no servers at all the loop writes nothing.
    const std::size_t count = std::min<std::size_t>(servers.size(), kMaxNQXDNSServers);
    for (std::size_t index = 0; index < count; ++index) {
        // Option names count from 1 while the index counts from 0, so servers[0] goes to
        // "NQXDNSIP1".
        const std::string option = "NQXDNSIP" + std::to_string(index + 1);
        const ORVEX_RESULT result = setText(engine, option, servers[index]);
        if (result < 0 || result == ORVEX_S_OPTION_WARNING) {
            logError("failed to set NQX option " + option);
        }
    }
}

bool ConfigureNQX(OrvexEngine* engine, ProductEdition edition) {
    if (engine == nullptr) {
        // A null engine also withdraws an earlier success, so isNQXConfigured answers false
        // afterwards.
        nqxConfigured = false;
        return false;
    }
    const pl::Dictionary settings = liveLookupDictionary(edition);
    configureNqxDnsServers(engine);
    const bool configured = writeSettings(engine, settings);
    // Stored only after all writes were tried; until then, other threads still read the previous
    // call's outcome.
    nqxConfigured = configured;
    return configured;
}

bool isNQXConfigured() {
    return nqxConfigured;
}

pl::Dictionary defaultNQXDictionary(ProductEdition edition) {
    return {
        {std::string(kNQXHexIDCustomer), pl::Value(GenerateCustomerID(edition))},
        {std::string(kNQXHexIDMachine), pl::Value(GenerateMachineID())},
        {std::string(kNQXServerList), pl::Value(kFallbackServerList)},
        {std::string(kNQXTopLevelDomain), pl::Value(kFallbackTopLevelDomain)},
        {std::string(kNQXTimeout), pl::Value(kDefaultTimeout)},
        {std::string(kNQXTTLFile), pl::Value(kDefaultTTLFile)},
        {std::string(kNQXMaxSessions), pl::Value(kDefaultMaxSessions)},
    };
}

std::string GenerateCustomerID(ProductEdition edition) {
    return compactLowerCase(defaultCustomerID(edition));
}

std::string GenerateMachineID() {
    uuid_t uuid;
    uuid_generate_random(uuid);
    // The unparsed form has 36 characters, 32 digits and 4 dashes, plus the terminating null.
    std::array<char, 37> text{};
    uuid_unparse_lower(uuid, text.data());
    // Without the dashes 32 digits remain. The first is then overwritten with the version digit,
    // which leaves the other 31 as they were drawn.
    std::string id = compactLowerCase(text.data());
    constexpr std::string_view kHexDigits = "0123456789abcdef";
    // The minor version is capped at 9 by the version query; the mask only keeps it one digit.
    id[0] = kHexDigits[static_cast<unsigned>(machineIDDigit()) & 0xfu];
    return id;
}

} // namespace scankit
