#include "kext/onaccess/host/kvq_host.h"

#include "kext/onaccess/kvq.h"
#include "platform/kernel/linux/endpoints.h"
#include "platform/kernel/linux/linux_kernel.h"
#include "platform/paths/paths.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

namespace tavrel::kvq::host {
namespace {

using kernel::host::Mark;

constexpr std::string_view kBundleIdentifier = "com.tavrel.kext.kvq";
// A day: longer cuts change nothing, and larger numbers would overflow in nanoseconds.
constexpr long kLongestWaitLimit = 24L * 3600 * 1000;
using kernel::host::MarkKind;

void logLine(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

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
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        if (i + 1 >= arguments.size()) {
            error = "missing value for " + option;
            return std::nullopt;
        }
        const std::string& value = arguments[++i];
        const std::optional<long> number = parseNumber(value);
        if (option == "--mark-directory" || option == "--mark-mount" ||
            option == "--mark-filesystem") {
            const MarkKind kind = option == "--mark-directory" ? MarkKind::Directory
                                  : option == "--mark-mount"   ? MarkKind::Mount
                                                               : MarkKind::FileSystem;
            options.interception.marks.push_back(Mark{kind, value});
            marked = true;
        } else if (option == "--wait-limit-ms" && number && *number <= kLongestWaitLimit) {
            options.waitLimit = std::chrono::milliseconds(*number);
        } else if (option == "--accessing-threads" && number && *number > 0 && *number <= 1024) {
            options.interception.accessingThreads = static_cast<std::size_t>(*number);
        } else if (option == "--ready-fd" && number && *number <= 65535) {
            options.readyFd = static_cast<int>(*number);
        } else {
            error = "bad option " + option + " " + value;
            return std::nullopt;
        }
    }
    if (!marked && paths::rootPrefix().empty()) {
        options.interception.marks.push_back(Mark{MarkKind::FileSystem, "/"});
    }
    return options;
}

int runKvqHost(const KvqHostOptions& options) {
    // Every thread inherits the mask, so that only sigwait below sees these signals.
    sigset_t stopping;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGTERM);
    sigaddset(&stopping, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopping, nullptr);

    int error = 0;
    const UniqueFd lock = kernel::host::lockExtension(kBundleIdentifier, error);
    if (!lock) {
        logLine("kvq host: already loaded or cannot lock: " + std::string(std::strerror(error)) +
                "\n");
        return EXIT_FAILURE;
    }
    kernel::host::LinuxKernel kernel({.longestSleep = options.waitLimit, .log = logLine});
    kvq_extension_ptr extension;
    if ((error = kvq_start(kernel, extension)) != 0) {
        logLine("kvq host: cannot load the extension: " + std::string(std::strerror(error)) + "\n");
        return EXIT_FAILURE;
    }
    kernel::host::FanotifyInterceptor interceptor(kernel, options.interception);
    if (!options.interception.marks.empty() && (error = interceptor.start()) != 0) {
        logLine("kvq host: cannot intercept file accesses: " + std::string(std::strerror(error)) +
                "\n");
        std::_Exit(EXIT_FAILURE);
    }
    if (options.readyFd >= 0) {
        static_cast<void>(::write(options.readyFd, "ready\n", 6));
        ::close(options.readyFd);
    }
    int signal = 0;
    while (sigwait(&stopping, &signal) != 0) {
    }
    logLine("kvq host: stopping\n");
    // Daemon connections and held accesses may be in the extension still; the kernel closes
    // them and allows every held access when the process goes.
    std::_Exit(EXIT_SUCCESS);
}

} // namespace tavrel::kvq::host
