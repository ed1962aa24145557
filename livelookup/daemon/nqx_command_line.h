// The command line of TavrelNQXD: every argument is scanned, and the first of these that is
// present wins: "--cache-path", "--delete-cache", then "--help", "-?" or "-h". Without any of
// them, an argument is one the daemon does not take: it shows the help on standard error and
// ends with 2 instead of starting (so a mistyped option is never taken for a start). No
// argument: the daemon runs.
// Threads: the main thread, before the daemon starts.
#pragma once

#include <cstdio>

namespace tavrel {

enum class NqxCommand { Run, PrintCachePath, DeleteCache, Help, Unknown };

NqxCommand parseNqxCommandLine(int argc, const char* const* argv);

// The help text, with the last path component of argv[0].
void printNqxHelp(std::FILE* out, const char* argv0);

} // namespace tavrel
