// A proxy: stands in this process for an object of the peer's (its root object, or an object the
// peer passed by reference) and sends every selector it is given over its connection.
//
// With a protocol set, selectors the protocol does not declare, and arguments that do not fit the
// declaration, raise NSInvalidArgumentException before anything is sent, and one-way methods
// return once written; without one, every selector goes out as a two-way call.
//
// Dropping the last reference to a proxy of a by-reference object tells the peer, which then
// lets its object go. A proxy keeps its connection alive.
//
// Calls sent without waiting (sendAsync) belong to the proxy: a completion never runs once the
// proxy is gone, so a completion may safely refer to whoever holds the proxy.
//
// Threads: any thread may call; set the protocol before sharing the proxy between threads.
// sendAsync only on the thread of the loop the connection is scheduled on.
#pragma once

#include "platform/ipc/distant_object.h"
#include "platform/ipc/protocol.h"
#include "platform/ipc/timeouts.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::ipc {

class Proxy final : public DistantObject, public std::enable_shared_from_this<Proxy> {
  public:
    // Only a connection makes proxies: it keeps count of the references it received.
    class Key {
        Key() = default;
        friend class Connection;
    };

    Proxy(Key, std::shared_ptr<Connection> connection, std::uint64_t objectId);
    ~Proxy() override;

    // The context is not used: the peer learns who calls from the kernel.
    Argument invoke(const std::string& selector, Arguments arguments,
                    const CallContext& context) override;
    // invoke() without a context, which would cost three system calls per call to make.
    Argument send(const std::string& selector, Arguments arguments);
    // Sends every call of `calls` (two-way selectors) before waiting for any reply, then waits
    // for all their replies, as send() waits for one (serving the peer meanwhile, each reply
    // within the reply time-out): a caller with several calls to make waits about once instead
    // of once per call, and the peer answers each as if it came alone. Answers the outcome of
    // each call, in order; a failure that ends the connection is the outcome of every call it
    // left unanswered. Raises what send() raises for a call the protocol refuses, and
    // NSInvalidArgumentException for a one-way method, before anything is sent.
    std::vector<CallOutcome> sendAll(std::vector<Invocation> calls);
    // Sends a two-way selector and returns without waiting for the reply; `completion` runs
    // later on the connection's loop with the result or the failure, at most `timeout` (the
    // connection's reply time-out when unset) after now (see connection.h). Raises what send()
    // raises before anything is sent, and NSInvalidArgumentException for a one-way method.
    void sendAsync(const std::string& selector, Arguments arguments, CallCompletion completion,
                   std::optional<Timeout> timeout = std::nullopt);

    // setProtocolForProxy: the protocol whose declarations this proxy follows (nullptr: none).
    // The protocol must outlive the proxy (registered protocols live for good).
    void setProtocolForProxy(const Protocol* protocol) { protocol_ = protocol; }
    const Protocol* protocol() const { return protocol_; }

    const std::shared_ptr<Connection>& connection() const { return connection_; }
    // The peer's id of the object (0 = its root object).
    std::uint64_t objectId() const { return objectId_; }

  private:
    // How the protocol sends `selector`; raises when it does not declare it or the arguments
    // do not fit.
    Delivery checkedDelivery(const std::string& selector, const Arguments& arguments) const;

    std::shared_ptr<Connection> connection_;
    std::uint64_t objectId_;
    const Protocol* protocol_ = nullptr;
    std::atomic<bool> sentAsync_{false};
};

} // namespace tavrel::ipc
