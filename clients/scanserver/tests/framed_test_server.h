// A server of one of the scan server's framed sockets, played by a test: it listens on a path
// under the test's root prefix, records every message its clients send, and sends what the test
// asks to every client. Test code only; the thread of the run loop given.
#pragma once

#include "clients/scanserver/ipc_connection.h"
#include "clients/scanserver/scan_server_constants.h"
#include "platform/paths/paths.h"
#include "platform/runloop/run_loop.h"

#include <memory>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace tavrel::scanclient::testing {

inline std::string textOf(const pl::Dictionary& message, std::string_view key) {
    const auto found = message.find(key);
    return found == message.end() ? std::string() : found->second.stringOr("");
}

// The messages of one "MessageType", in order.
inline std::vector<pl::Dictionary> messagesOfType(const std::vector<pl::Dictionary>& messages,
                                                  std::string_view type) {
    std::vector<pl::Dictionary> found;
    for (const auto& message : messages) {
        if (textOf(message, kScanMessageTypeKey) == type) {
            found.push_back(message);
        }
    }
    return found;
}

class FramedTestServer : public IPCConnectionDelegate {
  public:
    // `socketName` as the suite names paths: resolved under the root prefix.
    FramedTestServer(RunLoop& loop, std::string socketName)
        : loop_(loop), socketName_(std::move(socketName)) {
        listen();
    }
    ~FramedTestServer() override { stop(); }

    void listen() {
        listener_ = IPCConnection::serverSocketForPath(paths::resolve(socketName_), 0);
        source_ = loop_.watchFd(listener_.get(), IoEvents::Readable, [this](IoEvents) {
            UniqueFd accepted(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (accepted) {
                clients.push_back(IPCConnection::create(std::move(accepted), this));
            }
        });
    }
    // Closes the listener and every connection, as a server that ends.
    void stop() {
        source_.remove();
        listener_.reset();
        ::unlink(paths::resolve(socketName_).c_str());
        for (auto& client : clients) {
            client->setDelegate(nullptr);
            client->close();
        }
        clients.clear();
    }
    void send(const pl::Dictionary& message) {
        for (auto& client : clients) {
            client->sendMessage(message);
            client->flushOutput();
        }
    }
    // The messages received of one "MessageType", in order.
    std::vector<pl::Dictionary> of(std::string_view type) const {
        return messagesOfType(messages, type);
    }

    void connectionTerminated(IPCConnection&) override {}
    void connectionDidReceiveMessage(IPCConnection&, const pl::Dictionary& message) override {
        messages.push_back(message);
    }

    std::vector<pl::Dictionary> messages;
    std::vector<std::shared_ptr<IPCConnection>> clients;

  private:
    RunLoop& loop_;
    std::string socketName_;
    UniqueFd listener_;
    FdSource source_;
};

} // namespace tavrel::scanclient::testing
