/*
 * Describes the scheduler's remote interface as a table of selectors, delivery and result kinds,
 * built and registered on first use.
 */
#include "clients/scanserver/tollmark_protocol.h"

namespace tavrel::scheduler {
namespace {

using ipc::ArgumentKind;
using ipc::Delivery;
using ipc::Method;
using ipc::ResultKind;

// The count must match the colons in the selector, for example 5 for kScheduleScan.
Method twoWay(const char* selector, std::size_t argumentCount, ResultKind result) {
    return {selector, Delivery::TwoWay, std::vector(argumentCount, ArgumentKind::ByCopy), result};
}

} // namespace

const ipc::Protocol& KVQTollmarkProtocol() {
    // A static local is initialised once, even when threads race for the first call, so
    // registration happens a single time and later calls return the same object.
    static const ipc::Protocol& protocol = ipc::registerProtocol(
        ipc::Protocol(kKVQTollmarkProtocolName,
                      {
                          {kReloadScheduledScans, Delivery::OneWay, {}, ResultKind::None},
                          twoWay(kScheduleScan, 5, ResultKind::ByCopy),
                          twoWay(kRenameScan, 2, ResultKind::None),
                          twoWay(kUnscheduleScan, 1, ResultKind::ByCopy),
                          twoWay(kScanIsScheduled, 1, ResultKind::ByCopy),
                          twoWay(kScheduledScanList, 0, ResultKind::ByCopy),
                          twoWay(kNextScheduledScanDate, 0, ResultKind::ByCopy),
                      }));
    return protocol;
}

} // namespace tavrel::scheduler
