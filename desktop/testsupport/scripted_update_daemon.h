// The real update daemon (its program with the scripted run, autoupdate/daemon/scripted_run.cpp)
// under a temporary root: the folders it needs, an HTTP primary server in its settings, the
// script, and the program started and ready. Test and benchmark code only; root only.
#pragma once

#include "platform/testsupport/child_process.h"
#include "platform/testsupport/testsupport.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>

namespace tavrel::app::testing {

// Starts `program` under `root` (the current TAVREL_ROOT) playing `script`; null when it did not
// come up within 30 s. `bundle`, when given, is copied to where the daemon's bundle is installed.
inline std::unique_ptr<tavrel::testing::ChildProcess>
startScriptedUpdateDaemon(const std::string& program, const std::string& root,
                          const std::string& script, const std::string& bundle = {}) {
    namespace fs = std::filesystem;
    ::chmod(root.c_str(), 0755);
    for (const char* folder : {"/var/run", "/tmp", "/Library/Preferences",
                               "/Library/Tavrel Anti-Virus", "/Library/Caches"}) {
        fs::create_directories(root + folder);
    }
    ::chmod((root + "/tmp").c_str(), 01777);
    if (!bundle.empty()) {
        fs::copy(bundle, root + "/Library/Tavrel Anti-Virus/TavrelAutoUpdate.app",
                 fs::copy_options::recursive | fs::copy_options::skip_existing);
    }
    const std::string settings = root + "/Library/Preferences/com.tavrel.dzr.plist";
    std::ofstream(settings) << "<plist><dict><key>PrimaryServerType</key><integer>1</integer>"
                               "<key>PrimaryServerURL</key><string>http://updates.example/"
                               "</string></dict></plist>";
    ::chmod(settings.c_str(), 0644);
    const std::string scriptPath = root + "/run.script";
    std::ofstream(scriptPath) << script;
    tavrel::testing::ScopedEnv scriptEnv("TAVREL_SCRIPTED_RUN", scriptPath.c_str());
    auto daemon = tavrel::testing::ChildProcess::start({program});
    if (!daemon || !daemon->waitForLine("TavrelAutoUpdate ready", std::chrono::seconds(30))) {
        return nullptr;
    }
    return daemon;
}

} // namespace tavrel::app::testing
