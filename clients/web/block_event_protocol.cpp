/*
 * Describes the service's single two-way method and registers that description under the
 * protocol's name.
 */
#include "clients/web/block_event_protocol.h"

#include <string>

namespace tavrel {

const ipc::Protocol& HKBEventRequestProtocol() {
    // A function-local static is initialised once, even with concurrent first callers, so later
    // calls reuse the registered protocol.
    static const ipc::Protocol& protocol =
        ipc::registerProtocol(ipc::Protocol(std::string(kHKBEventRequestProtocolName),
                                            {ipc::Method{std::string(kBlockEventsForTicketSelector),
                                                         ipc::Delivery::TwoWay,
                                                         {ipc::ArgumentKind::ByCopy},
                                                         ipc::ResultKind::ByCopy}}));
    return protocol;
}

} // namespace tavrel
