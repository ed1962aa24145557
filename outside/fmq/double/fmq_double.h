// The scripted test double of the outside update library: UpdaterWrapper answers what the test
// scripts and records what the daemon did with it, for the branch tests of the library path.
// A test executable links `fmq_double` instead of `fmq`.
//
// downloadUpdate sends the scripted events to the callback in order, stops at the first one the
// callback cancels (then answers kFMQCancelled), and otherwise writes the scripted distribution
// (relative path -> bytes) into the configuration's distribution directory before it answers.
//
// Not for: fetching anything.
#pragma once

#include "outside/fmq/updater_wrapper.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tavrel::fmq::testdouble {

struct Script {
    int updateAvailable = kFMQUpToDate;
    int downloadUpdate = kFMQSuccess;
    std::string errorDetails{};
    std::vector<std::pair<std::string, std::uint64_t>> events{};
    std::map<std::string, std::string> distribution{};
};

struct Record {
    bool made = false;
    pl::Dictionary configuration;
    int updateAvailableCalls = 0;
    int downloadUpdateCalls = 0;
    int cancels = 0;
    std::vector<int> callbackAnswers;
    bool destroyed = false;
};

// The script of the next wrappers, and what happened to the last one; both reset by setScript.
void setScript(Script script);
Record record();

} // namespace tavrel::fmq::testdouble
