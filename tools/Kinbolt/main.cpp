// Kinbolt: see kinbolt.h.
#include "tools/Kinbolt/kinbolt.h"

#include <cstdio>

// Hands the whole argv, program name included, to the parser, then the result to run. A usage
// error shows its own line, if any, ahead of the usage text.
int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv, argv + argc);
    std::string error;
    const auto parsed = tavrel::kinbolt::parseArguments(arguments, &error);
    if (!parsed) {
        if (!error.empty()) {
            std::fprintf(stderr, "%s\n", error.c_str());
        }
        std::fputs(tavrel::kinbolt::usageText(), stderr);
        return tavrel::kinbolt::kExitError;
    }
    const int status = tavrel::kinbolt::run(*parsed, stdout, stderr);
    std::fflush(stdout);
    return status;
}
