#include "web/broker/nqx_client.h"

#include "clients/livelookup/nqx_protocol.h"
#include "web/broker/service_answers.h"

namespace tavrel::web {

namespace {

// The protocol is found by name, so it is registered before the first client names it.
const char* registeredProtocolName() {
    ZTKNQXProtocol();
    return kZTKNQXProtocolName;
}

} // namespace

ZTKNQXClient::ZTKNQXClient()
    : TavrelDistantObject(kZTKNQXServiceName, registeredProtocolName(), kNqxStartedNotification) {
    // The daemon runs as root; a lookup service of anybody else would decide what passes.
    setTrustedServerUids({0});
    // A busy proxy asks for many lookups and scans in one pass of its loop: one write for all.
    setBatchesCallsSentWithoutWaiting(true);
}

ZTKNQXClient::~ZTKNQXClient() = default;

bool ZTKNQXClient::runNqxQueryJobOfTypeForAddress(std::int32_t queryType,
                                                  const std::string& address,
                                                  NqxLookupCompletion answered) {
    return forwardAsync(kRunNqxQueryJobSelector,
                        ipc::movedArguments(pl::Value(std::int64_t{queryType}), pl::Value(address)),
                        [answered = std::move(answered)](ipc::CallOutcome outcome) {
                            NqxLookupAnswer answer;
                            answer.answered = outcome.succeeded();
                            if (answer.answered) {
                                answer.result = dictionaryAnswer(std::move(outcome.result));
                            }
                            answered(std::move(answer));
                        });
}

} // namespace tavrel::web
