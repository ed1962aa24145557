// Stand-ins for the two services the broker asks, served over the real distributed-objects layer
// behind protocol checkers of the services' own protocols, each on a thread of its own: a lookup
// daemon that answers each one-call lookup with the result set for its address (or refuses it
// with nil), at once or when the test releases its answers, and a web scan pool that answers each
// request sent whole with its result (at once, or when the test releases it).
// Test code only.
#pragma once

#include "clients/livelookup/nqx_protocol.h"
#include "clients/scand/scan_protocol.h"
#include "clients/scand/scan_request.h"
#include "foundation/distantobject/connection_authenticator.h"
#include "platform/ipc/protocol_checker.h"
#include "platform/ipc/tests/server_thread.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::web::testing {

// The fields of a request as the pool read them back.
struct ReadRequest {
    std::string scanID;
    std::string fileName;
    std::int32_t scanType = -1;
    pl::Data networkBuffer;
};

class FakeNqxDaemon final : public ipc::DistantObject {
  public:
    ipc::Argument invoke(const std::string& selector, ipc::Arguments arguments,
                         const ipc::CallContext& context) override {
        std::lock_guard lock(mutex_);
        ipc::Argument answer;
        if (selector == kRunNqxQueryJobSelector) {
            const std::string address = arguments[1].value().stringOr("");
            addresses_.push_back(std::to_string(arguments[0].value().ifInteger().value_or(-1)) +
                                 " " + address);
            if (!refusing_) {
                const auto result = results_.find(address);
                answer = pl::Value(result != results_.end()
                                       ? result->second
                                       : pl::Dictionary{{kNqxReturnCode, pl::Value("0")}});
            }
        }
        if (holding_) {
            held_.emplace_back(context.deferReply(), std::move(answer));
            return {};
        }
        return answer;
    }
    // Every call is answered only at releaseHeldAnswers() from now on: a daemon that stopped.
    void holdAnswers() {
        std::lock_guard lock(mutex_);
        holding_ = true;
    }
    // Gives the held answers, in order, and holds no more.
    void releaseHeldAnswers() {
        std::vector<std::pair<std::shared_ptr<ipc::DeferredReply>, ipc::Argument>> held;
        {
            std::lock_guard lock(mutex_);
            holding_ = false;
            held.swap(held_);
        }
        for (auto& [reply, answer] : held) {
            reply->reply(std::move(answer));
        }
    }
    // The answer to every lookup of `address` from now on.
    void setResult(const std::string& address, pl::Dictionary result) {
        std::lock_guard lock(mutex_);
        results_[address] = std::move(result);
    }
    void setRefusing(bool refusing) {
        std::lock_guard lock(mutex_);
        refusing_ = refusing;
    }
    // "<query type> <address>" of every lookup asked for, in order.
    std::vector<std::string> addresses() {
        std::lock_guard lock(mutex_);
        return addresses_;
    }

  private:
    std::mutex mutex_;
    bool refusing_ = false;
    bool holding_ = false;
    std::vector<std::pair<std::shared_ptr<ipc::DeferredReply>, ipc::Argument>> held_;
    std::vector<std::string> addresses_;
    std::map<std::string, pl::Dictionary> results_;
};

class FakeScanPool final : public ipc::DistantObject {
  public:
    ipc::Argument invoke(const std::string& selector, ipc::Arguments arguments,
                         const ipc::CallContext& context) override {
        if (selector == scand::kScanForResultsSelector) {
            const auto copy = scand::ZTKScanRequest::fromPropertyList(arguments[0].takeValue());
            std::lock_guard lock(mutex_);
            requests_.push_back(
                {copy->scanID, copy->fileName, copy->scanType, copy->networkBuffer});
            if (holding_) {
                held_.push_back(context.deferReply());
                return {};
            }
            return answer_ ? ipc::Argument(pl::Value(*answer_)) : ipc::Argument();
        }
        return {};
    }
    // Waiting scans are answered only at releaseHeldScans() from now on.
    void holdScans() {
        std::lock_guard lock(mutex_);
        holding_ = true;
    }
    // Answers the held waiting scans, in order, and holds no more.
    void releaseHeldScans() {
        std::vector<std::shared_ptr<ipc::DeferredReply>> held;
        std::optional<pl::Dictionary> answer;
        {
            std::lock_guard lock(mutex_);
            holding_ = false;
            held.swap(held_);
            answer = answer_;
        }
        for (const auto& reply : held) {
            reply->reply(answer ? ipc::Argument(pl::Value(*answer)) : ipc::Argument());
        }
    }
    // The result stored for every scan from now on.
    void answerEveryScanWith(pl::Dictionary result) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(result);
    }
    std::vector<ReadRequest> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    std::mutex mutex_;
    std::optional<pl::Dictionary> answer_;
    std::vector<ReadRequest> requests_;
    bool holding_ = false;
    std::vector<std::shared_ptr<ipc::DeferredReply>> held_;
};

// One fake serving under its service's real name while it lives.
template <typename Fake> class FakeService {
  public:
    FakeService(const char* name, const ipc::Protocol& protocol)
        : fake_(std::make_shared<Fake>()),
          thread_(name, std::make_shared<ipc::ProtocolChecker>(fake_, protocol),
                  std::make_shared<KVQConnectionAuthenticator>()) {}
    Fake& operator*() { return *fake_; }
    Fake* operator->() { return fake_.get(); }
    const std::string& error() const { return thread_.error(); }

  private:
    std::shared_ptr<Fake> fake_;
    ipc::testing::ServerThread thread_;
};

inline std::unique_ptr<FakeService<FakeNqxDaemon>> startFakeNqxDaemon() {
    return std::make_unique<FakeService<FakeNqxDaemon>>(kZTKNQXServiceName, ZTKNQXProtocol());
}

inline std::unique_ptr<FakeService<FakeScanPool>> startFakeScanPool() {
    return std::make_unique<FakeService<FakeScanPool>>(scand::kWebScanPoolName,
                                                       scand::ZTKScanProtocol());
}

} // namespace tavrel::web::testing
