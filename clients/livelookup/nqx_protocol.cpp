/*
 * Describes the lookup daemon's calls to the IPC layer, so that both ends can work from one table
 * of selectors. Each entry gives a selector, its delivery, one kind for each argument and the kind
 * of its result; here every call waits for a reply and passes its values by copy.
 */
#include "clients/livelookup/nqx_protocol.h"

namespace tavrel {

const ipc::Protocol& ZTKNQXProtocol() {
    using ipc::ArgumentKind;
    using ipc::Delivery;
    using ipc::ResultKind;
    // The static makes registration happen once, on the first call, even when several threads
    // arrive together. The argument list must match the colons of the selector:
    // runNqxQueryJobOfType:forAddress: has two, so it lists two kinds.
    static const ipc::Protocol& protocol = ipc::registerProtocol(
        ipc::Protocol(kZTKNQXProtocolName, {
                                               {kStartNqxQueryJobSelector,
                                                Delivery::TwoWay,
                                                {ArgumentKind::ByCopy, ArgumentKind::ByCopy},
                                                ResultKind::ByCopy},
                                               {kGetNqxQueryJobResultsSelector,
                                                Delivery::TwoWay,
                                                {ArgumentKind::ByCopy},
                                                ResultKind::ByCopy},
                                               {kRunNqxQueryJobSelector,
                                                Delivery::TwoWay,
                                                {ArgumentKind::ByCopy, ArgumentKind::ByCopy},
                                                ResultKind::ByCopy},
                                               {kRunNqxQueryJobsSelector,
                                                Delivery::TwoWay,
                                                {ArgumentKind::ByCopy},
                                                ResultKind::ByCopy},
                                           }));
    return protocol;
}

} // namespace tavrel
