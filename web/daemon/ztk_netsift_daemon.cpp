/*
 * Attaches to the web extension, has it redirect web connections to a loopback listener, and hands
 * each accepted connection to a ZTKProxy. Attaching runs from configure() through attachPass(),
 * opened() and, where needed, loaded() to attached(), which applies the settings and so starts or
 * stops the listener. An accepted connection is counted against its user, waits its turn, is
 * looked up in the extension and then proxied. State is kept on the run loop's thread; driver
 * calls go out over link_ and their answers come back as callbacks, which hold weak pointers and
 * compare userClient_ to recognise answers from a former attachment.
 */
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

// The family numbers used in the extension's records. Linux's own AF_INET6 is 10, not 30, so the
// system constant would turn IPv6 records away.
constexpr std::uint8_t kFamilyIPv4 = 2;
constexpr std::uint8_t kFamilyIPv6 = 30;
constexpr int kAcceptBatch = 1024;

// One byte other than zero makes it a real record. proxyConnection() takes an all-zero one to mean
// that the extension holds nothing on the connection, and passes it through uninspected.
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
    // The call fails when the tracker has no entry for the connection; callers get no value rather
    // than a zero address.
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

// One indented site per line, with a comma after each but the last; an empty list gives just the
// two parentheses on lines of their own.
std::string sitesText(const std::vector<std::string>& sites) {
    std::string text = "(\n";
    for (std::size_t i = 0; i < sites.size(); ++i) {
        text += "    " + sites[i] + (i + 1 < sites.size() ? ",\n" : "\n");
    }
    return text + ")";
}

} // namespace

// Finds the program's own end of an accepted connection and returns the user it belongs to. That
// end still carries the destination the program asked for, not this listener's address, so the
// lookup pairs the peer's address and port with askedDestination(). Without an IPv4 peer, a
// destination or a live socket there is no owner, and acceptRedirectConnection() then closes the
// connection.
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

// Sites that are not IPv4 ranges, such as host names, are left out, so the result may be shorter
// than the list or empty; decide() still compares addresses with the full list.
std::vector<hkb::trusted_subnet_entry> trustedSubnetEntries(const std::vector<std::string>& sites) {
    std::vector<hkb::trusted_subnet_entry> entries;
    for (const std::string& site : sites) {
        std::array<std::uint8_t, 4> address{};
        std::uint32_t prefixLength = 0;
        if (!ZTKSocketAddressData::componentsForIPv4Range(site, &address, &prefixLength)) {
            continue;
        }
        // Zeroed first, so that bytes not set below reach the extension as zeros.
        hkb::trusted_subnet_entry entry{};
        std::memcpy(&entry.address, address.data(), sizeof entry.address);
        entry.prefix_length = prefixLength;
        entries.push_back(entry);
    }
    return entries;
}

// The first call must come on a thread that has a run loop, as the daemon is bound to that loop.
// If it throws, the static stays unset and the next call tries again. The empty dependencies
// select the process's real driver, broker, block event handler and engine.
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
    // A missing file costs only the recognition of streams, so the daemon logs it and goes on.
    if (::access(path.c_str(), R_OK) != 0) {
        webd_log(
            Level::Error,
            "Unable to access magic.mime.  Expect some impairment to streaming functionality.");
        return;
    }
    ZTK::setMagicPath(path.c_str());
}

} // namespace

// Sets the content rules before the daemon exists, and so before it can make an engine. The object
// has to be owned by a shared_ptr, because its callbacks are built on weak_from_this().
std::shared_ptr<ZTKNetsiftDaemon> ZTKNetsiftDaemon::init(RunLoop& loop, Dependencies dependencies) {
    configureContentTypes();
    return std::make_shared<ZTKNetsiftDaemon>(PrivateTag{}, loop, std::move(dependencies));
}

// Each dependency left empty is replaced by the process's own. The broker and the block event
// handler are held as plain pointers and must outlive the daemon. Nothing attaches yet:
// weak_from_this() gives nothing until make_shared has finished, so the work starts with
// scheduleConfigure() or configure().
ZTKNetsiftDaemon::ZTKNetsiftDaemon(PrivateTag, RunLoop& loop, Dependencies dependencies)
    : loop_(loop),
      // The link dies with this object, first of its members to go: its hang-up never comes
      // to a daemon that is gone.
      link_(std::make_unique<NetsiftLink>(
          loop, dependencies.driver ? std::move(dependencies.driver) : systemNetsiftDriver(),
          [this] { extensionHungUp(); })),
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

// Sources of callbacks go first, then the listener, the proxies and the link. The free-memory
// timer matters most here, since its callback holds a bare this and not a weak pointer.
ZTKNetsiftDaemon::~ZTKNetsiftDaemon() {
    settingsObservation_.reset();
    attachTimer_.remove();
    settingsRetry_.remove();
    serveTimer_.remove();
    freeMemoryRelease_.remove();
    closeListener();
    for (auto& [raw, proxy] : proxyConnections_) {
        proxy->setValidityObserver(nullptr);
    }
    proxyConnections_.clear();
    link_.reset(); // closes the user client
}

// ---- Attaching ----

void ZTKNetsiftDaemon::scheduleConfigure() {
    scheduleAttach(kConfigureDelay);
}

// The timer does not keep the daemon alive, and one that fires when the daemon is attached or
// already attaching does nothing, as configure() checks both.
void ZTKNetsiftDaemon::scheduleAttach(milliseconds delay) {
    std::weak_ptr<ZTKNetsiftDaemon> weak = weak_from_this();
    attachTimer_ = loop_.addTimer(delay, [weak] {
        if (const auto self = weak.lock()) {
            self->configure();
        }
    });
}

// The inputs are moved into the closure because the request is built when the link gets to it,
// after the caller has returned. The descriptor travels as a bare number: its owner must keep it
// open until the answer comes. -1 stands for none.
void ZTKNetsiftDaemon::call(std::uint32_t selector, std::vector<std::uint64_t> scalars,
                            std::vector<std::byte> structure, std::uint32_t structureOutputCapacity,
                            int descriptor, Answer answered) {
    link_->send<kernel::client::MethodResult>(
        [selector, scalars = std::move(scalars), structure = std::move(structure),
         structureOutputCapacity, descriptor](NetsiftDriver& driver) {
            kernel::client::MethodCall request;
            request.selector = selector;
            request.scalarInput = scalars;
            request.structureInput = structure;
            request.structureOutputCapacity = structureOutputCapacity;
            request.descriptor = descriptor;
            return driver.callMethod(request);
        },
        std::move(answered));
}

// attaching_ stays set through opening, loading and the second pass, until opened() succeeds or
// loaded() puts off the next try, so two attempts never run side by side.
void ZTKNetsiftDaemon::configure() {
    affinity_.check();
    if (attached_ || attaching_) {
        return;
    }
    attaching_ = true;
    attachPass();
}

struct ZTKNetsiftDaemon::Opening {
    int opened = 0;
    // Starts as a failure, so that an open that fails before registering cannot be read as a
    // registered client.
    kernel::IOReturn registered = kernel::kIOReturnNotOpen;
};

// Opening and registering travel as one piece of work, so no other call on the link can reach a
// driver that is open but not registered. firstPass_ is used up by the very first pass, for which
// opened() does not log a missing service: the extension may simply not be loaded yet.
void ZTKNetsiftDaemon::attachPass() {
    const bool firstPass = std::exchange(firstPass_, false);
    std::weak_ptr<ZTKNetsiftDaemon> weak = weak_from_this();
    link_->send<Opening>(
        [](NetsiftDriver& driver) {
            Opening opening;
            opening.opened = driver.openService();
            if (opening.opened != 0) {
                return opening;
            }
            kernel::client::MethodCall request;
            request.selector = kSelectorRegisterUserlandClient;
            request.scalarInput = {kZTKNetsiftClientTypeCounterpart, 0};
            opening.registered = driver.callMethod(request).result;
            if (opening.registered != kernel::kIOReturnSuccess) {
                // Leaves the driver closed, so that the next pass opens it afresh.
                driver.close();
            }
            return opening;
        },
        [weak, firstPass](Opening opening) {
            if (const auto self = weak.lock()) {
                self->opened(opening, firstPass);
            }
        });
}

// Only a registered client ends the attempt. A missing service, a failed open and a refused
// registration all go on to load the extension, whose result reaches loaded().
void ZTKNetsiftDaemon::opened(const Opening& opening, bool firstPass) {
    affinity_.check();
    if (opening.opened == ENOENT) {
        if (!firstPass) {
            webd_log(Level::Error, "Unable to find matching service from Netsift NKE");
        }
    } else if (opening.opened != 0) {
        webd_log(Level::Error, "Unable to open connection to Netsift NKE");
    } else if (opening.registered == kernel::kIOReturnSuccess) {
        loadSucceededLastPass_ = false;
        attaching_ = false;
        attached();
        return;
    }
    std::weak_ptr<ZTKNetsiftDaemon> weak = weak_from_this();
    link_->send<int>([](NetsiftDriver& driver) { return driver.loadExtension(); },
                     [weak](int result) {
                         if (const auto self = weak.lock()) {
                             self->loaded(result);
                         }
                     });
}

// The first successful load is followed by a new pass at once. If that pass cannot register either
// and the load succeeds again, loadSucceededLastPass_ is still set and the daemon waits; it stays
// set, so each later round waits too, until a pass attaches or a load fails.
void ZTKNetsiftDaemon::loaded(int result) {
    affinity_.check();
    if (result == 0) {
        // Loaded but not reachable twice in a row: pace the retries instead of spinning.
        if (loadSucceededLastPass_) {
            attaching_ = false;
            scheduleAttach(duration_cast<milliseconds>(kLoadedButClosedWait));
            return;
        }
        loadSucceededLastPass_ = true;
        attachPass();
        return;
    }
    loadSucceededLastPass_ = false;
    // The count starts at 0, so the first failure is logged and then one in every
    // kFailedLoadLogEvery. attached() sets it back to 0, so a new run of failures is logged from
    // its start.
    if (failedLoads_ % kFailedLoadLogEvery == 0) {
        webd_log(Level::Error, "ERROR! Unable to load %s.", kNetsiftExtensionName);
    }
    ++failedLoads_;
    attaching_ = false;
    scheduleAttach(duration_cast<milliseconds>(kFailedLoadWait));
}

// Runs after every successful attach, not just the first. The new userClient_ number sets the
// calls sent from here on apart from those of an earlier attachment.
void ZTKNetsiftDaemon::attached() {
    attached_ = true;
    ++userClient_;
    failedLoads_ = 0;
    // The extension starts (or came back) without our port and subnets: those of the settings
    // in force go at once, those read now once they have answered.
    applyFilterProperties();
    // A hang-up leaves the listener open, so the extension that came back has to be told its port
    // again. With no listener there is nothing to send, and startIntercepting() sends the port
    // once it has one.
    if (ipv4Socket_) {
        nkeSetRedirectPort();
    }
    // The observer and the block event service are set up once in the daemon's life; a later
    // attach only reads the settings again.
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

void ZTKNetsiftDaemon::extensionHungUp() {
    affinity_.check();
    // While a pass is out, its own calls learn of it.
    if (!attached_) {
        return;
    }
    webd_log(Level::Error, "Netsift NKE went away; attaching again");
    detach(milliseconds(0));
}

// The listener and the running proxies are left as they are. The number changes here as well as in
// attached(), so failures of calls still out are taken as a former client's and do not detach a
// second time.
void ZTKNetsiftDaemon::detach(milliseconds retryAfter) {
    attached_ = false;
    ++userClient_;
    link_->send<bool>(
        [](NetsiftDriver& driver) {
            driver.close();
            return true;
        },
        [](bool) {});
    scheduleAttach(retryAfter);
}

// Returns true when the caller must not go on with what follows the call. A lost connection to the
// extension leads to a new attach at once; a refusal means this client is not in charge, so the
// listener is closed and the daemon waits before it tries again.
bool ZTKNetsiftDaemon::failedSelector(const char* what, kernel::IOReturn result,
                                      std::uint64_t client) {
    if (result == kernel::kIOReturnSuccess) {
        // The host answers this client: a former one given up is no longer its counterpart.
        if (attached_ && client == userClient_) {
            gaveUpUserClient_ = false;
        }
        return false;
    }
    if (!attached_ || client != userClient_) {
        return true; // that user client is closed already, and the attach under way
    }
    if (result == kernel::kIOReturnIPCError) {
        webd_log(Level::Error, "Netsift NKE went away during %s; attaching again", what);
        gaveUpUserClient_ = true;
        detach(milliseconds(0));
        return true;
    }
    // Registering answers success also while another root process is the counterpart; then
    // this is the first sign that nothing is intercepted.
    webd_log(Level::Error, "Netsift NKE refused %s (0x%x); another counterpart may hold it", what,
             static_cast<unsigned>(result));
    // With no listener and port_ at 0, the next attach sends no stale port; startIntercepting()
    // then binds a new one.
    closeListener();
    port_ = 0;
    // After we gave up a client, the refusal may be due to that client still being registered, and
    // the wait is the one for a loaded but closed extension. The flag is used up here, so a second
    // refusal in a row takes the wait of a failed load.
    const bool ownFormerClient = std::exchange(gaveUpUserClient_, false);
    detach(duration_cast<milliseconds>(ownFormerClient ? kLoadedButClosedWait : kFailedLoadWait));
    return true;
}

// ---- Settings ----

// The answers of one reading of the settings; each is applied only once all have come.
struct ZTKNetsiftDaemon::SettingsRead {
    int awaited = 0;
    // One missing answer or one call that could not be sent is enough to set it, and the whole
    // reading is then dropped, so that old and new settings never mix.
    bool failed = false;
    bool reputationLookupEnabled = false;
    bool contentScanningEnabled = false;
    std::vector<std::string> allowedSites;
};

// Only one reading is out at a time. A request that comes during it sets readSettingsAgain_, and
// settingsAnswered() then starts one more, however many requests came. The client is made here and
// not in the constructor because shared_from_this() needs the finished object.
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
    // This reading takes the place of a retry still waiting.
    settingsRetry_.remove();
    const auto read = std::make_shared<SettingsRead>();
    std::weak_ptr<ZTKNetsiftDaemon> weak = weak_from_this();
    // Each answer lands in `read`; the last one to come applies them all.
    const auto answer = [weak, read](auto store) {
        // Given how to store one setting, returns the callback for its key. All callbacks share
        // the same reading, so it lives until the last of them is gone.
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
            // An absent list counts as no sites, not as a failed reading, and entries that are not
            // strings are skipped.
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
    // Only the calls that went out are awaited. With two of three sent, the reading has failed
    // already, yet it stays in settingsRead_ until both answers are in, so that no other reading
    // starts beside it.
    read->awaited = sent;
    read->failed = sent < 3;
    settingsRead_ = read;
}

void ZTKNetsiftDaemon::settingsAnswered(const std::shared_ptr<SettingsRead>& read) {
    affinity_.check();
    // With three calls sent, awaited goes from 3 to 2 to 1, and the third answer brings it to 0
    // and passes. A reading of which nothing could be sent was never put in settingsRead_, so it
    // skips the count and goes straight to the failure below.
    if (read == settingsRead_) {
        if (--read->awaited > 0) {
            return;
        }
        settingsRead_.reset();
    }
    // Taken before anything is applied, so that a request made from here on is not lost.
    const bool again = std::exchange(readSettingsAgain_, false);
    if (read->failed) {
        webd_log(Level::Error,
                 "Unable to read the web protection settings; those in force are kept");
        // No timer is needed when another reading starts at the end of this method anyway.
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

// While the daemon is detached the call is not sent and its follow-up never runs; attached()
// applies the settings again. Either setting alone is enough to intercept, and the listener stops
// only when both are off.
void ZTKNetsiftDaemon::applyFilterProperties() {
    std::weak_ptr<ZTKNetsiftDaemon> weak = weak_from_this();
    // The listener follows the settings once the extension has taken their trusted subnets.
    nkeSetTrustedIPAddresses([weak] {
        const auto self = weak.lock();
        if (self == nullptr) {
            return;
        }
        if (self->reputationLookupEnabled_ || self->contentScanningEnabled_) {
            self->startIntercepting();
        } else {
            self->stopIntercepting();
        }
    });
}

void ZTKNetsiftDaemon::globalSettingsServerDidRestart(KVQGlobalSettingsClient& client) {
    if (&client == configuration_.get()) {
        updateFilterProperties();
    }
}

void ZTKNetsiftDaemon::handleGlobalSettingsDidChange(
    const notify::DistributedNotification& notification) {
    affinity_.check();
    // The notice is used only for the name of the changed key; the values are read from the
    // configuration service. Keys this daemon does not use cause no reading.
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

// Sends the number of entries as the scalar and the entries themselves as the structure. True
// means that the call went out, not that it succeeded; the follow-up runs only on success.
bool ZTKNetsiftDaemon::nkeSetTrustedIPAddresses(std::function<void()> then) {
    if (!attached_) {
        return false;
    }
    const std::vector<hkb::trusted_subnet_entry> entries = trustedSubnetEntries(allowedSites_);
    const auto bytes = std::as_bytes(std::span(entries));
    call(kSelectorSetTrustedAddresses, {entries.size()}, {bytes.begin(), bytes.end()}, 0, -1,
         selectorAnswer("setTrustedIPAddresses", std::move(then)));
    return true;
}

// Sends port_ as it is at this moment, so whoever changes it later has to call again. Port 0 takes
// the redirect away.
bool ZTKNetsiftDaemon::nkeSetRedirectPort(std::function<void()> then) {
    if (!attached_) {
        return false;
    }
    call(kSelectorSetRedirectPort, {port_}, {}, 0, -1,
         selectorAnswer("setRedirectPortNumber", std::move(then)));
    return true;
}

ZTKNetsiftDaemon::Answer ZTKNetsiftDaemon::selectorAnswer(const char* what,
                                                          std::function<void()> then) {
    std::weak_ptr<ZTKNetsiftDaemon> weak = weak_from_this();
    // The number is captured when the call is sent, not when it is answered, which is how
    // failedSelector() knows an answer from before a detach.
    return [weak, what, then = std::move(then),
            client = userClient_](const kernel::client::MethodResult& answer) {
        const auto self = weak.lock();
        if (self != nullptr && !self->failedSelector(what, answer.result, client) && then) {
            then();
        }
    };
}

// ---- Interception ----

bool ZTKNetsiftDaemon::startIntercepting() {
    if (ipv4Socket_) {
        // A stop whose port 0 is still on its way keeps the listener: the redirect comes back.
        if (std::exchange(stopping_, 0) != 0) {
            port_ = listenerPort_;
            nkeSetRedirectPort();
        }
        return true;
    }
    // If a step below fails, the socket closes itself and ipv4Socket_ stays empty, so the next
    // time the settings are applied the whole set-up is tried again.
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listener) {
        return false;
    }
    // The zeroed port lets the kernel choose a free one, which getsockname reads back.
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listener.get(), SOMAXCONN) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&at), &length) != 0) {
        return false;
    }
    // port_ is what the extension is told and goes to 0 during a stop; listenerPort_ keeps the
    // real number, so that a cancelled stop can bring it back.
    port_ = listenerPort_ = ntohs(at.sin_port);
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
    callbacks.acceptingAgain = [](std::size_t failedAccepts) {
        webd_log(Level::Notice, "Accepting connections again; %zu accepts failed", failedAccepts);
    };
    // A bounded batch per wake, so that a flood of connections cannot starve the rest; large,
    // since a connection past its user's cap costs little, and another user's waits behind
    // all of those queued before it.
    acceptWatch_ = AcceptWatch(loop_, ipv4Socket_.get(), SOCK_NONBLOCK | SOCK_CLOEXEC, kAcceptBatch,
                               std::move(callbacks));
    // Sent last, when the listener is already watched, so the first redirected connection finds
    // someone to accept it.
    nkeSetRedirectPort([weak] {
        if (const auto self = weak.lock()) {
            webd_log(Level::Debug, "Intercepting Web Traffic ... ");
            webd_log(Level::Debug, "Trusted Site%s:\n%s",
                     self->allowedSites_.size() == 1 ? "" : "s",
                     sitesText(self->allowedSites_).c_str());
        }
    });
    return true;
}

void ZTKNetsiftDaemon::stopIntercepting() {
    // Nothing is open, or an earlier stop is already on its way.
    if (!ipv4Socket_ || stopping_ != 0) {
        return;
    }
    port_ = 0;
    // With no extension attached there is no answer to wait for.
    if (!attached_) {
        closeListener();
        return;
    }
    // The redirect leaves the listener before the listener goes: a connection redirected while
    // the link is busy with a slow host is still taken, not refused. Closed whatever the answer:
    // a failed call leaves no redirect to this listener either.
    const std::uint64_t stop = ++stops_;
    stopping_ = stop;
    std::weak_ptr<ZTKNetsiftDaemon> weak = weak_from_this();
    call(kSelectorSetRedirectPort, {0}, {}, 0, -1,
         [weak, stop, logged = selectorAnswer("setRedirectPortNumber", [] {
                          webd_log(Level::Debug, "Traffic Interception stopped");
                      })](const kernel::client::MethodResult& answer) {
             // Goes first because a refusal handled there closes the listener itself and clears
             // stopping_, so the check below then finds nothing left to do.
             logged(answer);
             const auto self = weak.lock();
             if (self != nullptr && self->stopping_ == stop) {
                 self->closeListener();
             }
         });
}

// The watch goes before the socket because it holds only the descriptor's number, which the system
// may give to another file once it is closed. Calling this with nothing open does no harm; port_
// is left to the callers.
void ZTKNetsiftDaemon::closeListener() {
    stopping_ = 0;
    acceptWatch_.remove();
    ipv4Socket_.reset();
}

// ---- Accepting ----

void ZTKNetsiftDaemon::acceptPeer(UniqueFd socket, const sockaddr_storage& peer) {
    affinity_.check();
    // Returning drops the socket and so closes the connection.
    if (peer.ss_family != AF_INET) {
        return;
    }
    sockaddr_in address{};
    std::memcpy(&address, &peer, sizeof address);
    acceptRedirectConnection(
        std::move(socket), kernel::SocketAddress::ipv4(address.sin_addr.s_addr, address.sin_port));
}

void ZTKNetsiftDaemon::nkeSocketInfoDataForApplicationAddress(
    const kernel::SocketAddress& peer, int socket,
    std::function<void(std::optional<hkb::socket_info>)> answered) {
    // The answer comes within this very call, so a caller must have its own state in order before
    // asking, as serveWaitingConnection() does with asking_.
    if (!attached_) {
        answered(std::nullopt);
        return;
    }
    // At most the first 16 bytes are sent; taking the smaller length keeps first() inside a
    // shorter address.
    const std::span<const std::byte> input =
        peer.used().first(std::min<std::size_t>(peer.used().size(), 16));
    std::weak_ptr<ZTKNetsiftDaemon> weak = weak_from_this();
    call(kSelectorGetSocketInfo, {}, {input.begin(), input.end()}, sizeof(hkb::socket_info), socket,
         [weak, answered = std::move(answered),
          client = userClient_](const kernel::client::MethodResult& result) {
             const auto self = weak.lock();
             if (self == nullptr) {
                 return;
             }
             // Only a lost extension, reported for the present client, starts a new attach. After
             // any other error just this connection goes without a record.
             if (result.result == kernel::kIOReturnIPCError && self->attached_ &&
                 client == self->userClient_) {
                 self->gaveUpUserClient_ = true;
                 self->detach(milliseconds(0));
             }
             hkb::socket_info record{};
             // A short record would read as a zero-filled one and pass uninspected.
             if (result.result != kernel::kIOReturnSuccess ||
                 result.structureOutput.size() != sizeof record) {
                 answered(std::nullopt);
                 return;
             }
             // The extension leaves the output untouched when it holds no record: zero-filled.
             std::memcpy(&record, result.structureOutput.data(), sizeof record);
             answered(record);
         });
}

void ZTKNetsiftDaemon::acceptRedirectConnection(UniqueFd socket,
                                                const kernel::SocketAddress& peer) {
    // Counted before anything else is asked: a user's flood of connections past the cap costs
    // one kernel query each, and never a call to the extension that other users' wait behind.
    const std::optional<std::int64_t> uid = connectionOwner_(socket.get());
    // From a successful admit() on, the user's count includes this connection and must be given
    // back exactly once: in serveWaitingConnection() if it is never proxied, or by the proxy's
    // validity observer when it ends.
    if (!uid || !admit(*uid)) {
        return;
    }
    std::deque<WaitingConnection>& waiting = waitingPerUser_[*uid];
    // Keeps the rule that a user stands in waitingTurns_ once, and only while connections of
    // theirs are queued. A second entry would give that user extra turns and leave one pointing at
    // a queue already erased.
    if (waiting.empty()) {
        waitingTurns_.push_back(*uid);
    }
    waiting.push_back({std::move(socket), peer});
    scheduleServing();
}

// The extension is asked about one connection at a time, and each answer calls this again. Going
// through a timer with no delay returns to the run loop between connections instead of working
// through the queue in one go.
void ZTKNetsiftDaemon::scheduleServing() {
    if (asking_ || waitingTurns_.empty()) {
        return;
    }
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
    if (asking_ || waitingTurns_.empty()) {
        return;
    }
    // Users take turns, one connection each. If A has three waiting and B one, the order is A, B,
    // A, A, so a long queue of one user delays another's by a single connection per turn.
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
    // Set before the question, since the answer may come at once and clears it.
    asking_ = true;
    // Held open by the answer: the extension reads the connection's socket.
    const auto asked = std::make_shared<UniqueFd>(std::move(connection.socket));
    std::weak_ptr<ZTKNetsiftDaemon> weak = weak_from_this();
    nkeSocketInfoDataForApplicationAddress(
        connection.peer, asked->get(), [weak, asked, uid](std::optional<hkb::socket_info> record) {
            const auto self = weak.lock();
            if (self == nullptr) {
                return;
            }
            self->asking_ = false;
            self->recordAnswered(uid, record.has_value());
            // A connection that gets no proxy gives its place back here. One that does keeps it
            // until the proxy ends.
            if (!record || !self->proxyConnection(std::move(*asked), *record, uid)) {
                self->release(uid);
            }
            self->scheduleServing();
        });
}

// Follows for each user whether the extension gives records. unanswered_ decides which failures
// are logged and, at the first success after them, how many connections were closed meanwhile.
void ZTKNetsiftDaemon::recordAnswered(std::int64_t uid, bool answered) {
    const auto user = static_cast<uid_t>(uid);
    if (!answered) {
        if (unanswered_.refused(user, loop_.now())) {
            webd_log(Level::Error, "Unable to retrieve the remote address from the filter");
        }
        return;
    }
    if (const std::size_t closed = unanswered_.connectionEnded(user, loop_.now()); closed > 0) {
        webd_log(Level::Notice,
                 "The filter answers again: %zu connection(s) of uid %lld were closed without "
                 "their remote address",
                 closed, static_cast<long long>(uid));
    }
}

// An all-zero record leads to an engine that passes data through, with the destination taken from
// the connection tracker; any other record supplies the destination itself and gets the inspecting
// engine. On false the caller gives back the user's place.
bool ZTKNetsiftDaemon::proxyConnection(UniqueFd socket, const hkb::socket_info& record,
                                       std::int64_t uid) {
    affinity_.check();
    const bool uninspected = isZeroFilled(record);
    std::string address;
    std::uint16_t port = 0;
    if (uninspected) {
        const std::optional<sockaddr_in> destination = originalDestination(socket.get());
        // A loopback destination could lead back to this listener, and the daemon would then be
        // proxying to itself.
        if (!destination || isLoopback(destination->sin_addr.s_addr)) {
            webd_log(Level::Error, "invalid remote address");
            return false;
        }
        address = ZTKSocketAddressData::addressStringForConnectionAddressData(
            kernel::SocketAddress::ipv4(destination->sin_addr.s_addr, destination->sin_port));
        port = ntohs(destination->sin_port);
    } else {
        kernel::SocketAddress remote;
        std::memcpy(remote.bytes.data(), record.remote_address, remote.bytes.size());
        const bool loopback = remote.isIPv4() && isLoopback(remote.ipv4Address());
        if ((remote.family() != kFamilyIPv4 && remote.family() != kFamilyIPv6) || loopback) {
            webd_log(Level::Error, "invalid remote address");
            return false;
        }
        address = ZTKSocketAddressData::addressStringForConnectionAddressData(remote);
        // The port is in bytes 2 and 3, high byte first: 0x01 and 0xBB give 1 * 256 + 187 = 443.
        port = static_cast<std::uint16_t>((unsigned{record.remote_address[2]} << 8) |
                                          record.remote_address[3]);
        if (address.empty()) {
            webd_log(Level::Error, "invalid remote address");
            return false;
        }
    }

    // From this call on the descriptor is the proxy's and no longer closed by this method.
    std::shared_ptr<ZTKProxy> proxy = ZTKProxy::initWithLocalConnectionHandle(
        socket.release(), *broker_, *this,
        uninspected ? ZTKProxyPassThroughEngineFactory() : engine_);
    if (proxy == nullptr || proxy->localNode() == nullptr) {
        webd_log(Level::Error, "Error: Unable to create proxy connection");
        return false;
    }
    proxy->runUsingRemotePointAddressAndPort(address, port);
    // No observer is set up to this point, so a proxy that fails to start gives its place back
    // through the caller alone, not twice.
    if (proxy->remoteNode() == nullptr) {
        webd_log(Level::Error, "remote node not available");
        return false;
    }
    std::weak_ptr<ZTKNetsiftDaemon> weak = weak_from_this();
    proxy->setValidityObserver([weak, uid](ZTKProxy& ended) {
        if (const auto self = weak.lock()) {
            // Only the first report of the end finds the entry, so the place is given back once.
            // Erasing may drop the last reference to the proxy, which is therefore not touched
            // afterwards.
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
    // A user not seen before starts at 0. With a cap of 2 the third connection is refused until
    // release() has lowered the count.
    std::size_t& count = connectionsPerUser_[uid];
    if (count < maxConnectionsPerUser_) {
        ++count;
        return true;
    }
    ++refusedSinceLog_;
    const Clock::TimePoint now = loop_.now();
    // The first refusal is logged at once and later ones at most once per interval. If 500 more
    // follow silently and another comes after the interval, the line says 501. The number covers
    // refusals of all users since the last line, while the uid is that of the latest.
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
    // A timer already armed is left alone, so many connections ending together lead to one
    // release, timed from the first of them.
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
    // An entry that reaches 0 is removed, so the map does not grow with every user who ever
    // connected.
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
    // Worked out once for all sites. The first site that covers the address turns the check off,
    // and with no match it stays on.
    const std::string_view host = ZTKSocketAddressData::hostOfText(address);
    for (const std::string& site : allowedSites_) {
        if (ZTKSocketAddressData::isNetworkEquivalentTo(site, address, host)) {
            return false;
        }
    }
    return true;
}

// Depends on its own setting alone: with lookups off and scanning on, this answers false while the
// scan question below may answer true for the same address.
bool ZTKNetsiftDaemon::shouldCheckReputationForAddress(const std::string& address) {
    return decide(reputationLookupEnabled_, address);
}

bool ZTKNetsiftDaemon::shouldScanWebContentForAddress(const std::string& address) {
    return decide(contentScanningEnabled_, address);
}

// Makes one record of the three values and passes it to the handler whose service was offered at
// the first attach.
void ZTKNetsiftDaemon::blockEventDidOccur(const ScanResults& results, const std::string& blockedUrl,
                                          const std::string& referringUrl) {
    affinity_.check();
    blockEvents_->blockEventDidOccur(blockEventRecord(results, blockedUrl, referringUrl));
}

} // namespace tavrel::web
