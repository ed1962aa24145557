/*
 * Runs a lookup service that answers URL and IP queries over IPC, each tracked as a job keyed by a
 * string. configure gathers the unique id, DNS servers and proxies, starts the query facade and
 * then registers the IPC name; settings and network changes later feed the same state. An incoming
 * call goes through invoke to a permission check and launchJob, which either finishes at once or
 * parks the job until an answer signal or its timer triggers checkJob. Results reach the client
 * through a stored entry fetched by job id, or as the direct reply to the call. Jobs live on the
 * run loop, and answer signals are posted to it.
 */
#include "livelookup/daemon/ztk_nqx_daemon.h"

#include "clients/livelookup/nqx_protocol.h"
#include "foundation/categories/string_extensions.h"
#include "foundation/logger/logger.h"
#include "foundation/settingsclient/settings_protocol.h"
#include "livelookup/daemon/nqx_answer.h"
#include "livelookup/daemon/nqx_cache_directory.h"
#include "livelookup/daemon/nqxd_log.h"
#include "livelookup/lib/pmv/log/pmv_return.h"
#include "platform/ipc/exception.h"
#include "platform/ipc/protocol_checker.h"

#include <cstdio>
#include <mutex>
#include <unistd.h>
#include <utility>

namespace tavrel {

using log::Level;

namespace {

constexpr std::size_t kMaxUniqueIdLength = 64;
constexpr std::chrono::milliseconds kKeepAliveInterval{500};
constexpr const char* kCustomerIdKey = "NimbrelCustomerID";
constexpr const char* kMachineIdKey = "NimbrelMachineID";

// The checker's target: forwards to the daemon while it lives, so that the service the daemon
// owns does not keep it alive.
class DaemonForwarder final : public ipc::DistantObject {
  public:
    explicit DaemonForwarder(std::weak_ptr<ZTKNQXDaemon> daemon) : daemon_(std::move(daemon)) {}
    ipc::Argument invoke(const std::string& selector, ipc::Arguments arguments,
                         const ipc::CallContext& context) override {
        // The locked pointer holds the daemon for the whole call, so it cannot be destroyed
        // halfway through invoke. Once the daemon is gone, callers get an empty argument instead
        // of an exception.
        const auto daemon = daemon_.lock();
        if (daemon == nullptr) {
            return {};
        }
        return daemon->invoke(selector, std::move(arguments), context);
    }

  private:
    std::weak_ptr<ZTKNQXDaemon> daemon_;
};

} // namespace

// Both parts must be present and non-empty; if either is lacking, the default id stands in for the
// whole and no half-built id is used.
std::string nqxUniqueIdFrom(const std::optional<std::string>& customerId,
                            const std::optional<std::string>& machineId) {
    if (!customerId || !machineId || customerId->empty() || machineId->empty()) {
        return ZTKNQXInterface::defaultUniqueId();
    }
    // The cut falls on the end of the joined text, so the customer part survives first: with 40
    // and 36 characters the sum is 76, and just the first 24 of the machine part remain.
    return (*customerId + *machineId).substr(0, kMaxUniqueIdLength);
}

// One job's calls into the facade: a submitted request is expected by the response signals, so
// that the service's callback can wake the job, until the job ends.
class ZTKNQXDaemon::FacadeLookups final : public NqxLookups {
  public:
    explicit FacadeLookups(ZTKNQXInterface& nqx) : nqx_(nqx) {}
    ~FacadeLookups() override {
        // Runs whenever the job goes away, whether it finished or was dropped by teardown, so no
        // expectation outlives its job. A query that was never accepted left nothing to forget.
        if (expected_) {
            NqxResponseSignals::shared().forget(*expected_);
        }
    }
    int submitQuery(bool isUrlLookup, const std::string& address, std::uint32_t* queryId) override {
        const int code = nqx_.submitQuery(isUrlLookup, &address, queryId);
        // The id is taken as valid for these two codes alone. Other codes register nothing, and
        // the caller sees the code unchanged.
        if (code == PMV_RETURN_OK || code == PMV_RETURN_IN_PROGRESS) {
            NqxResponseSignals::shared().expect(*queryId);
            expected_ = *queryId;
        }
        return code;
    }
    int checkQueryResultFor(std::uint32_t queryId, std::string* answer) override {
        return nqx_.checkQueryResultFor(queryId, answer);
    }

  private:
    ZTKNQXInterface& nqx_;
    std::optional<std::uint32_t> expected_;
};

struct ZTKNQXDaemon::Job {
    Job(ZTKNQXInterface& nqx, std::int32_t type, std::string address)
        : lookups(nqx), lookup(type, std::move(address)) {}
    FacadeLookups lookups;
    NqxLookup lookup;
    Timer recheck; // the next check at the latest
    // Moved out by finishJob before the job is erased, or called directly by launchJob. A job
    // dropped by teardown never calls it.
    JobDone done;  // takes the result
};

// Wiring happens here and not in the constructor because the forwarder and callbacks need a weak
// pointer, which exists once a shared pointer owns the object. They hold weak pointers throughout,
// so none of them prolongs the daemon's life.
std::shared_ptr<ZTKNQXDaemon> ZTKNQXDaemon::init(RunLoop& loop, Dependencies dependencies) {
    auto daemon = std::make_shared<ZTKNQXDaemon>(PrivateTag{}, loop, std::move(dependencies));
    daemon->protocolChecker_ = std::make_shared<ipc::ProtocolChecker>(
        std::make_shared<DaemonForwarder>(daemon), ZTKNQXProtocol());
    std::weak_ptr<ZTKNQXDaemon> weak = daemon;
    std::string error;
    daemon->settingsObserver_ = notify::DistributedNotificationCenter::defaultCenter().addObserver(
        KVQGlobalSettingsDidChangeNotification, {},
        [weak](const notify::DistributedNotification& notification) {
            if (const auto self = weak.lock()) {
                self->handleGlobalSettingsDidChange(notification);
            }
        },
        notify::ObserverOptions{std::vector<uid_t>{0, ::geteuid()}}, &error);
    // Not fatal: the daemon runs on, but a changed customer or machine id is then not noticed
    // through this notification.
    if (!daemon->settingsObserver_) {
        nqxd_log(Level::Error, "cannot observe settings changes: %s", error.c_str());
    }
    // The service's answers wake their jobs on this loop: one task for all the answers that
    // came before the loop took them, so that a burst of answers costs one wake-up.
    struct Answered {
        std::mutex mutex; // guards both below
        std::vector<std::uint32_t> queryIds;
        // True from the first answer of a burst until the posted task has taken the list.
        bool posted = false;
    };
    auto answered = std::make_shared<Answered>();
    NqxResponseSignals::shared().setListener(
        [ref = loop.ref(), weak, answered](std::uint32_t queryId) {
            {
                std::lock_guard lock(answered->mutex);
                answered->queryIds.push_back(queryId);
                // Just the answer that flips the flag goes on to post. If queries 7, 8 and 9 are
                // answered before the loop runs, 7 posts the task and 8 and 9 merely join the
                // list.
                if (std::exchange(answered->posted, true)) {
                    return;
                }
            }
            ref.post([weak, answered] {
                std::vector<std::uint32_t> queryIds;
                {
                    std::lock_guard lock(answered->mutex);
                    // Taking the list and clearing the flag under one lock means that a later
                    // answer either is in this batch or posts a task of its own; none is left in
                    // the list without a task. The jobs are checked after the lock is released, so
                    // the listener is not blocked meanwhile.
                    queryIds.swap(answered->queryIds);
                    answered->posted = false;
                }
                if (const auto self = weak.lock()) {
                    for (const std::uint32_t queryId : queryIds) {
                        self->checkJobsOf(queryId);
                    }
                }
            });
        });
    // Keeps the run loop busy when nothing else is attached, and drops unfetched results.
    daemon->keepAlive_ = loop.addRepeatingTimer(kKeepAliveInterval, [weak] {
        if (const auto self = weak.lock()) {
            self->queryResults_.dropExpired();
        }
    });
    return daemon;
}

// Builds the parts without starting anything: the unique id is the default until configure reads
// the settings, and no name is registered yet. Empty or null dependencies are replaced by the
// system's own.
ZTKNQXDaemon::ZTKNQXDaemon(PrivateTag, RunLoop& loop, Dependencies dependencies)
    : loop_(loop), serviceName_(dependencies.serviceName.empty() ? kZTKNQXServiceName
                                                                 : dependencies.serviceName),
      clock_(dependencies.clock ? dependencies.clock : systemClock()),
      network_(std::move(dependencies.network)),
      settingReader_(std::move(dependencies.readSetting)),
      connectionAuthenticator_(std::make_shared<KVQConnectionAuthenticator>()),
      nqx_(std::make_unique<ZTKNQXInterface>(
          std::move(dependencies.library),
          ZTKNQXInterface::Options{ZTKNQX_DEFAULT_TOP_LEVEL_DOMAIN,
                                   &NqxResponseSignals::responseCallback})),
      queryResults_(clock_), nqxUniqueId_(ZTKNQXInterface::defaultUniqueId()) {
    if (network_ == nullptr) {
        network_ = netconfig::systemNetworkConfiguration(loop_);
    }
}

ZTKNQXDaemon::~ZTKNQXDaemon() {
    teardown();
}

// Runs once, whether called explicitly or from the destructor. Jobs still waiting are dropped
// without their completion being called.
void ZTKNQXDaemon::teardown() {
    if (tornDown_) {
        return;
    }
    tornDown_ = true;
    if (connection_ != nullptr && !stopAcceptingNQXQueries()) {
        nqxd_log(Level::Error, "Protocol unregistration failed");
    }
    // Set before the jobs are cleared so that mayStartJob refuses new ones from here on. The jobs
    // go before the facade is shut down because each holds a reference to it.
    jobsStopped_ = true;
    jobs_.clear();
    NqxResponseSignals::shared().setListener(nullptr);
    nqx_->shutdown();
    keepAlive_.cancel();
    settingsObserver_.reset();
    postNotification(kNqxStoppedNotification);
}

// ---- Configuration ----

void ZTKNQXDaemon::configure() {
    // A supplied setting reader replaces the settings client entirely. The client is created here
    // because shared_from_this needs an owning shared pointer, and the null test keeps a second
    // configure call from making another.
    if (!settingReader_ && configurationProxy_ == nullptr) {
        configurationProxy_ = KVQGlobalSettingsClient::commonSettingsClientWithDelegate(
            std::static_pointer_cast<KVQGlobalSettingsClientDelegate>(shared_from_this()));
    }
    if (settingReader_ || configurationProxy_ != nullptr) {
        nqxUniqueId_ = readUniqueId();
    }
    dnsAddresses_ = discoverDnsAddresses();
    proxies_ = discoverProxies();
    configureNqx();
    // A watch that could not be set up leaves this false, so the next call of configure tries
    // again; one that succeeded is not set up twice.
    if (!listening_) {
        listening_ = listenForNetworkChanges() == 0;
        // A change between the first discovery and the start of the watch is no change to the
        // watch: look once more.
        if (listening_ && !nqx_->isStarted() && discoverDnsAddresses() != dnsAddresses_) {
            refreshDnsAddresses();
        }
    }
}

// Can be called repeatedly: configure, refreshDnsAddresses and refreshProxies all come here while
// the facade is stopped, and each early return leaves it stopped so that a later change can try
// again.
void ZTKNQXDaemon::configureNqx() {
    if (nqx_->isStarted()) {
        nqxd_log(Level::Warning, "NQX interface seems to already have started.");
        return;
    }
    ++configurationAttempts_;
    bool failed = false;
    const std::string cacheDirectory = getNQXCacheDirectory(&failed);
    if (failed) {
        nqxd_log(Level::Warning, "Could not use the desired path for the nqx cache file; "
                                 "defaulting to the working directory.");
    }
    // The lookup domain and server come from the configuration file as it is now.
    lookupConfiguration_ = readNqxLookupConfiguration();
    // Looked up again because the configuration just read may name its own servers, which
    // discoverDnsAddresses prefers to the system's. The list the caller found may rest on the
    // previous configuration.
    dnsAddresses_ = discoverDnsAddresses();
    // Either one is enough to go on: a machine with a proxy but no DNS server still starts.
    if (dnsAddresses_.empty() && proxies_.empty()) {
        nqxd_log(Level::Warning,
                 "Unusable network configuration, nqx daemon is not listenning for queries.");
        return;
    }
    // The domain and the port are put in place before the start below, which receives the
    // remaining settings as arguments.
    nqx_->setTopLevelDomain(lookupConfiguration_.topLevelDomain);
    nqx3_private_dns_server_port = lookupConfiguration_.dnsPort;
    const int code = nqx_->prepareAndStartNQXwithCacheDirectory(cacheDirectory, dnsAddresses_,
                                                                pl::Value(proxies_), nqxUniqueId_,
                                                                kNqxRequestTimeout, kNqxRetries);
    if (code != 0) {
        nqxd_log(Level::Warning,
                 "failed to configure nqx, nqx daemon is not listenning for queries.");
        return;
    }
    // Only a service that clients can reach is announced.
    if (startAcceptingNQXQueries()) {
        postNotification(kNqxStartedNotification);
    }
    nqxd_log(Level::Notice, "nqx configuration succeeded");
}

// An existing registration counts as success, so the name is not claimed twice.
bool ZTKNQXDaemon::startAcceptingNQXQueries() {
    if (connection_ != nullptr) {
        return true;
    }
    std::string error;
    // The server gets the daemon as a weak delegate, since the daemon owns the server and a strong
    // pointer would form a cycle.
    connection_ =
        ipc::Server::registerName(loop_, serviceName_, protocolChecker_, weak_from_this(), &error);
    if (connection_ == nullptr) {
        nqxd_log(Level::Error, "Protocol registration failed (another instance may be running)");
        nqxd_log(Level::Error, "%s", error.c_str());
        // A lookup daemon nobody can reach only hides the fault: stop, and let main say why.
        registrationFailure_ = std::move(error);
        loop_.stop();
        return false;
    }
    connection_->setMaxIncomingFrame(kMaxNqxRequestFrame);
    return true;
}

// Leaves connection_ null, which is what startAcceptingNQXQueries tests before it registers the
// name.
bool ZTKNQXDaemon::stopAcceptingNQXQueries() {
    connection_.reset();
    return true;
}

void ZTKNQXDaemon::postNotification(const char* name) {
    std::string error;
    if (!notify::DistributedNotificationCenter::defaultCenter().post(name, kNqxNotificationObject,
                                                                     {}, &error)) {
        nqxd_log(Level::Error, "cannot post %s: %s", name, error.c_str());
    }
}

// ---- Unique id ----

std::optional<std::string> ZTKNQXDaemon::readSetting(const std::string& key) {
    if (settingReader_) {
        return settingReader_(key);
    }
    if (configurationProxy_ == nullptr) {
        return std::nullopt;
    }
    return configurationProxy_->stringForKey(key);
}

std::string ZTKNQXDaemon::readUniqueId() {
    return nqxUniqueIdFrom(readSetting(kCustomerIdKey), readSetting(kMachineIdKey));
}

void ZTKNQXDaemon::refreshUniqueId() {
    std::string uniqueId = readUniqueId();
    // An unchanged id stops here, so repeated notifications do not disturb the facade.
    if (uniqueId == nqxUniqueId_) {
        return;
    }
    nqxUniqueId_ = std::move(uniqueId);
    nqx_->updateUniqueId(nqxUniqueId_);
}

void ZTKNQXDaemon::globalSettingsServerDidRestart(KVQGlobalSettingsClient& client) {
    // The callback names the client it speaks for; a client other than the daemon's own is
    // ignored.
    if (&client != configurationProxy_.get()) {
        return;
    }
    nqxd_log(Level::Debug, "global settings server restarted...");
    refreshUniqueId();
}

void ZTKNQXDaemon::handleGlobalSettingsDidChange(
    const notify::DistributedNotification& notification) {
    const auto key = notification.userInfo.find(KVQGlobalSettingsKeyModified);
    if (key == notification.userInfo.end()) {
        return;
    }
    // A value that is not a string turns into an empty one, matches neither key and is ignored
    // like a change to an unrelated setting.
    const std::string modified = key->second.stringOr("");
    if (modified != kCustomerIdKey && modified != kMachineIdKey) {
        return;
    }
    nqxd_log(Level::Debug, "global settings changed...");
    refreshUniqueId();
}

// ---- Network ----

std::vector<std::string> ZTKNQXDaemon::discoverDnsAddresses() {
    // Configured servers replace the system's list and are not merged with it. While they are set,
    // a DNS change on the system yields the same list as before.
    if (!lookupConfiguration_.dnsServers.empty()) {
        return lookupConfiguration_.dnsServers;
    }
    return network_->dnsServerAddresses();
}

pl::Dictionary ZTKNQXDaemon::discoverProxies() {
    return network_->httpProxies();
}

// Serves both states: a stopped facade gets a full start attempt, a running one is just handed the
// new list. A refused update is logged, and dnsAddresses_ keeps the new list all the same.
void ZTKNQXDaemon::refreshDnsAddresses() {
    dnsAddresses_ = discoverDnsAddresses();
    if (!nqx_->isStarted()) {
        configureNqx();
        return;
    }
    if (nqx_->refreshDns(dnsAddresses_) == 0) {
        nqxd_log(Level::Info, "Dns configuration updated");
    } else {
        nqxd_log(Level::Warning, "Failed to apply updated dns configuration");
    }
}

void ZTKNQXDaemon::refreshProxies() {
    // Stored before the test below because configureNqx does not look for proxies itself; it
    // starts with whatever proxies_ holds.
    proxies_ = discoverProxies();
    if (!nqx_->isStarted()) {
        configureNqx();
        return;
    }
    if (nqx_->refreshProxy(pl::Value(proxies_)) == 0) {
        nqxd_log(Level::Info, "Proxy configuration updated");
    } else {
        nqxd_log(Level::Warning, "Failed to apply updated proxy configuration");
    }
}

// Returns 0 when the watch is in place, which configure records in listening_. The callback holds
// a weak pointer because the daemon holds the network object that keeps it.
int ZTKNQXDaemon::listenForNetworkChanges() {
    std::weak_ptr<ZTKNQXDaemon> weak = weak_from_this();
    std::string error;
    const bool watched = network_->watchChanges(
        [weak](const std::vector<netconfig::ConfigurationKey>& changed) {
            const auto self = weak.lock();
            if (self == nullptr) {
                return;
            }
            // Keys are handled in the order given, and the first may change the state for the
            // next. With DNS and proxy both changed while the facade is stopped, the DNS key can
            // start it with the old proxies, and the proxy key then refreshes the running facade.
            for (const netconfig::ConfigurationKey key : changed) {
                if (key == netconfig::ConfigurationKey::DNS) {
                    nqxd_log(Level::Info, "DNS configuration changed...");
                    self->refreshDnsAddresses();
                } else {
                    nqxd_log(Level::Info, "Proxy configuration changed");
                    self->refreshProxies();
                }
            }
        },
        &error);
    if (!watched) {
        std::fprintf(stderr, "SCDynamicStoreSetNotificationKeys() failed: %s\n", error.c_str());
        return kNqxNetworkWatchFailed;
    }
    return 0;
}

// ---- Jobs ----

bool ZTKNQXDaemon::mayAsk(const ipc::CallContext& context) {
    // Root and the daemon's own effective user may ask; other users are refused. Both starting
    // jobs and fetching results depend on this test.
    return context.caller.uid == 0 || context.caller.uid == ::geteuid();
}

// Turns a selector and its untyped arguments into one of the four job calls. A type that is not an
// integer becomes 0 and is left to mayStartJob to judge; an unknown selector raises an exception.
ipc::Argument ZTKNQXDaemon::invoke(const std::string& selector, ipc::Arguments arguments,
                                   const ipc::CallContext& context) {
    if (selector == kStartNqxQueryJobSelector) {
        const std::optional<std::int64_t> type = arguments.at(0).value().ifInteger();
        return startNqxQueryJobOfType(type ? static_cast<std::int32_t>(*type) : 0,
                                      arguments.at(1).value(), context);
    }
    if (selector == kGetNqxQueryJobResultsSelector) {
        return getNqxQueryJobResults(arguments.at(0).value(), context);
    }
    if (selector == kRunNqxQueryJobSelector) {
        const std::optional<std::int64_t> type = arguments.at(0).value().ifInteger();
        return runNqxQueryJobOfType(type ? static_cast<std::int32_t>(*type) : 0,
                                    arguments.at(1).value(), context);
    }
    if (selector == kRunNqxQueryJobsSelector) {
        return runNqxQueryJobs(arguments.at(0).value(), context);
    }
    throw ns::Exception(ns::NSInvalidArgumentException,
                        ipc::unrecognizedSelectorReason("ZTKNQXDaemon", selector));
}

// The gate before launchJob. True also promises that the address is a non-empty string, which is
// why the callers dereference ifString without a test of their own. The caller's uid is checked
// first, so a refused user's address is not looked at.
bool ZTKNQXDaemon::mayStartJob(std::int32_t type, const pl::Value& address,
                               const ipc::CallContext& context) {
    if (!mayAsk(context)) {
        nqxd_log(Level::Error, "lookup request refused for uid %u",
                 static_cast<unsigned>(context.caller.uid));
        return false;
    }
    const std::string* text = address.ifString();
    if (text == nullptr || text->empty()) {
        nqxd_log(Level::Debug,
                 "no job scheduled for lookup request of type '%d [%s]' for address '%s'", type,
                 convertNQXQueryTypeToString(type), text == nullptr ? "(null)" : "");
        return false;
    }
    if (type != kNqxQueryTypeUrl && type != kNqxQueryTypeIp) {
        nqxd_log(Level::Error, "Invalid query type: '%d'", type);
        return false;
    }
    // The limit counts jobs still waiting, since those answered at once never enter jobs_. With
    // kMaxNqxJobs already waiting, the next request is refused.
    if (jobsStopped_ || jobs_.size() >= kMaxNqxJobs) {
        nqxd_log(Level::Error, "too many lookup jobs running; no job scheduled for '%s'",
                 text->c_str());
        return false;
    }
    return true;
}

// The completion may run before this returns, so callers must have whatever it uses ready
// beforehand. Otherwise it runs later from finishJob, or not at all if teardown comes first.
void ZTKNQXDaemon::launchJob(std::int32_t type, const std::string& address, std::string key,
                             JobDone done) {
    auto job = std::make_unique<Job>(*nqx_, type, address);
    job->done = std::move(done);
    if (std::optional<pl::Dictionary> result = job->lookup.start(job->lookups)) {
        job->done(std::move(*result));
        return;
    }
    std::weak_ptr<ZTKNQXDaemon> weak = weak_from_this();
    // The timer is the fallback for an answer whose signal does not arrive. It captures its own
    // copy of the key, because the original is moved into the map below.
    job->recheck = loop_.addTimer(kNqxPollInterval, [weak, key] {
        if (const auto self = weak.lock()) {
            self->checkJob(key);
        }
    });
    // Answer signals are posted to the loop, so a signal that comes while the lookup is starting
    // is handled after the job has been entered here.
    jobs_.emplace(std::move(key), std::move(job));
}

std::string ZTKNQXDaemon::unnamedJobKey() {
    // Never shown to anybody, so it needs no randomness; the "#" keeps it apart from the UUIDs
    // of named jobs.
    std::string key(1, '#');
    // Gives "#1", "#2" and so on, unique for the life of this daemon.
    key += std::to_string(++unnamedJobs_);
    return key;
}

// The two-step road: the client gets an id now and fetches the result with it later. The
// completion may capture the plain this pointer because it is kept in jobs_, which the daemon
// owns, and is called by the daemon itself.
ipc::Argument ZTKNQXDaemon::startNqxQueryJobOfType(std::int32_t type, const pl::Value& address,
                                                   const ipc::CallContext& context) {
    if (!mayStartJob(type, address, context)) {
        return {};
    }
    std::string jobId = NSStringExtensions::stringWithUUID();
    // An answer at hand (a cached one, or a refusal) ends the job before its id is returned;
    // its client, observing before it asked, hears the ".response" after it has the id.
    launchJob(type, *address.ifString(), jobId,
              [this, jobId](pl::Dictionary result) { storeAndAnnounce(jobId, std::move(result)); });
    return pl::Value(std::move(jobId));
}

// The answers a call of the one-round-trip road waits for: taken as they come while the call
// is being handled, sent through its deferred reply once it has returned.
struct ZTKNQXDaemon::Waiter {
    // The results have their full size from the start, so each answer can be written to its own
    // index in whatever order it comes.
    explicit Waiter(std::size_t count) : results(count), missing(count) {}
    pl::Array results;
    std::size_t missing;
    std::shared_ptr<ipc::DeferredReply> reply;
};

ipc::Argument ZTKNQXDaemon::runNqxQueryJobOfType(std::int32_t type, const pl::Value& address,
                                                 const ipc::CallContext& context) {
    if (!mayStartJob(type, address, context)) {
        return {};
    }
    auto waiter = std::make_shared<Waiter>(1);
    launchJob(type, *address.ifString(), unnamedJobKey(), [waiter](pl::Dictionary result) {
        waiter->missing = 0;
        // A null reply means that launchJob is still on the stack: the result is parked in slot 0
        // and returned below. Once the reply is set, the result is sent through it.
        if (waiter->reply != nullptr) {
            waiter->reply->reply(pl::Value(std::move(result)));
        } else {
            waiter->results[0] = pl::Value(std::move(result));
        }
    });
    if (waiter->missing == 0) {
        return std::move(waiter->results[0]);
    }
    // A call made in process cannot wait: it gets nil and the job's answer goes nowhere.
    waiter->reply = context.deferReply();
    return {};
}

ipc::Argument ZTKNQXDaemon::runNqxQueryJobs(const pl::Value& pairs,
                                            const ipc::CallContext& context) {
    // A wrong user, an argument that is not an array or too many entries refuses the batch as a
    // whole. Faults in single entries are dealt with one by one below.
    const pl::Array* entries = pairs.ifArray();
    if (!mayAsk(context) || entries == nullptr || entries->size() > kMaxNqxBatch) {
        nqxd_log(Level::Error, "lookup batch refused for uid %u",
                 static_cast<unsigned>(context.caller.uid));
        return {};
    }
    auto waiter = std::make_shared<Waiter>(entries->size());
    for (std::size_t index = 0; index < entries->size(); ++index) {
        const pl::Array* pair = (*entries)[index].ifArray();
        const std::optional<std::int64_t> type =
            pair != nullptr && pair->size() == 2 ? (*pair)[0].ifInteger() : std::nullopt;
        const auto typeValue = static_cast<std::int32_t>(type.value_or(0));
        if (!type || !mayStartJob(typeValue, (*pair)[1], context)) {
            // A refused entry gets an empty dictionary in its place, so answers keep the positions
            // of their questions and the other entries still run. The job limit is tested for each
            // entry, so a batch can fill it partway and have its later entries refused.
            waiter->results[index] = pl::Value(pl::Dictionary{});
            --waiter->missing;
            continue;
        }
        launchJob(typeValue, *(*pair)[1].ifString(), unnamedJobKey(),
                  [waiter, index](pl::Dictionary result) {
                      waiter->results[index] = pl::Value(std::move(result));
                      // With three pairs, one refused, one answered at once and one pending, the
                      // count goes 3, 2, 1 and the call defers its reply. The last answer brings
                      // it to 0 and sends the whole array. While the loop above is still running
                      // the reply is null, so reaching 0 there sends nothing.
                      if (--waiter->missing == 0 && waiter->reply != nullptr) {
                          waiter->reply->reply(pl::Value(std::move(waiter->results)));
                      }
                  });
    }
    // Also true for an empty batch, which gets an empty array back at once.
    if (waiter->missing == 0) {
        return pl::Value(std::move(waiter->results));
    }
    waiter->reply = context.deferReply();
    return {};
}

void ZTKNQXDaemon::checkJobsOf(std::uint32_t queryId) {
    // The keys are collected first because checkJob may erase from jobs_, which would invalidate
    // the iteration. Several jobs may carry the same query id, and each of them is checked.
    std::vector<std::string> answered;
    for (const auto& [jobId, job] : jobs_) {
        if (job->lookup.queryId() == queryId) {
            answered.push_back(jobId);
        }
    }
    for (std::string& jobId : answered) {
        checkJob(std::move(jobId));
    }
}

// By value: finishing the job destroys the timer whose callback may hold the caller's copy.
void ZTKNQXDaemon::checkJob(std::string jobId) {
    const auto found = jobs_.find(jobId);
    // Normal when a signal and the timer both come for one job: the first ended it, and the second
    // finds nothing.
    if (found == jobs_.end()) {
        return;
    }
    Job& job = *found->second;
    if (std::optional<pl::Dictionary> result = job.lookup.check(job.lookups)) {
        finishJob(jobId, std::move(*result));
        return;
    }
    // Still no answer, so the next check is a full interval from now, whether the timer or a
    // signal caused this one.
    job.recheck.setNextFire(kNqxPollInterval);
}

void ZTKNQXDaemon::finishJob(const std::string& key, pl::Dictionary result) {
    const auto found = jobs_.find(key);
    if (found == jobs_.end()) {
        return;
    }
    // The completion is moved out and the job erased before it is called. It therefore finds the
    // job gone and its place under the limit free, and it does not run from inside an object being
    // destroyed. The key stays valid because checkJob holds its own copy.
    const JobDone done = std::move(found->second->done);
    jobs_.erase(found);
    done(std::move(result));
}

void ZTKNQXDaemon::storeAndAnnounce(const std::string& jobId, pl::Dictionary result) {
    // Stored before it is announced, because a client may ask for the result as soon as it hears
    // the notification. If the post fails, the result can still be fetched by its id until it
    // expires.
    queryResults_.store(jobId, std::move(result));
    std::string error;
    if (!notify::DistributedNotificationCenter::defaultCenter().post(
            kNqxResponseNotification, kNqxNotificationObject,
            pl::Dictionary{{kNqxJobId, pl::Value(jobId)}}, &error)) {
        nqxd_log(Level::Error, "cannot post %s: %s", kNqxResponseNotification, error.c_str());
    }
}

ipc::Argument ZTKNQXDaemon::getNqxQueryJobResults(const pl::Value& jobId,
                                                  const ipc::CallContext& context) {
    if (!mayAsk(context)) {
        nqxd_log(Level::Error, "lookup result refused for uid %u",
                 static_cast<unsigned>(context.caller.uid));
        return {};
    }
    const std::string* id = jobId.ifString();
    if (id == nullptr) {
        nqxd_log(Level::Error, "job id is nil");
        return {};
    }
    // Taking removes the entry, so a result is handed out once; a second request with the same id
    // gets nil, as does one for an unknown, unfinished or expired job.
    std::optional<pl::Dictionary> result = queryResults_.take(*id);
    if (!result) {
        nqxd_log(Level::Debug, "no results for job id '%s' is available", id->c_str());
        return {};
    }
    return pl::Value(std::move(*result));
}

// ---- Connection delegate ----

bool ZTKNQXDaemon::connectionShouldMakeNewConnection(ipc::Server& parent,
                                                     ipc::Connection& newConnection) {
    // Admission of new connections is left to the authenticator, as are the two authentication
    // calls below. The uid test in mayAsk is separate and applies to each request afterwards.
    return connectionAuthenticator_->connectionShouldMakeNewConnection(parent, newConnection);
}

pl::Data ZTKNQXDaemon::authenticationDataForComponents() {
    return connectionAuthenticator_->authenticationDataForComponents();
}

bool ZTKNQXDaemon::authenticateComponentsWithData(const pl::Data& data) {
    return connectionAuthenticator_->authenticateComponentsWithData(data);
}

} // namespace tavrel
