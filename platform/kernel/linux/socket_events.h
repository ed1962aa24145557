// Socket events on demand: Linux tells no filter about a program's socket before it connects,
// so the web host makes the filter's events when the proxy asks about a redirected connection
// (selector 0 with the accepted connection riding along). For the call's duration the program's
// socket is played through the socket filters (attach as its owning process, bound to its
// local address, connect-out to its original destination), so that the filter answers from its
// own record; the record is detached when the call returns.
//
// The caller must hold the connection it asks about: the descriptor must be a connected IPv4
// TCP socket whose peer is exactly the address given, or the call is refused
// (kIOReturnBadArgument) and no owner is looked up. Without a descriptor the call runs with no
// socket played, so it finds no record. A connection that was not redirected (no original
// destination, or the listener's own address), or whose program's socket is gone, plays nothing
// either. A socket whose process is not found (socket_owner.h bounds the search) is played as a
// program of no name, pid 0, of the socket's uid: the filter takes it for an unknown program.
//
// Threads: any; one call is played at a time, so that a record lives only for the call that
// made it.
// Not for: the redirect itself (nft_redirect.h), or the owner search (socket_owner.h).
#pragma once

#include "platform/kernel/iokit.h"
#include "platform/kernel/linux/socket_owner.h"
#include "platform/kernel/socket_filter_table.h"

#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace tavrel::kernel::host {

// The program's side of the accepted connection `descriptor` whose peer the caller names in
// `address` (16 bytes: the platform's layout {length, family} or Linux's sockaddr_in); nothing
// when the descriptor is not such a connection or the address is not its peer's.
std::optional<TcpFourTuple>
heldRedirectedConnection(int descriptor, std::span<const std::byte> address, bool& refused);

class OnDemandSocketEvents {
  public:
    explicit OnDemandSocketEvents(SocketFilterTable& table, std::string procRoot = "/proc");

    // Runs `call` with the socket of the connection `descriptor` played through the filters.
    IOReturn around(int descriptor, std::span<const std::byte> address,
                    const std::function<IOReturn()>& call);

  private:
    SocketFilterTable& table_;
    std::mutex mutex_; // held for one whole call; guards owners_
    SocketOwnerSearch owners_;
};

} // namespace tavrel::kernel::host
