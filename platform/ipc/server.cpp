#include "platform/ipc/server.h"

#include "platform/ipc/name_registry.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <vector>

namespace tavrel::ipc {
namespace {

// Connections accepted per pass, so a flood of connects cannot hold the loop.
constexpr int kAcceptsPerPass = 64;
// When the process is out of descriptors the listening socket stays readable; waiting a moment
// keeps the loop from spinning on it.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

} // namespace

struct Server::State : std::enable_shared_from_this<Server::State> {
    RunLoop* loop = nullptr;
    Server* owner = nullptr;
    std::unique_ptr<NameRegistration> registration;
    FdSource acceptSource;
    Timer acceptPause;
    std::shared_ptr<DistantObject> root;
    std::weak_ptr<ConnectionDelegate> delegate;
    bool hasDelegate = false;
    std::vector<std::shared_ptr<Connection>> connections;

    void acceptPending();
    void adopt(UniqueFd socket);
    void pauseAccepting();
};

std::unique_ptr<Server> Server::registerName(RunLoop& loop, std::string_view name,
                                             std::shared_ptr<DistantObject> root,
                                             std::weak_ptr<ConnectionDelegate> delegate,
                                             std::string* error) {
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
    state->acceptSource =
        loop.watchFd(state->registration->listeningSocket(), IoEvents::Readable, [weak](IoEvents) {
            if (const std::shared_ptr<State> alive = weak.lock()) {
                alive->acceptPending();
            }
        });
    std::unique_ptr<Server> server(new Server(state));
    state->owner = server.get();
    return server;
}

Server::Server(std::shared_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() {
    state_->acceptSource.remove();
    state_->acceptPause.remove();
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
    return state_->registration->name();
}

void Server::setRootObject(std::shared_ptr<DistantObject> root) {
    state_->root = std::move(root);
}

std::shared_ptr<DistantObject> Server::rootObject() const {
    return state_->root;
}

void Server::setDelegate(std::weak_ptr<ConnectionDelegate> delegate) {
    state_->hasDelegate = !delegate.expired();
    state_->delegate = std::move(delegate);
}

std::weak_ptr<ConnectionDelegate> Server::delegate() const {
    return state_->delegate;
}

std::size_t Server::connectionCount() const {
    return state_->connections.size();
}

void Server::State::acceptPending() {
    const int listening = registration->listeningSocket();
    for (int accepted = 0; accepted < kAcceptsPerPass; ++accepted) {
        const int socket = accept4(listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (socket >= 0) {
            adopt(UniqueFd(socket));
            continue;
        }
        switch (errno) {
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
            continue;
        case EAGAIN:
            return;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            std::fprintf(stderr, "ipc: %s: cannot accept a connection: %s\n",
                         registration->name().c_str(), std::strerror(errno));
            pauseAccepting();
            return;
        default:
            std::fprintf(stderr, "ipc: %s: cannot accept a connection: %s\n",
                         registration->name().c_str(), std::strerror(errno));
            return;
        }
    }
}

void Server::State::adopt(UniqueFd socket) {
    std::string error;
    std::shared_ptr<Connection> connection = Connection::withSocket(std::move(socket), &error);
    if (connection == nullptr) {
        std::fprintf(stderr, "ipc: %s: %s\n", registration->name().c_str(), error.c_str());
        return;
    }
    connection->setRootObject(root);
    if (hasDelegate) {
        const std::shared_ptr<ConnectionDelegate> decider = delegate.lock();
        // A delegate that is gone cannot vouch for anyone.
        if (decider == nullptr || owner == nullptr ||
            !decider->connectionShouldMakeNewConnection(*owner, *connection)) {
            return;
        }
    }
    std::weak_ptr<State> weak = weak_from_this();
    RunLoopRef loopRef = loop->ref();
    Connection* raw = connection.get();
    // The connection is dropped on the loop's thread, where its source lives.
    connection->setDeathHook([weak, loopRef, raw] {
        loopRef.post([weak, raw] {
            if (const std::shared_ptr<State> alive = weak.lock()) {
                std::erase_if(alive->connections, [raw](const std::shared_ptr<Connection>& held) {
                    return held.get() == raw;
                });
            }
        });
    });
    connection->scheduleOn(*loop);
    if (connection->isValid()) {
        connections.push_back(std::move(connection));
    }
}

void Server::State::pauseAccepting() {
    acceptSource.setEvents(IoEvents::None);
    std::weak_ptr<State> weak = weak_from_this();
    acceptPause = loop->addTimer(kAcceptPause, [weak] {
        if (const std::shared_ptr<State> alive = weak.lock()) {
            alive->acceptSource.setEvents(IoEvents::Readable);
        }
    });
}

} // namespace tavrel::ipc
