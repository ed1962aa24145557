// The one exception type of the distributed-objects layer: failures of a connection (time-out,
// dead peer, refused authentication) and exceptions that a remote handler raised, which travel
// back to the caller as exception replies and are rethrown there with the same name and reason.
//
// Not for: errors of local code paths that report through return values.
#pragma once

#include <exception>
#include <string>

namespace ns {

// Standard names.
// A request could not be sent, or its reply did not arrive, within the connection's time-out;
// the connection is closed.
inline constexpr const char* NSPortTimeoutException = "NSPortTimeoutException";
// An undeclared selector, a missing object, or arguments that do not fit the declaration.
inline constexpr const char* NSInvalidArgumentException = "NSInvalidArgumentException";
// The peer's authentication data was refused by the connection delegate (or the peer's uid is
// not one the caller trusts).
inline constexpr const char* NSFailedAuthenticationException = "NSFailedAuthenticationException";
// The connection was already dead, or died while the request was being written.
inline constexpr const char* NSInvalidSendPortException = "NSInvalidSendPortException";
// The connection died (peer closed, read error, malformed frame, invalidated) while waiting for
// a reply.
inline constexpr const char* NSInvalidReceivePortException = "NSInvalidReceivePortException";
// A remote handler failed with an exception that was not an ns::Exception.
inline constexpr const char* NSGenericException = "NSGenericException";

class Exception : public std::exception {
  public:
    Exception(std::string name, std::string reason);

    // The reason; the name is in `name`.
    const char* what() const noexcept override { return reason.c_str(); }

    std::string name;
    std::string reason;
};

} // namespace ns
