// The scan a settings pop-over edits, shared by the pop-over's controllers: the scan itself and
// the notices of what one of them changed, since the scan kit announces only its observable
// keys and not edits of the scope, the schedule or the configuration in place.
//
// Threads: the GUI thread only.
#pragma once

#include "app/scans/scan_manager.h"
#include "platform/runloop/thread_affinity.h"

#include <functional>
#include <memory>
#include <vector>

namespace tavrel::app {

class ScanObject;

// What an editor changed, or what changed under it (the scan started or stopped).
enum class ScanAspect { Name, Scope, Schedule, Configuration, Running };

class EditedScan {
  public:
    using Listener = std::function<void(ScanAspect)>;

    explicit EditedScan(ScanPtr scan);
    ~EditedScan();
    EditedScan(const EditedScan&) = delete;
    EditedScan& operator=(const EditedScan&) = delete;

    const ScanPtr& scan() const { return scan_; }
    bool isRunning() const { return scan_->isRunning(); }
    bool isSystemScan() const;
    // System scans belong to the scan server: their schedule, scope and configuration are shown,
    // never edited here.
    bool isEditable() const { return !isSystemScan(); }

    // Listeners hear every change in the order they were added, after the change.
    void listen(Listener listener) {
        affinity_.check();
        listeners_.push_back(std::move(listener));
    }
    void changed(ScanAspect aspect);

  private:
    ScanPtr scan_;
    std::unique_ptr<ScanObject> object_;
    std::vector<Listener> listeners_;
    ThreadAffinity affinity_;
};

} // namespace tavrel::app
