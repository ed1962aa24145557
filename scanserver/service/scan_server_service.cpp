/*
 * Answers remote calls about running scans, versions and log purging. ScanServerDOProxy registers
 * a ScanServerResponder under the service name, wrapped in a protocol checker, and caps the size
 * of incoming frames. A call that passes the checker reaches invoke, which picks the action by
 * selector and forwards queries to the ScanServerQueries object. That object is held by reference
 * and must outlive both classes. Purging alone depends on who is calling.
 */
#include "scanserver/service/scan_server_service.h"

#include "clients/scanserver/scan_server_constants.h"
#include "platform/ipc/exception.h"
#include "platform/ipc/protocol_checker.h"
#include "platform/log/client.h"
#include "platform/security/authorization.h"

namespace tavrel {
namespace {

// The calls are a user id or nothing; a small frame keeps what a client can make us buffer small.
constexpr std::size_t kMaxScanServerFrame = 16 * 1024;

// Reads the first argument and ignores further ones. A missing or non-unsigned value throws, as
// does one above 32 bits: 4294967295 passes, 4294967296 does not, so the cast below never
// truncates.
std::uint32_t uidArgument(const ipc::Arguments& arguments) {
    std::optional<std::uint64_t> uid =
        arguments.empty() ? std::nullopt : arguments[0].value().ifUnsigned();
    if (!uid || *uid > UINT32_MAX) {
        throw ns::Exception("NSInvalidArgumentException", "a user id is expected");
    }
    return static_cast<std::uint32_t>(*uid);
}

} // namespace

std::string scanServerBuildNumber() {
    return TAVREL_BUILD_NUMBER;
}

ScanServerResponder::ScanServerResponder(ScanServerQueries& server, std::string buildNumber,
                                         Purge purge)
    : server_(server), buildNumber_(std::move(buildNumber)), purge_(std::move(purge)) {}

ipc::Argument ScanServerResponder::invoke(const std::string& selector, ipc::Arguments arguments,
                                          const ipc::CallContext& context) {
    if (selector == kShouldDisplayActiveScanAnimationForUID) {
        return pl::Value(server_.shouldDisplayActiveScanAnimationForUID(uidArgument(arguments)));
    }
    if (selector == kIsScanLocalDrivesRunningForUID) {
        return pl::Value(server_.isScanLocalDrivesRunningForUID(uidArgument(arguments)));
    }
    if (selector == kPurgeLogFile) {
        purgeLogFile(context);
        return {};
    }
    if (selector == kGetOrvexVersionInfo) {
        // The build number is added to the dictionary this call returned, replacing an entry
        // already under that key.
        pl::Dictionary versions = server_.orvexVersionInfo();
        versions[std::string(kBuildNumberKey)] = pl::Value(buildNumber_);
        return pl::Value(std::move(versions));
    }
    // The reason names ScanServerDOProxy, the service's class, rather than this responder.
    throw ns::Exception("NSInvalidArgumentException",
                        ipc::unrecognizedSelectorReason("ScanServerDOProxy", selector));
}

void ScanServerResponder::purgeLogFile(const ipc::CallContext& context) {
    const ipc::PeerCredentials& caller = context.caller;
    // Uid 0 short-circuits the test, so root purges without any authorization lookup; others are
    // judged by the credentials in the call context, not by an argument.
    bool allowed =
        caller.uid == 0 || security::checkRight(scanclient::kPreferencesAuthorizationRight,
                                                {caller.pid, caller.uid, caller.gid}) ==
                               security::AuthorizationStatus::Success;
    if (!allowed) {
        log::log(nullptr, log::Level::Warning,
                 "purgeLogFile refused for uid " + std::to_string(caller.uid));
        // The caller is not told of the refusal: invoke returns the same empty reply as after a
        // purge.
        return;
    }
    purge_();
}

ScanServerDOProxy::ScanServerDOProxy(RunLoop& loop, ScanServerQueries& server,
                                     std::string buildNumber, ScanServerResponder::Purge purge)
    : server_(server), connectionAuthenticator_(std::make_shared<KVQConnectionAuthenticator>()) {
    auto root = std::make_shared<ipc::ProtocolChecker>(
        std::make_shared<ScanServerResponder>(server_, std::move(buildNumber), std::move(purge)),
        ScanServerProtocol());
    scanServerConnection_ =
        ipc::Server::registerName(loop, kScanServerDOName, root, connectionAuthenticator_);
    // Null when the name could not be registered; isVending then reports false.
    if (scanServerConnection_) {
        scanServerConnection_->setMaxIncomingFrame(kMaxScanServerFrame);
    }
}

ScanServerDOProxy::~ScanServerDOProxy() = default;

} // namespace tavrel
