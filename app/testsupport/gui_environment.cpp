/*
 * Gives a GUI test a private session: the constructor makes XDG folders under folder(), starts a
 * session bus there and publishes both through environment variables, and the destructor withdraws
 * the bus address and terminates the daemon. Construct it before the Qt application object, which
 * reads QT_QPA_PLATFORM as it starts.
 */
#include "app/testsupport/gui_environment.h"

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tavrel::app::testing {
namespace {

using namespace std::chrono_literals;

// mkdir's mode is cut by the umask, so chmod sets it exactly. A folder that already exists is an
// error too.
void makeFolder(const std::string& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) != 0 || ::chmod(path.c_str(), mode) != 0) {
        throw std::runtime_error("cannot make " + path);
    }
}

} // namespace

GuiTestEnvironment::GuiTestEnvironment() {
    ::setenv("QT_QPA_PLATFORM", "offscreen", /*overwrite=*/0);
    ::setenv("LANG", "en_US.UTF-8", 1);
    ::setenv("LC_ALL", "en_US.UTF-8", 1);
    for (const char* name :
         {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
        const std::string path = folder() + "/" + name;
        makeFolder(path, 0700);
        ::setenv(name, path.c_str(), 1);
    }
    const std::string socket = folder() + "/bus";
    // With --nofork the child stays the daemon itself, so its pid serves for the exit check below
    // and for terminate().
    bus_ = tavrel::testing::ChildProcess::start({"/usr/bin/dbus-daemon", "--session", "--nofork",
                                                 "--nopidfile", "--address=unix:path=" + socket});
    if (!bus_) {
        throw std::runtime_error("cannot start dbus-daemon");
    }
    // The daemon listens once its socket exists.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    struct stat info {};
    while (::stat(socket.c_str(), &info) != 0) {
        // A daemon that has already exited ends the wait at once instead of after 30 seconds.
        if (std::chrono::steady_clock::now() > deadline ||
            tavrel::testing::exitsWithin(bus_->pid(), 0ms)) {
            throw std::runtime_error("dbus-daemon did not come up");
        }
        std::this_thread::sleep_for(5ms);
    }
    busAddress_ = "unix:path=" + socket;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", busAddress_.c_str(), 1);
}

GuiTestEnvironment::~GuiTestEnvironment() {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    if (bus_) {
        bus_->terminate();
    }
}

} // namespace tavrel::app::testing
