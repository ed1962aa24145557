#include "kext/websocketfilter/host/hkb_host.h"

#include "kext/websocketfilter/hkb_log.h"
#include "kext/websocketfilter/netsift_service.h"
#include "platform/kernel/linux/endpoints.h"
#include "platform/kernel/linux/linux_kernel.h"
#include "platform/kernel/linux/service_server.h"

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

namespace tavrel::hkb::host {
namespace {

constexpr std::string_view kBundleIdentifier = "com.tavrel.nke.hkb";

void logLine(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

} // namespace

std::optional<HkbHostOptions> parseHkbHostOptions(const std::vector<std::string>& arguments,
                                                  std::string& error) {
    HkbHostOptions options;
    for (std::size_t i = 0; i < arguments.size(); i += 2) {
        const std::string& option = arguments[i];
        if (i + 1 >= arguments.size()) {
            error = "missing value for " + option;
            return std::nullopt;
        }
        const std::string& value = arguments[i + 1];
        int number = -1;
        const auto [end, failure] =
            std::from_chars(value.data(), value.data() + value.size(), number);
        if (option == "--ready-fd" && failure == std::errc() &&
            end == value.data() + value.size() && number >= 0 && number <= 65535) {
            options.readyFd = number;
        } else {
            error = "bad option " + option + " " + value;
            return std::nullopt;
        }
    }
    return options;
}

int runHkbHost(const HkbHostOptions& options) {
    // Every thread inherits the mask, so that only sigwait below sees these signals.
    sigset_t stopping;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGTERM);
    sigaddset(&stopping, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopping, nullptr);

    int error = 0;
    const UniqueFd lock = kernel::host::lockExtension(kBundleIdentifier, error);
    if (!lock) {
        logLine("hkb host: already loaded or cannot lock: " + std::string(std::strerror(error)) +
                "\n");
        return EXIT_FAILURE;
    }
    kernel::host::LinuxKernel kernel({.log = logLine});
    kernel::host::ServiceServer services(kernel.serviceRegistry(), logLine);
    std::unique_ptr<com_tavrel_tervola_nke_ZTKNetsift> service = netsift_start(kernel);
    if (!service || !kernel.serviceRegistry().published(kNetsiftServiceClass)) {
        logLine("hkb host: cannot load the extension\n");
        return EXIT_FAILURE;
    }
    if (options.readyFd >= 0) {
        static_cast<void>(::write(options.readyFd, "ready\n", 6));
        ::close(options.readyFd);
    }
    int signal = 0;
    while (sigwait(&stopping, &signal) != 0) {
    }
    // Ends every user client once its running call has returned (the counterpart's end turns
    // redirection off), then unregisters the filter.
    netsift_stop(std::move(service));
    tavrel_kext_log_attach(nullptr);
    logLine("hkb host: stopped\n");
    return EXIT_SUCCESS;
}

} // namespace tavrel::hkb::host
