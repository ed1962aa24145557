/*
 * Carries detections and scan errors from the threads that find them to the main thread, where
 * they become server messages, monitor counts and, for errors, log entries. Posting copies the
 * path into an event and queues it under a mutex; a run-loop task takes one event and hands it to
 * vg_notify_callback outside the lock. A short-lived list of kind and path pairs holds back
 * repeats. vg_notify_start has to run first, on a thread with a run loop; until then posted events
 * are only counted as dropped. Fatal, warning, info and notice entries bypass the queue.
 */
#include "onaccess/vg_notify.h"

#include "clients/scanserver/notification_record.h"
#include "clients/serverlog/server_log.h"
#include "onaccess/vg_exit.h"
#include "onaccess/vg_monitor.h"
#include "onaccess/vg_server.h"
#include "onaccess/wall_clock.h"
#include "platform/paths/paths.h"
#include "platform/plist/utf8.h"
#include "platform/runloop/run_loop.h"
#include "platform/runloop/thread_affinity.h"

#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <sys/stat.h>

namespace tavrel::onaccess {
namespace {

constexpr std::uint32_t kResultZipBomb = 0x80040231u;
constexpr std::size_t kLoggedKeyMax = 255;
// In seconds, with the last one included: an entry made at 100 expires at 102, still matches at
// 102 and is stale from 103, because only expiry < now counts as stale.
constexpr std::time_t kRepeatWindow = 2;

constexpr std::string_view kVirusKind = "VIRUS";
constexpr std::string_view kErrorKind = "ERROR";

// These are lookup keys for the message table as well as the text shown when it has no entry, so
// they must match the table's keys letter for letter.
constexpr std::string_view kMonthKeys[12] = {"January",   "Feburary", "March",    "April",
                                             "May",       "June",     "July",     "August",
                                             "September", "October",  "November", "December"};

struct RepeatEntry {
    std::time_t expiry; // seconds since 1970
    std::string kind;
    std::string path;
};

// The queue between the workers and the main thread.
struct EventQueue {
    std::mutex mutex; // guards every field
    std::deque<std::unique_ptr<vg_event>> events;
    RunLoopRef mainLoop;
    // True only between vg_notify_start and vg_notify_stop; posts outside that span are dropped.
    bool accepting = false;
    // True while a drain task waits in the run loop, so a burst of posts adds one task and not one
    // per event.
    bool drainPosted = false;
    // Events refused because the queue was closed or full, counted since the last start.
    std::size_t dropped = 0;
};

struct vg_notify_state {
    // Set at start before the workers run and dropped at stop after they ended; read from any
    // thread in between.
    std::shared_ptr<const MessageTable> table;
    // Main thread only.
    std::list<RepeatEntry> repeats;
    EventQueue queue;
    ThreadAffinity mainThread; // bound by vg_notify_start
};

vg_notify_state& notifyState() {
    static vg_notify_state dispatcher;
    return dispatcher;
}

// The dispatcher's own work and the repeat list.
vg_notify_state& mainThreadState(CallSite where = CallSite::current()) {
    vg_notify_state& s = notifyState();
    s.mainThread.check(where);
    return s;
}

std::string_view resource(std::string_view key) {
    return vg_notify_resource(notifyState().table.get(), key);
}

// Declared early because the drain task and the function that posts it refer to each other.
void handleNextEvent();

// Called with queue.mutex held.
void postDrainLocked(EventQueue& queue) {
    if (queue.drainPosted) {
        return;
    }
    // The result of post becomes the flag: if the loop refuses the task, the flag stays false and
    // the next queued event tries again.
    queue.drainPosted = queue.mainLoop.post([] { handleNextEvent(); });
}

// One event per run-loop task, so that the loop serves its sockets and signals between events
// of a burst.
void handleNextEvent() {
    EventQueue& queue = mainThreadState().queue;
    std::unique_ptr<vg_event> event;
    {
        std::lock_guard lock(queue.mutex);
        // This task is now running, so the flag must fall before postDrainLocked is called below;
        // left set, it would block every further drain and stall the queue.
        queue.drainPosted = false;
        // A task posted before vg_notify_stop can still run after it and then finds the queue
        // closed.
        if (!queue.accepting || queue.events.empty()) {
            return;
        }
        event = std::move(queue.events.front());
        queue.events.pop_front();
        // The next task is posted before this event is handled, so three queued events take three
        // separate tasks.
        if (!queue.events.empty()) {
            postDrainLocked(queue);
        }
    }
    // Runs without the lock, so workers can go on posting while the event is logged and sent.
    vg_notify_callback(*event);
}

void postEvent(std::unique_ptr<vg_event> event) {
    EventQueue& queue = notifyState().queue;
    {
        std::lock_guard lock(queue.mutex);
        // A full queue refuses the new event and keeps the older ones.
        if (queue.accepting && queue.events.size() < kMaxQueuedEvents) {
            queue.events.push_back(std::move(event));
            postDrainLocked(queue);
            return;
        }
        ++queue.dropped;
    }
    // The event is moved from only on the branch that returns, so its path is still valid here.
    // The entry is written after the lock is released.
    vg_log_debug("vg_notify_post: event for %s dropped", event->path);
}

std::unique_ptr<vg_event> makeEvent(vg_event_kind kind, std::string_view path) {
    auto event = std::make_unique<vg_event>();
    event->kind = static_cast<std::uint32_t>(kind);
    // The event needs its own copy of the path, since it is handled after the caller's view may
    // have gone.
    notification::copyText(event->path, sizeof event->path, path);
    return event;
}

void dispatchDetection(vg_event& event) {
    const std::string_view path(event.path, ::strnlen(event.path, sizeof event.path));
    // Asked once before the loop, so that all threats of one event are treated alike: a new file
    // with three threats gives three server messages and raises the counter by three, a repeated
    // file gives none.
    const bool seen = vg_notify_seen(kVirusKind, path);
    std::unique_ptr<vg_threat_descriptor> threat = std::move(event.threats);
    while (threat) {
        if (!seen) {
            vg_server_virus(path, threat->location, threat->type, threat->name, threat->flags,
                            vg_notify_action_code(*threat), threat->subtype, threat->longName);
            vg_ipc_update(kMonitorKindThreat, path);
        }
        // Detaches the rest of the list before the finished node is deleted, so a long list is
        // freed node by node and not through nested destructors.
        threat = std::move(threat->next);
    }
    vg_notify_add(kVirusKind, path);
}

void dispatchScanError(vg_event& event) {
    const std::string_view path(event.path, ::strnlen(event.path, sizeof event.path));
    // A repeat ends here, before anything is logged, sent or counted; the check has also extended
    // the entry's time.
    if (vg_notify_seen(kErrorKind, path)) {
        return;
    }
    vg_notify_add(kErrorKind, path);
    const auto reason = notification::scanErrorReasonForEngineResult(event.engineResult);
    // An unlisted result is still reported to the user with the reason text it was given; the
    // debug entry only records the number.
    if (!reason.listed) {
        vg_log_debug("vg_notify_callback: Unexpected error: [0x%08lx]", event.engineResult);
    }
    // The cleaned path goes into the message and to the server, while the repeat list and the
    // monitor keep the path as received, so that later events for the file compare equal.
    const std::string normalized = vg_notify_path(path);
    const auto message =
        formatMessageWith(resource(event.engineResult == kResultZipBomb ? "Aborted checking %@"
                                                                        : "Could not scan %@"),
                          normalized);
    if (!message) {
        vg_log_debug("vg_notify_callback: CFStringCreateWithFormat failed");
        vg_exit(kStartFailureStatus, "vg_notify_callback CFStringCreateWithFormat");
    }
    vg_log_error(event, *message, resource(reason.reason));
    vg_server_error(normalized, event.engineResult);
    vg_ipc_update(kMonitorKindError, path);
}

struct FixedMessage {
    std::string_view message;
    std::optional<std::string_view> detail;
};

constexpr std::string_view kCannotContinue = "Tavrel Anti-Virus cannot continue";
constexpr std::string_view kContinuingWithoutAllData =
    "Tavrel Anti-Virus is continuing but does not have all the data needed for full virus "
    "protection";

// Returns a string that is first a key for the message table and then a format. Kind 1 ignores the
// result; other kinds choose by it, and a result not listed gets the general text, whose
// placeholder shows the code.
std::string_view fatalMessage(std::uint32_t kind, std::uint32_t engineResult) {
    if (kind == 1) {
        return "Unable to configure virus detection engine [0x%08lx]";
    }
    switch (engineResult) {
    case 0x0004021Fu:
        return "Unable to create temporary folder used for scanning compressed files";
    case 0x80040220u:
        return "The main virus data file is missing";
    case 0x8004022Du:
        return "At least one virus data file is missing";
    case 0x8004022Fu:
        return "The virus data is corrupt";
    default:
        return "Unable to initialise virus detection engine [0x%08lx]";
    }
}

// Kind 1 gives its warning whatever the result. Kind 0 knows just the three results below, so
// 0x8004022F, which fatalMessage lists, gives nullopt here, as does any other kind.
std::optional<FixedMessage> warningMessage(std::uint32_t kind, std::uint32_t engineResult) {
    if (kind == 1) {
        return FixedMessage{"Unable to configure virus detection engine correctly",
                            "Tavrel Anti-Virus is continuing but files may not be scanned as "
                            "expected"};
    }
    if (kind != 0) {
        return std::nullopt;
    }
    switch (engineResult) {
    case 0x00040230u:
        return FixedMessage{"The virus data is corrupt", kContinuingWithoutAllData};
    case 0x0004022Eu:
        return FixedMessage{"At least one virus data file is missing", kContinuingWithoutAllData};
    case 0x0004021Eu:
        return FixedMessage{"Some virus data files could not be loaded", kContinuingWithoutAllData};
    default:
        return std::nullopt;
    }
}

} // namespace

// Tries the requested language, then English. A null result is usable: vg_notify_resource then
// answers every lookup with its key, so the daemon still runs with English texts.
std::shared_ptr<const MessageTable> vg_notify_load_table(std::string_view language) {
    const std::string bundle = paths::resolve(paths::kVigimonBundle);
    struct stat status {};
    if (::stat(bundle.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        vg_log_debug("vg_notify_start: CFBundleCreate failed");
        return nullptr;
    }
    // The language names a folder: only a plain localization name may.
    std::optional<pl::Dictionary> dictionary = serverlog::loadLocalizedStrings(bundle, language);
    if (!dictionary) {
        dictionary = serverlog::loadLocalizedStrings(bundle, "en");
    }
    if (!dictionary) {
        vg_log_debug("vg_notify_start: CFBundleCopyResourceURLForLocalization failed");
        return nullptr;
    }
    auto table = std::make_shared<MessageTable>();
    for (const auto& [key, value] : *dictionary) {
        const std::string* text = value.ifString();
        // Values that are not strings are passed over, and their keys fall back to themselves on
        // lookup.
        if (text == nullptr) {
            continue;
        }
        // A translation that fills other arguments than its key would print garbage or fail
        // to build at the worst moment; the English key stands in for it.
        if (!sameSpecifiers(key, *text)) {
            vg_log_debug("vg_notify_start: translation refused for: %s", key);
            continue;
        }
        table->emplace(key, *text);
    }
    return table;
}

void vg_notify_start() {
    RunLoop* loop = RunLoop::current();
    if (loop == nullptr) {
        vg_log_debug("vg_notify_start: CFMachPortCreate failed");
        vg_exit(kStartFailureStatus, "vg_notify_start CFMachPortCreate");
    }
    // Must come before anything that goes through mainThreadState, which checks against the thread
    // bound here.
    notifyState().mainThread.bindToCurrentThread();
    notifyState().table = vg_notify_load_table(QDMCopySystemLoggingLanguage());
    // The log writer shares this table, so it starts after the load. The queue opens last, when
    // both the table and the writer are ready for the first event.
    vg_log_start(notifyState().table);
    EventQueue& queue = notifyState().queue;
    std::lock_guard lock(queue.mutex);
    queue.mainLoop = loop->ref();
    queue.accepting = true;
    queue.drainPosted = false;
    queue.dropped = 0;
}

void vg_notify_stop() {
    vg_log_stop();
    mainThreadState().repeats.clear();
    std::deque<std::unique_ptr<vg_event>> left;
    {
        EventQueue& queue = notifyState().queue;
        std::lock_guard lock(queue.mutex);
        // Closing the queue and emptying it happen under one lock, so no event can be added in
        // between. Events still waiting are discarded without being reported.
        queue.accepting = false;
        queue.mainLoop = RunLoopRef{};
        left.swap(queue.events);
    }
    // Freed here, outside the lock, with their threat lists.
    left.clear();
    notifyState().table.reset();
}

void vg_notify_update() {
    // Called only for its thread check; the returned state is not needed.
    mainThreadState();
    vg_log_update();
}

// Gives a shared owner, so a caller's table outlives vg_notify_stop; null before start or when
// loading failed.
std::shared_ptr<const MessageTable> vg_notify_table() {
    return notifyState().table;
}

// Takes over the threat list; if the event is dropped, the list is freed with it.
void vg_notify_virus(std::string_view path, std::unique_ptr<vg_threat_descriptor> threats) {
    auto event = makeEvent(vg_event_kind::Detection, path);
    event->threats = std::move(threats);
    postEvent(std::move(event));
}

void vg_notify_error(std::string_view path, std::uint32_t engineResult) {
    auto event = makeEvent(vg_event_kind::ScanError, path);
    event->engineResult = engineResult;
    postEvent(std::move(event));
}

std::size_t vg_notify_queued_count() {
    std::lock_guard lock(notifyState().queue.mutex);
    return notifyState().queue.events.size();
}

std::size_t vg_notify_dropped_count() {
    std::lock_guard lock(notifyState().queue.mutex);
    return notifyState().queue.dropped;
}

// The view points into the table or at the key passed in, so both must outlive its use. A null
// table counts as a miss.
std::string_view vg_notify_resource(const MessageTable* table, std::string_view key) {
    if (table != nullptr) {
        if (const auto found = table->find(key); found != table->end()) {
            return found->second;
        }
    }
    // A miss can be reported from here without recursion, because debug entries look up no frame.
    // Only the logged copy of the key is shortened; the whole key is returned.
    vg_log_debug("vg_notify_resource: CFDictionaryGetValue failed for: %s",
                 key.substr(0, kLoggedKeyMax));
    return key;
}

// Counts from 1, so 3 selects index 2, "March"; a month outside 1 to 12 ends the process.
std::string_view vg_notify_month(int month) {
    if (month < 1 || month > 12) {
        vg_log_debug("vg_notify_month: switch");
        vg_exit(kStartFailureStatus, "vg_notify_month switch");
    }
    return resource(kMonthKeys[month - 1]);
}

// Besides answering, this purges stale entries and renews the match, so the window slides: a file
// added at 100 and met again at 102 and 104 stays suppressed, as its expiry moves from 102 to 104
// to 106.
bool vg_notify_seen(std::string_view kind, std::string_view path) {
    const std::time_t now = vg_wall_clock_now();
    bool seen = false;
    auto& repeats = mainThreadState().repeats;
    for (auto entry = repeats.begin(); entry != repeats.end();) {
        if (entry->expiry < now) {
            // erase returns the following entry, so the loop must not advance again.
            entry = repeats.erase(entry);
            continue;
        }
        // Only the first match is renewed; the loop still runs on to purge the remaining stale
        // entries.
        if (!seen && entry->kind == kind && entry->path == path) {
            entry->expiry = now + kRepeatWindow;
            seen = true;
        }
        ++entry;
    }
    return seen;
}

void vg_notify_add(std::string_view kind, std::string_view path) {
    const std::time_t now = vg_wall_clock_now();
    auto& repeats = mainThreadState().repeats;
    // Reuses a stale entry in place if there is one. Both dispatchers call vg_notify_seen first,
    // which purges the list, so one turns up here only if the clock has moved on since.
    for (RepeatEntry& entry : repeats) {
        if (entry.expiry < now) {
            entry = RepeatEntry{now + kRepeatWindow, std::string(kind), std::string(path)};
            return;
        }
    }
    repeats.push_front(RepeatEntry{now + kRepeatWindow, std::string(kind), std::string(path)});
}

std::string vg_notify_path(std::string_view path) {
    return pl::replaceInvalidUtf8(path);
}

// Action 0 is refined by fileAction through the table: 1 gives 3 and 4 gives 9. A fileAction of 7
// or more, or an unknown action, gives 0 with a debug entry, while fileAction 0 gives 0 without
// one.
std::int32_t vg_notify_action_code(const vg_threat_descriptor& threat) {
    static constexpr std::int32_t kFileActionCodes[] = {0, 3, 2, 4, 9, 8, 10};
    switch (threat.action) {
    case 0:
        if (threat.fileAction < std::size(kFileActionCodes)) {
            return kFileActionCodes[threat.fileAction];
        }
        break;
    case 1:
        return 1;
    case 2:
        return 7;
    case 3:
        return 6;
    default:
        break;
    }
    vg_log_debug("vg_notify_callback: switch failed");
    return 0;
}

// Uses the event up: a detection moves its threat list out, so a second call with the same event
// would report no threats. A kind handled by neither case does nothing.
void vg_notify_callback(vg_event& event) {
    switch (static_cast<vg_event_kind>(event.kind)) {
    case vg_event_kind::Detection:
        dispatchDetection(event);
        return;
    case vg_event_kind::ScanError:
        dispatchScanError(event);
        return;
    }
}

void vg_notify_fatal(std::uint32_t kind, std::uint32_t engineResult, bool flag) {
    // The text is localized while it still holds its placeholder, because that is the form the
    // table's keys have; vg_log_fatal fills in the code afterwards.
    vg_log_fatal(resource(fatalMessage(kind, engineResult)), resource(kCannotContinue),
                 engineResult);
    vg_server_fatal(flag);
}

void vg_notify_warn(std::uint32_t kind, std::uint32_t engineResult) {
    const auto warning = warningMessage(kind, engineResult);
    if (!warning) {
        // Protection goes on: an unknown warning is no reason to stop scanning.
        vg_log_debug("vg_notify_warn: switch");
        return;
    }
    if (warning->detail) {
        vg_log_warn(resource(warning->message), resource(*warning->detail));
    } else {
        vg_log_warn(resource(warning->message), std::nullopt);
    }
}

// Chooses its text as a fatal start failure of kind 0 would, but writes it as a warning. A message
// that cannot be built costs only this entry and does not end the process.
void vg_notify_reload_failed(std::uint32_t engineResult) {
    const auto message = formatMessageWith(resource(fatalMessage(0, engineResult)), engineResult);
    if (!message) {
        vg_log_debug("vg_notify_reload_failed: CFStringCreateWithFormat failed");
        return;
    }
    vg_log_warn(*message, resource(kContinuingWithoutAllData));
}

void vg_notify_info(int which) {
    switch (which) {
    case 0:
        vg_log_info(resource("On-access scanner started"), 0);
        return;
    case 1:
        // The 1 asks for the counters, so the items total has to be set through
        // vg_ipc_set_items_scanned before this call and the counters reset only after it.
        vg_log_info(resource("On-access scanner stopped"), 1);
        return;
    default:
        vg_log_debug("vg_notify_info: switch request");
        vg_exit(kStartFailureStatus, "vg_notify_info switch");
    }
}

void vg_notify_notice(std::string_view version, int day, int month, int year,
                      std::uint32_t threatCount, OrvexEnumerator* enumerator) {
    // The version text is read as ASCII.
    std::string ascii(version);
    for (char& c : ascii) {
        if (static_cast<unsigned char>(c) > 0x7F) {
            c = '?';
        }
    }
    // Version "5.1" with day 5, month 3 and year 2024 gives "Version 5.1, 05 March 2024" when
    // untranslated; a translation may reorder the numbered arguments.
    const auto versionLine = formatMessageWith(resource("Version %1$@, %2$02d %3$@ %4$04d"), ascii,
                                               day, vg_notify_month(month), year);
    const auto detectionLine = formatMessageWith(
        resource("Includes detection for %d viruses, trojans and worms"), threatCount);
    if (!versionLine || !detectionLine) {
        vg_log_debug("vg_notify_notice: CFStringCreateWithFormat failed");
        vg_exit(kStartFailureStatus, "vg_notify_notice CFStringCreateWithFormat");
    }
    vg_log_notice(*versionLine, *detectionLine, enumerator);
}

} // namespace tavrel::onaccess
