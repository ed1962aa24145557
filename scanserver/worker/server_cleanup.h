// ServerCleanup: one "CleanupThreats" request inside the scan worker. Threats that carry their
// serialisation are cleaned up by the kit's QDMCleanupExecutor; the others by a scan of their
// component files ("Quanratine Cleanup", group 16, the kit's clean-up configuration) run under
// the request id, after the executor. Each threat the executor reports goes to the server as a
// threat event without "ScanIdentifier"; the scan relays its own threat events with the request
// id (ServerScan). When both are done the client sends "CleanupFinished" with every threat event
// collected, exactly once; a request with no threats finishes at once, so the server always
// hears an answer.
//
// Threads: made, started and finished on the worker's main thread (the run loop current when it
// is made); the executor and the scan call in on kit threads, and everything they report is
// handed to the main thread before it is sent, so the threat events precede "CleanupFinished".
#pragma once

#include "clients/scanserver/ipc_connection.h"
#include "outside/scankit/cleanup_executor.h"
#include "platform/notify/local_center.h"
#include "platform/runloop/run_loop.h"
#include "scanserver/worker/server_scan.h"

#include <memory>
#include <mutex>
#include <string>

namespace tavrel::scanworker {

// The name and group of the scan a clean-up runs for threats without serialisation.
inline constexpr std::string_view kQuarantineCleanupScanName = "Quanratine Cleanup";

class ServerCleanup;

class ServerCleanupClient {
  public:
    virtual ~ServerCleanupClient() = default;
    // Main thread, once per clean-up.
    virtual void serverCleanupFinished(ServerCleanup& cleanup, const pl::Array& threatEvents) = 0;
};

class ServerCleanup final : public scankit::QDMCleanupExecutorClient,
                            public std::enable_shared_from_this<ServerCleanup> {
  public:
    // The clean-up of these threat dictionaries (entries that are not dictionaries are left
    // out), answering on the connection under the request id.
    static std::shared_ptr<ServerCleanup>
    cleanupWithThreatDetails(const pl::Array& threats,
                             std::shared_ptr<scanclient::IPCConnection> connection,
                             std::string identifier);
    ~ServerCleanup() override;

    // Not owned; told once, on the main thread.
    void setClient(ServerCleanupClient* client) { client_ = client; }
    const std::string& identifier() const { return identifier_; }
    // The executor if there is one, else the scan; with neither, finishes at once.
    void start();
    // Stops the executor and the scan and forgets the client (the worker is ending).
    void cancel();

    void cleanupExecutorThreatCleanupDetails(const pl::Dictionary& details) override;
    void cleanupExecutorFinished() override;

  private:
    ServerCleanup() = default;
    void checkFinished();
    void startServerScan();
    void scanEventNotification(const tavrel::notify::LocalNotification& notification);
    void scanStoppedNotification();
    void sendThreatEvent(const pl::Dictionary& details);

    ServerCleanupClient* client_ = nullptr;
    std::string identifier_;
    std::shared_ptr<scanclient::IPCConnection> connection_;
    RunLoopRef mainLoop_;
    std::mutex mutex_; // guards the four fields below
    std::unique_ptr<scankit::QDMCleanupExecutor> cleanupExecutor_;
    std::shared_ptr<ServerScan> serverScan_;
    bool scanStarted_ = false;
    bool finished_ = false;
    std::mutex eventsMutex_; // guards threatEvents_
    pl::Array threatEvents_;
    notify::LocalNotificationCenter::Registration scanEventObservation_;
    notify::LocalNotificationCenter::Registration scanStopObservation_;
};

} // namespace tavrel::scanworker
