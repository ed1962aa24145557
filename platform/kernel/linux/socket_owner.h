// Who owns a local TCP socket, found from the outside: the socket by its exact four-tuple
// through NETLINK_SOCK_DIAG (inet_diag gives its uid and inode), then the process holding that
// inode among its descriptors under /proc/<pid>/fd, the uid's own processes searched first, and
// that process's program name: the base name of /proc/<pid>/exe, or comm (cut to 15
// characters by the kernel) when exe cannot be read. Any step may find nothing: sockets close
// and processes exit at any moment.
//
// Threads: any; no state.
// Not for: deciding what to do with the owner (the socket filter), or other pid namespaces.
#pragma once

#include "platform/kernel/types.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <sys/types.h>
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

// The process under `procRoot` (normally "/proc") holding socket `inode`: process `likely`
// first when given (a program that made the last connection usually makes the next, and
// looking at one process spares the walk over every other), then the processes whose /proc
// directory belongs to `uid`, then the rest.
std::optional<SocketOwnerProcess> findSocketOwner(const std::string& procRoot, ino_t inode, Uid uid,
                                                  Pid likely = 0);

} // namespace tavrel::kernel::host
