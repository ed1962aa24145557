// A D-Bus daemon of the test's own, listening on a socket in a temporary folder, as a private
// session or system bus. By default only the test's own user may connect, as on a session bus;
// a bus that stands in for the system bus where daemons run as other users (polkitd as its own
// user, a client as the plain user) takes connections from any user. Test code only.
#pragma once

#include "platform/testsupport/child_process.h"
#include "platform/testsupport/testsupport.h"

#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tavrel::testing {

class PrivateBus {
  public:
    enum class Peers { SameUser, AnyUser };

    // Starts the daemon on <folder>/<name>; throws std::runtime_error when it does not come up.
    PrivateBus(const std::string& folder, const std::string& name, Peers peers = Peers::SameUser) {
        const std::string socket = folder + "/" + name;
        std::vector<std::string> command = {"/usr/bin/dbus-daemon", "--nofork", "--nopidfile"};
        if (peers == Peers::SameUser) {
            command.insert(command.end(), {"--session", "--address=unix:path=" + socket});
        } else {
            const std::string config = socket + ".conf";
            std::ofstream(config) << anyUserConfig(socket);
            command.push_back("--config-file=" + config);
        }
        // Killed with this thread, so a test that aborts leaves no bus holding its runner's
        // output open.
        daemon_ = ChildProcess::start(command, true);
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
    static std::string anyUserConfig(const std::string& socket) {
        return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
               "1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
               "  <listen>unix:path=" +
               socket +
               "</listen>\n"
               "  <auth>EXTERNAL</auth>\n"
               "  <policy context=\"default\">\n"
               "    <allow user=\"*\"/>\n"
               "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
               "    <allow eavesdrop=\"true\"/>\n"
               "    <allow own=\"*\"/>\n"
               "  </policy>\n"
               "</busconfig>\n";
    }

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
