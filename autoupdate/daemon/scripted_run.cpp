/*
 * Plays a text script in place of a real update. Both entry points note the request in the log and
 * then hand the script to step line by line, until a report is answered with a stop or the lines
 * run out. The reporter set by init carries the reports to the daemon, so init has to come before
 * the first run.
 */
#include "autoupdate/daemon/scripted_run.h"

#include "autoupdate/daemon/gw_worker.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <thread>

namespace tavrel::autoupdate {
namespace {

// Set by init on the main thread before any run, read by the runs on the worker thread.
GWReporter& scriptReporter() {
    static GWReporter reporter;
    return reporter;
}

bool report(const GWStatusRecord* record, bool moreToCome) {
    return gw_report_to(scriptReporter(), record, moreToCome);
}

// Read afresh for each run and each note; without the variable the path is empty and nothing is
// logged.
std::string scriptPath() {
    const char* path = std::getenv("TAVREL_SCRIPTED_RUN");
    return path == nullptr ? std::string() : std::string(path);
}

void note(const std::string& line) {
    const std::string script = scriptPath();
    if (!script.empty()) {
        // The temporary stream closes at the end of the statement, so the line is in the file
        // before the first step is played.
        std::ofstream(script + ".log", std::ios::app) << line << "\n";
    }
}

// False once the main thread answered "stop".
bool step(const std::string& line, std::int32_t trigger) {
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    if (verb == "none") {
        return !report(nullptr, false);
    }
    if (verb == "throw") {
        throw std::runtime_error("the script throws");
    }
    if (verb == "waitfor") {
        std::string path;
        words >> path;
        struct stat status {};
        // Without the check for a stop, a file that does not appear would hold up the join in
        // gw_worker_destroy for good.
        while (::stat(path.c_str(), &status) != 0 && !gw_worker_stop_asked()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    if (verb != "report") {
        // Blank lines and unknown verbs are passed over.
        return true;
    }
    GWStatusRecord record;
    std::memset(&record, 0, sizeof record);
    record.trigger = trigger;
    record.server.type = kGWServerPrimaryVendor;
    words >> record.state;
    bool more = false;
    std::string word;
    // The options may come in any order: "report 4 more word 7" gives state 4, information word 7
    // and more set.
    while (words >> word) {
        if (word == "word") {
            words >> record.information.word;
        } else if (word == "type") {
            words >> record.server.type;
        } else if (word == "url") {
            std::string url;
            words >> url;
            gw_copy_text(record.server.url, url);
        } else if (word == "more") {
            more = true;
        }
    }
    return !report(&record, more);
}

void play(std::int32_t trigger) {
    std::ifstream script(scriptPath());
    std::string line;
    // A script that cannot be opened yields no lines, so the run returns without a report.
    while (std::getline(script, line)) {
        if (!step(line, trigger)) {
            return;
        }
    }
}

void perform(std::int32_t trigger, const GWPreferences& prefs) {
    note("perform " + std::to_string(trigger));
    if (prefs.primary.kind == GWServerKind::Vendor) {
        note("vendor " + prefs.primary.userName + " " +
             std::to_string(prefs.primary.password.size()));
    }
    play(trigger);
}

void updating(const GWStatusRecord& record) {
    note("resume " + std::to_string(record.state));
    play(record.trigger);
}

} // namespace

GWRun gw_scripted_run() {
    return {.init = [](GWReporter reporter) { scriptReporter() = std::move(reporter); },
            .destroy = [] { scriptReporter() = {}; },
            .perform = perform,
            .updating = updating};
}

} // namespace tavrel::autoupdate
