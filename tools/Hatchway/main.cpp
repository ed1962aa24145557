// Hatchway: see hatchway.h. No arguments, an empty environment but for the root prefix.
#include "outside/helpers/looseway/helper_protocol.h"
#include "tools/Hatchway/hatchway.h"

int main() {
    const tavrel::sharemounts::ProtocolDescriptors protocol =
        tavrel::sharemounts::takeProtocolDescriptors();
    return tavrel::hatchway::run(protocol.in, protocol.out);
}
