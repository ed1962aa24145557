/*
 * Turns the command line into options and runs the extension's host from loading to unloading.
 * runKvqHost blocks the stop signals, takes the lock, starts the extension on the kernel layer and
 * then starts the interception. After that the main thread sleeps in waitForStop until one of two
 * descriptors becomes ready: the signalfd, or the eventfd that the interceptor's failure callback
 * writes. Once the extension is loaded every path leaves through unload, whether the host was
 * stopped or could not start fully. Commands written by the daemon reach the interceptor through
 * an atomic pointer.
 */
#include "kext/onaccess/host/kvq_host.h"

#include "kext/onaccess/kvq.h"
#include "kext/onaccess/kvq_wire.h"
#include "platform/kernel/endpoints/endpoints.h"
#include "platform/kernel/linux/linux_kernel.h"
#include "platform/paths/paths.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace tavrel::kvq::host {
namespace {

using kernel::host::Mark;

constexpr std::string_view kBundleIdentifier = "com.tavrel.kext.kvq";
// A day: longer cuts change nothing, and larger numbers would overflow in nanoseconds.
constexpr long kLongestWaitLimit = 24L * 3600 * 1000;
using kernel::host::MarkKind;

// Written by size, since a string_view need not end in a null character.
void logLine(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// The whole text must be one decimal number: "250" gives 250, while an empty text, "12x", "-1" and
// anything too large for a long give nothing.
std::optional<long> parseNumber(const std::string& text) {
    long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0) {
        return std::nullopt;
    }
    return value;
}

} // namespace

std::optional<KvqHostOptions> parseKvqHostOptions(const std::vector<std::string>& arguments,
                                                  std::string& error) {
    KvqHostOptions options;
    bool marked = false;
    bool networkVolumes = false;
    std::vector<std::string> networkTypes;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        // Every option takes a value, so a name in last place is refused before it is compared
        // with the known ones.
        if (i + 1 >= arguments.size()) {
            error = "missing value for " + option;
            return std::nullopt;
        }
        const std::string& value = arguments[++i];
        // Tried for text options too: a path simply gives no number, and only the numeric branches
        // below ask for one.
        const std::optional<long> number = parseNumber(value);
        if (option == "--mark-directory" || option == "--mark-mount" ||
            option == "--mark-filesystem") {
            const MarkKind kind = option == "--mark-directory" ? MarkKind::Directory
                                  : option == "--mark-mount"   ? MarkKind::Mount
                                                               : MarkKind::FileSystem;
            options.interception.marks.push_back(Mark{kind, value});
            marked = true;
        } else if (option == "--guard" && !value.empty()) {
            // emplace replaces an earlier guard, so the last of several --guard options wins.
            options.interception.guard.emplace().folder = value;
            marked = true;
        } else if (option == "--network-volumes" && number && *number <= 1) {
            networkVolumes = *number == 1;
        } else if (option == "--network-type" && !value.empty()) {
            networkTypes.push_back(value);
        } else if (option == "--wait-limit-ms" && number && *number <= kLongestWaitLimit) {
            options.waitLimit = std::chrono::milliseconds(*number);
        } else if (option == "--accessing-threads" && number && *number > 0 && *number <= 1024) {
            options.interception.accessingThreads = static_cast<std::size_t>(*number);
        } else if (option == "--ready-fd" && number && *number <= 65535) {
            options.readyFd = static_cast<int>(*number);
        } else if (option == "--fail-reading-after" && number) {
            options.interception.failReadingAfter = static_cast<std::size_t>(*number);
        } else {
            // Known options end here too when their value fails its check, such as --ready-fd
            // 70000 or --accessing-threads 0.
            error = "bad option " + option + " " + value;
            return std::nullopt;
        }
    }
    // Reached with neither a mark nor a guard. Under a prefix such as /tmp/r that folder is
    // guarded and a failed start of the interception is tolerated; without a prefix "/" is guarded
    // and a failed start ends the host.
    if (!marked) {
        const std::string prefix = paths::rootPrefix();
        options.interception.guard.emplace().folder = prefix.empty() ? "/" : prefix;
        options.interceptionOptional = !prefix.empty();
    }
    // Filled in after the loop, so that the network options may stand before or after --guard and
    // also reach the default guard. With marks alone there is no guard to carry them.
    if (options.interception.guard) {
        options.interception.guard->networkVolumes = networkVolumes;
        options.interception.guard->networkTypes = std::move(networkTypes);
    }
    return options;
}

namespace {

// Held accesses each hold a descriptor: the host takes every descriptor it may have.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        // A process may raise its soft limit up to the hard one without privileges. If that fails,
        // the host goes on with the descriptors it has.
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            logLine("kvq host: cannot raise the descriptor limit: " +
                    std::string(std::strerror(errno)) + "\n");
        }
    }
}

// True only when all six bytes were written; a short write counts as a failure. An interrupted
// write is repeated, as it wrote nothing. The descriptor is closed in either case, so the caller
// must not use it again.
bool tellReady(int fd) {
    constexpr std::string_view kReady = "ready\n";
    ssize_t written;
    do {
        written = ::write(fd, kReady.data(), kReady.size());
    } while (written < 0 && errno == EINTR);
    const bool told = written == static_cast<ssize_t>(kReady.size());
    if (!told) {
        logLine("kvq host: cannot tell the loader it is ready: " +
                std::string(written < 0 ? std::strerror(errno) : "short write") + "\n");
    }
    ::close(fd);
    return told;
}

enum class StopReason { Signal, InterceptionFailed, WaitFailed };

// Waits for SIGTERM or SIGINT (delivered on `signals`) or the interceptor's failure.
StopReason waitForStop(int signals, int interceptionFailed) {
    for (;;) {
        pollfd fds[2] = {{signals, POLLIN, 0}, {interceptionFailed, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            logLine("kvq host: waiting failed: " + std::string(std::strerror(errno)) + "\n");
            return StopReason::WaitFailed;
        }
        // Looked at before the signal: when both are ready in one round, the host ends with a
        // failure status. Neither descriptor is read, because the first event already ends the
        // wait.
        if (fds[1].revents != 0) {
            return StopReason::InterceptionFailed;
        }
        if (fds[0].revents != 0) {
            return StopReason::Signal;
        }
    }
}

// The orderly end: daemons are disconnected first, so that the checks they hold end; then no
// access is intercepted any more, the extension unloads, and its callbacks in progress return.
void unload(kernel::host::LinuxKernel& kernel, kvq_extension_ptr& extension,
            kernel::host::FanotifyInterceptor& interceptor) {
    kernel.disconnectControls();
    interceptor.stop();
    if (const int error = kvq_stop(*extension); error != 0) {
        logLine("kvq host: unloading the extension failed: " + std::string(std::strerror(error)) +
                "\n");
    }
    // Must come before the reset, which destroys the extension that a callback in progress still
    // belongs to.
    kernel.waitForCallbacks();
    extension.reset();
}

} // namespace

int runKvqHost(const KvqHostOptions& options) {
    // Every thread inherits the mask, so that only the signal descriptor below sees these.
    sigset_t stopping;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGTERM);
    sigaddset(&stopping, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
    raiseDescriptorLimit();

    int error = 0;
    // Held by this local until the function returns, so a second host is refused while this one
    // serves and also while it unloads.
    const UniqueFd lock = kernel::host::lockExtension(kBundleIdentifier, error);
    if (!lock) {
        logLine("kvq host: already loaded or cannot lock: " + std::string(std::strerror(error)) +
                "\n");
        return EXIT_FAILURE;
    }
    const UniqueFd signals(::signalfd(-1, &stopping, SFD_CLOEXEC));
    const UniqueFd interceptionFailed(::eventfd(0, EFD_CLOEXEC));
    if (!signals || !interceptionFailed) {
        logLine("kvq host: cannot wait for stop: " + std::string(std::strerror(errno)) + "\n");
        return EXIT_FAILURE;
    }
    // The daemon says whether network volumes are scanned (commands 7 and 8): their file
    // systems are marked only while they are.
    std::atomic<kernel::host::FanotifyInterceptor*> guarding{nullptr};
    // The kernel needs this callback before the interceptor can be built on that kernel, hence the
    // pointer instead of a direct reference. While it is null, a command is not passed on here.
    const auto accepted = [&guarding](const std::string& node, std::span<const std::byte> written) {
        kext_control_command_record record{};
        if (node != "machdep.kvq" || written.size() < sizeof record.command) {
            return;
        }
        // Copied bytewise, because the written buffer need not be aligned for the field.
        std::memcpy(&record.command, written.data(), sizeof record.command);
        kernel::host::FanotifyInterceptor* interceptor = guarding.load();
        if (interceptor != nullptr &&
            (record.command == KVQ_CMD_SCAN_NETWORK || record.command == KVQ_CMD_SKIP_NETWORK)) {
            interceptor->setNetworkVolumes(record.command == KVQ_CMD_SCAN_NETWORK);
        }
    };
    kernel::host::LinuxKernel kernel({.longestSleep = options.waitLimit, .log = logLine});
    kernel.onSysctlAccepted(accepted);
    kvq_extension_ptr extension;
    if ((error = kvq_start(kernel, extension)) != 0) {
        logLine("kvq host: cannot load the extension: " + std::string(std::strerror(error)) + "\n");
        return EXIT_FAILURE;
    }
    // A copy, since the caller's options are const and the failure callback has to be added.
    kernel::host::InterceptionOptions interception = options.interception;
    interception.failed = [fd = interceptionFailed.get()](int) {
        // An eventfd takes an eight-byte number. Adding one makes it readable, which wakes
        // waitForStop on the main thread.
        const std::uint64_t one = 1;
        if (::write(fd, &one, sizeof one) < 0) {
            // An eventfd written once cannot be full.
        }
    };
    kernel::host::FanotifyInterceptor interceptor(kernel, std::move(interception));
    guarding = &interceptor;
    int status = EXIT_SUCCESS;
    // Asks the caller's options because the local copy has been moved from. Parsed options always
    // hold a mark or a guard, so only options built by hand can make this false.
    const bool intercepting = !options.interception.marks.empty() || options.interception.guard;
    if (intercepting && (error = interceptor.start()) != 0) {
        if (options.interceptionOptional) {
            logLine("kvq host: not intercepting file accesses, serving the endpoints only: " +
                    std::string(std::strerror(error)) + "\n");
        } else {
            logLine("kvq host: cannot intercept file accesses: " +
                    std::string(std::strerror(error)) + "\n");
            status = EXIT_FAILURE;
        }
    }
    // Even a failed start goes on to the unload below, because the extension is already loaded;
    // the plain returns above all come before that point.
    if (status != EXIT_SUCCESS) {
        // Nothing to wait for.
    } else if (options.readyFd >= 0 && !tellReady(options.readyFd)) {
        // A loader that could not be told would not learn that the endpoints answer, so the host
        // ends instead of serving.
        status = EXIT_FAILURE;
    } else {
        switch (waitForStop(signals.get(), interceptionFailed.get())) {
        case StopReason::Signal:
            break;
        case StopReason::InterceptionFailed:
            // A new host, started by the next load, opens a fresh group.
            logLine("kvq host: interception failed, unloading\n");
            status = EXIT_FAILURE;
            break;
        case StopReason::WaitFailed:
            status = EXIT_FAILURE;
            break;
        }
    }
    logLine("kvq host: stopping\n");
    unload(kernel, extension, interceptor);
    // Locals are destroyed in reverse order, so the interceptor goes before the kernel that holds
    // the callback. A command that loads the pointer from here on finds null.
    guarding = nullptr;
    return status;
}

} // namespace tavrel::kvq::host
