// The update run as far as the installation step needs it, for the daemon tests of that step:
// each run reports Checking, then Installing, and installs what the catalogue cache holds, as
// the update run does once its files are in place; a resumed run is the installation's watch.
#include "autoupdate/TavrelAutoUpdate/program_run.h"
#include "autoupdate/install/gw_install.h"
#include "platform/paths/paths.h"

#include <filesystem>

namespace tavrel::autoupdate {
namespace {

// Set by init on the main thread before any run, read by the runs on the worker thread.
GWReporter& standinReporter() {
    static GWReporter reporter;
    return reporter;
}

bool report(const GWStatusRecord& record) {
    return gw_report_to(standinReporter(), &record, false);
}

void perform(std::int32_t trigger, const GWPreferences& /*prefs*/) {
    GWStatusRecord record{};
    record.trigger = trigger;
    record.server.type = kGWServerPrimaryHttp;
    for (const std::int32_t state : {kGWStateChecking, kGWStateInstalling}) {
        record.state = state;
        if (report(record)) {
            return;
        }
    }
    bool stop = false;
    const int result = gw_update_trigger(&record, false, &stop, "Contents/Packages/TavrelAV.mpkg");
    if (result == kGWTriggerInstalled) {
        std::error_code ignored;
        std::filesystem::remove_all(paths::resolve(kGWRestartFolder), ignored);
        report(record);
    } else if (result == kGWTriggerFailed) {
        report(record);
    }
}

} // namespace

GWRun gw_program_run() {
    return {.init =
                [](GWReporter reporter) {
                    gw_install_set_reporter(reporter);
                    standinReporter() = std::move(reporter);
                },
            .destroy =
                [] {
                    standinReporter() = {};
                    gw_install_set_reporter({});
                },
            .perform = perform,
            .updating = gw_update_updating_watch};
}

} // namespace tavrel::autoupdate
