// Vigimon as a child process under a test's temporary root, on its real extension host: a script
// in the root's extensions folder that starts the host marking one folder and records the host's
// pid in "<root>/host.pid". Test code only.
#pragma once

#include "platform/posix/unique_fd.h"
#include "platform/process/process.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>

// The build's programs, given by a test target (the header check compiles without).
#ifndef TAVREL_VIGIMON
#define TAVREL_VIGIMON "Vigimon"
#endif
#ifndef TAVREL_KVQ_HOST
#define TAVREL_KVQ_HOST "com.tavrel.kext.kvq"
#endif

namespace tavrel::testing {

// Writes the extension host's script, then starts `vigimon` with TAVREL_ROOT=`root`, its
// standard output and error appended to `log`. An empty handle and *error when it cannot start.
inline process::ChildProcess launchVigimon(const std::string& root, const std::string& vigimon,
                                           const std::string& kvqHost, const std::string& marked,
                                           int log, std::string* error) {
    const std::string extensions = root + "/Library/Extensions";
    std::filesystem::create_directories(extensions);
    std::ofstream(extensions + "/com.tavrel.kext.kvq")
        << "#!/bin/sh\necho $$ > " << root << "/host.pid\nexec " << kvqHost << " --mark-directory "
        << marked << " \"$@\"\n";
    ::chmod((extensions + "/com.tavrel.kext.kvq").c_str(), 0755);
    process::LaunchOptions options;
    options.path = vigimon;
    options.arguments = {options.path};
    options.environment = {"TAVREL_ROOT=" + root, "PATH=/usr/bin:/bin"};
    if (const char* sanitizer = std::getenv("ASAN_OPTIONS")) {
        options.environment.push_back(std::string("ASAN_OPTIONS=") + sanitizer);
    }
    options.descriptors.push_back({log, 1});
    options.descriptors.push_back({log, 2});
    return process::launch(options, error);
}

// Ends Vigimon (it leaves its host running, as a loaded extension stays loaded), then the host.
inline void stopVigimon(process::ChildProcess& vigimon, const std::string& root) {
    using namespace std::chrono_literals;
    if (vigimon) {
        vigimon.signal(SIGTERM);
        if (!vigimon.waitForExit(20s)) {
            vigimon.signal(SIGKILL);
            vigimon.waitForExit(10s);
        }
    }
    pid_t host = 0;
    if (std::ifstream(root + "/host.pid") >> host; host > 0) {
        ::kill(host, SIGKILL);
    }
}

} // namespace tavrel::testing
