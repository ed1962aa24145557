// Test-only client of TavrelNQXD's one-call road, run by the daemon tests as a plain user:
//
//   nqxd_hostile_client batch COUNT PREFIX
//       One runNqxQueryJobs: call of COUNT IP lookups PREFIX.0, PREFIX.1, ...; prints
//       "answered A empty E" (results with and without a lookup) or "nil".
//   nqxd_hostile_client vanish COUNT PREFIX
//       Sends the same call, gives up on its reply after a moment (the connection closes) and
//       exits; prints "gone".
//   nqxd_hostile_client stall COUNT PREFIX
//       Sends the same call from another thread, prints "ready" once it is written, and stops
//       itself (SIGSTOP): a client that never reads its answer, until it is killed.
//   nqxd_hostile_client garbage
//       Writes bytes that are no message to the service and prints "closed" once the service
//       has closed the connection ("open" when it has not within 10 s).
#include "clients/livelookup/nqx_protocol.h"
#include "foundation/distantobject/distant_object.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/name_registry.h"
#include "platform/testsupport/eventually.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

pl::Value batchOf(int count, const std::string& prefix) {
    pl::Array pairs;
    for (int index = 0; index < count; ++index) {
        pairs.push_back(pl::Value(pl::Array{pl::Value(std::int64_t{tavrel::kNqxQueryTypeIp}),
                                            pl::Value(prefix + "." + std::to_string(index))}));
    }
    return pl::Value(std::move(pairs));
}

void say(const char* text) {
    std::printf("%s\n", text);
    std::fflush(stdout);
}

int batch(tavrel::TavrelDistantObject& daemon, int count, const std::string& prefix) {
    const pl::Value results =
        daemon.forward(tavrel::kRunNqxQueryJobsSelector, {batchOf(count, prefix)}).value();
    const pl::Array* array = results.ifArray();
    if (array == nullptr) {
        say("nil");
        return 0;
    }
    int answered = 0;
    int empty = 0;
    for (const pl::Value& result : *array) {
        const pl::Dictionary* dictionary = result.ifDictionary();
        (dictionary != nullptr && !dictionary->empty() ? answered : empty) += 1;
    }
    std::printf("answered %d empty %d\n", answered, empty);
    return 0;
}

int vanish(tavrel::TavrelDistantObject& daemon, int count, const std::string& prefix) {
    if (daemon.rootProxy() == nullptr) {
        return 1;
    }
    daemon.connection()->setReplyTimeout(300ms);
    daemon.forward(tavrel::kRunNqxQueryJobsSelector, {batchOf(count, prefix)});
    say("gone");
    return 0;
}

// True while thread `thread` of this process sleeps in poll(), where a call waits for its reply.
bool waitsForInput(pid_t thread) {
    std::ifstream status("/proc/self/task/" + std::to_string(thread) + "/syscall");
    long number = -1;
    return static_cast<bool>(status >> number) && (number == SYS_poll || number == SYS_ppoll);
}

[[noreturn]] void stall(tavrel::TavrelDistantObject& daemon, int count, const std::string& prefix) {
    if (daemon.rootProxy() == nullptr) {
        std::exit(1);
    }
    std::atomic<pid_t> callerThread{0};
    std::atomic<bool> answered{false};
    std::thread caller([&] {
        callerThread = static_cast<pid_t>(::syscall(SYS_gettid));
        daemon.forward(tavrel::kRunNqxQueryJobsSelector, {batchOf(count, prefix)});
        answered = true;
    });
    caller.detach();
    // Stop only once the call is written: its thread waits for the reply, or has it already.
    if (!tavrel::testing::eventually(
            [&] { return answered || (callerThread != 0 && waitsForInput(callerThread)); })) {
        std::exit(1);
    }
    say("ready");
    for (;;) {
        ::raise(SIGSTOP);
    }
}

int garbage() {
    tavrel::ipc::ConnectedSocket connected = tavrel::ipc::connectToRegisteredName(
        tavrel::kZTKNQXServiceName, tavrel::ipc::kDefaultTimeout);
    if (connected.status != tavrel::ipc::ConnectStatus::Connected) {
        std::fprintf(stderr, "%s\n", connected.error.c_str());
        return 1;
    }
    const int socket = connected.socket.get();
    std::string junk(4096, '\0');
    for (std::size_t index = 0; index < junk.size(); ++index) {
        junk[index] = static_cast<char>((index * 131 + 7) & 0xff);
    }
    (void)!::send(socket, junk.data(), junk.size(), MSG_NOSIGNAL);
    pollfd watch{socket, POLLIN | POLLRDHUP, 0};
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::poll(&watch, 1, 100) > 0) {
            char byte = 0;
            if (::recv(socket, &byte, 1, MSG_DONTWAIT) <= 0) {
                say("closed");
                return 0;
            }
        }
    }
    say("open");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "garbage") {
        return garbage();
    }
    if (argc != 4) {
        std::fprintf(stderr,
                     "usage: nqxd_hostile_client batch|vanish|stall COUNT PREFIX | garbage\n");
        return 64;
    }
    const int count = std::atoi(argv[2]);
    const std::string prefix = argv[3];
    tavrel::ZTKNQXProtocol();
    tavrel::TavrelDistantObject daemon(tavrel::kZTKNQXServiceName, tavrel::kZTKNQXProtocolName,
                                       std::nullopt);
    if (mode == "batch") {
        return batch(daemon, count, prefix);
    }
    if (mode == "vanish") {
        return vanish(daemon, count, prefix);
    }
    if (mode == "stall") {
        stall(daemon, count, prefix);
    }
    return 64;
}
