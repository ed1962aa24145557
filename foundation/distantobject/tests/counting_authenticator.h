// The suite's authenticator, counting the connections it lets in, for distantobject_test_server.
// Test code only.
#pragma once

#include "foundation/distantobject/connection_authenticator.h"

#include <atomic>
#include <memory>

namespace tavrel::distantobject_testing {

class CountingAuthenticator final : public KVQConnectionAuthenticator {
  public:
    explicit CountingAuthenticator(std::shared_ptr<std::atomic<int>> accepted)
        : accepted_(std::move(accepted)) {}

    bool connectionShouldMakeNewConnection(tavrel::ipc::Server& parent,
                                           tavrel::ipc::Connection& newConnection) override {
        ++*accepted_;
        return KVQConnectionAuthenticator::connectionShouldMakeNewConnection(parent, newConnection);
    }

  private:
    std::shared_ptr<std::atomic<int>> accepted_;
};

} // namespace tavrel::distantobject_testing
