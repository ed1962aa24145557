/*
 * Runs the control side of on-access scanning: two Unix sockets take fixed-size requests, and
 * sysctl records carry the resulting changes to the extension. Requests are read on the main loop;
 * polls are answered or parked there, while changes go to a command thread whose results come back
 * through onMainLoop. Control holds the shared data: connections, parked lists and registrations
 * belong to the main thread, and the atomic state is used by both. vg_ipc_start has to come before
 * any request or queued command, and vg_ipc_stop joins the command thread before it closes the
 * sockets.
 */
#include "onaccess/vigimon/vg_ipc.h"

#include "clients/onaccess/vg_request.h"
#include "kext/onaccess/kvq_wire.h"
#include "onaccess/vg_check.h"
#include "onaccess/vg_exit.h"
#include "onaccess/vg_log.h"
#include "onaccess/vg_monitor.h"
#include "onaccess/vg_notify.h"
#include "onaccess/vg_prefs.h"
#include "onaccess/vg_worker.h"
#include "onaccess/vigimon/time_machine.h"
#include "platform/kernel/client/kernel_client.h"
#include "platform/paths/paths.h"
#include "platform/posix/unique_fd.h"
#include "platform/posix/unix_listener.h"
#include "platform/runloop/accept_watch.h"
#include "platform/runloop/run_loop.h"
#include "platform/runloop/thread_affinity.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tavrel::onaccess {
namespace {

constexpr std::string_view kSecureSocketPath = "/var/run/com.tavrel.kvq.vg.ipcs";
constexpr std::string_view kWorldSocketPath = "/var/run/com.tavrel.kvq.vg.ipc";
constexpr std::string_view kKvqNode = kvq::KVQ_SYSCTL_NAME;
constexpr std::string_view kVigimonNode = "kern.vigimon";
constexpr std::uint32_t kIgnoreProcess = 3;
constexpr std::uint32_t kNoticeProcess = 4;
// The writes of one command share the extension's own answer time-out: a host that answers
// none of them within it is taken as stalled, and the command's later writes fail at once.
constexpr std::chrono::seconds kCommandWait{60};

// Waiting: a command's connection, answered once its command has run.
enum class ConnectionKind { Unread, Status, Monitor, Registered, Waiting };

// One accepted client, owned by the connections map and freed by closeConnection. A reference to
// it may be dead after a call that can close it, such as poll or replyAndClose, so code that goes
// on afterwards works with a copy of fd.
struct Connection {
    int fd = -1;
    std::uint64_t serial = 0; // tells a command's connection from a later one on the same fd
    uid_t uid = static_cast<uid_t>(-1);
    bool secure = false;
    bool privileged = false; // root, or the daemon's own user under a temporary root
    ConnectionKind kind = ConnectionKind::Unread;
    // True while fd stands in a parked list: poll sets it and answerParked clears it, which is how
    // a second request in between is noticed.
    bool parked = false;
    FdSource source;
    // Closes a client that connects and sends nothing; readable removes it once the first whole
    // request is in.
    Timer silence;
};

struct Listener {
    int fd = -1;
    std::string path; // resolved
    AcceptWatch watch;
};

// The commands that write to the extension, on a thread of the daemon's own: one after another
// in the order they came, each under one SysctlWaitScope. The main loop never waits on the
// extension's host, so a stopped host holds the commands behind it, never the polls.
class CommandThread {
  public:
    // A process that ends without vg_ipc_stop (a test, a fuzzer) still ends the thread: a
    // std::thread destroyed while it runs ends the process with std::terminate.
    ~CommandThread() { stop(); }

    // Main thread.
    void start() {
        // Without the eventfd the thread still runs, but stop then cannot cut a wait short and
        // joins only when the running command returns.
        cancel_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!cancel_) {
            vg_log_debug("vg_ipc_start: eventfd failed: %s", std::strerror(errno));
        }
        // A stop leaves ending_ true, so it has to be cleared before a new thread exists, or serve
        // would return at once.
        ending_ = false;
        try {
            thread_ = std::thread([this] { serve(); });
        } catch (const std::system_error& error) {
            // Without it every command would wait on the main loop.
            vg_log_debug("vg_ipc_start: pthread_create failed: %s", error.what());
            vg_exit(kStartFailureStatus, "vg_ipc_start pthread_create");
        }
    }

    // Main thread, between start and stop.
    void queue(std::function<void()> command) {
        if (!thread_.joinable()) {
            vg_log_debug("vg_ipc_queue_command: no command thread");
            return;
        }
        {
            std::lock_guard lock(mutex_);
            commands_.push_back(std::move(command));
        }
        wake_.notify_one();
    }

    // Main thread: ends the running command's wait on the host at once, drops the commands not
    // yet run and joins the thread.
    void stop() {
        if (!thread_.joinable()) {
            return;
        }
        {
            // ending_ is set before the eventfd is written: a command whose wait is cut short
            // returns to serve, which then finds ending_ and takes no further command.
            std::lock_guard lock(mutex_);
            ending_ = true;
            commands_.clear();
        }
        const std::uint64_t one = 1;
        if (cancel_ && ::write(cancel_.get(), &one, sizeof one) != sizeof one) {
            vg_log_debug("vg_ipc_stop: write: %s", std::strerror(errno));
        }
        wake_.notify_one();
        thread_.join();
        // Closed only after the join, because the running SysctlWaitScope was given the bare
        // descriptor number, which could name another file once it is closed.
        cancel_.reset();
    }

  private:
    void serve() {
        for (;;) {
            std::function<void()> command;
            {
                std::unique_lock lock(mutex_);
                // The predicate covers spurious wake-ups and a command queued before the thread
                // first waits. ending_ is tested first below, so a stop wins over commands still
                // queued.
                wake_.wait(lock, [this] { return ending_ || !commands_.empty(); });
                if (ending_) {
                    return;
                }
                command = std::move(commands_.front());
                commands_.pop_front();
            }
            // Made anew for each command, so one slow command does not use up the 60 seconds of
            // the next. The lock is already released here, so the main thread can queue more while
            // the command runs.
            const kernel::client::SysctlWaitScope wait(kCommandWait, cancel_.get());
            command();
        }
    }

    std::mutex mutex_; // guards commands_ and ending_
    std::condition_variable wake_;
    std::deque<std::function<void()>> commands_;
    bool ending_ = false;
    UniqueFd cancel_; // eventfd: the stop ends a wait on the host
    std::thread thread_;
};

struct Control {
    // Replacements for the calls into workers, cache, preferences, notifications and sysctl
    // writes. An empty hook falls back to the real function, through call() or in writeRecord.
    vg_ipc_hooks hooks;
    // Changed by the commands; read by the main loop for its replies.
    std::atomic<std::uint32_t> state = static_cast<std::uint32_t>(VigimonState::Disabled);
    Listener secure;
    Listener world;
    std::map<int, std::unique_ptr<Connection>> connections;
    std::deque<int> parkedStatus;
    std::deque<int> parkedMonitor;
    std::vector<int> registrations;
    // Not reset by vg_ipc_start, so a result posted late cannot match a connection accepted after
    // a restart of the control.
    std::uint64_t serials = 0;
    // The main thread, bound by vg_ipc_start; the sockets are checked there.
    ThreadAffinity affinity;
    RunLoopRef loop;
    CommandThread commands;
};

Control& control() {
    static Control instance;
    return instance;
}

bool privilegedUid(uid_t uid) {
    // In a daemon running as root both tests mean uid 0; the second adds something only when it
    // runs as another user.
    return uid == 0 || uid == ::geteuid();
}

bool isEnabled() {
    return control().state == static_cast<std::uint32_t>(VigimonState::Enabled);
}

// What a command changes of the main thread's (the sockets, the monitor counters, the event
// dispatcher) is done there, after what the command posted before.
void onMainLoop(std::function<void()> task) {
    // On the main thread the task runs inline, before this returns, as during vg_ipc_start. From
    // the command thread it runs later, so a task must capture values and not references to its
    // caller's locals.
    if (control().affinity.isOnOwnerThread()) {
        task();
        return;
    }
    control().loop.post(std::move(task));
}

// --- the extension's configuration -------------------------------------------------------

int writeRecord(std::string_view node, std::uint32_t command, std::string_view text = {}) {
    if (control().hooks.writeRecord) {
        return control().hooks.writeRecord(node, command, text);
    }
    kvq::kext_control_command_record record{};
    record.command = command;
    if (!text.empty()) {
        // At most one byte less than the field is copied, and the zeroed record supplies the
        // closing NUL. Senders of paths check the length beforehand, since a path shortened here
        // would be a different rule.
        std::memcpy(record.text, text.data(), std::min(text.size(), sizeof(record.text) - 1));
    }
    return kernel::client::writeSysctl(node, std::as_bytes(std::span(&record, 1)));
}

int writeProcessRecord(std::uint32_t command, std::uint32_t pid) {
    char text[4];
    // The pid travels as its four raw bytes in host order, not as digits: on a little-endian
    // machine 258 becomes 02 01 00 00. The explicit length of the string_view keeps the zero
    // bytes.
    std::memcpy(text, &pid, sizeof(pid));
    return writeRecord(kVigimonNode, command, std::string_view(text, sizeof(text)));
}

// --- connections -------------------------------------------------------------------------

Connection* find(int fd) {
    auto& connections = control().connections;
    const auto found = connections.find(fd);
    return found == connections.end() ? nullptr : found->second.get();
}

void eraseFrom(std::deque<int>& list, int fd) {
    list.erase(std::remove(list.begin(), list.end(), fd), list.end());
}

// Takes fd out of every list before the descriptor is closed, because the system may give the same
// number to the next client at once. For an fd that is no longer in the map it returns without
// closing anything, so callers can walk copied lists.
void closeConnection(int fd) {
    auto& c = control();
    eraseFrom(c.parkedStatus, fd);
    eraseFrom(c.parkedMonitor, fd);
    std::erase(c.registrations, fd);
    const auto found = c.connections.find(fd);
    if (found == c.connections.end()) {
        return;
    }
    // The watch and the timer go while fd is still open; otherwise the loop could be left watching
    // a number that belongs to another socket.
    found->second->source.remove();
    found->second->silence.remove();
    c.connections.erase(found);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

// One send that either goes out whole at once or fails: a client that stops reading never
// holds up the main thread.
bool sendWhole(int fd, const void* data, std::size_t size) {
    // MSG_NOSIGNAL turns a peer that has gone into an EPIPE error; a SIGPIPE would by default end
    // the daemon.
    const ssize_t sent = ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(size)) {
        return true;
    }
    // A short send sets no errno, so one is supplied for the callers' log line. The client then
    // holds a partial reply, and its connection is closed by the callers.
    if (sent >= 0) {
        errno = EAGAIN;
    }
    return false;
}

bool statusReply(const Connection& connection) {
    const VigimonStatusReply reply{control().state};
    if (!sendWhole(connection.fd, &reply, sizeof(reply))) {
        vg_log_debug("vg_ipc_status_reply: sendmsg failed: %s", std::strerror(errno));
        return false;
    }
    return true;
}

void copyText(char (&field)[kVigimonMonitorTextSize], std::string_view text) {
    // One byte is kept for the NUL, so a text of exactly kVigimonMonitorTextSize bytes loses its
    // last one.
    const std::size_t length = std::min(text.size(), kVigimonMonitorTextSize - 1);
    std::memcpy(field, text.data(), length);
    field[length] = '\0';
}

template <typename Hook, typename Default, typename... Args>
auto call(const Hook& hook, Default fallback, Args... args) {
    // Hook and fallback stand in one conditional expression, so their results need a common type,
    // or both must return void. The arguments are passed by value.
    return hook ? hook(args...) : fallback(args...);
}

bool monitorReply(const Connection& connection) {
    const vg_monitor_view view = vg_ipc_monitor_view();
    // While scanning runs the workers hold the count; the view has it only for the stop line.
    const bool enabled = control().state == static_cast<std::uint32_t>(VigimonState::Enabled);
    auto reply = std::make_unique<VigimonMonitorReply>();
    // The reply is sent as raw bytes, so padding is zeroed as well as the fields. The two text
    // fields stay empty this way for a client that is not privileged.
    std::memset(reply.get(), 0, sizeof(VigimonMonitorReply));
    reply->state = control().state;
    reply->itemsScanned =
        enabled ? call(control().hooks.workerScanned, vg_worker_scanned) : view.itemsScanned;
    reply->threats = view.threats;
    reply->errors = view.errors;
    if (connection.privileged) {
        // Only root may learn which files of other users were found or failed.
        copyText(reply->lastThreat, view.lastThreat);
        copyText(reply->lastError, view.lastError);
    }
    reply->kind = view.kind;
    if (!sendWhole(connection.fd, reply.get(), sizeof(VigimonMonitorReply))) {
        vg_log_debug("vg_ipc_monitor_reply: sendmsg failed: %s", std::strerror(errno));
        return false;
    }
    return true;
}

void answerParked(std::deque<int>& list, bool monitor) {
    std::deque<int> taken;
    // The list is swapped out first, since closeConnection edits the live list during the loop. A
    // client that was answered stays open for its next poll, except after a failed send or while
    // the control is stopping.
    taken.swap(list);
    for (const int fd : taken) {
        Connection* connection = find(fd);
        if (connection == nullptr) {
            continue;
        }
        connection->parked = false;
        const bool sent = monitor ? monitorReply(*connection) : statusReply(*connection);
        if (!sent || control().state == static_cast<std::uint32_t>(VigimonState::Stopping)) {
            closeConnection(fd);
        }
    }
}

void answerAllParked() {
    answerParked(control().parkedStatus, false);
    answerParked(control().parkedMonitor, true);
}

std::size_t parkedBy(const std::deque<int>& list, uid_t uid) {
    return static_cast<std::size_t>(std::count_if(list.begin(), list.end(), [uid](int fd) {
        const Connection* connection = find(fd);
        return connection != nullptr && connection->uid == uid;
    }));
}

// Answers a poll now, or parks it until the next change. False: the connection was closed.
bool poll(Connection& connection, const VigimonRequest& request) {
    auto& c = control();
    const bool monitor = connection.kind == ConnectionKind::Monitor;
    std::deque<int>& list = monitor ? c.parkedMonitor : c.parkedStatus;
    const int fd = connection.fd;
    if (connection.parked) {
        // A second poll while parked is refused.
        closeConnection(fd);
        return false;
    }
    // The argument is compared with the current state. While the state is Disabled, a request
    // carrying Disabled is parked and one carrying Enabled is answered at once. A monitor request
    // with a non-zero flag does not wait either.
    if (request.argument != c.state || (monitor && request.flag != 0)) {
        if (!(monitor ? monitorReply(connection) : statusReply(connection))) {
            closeConnection(fd);
            return false;
        }
        return true;
    }
    // The total limit holds for root too, while the limit per user spares privileged clients. A
    // refused poll gets no reply, just a closed connection.
    if (list.size() >= kVgParkLimit ||
        (!connection.privileged && parkedBy(list, connection.uid) >= kVgParkedPerUid)) {
        closeConnection(fd);
        return false;
    }
    list.push_back(fd);
    connection.parked = true;
    return true;
}

// The caller has checked the privilege; here only the number is bounded. With its source removed,
// the client's hang-up is not seen, and the entry goes when a reload's send to it fails or at the
// stop.
void registerForReloads(Connection& connection) {
    auto& c = control();
    if (c.registrations.size() >= kVgRegistrationLimit) {
        closeConnection(connection.fd);
        return;
    }
    connection.kind = ConnectionKind::Registered;
    connection.source.remove(); // never read from again
    c.registrations.push_back(connection.fd);
}

void replyAndClose(int fd, VigimonCommandReply answer) {
    const auto word = static_cast<std::uint32_t>(answer);
    if (!sendWhole(fd, &word, sizeof(word))) {
        vg_log_debug("vg_ipc_process: sendmsg failed: %s", std::strerror(errno));
    }
    closeConnection(fd);
}

VigimonCommandReply answerOf(bool done) {
    return done ? VigimonCommandReply::Done : VigimonCommandReply::RefusedOrFailed;
}

// Runs `command` on the command thread when root asked on the secure socket, and refuses it
// otherwise; its connection is answered what it did once it ran, and read no more meanwhile.
void answerWhenRunForRoot(Connection& connection, bool rootOnSecure,
                          std::function<bool()> command) {
    if (!rootOnSecure) {
        replyAndClose(connection.fd, VigimonCommandReply::RefusedOrFailed);
        return;
    }
    // From here the client is neither read nor checked for a hang-up until the result is posted.
    // The command carries fd and serial instead of a pointer, because a stop can free the
    // connection meanwhile.
    connection.kind = ConnectionKind::Waiting;
    connection.source.remove();
    const int fd = connection.fd;
    const std::uint64_t serial = connection.serial;
    control().commands.queue([fd, serial, command = std::move(command)] {
        const bool done = command();
        // This task is posted behind those the command posted itself. For Enable, the parked polls
        // are therefore answered before the client that asked for it reads Done.
        onMainLoop([fd, serial, done] {
            const Connection* waiting = find(fd);
            // The number alone would not do: after a close, a later client may have been given the
            // same fd, and it would receive a reply to a command it never sent.
            if (waiting != nullptr && waiting->serial == serial) {
                replyAndClose(fd, answerOf(done));
            }
        });
    });
}

bool writeProcessCommand(bool ignore, std::uint32_t pid) {
    const int error = writeProcessRecord(ignore ? kIgnoreProcess : kNoticeProcess, pid);
    if (error != 0) {
        vg_log_debug(ignore ? "vg_ipc_ignore: sysctlbyname failed: %s"
                            : "vg_ipc_notice: sysctlbyname failed: %s",
                     std::strerror(error));
    }
    return error == 0;
}

void act(Connection& connection, const VigimonRequest& request) {
    const int fd = connection.fd;
    // Both the socket and the peer's uid count: root on the world socket is refused the changing
    // commands, yet may register, which asks for the privilege alone.
    const bool rootOnSecure = connection.secure && connection.privileged;
    switch (request.command) {
    case static_cast<std::uint32_t>(VigimonCommand::Enable):
        answerWhenRunForRoot(connection, rootOnSecure, vg_ipc_enable);
        return;
    case static_cast<std::uint32_t>(VigimonCommand::Disable):
        answerWhenRunForRoot(connection, rootOnSecure, vg_ipc_disable);
        return;
    case static_cast<std::uint32_t>(VigimonCommand::Restart):
        answerWhenRunForRoot(connection, rootOnSecure, vg_ipc_restart);
        return;
    case static_cast<std::uint32_t>(VigimonCommand::Reload):
        answerWhenRunForRoot(connection, rootOnSecure, vg_ipc_reload);
        return;
    case static_cast<std::uint32_t>(VigimonCommand::Probe):
        // Changes nothing and queues nothing; the answer tells the client whether its commands
        // would be accepted on this connection.
        replyAndClose(fd, answerOf(rootOnSecure));
        return;
    case static_cast<std::uint32_t>(VigimonCommand::Status):
        connection.kind = ConnectionKind::Status;
        // The result is ignored on purpose of lifetime: poll may have freed the connection, so
        // nothing may touch it after this call.
        poll(connection, request);
        return;
    case static_cast<std::uint32_t>(VigimonCommand::Monitor):
        connection.kind = ConnectionKind::Monitor;
        poll(connection, request);
        return;
    case static_cast<std::uint32_t>(VigimonCommand::IgnoreProcess):
    case static_cast<std::uint32_t>(VigimonCommand::NoticeProcess): {
        const bool ignore =
            request.command == static_cast<std::uint32_t>(VigimonCommand::IgnoreProcess);
        const std::uint32_t pid = request.argument;
        answerWhenRunForRoot(connection, rootOnSecure,
                             [ignore, pid] { return writeProcessCommand(ignore, pid); });
        return;
    }
    case static_cast<std::uint32_t>(VigimonCommand::Register):
        if (!connection.privileged) {
            closeConnection(fd);
            return;
        }
        registerForReloads(connection);
        return;
    default:
        vg_log_debug("vg_ipc_process: switch failed");
        closeConnection(fd);
        return;
    }
}

void readable(int fd) {
    control().affinity.check();
    Connection* connection = find(fd);
    if (connection == nullptr) {
        return;
    }
    VigimonRequest request{};
    const ssize_t received = ::recv(fd, &request, sizeof(request), MSG_DONTWAIT);
    const char* function = connection->kind == ConnectionKind::Status    ? "vg_ipc_handle"
                           : connection->kind == ConnectionKind::Monitor ? "vg_ipc_manage"
                                                                         : "vg_ipc_process";
    if (received < 0) {
        if (errno == EAGAIN || errno == EINTR) {
            return;
        }
        vg_log_debug("%s: recvmsg failed: %s", function, std::strerror(errno));
        closeConnection(fd);
        return;
    }
    if (received == 0) {
        closeConnection(fd);
        return;
    }
    // A request has to arrive whole in one read. The bytes of a shorter one are not kept for a
    // later read, so the connection is closed.
    if (received < static_cast<ssize_t>(sizeof(request))) {
        vg_log_debug("%s: recvmsg truncated: %d", function, static_cast<int>(received));
        closeConnection(fd);
        return;
    }
    // The command field is looked at in the first request only. Later ones come on Status or
    // Monitor connections, as the other kinds are closed or no longer watched, and are taken as
    // polls whatever command they name.
    if (connection->kind == ConnectionKind::Unread) {
        connection->silence.remove();
        act(*connection, request);
        return;
    }
    poll(*connection, request);
}

std::size_t unreadBy(uid_t uid) {
    std::size_t count = 0;
    for (const auto& [fd, connection] : control().connections) {
        count += connection->kind == ConnectionKind::Unread && connection->uid == uid ? 1 : 0;
    }
    return count;
}

// Open polls (parked or answered and waiting for the next) of one kind held by `uid`.
std::size_t openPollsBy(uid_t uid) {
    // Adds up every kind past Unread, status and monitor together, so accepted compares the sum
    // with twice the parking limit per user.
    std::size_t count = 0;
    for (const auto& [fd, connection] : control().connections) {
        count += connection->kind != ConnectionKind::Unread && connection->uid == uid ? 1 : 0;
    }
    return count;
}

void accepted(UniqueFd socket, bool secure) {
    control().affinity.check();
    ucred peer{};
    socklen_t length = sizeof(peer);
    // The system recorded these credentials when the peer connected, so the uid does not depend on
    // anything the client sends. On this and the next early return UniqueFd closes the socket.
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        vg_log_debug("vg_ipc_process: getsockopt failed: %s", std::strerror(errno));
        return;
    }
    const bool privileged = privilegedUid(peer.uid);
    // A plain user may hold only a few connections that have sent nothing yet, and a few
    // open polls and registrations: the daemon's descriptors stay bounded.
    if (!privileged &&
        (unreadBy(peer.uid) >= kVgUnreadPerUid || openPollsBy(peer.uid) >= 2 * kVgParkedPerUid)) {
        return;
    }
    // From here on the raw descriptor belongs to the Connection, and closeConnection has to close
    // it.
    const int fd = socket.release();
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    connection->serial = ++control().serials;
    connection->uid = peer.uid;
    connection->secure = secure;
    connection->privileged = privileged;
    RunLoop* loop = RunLoop::current();
    // The callbacks capture the number and look the connection up again, so one that fires after a
    // close finds no entry instead of a freed object.
    connection->source = loop->watchFd(fd, IoEvents::Readable, [fd](IoEvents) { readable(fd); });
    connection->silence =
        loop->addTimer(std::chrono::milliseconds(control().hooks.unreadTimeoutMilliseconds), [fd] {
            const Connection* silent = find(fd);
            if (silent != nullptr && silent->kind == ConnectionKind::Unread) {
                closeConnection(fd);
            }
        });
    control().connections.emplace(fd, std::move(connection));
}

void listenOn(Listener& listener, std::string_view path, mode_t mode, bool secure) {
    // The resolved path is stored because closeListener has to unlink the same file that was bound
    // here.
    listener.path = paths::resolve(path);
    UniqueFd socket;
    switch (listenOnUnixPath(listener.path, mode, &socket)) {
    case UnixListenResult::Listening:
        break;
    case UnixListenResult::AlreadyServed:
        vg_log_debug("vg_ipc_start: CFSocketConnectToAddress failed");
        vg_exit(kStartFailureStatus, "vg_ipc_start CFSocketConnectToAddress");
    case UnixListenResult::Failed:
        // errno is tested before anything is logged, as a log call could overwrite the value left
        // by listenOnUnixPath.
        if (errno == ENAMETOOLONG) {
            vg_log_debug("vg_ipc_start: CFSocketCreate failed");
            vg_exit(kStartFailureStatus, "vg_ipc_start CFSocketCreate");
        }
        vg_log_debug("vg_ipc_start: CFSocketConnectToAddress failed");
        vg_exit(kStartFailureStatus, "vg_ipc_start CFSocketConnectToAddress");
    }
    listener.fd = socket.release();
    // One connection a pass: each is read before the next is taken, so the per-user bounds
    // refuse the latest comer.
    listener.watch =
        AcceptWatch(*RunLoop::current(), listener.fd, SOCK_NONBLOCK | SOCK_CLOEXEC, 1,
                    {[secure](UniqueFd accepting) { accepted(std::move(accepting), secure); },
                     [](int error) {
                         vg_log_debug("vg_ipc_process: accept failed: %s", std::strerror(error));
                     }});
}

// The watch is removed before its descriptor is closed. Setting fd to -1 makes a second call close
// and unlink nothing.
void closeListener(Listener& listener) {
    listener.watch.remove();
    if (listener.fd >= 0) {
        ::close(listener.fd);
        ::unlink(listener.path.c_str());
        listener.fd = -1;
    }
}

// --- defaults of the hooks -----------------------------------------------------------------

} // namespace

// Replaces the whole set. The command thread reads the hooks without a lock, so they have to be
// set while that thread is not running.
void vg_ipc_set_hooks(vg_ipc_hooks hooks) {
    control().hooks = std::move(hooks);
}

std::uint32_t vg_ipc_state() {
    return control().state;
}

// For work with no client waiting, such as a mount notification: it returns at once, and the
// command's outcome is not reported back.
void vg_ipc_queue_command(std::function<void()> command) {
    control().affinity.check();
    control().commands.queue(std::move(command));
}

vg_ipc_counts vg_ipc_get_counts() {
    control().affinity.check();
    const auto& c = control();
    vg_ipc_counts counts;
    counts.parkedStatus = c.parkedStatus.size();
    counts.parkedMonitor = c.parkedMonitor.size();
    counts.registrations = c.registrations.size();
    counts.unread = static_cast<std::size_t>(
        std::count_if(c.connections.begin(), c.connections.end(), [](const auto& entry) {
            return entry.second->kind == ConnectionKind::Unread;
        }));
    return counts;
}

void vg_ipc_start() {
    auto& c = control();
    // Comes first because the steps below rely on it: onMainLoop compares against the bound
    // thread, so an enable during the start runs its tasks inline.
    c.affinity.bindToCurrentThread();
    c.loop = RunLoop::current()->ref();
    c.state = static_cast<std::uint32_t>(VigimonState::Disabled);
    listenOn(c.secure, kSecureSocketPath, 0600, true);
    listenOn(c.world, kWorldSocketPath, 0777, false);
    c.parkedStatus.clear();
    c.parkedMonitor.clear();
    c.registrations.clear();
    vg_ipc_set_monitor_hook([] { answerParked(control().parkedMonitor, true); });
    {
        // Before the loop serves anybody: the start's writes are made here, with one wait.
        const kernel::client::SysctlWaitScope wait(kCommandWait);
        // Failures are logged and the start goes on; if the activation fails, the state stays
        // Disabled and a later command can try again.
        vg_ipc_send_kext_config();
        if (vg_prefs_auto_launch()) {
            vg_ipc_enable();
        }
    }
    // Started last, so no queued command can mix its writes with those made above.
    c.commands.start();
}

void vg_ipc_stop() {
    control().affinity.check();
    auto& c = control();
    // After this join no command changes the state or writes to the extension. The Stopping set
    // next therefore stays, and the rules cleared below are not added again by a late command.
    c.commands.stop();
    c.state = static_cast<std::uint32_t>(VigimonState::Stopping);
    // With the state at Stopping, each parked client gets this last reply and is then closed.
    answerAllParked();
    vg_ipc_clear_exclusions();
    // closeConnection erases from registrations and connections, so both loops walk copies;
    // erasing during the walk would invalidate the iterators.
    const std::vector<int> registered = c.registrations;
    for (const int fd : registered) {
        closeConnection(fd);
    }
    c.registrations.clear();
    std::vector<int> open;
    for (const auto& [fd, connection] : c.connections) {
        open.push_back(fd);
    }
    for (const int fd : open) {
        closeConnection(fd);
    }
    closeListener(c.secure);
    closeListener(c.world);
    vg_ipc_set_monitor_hook(nullptr);
}

// Workers are made ready before the extension is activated, so its first checks find them enabled.
// The state changes only after the write succeeded, and the parked polls are answered after that,
// so they carry the new state.
bool vg_ipc_enable() {
    auto& c = control();
    call(c.hooks.workerStopping, vg_worker_stopping, false);
    call(c.hooks.workerEnable, vg_worker_enable);
    const int error = writeRecord(kKvqNode, kvq::KVQ_CMD_ACTIVATE);
    if (error != 0) {
        vg_log_debug("vg_ipc_enable: sysctlbyname: %s", std::strerror(error));
        return false;
    }
    c.state = static_cast<std::uint32_t>(VigimonState::Enabled);
    onMainLoop([] {
        call(control().hooks.notifyInfo, vg_notify_info, 0);
        answerAllParked();
    });
    return true;
}

bool vg_ipc_disable() {
    auto& c = control();
    // The stopping flags are set before the deactivation, and the workers are disabled only after
    // it succeeded, so the extension is no longer active when they go.
    call(c.hooks.workerStopping, vg_worker_stopping, true);
    const int error = writeRecord(kKvqNode, kvq::KVQ_CMD_DEACTIVATE);
    if (error != 0) {
        // The extension still sends checks: with the stopping flags left set every one of
        // them would be allowed unscanned while the state still reads "enabled".
        call(c.hooks.workerStopping, vg_worker_stopping, false);
        vg_log_debug("vg_ipc_disable: sysctlbyname: %s", std::strerror(error));
        return false;
    }
    const std::uint32_t scanned = call(c.hooks.workerDisable, vg_worker_disable);
    c.state = static_cast<std::uint32_t>(VigimonState::Disabled);
    onMainLoop([scanned] {
        // The count has to be in the view before the stop is notified, and the counters are reset
        // only afterwards. Parked clients are answered last, after the reset.
        vg_ipc_set_items_scanned(scanned);
        call(control().hooks.notifyInfo, vg_notify_info, 1);
        vg_ipc_reset_counters();
        answerAllParked();
    });
    return true;
}

bool vg_ipc_restart() {
    auto& c = control();
    // A failed disable ends the restart with cache and data untouched. Otherwise the state is
    // Disabled from here on, and vg_ipc_reload turns scanning on again if the auto-launch
    // preference is set.
    if (isEnabled() && !vg_ipc_disable()) {
        return false;
    }
    call(c.hooks.cachePurge, vg_check_purge);
    // Data that did not load leaves the data in force: scanning comes back on with it, and the
    // answer says the restart did not bring the new data.
    const bool loaded = call(c.hooks.workerReset, vg_worker_reset);
    const bool configured = vg_ipc_reload();
    return loaded && configured;
}

bool vg_ipc_reload() {
    auto& c = control();
    auto scanningValues = [] {
        return std::array<bool, 6>{vg_prefs_full_scan(),    vg_prefs_scan_archives(),
                                   vg_prefs_scan_non_mac(), vg_prefs_nimbrel(),
                                   vg_prefs_app_control(),  vg_prefs_app_control_noblock()};
    };
    // The six settings are compared by value around the update. If just one differs, say archive
    // scanning, the cache is purged, so results reached under the old settings are not used again;
    // other changes leave it alone.
    const auto before = scanningValues();
    call(c.hooks.prefsUpdate, [] { vg_prefs_update(); });
    if (scanningValues() != before) {
        call(c.hooks.cachePurge, vg_check_purge);
    }
    bool done = vg_ipc_send_kext_config();
    const bool enabled = isEnabled();
    // Brings scanning into line with the auto-launch preference; when the two already agree,
    // neither call is made. Each call stands left of && so that it runs even if done is already
    // false.
    if (vg_prefs_auto_launch() && !enabled) {
        done = vg_ipc_enable() && done;
    } else if (!vg_prefs_auto_launch() && enabled) {
        done = vg_ipc_disable() && done;
    }
    call(c.hooks.workerUpdate, vg_worker_update);
    onMainLoop([] {
        auto& c = control();
        call(c.hooks.notifyUpdate, vg_notify_update);
        const VigimonReloadNotification notification{0};
        // Copied because a failed send closes the client and takes it off the live list. A client
        // whose socket buffer is full is dropped in the same way as one that has gone.
        const std::vector<int> registered = c.registrations;
        for (const int fd : registered) {
            if (!sendWhole(fd, &notification, sizeof(notification))) {
                vg_log_debug("vg_ipc_reload: sendmsg failed: %s", std::strerror(errno));
                closeConnection(fd);
            }
        }
    });
    return done;
}

bool vg_ipc_send_kext_config() {
    int error = writeRecord(kKvqNode, vg_prefs_scan_network() ? kvq::KVQ_CMD_SCAN_NETWORK
                                                              : kvq::KVQ_CMD_SKIP_NETWORK);
    bool done = error == 0;
    if (error != 0) {
        vg_log_debug("vg_ipc_scan_network: sysctlbyname: %s", std::strerror(error));
    }
    done = vg_ipc_send_exclusions() && done;
    error = writeRecord(kKvqNode, vg_prefs_scan_extended_attributes() ? kvq::KVQ_CMD_SCAN_XATTR
                                                                      : kvq::KVQ_CMD_SKIP_XATTR);
    if (error != 0) {
        done = false;
        vg_log_debug("vg_ipc_scan_xattr: sysctlbyname: %s", std::strerror(error));
    }
    // Sent last because vg_ipc_send_exclusions starts by clearing the path rules, and a backup
    // rule added earlier would be lost. A failed step does not stop the later ones; it only makes
    // the result false.
    return SendTimeMachineExclusion() && done;
}

bool vg_ipc_send_exclusions() {
    // The list is rebuilt from nothing, so paths removed from the preferences lose their rule. A
    // backup rule goes with them, and callers that want it add it afterwards.
    int error = writeRecord(kKvqNode, kvq::KVQ_CMD_CLEAR_PATH_RULES);
    bool done = error == 0;
    if (error != 0) {
        vg_log_debug("vg_ipc_send_exclusions: sysctlbyname: %s", std::strerror(error));
    }
    const vg_prefs_list rules = vg_prefs_exclusion_array();
    // Without a valid list the rules stay cleared, and the result tells only whether the clearing
    // worked.
    if (rules == nullptr) {
        vg_log_debug("vg_ipc_send_exclusions: Exclusions list is invalid");
        return done;
    }
    for (const pl::Value& entry : *rules) {
        const std::string* path = entry.ifString();
        // Unusable entries are left out and do not count as a failure. Cut short, such a rule
        // could cover more than was asked: "/a", a NUL and "/b" would read as "/a" in a C string.
        if (path == nullptr || path->size() >= sizeof(kvq::kext_control_command_record::text) ||
            path->find('\0') != std::string::npos) {
            continue;
        }
        error = writeRecord(kKvqNode, kvq::KVQ_CMD_ADD_PATH_RULE, *path);
        if (error == 0) {
            vg_log_log(log::Level::Info, "Exclusion: %s", *path);
        } else {
            done = false;
            vg_log_debug("vg_ipc_send_exclusions: sysctlbyname: %s", std::strerror(error));
        }
    }
    return done;
}

void vg_ipc_clear_exclusions() {
    const int error = writeRecord(kKvqNode, kvq::KVQ_CMD_CLEAR_PATH_RULES);
    if (error != 0) {
        vg_log_debug("vg_ipc_send_exclusions: sysctlbyname: %s", std::strerror(error));
    }
}

// The rules are sent again before the activation, so scanning does not resume without them.
// isEnabled is asked when the command runs, not when it is queued, so an earlier Disable in the
// queue is respected.
void vg_ipc_extension_came_back() {
    vg_ipc_queue_command([] {
        vg_ipc_send_kext_config();
        if (isEnabled()) {
            vg_ipc_enable();
        }
    });
}

bool vg_ipc_send_backup_exclusion(std::string_view path) {
    // The comparison is >= because the field also holds the closing NUL: a path exactly as long as
    // the field does not fit.
    if (path.size() >= sizeof(kvq::kext_control_command_record::text)) {
        vg_log_debug("vg_ipc_send_backup_exclusion: path too long: %s", path);
        return true; // left out, as a path that is not a folder is
    }
    const int error = writeRecord(kKvqNode, kvq::KVQ_CMD_ADD_PATH_RULE, path);
    if (error == 0) {
        vg_log_log(log::Level::Info, "Exclusion: %s", path);
    } else {
        vg_log_debug("vg_ipc_send_backup_exclusion: sysctlbyname: %s", std::strerror(error));
    }
    return error == 0;
}

} // namespace tavrel::onaccess
