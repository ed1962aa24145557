// Engine-option steps that every program driving the engine (the on-access daemon and the
// engine scanning service) takes the same way: writing an option only when its value differs,
// the container's seek callback, and reading the archive option names out of a virus-data
// container. Each program logs in its own words and levels, so the steps report through a
// callback.
//
// Not for: which options a program writes, or keeping the names (archive_option_list.h).
// Threads: any thread, one engine instance at a time.
#pragma once

#include "outside/orvex/orvex_abi.h"

#include <cstdint>
#include <forward_list>
#include <functional>
#include <string>

namespace tavrel::enginebinding {

// What happened to one option write, for the caller's log.
enum class ConfigValueStep {
    Unchanged,  // the engine holds the value already: nothing written
    ReadFailed, // the current value could not be read: written anyway
    Writing,    // the value differs: written
};

// Reads the option with a 4-byte buffer; an equal value answers ORVEX_S_OK without writing,
// otherwise the engine's answer to SetConfigValue.
ORVEX_RESULT setConfigValue(OrvexEngine* engine, const char* name, std::uint32_t type,
                            const char* value,
                            const std::function<void(ConfigValueStep)>& report = {});

// lseek with the offset widened: the container's seek callback.
std::int64_t lseekWidened(int descriptor, std::int32_t offset, int origin);

// The archive option names of the container named by a data-file item's path (its folder and
// its name without extension, tried with the ".vdb"/".v" extensions and then without), newest
// first. Failures are reported by their message ("vg_orvex_reset: CreateQuorbeler failed", ...)
// and give the names read so far.
std::forward_list<std::string>
archiveOptionsOfContainer(const std::string& containerPath,
                          const std::function<void(const char*)>& reportFailure);

} // namespace tavrel::enginebinding
