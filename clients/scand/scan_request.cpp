#include "clients/scand/scan_request.h"

#include "platform/ipc/exception.h"

#include <limits>

namespace tavrel::scand {
namespace {

ipc::Method getter(const char* selector, ipc::ResultKind result = ipc::ResultKind::ByCopy) {
    return ipc::Method{selector, ipc::Delivery::TwoWay, {}, result};
}

[[noreturn]] void badProperty(const char* selector) {
    throw ns::Exception(ns::NSInvalidArgumentException,
                        std::string("scan request: property ") + selector + " of the wrong kind");
}

std::int32_t int32Property(ipc::DistantObject& remote, const char* selector) {
    const ipc::Argument answer = remote.call(selector);
    const auto value = answer.value().ifInteger();
    if (!value || *value < std::numeric_limits<std::int32_t>::min() ||
        *value > std::numeric_limits<std::int32_t>::max()) {
        badProperty(selector);
    }
    return static_cast<std::int32_t>(*value);
}

std::string stringProperty(ipc::DistantObject& remote, const char* selector) {
    ipc::Argument answer = remote.call(selector);
    if (answer.isNil()) {
        return {};
    }
    const std::string* text = answer.value().ifString();
    if (text == nullptr) {
        badProperty(selector);
    }
    return *text;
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
    copied->requesterUid = requesterUid;
    return copied;
}

std::shared_ptr<ZTKScanRequest> ZTKScanRequest::fromRemote(ipc::DistantObject& remote) {
    auto request = std::make_shared<ZTKScanRequest>();
    request->fileHandle = int32Property(remote, "fileHandle");
    request->fileName = stringProperty(remote, "fileName");
    request->scanID = stringProperty(remote, "scanID");
    request->scanType = int32Property(remote, "scanType");
    {
        const ipc::Argument buffer = remote.call("networkBuffer");
        if (!buffer.isNil()) {
            const pl::Data* bytes = buffer.value().ifData();
            if (bytes == nullptr) {
                badProperty("networkBuffer");
            }
            request->networkBuffer = *bytes;
        }
    }
    {
        ipc::Argument options = remote.call("scanOptions");
        if (!options.isNil()) {
            const pl::Dictionary* dictionary = options.value().ifDictionary();
            if (dictionary == nullptr) {
                badProperty("scanOptions");
            }
            request->scanOptions = *dictionary;
        }
    }
    {
        ipc::Argument proxy = remote.call("proxy");
        if (!proxy.isNil() && !proxy.isObject()) {
            badProperty("proxy");
        }
        request->proxy = proxy.object();
    }
    return request;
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
        return scanOptions ? ipc::Argument(pl::Value(*scanOptions)) : ipc::Argument();
    }
    if (selector == "proxy") {
        return ipc::Argument(proxy);
    }
    throw ns::Exception(ns::NSInvalidArgumentException,
                        ipc::unrecognizedSelectorReason("ZTKScanRequest", selector));
}

} // namespace tavrel::scand
