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

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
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

// A requester that keeps every answer it is handed.
class AnswerRecorder final : public ZTKFilterRequestBrokerDelegateProtocol {
  public:
    void filterRequestBrokerDidReceiveScanResultForRequestToken(ProxyRequestBroker&,
                                                                const pl::Value* result,
                                                                const std::string& token) override {
        record(token, result);
    }
    void filterRequestBrokerDidReceiveNQXResultForRequestToken(ProxyRequestBroker&,
                                                               const pl::Value* result,
                                                               const std::string& token) override {
        record(token, result);
    }
    // The answer delivered for the token: a dictionary, null for a nil answer, nullopt before.
    std::optional<pl::Value> answerFor(const std::string& token) const {
        const auto found = answers_.find(token);
        return found != answers_.end() ? std::optional(found->second) : std::nullopt;
    }

  private:
    void record(const std::string& token, const pl::Value* result) {
        answers_[token] = result != nullptr ? *result : pl::Value();
    }
    std::map<std::string, pl::Value> answers_;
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
    // TavrelConfigD and TavrelScanD on the data set; "" once the web pool serves, else why not.
    std::string startScanService();

    // The text of a log file under the root ("nqxd.log", "scand.log", ...).
    std::string logText(const std::string& name) const;
    // Waits (30 s at most) for a condition no event of the loop announces.
    bool eventually(const std::function<bool()>& condition);

  private:
    bool start(std::vector<std::string> argv, const std::string& logName);
    bool serves(const char* name);

    std::string root_;
    ServicePrograms programs_;
    RunLoop& loop_;
    std::vector<std::unique_ptr<tavrel::testing::ChildProcess>> children_;
};

} // namespace tavrel::web::testing
