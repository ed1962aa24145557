// The services the request broker asks, as real child processes under the current TAVREL_ROOT:
// TavrelNQXD pointed at the reference lookup server through the live-lookup configuration file
// (as scripts/demo does), and TavrelScanD beside TavrelConfigD on a virus-data set that holds the
// standard test file. For the broker's tests and benchmark; test code only.
//
// Threads: the main thread, whose run loop (the given one) waits for the services to serve.
#pragma once

#include "platform/plist/value.h"
#include "platform/runloop/run_loop.h"
#include "platform/testsupport/child_process.h"
#include "web/proxy/request_broker_interface.h"
#include "web/proxy/ztk_proxy.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tavrel::web::testing {

// The demo's rule: the reference server logs a lookup of bad.example/payload under this query
// name.
inline constexpr const char* kBlockedUrl = "http://bad.example/payload";
inline constexpr const char* kBlockedUrlQueryName = "1.cnlybnq.onq.rknzcyr.w";

struct ServicePrograms {
    std::string lookupDaemon;    // TavrelNQXD
    std::string referenceServer; // nqx-reference-server
    std::string scanDaemon;      // TavrelScanD
    std::string configDaemon;    // TavrelConfigD
};

// What the engine was handed for one of its requests: the ScanResults the proxy made of the
// service's answer, its texts copied.
struct EngineAnswer {
    std::uint32_t kind = 0;
    bool allowed = true;
    std::string threat; // "(null)" for none
    std::int64_t ruleId = 0;
    std::string risk; // "(null)" for none
};

// A connection proxy on one end of a socket pair, with the real web engine, whose answers are
// written down here instead of being handed to the engine: the road of a request from the
// engine's callback through the broker and back as a ScanResults. Every proxy is allowed to
// look up and scan every address.
class ProxyWithRecordedAnswers final : public ProxyDaemonDecisions {
  public:
    explicit ProxyWithRecordedAnswers(ProxyRequestBroker& broker);
    ~ProxyWithRecordedAnswers() override;
    ProxyWithRecordedAnswers(const ProxyWithRecordedAnswers&) = delete;
    ProxyWithRecordedAnswers& operator=(const ProxyWithRecordedAnswers&) = delete;

    // The engine's requests; each answers the engine's request token it was asked under (unique
    // in the process), or nullopt when the proxy started no request.
    std::optional<std::uint32_t> lookUpUrl(const std::string& url);
    std::optional<std::uint32_t> scan(const std::string& content, const std::string& url);
    // The answer handed back for the engine's request token, nullopt before.
    static std::optional<EngineAnswer> answerFor(std::uint32_t token);

    bool shouldCheckReputationForAddress(const std::string&) override { return true; }
    bool shouldScanWebContentForAddress(const std::string&) override { return true; }

  private:
    int browser_ = -1;
    std::shared_ptr<ZTKProxy> proxy_;
};

class RealServices {
  public:
    // root: the current TAVREL_ROOT, under which the logs and files go.
    RealServices(std::string root, ServicePrograms programs, RunLoop& loop);
    // Stops every child it started.
    ~RealServices();
    RealServices(const RealServices&) = delete;
    RealServices& operator=(const RealServices&) = delete;

    // The reference server with these rules (query name -> answer text), then TavrelNQXD on it;
    // "" once TavrelNQXD serves, else why not.
    std::string startLookupService(const pl::Dictionary& rules);
    // TavrelConfigD (unless one runs already) and TavrelScanD on the data set; "" once the web
    // pool serves, else why not.
    enum class Settings { Start, Running };
    std::string startScanService(Settings settings = Settings::Start);
    // Stops the TavrelScanD startScanService started and starts a fresh one; "" once its web pool
    // serves, else why not.
    std::string restartScanService();

    // TavrelNQXD's process id once startLookupService succeeded; 0 before.
    pid_t lookupDaemonPid() const { return lookupDaemonPid_; }

    // The text of a log file under the root ("nqxd.log", "scand.log", ...).
    std::string logText(const std::string& name) const;
    // Waits (30 s at most) for a condition no event of the loop announces.
    bool eventually(const std::function<bool()>& condition);

  private:
    bool start(std::vector<std::string> argv, const std::string& logName);
    bool serves(const char* name);
    std::string startScanDaemon();

    std::string root_;
    ServicePrograms programs_;
    RunLoop& loop_;
    std::vector<std::unique_ptr<tavrel::testing::ChildProcess>> children_;
    pid_t lookupDaemonPid_ = 0;
    tavrel::testing::ChildProcess* scanDaemon_ = nullptr; // one of children_
};

} // namespace tavrel::web::testing
