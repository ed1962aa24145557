#include "platform/kernel/client/kernel_client.h"
#include "platform/kernel/endpoints/endpoints.h"
#include "platform/paths/paths.h"
#include "platform/runloop/serving_thread.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tavrel::kernel::client {
namespace {

// The host gets the write end of the readiness pipe as this descriptor.
constexpr int kReadyFd = 3;

// Reads exactly `size` bytes before `deadline`; 0, ETIMEDOUT, or ECHILD when the writers left.
int readUntil(int fd, void* into, std::size_t size,
              std::chrono::steady_clock::time_point deadline) {
    auto* bytes = static_cast<char*>(into);
    std::size_t filled = 0;
    while (filled < size) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return ETIMEDOUT;
        }
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) {
            continue;
        }
        if (polled <= 0) {
            return polled == 0 ? ETIMEDOUT : errno;
        }
        const ssize_t got = ::read(fd, bytes + filled, size - filled);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return got == 0 ? ECHILD : errno;
        }
        filled += static_cast<std::size_t>(got);
    }
    return 0;
}

// Starts `program` detached from this process (its parent becomes init, so that nobody here
// must reap it), with the pipe's write end as descriptor 3. The intermediate child reports the
// host's pid on the pipe before it exits.
int startDetached(const std::vector<std::string>& argv, int readyWrite) {
    std::vector<char*> arguments;
    for (const std::string& argument : argv) {
        arguments.push_back(const_cast<char*>(argument.c_str()));
    }
    arguments.push_back(nullptr);
    const pid_t intermediate = ::fork();
    if (intermediate < 0) {
        return errno;
    }
    if (intermediate == 0) {
        // Only async-signal-safe calls from here on: the daemon has other threads.
        ::setsid();
        const pid_t host = ::fork();
        if (host == 0) {
            // dup2 onto itself would keep close-on-exec set.
            if (readyWrite == kReadyFd ? ::fcntl(kReadyFd, F_SETFD, 0) < 0
                                       : ::dup2(readyWrite, kReadyFd) < 0) {
                ::_exit(127);
            }
            ::close_range(kReadyFd + 1, ~0u, 0);
            ::execv(arguments[0], arguments.data());
            ::_exit(127);
        }
        const std::int32_t reported = host;
        const bool told = host > 0 && ::write(readyWrite, &reported, sizeof reported) ==
                                          static_cast<ssize_t>(sizeof reported);
        ::_exit(told ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(intermediate, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : ECHILD;
}

} // namespace

int loadExtension(std::string_view bundleIdentifier, const LoadOptions& options) {
    if (host::extensionLoaded(bundleIdentifier)) {
        return 0;
    }
    const std::string program =
        paths::joinChecked(paths::resolve(paths::kKernelExtensionsDir), bundleIdentifier);
    if (program.empty() || ::access(program.c_str(), X_OK) != 0) {
        return ENOENT;
    }
    checkBlockingCall("extension load", bundleIdentifier, options.wait);
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
    argv.insert(argv.end(), {"--ready-fd", std::to_string(kReadyFd)});

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        return errno;
    }
    UniqueFd readyRead(pipeFds[0]);
    UniqueFd readyWrite(pipeFds[1]);
    if (const int error = startDetached(argv, readyWrite.get()); error != 0) {
        return error;
    }
    readyWrite.reset(); // from now on, end of file means the host is gone
    const auto deadline = std::chrono::steady_clock::now() + options.wait;
    std::int32_t hostPid = 0;
    int error = readUntil(readyRead.get(), &hostPid, sizeof hostPid, deadline);
    if (error != 0) {
        return error;
    }
    char ready[6];
    error = readUntil(readyRead.get(), ready, sizeof ready, deadline);
    if (error == 0 && std::memcmp(ready, "ready\n", sizeof ready) == 0) {
        return 0;
    }
    if (error == ECHILD && host::extensionLoaded(bundleIdentifier)) {
        return 0; // another loader's host came first; this one stood down
    }
    if (hostPid > 0) {
        ::kill(hostPid, SIGTERM); // a host that is not ready in time is not left half loaded
    }
    return error == 0 ? EPROTO : error;
}

} // namespace tavrel::kernel::client
