// Socket filters as a kernel extension registers them: a global filter attaches to every new
// socket of its domain, type and protocol, and the kernel then calls the filter's callbacks for
// that socket (attach, bound, connect-out, detach) until it closes. Socket addresses are kept
// as the kernel stores them: a length byte, a family byte, then the family's fields with port
// and address in network order (the layout the web-protection daemon reads back).
//
// Callbacks run on the thread of the process that acts on the socket, any number at once; the
// kernel tells each callback which process that is. After unregistration no new callback
// starts; once every running one has returned, the kernel calls `unregistered`, and only then
// may the filter go.
// Not for: registering the filter (Kernel::registerSocketFilter), or how a host learns of its
// sockets.
#pragma once

#include "platform/kernel/types.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tavrel::kernel {

using SocketFilterHandle = std::uint32_t;

// Protocol numbers of the platform the extensions were written for.
inline constexpr int PF_INET_KERNEL = 2;
inline constexpr int SOCK_STREAM_KERNEL = 1;
inline constexpr int IPPROTO_TCP_KERNEL = 6;
inline constexpr std::uint8_t AF_INET_KERNEL = 2;
inline constexpr std::uint8_t AF_INET6_KERNEL = 30;

inline constexpr std::uint32_t SFLT_GLOBAL = 0x01;

// A socket address as the kernel stores it (struct sockaddr with its length byte), at most
// 128 bytes here; the bytes after `length` are zero.
struct SocketAddress {
    static constexpr std::size_t kCapacity = 128;
    std::array<std::byte, kCapacity> bytes{};

    std::uint8_t length() const { return static_cast<std::uint8_t>(bytes[0]); }
    std::uint8_t family() const { return static_cast<std::uint8_t>(bytes[1]); }
    // The address's own bytes (its length, at most kCapacity).
    std::span<const std::byte> used() const;

    // A 16-byte IPv4 address; `address` and `port` in network order.
    static SocketAddress ipv4(std::uint32_t networkAddress, std::uint16_t networkPort);
    bool isIPv4() const { return family() == AF_INET_KERNEL && length() >= 8; }
    // Valid only when isIPv4(); network order.
    std::uint16_t ipv4Port() const;
    std::uint32_t ipv4Address() const;
};

// The process acting on a socket, as the kernel knows it (proc_selfname, proc_selfpid,
// kauth_getuid).
struct SocketProcess {
    std::string name;
    Pid pid = 0;
    Uid uid = 0;
};

// A socket as its filters see it; the kernel answers sock_getsockname from it.
class Socket {
  public:
    virtual ~Socket() = default;
    // The local address, or an error (EINVAL when the socket is not bound).
    virtual int localAddress(SocketAddress& address) const = 0;
};

enum class SocketEvent {
    Connecting,
    Connected,
    Disconnecting,
    Disconnected,
    Flush,
    CantRecvMore,
    CantSendMore,
    Closing,
    Bound
};

struct SocketFilterRegistration {
    SocketFilterHandle handle = 0;
    std::string name;
    std::uint32_t flags = 0;
    int domain = 0;
    int type = 0;
    int protocol = 0;
};

class SocketFilterCallbacks {
  public:
    virtual ~SocketFilterCallbacks() = default;

    // The kernel has let go of the filter: no callback of it runs now or later.
    virtual void unregistered(SocketFilterHandle handle) = 0;
    // A refusal (non-zero) leaves the socket unfiltered. `cookie` is handed back to every
    // later callback for this socket.
    virtual int attach(void*& cookie, Socket& socket, const SocketProcess& process) = 0;
    virtual void detach(void* cookie, Socket& socket) = 0;
    virtual void notify(void* cookie, Socket& socket, SocketEvent event) = 0;
    virtual int getPeerName(void* cookie, Socket& socket, SocketAddress& address) = 0;
    // The destination may be rewritten in place; a non-zero answer fails the connect.
    virtual int connectOut(void* cookie, Socket& socket, SocketAddress& to) = 0;
};

// One trusted IPv4 subnet as a socket filter announces it (address in network order).
struct TrustedSubnet {
    std::uint32_t networkAddress = 0;
    std::uint32_t prefixLength = 0;
    friend bool operator==(const TrustedSubnet&, const TrustedSubnet&) = default;
};

// What a redirecting filter decides, told to the kernel whenever it changes, so that a host
// that redirects below the filter (before any socket exists) does the same: port 0 means
// nothing is redirected; destinations in a trusted subnet never are.
struct Redirection {
    std::uint16_t port = 0; // host order
    std::vector<TrustedSubnet> trusted;
    friend bool operator==(const Redirection&, const Redirection&) = default;
};

// The mark (SO_MARK) the proxy that redirected connections reach puts on its own connections to
// the sites it carries them to. A host that redirects below the filter tracks those apart from
// the connections it redirected: the connection tracker keeps a redirected connection a while
// after both its sockets are gone (after a reset, say), and the proxy's next connection from
// that address and port would be taken for it and carried back into the proxy's listener. Its
// bits stay clear of those that container networks and VPNs commonly mark with.
inline constexpr std::uint32_t kProxyConnectionMark = 0x3074;

} // namespace tavrel::kernel
