/*
 * Carries a scan request between requester and service, either as a distant object whose
 * properties are read back by getter or as one dictionary of values. Both incoming routes,
 * fromAnswers and fromPropertyList, end in readValues and so share its type checks; fromRemote
 * only gathers the answers for fromAnswers. Answers are matched to properties by position alone,
 * which makes kPropertyOrder the one order that asking and reading must both follow. The proxy
 * travels only by reference, so a request built from a dictionary has none.
 */
#include "clients/scand/scan_request.h"

#include "platform/ipc/exception.h"
#include "platform/ipc/proxy.h"

#include <iterator>
#include <limits>
#include <vector>

namespace tavrel::scand {
namespace {

// Getters take no arguments and answer by copy unless told otherwise; proxy is the exception,
// because the service calls back on that object.
ipc::Method getter(const char* selector, ipc::ResultKind result = ipc::ResultKind::ByCopy) {
    return ipc::Method{selector, ipc::Delivery::TwoWay, {}, result};
}

// Never returns, so callers can use the checked value straight after the test.
[[noreturn]] void badProperty(const char* selector) {
    throw ns::Exception(ns::NSInvalidArgumentException,
                        std::string("scan request: property ") + selector + " of the wrong kind");
}

constexpr const char* kFileHandle = "fileHandle";
constexpr const char* kFileName = "fileName";
constexpr const char* kScanID = "scanID";
constexpr const char* kScanType = "scanType";
constexpr const char* kNetworkBuffer = "networkBuffer";
constexpr const char* kScanOptions = "scanOptions";
constexpr const char* kProxy = "proxy";
// The order in which the service reads a request's properties (readValues, then the proxy).
constexpr const char* kPropertyOrder[] = {kFileHandle,    kFileName,    kScanID, kScanType,
                                          kNetworkBuffer, kScanOptions, kProxy};

// Unlike optionalProperty this has no default, and a number outside 32 bits is refused rather than
// truncated: 2147483647 passes, 2147483648 raises.
std::int32_t int32Property(const pl::Value& value, const char* selector) {
    const auto number = value.ifInteger();
    if (!number || *number < std::numeric_limits<std::int32_t>::min() ||
        *number > std::numeric_limits<std::int32_t>::max()) {
        badProperty(selector);
    }
    return static_cast<std::int32_t>(*number);
}

// Properties a requester may leave nil read as empty.
template <class Kind, class Read>
Kind optionalProperty(pl::Value& value, const char* selector, Read read) {
    if (value.isNull()) {
        return {};
    }
    auto* found = read(value);
    if (found == nullptr) {
        badProperty(selector);
    }
    // Moves the content out through the pointer into `value`, so a large buffer is not copied; the
    // caller must not read `value` again.
    return std::move(*found);
}

// Every property but `proxy`, in the order the service reads them; `read` answers one property's
// value, null for nil.
template <class Read> std::shared_ptr<ZTKScanRequest> readValues(Read read) {
    // The order of these reads matters: fromAnswers hands out its answers by position and uses the
    // selector only to report an error. A read added or moved here must be matched in
    // kPropertyOrder.
    auto request = std::make_shared<ZTKScanRequest>();
    request->fileHandle = int32Property(read(kFileHandle), kFileHandle);
    pl::Value fileName = read(kFileName);
    request->fileName = optionalProperty<std::string>(fileName, kFileName,
                                                      [](pl::Value& v) { return v.ifString(); });
    pl::Value scanID = read(kScanID);
    request->scanID =
        optionalProperty<std::string>(scanID, kScanID, [](pl::Value& v) { return v.ifString(); });
    request->scanType = int32Property(read(kScanType), kScanType);
    pl::Value buffer = read(kNetworkBuffer);
    request->networkBuffer =
        optionalProperty<pl::Data>(buffer, kNetworkBuffer, [](pl::Value& v) { return v.ifData(); });
    pl::Value options = read(kScanOptions);
    // Tested here because optionalProperty would turn nil into an empty dictionary; this way
    // absent options stay nullopt and propertyListWithBuffer leaves them out again.
    if (!options.isNull()) {
        request->scanOptions = optionalProperty<pl::Dictionary>(
            options, kScanOptions, [](pl::Value& v) { return v.ifDictionary(); });
    }
    return request;
}

} // namespace

const ipc::Protocol& ZTKScanRequestProtocol() {
    static const ipc::Protocol& protocol = ipc::registerProtocol(
        ipc::Protocol("ZTKScanRequestProtocol",
                      {getter("fileHandle"), getter("fileName"), getter("scanID"),
                       getter("scanType"), getter("networkBuffer"), getter("scanOptions"),
                       getter("proxy", ipc::ResultKind::ByReference)}));
    return protocol;
}

std::shared_ptr<ZTKScanRequest> ZTKScanRequest::copy() const {
    auto copied = std::make_shared<ZTKScanRequest>();
    copied->fileHandle = fileHandle;
    copied->fileName = fileName;
    copied->scanID = scanID;
    copied->proxy = proxy;
    copied->scanType = scanType;
    // The uid goes along so that the copy's result still belongs to the same user; resultReply is
    // not copied and stays null in the copy.
    copied->requesterUid = requesterUid;
    return copied;
}

const std::vector<std::string>& ZTKScanRequest::propertyGetters() {
    static const std::vector<std::string> getters(std::begin(kPropertyOrder),
                                                  std::end(kPropertyOrder));
    return getters;
}

std::shared_ptr<ZTKScanRequest> ZTKScanRequest::fromRemote(ipc::DistantObject& remote) {
    // A remote request is asked every property at once: its requester answers them in turn as
    // if asked one by one, and the reader waits for one exchange instead of seven.
    std::vector<ipc::Argument> answers;
    // Only a Proxy offers sendAll; any other distant object is asked one call at a time, in the
    // same order.
    if (auto* proxy = dynamic_cast<ipc::Proxy*>(&remote)) {
        std::vector<ipc::Invocation> getters;
        for (const char* selector : kPropertyOrder) {
            getters.push_back({selector, {}});
        }
        for (ipc::CallOutcome& outcome : proxy->sendAll(std::move(getters))) {
            // The first failure in order ends the read, and the answers gathered so far are
            // dropped.
            if (outcome.exception) {
                throw *outcome.exception;
            }
            answers.push_back(std::move(outcome.result));
        }
    } else {
        for (const char* selector : kPropertyOrder) {
            answers.push_back(remote.call(selector));
        }
    }
    return fromAnswers(std::move(answers));
}

std::shared_ptr<ZTKScanRequest> ZTKScanRequest::fromAnswers(std::vector<ipc::Argument> answers) {
    // Guards the indexing below, which has no bounds check of its own.
    if (answers.size() != std::size(kPropertyOrder)) {
        throw ns::Exception(ns::NSInvalidArgumentException,
                            "scan request: not one answer per property");
    }
    // readValues takes answers 0 to 5 and leaves `next` at 6, the proxy's place, so the proxy must
    // stay last in kPropertyOrder.
    std::size_t next = 0;
    std::shared_ptr<ZTKScanRequest> request = readValues([&answers, &next](const char* selector) {
        ipc::Argument& answer = answers[next++];
        if (answer.isObject()) {
            badProperty(selector);
        }
        return answer.takeValue();
    });
    ipc::Argument& proxy = answers[next];
    // A request without a proxy is accepted; a plain value in its place is not.
    if (!proxy.isNil() && !proxy.isObject()) {
        badProperty(kProxy);
    }
    request->proxy = proxy.object();
    return request;
}

pl::Dictionary ZTKScanRequest::propertyList() const {
    return propertyListWithBuffer(networkBuffer);
}

pl::Dictionary ZTKScanRequest::takePropertyList() {
    pl::Data buffer = std::move(networkBuffer);
    // Makes the request's buffer empty whatever state the move left it in.
    networkBuffer.clear();
    return propertyListWithBuffer(std::move(buffer));
}

// Emplaced one by one: a braced list would copy every value, the buffer among them.
pl::Dictionary ZTKScanRequest::propertyListWithBuffer(pl::Data buffer) const {
    pl::Dictionary properties;
    properties.emplace(kFileHandle, fileHandle);
    properties.emplace(kFileName, fileName);
    properties.emplace(kScanID, scanID);
    properties.emplace(kScanType, scanType);
    properties.emplace(kNetworkBuffer, std::move(buffer));
    if (scanOptions) {
        properties.emplace(kScanOptions, *scanOptions);
    }
    return properties;
}

std::shared_ptr<ZTKScanRequest> ZTKScanRequest::fromPropertyList(pl::Value properties) {
    pl::Dictionary* values = properties.ifDictionary();
    if (values == nullptr) {
        throw ns::Exception(ns::NSInvalidArgumentException,
                            "scan request: not a dictionary of properties");
    }
    // Values are moved out of the dictionary, which this function owns; that works because
    // readValues asks for each key once. A proxy key, if present, is not looked up.
    return readValues([values](const char* key) {
        const auto found = values->find(key);
        return found == values->end() ? pl::Value() : std::move(found->second);
    });
}

ipc::Argument ZTKScanRequest::invoke(const std::string& selector, ipc::Arguments /*arguments*/,
                                     const ipc::CallContext& /*context*/) {
    if (selector == "fileHandle") {
        return fileHandle;
    }
    if (selector == "fileName") {
        return fileName;
    }
    if (selector == "scanID") {
        return scanID;
    }
    if (selector == "scanType") {
        return scanType;
    }
    if (selector == "networkBuffer") {
        return pl::Value(networkBuffer);
    }
    if (selector == "scanOptions") {
        // Nil rather than an empty dictionary, so that the reader's copy ends up without options
        // too.
        return scanOptions ? ipc::Argument(pl::Value(*scanOptions)) : ipc::Argument();
    }
    if (selector == "proxy") {
        return ipc::Argument(proxy);
    }
    throw ns::Exception(ns::NSInvalidArgumentException,
                        ipc::unrecognizedSelectorReason("ZTKScanRequest", selector));
}

} // namespace tavrel::scand
