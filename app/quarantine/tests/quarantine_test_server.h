// The scan server's quarantine socket played by a test: it listens under the test's root prefix,
// records what clients send, and sends what the test asks. Test code only; the GUI thread.
#pragma once

#include "platform/paths/paths.h"
#include "platform/runloop/run_loop.h"
#include "scanserver/client/ipc_connection.h"
#include "scanserver/client/scan_server_constants.h"

#include <memory>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace tavrel::app::testing {

inline constexpr const char* kTestQuarantineSocket = "/qm.sock";

class QuarantineTestServer : public scanclient::IPCConnectionDelegate {
  public:
    explicit QuarantineTestServer(RunLoop& loop) : loop_(loop) { listen(); }
    ~QuarantineTestServer() override { stop(); }

    void listen() {
        listener_ = scanclient::IPCConnection::serverSocketForPath(
            paths::resolve(kTestQuarantineSocket), 0);
        source_ = loop_.watchFd(listener_.get(), IoEvents::Readable, [this](IoEvents) {
            UniqueFd accepted(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (accepted) {
                clients.push_back(scanclient::IPCConnection::create(std::move(accepted), this));
            }
        });
    }
    // Closes the listener and every connection, as a server that ends.
    void stop() {
        source_.remove();
        listener_.reset();
        ::unlink(paths::resolve(kTestQuarantineSocket).c_str());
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
        std::vector<pl::Dictionary> found;
        for (const auto& message : messages) {
            const auto name = message.find(scanclient::kScanMessageTypeKey);
            if (name != message.end() && name->second.stringOr("") == type) {
                found.push_back(message);
            }
        }
        return found;
    }

    void connectionTerminated(scanclient::IPCConnection&) override {}
    void connectionDidReceiveMessage(scanclient::IPCConnection&,
                                     const pl::Dictionary& message) override {
        messages.push_back(message);
    }

    std::vector<pl::Dictionary> messages;
    std::vector<std::shared_ptr<scanclient::IPCConnection>> clients;

  private:
    RunLoop& loop_;
    UniqueFd listener_;
    FdSource source_;
};

} // namespace tavrel::app::testing
