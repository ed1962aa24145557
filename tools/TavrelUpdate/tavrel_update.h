// TavrelUpdate: the command-line tool that starts an update and follows it to its end, printing
// progress. It long-polls the update daemon's status on the world socket, asks for a run (on the
// privileged socket when the effective user is root) when none is under way, and asks for a
// cancel on Ctrl-C. "--help" prints what it does; any other argument prints the usage and asks
// the daemon nothing.
//
// Exit status: 0 when the followed update ended well (up to date, updated, stopped) or a cancel
// was refused; 1 for every error, a failed or cancelled run, "not configured" and a refused
// request, and when the daemon is not running (said on standard error, without the banner); 2
// for a wrong argument; 22 for an internal failure.
//
// Threads: one; signals reach it through the run loop.
#pragma once

#include "clients/autoupdate/update_message.h"
#include "platform/posix/start_failure.h"

#include <cstdio>
#include <optional>
#include <span>
#include <string_view>

namespace tavrel::tavrelupdate {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitInternal = kStartFailureStatus;

// The printer's memory between two records.
struct tu_printer {
    std::int32_t lastPercentage = -1;
    bool progressLine = false;
    bool libraryDownload = false;
};

// Prints what `record` says on `output` and `errors`. nullopt: go on following; otherwise the
// run ended and the program exits with that status. An information word the tool has no text for
// ends it with kExitInternal after "OutputStatus switch".
std::optional<int> tu_output_status(tu_printer& printer, const autoupdate::GWStatusRecord& record,
                                    std::FILE* output, std::FILE* errors);

// The text of an error state's information word (with its line ends), or nullptr when the tool
// has none for it.
const char* tu_error_text(std::int32_t state, std::int32_t word);

// The whole program, given its arguments (without the program's name); answers the exit status.
int tu_main(std::span<const std::string_view> arguments);

} // namespace tavrel::tavrelupdate
