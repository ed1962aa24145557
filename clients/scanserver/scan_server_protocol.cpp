/*
 * Builds the method table of the scan server's remote interface and registers it once per process.
 */
#include "clients/scanserver/scan_server_protocol.h"

namespace tavrel {

const ipc::Protocol& ScanServerProtocol() {
    using ipc::ArgumentKind;
    using ipc::Delivery;
    using ipc::Method;
    using ipc::ResultKind;
    // A function-local static, so concurrent first calls still register once and later calls
    // return the same object. Argument lists match the selectors: one colon, one ByCopy argument.
    // purgeLogFile takes none and, being OneWay, returns nothing.
    static const ipc::Protocol& protocol = ipc::registerProtocol(ipc::Protocol(
        std::string(kScanServerProtocolName),
        {
            Method{std::string(kShouldDisplayActiveScanAnimationForUID),
                   Delivery::TwoWay,
                   {ArgumentKind::ByCopy},
                   ResultKind::ByCopy},
            Method{std::string(kIsScanLocalDrivesRunningForUID),
                   Delivery::TwoWay,
                   {ArgumentKind::ByCopy},
                   ResultKind::ByCopy},
            Method{std::string(kPurgeLogFile), Delivery::OneWay, {}, ResultKind::None},
            Method{std::string(kGetOrvexVersionInfo), Delivery::TwoWay, {}, ResultKind::ByCopy},
        }));
    return protocol;
}

} // namespace tavrel
