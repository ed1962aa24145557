// The receiving end of distributed notifications in one process: a datagram socket bound under a
// fresh name in the notify folder (socket_dir.h), connectable by every local user, from which
// each datagram comes with its sender's uid and pid as the kernel saw them. The socket's file is
// removed when the socket is destroyed.
//
// Not for: decoding (message.h) or delivering (distributed_center.h) what arrives.
//
// Threads: one thread at a time.
#pragma once

#include "platform/posix/unique_fd.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tavrel::notify {

struct Datagram {
    std::span<const std::uint8_t> bytes; // valid until the next receive
    uid_t senderUid = 0;                 // the sender's real uid
    pid_t senderPid = 0;                 // 0 when the sender is outside our pid namespace
};

enum class ReceiveResult {
    Received, // `datagram` holds the next datagram
    Dropped,  // a datagram was taken and thrown away: too large, without credentials, or
              // carrying file descriptors (closed at once)
    Empty,    // nothing is waiting
    Failed,   // the socket reported an error (errorText)
};

class ObserverSocket {
  public:
    // Prepares the folder (resolved), binds a socket there and makes it connectable by everyone;
    // nullptr with errorText on failure.
    static std::unique_ptr<ObserverSocket> create(const std::string& directory,
                                                  std::string* errorText = nullptr);
    // Through create() only.
    class Key {
        friend class ObserverSocket;
        Key() = default;
    };
    ObserverSocket(Key, UniqueFd fd, std::string path);
    ~ObserverSocket();
    ObserverSocket(const ObserverSocket&) = delete;
    ObserverSocket& operator=(const ObserverSocket&) = delete;

    // Non-blocking; watch it for readability.
    int fd() const { return fd_.get(); }
    const std::string& path() const { return path_; }

    // Takes the next waiting datagram without blocking.
    ReceiveResult receive(Datagram& datagram, std::string* errorText = nullptr);

  private:
    UniqueFd fd_;
    std::string path_;
    // The file belongs to the process that bound it; a forked child must not remove it.
    pid_t ownerPid_;
    std::vector<std::uint8_t> buffer_;
};

} // namespace tavrel::notify
