/*
 * Keeps the scheduled power events in memory and mirrors them to a property-list file, so that
 * they outlive the process. The constructor loads the file once; after that the list in memory
 * answers queries. Scheduling and cancelling change a copy of the list, write the copy out and
 * adopt it when the write succeeded, so a failed write leaves memory as it was. Outcomes and write
 * failures go to the optional log, and callers get a numeric status.
 */
#include "platform/power/power_manager.h"

#include "platform/paths/paths.h"
#include "platform/plist/atomic_file.h"
#include "platform/runloop/thread_affinity.h"
#include "platform/runloop/wall_clock.h"

#include <algorithm>
#include <filesystem>

namespace tavrel::power {
namespace {

constexpr std::string_view kStateFile = "/var/run/com.tavrel/power-events.plist";

pl::Date toPlistDate(Date date) {
    return pl::Date::fromTimePoint(date);
}

class MachinePowerManager final : public PowerManager {
  public:
    explicit MachinePowerManager(std::function<void(std::string_view)> log) : log_(std::move(log)) {
        load();
    }

    int schedulePowerEvent(Date date, std::string_view owner, std::string_view type) override {
        affinity_.check();
        // A date equal to now is refused as well, since an event must lie ahead of the clock.
        if (owner.empty() || type.empty() || date <= std::chrono::system_clock::now()) {
            return kPowerErrorBadArgument;
        }
        std::vector<ScheduledPowerEvent> events = events_;
        events.push_back({date, std::string(owner), std::string(type)});
        // Date order is what scheduledPowerEvents() promises; the file gets the same order because
        // this sorted copy is what is saved.
        std::sort(events.begin(), events.end(),
                  [](const auto& a, const auto& b) { return a.date < b.date; });
        if (!save(events)) {
            return kPowerErrorIO;
        }
        events_ = std::move(events);
        say("power event " + std::string(type) + " at " + dateDescription(date) + " for " +
            std::string(owner) + " recorded; this machine is not woken by the suite");
        return kPowerSuccess;
    }

    int cancelPowerEvent(Date date, std::string_view owner, std::string_view type) override {
        affinity_.check();
        std::vector<ScheduledPowerEvent> events = events_;
        // The three fields must match exactly, the date down to the clock's tick. Of two identical
        // events the first found goes and the other stays.
        const auto found =
            std::find(events.begin(), events.end(),
                      ScheduledPowerEvent{date, std::string(owner), std::string(type)});
        if (found == events.end()) {
            return kPowerErrorNotFound;
        }
        events.erase(found);
        if (!save(events)) {
            return kPowerErrorIO;
        }
        events_ = std::move(events);
        say("power event " + std::string(type) + " at " + dateDescription(date) + " for " +
            std::string(owner) + " cancelled");
        return kPowerSuccess;
    }

    std::vector<ScheduledPowerEvent> scheduledPowerEvents() const override {
        affinity_.check();
        return events_;
    }

    notify::ObserverRegistration addObserver(Observer) override {
        // No notices on this platform: a registration that has nothing to undo.
        return notify::ObserverRegistration([] {});
    }

  private:
    // Events of an earlier run of the process that are still ahead are kept, as the platform's
    // power manager keeps them across its clients' restarts.
    void load() {
        const pl::DecodeResult file = pl::readFile(stateFile());
        // A missing or undecodable file, or one whose root is not an array, leaves the list empty.
        // entries points into file, so file has to outlive the loop.
        const pl::Array* entries = file ? file.value->ifArray() : nullptr;
        if (entries == nullptr) {
            return;
        }
        for (const pl::Value& entry : *entries) {
            const pl::Dictionary* fields = entry.ifDictionary();
            if (fields == nullptr) {
                continue;
            }
            const auto date = fields->find("Date");
            const auto owner = fields->find("Owner");
            const auto type = fields->find("Type");
            // A malformed entry is skipped without dropping the others. The end() tests come
            // before the dereferences they guard.
            if (date == fields->end() || !date->second.ifDate() || owner == fields->end() ||
                !owner->second.ifString() || type == fields->end() || !type->second.ifString()) {
                continue;
            }
            // The seconds since 1970 are added as a double, so fractions count, and the cast then
            // truncates the sum to the clock's tick.
            const auto when = std::chrono::time_point_cast<Date::duration>(
                std::chrono::system_clock::from_time_t(0) +
                std::chrono::duration<double>(date->second.ifDate()->unixTime()));
            events_.push_back({when, *owner->second.ifString(), *type->second.ifString()});
        }
    }

    // Rewrites the whole array, so cancelling the last event leaves a file with an empty array and
    // does not remove it. False means the reason has been logged.
    bool save(const std::vector<ScheduledPowerEvent>& events) {
        pl::Array entries;
        for (const ScheduledPowerEvent& event : events) {
            entries.push_back(pl::Dictionary{
                {"Date", toPlistDate(event.date)}, {"Owner", event.owner}, {"Type", event.type}});
        }
        const std::string path = stateFile();
        std::string error;
        if (paths::ensureDirectory(std::filesystem::path(path).parent_path().string(), 0, 0, 0755,
                                   &error) == paths::CreateResult::Failed) {
            say("cannot record power events: " + error);
            return false;
        }
        const pl::WriteResult written =
            pl::writeFile(path, pl::Value(std::move(entries)), pl::Format::Xml, 0644);
        if (!written) {
            say("cannot record power events: " + written.error);
        }
        return written.ok;
    }

    void say(const std::string& line) const {
        // Calling an empty std::function throws, and the default log is empty.
        if (log_) {
            log_(line);
        }
    }

    std::function<void(std::string_view)> log_;
    std::vector<ScheduledPowerEvent> events_;
    ThreadAffinity affinity_;
};

} // namespace

std::unique_ptr<PowerManager> machinePowerManager(std::function<void(std::string_view)> log) {
    return std::make_unique<MachinePowerManager>(std::move(log));
}

// Resolved anew at each call, so the path follows the root prefix in force at that moment.
std::string stateFile() {
    return paths::resolve(kStateFile);
}

} // namespace tavrel::power
