#include "web/broker/nqx_client.h"

#include "clients/livelookup/nqx_protocol.h"
#include "web/broker/service_announcements.h"

namespace tavrel::web {

namespace {

constexpr const char* kNqxClientLogIdentity = "TavrelNQXD";
constexpr const char* kNqxClientLogFacility = "com.tavrel.tervola";

// The protocol is found by name, so it is registered before the first client names it.
const char* registeredProtocolName() {
    ZTKNQXProtocol();
    return kZTKNQXProtocolName;
}

void logError(const char* text) {
    tavrellogger_log(log::Level::Error, text);
}

} // namespace

ZTKNQXClient::ZTKNQXClient() : ZTKNQXClient(nullptr) {}

ZTKNQXClient::ZTKNQXClient(ZTKNQXDClientProtocol* delegate)
    : TavrelDistantObject(kZTKNQXServiceName, registeredProtocolName(), kNqxStartedNotification),
      delegate_(delegate),
      logger_(LoggerReference::open(kNqxClientLogIdentity, kNqxClientLogFacility)) {
    // The daemon runs as root; a lookup service of anybody else would decide what passes.
    setTrustedServerUids({0});
    responseObservation_ = observeServiceAnnouncements(
        kNqxResponseNotification, kNqxNotificationObject,
        [this](const notify::DistributedNotification& notification) {
            handleNotification(notification);
        },
        kZTKNQXServiceName);
}

ZTKNQXClient::~ZTKNQXClient() {
    responseObservation_ = {};
}

NqxJobStart ZTKNQXClient::startNqxQueryJobOfTypeForAddress(std::int32_t queryType,
                                                           const std::string& address) {
    const std::optional<ipc::Argument> answer = forwardIfAnswered(
        kStartNqxQueryJobSelector, {pl::Value(std::int64_t{queryType}), pl::Value(address)});
    NqxJobStart start;
    start.answered = answer.has_value();
    if (answer) {
        if (const std::string* jobId = answer->value().ifString()) {
            start.jobId = *jobId;
        }
    }
    return start;
}

std::optional<pl::Dictionary> ZTKNQXClient::getNqxQueryJobResults(const std::string& jobId) {
    return dictionaryAnswer(forward(kGetNqxQueryJobResultsSelector, {pl::Value(jobId)}));
}

void ZTKNQXClient::handleNotification(const notify::DistributedNotification& notification) {
    if (notification.userInfo.empty()) {
        logError("notification userInfo is nil");
        return;
    }
    const auto jobId = notification.userInfo.find(kNqxJobId);
    const std::string* id =
        jobId != notification.userInfo.end() ? jobId->second.ifString() : nullptr;
    if (id == nullptr || delegate_ == nullptr) {
        logError("failed to forward notification");
        return;
    }
    delegate_->nqxClientReceivedNotificationForJob(*this, *id);
}

} // namespace tavrel::web
