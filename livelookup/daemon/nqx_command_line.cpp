/*
 * Turns the arguments into one command by asking, in order of precedence, whether an option stands
 * anywhere among them, and prints the help text.
 */
#include "livelookup/daemon/nqx_command_line.h"

#include <cstring>
#include <string_view>

namespace tavrel {
namespace {

// Whole arguments are compared, so "--help=1" does not match "--help". The scan starts at 1
// because argv[0] is the program's name, and a null entry is skipped since a string_view cannot be
// compared with a null pointer.
bool present(int argc, const char* const* argv, std::initializer_list<std::string_view> names) {
    for (int i = 1; i < argc; ++i) {
        for (const std::string_view name : names) {
            if (argv[i] != nullptr && name == argv[i]) {
                return true;
            }
        }
    }
    return false;
}

} // namespace

NqxCommand parseNqxCommandLine(int argc, const char* const* argv) {
    if (present(argc, argv, {"--cache-path"})) {
        return NqxCommand::PrintCachePath;
    }
    if (present(argc, argv, {"--delete-cache"})) {
        return NqxCommand::DeleteCache;
    }
    if (present(argc, argv, {"--help", "-?", "-h"})) {
        return NqxCommand::Help;
    }
    // No known option was found: "nqxd foo" has argc 2 and is Unknown, "nqxd" alone has argc 1 and
    // runs.
    return argc > 1 ? NqxCommand::Unknown : NqxCommand::Run;
}

void printNqxHelp(std::FILE* out, const char* argv0) {
    // strrchr must not get a null pointer, so a missing name becomes an empty one.
    const char* name = argv0 == nullptr ? "" : argv0;
    if (const char* slash = std::strrchr(name, '/')) {
        name = slash + 1;
    }
    std::fprintf(out, "\nUse: %s [options]\n", name);
    std::fprintf(out, "Where [options] is one of:\n");
    std::fprintf(out, "\t<no arguments>    Run NQXD as the current user\n");
    std::fprintf(out, "\t%s      Print the cache file path then exit\n", "--cache-path");
    std::fprintf(out, "\t%s    Delete the cache file then exit\n", "--delete-cache");
    std::fprintf(out, "\t%s            Print this message then exit\n", "--help");
    std::fprintf(out, "\t%s                Print this message then exit\n", "-?");
    std::fprintf(out, "\t%s                Print this message then exit\n\n", "-h");
    std::fprintf(out, "Note: The cache file is in a user-specific location.\n");
    std::fprintf(out, "      Please ensure that you are running as the user\n");
    std::fprintf(out, "      whose cache file you want to clean up.\n\n");
}

} // namespace tavrel
