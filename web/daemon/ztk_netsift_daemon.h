// ZTKNetsiftDaemon: the web-protection daemon's one object. It attaches to the web extension as
// its single privileged counterpart (loading it when it is missing), follows the three
// web-protection settings, and while either feature is on listens on a loopback port that the
// extension redirects browser connections to; each accepted connection becomes a connection
// proxy (web/proxy/) aimed at the destination the browser asked for. Once attached it vends the
// block-event service.
//
// On this system:
// - The run loop never waits on the extension: every call to it (opening, loading, the
//   selectors, closing) runs on the extension link's own thread (netsift_link.h) and answers
//   as an event. A host that is stopped or slow holds the new connections waiting for their
//   question, never the connections already proxied, the settings or SIGTERM.
// - The attach loop does not block: a failed load waits 60 s on a run-loop timer, so SIGTERM
//   still ends a waiting daemon. A load that succeeds while opening or registering keeps
//   failing is retried after 1 s.
// - The extension can go away (its host ends, and its redirect rule with it): a hang-up of the
//   user client, or a call answering kIOReturnIPCError, starts the attach again, after which
//   the port and the trusted subnets are sent again.
// - Registering succeeds even while another root process is the counterpart; the selectors
//   then fail. A failed port or subnet call is logged, the client closed, and the attach tried
//   again after 60 s. The answer of a call sent on a user client that has since been closed
//   concerns nobody and is dropped.
// - A user client given up because its host did not answer (stopped, or slow past the kernel
//   client's time-out) stays the host's counterpart until the host runs again and reads its
//   end: a refusal on the next attach is that client, not another process, and the attach is
//   tried again after kLoadedButClosedWait (once) instead of 60 s.
// - A connection for which the extension holds no record (a zero-filled one: a program off the
//   browser list, a process already gone) is carried uninspected to the destination the
//   connection tracker recorded (SO_ORIGINAL_DST).
// - A connection whose record cannot be had (the extension failed to answer, or is not attached)
//   is closed. While the extension is away every connection fails so, at once: the failures of
//   each uid are told of as a refusal episode (platform/runloop/refusal_episodes.h), one line as
//   it begins and one with the count once a record of that uid's comes again.
// - The settings are read without waiting (a settings service that accepts and never answers
//   would otherwise hold every proxied connection): the settings in force stay until all three
//   have answered, and are then applied together. A read that failed is tried again after
//   kSettingsReadRetry; a change heard while a read is out is read once more after it.
// - Out of descriptors, the listener rests (AcceptWatch) with one line per shortage.
// - A destination in 127.0.0.0/8 is refused: it can only be the listener itself.
// - Each uid may have kMaxProxiedConnectionsPerUser connections at once, counted under the uid
//   that owns the program's socket (the owner the redirect matched), inspected or not; more are
//   closed as they are accepted, before the extension is asked anything, with a line at most
//   every kRefusalLogInterval. A connection whose program's socket is already gone is closed at
//   once: nobody is left to read its answer.
// - Accepting and counting cost a kernel query each; asking the extension costs a round trip
//   whose time grows with the owner's open descriptors. So the listener's queue is taken and
//   counted at once, and the admitted connections wait for their question in one queue per uid,
//   one question out at a time with the uids taking turns: one user's backlog delays another
//   user's connection by one question, not by all of them.
// - Memory the ended connections used goes back to the system kFreeMemoryReleaseDelay after a
//   connection ends (at most once per that delay): the allocator keeps freed pages in the
//   middle of its heap, and each load's buffers land on other pages of it, so the resident size
//   crept on towards the heap's size at the busiest moment and stayed there.
//
// Threads: everything on the main run loop's thread, but the driver, which lives on the
// extension link's thread; no locks.
#pragma once

#include "foundation/settingsclient/settings_client.h"
#include "kext/websocketfilter/socket_info.h"
#include "platform/kernel/socket_filter.h"
#include "platform/notify/distributed_center.h"
#include "platform/posix/unique_fd.h"
#include "platform/runloop/accept_watch.h"
#include "platform/runloop/refusal_episodes.h"
#include "platform/runloop/run_loop.h"
#include "platform/runloop/thread_affinity.h"
#include "web/daemon/block_page_notification_handler.h"
#include "web/daemon/netsift_driver.h"
#include "web/daemon/netsift_link.h"
#include "web/proxy/pass_through_engine.h"
#include "web/proxy/request_broker_interface.h"
#include "web/proxy/ztk_proxy.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tavrel::web {

inline constexpr const char* kNetsiftExtensionName = "TavrelNetsift";
inline constexpr std::uint64_t kZTKNetsiftClientTypeCounterpart = 4;
inline constexpr std::uint32_t kSelectorGetSocketInfo = 0;
inline constexpr std::uint32_t kSelectorSetRedirectPort = 1;
inline constexpr std::uint32_t kSelectorSetTrustedAddresses = 2;
inline constexpr std::uint32_t kSelectorRegisterUserlandClient = 3;

inline constexpr std::chrono::milliseconds kConfigureDelay{500};
inline constexpr std::chrono::seconds kFailedLoadWait{60};
inline constexpr std::chrono::seconds kLoadedButClosedWait{1};
inline constexpr int kFailedLoadLogEvery = 60;

inline constexpr const char* kWebProtectionFilteringEnabledKey = "WebProtectionFilteringEnabled";
inline constexpr const char* kWebProtectionScanningEnabledKey = "WebProtectionScanningEnabled";
inline constexpr const char* kWebProtectionApprovedSitesKey = "WebProtectionApprovedSites";
// A settings service that did not answer is asked again after this; each read is bounded by the
// process's call time-out on its own.
inline constexpr std::chrono::seconds kSettingsReadRetry{10};

// A browser keeps about six connections per host and a few dozen hosts; far more from one user
// is somebody trying to use up the daemon's descriptors.
inline constexpr std::size_t kMaxProxiedConnectionsPerUser = 256;
inline constexpr std::chrono::seconds kRefusalLogInterval{10};
inline constexpr std::chrono::seconds kFreeMemoryReleaseDelay{2};

// The uid owning the program's end of an accepted connection; nullopt when that socket is gone.
using ConnectionOwner = std::function<std::optional<std::int64_t>(int socket)>;
// The kernel's socket diagnostics for the connection's program socket: the peer's address to
// the destination it asked for (SO_ORIGINAL_DST, or the listener when it came straight).
std::optional<std::int64_t> socketOwnerOfConnection(int socket);

// The trusted-subnet entries of the address-form sites, in order (name forms and malformed
// ranges are not sent).
std::vector<hkb::trusted_subnet_entry> trustedSubnetEntries(const std::vector<std::string>& sites);

class ZTKNetsiftDaemon final : public ProxyDaemonDecisions,
                               public KVQGlobalSettingsClientDelegate,
                               public std::enable_shared_from_this<ZTKNetsiftDaemon> {
    struct PrivateTag {};

  public:
    struct Dependencies {
        std::unique_ptr<NetsiftDriver> driver; // the system's when null
        ProxyRequestBroker* broker = nullptr;  // the shared request broker when null
        HKBBlockPageNotificationHandler* blockEvents = nullptr; // the shared handler when null
        ZTKProxyEngineFactory engine;                           // the web engine when empty
        std::size_t maxConnectionsPerUser = kMaxProxiedConnectionsPerUser;
        ConnectionOwner connectionOwner; // socketOwnerOfConnection when empty
        // Gives the allocator's free pages back to the system; malloc_trim when empty.
        std::function<void()> releaseFreeMemory;
    };

    // shareNetsiftDaemon: the daemon on the main run loop, made on first use, never freed.
    static ZTKNetsiftDaemon& shareNetsiftDaemon();
    // A daemon of its own on `loop` (tests). Destroy it on the loop's thread.
    static std::shared_ptr<ZTKNetsiftDaemon> init(RunLoop& loop, Dependencies dependencies);
    ZTKNetsiftDaemon(PrivateTag, RunLoop& loop, Dependencies dependencies);
    ~ZTKNetsiftDaemon() override;

    // Schedules configure() kConfigureDelay from now.
    void scheduleConfigure();
    // One pass of the attach loop; what follows attaching runs once per process.
    void configure();
    // Reads the three settings without waiting; once all have answered they are applied (the
    // trusted subnets sent, the listener opened or closed). Until then those in force stay.
    void updateFilterProperties();
    void globalSettingsServerDidRestart(KVQGlobalSettingsClient& client) override;
    void handleGlobalSettingsDidChange(const notify::DistributedNotification& notification);
    // Opens the listener and sends its port: true while the listener is open.
    bool startIntercepting();
    // Sends port 0; the listener closes once the extension has answered it.
    void stopIntercepting();
    // Each sends its selector without waiting (false when not attached); `then` runs once the
    // extension took it.
    bool nkeSetTrustedIPAddresses(std::function<void()> then = {});
    bool nkeSetRedirectPort(std::function<void()> then = {});
    // Asks for the record of the redirected connection `socket` whose peer is `peer`; `answered`
    // gets it, or nullopt when the extension refused or is not attached. The socket must stay
    // open until then.
    void nkeSocketInfoDataForApplicationAddress(
        const kernel::SocketAddress& peer, int socket,
        std::function<void(std::optional<hkb::socket_info>)> answered);
    // Counts the connection under its owner and queues it for its question, or closes it.
    void acceptRedirectConnection(UniqueFd socket, const kernel::SocketAddress& peer);

    bool shouldCheckReputationForAddress(const std::string& address) override;
    bool shouldScanWebContentForAddress(const std::string& address) override;
    // The block event record, to the block-event service.
    void blockEventDidOccur(const ScanResults& results, const std::string& blockedUrl,
                            const std::string& referringUrl) override;

    // For tests and main.
    bool isAttached() const { return attached_; }
    std::uint16_t port() const { return port_; }
    std::size_t proxyCount() const { return proxyConnections_.size(); }
    int failedLoads() const { return failedLoads_; }
    // No call to the extension is out (its driver is then left alone until the next one).
    bool extensionIdle() const { return link_->idle(); }

  private:
    using Answer = std::function<void(kernel::client::MethodResult)>;
    // Sends the selector on the user client open now; `answered` gets the extension's answer.
    void call(std::uint32_t selector, std::vector<std::uint64_t> scalars,
              std::vector<std::byte> structure, std::uint32_t structureOutputCapacity,
              int descriptor, Answer answered);
    // A pass of the attach loop: opening and registering, then loading when that failed.
    struct Opening;
    void attachPass();
    void opened(const Opening& opening, bool firstPass);
    void loaded(int result);
    void attached();
    void detach(std::chrono::milliseconds retryAfter);
    void scheduleAttach(std::chrono::milliseconds delay);
    void extensionHungUp();
    // The answer of a selector that changes the extension's state: failures go to
    // failedSelector, and `then` runs after a success.
    Answer selectorAnswer(const char* what, std::function<void()> then);
    // True when `result` failed; a failure of the user client open now detaches.
    bool failedSelector(const char* what, kernel::IOReturn result, std::uint64_t client);
    struct SettingsRead;
    void settingsAnswered(const std::shared_ptr<SettingsRead>& read);
    // Sends the trusted subnets of the settings in force and opens or closes the listener.
    void applyFilterProperties();
    void acceptPeer(UniqueFd socket, const sockaddr_storage& peer);
    void closeListener();
    // Builds and keeps the proxy of an admitted connection; false when it was closed instead.
    bool proxyConnection(UniqueFd socket, const hkb::socket_info& record, std::int64_t uid);
    // Asks about one admitted connection of the uid whose turn it is, unless a question is out;
    // the next turn comes with its answer.
    void serveWaitingConnection();
    // Whether the extension answered the question of a connection of `uid` with a record:
    // begins, counts or ends that uid's episode of connections closed without one.
    void recordAnswered(std::int64_t uid, bool answered);
    void scheduleServing();
    bool decide(bool enabled, const std::string& address) const;
    bool admit(std::int64_t uid);
    void release(std::int64_t uid);
    void scheduleFreeMemoryRelease();

    RunLoop& loop_;
    std::unique_ptr<NetsiftLink> link_;
    ProxyRequestBroker* broker_;
    HKBBlockPageNotificationHandler* blockEvents_;
    ZTKProxyEngineFactory engine_;
    std::size_t maxConnectionsPerUser_;
    ConnectionOwner connectionOwner_;

    bool attached_ = false;
    bool attaching_ = false; // a pass's calls are out
    // The last user client was given up while the host may still hold it as its counterpart.
    bool gaveUpUserClient_ = false;
    // Counts the user clients opened: an answer from an earlier one is no longer ours to act on.
    std::uint64_t userClient_ = 0;
    bool firstPass_ = true;
    bool loadSucceededLastPass_ = false;
    bool settingsFollowed_ = false;
    int failedLoads_ = 0;
    Timer attachTimer_;

    std::uint16_t port_ = 0;         // the port the extension is to redirect to; 0 for none
    std::uint16_t listenerPort_ = 0; // the listener's, while it is open
    UniqueFd ipv4Socket_;
    // The stop whose port 0 is on its way to the extension (its listener closes with the
    // answer), or 0; each stop is numbered, so that an earlier one's answer closes nothing.
    std::uint64_t stopping_ = 0;
    std::uint64_t stops_ = 0;
    AcceptWatch acceptWatch_;
    std::map<ZTKProxy*, std::shared_ptr<ZTKProxy>> proxyConnections_;
    std::map<std::int64_t, std::size_t> connectionsPerUser_;
    struct WaitingConnection {
        UniqueFd socket;
        kernel::SocketAddress peer;
    };
    // Admitted (and counted), not yet asked about; at most the cap per uid.
    std::map<std::int64_t, std::deque<WaitingConnection>> waitingPerUser_;
    std::deque<std::int64_t> waitingTurns_; // each uid with waiting connections, once
    bool asking_ = false;                   // a connection's question is out
    Timer serveTimer_;
    Clock::TimePoint lastRefusalLog_{};
    std::size_t refusedSinceLog_ = 0;
    // Per uid, the connections closed since the extension last gave one of theirs a record.
    RefusalEpisodes unanswered_;
    std::function<void()> releaseFreeMemory_;
    Timer freeMemoryRelease_;

    bool reputationLookupEnabled_ = false;
    bool contentScanningEnabled_ = false;
    std::vector<std::string> allowedSites_;
    std::shared_ptr<KVQGlobalSettingsClient> configuration_;
    std::shared_ptr<SettingsRead> settingsRead_; // the reads out now, or null
    bool readSettingsAgain_ = false;             // a change was heard while they were out
    Timer settingsRetry_;
    notify::DistributedNotificationCenter::Registration settingsObservation_;
    ThreadAffinity affinity_;
};

} // namespace tavrel::web
