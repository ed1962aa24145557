#include "platform/kernel/linux/control_server.h"

#include "platform/kernel/endpoints/endpoints.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <linux/sockios.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <vector>

namespace tavrel::kernel::host {
namespace {

// Larger than any message an extension of the suite takes; a longer one is dropped whole.
constexpr std::size_t kLargestMessage = 64 * 1024;
// A peer may ask ahead and take the answers later: room for 64 waiting messages of 8 KB (each
// charged about 16 KB), where the socket's default holds 13. The kernel doubles the figure.
constexpr int kSendBufferSize = 512 * 1024;
// What a message costs the send buffer beyond twice its bytes, at most (the socket buffer's own
// bookkeeping; an 8 KB message is charged about 16 KB).
constexpr std::size_t kChargeOverhead = 2048;
// Answers held together while a waiter serves a run of the peer's requests: few enough that a
// peer on another processor starts on them while this thread serves the rest of the run, enough
// that one on this processor is woken once for several.
constexpr std::size_t kLongestHold = 6;
// Messages a waiter takes in one receive.
constexpr std::size_t kLongestRun = 16;

bool sendStatus(int fd, StatusMessage status) {
    return ::send(fd, &status, sizeof status, MSG_NOSIGNAL | MSG_DONTWAIT) ==
           static_cast<ssize_t>(sizeof status);
}

// Raised past the system's ceiling where the host may (it runs as root), else to that ceiling;
// a smaller buffer only makes a peer that asks far ahead meet ENOBUFS sooner. Answers the size
// the socket got, 0 when unknown.
std::size_t roomToAskAhead(int fd) {
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &kSendBufferSize, sizeof kSendBufferSize) !=
        0) {
        static_cast<void>(
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBufferSize, sizeof kSendBufferSize));
    }
    int room = 0;
    socklen_t length = sizeof room;
    if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, &length) != 0 || room < 0) {
        return 0;
    }
    return static_cast<std::size_t>(room);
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
    return server_.start(
        path, [this](int fd, const ipc::PeerCredentials& peer) { serve(fd, peer); }, log_);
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

bool ControlServer::claimLocked(Unit& unit) {
    const std::thread::id self = std::this_thread::get_id();
    if (!unit.epoll || (unit.waiterReads && unit.awaited && unit.claimedBy != self)) {
        return false;
    }
    if (!unit.waiterReads) {
        // Taking the socket out of the set wakes nobody; the session thread sleeps on.
        ::epoll_ctl(unit.epoll.get(), EPOLL_CTL_DEL, unit.fd, nullptr);
    }
    unit.waiterReads = true;
    unit.awaited = true;
    unit.claimedBy = self;
    return true;
}

void ControlServer::releaseLocked(Unit& unit) {
    unit.waiterReads = false;
    unit.awaited = false;
    unit.claimedBy = {};
    epoll_event readable{};
    readable.events = EPOLLIN;
    ::epoll_ctl(unit.epoll.get(), EPOLL_CTL_ADD, unit.fd, &readable);
}

void ControlServer::settleClaim(ControlUnit unitId) {
    const std::shared_ptr<Unit> unit = find(unitId);
    if (!unit) {
        return;
    }
    std::lock_guard reading(unit->readMutex);
    if (unit->waiterReads && unit->claimedBy == std::this_thread::get_id()) {
        unit->awaited = false;
    }
}

void ControlServer::releaseClaim(ControlUnit unitId) {
    const std::shared_ptr<Unit> unit = find(unitId);
    if (!unit) {
        return;
    }
    std::lock_guard reading(unit->readMutex);
    if (unit->waiterReads && unit->claimedBy == std::this_thread::get_id()) {
        releaseLocked(*unit);
    }
}

int ControlServer::enqueue(ControlUnit unit, Packet&& message, bool* claimed) {
    const std::shared_ptr<Unit> target = find(unit);
    if (!target) {
        return ENOTCONN;
    }
    if (claimed != nullptr) {
        std::lock_guard reading(target->readMutex);
        *claimed = claimLocked(*target);
    }
    std::lock_guard sending(target->sendMutex);
    if (!target->open) {
        return ENOTCONN;
    }
    if (target->holdingFor == std::this_thread::get_id() &&
        mayHoldLocked(*target, message.size())) {
        target->heldCharge += kChargeOverhead + 2 * message.size();
        target->held.push_back(std::move(message));
        if (target->held.size() == kLongestHold) {
            sendHeldLocked(*target);
        }
        return 0;
    }
    // Whatever waits goes first: the peer reads the unit's messages in the order queued.
    sendHeldLocked(*target);
    return sendLocked(*target, message.bytes());
}

int ControlServer::sendLocked(Unit& unit, std::span<const std::byte> bytes) {
    for (;;) {
        const ssize_t sent =
            ::send(unit.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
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

bool ControlServer::mayHoldLocked(Unit& unit, std::size_t size) {
    if (unit.held.size() >= kLongestHold) {
        return false;
    }
    // What waits unread in the socket only shrinks while answers are held (nothing else is sent
    // on the unit then), so the figure taken with the first one holds for the rest.
    if (unit.held.empty()) {
        int queued = 0;
        if (::ioctl(unit.fd, SIOCOUTQ, &queued) != 0 || queued < 0) {
            return false;
        }
        unit.heldCharge = static_cast<std::size_t>(queued);
    }
    return unit.heldCharge + kChargeOverhead + 2 * size <= unit.sendRoom;
}

void ControlServer::sendHeldLocked(Unit& unit) {
    const std::size_t count = unit.held.size();
    if (count == 0) {
        return;
    }
    std::array<iovec, kLongestHold> parts;
    std::array<mmsghdr, kLongestHold> messages{};
    for (std::size_t i = 0; i < count; ++i) {
        const std::span<std::byte> bytes = unit.held[i].bytes();
        parts[i] = {bytes.data(), bytes.size()};
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    std::span<mmsghdr> left(messages.data(), count);
    while (!left.empty()) {
        const int sent = ::sendmmsg(unit.fd, left.data(), static_cast<unsigned>(left.size()),
                                    MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            // Only a peer that is gone gets here: the room was there when each answer was held.
            log_("kernel control " + registration_.name + ": " + std::to_string(left.size()) +
                 " answers lost: " + std::strerror(errno) + "\n");
            break;
        }
        left = left.subspan(static_cast<std::size_t>(sent));
    }
    unit.held.clear();
    unit.heldCharge = 0;
}

void ControlServer::startHolding(Unit& unit) {
    std::lock_guard sending(unit.sendMutex);
    unit.holdingFor = std::this_thread::get_id();
}

void ControlServer::stopHolding(Unit& unit) {
    std::lock_guard sending(unit.sendMutex);
    unit.holdingFor = {};
    sendHeldLocked(unit);
}

ControlServer::Received ControlServer::receiveFailure() {
    return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK ? Received::Nothing
                                                                     : Received::Ended;
}

ControlServer::Received ControlServer::dispatchReceived(Unit& unit, std::span<const std::byte> room,
                                                        std::size_t got) {
    if (got == 0) {
        return Received::Ended;
    }
    if (got > room.size()) {
        log_("kernel control " + registration_.name + ": message of " + std::to_string(got) +
             " bytes dropped\n");
        return Received::Message;
    }
    static_cast<void>(callbacks_.send(unit.unit, unit.unitInfo, Packet(room.first(got))));
    return Received::Message;
}

ControlServer::Received
ControlServer::receiveAndDispatch(Unit& unit, std::vector<std::byte>& buffer, int flags) {
    const ssize_t got = ::recv(unit.fd, buffer.data(), buffer.size(), flags | MSG_TRUNC);
    if (got < 0) {
        return receiveFailure();
    }
    return dispatchReceived(unit, buffer, static_cast<std::size_t>(got));
}

ControlServer::Received ControlServer::receiveRunAndDispatch(Unit& unit, std::size_t& dispatched) {
    // Per thread, as accessing threads wait again and again; never written before a receive,
    // so that the room of a run costs no memory until messages fill it.
    struct Run {
        std::unique_ptr<std::byte[]> bytes{new std::byte[kLongestRun * kLargestMessage]};
        std::array<iovec, kLongestRun> parts;
        std::array<mmsghdr, kLongestRun> messages;
    };
    thread_local Run run;
    for (std::size_t i = 0; i < kLongestRun; ++i) {
        run.parts[i] = {run.bytes.get() + i * kLargestMessage, kLargestMessage};
        run.messages[i] = {};
        run.messages[i].msg_hdr.msg_iov = &run.parts[i];
        run.messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int got =
        ::recvmmsg(unit.fd, run.messages.data(), kLongestRun, MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (got <= 0) {
        return got < 0 ? receiveFailure() : Received::Nothing;
    }
    for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
        const std::span<const std::byte> room(run.bytes.get() + i * kLargestMessage,
                                              kLargestMessage);
        if (dispatchReceived(unit, room, run.messages[i].msg_len) == Received::Ended) {
            return Received::Ended;
        }
        ++dispatched;
    }
    return Received::Message;
}

bool ControlServer::dispatchOne(Unit& unit, std::vector<std::byte>& buffer, int flags) {
    std::lock_guard reading(unit.readMutex);
    if (unit.waiterReads) {
        return true; // the message is the waiter's
    }
    if (unit.awaited) {
        handOffs_ += 1;
    }
    return receiveAndDispatch(unit, buffer, flags) != Received::Ended;
}

bool ControlServer::serveWhileWaiting(ControlUnit unitId, const SleepTable::Work& work,
                                      AfterWaking after) {
    const std::shared_ptr<Unit> unit = find(unitId);
    if (!unit || !unit->epoll) {
        return false;
    }
    {
        std::lock_guard reading(unit->readMutex);
        if (!claimLocked(*unit)) {
            return false; // another thread awaits this unit
        }
    }
    bool ended = false;
    startHolding(*unit);
    // A receive comes first: where the daemon shares this processor, its answer is usually
    // there already when this thread runs again, and the wait would only cost a system call.
    bool tryFirst = true;
    while (!work.woken()) {
        if (tryFirst) {
            std::lock_guard reading(unit->readMutex);
            std::size_t dispatched = 0;
            const Received received = receiveRunAndDispatch(*unit, dispatched);
            waiterDispatches_ += dispatched;
            if (received == Received::Ended) {
                ended = true; // its session thread disconnects it
                break;
            }
            if (received == Received::Message) {
                continue;
            }
        }
        // The run of messages that were there is served: its answers go out before the wait.
        stopHolding(*unit);
        startHolding(*unit);
        const auto left = work.deadline - std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch());
        if (left <= std::chrono::nanoseconds::zero()) {
            break;
        }
        const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        pollfd ready[2] = {{unit->fd, POLLIN, 0}, {work.wakeFd, POLLIN, 0}};
        const int count =
            ::poll(ready, 2, static_cast<int>(std::min<long long>(milliseconds, 60'000)));
        if (count < 0 && errno != EINTR) {
            break;
        }
        // Woken by another thread, or time to look at the deadline: nothing to receive.
        tryFirst = count > 0 && ready[1].revents == 0;
    }
    stopHolding(*unit);
    if (after == AfterWaking::KeepClaim && !ended) {
        return true;
    }
    std::lock_guard reading(unit->readMutex);
    releaseLocked(*unit);
    return false;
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
        unit->sendRoom = roomToAskAhead(fd);
    }
    {
        // The unit is listed already: a waiter may claim it (and read what it reads) from now
        // on, and looks at both under readMutex.
        std::lock_guard reading(unit->readMutex);
        unit->unitInfo = unitInfo;
        unit->epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
        epoll_event readable{};
        readable.events = EPOLLIN;
        if (unit->epoll && ::epoll_ctl(unit->epoll.get(), EPOLL_CTL_ADD, fd, &readable) != 0) {
            unit->epoll.reset(); // waiters leave this unit to its session thread
        }
    }
    std::vector<std::byte> buffer(kLargestMessage);
    while (unit->open) {
        if (unit->epoll) {
            epoll_event event{};
            const int ready = ::epoll_wait(unit->epoll.get(), &event, 1, -1);
            if (ready < 0 && errno != EINTR) {
                break;
            }
            if (ready <= 0) {
                continue;
            }
        }
        if (!dispatchOne(*unit, buffer, unit->epoll ? MSG_DONTWAIT : 0)) {
            break;
        }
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
