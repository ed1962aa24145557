/*
 * Describes the status service's four selectors, giving the two queries a reply by copy and the
 * two commands no reply.
 */
#include "outside/helpers/plantwright/plantwright_protocol.h"

#include <string>

namespace tavrel::plantwright {

const ipc::Protocol& ZTKInstallationStatusProtocol() {
    using ipc::Delivery;
    using ipc::ResultKind;
    // The static reference makes registration happen once, on the first call; later calls return
    // the same protocol object.
    static const ipc::Protocol& protocol = ipc::registerProtocol(ipc::Protocol(
        std::string(kZTKInstallationStatusProtocolName),
        {
            {std::string(kGetCurrentState), Delivery::TwoWay, {}, ResultKind::ByCopy},
            {std::string(kGetProgress), Delivery::TwoWay, {}, ResultKind::ByCopy},
            {std::string(kShutdownService), Delivery::OneWay, {}, ResultKind::None},
            {std::string(kCancelInstallation), Delivery::OneWay, {}, ResultKind::None},
        }));
    return protocol;
}

} // namespace tavrel::plantwright
