/*
 * Keeps weekly scans in memory, by identifier, and launches the scan program when one falls due.
 * Definitions from the scan folders and direct calls both end in scheduleScanWithName, which makes
 * one task for each valid pair of day and time. A single timer serves all scans: it is set to the
 * earliest fire date, launchDueScans moves the due tasks on by weeks, sets the timer again and
 * then launches. This rests on each entry's tasks being sorted by fire date and on armTimer
 * running after tasks change. Calls that change the schedule check their thread affinity first.
 */
#include "scanserver/scheduler/tollmark.h"

#include "clients/scanserver/tollmark_protocol.h"
#include "foundation/logger/logger.h"
#include "outside/scankit/scan_archive.h"
#include "platform/notify/distributed_center.h"
#include "platform/paths/paths.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace tavrel::scheduler {
namespace {

// New schedules count from a little ahead of now, so that a time a few seconds away fires next
// week rather than while its definition is still being written.
constexpr auto kScheduleLeadTime = std::chrono::seconds(5);

void logLine(const std::string& text) {
    tavrellogger_log(log::Level::Notice, text);
}

// Turns a plist value into text for log lines. Kinds other than text, date and integer give a
// fixed placeholder, so a malformed argument can still be logged.
std::string describe(const pl::Value& value) {
    if (const std::string* text = value.ifString()) {
        return *text;
    }
    if (const auto date = value.ifDate()) {
        return dateDescription(std::chrono::system_clock::from_time_t(0) +
                               std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                   std::chrono::duration<double>(date->unixTime())));
    }
    if (const auto integer = value.ifInteger()) {
        return std::to_string(*integer);
    }
    return "<not a text>";
}

// "(first, second)": how argument lists and user info show in log lines.
template <typename Range, typename Show>
std::string listDescription(const Range& items, Show show) {
    std::string text = "(";
    for (const auto& item : items) {
        // The bracket is the one character there before the first item, so a longer text means
        // that a separator is due.
        if (text.size() > 1) {
            text += ", ";
        }
        text += show(item);
    }
    return text + ")";
}

// Fills up with blanks and never shortens: "Monday" at width 9 gets three, while a text of 9 or
// more comes back whole.
std::string padded(const std::string& text, std::size_t width) {
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// Puts the earliest task at the front, where armTimer looks for it. The stable sort leaves tasks
// with equal dates in the order they had.
void sortTasks(KVQScanEntry& entry) {
    std::stable_sort(entry.scheduledTasks_.begin(), entry.scheduledTasks_.end(),
                     [](const KVQScheduleEntry& a, const KVQScheduleEntry& b) {
                         return a.fireDate_ < b.fireDate_;
                     });
}

// Gives null for a missing key and for a value of another type alike, so after one null check the
// caller may dereference the matching accessor. The pointer leads into the dictionary and is good
// as long as that lives.
const pl::Value* field(const pl::Dictionary& definition, std::string_view key, pl::Type type) {
    const auto found = definition.find(std::string(key));
    return found != definition.end() && found->second.type() == type ? &found->second : nullptr;
}

} // namespace

std::string KVQScheduleEntry::description() const {
    return day_ + " | " + time_.description() + " | " + dateDescription(fireDate_) + " | " +
           listDescription(userInfo_, [](const auto& item) {
               return item.first + " = " + describe(item.second);
           });
}

std::string KVQScanEntry::description() const {
    return scanName_ + " | " +
           listDescription(scheduledTasks_, [](const auto& task) { return task.description(); });
}

// timer_ is built from environment_.clock, so environment_ has to be declared before it in the
// class. The post function, program path and folder source get working defaults when left empty,
// which lets tests replace them singly.
KVQTollmark::KVQTollmark(RunLoop& loop, Environment environment)
    : loop_(loop), environment_(std::move(environment)),
      timer_(loop, environment_.clock, [this] { launchDueScans(); }) {
    if (!environment_.post) {
        environment_.post = [](std::string_view name, const pl::Dictionary& userInfo) {
            std::string error;
            // A failed post is logged and otherwise ignored; the schedule does not depend on
            // anyone hearing of it.
            if (!notify::DistributedNotificationCenter::defaultCenter().post(name, {}, userInfo,
                                                                             &error)) {
                logLine("cannot post " + std::string(name) + ": " + error);
            }
        };
    }
    if (environment_.kinboltPath.empty()) {
        environment_.kinboltPath = paths::resolve(kKinboltPath);
    }
    if (!environment_.scanFolders) {
        environment_.scanFolders = scanFolderPaths;
    }
}

// Unloading cancels the timer, whose callback holds a pointer to this object.
KVQTollmark::~KVQTollmark() {
    affinity_.check();
    connection_.reset();
    unloadScheduledScans();
}

// Rebuilds the schedule from the files alone: scans that no definition names any more are gone
// afterwards, including those scheduled by call. The old entries are copied first, because
// unloading wipes the dates that rescheduling compares against.
void KVQTollmark::reloadScheduledScans() {
    affinity_.check();
    logLine("reloading scheduled scans...");
    // Read while the definitions are scheduled again, so that what they still say keeps its date.
    entriesBeforeReload_ = scanEntries_;
    unloadScheduledScans();
    for (const ScanDefinitionFile& file : scanDefinitionFiles(
             environment_.scanFolders(), [](const std::string&path, const std::string&why) {
                 logLine("Skipped scan definition " + path + ": " + why);
             })) {
        scheduleDefinition(file);
    }
    // Once emptied, old dates no longer count: a scan this reload dropped is treated as new if it
    // is scheduled later.
    entriesBeforeReload_.clear();
}

// During a reload the dates come from the saved copy, as the live entries start out empty; at
// other times the copy is empty and the live entries supply them. An unknown identifier gives an
// empty list.
std::vector<Date> KVQTollmark::pendingFireDates(const std::string& identifier) const {
    std::vector<Date> dates;
    for (const auto* entries : {&scanEntries_, &entriesBeforeReload_}) {
        if (const auto found = entries->find(identifier); found != entries->end()) {
            for (const KVQScheduleEntry& task : found->second.scheduledTasks_) {
                dates.push_back(task.fireDate_);
            }
        }
    }
    return dates;
}

void KVQTollmark::scheduleDefinition(const ScanDefinitionFile& file) {
    const pl::Dictionary& definition = file.definition;
    const pl::Value* name = field(definition, scankit::kScanNameKey, pl::Type::String);
    const pl::Value* identifier = field(definition, scankit::kScanIdentifierKey, pl::Type::String);
    const pl::Value* enabled =
        field(definition, scankit::kScanScheduleEnabledKey, pl::Type::Boolean);
    const pl::Value* days = field(definition, scankit::kScanScheduleDaysKey, pl::Type::Array);
    const pl::Value* times = field(definition, scankit::kScanScheduleTimesKey, pl::Type::Array);
    // The checks run left to right, so enabled is dereferenced after its null test. A definition
    // that is incomplete or switched off is passed over without a log line.
    if (name == nullptr || identifier == nullptr || enabled == nullptr || !*enabled->ifBool() ||
        days == nullptr || times == nullptr) {
        return;
    }
    // Root owns a scan from a folder without a user unless the file names another owner.
    uid_t owner = 0;
    if (file.folderUser) {
        // A user's folder holds that user's scans, whatever a file there claims.
        owner = *file.folderUser;
        // Entries were cleared at the start of the reload, so this finds scans from files read
        // earlier in the same pass. A repeated identifier with the same owner passes and replaces
        // the earlier scan.
        const auto taken = scanEntries_.find(*identifier->ifString());
        if (taken != scanEntries_.end() && taken->second.ownerUID_ != owner) {
            logLine("Skipped scan definition " + file.path +
                    ": its identifier belongs to another owner's scan");
            return;
        }
    } else if (const auto found = definition.find(std::string(scankit::kScanOwnerUIDKey));
               found != definition.end()) {
        const auto number = found->second.ifInteger();
        // A bad owner drops the whole definition instead of falling back to root. UINT32_MAX is
        // shut out too, since as a 32-bit uid_t it equals -1, which POSIX calls such as chown take
        // as "leave unchanged"; the highest owner accepted is 4294967294.
        if (!number || *number < 0 || *number >= static_cast<std::int64_t>(UINT32_MAX)) {
            return;
        }
        owner = static_cast<uid_t>(*number);
    }
    scheduleScanWithName(*name->ifString(), *identifier->ifString(), owner, *days->ifArray(),
                         *times->ifArray());
}

// Replaces whatever the identifier had before. Bad days and times are logged and left out, and the
// result is true even if none remain; the entry then exists without tasks and scanIsScheduled
// answers false.
bool KVQTollmark::scheduleScanWithName(const std::string& name, const std::string& identifier,
                                       uid_t ownerUID, const pl::Array& days,
                                       const pl::Array& times) {
    affinity_.check();
    // The owner is logged as a signed number, so 4294967294 shows as -2.
    logLine("scheduleScanWithName: " + name + " | " + identifier + " | " +
            std::to_string(static_cast<std::int32_t>(ownerUID)) + " | " +
            listDescription(days, describe) + " | " + listDescription(times, describe));
    // A task given again keeps the date it was waiting for, however near: a reload after a clock
    // set, a wake or a definition saved unchanged must not move a scan due in seconds a week on.
    const std::vector<Date> pending = pendingFireDates(identifier);
    // Comes after the pending dates are read, because it clears the tasks that hold them. It posts
    // nothing, so a replacement is announced once, as scheduled.
    if (scanIsScheduled(identifier)) {
        unscheduleScanWithIdentifier(identifier, PostNotification::No);
    }
    // Creates the entry or reuses the one kept from before, whose tasks are empty by now.
    KVQScanEntry& entry = scanEntries_[identifier];
    entry.scanName_ = name;
    entry.ownerUID_ = ownerUID;
    // Read once, so that all tasks of the scan are measured from the same moment.
    const Date now = environment_.clock->now();
    const Date base = now + kScheduleLeadTime;
    for (const pl::Value& day : days) {
        const std::string* dayName = day.ifString();
        const auto dayIndex = dayName != nullptr ? dayIndexOfName(*dayName) : std::nullopt;
        // Also taken for a value that is not text. The times are not looked at for such a day, so
        // a bad time is logged once per valid day.
        if (!dayIndex) {
            logLine("Invalid day '" + describe(day) +
                    "' encountered when scheduling scan with identifier:" + identifier);
            continue;
        }
        for (const pl::Value& timeValue : times) {
            const auto time = scankit::GJXTime::timeWithValue(timeValue);
            if (!time) {
                logLine("Invalid time format '" + describe(timeValue) +
                        "' encountered when scheduling scan with identifier:" + identifier);
                continue;
            }
            // At 09:00:00 the base is 09:00:05: a time of 09:00:10 today is taken, while 09:00:03
            // goes to next week.
            Date fireDate = fireDateForDay(*dayIndex, *time, base);
            // Counted from now without the lead. At 09:00:07 a task waiting for 09:00:10 finds
            // that date among the pending ones and keeps it, though the base of 09:00:12 has
            // passed it.
            if (const Date soonest = fireDateForDay(*dayIndex, *time, now);
                std::find(pending.begin(), pending.end(), soonest) != pending.end()) {
                fireDate = soonest;
            }
            // The identifier and owner travel with the task because launchScan gets nothing else.
            // Repeated days or times are not merged: "Monday" given twice makes two tasks.
            entry.scheduledTasks_.push_back(
                {*dayName, *time, fireDate,
                 pl::Dictionary{{"Identifier", identifier},
                                {"OwnerUID", static_cast<std::int64_t>(ownerUID)}}});
        }
    }
    // Must come before armTimer, which reads just the first task of an entry.
    sortTasks(entry);
    armTimer();
    post(kKVQScanScheduledNotification, identifier);
    return true;
}

// Changes the name in memory and nothing else: fire dates stay, no notification is posted, and a
// reload brings back the name in the file. An unknown identifier is ignored.
void KVQTollmark::renameScanWithIdentifier(const std::string& newName,
                                           const std::string& identifier) {
    affinity_.check();
    if (const auto found = scanEntries_.find(identifier); found != scanEntries_.end()) {
        found->second.scanName_ = newName;
    }
}

// False means that the identifier is unknown. For an entry whose tasks are already gone it still
// answers true and, if asked to, posts again.
bool KVQTollmark::unscheduleScanWithIdentifier(const std::string& identifier,
                                               PostNotification postNotification) {
    affinity_.check();
    logLine("unscheduleScanWithIdentifier: " + identifier);
    const auto found = scanEntries_.find(identifier);
    if (found == scanEntries_.end()) {
        return false;
    }
    // The entry stays, so its name is kept.
    found->second.scheduledTasks_.clear();
    // The timer may have been set for one of the tasks just removed, so it moves to the next scan
    // or stops.
    armTimer();
    if (postNotification == PostNotification::Yes) {
        post(kKVQScanUnscheduledNotification, identifier);
    }
    return true;
}

// An entry outlives its tasks, so finding one is not enough.
bool KVQTollmark::scanIsScheduled(const std::string& identifier) const {
    const auto found = scanEntries_.find(identifier);
    return found != scanEntries_.end() && !found->second.scheduledTasks_.empty();
}

std::vector<std::string> KVQTollmark::scheduledScanList() const {
    // Fields of 36 (an identifier), 25 (a date), 9 (a day name) and 8 (a time); longer values
    // push the rest of their line to the right.
    std::vector<std::string> lines;
    for (const auto& [identifier, entry] : scanEntries_) {
        // An unscheduled scan still gets a line, with blanks as wide as the date, day and time
        // columns.
        if (entry.scheduledTasks_.empty()) {
            lines.push_back(padded(identifier, 36) + " | " + std::string(25, ' ') + " | " +
                            std::string(9, ' ') + " | " + std::string(8, ' ') + " | " +
                            entry.scanName_);
            continue;
        }
        for (const KVQScheduleEntry& task : entry.scheduledTasks_) {
            lines.push_back(padded(identifier, 36) + " | " + dateDescription(task.fireDate_) +
                            " | " + padded(task.day_, 9) + " | " + task.time_.description() +
                            " | " + entry.scanName_);
        }
    }
    return lines;
}

// Looks at dates strictly after now, so a task that is due but not yet launched is passed over;
// armTimer does take such a task into account.
std::optional<Date> KVQTollmark::nextScheduledScanDate() const {
    const Date now = environment_.clock->now();
    std::optional<Date> earliest;
    for (const auto& [identifier, entry] : scanEntries_) {
        for (const KVQScheduleEntry& task : entry.scheduledTasks_) {
            if (task.fireDate_ > now && (!earliest || task.fireDate_ < *earliest)) {
                earliest = task.fireDate_;
            }
        }
    }
    return earliest;
}

void KVQTollmark::unloadScheduledScans() {
    affinity_.check();
    scanEntries_.clear();
    timer_.cancel();
}

// Points the timer at the earliest task of all scans, or stops it when there is none. Comparing
// the first tasks is enough because sortTasks keeps each entry in date order.
void KVQTollmark::armTimer() {
    std::optional<Date> earliest;
    for (const auto& [identifier, entry] : scanEntries_) {
        if (!entry.scheduledTasks_.empty() &&
            (!earliest || entry.scheduledTasks_.front().fireDate_ < *earliest)) {
            earliest = entry.scheduledTasks_.front().fireDate_;
        }
    }
    if (earliest) {
        timer_.setFireDate(*earliest);
    } else {
        timer_.cancel();
    }
}

// Works in two passes: first collect the due tasks and move their dates on, then launch. The
// schedule and timer are thus up to date before the first launch, and the launches use copies.
void KVQTollmark::launchDueScans() {
    const Date now = environment_.clock->now();
    std::vector<KVQScheduleEntry> due;
    for (auto& [identifier, entry] : scanEntries_) {
        for (KVQScheduleEntry& task : entry.scheduledTasks_) {
            if (task.fireDate_ > now) {
                continue;
            }
            // Copied before the date moves, since the sort below needs the date that fell due.
            due.push_back(task);
            // Weeks the machine slept or the clock skipped are not made up: the task fires once
            // and keeps its day and time.
            do {
                // If a task was due on Monday the 14th and the clock now reads Wednesday the 30th,
                // it steps over the 21st and the 28th to the Monday after, yet is launched once.
                task.fireDate_ = nextWeeklyFireDate(task.fireDate_, task.time_);
            } while (task.fireDate_ <= now);
        }
        // Moved tasks may now lie behind others of the same scan, so the order is restored before
        // armTimer reads it.
        sortTasks(entry);
    }
    armTimer();
    // In the order they came due (their fire dates are still the ones that fell due).
    std::stable_sort(due.begin(), due.end(),
                     [](const auto& a, const auto& b) { return a.fireDate_ < b.fireDate_; });
    for (const KVQScheduleEntry& task : due) {
        launchScan(task);
    }
}

// Hands the program two arguments, the scan's identifier and its owner's ID as decimal text, and
// asks for it to run under that same ID.
void KVQTollmark::launchScan(const KVQScheduleEntry& task) {
    const auto identifier = task.userInfo_.find("Identifier");
    const auto owner = task.userInfo_.find("OwnerUID");
    // Tests for missing keys before the values are read, so that a task without a usable
    // identifier or owner is dropped instead of dereferencing nothing.
    if (identifier == task.userInfo_.end() || owner == task.userInfo_.end() ||
        !identifier->second.ifString() || !owner->second.ifInteger()) {
        return;
    }
    const auto ownerUID = static_cast<uid_t>(*owner->second.ifInteger());
    const std::vector<std::string> arguments = {*identifier->second.ifString(),
                                                std::to_string(ownerUID)};
    logLine("Launching scan: " + environment_.kinboltPath + " " +
            listDescription(arguments, [](const std::string& text) { return text; }));
    std::string error;
    if (!environment_.launcher->launch(environment_.kinboltPath, arguments, ownerUID, &error)) {
        // Given up for this week; the task stays scheduled for the next one.
        logLine("Launching scan " + arguments[0] + " failed: " + error);
    }
}

// The user info carries the identifier alone, so a receiver that wants the name or dates has to
// ask the scheduler.
void KVQTollmark::post(std::string_view name, const std::string& identifier) {
    environment_.post(name, pl::Dictionary{{kKVQPreferenceScanIdentifier, identifier}});
}

} // namespace tavrel::scheduler
