// ClientScan: the scan a scan client holds (the desktop application, Kinbolt). Its running
// happens in the scan server: it attaches over the scan socket, asks for a start or a cancel, and
// mirrors the progress the server relays into its own observed properties, so that a user
// interface observes it as it would a scan running in process. A dropped connection is retried
// every second, at most 11 times.
//
// Local notifications it posts (the process's LocalNotificationCenter):
//   "ClientScanError" (object: none for a failed start, the scan for a connection lost while
//   running; "ClientScanErrorTitle", "ClientScanErrorMessage") and "ClientScanServerError"
//   (object: the scan; the server's "ScanError" message); "ClientScanFileError" (object: the
//   scan; the relayed error event of an item the scan could not scan, its QDMEventFilePath and
//   QDMEventReason), one for each such item, as the server relays them.
// A relayed fatal error of this scan (virus data or engine that cannot be loaded) becomes the
// observed text "stopReason" (its QDMEventReason), so that whoever shows the scan shows that it
// stopped and why; a new run clears it.
// It observes "ThreatIDs removed from QM notification" ("ThreatIdentifiers").
//
// Threads: one owning thread with a run loop (the application's main thread): every call, the
// messages, the reconnect timer and the announcements of changes happen there.
#pragma once

#include "clients/scanserver/ipc_scan.h"
#include "outside/scankit/authorization.h"
#include "platform/notify/local_center.h"
#include "platform/runloop/run_loop.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace tavrel::scanclient {

inline constexpr std::string_view kClientScanErrorNotification = "ClientScanError";
inline constexpr std::string_view kClientScanServerErrorNotification = "ClientScanServerError";
inline constexpr std::string_view kClientScanFileErrorNotification = "ClientScanFileError";
inline constexpr std::string_view kClientScanErrorTitleKey = "ClientScanErrorTitle";
inline constexpr std::string_view kClientScanErrorMessageKey = "ClientScanErrorMessage";
inline constexpr std::string_view kThreatIDsRemovedFromQMNotification =
    "ThreatIDs removed from QM notification";
// The observed count of threats found that the threat list still holds.
inline constexpr std::string_view kThreatIDsCountKey = "threatIDsCount";
// The observed text of why the last run stopped before its end: the relayed fatal error's reason
// ("The virus data is corrupt or missing."); empty while none.
inline constexpr std::string_view kStopReasonKey = "stopReason";
// Reconnect attempts after a drop, one second apart.
inline constexpr int kReconnectAttempts = 11;

class ClientScan final : public QDMIPCScan, public IPCConnectionDelegate {
  public:
    // Use create(): the scan must be held by a shared_ptr.
    ClientScan();
    ~ClientScan() override;
    static std::shared_ptr<ClientScan> create();
    // A definition of the kit loaded as a ClientScan (raises ns::Exception like the kit).
    static std::shared_ptr<ClientScan> scanWithIdentifier(const std::string& identifier);
    static std::shared_ptr<ClientScan> scanWithIdentifierForUID(const std::string& identifier,
                                                                uid_t uid);

    // Attaches to the server ("ScanConnect") when there is no connection yet.
    void connect();
    bool start() { return startAsRoot(true); }
    // Asks the scanning right on the calling thread (with interaction for a destructive scan)
    // when `asRoot` and the user may scan as root.
    bool startAsRoot(bool asRoot);
    // Starts with an authorization form the caller got already (the GUI asks for rights off its
    // thread): the server runs the scan as root when the form proves the scanning right.
    bool startWithAuthorizationForm(pl::Data form);
    void cancel();
    // A cancel carrying the form of a right that lets this process stop the scan (a system
    // scan's stop right).
    void cancelWithAuthorizationForm(pl::Data form);
    bool canRunAsRoot() const;
    void setTerminateOnClientExit(bool terminate) { terminateOnClientExit_ = terminate; }
    std::uint64_t threatIDsCount() const { return threatIDs_.size(); }
    // The quarantine identifiers of the threats this scan found that the list still holds.
    const std::vector<std::uint64_t>& threatIDs() const { return threatIDs_; }
    // Why the last run stopped before its end, as the scan's fatal error said; empty while none.
    std::string stopReason() const { return valueForKey(kStopReasonKey).stringOr(""); }
    // Whether the last run's "ScanStopped" said it ran to its end; false from a start until then,
    // and for a run cancelled, stopped by an error or lost with its worker or the server.
    bool ranToItsEnd() const { return ranToItsEnd_; }
    void setConnection(std::shared_ptr<IPCConnection> connection) override;
    bool createConnection();
    // The keyed archive of this scan, its root named "QDMIPCScan".
    pl::Data encodeAsServerScan() const;
    bool generateAuthorizationReferenceWithRight(std::string_view right);
    // The eight status keys a progress message may carry, in the order they are applied.
    static const std::array<std::string_view, 8>& progressKeys();

    void connectionTerminated(IPCConnection& connection) override;
    void connectionDidReceiveMessage(IPCConnection& connection,
                                     const pl::Dictionary& message) override;

  private:
    bool sendStart(std::optional<pl::Data> form);
    void sendCancel(std::optional<pl::Data> form);
    void postError(const void* object, std::string_view title, std::string_view text);
    void updateProgress(const pl::Dictionary& message);
    void setThreatIDsCount();
    // A new run: no reason yet why it stopped.
    void runBegins();
    void reconnectToServer();
    void threatIDsRemovedFromQM(const notify::LocalNotification& notification);

    std::shared_ptr<scankit::QDMAuthorizationRef> authRef_;
    std::vector<std::uint64_t> threatIDs_;
    bool terminateOnClientExit_ = false;
    bool ranToItsEnd_ = false;
    int reconnectAttempts_ = 0;
    Timer reconnectTimer_;
    notify::LocalNotificationCenter::Registration removalObservation_;
};

} // namespace tavrel::scanclient
