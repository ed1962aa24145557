// A blocking client of the update daemon's sockets: connect, send one 2084-byte message, read
// 2084-byte messages, each step bounded by a time-out so that a daemon that stalls never holds
// the caller for ever. Commands 0 to 2 are one exchange; a status poll keeps its connection and
// sends again with the record it last got.
//
// Not for: the daemon's side (autoupdate/daemon), or interpreting records (update_message.h).
// Threads: a connection belongs to one thread at a time.
#pragma once

#include "clients/autoupdate/update_message.h"
#include "platform/posix/unique_fd.h"

#include <chrono>
#include <optional>
#include <string_view>

namespace tavrel::autoupdate {

// How a read of one whole message ended.
enum class GWReceive {
    Complete,
    Short,  // the peer closed before a whole message came (it may have sent nothing)
    Failed, // a read failed or the time-out passed
};

class GWConnection {
  public:
    // Connects to the suite path (resolved under the root prefix); nullopt when nobody serves it.
    static std::optional<GWConnection> open(std::string_view suitePath);
    // The same, but nullopt at once when the daemon's backlog is full, instead of waiting until
    // it accepts: for callers on a GUI thread, which must never wait on a stalled daemon.
    static std::optional<GWConnection> openWithoutWaiting(std::string_view suitePath);

    // The whole message, or false (time-out, closed peer).
    bool send(const GWMessage& message, std::chrono::milliseconds timeout) const;
    // One whole message; nullopt when the peer closed, the time-out passed or a read failed.
    std::optional<GWMessage> receive(std::chrono::milliseconds timeout) const;
    // The same, telling a peer that closed early from a failure; `message` holds the whole
    // message only when Complete.
    GWReceive receiveInto(GWMessage& message, std::chrono::milliseconds timeout) const;
    // True when the daemon closed the connection within `timeout` without sending anything.
    bool closedByPeer(std::chrono::milliseconds timeout) const;

    int fd() const { return fd_.get(); }

  private:
    static std::optional<GWConnection> connectTo(std::string_view suitePath, int socketFlags);
    explicit GWConnection(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// Sends `command` with a zero status part and answers the reply's result word; nullopt when no
// reply came (not served, closed unanswered, time-out).
std::optional<std::uint32_t> gw_send_command(std::string_view suitePath, std::uint32_t command,
                                             std::chrono::milliseconds timeout);

// A kGWGetStatus exchange on a new connection with `known` as the client's record.
std::optional<GWStatusRecord> gw_get_status(std::string_view suitePath, const GWStatusRecord& known,
                                            std::chrono::milliseconds timeout);

} // namespace tavrel::autoupdate
