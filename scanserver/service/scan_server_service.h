// The scan server's Distributed Objects service "TavrelScanServer" (`ScanServerDOProxy`): the
// menu-bar agent asks through it whether a scan is running, the desktop application purges the
// product log and reads the engine and virus-data versions.
//
// The service vends its root object behind a protocol checker (only the four methods of
// ScanServerProtocol are dispatched) with the suite's connection authenticator. `purgeLogFile`
// is carried out only for root or a caller holding "com.tavrel.preferences"; others are refused
// and logged.
//
// Not for: the answers themselves, which come from the scan dispatch through ScanServerQueries,
// nor the names and the protocol its clients share (clients/scanserver/scan_server_protocol.h).
// Threads: create, use and destroy on the scan server's main run-loop thread, whose loop serves
// the calls, so the answers see the scan table between messages of the scan socket.
#pragma once

#include "clients/scanserver/scan_server_protocol.h"
#include "foundation/distantobject/connection_authenticator.h"
#include "platform/ipc/server.h"
#include "platform/plist/value.h"
#include "platform/runloop/run_loop.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tavrel {

// What the scan dispatch answers.
class ScanServerQueries {
  public:
    virtual ~ScanServerQueries() = default;
    // A scan of group 1 or 2 runs, or a scan of group 4 owned by that user.
    virtual bool shouldDisplayActiveScanAnimationForUID(std::uint32_t uid) = 0;
    // A scan of group 1 runs.
    virtual bool isScanLocalDrivesRunningForUID(std::uint32_t uid) = 0;
    // The engine and virus-data version dictionary read at start.
    virtual pl::Dictionary orvexVersionInfo() = 0;
};

// The root object: the four methods, forwarded.
class ScanServerResponder final : public ipc::DistantObject {
  public:
    using Purge = std::function<void()>;

    // `purge` truncates the product log (ss_log_purge in the scan server).
    ScanServerResponder(ScanServerQueries& server, std::string buildNumber, Purge purge);

    ipc::Argument invoke(const std::string& selector, ipc::Arguments arguments,
                         const ipc::CallContext& context) override;

  private:
    void purgeLogFile(const ipc::CallContext& context);

    ScanServerQueries& server_;
    std::string buildNumber_;
    Purge purge_;
};

class ScanServerDOProxy {
  public:
    // initWithServer: registers "TavrelScanServer" on `loop`. When the name cannot be registered
    // (another scan server holds it) the object vends nothing and logs nothing.
    ScanServerDOProxy(RunLoop& loop, ScanServerQueries& server, std::string buildNumber,
                      ScanServerResponder::Purge purge);
    ~ScanServerDOProxy(); // invalidates the connection

    bool isVending() const { return scanServerConnection_ != nullptr; }

  private:
    std::unique_ptr<ipc::Server> scanServerConnection_;
    ScanServerQueries& server_;
    std::shared_ptr<KVQConnectionAuthenticator> connectionAuthenticator_;
};

// The scan server's build, as "BuildNumber" reports it.
std::string scanServerBuildNumber();

} // namespace tavrel
