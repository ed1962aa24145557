/*
 * Sends notifications to other processes as datagrams and hands incoming ones to matching
 * observers on one run loop. Posting only encodes and broadcasts, using none of the centre's
 * members. The first observer opens a socket and has the loop watch it; each wake-up then reads
 * datagrams, checks their sequence numbers against the last heard from the same pid, reports gaps,
 * and only then delivers.
 */
#include "platform/notify/distributed_center.h"

#include "platform/log/client.h"
#include "platform/notify/broadcast.h"
#include "platform/notify/message.h"
#include "platform/notify/observer_socket.h"
#include "platform/notify/socket_dir.h"

#include <algorithm>
#include <csignal>
#include <stdexcept>
#include <unistd.h>

namespace tavrel::notify {

namespace {

// Datagrams taken per wake-up, so that a flood cannot starve the loop's other sources; the
// rest wait for the next pass.
constexpr int kDatagramsPerWake = 64;

// Posters remembered before those that have ended are forgotten.
constexpr std::size_t kRememberedPosters = 1024;

bool isMainThread() {
    return gettid() == getpid();
}

} // namespace

// Owned jointly by observers_, its Registration and any delivery in progress, so a handler that
// drops its own registration does not free the observer being called.
struct DistributedNotificationCenter::Observer {
    std::string name;
    std::string object;
    Handler handler;
    std::optional<std::vector<uid_t>> acceptedUids;
    std::function<void(const MissedNotifications&)> missed;
    // Tested just before each call, because a delivery works from a list copied earlier.
    bool active = true;

    // No list accepts every sender; an empty list accepts none.
    bool accepts(uid_t sender) const {
        return !acceptedUids || std::ranges::find(*acceptedUids, sender) != acceptedUids->end();
    }

    bool matches(const DistributedNotification& notification) const {
        if (!name.empty() && name != notification.name) {
            return false;
        }
        if (!object.empty() && object != notification.object) {
            return false;
        }
        return accepts(notification.senderUid);
    }
};

DistributedNotificationCenter::DistributedNotificationCenter()
    : self_(std::make_shared<DistributedNotificationCenter*>(this)) {}

DistributedNotificationCenter::DistributedNotificationCenter(RunLoop& loop)
    : DistributedNotificationCenter() {
    loop_ = &loop;
}

DistributedNotificationCenter::~DistributedNotificationCenter() {
    affinity_.check();
    // A handler may be running (and destroying us); the notifications it is part of must not
    // reach the remaining observers.
    for (const auto& observer : observers_) {
        observer->active = false;
    }
    if (socket_) {
        forgetOwnSocket(socket_->path());
    }
    // The watch goes before the descriptor closes; otherwise the loop would keep watching a number
    // that the system may hand out again.
    source_.remove();
    socket_.reset();
}

DistributedNotificationCenter& DistributedNotificationCenter::defaultCenter() {
    // Never destroyed: observers may unregister and posts may go on during static destruction.
    static auto* center = new DistributedNotificationCenter;
    return *center;
}

bool DistributedNotificationCenter::post(std::string_view name, std::string_view object,
                                         const pl::Dictionary& userInfo, std::string* errorText) {
    auto datagram =
        encodeNumberedMessage(Message{std::string(name), std::string(object), userInfo}, errorText);
    return datagram && broadcast(notifyDirectory(), name, std::move(*datagram), errorText);
}

// A centre built with a loop insists that the caller runs on it. The default centre stores none
// and takes the main thread's current loop at each call.
RunLoop& DistributedNotificationCenter::observingLoop() const {
    RunLoop* current = RunLoop::current();
    if (loop_ != nullptr) {
        if (current != loop_) {
            throw std::logic_error(
                "distributed notification observers belong on their centre's thread");
        }
        return *loop_;
    }
    if (current == nullptr || !isMainThread()) {
        throw std::logic_error(
            "the default distributed notification centre observes on the main run loop");
    }
    return *current;
}

DistributedNotificationCenter::Registration
DistributedNotificationCenter::addObserver(std::string name, std::string object, Handler handler,
                                           ObserverOptions options, std::string* errorText) {
    RunLoop& loop = observingLoop();
    if (loop_ == nullptr) {
        affinity_.bindToCurrentThread();
    }
    // Comes before the observer is made, so a failure leaves no entry and no interest to undo.
    if (!startReceiving(loop, errorText)) {
        return {};
    }
    auto observer = std::make_shared<Observer>();
    observer->name = std::move(name);
    observer->object = std::move(object);
    observer->handler = std::move(handler);
    observer->acceptedUids = std::move(options.acceptedUids);
    observer->missed = std::move(options.missed);
    observers_.push_back(observer);
    addOwnInterest(socket_->path(), observer->name);
    // Clearing the flag first makes a delivery that already holds this observer skip it. The weak
    // pointer lets a registration outlive the centre.
    return Registration([center = std::weak_ptr(self_), observer = std::move(observer)] {
        observer->active = false;
        if (auto alive = center.lock()) {
            (*alive)->remove(observer);
        }
    });
}

bool DistributedNotificationCenter::startReceiving(RunLoop& loop, std::string* errorText) {
    // The socket is kept for later observers; a failed attempt leaves it null, so the next
    // observer tries again.
    if (!socket_) {
        socket_ = ObserverSocket::create(notifyDirectory(), errorText);
        if (!socket_) {
            return false;
        }
    }
    // The default centre watches again when the main run loop it watched has been replaced.
    if (!source_.isValid()) {
        source_ =
            loop.watchFd(socket_->fd(), IoEvents::Readable, [this](IoEvents) { receiveWaiting(); });
    }
    return true;
}

void DistributedNotificationCenter::receiveWaiting() {
    affinity_.check();
    std::weak_ptr<DistributedNotificationCenter*> alive = self_;
    // Dropped and undecodable datagrams count towards the limit too. With 100 waiting, this
    // wake-up takes 64 and leaves 36.
    for (int taken = 0; taken < kDatagramsPerWake; ++taken) {
        Datagram datagram;
        std::string errorText;
        switch (socket_->receive(datagram, &errorText)) {
        case ReceiveResult::Empty:
            return;
        case ReceiveResult::Failed:
            log::log(nullptr, log::Level::Error, errorText);
            return;
        case ReceiveResult::Dropped:
            continue;
        case ReceiveResult::Received:
            break;
        }
        // A mark has no name, so decodeMessage() refuses it; only then is the datagram tried as a
        // mark.
        std::optional<Message> message = decodeMessage(datagram.bytes);
        if (!message) {
            if (const auto marked = decodeSequenceMark(datagram.bytes)) {
                checkSequence(datagram.senderUid, datagram.senderPid, *marked, true);
                if (alive.expired()) {
                    return;
                }
            }
            continue;
        }
        DistributedNotification notification{std::move(message->name), std::move(message->object),
                                             std::move(message->userInfo), datagram.senderUid,
                                             datagram.senderPid};
        // Runs before deliver(), so observers learn of a gap before they get the notification that
        // revealed it.
        checkSequence(notification.senderUid, notification.senderPid, message->sequence);
        if (alive.expired()) {
            return;
        }
        deliver(notification);
        // A handler may have ended the centre, and the next pass would use socket_.
        if (alive.expired()) {
            return;
        }
    }
}

void DistributedNotificationCenter::deliver(const DistributedNotification& notification) {
    std::vector<std::shared_ptr<Observer>> matching;
    for (const auto& observer : observers_) {
        if (observer->matches(notification)) {
            matching.push_back(observer);
        }
    }
    // Handlers may add and drop observers, and post; those added hear the next notification.
    for (const auto& observer : matching) {
        if (observer->active) {
            observer->handler(notification);
        }
    }
}

void DistributedNotificationCenter::checkSequence(uid_t senderUid, pid_t senderPid,
                                                  std::uint64_t sequence, bool marked) {
    // Unnumbered (an older poster) or from outside our pid namespace: nothing to compare with.
    if (sequence == 0 || senderPid == 0) {
        return;
    }
    // Signal 0 only probes whether the pid exists; EPERM means it does, under another user. Live
    // posters stay even above the limit.
    if (lastSequence_.size() >= kRememberedPosters) {
        std::erase_if(lastSequence_, [](const auto& poster) {
            return kill(poster.first, 0) != 0 && errno != EPERM;
        });
    }
    // A new poster starts at 0, so its first datagram is expected to carry 1; if it carries 4,
    // three were missed.
    const auto last = lastSequence_.try_emplace(senderPid, 0).first;
    if (marked) {
        // A mark may trail a datagram that already showed the jump, or come after nothing.
        if (sequence <= last->second) {
            return;
        }
        // A mark is the last number used, itself among the lost: after 5, a mark of 8 means 6, 7
        // and 8 are missing, and 9 is expected next.
        const std::uint64_t count = sequence - last->second;
        last->second = sequence;
        reportMissed(MissedNotifications{senderUid, senderPid, count});
        return;
    }
    const std::uint64_t expected = last->second + 1;
    // Stored before reportMissed(), whose callbacks may run arbitrary code; no member is used
    // after it.
    last->second = sequence;
    // 1 starts a poster afresh: a new process, maybe with a pid that an ended one had.
    if (sequence == 1 || sequence == expected) {
        return;
    }
    // The datagram in hand did arrive and is not counted: after 5, a 9 gives 9 - 6 = 3. A repeated
    // or lower number gives 0, for unknown.
    const std::uint64_t count = sequence > expected ? sequence - expected : 0;
    reportMissed(MissedNotifications{senderUid, senderPid, count});
}

void DistributedNotificationCenter::reportMissed(const MissedNotifications& missed) {
    std::vector<std::shared_ptr<Observer>> told;
    for (const auto& observer : observers_) {
        // Names and objects are not compared, since what was lost is unknown; only the sender
        // decides.
        if (observer->missed && observer->accepts(missed.senderUid)) {
            told.push_back(observer);
        }
    }
    for (const auto& observer : told) {
        if (observer->active) {
            observer->missed(missed);
        }
    }
}

void DistributedNotificationCenter::remove(const std::shared_ptr<Observer>& observer) {
    affinity_.check();
    // Interest is withdrawn only if the observer was still listed, so each addOwnInterest() is
    // undone at most once. socket_ is set here, because observers are listed only after it was
    // made.
    if (std::erase(observers_, observer) != 0) {
        removeOwnInterest(socket_->path(), observer->name);
    }
}

} // namespace tavrel::notify
