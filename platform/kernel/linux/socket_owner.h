// Who owns a local TCP socket, found from the outside: the socket by its exact four-tuple
// through NETLINK_SOCK_DIAG (inet_diag gives its uid and inode), then the process holding that
// inode among its descriptors under /proc/<pid>/fd, the uid's own processes searched first, and
// that process's program name: the base name of /proc/<pid>/exe, or comm (cut to 15
// characters by the kernel) when exe cannot be read. Any step may find nothing: sockets close
// and processes exit at any moment.
//
// Each descriptor looked at costs a readlink, and a plain user may hold hundreds of thousands,
// so one search reads a bounded number of them whoever holds how many: a socket not found
// within the bound is left unknown. What a search read is kept for the next (the sockets seen on
// the way, and per uid the process that owned its last connection), so that one user's
// descriptors cost that user's own searches and nobody else's.
//
// Threads: the inet_diag functions any, no state; a SocketOwnerSearch one at a time.
// Not for: deciding what to do with the owner (the socket filter), or other pid namespaces.
#pragma once

#include "platform/kernel/types.h"

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

namespace tavrel::kernel::host {

// An IPv4 TCP connection as its program's socket sees it; addresses and ports in network order.
struct TcpFourTuple {
    std::uint32_t localAddress = 0;
    std::uint16_t localPort = 0;
    std::uint32_t remoteAddress = 0;
    std::uint16_t remotePort = 0;
};

struct DiagSocket {
    Uid uid = 0;
    ino_t inode = 0;
};

struct SocketOwnerProcess {
    Pid pid = 0;
    std::string name;
};

// The SOCK_DIAG_BY_FAMILY request for exactly `tuple` (netlink header included).
std::vector<std::byte> inetDiagRequest(const TcpFourTuple& tuple, std::uint32_t sequence);
// The socket of `tuple` in a kernel answer to that request; nothing for an error answer, a
// truncated or malformed one, or one about another socket.
std::optional<DiagSocket> parseInetDiagAnswer(std::span<const std::byte> answer,
                                              const TcpFourTuple& tuple);
// Asks the kernel; nothing when the socket is not there (or sock_diag is unavailable).
std::optional<DiagSocket> lookupInetDiag(const TcpFourTuple& tuple);

// Finds the process holding a socket inode under `procRoot` (normally "/proc"): a socket seen
// by an earlier search first (checked again, one descriptor), then the process that owned the
// uid's last connection (a program that made one connection usually makes the next), then the
// processes whose /proc directory belongs to the uid, then the rest, in each of the two those
// whose descriptor tables could take half the bound last; at most `descriptorsPerSearch`
// descriptors in all.
class SocketOwnerSearch {
  public:
    struct Limits {
        // A browser's network process holds a few hundred. Searches run one after another
        // for every user's connections, so one search is kept to a few milliseconds.
        std::size_t descriptorsPerSearch = 1024;
        std::size_t rememberedSockets = 4096;
        std::size_t rememberedUsers = 256;
    };

    explicit SocketOwnerSearch(std::string procRoot = "/proc");
    SocketOwnerSearch(std::string procRoot, Limits limits);

    // Nothing when no process was found holding it within the bound.
    std::optional<SocketOwnerProcess> find(ino_t inode, Uid uid);

    // Descriptors read by the searches so far: what they cost.
    std::size_t descriptorsRead() const { return descriptorsRead_; }

  private:
    // Where a socket was seen: the descriptor `descriptor` of process `pid`.
    struct Place {
        Pid pid = 0;
        int descriptor = -1;
    };
    class Walk;

    std::optional<SocketOwnerProcess> fromRemembered(int root, ino_t inode);
    void remember(ino_t inode, Place place);
    void rememberOwner(Uid uid, Pid pid);

    const std::string procRoot_;
    const Limits limits_;
    std::unordered_map<ino_t, Place> sockets_;
    std::deque<ino_t> socketsInOrder_; // oldest first: the first to go when full
    std::map<Uid, Pid> lastOwner_;
    std::size_t descriptorsRead_ = 0;
};

} // namespace tavrel::kernel::host
