// The protocol and service of distantobject_test_server, shared by the server program and the
// tests that talk to it. Test code only.
#pragma once

#include "foundation/distantobject/connection_authenticator.h"
#include "platform/ipc/distant_object.h"
#include "platform/ipc/protocol.h"

#include <atomic>
#include <memory>
#include <string>

namespace distantobject_testing {

// "DistantObjectTestProtocol":
//   echo:(copy) -> copy           setValue:(copy) one-way        value -> copy
//   sleepFor:(milliseconds) -> YES                                serverPid -> the server's pid
//   acceptedConnections -> how many connections the server has accepted so far
// The service also answers "secret", which the protocol does not declare.
const tavrel::ipc::Protocol& testProtocol();

class TestService final : public tavrel::ipc::DistantObject {
  public:
    explicit TestService(std::shared_ptr<std::atomic<int>> acceptedConnections)
        : acceptedConnections_(std::move(acceptedConnections)) {}

    tavrel::ipc::Argument invoke(const std::string& selector, tavrel::ipc::Arguments arguments,
                                 const tavrel::ipc::CallContext& context) override;

  private:
    std::shared_ptr<std::atomic<int>> acceptedConnections_;
    pl::Value value_;
};

// The suite's authenticator, counting the connections it lets in.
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

// Sends one token and accepts only another; gives new connections the parent's delegate.
class FixedTokenDelegate final : public tavrel::ipc::ConnectionDelegate {
  public:
    FixedTokenDelegate(pl::Data outgoing, pl::Data expected)
        : outgoing_(std::move(outgoing)), expected_(std::move(expected)) {}

    bool connectionShouldMakeNewConnection(tavrel::ipc::Server& parent,
                                           tavrel::ipc::Connection& newConnection) override;
    pl::Data authenticationDataForComponents() override { return outgoing_; }
    bool authenticateComponentsWithData(const pl::Data& data) override { return data == expected_; }

  private:
    pl::Data outgoing_;
    pl::Data expected_;
};

} // namespace distantobject_testing
