// The posting side of distributed notifications: hands one datagram to every observer socket in
// the notify folder without ever waiting for a receiver, and removes the sockets of observers
// that are gone.
//
// - A receiver whose queue is full misses this datagram; the poster goes on.
// - A socket that refuses the datagram is removed only when it is a socket named like an
//   observer's (socket_dir.h) whose process no longer exists: a socket refuses for a moment
//   while its owner is still binding it, and other files are never touched.
// - Entries are reached without following symbolic links, so nobody can redirect a post to a
//   socket outside the folder.
//
// Not for: building the datagram (message.h). Needs /proc (the sockets are addressed through
// descriptors opened without following links).
//
// Threads: any thread; no state is shared between calls.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace tavrel::notify {

// Sends `datagram` (at most kMaxDatagramSize bytes) to every observer socket in `directory`
// (resolved). A missing folder means nobody observes: true. False with errorText when the folder
// cannot be read or the system refused to send (out of memory, no /proc); observers that are
// gone, full or not reachable by this user are no failure of the post.
bool broadcast(const std::string& directory, std::span<const std::uint8_t> datagram,
               std::string* errorText = nullptr);

} // namespace tavrel::notify
