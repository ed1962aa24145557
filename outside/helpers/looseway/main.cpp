// Looseway, the share unmount helper in the update daemon's bundle. The daemon starts it with
// one end of a socket pair on descriptors 0 and 1 and sends one request: the mount root's path
// (u32 length in native byte order, then at most 1023 bytes) and the volume reference (u16),
// which is the mount's id as Hatchway gave it. Looseway unmounts only a mount that is still that
// one, removes its mount point, answers a u32 (0 unmounted, 1 not) and ends.
#include "outside/helpers/looseway/helper_protocol.h"
#include "outside/helpers/looseway/share_mounts.h"

#include <cstdint>
#include <string>

using namespace tavrel::sharemounts;

int main() {
    constexpr std::uint32_t kPathLimit = 1023;
    const ProtocolDescriptors protocol = takeProtocolDescriptors();
    std::uint32_t length = 0;
    readExactly(protocol.in, &length, sizeof length);
    std::uint32_t result = 1;
    if (length <= kPathLimit) {
        std::string path(length, '\0');
        readExactly(protocol.in, path.data(), length);
        std::uint16_t volume = 0;
        readExactly(protocol.in, &volume, sizeof volume);
        if (volume != 0 && path.starts_with('/') && path.find('\0') == std::string::npos &&
            unmountVolume(path, volume)) {
            result = 0;
        }
    }
    writeExactly(protocol.out, &result, sizeof result);
    return 0;
}
