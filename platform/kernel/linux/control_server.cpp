#include "platform/kernel/linux/control_server.h"

#include "platform/kernel/linux/endpoints.h"

#include <cerrno>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace tavrel::kernel::host {
namespace {

// Larger than any message an extension of the suite takes; a longer one is dropped whole.
constexpr std::size_t kLargestMessage = 64 * 1024;

bool sendStatus(int fd, StatusMessage status) {
    return ::send(fd, &status, sizeof status, MSG_NOSIGNAL | MSG_DONTWAIT) ==
           static_cast<ssize_t>(sizeof status);
}

} // namespace

ControlServer::ControlServer(ControlRegistration registration, ControlCallbacks& callbacks,
                             LogSink log)
    : registration_(std::move(registration)), callbacks_(callbacks), log_(std::move(log)) {}

ControlServer::~ControlServer() {
    abandon();
}

int ControlServer::start() {
    const std::string path = controlSocketPath(registration_.name);
    if (path.empty()) {
        return EINVAL;
    }
    return server_.start(path,
                         [this](int fd, const ipc::PeerCredentials& peer) { serve(fd, peer); });
}

bool ControlServer::closeIfUnused() {
    std::lock_guard lock(mutex_);
    if (!units_.empty()) {
        return false;
    }
    closed_ = true;
    return true;
}

void ControlServer::stop() {
    server_.stop();
}

void ControlServer::abandon() {
    abandoned_ = true;
    server_.stop();
}

std::shared_ptr<ControlServer::Unit> ControlServer::find(ControlUnit unit) const {
    std::lock_guard lock(mutex_);
    const auto it = units_.find(unit);
    return it == units_.end() ? nullptr : it->second;
}

int ControlServer::enqueue(ControlUnit unit, std::span<const std::byte> bytes) {
    const std::shared_ptr<Unit> target = find(unit);
    if (!target) {
        return ENOTCONN;
    }
    std::lock_guard sending(target->sendMutex);
    if (!target->open) {
        return ENOTCONN;
    }
    for (;;) {
        const ssize_t sent =
            ::send(target->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) {
            return 0;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS || errno == ENOMEM) {
            return ENOBUFS;
        }
        if (errno == EMSGSIZE) {
            return EMSGSIZE;
        }
        return ENOTCONN;
    }
}

void ControlServer::serve(int fd, const ipc::PeerCredentials& peer) {
    if (registration_.privileged && peer.uid != 0) {
        sendStatus(fd, EPERM);
        return;
    }
    auto unit = std::make_shared<Unit>();
    unit->fd = fd;
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            sendStatus(fd, ECONNREFUSED); // the control is being deregistered
            return;
        }
        unit->unit = nextUnit_++;
        units_.emplace(unit->unit, unit);
    }
    void* unitInfo = nullptr;
    {
        // Messages the extension queues from the moment it accepts wait behind the status.
        std::lock_guard sending(unit->sendMutex);
        const ControlPeer controlPeer{unit->unit,
                                      {static_cast<Pid>(peer.pid), static_cast<Uid>(peer.uid)}};
        const int refusal = callbacks_.connect(controlPeer, unitInfo);
        if (refusal != 0) {
            {
                // Gone before the peer learns of it, so that a refused peer never holds the
                // control busy.
                std::lock_guard lock(mutex_);
                units_.erase(unit->unit);
            }
            sendStatus(fd, refusal);
            return;
        }
        // A peer already gone still gets its disconnect below.
        unit->open = sendStatus(fd, 0);
    }
    std::vector<std::byte> buffer(kLargestMessage);
    while (unit->open) {
        const ssize_t got = receiveMessage(fd, buffer.data(), buffer.size());
        if (got <= 0) {
            break;
        }
        if (static_cast<std::size_t>(got) > buffer.size()) {
            log_("kernel control " + registration_.name + ": message of " + std::to_string(got) +
                 " bytes dropped\n");
            continue;
        }
        Packet message(std::span<const std::byte>(buffer.data(), static_cast<std::size_t>(got)));
        static_cast<void>(callbacks_.send(unit->unit, unitInfo, std::move(message)));
    }
    {
        std::lock_guard sending(unit->sendMutex);
        unit->open = false;
    }
    {
        std::lock_guard lock(mutex_);
        units_.erase(unit->unit);
    }
    if (!abandoned_) {
        static_cast<void>(callbacks_.disconnect(unit->unit, unitInfo));
    }
}

} // namespace tavrel::kernel::host
