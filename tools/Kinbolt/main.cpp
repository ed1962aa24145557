// Kinbolt: see kinbolt.h.
#include "tools/Kinbolt/kinbolt.h"

#include <cstdio>

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv, argv + argc);
    const auto parsed = tavrel::kinbolt::parseArguments(arguments);
    if (!parsed) {
        std::fputs(tavrel::kinbolt::usageText(), stderr);
        return tavrel::kinbolt::kExitUsage;
    }
    const int status = tavrel::kinbolt::run(*parsed, stdout);
    std::fflush(stdout);
    return status;
}
