// What the update run's tests share: a long-polling client following a run of the real daemon
// to its finished state, the states it passed through, and the files below a folder. Test code
// only.
#pragma once

#include "autoupdate/testsupport/catalogue_writer.h"
#include "clients/autoupdate/update_client.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace tavrel::autoupdate::roadtest {

// What a long-polling client of the world socket sees after `known`, until a finished state.
inline std::vector<GWStatusRecord> follow(GWStatusRecord known,
                                          std::chrono::milliseconds patience) {
    std::vector<GWStatusRecord> seen;
    while (true) {
        const std::optional<GWStatusRecord> record =
            gw_get_status("/var/run/com.tavrel.dzr.ipc", known, patience);
        if (!record) {
            ADD_FAILURE() << "no finished state";
            return seen;
        }
        seen.push_back(*record);
        known = *record;
        if (gw_state_finished(record->state)) {
            return seen;
        }
    }
}

// The states in the order the records showed them, each once per stretch.
inline std::vector<std::int32_t> statesOf(const std::vector<GWStatusRecord>& seen) {
    std::vector<std::int32_t> states;
    for (const GWStatusRecord& record : seen) {
        if (states.empty() || states.back() != record.state) {
            states.push_back(record.state);
        }
    }
    return states;
}

// Relative path -> bytes of every regular file below folder (none when it is missing).
inline std::map<std::string, std::string> treeOf(const std::string& folder) {
    std::map<std::string, std::string> tree;
    if (!std::filesystem::exists(folder)) {
        return tree;
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            tree[std::filesystem::relative(entry.path(), folder).string()] =
                updatetest::readWholeFile(entry.path().string());
        }
    }
    return tree;
}

} // namespace tavrel::autoupdate::roadtest
