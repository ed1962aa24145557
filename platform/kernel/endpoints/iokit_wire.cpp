/*
 * Maps an IOKit service's class name to its socket path under the resolved kIOKitServiceDir.
 */
#include "platform/kernel/endpoints/iokit_wire.h"

#include "platform/paths/paths.h"

namespace tavrel::kernel::host {

std::string serviceSocketPath(std::string_view className) {
    return paths::joinChecked(paths::resolve(paths::kIOKitServiceDir), className);
}

} // namespace tavrel::kernel::host
