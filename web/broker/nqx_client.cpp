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

bool ZTKNQXClient::startNqxQueryJobOfTypeForAddress(std::int32_t queryType,
                                                    const std::string& address,
                                                    NqxJobStartCompletion answered) {
    return forwardAsync(kStartNqxQueryJobSelector,
                        {pl::Value(std::int64_t{queryType}), pl::Value(address)},
                        [answered = std::move(answered)](ipc::CallOutcome outcome) {
                            NqxJobStart start;
                            start.answered = outcome.succeeded();
                            if (const std::string* jobId = outcome.result.value().ifString();
                                start.answered && jobId != nullptr) {
                                start.jobId = *jobId;
                            }
                            answered(std::move(start));
                        });
}

bool ZTKNQXClient::getNqxQueryJobResults(const std::string& jobId,
                                         NqxJobResultsCompletion answered) {
    return forwardAsync(kGetNqxQueryJobResultsSelector, {pl::Value(jobId)},
                        [answered = std::move(answered)](ipc::CallOutcome outcome) {
                            answered(outcome.succeeded()
                                         ? dictionaryAnswer(std::move(outcome.result))
                                         : std::nullopt);
                        });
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
