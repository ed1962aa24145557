/*
 * Turns each kind of entry into text and passes it through vg_log_write, which feeds the server
 * log first and then, if the setting allows, the system log. Entries with arguments are filled by
 * buildOrStop, which ends the process when a frame cannot be filled, while the general and debug
 * writers fall back to the unfilled format. Configuration has to come before vg_log_start, because
 * start reads the debug setting once to fix the system log's filter.
 */
#include "onaccess/vg_log.h"

#include "clients/serverlog/server_log.h"
#include "onaccess/vg_exit.h"
#include "onaccess/vg_jdf.h"
#include "onaccess/vg_monitor.h"
#include "onaccess/vg_notify.h"
#include "onaccess/wall_clock.h"
#include "platform/log/client.h"
#include "platform/plist/utf8.h"

#include <array>
#include <cstring>
#include <ctime>
#include <mutex>

namespace tavrel::onaccess {
namespace {

constexpr std::uint32_t kResultEncrypted = 0x80040212u;
constexpr std::uint32_t kResultCorrupt = 0x8004021Au;

// Written on the main thread before any worker starts and after every worker stopped, read by
// any thread in between.
struct vg_log_state {
    std::shared_ptr<const MessageTable> table;
    std::unique_ptr<log::Client> client;
    log::Level filter = log::Level::Notice; // most verbose level the system log receives
    vg_log_settings settings;
    std::mutex noticeMutex; // one version notice at a time: they share the data-file lister
};

vg_log_state& logState() {
    static vg_log_state writer;
    return writer;
}

// Calling an empty std::function would throw, so it is tested before the call.
bool setting(const std::function<bool()>& read) {
    return read && read();
}

// The view points into the message table or, on a miss, at the key itself, so the key must outlive
// the result; the callers here pass literals.
std::string_view frame(std::string_view key) {
    return vg_notify_resource(logState().table.get(), key);
}

[[noreturn]] void cannotBuild(std::string_view debugMessage, std::string_view stopMessage) {
    vg_log_debug(debugMessage);
    vg_exit(kStartFailureStatus, stopMessage);
}

// Returns only when the format could be filled; otherwise cannotBuild ends the process, so the
// dereference at the end has a value.
template <typename... Args>
std::string buildOrStop(std::string_view debugMessage, std::string_view stopMessage,
                        std::string_view format, const Args&... args) {
    auto text = formatMessageWith(format, args...);
    if (!text) {
        cannotBuild(debugMessage, stopMessage);
    }
    return *text;
}

// "/a/b/x.dat" gives "x.dat"; a name without a slash is returned whole, and one ending in a slash
// gives an empty string.
std::string lastComponent(const char* name) {
    const std::string_view whole(name);
    const std::size_t slash = whole.rfind('/');
    return std::string(slash == std::string_view::npos ? whole : whole.substr(slash + 1));
}

// Adds every data file (type 0) the enumerator lists to the lister; a failing question skips
// that item.
void listDataFiles(OrvexEnumerator* enumerator) {
    // Starts from the first item even if the enumerator has been read before.
    enumerator->slots->Reset(enumerator);
    for (;;) {
        void* item = nullptr;
        std::uint32_t fetched = 0;
        // Asks for one item at a time; any result other than ORVEX_S_OK, even a non-negative one,
        // ends the listing.
        if (enumerator->slots->Next(enumerator, 1, &item, &fetched) != ORVEX_S_OK ||
            item == nullptr) {
            return;
        }
        auto* details = static_cast<OrvexJdfDetails*>(item);
        std::uint32_t type = 0;
        const ORVEX_RESULT typeResult = details->slots->GetType(details, &type);
        if (typeResult < 0) {
            vg_log_debug("vg_log_notice: GetType failed: 0x%08lx", typeResult);
        } else if (type == 0) {
            std::array<char, 1024> name{};
            std::uint32_t length = 0;
            std::uint32_t jdfState = 0;
            const ORVEX_RESULT nameResult =
                details->slots->GetName(details, name.size(), name.data(), &length);
            if (nameResult < 0) {
                vg_log_debug("vg_log_notice: GetName failed: 0x%08lx", nameResult);
            } else if (const ORVEX_RESULT stateResult =
                           details->slots->GetState(details, &jdfState);
                       stateResult < 0) {
                vg_log_debug("vg_log_notice: GetState failed: 0x%08lx", stateResult);
            } else {
                // Should GetName fill all 1024 bytes, this still ends the text inside the buffer,
                // which lastComponent relies on to find its length.
                name.back() = '\0';
                InsertJDF(lastComponent(name.data()), jdfState);
            }
        }
        // Reached on the failure branches too, since none of them leaves the loop body early; a
        // continue or return added above would leak the item.
        details->slots->Release(details);
    }
}

} // namespace

void vg_log_configure(vg_log_settings settings) {
    logState().settings = std::move(settings);
}

void vg_log_start(std::shared_ptr<const MessageTable> table) {
    vg_log_state& writer = logState();
    writer.table = std::move(table);
    writer.client = std::make_unique<log::Client>("com.tavrel.vigimon", "com.tavrel.vigimon",
                                                  log::Options::None);
    // Read once, whereas vg_log_debug_enabled asks again for each entry. If debug messages are
    // switched on after start, their entries reach the server log, but the filter here stays at
    // Notice and keeps them out of the system log.
    writer.filter =
        setting(writer.settings.logDebugMessages) ? log::Level::Debug : log::Level::Notice;
}

// The settings and the filter survive. Later entries still reach the server log, with frames in
// their untranslated form because the table is gone.
void vg_log_stop() {
    logState().table.reset();
    logState().client.reset();
}

void vg_log_update() {
    // The system log's filter stays as it was set at start.
}

void vg_log_write(log::Level level, std::string_view text) {
    vg_log_state& writer = logState();
    tavrel_server_logmessage(text, 1);
    if (!setting(writer.settings.logIntoSyslog)) {
        return;
    }
    // A larger number is less severe: with the filter at Notice (5), Debug (7) is dropped and
    // Error (3) passes. Without a client no filter applies.
    if (writer.client && static_cast<int>(level) > static_cast<int>(writer.filter)) {
        return;
    }
    // What UTF-8 cannot carry becomes "?", as it does for the scan server.
    const std::string line = pl::replaceInvalidUtf8(text);
    asl_log_separate_lines(writer.client.get(), level, line.c_str());
}

void vg_log_logv(log::Level level, std::string_view format,
                 std::span<const FormatArgument> arguments) {
    const auto text = formatMessage(format, arguments);
    // Both branches yield a view, of the filled string or of the format, and both outlive the
    // write.
    vg_log_write(level, text ? *text : format);
}

bool vg_log_debug_enabled() {
    return setting(logState().settings.logDebugMessages);
}

// Does not test the debug setting itself; the vg_log_debug template does so before it builds the
// arguments, so a direct caller has to test it first.
void vg_log_debugv(std::string_view format, std::span<const FormatArgument> arguments) {
    const auto filled = formatMessage(format, arguments);
    // No date of our own: the scan server puts its time on every line of the product log, and
    // the system log times each message.
    vg_log_write(log::Level::Debug, filled ? std::string_view(*filled) : format);
}

void vg_log_info(std::string_view message, int counters) {
    const std::time_t now = vg_wall_clock_now();
    std::tm local{};
    ::localtime_r(&now, &local);
    // tm_mon counts from 0 and vg_notify_month from 1; likewise tm_year counts from 1900, so 124
    // is printed as 2024.
    const std::string_view month = vg_notify_month(local.tm_mon + 1);
    std::string text;
    if (counters == 1) {
        std::uint32_t items = 0;
        std::uint32_t threats = 0;
        std::uint32_t errors = 0;
        // The monitor checks its thread, so an entry with counters belongs on the main thread.
        vg_ipc_snapshot(&items, &threats, &errors);
        text = buildOrStop("vg_log_info: CFStringCreateWithFormat failed",
                           "vg_log_info CFStringCreateWithFormat",
                           frame("Info:\t%1$@ at %2$02d:%3$02d on %4$02d %5$@ %6$04d\n\t%7$d items "
                                 "scanned, %8$d threats detected, %9$d issues\n\n"),
                           message, local.tm_hour, local.tm_min, local.tm_mday, month,
                           local.tm_year + 1900, items, threats, errors);
    } else {
        text = buildOrStop("vg_log_info: CFStringCreateWithFormat failed",
                           "vg_log_info CFStringCreateWithFormat",
                           frame("Info:\t%1$@ at %2$02d:%3$02d on %4$02d %5$@ %6$04d\n\n"), message,
                           local.tm_hour, local.tm_min, local.tm_mday, month, local.tm_year + 1900);
    }
    vg_log_write(log::Level::Notice, text);
}

// Only nullopt selects the one-line frame; an empty detail still gets the two-line frame.
void vg_log_warn(std::string_view message, std::optional<std::string_view> detail) {
    const std::string text =
        detail ? buildOrStop("vg_log_warn - CFStringCreateWithFormat failed",
                             "vg_log_warn CFStringCreateWithFormat",
                             frame("Warning:\t%1$@\n\t%2$@\n\n"), message, *detail)
               : buildOrStop("vg_log_warn - CFStringCreateWithFormat failed",
                             "vg_log_warn CFStringCreateWithFormat", frame("Warning:\t%1$@\n\n"),
                             message);
    vg_log_write(log::Level::Warning, text);
}

void vg_log_error(const vg_event& event, std::string_view message, std::string_view detail) {
    constexpr std::string_view kDebug = "vg_log_error: CFStringCreateWithFormat failed";
    constexpr std::string_view kStop = "vg_log_error CFStringCreateWithFormat";
    // The length is bounded by the array, so a path that fills it without a terminator is not read
    // past its end.
    const std::string_view path(event.path, ::strnlen(event.path, sizeof event.path));
    std::string text;
    if (event.engineResult == kResultEncrypted) {
        text = buildOrStop(kDebug, kStop, frame("Encrypted file: %s"), path);
    } else if (event.engineResult == kResultCorrupt) {
        text = buildOrStop(kDebug, kStop, frame("Corrupt file: %s"), path);
    } else {
        text = buildOrStop(kDebug, kStop, frame("Error:\t%1$@\n\t%2$@\n\n"), message, detail);
    }
    vg_log_write(log::Level::Error, text);
}

void vg_log_fatal(std::string_view messageFormat, std::string_view detail, std::uint32_t code) {
    constexpr std::string_view kDebug = "vg_log_fatal: CFStringCreateWithFormat failed";
    constexpr std::string_view kStop = "vg_log_fatal  CFStringCreateWithFormat";
    // The code goes in first, so a message ending in "[0x%08lx]" becomes, for 0x80040201,
    // "[0x80040201]"; the result is then an argument of the outer frame.
    const std::string message = buildOrStop(kDebug, kStop, messageFormat, code);
    vg_log_write(
        log::Level::Error,
        buildOrStop(kDebug, kStop, frame("Fatal Error:\t%1$@\n\t%2$@\n\n"), message, detail));
}

void vg_log_notice(std::string_view versionLine, std::string_view detectionLine,
                   OrvexEnumerator* enumerator) {
    // The lister's own mutex covers single calls only. This lock spans clear, fill and list, so
    // two notices cannot mix their files.
    std::lock_guard lock(logState().noticeMutex);
    vg_log_write(log::Level::Notice, frame("Tavrel Anti-Virus\n"));
    vg_log_write(log::Level::Notice, buildOrStop("vg_log_notice: CFStringCreateWithFormat failed",
                                                 "vg_log_notice CFStringCreateWithFormat",
                                                 "%1$@\n%2$@\n\n", versionLine, detectionLine));
    // Runs even without an enumerator, so files from an earlier notice are not listed again.
    ClearJDFLister();
    if (enumerator != nullptr) {
        listDataFiles(enumerator);
    }
    const auto listing = ListJDF();
    if (listing && !listing->empty()) {
        vg_log_write(log::Level::Notice, *listing);
    }
}

} // namespace tavrel::onaccess
