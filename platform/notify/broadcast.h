// The posting side of distributed notifications: hands one datagram to every observer socket in
// the notify folder without ever waiting for a receiver, and removes the sockets of observers
// that are gone.
//
// - Nothing is lost silently for an observer that lives. A receiver whose queue is full gets a
//   queue of its own in this process, bounded by kBacklogDatagrams and kBacklogBytes, which a
//   background thread ("notify-flusher") empties as the receiver reads; beyond the bound the
//   oldest datagrams go. Numbered datagrams carry, per receiver socket, the sequence 1, 2, 3, ...
//   so that the receiver sees what it missed (message.h).
// - A receiver whose socket file this process holds (the first 128 of a folder) is sent to
//   through a socket connected to it, so that a post resolves no path: two descriptors each.
// - A receiver that never reads costs this process its bound and one descriptor for its queue,
//   no more: at most kMaxBackloggedReceivers receivers are queued for at once,
//   kMaxBackloggedReceiversPerUser of them with sockets of one user; the datagrams of others
//   that are full go, and the flusher sends each such receiver a sequence mark (message.h) as
//   soon as it has room, so that it learns of the loss even when no later datagram comes.
// - At exit the process gives its queued datagrams and marks kExitPatience to leave.
// - A socket that refuses the datagram is removed only when it is a socket named like an
//   observer's (socket_dir.h) whose process no longer exists: a socket refuses for a moment
//   while its owner is still binding it, and other files are never touched.
// - Entries are reached without following symbolic links, so nobody can redirect a post to a
//   socket outside the folder.
//
// Not for: building the datagram (message.h). Needs /proc (the sockets are addressed through
// descriptors opened without following links).
//
// - A process's own observer sockets get only the names their observers hear
//   (addOwnInterest): a process is not woken to read and drop its own posts of names it does
//   not observe. Every other process's socket gets every post.
//
// Threads: any thread; posts of one process are sent one after another, in order.
#pragma once

#include "platform/notify/message.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tavrel::notify {

inline constexpr std::size_t kBacklogDatagrams = 1024;
inline constexpr std::size_t kBacklogBytes = 1024 * 1024;
inline constexpr std::size_t kMaxBackloggedReceivers = 256;
inline constexpr std::size_t kMaxBackloggedReceiversPerUser = 16;
inline constexpr std::chrono::milliseconds kExitPatience{500};

// Sends `datagram` (at most kMaxDatagramSize bytes), a notification named `name`, to every
// observer socket in `directory` (resolved), writing each receiver's sequence into it. A
// missing folder means nobody observes: true. False with errorText when the folder cannot be
// read or the system refused to send (out of memory, no /proc); observers that are gone or not
// reachable by this user are no failure of the post.
bool broadcast(const std::string& directory, std::string_view name, NumberedDatagram datagram,
               std::string* errorText = nullptr);

// The same for bytes without a sequence field, sent to this process's own sockets too.
bool broadcast(const std::string& directory, std::span<const std::uint8_t> datagram,
               std::string* errorText = nullptr);

// One more observer of this process hears `name` ("" for every name) on its socket at
// `socketPath` (the folder as given to broadcast, "/", the socket's name); removeOwnInterest
// takes one such observer away again, and the socket then gets only the names its remaining
// observers hear. forgetOwnSocket: the socket is going, or is no longer this process's.
void addOwnInterest(const std::string& socketPath, const std::string& name);
void removeOwnInterest(const std::string& socketPath, const std::string& name);
void forgetOwnSocket(const std::string& socketPath);

} // namespace tavrel::notify
