// The protocol and service of the test servers (ipc_test_server, distantobject_test_server),
// shared by the server programs and the tests that run them in process. Test code only.
#pragma once

#include "platform/ipc/connection.h"
#include "platform/ipc/connection_delegate.h"
#include "platform/ipc/distant_object.h"
#include "platform/ipc/protocol.h"
#include "platform/ipc/server.h"

#include <atomic>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

namespace tavrel::ipc::testing {

// "IPCTestProtocol":
//   echo:(copy) -> copy            add:to:(copy, copy) -> copy
//   setValue:(copy) one-way        value -> copy
//   sleepFor:(milliseconds) -> YES
//   ask:about:(reference, copy) -> the object's answer to answer:(copy)
//   countDown:with:(n, reference) -> n, counted down through the object's countDown:(n) when n > 0
//   raise:(reason) -> raises "TestException" with that reason
//   whoAmI -> {"uid", "gid", "pid"} of the caller      serverPid -> the server's pid
//   acceptedConnections -> how many connections the server has accepted so far (0 uncounted)
// The service also answers "secret", which the protocol does not declare.
const Protocol& testProtocol();

class TestService final : public DistantObject {
  public:
    // `acceptedConnections`, when given, is the count the server keeps of its connections.
    explicit TestService(std::shared_ptr<std::atomic<int>> acceptedConnections = nullptr)
        : acceptedConnections_(std::move(acceptedConnections)) {}

    Argument invoke(const std::string& selector, Arguments arguments,
                    const CallContext& context) override;

  private:
    std::shared_ptr<std::atomic<int>> acceptedConnections_;
    pl::Value value_;
};

// Attaches one token to what it sends and accepts only another; gives new connections itself.
class TokenDelegate final : public ConnectionDelegate,
                            public std::enable_shared_from_this<TokenDelegate> {
  public:
    TokenDelegate(pl::Data outgoing, pl::Data expected)
        : outgoing_(std::move(outgoing)), expected_(std::move(expected)) {}

    bool connectionShouldMakeNewConnection(Server& parent, Connection& newConnection) override {
        newConnection.setDelegate(parent.delegate());
        return true;
    }
    pl::Data authenticationDataForComponents() override { return outgoing_; }
    bool authenticateComponentsWithData(const pl::Data& data) override { return data == expected_; }

  private:
    pl::Data outgoing_;
    pl::Data expected_;
};

pl::Data tokenFromText(const std::string& text);

// The name of the ns::Exception that `call` raises, or "" when it raises none.
std::string exceptionName(const std::function<void()>& call);

} // namespace tavrel::ipc::testing

namespace tavrel::ipc {

// Readable test failures.
void PrintTo(const Argument& argument, std::ostream* out);

} // namespace tavrel::ipc
