#include "web/daemon/ztk_netsift_daemon.h"

#include "foundation/settingsclient/settings_protocol.h"
#include "platform/kernel/linux/socket_owner.h"
#include "platform/paths/paths.h"
#include "web/addresses/socket_address_data.h"
#include "web/broker/filter_request_broker.h"
#include "web/daemon/webd_log.h"
#include "web/engine/engine.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/netfilter_ipv4.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavrel::web {
namespace {

using log::Level;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

constexpr std::uint8_t kFamilyIPv4 = 2;
constexpr std::uint8_t kFamilyIPv6 = 30;
constexpr int kAcceptBatch = 1024;

bool isZeroFilled(const hkb::socket_info& record) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
    for (std::size_t i = 0; i < sizeof record; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

// The destination the connection tracker recorded before the redirect rule rewrote it.
std::optional<sockaddr_in> originalDestination(int socket) {
    sockaddr_in destination{};
    socklen_t length = sizeof destination;
    if (::getsockopt(socket, SOL_IP, SO_ORIGINAL_DST, &destination, &length) != 0 ||
        destination.sin_family != AF_INET) {
        return std::nullopt;
    }
    return destination;
}

// Where the connection's program sent it: the destination before the redirect, or this end's
// own address when it came straight.
std::optional<sockaddr_in> askedDestination(int socket) {
    if (std::optional<sockaddr_in> destination = originalDestination(socket)) {
        return destination;
    }
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        local.sin_family != AF_INET) {
        return std::nullopt;
    }
    return local;
}

bool isLoopback(std::uint32_t networkAddress) {
    return (ntohl(networkAddress) >> 24) == 127;
}

std::string sitesText(const std::vector<std::string>& sites) {
    std::string text = "(\n";
    for (std::size_t i = 0; i < sites.size(); ++i) {
        text += "    " + sites[i] + (i + 1 < sites.size() ? ",\n" : "\n");
    }
    return text + ")";
}

} // namespace

std::optional<std::int64_t> socketOwnerOfConnection(int socket) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
        peer.sin_family != AF_INET) {
        return std::nullopt;
    }
    const std::optional<sockaddr_in> destination = askedDestination(socket);
    if (!destination) {
        return std::nullopt;
    }
    const std::optional<kernel::host::DiagSocket> program = kernel::host::lookupInetDiag(
        {peer.sin_addr.s_addr, peer.sin_port, destination->sin_addr.s_addr, destination->sin_port});
    // A socket its program closed has no inode left, and the kernel names root as its owner.
    if (!program || program->inode == 0) {
        return std::nullopt;
    }
    return program->uid;
}

std::vector<hkb::trusted_subnet_entry> trustedSubnetEntries(const std::vector<std::string>& sites) {
    std::vector<hkb::trusted_subnet_entry> entries;
    for (const std::string& site : sites) {
        std::array<std::uint8_t, 4> address{};
        std::uint32_t prefixLength = 0;
        if (!ZTKSocketAddressData::componentsForIPv4Range(site, &address, &prefixLength)) {
            continue;
        }
        hkb::trusted_subnet_entry entry{};
        std::memcpy(&entry.address, address.data(), sizeof entry.address);
        entry.prefix_length = prefixLength;
        entries.push_back(entry);
    }
    return entries;
}

ZTKNetsiftDaemon& ZTKNetsiftDaemon::shareNetsiftDaemon() {
    // Never freed: proxies and run-loop callbacks refer to it until the process ends.
    static const std::shared_ptr<ZTKNetsiftDaemon>* const shared = [] {
        RunLoop* loop = RunLoop::current();
        if (loop == nullptr) {
            throw std::logic_error("the web-protection daemon needs the main run loop");
        }
        return new std::shared_ptr<ZTKNetsiftDaemon>(init(*loop, {}));
    }();
    return **shared;
}

namespace {

constexpr const char* kMagicResource = "/Contents/Resources/magic.mime";

// The bundle's content type rules, for every engine of the process. Without them streaming
// media is not recognised, and is held for a scan like any other download.
void configureContentTypes() {
    const std::string path = paths::resolve(paths::kTavrelWebDBundle) + kMagicResource;
    if (::access(path.c_str(), R_OK) != 0) {
        webd_log(
            Level::Error,
            "Unable to access magic.mime.  Expect some impairment to streaming functionality.");
        return;
    }
    ZTK::setMagicPath(path.c_str());
}

} // namespace

std::shared_ptr<ZTKNetsiftDaemon> ZTKNetsiftDaemon::init(RunLoop& loop, Dependencies dependencies) {
    configureContentTypes();
    return std::make_shared<ZTKNetsiftDaemon>(PrivateTag{}, loop, std::move(dependencies));
}

ZTKNetsiftDaemon::ZTKNetsiftDaemon(PrivateTag, RunLoop& loop, Dependencies dependencies)
    : loop_(loop),
      driver_(dependencies.driver ? std::move(dependencies.driver) : systemNetsiftDriver()),
      broker_(dependencies.broker != nullptr
                  ? dependencies.broker
                  : &ZTKFilterRequestBroker::sharedFilterRequestBroker()),
      blockEvents_(dependencies.blockEvents != nullptr
                       ? dependencies.blockEvents
                       : &HKBBlockPageNotificationHandler::sharedBlockPageNotificationHandler()),
      engine_(dependencies.engine ? dependencies.engine : ZTKProxyWebEngineFactory()),
      maxConnectionsPerUser_(dependencies.maxConnectionsPerUser),
      connectionOwner_(dependencies.connectionOwner ? std::move(dependencies.connectionOwner)
                                                    : socketOwnerOfConnection),
      releaseFreeMemory_(dependencies.releaseFreeMemory
                             ? std::move(dependencies.releaseFreeMemory)
                             : [] { static_cast<void>(::malloc_trim(0)); }) {}

ZTKNetsiftDaemon::~ZTKNetsiftDaemon() {
    settingsObservation_.reset();
    attachTimer_.remove();
    settingsRetry_.remove();
    serveTimer_.remove();
    freeMemoryRelease_.remove();
    hangUpWatch_.remove();
    closeListener();
    for (auto& [raw, proxy] : proxyConnections_) {
        proxy->setValidityObserver(nullptr);
    }
    proxyConnections_.clear();
    driver_->close();
}

// ---- Attaching ----

void ZTKNetsiftDaemon::scheduleConfigure() {
    scheduleAttach(kConfigureDelay);
}

void ZTKNetsiftDaemon::scheduleAttach(milliseconds delay) {
    std::weak_ptr<ZTKNetsiftDaemon> weak = weak_from_this();
    attachTimer_ = loop_.addTimer(delay, [weak] {
        if (const auto self = weak.lock()) {
            self->configure();
        }
    });
}

kernel::client::MethodResult ZTKNetsiftDaemon::call(std::uint32_t selector,
                                                    std::vector<std::uint64_t> scalars,
                                                    std::span<const std::byte> structure,
                                                    std::uint32_t structureOutputCapacity,
                                                    int descriptor) {
    kernel::client::MethodCall request;
    request.selector = selector;
    request.scalarInput = std::move(scalars);
    request.structureInput = structure;
    request.structureOutputCapacity = structureOutputCapacity;
    request.descriptor = descriptor;
    return driver_->callMethod(request);
}

void ZTKNetsiftDaemon::configure() {
    affinity_.check();
    // A successful load is followed by the next pass at once; every other outcome ends the
    // passes of this turn with a timer or with the attach.
    while (!attached_ && attachPass()) {
    }
}

bool ZTKNetsiftDaemon::attachPass() {
    const bool firstPass = firstPass_;
    firstPass_ = false;
    const int opened = driver_->openService();
    if (opened == ENOENT) {
        if (!firstPass) {
            webd_log(Level::Error, "Unable to find matching service from Netsift NKE");
        }
    } else if (opened != 0) {
        webd_log(Level::Error, "Unable to open connection to Netsift NKE");
    } else if (call(kSelectorRegisterUserlandClient, {kZTKNetsiftClientTypeCounterpart, 0})
                   .result == kernel::kIOReturnSuccess) {
        loadSucceededLastPass_ = false;
        attached();
        return false;
    } else {
        driver_->close();
    }

    if (driver_->loadExtension() == 0) {
        // Loaded but not reachable twice in a row: pace the retries instead of spinning.
        if (loadSucceededLastPass_) {
            scheduleAttach(duration_cast<milliseconds>(kLoadedButClosedWait));
            return false;
        }
        loadSucceededLastPass_ = true;
        return true;
    }
    loadSucceededLastPass_ = false;
    if (failedLoads_ % kFailedLoadLogEvery == 0) {
        webd_log(Level::Error, "ERROR! Unable to load %s.", kNetsiftExtensionName);
    }
    ++failedLoads_;
    scheduleAttach(duration_cast<milliseconds>(kFailedLoadWait));
    return false;
}

void ZTKNetsiftDaemon::attached() {
    attached_ = true;
    failedLoads_ = 0;
    if (const int fd = driver_->hangUpDescriptor(); fd >= 0) {
        std::weak_ptr<ZTKNetsiftDaemon> weak = weak_from_this();
        hangUpWatch_ = loop_.watchFd(fd, IoEvents::Readable, [weak](IoEvents) {
            if (const auto self = weak.lock()) {
                self->checkHangUp();
            }
        });
    }
    // The extension starts (or came back) without our port and subnets: those of the settings
    // in force go at once, those read now once they have answered.
    applyFilterProperties();
    if (attached_ && ipv4Socket_) {
        nkeSetRedirectPort();
    }
    if (settingsFollowed_) {
        updateFilterProperties();
        return;
    }
    settingsFollowed_ = true;
    std::weak_ptr<ZTKNetsiftDaemon> weak = weak_from_this();
    std::string error;
    // Only root's configuration service changes settings; anybody may post the name.
    settingsObservation_ = notify::DistributedNotificationCenter::defaultCenter().addObserver(
        KVQGlobalSettingsDidChangeNotification, {},
        [weak](const notify::DistributedNotification& notification) {
            if (const auto self = weak.lock()) {
                self->handleGlobalSettingsDidChange(notification);
            }
        },
        notify::ObserverOptions{std::vector<uid_t>{0}}, &error);
    if (!settingsObservation_) {
        webd_log(Level::Error, "cannot observe settings changes: %s", error.c_str());
    }
    updateFilterProperties();
    blockEvents_->vendService();
}

void ZTKNetsiftDaemon::checkHangUp() {
    if (!driver_->hasHungUp()) {
        return;
    }
    webd_log(Level::Error, "Netsift NKE went away; attaching again");
    detach(milliseconds(0));
}

void ZTKNetsiftDaemon::detach(milliseconds retryAfter) {
    hangUpWatch_.remove();
    driver_->close();
    attached_ = false;
    scheduleAttach(retryAfter);
}

bool ZTKNetsiftDaemon::failedSelector(const char* what, kernel::IOReturn result) {
    if (result == kernel::kIOReturnSuccess) {
        return false;
    }
    if (result == kernel::kIOReturnIPCError) {
        webd_log(Level::Error, "Netsift NKE went away during %s; attaching again", what);
        detach(milliseconds(0));
        return true;
    }
    // Registering answers success also while another root process is the counterpart; then
    // this is the first sign that nothing is intercepted.
    webd_log(Level::Error, "Netsift NKE refused %s (0x%x); another counterpart may hold it", what,
             static_cast<unsigned>(result));
    closeListener();
    port_ = 0;
    detach(duration_cast<milliseconds>(kFailedLoadWait));
    return true;
}

// ---- Settings ----

// The answers of one reading of the settings; each is applied only once all have come.
struct ZTKNetsiftDaemon::SettingsRead {
    int awaited = 0;
    bool failed = false;
    bool reputationLookupEnabled = false;
    bool contentScanningEnabled = false;
    std::vector<std::string> allowedSites;
};

void ZTKNetsiftDaemon::updateFilterProperties() {
    affinity_.check();
    if (configuration_ == nullptr) {
        configuration_ = KVQGlobalSettingsClient::commonSettingsClientWithDelegate(
            std::static_pointer_cast<KVQGlobalSettingsClientDelegate>(shared_from_this()));
    }
    if (settingsRead_ != nullptr) {
        readSettingsAgain_ = true;
        return;
    }
    settingsRetry_.remove();
    const auto read = std::make_shared<SettingsRead>();
    std::weak_ptr<ZTKNetsiftDaemon> weak = weak_from_this();
    // Each answer lands in `read`; the last one to come applies them all.
    const auto answer = [weak, read](auto store) {
        return [weak, read, store](auto value) {
            const auto self = weak.lock();
            if (self == nullptr) {
                return;
            }
            if (value) {
                store(*read, std::move(*value));
            } else {
                read->failed = true;
            }
            self->settingsAnswered(read);
        };
    };
    int sent = 0;
    sent += configuration_->boolForKeyAsync(
        kWebProtectionFilteringEnabledKey,
        answer([](SettingsRead& into, bool enabled) { into.reputationLookupEnabled = enabled; }));
    sent += configuration_->boolForKeyAsync(
        kWebProtectionScanningEnabledKey,
        answer([](SettingsRead& into, bool enabled) { into.contentScanningEnabled = enabled; }));
    sent += configuration_->arrayForKeyAsync(
        kWebProtectionApprovedSitesKey,
        answer([](SettingsRead& into, std::optional<pl::Array> sites) {
            for (const pl::Value& site : sites.value_or(pl::Array{})) {
                if (const std::string* text = site.ifString()) {
                    into.allowedSites.push_back(*text);
                }
            }
        }));
    if (sent == 0) {
        // Absent, the service is read again when its start-up notice comes; a call that could
        // not be sent is tried again later.
        if (configuration_->recentException()) {
            read->failed = true;
            settingsAnswered(read);
        }
        return;
    }
    read->awaited = sent;
    read->failed = sent < 3;
    settingsRead_ = read;
}

void ZTKNetsiftDaemon::settingsAnswered(const std::shared_ptr<SettingsRead>& read) {
    affinity_.check();
    if (read == settingsRead_) {
        if (--read->awaited > 0) {
            return;
        }
        settingsRead_.reset();
    }
    const bool again = std::exchange(readSettingsAgain_, false);
    if (read->failed) {
        webd_log(Level::Error,
                 "Unable to read the web protection settings; those in force are kept");
        if (!again) {
            std::weak_ptr<ZTKNetsiftDaemon> weak = weak_from_this();
            settingsRetry_ = loop_.addTimer(kSettingsReadRetry, [weak] {
                if (const auto self = weak.lock()) {
                    self->updateFilterProperties();
                }
            });
        }
    } else {
        reputationLookupEnabled_ = read->reputationLookupEnabled;
        contentScanningEnabled_ = read->contentScanningEnabled;
        allowedSites_ = std::move(read->allowedSites);
        applyFilterProperties();
    }
    if (again) {
        updateFilterProperties();
    }
}

void ZTKNetsiftDaemon::applyFilterProperties() {
    if (!nkeSetTrustedIPAddresses()) {
        return;
    }
    if (reputationLookupEnabled_ || contentScanningEnabled_) {
        startIntercepting();
    } else {
        stopIntercepting();
    }
}

void ZTKNetsiftDaemon::globalSettingsServerDidRestart(KVQGlobalSettingsClient& client) {
    if (&client == configuration_.get()) {
        updateFilterProperties();
    }
}

void ZTKNetsiftDaemon::handleGlobalSettingsDidChange(
    const notify::DistributedNotification& notification) {
    affinity_.check();
    const auto key = notification.userInfo.find(KVQGlobalSettingsKeyModified);
    if (key == notification.userInfo.end()) {
        return;
    }
    const std::string modified = key->second.stringOr("");
    if (modified == kWebProtectionFilteringEnabledKey ||
        modified == kWebProtectionScanningEnabledKey ||
        modified == kWebProtectionApprovedSitesKey) {
        updateFilterProperties();
    }
}

bool ZTKNetsiftDaemon::nkeSetTrustedIPAddresses() {
    if (!attached_) {
        return false;
    }
    const std::vector<hkb::trusted_subnet_entry> entries = trustedSubnetEntries(allowedSites_);
    const auto bytes = std::as_bytes(std::span(entries));
    return !failedSelector("setTrustedIPAddresses",
                           call(kSelectorSetTrustedAddresses, {entries.size()}, bytes).result);
}

bool ZTKNetsiftDaemon::nkeSetRedirectPort() {
    if (!attached_) {
        return false;
    }
    return !failedSelector("setRedirectPortNumber", call(kSelectorSetRedirectPort, {port_}).result);
}

// ---- Interception ----

bool ZTKNetsiftDaemon::startIntercepting() {
    if (ipv4Socket_) {
        return true;
    }
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listener) {
        return false;
    }
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listener.get(), SOMAXCONN) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&at), &length) != 0) {
        return false;
    }
    port_ = ntohs(at.sin_port);
    ipv4Socket_ = std::move(listener);
    std::weak_ptr<ZTKNetsiftDaemon> weak = weak_from_this();
    AcceptWatch::Callbacks callbacks;
    callbacks.acceptedFrom = [weak](UniqueFd socket, const sockaddr_storage& peer) {
        if (const auto self = weak.lock()) {
            self->acceptPeer(std::move(socket), peer);
        }
    };
    callbacks.cannotAccept = [](int error) {
        webd_log(Level::Error, "Cannot accept a connection: %s", std::strerror(error));
    };
    // A bounded batch per wake, so that a flood of connections cannot starve the rest; large,
    // since a connection past its user's cap costs little, and another user's waits behind
    // all of those queued before it.
    acceptWatch_ = AcceptWatch(loop_, ipv4Socket_.get(), SOCK_NONBLOCK | SOCK_CLOEXEC, kAcceptBatch,
                               std::move(callbacks));
    if (!nkeSetRedirectPort()) {
        return false;
    }
    webd_log(Level::Debug, "Intercepting Web Traffic ... ");
    webd_log(Level::Debug, "Trusted Site%s:\n%s", allowedSites_.size() == 1 ? "" : "s",
             sitesText(allowedSites_).c_str());
    return true;
}

void ZTKNetsiftDaemon::stopIntercepting() {
    if (!ipv4Socket_) {
        return;
    }
    port_ = 0;
    const bool sent = nkeSetRedirectPort();
    closeListener();
    if (sent) {
        webd_log(Level::Debug, "Traffic Interception stopped");
    }
}

void ZTKNetsiftDaemon::closeListener() {
    acceptWatch_.remove();
    ipv4Socket_.reset();
}

// ---- Accepting ----

void ZTKNetsiftDaemon::acceptPeer(UniqueFd socket, const sockaddr_storage& peer) {
    affinity_.check();
    if (peer.ss_family != AF_INET) {
        return;
    }
    sockaddr_in address{};
    std::memcpy(&address, &peer, sizeof address);
    acceptRedirectConnection(
        std::move(socket), kernel::SocketAddress::ipv4(address.sin_addr.s_addr, address.sin_port));
}

std::optional<hkb::socket_info>
ZTKNetsiftDaemon::nkeSocketInfoDataForApplicationAddress(const kernel::SocketAddress& peer,
                                                         int socket) {
    if (!attached_) {
        return std::nullopt;
    }
    const std::span<const std::byte> input =
        peer.used().first(std::min<std::size_t>(peer.used().size(), 16));
    const kernel::client::MethodResult result =
        call(kSelectorGetSocketInfo, {}, input, sizeof(hkb::socket_info), socket);
    if (result.result == kernel::kIOReturnIPCError) {
        detach(milliseconds(0));
        return std::nullopt;
    }
    hkb::socket_info record{};
    // A short record would read as a zero-filled one and pass uninspected.
    if (result.result != kernel::kIOReturnSuccess ||
        result.structureOutput.size() != sizeof record) {
        return std::nullopt;
    }
    // The extension leaves the output untouched when it holds no record: zero-filled.
    std::memcpy(&record, result.structureOutput.data(), sizeof record);
    return record;
}

void ZTKNetsiftDaemon::acceptRedirectConnection(UniqueFd socket,
                                                const kernel::SocketAddress& peer) {
    // Counted before anything else is asked: a user's flood of connections past the cap costs
    // one kernel query each, and never a call to the extension that other users' wait behind.
    const std::optional<std::int64_t> uid = connectionOwner_(socket.get());
    if (!uid || !admit(*uid)) {
        return;
    }
    std::deque<WaitingConnection>& waiting = waitingPerUser_[*uid];
    if (waiting.empty()) {
        waitingTurns_.push_back(*uid);
    }
    waiting.push_back({std::move(socket), peer});
    if (!serveTimer_) {
        std::weak_ptr<ZTKNetsiftDaemon> weak = weak_from_this();
        serveTimer_ = loop_.addTimer(milliseconds(0), [weak] {
            if (const auto self = weak.lock()) {
                self->serveWaitingConnection();
            }
        });
    } else if (!serveTimer_.isArmed()) {
        serveTimer_.setNextFire(milliseconds(0));
    }
}

void ZTKNetsiftDaemon::serveWaitingConnection() {
    affinity_.check();
    if (waitingTurns_.empty()) {
        return;
    }
    const std::int64_t uid = waitingTurns_.front();
    waitingTurns_.pop_front();
    const auto found = waitingPerUser_.find(uid);
    WaitingConnection connection = std::move(found->second.front());
    found->second.pop_front();
    if (found->second.empty()) {
        waitingPerUser_.erase(found);
    } else {
        waitingTurns_.push_back(uid);
    }
    if (!proxyConnection(std::move(connection.socket), connection.peer, uid)) {
        release(uid);
    }
    if (!waitingTurns_.empty()) {
        serveTimer_.setNextFire(milliseconds(0));
    }
}

bool ZTKNetsiftDaemon::proxyConnection(UniqueFd socket, const kernel::SocketAddress& peer,
                                       std::int64_t uid) {
    affinity_.check();
    const std::optional<hkb::socket_info> record =
        nkeSocketInfoDataForApplicationAddress(peer, socket.get());
    if (!record) {
        webd_log(Level::Error, "Unable to retrieve the remote address from the filter");
        return false;
    }
    const bool uninspected = isZeroFilled(*record);
    std::string address;
    std::uint16_t port = 0;
    if (uninspected) {
        const std::optional<sockaddr_in> destination = originalDestination(socket.get());
        if (!destination || isLoopback(destination->sin_addr.s_addr)) {
            webd_log(Level::Error, "invalid remote address");
            return false;
        }
        address = ZTKSocketAddressData::addressStringForConnectionAddressData(
            kernel::SocketAddress::ipv4(destination->sin_addr.s_addr, destination->sin_port));
        port = ntohs(destination->sin_port);
    } else {
        kernel::SocketAddress remote;
        std::memcpy(remote.bytes.data(), record->remote_address, remote.bytes.size());
        const bool loopback = remote.isIPv4() && isLoopback(remote.ipv4Address());
        if ((remote.family() != kFamilyIPv4 && remote.family() != kFamilyIPv6) || loopback) {
            webd_log(Level::Error, "invalid remote address");
            return false;
        }
        address = ZTKSocketAddressData::addressStringForConnectionAddressData(remote);
        port = static_cast<std::uint16_t>((unsigned{record->remote_address[2]} << 8) |
                                          record->remote_address[3]);
        if (address.empty()) {
            webd_log(Level::Error, "invalid remote address");
            return false;
        }
    }

    std::shared_ptr<ZTKProxy> proxy = ZTKProxy::initWithLocalConnectionHandle(
        socket.release(), *broker_, *this,
        uninspected ? ZTKProxyPassThroughEngineFactory() : engine_);
    if (proxy == nullptr || proxy->localNode() == nullptr) {
        webd_log(Level::Error, "Error: Unable to create proxy connection");
        return false;
    }
    proxy->runUsingRemotePointAddressAndPort(address, port);
    if (proxy->remoteNode() == nullptr) {
        webd_log(Level::Error, "remote node not available");
        return false;
    }
    std::weak_ptr<ZTKNetsiftDaemon> weak = weak_from_this();
    proxy->setValidityObserver([weak, uid](ZTKProxy& ended) {
        if (const auto self = weak.lock()) {
            if (self->proxyConnections_.erase(&ended) != 0) {
                self->release(uid);
                self->scheduleFreeMemoryRelease();
            }
        }
    });
    proxyConnections_.emplace(proxy.get(), proxy);
    return true;
}

bool ZTKNetsiftDaemon::admit(std::int64_t uid) {
    std::size_t& count = connectionsPerUser_[uid];
    if (count < maxConnectionsPerUser_) {
        ++count;
        return true;
    }
    ++refusedSinceLog_;
    const Clock::TimePoint now = loop_.now();
    if (lastRefusalLog_ == Clock::TimePoint{} || now - lastRefusalLog_ >= kRefusalLogInterval) {
        webd_log(Level::Error,
                 "refused %zu connection(s): uid %lld already has %zu connections proxied",
                 refusedSinceLog_, static_cast<long long>(uid), count);
        lastRefusalLog_ = now;
        refusedSinceLog_ = 0;
    }
    return false;
}

void ZTKNetsiftDaemon::scheduleFreeMemoryRelease() {
    if (freeMemoryRelease_.isArmed()) {
        return;
    }
    freeMemoryRelease_ = loop_.addTimer(kFreeMemoryReleaseDelay, [this] { releaseFreeMemory_(); });
}

void ZTKNetsiftDaemon::release(std::int64_t uid) {
    affinity_.check();
    const auto found = connectionsPerUser_.find(uid);
    if (found == connectionsPerUser_.end()) {
        return;
    }
    if (--found->second == 0) {
        connectionsPerUser_.erase(found);
    }
}

// ---- Decisions ----

bool ZTKNetsiftDaemon::decide(bool enabled, const std::string& address) const {
    affinity_.check();
    if (!enabled) {
        return false;
    }
    if (allowedSites_.empty()) {
        return true;
    }
    const std::string_view host = ZTKSocketAddressData::hostOfText(address);
    for (const std::string& site : allowedSites_) {
        if (ZTKSocketAddressData::isNetworkEquivalentTo(site, address, host)) {
            return false;
        }
    }
    return true;
}

bool ZTKNetsiftDaemon::shouldCheckReputationForAddress(const std::string& address) {
    return decide(reputationLookupEnabled_, address);
}

bool ZTKNetsiftDaemon::shouldScanWebContentForAddress(const std::string& address) {
    return decide(contentScanningEnabled_, address);
}

void ZTKNetsiftDaemon::blockEventDidOccur(const ScanResults& results, const std::string& blockedUrl,
                                          const std::string& referringUrl) {
    affinity_.check();
    blockEvents_->blockEventDidOccur(blockEventRecord(results, blockedUrl, referringUrl));
}

} // namespace tavrel::web
