/*
 * Holds a process still and confirms it by looking at each of its threads. The signal is sent
 * once; after that /proc is polled until one complete pass over the thread list finds nothing but
 * stopped threads.
 */
#include "platform/testsupport/process_stop.h"

#include "platform/testsupport/eventually.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace tavrel::testing {
namespace {

// The state field of a /proc stat line: after the name, which may itself hold ") ".
char stateOf(const std::filesystem::path& stat) {
    std::ifstream file(stat);
    const std::string line((std::istreambuf_iterator<char>(file)), {});
    // The last ')' ends the name. In "12 (a) b) T 1" it is the one before " T", and two characters
    // on stands the state. A file that is missing or cut short gives '?', which never counts as
    // stopped.
    const std::size_t nameEnd = line.rfind(')');
    return nameEnd != std::string::npos && nameEnd + 2 < line.size() ? line[nameEnd + 2] : '?';
}

} // namespace

bool stopProcessForCertain(pid_t pid) {
    if (::kill(pid, SIGSTOP) != 0) {
        return false;
    }
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    return eventually([&tasks] {
        std::error_code error;
        std::filesystem::directory_iterator entries(tasks, error);
        if (error) {
            return false;
        }
        // A thread that ends during the pass reads as '?', so the whole pass fails and is tried
        // again with a fresh list.
        for (const auto& task : entries) {
            if (stateOf(task.path() / "stat") != 'T') {
                return false;
            }
        }
        return true;
    });
}

} // namespace tavrel::testing
