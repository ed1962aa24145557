#include "platform/ipc/server.h"

#include "platform/ipc/name_registry.h"
#include "platform/runloop/accept_watch.h"
#include "platform/runloop/refusal_episodes.h"
#include "platform/runloop/thread_affinity.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <sys/resource.h>
#include <sys/socket.h>
#include <vector>

namespace tavrel::ipc {
namespace {

// Connections per user to every server of the process, and the descriptor bound for users that
// are not exempt. Servers may live on different loops, hence the lock.
struct ConnectionLedger {
    std::mutex mutex;
    std::map<uid_t, std::size_t> perUser; // guarded by mutex
    // Users refused since they last held less than their share: one log line as an episode
    // begins and one as it ends, not one per connection (guarded by mutex).
    RefusalEpisodes refusals;
    rlim_t softLimit = RLIM_INFINITY; // set once, before any server accepts
};

ConnectionLedger& ledger() {
    static ConnectionLedger instance;
    return instance;
}

struct ReportSink {
    std::mutex mutex;
    ServerReport report; // guarded by mutex
};

ReportSink& reportSink() {
    static ReportSink instance;
    return instance;
}

void report(const std::string& line) {
    ServerReport sink;
    {
        ReportSink& reports = reportSink();
        std::lock_guard lock(reports.mutex);
        sink = reports.report;
    }
    if (sink) {
        sink(line);
    } else {
        std::fprintf(stderr, "ipc: %s\n", line.c_str());
    }
}

// A daemon serves many clients; the default soft limit (often 1024) is far below the hard one.
void raiseDescriptorLimit() {
    static std::once_flag once;
    std::call_once(once, [] {
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
            return;
        }
        if (limit.rlim_cur < limit.rlim_max) {
            rlimit raised{limit.rlim_max, limit.rlim_max};
            if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
                limit = raised;
            } else {
                report(std::string("cannot raise the descriptor limit: ") + std::strerror(errno));
            }
        }
        ledger().softLimit = limit.rlim_cur;
    });
}

bool isExempt(uid_t uid) {
    return uid == 0 || uid == geteuid();
}

// Takes a place for a new connection of `uid` on descriptor `socket`; false (with the reason)
// when the user holds its share or the process is near its descriptor limit.
bool admit(uid_t uid, int socket, std::string* reason, bool* firstRefusal) {
    if (isExempt(uid)) {
        return true;
    }
    ConnectionLedger& book = ledger();
    std::lock_guard lock(book.mutex);
    // Descriptors are handed out lowest first, so this number says how many are in use.
    if (book.softLimit != RLIM_INFINITY &&
        static_cast<rlim_t>(socket) + kReservedDescriptors >= book.softLimit) {
        *reason = "the process is near its descriptor limit";
        *firstRefusal = book.refusals.refused(uid);
        return false;
    }
    std::size_t& held = book.perUser[uid];
    if (held >= kMaxConnectionsPerUser) {
        *reason = "uid " + std::to_string(uid) + " holds " +
                  std::to_string(kMaxConnectionsPerUser) + " connections already";
        *firstRefusal = book.refusals.refused(uid);
        return false;
    }
    ++held;
    return true;
}

void leave(uid_t uid) {
    if (isExempt(uid)) {
        return;
    }
    ConnectionLedger& book = ledger();
    std::size_t refused = 0;
    {
        std::lock_guard lock(book.mutex);
        refused = book.refusals.connectionEnded(uid);
        if (auto found = book.perUser.find(uid);
            found != book.perUser.end() && --found->second == 0) {
            book.perUser.erase(found);
        }
    }
    if (refused > 0) {
        report("accepting connections of uid " + std::to_string(uid) + " again; " +
               std::to_string(refused) + " were refused");
    }
}

} // namespace

void setServerReport(ServerReport sink) {
    ReportSink& reports = reportSink();
    std::lock_guard lock(reports.mutex);
    reports.report = std::move(sink);
}

struct Server::State : std::enable_shared_from_this<Server::State> {
    // The loop's thread, where registerName made the state.
    ThreadAffinity affinity;
    RunLoop* loop = nullptr;
    Server* owner = nullptr;
    std::unique_ptr<NameRegistration> registration;
    AcceptWatch acceptWatch;
    std::shared_ptr<DistantObject> root;
    std::weak_ptr<ConnectionDelegate> delegate;
    bool hasDelegate = false;
    std::size_t maxIncomingFrame = kMaxFramePayload;
    std::vector<std::shared_ptr<Connection>> connections;

    void adopt(UniqueFd socket);
};

std::unique_ptr<Server> Server::registerName(RunLoop& loop, std::string_view name,
                                             std::shared_ptr<DistantObject> root,
                                             std::weak_ptr<ConnectionDelegate> delegate,
                                             std::string* error) {
    raiseDescriptorLimit();
    std::unique_ptr<NameRegistration> registration = NameRegistration::claim(name, error);
    if (registration == nullptr) {
        return nullptr;
    }
    auto state = std::make_shared<State>();
    state->loop = &loop;
    state->registration = std::move(registration);
    state->root = std::move(root);
    state->hasDelegate = !delegate.expired();
    state->delegate = std::move(delegate);
    std::weak_ptr<State> weak = state;
    AcceptWatch::Callbacks accepting;
    accepting.accepted = [weak](UniqueFd socket) {
        if (const std::shared_ptr<State> alive = weak.lock()) {
            alive->adopt(std::move(socket));
        }
    };
    accepting.cannotAccept = [weak](int error) {
        if (const std::shared_ptr<State> alive = weak.lock()) {
            report(alive->registration->name() +
                   ": cannot accept a connection: " + std::strerror(error));
        }
    };
    accepting.acceptingAgain = [weak](std::size_t failedAccepts) {
        if (const std::shared_ptr<State> alive = weak.lock()) {
            report(alive->registration->name() + ": accepting connections again; " +
                   std::to_string(failedAccepts) + " accepts failed");
        }
    };
    state->acceptWatch =
        AcceptWatch(loop, state->registration->listeningSocket(), SOCK_NONBLOCK | SOCK_CLOEXEC,
                    kAcceptBurst, std::move(accepting));
    std::unique_ptr<Server> server(new Server(state));
    state->owner = server.get();
    return server;
}

Server::Server(std::shared_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() {
    state_->affinity.check();
    state_->acceptWatch.remove();
    state_->registration.reset();
    state_->owner = nullptr;
    // Invalidating runs death hooks and observers that may touch the list: work on a copy.
    const std::vector<std::shared_ptr<Connection>> connections = std::move(state_->connections);
    state_->connections.clear();
    for (const std::shared_ptr<Connection>& connection : connections) {
        connection->invalidate();
    }
}

const std::string& Server::name() const {
    state_->affinity.check();
    return state_->registration->name();
}

void Server::setRootObject(std::shared_ptr<DistantObject> root) {
    state_->affinity.check();
    state_->root = std::move(root);
}

std::shared_ptr<DistantObject> Server::rootObject() const {
    state_->affinity.check();
    return state_->root;
}

void Server::setMaxIncomingFrame(std::size_t bytes) {
    state_->affinity.check();
    state_->maxIncomingFrame = bytes;
}

void Server::setDelegate(std::weak_ptr<ConnectionDelegate> delegate) {
    state_->affinity.check();
    state_->hasDelegate = !delegate.expired();
    state_->delegate = std::move(delegate);
}

std::weak_ptr<ConnectionDelegate> Server::delegate() const {
    state_->affinity.check();
    return state_->delegate;
}

std::size_t Server::connectionCount() const {
    state_->affinity.check();
    return state_->connections.size();
}

void Server::State::adopt(UniqueFd socket) {
    affinity.check();
    const int descriptor = socket.get();
    std::string error;
    std::shared_ptr<Connection> connection = Connection::withSocket(std::move(socket), &error);
    if (connection == nullptr) {
        report(registration->name() + ": " + error);
        return;
    }
    const uid_t uid = connection->peerCredentials().uid;
    bool firstRefusal = false;
    if (!admit(uid, descriptor, &error, &firstRefusal)) {
        if (firstRefusal) {
            report(registration->name() + ": refusing connections of pid " +
                   std::to_string(connection->peerCredentials().pid) + " and others: " + error);
        }
        return;
    }
    connection->setRootObject(root);
    connection->setMaxIncomingFrame(maxIncomingFrame);
    if (hasDelegate) {
        const std::shared_ptr<ConnectionDelegate> decider = delegate.lock();
        // A delegate that is gone cannot vouch for anyone.
        if (decider == nullptr || owner == nullptr ||
            !decider->connectionShouldMakeNewConnection(*owner, *connection)) {
            leave(uid);
            return;
        }
    }
    std::weak_ptr<State> weak = weak_from_this();
    RunLoopRef loopRef = loop->ref();
    Connection* raw = connection.get();
    // The connection is dropped on the loop's thread, where its source lives.
    connection->setDeathHook([weak, loopRef, raw, uid] {
        leave(uid);
        loopRef.post([weak, raw] {
            if (const std::shared_ptr<State> alive = weak.lock()) {
                std::erase_if(alive->connections, [raw](const std::shared_ptr<Connection>& held) {
                    return held.get() == raw;
                });
                // Its descriptor is free now: a caller waiting while there were none is taken.
                alive->acceptWatch.retryNow();
            }
        });
    });
    connection->scheduleOn(*loop);
    if (connection->isValid()) {
        connections.push_back(std::move(connection));
    }
}

} // namespace tavrel::ipc
