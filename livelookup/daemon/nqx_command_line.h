// The command line of TavrelNQXD: every argument is scanned, and the first of these that is
// present wins: "--cache-path", "--delete-cache", then "--help", "-?" or "-h"; anything else is
// ignored and the daemon runs.
// Threads: the main thread, before the daemon starts.
#pragma once

#include <cstdio>

namespace tavrel {

enum class NqxCommand { Run, PrintCachePath, DeleteCache, Help };

NqxCommand parseNqxCommandLine(int argc, const char* const* argv);

// The help text, with the last path component of argv[0].
void printNqxHelp(std::FILE* out, const char* argv0);

} // namespace tavrel
