// A scan server played by a test: a listening socket at kSocketName under the test's root
// (set IPCConnection::setSocketPath(kSocketName) for the clients), whose accepted connections
// record every message the clients send. Test code only. Threads: the loop's.
#pragma once

#include "platform/paths/paths.h"
#include "platform/runloop/run_loop.h"
#include "scanserver/client/ipc_connection.h"

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace tavrel::scanclient::testing {

inline constexpr const char* kSocketName = "/scan.sock";

inline std::string textOf(const pl::Dictionary& message, std::string_view key) {
    const auto found = message.find(key);
    return found == message.end() ? std::string() : found->second.stringOr("");
}

// The messages of one "MessageType", in order.
inline std::vector<pl::Dictionary> messagesOfType(const std::vector<pl::Dictionary>& messages,
                                                  std::string_view type) {
    std::vector<pl::Dictionary> found;
    for (const auto& message : messages) {
        if (textOf(message, "MessageType") == type) {
            found.push_back(message);
        }
    }
    return found;
}

// The scan server's side: accepts on the scan socket and records every message.
class TestServer : public IPCConnectionDelegate {
  public:
    explicit TestServer(tavrel::RunLoop& loop) : loop_(loop) { listen(); }
    ~TestServer() override { stop(); }

    void listen() {
        listener_ = IPCConnection::serverSocketForPath(tavrel::paths::resolve(kSocketName), 0);
        source_ =
            loop_.watchFd(listener_.get(), tavrel::IoEvents::Readable, [this](tavrel::IoEvents) {
                tavrel::UniqueFd accepted(
                    ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (accepted) {
                    clients.push_back(IPCConnection::create(std::move(accepted), this));
                }
            });
    }
    void stop() {
        source_.remove();
        listener_.reset();
        ::unlink(tavrel::paths::resolve(kSocketName).c_str());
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
    std::vector<pl::Dictionary> of(std::string_view type) const {
        return messagesOfType(messages, type);
    }

    // A connection ends also when its client sent "ScanRemoved", which is never delivered: the
    // scan it attached is then in `ended`.
    void connectionTerminated(IPCConnection& connection) override {
        if (const auto found = attached.find(&connection); found != attached.end()) {
            ended.push_back(found->second);
        }
    }
    void connectionDidReceiveMessage(IPCConnection& connection,
                                     const pl::Dictionary& message) override {
        messages.push_back(message);
        if (textOf(message, "MessageType") == "ScanConnect") {
            attached.emplace(&connection, textOf(message, "ScanIdentifier"));
        }
    }

    std::vector<pl::Dictionary> messages;
    std::map<const IPCConnection*, std::string> attached; // the first scan each connection named
    std::vector<std::string> ended;
    std::vector<std::shared_ptr<IPCConnection>> clients;

  private:
    tavrel::RunLoop& loop_;
    tavrel::UniqueFd listener_;
    tavrel::FdSource source_;
};

} // namespace tavrel::scanclient::testing
