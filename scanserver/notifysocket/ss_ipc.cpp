#include "scanserver/notifysocket/ss_ipc.h"

#include "platform/log/client.h"
#include "platform/paths/paths.h"
#include "platform/posix/unique_fd.h"
#include "platform/posix/unix_listener.h"
#include "platform/runloop/accept_watch.h"
#include "platform/runloop/refusal_episodes.h"
#include "platform/runloop/thread_affinity.h"
#include "scanserver/alertmail/ss_msg.h"
#include "scanserver/mailprefs/ss_prefs.h"
#include "scanserver/notifysocket/ss_exit.h"
#include "scanserver/notifysocket/ss_worker.h"
#include "scanserver/productlog/ss_log.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace tavrel {
namespace {

using notification::NotificationRecord;
using notification::RecordType;
using notification::Source;

// The world socket is for every local user; the root-only one is root's alone.
constexpr mode_t kWorldSocketMode = 0777;
constexpr mode_t kRootOnlySocketMode = 0600;

enum class SocketKind { World, RootOnly };

struct Listener {
    SocketKind kind = SocketKind::World;
    std::string path;
    UniqueFd fd;
    // Removed while the socket has its most connections pending, so that the kernel's backlog
    // holds the rest.
    AcceptWatch watch;
    std::size_t pending = 0;
    std::map<uid_t, std::size_t> pendingPerUser;
};

// A connection whose record has not fully arrived yet.
struct PendingConnection {
    Listener* listener = nullptr;
    uid_t uid = 0;
    UniqueFd fd;
    std::array<std::uint8_t, notification::kRecordSize> bytes{};
    std::size_t filled = 0;
    FdSource source;
    Timer deadline;
};

struct Subscriber {
    UniqueFd fd;
    std::list<std::vector<std::uint8_t>> outgoing;
    std::size_t sentOfFront = 0;
    FdSource source;
};

struct NotificationSockets {
    RunLoop* loop = nullptr;
    Listener world;
    Listener rootOnly;
    std::list<std::unique_ptr<PendingConnection>> pending;
    std::list<std::unique_ptr<Subscriber>> subscribers;
    RecordQueue onAccessFatalErrors;
    RecordQueue serverFatalErrors;
    RecordQueue onDemandThreatTexts;
    RecordQueue onAccessThreatTexts;
    // Disarmed is parked; a queued record arms its timer 3 s ahead.
    Timer onAccessErrorTimer;
    Timer serverErrorTimer;
    Timer threatTimer;
    OnAccessThreatHandler onAccessThreat;
    // Any local user may send records: each user's refused ones, and dropped threat records,
    // are told of once an episode, which ends when a record of that user is taken again.
    RefusalEpisodes refusedRecords;
    RefusalEpisodes droppedThreatRecords;
    // The thread of the loop given to ss_ipc_init; the sockets and queues are checked there.
    ThreadAffinity affinity;
};
NotificationSockets gSockets;

// ---- Sockets ----

void createSocket(Listener& listener, SocketKind kind, std::string_view suitePath, mode_t mode) {
    listener.kind = kind;
    listener.path = paths::resolve(suitePath);
    // A stale file of a crashed server is replaced; a live server keeps its socket.
    switch (listenOnUnixPath(listener.path, mode, &listener.fd)) {
    case UnixListenResult::Listening:
        return;
    case UnixListenResult::AlreadyServed:
        ss_exit(kStartFailureStatus, "ss_ipc_create_socket CFSocketConnectToAddress");
    case UnixListenResult::Failed:
        if (errno == ENAMETOOLONG) {
            ss_exit(kStartFailureStatus,
                    "ss_ipc_create_socket " + listener.path + ": path too long");
        }
        ss_exit(kStartFailureStatus, "ss_ipc_create_socket CFSocketConnectToAddress");
    }
}

void closeListener(Listener& listener) {
    listener.watch.remove();
    if (listener.fd) {
        listener.fd.reset();
        ::unlink(listener.path.c_str());
    }
    listener.pending = 0;
    listener.pendingPerUser.clear();
}

// ---- Subscribers ----

void dropSubscriber(Subscriber* subscriber) {
    subscriber->source.remove();
    std::erase_if(gSockets.subscribers,
                  [subscriber](const auto& entry) { return entry.get() == subscriber; });
}

// Sends what the subscriber can take now; false when it is gone.
bool flushSubscriber(Subscriber& subscriber) {
    while (!subscriber.outgoing.empty()) {
        const std::vector<std::uint8_t>& front = subscriber.outgoing.front();
        ssize_t sent = ::send(subscriber.fd.get(), front.data() + subscriber.sentOfFront,
                              front.size() - subscriber.sentOfFront, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                subscriber.source.setEvents(IoEvents::ReadableAndWritable);
                return true;
            }
            return false;
        }
        subscriber.sentOfFront += static_cast<std::size_t>(sent);
        if (subscriber.sentOfFront == front.size()) {
            subscriber.outgoing.pop_front();
            subscriber.sentOfFront = 0;
        }
    }
    subscriber.source.setEvents(IoEvents::Readable);
    return true;
}

// A subscriber only listens: bytes it sends are dropped, and its end of stream ends it.
void serveSubscriber(Subscriber* subscriber, IoEvents events) {
    if (has(events, IoEvents::Readable)) {
        std::array<char, 512> discard{};
        ssize_t got = ::recv(subscriber->fd.get(), discard.data(), discard.size(), MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            dropSubscriber(subscriber);
            return;
        }
    }
    if (has(events, IoEvents::Writable) && !flushSubscriber(*subscriber)) {
        dropSubscriber(subscriber);
    }
}

void addSubscriber(UniqueFd fd) {
    auto subscriber = std::make_unique<Subscriber>();
    subscriber->fd = std::move(fd);
    Subscriber* raw = subscriber.get();
    subscriber->source =
        gSockets.loop->watchFd(raw->fd.get(), IoEvents::Readable,
                               [raw](IoEvents events) { serveSubscriber(raw, events); });
    gSockets.subscribers.push_back(std::move(subscriber));
}

// ---- Mail queues ----

void queueRecord(RecordQueue& queue, Timer& timer, const NotificationRecord& record) {
    if (queue.size() >= kMaxRecordsPerMailQueue) {
        queue.pop_front();
    }
    queue.push_back(record);
    timer.setNextFire(kMailAggregationDelay);
}

void queueFatalError(const NotificationRecord& record) {
    if (!ss_prefs_type()) {
        return;
    }
    if (record.source == static_cast<std::int32_t>(Source::OnAccess)) {
        if (ss_prefs_vg()) {
            queueRecord(gSockets.onAccessFatalErrors, gSockets.onAccessErrorTimer, record);
        }
    } else if (ss_prefs_gui()) {
        queueRecord(gSockets.serverFatalErrors, gSockets.serverErrorTimer, record);
    }
}

void sendErrorMail(RecordQueue& queue, bool switchedOn) {
    if (!ss_prefs_type() || !switchedOn || queue.empty()) {
        return;
    }
    ss_msg_error(queue);
    ss_worker_trigger();
}

void onThreatTimer() {
    bool forGui = ss_prefs_gui();
    bool forVigimon = ss_prefs_vg();
    if (!forGui && !forVigimon) {
        return;
    }
    bool sent = false;
    if (forGui && !gSockets.onDemandThreatTexts.empty()) {
        ss_msg_threat(gSockets.onDemandThreatTexts);
        sent = true;
    }
    if (forVigimon && !gSockets.onAccessThreatTexts.empty()) {
        ss_msg_threat(gSockets.onAccessThreatTexts);
        sent = true;
    }
    if (sent) {
        ss_worker_trigger();
    }
}

// ---- Reception ----

// Types that only root may send: each makes the server act for the on-access service (type 1
// may delete or move files), write the product log or send mail, and type 4 sees every record.
bool needsRootPeer(RecordType type) {
    switch (type) {
    case RecordType::OnAccessThreat:
    case RecordType::ScanError:
    case RecordType::FatalError:
    case RecordType::Subscribe:
    case RecordType::LogText:
        return true;
    default:
        return false;
    }
}

// A record of `uid` is taken: the episodes of its refused and dropped records are over.
void recordTaken(uid_t uid) {
    if (const std::size_t refused = gSockets.refusedRecords.connectionEnded(uid); refused > 0) {
        log::log(nullptr, log::Level::Warning,
                 "Taking notification records of uid " + std::to_string(uid) + " again; " +
                     std::to_string(refused) + " were refused");
    }
    if (const std::size_t dropped = gSockets.droppedThreatRecords.connectionEnded(uid);
        dropped > 0) {
        log::log(nullptr, log::Level::Error,
                 "Taking on-access threat records of uid " + std::to_string(uid) + " again; " +
                     std::to_string(dropped) + " were dropped");
    }
}

// Acts on one whole record; answers the connection when it is kept as a subscriber.
UniqueFd processRecord(const notification::DecodedRecord& decoded, SocketKind kind, uid_t uid,
                       UniqueFd connection) {
    const NotificationRecord& record = decoded.record;
    RecordType type = decoded.type();
    if (needsRootPeer(type) && uid != 0) {
        if (gSockets.refusedRecords.refused(uid)) {
            log::log(nullptr, log::Level::Warning,
                     "Refused a notification record of type " + std::to_string(record.type) +
                         " from uid " + std::to_string(uid));
        }
        return connection;
    }
    recordTaken(uid);
    switch (type) {
    case RecordType::Reload:
        ss_ipc_reload();
        break;
    case RecordType::OnAccessThreat:
        if (record.source == static_cast<std::int32_t>(Source::OnAccess) &&
            gSockets.onAccessThreat) {
            gSockets.onAccessThreat(record);
        }
        ss_ipc_notify(record);
        break;
    case RecordType::ScanError:
    case RecordType::Unnamed:
    case RecordType::ScanCompleted:
    case RecordType::ScanDeleted:
    case RecordType::ScanAborted:
        ss_ipc_notify(record);
        break;
    case RecordType::FatalError:
        queueFatalError(record);
        ss_ipc_notify(record);
        break;
    case RecordType::Subscribe:
        if (gSockets.subscribers.size() >= kMaxSubscribers) {
            break;
        }
        addSubscriber(std::move(connection));
        return UniqueFd();
    case RecordType::LogText:
        if (record.source == static_cast<std::int32_t>(Source::ScanServerOnDemandThreatText)) {
            if (ss_prefs_gui()) {
                queueRecord(gSockets.onDemandThreatTexts, gSockets.threatTimer, record);
            }
        } else if (record.source ==
                   static_cast<std::int32_t>(Source::ScanServerOnAccessThreatText)) {
            if (ss_prefs_vg()) {
                queueRecord(gSockets.onAccessThreatTexts, gSockets.threatTimer, record);
            }
        } else {
            ss_log_log(record.body.log.level, decoded.logSourceId(), decoded.logText());
        }
        break;
    case RecordType::PurgeLog:
        if (kind == SocketKind::RootOnly) {
            ss_log_purge();
        }
        break;
    case RecordType::SettingsChanged:
        ss_log_reload();
        ss_ipc_notify(record);
        break;
    }
    return connection;
}

void watchListener(Listener& listener);

void finishConnection(PendingConnection* connection) {
    Listener& listener = *connection->listener;
    --listener.pending;
    if (auto user = listener.pendingPerUser.find(connection->uid);
        user != listener.pendingPerUser.end() && --user->second == 0) {
        listener.pendingPerUser.erase(user);
    }
    if (listener.fd && !listener.watch.isValid()) {
        watchListener(listener);
    }
    std::erase_if(gSockets.pending,
                  [connection](const auto& entry) { return entry.get() == connection; });
}

enum class ReadProgress { Waiting, Ended };

// Reads what has arrived; once the record is whole (or the peer gave up) the connection ends and
// must not be touched again.
ReadProgress readRecord(PendingConnection* connection) {
    for (;;) {
        ssize_t got = ::recv(connection->fd.get(), connection->bytes.data() + connection->filled,
                             connection->bytes.size() - connection->filled, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return ReadProgress::Waiting;
        }
        if (got <= 0) {
            finishConnection(connection); // short record or a failed read: no effect
            return ReadProgress::Ended;
        }
        connection->filled += static_cast<std::size_t>(got);
        if (connection->filled == connection->bytes.size()) {
            break;
        }
    }
    // The record is whole: the connection leaves the pending list before the record acts, as
    // acting may re-enter this module (a reload, a subscriber written to).
    connection->source.remove();
    connection->deadline.remove();
    UniqueFd fd = std::move(connection->fd);
    SocketKind kind = connection->listener->kind;
    uid_t uid = connection->uid;
    notification::DecodeResult decoded = notification::decodeRecord(connection->bytes);
    finishConnection(connection);
    if (decoded) {
        UniqueFd left = processRecord(*decoded.record, kind, uid, std::move(fd));
        if (left) {
            ::shutdown(left.get(), SHUT_RDWR);
        }
    } else if (decoded.error == notification::DecodeError::BadPathLength &&
               gSockets.droppedThreatRecords.refused(uid)) {
        // Only a sender's fault can give this; the others are short or unknown records.
        log::log(nullptr, log::Level::Error,
                 "Dropped an on-access threat record from uid " + std::to_string(uid) + ": " +
                     std::string(notification::describe(decoded.error)));
    }
    return ReadProgress::Ended;
}

uid_t peerUid(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        return static_cast<uid_t>(-1); // nobody: refused whatever needs root
    }
    return credentials.uid;
}

// Reads what has come on the connections accepted before, in the order they came. A sender that
// sends one record after another writes each whole before it connects again, so reading these
// before accepting a newer connection keeps its records in the order it sent them, even when the
// rest of one and the next connection reach this loop in the same turn.
void readEarlierConnections() {
    std::vector<PendingConnection*> earlier;
    for (const auto& entry : gSockets.pending) {
        earlier.push_back(entry.get());
    }
    for (PendingConnection* connection : earlier) {
        // A record acted on may end other connections (a reload, a subscriber written to).
        const bool stillPending =
            std::any_of(gSockets.pending.begin(), gSockets.pending.end(),
                        [connection](const auto& entry) { return entry.get() == connection; });
        if (stillPending) {
            readRecord(connection);
        }
    }
}

void takeConnection(Listener& listener, UniqueFd fd) {
    gSockets.affinity.check();
    readEarlierConnections();
    uid_t uid = peerUid(fd.get());
    if (uid != 0 && listener.pendingPerUser[uid] >= kMaxPendingConnectionsPerUser) {
        return; // closed at once: this user has enough records in flight
    }
    ++listener.pending;
    ++listener.pendingPerUser[uid];
    if (listener.pending >= kMaxPendingConnectionsPerSocket) {
        // Full: the socket is not watched until a connection ends, so the kernel's backlog holds
        // the rest.
        listener.watch.remove();
    }
    auto connection = std::make_unique<PendingConnection>();
    PendingConnection* raw = connection.get();
    raw->listener = &listener;
    raw->uid = uid;
    raw->fd = std::move(fd);
    gSockets.pending.push_back(std::move(connection));
    // Senders write before the server accepts, so the record is usually there already.
    if (readRecord(raw) == ReadProgress::Ended) {
        return;
    }
    raw->source = gSockets.loop->watchFd(raw->fd.get(), IoEvents::Readable,
                                         [raw](IoEvents) { readRecord(raw); });
    raw->deadline = gSockets.loop->addTimer(kRecordReadTimeout, [raw] { finishConnection(raw); });
}

// One connection a pass, so that what has come on the connections taken before is read first.
// Out of descriptors, the socket rests instead of spinning the loop, with one line a shortage.
void watchListener(Listener& listener) {
    AcceptWatch::Callbacks callbacks;
    callbacks.accepted = [&listener](UniqueFd fd) { takeConnection(listener, std::move(fd)); };
    callbacks.cannotAccept = [](int error) {
        log::log(nullptr, log::Level::Error,
                 std::string("ss_ipc_callback: accept failed: ") + std::strerror(error));
    };
    callbacks.acceptingAgain = [](std::size_t failedAccepts) {
        log::log(nullptr, log::Level::Notice,
                 "ss_ipc_callback: accepting again; " + std::to_string(failedAccepts) +
                     " accepts failed");
    };
    listener.watch = AcceptWatch(*gSockets.loop, listener.fd.get(), SOCK_NONBLOCK | SOCK_CLOEXEC, 1,
                                 std::move(callbacks));
}

} // namespace

void ss_ipc_set_onaccess_threat_handler(OnAccessThreatHandler handler) {
    gSockets.onAccessThreat = std::move(handler);
}

void ss_ipc_init(RunLoop& loop) {
    static_cast<void>(::signal(SIGPIPE, SIG_IGN)); // fails only for a signal number not valid
    gSockets.affinity.bindToCurrentThread();
    gSockets.loop = &loop;
    createSocket(gSockets.world, SocketKind::World, paths::kNotificationSocket, kWorldSocketMode);
    createSocket(gSockets.rootOnly, SocketKind::RootOnly, paths::kNotificationSocketRoot,
                 kRootOnlySocketMode);
    watchListener(gSockets.world);
    watchListener(gSockets.rootOnly);
    gSockets.onAccessErrorTimer = loop.addTimer(
        kMailAggregationDelay, [] { sendErrorMail(gSockets.onAccessFatalErrors, ss_prefs_vg()); });
    gSockets.serverErrorTimer = loop.addTimer(
        kMailAggregationDelay, [] { sendErrorMail(gSockets.serverFatalErrors, ss_prefs_gui()); });
    gSockets.threatTimer = loop.addTimer(kMailAggregationDelay, onThreatTimer);
    gSockets.onAccessErrorTimer.cancel();
    gSockets.serverErrorTimer.cancel();
    gSockets.threatTimer.cancel();
    gSockets.subscribers.clear();
}

void ss_ipc_destroy() {
    gSockets.affinity.check();
    closeListener(gSockets.world);
    closeListener(gSockets.rootOnly);
    gSockets.pending.clear();
    gSockets.subscribers.clear();
    gSockets.refusedRecords = {};
    gSockets.droppedThreatRecords = {};
    gSockets.onAccessErrorTimer.remove();
    gSockets.serverErrorTimer.remove();
    gSockets.threatTimer.remove();
    gSockets.onAccessFatalErrors.clear();
    gSockets.serverFatalErrors.clear();
    gSockets.onDemandThreatTexts.clear();
    gSockets.onAccessThreatTexts.clear();
    gSockets.loop = nullptr;
}

void ss_ipc_reload() {
    gSockets.affinity.check();
    ss_prefs_reload();
    ss_worker_trigger();
    ss_log_reload();
}

void ss_ipc_notify(const NotificationRecord& record) {
    gSockets.affinity.check();
    auto bytes = record.asBytes();
    for (auto entry = gSockets.subscribers.begin(); entry != gSockets.subscribers.end();) {
        Subscriber& subscriber = **entry;
        bool keep = subscriber.outgoing.size() < kMaxQueuedRecordsPerSubscriber;
        if (keep) {
            subscriber.outgoing.emplace_back(bytes.begin(), bytes.end());
            keep = flushSubscriber(subscriber);
        }
        if (keep) {
            ++entry;
        } else {
            subscriber.source.remove();
            entry = gSockets.subscribers.erase(entry);
        }
    }
}

std::size_t ss_ipc_subscriber_count() {
    gSockets.affinity.check();
    return gSockets.subscribers.size();
}
std::size_t ss_ipc_pending_connection_count() {
    gSockets.affinity.check();
    return gSockets.pending.size();
}

} // namespace tavrel
