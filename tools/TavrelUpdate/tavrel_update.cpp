// Threads: the main thread alone runs everything here, on its run loop: the long poll's reads,
// and SIGINT and SIGPIPE, which the loop delivers outside signal context.
#include "tools/TavrelUpdate/tavrel_update.h"

#include "clients/autoupdate/update_bundle.h"
#include "clients/autoupdate/update_client.h"
#include "clients/autoupdate/update_errors.h"
#include "platform/paths/paths.h"
#include "platform/runloop/run_loop.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <err.h>
#include <span>
#include <string>
#include <string_view>
#include <unistd.h>

namespace tavrel::tavrelupdate {
namespace {

using namespace autoupdate;

// Exchanges of one message; a parked long poll is not bounded, as a run may take hours. The
// daemon may wait for the update lock before it answers a request for a run.
constexpr std::chrono::seconds kExchangeTimeout{60};
// How long an accepted request may stay without a sign on the long poll.
constexpr std::chrono::seconds kRunStartWait{60};
// The banner's room for the version, a NUL-terminated 256-byte buffer in the tool's design.
constexpr std::size_t kVersionLimit = 255;

void say(std::FILE* stream, const char* text) {
    std::fputs(text, stream);
    std::fflush(stream);
}

void closeProgressLine(tu_printer& printer, std::FILE* errors) {
    if (printer.progressLine) {
        say(errors, "\n");
        printer.progressLine = false;
    }
}

// A percentage line, at most one per multiple of ten. The sizes are unsigned (files past 2 GiB)
// and the division exact; with no total known yet there is nothing to print.
void percentageLine(tu_printer& printer, const char* format, const GWTransfer& transfer,
                    std::FILE* errors) {
    const auto total = static_cast<std::uint32_t>(transfer.total);
    if (total == 0) {
        return;
    }
    const std::uint64_t current = static_cast<std::uint32_t>(transfer.current);
    const auto percentage = static_cast<std::int64_t>(current * 100 / total / 10 * 10);
    if (percentage == printer.lastPercentage) {
        return;
    }
    std::fprintf(errors, format, static_cast<long long>(percentage));
    std::fflush(errors);
    printer.progressLine = true;
    printer.lastPercentage = percentage;
}

const char* wordText(GWDownloadError word) {
    switch (word) {
    case GWDownloadError::AccessDenied:
        return "Access was denied!\n\n";
    case GWDownloadError::ProxyAuthenticationRequired:
        return "Proxy authenication required!\n\n";
    case GWDownloadError::TimedOut:
        return "Connection timed out!\n\n";
    case GWDownloadError::ServerNotFound:
        return "Server could not be found!\n\n";
    case GWDownloadError::ServerNotAvailable:
        return "Server was not available! \n\n";
    case GWDownloadError::ServerFileInvalid:
        return "Server was not available!\n\n";
    case GWDownloadError::ServerError:
        return "Server error occured!\n\n";
    case GWDownloadError::Unexpected:
        return "Unexpected error occured!\n\n";
    case GWDownloadError::URLInvalid:
        return "URL is invalid!\n\n";
    case GWDownloadError::ProxyNotAvailable:
        // The daemon's log names this cause so; the tool had no text for it.
        return "Proxy server was not available!\n\n";
    }
    return nullptr;
}

const char* wordText(GWCopyError word) {
    switch (word) {
    case GWCopyError::ServerNotAvailable:
    case GWCopyError::ServerFileInvalid:
        return "Server was not available!\n\n";
    case GWCopyError::ServerError:
        return "Server error occured\n\n";
    case GWCopyError::Unexpected:
        return "Unexpected error occured!\n\n";
    }
    return nullptr;
}

const char* wordText(GWUpdateError word) {
    switch (word) {
    case GWUpdateError::HelperFailed:
    case GWUpdateError::ResumedHelperFailed:
        return "Update failed!\n\n";
    case GWUpdateError::VerificationFailed:
        return "Verification failed!\n\n";
    case GWUpdateError::CatalogueCacheFailed:
    case GWUpdateError::PermissionsFailed:
        return "Unexpected error occured!\n\n";
    case GWUpdateError::DataNotLoadable:
        return "The new virus data could not be loaded!\n\n";
    }
    return nullptr;
}

const char* wordText(GWCheckError word) {
    switch (word) {
    case GWCheckError::WrongProduct:
    case GWCheckError::CatalogueCorrupt:
        return "Server is invalid!\n\n";
    case GWCheckError::LocalFile:
        return "Unexpected error occured!\n\n";
    }
    return nullptr;
}

const char* wordText(GWMountError word) {
    switch (word) {
    case GWMountError::BadURL:
        return "URL is invalid!\n\n";
    case GWMountError::InvalidCredentials:
    case GWMountError::ShareNotFound:
    case GWMountError::VolumeNotUsable:
        return "Server could not be found!\n\n";
    }
    return nullptr;
}

// An error state's text by its information word; nullopt (after "OutputStatus switch") for a
// word without one. A failed run is a failure to scripts.
std::optional<int> errorState(tu_printer& printer, const char* text, std::FILE* errors) {
    closeProgressLine(printer, errors);
    if (text == nullptr) {
        warnx("OutputStatus switch");
        return kExitInternal;
    }
    say(errors, text);
    return kExitFailure;
}

constexpr const char* kUsage = "Usage: TavrelUpdate [--help]\n";
constexpr const char* kHelp =
    "Usage: TavrelUpdate [--help]\n"
    "\n"
    "Starts an update of Tavrel Anti-Virus and follows it to its end, printing its progress.\n"
    "When an update is already under way, follows that one instead. Run as root, it asks the\n"
    "update service on its privileged socket. Ctrl-C asks the service to cancel the update.\n"
    "\n"
    "Exit status: 0 when the update ended (up to date or updated), 1 when it failed, was\n"
    "cancelled or could not be started (TavrelAutoUpdate not running included), 2 for a wrong\n"
    "argument.\n";

// The module's state: the long poll, the loop that follows it, and how the program ends.
struct tu_context {
    RunLoop* loop = nullptr;
    std::optional<GWConnection> poll;
    GWMessage message{};
    tu_printer printer;
    std::optional<int> exitStatus;
    bool sawChange = false;
};

void finish(tu_context& context, int status) {
    if (!context.exitStatus) {
        context.exitStatus = status;
    }
    context.loop->stop();
}

std::string_view requestSocket() {
    return ::geteuid() == 0 ? paths::kUpdateSocketRoot : paths::kUpdateSocket;
}

// Nobody serves the daemon's socket: said as the suite's other tools say it of their daemons,
// with the socket's path as it is on this machine.
void sayNotRunning(std::string_view suitePath) {
    std::fprintf(stderr,
                 "TavrelUpdate: the update service TavrelAutoUpdate is not running (nobody "
                 "listens on its socket %s)\n",
                 paths::resolve(suitePath).c_str());
    std::fflush(stderr);
}

// One whole reply on `connection`; otherwise the failure's text (a read that failed or timed
// out, or a reply cut short, the daemon's close included) and the end of the program.
std::optional<int> receiveReply(const GWConnection& connection, GWMessage& reply,
                                const char* failedText, const char* shortText) {
    switch (connection.receiveInto(reply, kExchangeTimeout)) {
    case GWReceive::Failed:
        say(stderr, failedText);
        return kExitFailure;
    case GWReceive::Short:
        say(stderr, shortText);
        return kExitFailure;
    case GWReceive::Complete:
        break;
    }
    return std::nullopt;
}

void printBanner() {
    std::string version = gw_bundle_info_string("CFBundleShortVersionString");
    const bool ascii = std::all_of(version.begin(), version.end(), [](char c) { return c > 0; });
    if (!ascii || version.size() > kVersionLimit) {
        version.clear();
    }
    std::printf("Tavrel AutoUpdate Tool\nVersion %s\n\n", version.c_str());
    std::fflush(stdout);
}

// Asks for a run when none is under way; the exit status when the program ends there.
std::optional<int> requestUpdate() {
    const std::string_view path = requestSocket();
    const auto connection = GWConnection::open(path);
    if (!connection) {
        sayNotRunning(path);
        return kExitFailure;
    }
    if (!connection->send(gw_message(kGWUpdateNow), kExchangeTimeout)) {
        say(stderr, "Error: send message failed (kGWUpdateNow)!\n\n");
        return kExitFailure;
    }
    GWMessage reply;
    if (const auto status =
            receiveReply(*connection, reply, "Error: receive message failed (kGWUpdateNow)!\n\n",
                         "Error: wrong reply size (kGWUpdateNow)!\n\n")) {
        return status;
    }
    if (reply.word == kGWRefused) {
        say(stderr, reply.status.information.word == gw_word(GWRefusal::NoNetwork)
                        ? "Unable to perform an update at this time: there is no IPv4 network!\n\n"
                        : "Unable to perform an update at this time!\n\n");
        return kExitFailure;
    }
    return std::nullopt;
}

// A new status on the long poll.
void messageHandler(tu_context& context) {
    if (context.exitStatus) {
        return;
    }
    GWMessage reply;
    if (const auto status = receiveReply(*context.poll, reply, "Error: receive message failed!\n\n",
                                         "Error: wrong reply size!\n\n")) {
        return finish(context, *status);
    }
    context.sawChange = true;
    context.message.status = reply.status;
    if (const auto status =
            tu_output_status(context.printer, context.message.status, stdout, stderr)) {
        return finish(context, *status);
    }
    if (!context.poll->send(context.message, kExchangeTimeout)) {
        say(stderr, "Error: send message failed!\n\n");
        finish(context, kExitFailure);
    }
}

// Ctrl-C: ask the daemon to cancel. A refusal (a scheduled run seen by a user who is not root)
// ends the program without cancelling; an accepted cancel shows on the long poll.
void cancelUpdate(tu_context& context) {
    say(stdout, "\n");
    const std::string_view path = requestSocket();
    const auto connection = GWConnection::open(path);
    if (!connection) {
        sayNotRunning(path);
        return finish(context, kExitFailure);
    }
    if (!connection->send(gw_message(kGWCancelUpdate), kExchangeTimeout)) {
        say(stderr, "\nError: send message failed!\n\n");
        return finish(context, kExitFailure);
    }
    GWMessage reply;
    if (const auto status = receiveReply(*connection, reply, "\nError: receive message failed!\n\n",
                                         "\nError: wrong reply size!\n\n")) {
        return finish(context, *status);
    }
    if (reply.word != kGWAccepted) {
        finish(context, kExitOk);
    }
}

void signalMessageHandler(tu_context& context, int signalNumber) {
    if (context.exitStatus) {
        return;
    }
    if (signalNumber == SIGPIPE) {
        say(stderr, "\nError: Signal SIGPIPE received!\n\n");
        return finish(context, kExitFailure);
    }
    cancelUpdate(context);
}

// The first status on the open long poll, and the poll parked with it; nullopt once the poll is
// under way.
std::optional<int> startPoll(tu_context& context) {
    context.message = gw_message(kGWGetStatus);
    context.message.status.state = kGWStateUnknown;
    if (!context.poll->send(context.message, kExchangeTimeout)) {
        say(stderr, "Error: send message failed (kGWGetStatus)!\n\n");
        return kExitFailure;
    }
    GWMessage reply;
    if (const auto status =
            receiveReply(*context.poll, reply, "Error: receive message failed (kGWGetStatus)!\n\n",
                         "Error: wrong reply size (kGWGetStatus)!\n\n")) {
        return status;
    }
    context.message.status = reply.status;
    if (!context.poll->send(context.message, kExchangeTimeout)) {
        say(stderr, "Error: send message failed!\n\n");
        return kExitFailure;
    }
    return std::nullopt;
}

} // namespace

const char* tu_error_text(std::int32_t state, std::int32_t word) {
    return gw_error_text(state, word, [](auto known) { return wordText(known); }).value_or(nullptr);
}

std::optional<int> tu_output_status(tu_printer& printer, const GWStatusRecord& record,
                                    std::FILE* output, std::FILE* errors) {
    const std::int32_t word = record.information.word;
    switch (record.state) {
    case kGWStateUpToDate:
        say(output, "Tavrel Anti-Virus is up to date\n\n");
        return kExitOk;
    case kGWStateUpdated:
        closeProgressLine(printer, errors);
        say(errors, "Tavrel Anti-Virus was updated\n\n");
        return kExitOk;
    case kGWStateDownloading:
        percentageLine(printer, "Downloaded %lld%%\n", record.information.download, errors);
        return std::nullopt;
    case kGWStateCopying:
        percentageLine(printer, "Copied %lld%%\n", record.information.copy, errors);
        return std::nullopt;
    case kGWStateChecking:
        closeProgressLine(printer, errors);
        say(errors, record.server.type > kGWServerPrimaryVendor ? "Checking secondary server...\n\n"
                                                                : "Checking primary server...\n\n");
        return std::nullopt;
    case kGWStateInstalling:
        closeProgressLine(printer, errors);
        say(errors, "Updating Tavrel Anti-Virus...\n\n");
        return std::nullopt;
    case kGWStateDownloadError:
    case kGWStateCopyError:
    case kGWStateUpdateError:
    case kGWStateCheckError:
    case kGWStateMountError:
        return errorState(printer, tu_error_text(record.state, word), errors);
    case kGWStateCancelling:
        closeProgressLine(printer, errors);
        say(errors, "Cancelling update...\n\n");
        return std::nullopt;
    case kGWStateCancelled:
        closeProgressLine(printer, errors);
        say(errors, "Update was cancelled!\n\n");
        return kExitFailure;
    case kGWStateStopped:
    case kGWStateUnknown:
        return kExitOk;
    case kGWStateNotConfigured:
        say(output, "Tavrel AutoUpdate is not configured!\n\n");
        return kExitFailure;
    case kGWStateWnpxDownloading:
        if (!printer.libraryDownload) {
            say(errors, "Downloading...\n\n");
            printer.libraryDownload = true;
        }
        return std::nullopt;
    default:
        warnx("OutputStatus switch");
        return kExitInternal;
    }
}

int tu_main(std::span<const std::string_view> arguments) {
    if (!arguments.empty()) {
        if (arguments.size() == 1 && arguments[0] == "--help") {
            say(stdout, kHelp);
            return kExitOk;
        }
        say(stderr, kUsage);
        return kExitUsage;
    }
    RunLoop loop;
    tu_context context;
    context.loop = &loop;
    // Watched from the start, so that a Ctrl-C that comes while the first exchanges are under way
    // is served by the loop rather than ending the program unannounced.
    const auto onSignal = [&](int signalNumber) { signalMessageHandler(context, signalNumber); };
    SignalSource pipeSignal = loop.watchSignal(SIGPIPE, onSignal);
    SignalSource interruptSignal = loop.watchSignal(SIGINT, onSignal);
    // Without its daemon the tool has nothing to show, not even the daemon's version.
    context.poll = GWConnection::open(paths::kUpdateSocket);
    if (!context.poll) {
        sayNotRunning(paths::kUpdateSocket);
        return kExitFailure;
    }
    printBanner();
    if (const auto status = startPoll(context)) {
        return *status;
    }
    FdSource pollSource = loop.watchFd(context.poll->fd(), IoEvents::Readable,
                                       [&](IoEvents) { messageHandler(context); });
    const std::int32_t state = context.message.status.state;
    if (state == kGWStateNotConfigured) {
        say(stdout, "Tavrel AutoUpdate is not configured!\n\n");
        return kExitFailure;
    }
    Timer startWait;
    if (gw_state_finished(state)) {
        if (const auto status = requestUpdate()) {
            return *status;
        }
        // An accepted request shows on the long poll at once (the run's first step, or the
        // daemon's stop): a daemon that stays silent has not started the run.
        startWait = loop.addTimer(kRunStartWait, [&] {
            if (context.sawChange || context.exitStatus) {
                return;
            }
            say(stderr, "Error: the update did not start!\n\n");
            finish(context, kExitFailure);
        });
    } else if (const auto status =
                   tu_output_status(context.printer, context.message.status, stdout, stderr)) {
        return *status;
    }
    loop.run();
    pollSource.remove();
    return context.exitStatus.value_or(kExitOk);
}

} // namespace tavrel::tavrelupdate
