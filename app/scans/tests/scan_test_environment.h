// What the scans' tests put in place of the model's surroundings: loads that fail a chosen number
// of times, pauses and scheduler calls recorded, rights answered as the test says. Test code only.
#pragma once

#include "app/scans/scan_manager.h"
#include "outside/scankit/scan_keys.h"
#include "platform/ipc/exception.h"

#include <chrono>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace tavrel::app {

using scanclient::ClientScan;

// The scheduler's calls, as "schedule NAME ID OWNER DAYS TIMES", "unschedule ID",
// "rename NAME ID".
class RecordingScheduler final : public ScanSchedulerLink {
  public:
    explicit RecordingScheduler(std::vector<std::string>& calls) : calls_(calls) {}
    // The scheduler's answers go missing (true) or are all in again (false).
    using ScanSchedulerLink::tellWaiting;
    void scheduleScan(const std::string& name, const std::string& identifier, uid_t owner,
                      const std::vector<std::string>& days,
                      const std::vector<std::string>& times) override {
        std::string call = "schedule " + name + " " + identifier + " " + std::to_string(owner);
        for (const auto& day : days) {
            call += " " + day;
        }
        for (const auto& time : times) {
            call += " " + time;
        }
        calls_.push_back(call);
    }
    void unscheduleScan(const std::string& identifier) override {
        calls_.push_back("unschedule " + identifier);
    }
    void renameScan(const std::string& name, const std::string& identifier) override {
        calls_.push_back("rename " + name + " " + identifier);
    }

  private:
    std::vector<std::string>& calls_;
};

inline void makeDestructive(scanclient::ClientScan& scan) {
    pl::Dictionary options = scan.configuration()->configOptions();
    options[std::string(scankit::QDMScanAutoDisinfectKey)] = true;
    scan.setConfiguration(std::make_shared<scankit::QDMScanConfiguration>(std::move(options)));
}

class ScanTestEnvironment {
  public:
    ScanManagerEnvironment environment() {
        ScanManagerEnvironment made;
        made.loadScan = [this](const std::string& identifier) -> ScanPtr {
            ++loadAttempts_[identifier];
            if (failuresLeft_[identifier] > 0) {
                --failuresLeft_[identifier];
                throw ns::Exception("NSInvalidUnarchiveOperationException", "half written");
            }
            return ClientScan::scanWithIdentifier(identifier);
        };
        made.loadStoredScan = [](const std::string& identifier) {
            return scankit::QDMScan::scanWithIdentifier(identifier);
        };
        made.systemScanIdentifiers = [] { return scankit::QDMScan::systemScanIdentifiers(); };
        made.userScanIdentifiers = [] { return scankit::QDMScan::userScanIdentifiers(); };
        // Retries run at once (the pause recorded), as if the pause had passed.
        made.retryLater = [this](std::chrono::milliseconds pause, std::function<void()> retry) {
            pauses_.push_back(pause);
            retry();
        };
        made.makeScheduler = [this] {
            auto link = std::make_unique<RecordingScheduler>(calls_);
            scheduler_ = link.get();
            return link;
        };
        made.rightDefined = [](std::string_view) { return true; };
        made.askRight = [this](std::string right, std::function<void(bool)> answer) {
            asked_.push_back(right);
            answer(grant_);
        };
        made.canRunAsRoot = [this](const ClientScan&) { return canRunAsRoot_; };
        made.reportSaveFailure = [this](const std::string& name, const std::string&) {
            saveFailures_.push_back(name);
        };
        made.uid = ::getuid();
        return made;
    }

    std::vector<std::string> calls_;
    // The scheduler the model made, once it made one.
    RecordingScheduler* scheduler_ = nullptr;
    std::vector<std::string> asked_;
    std::vector<std::chrono::milliseconds> pauses_;
    std::vector<std::string> saveFailures_;
    std::map<std::string, int> failuresLeft_;
    std::map<std::string, int> loadAttempts_;
    bool grant_ = true;
    bool canRunAsRoot_ = true;
};

} // namespace tavrel::app
