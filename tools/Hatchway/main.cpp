// Hatchway: see hatchway.h. No arguments, an empty environment but for the root prefix.
#include "outside/helpers/looseway/helper_protocol.h"
#include "platform/posix/command_line.h"
#include "tools/Hatchway/hatchway.h"

int main(int argc, char** argv) {
    // Runs before the descriptors are taken, so a command line that gets its answer here ends the
    // program without a request being read.
    if (const auto status = tavrel::answerCommandLine(
            argc, argv,
            "usage: Hatchway\n"
            "The update share mount helper: the update daemon starts it and speaks to it on its\n"
            "protocol descriptors. It takes no arguments.\n")) {
        return *status;
    }
    const tavrel::sharemounts::ProtocolDescriptors protocol =
        tavrel::sharemounts::takeProtocolDescriptors();
    // A refused request still exits 0, since its failure travels in the reply's result.
    return tavrel::hatchway::run(protocol.in, protocol.out);
}
