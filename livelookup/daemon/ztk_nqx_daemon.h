// ZTKNQXDaemon: the lookup daemon's one object. It serves "TavrelNqxRequest" (ZTKNQXProtocol
// behind a protocol checker, the suite's connection authenticator as delegate): each accepted
// request becomes a job on the main run loop, checked when the lookup service answers it (or
// every kNqxPollInterval at the latest), whose result waits in the job table until its client
// fetches it once. A job costs its lookup, no thread. The suite's own clients may take the
// one-round-trip road instead (runNqxQueryJobOfType:forAddress:, runNqxQueryJobs:): the call is
// answered with the result itself when the lookup ends, at once for an answer at hand, and
// leaves nothing in the table and posts nothing; its jobs count against the same bound. It keeps
// the lookup facade configured: the unique id from the common settings, the DNS servers and HTTP
// proxy from the network configuration, the lookup domain and an optional lookup server from the
// live-lookup configuration file, and the cache folder.
//
// Who may ask: only callers whose kernel-verified uid is root or the daemon's own; anybody else
// gets nil (and a log line). At most kMaxNqxJobs jobs run at once; an unfetched result is dropped
// kNqxResultLifetime after it was stored.
//
// Tear-down (teardown(), also run by the destructor): stop accepting, drop the jobs still
// waiting (nobody could fetch their results), stop the lookup service, and post ".stopped" last.
//
// Not for: the command line (nqx_command_line.h) or the lookups themselves (the facade).
//
// Threads: made, configured, called over IPC and torn down on the main thread, on its run loop
// (which must be the main run loop for the distributed notifications), where jobs also run,
// store their results and post ".response". The facade's service thread runs the lookup
// service; its answers reach the jobs through a task posted to the main run loop.
#pragma once

#include "foundation/distantobject/connection_authenticator.h"
#include "foundation/settingsclient/settings_client.h"
#include "livelookup/daemon/nqx_jobs.h"
#include "livelookup/daemon/nqx_lookup_configuration.h"
#include "livelookup/facade/ztk_nqx_interface.h"
#include "platform/ipc/server.h"
#include "platform/netconfig/network_configuration.h"
#include "platform/notify/distributed_center.h"
#include "platform/runloop/run_loop.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrel {

// Calls are small: an address, a job id.
inline constexpr std::size_t kMaxNqxRequestFrame = 64 * 1024;
// The facade's request time-out (milliseconds) and retries, as the daemon sets them.
inline constexpr std::uint32_t kNqxRequestTimeout = 2000;
inline constexpr std::uint32_t kNqxRetries = 2;
// listenForNetworkChanges' code when the changes cannot be watched.
inline constexpr int kNqxNetworkWatchFailed = 11;

// The lookup unique id of a customer id and a machine id: both present and non-empty give the
// two joined, cut to 64 characters; anything else gives the facade's default.
std::string nqxUniqueIdFrom(const std::optional<std::string>& customerId,
                            const std::optional<std::string>& machineId);

class ZTKNQXDaemon final : public ipc::DistantObject,
                           public ipc::ConnectionDelegate,
                           public KVQGlobalSettingsClientDelegate,
                           public std::enable_shared_from_this<ZTKNQXDaemon> {
    struct PrivateTag {};

  public:
    using SettingReader = std::function<std::optional<std::string>(const std::string& key)>;

    struct Dependencies {
        std::unique_ptr<NQXLibrary> library;
        std::unique_ptr<netconfig::NetworkConfiguration> network;
        std::shared_ptr<Clock> clock;
        std::string serviceName;
        // Reads a common setting; when empty, the daemon's settings client does.
        SettingReader readSetting;
    };

    // init: the daemon on `loop` (the main run loop); nothing is served before configure().
    static std::shared_ptr<ZTKNQXDaemon> init(RunLoop& loop, Dependencies dependencies);
    ZTKNQXDaemon(PrivateTag, RunLoop& loop, Dependencies dependencies);
    ~ZTKNQXDaemon() override;

    void configure();
    void configureNqx();
    bool startAcceptingNQXQueries();
    bool stopAcceptingNQXQueries();
    void teardown();

    std::string readUniqueId();
    void refreshUniqueId();
    void handleGlobalSettingsDidChange(const notify::DistributedNotification& notification);
    void globalSettingsServerDidRestart(KVQGlobalSettingsClient& client) override;
    void postNotification(const char* name);

    std::vector<std::string> discoverDnsAddresses();
    pl::Dictionary discoverProxies();
    void refreshDnsAddresses();
    void refreshProxies();
    int listenForNetworkChanges();

    // ZTKNQXProtocol, behind the protocol checker.
    ipc::Argument invoke(const std::string& selector, ipc::Arguments arguments,
                         const ipc::CallContext& context) override;
    // Job id or nil.
    ipc::Argument startNqxQueryJobOfType(std::int32_t type, const pl::Value& address,
                                         const ipc::CallContext& context);
    ipc::Argument getNqxQueryJobResults(const pl::Value& jobId, const ipc::CallContext& context);
    // The one-round-trip road (nqx_protocol.h): the result itself, now or through a deferred
    // reply once the lookup ends.
    ipc::Argument runNqxQueryJobOfType(std::int32_t type, const pl::Value& address,
                                       const ipc::CallContext& context);
    ipc::Argument runNqxQueryJobs(const pl::Value& pairs, const ipc::CallContext& context);

    // The connection authenticator's answers.
    bool connectionShouldMakeNewConnection(ipc::Server& parent,
                                           ipc::Connection& newConnection) override;
    pl::Data authenticationDataForComponents() override;
    bool authenticateComponentsWithData(const pl::Data& data) override;

    // For tests and the program.
    bool isAccepting() const { return connection_ != nullptr; }
    bool nqxStarted() const { return nqx_->isStarted(); }
    std::size_t runningJobs() const { return jobs_.size(); }
    NqxJobTable& queryResults() { return queryResults_; }
    const std::string& nqxUniqueId() const { return nqxUniqueId_; }
    const std::vector<std::string>& dnsAddresses() const { return dnsAddresses_; }
    int configurationAttempts() const { return configurationAttempts_; }
    // The registry's reason once the service could not be registered; the daemon has stopped
    // its run loop then.
    const std::optional<std::string>& registrationFailure() const { return registrationFailure_; }

  private:
    class FacadeLookups;
    struct Job;
    struct Waiter;
    using JobDone = std::function<void(pl::Dictionary result)>;
    std::optional<std::string> readSetting(const std::string& key);
    static bool mayAsk(const ipc::CallContext& context);
    // Whether a job of `type` for `address` may start now; says why not in the log.
    bool mayStartJob(std::int32_t type, const pl::Value& address, const ipc::CallContext& context);
    // Runs a job under `key`; `done` gets its result, before this returns when it is at hand.
    void launchJob(std::int32_t type, const std::string& address, std::string key, JobDone done);
    std::string unnamedJobKey();
    void checkJob(std::string key);
    void checkJobsOf(std::uint32_t queryId);
    void finishJob(const std::string& key, pl::Dictionary result);
    void storeAndAnnounce(const std::string& jobId, pl::Dictionary result);

    RunLoop& loop_;
    std::string serviceName_;
    std::shared_ptr<Clock> clock_;
    std::unique_ptr<netconfig::NetworkConfiguration> network_;
    SettingReader settingReader_;
    std::shared_ptr<KVQConnectionAuthenticator> connectionAuthenticator_;
    std::shared_ptr<ipc::DistantObject> protocolChecker_;
    std::unique_ptr<ipc::Server> connection_;
    std::unique_ptr<ZTKNQXInterface> nqx_;
    NqxJobTable queryResults_;
    // The jobs waiting for their lookup, by job id.
    std::map<std::string, std::unique_ptr<Job>> jobs_;
    bool jobsStopped_ = false;
    std::uint64_t unnamedJobs_ = 0;
    std::shared_ptr<KVQGlobalSettingsClient> configurationProxy_;
    std::string nqxUniqueId_;
    std::vector<std::string> dnsAddresses_;
    pl::Dictionary proxies_;
    NqxLookupConfiguration lookupConfiguration_;
    notify::DistributedNotificationCenter::Registration settingsObserver_;
    Timer keepAlive_;
    bool listening_ = false;
    bool tornDown_ = false;
    int configurationAttempts_ = 0;
    std::optional<std::string> registrationFailure_;
};

} // namespace tavrel
