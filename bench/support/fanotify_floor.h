// The floors an on-access design is measured against, for benchmarks that time opens of files
// under fanotify permission events: a bare listener that allows each open at once (two wakes:
// the listener, then the opener), and one that first asks a peer process over a
// sequenced-packet socket and waits for its one-byte answer (four wakes: listener, peer,
// listener, opener), the least any design with a separate daemon can do. A third one trades
// with the peer the messages of a first scan of a 16 KB file through the extension's file
// requests (the scan request, then the answers to a size request and three reads of up to
// 8000 bytes, each answered by the peer's next 25-byte request), doing nothing else.
//
// Start the peer (startFloorPeer) before the process makes any thread: it is forked.
// Benchmarks only; needs root.
#pragma once

#include "platform/posix/unique_fd.h"

#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tavrel::bench {

inline constexpr std::size_t kFileRequestSize = 25;
inline constexpr std::size_t kLargestFloorMessage = 8024;

// The peer process of the floors that ask: answers a one-byte question with one byte, and any
// longer message with a 25-byte one (the size of a file request).
struct FloorPeer {
    pid_t pid = -1;
    UniqueFd socket;
};

inline FloorPeer& floorPeer() {
    static FloorPeer peer;
    return peer;
}

inline void startFloorPeer() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        return;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pair[0]);
        static char message[kLargestFloorMessage];
        for (;;) {
            const ssize_t got = ::recv(pair[1], message, sizeof message, 0);
            const std::size_t answer = got == 1 ? 1 : kFileRequestSize;
            if (got <= 0 ||
                ::send(pair[1], message, answer, MSG_NOSIGNAL) != static_cast<ssize_t>(answer)) {
                break;
            }
        }
        ::_exit(0);
    }
    ::close(pair[1]);
    if (child > 0) {
        floorPeer().pid = child;
        floorPeer().socket.reset(pair[0]);
    } else {
        ::close(pair[0]);
    }
}

inline void stopFloorPeer() {
    floorPeer().socket.reset();
    if (floorPeer().pid > 0) {
        ::waitpid(floorPeer().pid, nullptr, 0);
        floorPeer().pid = -1;
    }
}

enum class Floor { Bare, AskPeer, ScanExchanges };

// A fanotify listener on the files directly in `folder` that allows every open, after asking
// the peer for AskPeer.
class FloorListener {
  public:
    FloorListener(const std::string& folder, Floor floor) : floor_(floor) {
        group_.reset(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC));
        wake_.reset(::eventfd(0, EFD_CLOEXEC));
        if (!group_ || !wake_ || (floor == Floor::AskPeer && !floorPeer().socket) ||
            ::fanotify_mark(group_.get(), FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD,
                            AT_FDCWD, folder.c_str()) != 0) {
            group_.reset();
            return;
        }
        thread_ = std::thread([this] { listen(); });
    }
    ~FloorListener() {
        if (thread_.joinable()) {
            const std::uint64_t one = 1;
            static_cast<void>(::write(wake_.get(), &one, sizeof one));
            thread_.join();
        }
    }
    FloorListener(const FloorListener&) = delete;
    FloorListener& operator=(const FloorListener&) = delete;

    bool ready() const { return static_cast<bool>(group_); }
    // The listening thread, for its CPU time.
    std::thread& thread() { return thread_; }

  private:
    void listen() {
        alignas(fanotify_event_metadata) char buffer[4096];
        for (;;) {
            pollfd ready[2] = {{group_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
            if (::poll(ready, 2, -1) < 0 || ready[1].revents != 0) {
                return;
            }
            const ssize_t got = ::read(group_.get(), buffer, sizeof buffer);
            if (got <= 0) {
                continue;
            }
            auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
            for (ssize_t left = got; FAN_EVENT_OK(event, left);
                 event = FAN_EVENT_NEXT(event, left)) {
                if (floor_ == Floor::AskPeer) {
                    char byte = 1;
                    static_cast<void>(::send(floorPeer().socket.get(), &byte, 1, MSG_NOSIGNAL));
                    static_cast<void>(::recv(floorPeer().socket.get(), &byte, 1, 0));
                } else if (floor_ == Floor::ScanExchanges) {
                    // The scan request, then the answers to the size request and three reads.
                    for (const std::size_t size : {84, 32, 8024, 8024, 8024}) {
                        static_cast<void>(
                            ::send(floorPeer().socket.get(), message_, size, MSG_NOSIGNAL));
                        static_cast<void>(
                            ::recv(floorPeer().socket.get(), message_, sizeof message_, 0));
                    }
                }
                fanotify_response response{event->fd, FAN_ALLOW};
                static_cast<void>(::write(group_.get(), &response, sizeof response));
                if (event->fd >= 0) {
                    ::close(event->fd);
                }
            }
        }
    }

    Floor floor_;
    char message_[kLargestFloorMessage] = {};
    UniqueFd group_;
    UniqueFd wake_;
    std::thread thread_;
};

} // namespace tavrel::bench
