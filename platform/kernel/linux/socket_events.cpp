/*
 * Answers a call about an accepted connection while the socket of the program at its other end
 * exists in the filter table. The descriptor and the claimed peer address are checked against the
 * kernel first, then turned into the program's own four-tuple. That tuple yields a socket inode
 * and uid, and the inode yields the owning process. A filtered socket is created, bound and
 * connected in that process's name before the call runs, and closed after it, all under one mutex.
 */
#include "platform/kernel/linux/socket_events.h"

#include <arpa/inet.h>
#include <cstring>
#include <linux/netfilter_ipv4.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace tavrel::kernel::host {
namespace {

constexpr std::size_t kAddressSize = 16;

bool intOption(int descriptor, int level, int name, int& value) {
    socklen_t length = sizeof value;
    // The kernel writes back the size it stored, so an answer of another size than an int counts
    // as a failure.
    return ::getsockopt(descriptor, level, name, &value, &length) == 0 && length == sizeof value;
}

bool isIPv4StreamSocket(int descriptor) {
    struct stat status {};
    int domain = 0;
    int type = 0;
    int protocol = 0;
    return ::fstat(descriptor, &status) == 0 && S_ISSOCK(status.st_mode) &&
           intOption(descriptor, SOL_SOCKET, SO_DOMAIN, domain) && domain == AF_INET &&
           intOption(descriptor, SOL_SOCKET, SO_TYPE, type) && type == SOCK_STREAM &&
           intOption(descriptor, SOL_SOCKET, SO_PROTOCOL, protocol) && protocol == IPPROTO_TCP;
}

// Reads the first two bytes unchecked, so the caller must have tested the size. On a little-endian
// machine Linux's AF_INET (2) arrives as bytes 2, 0.
bool isIPv4Address(std::span<const std::byte> address) {
    const auto byte0 = static_cast<std::uint8_t>(address[0]);
    const auto byte1 = static_cast<std::uint8_t>(address[1]);
    std::uint16_t linuxFamily = 0;
    std::memcpy(&linuxFamily, address.data(), sizeof linuxFamily);
    return (byte1 == AF_INET_KERNEL && (byte0 == 0 || byte0 == kAddressSize)) ||
           linuxFamily == AF_INET;
}

} // namespace

std::optional<TcpFourTuple>
heldRedirectedConnection(int descriptor, std::span<const std::byte> address, bool& refused) {
    // Stays true until the peer has matched. After that, an empty result means there is nothing to
    // play, and the caller still runs its call.
    refused = true;
    if (descriptor < 0 || address.size() != kAddressSize || !isIPv4Address(address) ||
        !isIPv4StreamSocket(descriptor)) {
        return std::nullopt;
    }
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(descriptor, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
        peer.sin_family != AF_INET) {
        return std::nullopt;
    }
    // Bytes 2 and 3 are the port, 4 to 7 the address, in both layouts.
    if (std::memcmp(address.data() + 2, &peer.sin_port, 2) != 0 ||
        std::memcmp(address.data() + 4, &peer.sin_addr, 4) != 0) {
        return std::nullopt;
    }
    refused = false;
    sockaddr_in original{};
    // These socket calls overwrite length with the size they stored, so it is set again before
    // each.
    length = sizeof original;
    if (::getsockopt(descriptor, SOL_IP, SO_ORIGINAL_DST, &original, &length) != 0 ||
        original.sin_family != AF_INET) {
        return std::nullopt;
    }
    // A connection made straight to the listener has itself as its original destination.
    sockaddr_in local{};
    length = sizeof local;
    if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        (local.sin_addr.s_addr == original.sin_addr.s_addr &&
         local.sin_port == original.sin_port)) {
        return std::nullopt;
    }
    // Seen from the program, ports and addresses in network order: with program port 40000,
    // listener port 8080 and original port 443, the tuple has local port 40000 and remote port
    // 443.
    return TcpFourTuple{peer.sin_addr.s_addr, peer.sin_port, original.sin_addr.s_addr,
                        original.sin_port};
}

OnDemandSocketEvents::OnDemandSocketEvents(SocketFilterTable& table, std::string procRoot)
    : table_(table), owners_(std::move(procRoot)) {}

IOReturn OnDemandSocketEvents::around(int descriptor, std::span<const std::byte> address,
                                      const std::function<IOReturn()>& call) {
    // Taken even without a descriptor, so that such a call can't run while another's socket is
    // played. The mutex is not recursive: `call` must not come back into this method.
    std::lock_guard lock(mutex_);
    if (descriptor < 0) {
        return call();
    }
    bool refused = false;
    const std::optional<TcpFourTuple> connection =
        heldRedirectedConnection(descriptor, address, refused);
    if (refused) {
        return kIOReturnBadArgument;
    }
    std::optional<DiagSocket> socket;
    if (connection) {
        socket = lookupInetDiag(*connection);
    }
    // A socket in TIME_WAIT has no inode, and nothing owns it any more.
    if (!socket || socket->inode == 0) {
        return call();
    }
    // A socket held by a process not found within the search's bound is played as an unknown
    // program's: left unplayed, its connection would pass unfiltered.
    const SocketProcess process = [&] {
        if (std::optional<SocketOwnerProcess> owner = owners_.find(socket->inode, socket->uid)) {
            return SocketProcess{std::move(owner->name), owner->pid, socket->uid};
        }
        return SocketProcess{"", 0, socket->uid};
    }();
    const std::shared_ptr<FilteredSocket> played =
        table_.createSocket(PF_INET_KERNEL, SOCK_STREAM_KERNEL, IPPROTO_TCP_KERNEL, process);
    played->bind(SocketAddress::ipv4(connection->localAddress, connection->localPort));
    SocketAddress destination =
        SocketAddress::ipv4(connection->remoteAddress, connection->remotePort);
    played->connect(destination);
    const IOReturn result = call();
    // Closed before the lock is released, so the next call does not meet this socket.
    played->close();
    return result;
}

} // namespace tavrel::kernel::host
