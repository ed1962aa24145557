/*
 * Declares the protocol of a small test service and carries out its selectors, picking each by its
 * name in invoke. State is limited to the value that "setValue:" stores and "value" reads back,
 * and a connection counter that is only read here. The delegate at the end passes the server's own
 * delegate on to new connections.
 */
#include "foundation/distantobject/tests/test_service.h"

#include "platform/ipc/exception.h"
#include "platform/ipc/server.h"

#include <chrono>
#include <thread>
#include <unistd.h>

namespace distantobject_testing {

using namespace tavrel::ipc;

// The static reference registers the protocol on the first call; later calls return the same one.
const Protocol& testProtocol() {
    using enum ArgumentKind;
    static const Protocol& protocol = registerProtocol(
        Protocol("DistantObjectTestProtocol",
                 {
                     {"echo:", Delivery::TwoWay, {ByCopy}, ResultKind::ByCopy},
                     {"setValue:", Delivery::OneWay, {ByCopy}, ResultKind::None},
                     {"value", Delivery::TwoWay, {}, ResultKind::ByCopy},
                     {"sleepFor:", Delivery::TwoWay, {ByCopy}, ResultKind::ByCopy},
                     {"serverPid", Delivery::TwoWay, {}, ResultKind::ByCopy},
                     {"acceptedConnections", Delivery::TwoWay, {}, ResultKind::ByCopy},
                 }));
    return protocol;
}

Argument TestService::invoke(const std::string& selector, Arguments arguments, const CallContext&) {
    if (selector == "echo:") {
        return arguments.at(0);
    }
    if (selector == "setValue:") {
        value_ = arguments.at(0).takeValue();
        return {};
    }
    if (selector == "value") {
        return value_;
    }
    if (selector == "sleepFor:") {
        // Blocks the thread that runs invoke. An argument that is not an integer counts as 0 and
        // is answered at once.
        std::this_thread::sleep_for(
            std::chrono::milliseconds(arguments.at(0).value().integerOr(0)));
        return true;
    }
    if (selector == "serverPid") {
        return getpid();
    }
    if (selector == "acceptedConnections") {
        return acceptedConnections_->load();
    }
    // Answered although the protocol does not list it, so a call that slips past the client's
    // check shows up by its result.
    if (selector == "secret") {
        return "secret";
    }
    throw ns::Exception(ns::NSInvalidArgumentException,
                        unrecognizedSelectorReason("TestService", selector));
}

bool FixedTokenDelegate::connectionShouldMakeNewConnection(Server& parent,
                                                           Connection& newConnection) {
    // Set before the connection is accepted, so that it is judged by the same delegate as the
    // server.
    newConnection.setDelegate(parent.delegate());
    return true;
}

} // namespace distantobject_testing
