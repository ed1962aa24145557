/*
 * Exchanges fixed-size messages with the daemon over a Unix stream socket. Once connectTo has made
 * the connection, send and receiveInto loop over partial transfers, trying the call first and
 * polling in waitFor only when it would block or was interrupted. One deadline, fixed on entry,
 * covers the whole loop. The two free functions at the end open a connection for a single
 * exchange. A failed send or receive may leave the stream in the middle of a message, so that
 * connection cannot carry another exchange.
 */
#include "clients/autoupdate/update_client.h"

#include "platform/paths/paths.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace tavrel::autoupdate {
namespace {

using Clock = std::chrono::steady_clock;

// Waits for `events` until `deadline`; false on time-out or failure.
bool waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        // The time left is worked out again on each turn, so signals that interrupt poll do not
        // stretch the wait. Past the deadline it polls with 0, which still reports a descriptor
        // that is ready now.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        // An error or hang-up also counts as ready; the caller's next send or recv finds out which
        // it was.
        if (ready > 0) {
            return true;
        }
        if (ready == 0 || errno != EINTR) {
            return false;
        }
    }
}

} // namespace

std::optional<GWConnection> GWConnection::open(std::string_view suitePath) {
    return connectTo(suitePath, 0);
}

std::optional<GWConnection> GWConnection::openWithoutWaiting(std::string_view suitePath) {
    // A local stream socket connects at once or fails with EAGAIN (backlog full); it never
    // completes later, so there is nothing to wait for. Every later step polls with a time-out.
    return connectTo(suitePath, SOCK_NONBLOCK);
}

std::optional<GWConnection> GWConnection::connectTo(std::string_view suitePath, int socketFlags) {
    const std::string path = paths::resolve(suitePath);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path needs a byte for the NUL, which the zeroed address supplies, so a path of exactly
    // its size is refused rather than cut.
    if (path.size() >= sizeof(address.sun_path)) {
        return std::nullopt;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | socketFlags, 0));
    if (!fd ||
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return std::nullopt;
    }
    return GWConnection(std::move(fd));
}

bool GWConnection::send(const GWMessage& message, std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    const auto* bytes = reinterpret_cast<const char*>(&message);
    std::size_t done = 0;
    while (done < sizeof message) {
        // MSG_DONTWAIT keeps the call from blocking whichever way the socket was opened, and
        // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE, which by default
        // ends the process.
        const ssize_t sent =
            ::send(fd_.get(), bytes + done, sizeof message - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
            done += static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EINTR) &&
            waitFor(fd_.get(), POLLOUT, deadline)) {
            continue;
        }
        return false;
    }
    return true;
}

std::optional<GWMessage> GWConnection::receive(std::chrono::milliseconds timeout) const {
    GWMessage message;
    if (receiveInto(message, timeout) != GWReceive::Complete) {
        return std::nullopt;
    }
    return message;
}

GWReceive GWConnection::receiveInto(GWMessage& message, std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    auto* bytes = reinterpret_cast<char*>(&message);
    std::size_t done = 0;
    while (done < sizeof message) {
        // A stream may split a message: if 2000 bytes come first, the next call asks for the
        // remaining 84 at offset 2000 and so never reads into a following message.
        const ssize_t got = ::recv(fd_.get(), bytes + done, sizeof message - done, MSG_DONTWAIT);
        if (got > 0) {
            done += static_cast<std::size_t>(got);
            continue;
        }
        if (got == 0) {
            return GWReceive::Short;
        }
        if ((errno == EAGAIN || errno == EINTR) && waitFor(fd_.get(), POLLIN, deadline)) {
            continue;
        }
        return GWReceive::Failed;
    }
    return GWReceive::Complete;
}

bool GWConnection::closedByPeer(std::chrono::milliseconds timeout) const {
    if (!waitFor(fd_.get(), POLLIN, Clock::now() + timeout)) {
        return false;
    }
    char byte;
    // The byte is only peeked at, so a message that has arrived stays whole for receive. A reset
    // counts as closed here, whereas receiveInto reports it as Failed.
    const ssize_t got = ::recv(fd_.get(), &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    return got == 0 || (got < 0 && errno == ECONNRESET);
}

std::optional<std::uint32_t> gw_send_command(std::string_view suitePath, std::uint32_t command,
                                             std::chrono::milliseconds timeout) {
    const auto connection = GWConnection::open(suitePath);
    // Sending and receiving each get the full time-out, so together they may take twice as long. A
    // refusal is still a value, kGWRefused; nullopt means that no whole reply came.
    if (!connection || !connection->send(gw_message(command), timeout)) {
        return std::nullopt;
    }
    const auto reply = connection->receive(timeout);
    if (!reply) {
        return std::nullopt;
    }
    return reply->word;
}

std::optional<GWStatusRecord> gw_get_status(std::string_view suitePath, const GWStatusRecord& known,
                                            std::chrono::milliseconds timeout) {
    const auto connection = GWConnection::open(suitePath);
    if (!connection) {
        return std::nullopt;
    }
    GWMessage request = gw_message(kGWGetStatus);
    request.status = known;
    if (!connection->send(request, timeout)) {
        return std::nullopt;
    }
    const auto reply = connection->receive(timeout);
    if (!reply) {
        return std::nullopt;
    }
    return reply->status;
}

} // namespace tavrel::autoupdate
