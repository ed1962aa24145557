// ServerScan: a scan as the scan worker runs it, rebuilt from a client's "ScanStart" message. It
// reports over the worker's connection: "ScanProgress" with only the counters that changed,
// its threat events tagged with "ScanIdentifier", and "ScanStopped" when the kit completes it.
// Its executor's texts are localized in the scan's requested languages.
//
// Threads: built and started on the worker's main thread; the kit calls setExecutor there and
// the status calls and events on its own thread, from which the messages are sent (the
// connection serialises output, so they arrive in the order the kit made them). "ScanStopped"
// never overtakes "LogCreated": a scan started by startAndAnnounceLog that ends before its log is
// announced holds its stop message until then, as the server forgets a scan once it stopped.
#pragma once

#include "clients/scanserver/ipc_scan.h"
#include "outside/scankit/scan_executor.h"
#include "platform/notify/local_center.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

namespace tavrel::scanworker {

class ServerScan final : public scanclient::QDMIPCScan {
  public:
    // The scan of a "ScanStart" message with this connection, not started; null for another
    // message type. Raises ns::Exception when the archive cannot be decoded.
    static std::shared_ptr<ServerScan>
    scanWithStartMessage(const pl::Dictionary& message,
                         std::shared_ptr<scanclient::IPCConnection> connection);

    // Starts the scan and, once it has a local log, sends "LogCreated".
    void startAndAnnounceLog();
    // "ScanCancel" cancels the scan; other messages are ignored.
    void didReceiveMessage(const pl::Dictionary& message);

    void setExecutor(std::shared_ptr<scankit::QDMScanExecutor> executor) override;
    void updateStatusFromLiveStatus(const pl::Dictionary& status) override;
    void scanExecutionCompletedWithStatus(const pl::Dictionary& status) override;
    // True once the run has ended, from just before its "ScanStopped" is sent. Any thread.
    bool hasStopped() const { return stopped_.load(); }

    // The counters of status that differ from the scan's, as a "ScanProgress" message; nullopt
    // when nothing changed.
    std::optional<pl::Dictionary> dictionaryFromScanStatus(const pl::Dictionary& status) const;

  private:
    void scanEventNotification(const pl::Dictionary& event);
    void sendStopped(const pl::Dictionary& message);

    std::mutex announceMutex_;   // guards the two below
    bool announcingLog_ = false; // from startAndAnnounceLog's start until its "LogCreated"
    std::optional<pl::Dictionary> heldStop_;
    std::atomic<bool> stopped_{false};
    notify::LocalNotificationCenter::Registration eventObservation_;
};

} // namespace tavrel::scanworker
