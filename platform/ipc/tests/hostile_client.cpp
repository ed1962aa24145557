// Test-only hostile local client, run by the tests as a plain user (through setpriv):
//
//   ipc_hostile_client hold NAME COUNT EXPECTED
//       Opens COUNT connections to the service NAME and keeps them idle; prints "held N", N
//       being how many the service has not closed once at most EXPECTED are left (or its wait
//       for that ran out), then "ready", and keeps them until SIGTERM.
//   ipc_hostile_client squat-lock PATH
//       Creates PATH as a lock file of this user, holds an flock on it, prints "ready" and waits
//       for SIGTERM.
//   ipc_hostile_client squat-fifo PATH
//       Makes a FIFO at PATH, prints "ready" and waits for SIGTERM.
#include "platform/ipc/name_registry.h"
#include "platform/posix/unique_fd.h"
#include "platform/testsupport/eventually.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace tavrel;
using namespace std::chrono_literals;

void ready() {
    std::printf("ready\n");
    std::fflush(stdout);
}

[[noreturn]] void waitForTermination() {
    for (;;) {
        pause();
    }
}

// True while the server keeps the connection: no end of stream or reset is waiting on it.
bool stillOpen(int socket) {
    pollfd watch{socket, POLLIN | POLLRDHUP, 0};
    return poll(&watch, 1, 0) == 0;
}

int hold(const std::string& name, int count, int expected) {
    std::vector<UniqueFd> connections;
    for (int index = 0; index < count; ++index) {
        ipc::ConnectedSocket connected = ipc::connectToRegisteredName(name, ipc::kDefaultTimeout);
        if (connected.status != ipc::ConnectStatus::Connected) {
            std::fprintf(stderr, "connection %d: %s\n", index, connected.error.c_str());
            break;
        }
        connections.push_back(std::move(connected.socket));
    }
    // The server closes what it refuses right after accepting it.
    const auto heldNow = [&connections] {
        int held = 0;
        for (const UniqueFd& connection : connections) {
            held += stillOpen(connection.get()) ? 1 : 0;
        }
        return held;
    };
    testing::eventually([&] { return heldNow() <= expected; }, 30s);
    const int held = heldNow();
    std::printf("held %d\n", held);
    ready();
    waitForTermination();
}

int squatLock(const std::string& path) {
    UniqueFd lock(open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!lock || flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        std::fprintf(stderr, "cannot hold %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }
    ready();
    waitForTermination();
}

int squatFifo(const std::string& path) {
    if (mkfifo(path.c_str(), 0666) != 0) {
        std::fprintf(stderr, "cannot make %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }
    ready();
    waitForTermination();
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.size() == 4 && arguments[0] == "hold") {
        return hold(arguments[1], std::atoi(arguments[2].c_str()), std::atoi(arguments[3].c_str()));
    }
    if (arguments.size() == 2 && arguments[0] == "squat-lock") {
        return squatLock(arguments[1]);
    }
    if (arguments.size() == 2 && arguments[0] == "squat-fifo") {
        return squatFifo(arguments[1]);
    }
    std::fprintf(stderr, "usage: %s hold NAME COUNT EXPECTED | squat-lock PATH | squat-fifo PATH\n",
                 argv[0]);
    return 2;
}
