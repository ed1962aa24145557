// The one convention every program of the suite keeps on its command line, daemons included:
// "--help" shows the usage on standard output and ends the program with 0, before anything
// starts; an argument the program does not take shows the usage on standard error and ends it
// with 2. A daemon given either never starts.
//
//     if (const auto status = tavrel::answerCommandLine(argc, argv, kUsage, isDaemonOption)) {
//         return *status;
//     }
//
// Not for: reading the arguments a program does take; each program keeps its own reader.
#pragma once

#include <cstdio>
#include <optional>
#include <string_view>

namespace tavrel {

inline constexpr int kExitUsage = 2;

// Answers the exit status when the command line asks for the usage or holds an argument that
// `takes` refuses (every argument, when `takes` is null); nullopt when the program should run.
inline std::optional<int> answerCommandLine(int argc, char** argv, std::string_view usage,
                                            bool (*takes)(std::string_view argument) = nullptr) {
    for (int index = 1; index < argc; ++index) {
        const std::string_view argument = argv[index];
        if (argument == "--help") {
            std::fwrite(usage.data(), 1, usage.size(), stdout);
            return 0;
        }
    }
    for (int index = 1; index < argc; ++index) {
        const std::string_view argument = argv[index];
        if (takes == nullptr || !takes(argument)) {
            std::fprintf(stderr, "%s: unknown argument \"%.*s\"\n", argv[0],
                         static_cast<int>(argument.size()), argument.data());
            std::fwrite(usage.data(), 1, usage.size(), stderr);
            return kExitUsage;
        }
    }
    return std::nullopt;
}

} // namespace tavrel
