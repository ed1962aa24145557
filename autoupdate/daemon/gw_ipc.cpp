/*
 * Serves clients on two Unix sockets, keeps the record of the current update, and settles what
 * each step reported by the worker does to it. A connection gathers bytes until one GWMessage is
 * whole; dispatch then answers and closes it, parks it as a long poll, keeps it as a subscriber,
 * or holds it until the credentials are read. The worker hands over each report and blocks until
 * gw_ipc_callback has applied the outcome of gw_ipc_decide and answered whether to stop.
 * Connections, queues and run flags share one IpcState used from the main thread; only the report
 * hand-over crosses threads, under its own mutex. gw_ipc_init must come first, as it binds the
 * thread and opens the reports.
 */
#include "autoupdate/daemon/gw_ipc.h"

#include "autoupdate/core/gw_exit.h"
#include "autoupdate/core/gw_log.h"
#include "autoupdate/core/gw_prefs.h"
#include "autoupdate/core/gw_syslog.h"
#include "autoupdate/daemon/gw_auto.h"
#include "autoupdate/daemon/gw_worker.h"
#include "clients/autoupdate/update_errors.h"
#include "platform/paths/paths.h"
#include "platform/plist/atomic_file.h"
#include "platform/posix/unix_listener.h"
#include "platform/runloop/accept_watch.h"
#include "platform/runloop/run_loop.h"
#include "platform/runloop/thread_affinity.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace tavrel::autoupdate {
namespace {

// A held request is an "update now" that waits for the credentials being read.
enum class Kind { Unread, Poll, Subscriber, Held };

// One accepted client, owned by IpcState::connections under its descriptor. The queues hold
// descriptor numbers, not pointers, so closing a connection leaves no dangling entry behind.
struct Connection {
    int fd = -1;
    uid_t uid = 0;
    bool privileged = false; // root, or the daemon's own user under a temporary root
    bool secureSocket = false;
    Kind kind = Kind::Unread;
    // True while the descriptor sits in grequests; gw_ipc_refresh clears it, and a further poll
    // with an unchanged record while it is set closes the connection.
    bool parked = false;
    GWMessage buffer{};
    // Bytes of `buffer` filled so far; stays below sizeof(GWMessage) between reads and returns to
    // 0 once a message is whole.
    std::size_t got = 0;
    FdSource source;
    Timer deadline;
};

struct Listener {
    int fd = -1;
    std::string path;
    AcceptWatch watch;
};

// A worker report waiting for the main thread.
struct Report {
    std::optional<GWStatusRecord> record;
    bool moreToCome = false;
    std::promise<bool> answer;
    // Guards the promise, which may be set only once: a second set_value would throw.
    bool answered = false; // under Reports::mutex
};

struct Reports {
    std::mutex mutex; // guards open, waiting and each Report::answered
    bool open = false;
    // Reports not yet answered; teardown answers what is left here, so no worker stays blocked.
    std::vector<std::shared_ptr<Report>> waiting;
    RunLoopRef mainLoop;
};

struct IpcState {
    Listener secure;
    Listener world;
    std::map<int, std::unique_ptr<Connection>> connections;
    // Descriptors of parked polls, in order of arrival, answered by gw_ipc_refresh.
    std::deque<int> grequests;
    // Subscribers, told of configuration changes by gw_ipc_changed.
    std::vector<int> gnotifies;
    // Requests of kind Held, answered together by answerHeld.
    std::vector<int> gheld;
    bool running = false;
    bool cancelling = false;
    bool stopping = false;
    // Whether the run came from the world socket; only such a run can be cancelled from there.
    bool worldStarted = false;
    GWStatusRecord current{};
    // Keeps the flock for as long as it is open. It is -1 without a run, and also during a resumed
    // installation, which sets `running` without taking the lock.
    int lockFd = -1;
    Reports reports;
    ThreadAffinity affinity; // bound by gw_ipc_init: the main thread
};

// Does no thread check, so the worker can reach `reports` through it; main-thread entry points use
// ipcMainThreadState instead.
IpcState& ipcState() {
    static IpcState instance;
    return instance;
}

// Everything but the worker's reports runs on the main thread.
IpcState& ipcMainThreadState(CallSite where = CallSite::current()) {
    IpcState& s = ipcState();
    s.affinity.check(where);
    return s;
}

bool privilegedUid(uid_t uid) {
    return uid == 0 || uid == ::geteuid();
}

Connection* find(int fd) {
    auto& connections = ipcState().connections;
    const auto found = connections.find(fd);
    return found == connections.end() ? nullptr : found->second.get();
}

// The one way a registered connection ends. It leaves the queues, its source and timer are
// removed, and the map entry goes before the descriptor is closed, so a new connection given the
// same number finds nothing of the old one. A Connection reference is dead after this call;
// callers copy the descriptor first if they still need it.
void closeConnection(int fd) {
    auto& s = ipcState();
    s.grequests.erase(std::remove(s.grequests.begin(), s.grequests.end(), fd), s.grequests.end());
    std::erase(s.gnotifies, fd);
    std::erase(s.gheld, fd);
    const auto found = s.connections.find(fd);
    if (found == s.connections.end()) {
        return;
    }
    found->second->source.remove();
    found->second->deadline.remove();
    s.connections.erase(found);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

// Goes out whole at once or not at all: a client that stops reading never holds the daemon.
bool sendWhole(int fd, const GWMessage& message) {
    return ::send(fd, &message, sizeof message, MSG_DONTWAIT | MSG_NOSIGNAL) ==
           static_cast<ssize_t>(sizeof message);
}

GWMessage statusMessage() {
    GWMessage message = gw_message(kGWAccepted);
    message.status = ipcState().current;
    return message;
}

std::size_t countByUid(const auto& list, uid_t uid) {
    return static_cast<std::size_t>(std::count_if(list.begin(), list.end(), [uid](int fd) {
        const Connection* connection = find(fd);
        return connection != nullptr && connection->uid == uid;
    }));
}

// The total binds everybody, the per-user cap plain users only. With limits of 32 and 8, a plain
// user with 8 polls parked is refused a ninth, while root is refused only once the list holds 32.
bool roomFor(const auto& list, const Connection& connection) {
    return list.size() < kGWQueueLimit &&
           (connection.privileged || countByUid(list, connection.uid) < kGWPerUidLimit);
}

// --- the update lock -------------------------------------------------------------------------

std::string lockPath() {
    return paths::resolve(kGWLockFile);
}

// Puts a fresh root file of mode 0600 at `path` in one step: made beside it under a name nobody
// can guess, it is renamed over whatever file or link stands there.
int placeFreshLockFile(const std::string& path) {
    std::string fresh = path + ".XXXXXX";
    const int fd = ::mkostemp(fresh.data(), O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    if (::rename(fresh.c_str(), path.c_str()) != 0) {
        // The clean-up calls may overwrite errno, which openLockFile turns into its error text.
        const int error = errno;
        ::unlink(fresh.c_str());
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// The lock file when it is the daemon's own (a root-owned regular file with one link), else a
// fresh one in its place; -1 with *error when neither can be had. Its folder is root's alone, so
// nothing of another user's can stand at the path; what is not the daemon's file is still never
// written through.
int openLockFile(std::string* error) {
    if (paths::ensureRootOnlyDirectory(paths::kUpdateRunDir, error).empty()) {
        return -1;
    }
    const std::string path = lockPath();
    // O_NOFOLLOW makes a symbolic link fail to open, which leads to its replacement below;
    // O_NONBLOCK keeps a FIFO at the path from blocking the main thread.
    int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        struct stat status {};
        if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink == 1 &&
            privilegedUid(status.st_uid)) {
            return fd;
        }
        ::close(fd);
        fd = placeFreshLockFile(path);
    } else if (errno != EMFILE && errno != ENFILE) {
        // Covers a missing file as well as a link. Running out of descriptors is left out: it says
        // nothing about the file, and replacing it then could put a new file beside one that
        // another process has locked.
        fd = placeFreshLockFile(path);
    }
    if (fd < 0) {
        *error = std::strerror(errno);
    }
    return fd;
}

// Closing the descriptor lets go of the flock. `running` is cleared outside the test because a
// resumed installation runs with no lock descriptor.
void releaseLock() {
    auto& s = ipcState();
    if (s.lockFd >= 0) {
        ::close(s.lockFd);
        s.lockFd = -1;
        ::unlink(lockPath().c_str());
    }
    s.running = false;
}

// --- status file ---------------------------------------------------------------------------

void writeStatusFile() {
    const std::string path = paths::resolve(kGWStatusFile);
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    (void)pl::writeFile(path, pl::Value(gw_ipc_status_dictionary(ipcState().current)),
                        pl::Format::Xml, 0644);
}

// --- the worker's reports -------------------------------------------------------------------

void answerReport(const std::shared_ptr<Report>& report, bool stop) {
    Reports& reports = ipcState().reports;
    std::lock_guard lock(reports.mutex);
    if (report->answered) {
        return;
    }
    report->answered = true;
    std::erase(reports.waiting, report);
    report->answer.set_value(stop);
}

// Answers every waiting report with stop and refuses later ones. Both happen under one lock, so a
// report is either in `waiting` here or sees `open` false.
void closeReports() {
    Reports& reports = ipcState().reports;
    std::lock_guard lock(reports.mutex);
    reports.open = false;
    for (const auto& report : reports.waiting) {
        report->answered = true;
        report->answer.set_value(true);
    }
    reports.waiting.clear();
}

// Applies one report on the main thread. The answer comes last on both paths, so when the worker
// goes on, the lock is already released and the status file written where the outcome asks for it.
void gw_ipc_callback(const std::shared_ptr<Report>& report) {
    ipcMainThreadState();
    {
        // Teardown may have answered between the post and this call; the record must then stay as
        // it is. The lock is dropped before the work below, since answerReport takes the same
        // non-recursive mutex.
        std::lock_guard lock(ipcState().reports.mutex);
        if (report->answered) {
            return;
        }
    }
    auto& s = ipcState();
    const GWStatusRecord old = s.current;
    GWReportInput input;
    input.current = s.current;
    input.record = report->record;
    input.moreToCome = report->moreToCome;
    input.stopping = s.stopping;
    input.cancelling = s.cancelling;
    input.active = gw_prefs_active();
    input.now = gw_auto_now();
    const GWReportOutcome outcome = gw_ipc_decide(input);
    s.current = outcome.current;
    // One report uses up a cancel request: it ends the run as cancelled, and the next run must not
    // inherit the flag.
    if (input.cancelling && !input.stopping) {
        s.cancelling = false;
    }
    if (outcome.stopLoop) {
        RunLoop::main().stop();
    }
    if (outcome.quietEnd) {
        releaseLock();
        gw_auto_enable(true);
        if (outcome.refresh) {
            gw_ipc_refresh();
        }
        answerReport(report, outcome.stop);
        return;
    }
    if (outcome.finished) {
        releaseLock();
        gw_auto_enable(false);
    }
    // Parked clients already know the old record, so they stay parked unless the new one differs.
    if (outcome.refresh && gw_record_differs(old, s.current)) {
        gw_ipc_refresh();
    }
    if (outcome.writeStatus) {
        writeStatusFile();
    }
    if (outcome.log) {
        gw_log_status(s.current);
    }
    answerReport(report, outcome.stop);
}

// --- commands --------------------------------------------------------------------------------

void reply(int fd, std::uint32_t result) {
    (void)sendWhole(fd, gw_message(result));
    closeConnection(fd);
}

// The reply to kGWUpdateNow; a refusal says why in its status part.
GWMessage updateNow(bool privileged) {
    auto& s = ipcState();
    GWMessage refused = gw_message(kGWRefused);
    if (!gw_prefs_active()) {
        return refused;
    }
    // A run already under way counts as the answer to the request, so no second one is started. An
    // accepted reply therefore doesn't prove that this client's request began the run.
    if (s.running || s.cancelling || s.stopping) {
        return gw_message(kGWAccepted);
    }
    // Root's request follows the schedule's rule on a machine without an IPv4 network; it is
    // refused here, with the reason, rather than accepted and then skipped unseen.
    if (privileged && !gw_worker_has_ipv4_network()) {
        refused.status.information.word = gw_word(GWRefusal::NoNetwork);
        return refused;
    }
    if (!gw_ipc_start(!privileged)) {
        return refused;
    }
    gw_worker_update(privileged ? kGWTriggerSystem : kGWTriggerWorld, false, nullptr,
                     GWRunOrigin::Request);
    return gw_message(kGWAccepted);
}

// Only marks the run: the worker learns of it from the answer to its next report, when
// gw_ipc_decide turns Cancelling into Cancelled. A world client can cancel only a run that the
// world socket started.
std::uint32_t cancelUpdate(bool privileged) {
    auto& s = ipcState();
    if (!s.running || s.cancelling || s.stopping || !(privileged || s.worldStarted)) {
        return kGWRefused;
    }
    s.cancelling = true;
    s.current.state = kGWStateCancelling;
    gw_ipc_refresh();
    return kGWAccepted;
}

// Answers now or parks; false: the connection is to be closed.
bool gw_ipc_handle(Connection& connection, const GWStatusRecord& known) {
    auto& s = ipcMainThreadState();
    if (gw_record_differs(known, s.current)) {
        return sendWhole(connection.fd, statusMessage());
    }
    if (connection.parked || !roomFor(s.grequests, connection)) {
        return false;
    }
    s.grequests.push_back(connection.fd);
    connection.parked = true;
    return true;
}

// With its read source gone, a subscriber that hangs up goes unnoticed until the next notice to it
// fails in gw_ipc_changed.
void subscribe(Connection& connection) {
    auto& s = ipcState();
    if (!roomFor(s.gnotifies, connection)) {
        closeConnection(connection.fd);
        return;
    }
    connection.kind = Kind::Subscriber;
    connection.source.remove(); // never read again
    s.gnotifies.push_back(connection.fd);
}

// Each "update now" that waited for the credentials, answered with them read.
void answerHeld() {
    auto& s = ipcMainThreadState();
    std::vector<int> held;
    // Taken out first, so that closeConnection, which erases from gheld, does not change the list
    // being walked. When several wait, the first may start the run and the others are then
    // accepted because it is running.
    held.swap(s.gheld);
    for (const int fd : held) {
        if (const Connection* connection = find(fd)) {
            (void)sendWhole(fd, updateNow(connection->secureSocket));
            closeConnection(fd);
        }
    }
}

// Whether a run may start, and with what, is decided once the credentials being read have come
// (or their read has failed): the main loop goes on serving meanwhile.
void holdUpdateNow(Connection& connection) {
    auto& s = ipcState();
    connection.kind = Kind::Held;
    connection.source.remove(); // never read again
    s.gheld.push_back(connection.fd);
    // One callback answers the whole list, so only the first request registers it; answerHeld
    // empties the list, and the next first request registers again.
    if (s.gheld.size() == 1) {
        gw_prefs_when_read(answerHeld);
    }
}

void dispatch(Connection& connection) {
    // Copied because closeConnection destroys `connection`, and `request` with it.
    const int fd = connection.fd;
    const bool privileged = connection.secureSocket;
    const GWMessage& request = connection.buffer;
    // Once a connection is a poll, each further message counts only for the record it carries; its
    // command word is not looked at.
    if (connection.kind == Kind::Poll) {
        if (!gw_ipc_handle(connection, request.status)) {
            closeConnection(fd);
        }
        return;
    }
    switch (request.word) {
    case kGWUpdateNow:
        if (gw_prefs_reading()) {
            holdUpdateNow(connection);
            return;
        }
        (void)sendWhole(fd, updateNow(privileged));
        closeConnection(fd);
        return;
    case kGWCancelUpdate:
        reply(fd, cancelUpdate(privileged));
        return;
    case kGWReloadConfiguration:
        if (!privileged) {
            reply(fd, kGWRefused);
            return;
        }
        // The preferences are read anew first, because gw_ipc_changed asks gw_prefs_active whether
        // a server is configured.
        gw_prefs_update();
        gw_auto_update();
        gw_log_update();
        gw_ipc_changed();
        reply(fd, kGWAccepted);
        return;
    case kGWGetStatus:
        connection.kind = Kind::Poll;
        if (!gw_ipc_handle(connection, request.status)) {
            closeConnection(fd);
        }
        return;
    case kGWSubscribe:
        subscribe(connection);
        return;
    // An unknown command gets no reply, only the close.
    default:
        closeConnection(fd);
        return;
    }
}

void armDeadline(Connection& connection) {
    const int fd = connection.fd;
    // The timer captures the descriptor, not the connection. Since closeConnection removes the
    // timer, it cannot fire later on another client that was given the same number.
    connection.deadline =
        RunLoop::current()->addTimer(kGWReadWindow, [fd] { closeConnection(fd); });
}

// Gathers one message over as many calls as it takes: after 10 bytes, the next read writes at
// offset 10 and asks for 10 bytes fewer. It never asks for more than the rest of the message, so
// the start of a following one stays in the socket.
void readable(int fd) {
    Connection* connection = find(fd);
    if (connection == nullptr) {
        return;
    }
    auto* bytes = reinterpret_cast<char*>(&connection->buffer);
    const ssize_t received =
        ::recv(fd, bytes + connection->got, sizeof(GWMessage) - connection->got, MSG_DONTWAIT);
    if (received < 0 && (errno == EAGAIN || errno == EINTR)) {
        return;
    }
    // Zero means the peer has closed its end; a message cut short by that is dropped.
    if (received <= 0) {
        closeConnection(fd);
        return;
    }
    // The first message runs against the deadline set on accept. A later one gets its own at its
    // first byte, so a client may stay idle between polls without being closed.
    if (connection->got == 0 && !connection->deadline.isArmed()) {
        armDeadline(*connection);
    }
    connection->got += static_cast<std::size_t>(received);
    if (connection->got < sizeof(GWMessage)) {
        return;
    }
    // Reset before dispatch, which may destroy the connection.
    connection->got = 0;
    connection->deadline.remove();
    dispatch(*connection);
}

// Connections of a plain user, of every kind: with the caps on its polls and subscribers, a bound
// on those that have sent nothing yet keeps one user from taking the daemon's descriptors.
std::size_t connectionsOf(uid_t uid) {
    const auto& connections = ipcState().connections;
    return static_cast<std::size_t>(
        std::count_if(connections.begin(), connections.end(),
                      [uid](const auto& entry) { return entry.second->uid == uid; }));
}

// Out of descriptors, the caller (perhaps root) waits: the log says why.
void cannotAccept(bool secure, int error) {
    gw_syslog(log::Level::Error,
              std::string(secure ? "Privileged" : "World") +
                  " socket: cannot accept a connection: " + std::strerror(error));
}

// Decides by the peer's credentials whether to keep a connection. With a bound of 32, a plain
// user's thirty-third is turned away.
void accepted(UniqueFd socket, bool secure) {
    auto& s = ipcState();
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        (secure && !privilegedUid(peer.uid)) ||
        (!privilegedUid(peer.uid) && connectionsOf(peer.uid) >= kGWConnectionsPerUid)) {
        return;
    }
    // Until here an early return closes the socket through UniqueFd; from here on closeConnection
    // has to do it.
    const int fd = socket.release();
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    connection->uid = peer.uid;
    connection->privileged = privilegedUid(peer.uid);
    connection->secureSocket = secure;
    connection->source =
        RunLoop::current()->watchFd(fd, IoEvents::Readable, [fd](IoEvents) { readable(fd); });
    armDeadline(*connection);
    s.connections.emplace(fd, std::move(connection));
}

// Binds and serves one socket, or ends the start-up with a message naming the step. `secure`
// selects the texts and is passed to `accepted`, where the peer check for the root socket is made.
void listenOn(Listener& listener, std::string_view suitePath, mode_t mode, bool secure) {
    const std::string connectFailed =
        secure ? "gw_ipc_init CFSocketConnectToAddress failed, daemon already bound"
               : "gw_ipc_init CFSocketConnectToAddress failed";
    const std::string bindFailed =
        secure ? "gw_ipc_init CFSocketSetAddress failed, couldn't create the socket"
               : "gw_ipc_init CFSocketConnectToAddress failed";
    listener.path = paths::resolve(suitePath);
    UniqueFd socket;
    switch (listenOnUnixPath(listener.path, mode, &socket)) {
    case UnixListenResult::Listening:
        break;
    case UnixListenResult::AlreadyServed:
        gw_fail_start(kStartFailureStatus, connectFailed);
    case UnixListenResult::Failed:
        gw_fail_start(kStartFailureStatus, errno == ENAMETOOLONG
                                               ? std::string("gw_ipc_init CFSocketCreate failed")
                                               : bindFailed);
    }
    listener.fd = socket.release();
    // One connection a pass: each is read before the next is taken, so the per-user bounds
    // refuse the latest comer.
    listener.watch =
        AcceptWatch(*RunLoop::current(), listener.fd, SOCK_NONBLOCK | SOCK_CLOEXEC, 1,
                    {[secure](UniqueFd accepting) { accepted(std::move(accepting), secure); },
                     [secure](int error) { cannotAccept(secure, error); }});
}

// The watch goes before its descriptor is closed. The path is unlinked only if this listener was
// listening, and -1 makes a second call harmless.
void closeListener(Listener& listener) {
    listener.watch.remove();
    if (listener.fd >= 0) {
        ::close(listener.fd);
        ::unlink(listener.path.c_str());
        listener.fd = -1;
    }
}

// Gives nothing for a file that is missing, unreadable or not a dictionary; the start then goes on
// with the record set by gw_ipc_init.
std::optional<pl::Dictionary> readStatusFile() {
    const pl::DecodeResult read = pl::readFile(paths::resolve(kGWStatusFile));
    if (!read || !read.value->isDictionary()) {
        return std::nullopt;
    }
    return *read.value->ifDictionary();
}

// The start's record from the status file, a resumed installation or the schedule.
void restoreAndSchedule() {
    auto& s = ipcMainThreadState();
    // The credentials may arrive after gw_ipc_stop, when neither a resumed run nor the schedule
    // may start.
    if (s.stopping) {
        return;
    }
    if (const auto saved = readStatusFile()) {
        const GWStatusRecord before = s.current;
        const GWRestore restored = gw_ipc_restore(*saved, s.current, gw_prefs_active());
        s.current = restored.record;
        if (gw_record_differs(before, s.current)) {
            gw_ipc_refresh();
        }
        if (restored.resume) {
            // The schedule is not started here: gw_ipc_callback enables it when the resumed run
            // ends.
            gw_auto_disable();
            s.running = true;
            gw_worker_update(kGWTriggerSystem, true, &s.current);
            return;
        }
    }
    gw_auto_start();
}

} // namespace

// Touches no shared state, so the flags' order of weight can be read here: stopping beats
// cancelling, and cancelling beats what the worker reports.
GWReportOutcome gw_ipc_decide(const GWReportInput& input) {
    GWReportOutcome out;
    out.current = input.current;
    GWStatusRecord& current = out.current;
    bool more = input.moreToCome;
    if (input.stopping) {
        out.stopLoop = true;
        if (input.record && input.record->state == kGWStateUpdated) {
            // The installation finished: the next start must not take it for interrupted.
            current.state = kGWStateUpdated;
        } else if (current.state == kGWStateInstalling) {
            // An installation cut short is kept as Stopped, the one state gw_ipc_restore resumes
            // from.
            current.state = kGWStateStopped;
        } else if (input.record) {
            current.state = input.record->state;
        }
        // A stop or a cancel ends the run even if the worker announced more reports.
        more = false;
        out.stop = true;
    } else if (input.cancelling) {
        current.state = kGWStateCancelled;
        more = false;
        out.stop = true;
    } else if (input.record) {
        current.state = input.record->state;
    }
    if (input.record) {
        const GWStatusRecord& record = *input.record;
        std::memcpy(current.server.url, record.server.url, kGWTextSize);
        // The text is copied whole, so the terminator is forced in case the worker filled every
        // byte.
        current.server.url[kGWTextSize - 1] = '\0';
        current.server.type = record.server.type;
        current.trigger = record.trigger;
        // Only the part of `information` that fits the state is copied: download data for a
        // transfer, a word for the states that have one.
        if (gw_state_transfers(current.state)) {
            current.information.download = record.information.download;
            current.information.download.path[kGWTextSize - 1] = '\0';
        } else if (gw_state_has_word(current.state)) {
            current.information.word = record.information.word;
        }
    } else if (current.state != kGWStateCancelled && current.state != kGWStateStopped) {
        // The time stamp is left alone, so for the schedule this run did not take place. A
        // cancelled or stopped run without a record goes on below and is stamped.
        out.quietEnd = true;
        if (!input.active) {
            current.state = kGWStateNotConfigured;
            out.refresh = true;
        }
        return out;
    }
    current.time = static_cast<std::uint32_t>(input.now);
    // A finished state with more to come is stored and logged, but the run keeps its lock and
    // parked clients are not answered yet.
    if (gw_state_finished(current.state)) {
        if (!more) {
            out.finished = true;
            if (current.state != kGWStateStopped && !input.active) {
                // If the configuration went away during the run, an Updated report ends as
                // NotConfigured: clients are told, but `active` is false, so nothing is written or
                // logged.
                current.state = kGWStateNotConfigured;
            }
            out.refresh = true;
        }
        // Stopped is written even without a configuration, since the next start needs it to resume
        // the installation.
        out.writeStatus = input.active || current.state == kGWStateStopped;
        out.log = current.state != kGWStateStopped && current.state != kGWStateNotConfigured;
    } else {
        out.refresh = true;
    }
    return out;
}

pl::Dictionary gw_ipc_status_dictionary(const GWStatusRecord& record) {
    const std::int64_t word = record.information.word;
    pl::Dictionary saved;
    saved["LastState"] = record.state;
    saved["LastTrigger"] = record.trigger;
    saved["LastServerType"] = record.server.type;
    // strnlen keeps the read inside the array even when the text has no terminator.
    saved["LastServerURL"] =
        std::string(record.server.url, strnlen(record.server.url, kGWTextSize));
    saved["LastTimeStamp"] = static_cast<std::int64_t>(record.time);
    // All five keys get the same word; gw_ipc_restore reads back only the one that matches the
    // saved state.
    for (const char* key : {"LastCheckError", "LastDownloadError", "LastCopyError",
                            "LastMountError", "LastUpdateError"}) {
        saved[key] = word;
    }
    return saved;
}

// Fills the record key by key and returns at the first bad one, keeping what was set before. With
// LastServerURL missing, state and server type come from the file, while address, time and trigger
// stay as in `start`, and `resume` is false even for a saved Stopped.
GWRestore gw_ipc_restore(const pl::Dictionary& saved, const GWStatusRecord& start, bool active) {
    GWRestore restored{start, false};
    GWStatusRecord& record = restored.record;
    auto integer = [&](std::string_view key) -> std::optional<std::int64_t> {
        const auto found = saved.find(key);
        return found == saved.end() ? std::nullopt : found->second.ifInteger();
    };
    const auto ipcState = integer("LastState");
    // Without a usable configuration only Stopped is taken over: a saved Updated then leaves
    // `start` unchanged.
    if (!ipcState || *ipcState < 0 || *ipcState > kGWStateWnpxDownloading ||
        (!active && *ipcState != kGWStateStopped)) {
        return restored;
    }
    record.state = static_cast<std::int32_t>(*ipcState);
    // Reached only when every key before it was good, so an installation is resumed only from a
    // complete record.
    auto finish = [&] {
        const std::pair<std::int32_t, const char*> errorKeys[] = {
            {kGWStateDownloadError, "LastDownloadError"},
            {kGWStateCopyError, "LastCopyError"},
            {kGWStateUpdateError, "LastUpdateError"},
            {kGWStateCheckError, "LastCheckError"},
            {kGWStateMountError, "LastMountError"}};
        for (const auto& [errorState, key] : errorKeys) {
            if (record.state == errorState) {
                if (const auto word = integer(key)) {
                    record.information.word = static_cast<std::int32_t>(*word);
                }
            }
        }
        restored.resume = record.state == kGWStateStopped;
        return restored;
    };
    const auto type = integer("LastServerType");
    if (!type || *type < 0 || *type > kGWServerSecondaryVendor) {
        return restored;
    }
    record.server.type = static_cast<std::int32_t>(*type);
    const auto url = saved.find("LastServerURL");
    if (url == saved.end() || !url->second.isString()) {
        return restored;
    }
    gw_copy_text(record.server.url, *url->second.ifString());
    const auto stamp = integer("LastTimeStamp");
    // The stamp is an unsigned 32-bit number of seconds, so 4294967295 is the last value accepted.
    if (!stamp || *stamp < 0 || *stamp > UINT32_MAX) {
        return restored;
    }
    record.time = static_cast<std::uint32_t>(*stamp);
    const auto trigger = integer("LastTrigger");
    if (!trigger || *trigger < 0 || *trigger > kGWTriggerSystem) {
        return restored;
    }
    record.trigger = static_cast<std::int32_t>(*trigger);
    return finish();
}

// Must run on the main thread, before any function that checks the affinity. The root socket comes
// first, so a daemon that finds another one serving it ends before touching the world socket.
void gw_ipc_init() {
    auto& s = ipcState();
    s.affinity.bindToCurrentThread();
    s.grequests.clear();
    s.gnotifies.clear();
    s.gheld.clear();
    s.running = s.cancelling = s.stopping = s.worldStarted = false;
    std::memset(&s.current, 0, sizeof s.current);
    s.current.state = gw_prefs_active() ? kGWStateUpToDate : kGWStateNotConfigured;
    s.current.server.type = kGWServerPrimaryVendor;
    s.current.trigger = kGWTriggerSystem;
    // Until a saved record replaces it, the start itself counts as the last run in
    // gw_ipc_last_run.
    s.current.time = static_cast<std::uint32_t>(gw_auto_now());
    static_cast<void>(std::signal(SIGPIPE, SIG_IGN)); // fails only for a signal number not valid
    listenOn(s.secure, paths::kUpdateSocketRoot, 0600, true);
    listenOn(s.world, paths::kUpdateSocket, 0777, false);
    {
        // Opened before the credentials callback is registered, because that may start a worker,
        // whose reports would be answered with stop while this is closed.
        std::lock_guard lock(s.reports.mutex);
        s.reports.open = true;
        s.reports.mainLoop = RunLoop::main();
    }
    // Whether the last record still holds, and whether a run may start, depend on the
    // credentials: both wait for their first read, while the sockets serve the record above.
    gw_prefs_when_read(restoreAndSchedule);
}

void gw_ipc_destroy() {
    auto& s = ipcMainThreadState();
    // First, so that a worker blocked on a report wakes with a stop answer.
    closeReports();
    closeListener(s.secure);
    closeListener(s.world);
    // closeConnection erases from the map, so the descriptors are collected before any is closed.
    std::vector<int> open;
    for (const auto& [fd, connection] : s.connections) {
        open.push_back(fd);
    }
    for (const int fd : open) {
        closeConnection(fd);
    }
    s.grequests.clear();
    s.gnotifies.clear();
    s.gheld.clear();
    if (s.lockFd >= 0) {
        // A run cut short by the stop: its lock goes with the daemon.
        releaseLock();
    }
}

void gw_ipc_refresh() {
    auto& s = ipcMainThreadState();
    std::deque<int> parked;
    // Emptied before sending, so a connection closed in the loop does not disturb the walk.
    parked.swap(s.grequests);
    const GWMessage message = statusMessage();
    for (const int fd : parked) {
        Connection* connection = find(fd);
        if (connection == nullptr) {
            continue;
        }
        // The client's next message can park it again; with the flag left set, gw_ipc_handle would
        // refuse it.
        connection->parked = false;
        // After Stopped there is nothing more to wait for, so the connection is closed even when
        // the reply went out.
        if (!sendWhole(fd, message) || s.current.state == kGWStateStopped) {
            closeConnection(fd);
        }
    }
}

bool gw_ipc_start(bool worldStarted) {
    auto& s = ipcMainThreadState();
    std::string error;
    const int fd = openLockFile(&error);
    if (fd < 0) {
        gw_syslog(log::Level::Error, "Cannot open the update lock file: " + error);
        return false;
    }
    // Taken before the stamp is read and the file emptied, so neither happens to a file whose lock
    // another process holds. LOCK_NB refuses at once instead of blocking the main loop.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    std::uint32_t stamp = 0;
    // An empty or fresh file gives a short read and blocks nothing.
    if (::pread(fd, &stamp, sizeof stamp, 0) == static_cast<ssize_t>(sizeof stamp)) {
        const std::int64_t now = gw_auto_now();
        const auto t = static_cast<std::int64_t>(stamp);
        // With now at 1000 and a window of 90, stamps from 911 to 999 refuse the run. 910 is too
        // old, and 1000 or later is ignored, so a clock set back cannot block runs.
        if (t < now && t > now - kGWLockStampWindow) {
            ::close(fd);
            return false;
        }
    }
    if (::fchmod(fd, 0600) != 0 || ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return false;
    }
    // Stays open for the whole run, because closing it would release the lock.
    s.lockFd = fd;
    s.running = true;
    s.worldStarted = worldStarted;
    gw_auto_disable();
    return true;
}

namespace {
// One report, handed to the main thread and waited for.
bool reportToMainThread(const GWStatusRecord* record, bool moreToCome) {
    auto report = std::make_shared<Report>();
    if (record != nullptr) {
        report->record = *record;
    }
    report->moreToCome = moreToCome;
    std::future<bool> answer = report->answer.get_future();
    Reports& reports = ipcState().reports;
    RunLoopRef loop;
    {
        // The check and the push share one lock with closeReports, so no report can slip in after
        // teardown has answered the list.
        std::lock_guard lock(reports.mutex);
        if (!reports.open) {
            return true;
        }
        reports.waiting.push_back(report);
        loop = reports.mainLoop;
    }
    if (!loop.post([report] { gw_ipc_callback(report); })) {
        // The loop takes no more work, so nobody else would answer; the wait below then returns
        // true.
        answerReport(report, true);
    }
    return answer.get();
}

// Worker thread: whether the run under way has ended in the main thread's eyes (a finished
// report without more to come, a report without a record, or a stop answer).
thread_local bool tRunEnded = false;
} // namespace

void gw_ipc_run_begins() {
    tRunEnded = false;
}

bool gw_ipc_run_ended() {
    return tRunEnded;
}

bool gw_ipc_update(const GWStatusRecord* record, bool moreToCome) {
    const bool stop = reportToMainThread(record, moreToCome);
    // Once set, it stays set until gw_ipc_run_begins, whatever later reports say.
    tRunEnded =
        tRunEnded || stop || record == nullptr || (gw_state_finished(record->state) && !moreToCome);
    return stop;
}

void gw_ipc_changed() {
    auto& s = ipcMainThreadState();
    // During a run the record belongs to the worker's reports; gw_ipc_decide applies a lost
    // configuration when the run ends.
    if (!s.running) {
        const bool active = gw_prefs_active();
        if (!active) {
            s.current.state = kGWStateNotConfigured;
            gw_ipc_refresh();
        } else if (s.current.state == kGWStateNotConfigured) {
            s.current.state = kGWStateUpToDate;
            gw_ipc_refresh();
        }
    }
    const GWMessage notice = gw_message(0);
    // A copy, because closeConnection erases from gnotifies. A failed send is also how subscribers
    // that have gone are dropped.
    const std::vector<int> subscribers = s.gnotifies;
    for (const int fd : subscribers) {
        if (!sendWhole(fd, notice)) {
            closeConnection(fd);
        }
    }
}

// Without a run, the loop ends here. With one, it goes on until the worker's next report, for
// which gw_ipc_decide sets stopLoop. The Stopped state of an idle daemon is not written to the
// status file, so it causes no resume at the next start.
void gw_ipc_stop() {
    auto& s = ipcMainThreadState();
    s.stopping = true;
    gw_auto_disable();
    if (!s.running) {
        s.current.state = kGWStateStopped;
        gw_ipc_refresh();
        RunLoop::main().stop();
    }
    gw_worker_stop();
}

std::int64_t gw_ipc_last_run() {
    return static_cast<std::int64_t>(ipcState().current.time);
}

// Refers to the live record, which later reports change; copy it to compare before and after.
const GWStatusRecord& gw_ipc_current() {
    return ipcState().current;
}

gw_ipc_counts gw_ipc_get_counts() {
    const auto& s = ipcState();
    return {s.connections.size(), s.grequests.size(), s.gnotifies.size(), s.running,
            s.cancelling,         s.stopping};
}

} // namespace tavrel::autoupdate
