/*
 * Reads the host's options and runs the extension from load to stop. The run blocks the stop
 * signals, takes the lock, sets up the redirect, the kernel layer and the service server, starts
 * the extension, reports readiness and then sleeps until a signal comes. Its parts are locals that
 * refer to earlier ones, so the order of declaration matters: they are destroyed in reverse.
 * Stopping takes the redirection away first, then the service, then the log's kernel.
 */
#include "kext/websocketfilter/host/hkb_host.h"

#include "kext/websocketfilter/hkb_log.h"
#include "kext/websocketfilter/netsift_service.h"
#include "platform/kernel/endpoints/endpoints.h"
#include "platform/kernel/linux/linux_kernel.h"
#include "platform/kernel/linux/nft_redirect.h"
#include "platform/kernel/linux/service_server.h"
#include "platform/kernel/linux/socket_events.h"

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

// A comma-separated list of 1 to 64 ports, each 1 to 65535.
bool parsePorts(const std::string& text, std::vector<std::uint16_t>& ports) {
    // Collected apart from `ports`, so a bad list leaves the caller's ports as they were.
    std::vector<std::uint16_t> parsed;
    const char* at = text.data();
    const char* const end = text.data() + text.size();
    while (true) {
        unsigned port = 0;
        const auto [next, failure] = std::from_chars(at, end, port);
        // A value such as 70000 fits an unsigned and is caught by the range check, while a 65th
        // port is refused by the size check. An empty list, or the end after a comma as in "80,",
        // leaves no digits to read and fails too.
        if (failure != std::errc() || port == 0 || port > 65535 || parsed.size() == 64) {
            return false;
        }
        parsed.push_back(static_cast<std::uint16_t>(port));
        if (next == end) {
            break;
        }
        if (*next != ',') {
            return false;
        }
        at = next + 1;
    }
    ports = std::move(parsed);
    return true;
}

} // namespace

std::optional<HkbHostOptions> parseHkbHostOptions(const std::vector<std::string>& arguments,
                                                  std::string& error) {
    HkbHostOptions options;
    // Options come in pairs of name and value. When an option is repeated, its last value wins.
    for (std::size_t i = 0; i < arguments.size(); i += 2) {
        const std::string& option = arguments[i];
        if (i + 1 >= arguments.size()) {
            error = "missing value for " + option;
            return std::nullopt;
        }
        const std::string& value = arguments[i + 1];
        if (option == "--redirected-ports") {
            if (!parsePorts(value, options.redirectedPorts)) {
                error = "bad option " + option + " " + value;
                return std::nullopt;
            }
            continue;
        }
        // For "3x" the conversion succeeds but stops before the end, so the check on `end` refuses
        // it. An option with an unknown name ends in the same error.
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
    // Kept in a local for the whole run; being declared before the redirect, the kernel and the
    // service, it is released after them.
    const UniqueFd lock = kernel::host::lockExtension(kBundleIdentifier, error);
    if (!lock) {
        logLine("hkb host: already loaded or cannot lock: " + std::string(std::strerror(error)) +
                "\n");
        return EXIT_FAILURE;
    }
    // Made before the kernel, whose announcements it carries out, and gone after it.
    std::string redirectError;
    const std::unique_ptr<kernel::host::NftRedirect> redirect =
        kernel::host::NftRedirect::create(options.redirectedPorts, redirectError);
    if (!redirect) {
        logLine("hkb host: no interception: " + redirectError + "\n");
    }
    // Refers to `redirect` rather than owning it. When that is null the announcement is ignored,
    // and a refusal by nftables is logged without ending the host.
    const auto carryOut = [&redirect](kernel::SocketFilterHandle,
                                      const kernel::Redirection& redirection) {
        std::string error;
        if (redirect && !redirect->apply(redirection, error)) {
            logLine("hkb host: nft refused the redirection: " + error + "\n");
        }
    };
    kernel::host::LinuxKernel kernel({.log = logLine});
    // Set before netsift_start, so a redirection announced while the extension starts is carried
    // out as well.
    kernel.onRedirection(carryOut);
    kernel::host::OnDemandSocketEvents socketEvents(kernel.socketFilterTable());
    kernel::host::ServiceServer services(kernel.serviceRegistry(), logLine);
    // Wraps the socket-information call of this one service class, so that the socket events
    // surround it with the caller's descriptor and address. Every other call goes straight
    // through.
    services.setCallHook([&socketEvents](const std::string& className, std::uint32_t selector,
                                         kernel::ExternalMethodArguments& arguments,
                                         const std::function<kernel::IOReturn()>& call) {
        if (className != kNetsiftServiceClass || selector != kNetsiftGetSocketInfo) {
            return call();
        }
        return socketEvents.around(arguments.descriptor, arguments.structureInput, call);
    });
    // Both are checked: a service object that was started but not published could not be opened by
    // clients.
    std::unique_ptr<com_tavrel_tervola_nke_ZTKNetsift> service = netsift_start(kernel);
    if (!service || !kernel.serviceRegistry().published(kNetsiftServiceClass)) {
        logLine("hkb host: cannot load the extension\n");
        return EXIT_FAILURE;
    }
    // Written after the publication check, so a loader that has read the line can open the
    // service. The descriptor is then closed, as nothing more is sent on it.
    if (options.readyFd >= 0) {
        static_cast<void>(::write(options.readyFd, "ready\n", 6));
        ::close(options.readyFd);
    }
    int signal = 0;
    // sigwait returns 0 once it has taken one of the blocked signals; an error number makes it
    // wait again.
    while (sigwait(&stopping, &signal) != 0) {
    }
    // No connection is redirected from here on, before the filter goes.
    if (redirect && !redirect->remove(redirectError)) {
        logLine("hkb host: cannot delete the nft table: " + redirectError + "\n");
    }
    // Ends every user client once its running call has returned (the counterpart's end turns
    // redirection off), then unregisters the filter.
    netsift_stop(std::move(service));
    // The kernel is a local that ends with this function, so the log must let go of it here. Doing
    // so after netsift_stop keeps the lines logged during the stop.
    tavrel_kext_log_attach(nullptr);
    logLine("hkb host: stopped\n");
    return EXIT_SUCCESS;
}

} // namespace tavrel::hkb::host
