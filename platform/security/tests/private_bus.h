// A D-Bus daemon of the test's own, listening on a socket in a temporary folder, as a private
// session or system bus. Test code only.
#pragma once

#include "platform/testsupport/child_process.h"
#include "platform/testsupport/testsupport.h"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace tavrel::testing {

class PrivateBus {
  public:
    // Starts the daemon on <folder>/<name>; throws std::runtime_error when it does not come up.
    PrivateBus(const std::string& folder, const std::string& name) {
        const std::string socket = folder + "/" + name;
        // Killed with this thread, so a test that aborts leaves no bus holding its runner's
        // output open.
        daemon_ = ChildProcess::start({"/usr/bin/dbus-daemon", "--session", "--nofork",
                                       "--nopidfile", "--address=unix:path=" + socket},
                                      true);
        if (!daemon_) {
            throw std::runtime_error("cannot start dbus-daemon");
        }
        // The socket exists a moment before the daemon listens on it: wait until a connection
        // is taken.
        using namespace std::chrono_literals;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!accepts(socket)) {
            if (std::chrono::steady_clock::now() > deadline || exitsWithin(daemon_->pid(), 0ms)) {
                throw std::runtime_error("dbus-daemon did not come up");
            }
            std::this_thread::sleep_for(5ms);
        }
        address_ = "unix:path=" + socket;
    }
    ~PrivateBus() { daemon_->terminate(); }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return address_; }

  private:
    static bool accepts(const std::string& socket) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (socket.size() >= sizeof address.sun_path) {
            return false;
        }
        socket.copy(address.sun_path, socket.size());
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool connected =
            probe >= 0 &&
            ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        if (probe >= 0) {
            ::close(probe);
        }
        return connected;
    }

    std::unique_ptr<ChildProcess> daemon_;
    std::string address_;
};

} // namespace tavrel::testing
