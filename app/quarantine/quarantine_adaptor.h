// The desktop application's link to the scan server's quarantine socket, and the threat list it
// keeps for the Quarantine Manager window.
//
// QDMQuarantineServerConnection is the one connection to the socket: it connects at the first
// request, forgets the connection when the server closes it, and connects again at the next
// request. A server that is not root (nor this user) is not talked to: anyone may bind a socket
// where the server is expected when the prefix is not the real root.
//
// QDMQuarantineManagerAdaptor sends the four requests (read the list, clean up, clear from the
// list, rescan), each with the external form of "com.tavrel.cleanup" only while the lock is open,
// and keeps the rows. List messages ("ThreatList", "ThreatRemovedNotification") are applied in
// batches: a batch is applied no sooner than kBatchDelay after its first message and no sooner
// than kMinimumUpdateSpacing after the previous one, so a burst makes one table change.
// "CleanupFinished" is handled at once. A clean-up always ends: when the request cannot be sent,
// when the connection ends, or when no answer came within kCleanupAnswerTimeout (the server drops
// a request whose form no longer holds without a word), the clean-up error is posted and the
// completion runs.
//
// In-process notifications posted (object: the adaptor): kCleanupErrorNotification (user info
// "CleanupErrorTitle", "CleanupErrorMessage"), kCleanupRebootNotification and
// kThreatIDsRemovedNotification (user info "ThreatIdentifiers").
//
// Threads: the GUI thread (the thread of the run loop given); timers follow that loop's clock.
#pragma once

#include "app/quarantine/quarantine_item.h"
#include "clients/scanserver/ipc_connection.h"
#include "platform/notify/local_center.h"
#include "platform/runloop/run_loop.h"
#include "platform/runloop/thread_affinity.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace tavrel::app {

inline constexpr std::string_view kCleanupErrorNotification = "CleanupErrorNotification";
inline constexpr std::string_view kCleanupErrorTitleKey = "CleanupErrorTitle";
inline constexpr std::string_view kCleanupErrorMessageKey = "CleanupErrorMessage";
inline constexpr std::string_view kCleanupRebootNotification = "CleanupRebootNotification";
inline constexpr std::string_view kThreatIDsRemovedNotification =
    "ThreatIDs removed from QM notification";
inline constexpr std::string_view kAuthorizationStatusChangedNotification =
    "Authorization status changed";

class QDMQuarantineServerConnection final : public scanclient::IPCConnectionDelegate {
  public:
    class Delegate {
      public:
        virtual ~Delegate() = default;
        virtual void connectionDidReceiveMessage(const pl::Dictionary& message) = 0;
        virtual void connectionTerminated() = 0;
    };

    // `socketPath` as the suite names it; resolved under the root prefix at each connect.
    explicit QDMQuarantineServerConnection(std::string socketPath);
    ~QDMQuarantineServerConnection() override;
    QDMQuarantineServerConnection(const QDMQuarantineServerConnection&) = delete;
    QDMQuarantineServerConnection& operator=(const QDMQuarantineServerConnection&) = delete;

    // The application's connection to the quarantine socket.
    static QDMQuarantineServerConnection& defaultServer();

    void setDelegate(Delegate* delegate) { delegate_ = delegate; }
    Delegate* delegate() const { return delegate_; }
    bool isConnected() const { return connection_ != nullptr; }

    // Connects when not connected, then queues the message; false when the server cannot be
    // reached (nothing is queued then).
    bool sendMessage(const pl::Dictionary& message);

    void connectionTerminated(scanclient::IPCConnection& connection) override;
    void connectionDidReceiveMessage(scanclient::IPCConnection& connection,
                                     const pl::Dictionary& message) override;

  private:
    bool connect();

    std::string socketPath_;
    Delegate* delegate_ = nullptr;
    std::shared_ptr<scanclient::IPCConnection> connection_;
    ThreadAffinity affinity_;
};

// What the adaptor needs of the lock: whether it is open, and the form to send while it is.
class QuarantineAuthorizationSource {
  public:
    virtual ~QuarantineAuthorizationSource() = default;
    virtual bool isAuthorized() const = 0;
    // The 32-byte external form of "com.tavrel.cleanup"; none unless authorized.
    virtual std::optional<pl::Data> externalFormData() const = 0;
};

// What the adaptor needs of the table: the selection by threat identifier, and the first row in
// the table's order.
struct ThreatSelectionAccess {
    std::function<std::vector<std::uint64_t>()> selectedThreatIDs;
    std::function<void(const std::set<std::uint64_t>&)> selectThreatIDs;
    std::function<void()> selectFirstArrangedRow;
};

// Observers of the row list: before and after each applied batch.
struct ThreatListObserver {
    std::function<void()> threatsWillChange;
    std::function<void()> threatsDidChange;
};

class QDMQuarantineManagerAdaptor final : public QDMQuarantineServerConnection::Delegate {
  public:
    using Row = std::shared_ptr<QDMQuarantineItem>;
    using Completion = std::function<void()>;

    static constexpr std::chrono::milliseconds kBatchDelay{200};
    static constexpr std::chrono::milliseconds kMinimumUpdateSpacing{1000};
    static constexpr std::chrono::seconds kCleanupAnswerTimeout{60};

    QDMQuarantineManagerAdaptor(RunLoop& loop, QDMQuarantineServerConnection& server,
                                notify::LocalNotificationCenter& center);
    ~QDMQuarantineManagerAdaptor() override;
    QDMQuarantineManagerAdaptor(const QDMQuarantineManagerAdaptor&) = delete;
    QDMQuarantineManagerAdaptor& operator=(const QDMQuarantineManagerAdaptor&) = delete;

    void setAuthorization(const QuarantineAuthorizationSource* authorization) {
        authorization_ = authorization;
    }
    void setSelectionAccess(ThreatSelectionAccess access) { selection_ = std::move(access); }
    void setListObserver(ThreatListObserver observer) { observer_ = std::move(observer); }
    // Told after every applied batch whether rows exist (the window's hasThreats).
    void setHasThreatsHandler(std::function<void(bool)> handler) {
        hasThreatsHandler_ = std::move(handler);
    }

    const std::vector<Row>& threats() const { return threats_; }
    std::size_t countOfThreats() const { return threats_.size(); }
    const Row& threatAtIndex(std::size_t index) const { return threats_.at(index); }
    // The rows with these identifiers, at most one each, in the identifiers' order.
    std::vector<Row> threatsWithIds(const std::vector<std::uint64_t>& identifiers) const;
    std::optional<std::size_t> findIndexOfThreatWithID(std::uint64_t identifier) const;
    bool hasReceivedAnInitialThreatList() const { return hasReceivedAnInitialThreatList_; }

    // Requests. The completion of a list request runs after the next applied batch.
    void retrieveThreatsList(Completion completion);
    void retrieveThreatsList();
    // The completion runs once: after the server's answer, or when the clean-up failed.
    void cleanUpThreats(const std::vector<std::uint64_t>& identifiers, Completion completion);
    void removeThreats(const std::vector<Row>& rows);
    void requestRescan();
    bool isCleanupPending() const { return static_cast<bool>(cleanupFinished_); }
    // List messages received and not applied yet.
    std::size_t queuedMessageCount() const { return receivedMessageList_.size(); }

    void connectionDidReceiveMessage(const pl::Dictionary& message) override;
    void connectionTerminated() override;

  private:
    // Sends with the form while authorized; false when the server cannot be reached.
    bool send(pl::Dictionary message);
    void scheduleThreatListUpdate();
    void performThreatListUpdate();
    void applyThreatList(const pl::Dictionary& message);
    void applyRemoval(const pl::Dictionary& message);
    void addOrUpdateThreatInfo(const pl::Dictionary& threat);
    void memorizeSelection();
    void restoreSelectionByRemovingThreatIDs(const std::vector<std::uint64_t>& identifiers);
    void restoreSelection();
    void handleCleanupFinished(const pl::Dictionary& message);
    void cleanUpThreatsFailed();
    void cleanUpThreatsDidFinish();

    RunLoop& loop_;
    QDMQuarantineServerConnection& server_;
    notify::LocalNotificationCenter& center_;
    const QuarantineAuthorizationSource* authorization_ = nullptr;
    ThreatSelectionAccess selection_;
    ThreatListObserver observer_;
    std::function<void(bool)> hasThreatsHandler_;

    std::vector<Row> threats_;
    // Where each identifier's row is in threats_.
    std::unordered_map<std::uint64_t, std::size_t> rowIndexByID_;
    Completion completion_;
    bool hasReceivedAnInitialThreatList_ = false;
    std::optional<std::set<std::uint64_t>> selectedThreatsIDs_;
    std::vector<pl::Dictionary> receivedMessageList_;
    Completion cleanupFinished_;
    // The time of the latest scheduled update; none before the first.
    std::optional<Clock::TimePoint> lastUpdateDate_;
    Timer updateTimer_;
    Timer cleanupTimeout_;
    ThreadAffinity affinity_;
};

} // namespace tavrel::app
