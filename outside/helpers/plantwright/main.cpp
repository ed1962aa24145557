// Plantwright, the stand-in installer deployer: "Plantwright --remove [--ui]", run as root from
// <bundle>/Contents/MacOS/Plantwright. It removes the product and reports as deployer.h says.
#include "outside/helpers/plantwright/deployer.h"
#include "platform/runloop/run_loop.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

// The bundle as the starter named it (argv[0] is the path it executed), else as the kernel does.
std::string bundlePath(const char* argument0) {
    std::filesystem::path program(argument0);
    if (!program.is_absolute()) {
        std::error_code error;
        program = std::filesystem::read_symlink("/proc/self/exe", error);
    }
    return program.parent_path().parent_path().parent_path().string();
}

} // namespace

int main(int argc, char** argv) {
    bool remove = false;
    for (int index = 1; index < argc; ++index) {
        const std::string_view argument = argv[index];
        if (argument == "--remove") {
            remove = true;
        } else if (argument != "--ui") {
            std::fprintf(stderr, "Plantwright: unknown argument %s\n", argv[index]);
            return 2;
        }
    }
    if (!remove) {
        std::fprintf(stderr, "usage: Plantwright --remove [--ui]\n");
        return 2;
    }
    tavrel::RunLoop loop;
    return tavrel::plantwright::runRemoval(loop, bundlePath(argv[0]),
                                           tavrel::plantwright::loadTestHooks());
}
