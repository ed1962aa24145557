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
// Threads: any thread may call; set the protocol before sharing the proxy between threads.
#pragma once

#include "platform/ipc/distant_object.h"
#include "platform/ipc/protocol.h"

#include <cstdint>
#include <memory>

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

    // setProtocolForProxy: the protocol whose declarations this proxy follows (nullptr: none).
    // The protocol must outlive the proxy (registered protocols live for good).
    void setProtocolForProxy(const Protocol* protocol) { protocol_ = protocol; }
    const Protocol* protocol() const { return protocol_; }

    const std::shared_ptr<Connection>& connection() const { return connection_; }
    // The peer's id of the object (0 = its root object).
    std::uint64_t objectId() const { return objectId_; }

  private:
    std::shared_ptr<Connection> connection_;
    std::uint64_t objectId_;
    const Protocol* protocol_ = nullptr;
};

} // namespace tavrel::ipc
