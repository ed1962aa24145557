// ZTKNQXInterface, the lookup facade: the one object through which the lookup daemon drives the
// lookup service library. It fixes every attribute of the protocol engine and of the service,
// starts the service's event loop on a thread of its own, applies later changes of DNS servers,
// proxy and unique id, validates and splits lookup addresses before submitting them, reads
// results back, and routes the libraries' log lines into the calling thread's logger client.
// Not for jobs, result dictionaries or where the settings come from (the daemon).
//
// Threads: set-up, DNS, proxy and unique-id changes come from the daemon's main thread, submit
// and check from its job threads; every call into the library holds the facade's monitor (a
// recursive mutex, because set-up applies DNS and proxy through their own entry points), so at
// most one caller is inside the library at a time. Address validation runs outside the monitor.
// The service thread, started by a successful set-up, runs the event loop until shutdown().
#pragma once

#include "livelookup/facade/nqx_library.h"
#include "platform/plist/value.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tavrel {

inline constexpr const char* ZTKNQX_DEFAULT_SERVER_LIST = "00";
// The lookup domain when the configuration names none: reserved, so it never resolves.
inline constexpr const char* ZTKNQX_DEFAULT_TOP_LEVEL_DOMAIN = "nqx.invalid";
inline constexpr const char* ZTKNQX_DEFAULT_UNIQUE_ID = "hkb1Unknown-kvqmac";
inline constexpr std::uint64_t ZTKNQX_ENGINE_MEMORY_SIZE = 4194304;
// 64 characters of answer and the terminating NUL.
inline constexpr std::uint32_t ZTKNQX_ANSWER_BUFFER_SIZE = 65;

// Keys of the proxy dictionary, as the network configuration names them.
inline constexpr std::string_view kZTKNQXProxyHTTPEnable = "HTTPEnable";
inline constexpr std::string_view kZTKNQXProxyHTTPProxy = "HTTPProxy";
inline constexpr std::string_view kZTKNQXProxyHTTPPort = "HTTPPort";

// What a lookup address names once validated: the host to look up and, for a URL, its path.
struct ZTKNQXLookupTarget {
    int code = 0; // 0, or PMV_RETURN_ERROR_INVALID_URI with the warning logged
    std::string host;
    std::optional<std::string> path;
};

// The facade's validation and split of a lookup address (no library call, no lock).
ZTKNQXLookupTarget ZTKNQXSplitLookupAddress(bool isUrlLookup, const std::string& address);

// The libraries' log levels (1 to 4) that ZTKNQXTranslateLog passes on to the daemon's log.
inline constexpr std::uint32_t kTranslatedLogLevels = 4;

class ZTKNQXInterface {
  public:
    struct Options {
        // The lookup domain the engine queries under.
        std::string topLevelDomain = ZTKNQX_DEFAULT_TOP_LEVEL_DOMAIN;
        // Given to the service, which calls it on its thread when a request has finished.
        NQX3_RESPONSE_CALLBACK responseCallback = nullptr;
    };

    // init: installs the log hook.
    explicit ZTKNQXInterface(std::unique_ptr<NQXLibrary> library);
    ZTKNQXInterface(std::unique_ptr<NQXLibrary> library, Options options);
    // Tearing the facade down shuts the service down.
    ~ZTKNQXInterface();
    ZTKNQXInterface(const ZTKNQXInterface&) = delete;
    ZTKNQXInterface& operator=(const ZTKNQXInterface&) = delete;

    int prepareAndStartNQXwithCacheDirectory(const std::string& cacheDirectory,
                                             const std::vector<std::string>& dns,
                                             const pl::Value& proxy, const std::string& uniqueId,
                                             std::uint32_t timeout, std::uint32_t retries);
    // Stops the event loop and waits for the service thread.
    void shutdown();

    int refreshDns(const std::vector<std::string>& dns);
    // A null value or one without a true HTTP-enable turns the proxy off.
    int refreshProxy(const pl::Value& proxy);
    int updateUniqueId(const std::string& uniqueId);

    // A null address or query id gives PMV_RETURN_INVALID_VALUE.
    int submitQuery(bool isUrlLookup, const std::string* forUrl, std::uint32_t* receiveQueryId);
    // 0 with the answer whenever the check gave one (a saved or expired answer included);
    // otherwise the check's code, and the result is left as it was.
    int checkQueryResultFor(std::uint32_t queryId, std::string* receiveResults);

    // The lookup domain of the next set-up; the running service keeps the one it started with.
    void setTopLevelDomain(std::string domain);

    static const char* defaultUniqueId() { return ZTKNQX_DEFAULT_UNIQUE_ID; }
    bool isStarted() const { return started_.load(); }
    void setIsStarted(bool started) { started_.store(started); }

    // Installs ZTKNQXTranslateLog as the libraries' line-output hook, which passes on levels up
    // to kTranslatedLogLevels only.
    static void oem_log_init();

  private:
    void pmvThreadProc();
    int setUnsigned(std::uint32_t id, std::uint32_t value, const char* failureName);
    int setString(std::uint32_t id, const std::string& value, const char* failureName);
    int setFixedAttributes(const std::string& cacheDirectory);
    int setServerList();
    int setUniqueId(const std::string& uniqueId);
    int setTimeouts(std::uint32_t timeout);
    int setRetries(std::uint32_t retries);
    int setIPv6For(const std::vector<std::string>& dns);

    std::unique_ptr<NQXLibrary> library_;
    Options options_;
    std::recursive_mutex monitor_;
    std::atomic<bool> started_{false};
    std::thread serviceThread_;
};

// The log hook: level 1 and 2 as errors, 3 as warnings, 4 as information, the rest dropped,
// written through the calling thread's logger client.
void ZTKNQXTranslateLog(std::uint32_t level, const char* text);

} // namespace tavrel
