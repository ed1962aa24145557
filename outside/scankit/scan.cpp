/*
 * Keeps a scan's observable properties in one dictionary and turns every change made through
 * setValueForKey or a status into a list of old and new values. changeLocked builds that list
 * under the scan's mutex, adding the derived percentage and running flag, and announce hands it to
 * the observers after the mutex is released. Configuration, schedule, scope and executor are held
 * beside the dictionary and change without an announcement. Encoding and decoding carry the
 * definition of the scan but not its progress, and decoding checks its whole input before it
 * stores anything.
 */
#include "outside/scankit/scan.h"

#include "outside/scankit/fire_date.h"
#include "outside/scankit/scan_archive.h"
#include "outside/scankit/scan_executor.h"
#include "outside/scankit/scan_keys.h"
#include "platform/ipc/exception.h"

#include <algorithm>
#include <map>
#include <unistd.h>
#include <uuid/uuid.h>

namespace scankit {

namespace {

// Being noreturn, it lets callers use a pointer or number straight after the check that would have
// refused it.
[[noreturn]] void refuse(const std::string& reason) {
    throw ns::Exception(NSInvalidUnarchiveOperationException, reason);
}

// A key that must be of one type when present.
const pl::Value* typed(const pl::Dictionary& coder, std::string_view key, pl::Type type) {
    // Null means only that the key is absent, which leaves the caller to choose between a default
    // and a refusal.
    const auto found = coder.find(key);
    if (found == coder.end()) {
        return nullptr;
    }
    // Past this check the matching accessor, such as ifString for a String, can be dereferenced
    // without a further test, and initWithCoder relies on that.
    if (found->second.type() != type) {
        refuse("scan key " + std::string(key) + " has the wrong type");
    }
    return &found->second;
}

// Integers in a property list may be signed, so a negative one is refused here rather than wrapped
// into a huge group or owner number.
std::uint64_t unsignedOr(const pl::Value* value, std::uint64_t fallback) {
    if (value == nullptr) {
        return fallback;
    }
    const auto number = value->ifUnsigned();
    if (!number) {
        refuse("scan number is negative");
    }
    return *number;
}

// After a change of one of these keys changeLocked works out the percentage again; it is announced
// only when it really differs.
bool isCounterKey(std::string_view key) {
    return key == QDMScanFilesRemainingKey || key == QDMScanFilesScannedKey ||
           key == QDMScanLargeFileKey;
}

// The status keys a live status may set, the execution state last: observers of a state
// change see the counters that go with it.
constexpr std::string_view kStatusKeys[] = {
    QDMScanStartedByPIDKey, QDMScanThreatsKey,        QDMScanErrorsKey,
    QDMScanFilesScannedKey, QDMScanFilesRemainingKey, QDMScanLargeFileNameKey,
    QDMScanLargeFileKey,    QDMScanLastLogKey,        QDMScanExecutionStateKey};

} // namespace

struct QDMScan::Observer {
    std::string key;
    PropertyObserver callback;
};

// The list has a mutex of its own, apart from the scan's, because a registration can remove its
// entry when the scan no longer exists.
struct QDMScan::ObserverList {
    std::mutex mutex; // guards entries
    std::vector<std::shared_ptr<Observer>> entries;
};

// Looks for the exact text in the list of days and does not consult the enabled flag.
bool QDMScanSchedule::isDayEnabled(std::string_view day) const {
    return std::find(days.begin(), days.end(), day) != days.end();
}

std::vector<GJXTime> QDMScanSchedule::timesAsArray() const {
    std::vector<GJXTime> readable;
    for (const pl::Value& time : times) {
        if (const auto value = GJXTime::timeWithValue(time)) {
            readable.push_back(*value);
        }
    }
    return readable;
}

void QDMScanSchedule::enableDay(std::string_view day) {
    if (!isDayEnabled(day)) {
        days.emplace_back(day);
    }
}

// Removes every repeat of the day, since a schedule read from a definition may name a day more
// than once.
void QDMScanSchedule::disableDay(std::string_view day) {
    days.erase(std::remove(days.begin(), days.end(), day), days.end());
}

void QDMScanSchedule::removeDuplicateTimes() {
    std::vector<GJXTime> seen;
    pl::Array kept;
    for (pl::Value& time : times) {
        const std::optional<GJXTime> value = GJXTime::timeWithValue(time);
        // The comparison is by time of day and not by stored form, so a date and a text that read
        // as the same time are duplicates, and the earlier one keeps its form. A time that cannot
        // be read is never compared and is always kept.
        if (value && std::find(seen.begin(), seen.end(), *value) != seen.end()) {
            continue;
        }
        if (value) {
            seen.push_back(*value);
        }
        kept.push_back(std::move(time));
    }
    times = std::move(kept);
}

// Both sides are reduced to sorted lists without repeats before they are compared, so days a, b, a
// equal days b, a. Times that GJXTime cannot read take no part: two schedules that differ only in
// those are equal.
bool QDMScanSchedule::isEqualToSchedule(const QDMScanSchedule& other) const {
    const auto sortedDays = [](std::vector<std::string> names) {
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        return names;
    };
    const auto sortedSeconds = [](const std::vector<GJXTime>& values) {
        std::vector<std::uint32_t> seconds;
        for (const GJXTime& value : values) {
            // Seconds since midnight give each time one form whatever its source; 09:00 is 32400
            // as a text or as a date.
            seconds.push_back(value.secondsSinceMidnight());
        }
        std::sort(seconds.begin(), seconds.end());
        seconds.erase(std::unique(seconds.begin(), seconds.end()), seconds.end());
        return seconds;
    };
    return enabled == other.enabled && sortedDays(days) == sortedDays(other.days) &&
           sortedSeconds(timesAsArray()) == sortedSeconds(other.timesAsArray());
}

std::optional<std::chrono::system_clock::time_point>
QDMScanSchedule::nextExecutionTime(std::chrono::system_clock::time_point now) const {
    if (!hasSchedule()) {
        return std::nullopt;
    }
    std::optional<Date> earliest;
    // Every pair of day and time gives one candidate, and the earliest wins: two days with three
    // times make six candidates. Unknown day names and unreadable times give none, so the result
    // can be empty even though hasSchedule is true.
    for (const std::string& day : days) {
        const std::optional<std::size_t> dayIndex = dayIndexOfName(day);
        if (!dayIndex) {
            continue;
        }
        for (const GJXTime& time : timesAsArray()) {
            const Date date = fireDateForDay(*dayIndex, time, now);
            if (!earliest || date < *earliest) {
                earliest = date;
            }
        }
    }
    return earliest;
}

QDMScan::QDMScan()
    : configuration_(QDMScanConfiguration::defaultConfiguration()),
      observers_(std::make_shared<ObserverList>()) {
    values_[std::string(kScanIdentifierKey)] = uniqueIdentifier();
    values_[std::string(kScanNameKey)] = std::string();
    values_[std::string(kScanGroupKey)] = QDMScanGroupDefault;
    values_[std::string(kScanOwnerUIDKey)] = static_cast<std::int64_t>(::getuid());
    // Starting these at 0 rather than leaving them unset gives observers a number, not null, as
    // the old value of the first change.
    for (const auto key :
         {QDMScanExecutionStateKey, QDMScanThreatsKey, QDMScanErrorsKey, QDMScanFilesRemainingKey,
          QDMScanFilesScannedKey, QDMScanLargeFileKey, QDMScanStartedByPIDKey}) {
        values_[std::string(key)] = 0;
    }
    // valueForKey computes this key from the counters and does not read the entry stored here.
    values_[std::string(QDMScanAmountCompletedKey)] = 0.0;
}

QDMScan::~QDMScan() = default;

std::shared_ptr<QDMScan> QDMScan::scan() {
    return std::make_shared<QDMScan>();
}

std::string QDMScan::uniqueIdentifier() {
    uuid_t uuid;
    uuid_generate_random(uuid);
    // The text form of a UUID has 36 characters, and uuid_unparse_upper adds a terminating zero.
    char text[37] = {};
    uuid_unparse_upper(uuid, text);
    return text;
}

void QDMScan::encodeWithCoder(pl::Dictionary& coder) const {
    std::lock_guard lock(mutex_);
    // Last scanned and log path are unset in a new scan, so a key without a value is left out
    // rather than written as null. Counters, execution state and the local log belong to a run and
    // are not encoded.
    for (const auto key : {kScanNameKey, kScanIdentifierKey, kScanGroupKey, kScanOwnerUIDKey,
                           kScanLastScannedKey, kScanLogPathKey}) {
        if (const auto found = values_.find(key); found != values_.end()) {
            coder[std::string(key)] = found->second;
        }
    }
    coder[std::string(kScanScheduleEnabledKey)] = schedule_.enabled;
    pl::Array days(schedule_.days.begin(), schedule_.days.end());
    coder[std::string(kScanScheduleDaysKey)] = std::move(days);
    // Times are written as they are stored, not as GJXTime reads them, so an entry it cannot read
    // survives being loaded and saved.
    coder[std::string(kScanScheduleTimesKey)] = schedule_.times;
    pl::Array items;
    for (const auto& item : scope_.scanItems()) {
        items.push_back(pl::Dictionary{{std::string(kScanItemPathKey), item->path()},
                                       {std::string(kScanItemEnabledKey), item->isEnabled()}});
    }
    coder[std::string(kScanItemsKey)] = std::move(items);
    coder[std::string(kScanAllLocalVolumesKey)] = scope_.isAllLocalVolumes();
    coder[std::string(kScanTransientKey)] = scope_.isTransient();
    coder[std::string(QDMScanConfigurationOptions)] = configuration_->configOptions();
}

// Works in two stages: it first reads and checks every key into local values, where any refusal
// leaves the scan as it was, and then stores them all under the lock. A new key that can be
// refused belongs in the first stage.
void QDMScan::initWithCoder(const pl::Dictionary& coder) {
    const pl::Value* identifier = typed(coder, kScanIdentifierKey, pl::Type::String);
    const pl::Value* name = typed(coder, kScanNameKey, pl::Type::String);
    // The identifier must have text, but the name need only be present: a new scan has an empty
    // name and must still be readable after encoding.
    if (identifier == nullptr || identifier->ifString()->empty() || name == nullptr) {
        refuse("scan has no name or identifier");
    }
    const pl::Value* group = typed(coder, kScanGroupKey, pl::Type::Integer);
    const pl::Value* owner = typed(coder, kScanOwnerUIDKey, pl::Type::Integer);
    const pl::Value* lastScanned = typed(coder, kScanLastScannedKey, pl::Type::Date);
    const pl::Value* logPath = typed(coder, kScanLogPathKey, pl::Type::String);
    const pl::Value* enabled = typed(coder, kScanScheduleEnabledKey, pl::Type::Boolean);
    const pl::Value* days = typed(coder, kScanScheduleDaysKey, pl::Type::Array);
    const pl::Value* times = typed(coder, kScanScheduleTimesKey, pl::Type::Array);
    const pl::Value* items = typed(coder, kScanItemsKey, pl::Type::Array);
    const pl::Value* all = typed(coder, kScanAllLocalVolumesKey, pl::Type::Boolean);
    const pl::Value* transient = typed(coder, kScanTransientKey, pl::Type::Boolean);
    const pl::Value* options = typed(coder, QDMScanConfigurationOptions, pl::Type::Dictionary);
    const std::uint64_t groupNumber = unsignedOr(group, QDMScanGroupDefault);
    const std::uint64_t ownerNumber = unsignedOr(owner, 0);
    // The highest 32-bit number is left out for the owner because, as a uid_t, it is -1, which
    // POSIX calls such as chown take to mean no change. An owner of 4294967294 passes and
    // 4294967295 is refused, while a group may be either.
    if (groupNumber > UINT32_MAX || ownerNumber > UINT32_MAX - 1) {
        refuse("scan group or owner out of range");
    }

    QDMScanSchedule schedule;
    schedule.enabled = enabled != nullptr && *enabled->ifBool();
    // The conditional expression yields a temporary array, a copy when the key is present, and the
    // range-based loop keeps it alive until its end.
    for (const pl::Value& day : days != nullptr ? *days->ifArray() : pl::Array{}) {
        if (!day.isString()) {
            refuse("scan schedule day is not a text");
        }
        schedule.days.push_back(*day.ifString());
    }
    for (const pl::Value& time : times != nullptr ? *times->ifArray() : pl::Array{}) {
        // Only the type is checked here. A text that is not a time is accepted and kept, and
        // timesAsArray leaves it out later.
        if (!time.isString() && !time.isDate()) {
            refuse("scan schedule time is not a text");
        }
        schedule.times.push_back(time);
    }
    QDMScanScope scope;
    for (const pl::Value& item : items != nullptr ? *items->ifArray() : pl::Array{}) {
        const pl::Dictionary* fields = item.ifDictionary();
        if (fields == nullptr) {
            refuse("scan item is not a dictionary");
        }
        const pl::Value* path = typed(*fields, kScanItemPathKey, pl::Type::String);
        const pl::Value* itemEnabled = typed(*fields, kScanItemEnabledKey, pl::Type::Boolean);
        if (path == nullptr) {
            refuse("scan item has no path");
        }
        // Inserting at the current count appends, which keeps the items in their archived order.
        // An item without an enabled flag counts as enabled.
        scope.insertObjectInScanItemsAtIndex(
            QDMScanItem::scanItemWithPathEnabled(*path->ifString(),
                                                 itemEnabled == nullptr || *itemEnabled->ifBool()),
            scope.countOfScanItems());
    }
    scope.setAllLocalVolumes(all != nullptr && *all->ifBool());
    scope.setTransient(transient != nullptr && *transient->ifBool());

    // No call to refuse follows this point. The values go straight into the dictionary and not
    // through changeLocked, so observers hear nothing of a decode.
    std::lock_guard lock(mutex_);
    values_[std::string(kScanIdentifierKey)] = *identifier;
    values_[std::string(kScanNameKey)] = *name;
    values_[std::string(kScanGroupKey)] = groupNumber;
    values_[std::string(kScanOwnerUIDKey)] = ownerNumber;
    if (lastScanned != nullptr) {
        values_[std::string(kScanLastScannedKey)] = *lastScanned;
    }
    if (logPath != nullptr) {
        values_[std::string(kScanLogPathKey)] = *logPath;
    }
    schedule_ = std::move(schedule);
    scope_ = std::move(scope);
    // A new object is made rather than the old one changed, so a caller still holding the earlier
    // configuration() does not see the decoded options.
    configuration_ = std::make_shared<QDMScanConfiguration>(
        options != nullptr ? *options->ifDictionary()
                           : QDMScanConfiguration::defaultConfigOptions());
}

std::string QDMScan::identifier() const {
    return valueForKey(kScanIdentifierKey).stringOr("");
}
void QDMScan::setIdentifier(std::string identifier) {
    setValueForKey(kScanIdentifierKey, std::move(identifier));
}
std::string QDMScan::name() const {
    return valueForKey(kScanNameKey).stringOr("");
}
void QDMScan::setName(std::string name) {
    setValueForKey(QDMScanNameKey, std::move(name));
}
std::uint32_t QDMScan::group() const {
    return static_cast<std::uint32_t>(valueForKey(kScanGroupKey).integerOr(QDMScanGroupDefault));
}
void QDMScan::setGroup(std::uint32_t group) {
    setValueForKey(kScanGroupKey, group);
}
uid_t QDMScan::ownerUID() const {
    return static_cast<uid_t>(valueForKey(kScanOwnerUIDKey).integerOr(0));
}
void QDMScan::setOwnerUID(uid_t owner) {
    setValueForKey(kScanOwnerUIDKey, owner);
}

// Hands out the shared object itself, so edits made through it take effect in this scan and are
// neither guarded by the mutex nor announced.
std::shared_ptr<QDMScanConfiguration> QDMScan::configuration() const {
    std::lock_guard lock(mutex_);
    return configuration_;
}
void QDMScan::setConfiguration(std::shared_ptr<QDMScanConfiguration> configuration) {
    std::lock_guard lock(mutex_);
    // Null selects the default configuration, which keeps the pointer set for callers such as
    // isDestructive that use it unchecked.
    configuration_ =
        configuration ? std::move(configuration) : QDMScanConfiguration::defaultConfiguration();
}
// Returns a copy, unlike configuration(): to change the schedule, edit the copy and give it to
// setSchedule.
QDMScanSchedule QDMScan::schedule() const {
    std::lock_guard lock(mutex_);
    return schedule_;
}
void QDMScan::setSchedule(QDMScanSchedule schedule) {
    std::lock_guard lock(mutex_);
    schedule_ = std::move(schedule);
}
bool QDMScan::isDestructive() const {
    return configuration()->isDestructive();
}

namespace {
// Guards the map below, which is shared by all scans of the process and not tied to one object.
std::mutex contextualLogsMutex;
std::map<std::string, std::string, std::less<>>& contextualLogs() {
    static std::map<std::string, std::string, std::less<>> logs;
    return logs;
}
} // namespace

void QDMScan::setLogPathForContextualScan(const std::string& path, const std::string& description) {
    std::lock_guard lock(contextualLogsMutex);
    // A later path for the same description replaces the earlier one.
    contextualLogs()[description] = path;
}

std::string QDMScan::logPathForContextualScan(const std::string& description) {
    std::lock_guard lock(contextualLogsMutex);
    // A lookup with find adds no entry for an unknown description, as the index operator would.
    const auto found = contextualLogs().find(description);
    return found == contextualLogs().end() ? std::string() : found->second;
}

void QDMScan::start() {
    if (isRunning()) {
        return;
    }
    // shared_from_this throws std::bad_weak_ptr when no shared_ptr owns the scan, so a scan on the
    // stack cannot be started.
    auto executor = QDMScanExecutor::executorForScan(shared_from_this());
    // The executor is stored before it starts, so a cancel that comes as soon as the run begins
    // already finds it.
    setExecutor(executor);
    executor->start();
}

void QDMScan::cancel() {
    // executor() returns its own shared pointer, so the executor stays alive through the call, and
    // cancel runs without the scan's mutex held.
    if (auto running = executor()) {
        running->cancel();
    }
}

std::optional<std::string> QDMScan::getLocalLog() const {
    return lastLog();
}
void QDMScan::setLocalLog(std::string path) {
    setValueForKey(QDMScanLastLogKey, std::move(path));
}

std::uint64_t QDMScan::filesRemaining() const {
    std::lock_guard lock(mutex_);
    return counterLocked(QDMScanFilesRemainingKey);
}
std::uint64_t QDMScan::filesScanned() const {
    std::lock_guard lock(mutex_);
    return counterLocked(QDMScanFilesScannedKey);
}
std::uint64_t QDMScan::largeFile() const {
    std::lock_guard lock(mutex_);
    return counterLocked(QDMScanLargeFileKey);
}
std::string QDMScan::largeFileName() const {
    return valueForKey(QDMScanLargeFileNameKey).stringOr("");
}
std::uint64_t QDMScan::threats() const {
    std::lock_guard lock(mutex_);
    return counterLocked(QDMScanThreatsKey);
}
std::uint64_t QDMScan::errors() const {
    std::lock_guard lock(mutex_);
    return counterLocked(QDMScanErrorsKey);
}
std::uint32_t QDMScan::executionState() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::uint32_t>(counterLocked(QDMScanExecutionStateKey));
}
std::int64_t QDMScan::startedByPID() const {
    return valueForKey(QDMScanStartedByPIDKey).integerOr(0);
}
double QDMScan::amountCompleted() const {
    std::lock_guard lock(mutex_);
    return amountCompletedLocked();
}
std::optional<pl::Date> QDMScan::lastScanned() const {
    return valueForKey(kScanLastScannedKey).ifDate();
}
std::string QDMScan::logPath() const {
    return valueForKey(kScanLogPathKey).stringOr("");
}
// Unlike logPath, which gives an empty text, this tells an unset log apart by returning none.
std::optional<std::string> QDMScan::lastLog() const {
    const pl::Value value = valueForKey(QDMScanLastLogKey);
    return value.isString() ? std::optional<std::string>(*value.ifString()) : std::nullopt;
}

void QDMScan::setExecutor(std::shared_ptr<QDMScanExecutor> executor) {
    std::lock_guard lock(mutex_);
    executor_ = std::move(executor);
}

std::shared_ptr<QDMScanExecutor> QDMScan::executor() const {
    std::lock_guard lock(mutex_);
    return executor_;
}

void QDMScan::updateStatusFromLiveStatus(const pl::Dictionary& status) {
    std::vector<Change> changes;
    {
        std::lock_guard lock(mutex_);
        // Walking the fixed table instead of the status sets the order of the changes and ignores
        // keys that are not in it. A key missing from the status keeps its value.
        for (const auto key : kStatusKeys) {
            if (const auto found = status.find(key); found != status.end()) {
                changeLocked(key, found->second, changes);
            }
        }
    }
    // The lock must be released first: observers may call getters, and these take the same mutex,
    // which is not recursive.
    announce(changes);
}

void QDMScan::scanExecutionCompletedWithStatus(const pl::Dictionary& status) {
    const auto complete = status.find(QDMScanCompleteKey);
    // Only the number 1 means that the run reached its end; a missing key or another number is
    // treated as a run that stopped early.
    const bool ranToEnd = complete != status.end() && complete->second.integerOr(0) == 1;
    std::vector<Change> changes;
    {
        std::lock_guard lock(mutex_);
        if (ranToEnd) {
            // With 40 files scanned and 60 remaining, a finished run moves the percentage from 40
            // to 100. A run stopped early keeps both counters, so the percentage stays at 40, and
            // it gets no new last scanned date.
            changeLocked(QDMScanFilesRemainingKey, 0, changes);
            changeLocked(kScanLastScannedKey, pl::Date::now(), changes);
        }
        changeLocked(QDMScanLargeFileKey, 0, changes);
        // The state goes last, so an observer told that the scan has stopped finds the counters
        // already settled.
        changeLocked(QDMScanExecutionStateKey, QDMScanExecutionStateIdle, changes);
    }
    announce(changes);
}

tavrel::notify::ObserverRegistration QDMScan::addObserver(std::string key,
                                                          PropertyObserver observer) {
    auto entry = std::make_shared<Observer>(Observer{std::move(key), std::move(observer)});
    {
        std::lock_guard lock(observers_->mutex);
        observers_->entries.push_back(entry);
    }
    // The handle holds the list weakly, so it neither keeps the list alive after the scan nor
    // touches it once it is gone. Entries are matched by pointer, so two observers of the same key
    // are removed independently.
    std::weak_ptr<ObserverList> list = observers_;
    return tavrel::notify::ObserverRegistration([list, entry] {
        if (auto observers = list.lock()) {
            std::lock_guard lock(observers->mutex);
            std::erase(observers->entries, entry);
        }
    });
}

pl::Value QDMScan::valueForKey(std::string_view key) const {
    std::lock_guard lock(mutex_);
    if (key == QDMScanAmountCompletedKey) {
        return amountCompletedLocked();
    }
    if (key == QDMScanIsRunningKey) {
        // Reads the counter directly because isRunning would lock the mutex a second time and
        // deadlock.
        return counterLocked(QDMScanExecutionStateKey) != 0;
    }
    const auto found = values_.find(key);
    return found == values_.end() ? pl::Value() : found->second;
}

void QDMScan::setValueForKey(std::string_view key, pl::Value value) {
    std::vector<Change> changes;
    {
        std::lock_guard lock(mutex_);
        changeLocked(key, std::move(value), changes);
    }
    announce(changes);
}

void QDMScan::changeLocked(std::string_view key, pl::Value value, std::vector<Change>& changes) {
    const auto found = values_.find(key);
    pl::Value old = found == values_.end() ? pl::Value() : found->second;
    // Returning here is what keeps equal values silent, for the key itself and for everything
    // derived from it.
    if (old == value) {
        return;
    }
    // The derived values must be taken before the new value is stored, or there would be nothing
    // to compare with afterwards.
    const double amountBefore = amountCompletedLocked();
    const bool runningBefore = counterLocked(QDMScanExecutionStateKey) != 0;
    values_[std::string(key)] = value;
    changes.push_back({std::string(key), std::move(old), std::move(value)});
    if (isCounterKey(key)) {
        const double amountAfter = amountCompletedLocked();
        // Each key is handled on its own, so one live status can announce the percentage twice.
        // Going from 25 scanned and 75 remaining to 50 and 50, the scanned count first gives 50 of
        // 125, or 40, and then the remaining count gives 50 of 100, or 50.
        if (amountAfter != amountBefore) {
            changes.push_back({std::string(QDMScanAmountCompletedKey), amountBefore, amountAfter});
        }
    }
    if (key == QDMScanExecutionStateKey) {
        const bool runningAfter = counterLocked(QDMScanExecutionStateKey) != 0;
        // Only a step between zero and another state changes the running flag: 0 to 1 adds a
        // change, 1 to 2 does not.
        if (runningAfter != runningBefore) {
            changes.push_back({std::string(QDMScanIsRunningKey), runningBefore, runningAfter});
        }
    }
}

double QDMScan::amountCompletedLocked() const {
    const double scanned = static_cast<double>(counterLocked(QDMScanFilesScannedKey));
    const double remaining = static_cast<double>(counterLocked(QDMScanFilesRemainingKey));
    // With no files counted yet the result is 0 rather than a division of zero by zero. 30 scanned
    // and 90 remaining give 25.
    return scanned + remaining == 0 ? 0.0 : 100.0 * scanned / (scanned + remaining);
}

// Live statuses are stored without a type check, so a value that does not read as an unsigned
// number counts as 0 here, just as a missing one does.
std::uint64_t QDMScan::counterLocked(std::string_view key) const {
    const auto found = values_.find(key);
    if (found == values_.end()) {
        return 0;
    }
    const auto number = found->second.ifUnsigned();
    return number ? *number : 0;
}

// Must be called without the scan's mutex held. Observers get the recorded old and new values; by
// then valueForKey may already answer with a later one.
void QDMScan::announce(const std::vector<Change>& changes) {
    if (changes.empty()) {
        return;
    }
    std::vector<std::shared_ptr<Observer>> observers;
    {
        std::lock_guard lock(observers_->mutex);
        // Calling from a copy leaves the list's mutex free, so a callback can add or drop
        // observers without a deadlock. One added during the calls hears only later announcements.
        observers = observers_->entries;
    }
    // Every matching observer hears one change before any hears the next, so a key's own change
    // comes ahead of the derived ones recorded after it.
    for (const Change& change : changes) {
        for (const auto& observer : observers) {
            if (observer->key.empty() || observer->key == change.key) {
                observer->callback(change.key, change.oldValue, change.newValue);
            }
        }
    }
}

} // namespace scankit
