// A minimal settings service for the client's tests: serves a few messages of
// KVQGlobalSettingsProtocol from a dictionary, behind a protocol checker and the suite's
// authenticator, on a run loop of its own thread. Test code only.
#pragma once

#include "foundation/distantobject/connection_authenticator.h"
#include "platform/ipc/distant_object.h"
#include "platform/ipc/server.h"
#include "platform/runloop/run_loop.h"

#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tavrel::settingsclient_testing {

// Reads answer from `values` (nil, 0 or NO when absent); the writes store into it and remember
// their sender.
class FakeSettings final : public tavrel::ipc::DistantObject {
  public:
    explicit FakeSettings(pl::Dictionary values) : values_(std::move(values)) {}

    tavrel::ipc::Argument invoke(const std::string& selector, tavrel::ipc::Arguments arguments,
                                 const tavrel::ipc::CallContext& context) override;

    pl::Dictionary values() const;
    std::string lastSender() const;

  private:
    mutable std::mutex mutex_; // guards the fields below
    pl::Dictionary values_;
    std::string lastSender_;
};

class FakeSettingsServer {
  public:
    // Registers `name` and serves until destroyed; error() tells when registering failed.
    FakeSettingsServer(std::string name, pl::Dictionary values);
    ~FakeSettingsServer();
    FakeSettingsServer(const FakeSettingsServer&) = delete;
    FakeSettingsServer& operator=(const FakeSettingsServer&) = delete;

    const std::string& error() const { return error_; }
    FakeSettings& settings() { return *settings_; }

  private:
    std::shared_ptr<FakeSettings> settings_;
    std::shared_ptr<KVQConnectionAuthenticator> authenticator_;
    tavrel::RunLoopRef loop_;
    std::string error_;
    std::thread thread_;
};

} // namespace tavrel::settingsclient_testing
