// Helpers of the scheduler's tests that run real programs: a command's output (calls made as
// another user through setpriv) and a schedule due a few seconds ahead. Test code only.
#pragma once

#include <array>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace tavrel::testing {

// Runs a command (each argument quoted, no shell words of its own); its standard output.
inline std::string commandOutput(const std::vector<std::string>& argv) {
    std::string command;
    for (const std::string& word : argv) {
        command += "'" + word + "' ";
    }
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        std::array<char, 4096> buffer{};
        while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) {
            text += buffer.data();
        }
        ::pclose(pipe);
    }
    return text;
}

// A weekly schedule's day and time for `seconds` ahead, in whole seconds of local time.
struct DueSoon {
    std::time_t due = 0;
    std::string day;  // "Monday"
    std::string time; // "HH:mm:ss"
};

inline DueSoon dueIn(int seconds) {
    DueSoon soon;
    soon.due = std::time(nullptr) + seconds;
    std::tm local{};
    ::localtime_r(&soon.due, &local);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    soon.time = text;
    std::strftime(text, sizeof text, "%A", &local);
    soon.day = text;
    return soon;
}

} // namespace tavrel::testing
