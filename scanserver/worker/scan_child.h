// The scan worker: ScanChild serves the scan server's end of the worker socket pair, and doWork
// runs it. It starts the scans the server hands it ("ScanStart"), passes each scan its own
// messages ("ScanCancel"), copies every kit error event to every running scan, and ends on
// "Quit" or when the connection closes. A start that fails sends the start-failure event and
// closes the connection, so the worker ends. "CleanupThreats" runs a ServerCleanup
// (server_cleanup.h), answered by one "CleanupFinished"; "FileAccessCheck" answers the readable
// subset on a short thread; "FileScanRequest" jobs run one after another on a background thread
// (background_scan_queue.h). Messages it does not know are ignored.
//
// Threads: doWork's thread (the worker's main thread) owns the child and the connection, and
// dispatches messages; the kit's threads post events and stop notifications, which the child
// relays without waiting (the connection serialises output) or hands to the main thread.
#pragma once

#include "clients/scanserver/ipc_connection.h"
#include "platform/notify/local_center.h"
#include "platform/runloop/run_loop.h"
#include "scanserver/worker/background_scan_queue.h"
#include "scanserver/worker/server_cleanup.h"
#include "scanserver/worker/server_scan.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tavrel::scanworker {

class ScanChild final : public scanclient::IPCConnectionDelegate,
                        public ServerCleanupClient,
                        public std::enable_shared_from_this<ScanChild> {
  public:
    // Use create(): observers hold the child weakly.
    ScanChild() = default;
    ~ScanChild() override;
    static std::shared_ptr<ScanChild> create();

    // Flushes and detaches the old connection before taking the new one.
    void setClient(std::shared_ptr<scanclient::IPCConnection> client);
    bool hasClient() const { return client_ != nullptr; }
    // Cancels every running scan and waits for their runs to end.
    void stopScans();

    void connectionTerminated(scanclient::IPCConnection& connection) override;
    void connectionDidReceiveMessage(scanclient::IPCConnection& connection,
                                     const pl::Dictionary& message) override;
    // Sends "CleanupFinished" and lets the clean-up go.
    void serverCleanupFinished(ServerCleanup& cleanup, const pl::Array& threatEvents) override;

  private:
    void startCleanup(const pl::Dictionary& message);
    void startScan(const pl::Dictionary& message);
    void sendStartFailure(const std::string& reason);
    void catchScanKitNotification(const pl::Dictionary& event);
    void scanStopped(const ServerScan* scan);

    std::shared_ptr<scanclient::IPCConnection> client_;
    RunLoopRef mainLoop_;
    mutable std::mutex scansMutex_; // guards scans_ (read from the kit's threads)
    std::map<std::string, std::shared_ptr<ServerScan>, std::less<>> scans_;
    std::map<const ServerScan*, notify::LocalNotificationCenter::Registration> stopObservations_;
    notify::LocalNotificationCenter::Registration eventObservation_;
    // Main thread only.
    std::map<const ServerCleanup*, std::shared_ptr<ServerCleanup>> cleanups_;
    // "FileScanRequest" jobs, scanned on the background thread.
    BackgroundScanQueue backgroundScans_;
};

// Serves the scan server's worker messages on the socket (owned from here on) until the
// connection closes; answers 0. Makes a run loop for the calling thread when it has none.
int doWork(int socket);

} // namespace tavrel::scanworker
