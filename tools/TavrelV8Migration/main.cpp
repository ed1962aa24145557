// TavrelV8Migration: one argument chooses the job; it prints nothing and always exits 0.
#include "platform/posix/command_line.h"
#include "tools/TavrelV8Migration/v8_migration.h"

#include <string_view>
#include <vector>

namespace {

bool takesAnything(std::string_view) {
    return true; // a job it does not know is ignored, as the installer expects
}

} // namespace

int main(int argc, char** argv) {
    if (const auto status = tavrel::answerCommandLine(
            argc, argv,
            "usage: TavrelV8Migration JOB\n"
            "Moves the previous major version's settings over; the installer names the job. It\n"
            "prints nothing and exits 0.\n",
            takesAnything)) {
        return *status;
    }
    std::vector<std::string_view> arguments;
    for (int index = 1; index < argc; ++index) {
        arguments.emplace_back(argv[index]);
    }
    tavrel::migration::run(arguments);
    return 0;
}
