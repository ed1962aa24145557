/*
 * Runs one lookup service behind a small interface: it configures an NQXLibrary, runs the
 * library's loop on a thread of its own and passes IP and URL lookups to it. A start sets the
 * attributes, the name servers and the proxy, calls init and then launches the thread. After that
 * a caller submits an address, gets a query id back and polls with that id until an answer or a
 * final code comes. The recursive mutex monitor_ is held while settings are made, queries sent and
 * answers polled, but not around the service loop. Shutting down stops the loop and joins the
 * thread.
 */
#include "livelookup/facade/ztk_nqx_interface.h"

#include "foundation/logger/logger.h"
#include "livelookup/lib/pmv/log/pmv_log.h"
#include "livelookup/uri/ztk_url.h"

#include <array>
#include <cstdarg>
#include <cstdio>

namespace tavrel {
namespace {

using tavrel::log::Level;

// The cache time-to-live list: 600 seconds in every slot but the third, which gets 43,200.
constexpr const char* kCacheTTLList =
    "40258402584A8C040258402584025840258402584025840258402584025840258402584025840258";
constexpr std::uint32_t kMaximumSessions = 4096;
constexpr std::uint32_t kMaximumUsers = 40;
constexpr std::uint32_t kCacheDescriptionLength = 32;
constexpr std::uint32_t kTimingResetInterval = 7200;
constexpr std::uint32_t kStatsFeedbackInterval = 3600;
constexpr std::uint32_t kCacheSizeOnDisk = 56000000;
// Both bounds are themselves valid. A timeout outside them is replaced by the default, not moved
// to the nearer bound.
constexpr std::uint32_t kMinimumTimeout = 10;
constexpr std::uint32_t kMaximumTimeout = 60000;
constexpr std::uint32_t kDefaultTimeout = 1000;
constexpr std::uint32_t kMaximumRetries = 10;
constexpr std::uint32_t kDefaultRetries = 2;
// The limit is exclusive: a host of 254 characters passes and one of 255 is refused.
constexpr std::size_t kMaximumHostLength = 255;
constexpr std::size_t kVersionBufferSize = 127;

// The attribute lets the compiler check the arguments against the format string. It sits on a
// separate declaration because GCC does not accept it in this place on a definition.
std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The result holds at most 1023 characters, since vsnprintf cuts longer text and still writes the
// terminating zero. Text of unbounded length, such as an address list or a looked-up address, is
// therefore joined as strings by the callers that log it.
std::string formatted(const char* format, ...) {
    std::array<char, 1024> buffer{};
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(buffer.data(), buffer.size(), format, arguments);
    va_end(arguments);
    return buffer.data();
}

void logLine(Level level, const std::string& text) {
    tavrellogger_log(level, text);
}

void logFailure(int code, const std::string& message) {
    logLine(Level::Warning,
            formatted("nqx failure: rc: '%d'; message: '%s'", code, message.c_str()));
}

// Hands the code back unchanged, so a caller can log and return in one statement.
int failAttribute(int code, const char* failureName) {
    logFailure(code, std::string("Failed to set the attribute of ") + failureName);
    return code;
}

// A property list value in the plain form the log lines show.
std::string describe(const pl::Value& value) {
    // The quotes keep a text apart from a number: the string 1 is shown as "1", the integer as 1.
    // A true boolean also prints as 1, so those two look alike in the log.
    if (const std::string* text = value.ifString()) {
        return "\"" + *text + "\"";
    }
    if (auto boolean = value.ifBool()) {
        return *boolean ? "1" : "0";
    }
    if (auto integer = value.ifInteger()) {
        return std::to_string(*integer);
    }
    if (const pl::Array* array = value.ifArray()) {
        std::string text = "(";
        for (std::size_t index = 0; index < array->size(); ++index) {
            text += (index == 0 ? " " : ", ") + describe((*array)[index]);
        }
        return text + " )";
    }
    // Each entry ends in a semicolon, so a dictionary whose key port holds 8080 gives { port =
    // 8080; }.
    if (const pl::Dictionary* dictionary = value.ifDictionary()) {
        std::string text = "{";
        for (const auto& [key, entry] : *dictionary) {
            text += " " + key + " = " + describe(entry) + ";";
        }
        return text + " }";
    }
    return value.isNull() ? "(null)" : "<value>";
}

// Wraps the addresses in a property list array so that they are logged in the same form as the
// proxy settings.
std::string describe(const std::vector<std::string>& addresses) {
    pl::Array array;
    for (const std::string& address : addresses) {
        array.emplace_back(address);
    }
    return describe(pl::Value(std::move(array)));
}

// Accepts the pointer that a dictionary lookup returns, so a missing key reads as false. Any
// integer but 0 counts as true; a string does not, whatever it says.
bool isTrue(const pl::Value* value) {
    if (value == nullptr) {
        return false;
    }
    if (auto boolean = value->ifBool()) {
        return *boolean;
    }
    if (auto integer = value->ifInteger()) {
        return *integer != 0;
    }
    return false;
}

// Four "."-separated parts of decimal digits, each below 256; an empty part counts as 0.
bool isDottedQuad(const std::string& address) {
    std::uint32_t parts = 1;
    std::uint32_t value = 0;
    for (const char character : address) {
        if (character == '.') {
            ++parts;
            value = 0;
            continue;
        }
        if (character < '0' || character > '9') {
            return false;
        }
        value = value * 10 + static_cast<std::uint32_t>(character - '0');
        if (value > 255) {
            return false;
        }
    }
    return parts == 4;
}

} // namespace

// Turns the caller's text into a host and an optional path, or into a refusal code. It touches no
// member state, so submitQuery can run it before taking the mutex. Check the code first: a refusal
// for length leaves the overlong host in the result.
ZTKNQXLookupTarget ZTKNQXSplitLookupAddress(bool isUrlLookup, const std::string& address) {
    ZTKNQXLookupTarget target;
    bool hasSlashOrColon = false;
    for (const char character : address) {
        // The cast matters where char is signed: the byte 0xC3 would otherwise be negative and
        // pass as smaller than 128.
        if (static_cast<unsigned char>(character) >= 128) {
            logLine(Level::Warning, "Invalid (non-ascii) url: " + address);
            target.code = PMV_RETURN_ERROR_INVALID_URI;
            return target;
        }
        hasSlashOrColon = hasSlashOrColon || character == '/' || character == ':';
    }
    if (!isUrlLookup && !hasSlashOrColon && !isDottedQuad(address)) {
        logLine(Level::Warning,
                "Expected an IP address, '" + address + "' doesn't appear to be one.");
        target.code = PMV_RETURN_ERROR_INVALID_URI;
        return target;
    }
    std::string parsed = address;
    if (hasSlashOrColon) {
        const std::size_t slash = address.find('/');
        if (slash != std::string::npos && slash != 0 && address.find(':') > slash) {
            parsed = "http://" + address;
        }
        const ZTKURL url(parsed);
        target.host = url.host().value_or("");
        const std::optional<std::string> path = url.path();
        // An empty path is left unset, so that a path, when present, has at least one character;
        // submitQuery chooses its request form by this.
        if (path && !path->empty()) {
            target.path = *path;
        }
    } else {
        target.host = address;
    }
    if (target.host.size() >= kMaximumHostLength) {
        logLine(Level::Warning, "hostname is too long; needs to be less than 255 characters.");
        target.code = PMV_RETURN_ERROR_INVALID_URI;
    } else if (target.host.empty()) {
        logLine(Level::Warning, "host part is missing from '" + parsed + "'");
        target.code = PMV_RETURN_ERROR_INVALID_URI;
    }
    return target;
}

ZTKNQXInterface::ZTKNQXInterface(std::unique_ptr<NQXLibrary> library)
    : ZTKNQXInterface(std::move(library), Options{}) {}

// The object owns the library from here on. The log hook is installed at construction, so it is
// already in place when a start makes its first library call.
ZTKNQXInterface::ZTKNQXInterface(std::unique_ptr<NQXLibrary> library, Options options)
    : library_(std::move(library)), options_(std::move(options)) {
    oem_log_init();
}

// The thread works on this object and its library, so it must be joined before the members go;
// destroying a std::thread that is still joinable would also end the process.
ZTKNQXInterface::~ZTKNQXInterface() {
    shutdown();
}

// Installs a plain function, not a method, so the hook holds no pointer to this object and needs
// no removal when the object is destroyed.
void ZTKNQXInterface::oem_log_init() {
    pmv_log_hook_line_out(ZTKNQXTranslateLog);
    // The hook passes nothing deeper than level 4 on: deeper lines would be formatted for nobody.
    pmv_log_hook_deepest_level(kTranslatedLogLevels);
}

// Logs a failure under the given name and returns the library's code as it came, so callers can
// chain sets and stop at the first that fails.
int ZTKNQXInterface::setUnsigned(std::uint32_t id, std::uint32_t value, const char* failureName) {
    const int code = library_->setAttributeUnsigned(id, value);
    return code == PMV_RETURN_OK ? code : failAttribute(code, failureName);
}

int ZTKNQXInterface::setString(std::uint32_t id, const std::string& value,
                               const char* failureName) {
    const int code = library_->setAttributeString(id, value);
    return code == PMV_RETURN_OK ? code : failAttribute(code, failureName);
}

// Applies the settings that do not depend on the caller's DNS, proxy, id, timeout or retry
// arguments, in a fixed order. The first failure ends it; attributes set before that keep their
// new values.
int ZTKNQXInterface::setFixedAttributes(const std::string& cacheDirectory) {
    struct Number {
        std::uint32_t id;
        std::uint32_t value;
        const char* failureName;
    };
    struct Text {
        std::uint32_t id;
        std::string value;
        const char* failureName;
    };
    const std::array<Number, 7> leading = {{
        {NQX2_ENUM_ATTRIBUTE_U32_CONFIG_MAX_NQX_SESSIONS, kMaximumSessions, "<max-session>"},
        {NQX3_ENUM_ATTRIBUTE_U32_CONFIG_MAX_USERS, kMaximumUsers, "<max-session>"},
        {0, 0, nullptr}, // the TTL list, a text, goes here
        {NQX2_ENUM_ATTRIBUTE_U32_CONFIG_CACHE_DESCRIPTION_LENGTH, kCacheDescriptionLength,
         "<cache-description-length>"},
        {NQX2_ENUM_ATTRIBUTE_U32_CONFIG_TIMING_RESET_INTERVAL, kTimingResetInterval,
         "<timing-reset-interval>"},
        {NQX2_ENUM_ATTRIBUTE_U32_CONFIG_STATS_FEEDBACK_INTERVAL, kStatsFeedbackInterval,
         "<stats-feedback-interval>"},
        {NQX2_ENUM_ATTRIBUTE_U32_CONFIG_CACHE_SIZE_ON_DISK, kCacheSizeOnDisk, "<cache-on-disk>"},
    }};
    // An entry with a null name marks the place of the TTL list. Its id and value are not used; it
    // only makes the one text attribute fall between the numbers, so a real number entry must
    // always have a name.
    for (const Number& number : leading) {
        const int code = number.failureName == nullptr
                             ? setString(NQX2_ENUM_ATTRIBUTE_STR_CONFIG_CACHE_TTL_LIST,
                                         kCacheTTLList, "<TTL-list>")
                             : setUnsigned(number.id, number.value, number.failureName);
        if (code != PMV_RETURN_OK) {
            return code;
        }
    }
    int code = setString(NQX3_ENUM_ATTRIBUTE_STR_CONFIG_APP_DATA_DIRECTORY, cacheDirectory,
                         "<app-data-directory>");
    if (code == PMV_RETURN_OK) {
        code = setUnsigned(NQX2_ENUM_ATTRIBUTE_U32_CONFIG_USE_CACHE_ON_TIMEOUT, 0,
                           "<use-cache-on-timeout>");
    }
    const std::array<Text, 3> trailing = {{
        {NQX2_ENUM_ATTRIBUTE_STR_CONFIG_UNIQUE_ID, ZTKNQX_DEFAULT_UNIQUE_ID, "<unique-ID>"},
        {NQX2_ENUM_ATTRIBUTE_STR_CONFIG_NQX_SERVER_LIST, ZTKNQX_DEFAULT_SERVER_LIST,
         "<server-list>"},
        {NQX2_ENUM_ATTRIBUTE_STR_CONFIG_NQX_TOP_LEVEL_DOMAIN, options_.topLevelDomain, "<TLD>"},
    }};
    // The code is tested before each set, so a failure of the two sets above, or of an earlier
    // entry, is returned before anything more is written. A failure of the last entry leaves
    // through the return after the loop.
    for (const Text& text : trailing) {
        if (code != PMV_RETURN_OK) {
            return code;
        }
        code = setString(text.id, text.value, text.failureName);
    }
    return code;
}

int ZTKNQXInterface::setServerList() {
    if (library_->setAttributeString(NQX2_ENUM_ATTRIBUTE_STR_CONFIG_NQX_SERVER_LIST,
                                     ZTKNQX_DEFAULT_SERVER_LIST) == PMV_RETURN_OK) {
        return PMV_RETURN_OK;
    }
    logLine(Level::Warning,
            formatted("Failed to set <server-list> (may have been empty) try default: %s",
                      ZTKNQX_DEFAULT_SERVER_LIST));
    return setString(NQX2_ENUM_ATTRIBUTE_STR_CONFIG_NQX_SERVER_LIST, ZTKNQX_DEFAULT_SERVER_LIST,
                     "<server-list>");
}

int ZTKNQXInterface::setUniqueId(const std::string& uniqueId) {
    // An empty id counts as a failed set; the default of the fixed attributes stays.
    const int code =
        uniqueId.empty()
            ? PMV_RETURN_EXPIRED_VALUE
            : library_->setAttributeString(NQX2_ENUM_ATTRIBUTE_STR_CONFIG_UNIQUE_ID, uniqueId);
    if (code == PMV_RETURN_OK) {
        return code;
    }
    logLine(Level::Warning,
            formatted("Failed to set the attribute of <unique-ID>: %s, trying default: %s",
                      uniqueId.c_str(), ZTKNQX_DEFAULT_UNIQUE_ID));
    return failAttribute(code, "<unique-ID>");
}

// One value serves all three request kinds. For example 5 is below the minimum and becomes 1000,
// while 10 and 60000 are used as given. An odd value is therefore never a reason for a start to
// fail here; only a refused set is.
int ZTKNQXInterface::setTimeouts(std::uint32_t timeout) {
    if (timeout < kMinimumTimeout || timeout > kMaximumTimeout) {
        logLine(Level::Info, formatted("nqxTimeout: %u is out of valid range, reset to default: %u",
                                       timeout, kDefaultTimeout));
        timeout = kDefaultTimeout;
    }
    int code = setUnsigned(NQX2_ENUM_ATTRIBUTE_U32_CONFIG_TIMEOUT_REQUEST_FULL_URI, timeout,
                           "<uri-timeout>");
    if (code == PMV_RETURN_OK) {
        code = setUnsigned(NQX2_ENUM_ATTRIBUTE_U32_CONFIG_TIMEOUT_REQUEST_FULL_URI_CATEGORY,
                           timeout, "<uri-category-timeout>");
    }
    if (code == PMV_RETURN_OK) {
        code =
            setUnsigned(NQX2_ENUM_ATTRIBUTE_U32_CONFIG_TIMEOUT_REQUEST_IP, timeout, "<ip-timeout>");
    }
    return code;
}

// Zero is valid and is passed on. A value of 11 exceeds the limit and becomes 2, not 10.
int ZTKNQXInterface::setRetries(std::uint32_t retries) {
    if (retries > kMaximumRetries) {
        logLine(Level::Info, formatted("nqxRetries: %u is out of valid range, reset to default: %u",
                                       retries, kDefaultRetries));
        retries = kDefaultRetries;
    }
    return setUnsigned(NQX2_ENUM_ATTRIBUTE_U32_CONFIG_MAXIMUM_RETRIES, retries, "<max-retries>");
}

// Only stores the name. It reaches the library when setFixedAttributes runs in the next start, so
// a call while the service is running does not change that run.
void ZTKNQXInterface::setTopLevelDomain(std::string domain) {
    std::lock_guard<std::recursive_mutex> lock(monitor_);
    options_.topLevelDomain = std::move(domain);
}

// Returns the first failing code, and up to a successful init no thread exists and started_ stays
// false, so the caller may correct its input and call again. Each call sets the attributes anew,
// which also replaces what a failed attempt left behind.
int ZTKNQXInterface::prepareAndStartNQXwithCacheDirectory(
    const std::string& cacheDirectory, const std::vector<std::string>& dns, const pl::Value& proxy,
    const std::string& uniqueId, std::uint32_t timeout, std::uint32_t retries) {
    logLine(Level::Debug, "start nqx - DNS addresses: " + describe(dns));
    logLine(Level::Debug, "start nqx - Proxies: " + describe(proxy));
    logLine(Level::Debug, "start nqx - Cache directory: '" + cacheDirectory + "'");
    {
        // The mutex has to be recursive: refreshDns and refreshProxy, called below, lock it again
        // on this same thread, and a plain mutex would deadlock there.
        std::lock_guard<std::recursive_mutex> monitor(monitor_);
        if (started_.load()) {
            // One service per process: a second start would run a second event loop over it.
            return PMV_RETURN_ERROR_INCORRECT_STATE;
        }
        // Set before the other attributes so that it applies while they are being made. The depth
        // given to the log hook still limits which lines arrive in the log.
        int code = setUnsigned(NQX2_ENUM_ATTRIBUTE_U32_CONFIG_LOGGING_LEVEL, 7, "<logging-level>");
        if (code != PMV_RETURN_OK) {
            return code;
        }
        std::array<char, kVersionBufferSize> version{};
        // Goes in as the room available in the buffer.
        std::uint32_t versionLength = version.size();
        const int versionCode = library_->getAttributeString(
            NQX2_ENUM_ATTRIBUTE_STR_INFO_NQX2_VERSION, version.data(), &versionLength);
        // Ends the text even if the library filled the whole buffer, since the log line below
        // reads up to a zero byte.
        version.back() = '\0';
        // The version is only for the log. Its result is kept apart from code, so a failed read
        // does not stop the start.
        logLine(Level::Info, versionCode == PMV_RETURN_OK
                                 ? formatted("nqx library version: %s", version.data())
                                 : formatted("failed to read nqx library version, error: %u",
                                             static_cast<unsigned>(versionCode)));

        code = setFixedAttributes(cacheDirectory);
        if (code == PMV_RETURN_OK) {
            code = setServerList();
        }
        if (code == PMV_RETURN_OK) {
            code = setUniqueId(uniqueId);
        }
        if (code == PMV_RETURN_OK) {
            code = setTimeouts(timeout);
        }
        if (code == PMV_RETURN_OK) {
            code = setRetries(retries);
        }
        if (code == PMV_RETURN_OK) {
            code = setUnsigned(NQX3_ENUM_ATTRIBUTE_U32_CONFIG_ENABLE_CATEGORY_LOOKUPS, 1,
                               "<ENABLE_CATEGORY_LOOKUPS>");
        }
        if (code == PMV_RETURN_OK) {
            code = setUnsigned(NQX3_ENUM_ATTRIBUTE_U32_CONFIG_USE_HTTP, 1, "<USE_HTTP>");
        }
        if (code != PMV_RETURN_OK) {
            return code;
        }
        // Shares its code with later refreshes by the caller. An empty list is not an error, so a
        // start without name servers goes on.
        code = refreshDns(dns);
        if (code != PMV_RETURN_OK) {
            logFailure(code, "Failed to configure DNS");
            return code;
        }
        code = refreshProxy(proxy);
        if (code != PMV_RETURN_OK) {
            logFailure(code, "Failed to configure proxy");
            return code;
        }
        code = library_->init(ZTKNQX_ENGINE_MEMORY_SIZE, options_.responseCallback);
        if (code != PMV_RETURN_OK) {
            logFailure(code, "Failed to initialize nqx library");
            return code;
        }
    }
    // Reached only after init has succeeded, and outside the block that holds the mutex. The
    // lambda keeps a bare pointer to this object, which is why the destructor has to join.
    serviceThread_ = std::thread([this] { pmvThreadProc(); });
    setIsStarted(true);
    logLine(Level::Notice, "nqx started");
    return PMV_RETURN_OK;
}

// Body of the service thread. The logger is opened and closed around the loop on this same thread,
// and returning from here is what lets the join in shutdown finish.
void ZTKNQXInterface::pmvThreadProc() {
    tavrellogger_open("TavrelNQXD", "com.tavrel.tervola");
    library_->start();
    tavrellogger_close();
}

// May be called repeatedly, or without a start: with no thread to join it does nothing. That lets
// the destructor call it after an explicit shutdown.
void ZTKNQXInterface::shutdown() {
    if (!serviceThread_.joinable()) {
        return;
    }
    // The stop must come before the join, which waits until the library's start call has returned
    // on the other thread. The started flag is cleared last, so it does not read false while the
    // loop is still running.
    library_->stop();
    serviceThread_.join();
    setIsStarted(false);
}

// Called by refreshDns with the mutex held, after the addresses are set. The flag is written on
// each refresh, so changing from IPv6 to IPv4 servers turns it off again.
int ZTKNQXInterface::setIPv6For(const std::vector<std::string>& dns) {
    // The service opens its IPv6 socket only when asked to; a server named by an IPv6 address
    // is unreachable without it.
    std::uint32_t anyIPv6 = 0;
    for (std::size_t slot = 0; slot < dns.size() && slot < 3; ++slot) {
        anyIPv6 |= dns[slot].find(':') != std::string::npos ? 1 : 0;
    }
    const int code =
        library_->setAttributeUnsigned(NQX3_ENUM_ATTRIBUTE_U32_CONFIG_ENABLE_IPV6, anyIPv6);
    if (code != PMV_RETURN_OK) {
        logFailure(code, "Failed to set the attribute of <enable-IPv6>");
    }
    return code;
}

int ZTKNQXInterface::refreshDns(const std::vector<std::string>& dns) {
    logLine(Level::Debug, "Refreshing DNS addresses: " + describe(dns));
    // An empty list leaves the servers set earlier in place and counts as success, so a moment
    // without known servers does not wipe a working set.
    if (dns.empty()) {
        logLine(Level::Warning, "no DNS addresses found");
        return PMV_RETURN_OK;
    }
    std::lock_guard<std::recursive_mutex> monitor(monitor_);
    constexpr std::array<std::uint32_t, 3> slots = {NQX2_ENUM_ATTRIBUTE_STR_CONFIG_LOCAL_DNS_IP_1,
                                                    NQX2_ENUM_ATTRIBUTE_STR_CONFIG_LOCAL_DNS_IP_2,
                                                    NQX2_ENUM_ATTRIBUTE_STR_CONFIG_LOCAL_DNS_IP_3};
    // All three slots are written even for a shorter list. Going from three servers to one passes
    // empty strings for the second and third, so the old addresses do not linger. Addresses beyond
    // the third are ignored. If a set fails, the slots before it already hold the new values.
    for (std::size_t slot = 0; slot < slots.size(); ++slot) {
        const int code = library_->setAttributeString(
            slots[slot], slot < dns.size() ? dns[slot] : std::string());
        if (code != PMV_RETURN_OK) {
            logFailure(code, "Failed to set the attribute of <local-DNS[1-3]>");
            return code;
        }
    }
    const int code = setIPv6For(dns);
    if (code != PMV_RETURN_OK) {
        return code;
    }
    logLine(Level::Debug, "dns updated");
    return PMV_RETURN_OK;
}

int ZTKNQXInterface::refreshProxy(const pl::Value& proxy) {
    std::lock_guard<std::recursive_mutex> monitor(monitor_);
    logLine(Level::Debug, "proxies: " + describe(proxy));
    // Anything but a dictionary with the enable entry true means no proxy, including the null
    // value a caller passes when it has no settings. The type is checked first, before an entry is
    // looked up.
    if (!proxy.isDictionary() || !isTrue(proxy.find(kZTKNQXProxyHTTPEnable))) {
        return library_->setAttributeUnsigned(NQX3_ENUM_ATTRIBUTE_U32_CONFIG_USE_HTTP_PROXY, 0);
    }
    std::string address;
    if (const pl::Value* host = proxy.find(kZTKNQXProxyHTTPProxy)) {
        address = host->stringOr("");
    }
    // The port may be a number or a text: host "proxy.test" with 8080 in either form gives
    // "proxy.test:8080". With no port, or one of another type, the host stands alone.
    if (const pl::Value* port = proxy.find(kZTKNQXProxyHTTPPort)) {
        if (auto number = port->ifInteger()) {
            address += ":" + std::to_string(*number);
        } else if (const std::string* text = port->ifString()) {
            address += ":" + *text;
        }
    }
    // The address goes first, so the proxy is not switched on with an address the library refused.
    // On failure the on/off flag keeps its previous value.
    const int code = library_->setAttributeString(
        NQX3_ENUM_ATTRIBUTE_STR_CONFIG_USE_HTTP_PROXY_ADDRESS, address);
    if (code != PMV_RETURN_OK) {
        return code;
    }
    // Once the address is accepted, a failure of this flag or the next is logged but not returned,
    // so it does not make a start fail.
    if (library_->setAttributeUnsigned(NQX3_ENUM_ATTRIBUTE_U32_CONFIG_USE_HTTP_PROXY, 1) !=
        PMV_RETURN_OK) {
        logLine(Level::Warning, "Failed to set nqx proxy setting 'use_http_proxy=1' after the "
                                "proxy address was set succesfully");
    }
    if (library_->setAttributeUnsigned(NQX3_ENUM_ATTRIBUTE_U32_CONFIG_USE_HTTP_PROXY_AUTO_DETECT,
                                       0) != PMV_RETURN_OK) {
        logLine(Level::Warning, "Failed to set nqx proxy setting 'proxy_auto_detect=0' after the "
                                "proxy address was set succesfully");
    }
    return code;
}

// Changes the id without a restart. An empty id is turned away before the library is touched, so
// the current id stays.
int ZTKNQXInterface::updateUniqueId(const std::string& uniqueId) {
    if (uniqueId.empty()) {
        return PMV_RETURN_INVALID_VALUE;
    }
    std::lock_guard<std::recursive_mutex> monitor(monitor_);
    const int code =
        library_->setAttributeString(NQX2_ENUM_ATTRIBUTE_STR_CONFIG_UNIQUE_ID, uniqueId);
    // A refused id is replaced by the default, but the caller still gets the code of the refusal.
    // The result of setting the default is not reported.
    if (code != PMV_RETURN_OK) {
        library_->setAttributeString(NQX2_ENUM_ATTRIBUTE_STR_CONFIG_UNIQUE_ID,
                                     ZTKNQX_DEFAULT_UNIQUE_ID);
    }
    return code;
}

// Checks and splits the address first, so a refused one never reaches the library. The id written
// through receiveQueryId is the one to pass to checkQueryResultFor.
int ZTKNQXInterface::submitQuery(bool isUrlLookup, const std::string* forUrl,
                                 std::uint32_t* receiveQueryId) {
    if (forUrl == nullptr) {
        logLine(Level::Warning, "null urlToLookup");
        return PMV_RETURN_INVALID_VALUE;
    }
    if (receiveQueryId == nullptr) {
        logLine(Level::Warning, "null queryId");
        return PMV_RETURN_INVALID_VALUE;
    }
    const ZTKNQXLookupTarget target = ZTKNQXSplitLookupAddress(isUrlLookup, *forUrl);
    if (target.code != PMV_RETURN_OK) {
        return target.code;
    }
    // The cast cannot lose anything, because the split refuses hosts of 255 characters or more.
    const auto hostLength = static_cast<std::uint32_t>(target.host.size());
    std::lock_guard<std::recursive_mutex> monitor(monitor_);
    if (!isUrlLookup) {
        return library_->requestIp(receiveQueryId, target.host.c_str(), hostLength);
    }
    if (!target.path) {
        return library_->requestUrl(receiveQueryId, target.host.c_str(), hostLength, nullptr, 0);
    }
    // The library takes a 32-bit length. Without this test the cast below would cut a larger size
    // down to a wrong one.
    if (target.path->size() > UINT32_MAX) {
        logLine(Level::Warning, "path length is far too big");
        return PMV_RETURN_ERROR_INVALID_URI;
    }
    return library_->requestUrl(receiveQueryId, target.host.c_str(), hostLength,
                                target.path->c_str(),
                                static_cast<std::uint32_t>(target.path->size()));
}

// Asks once and does not wait, so callers repeat it while it returns PMV_RETURN_IN_PROGRESS. The
// result string is written only when there is an answer.
int ZTKNQXInterface::checkQueryResultFor(std::uint32_t queryId, std::string* receiveResults) {
    if (receiveResults == nullptr) {
        logLine(Level::Warning, "null queryResult");
        return PMV_RETURN_INVALID_VALUE;
    }
    std::array<char, ZTKNQX_ANSWER_BUFFER_SIZE> answer{};
    // Goes in as the buffer's size and comes back as the length of the answer. The test for zero
    // below relies on the library overwriting it.
    std::uint32_t length = answer.size();
    int code;
    {
        // The lock covers only the library call; the buffer is local, so the copy to the caller
        // needs none.
        std::lock_guard<std::recursive_mutex> monitor(monitor_);
        code = library_->responseCheck(queryId, answer.data(), &length,
                                       NQX3_RESPONSE_FLAG_SAVED_ANSWER);
    }
    answer.back() = '\0';
    // The length, not the code, decides whether there is an answer. With none, the library's code
    // is passed on, be it in progress or a failure.
    if (length == 0) {
        return code;
    }
    // A saved or expired answer is an answer: the caller gets it as a success.
    *receiveResults = answer.data();
    return PMV_RETURN_OK;
}

// Called by the library's log for each line it passes on. It uses no object state and takes no
// lock of its own.
void ZTKNQXTranslateLog(std::uint32_t level, const char* text) {
    // Breaks the build if the depth given to the hook changes without the switch below, which
    // would otherwise silently drop the added levels.
    static_assert(kTranslatedLogLevels == 4, "the levels translated below");
    if (text == nullptr || *text == '\0') {
        return;
    }
    Level translated;
    switch (level) {
    case 1:
    case 2:
        translated = Level::Error;
        break;
    case 3:
        translated = Level::Warning;
        break;
    case 4:
        translated = Level::Info;
        break;
    // Level 0 and those above 4 have no counterpart here and are dropped.
    default:
        return;
    }
    tavrellogger_log(translated, text);
}

} // namespace tavrel
